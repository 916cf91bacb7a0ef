/*
 * Connects the service to its MQTT broker and turns JSON messages into handler calls and replies.
 * Callbacks on the library's network thread parse payloads and push them into two rings; checkMqtt
 * takes requests and events from one, and getResponse takes replies from the other. For each
 * message extractFixed fills a shared envelope context, from which createFixedResponse addresses
 * the answer, so one request is handled at a time. initialiseMqtt must run first, as it creates
 * the client, and checkMqtt must be called repeatedly, since it also retries a failed first
 * connect.
 */
#include "mqtt_link.h"

#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cstdio>

#include "xmSnmp.h"
#include "events.h"
#include "reader_commands.h"
#include "reader_poll.h"
#include "reader_settings.h"
#include "reader_state.h"
#include "reader_config.h"
#include "request_handlers.h"
#include "secureSession.h"
#include "settings.h"
#include "timers.h"
#include "platform/shallow_json.h"

namespace tarsel {

// Both rings are filled by onMqttPayload on the network thread and drained elsewhere, so handlers
// do not run inside a library callback.
MessageRing<MAX_MQTT_QUE_SIZE> mqttPointerQue;
MessageRing<MAX_MQTT_RESPONSE_QUE_SIZE> mqttResponseQue;
// Context of the message in hand, overwritten by the next one that passes extractFixed. A reply
// must be built before that happens.
std::string topicFrom;
std::string topicTo;
std::string lastCorrelationId;
std::string typePayload;
std::string nameStr;
Json lastRespObj;
// While true, checkMqtt takes nothing from the queue, which keeps lastRespObj and the envelope
// context intact for the late answer.
bool pendingRciResponse = false;

namespace {

// Levels of nesting a message may have: the deepest of ours has five.
constexpr std::size_t kMaxMessageDepth = 16;

mosquitto* g_mosq = nullptr;
// The library retries a connection it once had, but not a first connect that failed at
// once (no broker listening yet): that one is retried from the main loop, with the same
// 1 s to 128 s back-off.
bool g_firstConnectPending = false;
int g_retryDelayS = 1;
int64_t g_nextRetryMs = 0;
// Atomic because the callbacks write it on the network thread while other code reads it.
std::atomic<bool> g_subscribed{false};
const char* const kSubscriptions[] = {"tarsel/request", "tarsel/response", "dovane/event", "brevane/event"};

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The pointer refers into obj and is valid only while obj lives unchanged; null covers both a
// missing member and one of another type.
const std::string* stringMember(const Json& obj, const char* key) {
  const Json* m = member(obj, key);
  return (m != nullptr && m->is_string()) ? m->get_ptr<const std::string*>() : nullptr;
}
// Unsigned values above INT64_MAX are refused, since the cast would turn them negative. Fractions
// are refused too, and out is untouched on failure.
bool intMember(const Json& obj, const char* key, int64_t& out) {
  const Json* m = member(obj, key);
  if (m == nullptr || !m->is_number_integer()) return false;
  if (m->is_number_unsigned()) {
    const uint64_t u = m->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
  } else {
    out = m->get<int64_t>();
  }
  return true;
}

// The replace handler substitutes invalid UTF-8 where the default would throw. Such bytes can
// arise here, for example when bounded cuts an id in the middle of a character.
std::string dumpJson(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Subscribing on each connect is needed because the client asks for a clean session, so the broker
// does not keep subscriptions across a reconnect.
void onConnect(mosquitto* mosq, void*, int) {
  for (const char* t : kSubscriptions) mosquitto_subscribe(mosq, nullptr, t, 0);
}
void onDisconnect(mosquitto* mosq, void*, int) {
  g_subscribed = false;
  for (const char* t : kSubscriptions) mosquitto_unsubscribe(mosq, nullptr, t);
}
void onSubscribe(mosquitto*, void*, int, int, const int*) { g_subscribed = true; }
void onUnsubscribe(mosquitto*, void*, int) {}
void onMessage(mosquitto*, void*, const mosquitto_message* msg) {
  if (msg == nullptr || msg->payload == nullptr || msg->payloadlen <= 0) return;
  onMqttPayload(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
}

// Bounded copy of an envelope text into the context.
std::string bounded(const std::string& text, size_t max) { return text.size() <= max ? text : text.substr(0, max); }

// Wiegand hold from the controller emulation: stop, resume, or stop after the next card.
void wieganHoldEvent(int64_t state, int64_t mode) {
  // State 0 clears both flags and resumes scanning. Any other state sets inhibitReader: with mode
  // 0 the field is turned off at once, otherwise no command is sent and inhibitWaitTrans is set as
  // well.
  if (state == 0) {
    inhibitReader = 0;
    inhibitWaitTrans = 0;
    sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, SCAN_FIELD_FOR_CARD, "");
  } else if (mode == 0) {
    sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, TURN_OFF_RF_FIELD, "");
    inhibitReader = 1;
    inhibitWaitTrans = 0;
  } else {
    inhibitReader = 1;
    inhibitWaitTrans = 1;
  }
}

// Both slots are reset first, so an array of one name leaves the second at MODE_NOT_USED. Anything
// but an array of one or two entries is taken as a single mode, and a value that is not a string
// gives ONE_TO_ONE_TEMPLATE_ON_CARD.
void applyReaderModes(const Json& modeName) {
  tarselMode[0] = MODE_NOT_USED;
  tarselMode[1] = MODE_NOT_USED;
  auto modeOf = [](const Json& v) { return v.is_string() ? getReaderMode(v.get<std::string>()) : ONE_TO_ONE_TEMPLATE_ON_CARD; };
  if (modeName.is_array() && !modeName.empty() && modeName.size() <= 2) {
    for (size_t i = 0; i < modeName.size(); ++i) tarselMode[i] = modeOf(modeName[i]);
  } else {
    tarselMode[0] = modeOf(modeName);
  }
}

// Each member is optional and handled on its own; one that is absent or of the wrong type leaves
// its setting as it was.
void applyReaderSettings(const Json& value) {
  if (const std::string* colour = stringMember(value, "ledIdleColour")) {
    defaultLedIdleColour = getColour(*colour);
    char parm[8];
    std::snprintf(parm, sizeof parm, "%02X", static_cast<unsigned>(defaultLedIdleColour));
    sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, SET_LED_COLOUR, parm);
  }
  if (const Json* apb = member(value, "antiPassback")) {
    // The stored flag is `enabled`; `enable` is still read from older senders.
    bool enabled = false;
    // `enable` is looked at only when `enabled` is missing or not a boolean, so `enabled` wins
    // when both are sent.
    const bool have = boolMember(*apb, "enabled", enabled) || boolMember(*apb, "enable", enabled);
    int64_t delay = 0;
    // Disabling is stored as a delay of 0. When enabled, the delay is divided by ten, so 5000
    // becomes 500; a missing, negative or too large delay keeps the previous value.
    if (have && !enabled) antiPassbackDelay = 0;
    else if (have && intMember(*apb, "delay", delay) && delay >= 0 && delay / 10 <= INT32_MAX)
      antiPassbackDelay = static_cast<int>(delay / 10);
  }
  if (const std::string* site = stringMember(value, "siteCode")) sitecodeStr = bounded(*site, SITE_CODE_MAX);
  if (const Json* enforce = member(value, "enforceDravoPacs")) {
    bool on = false;
    if (boolMember(*enforce, "enabled", on)) enforceDravoPacs = on ? 1 : 0;
  }
}

void applySystemConfiguration(const Json& value) {
  bool flag = false;
  if (boolMember(value, "autonomousModeEnabled", flag)) {
    switchAutonomousMode(flag);
    autonomousModeOn = flag ? 1 : 0;
  }
  if (const Json* av = member(value, "av")) applyReaderSetting(AV_SETTINGS, *av);
  if (const Json* cards = member(value, "cards")) applyReaderSetting(IGNORE_CARDS_LIST, *cards);
  if (const Json* ble = member(value, "ble")) {
    bool tapIn = false, pivot = false;
    // Flags that are absent stay false, so a "ble" object with neither one turns enableBle off.
    // The value is set before readBleConfig is called.
    boolMember(*ble, "tapInEnabled", tapIn);
    boolMember(*ble, "pivotPassEnabled", pivot);
    enableBle = (tapIn || pivot) ? 1 : 0;
    readBleConfig();
  }
}

}  // namespace

