// The Quenby server on the recording board with the test clock: construction and set-up,
// lights, video, instructions, the mode entry actions, presence detection with the stability
// test, the exposure frames with their convergence and brightness comparison, processing
// results, finger lift, barcode mode and matching.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <type_traits>

#include "engine/imageservers/QuenbyImageServerCntThread.h"
#include "engine/tests/imageservers/quenby_fixture.h"
#include "sim/multispectral/quenby_presence.h"

namespace READER_UNITY_ID {

using namespace quenbytest;
using Calls = std::vector<std::string>;
using States = std::vector<uint32_t>;

namespace {

// Records the glue calls the server makes; results as the test sets them.
class RecProc : public IQuintorProc {
 public:
  // Keeps the arguments for the construction test to compare. The pair is read through the pointer
  // when there is one; a null pointer leaves 0, 0.
  int Init(QNPROC_OPAL_SENSOR_TYPE line, uint32_t a, uint32_t b, int* c, uint32_t d, int e, char* f, uint16_t* g,
           uint32_t* h, uint32_t* i) override {
    initLine = static_cast<int>(line);
    initW = a;
    initH = b;
    initPair[0] = c != nullptr ? c[0] : 0;
    initPair[1] = c != nullptr ? c[1] : 0;
    // True when all six trailing arguments were zero or null, so one check in the test covers them
    // together.
    initRest = d == 0 && e == 0 && f == nullptr && g == nullptr && h == nullptr && i == nullptr;
    return 1;
  }
  // This overload answers 0 and records nothing. A server that called it instead would leave
  // initLine at -1 and fail the check for 0.
  int Init(QNPROC_OPAL_SENSOR_TYPE, uint32_t, uint32_t, int*, const EEPROM_SA_Cal_Format_Type*, unsigned char*,
           uint32_t, uint32_t&) override {
    return 0;
  }
  int IsLatent(unsigned char*, uint32_t, uint32_t, unsigned char*) override { return Call("IsLatent", latent); }
  // Reports size 0 and result 0, so a barcode is never found and the barcode tests see the same
  // outcome on each frame.
  int DetectBarcode(unsigned char*, unsigned char*, unsigned char*, unsigned char*, uint32_t, uint32_t, void*,
                    uint32_t* size) override {
    *size = 0;
    return Call("DetectBarcode", 0);
  }
  // The limit becomes part of the recorded name, so a test that expects "CreateMask(210)" checks
  // the argument along with the order of the steps.
  int CreateMask(unsigned char*, unsigned char*, unsigned char*, uint32_t, uint32_t, int limit) override {
    // Processing takes at least this long; its time is that of the work, not of the test clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(kMaskWorkMs));
    return Call("CreateMask(" + std::to_string(limit) + ")", maskResult);
  }
  int CreateStaticMask(unsigned char*, uint32_t, uint32_t) override { return 0; }
  int CreateScaledMask(unsigned char*, unsigned char*, uint32_t, uint32_t, uint32_t, uint32_t) override {
    return Call("CreateScaledMask", 1);
  }
  int ScaleAndCorrectImages(unsigned char*, uint32_t, uint32_t, unsigned char*, unsigned char*, uint32_t, uint32_t,
                            uint32_t, unsigned char*) override {
    return Call("ScaleAndCorrectImages", 1);
  }
  int ScaleAndCorrectImages(unsigned char*, uint32_t, uint32_t, unsigned char*, unsigned char*, uint32_t, uint32_t,
                            uint32_t, unsigned char*, _K600_SPOOF_METRICS_V2*, uint16_t*) override {
    return 0;
  }
  // The score is written before the result is looked at, so it is there even when preResult is set
  // to 0. Planes and flag go into the name, as in "PreProcess(2,1)".
  int PreProcess(unsigned char*, unsigned char*, uint32_t, uint32_t, uint32_t planes, unsigned char*, int* score,
                 uint16_t flag) override {
    *score = preScore;
    return Call("PreProcess(" + std::to_string(planes) + "," + std::to_string(flag) + ")", preResult);
  }
  int PreProcess(unsigned char*, unsigned char*, uint32_t, uint32_t, unsigned char*, unsigned char*, uint32_t,
                 uint32_t, uint32_t, unsigned char*, int&, uint16_t, _K600_INTERFACE_CALIBRATION_TYPE*,
                 _K600_INTERFACE_CONFIGURATION_TYPE*, unsigned char*, unsigned char*, int) override {
    return 0;
  }
  int PreProcess(unsigned char*, unsigned char*, uint32_t, uint32_t, uint32_t, unsigned char*, unsigned char*,
                 uint32_t, uint32_t, uint32_t, unsigned char*, uint16_t, _K600_INTERFACE_CONFIGURATION_TYPE*,
                 unsigned char*, uint32_t&, float*, int*) override {
    return 0;
  }
  // Writes four bytes but reports extractSize, 100 by default. Bytes from the fifth on are not set
  // here, so a test can compare just the first four.
  int ExtractTemplate(unsigned char*, uint32_t, uint32_t, unsigned char*, unsigned char* t, uint32_t& size) override {
    std::memcpy(t, "FMR\0", 4);
    size = extractSize;
    return Call("ExtractTemplate", extractResult);
  }
  // Writes 777 whatever matchResult says. With a result of 0, a stored score that stays as it was
  // shows that the server looked at the result first.
  int Match(unsigned char*, uint32_t ps, unsigned char*, uint32_t gs, uint32_t* score) override {
    *score = 777;
    return Call("Match(" + std::to_string(ps) + "," + std::to_string(gs) + ")", matchResult);
  }
  int BorderMask(unsigned char*, uint32_t, uint32_t) override { return 1; }
  int BorderMask(unsigned char*, uint32_t, uint32_t, uint32_t) override { return 0; }
  int FilterMask(unsigned char*, unsigned char*, uint32_t, uint32_t, uint32_t, uint32_t&) override { return 0; }
  int Close() override { return 1; }

