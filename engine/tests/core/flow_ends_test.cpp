// Operations that end early: the host's cancel and a failing acquisition at each step of an
// enrolment (each capture, each finger-lift wait, after the last capture, while storing), and
// the engine's stop while a capture waits for a finger. An enrolment answers success and is
// stored whole, or answers a failure and leaves no trace.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "engine/core/FlowCancel.h"
#include "engine/core/IQuintorOneToN.h"
#include "engine/core/IdentificationMgr.h"
#include "engine/core/QuintorCore.h"
#include "engine/core/SensorInstance.h"
#include "engine/core/ZylinkInstance.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNStream.h"
#include "engine/tests/core/flow_fixture.h"
#include "testsupport/stop_within.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

using namespace enginetest;

namespace {

constexpr uint32_t kEnroll = 118, kCancel = 100, kVerify = 115, kIdentify = 121, kVerifyMany = 164;
constexpr uint32_t kCancelled = 50, kCaptureError = 51;
// Steps the stand-in holds for each enrolment capture: finger present, the capture's end, and
// the one step of its finger-lift wait.
constexpr int kStepsPerCapture = 3;

class EnrolmentEnds : public FlowEngine {
 protected:
  void SetUp() override {
    FlowEngine::SetUp();
    StartEngine();
    // Each capture waits for the finger to be lifted; a disarm then ends that wait idle, as
    // the line servers do.
    SensorInstance::GetInstance()->GetDataMgr()->ForceFingerLift() = 1;
    server()->SetLiftDisarmIdles(true);
    server()->SetHoldSteps(true);
  }
  void TearDown() override {
    if (server() != nullptr) server()->SetHoldSteps(false);
    FlowEngine::TearDown();
  }
  // Starts alice's three-capture enrolment; the stand-in takes `steps` steps and then holds.
  void StartEnrolment(int steps, uint32_t failingCapture = 0) {
    for (uint32_t i = 1; i <= 3; ++i) Present(RecordA(), 100, i == failingCapture ? ACQ_ERROR_SYSTEM : ACQ_DONE);
    for (int i = 0; i < steps; ++i) server()->ReleaseStep();
    ASSERT_EQ(Transact(Challenge(kEnroll, 0, UserRecordBytes(1, "alice", 2, 3))).size(), 14u);
  }
  size_t LiftArms() {
    size_t n = 0;
    for (const simserver::Instruction& i : server()->Instructions()) n += i.code == 71 && i.data == 4 ? 1 : 0;
    return n;
  }
  uint32_t Records() {
    uint32_t n = 0;
    SensorInstance::GetInstance()->GetIdentificationMgr()->GetOneToN()->GetTotalNumberOfRecords(n);
    return n;
  }
  // The operation ended with the failure and nothing of the user was stored.
  void ExpectNoTrace(uint32_t code) {
    EXPECT_EQ(WaitFinal(), (Status{kEnroll, OP_ERROR, code, ACQ_NOOP}));
    EXPECT_TRUE(Calls().enrolments.empty());
    EXPECT_EQ(Records(), 0u);
  }
};

struct Step {
  int capture;  // 1 to 3
  bool lift;    // its finger-lift wait, else the capture itself
};
std::string StepName(const ::testing::TestParamInfo<Step>& info) {
  return "Capture" + std::to_string(info.param.capture) + (info.param.lift ? "FingerLift" : "");
}
const Step kSteps[] = {{1, false}, {1, true}, {2, false}, {2, true}, {3, false}, {3, true}};

class EnrolmentStep : public EnrolmentEnds, public ::testing::WithParamInterface<Step> {};

// A cancel answered as taken ends the enrolment cancelled, whichever step it reaches.
TEST_P(EnrolmentStep, CancelLeavesNoTrace) {
  const Step step = GetParam();
  StartEnrolment((step.capture - 1) * kStepsPerCapture + (step.lift ? 2 : 0));
  if (step.lift) {
    ASSERT_TRUE(testsupport::waitUntil([&] { return LiftArms() == size_t(step.capture); }, 20000));
  } else {
    ASSERT_TRUE(testsupport::waitUntil([&] { return Arms() == size_t(step.capture); }, 20000));
  }
  EXPECT_EQ(U16(Transact(Challenge(kCancel, 0, {})), 6), 0);
  ExpectNoTrace(kCancelled);
}

// A failing acquisition (the system error) at the step ends the enrolment with that error.
TEST_P(EnrolmentStep, SystemErrorLeavesNoTrace) {
  const Step step = GetParam();
  if (!step.lift) {
    server()->SetHoldSteps(false);
    StartEnrolment(0, step.capture);
    ExpectNoTrace(kCaptureError);
    EXPECT_EQ(server()->QueuedCaptures(), size_t(3 - step.capture));
    return;
  }
  // The board failing while the finger is to be lifted is the capture's error, not a success.
  StartEnrolment((step.capture - 1) * kStepsPerCapture + 1);
  ASSERT_TRUE(testsupport::waitUntil([&] { return Arms() == size_t(step.capture); }, 20000));
  // Taken by the finger-lift run armed next.
  server()->SetFingerLiftScript({static_cast<ApplicationState>(19)});
  server()->SetHoldSteps(false);
  server()->ReleaseStep();
  ExpectNoTrace(kCaptureError);
}

INSTANTIATE_TEST_SUITE_P(Enrolment, EnrolmentStep, ::testing::ValuesIn(kSteps), StepName);

// The operation is opened when it is posted: a cancel that comes before the macro thread
// starts it is taken, and the start keeps it (it used to open afresh and wait for a finger).
TEST(FlowCancelOrder, ACancelBeforeTheOperationStartsEndsIt) {
  FlowCancel posted;
  posted.Open();
  EXPECT_TRUE(posted.Cancel());
  posted.Begin();
  EXPECT_TRUE(posted.Requested());
  EXPECT_FALSE(posted.Close());
  // Started without a post (nothing opened it): open, nothing asked; closed, nothing is taken.
  FlowCancel direct;
  EXPECT_FALSE(direct.Cancel());
  direct.Begin();
  EXPECT_FALSE(direct.Requested());
  EXPECT_TRUE(direct.Close());
  EXPECT_FALSE(direct.Cancel());
}

// A host whose wait for a start's answer ran out sends a cancel, which may reach the stream
// while the engine still handles the start. The operation takes it before it arms the sensor:
// the finger shown stays for the next request, which is not refused busy.
class CancelBehindTheStart : public FlowEngine {
 protected:
  void SetUp() override {
    FlowEngine::SetUp();
    // The host's cancel, written while the engine handles a start of this code.
    ZylinkInstance::SetCommandHookForTest([this](ZylinkInstance::CommandPoint point, IStreamDvc*, uint32_t code) {
      if (point != ZylinkInstance::CommandPoint::kHandled || code == 0 || code != cancelDuring.load()) return;
      const Bytes_t cancel = Challenge(kCancel, 0, {});
      host->WriteStream(cancel.data(), static_cast<uint32_t>(cancel.size()), 0);
    });
    StartEngine();
    host.reset(GetServiceProvider()->GetStreamDvc(1000));
    host->ConnectStream("pipe", nullptr, StreamClient, 0);
    StoreUser("alice", 2, RecordA());
  }
  void TearDown() override {
    FlowEngine::TearDown();
    ZylinkInstance::SetCommandHookForTest(nullptr);
  }
  Bytes_t Reply() {
    Bytes_t buffer(kStreamMaxBlock);
    uint32_t length = 0;
    if (host->ReadStream(buffer.data(), &length, 10000) != kStreamOk) return {};
    buffer.resize(length);
    return buffer;
  }

