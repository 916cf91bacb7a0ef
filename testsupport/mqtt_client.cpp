/*
 * Wraps libmosquitto's callbacks in blocking calls. The library's network thread runs the
 * callbacks, which record the connection result, acknowledged message ids and received messages
 * under one mutex and then signal one condition variable. The test's thread sleeps on that
 * variable until its predicate finds what it wants in those queues, so something that arrived
 * before the wait began is found as well.
 */
#include "testsupport/mqtt_client.h"

#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>

namespace testsupport {
namespace {

// The library's global initialisation must run once per process, however many clients are made.
std::once_flag g_libInit;
std::atomic<unsigned> g_clientSeq{0};

}  // namespace

MqttTestClient::MqttTestClient(const std::string& host, int port, const std::string& clientId) {
  std::call_once(g_libInit, [] { mosquitto_lib_init(); });
  // A broker drops the older of two connections with the same id, so the process id and a counter
  // keep default ids apart across programs and clients.
  std::string id = clientId.empty() ? "test-client-" + std::to_string(getpid()) + "-" + std::to_string(++g_clientSeq)
                                    : clientId;
  mosq_ = mosquitto_new(id.c_str(), true, this);
  if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new failed");
  mosquitto_connect_callback_set(mosq_, &MqttTestClient::onConnect);
  mosquitto_message_callback_set(mosq_, &MqttTestClient::onMessage);
  mosquitto_subscribe_callback_set(mosq_, &MqttTestClient::onSubscribe);
  mosquitto_publish_callback_set(mosq_, &MqttTestClient::onPublish);
  // This returns before the broker has answered; its verdict reaches onConnect once the network
  // thread runs.
  if (mosquitto_connect(mosq_, host.c_str(), port, 30) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(mosq_);
    throw std::runtime_error("cannot connect to broker at " + host + ":" + std::to_string(port));
  }
  mosquitto_loop_start(mosq_);
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, std::chrono::seconds(5), [this] { return connected_; }) || connectRc_ != 0) {
    // Stopping the loop joins the network thread, whose callbacks take this mutex, so holding it
    // here could deadlock. The destructor does not run when a constructor throws, hence the
    // clean-up by hand.
    lock.unlock();
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
    throw std::runtime_error("broker refused the connection");
  }
}

MqttTestClient::~MqttTestClient() {
  mosquitto_disconnect(mosq_);
  // Without force the join relies on the disconnect above to end the loop; only then may the
  // handle be destroyed.
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

void MqttTestClient::onConnect(mosquitto*, void* self, int rc) {
  auto* c = static_cast<MqttTestClient*>(self);
  std::lock_guard<std::mutex> lock(c->mu_);
  c->connected_ = true;
  c->connectRc_ = rc;
  c->cv_.notify_all();
}

void MqttTestClient::onMessage(mosquitto*, void* self, const mosquitto_message* msg) {
  auto* c = static_cast<MqttTestClient*>(self);
  MqttMessage m;
  m.topic = msg->topic;
  // An empty message may come with a null payload and is queued as an empty string.
  if (msg->payload != nullptr) m.payload.assign(static_cast<const char*>(msg->payload), msg->payloadlen);
  std::lock_guard<std::mutex> lock(c->mu_);
  c->messages_.push_back(std::move(m));
  c->cv_.notify_all();
}

// Message ids of subscriptions and publications come from one sequence per client, so one list of
// acknowledgements serves both.
void MqttTestClient::onSubscribe(mosquitto*, void* self, int mid, int, const int*) { onPublish(nullptr, self, mid); }

void MqttTestClient::onPublish(mosquitto*, void* self, int mid) {
  auto* c = static_cast<MqttTestClient*>(self);
  std::lock_guard<std::mutex> lock(c->mu_);
  c->acked_.push_back(mid);
  c->cv_.notify_all();
}

bool MqttTestClient::waitMid(int mid, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  bool ok = cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [&] { return std::find(acked_.begin(), acked_.end(), mid) != acked_.end(); });
  // Taken out so that a later request given the same id cannot match an old acknowledgement.
  if (ok) acked_.erase(std::find(acked_.begin(), acked_.end(), mid));
  return ok;
}

bool MqttTestClient::subscribe(const std::string& topicFilter, int qos, int timeoutMs) {
  int mid = 0;
  if (mosquitto_subscribe(mosq_, &mid, topicFilter.c_str(), qos) != MOSQ_ERR_SUCCESS) return false;
  return waitMid(mid, timeoutMs);
}

bool MqttTestClient::publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                             int timeoutMs) {
  int mid = 0;
  if (mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain) !=
      MOSQ_ERR_SUCCESS)
    return false;
  // At qos 0 the broker sends no acknowledgement, so true means only that the library accepted the
  // message.
  return qos == 0 ? true : waitMid(mid, timeoutMs);
}

std::optional<std::string> MqttTestClient::waitMessage(const std::string& topic, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<std::string> out;
  // The predicate itself takes the message out, under the lock. Messages on other topics stay
  // queued in their order for later calls.
  cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    auto it = std::find_if(messages_.begin(), messages_.end(), [&](const MqttMessage& m) { return m.topic == topic; });
    if (it == messages_.end()) return false;
    out = it->payload;
    messages_.erase(it);
    return true;
  });
  return out;
}

std::optional<MqttMessage> MqttTestClient::waitAny(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !messages_.empty(); })) return {};
  MqttMessage m = std::move(messages_.front());
  messages_.pop_front();
  return m;
}

void MqttTestClient::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  messages_.clear();
}

}  // namespace testsupport
