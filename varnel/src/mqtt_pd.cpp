/*
 * Translates between JSON on the local broker and the peripheral's own state and commands. Inbound
 * messages enter at EventHandler, which tells a flat form, dispatched by name through event_table,
 * from a nested "event" form, and both end in setters on OsdpPd. Outbound, LED, buzzer and relay
 * records become nested requests through sendRequest, while text, communication, key and biometric
 * records become event messages through sendEvent. The tables are constant and nothing else is
 * kept between calls.
 */
#include "mqtt_pd.h"

#include <json-c/json.h>

#include "config.h"
#include "debug.h"
#include "ipc_base_message.h"
#include "ipc_event_message.h"
#include "mqtt.h"
#include "mqtt_topics.h"
#include "osdp_bio_params.h"
#include "osdp_pd.h"
#include "utils.h"

// Searched from the top for an exact match on the message name. The Topics strings are inline
// variables from a header included above, so they are initialised before this table copies them.
const std::vector<PD_TABLE_ENTRY> MqttPd::event_table = {
    {Topics::NOTIFICATION_PACS, MqttPd::parse_card},
    {Topics::EVENT_OUTPUT, MqttPd::parse_output},
    {Topics::EVENT_KEYSET, MqttPd::parse_keyset},
};

// The position is the colour code, so the order must not change: 1 gives RED and 9 gives DEFAULT,
// while 10 fails the size test in colourName.
const std::vector<std::string> MqttPd::colours = {"BLACK", "RED",     "GREEN", "AMBER",       "BLUE",
                                                   "MAGENTA", "CYAN", "WHITE", "TRANSPARENT", "DEFAULT"};

namespace {

const std::string TARSEL_REQUEST = "tarsel/request";
const std::string GPIO_REQUEST = "gpio/request";
const std::string LED_FROM = "osdp/brevane";
const std::string BUZZER_FROM = "brevane/response";
const std::string RELAY_FROM = "osdp/response";

// Yields null for a null or non-object parent as well as for a missing key, so lookups can be
// chained without checks. A JSON null also reads as missing, since json-c represents it by a null
// pointer. The result is borrowed from the parent and must not be released.
json_object* member(json_object* obj, const char* key) {
  json_object* m = nullptr;
  if (obj == nullptr || !json_object_is_type(obj, json_type_object) || !json_object_object_get_ex(obj, key, &m))
    return nullptr;
  return m;
}

// A substring test, not equality. A value that is not a string is searched in its serialised JSON
// form.
bool contains(json_object* value, const char* word) {
  const char* text = json_object_get_string(value);
  return text != nullptr && std::string(text).find(word) != std::string::npos;
}

// A nested request: envelope, then "request" {"name", "params", "options"}.
void sendRequest(const std::string& to, const std::string& from, const std::string& name, json_object* params,
                 json_object* options) {
  IpcBaseMessage base(to, from, MQTT::REQUEST, name);
  base.GenerateUuid();
  json_object* message = base.toJson();
  json_object* request = json_object_new_object();
  json_object_object_add(request, "name", json_object_new_string(name.c_str()));
  // json_object_object_add takes over the reference, so the caller must not release params or
  // options after handing them to sendRequest.
  json_object_object_add(request, "params", params);
  json_object_object_add(request, "options", options);
  json_object_object_add(message, "request", request);
  MQTT::sendMessage(message, true);
}

void addInt(json_object* obj, const char* key, int64_t value) { json_object_object_add(obj, key, json_object_new_int64(value)); }

void sendEvent(EventMessage& event) { MQTT::sendMessage(event.toJson(), true); }

}  // namespace

std::string MqttPd::colourName(uint8_t code) { return code < colours.size() ? colours[code] : "DEFAULT"; }

