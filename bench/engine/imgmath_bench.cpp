// Element loops of the containers, the cost of one fork/join run of the pool, the extractor's
// five-point median, hole filling of a finger mask, and the fixed-point plane operations of
// the capture path. Where OpenCV's core and imgproc are installed, its 3x3 median and a
// border flood fill run on the same inputs as the yardstick.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/imgmath/ParallelScheduler.h"
#include "engine/imgmath/QFXCube.h"
#include "engine/imgmath/QFXMathINT16.h"
#include "engine/imgmath/QFXMatrix.h"
#include "engine/imgmath/QFXMorph.h"
#include "engine/matcher/GrayImage.h"

#if defined(READER_BENCH_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// One 16-bit plane of a 500 ppi capture, added in place.
void BM_ShortPlaneAddTo(benchmark::State& state) {
  QFXMatrix<short> a, b;
  a.Init(640, 480, nullptr);
  b.Init(640, 480, nullptr);
  for (auto _ : state) {
    a.AddTo(&b);
    benchmark::DoNotOptimize(a.real);
  }
  state.SetItemsProcessed(state.iterations() * a.count);
}
BENCHMARK(BM_ShortPlaneAddTo);

void BM_IntNormComplex(benchmark::State& state) {
  QFXMatrix<int> a, out;
  a.InitComplex(256, 256, nullptr, nullptr);
  out.InitComplex(256, 256, nullptr, nullptr);
  for (unsigned i = 0; i < a.count; ++i) {
    a.real[i] = static_cast<int>(i % 977) - 400;
    a.imag[i] = static_cast<int>(i % 313);
  }
  for (auto _ : state) {
    a.NormComplex(&out);
    benchmark::DoNotOptimize(out.real);
  }
  state.SetItemsProcessed(state.iterations() * a.count);
}
BENCHMARK(BM_IntNormComplex);

void BM_CubeInitRelease(benchmark::State& state) {
  for (auto _ : state) {
    QFXCube<unsigned char> cube;
    cube.Init(640, 480, 3, nullptr);
    benchmark::DoNotOptimize(cube.real);
  }
}
BENCHMARK(BM_CubeInitRelease);

// Overhead of posting, running and joining an almost empty split.
void BM_SchedulerRun(benchmark::State& state) {
  parallel::scheduler pool(static_cast<unsigned>(state.range(0)));
  int sink[4] = {};
  for (auto _ : state) {
    pool.run(0, 4, [&](unsigned thread, int first, int) { sink[thread] += first; });
  }
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_SchedulerRun)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

// Deterministic ridge-like grey pixels with noise: the same inputs are easy to make in any
// program the figures are compared with.
std::vector<uint8_t> RidgeImage(int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h);
  uint32_t s = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      s = s * 1103515245u + 12345u;
      const int ridge = ((x + 2 * y) / 4) % 2 ? 200 : 60;
      px[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(ridge + static_cast<int>((s >> 16) % 41) - 20);
    }
  return px;
}

// A finger-sized ellipse of ones on the Tellis composite grid, with small holes inside.
std::vector<uint8_t> HoledMask(int w, int h) {
  std::vector<uint8_t> m(static_cast<size_t>(w) * h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double dx = (x - w / 2.0) / (w * 0.42), dy = (y - h / 2.0) / (h * 0.45);
      const bool inside = dx * dx + dy * dy < 1.0;
      const bool hole = (x % 37 < 3) && (y % 41 < 4);
      m[static_cast<size_t>(y) * w + x] = inside && !hole ? 1 : 0;
    }
  return m;
}

// The extractor's median on a 388 x 374 image (the size of the repository's prints).
void BM_GrayMedian5(benchmark::State& state) {
  const int w = 388, h = 374;
  const std::vector<uint8_t> src = RidgeImage(w, h);
  std::vector<uint8_t> px = src;
  GrayImage image(w, h, px.data(), false);
  for (auto _ : state) {
    state.PauseTiming();
    px = src;
    state.ResumeTiming();
    image.medianFilter(24);
    benchmark::DoNotOptimize(px.data());
  }
  state.SetItemsProcessed(state.iterations() * w * h);
}
BENCHMARK(BM_GrayMedian5)->Unit(benchmark::kMicrosecond);

// Hole filling of a 352 x 544 finger mask.
void BM_FillHoles(benchmark::State& state) {
  const unsigned w = 352, h = 544;
  const std::vector<uint8_t> m = HoledMask(w, h);
  QFXMatrix<unsigned char> src, dst;
  src.Init(w, h, nullptr);
  dst.Init(w, h, nullptr);
  std::copy(m.begin(), m.end(), src.real);
  for (auto _ : state) {
    QFXMorph::Imfillholes(&dst, &src);
    benchmark::DoNotOptimize(dst.real);
  }
  state.SetItemsProcessed(state.iterations() * w * h);
}
BENCHMARK(BM_FillHoles)->Unit(benchmark::kMicrosecond);

#if defined(READER_BENCH_OPENCV)
// OpenCV's 3x3 median of the same image: nine values a pixel where the extractor takes five.
void BM_OpenCVMedian3(benchmark::State& state) {
  const int w = 388, h = 374;
  std::vector<uint8_t> src = RidgeImage(w, h);
  const cv::Mat in(h, w, CV_8UC1, src.data());
  cv::Mat out(h, w, CV_8UC1);
  for (auto _ : state) {
    cv::medianBlur(in, out, 3);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations() * w * h);
}
BENCHMARK(BM_OpenCVMedian3)->Unit(benchmark::kMicrosecond);