// Accepts any JSON value and returns null for one that is not an object, so callers can chain
// lookups without checking types. The pointer refers into obj.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool boolMember(const Json& obj, const char* key, bool& out) {
  const Json* m = member(obj, key);
  if (m == nullptr || !m->is_boolean()) return false;
  out = m->get<bool>();
  return true;
}

void startNetworkThread();
void retryFirstConnect();

// The buffer holds the 36 characters of a UUID text and its terminating zero.
std::string newCorrelationId() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// Runs on the network thread. Messages that are malformed, not objects, or without a string type
// are dropped silently, so their sender gets no error reply.
void onMqttPayload(const char* payload, size_t length) {
  // Messages are copied and printed later, which recurses over their nesting: one nested
  // deeper than any message of ours is dropped here, as malformed ones are.
  std::string tooDeep;
  Json message = platform::parseShallow(payload, payload + length, kMaxMessageDepth, &tooDeep);
  if (message.is_discarded() || !message.is_object() || !tooDeep.empty()) return;
  const std::string* type = stringMember(message, "type");
  if (type == nullptr) return;
  // The type is matched by substring and this test comes first, so a type containing both
  // "request" and "response" goes to the request ring.
  if (contains(*type, "request") || contains(*type, "event")) mqttPointerQue.push(std::move(message));
  else if (contains(*type, "response")) mqttResponseQue.push(std::move(message));
}