bool MqttPd::EventHandler(json_object* message) {
  // In other modes the message is reported as not handled, whatever it contains.
  if (Config::getInstance().systemMode != READER) return false;
  json_object* type = member(message, "type");
  json_object* name = member(message, "name");
  json_object* attributes = member(message, "attributes");
  if (type != nullptr && name != nullptr && attributes != nullptr) {
    if (!json_object_is_type(name, json_type_string)) return false;
    const std::string text = json_object_get_string(name);
    for (const PD_TABLE_ENTRY& entry : event_table)
      if (entry.event == text) return entry.event_fp(attributes);
    // A message in the flat form whose name is not in the table ends here; the nested form is not
    // tried for it.
    return false;
  }
  json_object* event = member(message, "event");
  if (type != nullptr && event != nullptr && json_object_is_type(event, json_type_object)) {
    json_object* evName = member(event, "name");
    json_object* value = member(event, "value");
    json_object* subType = member(event, "subType");
    if (evName != nullptr && value != nullptr && subType != nullptr) {
      // Each reading sets the state both ways: a value containing LOW sets the tamper flag and
      // another value clears it, just as a relay value without ON sets the output to 0.
      if (contains(evName, "anti_tamper")) OsdpPd::setTamper(contains(value, "LOW"));
      else if (contains(evName, "relay_1")) OsdpPd::setOutputState(contains(value, "ON") ? 1 : 0);
    }
    // A nested event counts as handled even when its name matches neither input or a field is
    // absent.
    return true;
  }
  return false;
}

bool MqttPd::parse_card(json_object* attributes) {
  json_object* bits = member(attributes, "rawBits");
  json_object* data = member(attributes, "rawPacsData");
  if (bits != nullptr && data != nullptr) {
    if (json_object_is_type(bits, json_type_int) && json_object_is_type(data, json_type_string)) {
      const int64_t n = json_object_get_int64(bits);
      // Read as 64 bits and range-checked before narrowing, so a count such as 3000000000 becomes
      // -1 instead of wrapping to some other int.
      OsdpPd::setCard(n < INT32_MIN || n > INT32_MAX ? -1 : static_cast<int>(n), json_object_get_string(data));
    } else {
      debug::print("PACS_NOTIFICATION: rawBits must be an integer and rawPacsData text\n");
    }
  }
  // Malformed or incomplete card messages still count as handled, unlike parse_output and
  // parse_keyset, which return false when their attribute is absent.
  return true;
}

bool MqttPd::parse_output(json_object* attributes) {
  json_object* output = member(attributes, "output");
  if (output == nullptr) return false;
  // Just the low byte is kept, so 257 sets state 1.
  OsdpPd::setOutputState(static_cast<uint8_t>(json_object_get_int64(output) & 0xFF));
  return true;
}

// EVENT_KEYSET is also the name publishKeysetRequest sends under, with the key as hex text in an
// attribute of the same name.
bool MqttPd::parse_keyset(json_object* attributes) {
  json_object* key = member(attributes, "key");
  if (key == nullptr) return false;
  const char* text = json_object_get_string(key);
  OsdpPd::setKey(text != nullptr ? text : "");
  return true;
}

// Sends one request per record. A temporary pattern wins over the permanent colour: when
// t_control_code is 2, the record's permanent fields are not looked at.
void MqttPd::publishLedRequest(const std::vector<osdpLedT>& records) {
  for (const osdpLedT& r : records) {
    json_object* params = json_object_new_array();
    json_object* p = json_object_new_object();
    std::string name;
    if (r.t_control_code == 2) {
      name = "SET_LED_PATTERN";
      // The two timer bytes form one number, so msb 1 and lsb 44 give 300. It is passed on in the
      // record's own units, as are the on and off times.
      addInt(p, "totalDuration", r.t_timer_msb * 256 + r.t_timer_lsb);
      addInt(p, "alternateTime", r.t_off_time);
      addInt(p, "initialTime", r.t_on_time);
      json_object_object_add(p, "alternateColour", json_object_new_string(colourName(r.t_off_colour).c_str()));
      json_object_object_add(p, "initialColour", json_object_new_string(colourName(r.t_on_colour).c_str()));
    } else if (r.p_control_code == 1) {
      name = "SET_LED_COLOUR";
      json_object_object_add(p, "colour", json_object_new_string(colourName(r.p_on_colour).c_str()));
    } else {
      // Nothing has taken ownership yet, and p is not yet inside params, so each has to be
      // released separately before the record is skipped.
      json_object_put(p);
      json_object_put(params);
      continue;
    }
    json_object_array_add(params, p);
    sendRequest(TARSEL_REQUEST, LED_FROM, name, params, json_object_new_object());
  }
}