  // Adds the name to the list and hands the result through, so each recording override stays a
  // single return statement.
  int Call(const std::string& name, int result) {
    calls.push_back(name);
    return result;
  }
  // Starts at -1 because the expected line is 0; a call that never came must not look like the
  // right one.
  int initLine = -1, initPair[2] = {};
  uint32_t initW = 0, initH = 0;
  bool initRest = false;
  // The defaults let the real processing run to its end: no latent print, and 1 from each step. A
  // test changes one value to stop it at a chosen step.
  int latent = 0, maskResult = 1, preResult = 1, preScore = 42, extractResult = 1, matchResult = 1;
  uint32_t extractSize = 100;
  // The real time one mask step takes at least. Tests use it as a lower bound for the measured
  // processing time, since the test clock stands still meanwhile.
  static constexpr uint32_t kMaskWorkMs = 5;
  Calls calls;
};

// The server under test with two hooks: mode changes that go through ChangeMode are logged, and
// processing can be replaced by scripted results.
class TestServer : public QuenbyImageServerCntThread {
 public:
  using QuenbyImageServerCntThread::QuenbyImageServerCntThread;
  std::deque<int> results;  // processing results in turn; empty runs the real processing
  std::vector<uint32_t> modeLog;
  // Logs before the base class acts, so when an entry action changes the mode again the outer mode
  // comes first in the log. A mode that is set directly does not show up here.
  bool ChangeMode(Acquisition_State m) override {
    modeLog.push_back(m);
    return QuenbyImageServerCntThread::ChangeMode(m);
  }

 protected:
  // Uses up one scripted result for each processing run. Once the queue is empty the next run is
  // the real one, so a test that wants several scripted runs must queue a result for each.
  int HandleProcessQualify() override {
    if (results.empty()) return QuenbyImageServerCntThread::HandleProcessQualify();
    const int r = results.front();
    results.pop_front();
    return r;
  }
};

// Wires a server to the recording doubles. Tests drive it by writing frames into the data
// manager's buffers, moving provider.now and calling HandleImageEvent, then compare the recorded
// calls and states.
class QuenbyServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(data.Initialize(&config));
    app.Subscribe(&states);
    // Retry, the presence count and the two metrics are static and outlive a server, so what one
    // test leaves behind would change how the next one judges its first frames.
    QuenbyImageServerCntThread::Retry() = false;
    QuenbyImageServerCntThread::PDCnt() = 0;
    QuenbyImageServerCntThread::LastMMetric() = QuenbyImageServerCntThread::PrevLastMMetric() = -1;
    Build();
  }
  // The server goes first, while the observer and the state log it may still report to are both in
  // place.
  void TearDown() override {
    server.reset();
    app.Unsubscribe(&states);
  }
  // Replaces the server and its glue; the board, data manager and clock stay. A test calls it
  // again after changing the EEPROM, because the server reads those words during Initialize.
  void Build() {
    server.reset();
    server = std::make_unique<TestServer>(&instance, &provider);
    glue = new RecProc;
    // The glue has to be in place before Initialize, which calls Init on it.
    server->proc = glue;
    ASSERT_TRUE(server->Initialize());
    // Drops what set-up itself recorded, so a test's first Take holds just the calls it caused.
    rec.Take();
    states.Take();
    provider.log.lines.clear();
  }
  // The tests use three of these buffers: 1 and 2 hold the exposure frames, 6 the presence and
  // video frames.
  unsigned char* Img(uint32_t t) { return data.GetImage(static_cast<_K600_IMAGE_TYPE>(t)); }
  // Builds a 16-byte instruction: the word in bytes 0 to 3, zeros in 4 to 7 and the argument in
  // bytes 8 to 15.
  void Instruct(uint32_t word, uint64_t arg) {
    std::vector<unsigned char> p(16, 0);
    std::memcpy(p.data(), &word, 4);
    std::memcpy(p.data() + 8, &arg, 8);
    server->HandleInstruction(p.data(), static_cast<int>(p.size()));
  }
  // A presence frame of 101_1 (noise by index) into slot 6.
  void PresenceFrame(int index, msim::quenby_presence::Scene scene = msim::quenby_presence::Scene::Finger) {
    msim::quenby_presence::Options o;
    o.scene = scene;
    std::vector<unsigned char> f;
    ASSERT_TRUE(msim::quenby_presence::MakePresenceFrame("fvc2002_db1_b/101_1.tif", o, index, &f));
    // Copies the whole frame, so the generated frame must be no larger than the slot. Nothing
    // tells the server about it until the test calls HandleImageEvent.
    std::memcpy(Img(6), f.data(), f.size());
  }
  // Exposure frames with the given uniform blue and green levels.
  void Exposure(uint32_t slot, int level) {
    // A uniform frame puts the same level at each pixel, which makes the brightness the server
    // measures easy to foresee.
    auto f = Uniform(static_cast<unsigned char>(level));
    std::memcpy(Img(slot), f.data(), f.size());
  }
  int Events(int n) {
    for (int i = 0; i < n; ++i) server->HandleImageEvent();
    return n;
  }

