// Whole Tellis captures through stream 1000: the engine started through its entry points on
// the K70 board support over the simulated bus and sensor, with the Tellis server whose
// presence decision (and processing result) the test makes. The sim sensor lights each frame
// as the board's LED register says: the presence-detection form of a real print under the
// presence light, the raw capture's planes under the capture lights, an empty platen dark.
#include <gtest/gtest.h>


#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/BootMgr.h"
#include "engine/core/CmdExecutive.h"
#include "engine/core/QuintorCore.h"
#include "engine/core/SensorInstance.h"
#include "engine/imageservers/TellisImageServerCntThread.h"
#include "engine/runtime/Configuration.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/QNStream.h"
#include "engine/runtime/usb_ids.h"
#include "testsupport/engine/engine_start.h"
#include "engine/tests/engine_config_support.h"
#include "testsupport/engine/stepped_clock.h"
#include "engine/usb/BoardSupport.h"
#include "sim/multispectral/tellis.h"
#include "sim/multispectral/tellis_presence.h"
#include "sim/usb/board_devices.h"
#include "sim/usb/imagers.h"
#include "sim/usb/sensor_firmware.h"
#include "sim/usb/usb_sim.h"
#include "testsupport/temp_dir.h"
#include "testsupport/testdata.h"
#include "testsupport/threads.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

using Bytes = std::vector<unsigned char>;

constexpr uint32_t kRows = 400, kCols = 624;
// Header LED codes of the sim sensor.
constexpr uint16_t kLedOff = 0, kLedPD = 1, kLedState1 = 2, kLedState2 = 3, kLedState3 = 4, kLedTIR = 5;

Bytes Hex(const char* text) {
  Bytes out;
  int digits = 0;
  unsigned v = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    int d = -1;
    if (*c >= '0' && *c <= '9') d = *c - '0';
    if (*c >= 'A' && *c <= 'F') d = *c - 'A' + 10;
    if (d < 0) continue;
    v = v * 16 + static_cast<unsigned>(d);
    if (++digits == 2) {
      out.push_back(static_cast<unsigned char>(v));
      v = 0;
      digits = 0;
    }
  }
  return out;
}

const Bytes kArm = Hex("0D 56 47 00 00 00 01 00 00 00 00 00 00 00");
const Bytes kAcq = Hex("0D 56 48 00 00 00 00 00 00 00 00 00 00 00");
const Bytes kCancel = Hex("0D 56 64 00 00 00 00 00 00 00 00 00 00 00");
const Bytes kGetCmd = Hex("0D 56 4C 00 00 00 00 00 00 00 00 00 00 00");

// Threads of this process now.
int ThreadCount() { return testsupport::processThreadCount(); }

// The server with the presence decision and the processing result the test's: presence on
// the second presence frame once a finger is placed (other frames re-arm the live frame,
// as the presence handler does), processing held until the test lets it finish.
class PresenceServer : public TellisImageServerCntThread {
 public:
  using TellisImageServerCntThread::TellisImageServerCntThread;
  static std::atomic<bool> fingerPlaced;
  static std::atomic<bool> holdProcessing;
  static std::atomic<int> processed;
  static std::atomic<int> matched;
  // Every mode change, in order.
  static std::vector<uint32_t> TakeModes() {
    std::lock_guard<std::mutex> lock(modesLock);
    std::vector<uint32_t> out;
    out.swap(modes);
    return out;
  }
  bool ChangeMode(Acquisition_State m) override {
    {
      std::lock_guard<std::mutex> lock(modesLock);
      modes.push_back(m);
    }
    return TellisImageServerCntThread::ChangeMode(m);
  }

 protected:
  bool HandlePD() override {
    if (fingerPlaced.load() && ++hits == 2) {
      hits = 0;
      return true;
    }
    if (!fingerPlaced.load()) hits = 0;
    if (camera != nullptr) camera->Config_DMA(Image(6), 0);
    return false;
  }
  int HandleProcessQualify() override {
    testsupport::waitUntil([] { return !holdProcessing.load(); }, 10000, 1);
    ++processed;
    return 0;
  }
  // A match that takes its time: a sender released early would read it still running.
  bool HandleMatch() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ++matched;
    return true;
  }

 private:
  int hits = 0;
  static std::mutex modesLock;
  static std::vector<uint32_t> modes;
};
std::mutex PresenceServer::modesLock;
std::vector<uint32_t> PresenceServer::modes;
std::atomic<bool> PresenceServer::fingerPlaced{true};
std::atomic<bool> PresenceServer::holdProcessing{false};
std::atomic<int> PresenceServer::processed{0};
std::atomic<int> PresenceServer::matched{0};

