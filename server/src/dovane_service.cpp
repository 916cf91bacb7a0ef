/*
 * Answers configuration look-ups that arrive over MQTT and publishes the sections a reload
 * changed. The configuration is loaded first, then the client is started; from then on the
 * library's network thread turns each message into a reply, while the calling thread retries the
 * first connection and reloads. Both threads use the store, so it is touched only under mu_, which
 * is never held during a mosquitto call.
 */
#include "server/src/dovane_service.h"

#include <mosquitto.h>
#include <uuid/uuid.h>

#include <cstdio>
#include <vector>

#include "platform/shallow_json.h"

namespace dovane {
namespace {

// Compact, one-line text. The replace handler puts a substitute character for invalid UTF-8, where
// the default one would throw.
std::string dumpJson(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The pointer leads into `obj` and lives no longer than it does.
const std::string* stringAt(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return (it != obj.end() && it->is_string()) ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::string newUuid() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of UUID text and the closing NUL.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

DovaneService::~DovaneService() {
  if (mosq_ != nullptr) {
    // The network thread must have ended before the client is destroyed, since its callbacks use
    // both the client and this object. A service that was never started has no client.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
  }
}

bool DovaneService::loadConfiguration(std::string& error) {
  std::lock_guard<std::mutex> l(mu_);
  return store_.load(path_, error);
}

bool DovaneService::start(const std::string& host, int port) {
  mosquitto_lib_init();
  // A null client id is accepted only with a clean session. `this` comes back to the callbacks as
  // their `self` argument.
  mosq_ = mosquitto_new(nullptr, true, this);
  if (mosq_ == nullptr) return false;
  mosquitto_connect_callback_set(mosq_, onConnect);
  mosquitto_message_callback_set(mosq_, onMessage);
  mosquitto_reconnect_delay_set(mosq_, 1, 30, true);
  host_ = host;
  port_ = port;
  return retryConnect();
}

bool DovaneService::retryConnect() {
  // Called again and again by the main loop, so it must do nothing once the network thread runs. A
  // refused connect still returns true, to let the caller keep trying, and is reported once.
  if (started_) return true;
  // The library reconnects a connection it once had, not a first connect refused at once.
  if (mosquitto_connect_async(mosq_, host_.c_str(), port_, 30) != MOSQ_ERR_SUCCESS) {
    if (!warned_) std::fprintf(stderr, "dovane: broker %s:%d not reachable yet; retrying\n", host_.c_str(), port_);
    warned_ = true;
    return true;
  }
  started_ = mosquitto_loop_start(mosq_) == MOSQ_ERR_SUCCESS;
  return started_;
}

// Subscribing here, not once in start, renews the subscription after each reconnect, as a clean
// session loses it.
void DovaneService::onConnect(mosquitto* mosq, void*, int) { mosquitto_subscribe(mosq, nullptr, "dovane/request", 0); }

void DovaneService::onMessage(mosquitto* mosq, void* self, const mosquitto_message* msg) {
  // The explicit length below keeps NUL bytes in the payload, so the parser sees the message
  // whole.
  if (msg == nullptr || msg->payload == nullptr || msg->payloadlen <= 0) return;
  auto* service = static_cast<DovaneService*>(self);
  std::string topic;
  const std::string reply =
      service->answer(std::string(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen)), topic);
  if (reply.empty()) return;
  mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(reply.size()), reply.data(), 0, false);
}

std::string DovaneService::answer(const std::string& payload, std::string& replyTopic) {
  const Json request = platform::parseWhole<Json>(payload);
  if (request.is_discarded() || !request.is_object()) return "";
  const std::string* type = stringAt(request, "type");
  const std::string* name = stringAt(request, "name");
  const std::string* id = stringAt(request, "correlationId");
  const std::string* from = stringAt(request, "from");
  // `type` need only contain "request"; the other checks are exact or ask for non-empty text.
  if (type == nullptr || type->find("request") == std::string::npos || name == nullptr ||
      *name != "CONFIGURATION_LOOKUP" || id == nullptr || id->empty() || from == nullptr || from->empty())
    return "";
  auto attributes = request.find("attributes");
  if (attributes == request.end() || !attributes->is_object()) return "";
  auto key = attributes->find("key");
  if (key == attributes->end()) return "";
  const std::string* keyName = stringAt(*key, "name");
  if (keyName == nullptr) return "";

  // The JSON type keeps insertion order, so the order of these assignments is the order of the
  // members in the reply.
  Json reply;
  reply["correlationId"] = *id;
  reply["from"] = "dovane";
  reply["to"] = *from;
  reply["type"] = "response";
  {
    // `value` points into the store, so it is copied into the reply before the lock is released.
    std::lock_guard<std::mutex> l(mu_);
    const Json* value = store_.lookup(*keyName);
    reply["name"] = value != nullptr ? "RECORD_FOUND" : "RECORD_NOT_FOUND";
    Json attrs;
    attrs["key"] = Json{{"name", *keyName}};
    if (value != nullptr) attrs["value"] = *value;
    reply["attributes"] = std::move(attrs);
  }
  replyTopic = *from;
  return dumpJson(reply);
}

void DovaneService::reload() {
  std::vector<std::string> changed;
  std::string error;
  std::vector<std::string> events;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!store_.reload(path_, changed, error)) {
      std::fprintf(stderr, "dovane: reload refused, configuration kept: %s\n", error.c_str());
      return;
    }
    // The texts are finished under the lock, from the same table that gave the names, and
    // published after it is released.
    for (const auto& section : changed) {
      Json e;
      e["correlationId"] = newUuid();
      e["from"] = "dovane";
      e["to"] = "dovane/event";
      e["type"] = "event";
      e["attributes"] = Json{{"name", section}, {"value", store_.document()[section]}};
      events.push_back(dumpJson(e));
    }
  }
  for (const auto& text : events)
    if (mosq_ != nullptr)
      mosquitto_publish(mosq_, nullptr, "dovane/event", static_cast<int>(text.size()), text.data(), 0, false);
}

}  // namespace dovane
