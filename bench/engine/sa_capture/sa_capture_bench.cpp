// Capture-to-template time of the Quenby SA line: the engine started through its entry points
// with "-D R50" on the R50 board support over the simulated bus, the board running the
// uploaded table with frames synthesised from 101_1 of the repository's prints, each
// iteration one ARM_TRIGGER on stream 1000 until the template is stored.
// Counters: the processing time the server stores (diagnostics byte 28), the sim's pacing
// (its frame period and the images it sent per capture) and the last capture's spoof score.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine/capture_host.h"
#include "engine/core/BootMgr.h"
#include "engine/core/QuintorCore.h"
#include "engine/core/SensorInstance.h"
#include "engine/runtime/Configuration.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/QNStream.h"
#include "testsupport/engine/sa_r50_sensor.h"
#include "sim/multispectral/multispectral.h"

namespace {

using capturehost::Bytes;

constexpr const char* kSpoofModels = READER_TESTDATA_DIR "/../tools/gen/out/SPM";

// The line's spoof model from the asset manager, as the engine's host gives it.
struct Assets : capturehost::ConfigAssets {
  Assets()
      : ConfigAssets("<YDConfigSettings><General><DefaultTimeout>0</DefaultTimeout></General></YDConfigSettings>") {
    std::ifstream in(std::string(kSpoofModels) + "/eMSPM.bin", std::ios::binary);
    model.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  unsigned char* GetSpoofModelData() override { return model.empty() ? nullptr : model.data(); }
  uint32_t GetSpoofModelSize() override { return static_cast<uint32_t>(model.size()); }
  Bytes model;
};

// Busy, processing, presence detection's position report.
bool Running(uint32_t s) { return s == 1 || s == 2 || s == 9; }

void BM_SACaptureToTemplate(benchmark::State& state) {
  msim::Gray print;
  std::string error;
  msim::QuenbySACapture capture;
  msim::QuenbySAOptions o;
  o.seed = 3;
  if (!msim::LoadTiff(msim::FpdataPath("101_1.tif"), &print, &error) ||
      !msim::MakeQuenbySACapture(print, o, &capture, &error)) {
    state.SkipWithError(("no SA frames: " + error).c_str());
    return;
  }
  char folder[] = "/tmp/sa_bench_XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  SetLogFolderForTest(folder);
  SetSpoofModelFolderForTest(kSpoofModels);
  Assets assets;
  BootMgr::SetImageServerFactory(nullptr);  // the boot manager's own server for the line
  QuintorCore_setAssetManager(&assets);
  GetServiceProvider();
  {
    sar50::R50Sensor sensor(capture);
    if (assets.model.empty() || !sensor.ok || capturehost::StartEngine("R50") != 0) {
      state.SkipWithError("the engine did not start");
    } else {
      IStreamDvc* client = GetServiceProvider()->GetStreamDvc(1000);
      client->ConnectStream("pipe", nullptr, StreamClient, 0);
      DataMgr* data = SensorInstance::GetInstance()->GetDataMgr();
      const int imagesBefore = sensor.images.load();
      double processing = 0;
      const double cpuBefore = capturehost::ProcessCpuMs();
      for (auto _ : state) {
        if (!capturehost::CaptureTemplate(client, data, 10000, Running)) {
          state.SkipWithError("the capture made no template");
          break;
        }
        processing += data->GetDiag()->Processing_Time_MS;
      }
      const double n = state.iterations() > 0 ? static_cast<double>(state.iterations()) : 1.0;
      state.counters["process_cpu_ms"] = (capturehost::ProcessCpuMs() - cpuBefore) / n;
      state.counters["processing_ms"] = processing / n;
      state.counters["images_per_capture"] = (sensor.images.load() - imagesBefore) / n;
      state.counters["frame_period_ms"] = usbsim::SAStream::kDefaultPeriodMs;
      int32_t spoof = 0;
      data->GetCapturedSpoofScore(CAPTURE_IMAGE, spoof);
      state.counters["spoof_score"] = spoof;
      delete client;
    }
    QuintorCore_shutdown();
  }
  ReleaseServiceProvider();
  QuintorCore_setAssetManager(nullptr);
  SetSpoofModelFolderForTest(nullptr);
  usbsim::resetBus();
}
BENCHMARK(BM_SACaptureToTemplate)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
