// Enrolment on the simulated engine: three held insertions of one record with their progress
// and capture events, the answer's options, the engine's refusal of a stored user, an abort
// during the insertions, refusals before the sensor, and the capture pieces themselves.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "pellam/src/ZylinkCapture.h"
#include "pellam/src/ZylinkEnrollment.h"
#include "pellam/tests/bridge_flows_fixture.h"
#include "pellam/tests/jpeg_decode.h"
#include "platform/zylink/ZylinkTestHooks.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

using nlohmann::json;
using namespace flows;
using Clock = std::chrono::steady_clock;

constexpr int32_t kSpoofScore = 100;

json Enrol(const std::string& user, const json& options = json::object(), uint32_t instances = 3,
           const std::string& finger = "RIGHT_INDEX_FINGER") {
  return Request("e-" + user, "K600_ID_Enroll_User_Record", {0, 1, instances, user, finger}, options);
}

// The stand-in plays no finger-lift run: the engine is told not to wait for one.
void NoForcedLift() {
  K600_DEVICE_TRANSPORT_INFO device{};
  ASSERT_EQ(K600_Open(&device), 0);
  const uint32_t off = 2;
  ASSERT_EQ(K600_Set_Option(&device, OPTION_SET_FORCE_FINGER_LIFT_MODE, &off, 1), 0);
}

// Record A presented `times` times with spoof score 100, each step held.
void QueueHeld(int times) {
  NoForcedLift();
  HoldEachStep();
  for (int i = 0; i < times; ++i) Present(RecordA(), kSpoofScore);
}

size_t Count(Bridge& b, const char* name) { return Named(b.Events(), name).size(); }

// Group 1 ready for the user's enrolment: the user left by an earlier run of the test in this
// process goes first (a deletion unloads the group, which PrepareGroup selects again).
void PrepareGroupWithout(Bridge& b, const std::string& user) {
  b.Run(Request("forget", "K600_ID_Delete_User_Record",
                {0, {{"nGroupID", 1}, {"szUserID", user}, {"nFinger", "RIGHT_INDEX_FINGER"}}, false}));
  PrepareGroup(b);
}

// Plays the held insertions: each shows the finger until the bridge has reported its lift
// twice, then the capture ends. Gives the time between the first and third lift event of the
// first insertion.
std::chrono::milliseconds PlayInsertions(Bridge& b, int insertions) {
  std::chrono::milliseconds liftPeriod{0};
  for (int i = 0; i < insertions; ++i) {
    // From the second insertion on, the bridge has seen it begin once it published the capture
    // before it; lifts reported after that are this insertion's.
    EXPECT_TRUE(testsupport::waitUntil([&] { return Count(b, "CAPTURE") >= size_t(i); }, 5000)) << i;
    const size_t lifts = Count(b, "FINGER_LIFT");
    ReleaseStep();  // the finger is present
    EXPECT_TRUE(testsupport::waitUntil([&] { return Count(b, "FINGER_LIFT") >= lifts + 1; }, 5000)) << i;
    const auto first = Clock::now();
    EXPECT_TRUE(testsupport::waitUntil([&] { return Count(b, "FINGER_LIFT") >= lifts + 3; }, 5000)) << i;
    if (i == 0) liftPeriod = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first);
    ReleaseStep();  // the capture is written and ends
  }
  return liftPeriod;
}

std::set<std::string> CaptureFilesInTmp() {
  std::set<std::string> names;
  if (DIR* d = opendir("/tmp")) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).rfind("finger_capture", 0) == 0) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

void ExpectCaptureImage(const json& capture) {
  pellamtest::ExpectCaptureJpeg(capture.at("data").get<std::vector<unsigned char>>());
  EXPECT_EQ(capture.at("width"), 280);
  EXPECT_EQ(capture.at("height"), 352);
  EXPECT_EQ(capture.at("type"), "image/jpeg");
  EXPECT_EQ(capture.at("quality"), 10);
}