BaseThread* MakePresenceServer(const SensorLine&, ISensorInstance* instance, IXServiceProvider* provider) {
  return new PresenceServer(instance, provider);
}

class TellisEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    msim::Gray print;
    std::string error;
    ASSERT_TRUE(msim::LoadTiff(msim::FpdataPath("101_1.tif"), &print, &error)) << error;
    Pictures& p = pictures();
    ASSERT_TRUE(msim::MakeTellisPresenceFrame(print, msim::PresenceOptions{}, &p.presence, &error)) << error;
    msim::PresenceOptions empty;
    empty.scene = msim::PresenceScene::EmptyPlaten;
    ASSERT_TRUE(msim::MakeTellisPresenceFrame(print, empty, &p.dark, &error)) << error;
    msim::TellisCapture capture;
    ASSERT_TRUE(msim::MakeTellisCapture(print, msim::TellisOptions{}, &capture, &error)) << error;
    for (int k = 0; k < 4; ++k) p.planes[k].assign(capture.plane(k), capture.plane(k) + kRows * kCols);
  }

  void SetUp() override {
    usbsim::resetBus();
    PresenceServer::fingerPlaced = true;
    PresenceServer::holdProcessing = false;
    PresenceServer::processed = 0;
    PresenceServer::matched = 0;
    PresenceServer::TakeModes();
    firmware = std::make_shared<usbsim::SensorFirmwareModel>();
    imager = std::make_shared<usbsim::K70ImagerModel>();
    imager->attach(*firmware);
    // The exposure readings: exposure, dark exposure and the converged level.
    imager->set(187, 300);
    imager->set(186, 20);
    imager->set(188, 52);
    usbsim::DsmImageSpec dsm;
    dsm.productId = usb_ids::kTellisProductId;
    dsm.serial = 12345;
    dsm.boresightFirst = 38;
    dsm.boresightSecond = 8;
    firmware->setEEPROM(0, usbsim::DsmImage(dsm));
    device = usbsim::plug(usb_ids::kVendorId, usb_ids::kTellisProductId, firmware);
    // The sensor's thread shares the CPU: its reads wait for their frames, and the engine's
    // clock (the fixture's) stands unless a test steps it.
    usbsim::setBulkReadsWait(device, true);
    stream = std::make_unique<usbsim::FrameStream>(device, firmware, usbsim::FrameStream::Line::K70, kRows, kCols);
    stream->setLedSource([this] { return Light(usbsim::K70LedCode(firmware->ledRegister())); });
    stream->setPeriodMs(2);
    stream->start();

    SetLogFolderForTest(dir.path().c_str());
    SetSpoofModelFolderForTest(testsupport::testdataPath("../tools/gen/out/SPM").c_str());
    BootMgr::SetImageServerFactory(MakePresenceServer);
    assets.config = "<YDConfigSettings><General><DefaultTimeout>0</DefaultTimeout></General></YDConfigSettings>";
    assets.configSize = static_cast<uint32_t>(assets.config.size());
    QuintorCore_setAssetManager(&assets);
  }

  void TearDown() override {
    Stop();
    ReleaseServiceProvider();
    QuintorCore_setAssetManager(nullptr);
    BootMgr::SetImageServerFactory(nullptr);
    SetSpoofModelFolderForTest(nullptr);
    stream->stop();
    stream.reset();
    usbsim::unplug(device);
    EXPECT_EQ(usbsim::misuses(), 0);
  }

  void Start() {
    ASSERT_EQ(StartLineOnPipe("Tellis"), 0);
    client = GetServiceProvider()->GetStreamDvc(1000);
    ASSERT_NE(client, nullptr);
    client->ConnectStream("pipe", nullptr, StreamClient, 0);
  }
  void Stop() {
    delete client;
    client = nullptr;
    QuintorCore_shutdown();
  }
  Bytes Transact(const Bytes& challenge) { return TransactOnPipe(client, challenge, 10000); }
  // GET_ACQ_STATUS's status word; 0xFFFFFFFF without a reply.
  uint32_t Acq() {
    const Bytes r = Transact(kAcq);
    if (r.size() < 16) return 0xFFFFFFFFu;
    return r[12] | r[13] << 8 | r[14] << 16 | static_cast<uint32_t>(r[15]) << 24;
  }
  bool AcqBecomes(uint32_t status, int timeoutMs = 10000) {
    return testsupport::waitUntil([&] { return Acq() == status; }, timeoutMs, 1);
  }
  // SET_CMD with the command record as GET_CMD reads it and TimeOut changed.
  void SetTimeOut(uint16_t seconds) {
    Bytes record = Transact(kGetCmd);
    ASSERT_GE(record.size(), 80u);
    record = Bytes(record.begin() + 16, record.begin() + 80);
    record[2] = static_cast<unsigned char>(seconds);
    record[3] = static_cast<unsigned char>(seconds >> 8);
    Bytes p = Hex("0D 56 4D 00 00 00 00 00 44 00 00 00 40 00 00 00");
    p.insert(p.end(), record.begin(), record.end());
    p.push_back(0);
    p.push_back(0);
    const Bytes reply = Transact(p);
    ASSERT_GE(reply.size(), 8u);
    ASSERT_EQ(reply[2], 0x4D);  // not the error reply
  }

  // The picture of the frame about to go out, by its light; the lights in order of change.
  uint16_t Light(uint16_t code) {
    std::lock_guard<std::mutex> lock(lightsLock);
    if (lights.empty() || lights.back() != code) {
      lights.push_back(code);
      const Pictures& p = pictures();
      switch (code) {
        case kLedPD: stream->setImage(p.presence); break;
        case kLedState1: stream->setImage(p.planes[0]); break;
        case kLedState2: stream->setImage(p.planes[1]); break;
        case kLedState3: stream->setImage(p.planes[2]); break;
        case kLedTIR: stream->setImage(p.planes[3]); break;
        default: stream->setImage(p.dark); break;
      }
    }
    return code;
  }
  std::vector<uint16_t> TakeLights() {
    std::lock_guard<std::mutex> lock(lightsLock);
    std::vector<uint16_t> out;
    out.swap(lights);
    return out;
  }

  struct Pictures {
    std::vector<uint8_t> presence, dark, planes[4];
  };
  static Pictures& pictures() {
    static Pictures p;
    return p;
  }

  enginetest::SteppedClock clock;
  testsupport::TempDir dir;
  enginetest::FakeAssetManager assets;
  std::shared_ptr<usbsim::SensorFirmwareModel> firmware;
  std::shared_ptr<usbsim::ImagerModel> imager;
  std::unique_ptr<usbsim::FrameStream> stream;
  int device = -1;
  IStreamDvc* client = nullptr;
  std::mutex lightsLock;
  std::vector<uint16_t> lights;
};

