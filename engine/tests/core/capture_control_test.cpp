// The capture control commands on the started engine, through stream 1000, against the
// image-server stand-in.
#include <gtest/gtest.h>

#include <string>

#include "engine/core/IdentificationMgr.h"
#include "engine/core/SensorInstance.h"
#include "engine/runtime/AppStateObserver.h"
#include "engine/tests/core/protocol_fixture.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

using namespace enginetest;

namespace {

// The bytes are magic 0D 56, the 32-bit code 0x47, a 16-bit argument, a 32-bit payload length and
// two closing zeros, lowest byte first. The argument here is 1 and holds the arm mode.
const Bytes_t kArm = Hex("0D 56 47 00 00 00 01 00 00 00 00 00 00 00");
const Bytes_t kAcq = Hex("0D 56 48 00 00 00 00 00 00 00 00 00 00 00");
const Bytes_t kCancel = Hex("0D 56 64 00 00 00 00 00 00 00 00 00 00 00");
const Bytes_t kOpStatus = Hex("0D 56 8B 00 00 00 00 00 00 00 00 00 00 00");

// The status goes out low byte first at offsets 6 and 7, so Error(134) ends its argument field as
// 86 00.
std::string Error(int status) {
  char text[64];
  std::snprintf(text, sizeof text, "0D 56 E0 00 00 00 %02X %02X 00 00 00 00 00 00", status & 0xFF, status >> 8);
  return text;
}

// Offset 6 is the low byte of the argument, so this holds modes up to 255 and leaves the rest of
// the arm command as it was.
Bytes_t Arm(int mode) {
  Bytes_t p = kArm;
  p[6] = static_cast<unsigned char>(mode);
  return p;
}

// A command whose payload is the size 4 and one 32-bit value.
Bytes_t WithValue(const char* head, uint32_t value) {
  // The head supplies three bytes and the literal completes the code, a zero argument, the payload
  // length 8 and the size 4. The value follows lowest byte first: 0x1005 becomes 05 10 00 00.
  Bytes_t p = Hex(std::string(head) + " 00 00 00 00 00 08 00 00 00 04 00 00 00");
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<unsigned char>(value >> (8 * i)));
  p.push_back(0);
  p.push_back(0);
  return p;
}

AppStateObserver* App() { return SensorInstance::GetInstance()->GetAppStateObserver(); }

class CaptureControl : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test talks to an engine that
  // failed to start.
  void SetUp() override { ASSERT_EQ(engine.Start("Quenby"), 0); }
  // The reply's payload begins after the 12 header bytes; the status is the 32-bit value there.
  // Each call is a full command round trip.
  uint32_t Acq() { return U32(engine.Transact(kAcq), 12); }
  bool AcqBecomes(uint32_t status) {
    return testsupport::waitUntil([&] { return Acq() == status; }, 10000);
  }

  EngineFixture engine;
};

TEST_F(CaptureControl, ArmIsEchoedAndTheAcquisitionStatusFollowsTheServer) {
  for (bool macroBusy : {false, true}) {
    // The capture service polls from inside a macro and must still see every state.
    App()->ReportMacroCmdBrokerState(macroBusy);
    simserver::SimImageServer* server = EngineFixture::Server();
    server->SetScript({static_cast<ApplicationState>(1), static_cast<ApplicationState>(12),
                       static_cast<ApplicationState>(6), APP_STATE_IDLE});
    // Steps must be held before the arm is sent. Otherwise the server could run through the whole
    // script between two polls and a state would be missed.
    server->SetHoldSteps(true);
    EXPECT_EQ(ToHex(engine.Transact(kArm)), ToHex(kArm));
    // The statuses are not the scripted state numbers: state 1 reads as 2, 12 as 12, 6 as 1 and
    // idle as 0. One step is released for each expected status.
    for (uint32_t expected : {2u, 12u, 1u, 0u}) {
      server->ReleaseStep();
      EXPECT_TRUE(AcqBecomes(expected)) << expected << " macro " << macroBusy;
      if (expected == 12) {
        EXPECT_EQ(ToHex(engine.Transact(kAcq)), "0D 56 48 00 00 00 00 00 04 00 00 00 0C 00 00 00 00 00");
      }
    }
  }
  App()->ReportMacroCmdBrokerState(false);
}

