// The built pellam on the simulated engine over a private broker: the device, configuration
// and database requests, the application status and the abort path.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pellam/tests/pellam_fixture.h"
#include "testsupport/broker.h"
#include "testsupport/mqtt_client.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Both the simulated store's delay and the lower bound on status polls derive from this value, so
// the two stay in step when it changes. It must stay above 1500 for the deletion check to see a
// second poll.
constexpr int kDatabaseDelayMs = 1600;

// One broker, one client and one pellam process serve the whole suite, so what a test changes in
// the process is still there for the next one. Tests that alter the command record or the
// identification parameters therefore put the old values back before they end.
class BridgeRequests : public ::testing::Test {
 protected:
  // The broker comes first because the client and the configuration both need its port, and pellam
  // starts last, once everything it uses exists.
  static void SetUpTestSuite() {
    broker_ = new testsupport::Broker;
    dir_ = new testsupport::TempDir;
    client_ = new testsupport::MqttTestClient(broker_->host(), broker_->port());
    // The client subscribes before pellam is started, so that the first event cannot go out while
    // nobody listens.
    ASSERT_TRUE(client_->subscribe("pellam/event"));
    ASSERT_TRUE(client_->subscribe("t/reply"));
    const std::string config = pellamtest::writeConfiguration(*dir_, pellamtest::configuration(broker_->port()));
    // A slow store keeps database creation and deletion running for several status polls.
    pellam_ = pellamtest::startPellam(*dir_, {config, "-v=9"}, {{"database", {{"operationDelayMs", kDatabaseDelayMs}}}})
                  .release();
    // Whatever arrives first on the event topic within 30 s counts as the sign that pellam is up.
    // The outcome is only recorded here; SetUp turns a missing event into a failure of each test.
    started_ = client_->waitMessage("pellam/event", 30000).has_value();
  }
  static void TearDownTestSuite() {
    // The process goes before the client, the directory and the broker, since it is still using
    // the directory and the broker while it runs.
    delete pellam_;
    delete client_;
    delete dir_;
    delete broker_;
  }
  // A failed start prints what the process wrote, because the event that never came says nothing
  // about the cause.
  void SetUp() override { ASSERT_TRUE(started_) << pellam_->output() << pellam_->errorOutput(); }