void ExpectMinutiaeOfA(const json& minutia) {
  ASSERT_EQ(minutia.size(), 27u);
  EXPECT_EQ(minutia[0]["type"], 1);
  EXPECT_EQ(minutia[0]["x"], 100);
  EXPECT_EQ(minutia[0]["y"], 14);
  EXPECT_NEAR(minutia[0]["rotation"].get<double>(), 1.95476876, 1e-8);
}

// The capture type of each capture-data read (image, template, spoof score) since `from`.
std::vector<std::string> CaptureTypesRead(size_t from, int code) {
  std::vector<std::string> types;
  for (const auto& l : TimedTraceCodes(from, code)) types.push_back(l.payload.substr(0, 8));
  return types;
}

TEST(Enrol, ThreeHeldInsertionsPublishTheirCapturesThenAnswerOnce) {
  Bridge b;
  PrepareGroupWithout(b, "u1");
  const auto tmpBefore = CaptureFilesInTmp();
  QueueHeld(3);
  const size_t from = TimedTraceSize();
  testing::internal::CaptureStdout();
  b.Start(Enrol("u1"));
  const auto liftPeriod = PlayInsertions(b, 3);
  b.Join();
  const std::string out = testing::internal::GetCapturedStdout();
  EndHeldCapture();

  const auto sent = b.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["correlationId"], "e-u1");
  EXPECT_EQ(sent[0]["response"]["return"], Return(0, 0)) << sent[0].dump();
  EXPECT_EQ(sent[0]["response"]["result"], "");

  const auto events = b.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["event"]["name"], "CAPTURING");
  const auto captures = Named(events, "CAPTURE");
  ASSERT_EQ(captures.size(), 3u);
  for (const json& c : captures) {
    const json& a = c["event"]["attributes"];
    ExpectCaptureImage(a["capture"]);
    EXPECT_EQ(a["spoofScore"], kSpoofScore);
    ExpectMinutiaeOfA(a["minutia"]);
    EXPECT_FALSE(a.contains("triggerId"));
  }
  // Image, template and spoof score of the captures 33, 34 and 35, in that order.
  const std::vector<std::string> types = {"21000000", "22000000", "23000000"};
  for (int code : {91, 90, 92}) EXPECT_EQ(CaptureTypesRead(from, code), types) << code;
  for (const char* text : {"\nWaiting for insertion 1 ", "\nWaiting for insertion 2 ", "\nWaiting for insertion 3 "})
    EXPECT_NE(out.find(text), std::string::npos) << text;
  // Two lift events of a held finger lie two passes of 100 ms apart.
  EXPECT_GE(liftPeriod.count(), 300);
  EXPECT_EQ(CaptureFilesInTmp(), tmpBefore);

  // The same finger again: the engine refuses the user, and the capture is stopped.
  b.Clear();
  const size_t again = TraceSize();
  const auto a = b.Run(Enrol("u1"));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["response"]["return"], Return(0, 2));
  EXPECT_EQ(a[0]["response"]["result"], (json{{"nParameter", "ERROR_ID_USER_EXISTS"},
                                              {"eMacroCommand", "CMD_ID_ENROLL_USER_RECORD"},
                                              {"nMode", "OP_ERROR"},
                                              {"eAcqStatus", "ACP_NOOP"}}));
  EXPECT_EQ(TraceCodes(again, "100").size(), 1u);
  EXPECT_TRUE(Named(b.Events(), "CAPTURE").empty());
}