  // Declaration order matters from here on: the observer, board and instance take the addresses of
  // members above them, so those must be constructed earlier and destroyed later.
  QuenbyConfiguration config;
  DataMgr data;
  ClockProvider provider;
  AppStateObserver app{&provider};
  Recorder rec;
  RecBoard board{provider, rec, data};
  FakeInstance instance{&provider, &data, &app, &board};
  StateLog states;
  std::unique_ptr<TestServer> server;
  RecProc* glue = nullptr;
};

TEST_F(QuenbyServerTest, ConstructionAndInitialize) {
  // A second server beside the fixture's, left without Initialize, to show the state the
  // constructor alone leaves.
  TestServer fresh(&instance, &provider);
  EXPECT_EQ(fresh.GetMode(), Mode_Idle);
  EXPECT_EQ(fresh.maxFrameAttempts, 8u);
  EXPECT_EQ(fresh.proc, nullptr);
  EXPECT_FALSE(fresh.pd.placementValid);  // no PD_Init before Initialize
  // Initialize: the line's set-up with the composite size and the nominal distortion words.
  EXPECT_EQ(glue->initLine, 0);
  EXPECT_EQ(glue->initW, 280u);
  EXPECT_EQ(glue->initH, 352u);
  EXPECT_EQ(glue->initPair[0], -2);
  EXPECT_EQ(glue->initPair[1], 1505);
  EXPECT_TRUE(glue->initRest);
  EXPECT_TRUE(server->pd.placementValid);
  EXPECT_EQ(server->pd.regionBStartColumn, 264);
  EXPECT_EQ(Get16(board.eeprom.pd, 52), 100);
  EXPECT_EQ(server->camera, &board.camera);
  // The fixture's server already has the old pair, so the changed words take effect only through
  // the rebuild. The glue is new as well, so -3 and 1400 can't be leftovers.
  board.eeprom.SetDistortion(-3, 1400);
  Build();
  EXPECT_EQ(glue->initPair[0], -3);
  EXPECT_EQ(glue->initPair[1], 1400);
  EXPECT_TRUE(rec.Take().empty());
}

TEST_F(QuenbyServerTest, LightsVideoAndInstructions) {
  // A state of -1 marks a code that SetLED must refuse without touching the lights. For the others
  // it is the number LED_Control receives, such as 4 for code 2002.
  const struct { unsigned code; bool ok; int state; } cases[] = {
      {2008, false, -1}, {1999, false, -1}, {2011, false, -1}, {2009, true, 0}, {2010, true, 1},
      {2002, true, 4},   {2000, true, 2},   {2001, true, 3},   {2007, true, 9}};
  for (const auto& k : cases) {
    EXPECT_EQ(server->SetLED(k.code), k.ok) << k.code;
    EXPECT_EQ(rec.Take(), k.state < 0 ? Calls{} : Calls{"LED_Control(" + std::to_string(k.state) + ")"});
  }
  EXPECT_TRUE(server->SetVidStream(1));
  EXPECT_EQ(server->GetMode(), Mode_Video_On);
  EXPECT_EQ(rec.Take(), Calls({"Video_On(6,1)"}));
  // A light while video runs: video off, the light, video on again.
  EXPECT_TRUE(server->SetLED(2009));
  EXPECT_EQ(rec.Take(), Calls({"Video_Off", "LED_Control(0)", "Video_On(6,1)"}));
  EXPECT_EQ(server->GetMode(), Mode_Video_On);
  server->HandleImageEvent();
  EXPECT_EQ(rec.Take(), Calls({"Config_DMA(6,0)"}));
  EXPECT_TRUE(server->SetVidStream(0));
  EXPECT_EQ(rec.Take(), Calls({"Video_Off"}));
  EXPECT_FALSE(server->SetVidStream(3));
  EXPECT_FALSE(server->SetVidStream(4096));
  EXPECT_TRUE(rec.Take().empty());
  // In order: 3 for video on, 0 and 3 for the stop and restart around the light, 3 for the frame,
  // 0 for video off. The two refused stream values add nothing.
  EXPECT_EQ(states.Take(), States({3, 0, 3, 3, 0}));
  // Code 87 is not this line's; 88 does nothing either.
  server->modeLog.clear();
  Instruct(87, 0);
  Instruct(88, 0);
  // 84 is the light instruction, but 2008 is one of the codes SetLED refuses, so no LED call
  // follows.
  Instruct(84, 2008);
  EXPECT_TRUE(server->modeLog.empty());
  EXPECT_TRUE(rec.Take().empty());
  // The upper half of the word holds 4 and the lower half 84. The light still switches, so the
  // instruction code is taken from the lower half alone.
  Instruct(84 | (4 << 16), 2010);
  EXPECT_EQ(rec.Take(), Calls({"LED_Control(1)"}));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(server->Close());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nQuenbyImageServerCntThread Closed.");
}

