// Identification on the simulated engine: timed and indefinite searches from a capture, the
// continuous loop until an abort, and searches with given templates.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pellam/tests/bridge_flows_fixture.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

using nlohmann::json;
using namespace flows;
using Clock = std::chrono::steady_clock;

// A search without a match falls back to empty or "UNKNOWN" text and a match score of -1. The
// spoof score is a parameter because it depends on the finger presented and on the kind of search.
void ExpectNotFound(const json& result, int32_t spoof) {
  EXPECT_EQ(result["eLastStatus"], "STATUS_ID_USER_NOT_FOUND") << result.dump();
  EXPECT_EQ(result["szUserID"], "");
  EXPECT_EQ(result["nFinger"], "UNKNOWN");
  EXPECT_EQ(result["nIDScore"], -1);
  EXPECT_EQ(result["nSpoofScore"], spoof);
}

// Waits until the handler polls the engine for a capture that has not come.
void WaitPolling(size_t from) {
  // Counts the trace entries coded 139 after the mark `from`, so a fresh mark keeps the polls of
  // earlier searches out. On a timeout the ASSERT leaves only this helper; the calling test goes
  // on.
  ASSERT_TRUE(testsupport::waitUntil([&] { return TraceCodes(from, "139").size() >= 3; }, 5000));
}

TEST(Identify, TimedFindsAliceAndMarksAStrangerNotFound) {
  Bridge b;
  PrepareGroup(b);
  Present(RecordA());
  auto a = b.Run(Request("i", "K600_ID_Identify", {0}));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["response"]["return"], Return(0, 0));
  // This reference points into `a`, which the stranger's round below assigns anew; do not read `r`
  // after that.
  const json& r = a[0]["response"]["result"];
  EXPECT_EQ(r["eLastStatus"], "STATUS_ID_USER_FOUND") << r.dump();
  EXPECT_EQ(r["szUserID"], "alice");
  EXPECT_EQ(r["nFinger"], "RIGHT_INDEX_FINGER");
  for (const char* k : {"nM1Score", "nM2Score", "nC1Time", "nC2Time"}) EXPECT_EQ(r[k], -1) << k;
  EXPECT_EQ(r["nParameter"], "STATUS_ID_USER_FOUND");
  EXPECT_EQ(r["eMacroCommand"], "CMD_ID_IDENTIFY");
  EXPECT_EQ(r["nMode"], "OP_COMPLETE");
  EXPECT_EQ(r["eAcqStatus"], "ACP_NOOP");
  // A timed search reports by its answer alone, whereas the indefinite ones further down report by
  // events.
  EXPECT_TRUE(b.Events().empty());

  // The 222 travels with the presented finger and has to come back as nSpoofScore although no user
  // matched.
  Present(Stranger(), 222);
  a = b.Run(Request("i", "K600_ID_Identify", {0}));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["response"]["return"], Return(0, 0));
  ExpectNotFound(a[0]["response"]["result"], 222);
  EXPECT_TRUE(b.Events().empty());
}

// Nothing is presented, so the first search runs into its 300 ms and the second is ended by the
// abort. Both give the same return and text, and each leaves exactly one entry coded 100 in the
// trace.
TEST(Identify, TimedOutOrAbortedAnswersMaxWait) {
  Bridge b;
  PrepareGroup(b);
  size_t from = TraceSize();
  const auto start = Clock::now();
  auto a = b.Run(Request("i", "K600_ID_Identify", {0}, {{"timeout", 300}}));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["response"]["return"], Return(2, 2));
  EXPECT_EQ(a[0]["response"]["result"], "MAX_WAIT_OCCURED");
  EXPECT_EQ(TraceCodes(from, "100").size(), 1u);

  // The abort ends the wait; its own answer comes from the watchdog, after this one.
  from = TraceSize();
  b.Start(Request("i2", "K600_ID_Identify", {0}));
  WaitPolling(from);
  b.Abort();
  b.Join();
  // The messages count on from the first search: index 0 is its answer, 1 the aborted search's and
  // 2 the abort's. The last may still be on its way when Join returns, hence the wait.
  ASSERT_TRUE(b.WaitSent(3, 2000));
  const auto sent = b.Sent();
  EXPECT_EQ(sent[1]["correlationId"], "i2");
  EXPECT_EQ(sent[1]["response"]["result"], "MAX_WAIT_OCCURED");
  EXPECT_EQ(sent[2]["correlationId"], "abort");
  EXPECT_EQ(sent[2]["response"]["return"], Return(2, 0));
  EXPECT_EQ(TraceCodes(from, "100").size(), 1u);
}

