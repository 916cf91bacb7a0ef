// The SA image servers' state machine and callbacks on the recording stream board: start-up,
// board events and their messages, the cancel lock, frame delivery, the end-of-sequence wait,
// processing and matching results, and the frame work after a sequence.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/tests/imageservers/sa_server_fixture.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

using namespace satest;

class TestServer : public QuenbySAImageServerCntThread {
 public:
  using QuenbySAImageServerCntThread::QuenbySAImageServerCntThread;
  // The thread calls this class's handler: it ends before this part goes.
  ~TestServer() override { StopThread(); }
  std::vector<int> qualify;  // scripted processing results, in turn; empty runs the real one
  int HandleProcessQualify() override {
    if (qualify.empty()) return QuenbySAImageServerCntThread::HandleProcessQualify();
    const int r = qualify.front();
    qualify.erase(qualify.begin());
    return r;
  }
};

class SAServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IThreadObserver::SetThreadObserver(nullptr);  // posts go to the server's own queue
    ASSERT_TRUE(data.Initialize(&config));
    app.Subscribe(&states);
    board.eeprom.SA_Cal.Gain_Codes[0] = 0x11;
    board.eeprom.SA_Cal.Gain_Codes[1] = 0x22;
    board.eeprom.SA_Cal.Gain_Codes[2] = 0x33;
    server = std::make_unique<TestServer>(&instance, &clock);
    proc = new FakeProc(rec);
    server->proc = proc;
    ASSERT_TRUE(server->Initialize());
    Reset();
  }
  void TearDown() override {
    server.reset();
    app.Unsubscribe(&states);
  }
  void Reset() {
    rec.Take();
    states.Take();
    std::lock_guard<std::mutex> lk(clock.log.m);
    clock.log.lines.clear();
  }
  void Instruct(uint32_t code, uint64_t arg) {
    std::vector<unsigned char> p(16, 0);
    std::memcpy(p.data(), &code, 4);
    std::memcpy(p.data() + 8, &arg, 8);
    server->HandleInstruction(p.data(), 16);
  }
  // Queued messages, taken off the queue.
  std::vector<std::vector<unsigned char>> Posted(uint32_t type = kSensorCallbackMsg) {
    std::vector<std::vector<unsigned char>> out;
    while (ThreadMessage* m = server->PopMessage()) {
      EXPECT_EQ(m->type, type);
      out.emplace_back(m->payload, m->payload + m->payloadSize);
      BaseThread::FreeMessage(m);
    }
    return out;
  }
  // Runs the queued callback messages as the server's thread would.
  void Drain() {
    for (auto& p : Posted()) {
      uint32_t s = 0;
      std::memcpy(&s, p.data() + 8, 4);
      server->HandleBSPcbEvent(static_cast<Acquisition_State>(s));
    }
  }
  // The board's frames of a whole sequence: presence steps binned, the rest full size.
  void FillTable(unsigned char level = 100, unsigned char dark = 20) {
    board.table.frames.clear();
    for (uint8_t s = 0; s < 14; ++s) {
      const bool binned = s < 5;
      auto f = std::make_unique<Frame>(binned ? 264 : 528, binned ? 208 : 416, s, 0);
      std::fill(f->pixels.begin(), f->pixels.end(), s == 10 ? dark : level);
      board.table.frames.push_back(std::move(f));
    }
  }
  // Feeds the four presence planes; the result of the last.
  bool FeedPresence(std::atomic<int>* gone = nullptr) {
    bool r = false;
    for (uint8_t s = 0; s < 4; ++s) r = server->cbImageReadySink(new Frame(264, 208, s, s % 2 ? 4 : 3, gone), nullptr);
    return r;
  }
  int Logged(const std::string& t) { return clock.log.CountContaining(t); }

  QuenbySAConfiguration config;
  DataMgr data;
  Clock clock;
  AppStateObserver app{&clock};
  Recorder rec;
  RecStreamBSP board{rec};
  Instance instance{&clock, &data, &app, &board};
  StateLog states;
  std::unique_ptr<TestServer> server;
  FakeProc* proc = nullptr;
};

