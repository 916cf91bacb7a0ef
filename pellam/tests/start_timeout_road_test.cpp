// A start call that times out on the engine's real chain: the built pellam with a reply limit of
// 1 s, the Quenby line over the simulated bus and the finger feeder's prints, and the engine's
// command thread held up for 1.5 s at the start of each kind of request that waits for a
// finger, before it reads the start, before it takes its transaction lock, or before it answers
// the start it handled. The request is answered with the time-out, the next requests are
// answered (not busy), and no print is used up by it: the next verification gets the next
// print, the identification after it the one after that.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pellam/tests/pellam_fixture.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

using nlohmann::json;

constexpr int kHoldMs = 1500;  // the engine's command thread, against pellam's reply limit of 1 s

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class StartTimeoutRoad : public ::testing::TestWithParam<const char*>, protected pellamtest::Road {
 protected:
  StartTimeoutRoad() : Road("r", OtherAnswers::Skipped) {}

  // pellam with a reply limit of 1 s, the sensor showing `queue`; group 1 made the working group.
  ::testing::AssertionResult Start(const std::vector<std::string>& queue) {
    if (!Road::Start({{"sensor", {{"queue", queue}}}, {"commandHoldFile", "hold.json"}}, {{"PELLAM_SDK_REPLY_MS", "1000"}}))
      return ::testing::AssertionFailure() << "pellam did not start, or its engine did not answer";
    return ReadyGroupOne();
  }
  // The engine's command thread is held up at the next command of `code`. Renamed into place,
  // so the engine never reads half of it; it reads it at the next command it takes.
  void HoldNext(int code) {
    std::ofstream(dir.file("hold.tmp")) << json({{"code", code}, {"at", GetParam()}, {"ms", kHoldMs}}).dump();
    ASSERT_EQ(std::rename(dir.file("hold.tmp").c_str(), dir.file("hold.json").c_str()), 0);
    ASSERT_EQ(Ask("K600_Get_Config", {0})["return"], kOk);
  }
  size_t Holds() const { return Count(pellam->errorOutput(), "quintor-sim: command "); }
  size_t Looks() const { return Count(pellam->errorOutput(), "quintor-sim: the engine looks for a finger"); }
};

TEST_P(StartTimeoutRoad, ARequestAnsweredAsTimedOutUsesNoPrint) {
  const struct {
    const char* name;
    json params;
    json options;
    int code;              // of its start
    const char* function;  // its start as the answer names it
  } kinds[] = {
      {"K600_ID_Identify", {0}, {{"timeout", 4000}}, 121, "K600_ID_Identify"},
      {"Continuos_Identification", {0}, json::object(), 121, "K600_ID_Identify"},
      {"Verify_User_ID", {0, 1, "u101", 3}, json::object(), 164, "K600_ID_Verify_Many"},
      {"Verify_Template_Capture", json(), {{"timeout", 4000}}, 164, "K600_ID_Verify_Many"},
      {"K600_ID_Enroll_User_Record", {0, 1, 3, "late", "RIGHT_INDEX_FINGER"}, json::object(), 118,
       "K600_ID_Enroll_User_Record"},
  };
  // Two users enrolled, then for each kind the print the verification after it should get
  // (u101's own) and the one the identification after that should get (u103's).
  std::vector<std::string> queue = {Print(101, 1), Print(101, 2), Print(101, 3),
                                    Print(103, 3), Print(103, 1), Print(103, 2)};
  for (size_t i = 0; i < std::size(kinds); ++i) {
    queue.push_back(Print(101, 8));
    queue.push_back(Print(103, 7));
  }
  ASSERT_TRUE(Start(queue)) << Diagnostics();
  const json u101 = Ask("K600_ID_Enroll_User_Record", {0, 1, 3, "u101", "RIGHT_INDEX_FINGER"}, {{"returnTemplate", true}});
  ASSERT_EQ(u101["return"], kOk) << u101.dump() << Diagnostics();
  ASSERT_EQ(Ask("K600_ID_Enroll_User_Record", {0, 1, 3, "u103", "RIGHT_INDEX_FINGER"})["return"], kOk) << Diagnostics();

  size_t holds = 0;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const json params = k.params.is_null() ? json({0, u101["result"]["templates"]}) : k.params;
    HoldNext(k.code);
    const size_t looks = Looks();
    const json late = Ask(k.name, params, k.options);
    EXPECT_EQ(late["return"], json({{"subSystem", 0}, {"code", 139}})) << late.dump() << Diagnostics();
    EXPECT_EQ(late["result"], json({{"function", k.function}, {"return", "GEN_ERROR_COMM_TIMEOUT"}})) << late.dump();
    // The engine was held up at the start, as asked.
    ++holds;
    EXPECT_TRUE(testsupport::waitUntil([&] { return Holds() == holds; }, 10000)) << Diagnostics();
    EXPECT_NE(pellam->errorOutput().find("quintor-sim: command " + std::to_string(k.code) + " held " +
                                         std::to_string(kHoldMs) + " ms at " + GetParam()),
              std::string::npos);

    // Answered, not busy; and nothing was enrolled.
    const json users = Ask("List_Users", {0, 1});
    EXPECT_EQ(users["return"], kOk) << users.dump();
    EXPECT_EQ(users["result"]["metrics"]["dbMetrics"]["nCurEnrolledUsers"], 2) << users.dump();
    // The sensor was never armed for it: a finger shown meanwhile would have been taken.
    EXPECT_EQ(Looks(), looks) << Diagnostics();
    for (const char* name : {"K600_ID_Get_Parameters", "K600_ID_Get_System_Metrics"})
      EXPECT_EQ(Ask(name, {0})["return"], kOk) << name;

    // The next prints go to the next requests.
    const json verified = Ask("Verify_User_ID", {0, 1, "u101", 3});
    EXPECT_EQ(verified["return"], kOk) << verified.dump() << Diagnostics();
    EXPECT_EQ(verified["result"]["eLastStatus"], "STATUS_ID_MATCH") << verified.dump();
    const json found = Ask("K600_ID_Identify", {0}, {{"timeout", 10000}});
    EXPECT_EQ(found["return"], kOk) << found.dump() << Diagnostics();
    EXPECT_EQ(found["result"]["eLastStatus"], "STATUS_ID_USER_FOUND") << found.dump();
    EXPECT_EQ(found["result"]["szUserID"], "u103") << found.dump();
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_EQ(pellam->errorOutput().find("was not taken by the engine"), std::string::npos) << Diagnostics();
}

INSTANTIATE_TEST_SUITE_P(HeldAt, StartTimeoutRoad, ::testing::Values("read", "lock", "handling"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "read"
                                      ? std::string("BeforeItIsRead")
                                      : std::string(info.param) == "lock" ? std::string("BeforeTheTransactionLock")
                                                                          : std::string("BeforeItIsAnswered");
                         });

}  // namespace

}  // namespace READER_UNITY_ID