// Cancel has three outcomes: echoed with nothing sent when idle, echoed and passed to the server
// in finger state 12, and refused with 152 in state 6.
TEST_F(CaptureControl, CancelIdleInAFingerStateAndWhileProcessing) {
  simserver::SimImageServer* server = EngineFixture::Server();
  EXPECT_EQ(ToHex(engine.Transact(kCancel)), ToHex(kCancel));
  EXPECT_TRUE(server->Instructions().empty());

  server->SetScript({static_cast<ApplicationState>(12), static_cast<ApplicationState>(6), APP_STATE_IDLE});
  server->SetHoldSteps(true);
  ASSERT_EQ(ToHex(engine.Transact(kArm)), ToHex(kArm));
  server->ReleaseStep();
  ASSERT_TRUE(AcqBecomes(12));
  EXPECT_EQ(ToHex(engine.Transact(kCancel)), ToHex(kCancel));
  // The echo does not show that the server has taken the cancel, so the test waits for the second
  // instruction, the first being the arm.
  EXPECT_TRUE(testsupport::waitUntil([&] { return server->Instructions().size() >= 2; }, 5000));
  const auto ins = server->Instructions();
  ASSERT_EQ(ins.size(), 2u);
  // The cancel command's own code is 0x64, but the server receives code 71 with data 0, the same
  // instruction code as an arm with the trigger off.
  EXPECT_EQ(ins[1].code, 71);
  EXPECT_EQ(ins[1].data, 0u);
  EXPECT_EQ(Acq(), 10u);

  // The state is set directly because the script is still held at its second step. The count
  // staying at 2 shows that the refused cancel sent nothing.
  App()->SetAppState(static_cast<ApplicationState>(6));
  EXPECT_EQ(ToHex(engine.Transact(kCancel)), Error(152));
  EXPECT_EQ(server->Instructions().size(), 2u);
  App()->SetAppState(APP_STATE_IDLE);
}

TEST_F(CaptureControl, VideoLedOptionAndOperationStatus) {
  struct Case {
    Bytes_t challenge;
    std::string reply;
  };
  const Case cases[] = {
      {WithValue("0D 56 06", 2), Error(134)},
      {WithValue("0D 56 06", 0x1006), Error(134)},
      {WithValue("0D 56 06", 0x1005), "0D 56 06 00 00 00 00 00 00 00 00 00 00 00"},
      {WithValue("0D 56 54", 3), Error(135)},
      {Hex("0D 56 58 00 00 00 02 20 05 00 00 00 01 00 00 00 01 00 00"), Error(134)},
  };
  for (const Case& c : cases) EXPECT_EQ(ToHex(engine.Transact(c.challenge)), c.reply) << ToHex(c.challenge);
  // The one video mode passed on; the server thread takes it after the reply.
  EXPECT_TRUE(testsupport::waitUntil([] { return EngineFixture::Server()->Instructions().size() >= 1; }, 5000));
  // Exactly one instruction shows that the refused commands in the table never reached the server.
  EXPECT_EQ(EngineFixture::Server()->Instructions().size(), 1u);

  Bytes_t reply = engine.Transact(kOpStatus);
  // 30 bytes are the 12 header bytes, a 16-byte payload (length 0x10) and the two closing zeros.
  ASSERT_EQ(reply.size(), 30u);
  EXPECT_EQ(ToHex(Bytes_t(reply.begin(), reply.begin() + 12)), "0D 56 8B 00 00 00 00 00 10 00 00 00");
  // The first four arguments come back in order as 32-bit values, so 121 is read as 79 00 00 00.
  SensorInstance::GetInstance()->GetIdentificationMgr()->UpdateSystemStatus(121, 1, 0, 2, false);
  reply = engine.Transact(kOpStatus);
  ASSERT_EQ(reply.size(), 30u);
  EXPECT_EQ(ToHex(Bytes_t(reply.begin() + 12, reply.begin() + 28)),
            "79 00 00 00 01 00 00 00 00 00 00 00 02 00 00 00");
}

// This is a plain TEST because the fixture class would already have started one device. The engine
// is built inside the loop, so each device's engine is gone before the next starts.
TEST(CaptureControlLines, LedTriggerAndVideoOnEveryLine) {
  for (const char* device : {"Quenby", "Tellis", "R50", "Tellis-10"}) {
    const bool r50 = std::string(device) == "R50";
    EngineFixture engine;
    ASSERT_EQ(engine.Start(device), 0) << device;
    EXPECT_EQ(ToHex(engine.Transact(WithValue("0D 56 54", 3))), Error(135)) << device;
    EXPECT_EQ(ToHex(engine.Transact(WithValue("0D 56 06", 0x1005))),
              r50 ? Error(135) : "0D 56 06 00 00 00 00 00 00 00 00 00 00 00")
        << device;
    if (r50) {
      // The R50 refuses arm mode 5 with 134 yet echoes mode 1, so the refusal concerns the mode
      // and not arming as such.
      EXPECT_EQ(ToHex(engine.Transact(Arm(5))), Error(134));
      EXPECT_EQ(ToHex(engine.Transact(Arm(1))), ToHex(Arm(1)));
    }
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
