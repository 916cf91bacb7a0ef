// The spoof features of one capture, apart from the composite that feeds them: Tellis
// (four 352 x 544 planes over a 624 x 400 raw capture, one worker) and Quenby SA (2P = 4
// images at 280 x 352 over two 528 x 416 raw frames, at 1, 2 and 4 workers), in ms per
// capture. Each line's composite is timed on its own; the Quenby SA capture comes from the
// synthesiser's raw form through the correction.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include "engine/formation/QFXB11INT16.h"
#include "engine/formation/QFXB9INT16.h"
#include "engine/formation/QFXCDCorrectionAPI.h"
#include "engine/imgmath/ParallelScheduler.h"
#include "engine/spoof/ProcINT16Imp.h"
#include "engine/spoof/ProcMINT16Imp.h"
#include "engine/spoof/QFXColorTransformINT16.h"
#include "engine/spoof/QFXMakeColorStatsINT16.h"
#include "engine/spoof/SpoofPipelineCommon.h"
#include "engine/spoof/QFXWaveletFeatureAlgos.h"
#include "engine/spoof/SpoofMoments.h"
#include "sim/multispectral/multispectral.h"
#include "sim/multispectral/quenby.h"

namespace {

// Measures the steps that turn one capture into spoof features, and some of their inner kernels
// alone. Two capture structs own the pixel, mask and feature buffers and point a pipeline record
// at them. Their Composite fills a Details_V1INT16 that is then passed to GetSpoofFeatures, so the
// composite comes first and DestroyYHYL last. These capture benchmarks install the global
// scheduler parallel::s before the work and drop it afterwards. The kernel benchmarks run on
// seeded random values or generated masks, so their input is the same on each run.
msim::Stack Synth(int w, int h, int planes, uint64_t seed) {
  msim::Gray src;
  std::string err;
  msim::LoadTiff(msim::FpdataPath("103_2.tif"), &src, &err);
  msim::StackOptions o;
  o.width = w;
  o.height = h;
  o.planes = planes;
  o.seed = seed;
  msim::Stack s;
  msim::MakeStack(src, o, &s, &err);
  return s;
}

// Quadrants of the frame inside the mask, with the centre square as plane 0.
std::vector<unsigned char> Partial(const std::vector<uint8_t>& mask, int w, int h) {
  const size_t n = static_cast<size_t>(w) * h;
  // Five planes of n bytes, all zero at first, so a pixel outside the mask stays 0 in each of
  // them.
  std::vector<unsigned char> out(5 * n, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      if (!mask[i]) continue;
      // For 624 x 400 the core spans columns 235 to 389 and rows 151 to 249, as both comparisons
      // are strict.
      const bool core = std::abs(x - w / 2) < w / 8 && std::abs(y - h / 2) < h / 8;
      // Left adds 1 and top adds 2: in a 624 x 400 frame, x = 100, y = 50 goes to plane 1 + 1 + 2
      // = 4, and x = 500, y = 300 to plane 1. A masked pixel is set in exactly one plane, so the
      // regions never overlap.
      const int p = core ? 0 : 1 + (x < w / 2) + 2 * (y < h / 2);
      out[p * n + i] = 1;
    }
  }
  return out;
}

// Picks one source sample per output pixel by integer division, in each of five planes. Nothing is
// blended, so 0/1 masks stay 0/1. Rounding down keeps the index in range: going from 624 to 352
// columns, x = 351 reads column 622.
std::vector<unsigned char> Resample(const std::vector<unsigned char>& in, int w, int h, int W, int H) {
  std::vector<unsigned char> out(static_cast<size_t>(W) * H * 5);
  for (int k = 0; k < 5; ++k) {
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) out[(static_cast<size_t>(k) * H + y) * W + x] = in[(static_cast<size_t>(k) * h + y * h / H) * w + x * w / W];
    }
  }
  return out;
}

