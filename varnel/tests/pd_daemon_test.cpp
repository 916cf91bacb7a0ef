// varnel in reader mode as a process: the control-panel simulator on its OSDP pty, the
// coprocessor simulator, a real mosquitto, and a test client playing the device server, the
// card-reader service and the GPIO service. The simulator checks every reply byte; the
// tests compare the bytes with frames written from the OSDP standard.
#include <termios.h>
#include <unistd.h>


#include <fstream>
#include <regex>
#include <nlohmann/json.hpp>

#include "fake_peer.h"
#include "harness.h"
#include "osdp_test_cp.h"
#include "testsupport/fixtures.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

using nlohmann::json;
using varneltest::ChildProcess;
using varneltest::Options;
using varneltest::Rig;

namespace {

const std::string kCid = "0b8e2f4a-6c1d-4e3f-9a7b-5d2c8e1f0a3b";
// Client id with the fallback hardware address 02:00:00:00:00:01: vendor code, model,
// version, serial bytes 3, 2, 1.
const std::string kClientId = "5c260a4101010000";
const std::string kScbkD = "303132333435363738393a3b3c3d3e3f";
const std::string kRndA = "b0b1b2b3b4b5b6b7";
// How long the control-panel simulator waits for a reply the test expects: on a loaded machine
// varnel, a process of its own, can answer after the simulator's 1 s. A reply ends the wait.
constexpr int kReplyMs = 20000;
// For frames that must get no reply.
constexpr int kNoReplyMs = 1000;

std::string env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

class PdDaemon : public testsupport::BrokerTest {
 protected:
  void start(bool verbose = false) {
    client_ = newClient();
    for (const char* t : {"t/r", "t/barrier", "varnel/event", "tarsel/request", "gpio/request"})
      ASSERT_TRUE(client_->subscribe(t));
    Options options;
    options.startVarnel = false;
    options.verbose = verbose;
    rig_ = std::make_unique<Rig>(brokerPort(), options);
    const std::string rnd = rig_->root() + "/rnd-b";
    std::ofstream(rnd, std::ios::binary) << std::string("\xA0\xA1\xA2\xA3\xA4\xA5\xA6\xA7", 8);
    const std::string source = env("READER_SOURCE_DIR", ".");
    ChildProcess::Options sim;
    sim.argv = {env("READER_PYTHON", "/usr/bin/python3"), source + "/sim/osdp_cp/osdp_cp_sim.py"};
    sim.outPath = rig_->root() + "/cp.out";
    sim.errPath = rig_->root() + "/cp.err";
    sim.inputPipe = true;
    cp_ = std::make_unique<ChildProcess>(sim);
    auto pty = cp_->nextLine("pty ", 10000);
    ASSERT_TRUE(pty) << "control-panel simulator did not start: " << cp_->errorOutput();
    slave_ = pty->substr(4);
    ASSERT_TRUE(cp_->nextLine("ready", 5000));
    ASSERT_EQ(cp("timeout " + std::to_string(kReplyMs)), "timeout " + std::to_string(kReplyMs));
    const std::string port = rig_->root() + "/dev/ttyS2";
    unlink(port.c_str());
    ASSERT_EQ(symlink(slave_.c_str(), port.c_str()), 0);
    rig_->startVarnel({{"VARNEL_RANDOM_SOURCE", rnd}});
    auto notice = client_->waitMessage("varnel/event", 10000);
    ASSERT_TRUE(notice) << "varnel did not come online: " << rig_->stderrText();
    ASSERT_TRUE(rig_->nextNewFrame(10000));  // start-up: line speed to the coprocessor
    ASSERT_TRUE(rig_->nextNewFrame(10000));  // start-up: inputs
  }
  void TearDown() override {
    if (cp_) cp_->send("quit");
    cp_.reset();
    rig_.reset();
    BrokerTest::TearDown();
  }

