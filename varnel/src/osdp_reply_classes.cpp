/*
 * Turns the data bytes of a peripheral's reply into typed fields, and those fields into JSON
 * attributes and trace text. A constructor does the parsing once; toJson and print then work from
 * the stored fields. Fields at fixed positions are read through a bounds-checked helper, so short
 * data yields zeros instead of an error, and a caller that must tell the two apart checks the
 * length first. Nested JSON objects are handed over to the object the caller passed in, which then
 * owns them.
 */
#include "osdp_reply_classes.h"

#include <json-c/json.h>

#include <stdexcept>

#include "debug.h"
#include "utils.h"

namespace {

// The byte at `i`, or 0 past the end: reports never read beyond the data they were given.
uint8_t at(const std::vector<uint8_t>& d, size_t i) { return i < d.size() ? d[i] : 0; }

// Most significant byte first: 5C 26 0A gives 0x5C260A. A missing byte still shifts in a zero, so
// 5C 26 read with length 3 gives 0x5C2600, not 0x5C26.
uint32_t bigEndian(const std::vector<uint8_t>& d, size_t start, size_t length) {
  uint32_t v = 0;
  for (size_t i = 0; i < length; ++i) v = (v << 8) | at(d, start + i);
  return v;
}

// 64 bits signed, so a uint32_t field above 0x7FFFFFFF does not turn negative.
void addInt(json_object* o, const char* key, int64_t value) { json_object_object_add(o, key, json_object_new_int64(value)); }
// json-c copies the text, so a temporary string's c_str() may be passed.
void addString(json_object* o, const char* key, const char* value) {
  json_object_object_add(o, key, json_object_new_string(value));
}

// The line end is part of the text; the callers' formats have none.
const char* activeText(bool on) { return on ? "ACTIVE\n" : "Inactive\n"; }

}  // namespace

// For {true, false, true} the state is 0x05 and the mask 0x07; an empty list gives 0 for both.
void stateAndMask(const std::vector<bool>& set, uint8_t& state, uint8_t& mask) {
  state = 0;
  mask = 0;
  const size_t n = set.size() < 8 ? set.size() : 8;
  for (size_t i = 0; i < n; ++i) {
    mask = static_cast<uint8_t>(mask | (1u << i));
    if (set[i]) state = static_cast<uint8_t>(state | (1u << i));
  }
}

// Offsets: vendor 0-2, model 3, version 4, serial 5-8, firmware 9-11.
IdReport::IdReport(const std::vector<uint8_t>& d)
    : vendorCode(bigEndian(d, 0, 3)),
      model(at(d, 3)),
      version(at(d, 4)),
      serial(bigEndian(d, 5, 4)),
      fw_version(bigEndian(d, 9, 3)) {}

void IdReport::toJson(json_object* a) const {
  addInt(a, "vendor_code", vendorCode);
  addInt(a, "model", model);
  addInt(a, "version", version);
  addInt(a, "serial", serial);
  // Three bytes packed in one number: 01 02 03 is reported as 66051.
  addInt(a, "firmware_version", fw_version);
}

CapabilitiesReport::CapabilitiesReport(const std::vector<uint8_t>& d) {
  // An incomplete last triple is dropped: 7 bytes give 2 entries. This keeps the unchecked
  // indexing below within the data.
  const uint8_t entries = static_cast<uint8_t>(d.size() / 3);
  debug::print("Capabilities Report:\n%u Functions Supported\n", entries);
  for (size_t i = 0; i < entries; ++i) {
    FunctionType f(d[3 * i], d[3 * i + 1], d[3 * i + 2]);
    debug::print("Code: %u, Compliance: %u, Number of Objects: %u\n", f.functionCode, f.compliance, f.count);
    function.push_back(f);
  }
}

void CapabilitiesReport::toJson(json_object* a) const {
  addInt(a, "number_of_functions", static_cast<int64_t>(function.size()));
  // With no entries the count is 0 and the "functions" key is absent, not an empty array.
  if (function.empty()) return;
  json_object* arr = json_object_new_array();
  for (const auto& f : function) json_object_array_add(arr, f.toJson());
  json_object_object_add(a, "functions", arr);
}

void CapabilitiesReport::print() const { debug::print("Capabilities Report:\n"); }

LocalStatusReport::LocalStatusReport(const std::vector<uint8_t>& d) : tamper(at(d, 0) != 0), power(at(d, 1) != 0) {}

void LocalStatusReport::toJson(json_object* a) const {
  addString(a, "tamper", tamper ? "TAMPER" : "NORMAL");
  addString(a, "power", power ? "POWER_FAIL" : "NORMAL");
}

void LocalStatusReport::print() const {
  debug::print("Tamper: %s", activeText(tamper));
  debug::print("Power: %s", activeText(power));
}

