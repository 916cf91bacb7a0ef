// Tellis pre-processing on a synthesised capture (101_1, four 624 x 400 Bayer frames):
// one capture's planes as the glue runs them (three nine-argument PreProc_CBRFF with sums,
// one PreProc_CBRRF) after PreProc_Init, its labelled flat field with sums alone, and
// building the three scale images.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/formation/FlatFieldingINT16.h"
#include "engine/formation/QFXPreProcAPI.h"
#include "sim/multispectral/tellis.h"

namespace {

constexpr unsigned W = 624, H = 400, N = W * H, OW = 352, OH = 544;

struct Fixture {
  msim::TellisCapture cap;
  std::vector<uint16_t> scale;
  bool ok = false;
  Fixture() {
    msim::Gray src;
    std::string error;
    if (!msim::LoadTiff(msim::FpdataPath("101_1.tif"), &src, &error) ||
        !msim::MakeTellisCapture(src, msim::TellisOptions{}, &cap, &error))
      return;
    scale.assign(3 * N, 0);
    unsigned a, b;
    ok = PreProc_CreateScaleImages(W, H, 3, -1, reinterpret_cast<char*>(cap.calibration.record.data()) + 80,
                                   scale.data(), &a, &b) == 0;
  }
};

Fixture& Get() {
  static Fixture f;
  return f;
}

void BM_PreProcCapture(benchmark::State& state) {
  Fixture& f = Get();
  if (!f.ok) {
    state.SkipWithError("no capture");
    return;
  }
  std::vector<unsigned char> grey(OW * OH), scaledMask(OW * OH);
  for (auto _ : state) {
    IQFXPreProcAPI* api = GetQFXPreProc(nullptr);
    int rc = api->PreProc_Init(W, H, f.cap.mask.data(), 4, 603, 500, 3);
    rc |= api->PreProc_CBRRF(f.cap.mask.data(), W, H, scaledMask.data(), OW, OH);
    long sums[16];
    long long squares[16];
    unsigned counts[4];
    unsigned short gray[4];
    for (unsigned p = 0; p < 3; ++p) {
      unsigned short patch[3] = {0, 360, 20};
      rc |= api->PreProc_CBRFF(f.cap.pixels.data() + p * N, f.cap.mask.data(), W, H, f.scale.data() + p * N, patch,
                               grey.data(), OW, OH);
      rc |= api->PreProc_GetSpoofSums(sums, squares, counts) | api->PreProc_GPSums(gray);
    }
    rc |= api->PreProc_CBRRF(f.cap.pixels.data() + 3 * N, W, H, grey.data(), OW, OH);
    DestroyQFXPreProc();
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(grey.data());
  }
}
BENCHMARK(BM_PreProcCapture)->Unit(benchmark::kMillisecond);

void BM_MakeScaleImages(benchmark::State& state) {
  Fixture& f = Get();
  if (!f.ok) {
    state.SkipWithError("no capture");
    return;
  }
  std::vector<uint8_t> block = f.cap.calibration.block;
  FlatFieldCoefficientsINT16 view;
  view.initialize(reinterpret_cast<char*>(block.data()), 1260);
  std::vector<uint16_t> out(3 * N);
  for (auto _ : state) {
    QFXCube<short> cube;
    cube.Init(W, H, 3, reinterpret_cast<short*>(out.data()));
    benchmark::DoNotOptimize(FlatFieldingINT16::MakeScaleImages(&cube, view));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_MakeScaleImages)->Unit(benchmark::kMillisecond);

// The labelled flat field with spoof sums of one plane, as PreProc_CBRFF runs it in four
// regions, on the capture's first plane with the labels of its finger mask.
void BM_FFSumloopLabeled(benchmark::State& state) {
  Fixture& f = Get();
  if (!f.ok) {
    state.SkipWithError("no capture");
    return;
  }
  QFXPreProcAPI api;
  if (api.PreProc_Init(W, H, f.cap.mask.data(), 4, 603, 500, 3) != 0 || !api.Labels()) {
    state.SkipWithError("init failed");
    return;
  }
  std::vector<unsigned char> out(N);
  for (auto _ : state) {
    api.FFSumloop_Labeled(f.cap.pixels.data(), api.Labels()->real, W, H, f.scale.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FFSumloopLabeled)->Unit(benchmark::kMicrosecond);

}  // namespace
