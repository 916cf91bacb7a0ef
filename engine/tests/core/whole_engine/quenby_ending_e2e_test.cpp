// The whole engine on the Quenby line over the simulated bus, an enrolment waiting for a
// finger on an empty platen: the engine's stop ends it at once, and a sensor that stops
// sending frames ends it with the system error instead of leaving it in progress for ever,
// and one whose thread is only starved for a while does not.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/BootMgr.h"
#include "engine/core/QuintorCore.h"
#include "engine/runtime/IAssetManager.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/QNStream.h"
#include "testsupport/engine/engine_start.h"
#include "testsupport/engine/quenby_sensor.h"
#include "engine/usb/VDMAThread.h"
#include "sim/multispectral/quenby_presence.h"
#include "testsupport/stop_within.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

using quenbysim::Bytes;
using quenbysim::QuenbySensor;

constexpr uint32_t kEnroll = 118, kInProgress = 1, kError = 2, kAcqBusy = 2, kAcqSystemError = 16;

class Assets : public IAssetManager {
 public:
  unsigned char* GetSpoofModelData() override { return nullptr; }
  uint32_t GetSpoofModelSize() override { return 0; }
  const char* GetConfigData() override { return text.c_str(); }
  uint32_t GetConfigSize() override { return static_cast<uint32_t>(text.size()); }
  std::string text;
};

void Le(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

Bytes Challenge(uint32_t code, const Bytes& payload) {
  Bytes b = {0x0D, 0x56};
  Le(b, code);
  b.push_back(0);
  b.push_back(0);
  Le(b, static_cast<uint32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  b.push_back(0);
  b.push_back(0);
  return b;
}

uint32_t U32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  if (b.size() >= at + 4) std::memcpy(&v, b.data() + at, 4);
  return v;
}

struct OpStatus {
  uint32_t command = 0, mode = 0, parameter = 0, acq = 0;
};

class QuenbyEnding : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogFolderForTest(dir.path().c_str());
    BootMgr::SetImageServerFactory(nullptr);
    assets.text = "<YDConfigSettings><General><DefaultTimeout>0</DefaultTimeout></General><IDConfig><IDDBLocation>" +
                  dir.path() + "</IDDBLocation></IDConfig></YDConfigSettings>";
    QuintorCore_setAssetManager(&assets);
    GetServiceProvider();
  }
  void TearDown() override {
    Stop();
    ReleaseServiceProvider();
    QuintorCore_setAssetManager(nullptr);
    usbsim::resetBus();
    SetLogFolderForTest(nullptr);
  }
  void Stop() {
    delete client;
    client = nullptr;
    QuintorCore_shutdown();
  }
  Bytes Transact(const Bytes& challenge) { return TransactOnPipe(client, challenge, 10000); }
  OpStatus Status() {
    const Bytes r = Transact(Challenge(139, {}));
    if (r.size() < 30) return {};
    return OpStatus{U32(r, 12), U32(r, 16), U32(r, 20), U32(r, 24)};
  }
  // The engine on the line, group 1 created and selected, alice's enrolment started on an
  // empty platen and waiting for the finger of its first capture.
  void StartWaitingEnrolment() {
    ASSERT_EQ(StartLineOnPipe("Quenby"), 0);
    client = GetServiceProvider()->GetStreamDvc(1000);
    client->ConnectStream("pipe", nullptr, StreamClient, 0);
    Bytes group;
    for (uint32_t v : {1u, 100u, 1u, 3u, 1u, 0u, 0u, 0u}) Le(group, v);
    ASSERT_EQ(Transact(Challenge(112, group)).size(), 14u);
    ASSERT_TRUE(testsupport::waitUntil([&] { return Status().mode == 3; }, 30000));
    Bytes one;
    Le(one, 1);
    ASSERT_EQ(Transact(Challenge(113, one)).size(), 14u);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
          const OpStatus s = Status();
          return s.command == 113 && s.mode == 3;
        },
        30000));
    Bytes user;
    Le(user, 1);
    Bytes id(32, 0);
    std::memcpy(id.data(), "alice", 5);
    user.insert(user.end(), id.begin(), id.end());
    Le(user, 2);
    Le(user, 3);
    ASSERT_EQ(Transact(Challenge(kEnroll, user)).size(), 14u);
    OpStatus s;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
          s = Status();
          return s.command == kEnroll && s.mode == kInProgress && s.parameter == 1 && s.acq == kAcqBusy;
        },
        30000))
        << s.command << " " << s.mode << " " << s.parameter << " " << s.acq;
  }
  static std::vector<Bytes> EmptyPlaten() {
    std::vector<Bytes> frames(4);
    msim::quenby_presence::Options o;
    o.scene = msim::quenby_presence::Scene::Empty;
    for (int i = 0; i < 4; ++i)
      EXPECT_TRUE(msim::quenby_presence::MakePresenceFrame("fvc2002_db1_b/101_1.tif", o, i, &frames[i]));
    return frames;
  }
  static Bytes Planes() {
    Bytes planes;
    EXPECT_TRUE(msim::quenby_presence::MakeExposureFrames("fvc2002_db1_b/101_1.tif",
                                                          msim::quenby_presence::Exposure::Finger, 3, &planes));
    return planes;
  }
  testsupport::TempDir dir;
  Assets assets;
  IStreamDvc* client = nullptr;
};