  // A fatal assertion needs a function returning void, and it leaves only this helper: after a
  // failed publish the calling test goes on and fails at its wait for the answer.
  static void Send(const std::string& id, const std::string& name, const json& params) {
    ASSERT_TRUE(client_->publish("pellam/request", pellamtest::request(id, name, params).dump()));
  }
  // Takes the next message whatever request it belongs to, and gives nullopt when the time runs
  // out. Callers compare the correlationId themselves, which is how the abort tests check the
  // order of answers.
  static std::optional<json> Next(int timeoutMs = 10000) {
    const auto m = client_->waitMessage("t/reply", timeoutMs);
    if (!m) return std::nullopt;
    return json::parse(*m);
  }
  // The answer to one request, which must be the next message on the reply topic.
  static json Ask(const std::string& name, const json& params = json::array({0})) {
    // The counter lives as long as the process, so ids run r1, r2 and so on across tests. An
    // answer left over from an earlier request then shows up as a wrong correlationId.
    static int n = 0;
    const std::string id = "r" + std::to_string(++n);
    Send(id, name, params);
    const auto answer = Next(20000);
    // A timeout gives a null value, which equals none of the expected returns, so the caller's
    // comparison reports the failure.
    if (!answer) return json();
    EXPECT_EQ((*answer)["correlationId"], id) << answer->dump();
    return (*answer)["response"];
  }
  // Tests compare the whole object, so a right code under the wrong subSystem fails as well.
  static json Return(int subSystem, int code) { return {{"subSystem", subSystem}, {"code", code}}; }
  static size_t TraceSize() { return pellamtest::traceLines(*dir_).size(); }
  static std::vector<std::string> TraceSince(size_t from) {
    auto lines = pellamtest::traceLines(*dir_);
    // The start is clamped to the number of lines, which keeps the iterator inside the vector:
    // from 5 with only 3 lines gives an empty result.
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end()};
  }
  static size_t TimedSize() { return pellamtest::timedTrace(*dir_).size(); }
  // Positions here come from TimedSize and those for TraceSince from TraceSize. The two are read
  // through different functions, so the tests keep a separate start for each.
  static std::vector<pellamtest::TimedLine> TimedSince(size_t from) {
    auto lines = pellamtest::timedTrace(*dir_);
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end()};
  }
  // Keeps the times of the code 139 lines, the status polls, written after position `from`.
  static std::vector<long long> PollTimes(size_t from) {
    std::vector<long long> times;
    for (const auto& l : TimedSince(from))
      if (l.code == 139) times.push_back(l.ms);
    return times;
  }
  // Every gap at least `minMs` (the handler's interval, less clock rounding), none past `maxMs`.
  static void ExpectSpacing(const std::vector<long long>& times, long long minMs, long long maxMs) {
    // Fewer than two times leave no gap to check and the function passes, so callers also check
    // how many polls there were.
    for (size_t i = 1; i < times.size(); ++i) {
      EXPECT_GE(times[i] - times[i - 1], minMs) << "gap " << i;
      EXPECT_LT(times[i] - times[i - 1], maxMs) << "gap " << i;
    }
  }
  // Matches at the start of the line only. The space after the code is part of the match, so
  // asking for 11 does not pick up the lines of 112.
  static std::vector<std::string> TraceCodes(size_t from, const std::string& code) {
    std::vector<std::string> out;
    for (const auto& l : TraceSince(from))
      if (l.rfind("code=" + code + " ", 0) == 0) out.push_back(l);
    return out;
  }

  // These are static because gtest builds a new fixture object for every test, while the process
  // and its broker have to outlive them all.
  static testsupport::Broker* broker_;
  static testsupport::TempDir* dir_;
  static testsupport::MqttTestClient* client_;
  static testsupport::ChildProcess* pellam_;
  static bool started_;
};
testsupport::Broker* BridgeRequests::broker_ = nullptr;
testsupport::TempDir* BridgeRequests::dir_ = nullptr;
testsupport::MqttTestClient* BridgeRequests::client_ = nullptr;
testsupport::ChildProcess* BridgeRequests::pellam_ = nullptr;
bool BridgeRequests::started_ = false;

// Runs first (declaration order): nothing has been requested yet.
TEST_F(BridgeRequests, ApplicationStatusBeforeAndAfterACommand) {
  json a = Ask("Application_Status");
  EXPECT_EQ(a["return"], Return(2, 0));
  // The status request does not count itself: it reports no command running and an empty name
  // although it is being served at that moment.
  EXPECT_EQ(a["result"], json({{"processingCommand", false}, {"lastCommand", ""}}));
  Ask("K600_Get_Config");
  // The busy flag clears just after the answer has gone out.
  EXPECT_TRUE(testsupport::waitUntil(
      [&] {
        // Each try overwrites `a`, so the comparison after the wait looks at the status that ended
        // it, or at the last one tried.
        a = Ask("Application_Status");
        return a["result"]["processingCommand"] == false;
      },
      2000, 20));
  // The name is still that of the configuration request, although one or more status requests came
  // after it.
  EXPECT_EQ(a["result"], json({{"processingCommand", false}, {"lastCommand", "K600_Get_Config"}}));
}

