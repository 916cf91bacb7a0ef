// A Quenby SA capture end to end: the engine started through its exported entry points with
// "-D R50", the boot manager's own server on the R50 board support over the simulated bus.
// The sim's EEPROM image carries the calibration block made for the print, and its stream
// sends the frames synthesised from that print for each step of the uploaded table; the
// host drives the capture through command stream 1000.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/BootMgr.h"
#include "engine/core/CaptureSvc.h"
#include "engine/core/CmdExecutive.h"
#include "engine/core/QuintorCore.h"
#include "engine/core/SensorInstance.h"
#include "engine/imageservers/QuenbySAImageServerCntThread.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/runtime/AppStateObserver.h"
#include "engine/runtime/Configuration.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/IAssetManager.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/QNStream.h"
#include "engine/runtime/usb_ids.h"
#include "engine/tests/core/whole_engine/capture_diagnostics.h"
#include "testsupport/engine/engine_start.h"
#include "testsupport/engine/sa_r50_sensor.h"
#include "testsupport/engine/stepped_clock.h"
#include "engine/usb/BoardSupport.h"
#include "engine/usb/EEPROMRecords.h"
#include "sim/multispectral/multispectral.h"
#include "sim/multispectral/quenbysa.h"
#include "sim/usb/board_devices.h"
#include "sim/usb/sa_firmware.h"
#include "sim/usb/sa_stream.h"
#include "sim/usb/usb_sim.h"
#include "testsupport/temp_dir.h"
#include "testsupport/testdata.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

using Bytes = std::vector<unsigned char>;

// A file that cannot be opened gives an empty vector and no error, so a missing model shows only
// where a test checks for it.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The engine gets raw pointers into these members, so neither may be resized while it runs. The
// fixture owns the object and clears the engine's pointer in TearDown before the members are
// destroyed.
class Assets : public IAssetManager {
 public:
  Assets() : model(ReadFile(testsupport::testdataPath("../tools/gen/out/SPM/eMSPM.bin"))) {}
  // An empty vector is reported as null together with size 0, so the two getters agree when the
  // model did not load.
  unsigned char* GetSpoofModelData() override { return model.empty() ? nullptr : model.data(); }
  uint32_t GetSpoofModelSize() override { return static_cast<uint32_t>(model.size()); }
  const char* GetConfigData() override { return text.c_str(); }
  uint32_t GetConfigSize() override { return static_cast<uint32_t>(text.size()); }
  Bytes model;
  std::string text = "<YDConfigSettings><General><DefaultTimeout>0</DefaultTimeout></General></YDConfigSettings>";
};

// The callback runs on the thread that changes the state while the test drains the list on its
// own, hence the lock on both sides.
class StateLog : public IAppListener {
 public:
  void OnAppStateChanged(ApplicationState s) override {
    std::lock_guard<std::mutex> lk(m);
    states.push_back(static_cast<uint32_t>(s));
  }
  // Swapping leaves the log empty, so a second call returns only what arrived since the first.
  std::vector<uint32_t> Take() {
    std::lock_guard<std::mutex> lk(m);
    std::vector<uint32_t> out;
    out.swap(states);
    return out;
  }
  std::mutex m;
  std::vector<uint32_t> states;
};

// EXPECT rather than ASSERT, because the function returns a value. After a failed load the test is
// marked failed but goes on with whatever image is in g.
msim::Gray Source(const std::string& name) {
  msim::Gray g;
  std::string error;
  EXPECT_TRUE(msim::LoadTiff(msim::FpdataPath(name), &g, &error)) << error;
  return g;
}

using sar50::R50Sensor;
using sar50::kFull;