TEST(Enrol, AnswersWithTheAskedRecordsImageAndMinutiae) {
  Bridge b;
  PrepareGroupWithout(b, "u2");
  QueueHeld(3);
  const size_t from = TraceSize();
  b.Start(Enrol("u2", {{"triggerId", "t9"},
                       {"returnTemplate", true},
                       {"returnTruncatedTemplate", true},
                       {"returnCompositeImage", true},
                       {"returnMinutaePoints", true}}));
  PlayInsertions(b, 3);
  b.Join();
  EndHeldCapture();

  for (const json& e : b.Events()) EXPECT_EQ(e["event"]["attributes"]["triggerId"], "t9") << e.dump();
  EXPECT_EQ(Named(b.Events(), "CAPTURE").size(), 3u);
  const auto sent = b.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["response"]["return"], Return(0, 0));
  const json& r = sent[0]["response"]["result"];
  const Bytes a = RecordA();
  const auto slots = r.at("template").get<Bytes>();
  ASSERT_EQ(slots.size(), 3u * 2048);
  ASSERT_EQ(r.at("templates").size(), 3u);
  ASSERT_EQ(r.at("templatesTruncated").size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::equal(a.begin(), a.end(), slots.begin() + std::ptrdiff_t(i * 2048))) << i;
    // The engine zero-fills the slots it returns; the answer carries 0xDD behind each record.
    EXPECT_TRUE(std::all_of(slots.begin() + std::ptrdiff_t(i * 2048 + a.size()),
                            slots.begin() + std::ptrdiff_t((i + 1) * 2048), [](unsigned char c) { return c == 0xDD; }))
        << i;
    EXPECT_EQ(r["templates"][i].get<Bytes>(), a) << i;
    EXPECT_EQ(a.size(), 194u);
    const auto truncated = r["templatesTruncated"][i].get<Bytes>();
    EXPECT_FALSE(truncated.empty());
    EXPECT_LE(truncated.size(), 500u);
  }
  ExpectCaptureImage(r.at("capture"));
  ExpectMinutiaeOfA(r.at("minutia"));
  // Each piece came from the engine: the user record, three truncations, the configuration,
  // the composite and the last template.
  EXPECT_EQ(TraceCodes(from, "116").size(), 1u);
  EXPECT_EQ(TraceCodes(from, "89").size(), 3u);
  EXPECT_EQ(TraceCodes(from, "67").size(), 1u);
  EXPECT_EQ(TraceCodes(from, "69").size(), 1u);
  EXPECT_FALSE(TraceCodes(from, "73").empty());
}

// The image and the minutiae come only with the records.
TEST(Enrol, ImageAndMinutiaeAloneAddNothing) {
  Bridge b;
  PrepareGroupWithout(b, "u3");
  QueueHeld(3);
  b.Start(Enrol("u3", {{"returnCompositeImage", true}, {"returnMinutaePoints", true}}));
  PlayInsertions(b, 3);
  b.Join();
  EndHeldCapture();
  const auto sent = b.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["response"]["return"], Return(0, 0));
  EXPECT_EQ(sent[0]["response"]["result"], "");
}

TEST(Enrol, AbortDuringTheInsertionsStopsTheCapture) {
  Bridge b;
  PrepareGroup(b);
  QueueHeld(3);
  const size_t from = TraceSize();
  b.Start(Enrol("u4"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return Count(b, "CAPTURING") >= 2; }, 5000));
  b.Abort();
  b.Join();
  EndHeldCapture();
  const auto sent = b.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["correlationId"], "abort");
  EXPECT_EQ(sent[0]["response"]["return"], Return(2, 0));
  EXPECT_EQ(sent[1]["correlationId"], "e-u4");
  EXPECT_EQ(sent[1]["response"]["return"], Return(2, 2));
  EXPECT_EQ(sent[1]["response"]["result"], "ABORTED");
  EXPECT_TRUE(LogHas("TRACE : Abort command signalled. Stopping waitForEnrollement2"));
  EXPECT_EQ(TraceCodes(from, "100").size(), 1u);
  EXPECT_FALSE(b.vc().isAbortCmdRequested());
  // The engine is idle again.
  K600_DEVICE_TRANSPORT_INFO device{};
  ASSERT_EQ(K600_Open(&device), 0);
  _K600_OP_STATUS status{};
  ASSERT_EQ(K600_Get_OP_Status(&device, &status), 0);
  EXPECT_NE(status.nMode, uint32_t(OP_IN_PROGRESS));
}

