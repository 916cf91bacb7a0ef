// A latent print end to end: the engine started through its exported entry points on the R70
// board support over the simulated bus, presence detection triggered, but the two exposure
// frames show only the film a finger left on the platen. The glue's latent check stops the
// capture before anything is stored: the host reads ACQ_LATENT_DETECTED, the capture service
// its latent result.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/BootMgr.h"
#include "engine/core/CaptureSvc.h"
#include "engine/core/CmdExecutive.h"
#include "engine/core/OpStatus.h"
#include "engine/core/QuintorCore.h"
#include "engine/core/SensorInstance.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/IAssetManager.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/QNStream.h"
#include "testsupport/engine/engine_start.h"
#include "testsupport/engine/quenby_sensor.h"
#include "sim/multispectral/quenby_presence.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

using quenbysim::Bytes;
using quenbysim::QuenbySensor;
namespace qp = msim::quenby_presence;

const char kPrint[] = "fvc2002_db1_b/101_1.tif";

class Assets : public IAssetManager {
 public:
  unsigned char* GetSpoofModelData() override { return nullptr; }
  uint32_t GetSpoofModelSize() override { return 0; }
  const char* GetConfigData() override { return text.c_str(); }
  uint32_t GetConfigSize() override { return static_cast<uint32_t>(text.size()); }
  std::string text = "<YDConfigSettings><General><DefaultTimeout>0</DefaultTimeout></General></YDConfigSettings>";
};

class QuenbyLatentEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogFolderForTest(dir.path().c_str());
    BootMgr::SetImageServerFactory(nullptr);  // the boot manager's own server for the line
    QuintorCore_setAssetManager(&assets);
    GetServiceProvider();
  }
  void TearDown() override {
    Stop();
    ReleaseServiceProvider();
    QuintorCore_setAssetManager(nullptr);
    usbsim::resetBus();
  }
  bool Start() {
    if (StartLineOnPipe("Quenby") != 0) return false;
    client = GetServiceProvider()->GetStreamDvc(1000);
    client->ConnectStream("pipe", nullptr, StreamClient, 0);
    return true;
  }
  void Stop() {
    delete client;
    client = nullptr;
    QuintorCore_shutdown();
  }
  Bytes Transact(uint8_t code, uint8_t argument) {
    const Bytes challenge = {0x0D, 0x56, code, 0, 0, 0, argument, 0, 0, 0, 0, 0, 0, 0};
    if (client == nullptr ||
        client->WriteStream(challenge.data(), static_cast<uint32_t>(challenge.size()), 0) != kStreamOk)
      return {};
    Bytes buffer(kStreamMaxBlock);
    uint32_t length = 0;
    if (client->ReadStream(buffer.data(), &length, 10000) != kStreamOk) return {};
    buffer.resize(length);
    return buffer;
  }
  uint32_t AcqStatus() {
    const Bytes r = Transact(0x48, 0);  // GET_ACQ_STATUS
    if (r.size() < 16) return 0xFFFFFFFF;
    uint32_t v = 0;
    std::memcpy(&v, r.data() + 12, 4);
    return v;
  }
  // The presence light picks up the print (as it does a fresh film); the exposures see the film.
  static QuenbySensor* MakeSensor() {
    std::vector<Bytes> presence(4);
    qp::Options o;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(qp::MakePresenceFrame(kPrint, o, i, &presence[i]));
    Bytes planes;
    EXPECT_TRUE(qp::MakeExposureFrames(kPrint, qp::Exposure::Latent, 3, &planes));
    return new QuenbySensor(presence, planes);
  }
  static bool NothingStored() {
    DataMgr* data = SensorInstance::GetInstance()->GetDataMgr();
    Bytes b(DataMgr::kTemplateSize * 64);
    uint32_t size = static_cast<uint32_t>(b.size());
    const bool image = data->GetCapturedImageData(CAPTURE_IMAGE, b.data(), size) && size > 0;
    size = DataMgr::kTemplateSize;
    const bool probe = data->GetCapturedTemplateData(CAPTURE_IMAGE, b.data(), size) && size > 0;
    return !image && !probe;
  }

  testsupport::TempDir dir;
  Assets assets;
  IStreamDvc* client = nullptr;
};

TEST_F(QuenbyLatentEndToEnd, ArmTriggerEndsLatentDetected) {
  std::unique_ptr<QuenbySensor> sensor(MakeSensor());
  ASSERT_TRUE(Start());
  Transact(0x47, 1);  // ARM_TRIGGER
  uint32_t status = 0xFFFFFFFF;
  EXPECT_TRUE(testsupport::waitUntil(
      [&] {
        status = AcqStatus();
        return status != ACQ_PROCESSING && status != ACQ_BUSY && status != 0xFFFFFFFF;
      },
      30000, 10));
  EXPECT_EQ(status, static_cast<uint32_t>(ACQ_LATENT_DETECTED));
  EXPECT_GE(sensor->presenceFrames.load(), 4);
  EXPECT_TRUE(NothingStored());
  // It stays so until the next instruction.
  EXPECT_EQ(AcqStatus(), static_cast<uint32_t>(ACQ_LATENT_DETECTED));
  Stop();
}

TEST_F(QuenbyLatentEndToEnd, CaptureServiceReportsTheLatent) {
  std::unique_ptr<QuenbySensor> sensor(MakeSensor());
  ASSERT_TRUE(Start());
  CaptureSvc svc(nullptr, CMD_ARM_TRIGGER, GetServiceProvider());
  Bytes t(DataMgr::kTemplateSize);
  uint32_t size = 0;
  EXPECT_EQ(svc.Capture(t.data(), size, 0, false), static_cast<uint32_t>(CaptureSvc::kLatent));
  EXPECT_EQ(size, 0u);
  Stop();
}

}  // namespace

}  // namespace READER_UNITY_ID
