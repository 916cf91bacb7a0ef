// The built pellam against a private broker: start-up, the dispatcher's answers over the
// broker, reconnection, SIGINT, and the set-up faults.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pellam/tests/pellam_fixture.h"
#include "platform/ipc/CMessageTransportFactory.h"
#include "testsupport/broker.h"
#include "testsupport/files.h"
#include "testsupport/mqtt_client.h"
#include "testsupport/annexb2_views.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

using nlohmann::json;

constexpr int kStartMs = 30000;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// "%datetime %level : %msg" with the logging library's default date and time.
std::regex LogLine(const std::string& level, const std::string& message) {
  return std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )" + level + " : " + message + "$");
}

std::string Escape(const std::string& text) { return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

class RunningPellam : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker_ = new testsupport::Broker;
    dir_ = new testsupport::TempDir;
    client_ = new testsupport::MqttTestClient(broker_->host(), broker_->port());
    ASSERT_TRUE(client_->subscribe("pellam/event"));
    ASSERT_TRUE(client_->subscribe("t/reply"));
    const std::string config = pellamtest::writeConfiguration(*dir_, pellamtest::configuration(broker_->port()));
    pellam_ = pellamtest::startPellam(*dir_, {config}).release();
    startup_ = new std::optional<std::string>(client_->waitMessage("pellam/event", kStartMs));
  }
  static void TearDownTestSuite() {
    delete pellam_;
    delete startup_;
    delete client_;
    delete dir_;
    delete broker_;
  }
  void SetUp() override { ASSERT_TRUE(startup_->has_value()) << pellam_->output() << pellam_->errorOutput(); }

  // Publishes and returns the first answer on "t/reply".
  static std::optional<json> Ask(const std::string& payload) {
    if (!client_->publish("pellam/request", payload)) return std::nullopt;
    const auto m = client_->waitMessage("t/reply", 10000);
    if (!m) return std::nullopt;
    return json::parse(*m);
  }
  // Publishes `payload`, then a request that is always answered: the first answer must be the
  // latter's, so `payload` was answered with nothing.
  static void ExpectNoAnswer(const std::string& payload) {
    static int n = 0;
    const std::string sentinel = "sentinel-" + std::to_string(++n);
    ASSERT_TRUE(client_->publish("pellam/request", payload));
    const auto answer = Ask(pellamtest::request(sentinel, 42).dump());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["correlationId"], sentinel) << payload;
  }

  static testsupport::Broker* broker_;
  static testsupport::TempDir* dir_;
  static testsupport::MqttTestClient* client_;
  static testsupport::ChildProcess* pellam_;
  static std::optional<std::string>* startup_;
};
testsupport::Broker* RunningPellam::broker_ = nullptr;
testsupport::TempDir* RunningPellam::dir_ = nullptr;
testsupport::MqttTestClient* RunningPellam::client_ = nullptr;
testsupport::ChildProcess* RunningPellam::pellam_ = nullptr;
std::optional<std::string>* RunningPellam::startup_ = nullptr;

TEST_F(RunningPellam, StartsUpLogsAndAnnouncesItself) {
  const json event = json::parse(**startup_);
  EXPECT_EQ(event["type"], "event");
  EXPECT_EQ(event["from"], "pellam");
  EXPECT_EQ(event["event"]["name"], "STARTUP");
  EXPECT_EQ(event["event"]["attributes"]["source"], "PELLAM");

  const auto lines = Lines(pellam_->output());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], LogLine("INFO", Escape("PELLAM Starting up.")))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], LogLine("INFO", Escape("Version: 0857 - 02-10-2020")))) << lines[1];
  EXPECT_TRUE(pellam_->waitForLine(LogLine("INFO", Escape("IPC Version: " + CMessageTransportFactory::version())), 1000));
  // The constructor's cancel, answered with 0, after the open's configuration query.
  const auto trace = pellamtest::traceLines(*dir_);
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace[1], "code=100 argument=0 length=0 result=0");
}

