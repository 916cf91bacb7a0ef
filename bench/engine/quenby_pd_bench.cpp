// Quenby presence detection per 528 x 416 frame: the presence test (area metric and position
// check) on a placed print, the exposure-frame statistics and the brightness comparison.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <vector>

#include "engine/imageservers/veskPD.h"

namespace {

constexpr int kW = 528, kH = 416;

// Noise with the even samples of a strip 128 columns wide about the centre column raised,
// so both tests run to their end.
std::vector<unsigned char> Frame(int centreColumn, unsigned seed = 5) {
  std::mt19937 gen(seed);
  std::vector<unsigned char> f(kW * kH);
  for (int r = 0; r < kH; ++r)
    for (int c = 0; c < kW; ++c) {
      int v = 40 + static_cast<int>(gen() % 40);
      if (r % 2 == 0 && c % 2 == 0 && c >= centreColumn - 64 && c < centreColumn + 64) v += 120;
      f[r * kW + c] = static_cast<unsigned char>(v);
    }
  return f;
}

void BM_QuenbyPresenceDetect(benchmark::State& state) {
  veskPD pd(nullptr, nullptr);
  pd.SetPlacement(216, 262);
  const auto frame = Frame(262);
  for (auto _ : state) benchmark::DoNotOptimize(pd.Finger_Presence_Detect(frame.data()));
  state.counters["present"] = pd.Finger_Presence_Detect(frame.data()) ? 1 : 0;
}
BENCHMARK(BM_QuenbyPresenceDetect)->Unit(benchmark::kMicrosecond);

void BM_QuenbyImageStats(benchmark::State& state) {
  veskPD pd(nullptr, nullptr);
  pd.SetPlacement(216, 262);
  const auto frame = Frame(262);
  // The statistics print a line per call: send it to /dev/null while measuring.
  std::fflush(stdout);
  const int saved = dup(1), sink = open("/dev/null", O_WRONLY);
  if (sink >= 0) dup2(sink, 1);
  for (auto _ : state) benchmark::DoNotOptimize(pd.Get_Image_Stats(frame.data(), &pd.frameStats1));
  std::fflush(stdout);
  if (saved >= 0) dup2(saved, 1);
  if (sink >= 0) close(sink);
  if (saved >= 0) close(saved);
}
BENCHMARK(BM_QuenbyImageStats)->Unit(benchmark::kMicrosecond);

void BM_QuenbyBrightnessCheck(benchmark::State& state) {
  veskPD pd(nullptr, nullptr);
  pd.SetPlacement(216, 262);
  const auto a = Frame(262), b = Frame(250, 6);
  uint16_t bdiff = 0;
  for (auto _ : state) benchmark::DoNotOptimize(pd.Check_Brightness(a.data(), b.data(), &bdiff));
  state.counters["bdiff"] = bdiff;
}
BENCHMARK(BM_QuenbyBrightnessCheck)->Unit(benchmark::kMicrosecond);

}  // namespace