using V = std::vector<uint32_t>;
using S = std::vector<std::string>;

TEST_F(SAServerTest, ConstructionAndInitialize) {
  TestServer fresh(&instance, &clock);
  EXPECT_EQ(fresh.mode.load(), 99u);
  // Words 0 at 310 and 314 go as the nominal -2 and 1505; the model version is 9.
  FakeProc* p = new FakeProc(rec);
  fresh.proc = p;
  ASSERT_TRUE(fresh.Initialize());
  EXPECT_EQ(rec.Take(), (S{"Init(2,280,352,-2,1505)", "SetAcqTable"}));
  EXPECT_EQ(data.GetInterfaceConfiguration()->Spoof_Rev, 9);
  ASSERT_EQ(board.uploaded.size(), 14u);
  const uint16_t gains[14] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x33, 0x33, 0x22, 0x22, 0};
  for (size_t i = 0; i < 14; ++i) EXPECT_EQ(board.uploaded[i].Gain, gains[i]) << i;
  // Set words are passed as they are; a failing upload gives 0 with its log.
  board.eeprom.Device_Settings[8] = static_cast<uint16_t>(-5);
  board.eeprom.Device_Settings[10] = 1400;
  board.uploadResult = 1;
  TestServer second(&instance, &clock);
  second.proc = new FakeProc(rec);
  EXPECT_FALSE(second.Initialize());
  EXPECT_EQ(rec.Take(), (S{"Init(2,280,352,-5,1400)", "SetAcqTable"}));
  EXPECT_EQ(clock.log.Count("Initialize:: Unable to upload Acq table.", QNLoggerError), 1);
  // A failing processing object stops the start before the upload.
  TestServer third(&instance, &clock);
  auto* failing = new FakeProc(rec);
  failing->initResult = 0;
  third.proc = failing;
  EXPECT_FALSE(third.Initialize());
  // The Tellis SA server reads nothing.
  TellisSAImageServerCntThread tellis(&instance, &clock);
  rec.Take();
  EXPECT_TRUE(tellis.Initialize());
  EXPECT_TRUE(rec.Take().empty());
  EXPECT_EQ(tellis.proc, nullptr);
}

