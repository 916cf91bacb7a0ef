/*
 * Connects the unit to the MQTT broker and turns broker messages into events. The client's network
 * thread hands each message to mqttIntake, which passes text for the unit's own topic to the host
 * link and parses the rest into a ring. The main loop takes one message per checkMqtt call and
 * runs it through the rules, which raise event codes or store settings. Outgoing text goes to a
 * publisher function if one is set, otherwise to the client.
 */
#include "brevane/xmMqtt.h"

#include <json-c/json.h>
#include <mosquitto.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "brevane/bytes.h"
#include "brevane/xmAux.h"
#include "brevane/xmComms.h"
#include "brevane/xmTables.h"
#include "brevane/xmTrans.h"
#include "platform/fixed_paths.h"
#include "platform/whole_jsonc.h"

namespace brevane {

std::string topicTo;
std::string topicFrom;
std::string topicFromStatus;

namespace {
constexpr int kKeepAliveS = 30;
constexpr unsigned kReconnectMinS = 1;
constexpr unsigned kReconnectMaxS = 128;
constexpr uint8_t kBrokerCredential = 15;  // credential code of broker events
constexpr int kDataText = 64;

const char* const kSubscriptions[] = {"tarsel/event",     "dovane/event",     "pellam/event",
                                      "tarsel/request",   "brevane/request", "brevane/response",
                                      "gpio/event",       "lpc/event"};

std::mutex gPublisherMutex;
MqttPublisher gPublisher;

// publish uses gClient under this lock too, so the client cannot be destroyed in the middle of a
// call.
std::mutex gClientMutex;  // creation and destruction of the client
mosquitto* gClient = nullptr;
std::atomic<bool> gSubscribed{false};  // connected
std::atomic<int> gSubAcks{0};
std::string gTopicTo;  // the network thread's copy, fixed while the client runs

// Ring with one writer and one reader. The indexes hand slots over without a lock, and one slot
// stays empty so that a full ring differs from an empty one.
json_object* gQueue[kMqttSlots] = {nullptr};
std::atomic<int> gHead{0};  // written by the network thread only
std::atomic<int> gTail{0};  // written by the main loop only

// ---- members of a parsed message; a member of another type is absent ----
json_object* member(json_object* o, const char* name) {
  json_object* v = nullptr;
  if (!o || !json_object_is_type(o, json_type_object)) return nullptr;
  // The pointer is borrowed from the message and is valid only until checkMqtt releases it. A JSON
  // null comes back as a null pointer and so counts as absent.
  return json_object_object_get_ex(o, name, &v) ? v : nullptr;
}
json_object* objectMember(json_object* o, const char* name) {
  json_object* v = member(o, name);
  return v && json_object_is_type(v, json_type_object) ? v : nullptr;
}
const char* stringMember(json_object* o, const char* name) {
  json_object* v = member(o, name);
  return v && json_object_is_type(v, json_type_string) ? json_object_get_string(v) : nullptr;
}
bool contains(json_object* o, const char* name, const char* text) {
  const char* s = stringMember(o, name);
  // This is a substring test, so longer text around the word still matches.
  return s && std::strstr(s, text) != nullptr;
}
bool intMember(json_object* o, const char* name, int64_t* out) {
  json_object* v = member(o, name);
  if (!v || !json_object_is_type(v, json_type_int)) return false;
  *out = json_object_get_int64(v);
  return true;
}
bool boolMember(json_object* o, const char* name, bool* out) {
  json_object* v = member(o, name);
  if (!v || !json_object_is_type(v, json_type_boolean)) return false;
  *out = json_object_get_boolean(v) != 0;
  return true;
}
bool isTrue(json_object* o, const char* name) {
  bool b = false;
  return boolMember(o, name, &b) && b;
}

// ---- raising ----
struct Intake {
  // The record starts zeroed, so a rule that sets no bits or data raises its event with those
  // fields at 0. The bit count sits at offset 48 and the text at 50.
  uint8_t info[kInfoSize] = {0};
  Intake() { info[1] = kBrokerCredential; }
  // An out-of-range count becomes 0 instead of being cut to 16 bits, where 65537 would turn into
  // 1.
  void bits(int64_t n) { wr16(info + 48, n >= 0 && n <= 0xFFFF ? static_cast<uint16_t>(n) : 0); }
  // The data text: at most 64 printable characters; a control character ends it
  // so that no line break reaches a reply frame.
  void data(const char* text) {
    // Cleared first because a rule may call this twice, and a shorter second text must not keep
    // the tail of the first.
    std::memset(info + 50, 0, kDataText);
    for (int i = 0; text && i < kDataText && text[i] != 0; ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c > 0x7E) break;
      info[50 + i] = c;
    }
  }
  void raise(uint16_t code) { raiseEvent(0, code, 1, info); }
};

bool readerRole() { return !controllerRole(); }

// Rule 1: a fingerprint identification event.
void ruleIdentification(json_object* E) {
  const char* status = stringMember(E, "status");
  const char* data = stringMember(E, "pacsData");
  int64_t bits = 0;
  if (!status || !data || !intMember(E, "pacsBits", &bits) || bits == 0 || !readerRole()) return;
  Intake in;
  in.bits(bits);
  in.data(data);
  if (std::strstr(status, "STATUS_ID_USER_FOUND")) {
    in.raise(910);
  } else if (std::strstr(status, "STATUS_ID_USER_NOT_FOUND")) {
    // When no user is identified, the reported credential is replaced by a fixed 10-bit
    // placeholder.
    in.bits(10);
    in.data("FFFFFF");
    in.raise(911);
  } else if (std::strstr(status, "STATUS_ID_MATCH")) {
    in.raise(908);
  } else if (std::strstr(status, "STATUS_ID_NO_MATCH")) {
    in.bits(10);
    in.data("FFFFFF");
    in.raise(909);
  } else if (std::strstr(status, "NO_TEMPLATE")) {
    in.raise(913);
  } else {
    // A status that matches none of the above still raises an event, with code 0.
    in.raise(0);
  }
}

// Rule 2: a card read of the card-reader service.
void ruleCardRead(json_object* E) {
  const char* data = stringMember(E, "rawPacsData");
  int64_t bits = 0;
  if (!contains(E, "description", "CARD_DETECTED_IN_FIELD") || !data || !intMember(E, "rawBits", &bits) ||
      bits == 0 || !readerRole())
    return;
  Intake in;
  in.bits(bits);
  in.data(data);
  in.raise(906);
}

// Rule 3: the relay of the input service.
void ruleRelay(json_object* E) {
  // The value only has to be present. Anything but a string containing ON, even a number, counts
  // as off.
  if (!member(E, "name") || !member(E, "value") || !member(E, "subType") || !contains(E, "name", "relay_1"))
    return;
  Intake in;
  in.raise(contains(E, "value", "ON") ? 914 : 915);
}

// Rules 4 and 5: the device server's access and status events.
void ruleAccessOrStatus(json_object* M, json_object* E) {
  bool grant = false;
  if (contains(M, "subSystem", "ACCESS_CONTROL")) {
    // Without a boolean grant there is no decision to report, so the message is dropped.
    if (!boolMember(E, "grant", &grant)) return;
    Intake in;
    if (json_object* cred = objectMember(E, "credential")) {
      int64_t bits = 0;
      if (intMember(cred, "pacsBits", &bits)) in.bits(bits);
      if (const char* data = stringMember(cred, "pacsData")) in.data(data);
    }
    json_object* reason = objectMember(E, "reason");
    if (grant) {
      // A missing reason object is harmless here: isTrue gives false for it and the plain grant
      // code 1 is raised.
      in.raise(isTrue(reason, "duress") ? 11 : 1);
      return;
    }
    bool found = false;
    // A denial that does not say whether the credential was found raises nothing.
    if (!boolMember(reason, "credentialFound", &found)) return;
    if (!found) {
      in.raise(38);
      return;
    }
    // Starts as true so that a missing member is not taken for a missing profile. A missing
    // profile is reported ahead of a lockdown.
    bool profile = true;
    if (boolMember(reason, "accessProfileFound", &profile) && !profile)
      in.raise(15);
    else if (isTrue(reason, "lockdown"))
      in.raise(40);
    return;
  }
  if (!contains(M, "subSystem", "STATUS")) return;
  bool v = false;
  Intake in;
  // The first boolean present decides. A message with lockdown false raises 753 and its door
  // members are not looked at. The end of a forced door and of a held door share code 174.
  if (boolMember(E, "lockdown", &v))
    in.raise(v ? 752 : 753);
  else if (boolMember(E, "doorForced", &v))
    in.raise(v ? 190 : 174);
  else if (boolMember(E, "doorHeld", &v))
    in.raise(v ? 158 : 174);
}

// Rule 6: the coprocessor's inputs. The door sensor ("DOS") is supervised:
// pattern (code & 1) + 2 * ((code >> 4) & 1) over its four codes 0 open
// circuit, 1 closed, 16 open, 17 closed circuit.
void ruleCoprocessorInput(json_object* M) {
  if (!contains(M, "name", "LPC_INPUT_STATUS")) return;
  json_object* a = objectMember(M, "attributes");
  int64_t n = 0, code = 0;
  if (!intMember(a, "inputNo", &n) || !intMember(a, "code", &code)) return;
  // The limit keeps the sums below within 16 bits and each code within 256 values of its base.
  if (n < 0 || n > 255) return;
  const uint16_t input = static_cast<uint16_t>(n);
  Intake in;
  if (contains(a, "input", "DOS")) {
    // The input number is added to a base for each circuit state: input 3 with code 16 raises 221
    // + 3 = 224. Other codes raise nothing.
    switch (code) {
      case 1: in.raise(static_cast<uint16_t>(753 + input)); break;
      case 16: in.raise(static_cast<uint16_t>(221 + input)); break;
      case 0: in.raise(static_cast<uint16_t>(679 + input)); break;
      case 17: in.raise(static_cast<uint16_t>(695 + input)); break;
      default: break;
    }
    return;
  }
  // Other inputs have two states, and code 1 means the opposite of what it does for the door
  // sensor: here it uses base 221, there 753.
  if (code == 0) in.raise(static_cast<uint16_t>(753 + input));
  else if (code == 1) in.raise(static_cast<uint16_t>(221 + input));
}

// Rule 7: a card write request to the card-reader service.
void ruleCardWrite(json_object* M) {
  if (!contains(objectMember(M, "request"), "name", "WRITE_CARD_DATA") || !readerRole()) return;
  Intake in;
  in.data("");
  in.raise(907);
}

const char* const kModeNames[] = {"ONE_TO_ONE_TEMPLATE_ON_CARD", "ONE_TO_ONE_TEMPLATE_ON_DEVICE", "ONE_TO_N",
                                  "CARD_ONLY"};

uint32_t modePosition(json_object* name) {
  if (name && json_object_is_type(name, json_type_string)) {
    const char* s = json_object_get_string(name);
    for (uint32_t i = 0; i < 4; ++i)
      if (std::strcmp(s, kModeNames[i]) == 0) return i;
  }
  // One past the last index marks a name that is not in the table or is not a string.
  return 4;
}

void storeCv32(int offset, uint32_t v) {
  // Without the settings block the value is dropped, while the rule still raises its event.
  if (cVars) wr32(cVars + offset, v);
}

// Rule 8: a configuration change of the device server.
void ruleConfiguration(json_object* M) {
  if (!member(M, "type") || !member(M, "name") || !member(M, "attributes")) return;
  if (!contains(M, "type", "event") || !contains(M, "name", "CONFIGURATION_CHANGED")) return;
  json_object* a = objectMember(M, "attributes");
  json_object* value = objectMember(a, "value");
  if (contains(a, "name", "READER_MODE_AUTHENTICATION")) {
    json_object* names = member(value, "modeName");
    if (names && json_object_is_type(names, json_type_array)) {
      size_t count = json_object_array_length(names);
      // An empty or overlong list leaves the stored modes untouched.
      if (count >= 1 && count <= 8) {
        // Both places are cleared first, so a list with one name leaves the second at 0 instead of
        // its old mode.
        storeCv32(cvoff::kAuthModes, 0);
        storeCv32(cvoff::kAuthModes + 4, 0);
        int stored = 0;
        for (size_t i = 0; i < count && stored < 2; ++i) {
          json_object* name = json_object_array_get_idx(names, i);
          if (!name) continue;  // null entries are skipped
          // Indexed by stored, not i, so a null entry uses up no place: null followed by ONE_TO_N
          // puts 2 in the first.
          storeCv32(cvoff::kAuthModes + 4 * stored, modePosition(name));
          ++stored;
        }
      }
    }
  } else if (contains(a, "name", "SYSTEM_CONFIGURATION")) {
    if (json_object* w = objectMember(value, "wiegandOut")) {
      bool enabled = false;
      int64_t v = 0;
      // Each setting is stored on its own; one that is missing or of another type keeps its old
      // value.
      if (boolMember(w, "enabled", &enabled)) storeCv32(cvoff::kWiegandEnabled, enabled ? 1 : 0);
      if (intMember(w, "pulseWidth", &v)) storeCv32(cvoff::kWiegandPulseWidth, static_cast<uint32_t>(v));
      if (intMember(w, "pulseInterval", &v)) storeCv32(cvoff::kWiegandPulseInterval, static_cast<uint32_t>(v));
    }
  }
  Intake in;
  // Raised for any configuration change, including names that are not handled above.
  in.raise(912);
}

void applyRules(json_object* M) {
  // E is null for messages without an event object. The member helpers accept that, so the rules
  // reading E simply do not match. Each rule tests for itself, and one message can satisfy
  // several.
  json_object* E = objectMember(M, "event");
  ruleIdentification(E);
  ruleCardRead(E);
  ruleRelay(E);
  ruleAccessOrStatus(M, E);
  ruleCoprocessorInput(M);
  ruleCardWrite(M);
  ruleConfiguration(M);
}

// ---- client callbacks (network thread) ----
void onConnect(mosquitto* m, void*, int rc) {
  if (rc != 0) return;
  gSubscribed = true;
  // Subscriptions are made again on each connection, because the client uses a clean session and
  // the broker forgets them. The count therefore starts over.
  gSubAcks = 0;
  mosquitto_subscribe(m, nullptr, gTopicTo.c_str(), 0);
  for (const char* t : kSubscriptions) mosquitto_subscribe(m, nullptr, t, 0);
}

void onSubscribe(mosquitto*, void*, int, int, const int*) { ++gSubAcks; }

void onDisconnect(mosquitto* m, void*, int) {
  gSubscribed = false;
  mosquitto_unsubscribe(m, nullptr, gTopicTo.c_str());
  for (const char* t : kSubscriptions) mosquitto_unsubscribe(m, nullptr, t);
}

void onMessage(mosquitto*, void*, const mosquitto_message* msg) {
  if (!msg || !msg->topic) return;
  mqttIntake(msg->topic, static_cast<const char*>(msg->payload),
             msg->payloadlen > 0 ? static_cast<size_t>(msg->payloadlen) : 0);
}

void publish(const std::string& topic, const std::string& payload) {
  {
    // The publisher runs under this lock, so it must not publish or replace itself; either would
    // lock the mutex a second time.
    std::lock_guard<std::mutex> lock(gPublisherMutex);
    if (gPublisher) {
      gPublisher(topic, payload);
      return;
    }
  }
  std::lock_guard<std::mutex> lock(gClientMutex);
  // Sent with QoS 0 and not retained. Without a client the text is dropped.
  if (gClient)
    mosquitto_publish(gClient, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
}

void emptyQueue() {
  // Call this only while no network thread runs, since it writes both indexes and frees slots
  // without a lock.
  for (auto& slot : gQueue) {
    if (slot) json_object_put(slot);
    slot = nullptr;
  }
  gHead = 0;
  gTail = 0;
}
}  // namespace

const char* roleWord() { return controllerRole() ? "controller" : "reader"; }

// With the role reader the topics are reader/, the MAC text, /velmora_v1/ and then to_reader,
// from_reader or from_reader_status.
void buildTopics() {
  std::string role = roleWord();
  std::string base = role + "/" + macText() + "/velmora_v1/";
  topicTo = base + "to_" + role;
  topicFrom = base + "from_" + role;
  topicFromStatus = base + "from_" + role + "_status";
}

void setMqttPublisher(MqttPublisher publisher) {
  std::lock_guard<std::mutex> lock(gPublisherMutex);
  gPublisher = std::move(publisher);
}

void sendMessageMqtt(const std::string& topic, const std::string& text) { publish(topic, text); }

// The message names its own topic in "to"; without one nothing is sent. The caller keeps ownership
// of the object.
void sendMessageJson(json_object* message) {
  const char* to = stringMember(message, "to");
  if (!to || !*to) return;
  const char* text = json_object_to_json_string_ext(message, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
  if (text) publish(to, text);
}

void eventWiegandHoldInput(int state, int mode) {
  uuid_t id;
  uuid_generate_random(id);
  // A UUID in text form has 36 characters, plus the terminating NUL.
  char idText[37];
  uuid_unparse_lower(id, idText);
  json_object* m = json_object_new_object();
  json_object_object_add(m, "correlationId", json_object_new_string(idText));
  json_object_object_add(m, "from", json_object_new_string("brevane"));
  json_object_object_add(m, "to", json_object_new_string("brevane/event"));
  json_object_object_add(m, "type", json_object_new_string("event"));
  json_object* e = json_object_new_object();
  json_object_object_add(e, "description", json_object_new_string("WIEGAND_HOLD_INPUT"));
  json_object_object_add(e, "state", json_object_new_int(state));
  json_object_object_add(e, "mode", json_object_new_int(mode));
  json_object_object_add(m, "event", e);
  sendMessageJson(m);
  // Releases the nested event too, since adding an object to its parent hands over the reference.
  json_object_put(m);
}

std::string brokerHostname() { return conf.mqttHostname[0] ? std::string(conf.mqttHostname) : "localhost"; }
int brokerPort() { return platform::fixedPort(1883); }

int initialiseMqtt() {
  buildTopics();
  std::lock_guard<std::mutex> lock(gClientMutex);
  if (gClient) return 1;
  // The queue and gTopicTo are set before the loop starts, so the network thread never sees them
  // change.
  emptyQueue();
  mosquitto_lib_init();
  gTopicTo = topicTo;
  std::string id = "brevane_" + macText();
  gClient = mosquitto_new(id.c_str(), true, nullptr);
  if (!gClient) return 0;
  mosquitto_connect_callback_set(gClient, onConnect);
  mosquitto_disconnect_callback_set(gClient, onDisconnect);
  mosquitto_subscribe_callback_set(gClient, onSubscribe);
  mosquitto_message_callback_set(gClient, onMessage);
  mosquitto_reconnect_delay_set(gClient, kReconnectMinS, kReconnectMaxS, true);
  // A broker that is not there yet is retried by the network thread.
  mosquitto_connect_async(gClient, brokerHostname().c_str(), brokerPort(), kKeepAliveS);
  AlarmBlockedScope noAlarm;
  // If the thread does not start, the client is destroyed and the pointer cleared, so a later call
  // can try again.
  if (mosquitto_loop_start(gClient) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(gClient);
    gClient = nullptr;
    return 0;
  }
  return 1;
}

void shutdownMqtt() {
  mosquitto* c = nullptr;
  {
    // Clearing the pointer makes publish drop its text from here on. The thread is then stopped
    // outside the lock, so publishers are not held up while it ends.
    std::lock_guard<std::mutex> lock(gClientMutex);
    c = gClient;
    gClient = nullptr;
  }
  if (c) {
    // Connected, the network thread writes what is queued and the disconnect,
    // then ends; otherwise it may sleep before a reconnect and is cancelled.
    bool connected = gSubscribed;
    mosquitto_disconnect(c);
    mosquitto_loop_stop(c, !connected);
    mosquitto_destroy(c);
  }
  gSubscribed = false;
  gSubAcks = 0;
  // Comes after the loop has stopped, when nothing can add to the queue.
  emptyQueue();
}

// Nine is the unit's own topic plus the eight in kSubscriptions; change the number together with
// that list.
bool mqttSubscribed() { return gSubscribed && gSubAcks >= 9; }

void mqttIntake(const char* topic, const char* payload, size_t length) {
  // Before the first start gTopicTo is empty and topicTo is used instead. Text for the unit's own
  // topic goes on unparsed and takes no slot.
  if (!gTopicTo.empty() ? std::strstr(topic, gTopicTo.c_str()) != nullptr
                        : (!topicTo.empty() && std::strstr(topic, topicTo.c_str()) != nullptr)) {
    appendBrokerText(payload ? payload : "", payload ? length : 0);
    return;
  }
  int head = gHead.load(std::memory_order_relaxed);
  int next = (head + 1) % kMqttSlots;
  if (next == gTail.load(std::memory_order_acquire)) return;  // full: dropped
  json_object* obj = platform::parseWholeJsonc(payload, length);
  // A payload that does not parse leaves the head where it was, so its slot is used for the next
  // message.
  if (!obj) return;
  gQueue[head] = obj;
  // The release store comes after the slot is filled, so the main loop cannot see the new head
  // before the message.
  gHead.store(next, std::memory_order_release);
}

int checkMqtt() {
  int tail = gTail.load(std::memory_order_relaxed);
  // Empty: no pause here, the host link's 1 ms wait paces the loop.
  if (tail == gHead.load(std::memory_order_acquire)) return 0;
  json_object* m = gQueue[tail];
  gQueue[tail] = nullptr;
  if (m) {
    applyRules(m);
    json_object_put(m);
  }
  // Advanced only after the slot is emptied, because from this moment the network thread may fill
  // it again.
  gTail.store((tail + 1) % kMqttSlots, std::memory_order_release);
  return 1;
}

int mqttWaiting() {
  int h = gHead.load(), t = gTail.load();
  // Adding kMqttSlots keeps the difference from going negative after the head wraps: head 1 and
  // tail kMqttSlots - 1 give 2.
  return (h - t + kMqttSlots) % kMqttSlots;
}

}  // namespace brevane
