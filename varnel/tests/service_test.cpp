// varnel as a process: broker link, routing, configuration changes and the coprocessor, against
// a real mosquitto, the coprocessor simulator and a pty as the OSDP port.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "fake_peer.h"
#include "harness.h"
#include "testsupport/fixtures.h"

namespace READER_UNITY_ID {

using nlohmann::json;
using varneltest::Options;
using varneltest::Rig;

// The id a request carries unless a test gives its own. Replies repeat it, so comparing a reply's
// correlationId with it shows which request was answered.
const std::string kCid = "6f1c3a52-9d0e-4b7a-8c21-3e5f7a9b0c1d";

// Builds the text of a request to varnel. "from" is the topic the reply goes to, so it must be one
// that the test client has subscribed to. An empty name or empty attributes leave the member out
// altogether, which is how a test sends a request with no name.
std::string request(const std::string& name, const json& attributes = json::object(), const std::string& cid = kCid) {
  json r{{"type", "request"}, {"from", "t/r"}, {"correlationId", cid}};
  if (!name.empty()) r["name"] = name;
  if (!attributes.empty()) r["attributes"] = attributes;
  return r.dump();
}

// Wraps OSDP settings as a configuration change carries them: {"baudRate": 9600} becomes {"name":
// "OSDP", "value": {"osdp": {"baudRate": 9600}}}.
json osdpChange(const json& osdp) { return json{{"name", "OSDP"}, {"value", {{"osdp", osdp}}}}; }

// Runs one varnel process per test with one client listening to all it publishes. A test talks to
// varnel through ask() or publish(), and to the simulated coprocessor through rig_->sim(). Waiting
// takes a message off its topic's queue, so each helper sees what earlier waits have left.
class ServiceTest : public testsupport::BrokerTest {
 protected:
  // A client on the reply topic and the event topics, then varnel.
  void start(Options options = Options()) {
    // The subscriptions come before the process, or the online notice could be published with
    // nobody listening.
    client_ = newClient();
    ASSERT_TRUE(client_->subscribe("t/r"));
    ASSERT_TRUE(client_->subscribe("varnel/event"));
    ASSERT_TRUE(client_->subscribe("lpc/event"));
    rig_ = std::make_unique<Rig>(brokerPort(), options);
    // With startVarnel off, the test prepares its surroundings, calls rig_->startVarnel() itself
    // and, if it expects a running service, waitOnline() too.
    if (options.startVarnel) waitOnline();
  }

  // Takes one notice off the queue. The texts are compared as parsed JSON, so spacing and member
  // order do not matter here. A failed ASSERT leaves this helper but not the test that called it.
  void waitOnline() {
    auto notice = client_->waitMessage("varnel/event", 10000);
    ASSERT_TRUE(notice.has_value()) << rig_->stderrText();
    ASSERT_EQ(json::parse(*notice), json::parse(R"({"application":"VARNEL","state":"ONLINE"})"));
  }

  // Publishes a request and returns the reply on "t/r".
  json ask(const std::string& payload, int timeoutMs = 3000) {
    // EXPECT, since ASSERT cannot be used in a function that returns a value. On a timeout the
    // result is a null json: indexing the returned temporary then gives null, so a comparison
    // fails without ending the process.
    EXPECT_TRUE(client_->publish("varnel/request", payload));
    auto reply = client_->waitMessage("t/r", timeoutMs);
    if (!reply) return json();
    return json::parse(*reply);
  }

  // Each call costs the full 700 ms when it succeeds. A reply slower than that would be taken by
  // the next wait on "t/r".
  void expectNoReply(const std::string& payload) {
    ASSERT_TRUE(client_->publish("varnel/request", payload));
    EXPECT_FALSE(client_->waitMessage("t/r", 700).has_value()) << payload;
  }

  // The next coprocessor event, or a null json when none comes in time. Tests use the null both to
  // prove silence and to end a counting loop.
  json lpcEvent(int timeoutMs = 3000) {
    auto e = client_->waitMessage("lpc/event", timeoutMs);
    return e ? json::parse(*e) : json();
  }

