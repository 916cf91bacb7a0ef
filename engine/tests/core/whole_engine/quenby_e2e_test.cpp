// A Quenby capture end to end: the engine started through its exported entry points on the
// R70 board support over the simulated bus, the sensor lighting each frame as the board's
// LEDs are set with frames made from the repository's prints, the host driving it through
// command stream 1000. "-D Quenby" makes the boot manager build the Quenby server itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/BootMgr.h"
#include "engine/core/CaptureSvc.h"
#include "engine/core/CmdExecutive.h"
#include "engine/core/IdentificationMgr.h"
#include "engine/core/QuintorCore.h"
#include "engine/core/SensorInstance.h"
#include "engine/imageservers/QuenbyImageServerCntThread.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/IAssetManager.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/QNStream.h"
#include "engine/runtime/usb_ids.h"
#include "engine/tests/core/whole_engine/capture_diagnostics.h"
#include "testsupport/engine/engine_start.h"
#include "testsupport/engine/quenby_sensor.h"
#include "sim/multispectral/multispectral.h"
#include "sim/multispectral/quenby_presence.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

using quenbysim::Bytes;
using quenbysim::QuenbySensor;

// Acquisition status values the host reads (1 processing and 2 busy are not final).
constexpr uint32_t kAcqDone = 0, kAcqCancelled = 10;

class Assets : public IAssetManager {
 public:
  unsigned char* GetSpoofModelData() override { return nullptr; }
  uint32_t GetSpoofModelSize() override { return 0; }
  const char* GetConfigData() override { return text.c_str(); }
  uint32_t GetConfigSize() override { return static_cast<uint32_t>(text.size()); }
  std::string text = "<YDConfigSettings><General><DefaultTimeout>0</DefaultTimeout></General></YDConfigSettings>";
};

struct Capture {
  uint32_t status = 99;
  Bytes composite, probe;
  int32_t spoof = -99;
  uint32_t processingMs = 0;
  uint32_t matchResult = 99, matchScore = 0;
};