  // One simulator command; its result line without "> ".
  std::string cp(const std::string& line) {
    cp_->send(line);
    auto r = cp_->nextLine("> ", kReplyMs + 10000);
    return r ? r->substr(2) : "timeout";
  }
  std::string reply(const std::string& line) {
    const std::string r = cp(line);
    return r.rfind("reply ", 0) == 0 ? r.substr(6) : r;
  }
  // Code and data of a plain reply.
  std::string body(const std::string& line) {
    const std::string r = reply(line);
    if (r.size() < 3 * 8) return r;
    const bool crc = (std::stoi(r.substr(15, 2), nullptr, 16) & 0x04) != 0;
    return r.substr(18, r.size() - 18 - (crc ? 6 : 3));
  }
  json next(const std::string& topic, int timeoutMs = 3000) {
    auto m = client_->waitMessage(topic, timeoutMs);
    return m ? json::parse(*m) : json();
  }
  json pdRequest(const std::string& name, const json& attributes) {
    json r{{"type", "request"}, {"from", "t/r"}, {"correlationId", kCid}, {"name", name}, {"attributes", attributes}};
    EXPECT_TRUE(client_->publish("varnel/request", r.dump()));
    return next("t/r");
  }
  // A GPIO event, handed on once varnel has routed it.
  void gpioEvent(const std::string& name, const std::string& value) {
    json e{{"type", "event"}, {"from", "gpio/event"}, {"event", {{"name", name}, {"value", value}, {"subType", "io"}}}};
    ASSERT_TRUE(client_->publish("gpio/event", e.dump()));
    barrier();
  }
  // Returns once varnel has routed what the client published before: it routes its messages in
  // the order they come, and a request answered comes after them.
  void barrier() {
    json r{{"type", "request"}, {"from", "t/barrier"}, {"correlationId", kCid}, {"name", "REQUEST_VERSION"}};
    ASSERT_TRUE(client_->publish("varnel/request", r.dump()));
    ASSERT_TRUE(client_->waitMessage("t/barrier", 5000)) << "varnel did not answer";
  }
  // Polls until the answer is more than an acknowledgement; the last answer's code and data.
  std::string pollForReport(int timeoutMs = 20000) {
    std::string got;
    testsupport::waitUntil([&] { return (got = body("cmd 00 0 60 crc")) != "40"; }, timeoutMs, 20);
    return got;
  }
  speed_t slaveSpeed() { return varneltest::ptySpeed(slave_); }
  // The handshake with SCBK-D and RND.A B0..B7 at sequences 1 and 2.
  void openSession(const std::string& key = kScbkD, const std::string& selector = "00") {
    const std::string cc = cp("chlng 00 1 " + selector + " " + kRndA + " " + key);
    ASSERT_EQ(cc.rfind("ccrypt ", 0), 0u) << cc;
    ASSERT_EQ(cp("scrypt 00 2 " + std::string(selector == "01" ? "1" : "0")).rfind("rmaci ", 0), 0u);
  }

