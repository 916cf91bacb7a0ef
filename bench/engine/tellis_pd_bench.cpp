// Tellis presence detection per 624 x 400 frame: the dynamic mask, the frame metrics and the
// presence test as one presence-detection frame, and the latent check of a capture.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "engine/imageservers/TellisPD.h"

namespace {

constexpr uint32_t kW = 624, kH = 400, kN = kW * kH;

// Noise with the finger's even-row, even-column sites raised over a centred patch.
std::vector<unsigned char> PresenceFrame() {
  std::mt19937 gen(11);
  std::vector<unsigned char> f(kN);
  for (auto& b : f) b = static_cast<unsigned char>(60 + (gen() % 40));
  for (int y = 0; y < static_cast<int>(kH); y += 2)
    for (int x = 0; x < static_cast<int>(kW); x += 2) {
      const double u = (x - 312) / 180.0, v = (y - 200) / 114.0;
      if (u * u + v * v < 1.0) f[y * kW + x] = static_cast<unsigned char>(f[(y + 1) * kW + x] + 90);
    }
  return f;
}

void BM_TellisPresenceFrame(benchmark::State& state) {
  TellisPD pd(nullptr);
  pd.PD_Init();
  const auto frame = PresenceFrame();
  std::vector<unsigned char> mask(kN);
  for (auto _ : state) {
    ApplicationState s = static_cast<ApplicationState>(0);
    pd.Create_Dynamic_Mask_Blue(nullptr, frame.data(), mask.data(), kW, kH, false, s);
    int count = 0, saturated = 0;
    pd.Finger_Metrics(frame.data(), mask.data(), kW, kH, count, saturated, 10, 50);
    benchmark::DoNotOptimize(pd.Finger_Presence_Detect(frame.data(), frame.data(), mask.data(), kW, kH));
  }
}
BENCHMARK(BM_TellisPresenceFrame)->Unit(benchmark::kMicrosecond);

void BM_TellisLatentCheck(benchmark::State& state) {
  TellisPD pd(nullptr);
  pd.PD_Init();
  const auto frame = PresenceFrame();
  std::vector<unsigned char> mask(kN, 1);
  for (auto _ : state) benchmark::DoNotOptimize(pd.Check_For_Latent(frame.data(), mask.data(), kW, kH));
}
BENCHMARK(BM_TellisLatentCheck)->Unit(benchmark::kMicrosecond);

}  // namespace