TEST_F(QuenbyEnding, ShutdownWhileTheEnrolmentWaitsForAFinger) {
  QuenbySensor sensor(EmptyPlaten(), Planes());
  StartWaitingEnrolment();
  delete client;
  client = nullptr;
  const double ms = testsupport::stopWithin([] { QuintorCore_shutdown(); }, 30, "QuintorCore_shutdown");
  std::printf("\nQuintorCore_shutdown during the enrolment's wait on the Quenby line took %.0f ms\n", ms);
  EXPECT_LT(ms, 30000.0);
}

TEST_F(QuenbyEnding, FramesThatStopComingEndTheEnrolmentWithTheSystemError) {
  QuenbySensor sensor(EmptyPlaten(), Planes());
  StartWaitingEnrolment();
  sensor.Stall(true);
  OpStatus s;
  // The stalled sensor moves no clock: the frame waits run out as the test steps it.
  ASSERT_TRUE(sensor.clock.StepUntil(
      [&] {
        s = Status();
        return s.mode != kInProgress;
      },
      20))
      << "still in progress: " << s.command << " " << s.mode << " " << s.parameter << " " << s.acq;
  EXPECT_EQ(s.command, kEnroll);
  EXPECT_EQ(s.mode, kError);
  EXPECT_EQ(s.parameter, 51u);  // ERROR_CAPTURE_INTERNAL
  EXPECT_EQ(s.acq, 99u);
  // Nothing restarts the stream: a new capture fails at once instead of waiting for frames.
  Bytes arm = {0x0D, 0x56, 0x47, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(Transact(arm).size(), 14u);
  uint32_t acq = 0;
  EXPECT_TRUE(testsupport::waitUntil(
      [&] {
        const Bytes r = Transact(Bytes{0x0D, 0x56, 0x48, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        acq = U32(r, 12);
        return r.size() >= 16 && acq == kAcqSystemError;
      },
      10000))
      << acq;
}

// The simulated sensor's thread shares the CPU with the engine: starved for longer than two
// of a real sensor's frame waits and than a read's own time-out, it must not make the engine
// give the stream up.
TEST_F(QuenbyEnding, ASimulatedSensorStarvedPastTwoSensorWaitsKeepsTheStream) {
  QuenbySensor sensor(EmptyPlaten(), Planes());
  StartWaitingEnrolment();
  sensor.Stall(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(5 * VDMAThread::kImageWaitMs));
  const int frames = sensor.frames.load();
  sensor.Stall(false);
  ASSERT_TRUE(testsupport::waitUntil([&] { return sensor.frames.load() > frames + 20; }, 30000));
  const OpStatus s = Status();
  EXPECT_EQ(s.command, kEnroll);
  EXPECT_EQ(s.mode, kInProgress) << s.parameter << " " << s.acq;
  EXPECT_EQ(s.acq, kAcqBusy);
}

}  // namespace

}  // namespace READER_UNITY_ID