// The JSON library's error id, with the bridge's own words naming the member.
TEST_F(RunningPellam, MalformedRequestsGetTheJsonErrorAnswer) {
  const auto typed = Ask(pellamtest::request("c1", 42).dump());
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(*typed, json::parse(R"({"correlationId":"c1","from":"pellam","to":"t/reply","type":"response",
      "response":{"name":42,"params":[0],
      "result":"name: type must be string, but is number",
      "return":{"subSystem":1,"code":302}}})"));

  json missing = pellamtest::request("c2", "K600_Get_Config");
  missing.erase("request");
  const auto absent = Ask(missing.dump());
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ((*absent)["correlationId"], "c2");
  EXPECT_EQ((*absent)["response"]["return"], json({{"subSystem", 1}, {"code", 403}}));
  EXPECT_EQ((*absent)["response"]["result"], "message has no member request");
  EXPECT_TRUE(pellam_->waitForLine("ZylinkController failed to handle message with error:message has no member request", 1000));
}

// A request never needs more than a few levels of nesting: a deeper one (here 200 KB of
// nested arrays, which the copies and texts of an answer would recurse through) is refused
// at once with the type error naming its member, and pellam serves on. Nesting a request can
// hold is read as usual.
TEST_F(RunningPellam, DeepNestingIsRefusedNamingTheMember) {
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  std::string deep = pellamtest::request("deep", "K600_Get_Config").dump();
  const std::string params = R"("params":[0])";
  deep.replace(deep.find(params), params.size(), "\"params\":" + nested);
  const auto refused = Ask(deep);
  ASSERT_TRUE(refused.has_value()) << pellam_->errorOutput();
  EXPECT_EQ((*refused)["correlationId"], "deep");
  EXPECT_EQ((*refused)["response"]["return"], json({{"subSystem", 1}, {"code", 302}}));
  EXPECT_EQ((*refused)["response"]["result"], "request.params: nested deeper than 16 levels, more than any request holds");

  json shallow = pellamtest::request("shallow", "K600_Get_Config");
  json value = 1;
  for (int i = 0; i < 12; ++i) value = json::array({value});
  shallow["request"]["options"]["unused"] = value;
  const auto served = Ask(shallow.dump());
  ASSERT_TRUE(served.has_value()) << pellam_->errorOutput();
  EXPECT_EQ((*served)["correlationId"], "shallow");
  EXPECT_EQ((*served)["response"]["return"], json({{"subSystem", 0}, {"code", 0}})) << served->dump();
  EXPECT_TRUE(pellam_->running());
}

