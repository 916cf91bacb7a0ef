// Capture-to-template time of the Quenby line: the engine started through its entry points on
// the R70 board support over the simulated bus, frames made from 101_1 of the repository's
// prints, each iteration one ARM_TRIGGER on stream 1000 until the template is stored.
// Counters: the processing time the server stores (diagnostics byte 28), frames the sensor
// delivered per capture, the sim's frame period and the last capture's spoof score.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine/capture_host.h"
#include "engine/core/BootMgr.h"
#include "engine/core/QuintorCore.h"
#include "engine/core/SensorInstance.h"
#include "engine/imageservers/QuenbyImageServerCntThread.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/IAssetManager.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/QNStream.h"
#include "testsupport/engine/quenby_sensor.h"
#include "sim/multispectral/quenby_presence.h"

namespace {

using quenbysim::Bytes;

struct Assets : capturehost::ConfigAssets {
  Assets()
      : ConfigAssets(
            "<YDConfigSettings><General><DefaultTimeout>0</DefaultTimeout></General></YDConfigSettings>") {}
};

void BM_QuenbyCaptureToTemplate(benchmark::State& state) {
  const std::string name = "fvc2002_db1_b/101_1.tif";
  std::vector<Bytes> presenceFrames(4);
  msim::quenby_presence::Options o;
  for (int i = 0; i < 4; ++i) msim::quenby_presence::MakePresenceFrame(name, o, i, &presenceFrames[i]);
  Bytes planes;
  if (!msim::quenby_presence::MakeExposureFrames(name, msim::quenby_presence::Exposure::Finger, 3, &planes)) {
    state.SkipWithError("no exposure frames");
    return;
  }
  char folder[] = "/tmp/quenby_bench_XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  SetLogFolderForTest(folder);
  Assets assets;
  BootMgr::SetImageServerFactory(nullptr);  // the boot manager's own server for the line
  QuintorCore_setAssetManager(&assets);
  GetServiceProvider();
  {
    quenbysim::QuenbySensor sensor(presenceFrames, planes);
    if (capturehost::StartEngine("Quenby") != 0) {
      state.SkipWithError("the engine did not start");
    } else {
      IStreamDvc* client = GetServiceProvider()->GetStreamDvc(1000);
      client->ConnectStream("pipe", nullptr, StreamClient, 0);
      DataMgr* data = SensorInstance::GetInstance()->GetDataMgr();
      const int framesBefore = sensor.frames.load();
      uint64_t processingMs = 0;
      const double cpuBefore = capturehost::ProcessCpuMs();
      for (auto _ : state) {
        if (!capturehost::CaptureTemplate(client, data, 10000, [](uint32_t s) { return s == 1 || s == 2; })) {
          state.SkipWithError("the capture made no template");
          break;
        }
        processingMs += data->GetDiag()->Processing_Time_MS;
      }
      const double n = state.iterations() > 0 ? static_cast<double>(state.iterations()) : 1.0;
      state.counters["process_cpu_ms"] = (capturehost::ProcessCpuMs() - cpuBefore) / n;
      state.counters["processing_ms"] = static_cast<double>(processingMs) / n;
      state.counters["frames_per_capture"] = (sensor.frames.load() - framesBefore) / n;
      state.counters["frame_period_ms"] = quenbysim::QuenbySensor::kPeriodMs;
      int32_t spoof = 0;
      data->GetCapturedSpoofScore(CAPTURE_IMAGE, spoof);
      state.counters["spoof_score"] = spoof;
      delete client;
    }
    QuintorCore_shutdown();
  }
  ReleaseServiceProvider();
  QuintorCore_setAssetManager(nullptr);
  BootMgr::SetImageServerFactory(nullptr);
  usbsim::resetBus();
}
BENCHMARK(BM_QuenbyCaptureToTemplate)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