TEST_F(BridgeRequests, DeviceCountConfigurationAndCommandRecord) {
  json a = Ask("K600_Get_Num_USB_Devices");
  EXPECT_EQ(a["return"], Return(0, 0));
  EXPECT_EQ(a["result"], 1);

  a = Ask("K600_Get_Config");
  EXPECT_EQ(a["return"], Return(0, 0));
  // This refers into `a`, so it may be used only until the next answer is assigned to `a`.
  const json& c = a["result"];
  for (const auto& [key, value] : std::vector<std::pair<std::string, int>>{{"Composite_Image_Size_X", 280},
                                                                           {"Composite_Image_Size_Y", 352},
                                                                           {"Composite_DPI", 500},
                                                                           {"Native_Image_Size_X", 528},
                                                                           {"Native_Image_Size_Y", 416},
                                                                           {"Number_Image_Planes", 2},
                                                                           {"Boresight_X", 100},
                                                                           {"Boresight_Y", 200},
                                                                           {"Device_Serial_Number", 22136}})
    EXPECT_EQ(c.value(key, json()), value) << key;
  EXPECT_FALSE(c.contains("LED_Wavelength4"));

  // The params member is there but empty, which gives a different code from a request without
  // params (403).
  a = Ask("K600_Get_Config", json::array());
  EXPECT_EQ(a["return"], Return(1, 401));
  EXPECT_EQ(a["result"], "params has no element 0 (deviceId)");

  a = Ask("K600_Get_Cmd");
  EXPECT_EQ(a["return"], Return(0, 0));
  for (const auto& [key, value] : std::vector<std::pair<std::string, int>>{
           {"TimeOut", 0}, {"Select_Spoof_Model", 17}, {"Select_Matcher", 3}, {"Select_Extractor", 3},
           {"Struct_Size", 64}, {"FW_Class", 6}})
    EXPECT_EQ(a["result"].value(key, json()), value) << key;
  // Padding members of the record are left out of the answer.
  EXPECT_FALSE(a["result"].contains("PAD_0"));
}

TEST_F(BridgeRequests, SetCmdAnswersTheRecordReadBack) {
  // The record as it stands is the baseline for the rest of the test, which spares it from listing
  // every member.
  const json before = Ask("K600_Get_Cmd")["result"];
  // An empty object sets nothing and still answers with the full record.
  json a = Ask("K600_Set_Cmd", {0, json::object()});
  EXPECT_EQ(a["return"], Return(0, 0));
  EXPECT_EQ(a["result"], before);

  a = Ask("K600_Set_Cmd", {0, {{"Select_Crop_Level", 1}}});
  EXPECT_EQ(a["return"], Return(0, 134));
  EXPECT_EQ(a["result"], json({{"return", "GEN_ERROR_PARAMETER"}, {"function", "K600_Set_Cmd"}}));

  // Only one member is sent and the others must keep their values. As the expected record is built
  // from the one taken before the refused request, this also shows that the refused
  // Select_Crop_Level was not kept.
  a = Ask("K600_Set_Cmd", {0, {{"TimeOut", 5}}});
  EXPECT_EQ(a["return"], Return(0, 0));
  json expected = before;
  expected["TimeOut"] = 5;
  EXPECT_EQ(a["result"], expected);
  // Puts back the 0 that DeviceCountConfigurationAndCommandRecord expects from the same process,
  // which matters when tests are repeated or shuffled.
  Ask("K600_Set_Cmd", {0, {{"TimeOut", 0}}});
}