TEST_F(SAServerTest, BoardEvents) {
  EXPECT_TRUE(server->cbEventOccured(20, nullptr));
  EXPECT_EQ(states.Take(), V{5});
  auto posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  const std::vector<unsigned char> bytes = {0x14, 0, 4, 0, 0, 0, 0, 0, 0x12, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(posted[0], bytes);
  server->cbEventOccured(17, nullptr);
  EXPECT_EQ(states.Take(), V{4});
  server->cbEventOccured(19, nullptr);
  EXPECT_EQ(states.Take(), V{17});
  server->cbEventOccured(18, nullptr);
  server->cbEventOccured(29, nullptr);
  EXPECT_TRUE(states.Take().empty());
  EXPECT_TRUE(Posted().empty());
  for (unsigned short e : {13, 24, 30, 31, 128}) {
    EXPECT_TRUE(server->cbEventOccured(e, nullptr));
    EXPECT_EQ(Logged("cbEventOccured:: CB event err " + std::to_string(e)), 1);
    Drain();
    EXPECT_EQ(server->GetMode(), Mode_BSP_Error);
    EXPECT_EQ(states.Take(), V{19});
    EXPECT_EQ(data.GetStatus().Board_Error_Flags & kBoardErrorFlag, kBoardErrorFlag);
    EXPECT_EQ(rec.Take(), S{"SetLED(4)"});
  }
  for (unsigned short e : {0, 21, 127, 65535}) {
    EXPECT_TRUE(server->cbEventOccured(e, nullptr));
    EXPECT_EQ(Logged("cbEventOccured:: SIA event " + std::to_string(e)), 1);
  }
  EXPECT_TRUE(Posted().empty());
  EXPECT_TRUE(states.Take().empty());
  // The Tellis SA line reports event 19 as acquiring.
  TellisSAImageServerCntThread tellis(&instance, &clock);
  tellis.Initialize();
  tellis.cbEventOccured(19, nullptr);
  EXPECT_EQ(states.Take(), V{5});
}

TEST_F(SAServerTest, CancelHoldsTheCallbackLock) {
  // An event during the cancel is dropped, one after it acted on.
  bool answered = false;
  board.duringCancel = [&] { answered = server->cbEventOccured(20, nullptr); };
  // Queued before the cancel: an instruction survives, a callback message goes.
  auto* m = new ThreadMessage;
  m->type = kInstructionMsg;
  ASSERT_TRUE(server->QueueMessage(m));
  server->CreateAndPostImgSrvMessage(20, Mode_SA_Triggered);
  EXPECT_TRUE(server->CancelSA());
  EXPECT_TRUE(answered);
  EXPECT_EQ(Posted(kInstructionMsg).size(), 1u);
  states.Take();
  board.duringCancel = nullptr;
  server->cbEventOccured(20, nullptr);
  EXPECT_EQ(Posted().size(), 1u);
  // A failed cancel reports 19 in place of the mode's state and marks the board.
  board.cancelResult = 3;
  for (Acquisition_State s : {Mode_Cancelled, Mode_Timeout, Mode_Idle}) {
    states.Take();
    server->ChangeMode(s);
    EXPECT_EQ(states.Take(), V{19});
    EXPECT_NE(data.GetStatus().Board_Error_Flags & kBoardErrorFlag, 0);
  }
  board.cancelResult = 0;
  const std::pair<Acquisition_State, uint32_t> ok[] = {{Mode_Cancelled, 7}, {Mode_Timeout, 8}, {Mode_Idle, 0}};
  for (auto& c : ok) {
    server->ChangeMode(c.first);
    EXPECT_EQ(states.Take(), V{c.second});
  }
}

TEST_F(SAServerTest, FrameDelivery) {
  std::atomic<int> gone{0};
  server->ChangeMode(Mode_SA_Triggered);
  Reset();
  // Without a placement block the finger is not placed: the board goes on presenting.
  EXPECT_FALSE(FeedPresence(&gone));
  EXPECT_TRUE(states.Take().empty());
  // With the override a complete stack passes.
  data.GetCMD()->Override_Trigger = 1;
  server->sia.Invalidate_PD_Stack();  // as a new sequence starts
  EXPECT_TRUE(FeedPresence(&gone));
  EXPECT_EQ(states.Take(), V{5});
  // Finger lift: not placed reports 18, and the board is told to go on.
  server->ChangeMode(Mode_Finger_Lift);
  states.Take();
  EXPECT_FALSE(FeedPresence(&gone));
  EXPECT_EQ(states.Take(), V{18});
  // Barcode only records mode and clock.
  rec.Take();
  clock.now += 5;
  server->ChangeMode(Mode_Barcode);
  EXPECT_EQ(server->modeStart.load(), clock.now.load());
  EXPECT_TRUE(rec.Take().empty());
  EXPECT_TRUE(states.Take().empty());
  EXPECT_TRUE(FeedPresence(&gone));  // frames still run the check
  states.Take();
  // Past TimeOut x 1000 ms a frame posts the time-out and is deleted unstored.
  data.GetCMD()->TimeOut = 2;
  clock.now += 2001;
  EXPECT_FALSE(server->cbImageReadySink(new Frame(264, 208, 0, 3, &gone), nullptr));
  auto posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0][8], Mode_Timeout);
  EXPECT_EQ(posted[0][0], 0);
  // A bad frame is logged and dropped; a null frame too.
  data.GetCMD()->TimeOut = 0;
  EXPECT_FALSE(server->cbImageReadySink(new Frame(7, 3, 0, 3, &gone), nullptr));
  EXPECT_FALSE(server->cbImageReadySink(nullptr, nullptr));
  EXPECT_EQ(clock.log.Count("cbImageReadySink:: Set_SA_Image returned false .", QNLoggerError), 2);
  EXPECT_EQ(gone.load(), 4 * 4 + 2);
  // The Tellis SA server ignores frames but still frees them.
  TellisSAImageServerCntThread tellis(&instance, &clock);
  EXPECT_FALSE(tellis.cbImageReadySink(new Frame(264, 208, 0, 3, &gone), nullptr));
  EXPECT_EQ(gone.load(), 19);
}