// The poll publishes the third capture whatever the group holds: a group of one instance has
// none to fetch, and no event is made of the empty buffers.
TEST(Enrol, OneInstanceGroupPublishesNoCapture) {
  Bridge b;
  PrepareGroup(b);
  // A verification-only group of the own back end takes one instance, and stores the capture
  // as it comes (the matcher back end would need the matcher's own record of it).
  const json init = {{"DB_INIT_FLAG_VERIFY_ONLY", true}, {"nGroupID", 3},
                     {"nUsers", 10}, {"nFingersPerUser", 1}, {"nInstancesPerFinger", 1}};
  ForgetGroup(b, 3);
  ASSERT_EQ(b.Run(Request("c", "K600_ID_Create_DB", {0, init}))[0]["response"]["return"], Return(0, 0));
  ASSERT_EQ(b.Run(Request("w", "K600_ID_Set_Working_DB", {0, 3}))[0]["response"]["return"], Return(0, 0));
  b.Clear();
  QueueHeld(1);
  json request = Enrol("u5", json::object(), 1);
  request["request"]["params"][1] = 3;
  b.Start(request);
  PlayInsertions(b, 1);
  b.Join();
  EndHeldCapture();
  const auto sent = b.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["response"]["return"], Return(0, 0)) << sent[0].dump();
  EXPECT_TRUE(Named(b.Events(), "CAPTURE").empty());
  EXPECT_EQ(Count(b, "CAPTURED"), 1u);
}

// A status read that fails ends the wait as a failure, never as the success of "no operation".
TEST(Enrol, FailedStatusReadIsAnsweredAsAFailure) {
  Bridge b;
  PrepareGroup(b);
  QueueHeld(3);
  const size_t from = TraceSize();
  ASSERT_TRUE(zylinkSetFaultForTest("Get_OP_Status", 139, 1, 1));
  testing::internal::CaptureStdout();
  const auto a = b.Run(Enrol("u7"));
  const std::string out = testing::internal::GetCapturedStdout();
  zylinkClearFaultsForTest();
  EndHeldCapture();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["response"]["return"], Return(0, 2)) << a[0].dump();
  EXPECT_EQ(a[0]["response"]["result"]["nParameter"], "ERROR_CAPTURE_INTERNAL");
  EXPECT_NE(out.find("\nError: Call to K600_Get_OP_Status failed with code: 139"), std::string::npos) << out;
  EXPECT_EQ(TraceCodes(from, "100").size(), 1u);
}

TEST(Enrol, RefusesWhatDoesNotFitBeforeTheSensor) {
  Bridge b;
  const std::vector<json> requests = {
      Enrol("u6", json::object(), 3, "left_thumb"),
      Enrol(std::string(32, 'u')),
      Enrol("u6", json::object(), 0),
      Enrol("u6", json::object(), 512),
      Enrol("u6", {{"returnTruncatedTemplate", true}, {"truncatedTemplateSize", 0}}),
      Enrol("u6", {{"returnTruncatedTemplate", true}, {"truncatedTemplateSize", 2049}}),
  };
  for (const json& request : requests) {
    SCOPED_TRACE(request.dump());
    const size_t from = TraceSize();
    const auto a = b.Run(request);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0]["response"]["return"], Return(2, 1)) << a[0].dump();
    EXPECT_TRUE(TraceCodes(from, "118").empty());
    EXPECT_TRUE(b.Events().empty());
  }
}

TEST(EnrolRecords, StatedLengthsAreReadWithinTheirSlots) {
  const Bytes a = RecordA();
  Bytes slots(3 * 2048, 0);
  for (size_t i = 0; i < 3; ++i) std::copy(a.begin(), a.end(), slots.begin() + std::ptrdiff_t(i * 2048));
  const json templates = zylinkenrol::StatedTemplates(slots, 3);
  ASSERT_EQ(templates.size(), 3u);
  for (const json& t : templates) EXPECT_EQ(t.get<Bytes>(), a);

  // The last slot states 3000 bytes: refused, nothing read past the buffer.
  Bytes tooLong(slots.begin(), slots.begin() + 2 * 2048);
  Bytes last(2048, 0);
  std::copy(a.begin(), a.end(), last.begin());
  last[8] = 3000 >> 8;
  last[9] = 3000 & 0xFF;
  tooLong.insert(tooLong.end(), last.begin(), last.end());
  EXPECT_THROW(zylinkenrol::StatedTemplates(tooLong, 3), std::invalid_argument);
  // A buffer shorter than its instances.
  EXPECT_THROW(zylinkenrol::StatedTemplates(Bytes(2048 + 100, 0), 2), std::invalid_argument);
}

