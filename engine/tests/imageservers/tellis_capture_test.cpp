// A Tellis capture on the recording board: the mode sequence with its lights and camera,
// exposure convergence and its embedded record, the frame-5 quality check, processing
// results and latent restarts, and the blocking sender released after the whole sequence.
#include <gtest/gtest.h>

#include <random>

#include "engine/tests/imageservers/tellis_fixture.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

using namespace tellistest;
using Calls = std::vector<std::string>;

namespace {

// Drives a scripted Tellis server through its capture modes and compares the modes, reported
// states, board calls and image records with fixed expectations. Most tests call ChangeMode and
// HandleImageEvent directly on the test's thread, so each step has finished when the call returns;
// the last two start the server thread and queue messages instead. The recorders accumulate until
// Take empties them, so a test that cares about one step takes them just before it. Image types 1
// and 7 must be filled before a frame-5 event, whose outcome depends on how they compare.
constexpr uint32_t kW = 624, kH = 400;

// The standard fixes the mt19937 sequence, so a seed gives the same 624 x 400 = 249,600 bytes on
// any platform, and two seeds give two unrelated images.
std::vector<unsigned char> Noise(uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<unsigned char> f(kW * kH);
  for (auto& b : f) b = static_cast<unsigned char>(gen() & 0xFF);
  return f;
}

class TellisCaptureTest : public TellisServerTest {
 protected:
  // Frames until the mode leaves `m` (bounded).
  int FramesIn(Acquisition_State m, int limit = 40) {
    int n = 0;
    // The limit keeps a mode that never ends from hanging the test; the result is then the limit
    // itself, which differs from the counts the tests expect.
    while (server->GetMode() == m && n < limit) {
      server->HandleImageEvent();
      ++n;
    }
    return n;
  }
  // Puts one noise image in types 1 and 7, the pair the frame-5 check compares, so that the check
  // passes; type 7 is the buffer frame 5 is captured into.
  void SameFrames15() {
    auto f = Noise(1);
    std::memcpy(Img(1), f.data(), f.size());
    std::memcpy(Img(7), f.data(), f.size());
  }
};

TEST_F(TellisCaptureTest, WholeCaptureInOrder) {
  // Presence fails on the first call and is found on the second, so the detector's mode has to
  // last through more than one frame.
  server->pdTrueOn = 2;
  server->ArmTrigger(1);
  provider.now += 100;
  bool timed = false;
  for (int i = 0; i < 40 && server->GetMode() != Mode_Idle; ++i) {
    const Acquisition_State m = server->GetMode();
    // Frame 1 can last several events, so the flag limits the jump to one; without it 70,000 ms
    // would be added on each of them.
    if (m == Mode_Acq_Frame_1 && !timed) {
      provider.now += 70000;  // from frame 1's start to processing
      timed = true;
    }
    if (m == Mode_Acq_Frame_5) SameFrames15();
    server->HandleImageEvent();
  }
  // Presence detection, then frames 3, 1, 2, 4 and 5 in that order, processing and idle.
  EXPECT_EQ(server->modeLog, std::vector<uint32_t>({1, 4, 2, 3, 5, 14, 8, 0}));
  EXPECT_EQ(states.Take(), std::vector<uint32_t>({4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 6, 0}));
  EXPECT_EQ(rec.Take(),
            Calls({"User_Green(1)", "Acquire(6,1)",
                   "EnableAEC(1,40,400)", "LED_Control(12)", "Config_DMA(3,1)", "Config_DMA(3,0)",
                   "SnapShot(1)", "Config_DMA(1,0)",
                   "LED_Control(11)", "Config_DMA(2,1)", "Config_DMA(2,0)",
                   "EnableAEC(1,40,800)", "LED_Control(13)", "Config_DMA(4,4)",
                   "EnableAEC(1,40,400)", "LED_Control(10)", "Manual_Control(300,20)", "Config_DMA(7,5)",
                   "LED_Control(4)", "User_Green(0)", "User_Red(0)",
                   "LED_Control(4)", "User_Green(0)", "User_Red(0)"}));
  const auto* cfg = data.GetInterfaceConfiguration();
  // The 300 and 20 are the first two values of the camera's steady reading. Its third, 52, is what
  // settles a frame when read twice.
  EXPECT_EQ(cfg->State1_Exposure, 300);
  EXPECT_EQ(cfg->State2_Exposure, 300);
  EXPECT_EQ(cfg->State3_Exposure, 300);
  EXPECT_EQ(cfg->State4_Exposure, 300);
  EXPECT_EQ(cfg->State1_Dark_Exposure, 20);
  EXPECT_EQ(cfg->State4_Dark_Exposure, 20);
  // 70,000 ms is kept as its low 16 bits.
  uint16_t word31 = 0;
  // Byte 62 is the start of 16-bit word 31. 70,000 - 65,536 leaves 4,464, and the 100 ms added
  // before frame 1 does not count.
  std::memcpy(&word31, reinterpret_cast<unsigned char*>(data.GetDiag()) + 62, 2);
  EXPECT_EQ(word31, 4464);
  EXPECT_EQ(provider.log.images, std::vector<uint32_t>({3, 1, 2, 7}));
}

TEST_F(TellisCaptureTest, ConvergenceRule) {
  // In the pairs that settle both readings are 53 or less; a 54 in first place spoils the pair
  // even when 53 follows.
  const struct { uint16_t first, second; bool converged; } cases[] = {
      {53, 52, true}, {52, 52, true}, {51, 53, true}, {54, 53, false}, {54, 54, false}, {50, 52, true}};
  for (const auto& c : cases) {
    // Without the clear, the second reading of the previous case would serve as the first of this
    // one.
    server->ClearImageConvergence();
    EXPECT_FALSE(server->CheckImageConvergence(c.first, 1));  // a first reading never settles
    EXPECT_EQ(server->CheckImageConvergence(c.second, 2), c.converged) << c.first << "," << c.second;
  }
  // The newest first; the oldest entry drops out after 32.
  server->ClearImageConvergence();
  // After 33 readings the 32 entries run from 33 down to 2, and the exposure stored beside 33 is
  // 133. The count goes on to 33, so it tells readings taken, not entries held.
  for (uint16_t i = 1; i <= 33; ++i) server->CheckImageConvergence(i, static_cast<uint16_t>(100 + i));
  EXPECT_EQ(server->readingHistory[0], 33);
  EXPECT_EQ(server->readingHistory[31], 2);
  EXPECT_EQ(server->exposureHistory[0], 133);
  EXPECT_EQ(server->historyCount, 33u);
}

TEST_F(TellisCaptureTest, UnsettledFrame3AcceptedOnItsSeventeenthFrame) {
  server->ChangeMode(Mode_Acq_Frame_3);
  // A reading of 54 never settles, so the frame can be left only through the timeout.
  board.camera.steady = {400, 30, 54};
  std::memset(Img(3), 0xAB, kW * kH);
  testing::internal::CaptureStdout();
  EXPECT_EQ(FramesIn(Mode_Acq_Frame_3), 17);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\n*** FRAME 3 CONVERGENCE TIMEOUT OCCURED"), std::string::npos);
  EXPECT_EQ(provider.log.Count("*** FRAME 3 CONVERGENCE TIMEOUT OCCURED", QNLoggerWarning), 1);
  // The record is a 32-bit count of 16, then two arrays of 32 little-endian words, readings and
  // exposures, each half filled: 4 + 64 + 64 = 132 bytes. 54 is 0x36 and 400 is 0x0190, stored as
  // 90 01.
  std::vector<unsigned char> want = {0x10, 0, 0, 0};
  for (int i = 0; i < 16; ++i) want.insert(want.end(), {0x36, 0x00});
  for (int i = 0; i < 16; ++i) want.insert(want.end(), {0x00, 0x00});
  for (int i = 0; i < 16; ++i) want.insert(want.end(), {0x90, 0x01});  // 400
  for (int i = 0; i < 16; ++i) want.insert(want.end(), {0x00, 0x00});
  EXPECT_EQ(std::vector<unsigned char>(Img(3), Img(3) + 132), want);
  EXPECT_EQ(Img(3)[132], 0xAB);  // the record covers 132 bytes only
  EXPECT_EQ(server->historyCount, 0u);
  EXPECT_EQ(server->GetMode(), Mode_Acq_Frame_1);

  // Frame 4: accepted on its first frame, no record, no image log.
  server->ChangeMode(Mode_Acq_Frame_4);
  // Marks more than the 132 bytes a record would take, so one written here would overwrite the
  // first byte.
  std::memset(Img(4), 0xCD, 200);
  provider.log.images.clear();
  EXPECT_EQ(FramesIn(Mode_Acq_Frame_4), 1);
  EXPECT_EQ(Img(4)[0], 0xCD);
  EXPECT_TRUE(provider.log.images.empty());
  EXPECT_EQ(server->GetMode(), Mode_Acq_Frame_5);
}

TEST_F(TellisCaptureTest, Frame5QualityCheck) {
  const auto a = Noise(1), b = Noise(2);
  struct Case {
    bool samePrint;
    uint16_t override;
    uint16_t dsm;
    Acquisition_State after;
  };
  // Equal images go on to processing and differing ones return to presence detection, unless
  // Override_Trigger is set, which lets them through. The third row differs from the second only
  // in the lights it expects.
  const Case cases[] = {{true, 0, 0, Mode_Idle}, {false, 0, 0, Mode_PD}, {false, 0, 13, Mode_PD},
                        {false, 1, 0, Mode_Idle}};
  for (const auto& c : cases) {
    Build(c.dsm);
    // The data manager outlives Build, so the override is written in each pass, zero included.
    data.GetCMD()->Override_Trigger = c.override;
    server->ChangeMode(Mode_Acq_Frame_5);
    const uint32_t modeStart = server->modeStart;
    // Drops what entering the mode recorded, so that the lists below hold the effects of the one
    // frame event.
    rec.Take();
    states.Take();
    std::memcpy(Img(1), a.data(), a.size());
    std::memcpy(Img(7), (c.samePrint ? a : b).data(), a.size());
    provider.now += 50;
    testing::internal::CaptureStdout();
    server->HandleImageEvent();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(server->GetMode(), c.after);
    EXPECT_NE(out.find("\nHandleAcquire Frame 5 - 300, 20"), std::string::npos);
    if (c.after == Mode_PD) {
      // The clock has moved by 50 since modeStart was read, so equality shows that this return to
      // presence detection does not restart the time limit.
      EXPECT_EQ(server->modeStart, modeStart);
      EXPECT_EQ(states.Take(), std::vector<uint32_t>({5}));
      EXPECT_EQ(rec.Take(), c.dsm ? Calls({"Acquire(6,1)", "User_Green(0)", "User_Red(0)"})
                                  : Calls({"Acquire(6,1)", "User_Red(1)"}));
      EXPECT_NE(out.find("\nHandleAcquire Frame 5: Called Snapshot changing mode to Acq PD"),
                std::string::npos);
    } else {
      EXPECT_EQ(states.Take(), std::vector<uint32_t>({5, 6, 0}));
    }
  }
}

TEST_F(TellisCaptureTest, ProcessingResults) {
  for (int r : {0, 1, 2, 3, 4, 9}) {
    server->results = {r};
    // Processing runs inside ChangeMode, so one call already ends in Mode_Idle without a further
    // frame.
    server->ChangeMode(Mode_Processing);
    EXPECT_EQ(server->GetMode(), Mode_Idle) << r;
    EXPECT_EQ(states.Take(), std::vector<uint32_t>({6, 0})) << r;
  }
  // The script is empty after the first result and would then answer 0, which leads to Mode_Idle;
  // staying in Mode_Processing therefore shows that the frame did not run processing again.
  for (int r : {6, 7, 8, 10, -1}) {
    server->results = {r};
    server->ChangeMode(Mode_Processing);
    EXPECT_EQ(server->GetMode(), Mode_Processing) << r;
    server->HandleImageEvent();  // left there: frames are ignored
    EXPECT_EQ(server->GetMode(), Mode_Processing) << r;
  }
}

TEST_F(TellisCaptureTest, FiveLatentResultsEndTheCapture) {
  for (uint16_t dsm : {0, 12}) {
    Build(dsm);
    // The counter is static and shared by all servers, so a new server from Build does not by
    // itself mean a count of zero.
    TellisImageServerCntThread::Num_Attempts() = 0;
    data.GetCMD()->TimeOut = 5;
    server->results = {5, 5, 5, 5, 5};
    int restarts = 0;
    for (int i = 0; i < 5; ++i) {
      Img(1)[0] = 0x77;  // last capture data, cleared by each restart
      provider.now += 1000;
      server->ChangeMode(Mode_Processing);
      const Calls calls = rec.Take();
      if (i < 4) {
        ++restarts;
        EXPECT_EQ(server->GetMode(), Mode_PD);
        // Unlike the frame-5 retry, a latent restart stamps the mode anew and so grants the full
        // time limit again.
        EXPECT_EQ(server->modeStart, provider.now);
        EXPECT_EQ(server->timeOutSeconds, 5u);
        EXPECT_EQ(Img(1)[0], 0);
        EXPECT_EQ(TellisImageServerCntThread::Num_Attempts(), static_cast<uint32_t>(i + 1));
        const Calls want = dsm ? Calls({"LED_Control(4)", "User_Green(0)", "User_Red(0)", "User_Green(0)",
                                        "User_Red(0)", "User_Green(0)", "User_Red(0)", "Acquire(6,1)"})
                               : Calls({"LED_Control(4)", "User_Green(0)", "User_Red(0)", "User_Red(1)",
                                        "User_Green(1)", "Acquire(6,1)"});
        EXPECT_EQ(calls, want) << dsm;
        EXPECT_EQ(states.Take(), std::vector<uint32_t>({6, 4}));
      } else {
        // The fifth result reaches the limit: attempts went 1, 2, 3, 4 on the restarts, and now
        // the count returns to 0 for the next capture.
        EXPECT_EQ(server->GetMode(), Mode_Latent_Detected);
        EXPECT_EQ(states.Take(), std::vector<uint32_t>({6, 9}));
        EXPECT_EQ(calls.back(), "User_Red(0)");
        EXPECT_EQ(TellisImageServerCntThread::Num_Attempts(), 0u);
      }
    }
    EXPECT_EQ(restarts, 4);
  }
}

// The real thread: a blocking sender is released only after the whole sequence has run, and
// a trigger-off queued behind processing is taken after it reached Mode_Idle.
TEST_F(TellisCaptureTest, BlockingSendersSeeTheWholeSequence) {
  ASSERT_NE(server->StartThread(), nullptr);
  ASSERT_TRUE(server->WaitThreadStarted(5000));
  // The message and its payload are allocated with new and handed over to the queue, so they must
  // not be deleted or touched here afterwards.
  auto send = [&](uint32_t word, uint64_t arg, bool block) {
    auto* m = new ThreadMessage;
    m->type = kInstructionMsg;
    const auto p = Instruction(word, arg);
    m->payload = new unsigned char[16];
    std::memcpy(m->payload, p.data(), 16);
    m->payloadSize = 16;
    return block ? server->QueueMessageBlock(m, 5000) : server->QueueMessage(m);
  };
  ASSERT_TRUE(send(0x00000004, 0, true));
  // No wait is needed before these checks, as the blocking send returned only once the instruction
  // had been handled.
  EXPECT_EQ(server->matchCalls, 1);
  EXPECT_EQ(server->modesSeenByMatch, std::vector<uint32_t>({Mode_Match}));
  EXPECT_EQ(server->GetMode(), Mode_Idle);
  EXPECT_EQ(states.Take(), std::vector<uint32_t>({6, 0}));

  // A short instruction and an unknown type are freed unread; the blocked sender goes on.
  auto* shortMsg = new ThreadMessage;
  shortMsg->type = kInstructionMsg;
  shortMsg->payload = new unsigned char[12]();
  shortMsg->payloadSize = 12;
  EXPECT_TRUE(server->QueueMessageBlock(shortMsg, 5000));
  auto* odd = new ThreadMessage;
  odd->type = 0x7777;
  EXPECT_TRUE(server->QueueMessageBlock(odd, 5000));
}

TEST_F(TellisCaptureTest, TriggerOffQueuedBehindProcessingReportsCancel) {
  // Processing is entered from the thread through a frame-5 event; the trigger-off queued
  // behind it is taken once the capture is in Mode_Idle.
  server->ChangeMode(Mode_Acq_Frame_5);
  SameFrames15();
  states.Take();
  ASSERT_NE(server->StartThread(), nullptr);
  ASSERT_TRUE(server->WaitThreadStarted(5000));
  auto* ev = new ThreadMessage;
  ev->type = kImageEventMsg;
  ev->payload = new unsigned char[8]();
  ev->payloadSize = 8;
  // Queued without blocking, so the trigger-off can line up behind it; waiting on that second
  // message covers both.
  ASSERT_TRUE(server->QueueMessage(ev));
  auto* off = new ThreadMessage;
  off->type = kInstructionMsg;
  const auto p = Instruction(0x00040047, 0);
  off->payload = new unsigned char[16];
  std::memcpy(off->payload, p.data(), 16);
  off->payloadSize = 16;
  ASSERT_TRUE(server->QueueMessageBlock(off, 5000));
  // Frame 5, processing and idle come from the first message, and 7 is the cancel reported for the
  // second.
  EXPECT_EQ(states.Take(), std::vector<uint32_t>({5, 6, 0, 7}));
  EXPECT_EQ(server->GetMode(), Mode_Cancelled);
}

}  // namespace

}  // namespace READER_UNITY_ID