TEST_F(QuenbyServerTest, EntryActions) {
  const unsigned char t[4] = {1, 2, 3, 4};
  // Stores a four-byte probe so that clearing it is visible: entering presence detection must
  // bring the size down to 0.
  data.SetProbeTemplate(t, 4);
  testing::internal::CaptureStdout();
  server->ChangeMode(Mode_PD);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n\n\nPD Started\n------------------\n");
  EXPECT_EQ(data.GetProbeTemplateSize(), 0u);
  EXPECT_EQ(rec.Take(), Calls({"Acquire(6,1)"}));
  EXPECT_EQ(states.Take(), States({4}));
  server->ChangeMode(Mode_Acq_Frame_1);
  EXPECT_EQ(rec.Take(), Calls({"SnapShot(1)"}));
  EXPECT_EQ(states.Take(), States({5}));
  server->ChangeMode(Mode_Acq_Frame_2);
  EXPECT_EQ(rec.Take(), Calls({"LED_Control(1)", "Config_DMA(2,1)"}));
  EXPECT_TRUE(states.Take().empty());
  // The scripted 0 makes processing end at once. The change to idle happens inside the same
  // ChangeMode call, which is why two LED calls and the states 6 and 0 come from one line.
  server->results = {0};
  server->ChangeMode(Mode_Processing);
  EXPECT_EQ(rec.Take(), Calls({"LED_Control(4)", "LED_Control(4)"}));  // processing, then idle
  EXPECT_EQ(states.Take(), States({6, 0}));
  server->ChangeMode(Mode_Finger_Lift);
  EXPECT_EQ(rec.Take(), Calls({"Acquire(6,13)"}));
  EXPECT_EQ(states.Take(), States({11}));
  server->ChangeMode(Mode_Barcode);
  EXPECT_EQ(rec.Take(), Calls({"User_Green(1)", "SnapShot(1)"}));
  EXPECT_EQ(states.Take(), States({5}));
  server->ChangeMode(Mode_Cancelled);
  server->ChangeMode(Mode_Timeout);
  server->ChangeMode(Mode_Latent_Detected);
  EXPECT_EQ(rec.Take(), Calls({"LED_Control(4)", "LED_Control(4)", "LED_Control(4)"}));
  EXPECT_EQ(states.Take(), States({7, 8, 9}));
  // Frames 3 to 5, 15 and 16: the mode and the clock only, and their frames are ignored.
  for (uint32_t m : {4u, 5u, 14u, 15u, 16u, 18u}) {
    // Moves the clock before each change, so modeStart can equal the present time only if this
    // very change stamped it.
    provider.now += 10;
    server->ChangeMode(static_cast<Acquisition_State>(m));
    EXPECT_EQ(server->GetMode(), m);
    EXPECT_EQ(server->modeStart, provider.now);
    EXPECT_EQ(server->HandleImageEvent(), m);
  }
  EXPECT_TRUE(rec.Take().empty());
  EXPECT_TRUE(states.Take().empty());
}