  // Members are destroyed in reverse order, so the rig goes before the client.
  std::unique_ptr<testsupport::MqttTestClient> client_;
  std::unique_ptr<Rig> rig_;
};

// A mosquitto of our own on a given port, so that the broker can come back on the same port.
struct OwnBroker {
  OwnBroker(int port, const std::string& dir) {
    const std::string conf = dir + "/own-mosquitto.conf";
    // The stream is a temporary, closed at the end of this statement, so the file is complete on
    // disk before mosquitto is started to read it. The log must keep going to stderr, as
    // waitListening() looks for a line in it.
    std::ofstream(conf) << "listener " << port
                        << " 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest stderr\nlog_type all\n";
    // A variable that is set but empty counts as unset and falls back to the usual path.
    const char* bin = std::getenv("READER_MOSQUITTO");
    testsupport::ChildProcess::Options options;
    options.argv = {bin && *bin ? bin : "/usr/sbin/mosquitto", "-c", conf};
    options.outPath = dir + "/own-mosquitto.log";
    child = std::make_unique<testsupport::ChildProcess>(options);
  }
  // Once it listens: it logs "running" when its listener is bound.
  bool waitListening(int timeoutMs) {
    return child->waitForLine(std::regex("mosquitto version .* running"), timeoutMs).has_value();
  }
  std::unique_ptr<testsupport::ChildProcess> child;
};

// "@A" and lower-case hexadecimal pairs: one whole coprocessor command.
bool isCommandFrame(const std::string& f) {
  // Six characters are the least: "@A", the two-digit counter and one command byte. An odd length
  // means half a byte was lost, and a second '@' from a frame that ran into this one fails the
  // digit check.
  if (f.size() < 6 || f.compare(0, 2, "@A") != 0 || f.size() % 2 != 0) return false;
  return f.find_first_not_of("0123456789abcdef", 2) == std::string::npos;
}

// `text` holds `before`, a decimal number, then `after` on the same line.
bool hasNumbered(const std::string& text, const std::string& before, const std::string& after) {
  // Tries each occurrence of `before`, since an earlier one may have no number behind it. In "line
  // number 42: Could not open UART" the digits end after 42 and `after` is found right there; text
  // between the two is also accepted, as long as no line ends in between.
  for (size_t at = text.find(before); at != std::string::npos; at = text.find(before, at + 1)) {
    size_t p = at + before.size();
    size_t digits = p;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    // No digit follows: this occurrence does not count, but a later one still may.
    if (digits == p) continue;
    const size_t eol = text.find('\n', digits);
    const size_t rest = text.find(after, digits);
    if (rest != std::string::npos && (eol == std::string::npos || rest < eol)) return true;
  }
  return false;
}

TEST_F(ServiceTest, OnlineNoticeOncePerConnectionAndAgainAfterBrokerRestart) {
  start();
  EXPECT_FALSE(client_->waitMessage("varnel/event", 800).has_value()) << "one notice per connection";

  // The new broker must take the same port, as that is the one the running varnel was given.
  const int port = brokerPort();
  client_.reset();
  broker_->stop();
  testsupport::TempDir dir;
  // Declared after `dir`, so the broker is stopped before the directory with its configuration and
  // log goes.
  OwnBroker again(port, dir.path());
  ASSERT_TRUE(again.waitListening(10000)) << again.child->output();
  auto second = std::make_unique<testsupport::MqttTestClient>("127.0.0.1", port);
  ASSERT_TRUE(second->subscribe("varnel/event"));
  // varnel was not restarted: this notice can come only from its own reconnecting, which the
  // longer wait leaves time for.
  auto notice = second->waitMessage("varnel/event", 15000);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(json::parse(*notice), json::parse(R"({"application":"VARNEL","state":"ONLINE"})"));
}

TEST_F(ServiceTest, RequestVersionIsAnsweredWithMembersInOrder) {
  start();
  ASSERT_TRUE(client_->publish("varnel/request", request("REQUEST_VERSION")));
  auto text = client_->waitMessage("t/r", 3000);
  ASSERT_TRUE(text.has_value());
  // The order is read from the raw text, because nlohmann::json sorts an object's members when it
  // parses them.
  EXPECT_EQ(varneltest::memberOrder(*text),
            (std::vector<std::string>{"deviceID", "correlationId", "from", "type", "to", "name", "attributes", "result"}));
  json reply = json::parse(*text);
  EXPECT_EQ(reply["deviceID"], Rig::kFallbackMac);
  EXPECT_EQ(reply["correlationId"], kCid);
  EXPECT_EQ(reply["from"], "varnel/response");
  EXPECT_EQ(reply["type"], "response");
  EXPECT_EQ(reply["to"], "t/r");
  EXPECT_EQ(reply["name"], "RESPONSE_VERSION");
  ASSERT_EQ(reply["attributes"].size(), 1u);
  // The colon is part of the member's name. rfind from position 0 returning 0 is a prefix test, so
  // the build text after it may vary.
  EXPECT_EQ(reply["attributes"]["version:"].get<std::string>().rfind("3.32 [Build: ", 0), 0u);
  EXPECT_EQ(reply["result"], json::parse(R"({"value":"Success","valueCode":0})"));
  // json-c's default text form: spaced, slashes escaped.
  EXPECT_NE(text->find("\"from\": \"varnel\\/response\""), std::string::npos) << *text;
}

// Each case spoils one thing in a request that is otherwise answered, so silence can be put down
// to that one thing. The all-zero id is well formed as a UUID and is still refused. Without "from"
// there is no topic to reply to.
TEST_F(ServiceTest, RequestsWithoutValidCorrelationIdOrOfTypeResponseGetNoReply) {
  start();
  json noCid = json::parse(request("REQUEST_VERSION"));
  noCid.erase("correlationId");
  expectNoReply(noCid.dump());
  expectNoReply(request("REQUEST_VERSION", json::object(), "not-a-uuid"));
  expectNoReply(request("REQUEST_VERSION", json::object(), "00000000-0000-0000-0000-000000000000"));
  json response = json::parse(request("REQUEST_VERSION"));
  response["type"] = "response";
  expectNoReply(response.dump());
  json noFrom = json::parse(request("REQUEST_VERSION"));
  noFrom.erase("from");
  expectNoReply(noFrom.dump());
  expectNoReply("this is not JSON {");
  // Still serving.
  EXPECT_EQ(ask(request("REQUEST_VERSION"))["name"], "RESPONSE_VERSION");
}

TEST_F(ServiceTest, RequestsWithBytesAfterTheObjectGetNoReply) {
  // The s suffix keeps the bytes from the NUL on: "\0junk"s is five characters long, where a plain
  // literal turned into a string would be empty.
  start();
  using namespace std::string_literals;
  // Every case has an id of its own, so a reply that should not have come names the case it
  // belongs to. The case with kCid must stay last, because its reply ends the wait.
  const struct {
    std::string cid;
    std::string after;
  } cases[] = {
      {"6f1c3a52-9d0e-4b7a-8c21-3e5f7a9b0c01", " junk"},
      {"6f1c3a52-9d0e-4b7a-8c21-3e5f7a9b0c02", "\0junk"s},  // json-c alone stops at the NUL
      {"6f1c3a52-9d0e-4b7a-8c21-3e5f7a9b0c03", "\0"s},
      {"6f1c3a52-9d0e-4b7a-8c21-3e5f7a9b0c04", "{}"},
      {"6f1c3a52-9d0e-4b7a-8c21-3e5f7a9b0c05", "/*c*/"},  // json-c alone reads a comment as white space
      {"6f1c3a52-9d0e-4b7a-8c21-3e5f7a9b0c06", "//c\n"},
      {"6f1c3a52-9d0e-4b7a-8c21-3e5f7a9b0c07", " /**/ "},
      {kCid, " \r\n\t"},  // white space after it: answered
  };
  // json-c reads /***/"*/ as one comment, so the object ends before /*x*/.
  std::string quoted = request("REQUEST_VERSION", json::object(), "6f1c3a52-9d0e-4b7a-8c21-3e5f7a9b0c08");
  // Position size() - 1 is just before the closing brace, so the comment lies inside the object
  // and the one added on publishing lies after it.
  quoted.insert(quoted.size() - 1, "/***/\"*/");
  ASSERT_TRUE(client_->publish("varnel/request", quoted + "/*x*/"));
  for (const auto& c : cases)
    ASSERT_TRUE(client_->publish("varnel/request", request("REQUEST_VERSION", json::object(), c.cid) + c.after));
  // One publisher, one subscriber: the requests are served in order, so a reply owed to an
  // earlier one comes before the last one's.
  auto reply = client_->waitMessage("t/r", 5000);
  ASSERT_TRUE(reply.has_value()) << rig_->stderrText();
  EXPECT_EQ(json::parse(*reply)["correlationId"], kCid);
  EXPECT_EQ(json::parse(*reply)["name"], "RESPONSE_VERSION");
  // Inside the object a comment is white space, as json-c reads it.
  std::string commented = request("REQUEST_VERSION");
  commented.insert(1, "/*c*/");
  // The newline ends the // comment; without it the closing brace would be part of the comment and
  // the object would stay open.
  commented.insert(commented.size() - 1, "//c\n");
  const json answer = ask(commented);
  EXPECT_EQ(answer["correlationId"], kCid) << commented;
  EXPECT_EQ(answer["name"], "RESPONSE_VERSION");
  // A comment that holds "**/" and a quote, before a member's value.
  quoted = request("REQUEST_VERSION", json{{"a", json::array({1})}});
  const std::string key = "\"attributes\":";
  // The attributes must not be empty: request() would leave the member out, and find() would have
  // no position to insert at.
  quoted.insert(quoted.find(key) + key.size(), "/***/\"*/ ");
  const json quotedAnswer = ask(quoted);
  // Checked first, because indexing a const json that is null throws instead of giving null.
  ASSERT_TRUE(quotedAnswer.is_object()) << "no answer to " << quoted;
  EXPECT_EQ(quotedAnswer["correlationId"], kCid) << quoted;
  EXPECT_EQ(quotedAnswer["name"], "RESPONSE_VERSION");
}

// The empty name makes request() omit the member, so a missing name and an unknown one are shown
// to get the same answer.
TEST_F(ServiceTest, UnknownOrMissingNameIsUnrecognisedInReaderMode) {
  start();
  for (const std::string& name : {std::string("NO_SUCH_REQUEST"), std::string()}) {
    json reply = ask(request(name));
    EXPECT_EQ(reply["name"], "error") << name;
    EXPECT_EQ(reply["to"], "t/r");
    EXPECT_EQ(reply["result"], json::parse(R"({"value":"Unrecognised command","valueCode":-4})"));
  }
}

TEST_F(ServiceTest, RequestUartAnswersThePortPath) {
  start();
  json reply = ask(request("REQUEST_UART"));
  EXPECT_EQ(reply["name"], "RESPONSE_UART");
  EXPECT_EQ(reply["attributes"], json({{"port", rig_->root() + "/dev/ttyS2"}}));
  EXPECT_EQ(reply["result"]["valueCode"], 0);
}

// The settings are applied one by one with no rollback: "mode" has taken effect by the time 57600
// is refused, so the mode then reads as 2 although the change as a whole was answered with an
// error.
TEST_F(ServiceTest, BadBaudRateIsRefusedButEarlierKeysApply) {
  start();
  json reply = ask(request("CONFIGURATION_CHANGED", osdpChange({{"mode", "cp"}, {"baudRate", 57600}})));
  EXPECT_EQ(reply["name"], "CONFIGURATION_CHANGED");
  EXPECT_EQ(reply["result"], json::parse(R"({"value":"Invalid baud rate","valueCode":-3})"));
  reply = ask(request("REQUEST_SYSTEM_MODE"));
  EXPECT_EQ(reply["name"], "RESPONSE_SYSTEM_MODE");
  EXPECT_EQ(reply["attributes"], json({{"mode", 2}}));
  // In controller mode with no control panel bound, requests fall through to the own ones.
  EXPECT_EQ(ask(request("NO_SUCH_REQUEST"))["result"]["valueCode"], -4);
}

// Mode 2 is refused here, though a configuration change can set it to "cp". The mode is read again
// after the refusal, to show it is still 1, and at the end, to show that the value was stored and
// not just echoed.
TEST_F(ServiceTest, SystemModeRequestStoresOnlyUndefinedAndReader) {
  start();
  json reply = ask(request("REQUEST_SYSTEM_MODE", {{"mode", 2}}));
  EXPECT_EQ(reply["name"], "RESPONSE_SYSTEM_MODE");
  EXPECT_EQ(reply["result"], json::parse(R"({"value":"Invalid range","valueCode":-3})"));
  EXPECT_EQ(ask(request("REQUEST_SYSTEM_MODE"))["attributes"], json({{"mode", 1}}));
  EXPECT_EQ(ask(request("REQUEST_SYSTEM_MODE", {{"mode", 0}}))["attributes"], json({{"mode", 0}}));
  EXPECT_EQ(ask(request("REQUEST_SYSTEM_MODE", {{"mode", 1}}))["attributes"], json({{"mode", 1}}));
  EXPECT_EQ(ask(request("REQUEST_SYSTEM_MODE"))["attributes"], json({{"mode", 1}}));
}

TEST_F(ServiceTest, BaudRateChangeReprogramsThePortAndTellsTheCoprocessor) {
  start();
  // Both start-up frames are taken off first, so that the next frame seen is the one the change
  // causes.
  ASSERT_TRUE(rig_->nextFrame(3000));  // start-up: line speed
  ASSERT_TRUE(rig_->nextFrame(3000));  // start-up: inputs
  json reply = ask(request("CONFIGURATION_CHANGED", osdpChange({{"baudRate", 9600}})));
  EXPECT_EQ(reply["result"], json::parse(R"({"value":"OK","valueCode":0})"));
  EXPECT_EQ(varneltest::ptySpeed(rig_->osdp().slaveName()), B9600);
  auto frame = rig_->nextFrame(3000);
  ASSERT_TRUE(frame.has_value());
  // substr(4) skips "@A" and the counter. The last byte is the speed in units of 1200: 9600 / 1200
  // = 8 gives 08, and 19200 / 1200 = 16 gives 10 in hexadecimal.
  EXPECT_TRUE(isCommandFrame(*frame) && frame->substr(4) == "1108") << *frame;

  // The same change as an event of the device server: applied, not answered.
  json event{{"type", "event"},
             {"from", "dovane/event"},
             {"name", "CONFIGURATION_CHANGED"},
             {"attributes", osdpChange({{"baudRate", 19200}})}};
  ASSERT_TRUE(client_->publish("dovane/event", event.dump()));
  frame = rig_->nextFrame(3000);
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE(isCommandFrame(*frame) && frame->substr(4) == "1110") << *frame;
  EXPECT_EQ(varneltest::ptySpeed(rig_->osdp().slaveName()), B19200);
  EXPECT_FALSE(client_->waitMessage("t/r", 500).has_value());
}

TEST_F(ServiceTest, CoprocessorIsConfiguredAtStartUp) {
  start();
  // "@A", the counter 01, then command 11 with the line speed: 60 is 96 in decimal, and 96 * 1200
  // = 115200.
  EXPECT_EQ(rig_->nextFrame(3000), std::optional<std::string>("@A011160"));
  EXPECT_EQ(rig_->nextFrame(3000), std::optional<std::string>("@A0215030303000300"));
}

// A command without a reply is sent once more and then given up. The repeat takes a new counter
// value, so the two commands use up 01 to 04 and the second one starts at 03.
TEST_F(ServiceTest, SilentCoprocessorGetsEachCommandTwiceAndStartUpGoesOn) {
  Options options;
  options.startVarnel = false;
  start(options);
  rig_->sim().send("silent 1");
  // The simulator must have taken in "silent" before varnel starts, or it could still answer the
  // first command.
  ASSERT_TRUE(rig_->simSettled(5000));
  rig_->startVarnel();
  EXPECT_EQ(rig_->nextFrame(3000), std::optional<std::string>("@A011160"));
  EXPECT_EQ(rig_->nextFrame(3000), std::optional<std::string>("@A021160"));
  EXPECT_EQ(rig_->nextFrame(3000), std::optional<std::string>("@A0315030303000300"));
  EXPECT_EQ(rig_->nextFrame(3000), std::optional<std::string>("@A0415030303000300"));
  waitOnline();
}

TEST_F(ServiceTest, InterruptPublishesTheChangedInputs) {
  start();
  // The transaction waits in the simulator until the interrupt makes varnel fetch it, so "tx" has
  // to come before "irq".
  rig_->sim().send("tx 014201000010");
  rig_->sim().send("irq");
  auto raw = client_->waitMessage("lpc/event", 3000);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(varneltest::memberOrder(*raw),
            (std::vector<std::string>{"deviceID", "correlationId", "from", "to", "type", "name", "attributes"}));
  EXPECT_EQ(varneltest::memberOrder(*raw, "attributes"),
            (std::vector<std::string>{"inputNo", "input", "code", "description"}));
  json e = json::parse(*raw);
  EXPECT_EQ(e["deviceID"], Rig::kFallbackMac);
  EXPECT_EQ(e["from"], "lpc/event");
  EXPECT_EQ(e["to"], "lpc/event");
  EXPECT_EQ(e["type"], "event");
  EXPECT_EQ(e["name"], "LPC_INPUT_STATUS");
  EXPECT_EQ(e["attributes"], json::parse(R"({"inputNo":1,"input":"DOS","code":16,"description":"High R"})"));
  EXPECT_TRUE(lpcEvent(700).is_null()) << "exactly one event";

  // Door and exit change together: both are reported, door first.
  rig_->sim().send("tx 014203000012");
  rig_->sim().send("irq");
  EXPECT_EQ(lpcEvent()["attributes"], json::parse(R"({"inputNo":1,"input":"DOS","code":16,"description":"High R"})"));
  EXPECT_EQ(lpcEvent()["attributes"], json::parse(R"({"inputNo":2,"input":"REX","code":1,"description":"Active"})"));
}

// Two transactions and a single interrupt: varnel goes on fetching until both are read. The
// published state is the reverse of the transaction's last byte: 00 gives state 1 and 01 gives
// state 0.
TEST_F(ServiceTest, PowerSupplyTransactionsArePublished) {
  start();
  rig_->sim().send("tx 014500");
  rig_->sim().send("tx 014501");
  rig_->sim().send("irq");
  json e = lpcEvent();
  EXPECT_EQ(e["name"], "LPC_PSU_STATUS");
  EXPECT_EQ(e["attributes"], json({{"state", 1}}));
  EXPECT_EQ(lpcEvent()["attributes"], json({{"state", 0}}));
}

TEST_F(ServiceTest, OddCoprocessorRepliesLeaveTheServiceRunning) {
  start();
  rig_->sim().send("tx 014202000020");  // exit input with code 16
  rig_->sim().send("irq");
  EXPECT_EQ(lpcEvent()["attributes"], json::parse(R"({"inputNo":2,"input":"REX","code":16,"description":"Undefined"})"));
  // Too short to hold the input states: it is dropped without an event, and the transactions after
  // it are still read.
  rig_->sim().send("tx 014201");  // digital-input transaction cut short
  rig_->sim().send("irq");
  EXPECT_TRUE(lpcEvent(700).is_null());
  // An error status ends the fetch; the transaction is fetched at the next interrupt.
  rig_->sim().send("status 02");
  rig_->sim().send("tx 014201000010");
  rig_->sim().send("irq");
  EXPECT_TRUE(lpcEvent(700).is_null());
  rig_->sim().send("status 00");
  rig_->sim().send("irq");
  EXPECT_EQ(lpcEvent()["attributes"]["input"], "DOS");
  // An abort would show as an ended process, a stuck loop as a missing reply, so both are checked.
  EXPECT_TRUE(rig_->varnel().running());
  EXPECT_EQ(ask(request("REQUEST_VERSION"))["name"], "RESPONSE_VERSION");
}

// varnel is started by hand, since start() would otherwise wait for an online notice that does not
// come when the process aborts.
TEST_F(ServiceTest, MissingCoprocessorLineAbortsWithBacktrace) {
  Options options;
  options.simulator = false;
  options.startVarnel = false;
  start(options);
  rig_->startVarnel();
  auto status = rig_->varnel().waitExit(10000);
  ASSERT_TRUE(status.has_value());
  // WTERMSIG has a meaning only for a process ended by a signal, so that is asserted first.
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGABRT);
  // The number is a source line of varnel and moves with every edit there, so any number is
  // accepted.
  EXPECT_TRUE(hasNumbered(rig_->stdoutText(), "Caught exception at line number ", ": Could not open UART"))
      << rig_->stdoutText();
  EXPECT_NE(rig_->stdoutText().find(" in file "), std::string::npos);
  EXPECT_TRUE(hasNumbered(rig_->stderrText(), "handler backtrace returned ", " frames")) << rig_->stderrText();
  EXPECT_NE(rig_->stderrText().find("[bt]: (0) "), std::string::npos);
}