// The capture statuses the server's end-of-sequence poll reads: scripted ones first, then
// the board's own, or one status for ever. Everything else goes to the board.
class StatusScript : public IStreamBSP {
 public:
  // This and the plain forwards below use inner unchecked, so ScriptedServer::Initialize has to
  // set it before the server calls the board through this object.
  bool SetDebugLevel(int level) override { return inner->SetDebugLevel(level); }
  bool Initialize(Configuration* c) override { return inner->Initialize(c); }
  uint32_t Capture(ISIACallback* cb) override { return inner->Capture(cb); }
  uint32_t CloseBSP() override { return inner->CloseBSP(); }
  uint32_t GetConnectedDeviceInfo(unsigned short& v, unsigned short& p) override {
    return inner->GetConnectedDeviceInfo(v, p);
  }
  ISensorInstance* GetSensorInstance() override { return inner->GetSensorInstance(); }
  uint32_t GetRevision() override { return inner->GetRevision(); }
  uint32_t GetDeviceConfig(unsigned int& a, unsigned int& b) override { return inner->GetDeviceConfig(a, b); }
  EEPROM_Complete_Format_Type* GetEEPROM() override { return inner->GetEEPROM(); }
  uint32_t StreamVideo(ISIACallback* cb, bool on) override { return inner->StreamVideo(cb, on); }
  uint32_t CancelCapture() override { return inner->CancelCapture(); }
  uint32_t GetCaptureStatus() override {
    // Counted before the source is chosen, so scripted, stuck and board reads all add one.
    reads.fetch_add(1);
    {
      // The lock covers only the queue. It is released before the read can go on to the board, so
      // Script is not held up by a board call.
      std::lock_guard<std::mutex> lk(m);
      if (!statuses.empty()) {
        const uint32_t s = statuses.front();
        statuses.pop_front();
        return s;
      }
    }
    // Zero means not stuck, so a lasting status of 0 cannot be set here. The queue can still
    // deliver a single 0.
    const uint32_t s = stuck.load();
    return s != 0 ? s : inner->GetCaptureStatus();
  }
  uint32_t GetDeviceStatus() override { return inner->GetDeviceStatus(); }
  ISIATable* GetSIAStack() override { return inner->GetSIAStack(); }
  uint32_t GetVersion(unsigned short& a, unsigned short& b, unsigned int& c) override {
    return inner->GetVersion(a, b, c);
  }
  uint32_t SetAcqTable(AcqTable t) override { return inner->SetAcqTable(t); }
  uint32_t SetLED(unsigned char state) override { return inner->SetLED(state); }
  uint32_t SetEEPROM(const EEPROM_Complete_Format_Type& image) override { return inner->SetEEPROM(image); }
  uint32_t SetBoresight(unsigned short x, unsigned short y) override { return inner->SetBoresight(x, y); }
  uint32_t RebootDevice() override { return inner->RebootDevice(); }
  uint32_t QueryDeviceStatus() override { return inner->QueryDeviceStatus(); }
  uint32_t Timer_Start() override { return inner->Timer_Start(); }
  uint32_t Timer_Stop(unsigned int start) override { return inner->Timer_Stop(start); }

  // Replaces whatever an earlier script left unread. The stuck status and the read count are left
  // alone, so a test sets those itself.
  void Script(std::initializer_list<uint32_t> s) {
    std::lock_guard<std::mutex> lk(m);
    statuses.assign(s.begin(), s.end());
  }
  // Borrowed: this is the server's own board support, never deleted here.
  IStreamBSP* inner = nullptr;
  std::mutex m;
  std::deque<uint32_t> statuses;
  // Atomic because the test changes it while the server's thread is polling.
  std::atomic<uint32_t> stuck{0};
  std::atomic<uint32_t> reads{0};
};

// Global because the factory is a plain function that receives nothing from the test. Its contents
// outlast a fixture, so a test that uses it resets what it depends on.
StatusScript g_Script;

// The line's own server, reading its capture statuses through the script.
class ScriptedServer : public QuenbySAImageServerCntThread {
 public:
  using QuenbySAImageServerCntThread::QuenbySAImageServerCntThread;
  // The base class runs first because the wrapper needs the board pointer it leaves in bsp. From
  // the swap on, calls through bsp pass through the script. If the base fails, nothing is swapped.
  bool Initialize() override {
    if (!QuenbySAImageServerCntThread::Initialize()) return false;
    g_Script.inner = bsp;
    bsp = &g_Script;
    return true;
  }
};

BaseThread* ScriptedFactory(const SensorLine&, ISensorInstance* instance, IXServiceProvider* provider) {
  return new ScriptedServer(instance, provider);
}

// The status defaults to a value other than 0, so an empty Capture returned from a failed start
// cannot pass for a finished one.
struct Capture {
  uint32_t status = 99;
  Bytes composite, probe;
  int32_t spoof = -99;
  uint32_t features = 0;
};