TEST_F(QuenbyServerTest, PresenceDetection) {
  // Argument 1 starts a capture in presence detection. Its own calls and states are dropped so
  // that the lists below begin with the first frame.
  server->ArmTrigger(1);
  rec.Take();
  states.Take();
  // A still print: the first frame becomes the reference, the fourth passes stability.
  for (int i = 0; i < 3; ++i) {
    PresenceFrame(i);
    server->HandleImageEvent();
    EXPECT_EQ(server->GetMode(), Mode_PD) << i;
  }
  EXPECT_EQ(QuenbyImageServerCntThread::PDCnt(), 3);
  EXPECT_NE(QuenbyImageServerCntThread::LastMMetric(), -1);
  EXPECT_EQ(std::memcmp(Img(1), Img(6), kW * kH), 0);  // the reference is the last kept frame
  // Stability needs three metrics, each from a pair of frames: 0-1, 1-2 and 2-3. The fourth frame
  // supplies the last of them.
  PresenceFrame(3);
  server->HandleImageEvent();
  EXPECT_EQ(server->GetMode(), Mode_Acq_Frame_1);
  // Three frames are requested again with no skip. The fourth is not, because the snapshot for
  // frame 1 takes its place.
  EXPECT_EQ(rec.Take(), Calls({"Config_DMA(6,0)", "Config_DMA(6,0)", "Config_DMA(6,0)", "SnapShot(1)"}));
  // One 4 for each of the four presence frames, then the 5 from entering frame 1.
  EXPECT_EQ(states.Take(), States({4, 4, 4, 4, 5}));
  EXPECT_EQ(QuenbyImageServerCntThread::PDCnt(), 0);
  EXPECT_EQ(provider.log.images, std::vector<uint32_t>({6, 6, 6, 6}));

  // No finger: the statics start again and the camera skips one frame.
  server->ArmTrigger(1);
  PresenceFrame(0);
  server->HandleImageEvent();
  PresenceFrame(1);
  server->HandleImageEvent();
  rec.Take();
  PresenceFrame(2, msim::quenby_presence::Scene::Empty);
  server->HandleImageEvent();
  EXPECT_EQ(QuenbyImageServerCntThread::PDCnt(), 0);
  EXPECT_EQ(QuenbyImageServerCntThread::LastMMetric(), -1);
  EXPECT_EQ(QuenbyImageServerCntThread::PrevLastMMetric(), -1);
  EXPECT_EQ(rec.Take(), Calls({"Config_DMA(6,1)"}));
  EXPECT_EQ(server->GetMode(), Mode_PD);

  // The host's override: the first frame, empty or not, starts frame 1.
  data.GetCMD()->Override_Trigger = 1;
  // Slot 6 still holds the empty frame that was turned down above, so the override alone explains
  // the change of mode.
  server->HandleImageEvent();
  EXPECT_EQ(server->GetMode(), Mode_Acq_Frame_1);
}

TEST_F(QuenbyServerTest, MovingFingerWaitsUntilItRests) {
  server->ArmTrigger(1);
  // Rows of shift for each frame. The steps shrink from 12 to 4 and then to 0, so frames 5 and
  // later lie in the same place and differ just by their noise.
  const int offsets[] = {40, 28, 18, 10, 4, 0, 0, 0, 0, 0, 0};
  int started = -1;
  // Stops at the first frame that starts a capture. If none does, started stays -1 and the
  // comparison below fails.
  for (int i = 0; i < 11 && started < 0; ++i) {
    msim::quenby_presence::Options o;
    o.shiftRows = offsets[i];
    std::vector<unsigned char> f;
    ASSERT_TRUE(msim::quenby_presence::MakePresenceFrame("fvc2002_db1_b/101_1.tif", o, i, &f));
    std::memcpy(Img(6), f.data(), f.size());
    server->HandleImageEvent();
    if (server->GetMode() == Mode_Acq_Frame_1) started = i;
  }
  // At rest from frame 5: the metrics 5-6, 6-7 and 7-8 are the first three that agree.
  EXPECT_EQ(started, 8);
}

TEST_F(QuenbyServerTest, PresenceTimeOut) {
  // The limit is in seconds and the clock in milliseconds: after exactly 5000 ms the server still
  // waits, and at 5001 ms it gives up.
  data.GetCMD()->TimeOut = 5;
  server->ArmTrigger(1);
  // An empty scene keeps presence from starting a capture before the time runs out.
  PresenceFrame(0, msim::quenby_presence::Scene::Empty);
  provider.now += 5000;
  server->HandleImageEvent();
  EXPECT_EQ(server->GetMode(), Mode_PD);
  provider.now += 1;
  server->HandleImageEvent();
  EXPECT_EQ(server->GetMode(), Mode_Timeout);
}