  std::unique_ptr<testsupport::MqttTestClient> client_;
  std::unique_ptr<Rig> rig_;
  std::unique_ptr<ChildProcess> cp_;
  std::string slave_;
};

TEST_F(PdDaemon, CardRoad) {
  start();
  EXPECT_EQ(reply("raw FF 53 00 08 00 04 60 EB AA"), "FF 53 80 08 00 04 40 59 AC");
  json answer = pdRequest("PACS_NOTIFICATION", {{"rawBits", 26}, {"rawPacsData", "02ABCDEF"}});
  EXPECT_EQ(answer["result"], json::parse(R"({"value":"ACK","valueCode":0})"));
  EXPECT_EQ(answer["name"], "error");
  EXPECT_EQ(answer["to"], "t/r");
  const std::string raw = "FF 53 80 10 00 05 50 00 00 1A 00 AA F3 7B C0 F0 EF";
  EXPECT_EQ(reply("raw FF 53 00 08 00 05 60 DA 99"), raw);
  EXPECT_EQ(reply("raw FF 53 00 08 00 05 60 DA 99"), raw);
  EXPECT_EQ(reply("cmd 00 2 60 crc"), "FF 53 80 08 00 06 40 3B CA");
  // 32 bits go unchanged; of two cards only the second; a card waits behind a tamper change.
  pdRequest("PACS_NOTIFICATION", {{"rawBits", 32}, {"rawPacsData", "0A0B0C0D"}});
  EXPECT_EQ(body("cmd 00 0 60 crc"), "50 00 00 20 00 0A 0B 0C 0D");
  pdRequest("PACS_NOTIFICATION", {{"rawBits", 26}, {"rawPacsData", "02ABCDEF"}});
  pdRequest("PACS_NOTIFICATION", {{"rawBits", 32}, {"rawPacsData", "0A0B0C0D"}});
  EXPECT_EQ(body("cmd 00 0 60 crc"), "50 00 00 20 00 0A 0B 0C 0D");
  EXPECT_EQ(body("cmd 00 0 60 crc"), "40");
  pdRequest("PACS_NOTIFICATION", {{"rawBits", 26}, {"rawPacsData", "02ABCDEF"}});
  gpioEvent("anti_tamper", "LOW");
  EXPECT_EQ(body("cmd 00 0 60 crc"), "48 01 00");
  EXPECT_EQ(body("cmd 00 0 60 crc"), "50 00 00 1A 00 AA F3 7B C0");
  // Bad card data is acknowledged and stores nothing.
  answer = pdRequest("PACS_NOTIFICATION", {{"rawBits", 26}, {"rawPacsData", "2ABCDEF"}});
  EXPECT_EQ(answer["result"]["value"], "ACK");
  EXPECT_EQ(body("cmd 00 0 60 crc"), "40");
}

TEST_F(PdDaemon, IdentityCapabilitiesAndFrameFaults) {
  start();
  EXPECT_EQ(reply("cmd 00 1 62 crc 00"),
            "FF 53 80 23 00 05 46 01 03 02 02 03 01 03 01 00 04 04 01 05 02 01 06 00 00 07 02 00 08 01 00 09 01 01 05 "
            "75");
  // PDID data bytes 3 to 11: model, version, serial (MAC bytes 2 to 5), firmware 0.3.32.
  EXPECT_EQ(body("cmd 00 2 61 crc 00").substr(3 * 4, 3 * 9 - 1), "41 01 00 00 00 01 00 03 20");
  EXPECT_EQ(body("cmd 00 0 60 crc"), "40");
  EXPECT_EQ(body("cmd 00 1 60 crc"), "40");
  EXPECT_EQ(reply("cmd 00 3 60 crc"), "FF 53 80 09 00 07 41 04 D2 AD");
  EXPECT_EQ(body("cmd 00 0 60 crc"), "40");
  EXPECT_EQ(body("cmd 00 1 60 crc"), "40");
  cp("timeout " + std::to_string(kNoReplyMs));
  EXPECT_EQ(cp("raw FF 53 00 08 00 06 60 00 00"), "none");  // a wrong CRC, for this reader or another
  EXPECT_EQ(cp("raw FF 53 05 08 00 06 60 00 00"), "none");
  EXPECT_EQ(cp("cmd 05 2 60 crc"), "none");
  cp("timeout " + std::to_string(kReplyMs));
  EXPECT_EQ(body("cmd 00 0 60 crc"), "40");
  EXPECT_EQ(reply("cmd 00 1 67 crc"), "FF 53 80 09 00 05 41 03 55 B3");
}

TEST_F(PdDaemon, ComsetChangesTheLineAfterItsReply) {
  start(true);
  EXPECT_EQ(reply("raw FF 53 7F 0D 00 04 6E 00 80 25 00 00 6E 38"), "FF 53 FF 0D 00 04 54 00 80 25 00 00 D4 75");
  auto frame = rig_->nextNewFrame(10000);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->substr(0, 2), "@A");
  EXPECT_EQ(frame->substr(4), "1108");
  EXPECT_TRUE(testsupport::waitUntil([&] { return slaveSpeed() == B9600; }, 10000)) << slaveSpeed();
  json event = next("varnel/event");
  EXPECT_EQ(event["name"], "EVENT_COMSET");
  EXPECT_EQ(event["attributes"], json::parse(R"({"address":0,"baud":9600})"));
  // 57600 is no speed of the line: NAK 9, nothing changes, the service runs on.
  EXPECT_EQ(body("cmd 00 0 6E crc 00 00 E1 00 00"), "41 09");
  EXPECT_FALSE(client_->waitMessage("varnel/event", 500));
  EXPECT_EQ(body("cmd 00 0 60 crc"), "40");
  EXPECT_EQ(slaveSpeed(), B9600);
}

