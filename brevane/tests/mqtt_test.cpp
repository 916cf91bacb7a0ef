// Event intake from the local broker: the eight rules read back as collected
// codes, the rings, and the client against a real broker with a test client
// playing the card-reader service and the device server's gateway.
#include <json-c/json.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "brevane/bytes.h"
#include "brevane/cont.h"
#include "brevane/xmAux.h"
#include "brevane/xmCmd.h"
#include "brevane/xmComms.h"
#include "brevane/xmInput.h"
#include "brevane/xmMqtt.h"
#include "brevane/xmRtc.h"
#include "brevane/xmTables.h"
#include "brevane/xmTrans.h"
#include "brevane/xmUpa.h"
#include "brevane/xmWiegand.h"
#include "platform/brevane/sysclock.h"
#include "reader_fixture.h"
#include "sim/brevane-inputs/input_events.h"
#include "testsupport/fixtures.h"

namespace brevane {
namespace READER_UNITY_ID {
namespace {

using Clock = std::chrono::steady_clock;
using test::request;

// The bit count and data come back at the end of the record the gateway collects: 26 is 1A, so
// "1A02ABCDEF". A change to either value has to be made in that expectation too.
const char kCardEvent[] =
    "{\"correlationId\":\"0b5e2c4a-3f1d-4e8b-9a7c-6d5e4f3a2b1c\",\"from\":\"tarsel\",\"to\":\"event\","
    "\"type\":\"event\",\"event\":{\"description\":\"CARD_DETECTED_IN_FIELD\",\"rawBits\":26,"
    "\"rawPacsData\":\"02ABCDEF\"}}";

// Puts messages straight into the intake, without a broker, and reads the outcome back through
// host commands. A test therefore covers the way from topic and JSON to the collected code.
class IntakeTest : public test::ReaderTest {
 protected:
  // The log is cleared after the reader has started, so codes logged during the start cannot turn
  // up among those a test collects.
  void SetUp() override {
    ReaderTest::SetUp();
    startReader();
    clearTransactionLog();
  }
  // The payload goes in with its length, so a NUL inside it reaches the intake together with the
  // bytes behind it. The topic is passed as a C string and ends at its first NUL.
  void intake(const std::string& topic, const std::string& payload) {
    mqttIntake(topic.c_str(), payload.data(), payload.size());
  }
  // Takes one message in and returns the codes the host then collects.
  std::vector<unsigned> codesOf(const std::string& topic, const std::string& payload) {
    // Intake only queues the message. The main-loop pass after it takes the message out and logs
    // its code, so without that pass the collection would come back empty.
    intake(topic, payload);
    mainLoopPass();
    std::vector<unsigned> all;
    // Collects until a reply carries no codes, which leaves the log drained for the next call.
    // This relies on a collection moving past the records it returned. A missing reply gives 9999,
    // a code that no case expects, so it cannot be mistaken for an empty log.
    for (;;) {
      auto r = exchange(request(nextId_++, "C7CC0A"));
      if (!r) return {9999};
      auto codes = v2Codes(data(*r));
      if (codes.empty()) return all;
      all.insert(all.end(), codes.begin(), codes.end());
    }
  }
};

// One message and the codes it must leave. An empty list means that nothing may be logged, while a
// list holding 0 means that a record with code 0 must be there.
struct RuleCase {
  const char* what;
  const char* topic;
  const char* payload;
  std::vector<unsigned> codes;
};

// The cases share one reader and depend on codesOf draining the log; otherwise the codes of one
// case would show up in the next.
TEST_F(IntakeTest, RulesReadBackAsCollectedCodes) {
  // Close neighbours pin down the conditions. A refusal with accessProfileFound false gives 15
  // only when credentialFound is present as well. A door input gives 222, 754, 696 or 680 for the
  // codes 16, 1, 17 and 0, while REX gives 223 for code 1 and nothing for 16.
  const RuleCase cases[] = {
      {"grant", "dovane/event",
       R"({"subSystem":"ACCESS_CONTROL","event":{"grant":true,"credential":{"pacsBits":26,"pacsData":"02ABCDEF"},"reason":{}}})",
       {0x0001}},
      {"duress", "dovane/event", R"({"subSystem":"ACCESS_CONTROL","event":{"grant":true,"reason":{"duress":true}}})",
       {0x000B}},
      {"not found", "dovane/event",
       R"({"subSystem":"ACCESS_CONTROL","event":{"grant":false,"reason":{"credentialFound":false}}})", {0x0026}},
      {"reason without credentialFound", "dovane/event",
       R"({"subSystem":"ACCESS_CONTROL","event":{"grant":false,"reason":{"accessProfileFound":false}}})", {}},
      {"no profile", "dovane/event",
       R"({"subSystem":"ACCESS_CONTROL","event":{"grant":false,"reason":{"credentialFound":true,"accessProfileFound":false}}})",
       {15}},
      {"lockdown refusal", "dovane/event",
       R"({"subSystem":"ACCESS_CONTROL","event":{"grant":false,"reason":{"credentialFound":true,"lockdown":true}}})",
       {40}},
      {"grant of the wrong type", "dovane/event", R"({"subSystem":"ACCESS_CONTROL","event":{"grant":"true"}})", {}},
      {"lockdown on", "dovane/event", R"({"subSystem":"STATUS","event":{"lockdown":true}})", {752}},
      {"door forced over held", "dovane/event", R"({"subSystem":"STATUS","event":{"doorForced":false,"doorHeld":true}})",
       {174}},
      {"door held", "dovane/event", R"({"subSystem":"STATUS","event":{"doorHeld":true}})", {158}},
      {"relay off", "gpio/event", R"({"event":{"name":"relay_1","value":"OFF","subType":"relay"}})", {0x0393}},
      {"relay on", "gpio/event", R"({"event":{"name":"relay_1","value":"ON","subType":"relay"}})", {914}},
      {"REX active", "lpc/event", R"({"name":"LPC_INPUT_STATUS","attributes":{"input":"REX","inputNo":2,"code":1}})",
       {0x00DF}},
      {"REX code 16", "lpc/event", R"({"name":"LPC_INPUT_STATUS","attributes":{"input":"REX","inputNo":2,"code":16}})",
       {}},
      {"DOS open", "lpc/event", R"({"name":"LPC_INPUT_STATUS","attributes":{"input":"DOS","inputNo":1,"code":16}})",
       {0x00DE}},
      {"DOS closed", "lpc/event", R"({"name":"LPC_INPUT_STATUS","attributes":{"input":"DOS","inputNo":1,"code":1}})",
       {0x02F2}},
      {"DOS closed circuit", "lpc/event",
       R"({"name":"LPC_INPUT_STATUS","attributes":{"input":"DOS","inputNo":1,"code":17}})", {0x02B8}},
      {"DOS open circuit", "lpc/event",
       R"({"name":"LPC_INPUT_STATUS","attributes":{"input":"DOS","inputNo":1,"code":0}})", {0x02A8}},
      {"input number out of range", "lpc/event",
       R"({"name":"LPC_INPUT_STATUS","attributes":{"input":"REX","inputNo":-3,"code":1}})", {}},
      {"identification without bits", "dovane/event",
       R"({"event":{"status":"STATUS_ID_USER_FOUND","pacsBits":0,"pacsData":"1234"}})", {}},
      {"identification user found", "dovane/event",
       R"({"event":{"status":"STATUS_ID_USER_FOUND","pacsBits":26,"pacsData":"1234"}})", {910}},
      {"identification other", "pellam/event", R"({"event":{"status":"STATUS_BUSY","pacsBits":26,"pacsData":"1234"}})",
       {0}},
      {"card write", "tarsel/request",
       R"({"correlationId":"a","from":"dovane/app/tarsel","to":"tarsel/request","type":"request","request":{"name":"WRITE_CARD_DATA","params":[],"options":{}}})",
       {907}},
      {"card bits as text", "tarsel/event",
       R"({"event":{"description":"CARD_DETECTED_IN_FIELD","rawBits":"26","rawPacsData":"02ABCDEF"}})", {}},
      // Peer messages that match no rule.
      {"buzzer response of the card-reader service", "brevane/response",
       R"({"correlationId":"b","from":"tarsel","to":"brevane/response","type":"response","response":{"name":"ACTIVATE_BUZZER","params":[],"result":0,"return":0}})",
       {}},
      {"varnel online notice", "varnel/event", R"({"application":"VARNEL","state":"ONLINE"})", {}},
  };
  // A mismatch does not end the loop, so one run reports every rule that differs, each by its
  // name.
  for (const auto& c : cases) EXPECT_EQ(codesOf(c.topic, c.payload), c.codes) << c.what;
}

// The event brings 26 bits and the data 1234, but the record must hold 000A and FFFFFF in the
// places where a card read has its bit count and data.
TEST_F(IntakeTest, IdentificationNoMatchIsStoredWithTheFixedData) {
  intake("dovane/event", R"({"event":{"status":"STATUS_ID_NO_MATCH","pacsBits":26,"pacsData":"1234"}})");
  mainLoopPass();
  auto r = exchange(request(nextId_++, "C7CC01"));
  std::string d = data(*r);
  ASSERT_EQ(v2Codes(d), (std::vector<unsigned>{909}));
  // The offset skips two characters and 80 hexadecimal digits. The next four digits are the count
  // and the six after them the data, ten characters in one comparison.
  EXPECT_EQ(d.substr(2 + 80, 4 + 6), "000A" "FFFFFF");
}

// Golden events of the peers: either cardStatus spelling, no facilityCode,
// lower-case hexadecimal data.
TEST_F(IntakeTest, GoldenPeerEventsAreTakenIn) {
  const char* tarselComplete =
      R"({"correlationId":"1","from":"tarsel","to":"event","type":"event","event":{"description":"CARD_DETECTED_IN_FIELD","cardNum":"11259375","rawBits":26,"rawPacsData":"02abcdef","userCode":11259375,"readType":"PACS","cardType":"PROX","cardStatus":"COMPLETE_READ"}})";
  const char* tarselSpaced =
      R"({"correlationId":"2","from":"tarsel","to":"event","type":"event","event":{"description":"CARD_DETECTED_IN_FIELD","rawBits":35,"rawPacsData":"0123456789","facilityCode":12,"readType":"CSN","cardType":"MIFARE","cardStatus":"INCOMPLETE READ"}})";
  EXPECT_EQ(codesOf("tarsel/event", tarselComplete), (std::vector<unsigned>{906}));
  EXPECT_EQ(codesOf("tarsel/event", tarselSpaced), (std::vector<unsigned>{906}));
  // The collections above have already drained both reads, so the event is taken in once more,
  // this time to look at the data of its record.
  intake("tarsel/event", tarselComplete);
  mainLoopPass();
  std::string d = data(*exchange(request(nextId_++, "C7CC01")));
  // 26 bits read back as 001A, and the eight data digits keep the lower case in which the peer
  // sent them.
  EXPECT_EQ(d.substr(2 + 80, 12), "001A" "02abcdef");
}

// The same card event logs 906 in the reader role. With stored mode 1 it must leave nothing.
TEST_F(IntakeTest, ControllerRoleTakesNoCardOrIdentificationEvents) {
  setStoredMode(1);
  EXPECT_EQ(codesOf("tarsel/event", kCardEvent), (std::vector<unsigned>{}));
}

// The settings are read straight from cVars. The two authentication words at 172 and 176 are
// followed directly by the Wiegand words at 180, 184 and 188, so a write past the second mode
// would damage the enable word.
TEST_F(IntakeTest, ConfigurationChangesAreStoredAndRaise912) {
  EXPECT_EQ(codesOf("dovane/event",
                    R"({"type":"event","name":"CONFIGURATION_CHANGED","attributes":{"name":"SYSTEM_CONFIGURATION","value":{"systemMode":"READER","wiegandOut":{"enabled":true,"pulseWidth":40,"pulseInterval":2000}}}})"),
            (std::vector<unsigned>{0x0390}));
  EXPECT_EQ(rd32(cVars + 180), 1u);
  EXPECT_EQ(rd32(cVars + 184), 40u);
  EXPECT_EQ(rd32(cVars + 188), 2000u);
  // Five names arrive for two words of four bytes. A third stored name would land at 172 + 2 * 4 =
  // 180, which is why that word is checked again below.
  EXPECT_EQ(codesOf("dovane/event",
                    R"({"type":"event","name":"CONFIGURATION_CHANGED","attributes":{"name":"READER_MODE_AUTHENTICATION","value":{"modeName":["ONE_TO_N","CARD_ONLY","ONE_TO_ONE_TEMPLATE_ON_CARD","ONE_TO_ONE_TEMPLATE_ON_DEVICE","FACE"]}}})"),
            (std::vector<unsigned>{0x0390}));
  EXPECT_EQ(rd32(cVars + 172), 2u);
  EXPECT_EQ(rd32(cVars + 176), 3u);
  EXPECT_EQ(rd32(cVars + 180), 1u);  // the Wiegand settings after them stay
  // An empty list still raises 912 but leaves the modes at 2 and 3.
  EXPECT_EQ(codesOf("dovane/event",
                    R"({"type":"event","name":"CONFIGURATION_CHANGED","attributes":{"name":"READER_MODE_AUTHENTICATION","value":{"modeName":[]}}})"),
            (std::vector<unsigned>{0x0390}));
  EXPECT_EQ(rd32(cVars + 172), 2u);
  EXPECT_EQ(rd32(cVars + 176), 3u);
  // Unlike the empty list, a list with a null and an unknown name does rewrite the words, from 2
  // and 3 to 4 and 0.
  EXPECT_EQ(codesOf("dovane/event",
                    R"({"type":"event","name":"CONFIGURATION_CHANGED","attributes":{"name":"READER_MODE_AUTHENTICATION","value":{"modeName":[null,"SOMETHING"]}}})"),
            (std::vector<unsigned>{0x0390}));
  EXPECT_EQ(rd32(cVars + 172), 4u);
  EXPECT_EQ(rd32(cVars + 176), 0u);
}

// No main-loop pass runs in this test, so the waiting count changes only through intake until
// checkMqtt takes one message out.
TEST_F(IntakeTest, RingHoldsNineHundredNinetyNineAndDropsBadJson) {
  intake("dovane/event", "{\"subSystem\":");       // truncated
  intake("dovane/event", "{\"a\":1} trailing");    // text after the value
  // The explicit length keeps what follows the NUL: seven characters of JSON, the NUL and four
  // more make 12. Without it the string would end at the NUL and the case would test nothing.
  intake("dovane/event", std::string("{\"a\":1}\0junk", 12));  // json-c alone stops at the NUL
  intake("dovane/event", "{\"a\":1}/*c*/");      // json-c alone reads a comment as white space
  intake("dovane/event", "{\"a\":1}//c\n");
  // For json-c the two stars before the slash do not end the comment. A check that ended it there
  // would take the quote for the start of a string and miss the comment behind the brace.
  intake("dovane/event", "{\"a\":1/***/\"*/}/*x*/");  // json-c: /***/"*/ is one comment, /*x*/ follows
  intake("dovane/event", "");
  EXPECT_EQ(mqttWaiting(), 0);
  // A line end after the value is white space and does not count as trailing text.
  intake("dovane/event", "{\"a\":1}\r\n");
  EXPECT_EQ(mqttWaiting(), 1);
  intake("dovane/event", "{\"a\":/*c*/1}");       // inside the value: white space
  EXPECT_EQ(mqttWaiting(), 2);
  intake("dovane/event", "[/*[/**/]*/]");         // json-c: [] and nothing after it
  EXPECT_EQ(mqttWaiting(), 3);
  // With the three accepted above, 1203 messages have been offered, yet the count stops at 999.
  // One call of checkMqtt then takes exactly one.
  for (int i = 0; i < 1200; ++i) intake("gpio/event", R"({"event":{"name":"relay_1","value":"ON","subType":"x"}})");
  EXPECT_EQ(mqttWaiting(), 999);
  EXPECT_EQ(checkMqtt(), 1);
  EXPECT_EQ(mqttWaiting(), 998);
}

// A line feed at the end is replaced: "abc\n" still takes four characters in the ring. A carriage
// return already there is not doubled, so "xy\r" adds three, seven in all.
TEST_F(IntakeTest, LegacyTextGetsOneCarriageReturn) {
  uint32_t start = circHead;
  intake(kTo, "abc\n");
  ASSERT_EQ(circHead, start + 4);
  EXPECT_EQ(std::string(circBuf + start, 4), "abc\r");
  intake(kTo, "xy\r");
  EXPECT_EQ(circHead, start + 7);
}

// ---- against a real broker ----

class BrokerReaderTest : public testsupport::BrokerTest {
 protected:
  // The environment, settings, configuration file and input FIFOs are all in place before the
  // first initialise call, because the units started below work from them.
  void SetUp() override {
    BrokerTest::SetUp();
    test::setTimeZone("UTC");
    root_ = dir_.path() + "/root";
    setenv("READER_ROOT", root_.c_str(), 1);
    // The configuration file below names only the host; the port of the test's own broker is
    // handed over here.
    setenv("READER_PORT_1883", std::to_string(brokerPort()).c_str(), 1);
    Settings s;
    s.configPath = dir_.file("discoveryd.conf");
    s.stateDir = dir_.path() + "/state/";
    s.macOverride = "aa:bb:cc:dd:ee:ff";
    s.daemonize = false;
    s.virtualClock = true;
    setSettings(s);
    platform::sysclock::useVirtual(true);
    std::FILE* f = std::fopen(s.configPath.c_str(), "w");
    std::fputs("MqttHostname=127.0.0.1\n", f);
    std::fclose(f);
    holdFifo_ = root_ + "/dev/input/by-path/platform-wiegand_hld-event";
    ASSERT_TRUE(::sim::brevaneinputs::makeEventFifo(holdFifo_));
    ASSERT_TRUE(::sim::brevaneinputs::makeEventFifo(root_ + "/dev/input/by-path/platform-wiegand_tamper-event"));
    resetAuxState();
    readConfigFile();
    initialiseAux(false);
    initialiseUpa();
    initialiseRtc();
    initialiseTables();
    initialiseComms();
    ASSERT_EQ(initialiseMqtt(), 1);
    initialiseWiegand();
    initialiseTerminalTransactions();
    initialiseCommandProcessing();
    // Subscribing completes in the background. A message published before that would be lost, as a
    // broker does not keep ordinary messages for later subscribers.
    auto until = Clock::now() + std::chrono::seconds(10);
    while (!mqttSubscribed() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(mqttSubscribed());
  }
  // The client and the input threads are stopped before the tables are closed, and the base class
  // is torn down last.
  void TearDown() override {
    shutdownMqtt();
    stopInputs();
    shutdownComms();
    closeTables();
    closeUpa();
    BrokerTest::TearDown();
  }
  // Main-loop passes until the client has a message on topic.
  std::optional<std::string> pumpFor(testsupport::MqttTestClient& c, const std::string& topic, int ms = 5000) {
    // Replies come out of the main loop, so waiting alone would not produce them. Each round runs
    // one pass and then looks for a message for 1 ms, until the time is up.
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
      mainLoopPass();
      if (auto m = c.waitMessage(topic, 1)) return m;
    }
    return std::nullopt;
  }