TEST_F(QuenbyServerTest, FrameConvergence) {
  server->ChangeMode(Mode_Acq_Frame_1);
  rec.Take();
  Exposure(1, 50);  // too dark
  testing::internal::CaptureStdout();
  // Each dark frame makes the server turn on automatic exposure with 32 and ask for slot 1 again,
  // without leaving the mode.
  Events(9);
  EXPECT_EQ(server->GetMode(), Mode_Acq_Frame_1);
  Calls nine;
  for (int i = 0; i < 9; ++i) nine.insert(nine.end(), {"EnableAECAGC(1,32,0)", "Config_DMA(1,0)"});
  EXPECT_EQ(rec.Take(), nine);
  server->HandleImageEvent();  // the tenth is taken as it is
  const std::string out = testing::internal::GetCapturedStdout();
  // The console text has a newline in front and the log entry has none. Count compares whole
  // texts, so the two checks need different strings.
  EXPECT_NE(out.find("\n*** FRAME 1 CONVERGENCE TIMEOUT OCCURED"), std::string::npos);
  EXPECT_EQ(provider.log.Count("*** FRAME 1 CONVERGENCE TIMEOUT OCCURED", QNLoggerWarning), 1);
  EXPECT_EQ(server->GetMode(), Mode_Acq_Frame_2);
  EXPECT_EQ(data.GetInterfaceConfiguration()->State1_Exposure, 300);
  EXPECT_EQ(data.GetInterfaceConfiguration()->State1_Dark_Exposure, 20);
  EXPECT_EQ(rec.Take(), Calls({"LED_Control(1)", "Config_DMA(2,1)"}));

  // Frame 2 agrees with frame 1: automatic exposure at 4 and its exposures kept.
  Exposure(1, 150);
  // Both slots are written just before the frame 2 event, because the comparison reads them then.
  // Levels 150 and 140 are close enough to pass.
  Exposure(2, 140);
  // New camera readings, different from the 300 and 20 stored for frame 1, show that frame 2's
  // exposures are read afresh.
  board.camera.exposure = 310;
  board.camera.second = 21;
  server->results = {0};
  server->HandleImageEvent();
  EXPECT_EQ(rec.Take(), Calls({"EnableAECAGC(1,4,0)", "LED_Control(4)", "LED_Control(4)"}));
  EXPECT_EQ(data.GetInterfaceConfiguration()->State2_Exposure, 310);
  EXPECT_EQ(data.GetInterfaceConfiguration()->State2_Dark_Exposure, 21);
  EXPECT_EQ(server->GetMode(), Mode_Idle);
}

TEST_F(QuenbyServerTest, BrightnessComparisonRetakesFrame1Once) {
  // Enters frame 2 directly, so the test itself must supply the frame 1 image in slot 1.
  server->ChangeMode(Mode_Acq_Frame_2);
  Exposure(1, 200);
  Exposure(2, 100);  // BDiff 33
  rec.Take();
  states.Take();
  const uint32_t started = server->modeStart;
  // Moves the clock so that a fresh stamp on modeStart would differ from the saved one.
  provider.now += 50;
  server->HandleImageEvent();
  EXPECT_EQ(server->GetMode(), Mode_Acq_Frame_1);
  EXPECT_EQ(server->modeStart, started);  // set directly: no entry action, no report
  EXPECT_EQ(rec.Take(), Calls({"SnapShot(1)"}));
  EXPECT_EQ(states.Take(), States({5}));  // the frame's own report only
  EXPECT_TRUE(QuenbyImageServerCntThread::Retry());
  // Level 200 is bright enough to be accepted at once, unlike the 50 in the convergence test, so
  // one event leads back to frame 2.
  server->HandleImageEvent();  // frame 1 again
  EXPECT_EQ(server->GetMode(), Mode_Acq_Frame_2);
  rec.Take();
  server->results = {0};
  // The slots still hold 200 and 100, which failed before. The comparison passes now because Retry
  // is set, and this limits the retakes to one.
  server->HandleImageEvent();  // the second comparison passes whatever it finds
  EXPECT_EQ(server->modeLog.back(), Mode_Idle);
  EXPECT_FALSE(QuenbyImageServerCntThread::Retry());

  // Cancelled after a failed comparison: the next capture's comparison is checked.
  server->ChangeMode(Mode_Acq_Frame_2);
  // Retry was cleared by the completed capture, so the same two levels fail again and set it once
  // more.
  server->HandleImageEvent();
  EXPECT_TRUE(QuenbyImageServerCntThread::Retry());
  // 0 ends the running capture and 1 starts a new one. Without clearing Retry at that point, the
  // new capture's first comparison would pass unchecked.
  server->ArmTrigger(0);
  server->ArmTrigger(1);
  EXPECT_FALSE(QuenbyImageServerCntThread::Retry());
  Exposure(1, 200);  // the new capture cleared the frames
  Exposure(2, 100);
  server->ChangeMode(Mode_Acq_Frame_2);
  server->HandleImageEvent();
  EXPECT_EQ(server->GetMode(), Mode_Acq_Frame_1);
}