TEST_F(ServiceTest, PortHeldByAnotherServiceRefusesStart) {
  Options options;
  options.startVarnel = false;
  start(options);
  // O_NOCTTY keeps the pty from becoming the test's controlling terminal.
  int holder = open(rig_->osdp().slaveName().c_str(), O_RDWR | O_NOCTTY);
  // flock is advisory and does not stop another process from opening the port: the refusal comes
  // from varnel's own attempt to lock it. The descriptor stays open until varnel has exited, as
  // closing it would release the lock.
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  rig_->startVarnel();
  auto status = rig_->varnel().waitExit(10000);
  close(holder);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGABRT);
  EXPECT_NE(rig_->stdoutText().find("Unable to open UART FD"), std::string::npos) << rig_->stdoutText();
}

TEST_F(ServiceTest, RunTimeEndsWithStatusZeroAndWithoutItRunsOn) {
  Options limited;
  limited.args = {"-x", "-t", "1"};  // an unknown option is reported and ignored
  start(limited);
  auto status = rig_->varnel().waitExit(8000);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_NE(rig_->stdoutText().find("running for 1 seconds\n"), std::string::npos);
  EXPECT_NE(rig_->stdoutText().find("broker: 127.0.0.1\n"), std::string::npos);
  EXPECT_NE(rig_->stderrText().find("invalid option"), std::string::npos) << rig_->stderrText();

  // A run time that is not a number reads as 0: no end.
  rig_.reset();
  // Drops what the first process left, so that waitOnline() cannot take an old notice for the new
  // one.
  client_->clear();
  Options endless;
  endless.args = {"-t", "abc"};
  rig_ = std::make_unique<Rig>(brokerPort(), endless);
  waitOnline();
  // Twice the run time that ended the first process.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_TRUE(rig_->varnel().running());
  EXPECT_NE(rig_->stdoutText().find("running for 0 seconds\n"), std::string::npos);
}

