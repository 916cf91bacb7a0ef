// The whole road on the engine's real chain: the built pellam over a private broker, the
// engine's Quenby image server on the R70 board support over the simulated bus, the finger
// feeder showing the repository's fvc2002 prints one capture after another, image formation,
// spoof detection, the extractor, the matcher and the identification database in a temporary
// folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "pellam/tests/jpeg_decode.h"
#include "pellam/tests/pellam_fixture.h"
#include "testsupport/files.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

using nlohmann::json;

// The prints, chosen once from the scores of the chain's own captures of fingers 101 to 108
// (impressions 1 to 8; 101_5, 103_4 and 106_8 find no steady finger and are never used).
// Enrolment and identification run on the own back end, scored by its coarse matcher against
// its default threshold of 32,500: same-finger pairs score 10,641 to 90,240 (median 51,788),
// pairs of different fingers 7,366 to 29,782 (median 12,732).
// - Enrolment, consecutive instances: 101 as 1, 2, 3 (79,210 and 74,417), 102 as 1, 2, 3
//   (53,540, 60,081), 103 as 3, 1, 2 (44,405, 55,945: its 2 and 3 score only 25,226 with each
//   other, so they are not neighbours), 104 as 1, 2, 3 (59,987, 70,133), 105 as 1, 2, 3
//   (59,381, 90,240).
// - 103_7 against u103's instances: 52,612, 67,684, 43,963; against the others at most 19,048.
// - 107_7 against every enrolled instance: at most 15,800.
// Verify_User_ID scores host-given templates on the matcher back end with the adapter's R7X
// scores against the line's own thresholds (21,676 to 29,259 by security level): on the
// chain's captures same-finger pairs score 12,203 to 91,798 (median 32,799), pairs of
// different fingers at most 19,178. 101_8 against u101's instances scores 50,902 to 60,735,
// 106_1 at most 10,700. The test asserts only match and no match.
struct Enrolment {
  int finger;
  int impressions[3];
};
constexpr Enrolment kEnrolments[] = {
    {101, {1, 2, 3}}, {102, {1, 2, 3}}, {103, {3, 1, 2}}, {104, {1, 2, 3}}, {105, {1, 2, 3}}};
constexpr int kVerifyOwn[2] = {101, 8}, kVerifyOther[2] = {106, 1};
constexpr int kIdentifyOwn[2] = {103, 7}, kIdentifyUnknown[2] = {107, 7};

// Every answer is the one to the last ask.
class WholeRoad : public ::testing::Test, protected pellamtest::Road {
 protected:
  WholeRoad() : Road("w", OtherAnswers::Failed) {}

  // pellam on the broker with the sensor showing `queue`; true once the engine has booted.
  bool Start(const std::vector<std::string>& queue, const json& sensor = json::object()) {
    json options = sensor;
    options["queue"] = queue;
    return Road::Start({{"sensor", options}});
  }
  // The events published so far: they come before the answer that follows them.
  std::vector<json> Events() {
    std::vector<json> out;
    while (const auto m = client.waitMessage("pellam/event", 0)) {
      const json e = json::parse(*m, nullptr, false);
      if (e.is_object() && e.contains("event")) out.push_back(e["event"]);
    }
    return out;
  }
};

TEST_F(WholeRoad, EnrolVerifyAndIdentifyRealPrints) {
  std::vector<std::string> queue;
  for (const Enrolment& e : kEnrolments)
    for (int i : e.impressions) queue.push_back(Print(e.finger, i));
  for (const int* p : {kVerifyOwn, kVerifyOther, kIdentifyOwn, kIdentifyUnknown}) queue.push_back(Print(p[0], p[1]));
  ASSERT_TRUE(Start(queue)) << Diagnostics();
  ASSERT_TRUE(ReadyGroupOne());
  Events();

  int lifts = 0;  // the feeder takes each finger off at once: the engine sees none to lift
  for (const Enrolment& e : kEnrolments) {
    const std::string user = "u" + std::to_string(e.finger);
    const json a = Ask("K600_ID_Enroll_User_Record", {0, 1, 3, user, "RIGHT_INDEX_FINGER"});
    ASSERT_EQ(a["return"], kOk) << user << " " << a.dump() << Diagnostics();
    int captures = 0;
    for (const json& event : Events()) {
      lifts += event.value("name", "") == "FINGER_LIFT" ? 1 : 0;
      if (event.value("name", "") != "CAPTURE") continue;
      ++captures;
      SCOPED_TRACE(user);
      pellamtest::ExpectCaptureJpeg(event["attributes"]["capture"]["data"].get<std::vector<unsigned char>>());
    }
    EXPECT_EQ(captures, 3) << user;
  }
  std::printf("fingers taken off at once: %d FINGER_LIFT events in five enrolments\n", lifts);
  json a = Ask("List_Users", {0, 1});
  EXPECT_EQ(a["result"]["metrics"]["dbMetrics"]["nCurEnrolledUsers"], 5) << a.dump();

  a = Ask("Verify_User_ID", {0, 1, "u101", 3});
  EXPECT_EQ(a["return"], kOk) << a.dump() << Diagnostics();
  EXPECT_EQ(a["result"]["eLastStatus"], "STATUS_ID_MATCH") << a.dump();
  EXPECT_EQ(a["result"]["szUserID"], "u101") << a.dump();
  a = Ask("Verify_User_ID", {0, 1, "u101", 3});
  EXPECT_EQ(a["return"], kOk) << a.dump() << Diagnostics();
  EXPECT_EQ(a["result"]["eLastStatus"], "STATUS_ID_NO_MATCH") << a.dump();

  a = Ask("K600_ID_Identify", {0}, {{"timeout", 30000}});
  EXPECT_EQ(a["return"], kOk) << a.dump() << Diagnostics();
  EXPECT_EQ(a["result"]["eLastStatus"], "STATUS_ID_USER_FOUND") << a.dump();
  EXPECT_EQ(a["result"]["szUserID"], "u103") << a.dump();
  EXPECT_EQ(a["result"]["nFinger"], "RIGHT_INDEX_FINGER") << a.dump();
  a = Ask("K600_ID_Identify", {0}, {{"timeout", 30000}});
  EXPECT_EQ(a["return"], kOk) << a.dump() << Diagnostics();
  EXPECT_EQ(a["result"]["eLastStatus"], "STATUS_ID_USER_NOT_FOUND") << a.dump();
  EXPECT_EQ(a["result"]["nFinger"], "UNKNOWN") << a.dump();
  EXPECT_EQ(a["result"]["nIDScore"], -1) << a.dump();

  // Each capture took the next print of the queue, and every enrolment reached the engine.
  EXPECT_NE(pellam->errorOutput().find(
                "finger feeder: " + std::to_string(kIdentifyUnknown[0]) + "_" + std::to_string(kIdentifyUnknown[1]) +
                ".tif on the platen (print " + std::to_string(queue.size()) + ")"),
            std::string::npos)
      << Diagnostics();
  int enrolments = 0;
  for (const auto& line : pellamtest::timedTrace(dir)) enrolments += line.code == 118 ? 1 : 0;
  EXPECT_EQ(enrolments, 5);
}