// Tests build the simulated sensor as a local before Start and call Stop before it goes out of
// scope. TearDown alone would be too late for that, since the locals of a test body are destroyed
// before it runs.
class SAR50EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogFolderForTest(dir.path().c_str());
    SetSpoofModelFolderForTest(testsupport::testdataPath("../tools/gen/out/SPM").c_str());
    // Puts back the default server, so a factory set by another test cannot carry over.
    BootMgr::SetImageServerFactory(nullptr);
    QuintorCore_setAssetManager(&assets);
    GetServiceProvider();
  }
  // The engine is stopped before the provider, the assets and the bus are taken away, because it
  // uses them while it runs.
  void TearDown() override {
    Stop();
    BootMgr::SetImageServerFactory(nullptr);
    ReleaseServiceProvider();
    QuintorCore_setAssetManager(nullptr);
    SetSpoofModelFolderForTest(nullptr);
    usbsim::resetBus();
  }
  // Needs a sensor already plugged in. The state log subscribes last, after the line is up,
  // because the observer is reached through the running SensorInstance.
  bool Start() {
    if (StartLineOnPipe("R50") != 0) return false;
    m_pClient = GetServiceProvider()->GetStreamDvc(1000);
    m_pClient->ConnectStream("pipe", nullptr, StreamClient, 0);
    SensorInstance::GetInstance()->GetAppStateObserver()->Subscribe(&states);
    m_bSubscribed = true;
    return true;
  }
  // May be called twice: tests call it at their end and TearDown calls it again. The flag keeps
  // the second call from reaching for an observer after shutdown, and deleting the null client
  // does nothing.
  void Stop() {
    if (m_bSubscribed) SensorInstance::GetInstance()->GetAppStateObserver()->Unsubscribe(&states);
    m_bSubscribed = false;
    delete m_pClient;
    m_pClient = nullptr;
    QuintorCore_shutdown();
  }
  Bytes Transact(const Bytes& challenge) { return TransactOnPipe(m_pClient, challenge, 10000); }
  // The code goes in byte 2 and the argument in byte 6 of 14. Command(0x47, 1) gives 0D 56 47 00
  // 00 00 01 and seven zeros, which arms a capture; argument 0 cancels it, and code 0x48 asks for
  // the status.
  static Bytes Command(uint8_t code, uint8_t argument) {
    return {0x0D, 0x56, code, 0, 0, 0, argument, 0, 0, 0, 0, 0, 0, 0};
  }
  uint32_t AcqStatus() {
    const Bytes r = Transact(Command(0x48, 0));
    // The status occupies bytes 12 to 15, so a shorter reply cannot hold one. The value returned
    // instead is one that ArmAndWait treats as not final.
    if (r.size() < 16) return 0xFFFFFFFF;
    uint32_t v = 0;
    std::memcpy(&v, r.data() + 12, 4);
    return v;
  }
  // What GET_ACQ_STATUS reports, read from the command executive: with the board flagged
  // the command broker refuses the command itself.
  static uint32_t SystemAcqStatus() {
    return static_cast<uint32_t>(SensorInstance::GetInstance()->GetCmdExecutive()->GetAcqStatus());
  }
  // Arms a capture and polls its status until final; every distinct status seen, in order.
  uint32_t ArmAndWait(std::vector<uint32_t>* seen) {
    // Polling starts only after the arm has been answered, so that the done status of an earlier
    // capture is not taken for this one's.
    Transact(Command(0x47, 1));
    uint32_t status = 0;
    testsupport::waitUntil(
        [&] {
          status = AcqStatus();
          // Only repeats in a row are dropped: polls of 2, 2, 9, 1, 1, 0 are kept as 2, 9, 1, 0.
          if (seen != nullptr && (seen->empty() || seen->back() != status)) seen->push_back(status);
          // Busy (2), running (9), processing (1) and a missing reply keep the poll going.
          // Anything else ends it, errors included, so a failed capture does not use up the whole
          // wait.
          return status != 1 && status != 2 && status != 9 && status != 0xFFFFFFFF;
        },
        30000, 1);
    // After a time-out this is the last status polled, which is not 0, so callers that expect done
    // still fail.
    return status;
  }
  // Reads the engine's store, so it has to run before Stop. The status is only carried along into
  // the result.
  Capture Collect(uint32_t status) {
    Capture c;
    c.status = status;
    DataMgr* data = SensorInstance::GetInstance()->GetDataMgr();
    c.composite.resize(2 * kFull);
    // Passed in as the buffer's size and read back as the image's length, to which the buffer is
    // then cut.
    uint32_t size = static_cast<uint32_t>(c.composite.size());
    if (data->GetCapturedImageData(CAPTURE_IMAGE, c.composite.data(), size)) c.composite.resize(size);
    else c.composite.clear();
    c.probe.resize(DataMgr::kTemplateSize);
    // Set again because size still holds the composite's length from the call above.
    size = DataMgr::kTemplateSize;
    if (data->GetCapturedTemplateData(CAPTURE_IMAGE, c.probe.data(), size)) c.probe.resize(size);
    else c.probe.clear();
    data->GetCapturedSpoofScore(CAPTURE_IMAGE, c.spoof);
    c.features = data->GetSpoofFeatureVectorsSize();
    return c;
  }
  // One start and capture of a print, through the capture service when asked.
  Capture Run(const std::string& name, bool service) {
    const msim::QuenbySACapture capture = Make(name);
    R50Sensor sensor(capture);
    EXPECT_TRUE(sensor.ok) << sensor.error;
    // The early return hands back the default status 99, which fails the caller's check for 0.
    if (!sensor.ok || !Start()) return {};
    uint32_t status = 99;
    if (service) {
      CaptureSvc svc(nullptr, CMD_ARM_TRIGGER, GetServiceProvider());
      Bytes t(DataMgr::kTemplateSize);
      uint32_t size = 0;
      // The template returned here is not kept. Collect reads the probe from the store on both
      // routes, so their results are compared alike.
      status = svc.Capture(t.data(), size, 0, false);
    } else {
      status = ArmAndWait(nullptr);
    }
    const Capture c = Collect(status);
    // Stopped while the local sensor is still plugged in, and so that the next Run can start
    // afresh.
    Stop();
    return c;
  }
  // The seed is fixed, so the same print and shift are always requested with the same options.
  static msim::QuenbySACapture Make(const std::string& name, int shiftRows = 0) {
    msim::QuenbySAOptions o;
    o.seed = 3;
    o.shiftRows = shiftRows;
    msim::QuenbySACapture c;
    std::string error;
    EXPECT_TRUE(msim::MakeQuenbySACapture(Source(name), o, &c, &error)) << error;
    return c;
  }

  // The engine's clock: it stands unless a test steps it.
  enginetest::SteppedClock clock;
  testsupport::TempDir dir;
  Assets assets;
  StateLog states;
  bool m_bSubscribed = false;
  // Owned by the fixture; Stop deletes it.
  IStreamDvc* m_pClient = nullptr;
};