// An abort names a device as every request does; one that is not open is refused as they refuse
// it, and the identification that device 0 runs goes on until the abort of device 0.
TEST(Identify, AnAbortOfADeviceThatIsNotOpenAbortsNothing) {
  Bridge b;
  PrepareGroup(b);
  size_t from = TraceSize();
  // The long timeout keeps this search waiting through all the refused aborts; if it ended by
  // itself, its answer would come in between and upset the counts.
  b.Start(Request("i", "K600_ID_Identify", {0}, {{"timeout", 30000}}));
  WaitPolling(from);
  const json notFound = {{"function", "K600_Open"}, {"return", "GEN_ERROR_DEVICE_NOT_FOUND"}};
  // There are two kinds of refusal. Devices 1 and 3 lie in the range 0 to 3 but are not open, so
  // the answer is that of a failed K600_Open; from 4 on the number itself is rejected with a text.
  // 65535 and 4294967295 would become -1 in a signed 16-bit or 32-bit integer, so the text also
  // checks that the number is kept whole.
  const struct {
    uint32_t device;
    json answer;  // `return`, then `result`
  } cases[] = {
      {1, {Return(0, 162), notFound}},
      {3, {Return(0, 162), notFound}},
      {4, {Return(2, 1), "Device 4 is not a sensor device: 0 to 3."}},
      {5, {Return(2, 1), "Device 5 is not a sensor device: 0 to 3."}},
      {65535, {Return(2, 1), "Device 65535 is not a sensor device: 0 to 3."}},
      {4294967295u, {Return(2, 1), "Device 4294967295 is not a sensor device: 0 to 3."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    const size_t sent = b.Sent().size();
    b.vc().processMessage(Request("abort-" + std::to_string(c.device), "Abort_Command", {c.device}));
    // Read without a wait: the refusal must have been sent by the time processMessage returns.
    const auto all = b.Sent();
    ASSERT_EQ(all.size(), sent + 1);
    EXPECT_EQ(all.back()["correlationId"], "abort-" + std::to_string(c.device));
    EXPECT_EQ(json({all.back()["response"]["return"], all.back()["response"]["result"]}), c.answer)
        << all.back().dump();
    // A refusal must leave no abort pending, because the search on device 0 is still running.
    EXPECT_FALSE(b.vc().isAbortCmdRequested());
  }
  // Still waiting for a finger: polling on, unanswered.
  from = TraceSize();
  // With the new mark, three further polls have to come after the last refused abort.
  WaitPolling(from);
  EXPECT_TRUE(b.vc().isProcessingCommand());
  // The abort of device 0 adds two messages to this count: first the search's answer, then the
  // abort's own.
  const size_t before = b.Sent().size();
  for (const json& m : b.Sent()) EXPECT_NE(m["correlationId"], "i") << m.dump();

  b.Abort();
  b.Join();
  ASSERT_TRUE(b.WaitSent(before + 2, 2000));
  const auto sent = b.Sent();
  EXPECT_EQ(sent[sent.size() - 2]["correlationId"], "i");
  EXPECT_EQ(sent[sent.size() - 2]["response"]["result"], "MAX_WAIT_OCCURED");
  EXPECT_EQ(sent.back()["correlationId"], "abort");
  EXPECT_EQ(sent.back()["response"]["return"], Return(2, 0));
}

TEST(Identify, EmptyGroupIsRefusedByTheEngine) {
  Bridge b;
  PrepareGroup(b);
  const json init = {{"DB_INIT_FLAG_ID_DEFAULT", true}, {"nGroupID", 3}, {"nUsers", 10},
                     {"nFingersPerUser", 1}, {"nInstancesPerFinger", 3}};
  ForgetGroup(b, 3);
  ASSERT_EQ(b.Run(Request("c", "K600_ID_Create_DB", {0, init}))[0]["response"]["return"], Return(0, 0));
  ASSERT_EQ(b.Run(Request("w", "K600_ID_Set_Working_DB", {0, 3}))[0]["response"]["return"], Return(0, 0));
  // No finger is presented. The group has no users, so the engine refuses the search instead of
  // letting it wait for a capture: the return is 0, 2 with the reason in nParameter, unlike a
  // search that merely finds nobody, which returns 0, 0.
  const auto a = b.Run(Request("i", "K600_ID_Identify", {0}));
  // Group 1 is selected again before the checks on `a`, because a failing ASSERT there would leave
  // the test with group 3 still selected.
  ASSERT_EQ(b.Run(Request("w", "K600_ID_Set_Working_DB", {0, 1}))[0]["response"]["return"], Return(0, 0));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["response"]["return"], Return(0, 2));
  EXPECT_EQ(a[0]["response"]["result"]["nParameter"], "ERROR_UID_DOES_NOT_EXIST") << a[0].dump();
}

TEST(Identify, IndefiniteReportsThroughOneEvent) {
  Bridge b;
  PrepareGroup(b);
  // The stand-in holds the finger on the sensor until the capturing event is out.
  HoldCapture(RecordA());
  b.Start(Request("i", "K600_ID_Identify", {0}, {{"indefinite", true}}));
  // The steps are released in turn: the second, which lets the finger through, waits until
  // CAPTURING has been seen. That wait is an EXPECT, so even when it fails the second step is
  // released, Join is reached and the hold is ended.
  ReleaseStep();
  EXPECT_TRUE(testsupport::waitUntil([&] { return !Named(b.Events(), "CAPTURING").empty(); }, 5000));
  ReleaseStep();
  b.Join();
  EndHeldCapture();
  // An indefinite search that finds its user sends no answer at all; the result goes out once, as
  // an event.
  EXPECT_TRUE(b.Sent().empty());
  const auto events = b.Events();
  EXPECT_EQ(Named(events, "CAPTURING").size(), 1u);
  EXPECT_EQ(Named(events, "CAPTURED").size(), 1u);
  const auto ids = Named(events, "IDENTIFICATION");
  ASSERT_EQ(ids.size(), 1u);
  const json& r = ids[0]["event"]["attributes"];
  EXPECT_EQ(ids[0]["event"]["subSystem"], 0);
  EXPECT_EQ(r["eLastStatus"], "STATUS_ID_USER_FOUND") << r.dump();
  EXPECT_EQ(r["szUserID"], "alice");
  EXPECT_EQ(r["eMacroCommand"], "CMD_ID_IDENTIFY");
}

TEST(Identify, IndefiniteSpoofIsReportedNotFound) {
  Bridge b;
  PrepareGroup(b);
  // The current parameters are kept here and put back right after the search, before a failing
  // check on its outcome can leave the test.
  const json initial = b.Run(Request("p", "K600_ID_Get_Parameters", {0}))[0]["response"]["result"];
  ASSERT_EQ(b.Run(Request("p", "K600_ID_Set_Parameters",
                          {0, {{"nSecurityLevel", 4}, {"FLAG_FAIL_IDENTIFY_ON_SPOOF", true}}}))[0]["response"]["return"],
            Return(0, 0));
  // This is alice's own record, but with a spoof score of 101: with the flag set her match is
  // withheld, and the not-found event carries the score.
  Present(RecordA(), 101);
  const auto a = b.Run(Request("i", "K600_ID_Identify", {0}, {{"indefinite", true}}));
  b.Run(Request("p", "K600_ID_Set_Parameters", {0, initial}));
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(LogHas("WARNING : Spoof result from identification"));
  const auto ids = Named(b.Events(), "IDENTIFICATION");
  ASSERT_EQ(ids.size(), 1u);
  ExpectNotFound(ids[0]["event"]["attributes"], 101);
}

TEST(Identify, IndefiniteAbortedAnswersOnlyTheAbort) {
  Bridge b;
  PrepareGroup(b);
  const size_t from = TraceSize();
  b.Start(Request("i", "K600_ID_Identify", {0}, {{"indefinite", true}}));
  WaitPolling(from);
  b.Abort();
  b.Join();
  // Read straight after Join, without a wait: the abort's answer must already be out when the
  // search has ended.
  const auto sent = b.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["correlationId"], "abort");
  EXPECT_EQ(sent[0]["response"]["return"], Return(2, 0));
  EXPECT_EQ(TraceCodes(from, "100").size(), 1u);
  EXPECT_TRUE(Named(b.Events(), "IDENTIFICATION").empty());
  // Gives a late answer to the search half a second to turn up; a second message would make this
  // fail.
  EXPECT_FALSE(b.WaitSent(2, 500));
}