TEST_F(PdDaemon, CommandsBecomeRequests) {
  start();
  EXPECT_EQ(reply("raw FF 53 00 16 00 05 69 00 00 02 05 05 01 00 1E 00 00 00 00 00 00 52 50"),
            "FF 53 80 08 00 05 40 68 9F");
  auto text = client_->waitMessage("tarsel/request", 3000);
  ASSERT_TRUE(text);
  EXPECT_EQ(varneltest::memberOrder(*text),
            (std::vector<std::string>{"deviceID", "correlationId", "from", "to", "type", "name", "request"}));
  json led = json::parse(*text);
  EXPECT_EQ(led["from"], "osdp/brevane");
  EXPECT_EQ(led["to"], "tarsel/request");
  EXPECT_EQ(led["type"], "request");
  EXPECT_EQ(led["name"], "SET_LED_PATTERN");
  EXPECT_EQ(led["request"], json::parse(R"({"name":"SET_LED_PATTERN","params":[{"totalDuration":30,"alternateTime":5,
      "initialTime":5,"alternateColour":"BLACK","initialColour":"RED"}],"options":{}})"));
  EXPECT_EQ(body("cmd 00 0 69 crc 00 00 02 05 05 01 00 1E 00 00 00 00 00 00 00 01 02 05 05 01 00 1E 00 00 00 00 00 00"),
            "41 09");
  EXPECT_EQ(body("cmd 00 0 69 crc"), "41 02");
  EXPECT_FALSE(client_->waitMessage("tarsel/request", 500));

  EXPECT_EQ(body("cmd 00 0 6A crc 00 02 02 03 04"), "40");
  json buz = next("tarsel/request");
  EXPECT_EQ(buz["from"], "brevane/response");
  EXPECT_EQ(buz["name"], "ACTIVATE_BUZZER_PATTERN");
  EXPECT_EQ(buz["request"], json::parse(R"({"name":"ACTIVATE_BUZZER_PATTERN","params":[{"totalDuration":20,
      "alternateTime":3,"initialTime":2,"alternateState":0,"initialState":1}],"options":{}})"));

  EXPECT_EQ(body("cmd 00 0 68 crc 00 05 1E 00"), "40");
  json out = next("gpio/request");
  EXPECT_EQ(out["from"], "osdp/response");
  EXPECT_EQ(out["name"], "state");
  EXPECT_EQ(out["request"],
            json::parse(R"({"name":"state","params":["relay_1","TIMED_ON"],"options":{"duration":"3000ms"}})"));
  // The GPIO service answers on the request's "from" and reports the relay.
  ASSERT_TRUE(client_->publish("osdp/response", json{{"type", "response"}, {"correlationId", out["correlationId"]}}.dump()));
  gpioEvent("relay_1", "ON");
  EXPECT_EQ(body("cmd 00 0 60 crc"), "4A 01");
  EXPECT_EQ(body("cmd 00 0 68 crc 00 00 00 00"), "40");
  EXPECT_EQ(next("gpio/request")["request"], json::parse(R"({"name":"state","params":["relay_1"],"options":{}})"));
  EXPECT_EQ(body("cmd 00 0 68 crc 01 05 1E 00"), "41 09");
  EXPECT_EQ(body("cmd 00 0 68 crc 00 07 1E 00"), "41 09");
  EXPECT_FALSE(client_->waitMessage("gpio/request", 500));

  EXPECT_EQ(body("cmd 00 0 6B crc 00 01 05 00 02 04 41 42 43 44"), "40");
  json textEvent = next("varnel/event");
  EXPECT_EQ(textEvent["name"], "EVENT_TEXT");
  EXPECT_EQ(textEvent["attributes"],
            json::parse(R"({"reader":0,"command":1,"duration_ms":5000,"row":0,"column":2,"text":"ABCD"})"));
}