void MqttPd::publishBuzRequest(const osdpBuzT& r) {
  json_object* p = json_object_new_object();
  std::string name;
  if (r.tone_code == 2) {
    name = "ACTIVATE_BUZZER_PATTERN";
    // One cycle is on plus off time, so count 3 with on 2 and off 1 gives 9. A count of 0 gives a
    // duration of 0.
    addInt(p, "totalDuration", int64_t{r.count} * (r.on_time + r.off_time));
    addInt(p, "alternateTime", r.off_time);
    addInt(p, "initialTime", r.on_time);
    addInt(p, "alternateState", 0);
    addInt(p, "initialState", 1);
  } else if (r.tone_code == 1) {
    name = "ACTIVATE_BUZZER";
    // State 0 is the value the pattern branch uses for its off phase.
    addInt(p, "state", 0);
  } else {
    // Other tone codes send nothing, so the object built above is released here.
    json_object_put(p);
    return;
  }
  json_object* params = json_object_new_array();
  json_object_array_add(params, p);
  sendRequest(TARSEL_REQUEST, BUZZER_FROM, name, params, json_object_new_object());
}

void MqttPd::publishOutRequest(const osdpOutT& r) {
  json_object* params = json_object_new_array();
  json_object_array_add(params, json_object_new_string("relay_1"));
  json_object* options = json_object_new_object();
  // The timer counts tenths of a second: msb 1 and lsb 44 make 300, sent as "30000ms". The largest
  // value, 65535, gives 6553500 and fits easily.
  const uint32_t durationMs = (uint32_t{r.t_timer_msb} * 256 + r.t_timer_lsb) * 100;
  const std::string duration = std::to_string(durationMs) + "ms";
  switch (r.control_code) {
    case 1:
    case 3:
      json_object_array_add(params, json_object_new_string("OFF"));
      break;
    case 2:
    case 4:
      json_object_array_add(params, json_object_new_string("ON"));
      break;
    case 5:
      json_object_array_add(params, json_object_new_string("TIMED_ON"));
      json_object_object_add(options, "duration", json_object_new_string(duration.c_str()));
      break;
    case 6:
      json_object_array_add(params, json_object_new_string("TIMED_OFF"));
      json_object_object_add(options, "duration", json_object_new_string(duration.c_str()));
      break;
    default:
      break;
  }
  sendRequest(GPIO_REQUEST, RELAY_FROM, "state", params, options);
}

void MqttPd::publishTextRequest(const osdpTextT& r) {
  EventMessage event(Topics::EVENT_TEXT);
  event.addInt("reader", r.read_number);
  event.addInt("command", r.text_command);
  event.addInt("duration_ms", int64_t{r.temp_text_time} * 1000);
  event.addInt("row", r.row);
  event.addInt("column", r.column);
  // Copies exactly r.length bytes, so the caller must pass a length that lies within r.text.
  event.addString("text", std::vector<uint8_t>(r.text, r.text + r.length));
  sendEvent(event);
}

void MqttPd::publishComsetRequest(const osdpComsetT& r) {
  EventMessage event(Topics::EVENT_COMSET);
  event.addInt("address", r.address);
  // The rate arrives low byte first: 0x00, 0xC2, 0x01, 0x00 gives 194 * 256 + 65536 = 115200. The
  // 64-bit terms keep a large top byte from overflowing int.
  event.addInt("baud", int64_t{r.baud_rate_b0} + 256 * int64_t{r.baud_rate_b1} + 65536 * int64_t{r.baud_rate_b2} +
                           16777216 * int64_t{r.baud_rate_b3});
  sendEvent(event);
}

void MqttPd::publishKeysetRequest(const osdpKeysetT& r) {
  // Peers read the key from this event, so it keeps its form; the broker layer keeps it
  // out of every trace.
  EventMessage event(Topics::EVENT_KEYSET);
  event.addInt("type", r.key_type);
  std::vector<uint8_t> key(r.data, r.data + r.key_length);
  std::string text = utils::toHex(key);
  event.addString("key", text);
  // Strings and vectors do not clear their memory when destroyed, so both working copies are
  // overwritten before the event is sent.
  std::fill(text.begin(), text.end(), '\0');
  std::fill(key.begin(), key.end(), 0);
  sendEvent(event);
}

void MqttPd::publishBioreadRequest(const osdpBioreadT& r) {
  EventMessage event(Topics::EVENT_BIOREAD);
  event.addInt("reader", r.reader_number);
  event.addString("type", BioType(r.bio_type).toString());
  BioFormat format;
  // The two names treat unknown codes differently: a format above 2 is sent as DEFAULT, a type
  // outside its table as UNKNOWN.
  event.addString("format", format.toString(r.bio_format));
  event.addInt("quality", r.bio_quality);
  sendEvent(event);
}
