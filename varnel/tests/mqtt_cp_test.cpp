// The control panel's broker face in-process against a real broker: the request table, answers
// to requests that need no peripheral, the pending-request entries they leave, and the events.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <nlohmann/json.hpp>
#include <set>

#include "config.h"
#include "harness.h"
#include "mqtt.h"
#include "mqtt_cp.h"
#include "osdp_cp.h"
#include "pd_table.h"
#include "testsupport/fixtures.h"

namespace READER_UNITY_ID {

using nlohmann::json;

namespace {

// Fixture that puts the panel's broker client and a separate test client on one local broker. Much
// of the panel's state is static and outlives a test, so SetUp gives it known values instead of
// relying on what the test before left.
class MqttCpTest : public testsupport::BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    setenv("READER_PORT_1883", std::to_string(brokerPort()).c_str(), 1);
    auto& cfg = Config::getInstance();
    cfg.broker = "127.0.0.1";
    cfg.systemMode = CONTR;
    cfg.osdpConfig.enabled = true;
    PDTable::init(MqttCp::publishReadError);
    // The request test changes both of these, to 126 and true, so they go back to a known start
    // here.
    ControlPanel::maxDevices = 0;
    ControlPanel::installationMode = false;
    MQTT::cpRequestHandler = MqttCp::HandleRequest;
    client_ = newClient();
    // Both subscriptions stand before MQTT::init(), so the event awaited below, which comes with
    // the connection, cannot pass before anyone listens.
    ASSERT_TRUE(client_->subscribe("t/r"));
    ASSERT_TRUE(client_->subscribe("varnel/event"));
    MQTT::init();
    // Taking this event off the queue also matters to the event test, which expects READ_FAILED as
    // its first message.
    ASSERT_TRUE(client_->waitMessage("varnel/event", 10000).has_value()) << "online";
  }
  // The panel's client stops before the base class takes the broker down; handler, port variable
  // and mode are put back because they are process-wide.
  void TearDown() override {
    MQTT::stop();
    MQTT::cpRequestHandler = nullptr;
    unsetenv("READER_PORT_1883");
    Config::getInstance().systemMode = READER;
    BrokerTest::TearDown();
  }