// Faults of a request's members are answered in the bridge's words, naming the member or the
// device, with the JSON library's error id.
TEST_F(RunningPellam, FaultsNameTheMemberOrTheDevice) {
  struct Case {
    json request;
    int subSystem, code;
    const char* text;
  };
  json textRequest = pellamtest::request("f1", "K600_Get_Config");
  textRequest["request"] = "K600_Get_Config";
  json noParams = pellamtest::request("f2", "K600_Get_Config");
  noParams["request"].erase("params");
  json textParams = pellamtest::request("f3", "K600_Get_Config");
  textParams["request"]["params"] = "0";
  const std::vector<Case> cases = {
      {textRequest, 1, 302, "request: type must be object, but is string"},
      {noParams, 1, 403, "request has no member params"},
      {textParams, 1, 302, "params: type must be array, but is string"},
      {pellamtest::request("f4", "K600_Get_Config", {7}), 2, 1, "Device 7 is not a sensor device: 0 to 3."},
      {pellamtest::request("f5", "K600_ID_Set_Working_DB", {0}), 1, 401, "params has no element 1 (groupId)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    const auto a = Ask(c.request.dump());
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ((*a)["correlationId"], c.request["correlationId"]);
    EXPECT_EQ((*a)["response"]["return"], json({{"subSystem", c.subSystem}, {"code", c.code}}));
    EXPECT_EQ((*a)["response"]["result"], c.text);
  }
}

TEST_F(RunningPellam, UnknownNamesBadPayloadsAndEventsGetNoAnswer) {
  ExpectNoAnswer(pellamtest::request("u1", "k600_Get_Config").dump());
  EXPECT_TRUE(pellam_->waitForLine(LogLine("WARNING", "Unknown request message of type:k600_Get_Config"), 1000));
  EXPECT_TRUE(pellam_->waitForLine(LogLine("TRACE", "Received command:k600_Get_Config"), 1000));
  EXPECT_TRUE(pellam_->waitForLine(LogLine("TRACE", std::string(39, '-')), 1000));

  json event = pellamtest::request("e1", "Abort_Command");
  event["type"] = "event";
  ExpectNoAnswer(event.dump());
  json noCorrelation = pellamtest::request("", "K600_Get_Config");
  noCorrelation.erase("correlationId");
  ExpectNoAnswer("not json");
  ExpectNoAnswer(noCorrelation.dump());
  size_t failures = 0;
  for (const auto& l : Lines(pellam_->errorOutput())) failures += l == "Message failed basic checks.";
  EXPECT_EQ(failures, 2u) << pellam_->errorOutput();
}

// A byte that is no UTF-8 text fails the JSON library's reading of the whole message. Where
// the answer's topic and correlation id can still be read, the request is answered with the
// library's id for such text, naming the member; else it is dropped as before.
TEST_F(RunningPellam, TextThatIsNotUtf8IsAnsweredNamingTheMember) {
  // `bytes` replaces the first "@" of the request's text.
  const auto with = [](const json& request, const std::string& bytes) {
    std::string text = request.dump();
    text.replace(text.find('@'), 1, bytes);
    return text;
  };
  json option = pellamtest::request("t3", "K600_Get_Config");
  option["request"]["options"]["@"] = 1;
  json to = pellamtest::request("t4", "K600_Get_Config");
  to["to"] = "pellam/@";
  const struct {
    std::string payload;
    std::string correlationId, member;
  } answered[] = {
      // a user id, an invalid lead byte
      {with(pellamtest::request("t1", "Verify_User_ID", {0, 1, "al@ce", 3}), "\xff"), "t1", "request.params[2]"},
      // a sequence cut short at the end of the name
      {with(pellamtest::request("t2", "K600_Get_Config@"), "\xe2\x82"), "t2", "request.name"},
      // an overlong form in a member's name
      {with(option, "\xc0\xaf"), "t3", "request.options.\xef\xbf\xbd\xef\xbf\xbd"},
      // a surrogate half, which UTF-8 never holds
      {with(to, "\xed\xa0\x80"), "t4", "to"},
      // outside any string: between two members, and after the last element of an array
      {R"({"correlationId":"u-ws","from":"t/reply","to":"pellam/request","type":"request",)"
       "\"request\":{\"name\":\"List_Users\",\xff\"params\":[0,1],\"options\":{}}}",
       "u-ws", "request"},
      {R"({"correlationId":"u-el","from":"t/reply","to":"pellam/request","type":"request",)"
       "\"request\":{\"name\":\"List_Users\",\"params\":[0,1\xff],\"options\":{}}}",
       "u-el", "request.params"},
      // before a member's value, and between the members of the message itself
      {"{\"correlationId\":\"u-v\",\"from\":\"t/reply\",\"type\":\"request\",\"request\":{\"name\":\"List_Users\","
       "\"params\":\xfe[0,1]}}",
       "u-v", "request.params"},
      {"{\"correlationId\":\"u-top\",\x80\"from\":\"t/reply\",\"type\":\"request\",\"request\":{\"name\":\"List_Users\"}}",
       "u-top", "message"},
      // in a member that a later one of the same name overwrites: both readings keep the last
      {"{\"correlationId\":\"24\",\"from\":\"t/reply\",\"to\":\"pel\xc3lam/request\",\"type\":\"request\",\"to\":\"pellam\","
       "\"request\":{\"name\":\"Get_Version\"}}",
       "24", "to"},
      {"{\"correlationId\":\"u-dup\",\"from\":\"t/\xffreply\",\"from\":\"t/reply\",\"type\":\"request\","
       "\"request\":{\"name\":\"List_Users\",\"params\":[0,1]}}",
       "u-dup", "from"},
  };
  for (const auto& c : answered) {
    SCOPED_TRACE(c.member);
    const auto a = Ask(c.payload);
    ASSERT_TRUE(a.has_value()) << pellam_->errorOutput();
    EXPECT_EQ((*a)["correlationId"], c.correlationId);
    EXPECT_EQ((*a)["response"]["return"], json({{"subSystem", 1}, {"code", 316}}));
    EXPECT_EQ((*a)["response"]["result"], c.member + ": not valid UTF-8 text");
  }

  const auto failures = [] {
    size_t n = 0;
    for (const auto& l : Lines(pellam_->errorOutput())) n += l == "Message failed basic checks.";
    return n;
  };
  const size_t before = failures();
  // No answer can reach a client whose topic or correlation id is not text.
  json from = pellamtest::request("t5", "K600_Get_Config");
  from["from"] = "t/reply@";
  ExpectNoAnswer(with(pellamtest::request("t6@", "K600_Get_Config"), "\xff"));
  ExpectNoAnswer(with(from, "\xff"));
  // Between the digits of a number the byte leaves no JSON however it is read.
  ExpectNoAnswer("{\"correlationId\":\"t7\",\"from\":\"t/reply\",\"type\":\"request\",\"request\":{\"name\":\"List_Users\","
                 "\"params\":[0,1\xff" "2]}}");
  EXPECT_TRUE(testsupport::waitUntil([&] { return failures() == before + 3; }, 5000, 20)) << pellam_->errorOutput();
  EXPECT_TRUE(pellam_->running());
}

// The JSON library stops reading at a NUL byte between tokens; a payload whose object is
// followed by more than white space, a NUL byte or not, is refused with the library's syntax
// error id and never runs.
TEST_F(RunningPellam, BytesAfterTheObjectAreRefused) {
  using namespace std::string_literals;
  const std::string setCmd = R"({"correlationId":"7","from":"t/reply","type":"request","request":{"name":"K600_Set_Cmd"}})";
  const std::string config = pellamtest::request("n2", "K600_Get_Config").dump();
  const struct {
    std::string object, after;
  } refused[] = {
      {setCmd, "\0\"\x80x\""s},
      {config, "\0"s},
      {config, " x"},
      {config, config},
      {config, "\n\0\n"s},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.after);
    const auto a = Ask(c.object + c.after);
    ASSERT_TRUE(a.has_value()) << pellam_->errorOutput();
    EXPECT_EQ((*a)["correlationId"], json::parse(c.object)["correlationId"]);
    EXPECT_EQ((*a)["response"]["return"], json({{"subSystem", 1}, {"code", 101}})) << a->dump();
    const size_t offset = c.object.size() + c.after.find_first_not_of(" \t\n\r");
    EXPECT_EQ((*a)["response"]["result"],
              "message: bytes after the end of the object, from offset " + std::to_string(offset));
  }

  // White space may follow; a message without a correlation id is dropped as before.
  const auto served = Ask(config + " \r\n\t");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ((*served)["response"]["return"], json({{"subSystem", 0}, {"code", 0}})) << served->dump();
  json anonymous = pellamtest::request("", "K600_Get_Config");
  anonymous.erase("correlationId");
  ExpectNoAnswer(anonymous.dump() + "\0x"s);
  EXPECT_TRUE(pellam_->running());
}