  std::atomic<uint32_t> cancelDuring{0};
  std::unique_ptr<IStreamDvc> host;
};

TEST_F(CancelBehindTheStart, TheOperationEndsCancelledBeforeItArms) {
  const Bytes_t a = RecordA();
  const struct {
    const char* name;
    uint32_t code;
    int16_t argument;
    Bytes_t payload;
  } kinds[] = {
      {"identification", kIdentify, 0, {}},
      {"verification of a stored user", kVerify, 1, UserRecordBytes(1, "alice", 2, 0)},
      {"verification against given templates", kVerifyMany, 0, Cat({Le(1), Le(static_cast<uint32_t>(a.size())), a})},
      {"enrolment", kEnroll, 0, UserRecordBytes(1, "bob", 2, 3)},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    server()->ClearQueuedCaptures();
    Present(a);
    const size_t arms = Arms();
    cancelDuring.store(k.code);
    EXPECT_EQ(U16(Transact(Challenge(k.code, k.argument, k.payload)), 6), static_cast<uint16_t>(k.argument));
    cancelDuring.store(0);
    EXPECT_EQ(Reply().size(), 14u);  // the cancel's
    EXPECT_EQ(WaitFinal(), (Status{k.code, OP_ERROR, kCancelled, ACQ_NOOP}));
    EXPECT_EQ(Arms(), arms);
    EXPECT_EQ(server()->QueuedCaptures(), 1u);
    // The next request takes the finger.
    EXPECT_EQ(Run(kIdentify, {}).mode, static_cast<uint32_t>(OP_COMPLETE));
    EXPECT_EQ(server()->QueuedCaptures(), 0u);
  }
  // Only alice, stored by the test, was ever enrolled.
  ASSERT_EQ(Calls().enrolments.size(), 1u);
  EXPECT_FALSE(Calls().enrolments[0].fromCapture);
}

TEST_F(EnrolmentEnds, CancelAfterTheLastCaptureLeavesNoTrace) {
  // The third capture's template is checked: all captures are over, nothing stored yet.
  HoldDatabaseCall("CheckTemplate", 2);
  StartEnrolment(3 * kStepsPerCapture);
  ASSERT_TRUE(WaitDatabaseHeld(20000));
  EXPECT_EQ(U16(Transact(Challenge(kCancel, 0, {})), 6), 0);
  ReleaseDatabaseCall();
  ExpectNoTrace(kCancelled);
}

TEST_F(EnrolmentEnds, CancelWhileStoringIsRefusedAndTheEnrolmentCompletes) {
  HoldDatabaseCall("EnrollTemplate", 0);
  StartEnrolment(3 * kStepsPerCapture);
  ASSERT_TRUE(WaitDatabaseHeld(20000));
  EXPECT_EQ(U16(Transact(Challenge(kCancel, 0, {})), 6), 152);
  ReleaseDatabaseCall();
  EXPECT_EQ(WaitFinal(), (Status{kEnroll, OP_COMPLETE, 0, ACQ_NOOP}));
  ASSERT_EQ(Calls().enrolments.size(), 1u);
  EXPECT_EQ(Records(), 1u);
}

// The engine stops while a capture waits for a finger: the operation ends cancelled and
// QuintorCore_shutdown returns within one poll period plus the servers' stop.
TEST_F(EnrolmentEnds, ShutdownWhileACaptureWaitsForAFinger) {
  StartEnrolment(0);
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        const Bytes_t r = Transact(Challenge(139, 0, {}));
        return r.size() >= 30 && U32(r, 12) == kEnroll && U32(r, 16) == OP_IN_PROGRESS && U32(r, 20) == 1 &&
               U32(r, 24) == ACQ_BUSY;
      },
      20000));
  const double ms = testsupport::stopWithin([&] { engine.Shutdown(); }, 30, "QuintorCore_shutdown");
  std::printf("\nQuintorCore_shutdown during a capture's wait took %.0f ms\n", ms);
  EXPECT_LT(ms, 30000.0);
  const std::vector<Status> statuses = StatusesOf(kEnroll);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), (Status{kEnroll, OP_ERROR, kCancelled, ACQ_NOOP}));
  EXPECT_TRUE(Calls().enrolments.empty());
}

}  // namespace

}  // namespace READER_UNITY_ID
