// The spoof features of one capture, apart from the composite that feeds them: Tellis
// (four 352 x 544 planes over a 624 x 400 raw capture, one worker) and Quenby SA (2P = 4
// images at 280 x 352 over two 528 x 416 raw frames, at 1, 2 and 4 workers), in ms per
// capture. The Tellis composite itself is timed on its own; the Quenby SA records are
// filled with seeded coefficients of the composite's layout.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/formation/QFXB9INT16.h"
#include "engine/imgmath/ParallelScheduler.h"
#include "engine/spoof/ProcINT16Imp.h"
#include "engine/spoof/ProcMINT16Imp.h"
#include "engine/spoof/QFXColorTransformINT16.h"
#include "sim/multispectral/multispectral.h"

namespace {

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
  std::vector<unsigned char> out(5 * n, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      if (!mask[i]) continue;
      const bool core = std::abs(x - w / 2) < w / 8 && std::abs(y - h / 2) < h / 8;
      const int p = core ? 0 : 1 + (x < w / 2) + 2 * (y < h / 2);
      out[p * n + i] = 1;
    }
  }
  return out;
}

std::vector<unsigned char> Resample(const std::vector<unsigned char>& in, int w, int h, int W, int H) {
  std::vector<unsigned char> out(static_cast<size_t>(W) * H * 5);
  for (int k = 0; k < 5; ++k) {
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) out[(static_cast<size_t>(k) * H + y) * W + x] = in[(static_cast<size_t>(k) * h + y * h / H) * w + x * w / W];
    }
  }
  return out;
}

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
    s.featureCount = 887;
  }
  unsigned Composite(Details_V1INT16* details) {
    Config_V1INT16 config(352, 544, 4, 3, d.procMask);
    config.generateMask = 0;
    QFXB9INT16 b9;
    return b9.Process(d.imageStack, &config, details);
  }
};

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

// The generation-11 records: level-2 and level-3 sub-bands of 2P images, magnitudes and
// low-pass planes at twice the level-3 size.
void FillB11Records(Details_V1INT16* d, unsigned w, unsigned h, unsigned images) {
  std::mt19937 rng(9);
  auto complexSet = [&](unsigned cols, unsigned rows) {
    auto* q = new QFXQuad<short>();
    q->InitComplex(cols, rows, 6, images, nullptr, nullptr);
    for (unsigned i = 0; i < q->count; ++i) {
      q->real[i] = static_cast<short>(static_cast<int>(rng() % 4001) - 2000);
      q->imag[i] = static_cast<short>(static_cast<int>(rng() % 4001) - 2000);
    }
    q->SetQshift(5);
    return q;
  };
  d->levelBands[1] = complexSet(w / 4, h / 4);
  d->levelBands[2] = complexSet(w / 8, h / 8);
  d->targetMagnitudes = new QFXQuad<short>();
  d->targetMagnitudes->Init(w / 8, h / 8, 6, images, nullptr);
  for (unsigned i = 0; i < d->targetMagnitudes->count; ++i) d->targetMagnitudes->real[i] = static_cast<short>(1 + rng() % 3000);
  d->lowCube = new QFXCube<short>();
  d->lowCube->Init(w / 4, h / 4, images, nullptr);
  for (unsigned i = 0; i < d->lowCube->count; ++i) d->lowCube->real[i] = static_cast<short>(rng() % 2040);
  d->lowCube->SetQshift(3);
}

void BM_QuenbySASpoofFeatures(benchmark::State& state) {
  parallel::s = std::make_unique<parallel::scheduler>(static_cast<unsigned>(state.range(0)));
  const unsigned char white[6] = {150, 180, 160, 140, 170, 150};
  const float gains[2] = {1.5f, 2.0f};
  QFXColorTransformINT16::Initialize(white, 6, 2, gains);
  msim::Stack raw = Synth(528, 416, 2, 5);
  msim::Stack proc = Synth(280, 352, 4, 6);
  std::vector<unsigned char> rawPartial = Partial(raw.truth.mask, 528, 416);
  std::vector<unsigned char> procPartial = Resample(rawPartial, 528, 416, 280, 352);
  std::vector<float> features(1000);
  float cal[2] = {6, 10}, cap[2] = {3, 4};
  ProcDataM d;
  d.width = 528;
  d.height = 416;
  d.planeCount = 2;
  d.levelCount = 3;
  d.rawPlanes = raw.pixels.data();
  d.rawMask = raw.truth.mask.data();
  d.procWidth = 280;
  d.procHeight = 352;
  d.stackPlaneCount = 4;
  d.imageStack = proc.pixels.data();
  d.procMask = proc.truth.mask.data();
  d.spoofEnabled = true;
  d.calibrationFactors = cal;
  d.captureFactors = cap;
  Details_V1INT16 details;
  FillB11Records(&details, 280, 352, 4);
  ProcMINT16Imp pipeline;
  eSpoofData s;
  s.features = features.data();
  for (auto _ : state) {
    s.featureCount = 1000;
    if (pipeline.GetSpoofFeatures(&d, rawPartial.data(), procPartial.data(), &details, &s) != 0)
      state.SkipWithError("features failed");
    benchmark::DoNotOptimize(features.data());
  }
  QFXColorTransformINT16::ReleaseMem();
  parallel::s.reset();
}

}  // namespace

BENCHMARK(BM_TellisComposite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TellisSpoofFeatures)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuenbySASpoofFeatures)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