// The callbacks are set before connecting so that the first connect already finds onConnect. If no
// client can be created, g_mosq stays null and sendMessageMqtt discards what it is given.
void initialiseMqtt() {
  mosquitto_lib_init();
  mqttPointerQue.clear();
  mqttResponseQue.clear();
  char id[24];
  std::snprintf(id, sizeof id, "TARSEL_%d", static_cast<int>(getpid()));
  g_mosq = mosquitto_new(id, true, nullptr);
  if (g_mosq == nullptr) return;
  mosquitto_connect_callback_set(g_mosq, onConnect);
  mosquitto_disconnect_callback_set(g_mosq, onDisconnect);
  mosquitto_subscribe_callback_set(g_mosq, onSubscribe);
  mosquitto_unsubscribe_callback_set(g_mosq, onUnsubscribe);
  mosquitto_message_callback_set(g_mosq, onMessage);
  mosquitto_reconnect_delay_set(g_mosq, 1, 128, true);
  if (mosquitto_connect_async(g_mosq, settings::brokerHost().c_str(), settings::brokerPort(), 30) != MOSQ_ERR_SUCCESS) {
    // The network thread is not started on this path; retryFirstConnect starts it once a connect
    // attempt is accepted.
    g_firstConnectPending = true;
    g_nextRetryMs = clockMs() + 1000 * static_cast<int64_t>(g_retryDelayS);
    return;
  }
  startNetworkThread();
}

// Called on each checkMqtt pass, so it returns at once unless a retry is both pending and due.
void retryFirstConnect() {
  if (!g_firstConnectPending || clockMs() < g_nextRetryMs) return;
  if (mosquitto_connect_async(g_mosq, settings::brokerHost().c_str(), settings::brokerPort(), 30) == MOSQ_ERR_SUCCESS) {
    g_firstConnectPending = false;
    startNetworkThread();
    return;
  }
  // The wait doubles after each failure, 1, 2, 4 and so on up to 64 and 128 s, and then stays at
  // 128.
  g_retryDelayS = g_retryDelayS * 2 > 128 ? 128 : g_retryDelayS * 2;
  g_nextRetryMs = clockMs() + 1000 * static_cast<int64_t>(g_retryDelayS);
}