// The process's stop aborts like an abort request that nobody waits an answer for: a search
// that answers only an abort is answered "ABORTED" itself, once.
TEST(Identify, TheStopAbortsAnIndefiniteSearchAndAnswersIt) {
  Bridge b;
  PrepareGroup(b);
  HoldCapture(RecordA());  // the finger never comes
  const size_t from = TraceSize();
  b.Start(Request("i", "K600_ID_Identify", {0}, {{"indefinite", true}}));
  WaitPolling(from);
  // No abort request is there to be answered in the search's place, so the search must answer
  // itself: return 2, 2 as after a timeout, but with the text "ABORTED".
  b.vc().stop();
  b.Join();
  EndHeldCapture();
  const auto sent = b.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["correlationId"], "i");
  EXPECT_EQ(sent[0]["response"]["return"], Return(2, 2));
  EXPECT_EQ(sent[0]["response"]["result"], "ABORTED");
  EXPECT_EQ(TraceCodes(from, "100").size(), 1u);
  EXPECT_TRUE(Named(b.Events(), "IDENTIFICATION").empty());
  EXPECT_TRUE(LogHas("INFO : Command stopped by the shut-down: K600_ID_Identify"));

  // A request taken once the stop came does not wait for a finger either.
  b.Clear();
  HoldCapture(RecordA());
  const size_t again = TraceSize();
  // With no finger and no timeout, what ends this search is the stop given earlier, which Clear
  // does not undo.
  const auto a = b.Run(Request("j", "K600_ID_Identify", {0}, {{"indefinite", true}}));
  EndHeldCapture();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["correlationId"], "j");
  EXPECT_EQ(a[0]["response"]["result"], "ABORTED");
  EXPECT_EQ(TraceCodes(again, "100").size(), 1u);
}