TEST(PellamProcess, ReconnectsAnnouncesAgainAndStopsOnSigint) {
  testsupport::Broker broker;
  testsupport::TempDir dir;
  auto client = std::make_unique<testsupport::MqttTestClient>(broker.host(), broker.port());
  ASSERT_TRUE(client->subscribe("pellam/event"));
  auto pellam = pellamtest::startPellam(
      dir, {pellamtest::writeConfiguration(dir, pellamtest::configuration(broker.port()))});
  ASSERT_TRUE(client->waitMessage("pellam/event", kStartMs).has_value()) << pellam->output();

  client.reset();
  ASSERT_TRUE(broker.restart());
  client = std::make_unique<testsupport::MqttTestClient>(broker.host(), broker.port());
  ASSERT_TRUE(client->subscribe("pellam/event"));
  const auto second = client->waitMessage("pellam/event", 20000);
  ASSERT_TRUE(second.has_value()) << pellam->output();
  EXPECT_EQ(json::parse(*second)["event"]["name"], "STARTUP");
  // The second subscription serves requests.
  ASSERT_TRUE(client->subscribe("t/reply"));
  ASSERT_TRUE(client->publish("pellam/request", pellamtest::request("r2", 42).dump()));
  ASSERT_TRUE(client->waitMessage("t/reply", 10000).has_value());

  ASSERT_TRUE(pellam->signal(SIGINT));
  const auto status = pellam->waitExit(2500);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(testsupport::ChildProcess::exitCode(*status), 0);
  const auto lines = Lines(pellam->output());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(lines.back(), LogLine("INFO", Escape("Shut down...signal code - 2")))) << lines.back();
}