class QuenbyEndToEnd : public ::testing::Test {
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
    BootMgr::SetImageServerFactory(nullptr);
    usbsim::resetBus();
  }
  bool Start() {
    if (StartLineOnPipe("Quenby") != 0) return false;
    m_pClient = GetServiceProvider()->GetStreamDvc(1000);
    m_pClient->ConnectStream("pipe", nullptr, StreamClient, 0);
    return true;
  }
  void Stop() {
    delete m_pClient;
    m_pClient = nullptr;
    QuintorCore_shutdown();
  }
  Bytes Transact(const Bytes& challenge) { return TransactOnPipe(m_pClient, challenge, 10000); }
  static Bytes Command(uint8_t code, uint8_t argument) {
    Bytes b = {0x0D, 0x56, code, 0, 0, 0, argument, 0, 0, 0, 0, 0, 0, 0};
    return b;
  }
  uint32_t AcqStatus() {
    const Bytes r = Transact(Command(0x48, 0));
    if (r.size() < 16) return 0xFFFFFFFF;
    uint32_t v = 0;
    std::memcpy(&v, r.data() + 12, 4);
    return v;
  }
  // Arms a capture and waits for its final status (anything but busy and processing).
  uint32_t ArmAndWait(int timeoutMs = 30000) {
    Transact(Command(0x47, 1));
    uint32_t status = 0;
    testsupport::waitUntil(
        [&] {
          status = AcqStatus();
          return status != 1 && status != 2 && status != 0xFFFFFFFF;
        },
        timeoutMs, 10);
    return status;
  }
  // Presence frames with fresh noise each; which one the server sees last depends on timing.
  static std::vector<Bytes> PresenceFrames(const std::string& name, int count = 4) {
    std::vector<Bytes> out(count);
    msim::quenby_presence::Options o;
    for (int i = 0; i < count; ++i) EXPECT_TRUE(msim::quenby_presence::MakePresenceFrame(name, o, i, &out[i]));
    return out;
  }
  static Bytes Planes(const std::string& name,
                      msim::quenby_presence::Exposure scene = msim::quenby_presence::Exposure::Finger) {
    Bytes planes;
    EXPECT_TRUE(msim::quenby_presence::MakeExposureFrames(name, scene, 3, &planes));
    return planes;
  }
  // The same of a print file named by its path.
  static std::vector<Bytes> PresenceFramesOfFile(const std::string& path) {
    std::vector<Bytes> out(4);
    msim::quenby_presence::Options o;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(msim::quenby_presence::MakePresenceFrameFromFile(path, o, i, &out[i]));
    return out;
  }
  static Bytes PlanesOfFile(const std::string& path) {
    Bytes planes;
    EXPECT_TRUE(
        msim::quenby_presence::MakeExposureFramesFromFile(path, msim::quenby_presence::Exposure::Finger, 3, &planes));
    return planes;
  }
  // One engine start and capture; through the capture service when asked; then, with a
  // gallery template given, the host's blocking match against it.
  Capture Run(const std::string& name, bool service = false, const Bytes& gallery = {}, int presenceFrames = 4) {
    QuenbySensor sensor(PresenceFrames(name, presenceFrames), Planes(name));
    Capture c;
    if (!Start()) return c;
    IThreadObserver* registry = SensorInstance::GetInstance()->GetThreadObserver();
    server = registry != nullptr
                 ? dynamic_cast<QuenbyImageServerCntThread*>(registry->GetThreadByType(ThreadType::ImageServer))
                 : nullptr;
    if (service) {
      CaptureSvc svc(nullptr, CMD_ARM_TRIGGER, GetServiceProvider());
      Bytes t(DataMgr::kTemplateSize);
      uint32_t size = 0;
      c.status = svc.Capture(t.data(), size, 0, false);
    } else {
      c.status = ArmAndWait();
    }
    frames = sensor.frames.load();
    presence = sensor.presenceFrames.load();
    DataMgr* data = SensorInstance::GetInstance()->GetDataMgr();
    c.composite.resize(DataMgr::kTemplateSize * 64);
    uint32_t size = static_cast<uint32_t>(c.composite.size());
    if (data->GetCapturedImageData(CAPTURE_IMAGE, c.composite.data(), size)) c.composite.resize(size);
    c.probe.resize(DataMgr::kTemplateSize);
    size = DataMgr::kTemplateSize;
    if (data->GetCapturedTemplateData(CAPTURE_IMAGE, c.probe.data(), size)) c.probe.resize(size);
    data->GetCapturedSpoofScore(CAPTURE_IMAGE, c.spoof);
    c.processingMs = data->GetDiag()->Processing_Time_MS;
    // The capture's times as the host reads them.
    if (c.status == kAcqDone)
      capturediag::ExpectLoggedAndNonZero(m_pClient, {capturediag::kAcquisition, capturediag::kProcessing});
    if (!gallery.empty()) {
      data->SetProbeTemplate(c.probe.data(), static_cast<uint32_t>(c.probe.size()));
      data->SetGalleryTemplate(gallery.data(), static_cast<uint32_t>(gallery.size()));
      int spoof = 0;
      c.matchResult = SensorInstance::GetInstance()->GetCmdExecutive()->Match(c.matchScore, spoof);
    }
    Stop();
    return c;
  }

  testsupport::TempDir dir;
  Assets assets;
  int frames = 0, presence = 0;
  QuenbyImageServerCntThread* server = nullptr;
  IStreamDvc* m_pClient = nullptr;
};

Bytes Reference(const std::string& name) {
  msim::Gray g;
  std::string error;
  EXPECT_TRUE(msim::LoadTiff(msim::FpdataPath(name), &g, &error)) << error;
  Bytes t(2048);
  uint32_t size = 0, proprietary = 0;
  EXPECT_EQ(TarnicV2_Extract(g.width, g.height, g.pixels.data(), t.data(), &size, &proprietary), 1) << name;
  t.resize(size);
  return t;
}