  testsupport::TempDir dir_;
  std::string root_;
  std::string holdFifo_;
  // The address in the topic must equal macOverride in SetUp, or the test client would listen and
  // publish on topics the reader does not use.
  const std::string kBase = "reader/aa:bb:cc:dd:ee:ff/velmora_v1/";
};

TEST_F(BrokerReaderTest, GatewayCollectsACardReadOverTheBroker) {
  auto client = newClient();
  ASSERT_TRUE(client->subscribe(kBase + "#"));
  // A frame without its carriage return is completed.
  ASSERT_TRUE(client->publish(kBase + "to_reader", "@010001010000010EAABBCCDDA565", 0));
  // The fallback text makes a missing reply fail as a readable mismatch.
  EXPECT_EQ(pumpFor(*client, kBase + "from_reader").value_or("none"), "%0100010100000101000000000000934B\r");
  ASSERT_TRUE(client->publish("tarsel/event", kCardEvent, 0));
  std::optional<std::string> line;
  auto until = Clock::now() + std::chrono::seconds(5);
  // Other status lines may come first, so lines are taken until one ends in " 2". The size check
  // matters: for a one-character line, size() - 2 would wrap round and substr would throw.
  while (Clock::now() < until) {
    line = pumpFor(*client, kBase + "from_reader_status", 200);
    if (line && line->size() > 2 && line->substr(line->size() - 2) == " 2") break;
  }
  ASSERT_TRUE(line);
  EXPECT_TRUE(std::regex_match(*line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000, 2)"))) << *line;
  ASSERT_TRUE(client->publish(kBase + "to_reader", request(2, "C7CC0A"), 0));
  auto reply = pumpFor(*client, kBase + "from_reader");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->substr(0, 19), "%010001010000020002");
  // 038A is 906, the code of the card read. The text is searched for within the reply because
  // other fields stand before it.
  EXPECT_NE(reply->find("038A0100000000000500" "1A02ABCDEF"), std::string::npos);
}

TEST_F(BrokerReaderTest, HoldInputIsPublishedWhileTheWiegandOutputIsEnabled) {
  auto client = newClient();
  ASSERT_TRUE(client->subscribe("brevane/event"));
  wr32(cVars + cvoff::kWiegandEnabled, 1);
  auto until = Clock::now() + std::chrono::seconds(5);  // the thread may not have opened its end yet
  // The write is repeated for as long as it fails, up to the deadline. The value 2 must be
  // published as state 1.
  while (!::sim::brevaneinputs::writeEvent(holdFifo_, ::sim::brevaneinputs::kEvSw, 5, 2) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // No main-loop pass runs here, so the message has to be published without the help of the main
  // loop.
  auto m = client->waitMessage("brevane/event", 5000);
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::regex_match(
      *m, std::regex(R"(\{"correlationId":"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}","from":"brevane",)"
                     R"("to":"brevane/event","type":"event","event":\{"description":"WIEGAND_HOLD_INPUT","state":1,"mode":0\}\})")))
      << *m;
  // The card-reader service's reading of it.
  json_object* o = json_tokener_parse(m->c_str());
  // Both pointers are borrowed from the parsed tree. Releasing the root below frees them too, so
  // they must not be used or released after it.
  json_object* e = nullptr;
  json_object* state = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(o, "event", &e));
  ASSERT_TRUE(json_object_object_get_ex(e, "state", &state));
  EXPECT_EQ(json_object_get_int(state), 1);
  json_object_put(o);

  ASSERT_TRUE(::sim::brevaneinputs::writeEvent(holdFifo_, ::sim::brevaneinputs::kEvSw, 5, 0));
  m = client->waitMessage("brevane/event", 5000);
  ASSERT_TRUE(m);
  EXPECT_NE(m->find("\"state\":0,\"mode\":0"), std::string::npos);
  // Other codes, and the output disabled: nothing.
  ASSERT_TRUE(::sim::brevaneinputs::writeEvent(holdFifo_, ::sim::brevaneinputs::kEvSw, 6, 1));
  wr32(cVars + cvoff::kWiegandEnabled, 0);
  ASSERT_TRUE(::sim::brevaneinputs::writeEvent(holdFifo_, ::sim::brevaneinputs::kEvSw, 5, 1));
  // One wait covers both events written above, and it lasts the full 300 ms when the test passes.
  EXPECT_FALSE(client->waitMessage("brevane/event", 300).has_value());
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace brevane