// The engine's status polls since the last line whose code is `code`.
size_t PollsSince(const testsupport::TempDir& dir, const std::string& code) {
  const auto lines = pellamtest::traceLines(dir);
  size_t polls = 0;
  bool started = false;
  for (const auto& l : lines) {
    if (l.rfind("code=" + code + " ", 0) == 0) {
      started = true;
      polls = 0;
    } else if (started && l.rfind("code=139 ", 0) == 0) {
      ++polls;
    }
  }
  return polls;
}

// A stop signal while a request waits for a finger on an empty platen: the command is aborted
// (its operation cancelled), answered once, and the process ends with the shut-down line and
// status 0.
TEST(PellamProcess, SigintAbortsARequestWaitingForAFinger) {
  const std::vector<unsigned char> record = testsupport::annexB2View(0);
  std::vector<unsigned char> slots(3 * 2048, 0);
  for (size_t i = 0; i < 3; ++i) std::copy(record.begin(), record.end(), slots.begin() + std::ptrdiff_t(i * 2048));
  struct Case {
    const char* name;
    json params;
    json options;
    const char* engineCode;  // the command the engine waits in
    const char* answer;
  };
  const std::vector<Case> cases = {
      // Answered by the enrolment's own abort path.
      {"K600_ID_Enroll_User_Record", {0, 1, 3, "u1", "RIGHT_INDEX_FINGER"}, json::object(), "118", "ABORTED"},
      // An indefinite identification answers only an abort request: the stop answers it.
      {"K600_ID_Identify", {0}, {{"indefinite", true}}, "121", "ABORTED"},
      {"Verify_Template_Capture", {0, json::array({record})}, json::object(), "164", "ABORTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::Broker broker;
    testsupport::TempDir dir;
    testsupport::MqttTestClient client(broker.host(), broker.port());
    ASSERT_TRUE(client.subscribe("pellam/event"));
    ASSERT_TRUE(client.subscribe("t/reply"));
    // Every capture waits for a finger that never comes; a disarm cancels it.
    const json simulation = {{"imageServer", {{"script", {17, 0}}, {"holdSteps", true}}}};
    auto pellam = pellamtest::startPellam(
        dir, {pellamtest::writeConfiguration(dir, pellamtest::configuration(broker.port()))}, simulation);
    ASSERT_TRUE(client.waitMessage("pellam/event", kStartMs).has_value()) << pellam->output();
    int n = 0;
    const auto ask = [&](const std::string& name, const json& params) {
      const std::string id = "p" + std::to_string(++n);
      EXPECT_TRUE(client.publish("pellam/request", pellamtest::request(id, name, params).dump()));
      for (;;) {
        const auto m = client.waitMessage("t/reply", 30000);
        if (!m) return json();
        const json message = json::parse(*m);
        if (message["correlationId"] == id) return message["response"];
      }
    };
    ASSERT_TRUE(pellamtest::readyGroupOne(ask));
    const json user = {{"nGroupID", 1}, {"szUserID", "alice"}, {"nFinger", "RIGHT_INDEX_FINGER"}, {"nInstances", 3}};
    ASSERT_EQ(ask("K600_ID_Set_User_Record", {0, user, slots})["return"], json({{"subSystem", 0}, {"code", 0}}));

    json waiting = pellamtest::request("w", c.name, c.params);
    waiting["request"]["options"] = c.options;
    ASSERT_TRUE(client.publish("pellam/request", waiting.dump()));
    // The operation runs and the bridge polls it: nothing comes without a finger.
    ASSERT_TRUE(testsupport::waitUntil([&] { return PollsSince(dir, c.engineCode) >= 5; }, 30000))
        << pellam->output();

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(pellam->signal(SIGINT));
    const auto status = pellam->waitExit(30000);
    const auto stopMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
    ASSERT_TRUE(status.has_value()) << pellam->output();
    std::printf("%s: SIGINT to exit %lld ms\n", c.name, static_cast<long long>(stopMs));
    EXPECT_EQ(testsupport::ChildProcess::exitCode(*status), 0);
    const auto lines = Lines(pellam->output());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines.back(), LogLine("INFO", Escape("Shut down...signal code - 2")))) << lines.back();

    // Exactly one answer to the waiting request: aborted.
    std::vector<json> answers;
    while (const auto m = client.waitMessage("t/reply", 2000)) answers.push_back(json::parse(*m));
    ASSERT_EQ(answers.size(), 1u) << pellam->output();
    EXPECT_EQ(answers[0]["correlationId"], "w");
    EXPECT_EQ(answers[0]["response"]["return"], json({{"subSystem", 2}, {"code", 2}}));
    EXPECT_EQ(answers[0]["response"]["result"], c.answer);
    // The engine's operation was cancelled after it started.
    const auto trace = pellamtest::traceLines(dir);
    size_t start = trace.size();
    for (size_t i = 0; i < trace.size(); ++i)
      if (trace[i].rfind(std::string("code=") + c.engineCode + " ", 0) == 0) start = i;
    bool cancelled = false;
    for (size_t i = start; i < trace.size(); ++i) cancelled = cancelled || trace[i].rfind("code=100 ", 0) == 0;
    EXPECT_TRUE(cancelled) << pellam->output();
  }
}