TEST(EnrolRecords, SlotTailsBehindEachRecordAreFiller) {
  const Bytes a = RecordA();
  const Bytes shorter = RecordC();
  ASSERT_LT(shorter.size(), a.size());
  Bytes slots(3 * 2048, 0);
  std::copy(a.begin(), a.end(), slots.begin());
  std::copy(shorter.begin(), shorter.end(), slots.begin() + 2048);
  std::copy(a.begin(), a.end(), slots.begin() + 2 * 2048);
  slots[2048 + shorter.size()] = 0x42;  // whatever lies behind a record is replaced
  zylinkenrol::FillSlotTails(slots, 3);
  for (size_t i = 0; i < 3; ++i) {
    const size_t length = i == 1 ? shorter.size() : a.size();
    const auto slot = slots.begin() + std::ptrdiff_t(i * 2048);
    EXPECT_TRUE(std::equal(slot, slot + std::ptrdiff_t(length), (i == 1 ? shorter : a).begin())) << i;
    EXPECT_EQ(std::count(slot + std::ptrdiff_t(length), slot + 2048, 0xDD), std::ptrdiff_t(2048 - length)) << i;
  }
  // A slot whose record states more than the slot holds is refused before it is changed.
  Bytes bad(2048, 0);
  std::copy(a.begin(), a.end(), bad.begin());
  bad[8] = 3000 >> 8;
  bad[9] = 3000 & 0xFF;
  const Bytes before = bad;
  EXPECT_THROW(zylinkenrol::FillSlotTails(bad, 1), std::invalid_argument);
  EXPECT_EQ(bad, before);
}

TEST(EnrolRecords, MinutiaeInRadians) {
  ExpectMinutiaeOfA(zylinkcapture::MinutiaeArray(RecordA().data(), RecordA().size()));
  Bytes a = RecordA();
  a[26 + 4 + 4] = 45;  // the first minutia's angle byte: 90 degrees
  EXPECT_DOUBLE_EQ(zylinkcapture::MinutiaeArray(a.data(), a.size())[0]["rotation"].get<double>(),
                   90 * 3.14159265 / 180.0);
  // A one-view record without minutiae.
  Bytes empty(a.begin(), a.begin() + 26);
  empty[8] = 0;
  empty[9] = 32;
  empty.insert(empty.end(), {0, 0, 80, 0, 0, 0});
  EXPECT_EQ(zylinkcapture::MinutiaeArray(empty.data(), empty.size()), json::array());
  EXPECT_EQ(zylinkcapture::MinutiaeArray(Bytes(2048, 0).data(), 2048), json::array());
}

TEST(EnrolPoll, ShortIntervalFormEndsAtItsLimitAsATimeout) {
  Bridge b;
  PrepareGroup(b);
  K600_DEVICE_TRANSPORT_INFO device{};
  ASSERT_EQ(b.vc().openDevice(device), 0);
  // Nothing presented: the capture stays armed.
  HoldEachStep();
  ASSERT_EQ(K600_ID_Identify(&device), 0);
  const auto start = Clock::now();
  const _K600_OP_STATUS status = b.vc().waitForEnrollement(&device, 300, "t1");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(status.nMode, uint32_t(OP_ERROR));
  EXPECT_EQ(status.eAcqStatus, uint32_t(ACQ_TIMEOUT));
  EXPECT_FALSE(Named(b.Events(), "CAPTURING").empty());
  EXPECT_EQ(K600_Cancel_Operation(&device), 0);
  EndHeldCapture();
}

}  // namespace

}  // namespace READER_UNITY_ID
