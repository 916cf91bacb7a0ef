/*
 * Builds controller requests from JSON attributes, sends them through ControlPanel and answers
 * over MQTT. Construction runs parseAttributes, which resets valid, and then the class's own
 * parseParams, which sets it once the required members are read. execute calls the control panel
 * and hands the result code to answer, which publishes either that code or an invalid-data error
 * under the same correlation id. The manufacturer request is the exception, as its execute throws.
 * Requests that hold a key overwrite it on destruction.
 */
#include "action_requests.h"

#include <algorithm>
#include <stdexcept>

#include "cp_attributes.h"
#include "mqtt.h"
#include "osdp_cp.h"
#include "utils.h"

using cpattr::has;
using cpattr::intOf;
using cpattr::position;
using cpattr::stringOf;

namespace {

// Output and LED requests answer with this text; the other requests use the one below.
const char* const kInvalidParameters = "Invalid Parameters";
const char* const kInvalidParams = "Invalid Params";

// A code from the integer member, else from the name member looked up in `names`; `fallback`
// when neither gives one.
int codeOf(json_object* a, const char* intKey, const char* nameKey, const std::vector<std::string>& names, int fallback) {
  // The integer is returned as given, so checking its range is left to the caller. It also takes
  // precedence over the name.
  if (has(a, intKey)) return intOf(a, intKey);
  if (has(a, nameKey)) {
    const int p = position(names, stringOf(a, nameKey));
    if (p >= 0) return p;
  }
  return fallback;
}

// Overwrites the characters but keeps the length, so a wiped string is not empty().
void wipe(std::string& secret) { std::fill(secret.begin(), secret.end(), '\0'); }

// The hexadecimal "key" as the key's bytes; odd length throws "In needs to even length".
// No copy of the key is left behind.
std::string keyFrom(json_object* a) {
  std::string hex = stringOf(a, "key");
  std::vector<uint8_t> bytes;
  // Decoding may throw, so the hexadecimal text is overwritten on that path too before the same
  // exception goes on to the caller.
  try {
    bytes = utils::fromHex(hex);
  } catch (...) {
    wipe(hex);
    throw;
  }
  wipe(hex);
  std::string key(bytes.begin(), bytes.end());
  std::fill(bytes.begin(), bytes.end(), 0);
  return key;
}

}  // namespace

void ActionRequest::parseAttributes(json_object* a) {
  // Stays false until parseParams has what it needs; its early returns rely on this.
  valid = false;
  // A bad address throws out of the constructor, so no request is left to execute.
  address = cpattr::address(a);
  timeout = has(a, "timeout") ? static_cast<uint16_t>(intOf(a, "timeout")) : DEFAULT_TIMEOUT;
  reader = static_cast<uint8_t>(intOf(a, "reader"));
}

// The result counts only when valid is true; callers pass 0 for a command they did not send.
void ActionRequest::answer(const Uuid& cid, unsigned result, const char* invalidText) const {
  if (valid) {
    MQTT::publishResponse(cid, result);
  } else {
    MQTT::errorResponse(cid, IPC_INVALID_DATA, invalidText);
  }
}

const std::vector<std::string> OutActionRequest::controlNames{"NOP", "IMMEDIATE_OFF", "IMMEDIATE_ON", "OFF",
                                                              "ON",  "TEMP_ON",       "TEMP_OFF"};


void OutActionRequest::parseParams(json_object* a) {
  if (!has(a, "output_number") || !has(a, "duration")) return;
  output = static_cast<uint8_t>(intOf(a, "output_number"));
  ms = static_cast<uint32_t>(intOf(a, "duration"));
  // The fallback 0xFF lies outside the accepted codes, so a request with neither a code nor a
  // known name stays invalid.
  const int c = codeOf(a, "control_code", "control_string", controlNames, 0xFF);
  // The range test below looks at c, not at this narrowed copy: 257 would narrow to 1, yet it is
  // refused.
  code = static_cast<uint8_t>(c);
  // Only the OSDP control codes 0 to 6 are commands; no code, or another, sends nothing.
  valid = c >= OCC_NOP && c < OCC_LAST;
}

void OutActionRequest::execute(const Uuid& cid) {
  const unsigned rc = valid ? ControlPanel::Out(address, output, static_cast<OUTPUT_CONTROL_CODE>(code), ms, timeout) : 0;
  answer(cid, rc, kInvalidParameters);
}

const std::vector<std::string> LedActionRequest::temporaryNames{"NOP", "CANCEL", "SET"};
const std::vector<std::string> LedActionRequest::permanentNames{"NOP", "SET"};


