// Distortion correction, partial masks, the cropper's stack scaling and the latent check on
// synthesised Quenby and Tellis frame pairs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/formation/CropperImageINT16.h"
#include "engine/formation/IsLatent.h"
#include "engine/formation/QFXCDCorrectionAPI.h"
#include "sim/multispectral/framepairs.h"

namespace {

// Times setup and remapping in QFXCDCorrectionAPI, the latent check and the cropper's stack
// scaling. The frame pairs are made on first use and kept per sensor line, so making them falls
// outside the timed loops. The cropper benchmark uses a generated byte pattern instead of a pair.
const msim::FramePair& Pair(msim::SensorLine line) {
  static msim::FramePair pairs[3];
  // The enum value is the index, so it must stay within 0 to 2.
  msim::FramePair& p = pairs[int(line)];
  if (p.a.empty()) {
    msim::Gray src;
    std::string error;
    msim::LoadTiff(msim::FpdataPath("101_1.tif"), &src, &error);
    msim::FramePairOptions o;
    o.line = line;
    msim::MakeFramePair(src, o, &p, &error);
  }
  return p;
}

// Shared by the three correction benchmarks, so they all set up the same correction.
int g_pair[2] = {-2, 1505};

void BM_CDInit(benchmark::State& state) {
  for (auto _ : state) {
    // A new object in each iteration keeps every CDInit a first one; its destruction is timed too.
    QFXCDCorrectionAPI cd;
    benchmark::DoNotOptimize(cd.CDInit(280, 352, g_pair));
  }
}
BENCHMARK(BM_CDInit)->Unit(benchmark::kMillisecond);

void BM_CDProcessTwoPlanes(benchmark::State& state) {
  const msim::FramePair& p = Pair(msim::SensorLine::Quenby);
  std::vector<unsigned char> frames(p.a);
  // CDProcess takes both planes from one buffer, so the second frame follows the first directly.
  frames.insert(frames.end(), p.b.begin(), p.b.end());
  QFXCDCorrectionAPI cd;
  cd.CDInit(280, 352, g_pair);
  // Room for four planes of 98560 bytes: the first output starts at 0, the second two planes later
  // at 197120.
  std::vector<unsigned char> out(4 * 280 * 352, 0);
  for (auto _ : state) {
    cd.CDProcess(frames.data(), 528, 416, 2, out.data(), out.data() + 2 * 280 * 352, 280, 352);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CDProcessTwoPlanes)->Unit(benchmark::kMillisecond);

void BM_CDInit2AndFiveRemaps(benchmark::State& state) {
  const msim::FramePair& p = Pair(msim::SensorLine::Quenby);
  QFXCDCorrectionAPI cd;
  cd.CDInit(280, 352, g_pair);
  std::vector<unsigned char> parts(5 * 528 * 416), out(5 * 280 * 352);
  for (auto _ : state) {
    // Each iteration goes through setup, partial masks, remaps and release, in that order.
    cd.CDInit2(p.truth.data(), 528, 416, 280, 352, nullptr, 142);
    cd.CDMakePartialMask2(p.truth.data(), 528, 416, parts.data(), 142);
    // Mask i is read at i * 219648 and written at i * 98560; for i = 2 these are 439296 and
    // 197120.
    for (int i = 0; i < 5; ++i)
      cd.CDProcessMask2(parts.data() + i * 528 * 416, 528, 416, out.data() + i * 280 * 352, 280, 352,
                        cd.GetScaledMapProcessArea(i));
    cd.CDRelease2();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CDInit2AndFiveRemaps)->Unit(benchmark::kMillisecond);

void BM_IsLatent(benchmark::State& state) {
  // A copy, because Pair returns a const reference to the shared frames.
  msim::FramePair p = Pair(msim::SensorLine::Quenby);
  for (auto _ : state) {
    int score = 0;
    bool latent = false;
    benchmark::DoNotOptimize(IsLatent(p.a.data(), p.b.data(), p.truth.data(), 528, 416, &score, &latent));
  }
}
BENCHMARK(BM_IsLatent)->Unit(benchmark::kMillisecond);

void BM_CropperScaleImageStack(benchmark::State& state) {
  std::vector<unsigned char> in(5 * 624 * 400);
  // 13 is odd, so the bytes run through all 256 values before repeating: 0, 13, ... 247, 4.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * 13);
  std::vector<unsigned char> out(5 * 352 * 544);
  CropperImageINT16 c;
  c.Initialize(true, 603, 624, 400, 352, 544);
  for (auto _ : state) {
    c.ScaleImageStack(in.data(), out.data(), 5);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CropperScaleImageStack)->Unit(benchmark::kMillisecond);

}  // namespace