TEST_F(BridgeRequests, SetOption) {
  const size_t from = TraceSize();
  size_t timed = TimedSize();
  json a = Ask("K600_Set_Option",
               {0, {{"_K600_OPTION_TYPE", "OPTION_SET_LATENT_DETECTION_MODE"}, {"value", "LATENT_DETECTION_ON"}}});
  EXPECT_EQ(a["return"], Return(0, 0));
  EXPECT_EQ(a["result"], "");
  const auto latent = TraceSince(from);
  ASSERT_FALSE(latent.empty());
  // The space after the number is part of the search, so a longer number that begins with 4097
  // would not match.
  EXPECT_NE(latent.back().find("argument=4097 "), std::string::npos) << latent.back();
  // The value's size, then the value 1 as four bytes, low byte first.
  auto sent = TimedSince(timed);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().code, 88);
  EXPECT_EQ(sent.back().argument, 4097);
  EXPECT_EQ(sent.back().payload, "04000000" "01000000");

  // The finger-lift switch reaches the engine under the option it serves it with (0x2001).
  for (const auto& [value, byte] : {std::pair<const char*, const char*>{"FORCE_FINGER_LIFT_MODE_OFF", "02000000"},
                                    {"FORCE_FINGER_LIFT_MODE_ON", "01000000"}}) {
    // The position is taken anew for each value, so the last line after it belongs to this request
    // and not to the previous setting.
    timed = TimedSize();
    a = Ask("K600_Set_Option", {0, {{"_K600_OPTION_TYPE", "OPTION_SET_FORCE_FINGER_LIFT_MODE"}, {"value", value}}});
    EXPECT_EQ(a["return"], Return(0, 0)) << value << " " << a.dump();
    EXPECT_EQ(a["result"], "");
    sent = TimedSince(timed);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().code, 88);
    EXPECT_EQ(sent.back().argument, 0x2001);
    EXPECT_EQ(sent.back().result, 0);
    // The first four bytes are the size, 4, and the rest is the value, low byte first: OFF goes
    // out as 2 and ON as 1.
    EXPECT_EQ(sent.back().payload, std::string("04000000") + byte);
  }

  const size_t beforeUnknown = TraceSize();
  a = Ask("K600_Set_Option", {0, {{"_K600_OPTION_TYPE", "OPTION_SET_LATENT_DETECTION_MODE"}, {"value", "NO_SUCH"}}});
  EXPECT_EQ(a["return"], Return(2, 1));
  // An unchanged trace length shows that the unknown name was refused before any engine call.
  EXPECT_EQ(TraceSize(), beforeUnknown);
  a = Ask("K600_Set_Option", {0, {{"_K600_OPTION_TYPE", "OPTION_SET_NO_SUCH_MODE"}, {"value", "LATENT_DETECTION_ON"}}});
  EXPECT_EQ(a["return"], Return(2, 1));
  // The number 1 is what LATENT_DETECTION_ON was sent as above, yet it is refused here: the value
  // has to be given by name.
  a = Ask("K600_Set_Option", {0, {{"_K600_OPTION_TYPE", "OPTION_SET_LATENT_DETECTION_MODE"}, {"value", 1}}});
  EXPECT_EQ(a["return"], Return(2, 1));
  // The length is still the one from before the first of the three refusals, so this covers the
  // other two as well.
  EXPECT_EQ(TraceSize(), beforeUnknown);
}

TEST_F(BridgeRequests, IdentificationParameters) {
  json a = Ask("K600_ID_Get_Parameters");
  EXPECT_EQ(a["return"], Return(0, 0));
  const json initial = a["result"];
  EXPECT_EQ(initial["nSecurityLevel"], 0);
  EXPECT_EQ(initial["FLAG_ENROLLMENT_QUALIFICATION"], true);
  EXPECT_EQ(initial["FLAG_VERIFICATION_MUST_MATCH_ONE"], true);
  int falseFlags = 0;
  // Adds one for each member whose name begins with FLAG_ and whose value is false. The two flags
  // found true above do not count.
  for (const auto& [k, v] : initial.items()) falseFlags += k.rfind("FLAG_", 0) == 0 && v == false;
  EXPECT_EQ(falseFlags, 5) << initial.dump();

  // Two members are sent, and the answer must be the complete set with just those two changed.
  a = Ask("K600_ID_Set_Parameters", {0, {{"FLAG_FAIL_VERIFY_ON_SPOOF", true}, {"nSecurityLevel", 4}}});
  EXPECT_EQ(a["return"], Return(0, 0));
  json expected = initial;
  expected["FLAG_FAIL_VERIFY_ON_SPOOF"] = true;
  expected["nSecurityLevel"] = 4;
  EXPECT_EQ(a["result"], expected);
  // The raw nFlags member has no effect: the answer is the same as after the previous request, so
  // flags are set through their FLAG_ names.
  a = Ask("K600_ID_Set_Parameters", {0, {{"nFlags", 7}}});
  EXPECT_EQ(a["result"], expected);
  // Sends the whole initial set back, so that later tests meet the parameters this one started
  // with.
  Ask("K600_ID_Set_Parameters", {0, initial});
}

