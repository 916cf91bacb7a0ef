/*
 * Carries JSON messages between the broker and the rest of the service. The mosquitto thread
 * parses an incoming payload, queues it and signals an eventfd; an event-loop thread then drains
 * the queue and routes each message by its type. Events get no reply. A request is entered in
 * processQueue under its correlation id, and building the response takes the requester's topic and
 * the response name back out of that entry. Outgoing messages pass through one publish method,
 * which shares the client pointer with start and stop under mosqMutex.
 */
#include "mqtt.h"

#include <json-c/json.h>
#include <mosquitto.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

#include "config.h"
#include "debug.h"
#include "ipc_event_message.h"
#include "mqtt_topics.h"
#include "osdp_uart.h"
#include "platform/fixed_paths.h"
#include "platform/whole_jsonc.h"
#include "time_source.h"

// json-c objects are reference counted, so this gives up one reference instead of deleting; null
// is accepted.
void JsonDeleter::operator()(json_object* obj) const { json_object_put(obj); }

const std::string MQTT::EVENT = "event";
const std::string MQTT::REQUEST = "request";
const std::string MQTT::RESPONSE = "response";
std::function<bool(json_object*)> MQTT::pdEventHandler;
std::function<bool(json_object*)> MQTT::cpRequestHandler;
std::function<void(uint8_t)> MQTT::pdAddressSink;
// Requests waiting for an answer: correlation id, requester's topic and response name. The entry
// is removed when the response is built.
MqttDictionary MQTT::processQueue;
// Null before init has finished, after stop, or when no client could be created; guarded by
// mosqMutex.
mosquitto* MQTT::mosq = nullptr;
std::mutex MQTT::mosqMutex;
int MQTT::_fd = -1;
int MQTT::port = 1883;
// Guarded by topicMutex, because a mode change rewrites it while the mosquitto thread may be
// reading it to subscribe.
std::string MQTT::_topicTo;
std::mutex MQTT::topicMutex;
int MQTT::subscribed_topics = 0;
// Subscriptions acknowledged on the current connection; guarded by subscription_count_mutex
// together with subscribed_topics.
int MQTT::subscription_counter = 0;
std::mutex MQTT::subscription_count_mutex;
// Held by the thread that drains the queue, so messages are routed one at a time and in order of
// arrival.
std::mutex MQTT::loopMutex;
TQueueConcurrent<JsonPtr> MQTT::mqttMessageQueue;