namespace {

// Shared by inputs and outputs; both put their list under "functions", and an item's number is its
// position in the reply.
void statusArray(json_object* a, const char* countKey, const char* itemKey, const std::vector<bool>& items) {
  addInt(a, countKey, static_cast<int64_t>(items.size()));
  if (items.empty()) return;
  json_object* arr = json_object_new_array();
  for (size_t i = 0; i < items.size(); ++i) {
    json_object* o = json_object_new_object();
    addInt(o, itemKey, static_cast<int64_t>(i));
    addString(o, "status", items[i] ? "ACTIVE" : "INACTIVE");
    json_object_array_add(arr, o);
  }
  json_object_object_add(a, "functions", arr);
}

std::vector<bool> nonZero(const std::vector<uint8_t>& d) {
  std::vector<bool> out;
  for (uint8_t b : d) out.push_back(b != 0);
  return out;
}

}  // namespace

InputStatusReport::InputStatusReport(const std::vector<uint8_t>& d) : input(nonZero(d)) {
  // The member initialiser has already filled the list, which keeps entries past the eighth that
  // the two bytes cannot hold.
  stateAndMask(input, input_state, mask);
}

void InputStatusReport::toJson(json_object* a) const { statusArray(a, "inputs", "input", input); }

void InputStatusReport::print() const {
  for (bool on : input) debug::print("Input: %s", activeText(on));
}

OutputStatusReport::OutputStatusReport(const std::vector<uint8_t>& d) : output(nonZero(d)) {
  stateAndMask(output, output_state, mask);
}

void OutputStatusReport::toJson(json_object* a) const { statusArray(a, "outputs", "output", output); }

void OutputStatusReport::print() const {
  for (bool on : output) debug::print("Output: %s", activeText(on));
}

ReaderTamperStatusReport::ReaderTamperStatusReport(const std::vector<uint8_t>& d) : reader(d) {
  std::vector<bool> tampered;
  // Only 2 counts as tamper. Data 00 02 01 gives state 0x02 and mask 0x07, so a reader that is not
  // connected looks untampered here; the raw bytes in `reader` keep the difference for toJson.
  for (uint8_t b : d) tampered.push_back(b == 2);
  stateAndMask(tampered, tamper_state, mask);
}

void ReaderTamperStatusReport::toJson(json_object* a) const {
  addInt(a, "readers", static_cast<int64_t>(reader.size()));
  if (reader.empty()) return;
  json_object* arr = json_object_new_array();
  for (size_t i = 0; i < reader.size(); ++i) {
    json_object* o = json_object_new_object();
    addInt(o, "reader", static_cast<int64_t>(i));
    const char* status = reader[i] == 0 ? "NORMAL" : reader[i] == 1 ? "NOT_CONNECTED" : reader[i] == 2 ? "TAMPER" : "UNRECOGNISED";
    addString(o, "status", status);
    json_object_array_add(arr, o);
  }
  json_object_object_add(a, "functions", arr);
}

void ReaderTamperStatusReport::print() const {
  // Guards reader[0]; only the first reader is traced.
  if (reader.empty()) return;
  const uint8_t r = reader[0];
  debug::print("Reader: %s", r == 0 ? "Normal\n" : r == 1 ? "Not Connected\n" : r == 2 ? "Tamper\n" : "Unknown\n");
}

MfgReply::MfgReply(const std::vector<uint8_t>& d) : vendorCode(bigEndian(d, 0, 3)), id(at(d, 3)) {
  // Without the size check, begin() + 4 could pass the end. Exactly 4 bytes leave mfgData empty,
  // and toJson then omits "Data".
  if (d.size() > 4) mfgData.assign(d.begin() + 4, d.end());
}

void MfgReply::toJson(json_object* a) const {
  addInt(a, "vendor_code", vendorCode);
  addInt(a, "ID", id);
  if (!mfgData.empty()) addString(a, "Data", utils::toHex(mfgData).c_str());
}

// The rate is least significant byte first, unlike bigEndian: 80 25 00 00 is 0x2580, 9600 baud.
// The casts come before the shifts because a byte promotes to signed int, which `<< 24` could
// overflow.
CommunicationConfigurationReport::CommunicationConfigurationReport(const std::vector<uint8_t>& d)
    : address(at(d, 0)),
      baudrate(static_cast<uint32_t>(at(d, 1)) | static_cast<uint32_t>(at(d, 2)) << 8 |
               static_cast<uint32_t>(at(d, 3)) << 16 | static_cast<uint32_t>(at(d, 4)) << 24) {}

void CommunicationConfigurationReport::toJson(json_object*) const { throw std::runtime_error("Not implemented"); }

void CommunicationConfigurationReport::print() const { debug::print("Com config Report:\n"); }