TEST_F(BridgeRequests, DatabaseCreationMetricsAndDeletion) {
  // Exactly one DB_INIT_FLAG member is true here; the request further down that sets two is
  // refused.
  const json init = {{"DB_INIT_FLAG_ID_DEFAULT", true},
                     {"nGroupID", 1},
                     {"nUsers", 100},
                     {"nFingersPerUser", 1},
                     {"nInstancesPerFinger", 3}};
  size_t from = TraceSize();
  size_t timed = TimedSize();
  json a = Ask("K600_ID_Create_DB", {0, init});
  EXPECT_EQ(a["return"], Return(0, 0));
  EXPECT_EQ(a["result"], "");
  // One code 112 line means that the creation reached the engine once and was not repeated during
  // the polling.
  EXPECT_EQ(TraceCodes(from, "112").size(), 1u);
  EXPECT_TRUE(pellam_->waitForLine("This does not allow for early termination. Avoid using it.", 1000));
  // 80000 ms in 400 checks: a status poll every 200 ms while the store works.
  auto polls = PollTimes(timed);
  // 1600 / 200 - 1 = 7. A delay of eight intervals is allowed one poll less, for the one that may
  // fall on the edge.
  EXPECT_GE(polls.size(), static_cast<size_t>(kDatabaseDelayMs / 200 - 1));
  ExpectSpacing(polls, 195, 1000);

  timed = TimedSize();
  a = Ask("K600_ID_Get_System_Metrics");
  EXPECT_EQ(a["return"], Return(0, 0));
  // The database's group list carries no enrolment counts (-1).
  EXPECT_EQ(a["result"], json::parse(R"([{"nGroupID":1,"nMaxUsers":100,"nFingersPerUser":1,"nInstancesPerFinger":3,
      "nFlags":1,"nCurEnrolledUserFingers":-1,"nCurEnrolledUsers":-1}])"));
  // The metrics call must be paired with exactly one release, so both a missing and a second
  // release fail.
  size_t releases = 0;
  for (const auto& l : TimedSince(timed)) releases += l.call == "ID_Release_System_Metrics";
  EXPECT_EQ(releases, 1u);

  json two = init;
  two["nGroupID"] = 2;
  two["nInstancesPerFinger"] = 2;
  a = Ask("K600_ID_Create_DB", {0, two});
  // The failure comes from the operation's status and not from a call's return code, so the result
  // holds the four status members instead of a function name.
  EXPECT_EQ(a["return"], Return(0, 2));
  EXPECT_EQ(a["result"], json({{"nParameter", "ERROR_ID_PARAMETER"}, {"eMacroCommand", "CMD_ID_CREATE_DB"},
                               {"nMode", "OP_ERROR"}, {"eAcqStatus", "ACP_NOOP"}}));

  from = TraceSize();
  json both = init;
  both["DB_INIT_FLAG_VERIFY_ONLY"] = true;
  a = Ask("K600_ID_Create_DB", {0, both});
  EXPECT_EQ(a["return"], Return(2, 1));
  EXPECT_EQ(a["result"], "Only allowed one nFlag for DB Init, received 2");
  // The position was taken just before this request, so the empty list shows that the flag count
  // is checked before the engine is asked.
  EXPECT_TRUE(TraceCodes(from, "112").empty());

  timed = TimedSize();
  a = Ask("K600_ID_Delete_DB", {0, 1});
  EXPECT_EQ(a["return"], Return(0, 0));
  EXPECT_EQ(a["result"], "");
  // 15000 ms in 10 checks: a status poll every 1500 ms.
  polls = PollTimes(timed);
  // The store works for 1600 ms, longer than one 1500 ms interval, so a second poll must occur.
  // Two polls also give the spacing check at least one gap to look at.
  EXPECT_GE(polls.size(), 2u);
  ExpectSpacing(polls, 1495, 3000);
  // An empty list shows that the group is gone, and it leaves the process without a database for
  // the tests that follow.
  EXPECT_EQ(Ask("K600_ID_Get_System_Metrics")["result"], json::array());
}