TEST_F(SAR50EndToEnd, ArmTriggerStoresCompositeFeaturesAndTemplate) {
  // Catches a model file that was not found before a missing spoof result could hide the cause.
  ASSERT_FALSE(assets.model.empty());
  const msim::QuenbySACapture capture = Make("101_1.tif");
  R50Sensor sensor(capture);
  ASSERT_TRUE(sensor.ok);
  ASSERT_TRUE(Start());
  EXPECT_EQ(SensorInstance::GetInstance()->GetDataMgr()->GetInterfaceConfiguration()->Spoof_Rev, 9);
  // Throws away states logged since Start, so the list compared below holds only this capture's.
  states.Take();
  std::vector<uint32_t> seen;
  // The argument is evaluated first, so the capture has ended before Collect reads the store.
  const Capture c = Collect(ArmAndWait(&seen));
  EXPECT_EQ(c.status, 0u);
  // Exact, repeats included, because the listener logs each notification where the poll below can
  // miss short states.
  EXPECT_EQ(states.Take(), (std::vector<uint32_t>{4, 4, 5, 17, 5, 5, 6, 0}));
  // Busy first and done last; running (9) and processing (1) when the poll catches them.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 2u);
  EXPECT_EQ(seen.back(), 0u);
  // Membership only: how many of the states in between are seen depends on when the polls fall.
  for (uint32_t s : seen) EXPECT_TRUE(s == 2 || s == 9 || s == 1 || s == 0) << s;
  EXPECT_EQ(c.composite.size(), 280u * 352u);
  EXPECT_EQ(c.features, 855u);
  // At least 30 bytes, since byte 29 is read below.
  ASSERT_GE(c.probe.size(), 30u);
  EXPECT_LE(c.probe.size(), 2048u);
  EXPECT_EQ(std::memcmp(c.probe.data(), "FMR\0", 4), 0);
  EXPECT_GE(c.probe[29], 8);
  // The processing time as the host reads it, though the engine's clock stood throughout.
  capturediag::ExpectLoggedAndNonZero(m_pClient, {capturediag::kProcessing});
  Stop();
}

