// A sensor that stops sending frames for 11 s and then sends again, on the engine's real chain
// (the Quenby line over the simulated bus, the finger feeder's prints): the capture it was
// taking ends with the system error, pellam closes and opens the sensor again through the SDK
// while the next request waits, and the next enrolment and identification work without a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "pellam/tests/pellam_fixture.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A late answer to an earlier ask is passed over.
class Stall : public ::testing::Test, protected pellamtest::Road {
 protected:
  Stall() : Road("s", OtherAnswers::Skipped) {}

  bool Start(const json& sensor) { return Road::Start({{"sensor", sensor}}); }
  int Captures() {
    int n = 0;
    while (const auto m = client.waitMessage("pellam/event", 0)) {
      const json e = json::parse(*m, nullptr, false);
      n += e.is_object() && e["event"].value("name", "") == "CAPTURE" ? 1 : 0;
    }
    return n;
  }

  const json kBusy = {{"subSystem", 0}, {"code", 152}};
};

TEST_F(Stall, SensorThatStoppedSendingIsOpenedAgainAndTheNextCaptureWorks) {
  std::vector<std::string> queue;
  for (int i : {1, 2, 3, 4, 6, 7, 8}) queue.push_back(Print(101, i));
  ASSERT_TRUE(Start({{"queue", queue}, {"stallBeforePrint", 1}, {"stallMs", 11000}})) << Diagnostics();
  ASSERT_TRUE(ReadyGroupOne());

  // No frame comes: the engine gives its stream up, and the capture ends with the system error.
  const json failed = Ask("K600_ID_Enroll_User_Record", {0, 1, 3, "u1", "RIGHT_INDEX_FINGER"});
  ASSERT_EQ(failed["return"], json({{"subSystem", 0}, {"code", 2}})) << failed.dump() << Diagnostics();
  EXPECT_EQ(failed["result"]["nParameter"], "ERROR_CAPTURE_INTERNAL") << failed.dump();
  const auto failedAt = Clock::now();
  // The next request, sent while the sensor is being opened again, waits for it: not busy.
  const json next = Ask("K600_Get_Config", {0});
  EXPECT_EQ(next["return"], kOk) << next.dump() << Diagnostics();
  std::printf("stall recovery: sensor answering again %lld ms after the failed capture's answer\n", MsSince(failedAt));
  EXPECT_TRUE(pellam->waitForLine("Closing and opening sensor 0 again; requests wait meanwhile.", 1000));
  EXPECT_TRUE(pellam->waitForLine("Sensor 0 opened again in", 1000));

  // Once the frames come again the enrolment works. A reopened engine that waits for frames
  // while the stall still lasts gives its stream up once more and is reopened once more.
  Captures();
  json enrolled;
  const bool done = testsupport::waitUntil(
      [&] {
        enrolled = Ask("K600_ID_Enroll_User_Record", {0, 1, 3, "u1", "RIGHT_INDEX_FINGER"});
        if (enrolled["return"] == kBusy) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return enrolled["return"] == kOk;
      },
      120000, 0);
  ASSERT_TRUE(done) << enrolled.dump() << Diagnostics();
  EXPECT_EQ(Captures(), 3);
  EXPECT_NE(pellam->errorOutput().find("finger feeder: frames again"), std::string::npos);

  // The working group set before the stall is set again on the reopened sensor: the next
  // finger is searched in it.
  const json identified = Ask("K600_ID_Identify", {0}, {{"timeout", 30000}});
  EXPECT_EQ(identified["return"], kOk) << identified.dump() << Diagnostics();
  const std::string status = identified["result"].value("eLastStatus", "");
  EXPECT_TRUE(status == "STATUS_ID_USER_FOUND" || status == "STATUS_ID_USER_NOT_FOUND") << identified.dump();
  EXPECT_TRUE(pellam->running());
}

}  // namespace

}  // namespace READER_UNITY_ID