// The member order is part of the logic: members are initialised as declared, rawPartial needs
// raw, and procPartial needs rawPartial. The records d and s point into this object's own buffers,
// so a copied TellisCapture would still point at the buffers of the first one.
struct TellisCapture {
  msim::Stack raw = Synth(624, 400, 4, 3);
  msim::Stack proc = Synth(352, 544, 4, 4);
  std::vector<unsigned char> rawPartial = Partial(raw.truth.mask, 624, 400);
  std::vector<unsigned char> procPartial = Resample(rawPartial, 624, 400, 352, 544);
  std::vector<unsigned char> composite = std::vector<unsigned char>(352 * 544);
  std::vector<float> features = std::vector<float>(887);
  unsigned char cal[12] = {150, 170, 168, 160, 155, 172, 170, 165, 160, 175, 171, 168};
  ProcData d;
  eSpoofData s;
  TellisCapture() {
    d.width = 624;
    d.height = 400;
    d.planeCount = 4;
    d.levelCount = 3;
    d.rawPlanes = raw.pixels.data();
    d.rawMask = raw.truth.mask.data();
    d.procWidth = 352;
    d.procHeight = 544;
    d.imageStack = proc.pixels.data();
    d.procMask = proc.truth.mask.data();
    d.compositeImage = composite.data();
    d.spoofEnabled = true;
    d.colourCal = cal;
    for (int k = 0; k < 4; ++k) d.exposures[k] = 40 + 5 * k;
    s.features = features.data();
    // Must match the size of the features vector above, which is the room s.features points at.
    s.featureCount = 887;
  }
  // Returns 0 on success. The caller owns details and has to call DestroyYHYL on it once done.
  unsigned Composite(Details_V1INT16* details) {
    Config_V1INT16 config(352, 544, 4, 3, d.procMask);
    config.generateMask = 0;
    QFXB9INT16 b9;
    return b9.Process(d.imageStack, &config, details);
  }
};

// Each pass uses a fresh details object, so the time covers releasing it as well as building the
// composite.
void BM_TellisComposite(benchmark::State& state) {
  parallel::s = std::make_unique<parallel::scheduler>(1u);
  TellisCapture c;
  for (auto _ : state) {
    Details_V1INT16 details;
    if (c.Composite(&details) != 0) state.SkipWithError("composite failed");
    details.DestroyYHYL();
  }
  parallel::s.reset();
}

// The composite is made once before the loop and its details serve every pass, which keeps its
// cost out of the feature time. They can therefore be destroyed only after the loop.
void BM_TellisSpoofFeatures(benchmark::State& state) {
  parallel::s = std::make_unique<parallel::scheduler>(1u);
  TellisCapture c;
  Details_V1INT16 details;
  if (c.Composite(&details) != 0) state.SkipWithError("composite failed");
  ProcINT16Imp proc;
  for (auto _ : state) {
    if (proc.GetSpoofFeatures(&c.d, c.rawPartial.data(), c.procPartial.data(), &details, &c.s) != 0)
      state.SkipWithError("features failed");
    benchmark::DoNotOptimize(c.features.data());
  }
  details.DestroyYHYL();
  parallel::s.reset();
}

// A Quenby SA capture as the glue hands it over: two synthesised 528 x 416 mosaics, the four
// corrected site planes and mask on the 280 x 352 grid, and the five partial masks of the
// correction on both frames.
struct QuenbySACapture {
  msim::QuenbyCapture raw;
  std::vector<unsigned char> stack = std::vector<unsigned char>(4 * 280 * 352);
  std::vector<unsigned char> mask = std::vector<unsigned char>(280 * 352);
  std::vector<unsigned char> rawPartial = std::vector<unsigned char>(5 * 528 * 416);
  std::vector<unsigned char> procPartial = std::vector<unsigned char>(5 * 280 * 352);
  std::vector<float> features = std::vector<float>(1000);
  float cal[2] = {1.0f, 1.25f}, cap[2] = {2.0f, 2.0f};
  ProcDataM d;
  bool ok = false;