namespace {

constexpr unsigned kOsdpSuccess = 0;
constexpr int kKeepAliveSeconds = 30;
const char* const kOnlineNotice = "{\"application\":\"VARNEL\",\"state\":\"ONLINE\"}";

struct ResultText {
  const char* text;
  int ipc;
};

const std::map<unsigned, ResultText>& resultTable() {
  // Allocated once and not freed, so threads still running while the process exits can go on
  // reading it.
  static const auto* table = new std::map<unsigned, ResultText>{
      {0, {"Success", IPC_OK}},
      {1, {"Length error", IPC_INVALID_DATA}},
      {2, {"No response", IPC_TIMEOUT}},
      {3, {"Unexpected Response", IPC_INVALID_DATA}},
      {4, {"Busy", IPC_OK}},  // a busy peripheral is not a failure
      {5, {"CRC/Checksum failed", IPC_INVALID_DATA}},
      {6, {"MAC Error", IPC_INVALID_DATA}},
      {7, {"NAK", IPC_INVALID_DATA}},
      {8, {"Wrong address", IPC_INVALID_DATA}},
      {9, {"Out of sequence", IPC_INVALID_DATA}},
      {10, {"Not supported", IPC_FAILED}},
      {11, {"Security error", IPC_FAILED}},
      {12, {"Device offline", IPC_FAILED}},
      {13, {"NAK Security", IPC_FAILED}},
      {14, {"Exception", IPC_FAILED}},
      {15, {"Address is already occupied", IPC_FAILED}},
      {255, {"Unknown error", IPC_FAILED}},
  };
  return *table;
}

// Messages whose attributes carry key material.
bool carriesKeys(const char* name) {
  static const std::set<std::string> names{Topics::REQUEST_PD_KEY, Topics::REQUEST_KEYSET, Topics::REQUEST_SECURE,
                                           Topics::EVENT_KEYSET};
  return name != nullptr && names.count(name) != 0;
}

// Masks in place every member named exactly "key", at any depth and whatever its type:
// {"a":{"key":"x"}} becomes {"a":{"key":"<hidden>"}}. The caller must pass an object it can afford
// to change.
void hideKeys(json_object* obj) {
  if (json_object_is_type(obj, json_type_array)) {
    for (size_t i = 0; i < json_object_array_length(obj); ++i) hideKeys(json_object_array_get_idx(obj, i));
    return;
  }
  if (!json_object_is_type(obj, json_type_object)) return;
  // Names are collected first and replaced after the loop, so the object is not changed while it
  // is being iterated.
  std::vector<std::string> keys;
  json_object_object_foreach(obj, key, value) {
    if (std::strcmp(key, "key") == 0) {
      keys.emplace_back(key);
    } else {
      hideKeys(value);
    }
  }
  for (const auto& k : keys) json_object_object_add(obj, k.c_str(), json_object_new_string("<hidden>"));
}

// Gives null for a missing member, a JSON null or an obj that is not an object. A number comes
// back as its text, so 5 gives "5". The pointer belongs to the member and is valid only as long as
// that lives.
const char* stringMember(json_object* obj, const char* key) {
  json_object* member = nullptr;
  if (!json_object_object_get_ex(obj, key, &member)) return nullptr;
  return json_object_get_string(member);
}

// Matches a part of the text, not the whole: a type such as "xevent" counts as an event. Null text
// matches nothing.
bool contains(const char* text, const std::string& word) { return text != nullptr && std::strstr(text, word.c_str()); }

void printCaught(int line, const char* file, const std::exception& e) {
  std::printf("Caught exception at line number %d in file %s: %s\n", line, file, e.what());
  std::fflush(stdout);
}

}  // namespace

// Works on its own parsed copy, so the masking cannot reach the message that is routed or sent.
// Text that does not parse is shown only by its size, as it could hold anything.
std::string MQTT::traceText(const std::string& payload) {
  json_object* obj = platform::parseWholeJsonc(payload.data(), payload.size());
  if (obj == nullptr) return "<" + std::to_string(payload.size()) + " bytes, not JSON>";
  if (json_object_is_type(obj, json_type_object) && carriesKeys(stringMember(obj, "name")) &&
      json_object_object_get_ex(obj, "attributes", nullptr)) {
    // For these names the whole attributes member is replaced; for the others hideKeys masks
    // single members.
    json_object_object_add(obj, "attributes", json_object_new_string("<hidden>"));
  }
  hideKeys(obj);
  // The returned text is owned by obj, so it is copied before obj is released.
  std::string text = json_object_to_json_string(obj);
  json_object_put(obj);
  return text;
}

// The number of entries must match SUBSCRIBED_TOPICS; otherwise callbackSubscribe sends the online
// notice too early or not at all.
std::vector<std::string> MQTT::subscriptionTopics() {
  return {topicTo(), Topics::SERVER_EVENT_TOPIC, Topics::OSDP_REQUEST_TOPIC, Topics::OSDP_RESPONSE_TOPIC,
          Topics::GPIO_EVENT_TOPIC};
}

// Rebuilds the device's own topic from mode and MAC, and must run after each mode change. In
// reader mode the result is "reader//", the MAC text and "/velmora_v1/to_reader".
void MQTT::initialiseTopics() {
  const auto& cfg = Config::getInstance();
  std::string role;
  switch (cfg.systemMode.load()) {
    case READER:
      role = "reader";
      break;
    case CONTR:
      role = "controller";
      break;
    default:
      role = "unknown";
      break;
  }
  // Two slashes between the role word and the MAC, as the device has always subscribed.
  std::lock_guard<std::mutex> lock(topicMutex);
  _topicTo = role + "//" + cfg.macText() + "/velmora_v1/to_" + role;
}