TEST_F(BridgeRequests, SensorIdentifyFlashesTheTrigger) {
  Ask("K600_Get_Cmd");  // the device's first open asks the engine too
  size_t from = TraceSize();
  const auto start = Clock::now();
  json a = Ask("Sensor_Identify");
  const auto took = Clock::now() - start;
  EXPECT_EQ(a["return"], Return(0, 0));
  EXPECT_EQ(a["result"], "");
  // The answer comes only after the whole flashing sequence.
  // AbortDuringAStuckCommandIsAnsweredByTheWatchdog depends on this second to catch the command
  // while it runs.
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  const auto trace = TraceSince(from);
  // Ten calls are five pairs of on and off: even positions carry argument 4 and odd ones 0, so the
  // sequence ends with the trigger off.
  ASSERT_EQ(trace.size(), 10u);
  for (size_t i = 0; i < trace.size(); ++i)
    EXPECT_NE(trace[i].find(i % 2 == 0 ? "argument=4 " : "argument=0 "), std::string::npos) << trace[i];

  from = TraceSize();
  a = Ask("Sensor_Identify", {4});
  EXPECT_EQ(a["return"], Return(2, 1));
  EXPECT_EQ(a["result"], "Device 4 is not a sensor device: 0 to 3.") << a.dump();
  // The number is checked before the device is touched, so the refusal adds nothing to the trace.
  EXPECT_EQ(TraceSize(), from);
}

TEST_F(BridgeRequests, AbortWithNothingRunningIsAnsweredAtOnce) {
  Send("abort-idle", "Abort_Command", {0});
  const auto a = Next(1000);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)["correlationId"], "abort-idle");
  EXPECT_EQ((*a)["response"]["return"], Return(2, 0));
  EXPECT_EQ((*a)["response"]["result"], "");
  // A short silence shows that the abort was answered once and not a second time.
  EXPECT_FALSE(Next(200).has_value());
}