int Score(const Bytes& probe, const Bytes& gallery) {
  int calibrated = 0, raw = 0;
  TarnicV2_Match(probe.data(), static_cast<uint32_t>(probe.size()), gallery.data(),
                 static_cast<uint32_t>(gallery.size()), &calibrated, &raw);
  return calibrated;
}

TEST_F(QuenbyEndToEnd, CaptureMakesCompositeSpoofScoreAndTemplate) {
  TarnicV2_SetScoreTransformTable(2);
  const Bytes reference = Reference("101_1.tif");
  const Capture c = Run("fvc2002_db1_b/101_1.tif", false, reference);
  EXPECT_NE(server, nullptr);
  EXPECT_EQ(c.status, kAcqDone);
  EXPECT_EQ(c.composite.size(), 98560u);
  EXPECT_GE(c.spoof, 1);
  ASSERT_GE(c.probe.size(), 30u);
  EXPECT_LE(c.probe.size(), 2048u);
  EXPECT_EQ(std::memcmp(c.probe.data(), "FMR\0", 4), 0);
  EXPECT_GE(c.probe[29], 8);  // minutiae of the first view
  EXPECT_GT(c.processingMs, 0u);
  // The capture matches its own print best; the host's match gives that score.
  const int own = Score(c.probe, reference);
  EXPECT_EQ(c.matchResult, 0u);
  EXPECT_EQ(c.matchScore, static_cast<uint32_t>(own));
  for (int f = 102; f <= 110; ++f)
    EXPECT_GT(own, Score(c.probe, Reference(std::to_string(f) + "_1.tif"))) << f;
}

TEST_F(QuenbyEndToEnd, SameCaptureEachStartAndTheCaptureService) {
  // One presence frame: the finger mask is made with the last of them, whatever the timing.
  const Capture a = Run("fvc2002_db1_b/105_1.tif", false, {}, 1);
  const Capture b = Run("fvc2002_db1_b/105_1.tif", true, {}, 1);
  EXPECT_EQ(a.status, kAcqDone);
  EXPECT_EQ(b.status, 0u);  // the capture service's own success
  ASSERT_FALSE(a.probe.empty());
  EXPECT_EQ(a.probe, b.probe);
  EXPECT_EQ(a.composite, b.composite);
  EXPECT_EQ(a.spoof, b.spoof);
  TarnicV2_SetScoreTransformTable(2);
  const int own = Score(a.probe, Reference("105_1.tif"));
  for (int f = 101; f <= 110; ++f) {
    if (f == 105) continue;
    EXPECT_GT(own, Score(a.probe, Reference(std::to_string(f) + "_1.tif"))) << f;
  }
}

TEST_F(QuenbyEndToEnd, CancelDuringPresenceDetection) {
  // No finger ever comes: presence detection runs until the host cancels.
  std::vector<Bytes> empty(1);
  msim::quenby_presence::Options o;
  o.scene = msim::quenby_presence::Scene::Empty;
  ASSERT_TRUE(msim::quenby_presence::MakePresenceFrame("fvc2002_db1_b/101_1.tif", o, 0, &empty[0]));
  QuenbySensor sensor(empty, Planes("fvc2002_db1_b/101_1.tif"));
  ASSERT_TRUE(Start());
  Transact(Command(0x47, 1));
  EXPECT_TRUE(testsupport::waitUntil([&] { return sensor.presenceFrames.load() >= 3; }, 10000));
  EXPECT_EQ(AcqStatus(), 2u);
  Transact(Command(0x47, 0));
  EXPECT_TRUE(testsupport::waitUntil([&] { return AcqStatus() == kAcqCancelled; }, 5000));
  Stop();
}