TEST_F(QuenbyServerTest, ProcessingResults) {
  // Results 0 to 4 and 9 end in idle, 5 in the latent mode. Result 7 changes nothing further, so
  // the server stays in processing and reports 6 alone.
  const struct { int result; uint32_t mode; States reported; } cases[] = {
      {0, Mode_Idle, {6, 0}}, {1, Mode_Idle, {6, 0}}, {2, Mode_Idle, {6, 0}}, {3, Mode_Idle, {6, 0}},
      {4, Mode_Idle, {6, 0}}, {9, Mode_Idle, {6, 0}}, {5, Mode_Latent_Detected, {6, 9}},
      {7, Mode_Processing, {6}}};
  for (const auto& k : cases) {
    server->results = {k.result};
    server->ChangeMode(Mode_Processing);
    EXPECT_EQ(server->GetMode(), k.mode) << k.result;
    EXPECT_EQ(states.Take(), k.reported) << k.result;
  }
  // The mask fails: an image error, and the server stands idle with that state.
  glue->maskResult = 0;
  // The scripted results are used up, so this runs the real processing, which meets the failing
  // mask. State 20 takes the place of the 0 that idle reports otherwise.
  server->ChangeMode(Mode_Processing);
  EXPECT_EQ(server->GetMode(), Mode_Idle);
  EXPECT_EQ(states.Take(), States({6, 20}));
  EXPECT_EQ(app.GetAppState(), static_cast<ApplicationState>(20));
  // The test clock has not moved, so a value of at least 5 ms must come from real time.
  EXPECT_GE(data.GetDiag()->Processing_Time_MS, RecProc::kMaskWorkMs);
  rec.Take();
  server->HandleImageEvent();  // idle: frames are ignored
  EXPECT_TRUE(rec.Take().empty());
}

TEST_F(QuenbyServerTest, ProcessingSteps) {
  data.GetDiag()->Scale_Correct_Time_MS = 11;  // written by no code of this line: logged as found
  // Acquisition time runs from entering frame 1 to entering processing: 5060 - 5000 = 60 ms.
  provider.now = 5000;
  server->ChangeMode(Mode_Acq_Frame_1);
  provider.now = 5060;
  server->ChangeMode(Mode_Processing);
  EXPECT_EQ(glue->calls, Calls({"CreateMask(210)", "IsLatent", "ScaleAndCorrectImages", "CreateScaledMask",
                                "PreProcess(2,1)", "ExtractTemplate"}));
  EXPECT_EQ(server->GetMode(), Mode_Idle);
  EXPECT_EQ(data.GetDiag()->Acquisition_Time_MS, 60);
  // Real time varies from run to run, so the expected log text is built from the value the server
  // stored.
  const uint32_t processing = data.GetDiag()->Processing_Time_MS;
  EXPECT_GE(processing, RecProc::kMaskWorkMs);
  EXPECT_EQ(provider.log.Count("ScaleAndCorrectImages took 11 ms", QNLoggerDebug), 1);
  EXPECT_EQ(provider.log.Count("Processing Complete " + std::to_string(processing) + " ms", QNLoggerInfo), 1);
  int32_t score = 0;
  ASSERT_TRUE(data.GetCapturedSpoofScore(CAPTURE_IMAGE, score));
  EXPECT_EQ(score, 42);
  EXPECT_EQ(data.LastSpoofScore(), 42);
  std::vector<unsigned char> t(2048);
  // Size goes in as the room in the buffer and comes back as the template's length, 100.
  uint32_t size = 2048;
  ASSERT_TRUE(data.GetCapturedTemplateData(CAPTURE_IMAGE, t.data(), size));
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(std::memcmp(t.data(), "FMR\0", 4), 0);

  // A latent print stops before the correction; without latent detection it is not asked.
  const struct { int latent; uint8_t detection; uint16_t preProc, extractor; int pre, extract; Calls calls; } cases[] = {
      {1, 1, 1, 1, 1, 1, {"CreateMask(210)", "IsLatent"}},
      {1, 0, 0, 1, 1, 1, {"CreateMask(210)", "ScaleAndCorrectImages", "CreateScaledMask"}},
      {0, 1, 1, 0, 1, 1, {"CreateMask(210)", "IsLatent", "ScaleAndCorrectImages", "CreateScaledMask", "PreProcess(2,1)"}},
      {0, 1, 1, 1, 0, 1, {"CreateMask(210)", "IsLatent", "ScaleAndCorrectImages", "CreateScaledMask", "PreProcess(2,1)"}},
  };
  // After the latent case, the second turns off detection and preprocessing and ends at the scaled
  // mask. The third turns off the extractor. In the fourth PreProcess fails, so extraction is not
  // reached although it is selected.
  for (const auto& k : cases) {
    glue->calls.clear();
    glue->latent = k.latent;
    data.LatentDetection() = k.detection;
    data.GetCMD()->Select_PreProc = k.preProc;
    data.GetCMD()->Select_Extractor = k.extractor;
    glue->preResult = k.pre;
    server->ChangeMode(Mode_Processing);
    EXPECT_EQ(glue->calls, k.calls);
  }
  EXPECT_EQ(server->GetMode(), Mode_Idle);  // PreProcess failing: result 1
}