void startNetworkThread() {
  // The tick's signal is for the main loop's waits; the network thread keeps its
  // system calls uninterrupted.
  sigset_t alarm, previous;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  // A new thread inherits the signal mask of its creator, so SIGALRM is blocked just around the
  // start and the caller's own mask is restored afterwards.
  pthread_sigmask(SIG_BLOCK, &alarm, &previous);
  mosquitto_loop_start(g_mosq);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool mqttSubscribedForTest() { return g_subscribed.load(); }

// All four members are checked before any global is written, so a rejected message leaves the
// previous context whole.
bool extractFixed(const Json& message) {
  const std::string* id = stringMember(message, "correlationId");
  const std::string* from = stringMember(message, "from");
  const std::string* to = stringMember(message, "to");
  const std::string* type = stringMember(message, "type");
  if (id == nullptr || from == nullptr || to == nullptr || type == nullptr) return false;
  topicFrom = *from;
  topicTo = *to;
  lastCorrelationId = bounded(*id, CORRELATION_ID_MAX);
  typePayload = bounded(*type, TYPE_PAYLOAD_MAX);
  return true;
}

// Handles at most one message per call. The order of events and requests is kept, as both wait in
// the same ring.
void checkMqtt() {
  retryFirstConnect();
  if (pendingRciResponse || mqttPointerQue.empty()) return;
  const Json& message = mqttPointerQue.front();
  if (extractFixed(message) && typePayload != "response") {
    if (contains(typePayload, "event")) processEvent(message);
    else if (contains(typePayload, "request")) processRequest(message);
  }
  // Released only after handling, because message refers to the ring's front entry. Messages that
  // were rejected are released too, so they cannot block the queue.
  mqttPointerQue.release();
}

// Swaps from and to so that the reply goes back to the sender. The result starts at 0, which is
// what the requester sees unless a handler changes it.
Json createFixedResponse() {
  Json r;
  r["correlationId"] = lastCorrelationId;
  r["from"] = topicTo;
  r["to"] = topicFrom;
  r["type"] = "response";
  r["response"] = Json{{"name", nameStr}, {"params", Json::array()}, {"result", Json::array()}, {"return", Json{{"result", 0}}}};
  return r;
}

Json createFixedEvent() {
  Json e;
  e["correlationId"] = newCorrelationId();
  e["from"] = "tarsel";
  e["to"] = "event";
  e["type"] = "event";
  e["event"] = Json::object();
  return e;
}

Json createFixedRequest(const std::string& from, const std::string& to) {
  Json r;
  r["correlationId"] = newCorrelationId();
  r["from"] = from;
  r["to"] = to;
  r["type"] = "request";
  return r;
}

// Answers only when name, params and options are all present; otherwise it returns without a
// reply. A complete request with an unknown name is answered with RESULT_UNKNOWN_REQUEST.
void processRequest(const Json& message) {
  pendingRciResponse = false;
  const Json* request = member(message, "request");
  if (request == nullptr) return;
  const std::string* name = stringMember(*request, "name");
  const Json* params = member(*request, "params");
  const Json* options = member(*request, "options");
  if (name == nullptr || params == nullptr || options == nullptr) return;
  nameStr = *name;
  lastRespObj = createFixedResponse();
  Json& response = lastRespObj["response"];
  const RequestEntry* entry = findRequestHandler(nameStr);
  if (entry == nullptr || entry->handler == nullptr) {
    response["return"]["result"] = RESULT_UNKNOWN_REQUEST;
  } else {
    // The table entry decides whether the handler writes to the "result" array or the "return"
    // object. Both refer into lastRespObj, so whatever the handler writes is already part of the
    // reply.
    entry->handler(*params, entry->target == HandlerTarget::ResultArray ? response["result"] : response["return"]);
  }
  // A nonzero enrolTagTimer after the handler means that the answer is not ready, so lastRespObj
  // is kept instead of being sent and cleared.
  if (enrolTagTimer != 0) {
    // The credential wait answers later, from the poll loop.
    pendingRciResponse = true;
    return;
  }
  sendMessageJson(lastRespObj, 0, 0);
  lastRespObj = Json();
}

// A message with an "event" member is treated as an event only, even if it is not recognised;
// "attributes" is read just when "event" is absent. In that case the section name selects which
// settings are applied.
void processEvent(const Json& message) {
  if (const Json* event = member(message, "event")) {
    const std::string* description = stringMember(*event, "description");
    int64_t state = 0, mode = 0;
    if (description != nullptr && contains(*description, "WIEGAND_HOLD_INPUT") && intMember(*event, "state", state) &&
        intMember(*event, "mode", mode))
      wieganHoldEvent(state, mode);
    return;
  }
  const Json* attributes = member(message, "attributes");
  if (attributes == nullptr) return;
  const std::string* section = stringMember(*attributes, "name");
  const Json* value = member(*attributes, "value");
  if (section == nullptr || value == nullptr) return;
  if (contains(*section, "READER_MODE_AUTHENTICATION")) {
    if (const Json* modeName = member(*value, "modeName")) applyReaderModes(*modeName);
  } else if (contains(*section, "READER_SETTINGS")) {
    applyReaderSettings(*value);
  } else if (contains(*section, "SYSTEM_CONFIGURATION")) {
    applySystemConfiguration(*value);
  }
}

// The limit counts a terminating character, so the longest text sent has limit - 1 characters. A
// longer one is dropped whole, since cut JSON could not be parsed.
bool publishBounded(const std::string& topic, const Json& message, size_t limit) {
  const std::string text = dumpJson(message);
  if (text.size() + 1 > limit) {
    std::fprintf(stderr, "tarsel: message for %s of %zu characters exceeds its %zu-character buffer; not sent\n",
                 topic.c_str(), text.size(), limit);
    return false;
  }
  sendMessageMqtt(topic, text);
  return true;
}

// The destination topic is the message's own "to" member; without one nothing is sent. The result
// is 0 in either case, so it does not tell the caller whether the message went out.
int sendMessageJson(const Json& message, int, int) {
  const std::string* to = stringMember(message, "to");
  if (to != nullptr) publishBounded(*to, message, RESPONSE_OUT_BUF_LEN);
  return 0;
}

// Publishes with QoS 0 and without the retain flag, so there is no delivery confirmation and later
// subscribers do not receive the message.
int sendMessageMqtt(const std::string& topic, const std::string& text) {
  if (g_mosq != nullptr)
    mosquitto_publish(g_mosq, nullptr, topic.c_str(), static_cast<int>(text.size()), text.data(), 0, false);
  return 0;
}

void publishEvent(const Json& eventMembers) {
  Json e = createFixedEvent();
  e["event"] = eventMembers;
  publishBounded("tarsel/event", e, JSON_OUT_BUF_LEN);
}

// Blocks the caller until the reply with the request's correlationId arrives, returning 1, or the
// time runs out, returning 0. A tick counts as 10 ms, so 100 ticks give a clock limit of 1100 ms
// including the 100 ms margin. timersPump runs on each turn of the wait.
int getResponse(const Json& request, uint32_t ticks) {
  const std::string* wanted = stringMember(request, "correlationId");
  mqttResponseTimer = ticks;
  // The countdown ends the wait; the clock bounds it should no tick be running.
  const int64_t limitMs = clockMs() + 10 * static_cast<int64_t>(ticks) + 100;
  while (mqttResponseTimer != 0 && clockMs() < limitMs) {
    timersPump();
    if (mqttResponseQue.empty()) continue;
    // On a match the reply stays at the front of the ring, so the caller can read it there and has
    // to release it. Replies that do not match are discarded.
    const std::string* id = stringMember(mqttResponseQue.front(), "correlationId");
    // Exact, non-empty equality: an empty or partial id answers nothing.
    if (wanted != nullptr && id != nullptr && !id->empty() && *id == *wanted) return 1;
    mqttResponseQue.release();
    mqttResponseTimer.fetch_add(1);
  }
  return 0;
}

void postOnlineEvent() { publishEvent(Json{{"application", "tarsel"}, {"status", "ONLINE"}}); }
void postReaderFoundEvent() { publishEvent(Json{{"status", "READER_FOUND"}}); }
void postReaderLostEvent() { publishEvent(Json{{"application", "tarsel"}, {"status", "READER_LOST"}}); }

// Any code from 0 up is reported as OK and negative codes as ERROR; the reason text is included in
// both cases.
void postSecureSessionStatus(int code) {
  publishEvent(Json{{"description", "SECURE_SESSION"},
                    {"status", code >= 0 ? "OK" : "ERROR"},
                    {"reason", SecureSession_StatusEnumToString(code)}});
}

}  // namespace tarsel
