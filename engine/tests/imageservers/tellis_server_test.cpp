// The Tellis server's frame: instructions, triggers, lights, video, reissue, time-outs and
// the modes that ignore frames.
#include <gtest/gtest.h>

#include <type_traits>

#include "engine/imageservers/IQuintorProc.h"
#include "engine/imageservers/QuintorProcINT16.h"
#include "engine/tests/imageservers/tellis_fixture.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

using namespace tellistest;
using Calls = std::vector<std::string>;

namespace {

// The operations after the thread's ten keep their order: each is declared virtual in the
// interface with this exact signature (a reordering or rename fails to compile here).
static_assert(std::is_same<decltype(&IImageServerCntThread::HandleInstruction),
                           bool (IImageServerCntThread::*)(unsigned char*, int)>::value, "");
static_assert(std::is_same<decltype(&IImageServerCntThread::ChangeMode),
                           bool (IImageServerCntThread::*)(Acquisition_State)>::value, "");
// Pins three mode numbers at compile time; a mode inserted or removed so that they shift stops the
// build.
static_assert(Mode_Acq_Frame_5 == 14 && Mode_Barcode == 17 && Mode_General_Error == 20, "");

TEST_F(TellisServerTest, ConstructionAndInitialize) {
  EXPECT_EQ(server->GetMode(), Mode_Idle);
  EXPECT_EQ(server->maxFrameAttempts, 15u);
  EXPECT_EQ(server->convergenceTarget, 52);
  EXPECT_EQ(server->historyLength, 32u);
  EXPECT_EQ(server->historyCount, 0u);
  // With no processing object supplied, the server has made its own of this type. The line set-up
  // test below supplies one instead.
  EXPECT_NE(dynamic_cast<QuintorProcINT16*>(server->proc), nullptr);
  EXPECT_EQ(server->camera, &board.camera);
  EXPECT_EQ(server->GetPD().qualityMaxMae, 50u);
  EXPECT_TRUE(rec.Take().empty());  // construction and start touch no light
}

// Records the line set-up the server asks for.
class RecProc : public IQuintorProc {
 public:
  // The only overload that records anything. It returns 1, which lets the server's Initialize
  // succeed.
  int Init(QNPROC_OPAL_SENSOR_TYPE line, uint32_t a, uint32_t b, int* c, uint32_t d, int e, char* f,
           uint16_t* g, uint32_t* h, uint32_t* i) override {
    // Pointers are stored as received so the test can compare addresses. The last two are reduced
    // to a single flag saying that neither was null.
    calls.push_back({static_cast<uint32_t>(line), a, b, c, d, e, f, g, h != nullptr && i != nullptr});
    return 1;
  }
  // This overload and the other processing operations are stubs that return 0 and leave their
  // outputs untouched, so a test that reached them would get no results.
  int Init(QNPROC_OPAL_SENSOR_TYPE, uint32_t, uint32_t, int*, const EEPROM_SA_Cal_Format_Type*,
           unsigned char*, uint32_t, uint32_t&) override { return 0; }
  int IsLatent(unsigned char*, uint32_t, uint32_t, unsigned char*) override { return 0; }
  int DetectBarcode(unsigned char*, unsigned char*, unsigned char*, unsigned char*, uint32_t, uint32_t,
                    void*, uint32_t*) override { return 0; }
  int CreateMask(unsigned char*, unsigned char*, unsigned char*, uint32_t, uint32_t, int) override { return 0; }
  int CreateStaticMask(unsigned char*, uint32_t, uint32_t) override { return 0; }
  int CreateScaledMask(unsigned char*, unsigned char*, uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
  int ScaleAndCorrectImages(unsigned char*, uint32_t, uint32_t, unsigned char*, unsigned char*, uint32_t,
                            uint32_t, uint32_t, unsigned char*) override { return 0; }
  int ScaleAndCorrectImages(unsigned char*, uint32_t, uint32_t, unsigned char*, unsigned char*, uint32_t,
                            uint32_t, uint32_t, unsigned char*, _K600_SPOOF_METRICS_V2*, uint16_t*) override {
    return 0;
  }
  int PreProcess(unsigned char*, unsigned char*, uint32_t, uint32_t, uint32_t, unsigned char*, int*,
                 uint16_t) override { return 0; }
  int PreProcess(unsigned char*, unsigned char*, uint32_t, uint32_t, unsigned char*, unsigned char*, uint32_t,
                 uint32_t, uint32_t, unsigned char*, int&, uint16_t, _K600_INTERFACE_CALIBRATION_TYPE*,
                 _K600_INTERFACE_CONFIGURATION_TYPE*, unsigned char*, unsigned char*, int) override { return 0; }
  int PreProcess(unsigned char*, unsigned char*, uint32_t, uint32_t, uint32_t, unsigned char*, unsigned char*,
                 uint32_t, uint32_t, uint32_t, unsigned char*, uint16_t, _K600_INTERFACE_CONFIGURATION_TYPE*,
                 unsigned char*, uint32_t&, float*, int*) override { return 0; }
  int ExtractTemplate(unsigned char*, uint32_t, uint32_t, unsigned char*, unsigned char*, uint32_t&) override {
    return 0;
  }
  int Match(unsigned char*, uint32_t, unsigned char*, uint32_t, uint32_t*) override { return 0; }
  int BorderMask(unsigned char*, uint32_t, uint32_t) override { return 0; }
  int BorderMask(unsigned char*, uint32_t, uint32_t, uint32_t) override { return 0; }
  int FilterMask(unsigned char*, unsigned char*, uint32_t, uint32_t, uint32_t, uint32_t&) override { return 0; }
  int Close() override {
    ++closes;
    return 1;
  }
  // Filled by position from the braced list in Init, so the order of these fields must follow the
  // order of that list.
  struct InitCall {
    uint32_t line, width, height;
    int* ratios;
    uint32_t planes;
    int e;
    char* calibration;
    uint16_t* work;
    bool results;
  };
  std::vector<InitCall> calls;
  int closes = 0;
};

TEST_F(TellisServerTest, InitializeSetsUpTheTellisLine) {
  // The fixture's server is destroyed before its replacement is built on the same instance and
  // provider.
  server.reset();
  server = std::make_unique<ScriptedServer>(&instance, &provider);
  auto* proc = new RecProc;  // the server owns it from here
  // Must be set before Initialize, which uses an object already in place; the single recorded call
  // shows that it did.
  server->proc = proc;
  ASSERT_TRUE(server->Initialize());
  ASSERT_EQ(proc->calls.size(), 1u);
  const auto& c = proc->calls[0];
  EXPECT_EQ(c.line, 1u);
  EXPECT_EQ(c.width, 624u);
  EXPECT_EQ(c.height, 400u);
  EXPECT_EQ(c.ratios, nullptr);
  EXPECT_EQ(c.planes, 3u);
  EXPECT_EQ(c.e, -1);
  // Compared by address: the processing object has to work on the data manager's own calibration
  // bytes and work buffer, not on copies.
  EXPECT_EQ(c.calibration, reinterpret_cast<char*>(data.GetCalibration()->Data));
  EXPECT_EQ(c.work, data.GetWorkBuffer16());
  EXPECT_TRUE(c.results);
}

TEST_F(TellisServerTest, DsmWord17SelectsQuietUserLeds) {
  // Words 12 to 14 turn the quiet setting on; 11 and 15 are the neighbours just outside that
  // range.
  const struct { uint16_t word; uint8_t quiet; } cases[] = {{11, 0}, {12, 1}, {13, 1}, {14, 1}, {15, 0}};
  for (const auto& c : cases) {
    Build(c.word);
    EXPECT_EQ(server->quietUserLeds, c.quiet) << c.word;
  }
}

TEST_F(TellisServerTest, InstructionsSelectByTheLowSixteenBits) {
  // The upper half of the word is ignored, so 0x00040047 and 0xFFFF0047 both arm presence
  // detection. The argument 0x100000001 keeps only its low 32 bits and becomes 1. Codes without a
  // matching action leave the server idle.
  const struct { uint32_t word; uint64_t arg; Acquisition_State mode; } cases[] = {
      {0x00040047, 1, Mode_PD},       {0xFFFF0047, 1, Mode_PD},
      {0x00040047, 0x100000001ull, Mode_PD},  // argument passed as its low 32 bits
      {0x00040058, 255, Mode_Idle},   {0x00041234, 1, Mode_Idle},
      {0x00000057, 0, Mode_Idle},     {0x00040006, 1, Mode_Video_On},
  };
  for (const auto& c : cases) {
    // A new server for each row, so the mode reached never depends on the row before.
    Build();
    Instruct(c.word, c.arg);
    EXPECT_EQ(server->GetMode(), c.mode) << std::hex << c.word;
  }
  // Code 88 and unknown codes touch neither lights nor store.
  Build();
  data.GetCMD()->TimeOut = 7;
  Instruct(0x00040058, 255);
  Instruct(0x0004FFFF, 1);
  EXPECT_TRUE(rec.Take().empty());
  EXPECT_TRUE(states.Take().empty());
  // A short payload is not read.
  auto p = Instruction(0x00040047, 1);
  // The buffer holds a valid arming instruction, but the stated length of 12 is too short. The
  // next call gives a full length with a null pointer, and both must leave the mode idle.
  server->HandleInstruction(p.data(), 12);
  server->HandleInstruction(nullptr, 16);
  EXPECT_EQ(server->GetMode(), Mode_Idle);
}

TEST_F(TellisServerTest, ArmTriggerTable) {
  struct Case {
    Acquisition_State from;
    unsigned trigger;
    Acquisition_State to;
    std::vector<uint32_t> states;
    Calls calls;
  };
  // Trigger 0 depends on the mode it interrupts: finger lift ends idle with state 0, while
  // presence detection ends cancelled with state 7. Both switch the lights to 4 and clear the user
  // LEDs. Triggers 2, 3 and 6 change nothing, and barcode is armed without reporting a state.
  const Case cases[] = {
      {Mode_Finger_Lift, 0, Mode_Idle, {0}, {"LED_Control(4)", "User_Green(0)", "User_Red(0)"}},
      {Mode_PD, 0, Mode_Cancelled, {7}, {"LED_Control(4)", "User_Green(0)", "User_Red(0)"}},
      {Mode_Idle, 1, Mode_PD, {4}, {"User_Green(1)", "Acquire(6,1)"}},
      {Mode_PD, 2, Mode_PD, {}, {}},
      {Mode_PD, 3, Mode_PD, {}, {}},
      {Mode_PD, 6, Mode_PD, {}, {}},
      {Mode_Idle, 4, Mode_Finger_Lift, {11}, {"Acquire(6,4)"}},
      {Mode_Idle, 5, Mode_Barcode, {}, {"EnableAEC(1,16,400)", "User_Green(1)", "Acquire(6,1)"}},
  };
  for (const auto& c : cases) {
    // Assigned directly rather than through ChangeMode, so the recorded calls and states come from
    // ArmTrigger alone.
    server->mode = c.from;
    // The return value is true for ignored triggers as well, so it does not tell a caller that
    // anything was armed.
    EXPECT_TRUE(server->ArmTrigger(c.trigger));
    EXPECT_EQ(server->GetMode(), c.to) << c.trigger;
    EXPECT_EQ(states.Take(), c.states) << c.trigger;
    EXPECT_EQ(rec.Take(), c.calls) << c.trigger;
  }
}

TEST_F(TellisServerTest, SetLEDAndVideo) {
  // Refused by the server itself, so nothing reaches the board.
  EXPECT_FALSE(server->SetLED(14));
  EXPECT_TRUE(rec.Take().empty());
  EXPECT_TRUE(server->SetLED(2));  // the controller refuses 2; the server still says 1
  EXPECT_EQ(rec.Take(), Calls({"LED_Control(2)"}));
  server->mode = Mode_Video_On;
  EXPECT_TRUE(server->SetLED(12));
  // A light change during video stops the stream, sets the light and starts the stream again, in
  // that order. Listeners hear 0 and then 3, and the mode ends where it began.
  EXPECT_EQ(rec.Take(), Calls({"Video_Off", "LED_Control(12)", "Video_On(6,1)"}));
  EXPECT_EQ(states.Take(), std::vector<uint32_t>({0, 3}));
  EXPECT_EQ(server->GetMode(), Mode_Video_On);
}

TEST_F(TellisServerTest, SetVidStreamTable) {
  // Streams 4096 to 4099 map to lights 10 to 13, so 4098 gives 12. The next two, 4100 and 4101,
  // give lights 4 and 3. Only 0 and 1 switch the video itself; 3 sets the same light as 1 without
  // starting it. Unlisted numbers such as 2 and 4102 return false and make no calls.
  const struct { unsigned mode; bool ok; Calls calls; } cases[] = {
      {0, true, {"LED_Control(4)", "Video_Off"}}, {1, true, {"LED_Control(3)", "Video_On(6,1)"}},
      {3, true, {"LED_Control(3)"}},     {4096, true, {"LED_Control(10)"}},
      {4097, true, {"LED_Control(11)"}}, {4098, true, {"LED_Control(12)"}},
      {4099, true, {"LED_Control(13)"}}, {4100, true, {"LED_Control(4)"}},
      {4101, true, {"LED_Control(3)"}},  {2, false, {}},
      {4102, false, {}},
  };
  for (const auto& c : cases) {
    // Reset for each row because stream 1 leaves video running, and a light change during video
    // brings extra stop and start calls.
    server->mode = Mode_Idle;
    EXPECT_EQ(server->SetVidStream(c.mode), c.ok) << c.mode;
    EXPECT_EQ(rec.Take(), c.calls) << c.mode;
  }
}

TEST_F(TellisServerTest, ReissueOnlyIntoOwnImageBuffers) {
  // Builds a request whose payload is the raw bytes of a buffer address. The declared size is
  // separate from the 16 bytes allocated, so a short size can be tried without a short buffer.
  auto reissue = [&](const void* address, uint32_t size) {
    auto* m = new ThreadMessage;
    m->type = kReissueMsg;
    m->payload = new unsigned char[16]();
    std::memcpy(m->payload, &address, sizeof(address));
    m->payloadSize = size;
    const bool r = server->ReissueRequest(m);
    // The message and its payload are released here after the call, so ReissueRequest must not
    // free them or keep the pointer.
    BaseThread::FreeMessage(m);
    return r;
  };
  // The address is matched back to image type 6, and that buffer is queued again with no skip.
  EXPECT_TRUE(reissue(Img(6), 8));
  EXPECT_EQ(rec.Take(), Calls({"Config_DMA(6,0)"}));
  char text[80];
  std::snprintf(text, sizeof(text), "Reissue Image Request, buffer %p", static_cast<void*>(Img(6)));
  EXPECT_EQ(provider.log.Count(text, QNLoggerInfo), 1);
  int stray = 0;
  EXPECT_FALSE(reissue(&stray, 8));
  // An address inside an owned buffer is not enough; it must be the buffer's start.
  EXPECT_FALSE(reissue(Img(6) + 1, 8));
  EXPECT_FALSE(reissue(Img(6), 7));  // short payload: not read
  EXPECT_TRUE(rec.Take().empty());
}

TEST_F(TellisServerTest, TimeOutOfTheTimedModes) {
  data.GetCMD()->TimeOut = 5;
  server->ArmTrigger(1);
  rec.Take();
  states.Take();
  // Exactly five seconds is still in time, so this frame reaches the handler. At 5,001 ms the next
  // frame ends the mode, and the handler count stays at 1 because the check comes before the
  // handler.
  provider.now += 5000;
  server->HandleImageEvent();
  EXPECT_EQ(server->handlerCalls, 1);
  EXPECT_EQ(server->GetMode(), Mode_PD);
  provider.now += 1;
  server->HandleImageEvent();
  EXPECT_EQ(server->handlerCalls, 1);
  EXPECT_EQ(server->GetMode(), Mode_Timeout);
  EXPECT_EQ(rec.Take(), Calls({"LED_Control(4)"}));  // user LEDs untouched
  EXPECT_EQ(states.Take(), std::vector<uint32_t>({4, 8}));
  server->HandleImageEvent();  // resting
  EXPECT_EQ(server->handlerCalls, 1);

  // Finger lift and barcode follow the same limit. Arming again restarts the clock, so each pass
  // needs its own 5,001 ms.
  for (unsigned trigger : {4u, 5u}) {
    server->ArmTrigger(trigger);
    provider.now += 5001;
    server->HandleImageEvent();
    EXPECT_EQ(server->GetMode(), Mode_Timeout) << trigger;
  }
  EXPECT_EQ(server->handlerCalls, 1);

  // Zero switches the limit off: an hour later the frame is still handled and the mode stays.
  data.GetCMD()->TimeOut = 0;
  server->ArmTrigger(1);
  provider.now += 3600000;
  server->HandleImageEvent();
  EXPECT_EQ(server->GetMode(), Mode_PD);
  EXPECT_EQ(server->handlerCalls, 2);

  // Acquisition frames are not timed.
  data.GetCMD()->TimeOut = 5;
  server->ArmTrigger(1);
  server->ChangeMode(Mode_Acq_Frame_3);
  provider.now += 3600000;
  // One scripted entry for each of the two frames below. They carry the server from frame 3 to
  // frame 1 although an hour has passed against a five-second limit.
  board.camera.script = {{300, 20, 52}, {300, 20, 52}};
  server->HandleImageEvent();
  server->HandleImageEvent();
  EXPECT_EQ(server->GetMode(), Mode_Acq_Frame_1);
}

// On the provider's own monotonic clock a one-second time-out ends presence detection.
TEST_F(TellisServerTest, OneSecondTimeOutOnTheRealClock) {
  provider.realClock = true;
  data.GetCMD()->TimeOut = 1;
  // Read before arming, so the measured time includes the whole of the timed mode and cannot come
  // out shorter than it.
  const uint32_t begin = provider.GetTime();
  server->ArmTrigger(1);
  // Frames are delivered repeatedly because the time-out is noticed only when a frame is handled;
  // no timer ends the mode on its own here.
  EXPECT_TRUE(testsupport::waitUntil([&] { return server->HandleImageEvent() == Mode_Timeout; }, 5000));
  const uint32_t took = provider.GetDurationMS(begin);
  EXPECT_GT(took, 1000u);
  // The upper bound is loose to allow for a slow machine, while the lower one is strict because
  // the mode must outlast its full second.
  EXPECT_LT(took, 3000u);
}

TEST_F(TellisServerTest, StoreOnlyModesAndIgnoringModes) {
  for (Acquisition_State m : {Mode_Reserved_15, Mode_Reserved_16, Mode_SA_Triggered, Mode_BSP_Error,
                              Mode_General_Error}) {
    // Moves the clock before each change, so the start time checked below cannot be left over from
    // the previous mode.
    provider.now += 10;
    server->ChangeMode(m);
    EXPECT_EQ(server->GetMode(), m);
    EXPECT_EQ(server->modeStart, provider.now);
    EXPECT_TRUE(rec.Take().empty());
    EXPECT_TRUE(states.Take().empty());
  }
  for (Acquisition_State m : {Mode_Video_Off, Mode_Match, Mode_Timeout, Mode_Cancelled,
                              Mode_Latent_Detected, Mode_Reserved_15, Mode_Reserved_16,
                              Mode_Processing}) {
    // Set directly, since entering some of these modes through ChangeMode would do work of its own
    // and fill the records checked below.
    server->mode = m;
    EXPECT_EQ(server->HandleImageEvent(), m);
    EXPECT_TRUE(rec.Take().empty());
    EXPECT_TRUE(states.Take().empty());
  }
  // Finger lift's frames go to its handler (placeholder: nothing found), and the mode stays.
  server->mode = Mode_Finger_Lift;
  EXPECT_EQ(server->HandleImageEvent(), Mode_Finger_Lift);
  EXPECT_EQ(server->handlerCalls, 1);
  // A barcode frame reports 4 after its handler; found ends in Mode_Idle.
  server->mode = Mode_Barcode;
  server->barcodeResult = true;
  EXPECT_EQ(server->HandleImageEvent(), Mode_Idle);
  // The frame's own 4 is reported first, then 0 from the change to idle.
  EXPECT_EQ(states.Take(), std::vector<uint32_t>({4, 0}));
}

TEST_F(TellisServerTest, VideoFramesAndPacing) {
  server->SetVidStream(1);
  rec.Take();
  board.camera.script = {{321, 5, 7}};
  EXPECT_EQ(server->HandleImageEvent(), Mode_Video_On);
  EXPECT_EQ(rec.Take(), Calls({"Config_DMA(6,0)"}));
  // The first scripted camera value is stored as the first state's exposure when the video frame
  // is handled.
  EXPECT_EQ(data.GetInterfaceConfiguration()->State1_Exposure, 321);
  // Two reports of 3: one from starting the stream, still waiting because only the board calls
  // were drained, and one from the frame.
  EXPECT_EQ(states.Take(), std::vector<uint32_t>({3, 3}));

  // Pacing word (command PAD_3): 1 always, 3 only when the flag is false.
  const struct { uint16_t pacing; bool flag; bool sleeps; } cases[] = {
      {1, false, true}, {1, true, true}, {3, false, true}, {3, true, false}, {0, false, false}};
  for (const auto& c : cases) {
    data.GetCMD()->PAD_3 = c.pacing;
    provider.slept.clear();
    // Zero stands for no earlier frame, so the first call only notes the time and does not sleep,
    // whatever the pacing word.
    int last = 0;
    server->SleepAcq(last, c.flag);
    EXPECT_TRUE(provider.slept.empty());
    provider.now += 30;
    server->SleepAcq(last, c.flag);
    // With 30 ms gone since the first call, the paced cases sleep for 45 ms, 75 ms together. Word
    // 3 with the flag set and word 0 do not sleep.
    EXPECT_EQ(provider.slept, c.sleeps ? std::vector<uint32_t>{45} : std::vector<uint32_t>{})
        << c.pacing << c.flag;
    // The time is noted on every call, even without a sleep, so the next interval is measured from
    // the latest one.
    EXPECT_EQ(last, static_cast<int>(provider.now));
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