TEST_F(TellisEndToEnd, ArmTriggerRunsTheWholeCapture) {
  Start();
  ASSERT_TRUE(AcqBecomes(0));
  PresenceServer::holdProcessing = true;
  TakeLights();
  EXPECT_EQ(Transact(kArm), kArm);
  // Busy through presence detection and the five frames, then processing, then done.
  std::vector<uint32_t> seen;
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        const uint32_t s = Acq();
        if (seen.empty() || seen.back() != s) seen.push_back(s);
        return s == 1;
      },
      20000, 1));
  EXPECT_EQ(seen, (std::vector<uint32_t>{2, 1}));
  PresenceServer::holdProcessing = false;
  ASSERT_TRUE(AcqBecomes(0));
  EXPECT_EQ(PresenceServer::processed.load(), 1);
  EXPECT_EQ(PresenceServer::TakeModes(), (std::vector<uint32_t>{Mode_PD, Mode_Acq_Frame_3, Mode_Acq_Frame_1,
                                                                 Mode_Acq_Frame_2, Mode_Acq_Frame_4, Mode_Acq_Frame_5,
                                                                 Mode_Processing, Mode_Idle}));
  // Lit in turn: presence, state 3 (frame 3), state 1 (frame 1), state 2, TIR, state 1
  // (frame 5), as the frames went out; then off, which stops the stream, so it is read from
  // the LED register.
  EXPECT_EQ(usbsim::K70LedCode(firmware->ledRegister()), kLedOff);
  std::vector<uint16_t> got = TakeLights();
  if (!got.empty() && got.front() == kLedOff) got.erase(got.begin());  // the light before the trigger
  if (!got.empty() && got.back() == kLedOff) got.pop_back();            // a frame that went out after it
  EXPECT_EQ(got, (std::vector<uint16_t>{kLedPD, kLedState3, kLedState1, kLedState2, kLedTIR, kLedState1}));
  // The exposures of the frames reached the store.
  const _K600_INTERFACE_CONFIGURATION_TYPE* cfg =
      SensorInstance::GetInstance()->GetDataMgr()->GetInterfaceConfiguration();
  EXPECT_EQ(cfg->State1_Exposure, 300);
  EXPECT_EQ(cfg->State4_Exposure, 300);
}