// OpenCV's flood fill of the same mask's background from a border pixel: the core of the
// usual hole fill, without its padding, inversion and merge.
void BM_OpenCVFloodFill(benchmark::State& state) {
  const int w = 352, h = 544;
  std::vector<uint8_t> m = HoledMask(w, h);
  const cv::Mat mask(h, w, CV_8UC1, m.data());
  cv::Mat work;
  for (auto _ : state) {
    state.PauseTiming();
    mask.copyTo(work);
    state.ResumeTiming();
    cv::floodFill(work, cv::Point(0, 0), 2);
    benchmark::DoNotOptimize(work.data);
  }
  state.SetItemsProcessed(state.iterations() * w * h);
}
BENCHMARK(BM_OpenCVFloodFill)->Unit(benchmark::kMicrosecond);
#endif

// The fixed-point plane operations of the capture path on a 352 x 544 composite plane.
constexpr unsigned kW = 352, kH = 544;

QFXMatrix<short> ComplexPlane(unsigned w, unsigned h, uint32_t seed) {
  QFXMatrix<short> m;
  m.InitComplex(w, h, nullptr, nullptr);
  std::mt19937 rng(seed);
  for (unsigned i = 0; i < m.count; ++i) {
    m.real[i] = static_cast<short>(static_cast<int>(rng() % 40001) - 20000);
    m.imag[i] = static_cast<short>(static_cast<int>(rng() % 40001) - 20000);
  }
  m.qshift = 14;
  return m;
}

void BM_RescaleBiLX2(benchmark::State& state) {
  QFXMatrix<short> src = ComplexPlane(kW / 2, kH / 2, 1), dst;
  dst.Init(kW, kH, nullptr);
  for (auto _ : state) {
    QFXMathINT16::RescaleBiLX2(&dst, &src);
    benchmark::DoNotOptimize(dst.real);
  }
  state.SetItemsProcessed(state.iterations() * dst.count);
}
BENCHMARK(BM_RescaleBiLX2);

void BM_ReplicateBytesX4(benchmark::State& state) {
  QFXMatrix<unsigned char> src, dst;
  src.Init(kW / 4, kH / 4, nullptr);
  for (unsigned i = 0; i < src.count; ++i) src.real[i] = static_cast<unsigned char>(i * 7);
  dst.Init(kW, kH, nullptr);
  for (auto _ : state) {
    QFXMathINT16::Rescale(&dst, &src);
    benchmark::DoNotOptimize(dst.real);
  }
  state.SetItemsProcessed(state.iterations() * dst.count);
}
BENCHMARK(BM_ReplicateBytesX4);

void BM_NearestBytes(benchmark::State& state) {
  QFXMatrix<unsigned char> src, dst;
  src.Init(500, 400, nullptr);
  for (unsigned i = 0; i < src.count; ++i) src.real[i] = static_cast<unsigned char>(i * 7);
  dst.Init(kW, kH, nullptr);
  for (auto _ : state) {
    QFXMathINT16::Rescale(&dst, &src);
    benchmark::DoNotOptimize(dst.real);
  }
  state.SetItemsProcessed(state.iterations() * dst.count);
}
BENCHMARK(BM_NearestBytes);

void BM_CalcMagnitude(benchmark::State& state) {
  QFXMatrix<short> in = ComplexPlane(kW, kH, 2), out;
  out.Init(kW, kH, nullptr);
  for (auto _ : state) {
    QFXMathINT16::CalcMagnitude(&out, &in);
    benchmark::DoNotOptimize(out.real);
  }
  state.SetItemsProcessed(state.iterations() * in.count);
}
BENCHMARK(BM_CalcMagnitude);

void BM_AddAngles(benchmark::State& state) {
  QFXMatrix<short> a = ComplexPlane(kW, kH, 3), b = ComplexPlane(kW, kH, 4);
  for (auto _ : state) {
    QFXMathINT16::AddAngles(&a, &b);
    benchmark::DoNotOptimize(a.real);
  }
  state.SetItemsProcessed(state.iterations() * a.count);
}
BENCHMARK(BM_AddAngles);

void BM_AddToShort(benchmark::State& state) {
  QFXMatrix<short> a = ComplexPlane(kW, kH, 5), b = ComplexPlane(kW, kH, 6);
  for (auto _ : state) {
    int q = 14;
    QFXMathINT16::AddToShort(a.real, &q, b.real, 13, static_cast<int>(a.count));
    benchmark::DoNotOptimize(a.real);
  }
  state.SetItemsProcessed(state.iterations() * a.count);
}
BENCHMARK(BM_AddToShort);

void BM_BoxFilterRS(benchmark::State& state) {
  const QFXMatrix<short> source = ComplexPlane(kW, kH, 7);
  QFXMatrix<short> m;
  m.Init(kW, kH, nullptr);
  for (auto _ : state) {
    std::copy(source.real, source.real + source.count, m.real);
    m.qshift = 14;
    QFXMathINT16::BoxFilterRS(&m, 9);
    benchmark::DoNotOptimize(m.real);
  }
  state.SetItemsProcessed(state.iterations() * m.count);
}
BENCHMARK(BM_BoxFilterRS);

// The scalar root as the weighting stages call it, once per pixel.
void BM_MySqrtQ2PerElement(benchmark::State& state) {
  std::vector<unsigned> x(kW * kH);
  std::mt19937 rng(8);
  for (auto& v : x) v = rng() >> (rng() % 20);
  for (auto _ : state) {
    unsigned sum = 0;
    for (unsigned v : x) {
      unsigned short r;
      int rs;
      QFXMathINT16::MySqrt_Q2(&r, &rs, v, 12);
      sum += r + static_cast<unsigned>(rs);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * x.size());
}
BENCHMARK(BM_MySqrtQ2PerElement);

}  // namespace