// The engine waits after each enrolment capture for the finger to be lifted; while it still
// lies on the sensor the bridge publishes FINGER_LIFT. A finger taken off at once (the other
// test's) gives none.
TEST_F(WholeRoad, AFingerLeftOnTheSensorIsAskedToLift) {
  ASSERT_TRUE(Start({Print(101, 1), Print(101, 2), Print(101, 3)}, {{"keepFrames", 150}}))
      << Diagnostics();
  ASSERT_TRUE(ReadyGroupOne());
  Events();
  const json a = Ask("K600_ID_Enroll_User_Record", {0, 1, 3, "u101", "RIGHT_INDEX_FINGER"}, {{"triggerId", "t7"}});
  ASSERT_EQ(a["return"], kOk) << a.dump() << Diagnostics();
  int lifts = 0, captures = 0;
  for (const json& event : Events()) {
    if (event.value("name", "") == "CAPTURE") ++captures;
    if (event.value("name", "") != "FINGER_LIFT") continue;
    ++lifts;
    EXPECT_EQ(event["attributes"]["triggerId"], "t7");
  }
  EXPECT_GE(lifts, 1);
  EXPECT_EQ(captures, 3);
  std::printf("finger left on the sensor: %d FINGER_LIFT events in one enrolment\n", lifts);
}

// An even grey print holds no finger: the simulated sensor shows it as the bare platen, the
// engine never takes it, and the enrolment that waits for it waits until it is aborted.
TEST_F(WholeRoad, ABlankPrintIsNeverEnrolled) {
  const std::string grey = dir.file("grey.tif");
  ASSERT_TRUE(testsupport::writeGreyTiff(grey, 388, 374, std::vector<uint8_t>(388 * 374, 128)));
  ASSERT_TRUE(Start({grey, grey, grey})) << Diagnostics();
  ASSERT_TRUE(ReadyGroupOne());
  Events();
  const auto send = [&](const std::string& id, const std::string& name, const json& params) {
    EXPECT_TRUE(client.publish("pellam/request", pellamtest::request(id, name, params).dump()));
  };
  send("enrol", "K600_ID_Enroll_User_Record", {0, 1, 3, "grey", "RIGHT_INDEX_FINGER"});
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return pellam->errorOutput().find("finger feeder: grey.tif on the platen (print 1)") != std::string::npos; },
      30000))
      << Diagnostics();
  // The engine looks for a finger all the while: a CAPTURING event every 200 ms, and no capture.
  int looks = 0, captures = 0;
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        for (const json& event : Events()) {
          looks += event.value("name", "") == "CAPTURING" ? 1 : 0;
          captures += event.value("name", "") == "CAPTURE" ? 1 : 0;
        }
        return looks >= 10 || captures > 0;
      },
      60000, 20))
      << Diagnostics();
  EXPECT_EQ(captures, 0) << Diagnostics();
  send("abort", "Abort_Command", {0});
  std::map<std::string, json> answers;
  while (answers.size() < 2) {
    const auto m = client.waitMessage("t/reply", 30000);
    ASSERT_TRUE(m) << Diagnostics();
    const json a = json::parse(*m, nullptr, false);
    if (a.is_object() && a.contains("response")) answers[a.value("correlationId", "")] = a["response"];
  }
  EXPECT_EQ(answers["enrol"]["result"], "ABORTED") << answers["enrol"].dump();
  EXPECT_EQ(answers["enrol"]["return"], json({{"subSystem", 2}, {"code", 2}})) << answers["enrol"].dump();
  EXPECT_EQ(answers["abort"]["return"], json({{"subSystem", 2}, {"code", 0}})) << answers["abort"].dump();
  EXPECT_TRUE(testsupport::waitUntil(
      [&] { return pellam->errorOutput().find("grey.tif was not taken by the engine") != std::string::npos; }, 30000))
      << Diagnostics();
  EXPECT_EQ(Ask("List_Users", {0, 1})["result"]["metrics"]["dbMetrics"]["nCurEnrolledUsers"], 0);
}

}  // namespace

}  // namespace READER_UNITY_ID
