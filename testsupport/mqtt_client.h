// A small MQTT client on libmosquitto for tests: publish, subscribe, wait for a message.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

struct mosquitto;
struct mosquitto_message;

namespace testsupport {

struct MqttMessage {
  std::string topic;
  std::string payload;
};

class MqttTestClient {
 public:
  // Connects to host:port and starts the network thread; throws when the connection fails.
  MqttTestClient(const std::string& host, int port, const std::string& clientId = "");
  ~MqttTestClient();
  MqttTestClient(const MqttTestClient&) = delete;
  MqttTestClient& operator=(const MqttTestClient&) = delete;

  // Subscribes and waits for the broker's acknowledgement.
  bool subscribe(const std::string& topicFilter, int qos = 0, int timeoutMs = 5000);
  // Publishes; with qos 1 waits for the broker's acknowledgement.
  bool publish(const std::string& topic, const std::string& payload, int qos = 1, bool retain = false,
               int timeoutMs = 5000);
  // The next message received on `topic` (exact topic), or nothing after timeoutMs.
  std::optional<std::string> waitMessage(const std::string& topic, int timeoutMs);
  // The next message on any topic.
  std::optional<MqttMessage> waitAny(int timeoutMs);
  // Drops every message received so far.
  void clear();

 private:
  static void onConnect(mosquitto*, void* self, int rc);
  static void onMessage(mosquitto*, void* self, const mosquitto_message* msg);
  static void onSubscribe(mosquitto*, void* self, int mid, int qosCount, const int* granted);
  static void onPublish(mosquitto*, void* self, int mid);
  bool waitMid(int mid, int timeoutMs);

  mosquitto* mosq_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
  int connectRc_ = -1;
  std::deque<int> acked_;
  std::deque<MqttMessage> messages_;
};

}  // namespace testsupport
