// Routing in-process against a real broker: the role handlers' seams and the order of the steps.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <vector>

#include "config.h"
#include "mqtt.h"
#include "testsupport/fixtures.h"

namespace READER_UNITY_ID {

using nlohmann::json;

const std::string kCid = "0e8d4c7a-1b2f-4a3e-9c5d-6f7a8b9c0d1e";

class Routing : public testsupport::BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    setenv("READER_PORT_1883", std::to_string(brokerPort()).c_str(), 1);
    auto& cfg = Config::getInstance();
    cfg.broker = "127.0.0.1";
    cfg.systemMode = READER;
    cfg.osdpConfig.enabled = true;
    client_ = newClient();
    ASSERT_TRUE(client_->subscribe("t/r"));
    ASSERT_TRUE(client_->subscribe("varnel/event"));
    MQTT::init();
    ASSERT_TRUE(client_->waitMessage("varnel/event", 10000).has_value()) << "online";
  }
  void TearDown() override {
    MQTT::stop();
    MQTT::pdEventHandler = nullptr;
    MQTT::cpRequestHandler = nullptr;
    MQTT::pdAddressSink = nullptr;
    unsetenv("READER_PORT_1883");
    Config::getInstance().systemMode = READER;
    Config::getInstance().osdpConfig.enabled = true;
    BrokerTest::TearDown();
  }

  // Publishes, routes what arrives (as the event loop's handler would) and returns the reply.
  std::optional<json> exchange(const std::string& topic, const json& message, int timeoutMs = 1500) {
    EXPECT_TRUE(client_->publish(topic, message.dump()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      MQTT::checkMQTT();
      if (auto reply = client_->waitMessage("t/r", 10)) return json::parse(*reply);
    }
    return std::nullopt;
  }

  static json request(const std::string& name) {
    return json{{"type", "request"}, {"from", "t/r"}, {"correlationId", kCid}, {"name", name}};
  }

  std::unique_ptr<testsupport::MqttTestClient> client_;
};

TEST_F(Routing, PeripheralHandlerTakingARequestIsAnsweredAck) {
  std::vector<std::string> seen;
  MQTT::pdEventHandler = [&](json_object* m) {
    json_object* name = nullptr;
    json_object_object_get_ex(m, "name", &name);
    seen.push_back(json_object_get_string(name));
    return std::string(json_object_get_string(name)) == "PACS_NOTIFICATION";
  };
  MQTT::cpRequestHandler = [](json_object*) -> bool { ADD_FAILURE() << "control panel asked in reader mode"; return true; };
  auto reply = exchange("varnel/request", request("PACS_NOTIFICATION"));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["name"], "error");
  EXPECT_EQ((*reply)["result"], json::parse(R"({"value":"ACK","valueCode":0})"));

  // Declined: the service's own requests still answer.
  reply = exchange("varnel/request", request("REQUEST_VERSION"));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["name"], "RESPONSE_VERSION");

  // Events go to it too, with no reply.
  json event{{"type", "event"}, {"from", "gpio/event"}, {"event", {{"name", "relay_1"}}}};
  EXPECT_FALSE(exchange("gpio/event", event, 500));
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(MQTT::processQueue.size(), 0u) << "every answered request left the table";
}

TEST_F(Routing, ControlPanelHandlerTakesRequestsInControllerMode) {
  Config::getInstance().systemMode = CONTR;
  std::atomic<int> asked{0};
  MQTT::cpRequestHandler = [&](json_object*) {
    ++asked;
    return true;  // it answers on its own (here: never)
  };
  EXPECT_FALSE(exchange("varnel/request", request("TERMINAL_ID"), 500));
  EXPECT_EQ(asked, 1);
  // A request its handler took but never answered keeps its entry; the test forgets it, as
  // the dictionary is the process's and the next test counts what it leaves.
  ASSERT_EQ(MQTT::processQueue.size(), 1u);
  Uuid cid{};
  ASSERT_TRUE(parseUuid(kCid.c_str(), cid));
  MQTT::processQueue.remove(cid);

  // Disabled OSDP: no role handler is asked.
  Config::getInstance().osdpConfig.enabled = false;
  auto reply = exchange("varnel/request", request("TERMINAL_ID"));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"]["valueCode"], -4);
  EXPECT_EQ(asked, 1);
}

TEST_F(Routing, ConfigurationChangeNamesAreMatchedExactly) {
  // A near name is not a configuration change: it changes nothing and is unrecognised.
  json near = request("X_CONFIGURATION_CHANGED");
  near["attributes"] = {{"name", "OSDP"}, {"value", {{"osdp", {{"mode", "cp"}}}}}};
  auto reply = exchange("varnel/request", near);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"]["valueCode"], -4);
  EXPECT_EQ(Config::getInstance().systemMode.load(), READER);

  json event{{"type", "event"}, {"from", "dovane/event"}, {"name", "CONFIGURATION_CHANGED"},
             {"attributes", {{"name", "ANY_SECTION"}, {"value", {{"osdp", {{"mode", "cp"}, {"enabled", false}, {"address", 0x105}}}}}}}};
  uint8_t sunk = 0;
  MQTT::pdAddressSink = [&](uint8_t a) { sunk = a; };
  EXPECT_FALSE(exchange("dovane/event", event, 500));
  auto& cfg = Config::getInstance();
  EXPECT_EQ(cfg.systemMode.load(), CONTR);
  EXPECT_FALSE(cfg.osdpConfig.enabled.load());
  EXPECT_EQ(cfg.osdpConfig.address.load(), 0x05);
  EXPECT_EQ(sunk, 0x05);
  EXPECT_EQ(MQTT::topicTo(), "controller//" + cfg.macText() + "/velmora_v1/to_controller");

  event["attributes"]["value"]["osdp"] = {{"mode", "something"}};
  exchange("dovane/event", event, 300);
  EXPECT_EQ(cfg.systemMode.load(), UNDEFINED);
  EXPECT_EQ(MQTT::topicTo(), "unknown//" + cfg.macText() + "/velmora_v1/to_unknown");
}

}  // namespace READER_UNITY_ID