std::string MQTT::topicTo() {
  std::lock_guard<std::mutex> lock(topicMutex);
  return _topicTo;
}

int MQTT::fd() { return _fd; }

void MQTT::init() {
  // An earlier client must be stopped before its eventfd is closed, because its thread writes to
  // that descriptor.
  stop();
  if (_fd >= 0) close(_fd);
  _fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (_fd < 0) throw std::runtime_error("Error creating MQTT efd");
  const auto& cfg = Config::getInstance();
  const std::string clientId = "varnel_" + cfg.macText();
  initialiseTopics();
  port = platform::fixedPort(1883);

  mosquitto_lib_init();
  mosquitto* client = mosquitto_new(clientId.c_str(), true, nullptr);
  if (client == nullptr) return;  // no broker link; the service runs on
  // The callbacks are set before the network thread starts, so the first connect already finds
  // them.
  mosquitto_connect_callback_set(client, callbackConnect);
  mosquitto_disconnect_callback_set(client, callbackDisconnect);
  mosquitto_subscribe_callback_set(client, callbackSubscribe);
  mosquitto_unsubscribe_callback_set(client, callbackUnsubscribe);
  mosquitto_message_callback_set(client, callbackMessage);
  // The wait between reconnects grows from 1 second up to 128 seconds.
  mosquitto_reconnect_delay_set(client, 1, 128, true);
  // Returns without waiting for the connection, so an absent broker does not hold up start-up; the
  // thread started next carries on the work.
  mosquitto_connect_async(client, cfg.broker.c_str(), port, kKeepAliveSeconds);
  mosquitto_loop_start(client);
  std::lock_guard<std::mutex> lock(mosqMutex);
  mosq = client;
}

// Can be called repeatedly, or before any init: without a client it returns at once. The pointer
// is taken out under the lock, so no sender can pick up a client that is about to be destroyed,
// and the lock is free again while the network thread winds down.
void MQTT::stop() {
  mosquitto* client = nullptr;
  {
    std::lock_guard<std::mutex> lock(mosqMutex);
    client = mosq;
    mosq = nullptr;
  }
  if (client == nullptr) return;
  mosquitto_disconnect(client);
  // Without force this waits for the network thread to finish, which needs the disconnect above to
  // come first.
  mosquitto_loop_stop(client, false);
  mosquitto_destroy(client);
  mosquitto_lib_cleanup();
}

// Runs on every connect, including reconnects: the client uses clean sessions, so the broker keeps
// no subscriptions from before. The counter is reset ahead of the first subscribe so that no
// acknowledgement is lost from the count.
void MQTT::callbackConnect(mosquitto* client, void*, int rc) {
  {
    std::lock_guard<std::mutex> lock(subscription_count_mutex);
    subscription_counter = 0;
    subscribed_topics = SUBSCRIBED_TOPICS;
  }
  for (const auto& topic : subscriptionTopics()) mosquitto_subscribe(client, nullptr, topic.c_str(), 0);
  debug::print("connect_callback: %d\n", rc);
}

void MQTT::callbackDisconnect(mosquitto* client, void*, int rc) {
  for (const auto& topic : subscriptionTopics()) mosquitto_unsubscribe(client, nullptr, topic.c_str());
  debug::print("disconnect_callback: %d\n", rc);
}

void MQTT::callbackSubscribe(mosquitto* client, void*, int mid, int, const int*) {
  std::lock_guard<std::mutex> lock(subscription_count_mutex);
  debug::print("subscribe_callback: %d\n", mid);
  if (subscription_counter >= subscribed_topics) return;  // clamped: one notice per connection
  // The acknowledgement that completes the count sends the notice, so the service reports itself
  // online once its topics are in place. It publishes through the client argument because mosq may
  // still be null: init stores it after the thread has started.
  if (++subscription_counter == subscribed_topics) {
    mosquitto_publish(client, nullptr, Topics::OSDP_EVENT_TOPIC.c_str(), static_cast<int>(std::strlen(kOnlineNotice)),
                      kOnlineNotice, 0, false);
  }
}

