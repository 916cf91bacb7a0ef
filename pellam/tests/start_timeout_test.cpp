// A request whose start call is not answered in time, because the engine's command thread is
// held up: the request is answered with the time-out, and the operation its start begins once
// the engine gets to it goes no further. The next requests are answered, not busy, and a
// finger shown after it goes to the request that waits for it.
#include <gtest/gtest.h>

#include <string>

#include "pellam/tests/bridge_flows_fixture.h"
#include "platform/zylink/ZylinkTestHooks.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

using nlohmann::json;
using namespace flows;

// Each exchange waits this long while the engine is held: the start's answer comes later.
constexpr uint32_t kHeldReplyMs = 300;

// The engine is let go however the test ends.
struct HeldEngine {
  explicit HeldEngine(const std::string& call) { zylinkHoldEngineForTest(call, kHeldReplyMs); }
  ~HeldEngine() { zylinkReleaseEngineForTest(); }
};

uint32_t EnrolledUsers(Bridge& b) {
  auto a = b.Run(Request("count", "List_Users", {0, 1}));
  if (a.size() != 1 || a[0]["response"]["return"] != Return(0, 0)) {
    ADD_FAILURE() << "List_Users: " << (a.empty() ? std::string("no answer") : a[0].dump());
    return 0;
  }
  return a[0]["response"]["result"]["metrics"]["dbMetrics"]["nCurEnrolledUsers"].get<uint32_t>();
}

TEST(StartTimeout, TheOperationGoesNoFurtherAndTheNextFingerGoesToTheNextRequest) {
  const struct {
    const char* name;
    json params;
    json options;
    const char* startCall;  // as the SDK layer names it
    const char* function;   // as the answer names it
  } cases[] = {
      {"K600_ID_Identify", {0}, {{"timeout", 4000}}, "ID_Identify", "K600_ID_Identify"},
      {"Continuos_Identification", {0}, json::object(), "ID_Identify", "K600_ID_Identify"},
      {"Verify_User_ID", {0, 1, "alice", 3}, json::object(), "ID_Verify_Many", "K600_ID_Verify_Many"},
      {"Verify_Template_Capture", {0, json::array({RecordA()})}, {{"timeout", 4000}}, "ID_Verify_Many",
       "K600_ID_Verify_Many"},
      {"K600_ID_Enroll_User_Record", {0, 1, 3, "carol", "RIGHT_INDEX_FINGER"}, json::object(),
       "ID_Enroll_User_Record", "K600_ID_Enroll_User_Record"},
      // A search of given templates uses no finger, and the engine keeps it busy all the same.
      {"K600_ID_Identify_378", {0, Slots({RecordA()}), 1}, json::object(), "ID_Identify_378", "K600_ID_Identify_378"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge b;
    PrepareGroup(b);
    const uint32_t users = EnrolledUsers(b);
    b.Clear();
    const size_t from = TraceSize();
    {
      HeldEngine held(c.startCall);
      b.Start(Request("late", c.name, c.params, c.options));
      ASSERT_TRUE(b.WaitSent(1, 10000));
      json answer = b.Sent()[0];
      EXPECT_EQ(answer["correlationId"], "late");
      EXPECT_EQ(answer["response"]["return"], Return(0, 139)) << answer.dump();
      EXPECT_EQ(answer["response"]["result"], json({{"function", c.function}, {"return", "GEN_ERROR_COMM_TIMEOUT"}}));
      // The engine takes what was sent to it, in order, once the request has done what it
      // does after its answer: ended, or sent its cancel.
      ASSERT_TRUE(testsupport::waitUntil(
          [&] { return !b.vc().isProcessingCommand() || !TraceCodes(from, "100").empty(); }, 10000));
    }
    b.Join();
    EXPECT_EQ(b.Sent().size(), 1u) << json(b.Sent()).dump();

    // Nothing of it runs on: the next requests are answered, and nothing was enrolled.
    EXPECT_EQ(EnrolledUsers(b), users);
    auto parameters = b.Run(Request("p", "K600_ID_Get_Parameters", {0}));
    ASSERT_EQ(parameters.size(), 1u);
    EXPECT_EQ(parameters[0]["response"]["return"], Return(0, 0)) << parameters[0].dump();

    // A finger shown now is the next identification's.
    Present(RecordA());
    auto found = b.Run(Request("next", "K600_ID_Identify", {0}, {{"timeout", 4000}}));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["response"]["return"], Return(0, 0)) << found[0].dump();
    EXPECT_EQ(found[0]["response"]["result"]["eLastStatus"], "STATUS_ID_USER_FOUND") << found[0].dump();
    EXPECT_EQ(found[0]["response"]["result"]["szUserID"], "alice");
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