  // Publishes, routes what arrives as the event loop would, and returns the one reply.
  json exchange(const std::string& name, const json& attributes) {
    char cid[40];
    // The fixed 24 characters plus 12 hex digits make a 36-character UUID, which fits the buffer
    // with its terminator. The first request ends in 000000000001, and the counter gives each
    // later one in a test its own id.
    std::snprintf(cid, sizeof(cid), "1c2d3e4f-5a6b-4c7d-8e9f-%012x", ++counter_);
    json m{{"type", "request"}, {"from", "t/r"}, {"correlationId", cid}, {"name", name}};
    // A null argument leaves the member out of the request, which is a different case from
    // json::object(), sent as an empty object.
    if (!attributes.is_null()) m["attributes"] = attributes;
    EXPECT_TRUE(client_->publish("varnel/request", m.dump()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
    while (std::chrono::steady_clock::now() < deadline) {
      // Requests are handled on this thread, so the loop alternates between routing and a 10 ms
      // look for the reply.
      MQTT::checkMQTT();
      if (auto reply = client_->waitMessage("t/r", 10)) {
        raw_ = *reply;
        return json::parse(*reply);
      }
    }
    // Null tells the caller that nothing came within the two seconds.
    return json();
  }
  static json result(const std::string& value, int code) { return json{{"value", value}, {"valueCode", code}}; }

  std::unique_ptr<testsupport::MqttTestClient> client_;
  std::string raw_;
  unsigned counter_ = 0;
};

TEST(MqttCpTable, HoldsTheTwentyNineRequestsWithTheirResponseNames) {
  EXPECT_EQ(MqttCp::func_table.size(), 29u);
  EXPECT_EQ(MqttCp::func_table.at("TERMINAL_CAP").response, "CAPABILITES_RESPONSE");
  EXPECT_EQ(MqttCp::func_table.at("POLL_TERMINAL").response, "POLL_RESPONSE");
  // These four share one response name, so a reply's name alone does not tell which of them was
  // asked.
  for (const char* name : {"REQUEST_DISCOVERY", "REQUEST_DEVICE_TABLE", "REQUEST_BLACKLIST", "REQUEST_WHITELIST"})
    EXPECT_EQ(MqttCp::func_table.at(name).response, "RESPONSE_DISCOVERY") << name;
  EXPECT_EQ(MqttCp::func_table.at("REQUEST_PD_KEY").response, "RESPONSE_PD_KEY");
  for (const auto& [name, entry] : MqttCp::func_table) EXPECT_NE(entry.request_fp, nullptr) << name;
}

TEST(MqttCpTable, DeclinesWhatIsNotItsOwn) {
  // Each case spoils one thing: a name the table does not serve, no type, no correlationId, and a
  // known name in lower case, since names match by case.
  const json cases[] = {
      json{{"name", "REQUEST_VERSION"}, {"type", "request"}, {"correlationId", "1c2d3e4f-5a6b-4c7d-8e9f-000000000001"}},
      json{{"name", "REQUEST_DEVICE_TABLE"}, {"correlationId", "1c2d3e4f-5a6b-4c7d-8e9f-000000000001"}},
      json{{"name", "REQUEST_DEVICE_TABLE"}, {"type", "request"}},
      json{{"name", "request_device_table"}, {"type", "request"}, {"correlationId", "1c2d3e4f-5a6b-4c7d-8e9f-000000000001"}},
  };
  for (const auto& c : cases) {
    json_object* message = json_tokener_parse(c.dump().c_str());
    EXPECT_FALSE(MqttCp::HandleRequest(message)) << c;
    // A declined message still belongs to the caller, so the test releases it.
    json_object_put(message);
  }
}

TEST_F(MqttCpTest, EveryRequestIsAnsweredOnceAndLeavesNoPendingEntry) {
  struct Case {
    const char* name;
    json attributes;
    json result;
  };
  // The cases run in order against one panel and build on its state. The refused "300" must leave
  // the 126 set just before it, and the key accepted for address 3 is checked at the end. Bad
  // input gives -3, an unsupported request -1.
  const std::vector<Case> cases{
      {"REQUEST_DEVICE_TABLE", json(), result("Success", 0)},
      {"REQUEST_MAX_ADDRESS", {{"max_devices", 126}}, result("Success", 0)},
      {"REQUEST_MAX_ADDRESS", {{"max_devices", "300"}}, result("Invalid range", -3)},
      {"REQUEST_DISCOVERY", {{"min_address", -1}}, result("Invalid range", -3)},
      {"REQUEST_DISCOVERY", {{"min_address", 5}, {"max_address", 4}}, result("Invalid range", -3)},
      {"REQUEST_SECURE_MODE", json::object(), result("Success", 0)},
      {"REQUEST_SECURE_MODE", {{"mode", "ENFORCE "}}, result("Invalid mode", -3)},
      {"REQUEST_INSTALLATION_MODE", {{"mode", "yes"}}, result("Success", 0)},
      {"REQUEST_PD_KEY", {{"address", 3}, {"key", "0g112233445566778899aabbccddeeff"}}, result("Invalid key", -3)},
      {"REQUEST_PD_KEY", {{"address", -1}, {"key", "00112233445566778899aabbccddeeff"}}, result("Invalid key", -3)},
      {"REQUEST_PD_KEY", {{"address", 3}, {"key", "00112233445566778899aabbccddeeff"}}, result("Success", 0)},
      {"REQUEST_LPC_RESET", json(), result("Not supported", -1)},
      {"POLL_TERMINAL", {{"timeout", 100}}, result("Invalid address", -3)},
      {"REQUEST_RSTAT", {{"address", 128}}, result("Invalid address", -3)},
      {"REQUEST_BUZZ", json(), result("Invalid address", -3)},
      {"REQUEST_SECURE", {{"address", 1}, {"key", "abc"}}, result("In needs to even length", -3)},
      {"REQUEST_COMSET", {{"address", 1}, {"baud", 9600}}, result("Invalid Params", -3)},
      {"REQUEST_BIOREAD", {{"address", 1}, {"type", "NOSE"}, {"format", "RAW"}, {"quality", 1}}, result("", -3)},
      {"REQUEST_BLACKLIST", {{"devices", {{{"address", 2}}, {{"reader", 1}}}}}, result("Success", 0)},
      {"REQUEST_BLACKLIST", {{"devices", "all"}}, result("Success", 0)},
  };
  for (const auto& c : cases) {
    json r = exchange(c.name, c.attributes);
    ASSERT_FALSE(r.is_null()) << c.name << " unanswered";
    EXPECT_EQ(r["name"], MqttCp::func_table.at(c.name).response) << c.name;
    // An empty expected value is a marker: only the code is compared for that case, not the text.
    if (c.result["value"] == "") {
      EXPECT_EQ(r["result"]["valueCode"], -3) << c.name << " " << r;  // the record's own error text
    } else {
      EXPECT_EQ(r["result"], c.result) << c.name << " " << c.attributes;
    }
    // Checking after each reply pins a leftover entry on the request that caused it.
    EXPECT_EQ(MQTT::processQueue.size(), 0u) << c.name;
  }
  // A surplus reply to an earlier case would be taken by the next exchange and shift the rest by
  // one, leaving one over to show up here.
  EXPECT_FALSE(client_->waitMessage("t/r", 300));
  // Without attributes these two requests read the setting back: "yes" was stored as true.
  EXPECT_EQ(exchange("REQUEST_INSTALLATION_MODE", json())["attributes"], json::parse(R"({"mode":true})"));
  EXPECT_EQ(exchange("REQUEST_MAX_ADDRESS", json())["attributes"], json::parse(R"({"max_devices":126})"));
  // Blacklisting needs no discovery: the device is flagged, but the list shows discovered ones only.
  auto pd = PDTable::getDevice(2).lock();
  ASSERT_TRUE(pd);
  EXPECT_TRUE(pd->isBlacklisted());
  auto keyed = PDTable::getDevice(3).lock();
  auto other = PDTable::getDevice(1).lock();
  ASSERT_TRUE(keyed && other);
  // Only address 3 was given a valid key; address 1 saw just the malformed "abc" and keeps the
  // default.
  EXPECT_FALSE(keyed->isUsingDefaultKey());
  EXPECT_TRUE(other->isUsingDefaultKey());
}

TEST_F(MqttCpTest, EventsCarryTheirMembersInOrder) {
  MqttCp::publishReadError(5, 11);
  MqttCp::publishRawCardData(1, 0, 9, 26, {0x02, 0xab, 0xcd, 0xef});
  MqttCp::publishKeypadData(1, 2, 4, {'1', '2'});
  MqttCp::publishBioMatchData(1, 0, 0, 200);
  MqttCp::publishOutputEvent(1, 1, 3);
  struct Expect {
    const char* name;
    std::vector<std::string> order;
    const char* attributes;
  };
  // Format 9 has no name and comes out as UNKNOWN, and the keypad's digit_count is the 4 passed
  // in, not the length of "12".
  const Expect expected[] = {
      {"READ_FAILED", {"address", "description", "code"}, R"({"address":5,"description":"Blacklisted due to errors","code":11})"},
      {"RAW_CARD", {"address", "reader", "format", "bits", "data"},
       R"({"address":1,"reader":0,"format":"UNKNOWN","bits":26,"data":"02abcdef"})"},
      {"KEYPAD", {"address", "reader", "digit_count", "data"}, R"({"address":1,"reader":2,"digit_count":4,"data":"12"})"},
      {"BIOMATCH", {"address", "reader", "status", "score"}, R"({"address":1,"reader":0,"status":"SUCCESS","score":200})"},
      {"OUTPUT_STATUS", {"address", "state", "mask"}, R"({"address":1,"state":1,"mask":3})"},
  };
  // All five events are already published, so they are read back in publishing order.
  for (const auto& e : expected) {
    auto m = client_->waitMessage("varnel/event", 2000);
    ASSERT_TRUE(m) << e.name;
    const json event = json::parse(*m);
    EXPECT_EQ(event["name"], e.name);
    EXPECT_EQ(event["from"], "varnel/event");
    EXPECT_EQ(event["to"], "varnel/event");
    EXPECT_EQ(event["type"], "event");
    // Order is taken from the raw text because nlohmann::json sorts members by key when it parses.
    EXPECT_EQ(varneltest::memberOrder(*m),
              (std::vector<std::string>{"deviceID", "correlationId", "from", "to", "type", "name", "attributes"}));
    EXPECT_EQ(varneltest::memberOrder(*m, "attributes"), e.order) << e.name;
    EXPECT_EQ(event["attributes"], json::parse(e.attributes)) << e.name;
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