// The loop's one answer was given when it started: the stop ends it without another.
TEST(Continuous, TheStopEndsItWithItsOneAnswer) {
  Bridge b;
  PrepareGroup(b);
  HoldCapture(RecordA());
  const size_t from = TraceSize();
  b.Start(Request("c", "Continuos_Identification", {0}));
  // The loop's answer arrives while it is still running. Waiting for it before the stop means that
  // the one message counted at the end is this one and that the stop added none.
  ASSERT_TRUE(b.WaitSent(1, 10000));
  WaitPolling(from);
  b.vc().stop();
  b.Join();
  EndHeldCapture();
  const auto sent = b.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["correlationId"], "c");
  EXPECT_EQ(sent[0]["response"]["return"], Return(0, 0));
  // At least one entry, not exactly one as after a single search, because the loop runs one search
  // after another.
  EXPECT_GE(TraceCodes(from, "100").size(), 1u);
}

TEST(Continuous, OneAnswerThenAnEventPerSearchUntilTheAbort) {
  Bridge b;
  PrepareGroup(b);
  // Three fingers are queued and taken one per search in this order: alice, bob, then the
  // stranger.
  Present(RecordA());
  Present(RecordB());
  Present(Stranger(), 333);
  b.Start(Request("c", "Continuos_Identification", {0}));
  ASSERT_TRUE(testsupport::waitUntil([&] { return Named(b.Events(), "IDENTIFICATION").size() >= 3; }, 10000));
  // The mark is set after the third event, so the polls seen next belong to a search with no
  // finger left. An abort at that point cuts off no result, and the event count stays at three.
  const size_t from = TraceSize();
  WaitPolling(from);
  b.Abort();
  b.Join();
  const auto sent = b.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["correlationId"], "c");
  EXPECT_EQ(sent[0]["response"]["return"], Return(0, 0));
  EXPECT_EQ(sent[0]["response"]["result"], "");
  EXPECT_EQ(sent[1]["correlationId"], "abort");
  EXPECT_EQ(sent[1]["response"]["return"], Return(2, 0));
  const auto ids = Named(b.Events(), "IDENTIFICATION");
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0]["event"]["attributes"]["szUserID"], "alice");
  EXPECT_EQ(ids[1]["event"]["attributes"]["szUserID"], "bob");
  // The stranger came with a spoof score of 333, yet the loop's event carries -1, whereas the
  // single searches above pass the score on.
  ExpectNotFound(ids[2]["event"]["attributes"], -1);
  // The abort is used up once the loop has ended; no request for it stays pending.
  EXPECT_FALSE(b.vc().isAbortCmdRequested());
}