void MQTT::callbackUnsubscribe(mosquitto*, void*, int mid) { debug::print("unsubscribe_callback: %d\n", mid); }

// Runs on the mosquitto thread and leaves the routing to the event loop, so a slow handler does
// not hold up the connection.
void MQTT::callbackMessage(mosquitto*, void*, const mosquitto_message* message) {
  if (message == nullptr || message->payload == nullptr || message->payloadlen <= 0) return;
  // The payload has no terminating zero, so it is copied by its length.
  const std::string payload(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
  if (Config::getInstance().verbose) {
    long s, us;
    TimeSource::wallClock(s, us);
    debug::print("Received message: %ld.%06ld '%s' from topic '%s'\n", s, us, traceText(payload).c_str(),
                 message->topic);
  }
  json_object* obj = platform::parseWholeJsonc(payload.data(), payload.size());
  // Null, from text that did not parse, fails this test too, and json_object_put accepts it.
  if (!json_object_is_type(obj, json_type_object)) {
    json_object_put(obj);
    return;  // not a JSON object alone: dropped
  }
  // Queued before the eventfd is written, so that the woken thread finds the message.
  mqttMessageQueue.emplace_back(JsonPtr(obj));
  const uint64_t one = 1;
  if (write(_fd, &one, sizeof(one)) < 0) {
    // counter saturated: the loop is woken already
  }
}

void MQTT::checkMQTT() {
  uint64_t count = 0;
  // The read sets the count back to zero, so several messages can share one wake-up. It comes
  // before draining: a message queued later raises the count again.
  if (read(_fd, &count, sizeof(count)) < 0) {
    // another run has cleared it
  }
  // A message queued while the drainer leaves would wait for the next one; look again after
  // letting go of the lock so that it is routed now.
  do {
    std::unique_lock<std::mutex> lock(loopMutex, std::try_to_lock);
    // Leaving here strands nothing, since the thread holding the lock looks at the queue again
    // after releasing it.
    if (!lock.owns_lock()) return;  // another thread routes
    drainQueue();
  } while (!mqttMessageQueue.empty());
}

void MQTT::drainQueue() {
  for (;;) {
    bool empty = true;
    JsonPtr message = mqttMessageQueue.pop_front_timeout(empty, std::chrono::milliseconds(10));
    if (empty) return;
    try {
      routeMessage(std::move(message));
    } catch (const std::exception& e) {
      printCaught(__LINE__, __FILE__, e);  // bad input never ends the service
    } catch (...) {
      debug::print("routeMessage: unknown exception, message dropped\n");
    }
  }
}

// owned keeps the message alive until return; type, from, name and attributes all point into it.
void MQTT::routeMessage(JsonPtr owned) {
  json_object* message = owned.get();
  if (message == nullptr) return;
  const char* type = stringMember(message, "type");
  const char* from = stringMember(message, "from");
  if (type == nullptr || from == nullptr) return;
  const char* name = stringMember(message, "name");
  json_object* attributes = nullptr;
  json_object_object_get_ex(message, "attributes", &attributes);
  auto& cfg = Config::getInstance();

  // Tested before requests, so a type that contains both words is handled as an event.
  if (contains(type, EVENT)) {
    if (name != nullptr && Topics::CONFIGURATION_CHANGED == name) {
      if (attributes == nullptr) return;
      try {
        configChangeHandler(attributes);
      } catch (const std::exception& e) {
        printCaught(__LINE__, __FILE__, e);
      } catch (...) {
      }
      return;
    }
    if (pdEventHandler) pdEventHandler(message);
    return;
  }

  if (!contains(type, REQUEST)) return;
  Uuid cid{};
  // Without a valid correlation id no reply could be matched to the request, so it is dropped
  // without an answer.
  if (!parseUuid(stringMember(message, "correlationId"), cid)) return;
  const std::string requester = from;
  // Entered before any handler runs, so that every answer below finds its addressee. "error" is
  // the response name until a handler sets its own.
  processQueue.add(cid, requester, "error");

  if (cfg.osdpConfig.enabled) {
    // Read once, so both tests below see the same mode even if another thread changes it in
    // between.
    const SYSTEM_MODE mode = cfg.systemMode;
    if (mode == READER && pdEventHandler && pdEventHandler(message)) {
      // The peripheral handler reports only whether it took the request, so the ACK is sent from
      // here. If either handler declines, the request goes on to the general ones below.
      errorResponse(cid, IPC_OK, "ACK");
      return;
    }
    if (mode == CONTR && cpRequestHandler && cpRequestHandler(message)) return;  // its handler answers
  }

  if (contains(name, Topics::REQUEST_VERSION)) {
    requestVersion(cid, attributes, requester);
  } else if (name != nullptr && Topics::REQUEST_SYSTEM_MODE == name) {
    requestSystemMode(cid, attributes, requester);
  } else if (contains(name, Topics::REQUEST_UART)) {
    requestUart(cid, attributes, requester);
  } else if (name != nullptr && Topics::CONFIGURATION_CHANGED == name) {
    // Unlike the event form above, the request form reports the outcome: a baud rate of 4800 is
    // answered with IPC_INVALID_DATA and "Invalid baud rate".
    processQueue.setResponse(cid, Topics::CONFIGURATION_CHANGED);
    try {
      if (attributes != nullptr) configChangeHandler(attributes);
      errorResponse(cid, IPC_OK, "OK");
    } catch (const std::exception& e) {
      printCaught(__LINE__, __FILE__, e);
      errorResponse(cid, IPC_INVALID_DATA, e.what());
    } catch (...) {
      errorResponse(cid, IPC_INVALID_DATA, "Invalid Parameters");
    }
  } else {
    errorResponse(cid, IPC_UNKNOWN_COMMAND, "Unrecognised command");
  }
}

// Expects name and value in attributes and an osdp object inside value; if one is missing it
// returns without changing anything. The name is only tested for presence. Each setting is applied
// only if its member is given.
void MQTT::configChangeHandler(json_object* attributes) {
  json_object* value = nullptr;
  json_object* osdp = nullptr;
  if (!json_object_object_get_ex(attributes, "name", nullptr)) return;
  if (!json_object_object_get_ex(attributes, "value", &value)) return;
  if (!json_object_object_get_ex(value, "osdp", &osdp)) return;
  auto& cfg = Config::getInstance();

  json_object* member = nullptr;
  if (json_object_object_get_ex(osdp, "mode", &member)) {
    const char* text = json_object_get_string(member);
    const SYSTEM_MODE mode = Config::getSystemMode(text != nullptr ? text : "");
    if (mode != cfg.systemMode) {
      cfg.systemMode = mode;
      initialiseTopics();
    }
  }
  if (json_object_object_get_ex(osdp, "enabled", &member)) cfg.osdpConfig.enabled = json_object_get_boolean(member);
  if (json_object_object_get_ex(osdp, "address", &member)) {
    const uint8_t address = static_cast<uint8_t>(json_object_get_int64(member));
    cfg.osdpConfig.address = address;
    if (pdAddressSink) pdAddressSink(address);
  }
  if (json_object_object_get_ex(osdp, "baudRate", &member)) {
    const int64_t rate = json_object_get_int64(member);
    // Refused before it is stored, so the current rate stays in force.
    if (rate != 9600 && rate != 19200 && rate != 38400 && rate != 115200) throw std::runtime_error("Invalid baud rate");
    if (static_cast<uint32_t>(rate) != cfg.osdpConfig.baudRate) {
      cfg.osdpConfig.baudRate = static_cast<uint32_t>(rate);
      // setBaud is given no rate, so the config is updated first. The port's mutex is held while
      // the line speed changes.
      std::lock_guard<std::mutex> lock(OsdpUart::mutex);
      OsdpUart::setBaud();
    }
  }
}

void MQTT::requestVersion(const Uuid& cid, json_object*, const std::string&) {
  // The response name must be set before responseBaseMessage, which reads the entry and removes
  // it.
  processQueue.setResponse(cid, Topics::RESPONSE_VERSION);
  const auto& cfg = Config::getInstance();
  char text[100];
  // The minor version is padded to two digits, so 2 and 5 print as "2.05".
  std::snprintf(text, sizeof(text), "%u.%02u [Build: %s %s]", cfg.ver.appMajorVersion, cfg.ver.appMinorVersion,
                __DATE__, __TIME__);
  json_object *message, *attrs, *result;
  responseBaseMessage(message, attrs, result, cid);
  json_object_object_add(attrs, "version:", json_object_new_string(text));
  OsdpCodeToJsonResult(kOsdpSuccess, result);
  sendMessage(message, true);
}

// Serves as query and as command: without a mode member it just reports the current mode, and with
// one it sets the mode first.
void MQTT::requestSystemMode(const Uuid& cid, json_object* attributes, const std::string&) {
  processQueue.setResponse(cid, Topics::RESPONSE_SYSTEM_MODE);
  auto& cfg = Config::getInstance();
  json_object* member = nullptr;
  if (attributes != nullptr && json_object_object_get_ex(attributes, "mode", &member)) {
    const uint8_t mode = static_cast<uint8_t>(json_object_get_int64(member));
    // The control-panel role comes only from a configuration change.
    if (mode > READER) {
      errorResponse(cid, IPC_INVALID_DATA, "Invalid range");
      return;
    }
    cfg.systemMode = static_cast<SYSTEM_MODE>(mode);
    initialiseTopics();
  }
  json_object *message, *attrs, *result;
  responseBaseMessage(message, attrs, result, cid);
  json_object_object_add(attrs, "mode", json_object_new_int(static_cast<int>(cfg.systemMode.load())));
  OsdpCodeToJsonResult(kOsdpSuccess, result);
  sendMessage(message, true);
}

void MQTT::requestUart(const Uuid& cid, json_object*, const std::string&) {
  processQueue.setResponse(cid, Topics::RESPONSE_UART);
  json_object *message, *attrs, *result;
  responseBaseMessage(message, attrs, result, cid);
  json_object_object_add(attrs, "port", json_object_new_string(OsdpUart::portPath().c_str()));
  OsdpCodeToJsonResult(kOsdpSuccess, result);
  sendMessage(message, true);
}

// Builds the frame shared by all responses. The caller owns message alone: attributes and result
// belong to it once added, so they may be filled in but not released.
void MQTT::responseBaseMessage(json_object*& message, json_object*& attributes, json_object*& result,
                               const Uuid& correlationId) {
  message = json_object_new_object();
  json_object_object_add(message, "deviceID", json_object_new_string(Config::getInstance().macText().c_str()));
  json_object_object_add(message, "correlationId", json_object_new_string(uuidText(correlationId).c_str()));
  json_object_object_add(message, "from", json_object_new_string(Topics::OSDP_RESPONSE_TOPIC.c_str()));
  json_object_object_add(message, "type", json_object_new_string(RESPONSE.c_str()));
  std::string to, name;
  // The entry is used up here. A second response for the same id gets no "to" member and is
  // dropped by sendMessage.
  if (processQueue.find(correlationId, to, name)) {
    json_object_object_add(message, "to", json_object_new_string(to.c_str()));
    json_object_object_add(message, "name", json_object_new_string(name.c_str()));
    processQueue.remove(correlationId);
  }
  attributes = json_object_new_object();
  json_object_object_add(message, "attributes", attributes);
  result = json_object_new_object();
  json_object_object_add(message, "result", result);
}

void MQTT::responseBaseMessage(json_object*& message, json_object*& result, const Uuid& correlationId) {
  json_object* attributes = nullptr;
  responseBaseMessage(message, attributes, result, correlationId);
}

// Takes its text and IPC code directly, without the result table, and therefore also serves for
// plain confirmations such as "ACK" and "OK".
void MQTT::errorResponse(const Uuid& correlationId, int ipcCode, const std::string& text) {
  json_object *message, *result;
  responseBaseMessage(message, result, correlationId);
  json_object_object_add(result, "value", json_object_new_string(text.c_str()));
  json_object_object_add(result, "valueCode", json_object_new_int(ipcCode));
  sendMessage(message, true);
}

void MQTT::publishResponse(const Uuid& correlationId, unsigned osdpCode) {
  json_object *message, *result;
  responseBaseMessage(message, result, correlationId);
  OsdpCodeToJsonResult(osdpCode, result);
  sendMessage(message, true);
}

void MQTT::publishResponse(const Uuid& correlationId, unsigned osdpCode, const std::vector<uint8_t>& data) {
  json_object *message, *attrs, *result;
  responseBaseMessage(message, attrs, result, correlationId);
  // The length is passed along because the data may contain zero bytes, which would otherwise end
  // the string.
  json_object_object_add(attrs, "Data",
                         json_object_new_string_len(reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size())));
  OsdpCodeToJsonResult(osdpCode, result);
  sendMessage(message, true);
}