void LedActionRequest::parseParams(json_object* a) {
  // The two control codes are not required here, because codeOf falls back to 0, which is NOP for
  // both.
  for (const char* key : {"led", "temporary_on_duration", "temporary_off_duration", "temporary_on_colour",
                          "temporary_off_colour", "temporary_duration", "permanent_on_duration",
                          "permanent_off_duration", "permanent_on_colour", "permanent_off_colour"}) {
    if (!has(a, key)) return;
  }
  led_number = static_cast<uint8_t>(intOf(a, "led"));
  params.temp_control_code = static_cast<LED_TEMP_CONTROL_CODE>(
      static_cast<uint8_t>(codeOf(a, "temporary_code", "temporary_code_string", temporaryNames, 0)));
  params.temp_on_duration = static_cast<uint32_t>(intOf(a, "temporary_on_duration"));
  params.temp_off_duration = static_cast<uint32_t>(intOf(a, "temporary_off_duration"));
  // An unknown name leaves the colour unset, and LedParams::pack throws for an unset colour.
  params.temp_on_colour.parse(stringOf(a, "temporary_on_colour"));
  params.temp_off_colour.parse(stringOf(a, "temporary_off_colour"));
  params.temp_duration = static_cast<uint32_t>(intOf(a, "temporary_duration"));
  params.perm_control_code = static_cast<LED_PERMANENT_CONTROL_CODE>(
      static_cast<uint8_t>(codeOf(a, "permanent_code", "permanent_code_string", permanentNames, 0)));
  params.perm_on_duration = static_cast<uint32_t>(intOf(a, "permanent_on_duration"));
  params.perm_off_duration = static_cast<uint32_t>(intOf(a, "permanent_off_duration"));
  params.perm_on_colour.parse(stringOf(a, "permanent_on_colour"));
  params.perm_off_colour.parse(stringOf(a, "permanent_off_colour"));
  valid = true;
  // Setting a state needs a non-zero on or off time: 100 and 0 pass, 0 and 0 do not. With another
  // control code the durations are not checked.
  if (params.perm_control_code == LED_PERM_SET && params.perm_on_duration == 0 && params.perm_off_duration == 0)
    valid = false;
  if (params.temp_control_code == LED_TEMP_SET && params.temp_on_duration == 0 && params.temp_off_duration == 0)
    valid = false;
}

void LedActionRequest::execute(const Uuid& cid) {
  const unsigned rc = valid ? ControlPanel::Led(address, reader, led_number, params, timeout) : 0;
  answer(cid, rc, kInvalidParameters);
}



void ComsetActionRequest::parseParams(json_object* a) {
  if (!has(a, "new_address") || !has(a, "baud")) return;
  const int32_t target = intOf(a, "new_address");
  // A new address that does not fit a byte would be cut to another device's.
  if (target < 0 || target > 255) return;
  new_address = static_cast<uint8_t>(target);
  baud = static_cast<uint32_t>(intOf(a, "baud"));
  valid = true;
}
void ComsetActionRequest::execute(const Uuid& cid) {
  const unsigned rc = valid ? ControlPanel::Comset(address, new_address, baud, timeout) : 0;
  answer(cid, rc, kInvalidParams);
}



// An abort has no parameters of its own, so it is valid once the address is accepted, and execute
// sends without testing valid.
void AbortActionRequest::parseParams(json_object*) { valid = true; }
void AbortActionRequest::execute(const Uuid& cid) { answer(cid, ControlPanel::Abort(address, timeout), kInvalidParams); }

void MaxReplyActionRequest::parseParams(json_object* a) {
  // Without this member valid stays false, and execute answers with the error and sends nothing.
  if (!has(a, "bytes")) return;
  bytes = static_cast<uint16_t>(intOf(a, "bytes"));
  valid = true;
}
void MaxReplyActionRequest::execute(const Uuid& cid) {
  const unsigned rc = valid ? ControlPanel::Maxreply(address, bytes, timeout) : 0;
  answer(cid, rc, kInvalidParams);
}

void MfgActionRequest::parseParams(json_object* a) {
  params.data.clear();
  if (!has(a, "vendor_code") || !has(a, "command") || !has(a, "data")) return;
  params.vendor_code = static_cast<uint32_t>(intOf(a, "vendor_code"));
  params.command = static_cast<uint8_t>(intOf(a, "command"));
  // An odd number of hexadecimal digits throws here, before valid is set.
  params.data = utils::fromHex(stringOf(a, "data"));
  valid = true;
}
void MfgActionRequest::execute(const Uuid&) { throw std::runtime_error("Do not use this!"); }

// Runs before the string's storage is released, while the key's characters can still be
// overwritten.
KeysetActionRequest::~KeysetActionRequest() { wipe(key); }
void KeysetActionRequest::parseParams(json_object* a) {
  if (!has(a, "key_type") || !has(a, "key")) return;
  key_type = static_cast<uint8_t>(intOf(a, "key_type"));
  // If this throws, the constructor fails and the destructor above does not run, but key is still
  // empty at that point.
  key = keyFrom(a);
  valid = true;
}
void KeysetActionRequest::execute(const Uuid& cid) {
  const unsigned rc = valid ? ControlPanel::Keyset(address, key_type, key, timeout) : 0;
  answer(cid, rc, kInvalidParams);
}

StartSecureActionRequest::~StartSecureActionRequest() { wipe(key); }
void StartSecureActionRequest::parseParams(json_object* a) {
  key.clear();
  // The key is optional: without it the string stays empty, which execute takes as the choice of
  // the stored key.
  if (has(a, "key")) key = keyFrom(a);
  valid = true;
}
void StartSecureActionRequest::execute(const Uuid& cid) {
  // valid needs no test before sending, since parseParams either sets it or throws.
  const unsigned rc = key.empty() ? ControlPanel::startSecureChannel(address, timeout)
                                  : ControlPanel::startSecureChannel(address, key, timeout);
  answer(cid, rc, kInvalidParams);
}
