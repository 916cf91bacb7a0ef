// Bayer mosaic to grey at 500 ppi on a synthesised Tellis frame (101_1, 624 x 400 at 603
// ppi), transposed as the pre-processing runs it and upright; the Quenby mask correction.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/formation/QFXCDCorrectionAPI.h"
#include "engine/formation/QFXColorOperationINT16.h"
#include "sim/multispectral/tellis.h"

namespace {

// Times the grey conversion in both orientations, then two mask steps of QFXCDCorrectionAPI. The
// conversion takes its frame from one capture, synthesised on first use and shared by later runs;
// while that capture has no pixels the benchmark skips, and the next call tries to make it again.
// The mask benchmarks need no fixture image, as each fills a rectangle by hand.
const msim::TellisCapture& Capture() {
  static msim::TellisCapture cap;
  if (cap.pixels.empty()) {
    msim::Gray src;
    std::string error;
    if (msim::LoadTiff(msim::FpdataPath("101_1.tif"), &src, &error))
      msim::MakeTellisCapture(src, msim::TellisOptions{}, &cap, &error);
  }
  return cap;
}

void BM_BayerToGrey(benchmark::State& state) {
  const msim::TellisCapture& cap = Capture();
  if (cap.pixels.empty()) {
    state.SkipWithError("no capture");
    return;
  }
  // The shared capture is const, so the run works on its own copy of plane 0. The output size is
  // the same in both orientations.
  std::vector<unsigned char> frame(cap.plane(0), cap.plane(0) + cap.width * cap.height), out(352 * 544);
  QFXMatrix<unsigned char> src, dst;
  src.Init(static_cast<unsigned>(cap.width), static_cast<unsigned>(cap.height), frame.data());
  const bool transposed = state.range(0) != 0;
  // Scaling 603 ppi to 500 gives 624 * 500 / 603 = 517 and 400 * 500 / 603 = 331, rounded down.
  // The transposed call swaps these two sizes, and the destination sides must be swapped with
  // them.
  if (transposed)
    dst.Init(352, 544, out.data());
  else
    dst.Init(544, 352, out.data());
  for (auto _ : state) {
    const bool ok = transposed ? QFXColorOperationINT16::ColorBalanceRescaleRotateAndFlip(&src, 331, 517, &dst)
                               : QFXColorOperationINT16::ColorBalanceAndRescale(&src, 517, 331, &dst);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BayerToGrey)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The mask correction and the scaled boxes of the Quenby line (528 x 416 onto 280 x 352).
void BM_CDProcessMask(benchmark::State& state) {
  std::vector<unsigned char> mask(528 * 416, 0), out(280 * 352, 0);
  // Sets 340 rows of 410 pixels to 1 and leaves a zero margin on all sides.
  for (int y = 40; y < 380; ++y)
    for (int x = 60; x < 470; ++x) mask[y * 528 + x] = 1;
  QFXCDCorrectionAPI cd;
  int k[2] = {-2, 1505};
  // Set up once outside the loop, so only the mask remap is timed.
  cd.CDInit(280, 352, k);
  for (auto _ : state) {
    cd.CDProcessMask(mask.data(), 528, 416, out.data(), 280, 352);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CDProcessMask)->Unit(benchmark::kMicrosecond);

void BM_CDInit2(benchmark::State& state) {
  std::vector<unsigned char> mask(528 * 416, 0);
  for (int y = 40; y < 380; ++y)
    for (int x = 60; x < 470; ++x) mask[y * 528 + x] = 1;
  QFXCDCorrectionAPI cd;
  int k[2] = {-2, 1505};
  cd.CDInit(280, 352, k);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cd.CDInit2(mask.data(), 528, 416, 280, 352, nullptr, 142));
    // Each CDInit2 is paired with its release, so the time covers both.
    cd.CDRelease2();
  }
}
BENCHMARK(BM_CDInit2)->Unit(benchmark::kMicrosecond);

}  // namespace