// Code 4 gives "Busy" with IPC_OK. A code without a table entry, such as 16, gives an empty text
// with IPC_FAILED.
void MQTT::OsdpCodeToJsonResult(unsigned osdpCode, json_object* result) {
  if (result == nullptr) return;
  std::string text;
  TranslateOsdpResulToText(osdpCode, text);
  json_object_object_add(result, "value", json_object_new_string(text.c_str()));
  json_object_object_add(result, "valueCode", json_object_new_int(TranslateOsdpResulToIpcResult(osdpCode)));
}

// An unknown code leaves text as the caller set it.
void MQTT::TranslateOsdpResulToText(unsigned osdpCode, std::string& text) {
  auto it = resultTable().find(osdpCode);
  if (it != resultTable().end()) text = it->second.text;
}

int MQTT::TranslateOsdpResulToIpcResult(unsigned osdpCode) {
  auto it = resultTable().find(osdpCode);
  return it == resultTable().end() ? IPC_FAILED : it->second.ipc;
}

// The topic is read from the message's own "to" member. With release set, the caller's reference
// is given up whether or not the message was sent, so the object must not be used afterwards.
int MQTT::sendMessage(json_object* message, bool release) {
  const char* to = stringMember(message, "to");
  if (to == nullptr || *to == '\0') {
    debug::print("Reply dropped: no pending request for correlation id %s\n",
                 stringMember(message, "correlationId") ? stringMember(message, "correlationId") : "?");
  } else {
    sendMessage(std::string(to), std::string(json_object_to_json_string(message)));
  }
  if (release) json_object_put(message);
  return 0;
}