// The key is sent once where varnel expects one and once nested in an unknown request, so hiding
// it cannot depend on knowing the request.
TEST_F(ServiceTest, VerboseTracesButNeverKeys) {
  Options options;
  options.verbose = true;
  start(options);
  const std::string key = "00112233445566778899aabbccddeeff";
  ask(request("REQUEST_PD_KEY", {{"address", 1}, {"key", key}}));
  ask(request("SOMETHING", {{"nested", {{"key", key}}}}));
  ask(request("REQUEST_VERSION"));
  // The trace of a reply follows its publication.
  ASSERT_TRUE(rig_->varnel().waitForLine(std::regex("Sent message: .*RESPONSE_VERSION"), 5000)) << rig_->stdoutText();
  const std::string out = rig_->stdoutText();
  EXPECT_NE(out.find("Received message: "), std::string::npos);
  EXPECT_NE(out.find("Sent message: "), std::string::npos);
  EXPECT_NE(out.find("SBUS TX: "), std::string::npos);
  EXPECT_EQ(out.find(key), std::string::npos) << out;
}

TEST_F(ServiceTest, QuietWithoutVerbose) {
  start();
  ask(request("REQUEST_VERSION"));
  rig_->sim().send("tx 014201000010");
  rig_->sim().send("irq");
  lpcEvent();
  // Equality, not a search: after a request and a coprocessor event, any extra line on standard
  // output fails the test.
  EXPECT_EQ(rig_->stdoutText(), "broker: 127.0.0.1\n");
}

