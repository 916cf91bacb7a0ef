// Tellis presence detection per 624 x 400 frame: the dynamic mask, the frame metrics and the
// presence test as one presence-detection frame, and the latent check of a capture, on a
// synthesised frame of a real print; and what the synthesiser takes to make such a frame
// (the engine's long tests make them by the hundred).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/imageservers/TellisPD.h"
#include "sim/multispectral/tellis_presence.h"

namespace {

constexpr uint32_t kW = 624, kH = 400, kN = kW * kH;

// The synthesiser's presence-detection frame of a real print, centred and still.
std::vector<unsigned char> PresenceFrame() {
  msim::Gray print;
  std::string error;
  std::vector<unsigned char> f;
  if (!msim::LoadTiff(msim::FpdataPath("101_1.tif"), &print, &error) ||
      !msim::MakeTellisPresenceFrame(print, msim::PresenceOptions{}, &f, &error))
    f.assign(kN, 0);  // the bench then measures the no-finger path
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

// One presence-detection frame of a print the synthesiser has shown before, a new noise
// stream each time: whether the print holds a finger is its own, not the frame's.
void BM_TellisPresenceFrameMade(benchmark::State& state) {
  msim::Gray print;
  std::string error;
  if (!msim::LoadTiff(msim::FpdataPath("101_1.tif"), &print, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  msim::PresenceOptions o;
  std::vector<uint8_t> f;
  for (auto _ : state) {
    ++o.frame;
    benchmark::DoNotOptimize(msim::MakeTellisPresenceFrame(print, o, &f, &error));
  }
}
BENCHMARK(BM_TellisPresenceFrameMade)->Unit(benchmark::kMillisecond);

}  // namespace