TEST_F(PdDaemon, InputsReachThePoll) {
  start();
  gpioEvent("anti_tamper", "LOW");
  EXPECT_EQ(body("cmd 00 0 60 crc"), "48 01 00");
  json answer = pdRequest("EVENT_OUTPUT", {{"output", 1}});
  EXPECT_EQ(answer["result"]["value"], "ACK");
  EXPECT_EQ(body("cmd 00 0 60 crc"), "4A 01");
  rig_->sim().send("tx 014201000010");  // door contact open
  rig_->sim().send("irq");
  auto lpc = client_->waitMessage("varnel/event", 100);  // not on varnel/event
  EXPECT_FALSE(lpc);
  // The coprocessor's transaction is fetched and handed on: until then a poll is only acknowledged.
  EXPECT_EQ(pollForReport(), "49 10 00");
  EXPECT_EQ(body("cmd 00 0 60 crc"), "40");
}

TEST_F(PdDaemon, SecureChannel) {
  start();
  const std::string cc = cp("chlng 00 1 00 " + kRndA + " " + kScbkD);
  ASSERT_EQ(cc.substr(0, 41), "ccrypt " + kClientId + " a0a1a2a3a4a5a6a7 ");
  EXPECT_NE(cc.find("FD E5 D2 F4 28 EC 16 31 24 71 EA 3C 02 BD 77 96"), std::string::npos) << cc;
  const std::string rmac = cp("scrypt 00 2 0");
  EXPECT_NE(rmac.find("03 14 01 78 B2 A3 00 57 EB 98 BA 22 29 EC 1F 87 56 62 B5 24"), std::string::npos) << rmac;
  EXPECT_EQ(cp("secure 00 3 60 15"), "secure 40 - raw FF 53 80 0E 00 0F 02 16 40 F9 BA FF 9D 78 CD");
  const std::string led = cp("secure 00 1 69 17 00 00 02 05 05 01 00 1E 00 00 00 00 00 00");
  EXPECT_EQ(led.substr(0, 39), "secure 40 - raw FF 53 80 0E 00 0D 02 16") << led;
  EXPECT_EQ(next("tarsel/request")["request"]["params"][0]["initialColour"], "RED");
  pdRequest("PACS_NOTIFICATION", {{"rawBits", 96}, {"rawPacsData", "0102030405060708090A0B0C"}});
  const std::string card = cp("secure 00 2 60 15");
  EXPECT_EQ(card.substr(0, 46), "secure 50 000060000102030405060708090a0b0c raw") << card;
  EXPECT_EQ(card.size(), std::string("secure 50 000060000102030405060708090a0b0c raw ").size() + 47 * 3 - 1);
  // A wrong MAC: plain NAK 6, the relay is not touched, the session is over.
  EXPECT_EQ(body("secure 00 3 68 17 00 05 1E 00 badmac"), "41 06");
  EXPECT_FALSE(client_->waitMessage("gpio/request", 500));
  EXPECT_EQ(reply("cmd 00 0 60 crc"), "FF 53 80 08 00 04 40 59 AC");
  openSession();
  EXPECT_EQ(cp("secure 00 3 60 15").substr(0, 11), "secure 40 -");
}