TEST_F(QuenbyServerTest, FingerLiftBarcodeAndMatch) {
  // Argument 4 starts finger lift. A frame with the finger still there reports 12 and an empty one
  // 18, and both are followed by a request without a skip.
  server->ArmTrigger(4);
  states.Take();
  rec.Take();
  PresenceFrame(0);
  server->HandleImageEvent();
  PresenceFrame(1, msim::quenby_presence::Scene::Empty);
  server->HandleImageEvent();
  EXPECT_EQ(states.Take(), States({12, 18}));
  EXPECT_EQ(rec.Take(), Calls({"Config_DMA(6,0)", "Config_DMA(6,0)"}));
  server->ArmTrigger(0);  // ends finger lift without a cancel
  EXPECT_EQ(server->GetMode(), Mode_Idle);
  // State 0 by itself: a cancel would have reported 7.
  EXPECT_EQ(states.Take(), States({0}));

  // Barcode mode: nothing is ever found; TimeOut 0 never ends it.
  data.GetCMD()->TimeOut = 0;
  server->ArmTrigger(5);
  rec.Take();
  states.Take();
  // A recognisable value in slot 1, so the check on slot 6 below shows that the server copies the
  // barcode frame there.
  std::memset(Img(1), 77, kW * kH);
  testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) {
    // Far more time than the limits used elsewhere in these tests, so staying in barcode mode is
    // due to the 0.
    provider.now += 100000;
    server->HandleImageEvent();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            std::string("\nHandleBarcode - START\nHandleBarcode - Try to Detect the Barcode\n NO Barcode Detected - skip = 5"
                "\nHandleBarcode - START\nHandleBarcode - Try to Detect the Barcode\n NO Barcode Detected - skip = 5"
                "\nHandleBarcode - START\nHandleBarcode - Try to Detect the Barcode\n NO Barcode Detected - skip = 5"));
  EXPECT_EQ(rec.Take(), Calls({"Config_DMA(1,5)", "Config_DMA(1,5)", "Config_DMA(1,5)"}));
  EXPECT_EQ(states.Take(), States({4, 4, 4}));
  EXPECT_EQ(Img(6)[1000], 77);
  EXPECT_EQ(server->GetMode(), Mode_Barcode);
  // As with presence, the limit is passed only beyond the full time: 3000 ms stays, 3001 ms ends.
  // Arming again restarts the measurement.
  data.GetCMD()->TimeOut = 3;
  server->ArmTrigger(5);
  provider.now += 3000;
  testing::internal::CaptureStdout();
  server->HandleImageEvent();
  EXPECT_EQ(server->GetMode(), Mode_Barcode);
  provider.now += 1;
  server->HandleImageEvent();
  // Ends the capture so the output does not reach the console; the text was checked above.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(server->GetMode(), Mode_Timeout);

  // Match: the score stored, the sizes handed on, idle after.
  const unsigned char t[8] = {'F', 'M', 'R', 0, 1, 2, 3, 4};
  data.SetProbeTemplate(t, 8);
  // Six bytes against the probe's eight, so that swapped sizes would show in "Match(8,6)".
  data.SetGalleryTemplate(t, 6);
  states.Take();
  Instruct(4, 0);
  EXPECT_EQ(data.LastMatchScore(), 777u);
  EXPECT_EQ(glue->calls.back(), "Match(8,6)");
  EXPECT_EQ(server->GetMode(), Mode_Idle);
  EXPECT_EQ(states.Take(), States({6, 0}));
  // A value other than 777, so a score stored despite the failed match would be noticed.
  data.LastMatchScore() = 5;
  glue->matchResult = 0;
  Instruct(4, 0);
  EXPECT_EQ(data.LastMatchScore(), 5u);
}

TEST_F(QuenbyServerTest, ReissueOnlyIntoOwnBuffers) {
  // Builds a message whose payload is the buffer's address itself, not its contents. The eight
  // bytes copied assume 64-bit pointers.
  auto message = [](void* buffer) {
    auto* m = new ThreadMessage{};
    m->payload = new unsigned char[8];
    std::memcpy(m->payload, &buffer, 8);
    m->payloadSize = 8;
    return std::unique_ptr<ThreadMessage>(m);
  };
  // Memory on the test's stack that belongs to no image slot. Its request must be refused without
  // reaching the camera, so the recorder shows one call for two requests.
  unsigned char other[16];
  auto mine = message(Img(6));
  auto foreign = message(other);
  EXPECT_TRUE(server->ReissueRequest(mine.get()));
  EXPECT_FALSE(server->ReissueRequest(foreign.get()));
  EXPECT_EQ(rec.Take(), Calls({"Config_DMA(6,0)"}));
  // The unique_ptr deletes the message alone, so the payload is freed here while the message still
  // exists.
  delete[] mine->payload;
  delete[] foreign->payload;
}

TEST_F(QuenbyServerTest, SleepAcqPacesTo75ms) {
  // A stamp of 0 comes back as 1000. The second call passes no stamp at all, which must be
  // accepted with the same answer.
  int stamp = 0;
  EXPECT_EQ(server->SleepAcq(&stamp, false), 1);
  EXPECT_EQ(stamp, 1000);
  EXPECT_EQ(server->SleepAcq(nullptr, false), 1);
}

}  // namespace

}  // namespace READER_UNITY_ID