TEST_F(ServiceTest, PerDeviceTopicHasTwoSlashes) {
  Options options;
  options.verbose = true;
  start(options);
  // The double slash is part of the topic. MQTT counts the empty level between the slashes, so the
  // form with one slash is a different topic and gets no reply.
  const std::string two = "reader//" + Rig::kFallbackMac + "/velmora_v1/to_reader";
  const std::string one = "reader/" + Rig::kFallbackMac + "/velmora_v1/to_reader";
  ASSERT_TRUE(client_->publish(one, request("REQUEST_VERSION")));
  EXPECT_FALSE(client_->waitMessage("t/r", 700).has_value());
  ASSERT_TRUE(client_->publish(two, request("REQUEST_VERSION")));
  EXPECT_TRUE(client_->waitMessage("t/r", 3000).has_value());
  EXPECT_NE(rig_->stdoutText().find("from topic '" + two + "'"), std::string::npos);
}

TEST_F(ServiceTest, MacComesFromTheInterfaceAndNamesTheClient) {
  Options options;
  options.macSource = "lo";
  start(options);
  json reply = ask(request("REQUEST_VERSION"));
  // The loopback interface has an all-zero hardware address on Linux, which also tells it apart
  // from the fallback address.
  EXPECT_EQ(reply["deviceID"], "00:00:00:00:00:00");
  // A client taking over the id "varnel_<mac>" throws varnel off; it reconnects and is online again.
  { testsupport::MqttTestClient takeover("127.0.0.1", brokerPort(), "varnel_00:00:00:00:00:00"); }
  // start() has already taken the first notice, so this one belongs to the new connection.
  waitOnline();
}