// One engine start serves all twenty, so state left over from one capture would show in the next.
// The ASSERTs stop at the first bad round instead of repeating the failure.
TEST_F(SAR50EndToEnd, TwentyCapturesInARowThenShutdown) {
  const msim::QuenbySACapture capture = Make("101_1.tif");
  R50Sensor sensor(capture);
  ASSERT_TRUE(sensor.ok) << sensor.error;
  ASSERT_TRUE(Start());
  for (int i = 0; i < 20; ++i) {
    const Capture c = Collect(ArmAndWait(nullptr));
    ASSERT_EQ(c.status, 0u) << i;
    EXPECT_EQ(c.features, 855u) << i;
    ASSERT_GE(c.probe.size(), 4u) << i;
    EXPECT_EQ(std::memcmp(c.probe.data(), "FMR\0", 4), 0) << i;
  }
  Stop();
}

// Extracts straight from the print's image, without the sensor, the engine or its composite, which
// gives the captures something independent to be matched against.
Bytes Reference(const std::string& name) {
  const msim::Gray g = Source(name);
  Bytes t(2048);
  uint32_t size = 0, proprietary = 0;
  EXPECT_EQ(TarnicV2_Extract(g.width, g.height, g.pixels.data(), t.data(), &size, &proprietary), 1) << name;
  t.resize(size);
  return t;
}

// Stays 0 if the matcher writes no score. Callers only compare scores with each other, so no
// threshold is built in.
int Score(const Bytes& probe, const Bytes& gallery) {
  int calibrated = 0, raw = 0;
  TarnicV2_Match(probe.data(), static_cast<uint32_t>(probe.size()), gallery.data(),
                 static_cast<uint32_t>(gallery.size()), &calibrated, &raw);
  return calibrated;
}

TEST_F(SAR50EndToEnd, EachCaptureMatchesItsOwnPrintBest) {
  TarnicV2_SetScoreTransformTable(2);
  struct Case {
    const char* name;
    int own;
    bool service;
  };
  // One print goes through host commands and the other through the capture service, so both routes
  // are covered.
  for (const Case& k : {Case{"101_1.tif", 101, false}, Case{"105_1.tif", 105, true}}) {
    const Capture c = Run(k.name, k.service);
    EXPECT_EQ(c.status, 0u) << k.name;  // the host's done, or the capture service's success
    ASSERT_FALSE(c.probe.empty()) << k.name;
    const int own = Score(c.probe, Reference(k.name));
    // Each of the nine other fingers must score strictly lower; a tie fails.
    for (int f = 101; f <= 110; ++f)
      if (f != k.own) {
        EXPECT_GT(own, Score(c.probe, Reference(std::to_string(f) + "_1.tif"))) << k.name << " " << f;
      }
  }
}

TEST_F(SAR50EndToEnd, MovedFingerRestartsErrorEventAndCancelEndTheCapture) {
  // The sensor is handed pointers to these captures further down, so they are declared before it
  // and destroyed after it.
  const msim::QuenbySACapture capture = Make("101_1.tif"), shifted = Make("101_1.tif", 12);
  // Built by hand because Make has no option for the scene.
  msim::QuenbySACapture empty;
  {
    msim::QuenbySAOptions o;
    o.scene = msim::QuenbySAScene::Empty;
    std::string error;
    ASSERT_TRUE(msim::MakeQuenbySACapture(Source("101_1.tif"), o, &empty, &error)) << error;
  }
  R50Sensor sensor(capture);
  ASSERT_TRUE(sensor.ok);
  ASSERT_TRUE(Start());
  // The finger moves between steps 6 and 12 of the first sequence: it runs again and completes.
  sensor.moved.store(&shifted);
  EXPECT_EQ(ArmAndWait(nullptr), 0u);
  // Status 0 would also follow an undisturbed sequence; this count is what shows the restart.
  EXPECT_GE(sensor.lastSteps.load(), 2);
  EXPECT_EQ(Collect(0).features, 855u);
  // No finger: presence detection runs until the host cancels.
  sensor.presence.store(&empty);
  Transact(Command(0x47, 1));
  // Waits until the capture is busy, so that the cancel meets a running presence detection.
  EXPECT_TRUE(testsupport::waitUntil([&] { return AcqStatus() == 2; }, 5000));
  Transact(Command(0x47, 0));
  EXPECT_TRUE(testsupport::waitUntil([&] { return AcqStatus() == 10; }, 5000));
  Stop();
}