int MQTT::sendMessage(const std::string& topic, const std::string& payload) {
  {
    // Held across the publish, so stop cannot take the client away and destroy it midway.
    std::lock_guard<std::mutex> lock(mosqMutex);
    if (mosq != nullptr) {
      mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
    }
  }
  if (Config::getInstance().verbose) {
    long s, us;
    TimeSource::wallClock(s, us);
    // The broker gets the full payload; only the trace is masked.
    debug::print("Sent message: %ld.%06ld '%s' for topic '%s'\n", s, us, traceText(payload).c_str(), topic.c_str());
  }
  return 0;
}

void MQTT::publishLpcInputEvent(DigitalInput input) {
  EventMessage event(Topics::LPC_EVENT_TOPIC, Topics::LPC_INPUT_EVENT);
  event.addInt("inputNo", input.getNumber());
  event.addString("input", input.Name());
  event.addInt("code", input.getCode());
  event.addString("description", input.CodeString());
  // The object made by toJson is handed over here and released by sendMessage.
  sendMessage(event.toJson(), true);
}

// state is 1 for a failed supply and 0 for a normal one, as LPC::CheckTransactions passes it.
void MQTT::publishLpcPsuEvent(int state) {
  EventMessage event(Topics::LPC_EVENT_TOPIC, Topics::LPC_PSU_EVENT);
  event.addInt("state", state);
  sendMessage(event.toJson(), true);
}
