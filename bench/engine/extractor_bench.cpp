// The extractor's front half on an adapted fixture image (436 x 424): one FFT tile, the FFT
// prefilter, one Gabor filtering and the driver through the second Gabor pass; and its bit
// stages: the valley bits and the thinning.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/matcher/BitSkeleton.h"
#include "engine/matcher/Fingerprint.h"
#include "engine/matcher/FixedFFT.h"
#include "engine/matcher/ImageAdaptor.h"
#include "testsupport/testdata.h"

namespace {

GrayImage* adapted(FingerprintBorders*& borders) {
  GrayImage* raw = GrayImage::loadTiff(testsupport::testdataPath("fvc2002_db1_b/101_1.tif").c_str());
  return raw ? ImageAdaptor::adaptImage(raw, 24, 6, borders) : nullptr;
}

void BM_Rdft2dTile(benchmark::State& state) {
  std::mt19937 rng(1);
  int32_t tile[32][32];
  int32_t* rows[32];
  FixedFFTWork work;
  for (int i = 0; i < 32; ++i) rows[i] = tile[i];
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& r : tile) {
      for (int32_t& v : r) v = 2 * static_cast<int32_t>(rng() % 256);
    }
    state.ResumeTiming();
    rdft2d_(1, rows, work.t, work.ip, work.w);
    benchmark::DoNotOptimize(tile[0][0]);
  }
}
BENCHMARK(BM_Rdft2dTile);

void BM_FFTPrefiltering(benchmark::State& state) {
  FingerprintBorders* borders = nullptr;
  std::unique_ptr<GrayImage> img(adapted(borders));
  std::unique_ptr<FingerprintBorders> owned(borders);
  if (!img) {
    state.SkipWithError("fixture missing");
    return;
  }
  const int n = img->getWidth() * img->getHeight();
  std::vector<uint8_t> original(img->getImageArray(), img->getImageArray() + n);
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(img->getImageArray(), original.data(), n);
    state.ResumeTiming();
    Fingerprint::fftPrefiltering(img.get(), borders);
    benchmark::DoNotOptimize(img->getImageArray());
  }
}
BENCHMARK(BM_FFTPrefiltering)->Unit(benchmark::kMillisecond);

void BM_GaborFiltering(benchmark::State& state) {
  FingerprintBorders* borders = nullptr;
  GrayImage* img = adapted(borders);
  if (!img) {
    state.SkipWithError("fixture missing");
    return;
  }
  Fingerprint f(img, borders);
  f.setFingerProcess(new FingerProcess());
  f.analyzeQuality();
  std::vector<uint8_t> dst(f.pixelCount);
  for (auto _ : state) {
    f.filtering(dst.data(), f.workImage->getImageArray(), f.periodMap, 6, 1);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_GaborFiltering)->Unit(benchmark::kMillisecond);

void BM_StepsOneToNine(benchmark::State& state) {
  FingerprintBorders* borders = nullptr;
  std::unique_ptr<GrayImage> img(adapted(borders));
  std::unique_ptr<FingerprintBorders> owned(borders);
  if (!img) {
    state.SkipWithError("fixture missing");
    return;
  }
  const int w = img->getWidth(), h = img->getHeight();
  for (auto _ : state) {
    state.PauseTiming();
    GrayImage* copy = new GrayImage(w, h, 6);
    std::memcpy(copy->getImageArray(), img->getImageArray(), static_cast<size_t>(w) * h);
    Fingerprint f(copy, borders->clone());
    f.setFingerProcess(new FingerProcess());
    state.ResumeTiming();
    f.analyzeToSecondGabor();
    benchmark::DoNotOptimize(f.getMinutiae());
  }
}
BENCHMARK(BM_StepsOneToNine)->Unit(benchmark::kMillisecond);

// The bit stages of an extraction with the capture settings (option flag 0x2) on the fixture:
// the ridge bits after the gap filling, the valley bits from them, then the thinning of each.
struct BitStages {
  std::unique_ptr<Fingerprint> f;
  BitPlaneGeometry g{};
  std::vector<uint16_t> ridges, valleys;
  bool ok = false;
  BitStages() {
    FingerprintBorders* borders = nullptr;
    GrayImage* img = adapted(borders);
    if (!img) return;
    f = std::make_unique<Fingerprint>(img, borders);
    FingerProcess* s = new FingerProcess();
    s->applyOptionFlags(2);
    f->setFingerProcess(s);
    f->analyzeQuality();
    f->analyzeToSecondGabor();
    g = BitPlaneGeometry{f->width, f->height, f->wordsX, f->cellMap, f->cellsX};
    ridges.assign(static_cast<size_t>(f->height) * f->wordsX, 0);
    f->image->binarizeAndPackToBitArray(ridges.data());
    fillDoubleGapsMedianBits(g, ridges.data());
    valleys.assign(ridges.size(), 0);
    binarizeNegImageBits(g, ridges.data(), valleys.data());
    ok = true;
  }
};

const BitStages& bitStages() {
  static const BitStages s;
  return s;
}

void BM_BinarizeNegImageBits(benchmark::State& state) {
  const BitStages& b = bitStages();
  if (!b.ok) {
    state.SkipWithError("fixture missing");
    return;
  }
  std::vector<uint16_t> out(b.ridges.size());
  for (auto _ : state) {
    binarizeNegImageBits(b.g, b.ridges.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BinarizeNegImageBits)->Unit(benchmark::kMicrosecond);

// The neighbour bytes cleared where the ridge bits are clear, as the capture path does.
void BM_RemoveOneSkeletonBits(benchmark::State& state) {
  const BitStages& b = bitStages();
  if (!b.ok) {
    state.SkipWithError("fixture missing");
    return;
  }
  const std::vector<uint8_t> full(static_cast<size_t>(b.g.width) * b.g.height, 0xFF);
  std::vector<uint8_t> bytes(full.size());
  for (auto _ : state) {
    state.PauseTiming();
    bytes = full;
    state.ResumeTiming();
    removeOneSkeletonBits(b.g, bytes.data(), b.ridges.data());
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_RemoveOneSkeletonBits)->Unit(benchmark::kMicrosecond);

// Mode 1 (the fill step after the second pass) as the capture path thins the valley bits,
// mode -1 as the double skeleton thins the ridge bits.
void BM_ThinningBits(benchmark::State& state) {
  const BitStages& b = bitStages();
  if (!b.ok) {
    state.SkipWithError("fixture missing");
    return;
  }
  const int mode = static_cast<int>(state.range(0));
  const std::vector<uint16_t>& in = mode == 1 ? b.valleys : b.ridges;
  std::vector<uint16_t> bits(in.size());
  for (auto _ : state) {
    state.PauseTiming();
    bits = in;
    state.ResumeTiming();
    thinningBits(b.g, bits.data(), mode);
    benchmark::DoNotOptimize(bits.data());
  }
}
BENCHMARK(BM_ThinningBits)->Arg(1)->Arg(-1)->Unit(benchmark::kMicrosecond);

}  // namespace