// An abort reads its device as every request does: a value that is no device number is
// refused naming the member, word for word as a sensor request refuses it, and leaves no abort
// pending.
TEST_F(BridgeRequests, AbortRefusesWhatIsNoDeviceNumberAsTheOthersDo) {
  // The first value is 2^64, which no 64-bit integer holds, so the JSON parser keeps it as a
  // floating-point number and the message prints it that way. 4294967296 is 2^32, one more than
  // the largest number accepted.
  const struct {
    json device;
    int code;
    const char* text;
  } cases[] = {
      {json::parse("18446744073709551616"), 406, "deviceId: 1.8446744073709552e+19 is out of range 0 to 4294967295"},
      {4294967296, 406, "deviceId: 4294967296 is out of range 0 to 4294967295"},
      {-1, 406, "deviceId: -1 is out of range 0 to 4294967295"},
      {1e308, 406, "deviceId: 1e+308 is out of range 0 to 4294967295"},
      {"NaN", 302, "deviceId: type must be number, but is string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device.dump());
    for (const char* name : {"Abort_Command", "K600_Get_Config", "List_Users"}) {
      SCOPED_TRACE(name);
      // The bad device is element 0 for all three requests, so the same text is expected whichever
      // handler reads it.
      const json a = Ask(name, {c.device, 1});
      EXPECT_EQ(a["return"], Return(1, c.code)) << a.dump();
      EXPECT_EQ(a["result"], c.text);
    }
  }
  // An ordinary abort is still answered normally after fifteen refused requests.
  const json a = Ask("Abort_Command", {0});
  EXPECT_EQ(a["return"], Return(2, 0));
  EXPECT_EQ(a["result"], "");
}

// An abort without a device, or of a device that is not open, is answered word for word as a
// sensor request with the same params, and leaves no abort pending.
TEST_F(BridgeRequests, AbortOfNoDeviceOrOneNotOpenIsAnsweredAsTheOthers) {
  // A marker that is never sent: the loop recognises it and removes params from the request.
  const json noParams = "absent";
  // Devices 1 and 3 are within 0 to 3 but cannot be opened, so the error comes from K600_Open.
  // 4294967295 is the largest number that can be read as a device, so it passes that check and is
  // refused only for not being a sensor.
  const struct {
    json params;
    json answer;  // `return`, then `result`
  } cases[] = {
      {noParams, {Return(1, 403), "request has no member params"}},
      {json::array(), {Return(1, 401), "params has no element 0 (deviceId)"}},
      {{1}, {Return(0, 162), {{"function", "K600_Open"}, {"return", "GEN_ERROR_DEVICE_NOT_FOUND"}}}},
      {{3}, {Return(0, 162), {{"function", "K600_Open"}, {"return", "GEN_ERROR_DEVICE_NOT_FOUND"}}}},
      {{4}, {Return(2, 1), "Device 4 is not a sensor device: 0 to 3."}},
      {{4294967295u}, {Return(2, 1), "Device 4294967295 is not a sensor device: 0 to 3."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    for (const char* name : {"Abort_Command", "K600_Get_Config"}) {
      SCOPED_TRACE(name);
      // The request is built by hand because Ask cannot leave params out.
      json request = pellamtest::request(std::string("no-device-") + name, name, c.params);
      if (c.params == noParams) request["request"].erase("params");
      ASSERT_TRUE(client_->publish("pellam/request", request.dump()));
      const auto a = Next(20000);
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ((*a)["correlationId"], request["correlationId"]);
      // Return and result are put into one array so that a single comparison covers both against
      // the table's answer.
      EXPECT_EQ(json({(*a)["response"]["return"], (*a)["response"]["result"]}), c.answer) << a->dump();
    }
  }
  // Nothing is pending: the next abort is answered at once.
  const json a = Ask("Abort_Command", {0});
  EXPECT_EQ(a["return"], Return(2, 0));
  EXPECT_EQ(a["result"], "");
}

// "Sensor_Identify" never looks at the abort flag: the watchdog answers, the command runs on
// and is still reported busy until it ends.
TEST_F(BridgeRequests, AbortDuringAStuckCommandIsAnsweredByTheWatchdog) {
  Send("busy", "Sensor_Identify", {0});
  // Waiting for this line makes sure that the command is already running when the status request
  // goes out.
  ASSERT_TRUE(pellam_->waitForLine("Received command:Sensor_Identify", 5000));
  Send("status-1", "Application_Status", {0});
  // Half a second is less than the command takes, so an answer in this time cannot have waited for
  // the command to end.
  auto a = Next(500);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)["correlationId"], "status-1");
  EXPECT_EQ((*a)["response"]["result"], json({{"processingCommand", true}, {"lastCommand", "Sensor_Identify"}}));

  // The clock starts before the aborts are sent, so the measured time cannot come out shorter than
  // the watchdog's wait.
  const auto start = Clock::now();
  Send("abort-1", "Abort_Command", {0});
  Send("abort-2", "Abort_Command", {0});
  a = Next(2000);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)["correlationId"], "abort-1");
  EXPECT_EQ((*a)["response"]["return"], Return(2, 0));
  // The lower bound tells the watchdog's answer apart from the immediate one that an abort gets
  // when nothing is running.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_TRUE(pellam_->waitForLine("Abort command has got stuck - resetting.", 1000));
  EXPECT_TRUE(pellam_->waitForLine("Stuck command:Sensor_Identify", 1000));

  Send("status-2", "Application_Status", {0});
  a = Next(500);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)["correlationId"], "status-2");
  // The abort has been answered, but the command it was meant for is still at work and must be
  // reported so.
  EXPECT_EQ((*a)["response"]["result"]["processingCommand"], true);

  a = Next(3000);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)["correlationId"], "busy");  // abort-2 got no answer
  // The command ends with its usual success, as the abort did not change its outcome.
  EXPECT_EQ((*a)["response"]["return"], Return(0, 0));
  // The main thread clears the flag just after the answer has gone out.
  EXPECT_TRUE(testsupport::waitUntil([] { return Ask("Application_Status")["result"]["processingCommand"] == false; },
                                     2000, 20));
}

}  // namespace

}  // namespace READER_UNITY_ID