  // Builds the capture in the order the data needs: raw frames, corrected planes, scaled mask,
  // then the partial masks. ok turns true only on the last line, so an early return leaves it
  // false with d not filled in, and users must test it first.
  QuenbySACapture() {
    msim::Gray src;
    std::string err;
    msim::QuenbyOptions o;
    o.seed = 5;
    if (!msim::LoadTiff(msim::FpdataPath("103_2.tif"), &src, &err) || !msim::MakeQuenbyCapture(src, o, &raw, &err))
      return;
    QFXCDCorrectionAPI cd;
    int k[2] = {o.model.kr, o.model.ks};
    cd.CDInit(280, 352, k);
    // The two output pointers lie two planes apart in one buffer: 2 * 280 * 352 = 197,120 bytes,
    // which leaves room for two planes behind each.
    cd.CDProcess(raw.pixels.data(), 528, 416, 2, stack.data(), stack.data() + 2 * 280 * 352, 280, 352);
    cd.CDProcessMask(raw.mask.data(), 528, 416, mask.data(), 280, 352);
    // This set-up comes before the partial masks and the scaled-map lookups below, and CDRelease2
    // follows their last use. The value 142 is the same here and in CDMakePartialMask2.
    if (!cd.CDInit2(raw.mask.data(), 528, 416, 280, 352, nullptr, 142)) return;
    cd.CDMakePartialMask2(raw.mask.data(), 528, 416, rawPartial.data(), 142);
    // Each mask moves from the raw grid to the scaled one with its own area i. For i = 2 the
    // source starts at 2 * 219,648 = 439,296 and the target at 2 * 98,560 = 197,120.
    for (unsigned i = 0; i < 5; ++i)
      cd.CDProcessMask2(rawPartial.data() + i * 528 * 416, 528, 416, procPartial.data() + i * 280 * 352, 280, 352,
                        cd.GetScaledMapProcessArea(i));
    cd.CDRelease2();
    d.width = 528;
    d.height = 416;
    // Two raw mosaics, but four corrected planes in the stack; the two counts are kept apart in
    // planeCount and stackPlaneCount.
    d.planeCount = 2;
    d.levelCount = 3;
    d.rawPlanes = raw.pixels.data();
    d.rawMask = raw.mask.data();
    d.procWidth = 280;
    d.procHeight = 352;
    d.stackPlaneCount = 4;
    d.imageStack = stack.data();
    d.procMask = mask.data();
    d.spoofEnabled = true;
    d.calibrationFactors = cal;
    d.captureFactors = cap;
    ok = true;
  }
  // Generation 11 as the pipeline runs it.
  unsigned Composite(Details_V1INT16* details) {
    Config_V1INT16 config(280, 352, 4, 3, d.procMask);
    config.generateMask = 0;
    config.spoofDetailsWanted = 1;
    config.qualityMapWanted = 0;
    config.droppedPlane = -1;
    config.requestValue = 3;
    QFXB11INT16 b11;
    return b11.Process(d.imageStack, &config, details);
  }
};

void BM_QuenbySAComposite(benchmark::State& state) {
  parallel::s = std::make_unique<parallel::scheduler>(static_cast<unsigned>(state.range(0)));
  QuenbySACapture c;
  // After SkipWithError the loop below runs no pass, so Composite is not reached with an unfilled
  // record.
  if (!c.ok) state.SkipWithError("no capture");
  for (auto _ : state) {
    Details_V1INT16 details;
    if (c.Composite(&details) != 0) state.SkipWithError("composite failed");
    details.DestroyYHYL();
  }
  parallel::s.reset();
}

void BM_QuenbySASpoofFeatures(benchmark::State& state) {
  parallel::s = std::make_unique<parallel::scheduler>(static_cast<unsigned>(state.range(0)));
  const unsigned char white[6] = {150, 180, 160, 140, 170, 150};
  const float gains[2] = {1.5f, 2.0f};
  // The colour transform keeps its set-up in static state: it is initialised before the first
  // GetSpoofFeatures and released after the last.
  QFXColorTransformINT16::Initialize(white, 6, 2, gains);
  QuenbySACapture c;
  Details_V1INT16 details;
  // The test of ok comes first, so a failed capture never gets as far as Composite.
  if (!c.ok || c.Composite(&details) != 0) state.SkipWithError("composite failed");
  ProcMINT16Imp pipeline;
  eSpoofData s;
  s.features = c.features.data();
  for (auto _ : state) {
    // Set again on each pass because the call receives s by pointer; 1000 is the room in
    // c.features.
    s.featureCount = 1000;
    if (pipeline.GetSpoofFeatures(&c.d, c.rawPartial.data(), c.procPartial.data(), &details, &s) != 0)
      state.SkipWithError("features failed");
    benchmark::DoNotOptimize(c.features.data());
  }
  details.DestroyYHYL();
  QFXColorTransformINT16::ReleaseMem();
  parallel::s.reset();
}

