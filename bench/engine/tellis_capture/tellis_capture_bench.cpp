// Capture-to-template time of the Tellis line: the engine started through its entry points on
// the K70 board support over the simulated bus, frames made from 101_1 of the repository's
// prints, each iteration one ARM_TRIGGER on stream 1000 until the template is stored.
// Counters: the processing time (diagnostics byte 28) and its three stages (bytes 64, 66
// and 68), the acquisition time (word 31), frames the sensor delivered per capture and the
// sim's frame period. Run with --benchmark_out_format=csv --benchmark_out=<file> for the report.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine/capture_host.h"
#include "engine/core/QuintorCore.h"
#include "engine/core/SensorInstance.h"
#include "engine/runtime/Configuration.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/IAssetManager.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/QNStream.h"
#include "testsupport/engine/tellis_sensor.h"

namespace {

using tellissim::Bytes;

struct Assets : capturehost::ConfigAssets {
  Assets()
      : ConfigAssets(
            "<YDConfigSettings><General><SpoofEnabled>1</SpoofEnabled><ExtractorEnabled>1</ExtractorEnabled>"
            "<DefaultTimeout>0</DefaultTimeout></General></YDConfigSettings>") {}
};

// Busy, processing and presence detection's finger and position reports.
bool Running(uint32_t s) { return s == 1 || s == 2 || s == 4 || (s >= 5 && s <= 9) || s == 12; }

void BM_TellisCaptureToTemplate(benchmark::State& state) {
  char folder[] = "/tmp/tellis_bench_XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  SetLogFolderForTest(folder);
  SetSpoofModelFolderForTest(READER_TESTDATA_DIR "/../tools/gen/out/SPM");
  Assets assets;
  QuintorCore_setAssetManager(&assets);
  GetServiceProvider();
  {
    tellissim::TellisSensor sensor("101_1.tif");
    if (!sensor.ok() || capturehost::StartEngine("Tellis") != 0) {
      state.SkipWithError("the engine did not start");
    } else {
      IStreamDvc* client = GetServiceProvider()->GetStreamDvc(1000);
      client->ConnectStream("pipe", nullptr, StreamClient, 0);
      DataMgr* data = SensorInstance::GetInstance()->GetDataMgr();
      // The latent check would turn the repeated frames away: every iteration is a new finger.
      data->LatentDetection() = 0;
      const int framesBefore = sensor.frames.load();
      double processing = 0, scale = 0, pre = 0, extract = 0, acquisition = 0;
      const double cpuBefore = capturehost::ProcessCpuMs();
      for (auto _ : state) {
        if (!capturehost::CaptureTemplate(client, data, 20000, Running)) {
          state.SkipWithError("the capture made no template");
          break;
        }
        const _K600_SYSTEM_DIAGNOSTICS* d = data->GetDiag();
        processing += d->Processing_Time_MS;
        scale += d->Scale_Correct_Time_MS;
        pre += d->PreProcess_Time_MS;
        extract += d->Extract_Template_Time_MS;
        acquisition += d->Acquisition_Time_MS;
      }
      const double n = state.iterations() > 0 ? static_cast<double>(state.iterations()) : 1.0;
      state.counters["process_cpu_ms"] = (capturehost::ProcessCpuMs() - cpuBefore) / n;
      state.counters["processing_ms"] = processing / n;
      state.counters["scale_correct_ms"] = scale / n;
      state.counters["preprocess_ms"] = pre / n;
      state.counters["extract_ms"] = extract / n;
      state.counters["acquisition_ms"] = acquisition / n;
      state.counters["frames_per_capture"] = (sensor.frames.load() - framesBefore) / n;
      state.counters["frame_period_ms"] = tellissim::TellisSensor::kPeriodMs;
      delete client;
    }
    QuintorCore_shutdown();
  }
  ReleaseServiceProvider();
  QuintorCore_setAssetManager(nullptr);
  SetSpoofModelFolderForTest(nullptr);
  usbsim::resetBus();
}
BENCHMARK(BM_TellisCaptureToTemplate)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
