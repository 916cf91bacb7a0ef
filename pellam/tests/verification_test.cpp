// Verification on the simulated engine: a capture against given templates, and against every
// stored instance of a user's fingers, with the time limits and aborts of both.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pellam/tests/bridge_flows_fixture.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

using nlohmann::json;
using namespace flows;
using Clock = std::chrono::steady_clock;

void WaitPolling(size_t from) {
  ASSERT_TRUE(testsupport::waitUntil([&] { return TraceCodes(from, "139").size() >= 3; }, 5000));
}

json Templates(const std::vector<Bytes>& records) {
  json out = json::array();
  for (const Bytes& r : records) out.push_back(r);
  return out;
}

// The abort's answer first, then the request's "ABORTED".
void ExpectAbortedAfterTheAbort(Bridge& b, const std::string& id) {
  const auto sent = b.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["correlationId"], "abort");
  EXPECT_EQ(sent[0]["response"]["return"], Return(2, 0));
  EXPECT_EQ(sent[1]["correlationId"], id);
  EXPECT_EQ(sent[1]["response"]["return"], Return(2, 2));
  EXPECT_EQ(sent[1]["response"]["result"], "ABORTED");
  EXPECT_FALSE(b.vc().isAbortCmdRequested());
}

TEST(VerifyTemplates, MatchesTheGivenTemplate) {
  Bridge b;
  PrepareGroup(b);
  Present(RecordA());
  auto a = b.Run(Request("v", "Verify_Template_Capture", {0, Templates({RecordA()})}));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["response"]["return"], Return(0, 0));
  EXPECT_EQ(a[0]["response"]["params"], json::array());
  const json& r = a[0]["response"]["result"];
  EXPECT_EQ(r["eLastStatus"], "STATUS_ID_MATCH") << r.dump();
  EXPECT_EQ(r["szUserID"], "0");
  EXPECT_EQ(r["nFinger"], "LEFT_LITTLE_FINGER");

  Present(RecordB());
  a = b.Run(Request("v", "Verify_Template_Capture", {0, Templates({RecordA()})}));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["response"]["result"]["eLastStatus"], "STATUS_ID_NO_MATCH") << a[0].dump();

  const size_t from = TraceSize();
  a = b.Run(Request("v", "Verify_Template_Capture", {0, json::array()}));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["response"]["return"], Return(2, 1));
  EXPECT_EQ(a[0]["response"]["result"], "Finger template is empty.");
  EXPECT_TRUE(TraceCodes(from, "164").empty());
}

TEST(VerifyTemplates, TimeoutLimitsTheWait) {
  Bridge b;
  const size_t from = TraceSize();
  const auto start = Clock::now();
  const auto a = b.Run(Request("v", "Verify_Template_Capture", {0, Templates({RecordA()})}, {{"timeout", 300}}));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["response"]["return"], Return(2, 2));
  EXPECT_EQ(a[0]["response"]["result"], "MAX_WAIT_OCCURED");
  EXPECT_EQ(a[0]["response"]["params"], json::array());
  EXPECT_EQ(TraceCodes(from, "100").size(), 1u);
}

// Without options, and with "indefinite" after "timeout", the wait has no limit: only the
// abort ends it.
TEST(VerifyTemplates, UnboundedUntilAborted) {
  for (const json& options : {json::object(), json{{"timeout", 300}, {"indefinite", true}}}) {
    SCOPED_TRACE(options.dump());
    Bridge b;
    const size_t from = TraceSize();
    b.Start(Request("v", "Verify_Template_Capture", {0, Templates({RecordA()})}, options));
    WaitPolling(from);
    EXPECT_FALSE(b.WaitSent(1, 700));
    b.Abort();
    b.Join();
    ExpectAbortedAfterTheAbort(b, "v");
    EXPECT_EQ(TraceCodes(from, "100").size(), 1u);
  }
}

TEST(VerifyUser, ReadsEveryFingerAndVerifiesAgainstItsInstances) {
  Bridge b;
  PrepareGroup(b);
  size_t from = TraceSize();
  Present(RecordA());
  auto a = b.Run(Request("u", "Verify_User_ID", {0, 1, "alice", 3}));
  EXPECT_EQ(TraceCodes(from, "116").size(), 10u);
  auto verify = TraceCodes(from, "164");
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_GE(TraceLength(verify[0]), 3u * 2048);
  EXPECT_LT(TraceLength(verify[0]), 4u * 2048);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["response"]["return"], Return(0, 0));
  EXPECT_EQ(a[0]["response"]["result"]["eLastStatus"], "STATUS_ID_MATCH") << a[0].dump();
  EXPECT_EQ(a[0]["response"]["result"]["szUserID"], "alice");

  // An unknown user: no verification and no capture.
  from = TraceSize();
  a = b.Run(Request("u", "Verify_User_ID", {0, 1, "carol", 3}));
  EXPECT_TRUE(TraceCodes(from, "164").empty());
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["response"]["return"], Return(0, 0));
  const json& r = a[0]["response"]["result"];
  EXPECT_EQ(r["eLastStatus"], "STATUS_ID_USER_NOT_FOUND");
  EXPECT_EQ(r["szUserID"], "");
  EXPECT_EQ(r["nFinger"], "LEFT_LITTLE_FINGER");
  for (const char* k : {"nIDScore", "nM1Score", "nM2Score", "nSpoofScore", "nIDTime", "nC1Time", "nC2Time"})
    EXPECT_EQ(r[k], 0) << k;
}

