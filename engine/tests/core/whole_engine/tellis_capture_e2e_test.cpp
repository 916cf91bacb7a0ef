// Whole Tellis captures with the real server through stream 1000: the engine started through
// its entry points on the K70 board support over the simulated bus and sensor, frames made
// from a print of the repository (presence form under the presence light, the raw capture's
// planes under the capture lights), the sensor's calibration block in its DSM EEPROM and the
// committed model file. Nothing is scripted: presence, the five frames, scaling, the spoof
// pipeline, extraction and the store run as on the reader.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "engine/core/BootMgr.h"
#include "engine/core/CaptureSvc.h"
#include "engine/core/CmdExecutive.h"
#include "engine/core/IdentificationMgr.h"
#include "engine/core/QuintorCore.h"
#include "engine/core/SensorInstance.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/runtime/Configuration.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/QNStream.h"
#include "engine/tests/core/whole_engine/capture_diagnostics.h"
#include "testsupport/engine/engine_start.h"
#include "testsupport/engine/tellis_sensor.h"
#include "engine/tests/engine_config_support.h"
#include "sim/usb/usb_sim.h"
#include "testsupport/temp_dir.h"
#include "testsupport/testdata.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

using Bytes = std::vector<unsigned char>;

const Bytes kArm = {0x0D, 0x56, 0x47, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
const Bytes kAcq = {0x0D, 0x56, 0x48, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes kGetCmd = {0x0D, 0x56, 0x4C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// The template TarnicV2_Extract makes straight from a print of the repository.
Bytes Reference(const std::string& name) {
  msim::Gray g;
  std::string error;
  if (!msim::LoadTiff(msim::FpdataPath(name), &g, &error)) return {};
  Bytes t(2048, 0);
  uint32_t size = 0, second = 0;
  if (TarnicV2_Extract(uint32_t(g.width), uint32_t(g.height), g.pixels.data(), t.data(), &size, &second) != 1)
    return {};
  t.resize(size);
  return t;
}

int Score(const Bytes& probe, const Bytes& gallery) {
  int calibrated = 0, raw = 0;
  TarnicV2_Match(probe.data(), uint32_t(probe.size()), gallery.data(), uint32_t(gallery.size()), &calibrated, &raw);
  return calibrated;
}

class RecordingListener : public IMsgListener {
 public:
  void UpdateSystemStatus(_K600_OP_STATUS&) override {}
  uint32_t GetLastMessageType() override { return 0; }
};

class TellisCaptureE2E : public ::testing::Test {
 protected:
  void SetUp() override { Plug("101_1.tif"); }
  void TearDown() override {
    Stop();
    Unplug();
  }

  void Plug(const std::string& print) {
    sensor = std::make_unique<tellissim::TellisSensor>(print);
    ASSERT_TRUE(sensor->ok());
    SetLogFolderForTest(dir.path().c_str());
    SetSpoofModelFolderForTest(testsupport::testdataPath("../tools/gen/out/SPM").c_str());
    assets.config =
        "<YDConfigSettings><General><SpoofEnabled>1</SpoofEnabled><ExtractorEnabled>1</ExtractorEnabled>"
        "<DefaultTimeout>0</DefaultTimeout></General></YDConfigSettings>";
    assets.configSize = static_cast<uint32_t>(assets.config.size());
    QuintorCore_setAssetManager(&assets);
  }
  void Unplug() {
    ReleaseServiceProvider();
    QuintorCore_setAssetManager(nullptr);
    SetSpoofModelFolderForTest(nullptr);
    sensor.reset();
    EXPECT_EQ(usbsim::misuses(), 0);
  }
  void Start() {
    ASSERT_EQ(StartLineOnPipe("Tellis"), 0);
    client = GetServiceProvider()->GetStreamDvc(1000);
    ASSERT_NE(client, nullptr);
    client->ConnectStream("pipe", nullptr, StreamClient, 0);
    data = SensorInstance::GetInstance()->GetDataMgr();
    ASSERT_NE(data, nullptr);
  }
  void Stop() {
    delete client;
    client = nullptr;
    data = nullptr;
    QuintorCore_shutdown();
  }
  Bytes Transact(const Bytes& challenge) { return TransactOnPipe(client, challenge, 20000); }
  uint32_t Acq() {
    const Bytes r = Transact(kAcq);
    if (r.size() < 16) return 0xFFFFFFFFu;
    return r[12] | r[13] << 8 | r[14] << 16 | static_cast<uint32_t>(r[15]) << 24;
  }
  // Arms and follows the status until it is final; the statuses seen.
  std::vector<uint32_t> Capture() {
    std::vector<uint32_t> seen;
    EXPECT_EQ(Transact(kArm), kArm);
    testsupport::waitUntil(
        [&] {
          const uint32_t s = Acq();
          if (seen.empty() || seen.back() != s) seen.push_back(s);
          // Busy, processing, and presence detection's finger and position reports go on.
          return s == 0 || s == 3 || s == 10 || s == 11 || (s >= 13 && s <= 17);
        },
        60000, 2);
    return seen;
  }
  Bytes Probe() {
    Bytes t(2048);
    uint32_t size = 2048;
    if (!data->GetCapturedTemplateData(CAPTURE_IMAGE, t.data(), size)) return {};
    t.resize(size);
    return t;
  }

  testsupport::TempDir dir;
  enginetest::FakeAssetManager assets;
  std::unique_ptr<tellissim::TellisSensor> sensor;
  IStreamDvc* client = nullptr;
  DataMgr* data = nullptr;
};

TEST_F(TellisCaptureE2E, ArmTriggerEndsInAStoredTemplateOfThePrint) {
  Start();
  const _K600_INTERFACE_COMMAND_TYPE* cmd = data->GetCMD();
  EXPECT_EQ(cmd->Select_Spoof_Model, 17);
  EXPECT_EQ(cmd->Select_Extractor, 3);
  EXPECT_EQ(cmd->TimeOut, 0);
  const std::vector<uint32_t> seen = Capture();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 0u) << "statuses " << ::testing::PrintToString(seen);

  Bytes image(data->GetCompositeImageSize());
  uint32_t size = uint32_t(image.size());
  ASSERT_TRUE(data->GetCapturedImageData(CAPTURE_IMAGE, image.data(), size));
  EXPECT_EQ(size, 191488u);
  int32_t spoof = -1;
  ASSERT_TRUE(data->GetCapturedSpoofScore(CAPTURE_IMAGE, spoof));
  EXPECT_GE(spoof, 0);
  EXPECT_LE(spoof, 1000);
  EXPECT_EQ(data->GetSpoofFeatureVectorsSize(), 887u);
  const Bytes probe = Probe();
  ASSERT_GE(probe.size(), 30u);
  EXPECT_LE(probe.size(), 2048u);
  EXPECT_EQ(std::memcmp(probe.data(), "FMR\0", 4), 0);
  EXPECT_GE(probe[29], 8);

  const _K600_SYSTEM_DIAGNOSTICS* diag = data->GetDiag();
  // Copies: the record is packed.
  const uint32_t total = diag->Processing_Time_MS;
  const int scale = diag->Scale_Correct_Time_MS, pre = diag->PreProcess_Time_MS, extract = diag->Extract_Template_Time_MS;
  EXPECT_LE(uint32_t(scale), total);
  EXPECT_LE(uint32_t(pre), total);
  EXPECT_LE(uint32_t(extract), total);
  // As the host reads them: the engine's clock stands while the stream does, the work does not.
  capturediag::ExpectLoggedAndNonZero(client, {capturediag::kAcquisition, capturediag::kProcessing,
                                               capturediag::kScaleCorrect, capturediag::kPreProcess,
                                               capturediag::kExtract});
  // The last presence frame's readings, as GET_CMD reads the command record.
  const Bytes record = Transact(kGetCmd);
  ASSERT_GE(record.size(), 80u);
  EXPECT_EQ(record[16 + 60] | record[16 + 61] << 8, 300);
  EXPECT_EQ(record[16 + 62] | record[16 + 63] << 8, 20);

  // The minutiae are the print's: the probe is closest to its own finger.
  const int own = Score(probe, Reference("101_1.tif"));
  for (int f = 102; f <= 110; ++f) EXPECT_GT(own, Score(probe, Reference(std::to_string(f) + "_1.tif"))) << f;
}

TEST_F(TellisCaptureE2E, AnotherPrintAndAnotherStartGiveTheirOwnAndTheSameTemplates) {
  Stop();
  Unplug();
  Plug("105_1.tif");
  Bytes first;
  for (int run = 0; run < 2; ++run) {
    Start();
    ASSERT_EQ(Capture().back(), 0u) << run;
    const Bytes probe = Probe();
    if (run == 0) {
      first = probe;
      const int own = Score(probe, Reference("105_1.tif"));
      for (int f = 101; f <= 110; ++f) {
        if (f == 105) continue;
        EXPECT_GT(own, Score(probe, Reference(std::to_string(f) + "_1.tif"))) << f;
      }
    } else {
      EXPECT_EQ(probe, first) << "the same frames, the same template";
    }
    Stop();
  }
}

TEST_F(TellisCaptureE2E, TheCaptureServiceGetsATemplateAndARepeatIsLatent) {
  for (bool latentDetection : {true, false}) {
    SCOPED_TRACE(latentDetection);
    Start();
    data->LatentDetection() = latentDetection ? 1 : 0;
    RecordingListener listener;
    CaptureSvc svc(&listener, CMD_ID_IDENTIFY, GetServiceProvider());
    Bytes t(DataMgr::kTemplateSize);
    uint32_t size = 0;
    EXPECT_EQ(svc.Capture(t.data(), size, 0, false), CaptureSvc::kOk);
    EXPECT_EQ(std::memcmp(t.data(), "FMR\0", 4), 0);
    EXPECT_GE(t[29], 8);
    // The same frames again at once: a latent print while detection is on.
    EXPECT_EQ(Capture().back(), latentDetection ? 11u : 0u);
    Stop();
  }
}

// Each Process instruction re-initialises the processing object twice: a hundred of them, in
// four runs of twenty-five on an engine of their own (a run each test, so that each finishes
// well inside the time-out on a small loaded machine), leave nothing behind (the sanitizer
// build checks the leaks at exit).
class TellisProcessInstructions : public TellisCaptureE2E, public ::testing::WithParamInterface<int> {
 protected:
  // The bus's records grow with every frame the sensor streams, not with the engine's work:
  // off while the heap is measured, on again for the tests after.
  void SetUp() override {
    TellisCaptureE2E::SetUp();
    usbsim::setRecording(false);
  }
  void TearDown() override {
    TellisCaptureE2E::TearDown();
    usbsim::setRecording(true);
  }
};

TEST_P(TellisProcessInstructions, TwentyFiveRunCleanOnOneEngine) {
  Start();
  ASSERT_EQ(Capture().back(), 0u);
  CmdExecutive* executive = SensorInstance::GetInstance()->GetCmdExecutive();
  ASSERT_NE(executive, nullptr);
  Bytes record(4112, 0);
  record[0] = 3;
  record[4] = static_cast<unsigned char>(603 & 0xFF);
  record[5] = static_cast<unsigned char>(603 >> 8);
  for (int i = 0; i < 4; ++i) record[8 + 2 * i] = 44;
  std::memcpy(record.data() + 16, data->GetCalibration()->Data, 4096);
  // Records of any content: each instruction still ends, and nothing is read out of bounds.
  std::mt19937 gen(7 + GetParam());
  for (int i = 0; i < 3; ++i) {
    Bytes noise(4112);
    for (auto& b : noise) b = static_cast<unsigned char>(gen());
    noise[0] = 3;
    noise[1] = noise[2] = noise[3] = 0;
    EXPECT_EQ(executive->PostProcess(noise.data(), uint32_t(noise.size())), 0u) << i;
    EXPECT_EQ(Acq(), 0u) << i;
  }
  size_t afterFive = 0;
  for (int i = 0; i < 25; ++i) {
    // The first and the sixteenth through the whole pipeline; the others scale the frames only.
    data->GetCMD()->Select_PreProc = i == 0 || i == 15 ? 1 : 0;
    ASSERT_EQ(executive->PostProcess(record.data(), uint32_t(record.size())), 0u) << i;
    EXPECT_EQ(Acq(), 0u) << i;
    if (i == 4) afterFive = mallinfo2().uordblks;
  }
  EXPECT_LE(mallinfo2().uordblks, afterFive + 32 * 1024) << "grew over twenty instructions";
  EXPECT_GE(Probe().size(), 30u);
}

INSTANTIATE_TEST_SUITE_P(FourRuns, TellisProcessInstructions, ::testing::Range(0, 4));

}  // namespace

}  // namespace READER_UNITY_ID