TEST_F(SAServerTest, InstructionsAndLights) {
  EXPECT_FALSE(server->SetLED(2008));
  EXPECT_FALSE(server->SetLED(1999));
  EXPECT_FALSE(server->SetLED(2011));
  EXPECT_TRUE(rec.Take().empty());
  EXPECT_TRUE(server->SetLED(2010));
  EXPECT_EQ(rec.Take(), S{"SetLED(1)"});
  EXPECT_EQ(clock.log.Count("SetLED: Setting LED to state: 1", QNLoggerInfo), 1);
  board.ledResult = 2;
  EXPECT_FALSE(server->SetLED(2000));
  EXPECT_EQ(rec.Take(), S{"SetLED(2)"});
  EXPECT_FALSE(server->SetVidStream(1));
  EXPECT_EQ(server->cbErrorOccured(-7), -7);
  // The board's texts at 0x600 + their level.
  static_cast<ISIACallback*>(server.get())->SendDebugString("board text", 4);
  EXPECT_EQ(clock.log.Count("board text", QNLoggerError), 1);
  TellisSAImageServerCntThread tellis(&instance, &clock);
  EXPECT_FALSE(tellis.SetLED(2010));
  EXPECT_TRUE(rec.Take().empty());
  // Code 87 is not an instruction of this line; short or null payloads change nothing.
  Instruct(87, 0);
  EXPECT_TRUE(server->HandleInstruction(nullptr, 16));
  unsigned char shortPayload[8] = {71, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_TRUE(server->HandleInstruction(shortPayload, 8));
  EXPECT_EQ(server->mode.load(), 99u);
  EXPECT_TRUE(rec.Take().empty());
  // Triggers.
  Instruct(71, 1);
  EXPECT_EQ(server->GetMode(), Mode_SA_Triggered);
  EXPECT_EQ(rec.Take(), S{"Capture"});
  EXPECT_EQ(states.Take(), V{4});
  Instruct(71, 0);
  EXPECT_EQ(server->GetMode(), Mode_Cancelled);
  Instruct(71, 4);
  EXPECT_EQ(server->GetMode(), Mode_Finger_Lift);
  Instruct(71, 0);
  EXPECT_EQ(server->GetMode(), Mode_Idle);
  Instruct(71, 3);
  EXPECT_EQ(server->GetMode(), Mode_Idle);
  // Code 0 with 18 runs the end of a sequence: the status wait, then PostSA.
  board.statuses = {11};
  Instruct(0, 18);
  EXPECT_EQ(board.reads.load(), 1u);
  EXPECT_EQ(Logged("*** PostSA FAILED"), 1);
}

TEST_F(SAServerTest, EndOfSequence) {
  server->ChangeMode(Mode_SA_Triggered);
  Reset();
  // Running statuses are waited on with a pause; done goes on to PostSA.
  board.statuses = {8, 8, 11};
  server->HandleBSPcbEvent(Mode_SA_Triggered);
  EXPECT_EQ(clock.sleeps.load(), 2u);
  EXPECT_EQ(Logged("PostSA:: PD  buffers have NULL pointers."), 1);
  EXPECT_EQ(Logged("*** PostSA FAILED"), 1);
  EXPECT_EQ(rec.Take(), S{"Capture"});  // started again
  EXPECT_EQ(server->GetMode(), Mode_SA_Triggered);
  // The board's failures end in the error mode.
  for (uint32_t s : {12u, 14u, 15u}) {
    server->ChangeMode(Mode_SA_Triggered);
    states.Take();
    board.statuses = {9, s};
    server->HandleBSPcbEvent(Mode_SA_Triggered);
    EXPECT_EQ(server->GetMode(), Mode_BSP_Error) << s;
    EXPECT_EQ(states.Take(), V{19});
  }
  // A status stuck at 9 ends after 5 s, in 1 ms pauses.
  server->ChangeMode(Mode_SA_Triggered);
  board.stuck = 9;
  clock.sleeps = 0;
  const uint32_t before = clock.now.load();
  server->HandleBSPcbEvent(Mode_SA_Triggered);
  EXPECT_EQ(server->GetMode(), Mode_BSP_Error);
  EXPECT_GE(clock.now.load() - before, 5000u);
  EXPECT_LE(clock.sleeps.load(), 5001u);
  board.stuck = 11;
  // A board that refuses to start leaves no "busy" behind.
  board.captureResult = 5;
  states.Take();
  Instruct(71, 1);
  EXPECT_EQ(clock.log.Count("StartSA:: BSP->Captured returned error.", QNLoggerError), 1);
  EXPECT_EQ(server->GetMode(), Mode_BSP_Error);
  EXPECT_EQ(states.Take(), (V{4, 19}));
  board.captureResult = 0;
  // The finger moved: the movement check fails and the sequence starts again.
  FillTable();
  std::mt19937 rng(5);
  for (auto& v : board.table.frames[6]->pixels) v = static_cast<unsigned char>(rng() % 200);
  for (auto& v : board.table.frames[12]->pixels) v = static_cast<unsigned char>(rng() % 200);
  server->ChangeMode(Mode_SA_Triggered);
  rec.Take();
  server->HandleBSPcbEvent(Mode_SA_Triggered);
  EXPECT_EQ(clock.log.Count("*** Movement metric failed", QNLoggerDebug), 1);
  EXPECT_EQ(rec.Take(), S{"Capture"});
  // With the override no movement check runs: straight to processing.
  data.GetCMD()->Override_Trigger = 1;
  proc->maskResult = 1;
  server->HandleBSPcbEvent(Mode_SA_Triggered);
  EXPECT_EQ(clock.log.Count("*** Movement metric failed", QNLoggerDebug), 1);
  EXPECT_EQ(server->GetMode(), Mode_Idle);
}

TEST_F(SAServerTest, ProcessingAndMatchResults) {
  const std::pair<int, V> cases[] = {{1, {6, 20}}, {2, {6, 20}}, {6, {6, 20}}, {4, {6, 21}}, {8, {6, 23}},
                                     {9, {6, 22}}, {3, {6, 9}},  {0, {6, 0}},  {7, {6}}};
  for (auto& c : cases) {
    server->qualify = {c.first};
    server->ChangeMode(Mode_Processing);
    EXPECT_EQ(states.Take(), c.second) << c.first;
    const Acquisition_State end = c.first == 0   ? Mode_Idle
                                  : c.first == 3 ? Mode_Latent_Detected
                                  : c.first == 7 ? Mode_Processing
                                                 : Mode_General_Error;
    EXPECT_EQ(server->GetMode(), end) << c.first;
  }
  // A match stores its score; a failed one keeps the previous and reports 21.
  data.LastMatchScore() = 5;
  Instruct(4, 0);
  EXPECT_EQ(states.Take(), (V{6, 0}));
  EXPECT_EQ(data.LastMatchScore(), 77u);
  EXPECT_EQ(server->GetMode(), Mode_General_Error);
  proc->matchResult = 0;
  data.LastMatchScore() = 5;
  EXPECT_EQ(server->HandleMatch(), 4);
  EXPECT_EQ(data.LastMatchScore(), 5u);
  server->PerformMatch();
  EXPECT_EQ(states.Take(), (V{6, 21}));
  // The Tellis SA line arms without starting anything, and cannot match.
  TellisSAImageServerCntThread tellis(&instance, &clock);
  tellis.Initialize();
  rec.Take();
  tellis.ArmTrigger(1);
  EXPECT_EQ(states.Take(), V{4});
  EXPECT_TRUE(rec.Take().empty());
  tellis.PerformMatch();
  EXPECT_EQ(states.Take(), (V{6, 21}));
}

TEST_F(SAServerTest, HandleProcessStages) {
  auto* cmd = data.GetCMD();
  cmd->Select_PreProc = 1;
  cmd->Select_Extractor = 1;
  cmd->Select_Spoof_Model = 3;
  EXPECT_EQ(server->HandleProcess(), 0);
  EXPECT_EQ(rec.Take(), (S{"CreateMask(210)", "ScaleAndCorrectImages", "CreateScaledMask",
                           "PreProcess(528,416,2,280,352,4,3,1000)", "ExtractTemplate"}));
  EXPECT_EQ(data.GetSpoofFeatureVectorsSize(), 855u);
  EXPECT_EQ(data.LastSpoofScore(), 1234);
  EXPECT_EQ(data.GetProbeTemplateSize(), 600u);
  // Pre-processing off: the old template and score stay.
  cmd->Select_PreProc = 0;
  data.LastSpoofScore() = 42;
  EXPECT_EQ(server->HandleProcess(), 0);
  EXPECT_EQ(data.GetProbeTemplateSize(), 600u);
  EXPECT_EQ(data.LastSpoofScore(), 42);
  // Extractor off: composite and score stored, template zeroed with size 0.
  cmd->Select_PreProc = 1;
  cmd->Select_Extractor = 0;
  EXPECT_EQ(server->HandleProcess(), 0);
  EXPECT_EQ(data.GetProbeTemplateSize(), 0u);
  uint32_t size = 0;
  const unsigned char* probe = data.GetProbeTemplate(&size);
  EXPECT_EQ(probe[0], 0);
  int32_t score = 0;
  EXPECT_TRUE(data.GetCapturedSpoofScore(CAPTURE_IMAGE, score));
  EXPECT_EQ(score, 1234);
  // The override takes the static mask and no spoof model.
  cmd->Override_Trigger = 1;
  rec.Take();
  EXPECT_EQ(server->HandleProcess(), 0);
  auto calls = rec.Take();
  EXPECT_EQ(calls.front(), "CreateStaticMask");
  EXPECT_EQ(calls[3], "PreProcess(528,416,2,280,352,4,0,1000)");
  cmd->Override_Trigger = 0;
  cmd->Select_Extractor = 1;
  // Failures by stage.
  proc->maskResult = 0;
  EXPECT_EQ(server->HandleProcess(), 6);
  proc->maskResult = 1;
  proc->preResult = 0;
  EXPECT_EQ(server->HandleProcess(), 1);
  proc->preResult = 1;
  proc->extractResult = 0;
  EXPECT_EQ(server->HandleProcess(), 2);
  proc->extractResult = 1;
  proc->extractSize = 4000;  // more than the store's slot
  EXPECT_EQ(server->HandleProcess(), 2);
  proc->extractSize = 600;
  data.GetInterfaceConfiguration()->Composite_Image_Size_Y += 1;  // the store refuses it
  EXPECT_EQ(server->HandleProcess(), 9);
  data.GetInterfaceConfiguration()->Composite_Image_Size_Y -= 1;
  // The qualifying wrapper stores the time the work took and logs it.
  rec.Take();
  EXPECT_EQ(server->HandleProcessQualify(), 0);
  const uint32_t processing = data.GetDiag()->Processing_Time_MS;
  EXPECT_EQ(clock.log.Count("Processing Complete " + std::to_string(processing) + " ms", QNLoggerInfo), 1);
}

TEST_F(SAServerTest, PostSA) {
  FillTable(100, 20);
  board.table.frames[0]->pixels[0] = 77;
  board.table.frames[0].reset();
  EXPECT_FALSE(server->PostSA());
  EXPECT_EQ(clock.log.Count("PostSA:: PD  buffers have NULL pointers.", QNLoggerError), 1);
  FillTable(100, 20);
  board.table.frames[0]->pixels[0] = 77;
  board.table.frames[10].reset();
  EXPECT_FALSE(server->PostSA());
  EXPECT_EQ(clock.log.Count("PostSA:: Native  buffers have NULL pointers.", QNLoggerError), 1);
  // A frame of the wrong size counts as missing.
  FillTable(100, 20);
  board.table.frames[6] = std::make_unique<Frame>(264, 208, 6, 0);
  EXPECT_FALSE(server->PostSA());
  EXPECT_EQ(clock.log.Count("PostSA:: Native  buffers have NULL pointers.", QNLoggerError), 2);
  board.noTable = true;
  EXPECT_FALSE(server->PostSA());
  EXPECT_FALSE(server->CheckMovementMetric());
  board.noTable = false;
  FillTable(100, 120);
  board.table.frames[0]->pixels[0] = 77;
  board.table.frames[8]->pixels[5] = 200;
  states.Take();
  EXPECT_TRUE(server->PostSA());
  EXPECT_EQ(states.Take(), V{5});
  unsigned char* pd = data.GetImage(static_cast<_K600_IMAGE_TYPE>(6));
  EXPECT_EQ(pd[0], 77);
  EXPECT_EQ(pd[2], 77);
  EXPECT_EQ(pd[2 * 528 + 2], 77);
  EXPECT_EQ(data.GetImage(static_cast<_K600_IMAGE_TYPE>(1))[0], 0);  // 100 - 120 clamps
  EXPECT_EQ(data.GetImage(static_cast<_K600_IMAGE_TYPE>(2))[5], 80);
  const auto* cfg = data.GetInterfaceConfiguration();
  EXPECT_EQ(cfg->State1_Exposure, 508);
  EXPECT_EQ(cfg->State2_Exposure, 508);
  EXPECT_EQ(cfg->State1_Dark_Exposure, 0x22);
  EXPECT_EQ(cfg->State2_Dark_Exposure, 0x33);
  // Identical step-6 and step-12 frames: no movement. Constant grids pass too.
  EXPECT_TRUE(server->CheckMovementMetric());
  board.table.frames[12].reset();
  EXPECT_FALSE(server->CheckMovementMetric());
}

TEST_F(SAServerTest, RunsOnItsThreadAndQuitCancels) {
  server->StartThread();
  ASSERT_TRUE(server->WaitThreadStarted(2000));
  server->cbEventOccured(20, nullptr);
  ASSERT_TRUE(testsupport::waitUntil([&] { return board.reads.load() >= 1; }, 5000));
  server.reset();
  auto calls = rec.Take();
  EXPECT_EQ(calls.back(), "CancelCapture");
}

TEST_F(SAServerTest, QuitCancelsUntilTheBoardHasEndedItsSequence) {
  // The board may still call back until it confirms its end: the quit asks again, and a
  // board that never confirms holds it only a bounded number of times.
  for (bool confirms : {true, false}) {
    SCOPED_TRACE(confirms);
    server = std::make_unique<TestServer>(&instance, &clock);
    server->proc = new FakeProc(rec);
    board.cancelResult = 6;
    int cancels = 0;
    board.duringCancel = [&] {
      if (++cancels == 3 && confirms) board.cancelResult = 0;
    };
    server->StartThread();
    ASSERT_TRUE(server->WaitThreadStarted(2000));
    server.reset();
    if (confirms) EXPECT_EQ(cancels, 3);
    else EXPECT_GT(cancels, 3);
    board.duringCancel = nullptr;
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