TEST_F(PdDaemon, KeysAreSetOnlyInASession) {
  start(true);
  const std::string key = "00112233445566778899aabbccddeeff";
  EXPECT_EQ(body("chlng 00 1 01 " + kRndA + " " + kScbkD), "41 06");
  EXPECT_EQ(body("chlng 00 0 02 " + kRndA + " " + kScbkD), "41 05");
  EXPECT_EQ(body("cmd 00 0 75 crc 01 10 " + key), "41 06");
  openSession();
  EXPECT_EQ(cp("secure 00 3 75 17 01 10 " + key).substr(0, 11), "secure 40 -");
  json event = next("varnel/event");
  EXPECT_EQ(event["name"], "EVENT_KEYSET");
  EXPECT_EQ(event["attributes"], json({{"type", 1}, {"key", key}}));
  EXPECT_EQ(body("chlng 00 1 00 " + kRndA + " " + kScbkD), "41 06");
  EXPECT_EQ(body("cmd 00 0 60 crc"), "40");
  openSession(key, "01");
  EXPECT_EQ(cp("secure 00 3 60 15").substr(0, 11), "secure 40 -");
  EXPECT_EQ(body("cmd 00 0 75 crc 01 10 " + key), "41 06");
  // The trace of the key's event follows its publication.
  ASSERT_TRUE(rig_->varnel().waitForLine(std::regex("Sent message: .*EVENT_KEYSET"), 5000)) << rig_->stdoutText();
  const std::string out = rig_->stdoutText();
  EXPECT_NE(out.find("Sent message"), std::string::npos) << "verbose traces expected";
  EXPECT_EQ(out.find("00112233445566778899"), std::string::npos);
  EXPECT_EQ(out.find("00 11 22 33 44 55 66 77 88 99"), std::string::npos);
  EXPECT_EQ(out.find("00112233445566778899AABB"), std::string::npos);
}

TEST_F(PdDaemon, RequestVariants) {
  start();
  const struct {
    const char* command;
    const char* topic;
    const char* request;  // "" when nothing is sent
  } cases[] = {
      {"69 crc 00 00 01 00 00 00 00 00 00 01 00 00 02 00", "tarsel/request",
       R"({"name":"SET_LED_COLOUR","params":[{"colour":"GREEN"}],"options":{}})"},
      {"69 crc 00 00 02 03 04 03 0C 0A 00 00 00 00 00 00", "tarsel/request",
       R"({"name":"SET_LED_PATTERN","params":[{"totalDuration":10,"alternateTime":4,"initialTime":3,
           "alternateColour":"DEFAULT","initialColour":"AMBER"}],"options":{}})"},
      {"69 crc 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "tarsel/request", ""},
      {"6A crc 00 01 00 00 00", "tarsel/request", R"({"name":"ACTIVATE_BUZZER","params":[{"state":0}],"options":{}})"},
      {"6A crc 00 00 01 01 01", "tarsel/request", ""},
      {"68 crc 00 01 00 00", "gpio/request", R"({"name":"state","params":["relay_1","OFF"],"options":{}})"},
      {"68 crc 00 04 00 00", "gpio/request", R"({"name":"state","params":["relay_1","ON"],"options":{}})"},
      {"68 crc 00 06 02 01", "gpio/request",
       R"({"name":"state","params":["relay_1","TIMED_OFF"],"options":{"duration":"25800ms"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(body(std::string("cmd 00 0 ") + c.command), "40");
    if (*c.request == '\0') {
      EXPECT_FALSE(client_->waitMessage(c.topic, 400));
    } else {
      EXPECT_EQ(next(c.topic)["request"], json::parse(c.request));
    }
  }
}

}  // namespace