// The edge statistic's 7x7 filter over one 176 x 272 ratio plane, the six orientations of
// one image, with the shift map of small magnitudes (k = 6) on about a third of the pixels.
template <class A>
void BM_EdgeConv7x7(benchmark::State& state) {
  const uint32_t rows = 272, cols = 176;
  std::mt19937 rng(7);
  std::vector<int32_t> ratio(rows * cols);
  std::vector<unsigned char> shifts(ratio.size());
  for (size_t i = 0; i < ratio.size(); ++i) {
    const bool small = rng() % 3 == 0;
    // About one pixel in three gets shift 0 and a value below 2^28; the others get shift 6 and a
    // value below 2^22. Since 2^22 * 2^6 = 2^28, both groups cover the same span once the shift is
    // counted.
    shifts[i] = small ? 0 : 6;
    ratio[i] = static_cast<int32_t>(rng() % (small ? (1u << 28) : (1u << 22)));
  }
  std::vector<int32_t> img(ratio.size());
  for (auto _ : state) {
    for (unsigned o = 0; o < 6; ++o) {
      // The filter is given img as its only image buffer, so the input is restored before each
      // orientation. This copy of 47,872 values is part of the measured time.
      img = ratio;
      // Each orientation has 49 coefficients, so the last one, o = 5, starts at 245 and the table
      // must hold at least 294.
      if (!A::Conv2D7X7(img.data(), rows, cols, A::nEdgeFlt.data() + o * 49, 32, shifts.data(), 6))
        state.SkipWithError("filter failed");
    }
    benchmark::DoNotOptimize(img.data());
  }
}

// Masked moments of one 312 x 200 colour plane: the whole mask and five region masks.
std::vector<unsigned char> RegionMasks(uint32_t w, uint32_t h) {
  // Six planes: plane 0 is the whole mask and planes 1 to 5 are its regions.
  std::vector<unsigned char> m(static_cast<size_t>(w) * h * 6, 0);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      // The casts come before the subtraction because x and w are unsigned: 10 - 156 has to give
      // -146, not a huge positive number.
      const int dx = static_cast<int>(x) - static_cast<int>(w / 2), dy = static_cast<int>(y) - static_cast<int>(h / 2);
      // Keeps an ellipse with half-axes w / 2 and w / 3. At 312 x 200 these are 156 and 104, so
      // the frame's top and bottom edges, 100 rows from the centre, cut it slightly.
      if (dx * dx * 4 + dy * dy * 9 > static_cast<int>(w * w)) continue;
      m[i] = 1;
      const bool core = std::abs(dx) < static_cast<int>(w / 8) && std::abs(dy) < static_cast<int>(h / 8);
      const int p = core ? 0 : 1 + (dx < 0) + 2 * (dy < 0);
      // Region p goes one plane further on, past the whole mask: at 312 x 200, dx = -100, dy = -50
      // gives p = 4 and so plane 5.
      m[(1 + p) * static_cast<size_t>(w) * h + i] = 1;
    }
  }
  return m;
}

template <class T>
void BM_RegionMoments(benchmark::State& state) {
  const uint32_t w = 312, h = 200, n = w * h;
  const int bits = static_cast<int>(state.range(0));
  std::mt19937 rng(9);
  std::vector<T> x(n);
  // Shifts the range down by a quarter of its span so that both signs occur: 17 bits give -32,768
  // to 98,303. The subtraction is done in 64 bits, signed, before narrowing to T.
  for (auto& v : x) v = static_cast<T>(static_cast<int64_t>(rng() % (1u << bits)) - (int64_t{1} << (bits - 2)));
  const std::vector<unsigned char> m = RegionMasks(w, h);
  float out[3];
  for (auto _ : state) {
    // Starts at 1 to leave out the whole mask in plane 0.
    for (unsigned r = 1; r < 6; ++r) {
      Get2Moments<T>(x.data(), m.data() + r * n, n, out, 16);
      benchmark::DoNotOptimize(out[0]);
    }
  }
}

template <class T>
void BM_WholeMoments(benchmark::State& state) {
  const uint32_t w = 312, h = 200, n = w * h;
  std::mt19937 rng(11);
  std::vector<T> x(n);
  // Values run from 0 to 65,535, so T has to be wider than a 16-bit short to keep them positive.
  for (auto& v : x) v = static_cast<T>(rng() % (1u << 16));
  const std::vector<unsigned char> m = RegionMasks(w, h);
  float out[3];
  for (auto _ : state) {
    // Argument 0 times the full-precision routine and any other value the extended-range one, on
    // the same data and mask.
    if (state.range(0) == 0) {
      Get3MomentsFullPrecision<T>(x.data(), m.data(), n, out, 16);
    } else {
      Get3MomentsExtendedRange<T>(x.data(), m.data(), n, out, 28);
    }
    benchmark::DoNotOptimize(out[0]);
  }
}

