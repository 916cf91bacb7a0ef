// The broker link: client, subscriptions, the two rings from the network thread to the
// main loop, the nested envelope, request dispatch, event handling and lookup replies.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace tarsel {

using Json = nlohmann::ordered_json;

constexpr size_t MAX_MQTT_QUE_SIZE = 1000;
constexpr size_t MAX_MQTT_RESPONSE_QUE_SIZE = 100;
constexpr size_t RESPONSE_OUT_BUF_LEN = 5000;
constexpr size_t JSON_OUT_BUF_LEN = 5120;
constexpr size_t CORRELATION_ID_MAX = 36;
constexpr size_t TYPE_PAYLOAD_MAX = 99;

// One producer (the network thread) and one consumer (the main thread). Full when
// advancing the head would meet the tail, so it holds at most N - 1 messages.
template <size_t N>
class MessageRing {
 public:
  // Network thread: false (message dropped) when full.
  bool push(Json&& message) {
    const size_t head = head_.load(std::memory_order_relaxed);
    const size_t next = (head + 1) % N;
    if (next == tail_.load(std::memory_order_acquire)) return false;
    slots_[head] = std::move(message);
    head_.store(next, std::memory_order_release);
    return true;
  }
  // Main thread.
  bool empty() const { return tail_.load(std::memory_order_relaxed) == head_.load(std::memory_order_acquire); }
  Json& front() { return slots_[tail_.load(std::memory_order_relaxed)]; }
  void release() {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    slots_[tail] = Json();
    tail_.store((tail + 1) % N, std::memory_order_release);
  }
  size_t size() const {
    const size_t h = head_.load(std::memory_order_acquire), t = tail_.load(std::memory_order_acquire);
    return (h + N - t) % N;
  }
  // Only while no producer runs.
  void clear() {
    for (auto& s : slots_) s = Json();
    head_.store(0);
    tail_.store(0);
  }

 private:
  Json slots_[N];
  std::atomic<size_t> head_{0};
  std::atomic<size_t> tail_{0};
};

extern MessageRing<MAX_MQTT_QUE_SIZE> mqttPointerQue;
extern MessageRing<MAX_MQTT_RESPONSE_QUE_SIZE> mqttResponseQue;

// Context of the message being handled.
extern std::string topicFrom;
extern std::string topicTo;
extern std::string lastCorrelationId;
extern std::string typePayload;
extern std::string nameStr;
extern Json lastRespObj;
extern bool pendingRciResponse;

void initialiseMqtt();
// The message callback's work: parse and queue, or drop.
void onMqttPayload(const char* payload, size_t length);
void checkMqtt();
bool extractFixed(const Json& message);
void processRequest(const Json& message);
void processEvent(const Json& message);

Json createFixedResponse();
Json createFixedEvent();
Json createFixedRequest(const std::string& from, const std::string& to);

// Publishes the message whole on its own `to` (responses: at most RESPONSE_OUT_BUF_LEN - 1
// characters); a message too long is dropped with a line on standard error. Returns 0.
int sendMessageJson(const Json& message, int timeout, int retries);
int sendMessageMqtt(const std::string& topic, const std::string& text);
// Publishes an event object (the `event` member) on "tarsel/event".
void publishEvent(const Json& eventMembers);
// Publishes `message` on `topic` when its text has at most limit - 1 characters.
bool publishBounded(const std::string& topic, const Json& message, size_t limit);
// Waits `ticks` for the reply to `request`; 1 with the reply left at the response
// ring's front, 0 on time-out.
int getResponse(const Json& request, uint32_t ticks);

// A member of an object: null when `obj` is no object or lacks `key`.
const Json* member(const Json& obj, const char* key);
// A boolean member: false, with `out` unchanged, when it is absent or of another type.
bool boolMember(const Json& obj, const char* key, bool& out);

// Test hook: true once the broker acknowledged a subscription of this connection.
bool mqttSubscribedForTest();

// A new random UUID as lower-case text.
std::string newCorrelationId();

}  // namespace tarsel