TEST(VerifyUser, TwoFingersGiveSixTemplates) {
  Bridge b;
  PrepareGroup(b);
  const json init = {{"DB_INIT_FLAG_ID_DEFAULT", true}, {"nGroupID", 2}, {"nUsers", 10},
                     {"nFingersPerUser", 2}, {"nInstancesPerFinger", 3}};
  ForgetGroup(b, 2);
  ASSERT_EQ(b.Run(Request("c", "K600_ID_Create_DB", {0, init}))[0]["response"]["return"], Return(0, 0));
  ASSERT_EQ(b.Run(Request("w", "K600_ID_Set_Working_DB", {0, 2}))[0]["response"]["return"], Return(0, 0));
  const Bytes a = RecordA();
  for (const char* finger : {"RIGHT_INDEX_FINGER", "RIGHT_THUMB"}) {
    const json user = {{"nGroupID", 2}, {"szUserID", "alice"}, {"nFinger", finger}, {"nInstances", 3}};
    const auto r = b.Run(Request("s", "K600_ID_Set_User_Record", {0, user, Slots({a, a, a})}));
    ASSERT_EQ(r[0]["response"]["return"], Return(0, 0)) << r[0].dump();
  }
  const size_t from = TraceSize();
  Present(a);
  const auto r = b.Run(Request("u", "Verify_User_ID", {0, 2, "alice", 3}));
  ASSERT_EQ(b.Run(Request("w", "K600_ID_Set_Working_DB", {0, 1}))[0]["response"]["return"], Return(0, 0));
  const auto verify = TraceCodes(from, "164");
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_GE(TraceLength(verify[0]), 6u * 2048);
  EXPECT_LT(TraceLength(verify[0]), 7u * 2048);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["response"]["result"]["eLastStatus"], "STATUS_ID_MATCH") << r[0].dump();
}

// The capture of a verification has no time limit: an abort cancels it rather than leave the
// sensor waiting for a finger nobody will read. The abort is answered once (by the command or
// by the watchdog, whichever comes first), the verification once.
TEST(VerifyUser, AbortCancelsTheCaptureAndAnswersAborted) {
  Bridge b;
  PrepareGroup(b);
  HoldCapture(RecordA());  // the finger never comes
  const size_t from = TraceSize();
  b.Start(Request("u", "Verify_User_ID", {0, 1, "alice", 3}));
  WaitPolling(from);
  b.Abort();
  b.Join();
  EndHeldCapture();
  ExpectAbortedAfterTheAbort(b, "u");
  EXPECT_EQ(TraceCodes(from, "100").size(), 1u);
  // A later abort with nothing running first waits for the watchdog of the first one to end,
  // then is answered at once: after it, nothing further comes for the first two.
  b.Abort("abort-2");
  const auto sent = b.Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2]["correlationId"], "abort-2");
  EXPECT_EQ(sent[2]["response"]["return"], Return(2, 0));
  // The engine is idle: the next verification is taken, not refused as busy.
  b.Clear();
  Present(RecordA());
  const auto again = b.Run(Request("u2", "Verify_User_ID", {0, 1, "alice", 3}));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["response"]["return"], Return(0, 0)) << again[0].dump();
  EXPECT_EQ(again[0]["response"]["result"]["eLastStatus"], "STATUS_ID_MATCH") << again[0].dump();
}

// An abort that meets the verification as its capture ends, with jitter: the engine no longer
// takes the cancel once the capture is over, so the answer follows how it ended, read from the
// engine afterwards: "ABORTED" only for a verification that ended cancelled, the result for one
// that completed. Both requests are answered once.
TEST(VerifyTemplates, AbortAsTheCaptureEndsIsAnsweredAsTheVerificationEnded) {
  constexpr uint32_t kShowMs = 60;
  Bridge b;
  PrepareGroup(b);
  SetPresenceHold(kShowMs);
  std::mt19937 random(11);
  int aborted = 0, completed = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE("try " + std::to_string(attempt));
    ClearCaptures();
    Present(RecordA());
    const long arms = Arms(1);
    b.Start(Request("v", "Verify_Template_Capture", {0, Templates({RecordA()})}));
    ASSERT_TRUE(testsupport::waitUntil([&] { return Arms(1) > arms; }, 5000, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(kShowMs - 20 + std::uniform_int_distribution<int>(0, 50)(random)));
    b.Abort();
    b.Join();
    ASSERT_TRUE(testsupport::waitUntil([&] { return b.Sent().size() >= 2; }, 5000));
    K600_DEVICE_TRANSPORT_INFO device{};
    ASSERT_EQ(K600_Open(&device), 0);
    _K600_OP_STATUS status{};
    ASSERT_EQ(K600_Get_OP_Status(&device, &status), 0);
    const auto sent = b.Sent();
    ASSERT_EQ(sent.size(), 2u);
    const json& answer = sent[0]["correlationId"] == "v" ? sent[0] : sent[1];
    if (status.nMode == OP_COMPLETE) {
      ++completed;
      EXPECT_EQ(answer["response"]["return"], Return(0, 0)) << answer.dump();
      EXPECT_EQ(answer["response"]["result"]["eLastStatus"], "STATUS_ID_MATCH") << answer.dump();
    } else {
      ++aborted;
      EXPECT_EQ(status.nParameter, uint32_t(ERROR_CAPTURE_CANCELLED));
      EXPECT_EQ(answer["response"]["result"], "ABORTED") << answer.dump();
    }
    b.Clear();
  }
  std::printf("abort as the capture ends: %d completed, %d cancelled\n", completed, aborted);
}

TEST(VerifyUser, RefusesMoreInstancesThanSlotsAndLongIds) {
  Bridge b;
  for (const json& params : {json{0, 1, "alice", 4}, json{0, 1, std::string(32, 'a'), 3}}) {
    const size_t from = TraceSize();
    const auto a = b.Run(Request("u", "Verify_User_ID", params));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0]["response"]["return"], Return(2, 1)) << a[0].dump();
    EXPECT_EQ(TraceSize(), from);
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