TEST(PellamProcess, SetUpFaultsEndWithStatusZero) {
  testsupport::Broker broker;
  struct Case {
    const char* name;
    const char* removed;   // key left out, or nullptr
    bool portAsNumber;
    bool noArgument;
    std::vector<std::string> errorLines;
  };
  const std::vector<Case> cases = {
      {"no useTLS", "useTLS", false, false, {"Required configuration keys do not exists."}},
      {"no keep-alive", "MQTTKeepAliveInterval", false, false,
       {R"(Failed to extract key "MQTTKeepAliveInterval" from JSON.)",
        "[json.exception.out_of_range.403] key 'MQTTKeepAliveInterval' not found"}},
      {"port as number", nullptr, true, false,
       {R"(Failed to extract key "MQTTPort" from JSON.)",
        "[json.exception.type_error.302] type must be string, but is number"}},
      {"no argument", nullptr, false, true, {"usage: pellam <configuration file>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    json config = pellamtest::configuration(broker.port());
    if (c.removed != nullptr) config.erase(c.removed);
    if (c.portAsNumber) config["MQTTPort"] = 1883;
    std::vector<std::string> args;
    if (!c.noArgument) args.push_back(pellamtest::writeConfiguration(dir, config));
    auto pellam = pellamtest::startPellam(dir, args);
    const auto status = pellam->waitExit(kStartMs);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(testsupport::ChildProcess::exitCode(*status), 0);
    EXPECT_EQ(Lines(pellam->errorOutput()), c.errorLines);
    const auto lines = Lines(pellam->output());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines.back(), LogLine("INFO", Escape("Shut down...signal code - ")))) << lines.back();
    if (!c.noArgument) {
      EXPECT_TRUE(pellam->waitForLine("IPC Version: ", 100));
    }
  }
  // Not one of them reached the broker.
  EXPECT_EQ(testsupport::readFile(broker.logPath()).find("pellam-t"), std::string::npos)
      << testsupport::readFile(broker.logPath());
}

}  // namespace

}  // namespace READER_UNITY_ID