TEST_F(SAR50EndToEnd, ErrorEventMidSequenceEndsInTheSystemError) {
  const msim::QuenbySACapture capture = Make("101_1.tif");
  // The board's error event mid-sequence: a failed image read (31), a step that never came
  // and leaves the table unreconciled (31), a stream that stalls after step 7 (30).
  for (int fault = 0; fault < 3; ++fault) {
    // A new sensor and engine for each fault, so neither the injected fault nor the board error
    // flag reaches the next round.
    R50Sensor sensor(capture);
    ASSERT_TRUE(sensor.ok) << sensor.error;
    ASSERT_TRUE(Start());
    // The faults are set after the start and before the arm, so they strike the capture and not
    // the boot.
    if (fault == 0) sensor.failAt.store(8);
    if (fault == 1) sensor.stream->setDropStep(9);
    if (fault == 2) sensor.stallAt.store(7);
    // What a host reads the moment it sees the system error: the flag must already be set.
    struct FlagAtError : IAppListener {
      void OnAppStateChanged(ApplicationState state) override {
        // The exchange lets only the first notification of state 19 take the reading, so a later
        // one cannot replace it.
        if (state == 19 && !seen.exchange(true))
          flags.store(SensorInstance::GetInstance()->GetDataMgr()->GetStatus().Board_Error_Flags);
      }
      std::atomic<bool> seen{false};
      std::atomic<uint32_t> flags{0};
    } listener;
    AppStateObserver* app = SensorInstance::GetInstance()->GetAppStateObserver();
    app->Subscribe(&listener);
    // Not ArmAndWait: it polls over the stream, where commands are refused once the board is
    // flagged, and would see no valid status.
    Transact(Command(0x47, 1));
    EXPECT_TRUE(testsupport::waitUntil([&] { return static_cast<uint32_t>(app->GetAppState()) == 19; }, 10000))
        << fault;
    EXPECT_EQ(SystemAcqStatus(), 16u) << fault;
    EXPECT_EQ(SensorInstance::GetInstance()->GetDataMgr()->GetStatus().Board_Error_Flags, 0x400u) << fault;
    // The state is stored before the listeners are called, on the server's thread.
    EXPECT_TRUE(testsupport::waitUntil([&] { return listener.seen.load(); }, 10000)) << fault;
    // The listener is a local of this loop pass, so it must be unsubscribed before it goes out of
    // scope.
    app->Unsubscribe(&listener);
    EXPECT_EQ(listener.flags.load(), 0x400u) << fault;
    Stop();
  }
}