// The colour planes of one Tellis capture: four 312 x 200 states of normalised RGB.
void BM_NormalisedRGB(benchmark::State& state) {
  const uint32_t w = 312, h = 200;
  std::mt19937 rng(13);
  std::vector<int> values(3 * w * h);
  for (int& v : values) v = static_cast<int>(rng() % 256);
  QFXCube<int> rgb;
  const int32_t t[3] = {160, 165, 150};
  for (auto _ : state) {
    for (unsigned c = 0; c < 4; ++c) {
      // The conversion gets rgb as its only image, so the planes are refilled before each call,
      // with the clock stopped to keep the copying out of the result.
      state.PauseTiming();
      rgb.Init(w, h, 3, nullptr);
      for (unsigned p = 0; p < 3; ++p) std::memcpy(rgb.planes[p]->real, values.data() + p * w * h, sizeof(int) * w * h);
      state.ResumeTiming();
      QFXMakeColorStatsINT16::RGB2NormalizedRGB(&rgb, t);
    }
    benchmark::DoNotOptimize(rgb.planes[0]->real);
  }
}

// The masks' element counts of a Tellis capture: the finger mask and five regions of the
// 624 x 400 raw frame.
void BM_CountNonZero(benchmark::State& state) {
  const std::vector<unsigned char> m = RegionMasks(624, 400);
  for (auto _ : state) {
    uint32_t k = 0;
    // A finger pixel is set in plane 0 and in just one region plane, so k comes to twice the
    // finger's pixel count.
    for (unsigned r = 0; r < 6; ++r) k += spoofpipe::CountNonZero(m.data() + r * 624 * 400, 624 * 400);
    benchmark::DoNotOptimize(k);
  }
}

// The moments of one Tellis colour quad (four states, three channels, q 20 values):
// whole mask and five regions.
void BM_ColourQuadMoments(benchmark::State& state) {
  const uint32_t w = 312, h = 200, n = w * h;
  std::mt19937 rng(17);
  QFXQuad<int> quad;
  quad.Init(w, h, 3, 4, nullptr);
  for (unsigned c = 0; c < 4; ++c) {
    for (unsigned p = 0; p < 3; ++p) {
      QFXMatrix<int>* plane = quad.cubes[c]->planes[p];
      // With 20 fraction bits, values below 2^28 stand for numbers below 256.
      plane->qshift = 20;
      for (uint32_t i = 0; i < n; ++i) plane->real[i] = static_cast<int>(rng() % (1u << 28));
    }
  }
  std::vector<unsigned char> m = RegionMasks(w, h);
  QFXMatrix<unsigned char> mask;
  QFXCube<unsigned char> partial;
  mask.Init(w, h, m.data());
  // The regions start one plane in, at n = 62,400, right behind the whole mask.
  partial.Init(w, h, 5, m.data() + n);
  std::vector<float> out(200);
  for (auto _ : state) {
    QFXMakeColorStatsINT16::GetAllMoments(&quad, &mask, &partial, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

}  // namespace

BENCHMARK_TEMPLATE(BM_EdgeConv7x7, QFXWaveletFeatureAlgosINT16)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_EdgeConv7x7, QFXWaveletFeatureAlgosMINT16)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_RegionMoments, int)->Arg(17)->Arg(29)->Unit(benchmark::kMicrosecond);
// 15 bits give -8,192 to 24,575, which fits a short; 16 bits would reach 49,151 and overflow it.
BENCHMARK_TEMPLATE(BM_RegionMoments, short)->Arg(15)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_WholeMoments, int)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ColourQuadMoments)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NormalisedRGB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CountNonZero)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_TellisComposite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TellisSpoofFeatures)->Unit(benchmark::kMillisecond);
// Wall time, so that the gain from 2 and 4 workers shows; the Tellis runs above use a single
// worker.
BENCHMARK(BM_QuenbySAComposite)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuenbySASpoofFeatures)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