TEST(FromTemplates, EveryInstanceMustNameTheSameUser) {
  Bridge b;
  PrepareGroup(b);
  const Bytes a = RecordA(), rb = RecordB();
  // Both names must behave alike, down to the division error, whose text says K600_ID_Identify_378
  // for either of them.
  for (const char* name : {"K600_ID_Identify_378", "Identify_From_Template"}) {
    SCOPED_TRACE(name);
    size_t from = TraceSize();
    auto r = b.Run(Request("t", name, {0, Slots({a, a, a}), 3}));
    EXPECT_EQ(TraceCodes(from, "119").size(), 3u);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["response"]["return"], Return(0, 0));
    EXPECT_EQ(r[0]["response"]["params"], json::array());
    EXPECT_EQ(r[0]["response"]["result"]["eLastStatus"], "STATUS_ID_USER_FOUND");
    EXPECT_EQ(r[0]["response"]["result"]["szUserID"], "alice");
    EXPECT_FALSE(LogHas("ERROR : K600_ID_Identify_378 template division was not 0."));

    from = TraceSize();
    r = b.Run(Request("t", name, {0, Slots({a, rb, a}), 3}));
    // The second template names bob after the first named alice, which already rules out a common
    // user. The third is therefore not searched, and the trace holds two entries coded 119 instead
    // of three.
    EXPECT_EQ(TraceCodes(from, "119").size(), 2u);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["response"]["return"], Return(0, 0));
    const json& nf = r[0]["response"]["result"];
    EXPECT_EQ(nf["eLastStatus"], "STATUS_ID_USER_NOT_FOUND");
    EXPECT_EQ(nf["szUserID"], "");
    EXPECT_EQ(nf["nFinger"], "UNKNOWN");

    // A slot past the array's end, and no instance at all: refused before any search.
    from = TraceSize();
    json short6000 = Slots({a, a, a});
    // Three slots of 2048 bytes need 6144. Cut to 6000, the third slot starts at 4096 and lacks
    // its last 144 bytes, so the stated count of 3 does not fit.
    short6000.erase(short6000.begin() + 6000, short6000.end());
    r = b.Run(Request("t", name, {0, short6000, 3}));
    EXPECT_TRUE(LogHas("ERROR : K600_ID_Identify_378 template division was not 0."));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["response"]["return"], Return(2, 1));
    r = b.Run(Request("t", name, {0, Slots({a}), 0}));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["response"]["return"], Return(2, 1));
    // The mark was set before both refused requests, so this covers the short array as well as the
    // count of 0.
    EXPECT_TRUE(TraceCodes(from, "119").empty());
    // Without this, the second name's round would still find the first round's division error and
    // fail its check that the log has none.
    ClearLog();
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