TEST_F(ServiceTest, FallbackMacIsUsedAndLogged) {
  start();
  EXPECT_NE(rig_->stderrText().find("cannot read the hardware address of \"varnel-test-none\"; using 02:00:00:00:00:01"),
            std::string::npos)
      << rig_->stderrText();
}

TEST_F(ServiceTest, InterruptsDuringLineSpeedChangesKeepEveryExchangeWhole) {
  start();
  const int transactions = 12;
  // All twelve are queued before the first interrupt. One interrupt may fetch several and a later
  // one may find none, so only the total is compared.
  for (int i = 0; i < transactions; ++i) rig_->sim().send("tx 014201000010");
  std::thread interrupts([&] {
    for (int i = 0; i < transactions; ++i) {
      rig_->sim().send("irq");
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  });
  int ok = 0;
  for (int i = 0; i < 6; ++i) {
    // The speed alternates between 9600 and 19200, so each request is a real change that sends a
    // command to the coprocessor while interrupts ask for fetches on the same line.
    json reply = ask(request("CONFIGURATION_CHANGED", osdpChange({{"baudRate", i % 2 ? 19200 : 9600}})));
    ok += reply["result"]["valueCode"] == 0 ? 1 : 0;
  }
  // Joined before the counting, so that every interrupt has been sent and the simulator is again
  // used by one thread.
  interrupts.join();
  EXPECT_EQ(ok, 6);
  int events = 0;
  while (!lpcEvent(1500).is_null()) ++events;
  EXPECT_EQ(events, transactions) << "every transaction fetched once, none lost or torn";
  std::istringstream simOutput(rig_->sim().output());
  for (std::string line; std::getline(simOutput, line);) {
    // Only the "rx " lines show what varnel sent. Two exchanges mixed on the line would leave a
    // frame here that fails the check.
    if (line.rfind("rx ", 0) != 0) continue;
    EXPECT_TRUE(isCommandFrame(line.substr(3))) << line;
  }
}

}  // namespace READER_UNITY_ID
