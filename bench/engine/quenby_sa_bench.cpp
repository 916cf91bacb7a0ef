// The Quenby SA line: the placement check on one four-plane presence stack, and one
// PreProcess (composite, spoof features and score with eMSPM.bin) of a synthesised capture on
// 1, 2 and 4 workers.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/imageservers/QuenbySAProcessDLL.h"
#include "engine/imageservers/veskSAPD.h"
#include "engine/imgmath/ParallelScheduler.h"
#include "sim/multispectral/quenbysa.h"

namespace {

// Times two stages of the SA image server on one synthesised capture. Capture builds the raw
// frames and then a calibration from their binned mask, and both benchmarks stop early unless its
// ok flag is set. The placement benchmark hands the presence stack straight to the check. The
// other prepares planes, masks and scaled images before its loop, so that only PreProcess is
// measured. The number of workers goes through the global parallel::s, which is swapped for the
// run and put back after it.
constexpr uint32_t kRawW = 528, kRawH = 416, kRaw = kRawW * kRawH, kW = 280, kH = 352, kGrid = kW * kH;

struct Capture {
  msim::QuenbySACapture raw;
  EEPROM_SA_Cal_Format_Type cal{};
  bool ok = false;
  Capture() {
    msim::Gray src;
    std::string error;
    msim::QuenbySAOptions o;
    o.seed = 5;
    // The order matters: the calibration reads raw.binnedMask, so it runs only once the capture
    // has been made, and a failed step leaves ok false.
    ok = msim::LoadTiff(msim::FpdataPath("105_1.tif"), &src, &error) &&
         msim::MakeQuenbySACapture(src, o, &raw, &error) && msim::MakeQuenbySACalibration(raw.binnedMask, &cal, &error);
  }
};

void BM_QuenbySAPlacementCheck(benchmark::State& state) {
  Capture c;
  veskSAPD pd;
  if (!c.ok || pd.Initialize(&c.cal) == nullptr) {
    state.SkipWithError("no synthesised capture");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(pd.CheckFingerPlacedWell(c.raw.pdStack.data()));
}
BENCHMARK(BM_QuenbySAPlacementCheck)->Unit(benchmark::kMicrosecond);

void BM_QuenbySAPreProcess(benchmark::State& state) {
  Capture c;
  std::ifstream f(std::string(READER_TESTDATA_DIR) + "/../tools/gen/out/SPM/eMSPM.bin", std::ios::binary);
  std::vector<unsigned char> model((std::istreambuf_iterator<char>(f)), {});
  std::vector<unsigned char> planes(2 * kRaw), mask(kRaw), scaled(4 * kGrid), scaledMask(kGrid), composite(kGrid);
  QuenbySAProcessDLL glue;
  int distortion[2] = {-2, 1505};
  uint32_t version = 0;
  if (!c.ok || glue.Init(kW, kH, distortion, &c.cal, model.data(), static_cast<uint32_t>(model.size()), version) != 1) {
    state.SkipWithError("no capture or model");
    return;
  }
  // Planes 0 and 1 less plane 2, held at 0: 90 - 30 gives 60, while 20 - 30 gives 0 where a plain
  // cast to a byte would wrap to 246.
  for (int k = 0; k < 2; ++k)
    for (uint32_t i = 0; i < kRaw; ++i) {
      const int v = c.raw.fullPlane(k)[i] - c.raw.fullPlane(2)[i];
      planes[k * kRaw + i] = static_cast<unsigned char>(v > 0 ? v : 0);
    }
  glue.CreateMask(planes.data(), nullptr, mask.data(), kRawW, kRawH, 0);
  glue.ScaleAndCorrectImages(planes.data(), kRawW, kRawH, scaled.data(), nullptr, kW, kH);
  glue.CreateScaledMask(mask.data(), scaledMask.data(), kRawW, kRawH, kW, kH);
  _K600_INTERFACE_CONFIGURATION_TYPE config{};
  config.State1_Dark_Exposure = c.cal.Gain_Codes[1];
  config.State1_Exposure = 508;
  config.State2_Dark_Exposure = c.cal.Gain_Codes[2];
  config.State2_Exposure = 508;
  std::vector<float> features(quenbysa::kFeatureRoom);
  auto saved = std::move(parallel::s);
  parallel::s = std::make_unique<parallel::scheduler>(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    // Declared inside the loop so that each pass starts from the full feature room and cleared
    // results.
    uint32_t count = quenbysa::kFeatureRoom;
    float raw = 0;
    int score = 0;
    benchmark::DoNotOptimize(glue.PreProcess(planes.data(), mask.data(), kRawW, kRawH, 2, scaled.data(),
                                             scaledMask.data(), kW, kH, 4, composite.data(), 1, &config,
                                             reinterpret_cast<unsigned char*>(features.data()), count, &raw, &score));
  }
  parallel::s = std::move(saved);
}
// Wall time, because CPU time of the calling thread alone would leave out what the other workers
// do.
BENCHMARK(BM_QuenbySAPreProcess)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