TEST_F(SAR50EndToEnd, EndOfSequenceStatusesDecideBetweenFrameWorkAndBoardError) {
  const msim::QuenbySACapture capture = Make("101_1.tif");
  R50Sensor sensor(capture);
  ASSERT_TRUE(sensor.ok) << sensor.error;
  // Has to come before Start, because the server is created while the engine starts.
  BootMgr::SetImageServerFactory(ScriptedFactory);
  g_Script.stuck.store(0);
  ASSERT_TRUE(Start());
  DataMgr* data = SensorInstance::GetInstance()->GetDataMgr();
  AppStateObserver* app = SensorInstance::GetInstance()->GetAppStateObserver();
  {
    SCOPED_TRACE("running, running, done");
    // 8 keeps the poll going and 11 ends it normally, so exactly three reads are expected. A
    // fourth would find the queue empty and go to the board.
    g_Script.Script({8, 8, 11});
    g_Script.reads.store(0);
    EXPECT_EQ(ArmAndWait(nullptr), 0u);
    EXPECT_EQ(g_Script.reads.load(), 3u);
    EXPECT_EQ(Collect(0).features, 855u);
  }
  // The board error refuses further commands until the flag is cleared, as the host's reset
  // would.
  auto clearBoardError = [&] { data->SetStatus(_K600_INTERFACE_STATUS_TYPE{}); };
  // The whole outcome is waited for: the state can still be the previous round's error
  // when the arm's reply is back and the new sequence has not yet ended.
  auto boardError = [&] {
    return testsupport::waitUntil(
        [&] {
          return static_cast<uint32_t>(app->GetAppState()) == 19 && SystemAcqStatus() == 16 &&
                 data->GetStatus().Board_Error_Flags == 0x400;
        },
        30000);
  };
  for (uint32_t end : {12u, 14u, 15u}) {
    SCOPED_TRACE(end);
    // The 9 comes first to show that the poll was still waiting when the end status arrived.
    g_Script.Script({9, end});
    Transact(Command(0x47, 1));
    EXPECT_TRUE(boardError());
    // Without this the next round's arm would be refused.
    clearBoardError();
  }
  {
    SCOPED_TRACE("stuck running: the board error after 5 s on the test clock");
    // Takes effect at once, because the loop above has used up its scripts.
    g_Script.stuck.store(9);
    g_Script.reads.store(0);
    Transact(Command(0x47, 1));
    ASSERT_TRUE(testsupport::waitUntil([&] { return g_Script.reads.load() >= 20; }, 20000));
    // The round before left the state at 19, so this also shows that the new arm was accepted and
    // moved it on.
    EXPECT_NE(static_cast<uint32_t>(app->GetAppState()), 19u);
    clock.Step(4999);
    const uint32_t before = g_Script.reads.load();
    // Twenty more reads after the step make sure the server has checked its limit at 4999 ms
    // before the test concludes that it did not expire.
    ASSERT_TRUE(testsupport::waitUntil([&] { return g_Script.reads.load() >= before + 20; }, 20000));
    EXPECT_NE(static_cast<uint32_t>(app->GetAppState()), 19u);
    // 4999 + 2 = 5001 ms, just past the 5000 ms limit.
    clock.Step(2);
    EXPECT_TRUE(boardError());
    // Paused reads, far fewer than the limit's bound on reads.
    EXPECT_LT(g_Script.reads.load(), 5000u);
    // The script is global, so a status left stuck would reach later users of it.
    g_Script.stuck.store(0);
  }
  Stop();
}

// Sets up the device and client itself instead of calling Start, which is fixed to R50. The state
// log is not subscribed, so Stop skips the unsubscribe.
TEST_F(SAR50EndToEnd, TellisTenOnTheK70SimArmsAndCapturesNothing) {
  usbsim::resetBus();
  auto sim = std::make_shared<usbsim::SAFirmwareModel>(usbsim::SAFirmwareModel::Line::K70SA);
  sim->base().attachTWI(0x42, std::make_shared<usbsim::RegisterDevice>());
  sim->base().attachI2C(0xB8, std::make_shared<usbsim::RegisterDevice>());
  sim->base().attachI2C(0x72, std::make_shared<usbsim::RegisterDevice>());
  const int id = usbsim::plug(usb_ids::kVendorId, usb_ids::kSAControllerProductId, sim);
  {
    // The inner block ends the stream before the device is unplugged, and Stop runs inside it
    // while the stream still exists.
    usbsim::SAStream stream(id, sim);
    ASSERT_EQ(StartLineOnPipe("Tellis-10"), 0);
    m_pClient = GetServiceProvider()->GetStreamDvc(1000);
    m_pClient->ConnectStream("pipe", nullptr, StreamClient, 0);
    Transact(Command(0x47, 1));
    // Busy shows that the arm was accepted, so the empty list of starts below is not just a
    // refused command.
    EXPECT_TRUE(testsupport::waitUntil([&] { return AcqStatus() == 2; }, 5000));
    EXPECT_TRUE(sim->starts().empty());  // no sequence ever started
    Stop();
  }
  usbsim::unplug(id);
}

}  // namespace

}  // namespace READER_UNITY_ID