TEST_F(TellisEndToEnd, TimeOutOnTheTestClockAndCancel) {
  Start();
  SetTimeOut(5);
  PresenceServer::fingerPlaced = false;
  EXPECT_EQ(Transact(kArm), kArm);
  ASSERT_TRUE(AcqBecomes(2));
  // Frames go on arriving while the clock stands: no time-out at 5000 ms.
  clock.Step(5000);
  const uint32_t frames = static_cast<uint32_t>(stream->sent().size());
  ASSERT_TRUE(testsupport::waitUntil([&] { return stream->sent().size() > frames + 4; }, 5000, 1));
  EXPECT_EQ(Acq(), 2u);
  clock.Step(1);  // 5001 ms after the mode began: the next frame times out
  EXPECT_TRUE(AcqBecomes(3));
  // Cancelled in presence detection.
  EXPECT_EQ(Transact(kArm), kArm);
  ASSERT_TRUE(AcqBecomes(2));
  EXPECT_EQ(Transact(kCancel), kCancel);
  EXPECT_TRUE(AcqBecomes(10));
}

// The sensor stops sending frames while presence detection waits: the frame thread ends after
// its time-outs and the capture ends with the system error, as does the next arm; nothing
// restarts the stream.
TEST_F(TellisEndToEnd, FramesThatStopComingEndTheCaptureWithTheSystemError) {
  Start();
  PresenceServer::fingerPlaced = false;
  EXPECT_EQ(Transact(kArm), kArm);
  ASSERT_TRUE(AcqBecomes(2));
  stream->setStalled(true);
  // The frame waits run out as the test steps the clock past them.
  EXPECT_TRUE(clock.StepUntil([&] { return Acq() == 16; }, 20));
  EXPECT_EQ(Transact(kArm), kArm);
  EXPECT_EQ(Acq(), 16u);
}

// The executive's blocking match returns once the server has run Mode_Match, the match and
// Mode_Idle: the status it then reads is done, not processing.
TEST_F(TellisEndToEnd, ExecutiveMatchReturnsAfterTheWholeSequence) {
  Start();
  CmdExecutive* executive = SensorInstance::GetInstance()->GetCmdExecutive();
  ASSERT_NE(executive, nullptr);
  uint32_t score = 0;
  int spoof = 0;
  EXPECT_EQ(executive->Match(score, spoof), 0u);
  EXPECT_EQ(PresenceServer::matched.load(), 1);
  EXPECT_EQ(Acq(), 0u);
}

TEST_F(TellisEndToEnd, TwentyCapturesThenShutdownLeaveNoThread) {
  // The text log's writer stays for the process once the first start made it.
  Start();
  Stop();
  const int threads = ThreadCount();
  Start();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(AcqBecomes(0)) << i;
    EXPECT_EQ(Transact(kArm), kArm) << i;
    ASSERT_TRUE(testsupport::waitUntil([&] { return PresenceServer::processed.load() == i + 1; }, 20000, 1)) << i;
  }
  ASSERT_TRUE(AcqBecomes(0));
  Stop();
  EXPECT_TRUE(testsupport::waitUntil([&] { return ThreadCount() == threads; }, 5000)) << ThreadCount() << " " << threads;
}

}  // namespace

}  // namespace READER_UNITY_ID
