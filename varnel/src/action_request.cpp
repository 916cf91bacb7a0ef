/*
 * Turns JSON attributes into parameter records, and records into the data bytes of OSDP commands.
 * The parse methods that take JSON first check that the required members are present, then read
 * them through typed helpers that leave a field alone when its member has the wrong type. Each
 * pack appends to the caller's vector in wire order. An incomplete request is not reported: parse
 * returns early, and the record keeps its values and can still be packed.
 */
#include "action_request.h"

#include <json-c/json.h>

#include <stdexcept>

#include "cp_attributes.h"

namespace {

using cpattr::member;
using cpattr::position;

// Tests presence alone; the type of a member is checked later, when it is read.
bool hasAll(json_object* o, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (member(o, k) == nullptr) return false;
  return true;
}

// The member as a JSON integer; false when it is absent or not an integer.
bool getInt(json_object* o, const char* key, int64_t& out) {
  json_object* v = member(o, key);
  if (v == nullptr || !json_object_is_type(v, json_type_int)) return false;
  out = json_object_get_int64(v);
  return true;
}

bool getString(json_object* o, const char* key, std::string& out) {
  json_object* v = member(o, key);
  if (v == nullptr || !json_object_is_type(v, json_type_string)) return false;
  // The explicit length keeps zero bytes inside the string, where a plain C string would stop.
  out.assign(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
  return true;
}

template <typename T>
void readInt(json_object* o, const char* key, T& field) {
  int64_t v = 0;
  if (getInt(o, key, v)) field = static_cast<T>(static_cast<uint64_t>(v));
}

// A code byte from the integer member, else from the name member's place in `names` counted
// from `first`; the field keeps its value when neither gives one.
void readCode(json_object* o, const char* intKey, const char* nameKey, const std::vector<std::string>& names,
              int first, uint8_t& field) {
  int64_t v = 0;
  std::string name;
  // The integer wins when both members are given, and the name is then not looked at.
  if (getInt(o, intKey, v)) {
    field = static_cast<uint8_t>(v);
  } else if (getString(o, nameKey, name)) {
    const int p = position(names, name);
    // With textCode and first = 1, "TEMP" is at position 2 and gives 3; with toneCode and first =
    // 0, "DEFAULT" gives 2.
    if (p >= 0) field = static_cast<uint8_t>(p + first);
  }
}

// One unit is 100 ms and the division rounds down: 250 ms gives 2, and 99 ms gives 0.
uint8_t units100(uint32_t ms) { return static_cast<uint8_t>(ms / 100); }

}  // namespace

// "NOT_SET" has the same code as a new Colour, so parsing it removes an earlier colour and
// OsdpCode throws again.
const std::map<std::string, int> Colour::_colours{{"NOT_SET", -1}, {"BLACK", 0},   {"RED", 1},         {"GREEN", 2},
                                                  {"AMBER", 3},    {"BLUE", 4},    {"MAGENTA", 5},     {"CYAN", 6},
                                                  {"WHITE", 7},    {"TRANSPARENT", 8}, {"DEFAULT", 9}};

void Colour::parse(const std::string& name) {
  auto it = _colours.find(name);
  if (it != _colours.end()) _code = it->second;
}

int Colour::OsdpCode() const {
  if (_code == -1) throw std::runtime_error("Requested the colour value but it hasn't been set.");
  return _code;
}

// Seven bytes describe the temporary state and five the permanent one. All four colours must be
// set, even for a part whose control code is NOP, because each is resolved whatever the codes are.
void LedParams::pack(std::vector<uint8_t>* out) const {
  // Colours first: an unset one aborts before anything is appended.
  const int tOn = temp_on_colour.OsdpCode(), tOff = temp_off_colour.OsdpCode();
  const int pOn = perm_on_colour.OsdpCode(), pOff = perm_off_colour.OsdpCode();
  // The timer is 16 bits wide and goes out low byte first: 30000 ms gives 300, sent as 0x2C 0x01.
  const uint16_t timer = static_cast<uint16_t>(temp_duration / 100);
  const uint8_t bytes[12] = {static_cast<uint8_t>(temp_control_code),
                             units100(temp_on_duration),
                             units100(temp_off_duration),
                             static_cast<uint8_t>(tOn),
                             static_cast<uint8_t>(tOff),
                             static_cast<uint8_t>(timer & 0xFF),
                             static_cast<uint8_t>(timer >> 8),
                             static_cast<uint8_t>(perm_control_code),
                             units100(perm_on_duration),
                             units100(perm_off_duration),
                             static_cast<uint8_t>(pOn),
                             static_cast<uint8_t>(pOff)};
  out->insert(out->end(), bytes, bytes + sizeof bytes);
}

// The position in this list is the tone byte itself, so reordering the names changes what is sent.
const std::vector<std::string> BuzzerParams::toneCode{"NO_TONE", "OFF", "DEFAULT"};

void BuzzerParams::parse(json_object* a) {
  if (!hasAll(a, {"on_time", "off_time", "count"})) return;
  // The tone is not among the required members; without a usable code or name it keeps its value,
  // 0 in a new record.
  readCode(a, "tone_code", "tone_code_string", toneCode, 0, tone);
  readInt(a, "on_time", onDuration);
  readInt(a, "off_time", offDuration);
  readInt(a, "count", pulses);
}

void BuzzerParams::pack(std::vector<uint8_t>* out) const {
  out->push_back(tone);
  out->push_back(units100(onDuration));
  out->push_back(units100(offDuration));
  out->push_back(pulses);
}

const std::vector<std::string> TextParams::textCode{"PERM", "PERM_WRAP", "TEMP", "TEMP_WRAP"};

void TextParams::parse(json_object* a) {
  if (!hasAll(a, {"seconds", "row", "col", "string"})) return;
  readCode(a, "command", "command_string", textCode, 1, code);  // the OSDP text commands run 1 to 4
  readInt(a, "seconds", duration);
  readInt(a, "row", row);
  readInt(a, "col", column);
  getString(a, "string", text);
}

void TextParams::pack(std::vector<uint8_t>* out) const {
  out->push_back(code);
  // Sent in whole seconds, not in the 100 ms units of the LED and buzzer times.
  out->push_back(static_cast<uint8_t>(duration));
  out->push_back(row);
  out->push_back(column);
  out->push_back(static_cast<uint8_t>(text.size()));
  out->insert(out->end(), text.begin(), text.end());
}

void BioReadParams::parse(json_object* a) {
  if (!hasAll(a, {"format", "quality", "type"})) return;
  std::string name;
  // An unknown type name throws here, before format and quality are changed.
  if (getString(a, "type", name)) type.parse(name);
  if (getString(a, "format", name)) format.parse(name);
  readInt(a, "quality", quality);
}

void BioReadParams::pack(std::vector<uint8_t>& out) const {
  out.push_back(type.toByte());
  out.push_back(format.value);
  out.push_back(static_cast<uint8_t>(quality));
}

void BioMatchParams::parse(json_object* a) {
  if (!hasAll(a, {"type", "format", "quality", "data"})) return;
  std::string name;
  if (getString(a, "type", name)) type.parse(name);
  if (getString(a, "format", name)) format.parse(name);
  readInt(a, "quality", quality);
  std::string d;
  if (getString(a, "data", d)) bio_data.assign(d.begin(), d.end());
}

void BioMatchParams::pack(std::vector<uint8_t>& out) const {
  out.push_back(type.toByte());
  out.push_back(format.value);
  out.push_back(quality);
  // The data is preceded by its 16-bit length, low byte first: 515 bytes give 0x03 0x02.
  const uint16_t n = static_cast<uint16_t>(bio_data.size());
  out.push_back(static_cast<uint8_t>(n & 0xFF));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.insert(out.end(), bio_data.begin(), bio_data.end());
}

void MfgCommand::pack(std::vector<uint8_t>* out) const {
  // The vendor code takes three bytes, high byte first, unlike the lengths and timers above:
  // 0x123456 gives 0x12 0x34 0x56.
  out->push_back(static_cast<uint8_t>(vendor_code >> 16));
  out->push_back(static_cast<uint8_t>(vendor_code >> 8));
  out->push_back(static_cast<uint8_t>(vendor_code));
  // A command of 0 means there is no command byte, so the data follows the vendor code directly.
  if (command != 0) out->push_back(command);
  out->insert(out->end(), data.begin(), data.end());
}