// An even grey print holds no finger: the sensor shows the bare platen, presence detection
// finds none, and the capture waits without an exposure until the host cancels it.
TEST_F(QuenbyEndToEnd, ABlankPrintIsNeverTaken) {
  const std::string print = dir.file("grey.tif");
  ASSERT_TRUE(testsupport::writeGreyTiff(print, 388, 374, std::vector<uint8_t>(388 * 374, 128)));
  const std::vector<Bytes> presence = PresenceFramesOfFile(print);
  const Bytes planes = PlanesOfFile(print);
  ASSERT_FALSE(HasFailure());
  QuenbySensor sensor(presence, planes);
  ASSERT_TRUE(Start());
  Transact(Command(0x47, 1));
  // Ten times the frames a still finger needs: the stability test passes on the fourth.
  EXPECT_TRUE(testsupport::waitUntil([&] { return sensor.presenceFrames.load() >= 40; }, 30000));
  // Still looking for a finger (a status read that a loaded machine lets lapse is read again).
  uint32_t status = 0xFFFFFFFF;
  EXPECT_TRUE(testsupport::waitUntil([&] { return (status = AcqStatus()) != 0xFFFFFFFF; }, 30000));
  EXPECT_EQ(status, 2u);
  EXPECT_EQ(sensor.exposureFrames.load(), 0);
  Transact(Command(0x47, 0));
  EXPECT_TRUE(testsupport::waitUntil([&] { return AcqStatus() == kAcqCancelled; }, 5000));
  EXPECT_EQ(sensor.exposureFrames.load(), 0);
  Stop();
}

// Counts the capture service's end-of-capture reports (ACQ_NOOP): one per capture taken.
class CaptureEnds : public IMsgListener {
 public:
  void UpdateSystemStatus(_K600_OP_STATUS& status) override {
    if (status.eAcqStatus == ACQ_NOOP) ++ends;
  }
  uint32_t GetLastMessageType() override { return 0; }
  std::atomic<int> ends{0};
};

// An uncompressed 8-bit grey TIFF of even diagonal stripes, nine pixels a period.
void WriteDiagonalStripes(const std::string& path, uint32_t w, uint32_t h) {
  std::vector<uint8_t> pixels;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      pixels.push_back(static_cast<uint8_t>(128 + 100 * std::sin(2 * M_PI * (x + y) / 9.0)));
  ASSERT_TRUE(testsupport::writeGreyTiff(path, w, h, pixels));
}

// Stripes hold no minutiae, so the extractor gives no template: the capture is taken again
// (until the host cancels here), not failed as an empty template.
TEST_F(QuenbyEndToEnd, APrintWithoutMinutiaeIsCapturedAgain) {
  const std::string print = dir.file("diagonal.tif");
  WriteDiagonalStripes(print, 388, 374);
  const std::vector<Bytes> presence = PresenceFramesOfFile(print);
  const Bytes planes = PlanesOfFile(print);
  ASSERT_FALSE(HasFailure());
  QuenbySensor sensor(presence, planes);
  ASSERT_TRUE(Start());
  CaptureEnds listener;
  std::atomic<bool> done{false};
  uint32_t result = 99;
  std::thread macro([&] {
    CaptureSvc svc(&listener, CMD_ARM_TRIGGER, GetServiceProvider());
    Bytes t(DataMgr::kTemplateSize);
    uint32_t size = 0;
    result = svc.Capture(t.data(), size, 0, false);
    done = true;
  });
  EXPECT_TRUE(testsupport::waitUntil([&] { return done || listener.ends >= 2; }, 60000, 10));
  // A cancel that meets the capture between two attempts is overridden by the next arm.
  EXPECT_TRUE(testsupport::waitUntil(
      [&] {
        if (!done) Transact(Command(0x47, 0));
        return done.load();
      },
      30000, 50));
  macro.join();
  EXPECT_GE(listener.ends.load(), 2);
  EXPECT_EQ(result, 3u);  // cancelled
  Stop();
}

}  // namespace

}  // namespace READER_UNITY_ID