namespace {

// varnel in reader mode on the rig's own OSDP pty, the test playing a control panel on a noisy
// line: commands written as bytes, replies cut from what comes back.
class PdLineNoise : public testsupport::BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    client_ = newClient();
    ASSERT_TRUE(client_->subscribe("varnel/event"));
    rig_ = std::make_unique<Rig>(brokerPort());
    ASSERT_TRUE(client_->waitMessage("varnel/event", 10000)) << "varnel did not come online: " << rig_->stderrText();
  }
  void TearDown() override {
    rig_.reset();
    BrokerTest::TearDown();
  }
  void write(const osdptest::Bytes& b) { ASSERT_TRUE(rig_->osdp().write(b)); }
  // The next reply frame (from its start byte), or nothing within timeoutMs.
  std::optional<osdptest::Bytes> nextReply(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      while (!pending_.empty() && pending_.front() != 0x53) pending_.erase(pending_.begin());
      if (pending_.size() >= 4) {
        const size_t length = pending_[2] | (pending_[3] << 8);
        if (pending_.size() >= length) {
          osdptest::Bytes frame(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
          pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
          return frame;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      const osdptest::Bytes got = rig_->osdp().read(0, static_cast<int>(left.count()));
      pending_.insert(pending_.end(), got.begin(), got.end());
    }
  }
  // Replies until one with `code` comes; false when none does within timeoutMs.
  bool replyWithCode(uint8_t code, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto r = nextReply(static_cast<int>(left.count()));
      if (!r) return false;
      if (r->size() > 5 && (*r)[5] == code) return true;
    }
  }

  // osdp_ID to address 0, sequence 0, CRC: as the control panel on the noisy line sent it.
  const osdptest::Bytes kId = osdptest::hex("FF 53 00 09 00 04 61 00 C0 66");
  // The noise frame seen there: its length field reads 0x0309 (777 bytes), 27 bytes came.
  osdptest::Bytes brokenLength() {
    osdptest::Bytes b = osdptest::hex("FF 53 00 09 03 C5");
    while (b.size() < 27) b.push_back(static_cast<uint8_t>(0x10 + b.size()));
    return b;
  }
  static constexpr uint8_t kPdid = 0x45;
  // Far above any wait of the service: the suite runs on loaded machines.
  static constexpr int kAnswerMs = 10000;

  std::unique_ptr<testsupport::MqttTestClient> client_;
  std::unique_ptr<Rig> rig_;
  osdptest::Bytes pending_;
};

// A broken length field followed by one command and then silence: once the line has been quiet
// for a few character times the broken frame is given up by itself, and the command inside it is
// found and answered, long before a frame timer of 1.5 s would have let it go.
TEST_F(PdLineNoise, ACommandInsideABrokenFrameIsAnsweredOnceTheLineFallsSilent) {
  const auto start = std::chrono::steady_clock::now();
  write(brokenLength());
  write(kId);
  auto r = nextReply(kAnswerMs);
  ASSERT_TRUE(r) << "deaf after a broken length field";
  EXPECT_EQ((*r)[5], kPdid);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500)) << "held as by a frame timer";
  write(kId);
  EXPECT_TRUE(replyWithCode(kPdid, kAnswerMs)) << "the next command";
}

// The line as it was seen: after the broken frame the panel goes on asking, and answers come
// again long before 777 bytes of its commands would have filled the broken frame.
TEST_F(PdLineNoise, AnswersResumeAfterABrokenLengthWhileThePanelKeepsAsking) {
  write(brokenLength());
  const auto start = std::chrono::steady_clock::now();
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kAnswerMs)) {
    write(kId);  // the panel's pace; 75 of these fill the broken frame's length
    answered = replyWithCode(kPdid, 300);
  }
  ASSERT_TRUE(answered) << "no answer in " << kAnswerMs << " ms";
  // Sequence 1 now: its acknowledgement tells its answer from late answers to the hidden ones.
  write(osdptest::command(0x00, 1, 0x60));
  EXPECT_TRUE(replyWithCode(0x40, kAnswerMs));
}

// A stray start byte just before a command: its length field reads 0x53 from the command's own
// bytes; once its frame is given up the command right behind it is found.
TEST_F(PdLineNoise, ACommandRightAfterAStrayStartByteIsAnswered) {
  osdptest::Bytes line{0x53};
  line.insert(line.end(), kId.begin(), kId.end());
  write(line);
  auto r = nextReply(kAnswerMs);
  ASSERT_TRUE(r) << "the command behind the stray byte was lost";
  EXPECT_EQ((*r)[5], kPdid);
}

}  // namespace

}  // namespace READER_UNITY_ID
