/*
 * Turns JSON requests into reader module commands and into changes of shared reader state such as
 * the LED timers and inhibit flags. Most handlers take the first argument object, read its members
 * through Args, build a hex parameter and send it. Failures are written into the result; on
 * success the handlers that take a return object leave it as the caller set it. Commands and
 * replies go through the shared buffer cmdTarsel, so a reply has to be read before the next send.
 * The two master key handlers read their members from params itself.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "xmSnmp.h"
#include "card_data.h"
#include "product_info.h"
#include "reader_commands.h"
#include "reader_settings.h"
#include "reader_state.h"
#include "request_handlers.h"
#include "secureSession.h"
#include "timers.h"
#include "utils.h"
#include "xmCmd.h"

namespace tarsel {
namespace {

constexpr size_t MAX_SERIAL_TEXT = 63;
// A credential wait of more seconds would overflow its tick counter.
constexpr int64_t MAX_CREDENTIAL_TIMEOUT_S = 0xFFFFFFFFu / 100;

// Reads the members of a request's argument object; every read says whether the member
// was there, and a member of the wrong type or range marks the arguments invalid.
class Args {
 public:
  // A null obj is allowed and makes every member absent. The object is not copied, so it must
  // outlive this reader.
  explicit Args(const Json* obj) : obj_(obj) {}
  bool invalid() const { return invalid_; }
  // Absent: false. Not an integer in [0, max]: false and invalid.
  bool integer(const char* key, int64_t max, int64_t& out) {
    const Json* m = find(key);
    if (m == nullptr) return false;
    // Comparing unsigned numbers as uint64_t keeps values of 2^63 and above from wrapping negative
    // before the test. On failure out keeps its value, which lets callers preset a default.
    if (!m->is_number_integer() || (m->is_number_unsigned() ? m->get<uint64_t>() > static_cast<uint64_t>(max)
                                                             : m->get<int64_t>() < 0 || m->get<int64_t>() > max)) {
      invalid_ = true;
      return false;
    }
    out = m->get<int64_t>();
    return true;
  }
  bool text(const char* key, std::string& out) {
    const Json* m = find(key);
    if (m == nullptr) return false;
    if (!m->is_string()) {
      invalid_ = true;
      return false;
    }
    out = m->get<std::string>();
    return true;
  }
  bool boolean(const char* key, bool& out) {
    const Json* m = find(key);
    if (m == nullptr) return false;
    if (!m->is_boolean()) {
      invalid_ = true;
      return false;
    }
    out = m->get<bool>();
    return true;
  }

 private:
  const Json* find(const char* key) const {
    if (obj_ == nullptr || !obj_->is_object()) return nullptr;
    auto it = obj_->find(key);
    return it == obj_->end() ? nullptr : &*it;
  }
  const Json* obj_;
  bool invalid_ = false;
};

// Element 0 of `params`, or null.
const Json* firstArgument(const Json& params) {
  return params.is_array() && !params.empty() && params[0].is_object() ? &params[0] : nullptr;
}

bool send(int command, const std::string& parameter = "") {
  return sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, command, parameter) == CMD_OK;
}

// The mask keeps the text at two digits whatever v is: 5 gives "05" and 0x1FF gives "FF".
std::string hex2(int64_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02X", static_cast<unsigned>(v) & 0xFFu);
  return b;
}

// Total 500 with 10, 5, 2 and 1 gives "01F40A050201". The field widths are minimums, so values
// must already fit two bytes for the total and one byte for the others.
std::string patternText(int64_t total, int64_t a, int64_t b, int64_t c, int64_t d) {
  char text[24];
  std::snprintf(text, sizeof text, "%04X%02X%02X%02X%02X", static_cast<unsigned>(total), static_cast<unsigned>(a),
                static_cast<unsigned>(b), static_cast<unsigned>(c), static_cast<unsigned>(d));
  return text;
}

// Body bytes [from, from + n) of the last reply as hex, when the reply holds them.
bool bodyHex(size_t from, size_t n, std::string& out) {
  const std::vector<uint8_t> b = replyBodyBytes(cmdTarsel);
  // A short reply leaves out untouched, so callers use it only after true.
  if (from + n > b.size()) return false;
  out = bytesToHex(b.data() + from, n);
  return true;
}

bool bodyAt(size_t i, uint8_t v) {
  const std::vector<uint8_t> b = replyBodyBytes(cmdTarsel);
  return i < b.size() && b[i] == v;
}

enum class PatternArgs { Ok, Missing, Invalid };

// The five pattern members in order; colours by name when `colours`.
PatternArgs readPattern(const Json* obj, const char* alternateName, const char* initialName, bool colours, int64_t v[5]) {
  Args a(obj);
  const char* const names[] = {"totalDuration", "alternateTime", "initialTime", alternateName, initialName};
  // Reading stops at the first absent or bad member. Later ones are then not examined, and v may
  // be partly filled.
  for (int i = 0; i < 5; ++i) {
    bool present = false;
    if (i < 3 || !colours) {
      present = a.integer(names[i], i == 0 ? 0xFFFF : 0xFF, v[i]);
    } else {
      std::string name;
      present = a.text(names[i], name);
      if (present) v[i] = getColour(name);
    }
    // A member of the wrong type also reads as not present, so this test has to come before the
    // one for a missing member.
    if (a.invalid()) return PatternArgs::Invalid;
    if (!present) return PatternArgs::Missing;
  }
  return PatternArgs::Ok;
}

// Reports presence apart from validity, so that the caller can tell a missing key from a malformed
// one. The length and digits are checked before converting because the conversion accepts any
// character and writes half as many bytes as the text is long.
bool hexKey(const Json& obj, const char* key, uint8_t* out, bool& present) {
  present = obj.is_object() && obj.contains(key);
  if (!present) return false;
  const Json& m = obj[key];
  if (!m.is_string()) return false;
  const std::string& t = m.get_ref<const std::string&>();
  if (t.size() != 2 * AES_KEY_SIZE || !IsHexString(t.c_str(), t.size())) return false;
  HexStringToByteArray(out, t.c_str(), t.size());
  return true;
}

}  // namespace

void requestFirmwareVersion(const Json&, Json& result) {
  Json o = Json::object();
  char version[64];
  std::snprintf(version, sizeof version, "%s V%u.%02u", TARSEL_TITLE, MAJOR_VERSION, MINOR_VERSION);
  o["tarsel Version"] = version;
  std::string text;
  // The version is taken only when the bytes 80 02 stand directly before it; otherwise the member
  // is left out of the report. The core reply below has the same pair two bytes further on.
  if (send(REQUEST_SAM_FIRMWARE_VERSION) && bodyAt(4, 0x80) && bodyAt(5, 0x02) && bodyHex(6, 2, text))
    o["Tarsel SAM Version"] = text;
  if (send(REQUEST_CORE_FIRMWARE_VERSION) && bodyAt(6, 0x80) && bodyAt(7, 0x02) && bodyHex(8, 2, text))
    o["Tarsel Core Version"] = text;
  uint8_t serial[256] = {};
  size_t n = 0;
  if (readOidValue(OID_CORE_SERIAL_NUMBER, sizeof OID_CORE_SERIAL_NUMBER, serial, sizeof serial, n) == 1) {
    // The value need not end in a zero byte, so the string is built from its length, capped at 63,
    // and then cut at the first zero byte if there is one.
    std::string s(reinterpret_cast<const char*>(serial), n < MAX_SERIAL_TEXT ? n : MAX_SERIAL_TEXT);
    o["Core Serial Number"] = s.substr(0, s.find('\0'));
  }
  if (send(SAM_GET_SERIAL_NUMBER) && bodyHex(4, 12, text)) o["SAM Serial Number"] = text;
  o["ADF Profile"] = adfProfile == CUSTOM_PROFILE_ADF ? "CUSTOM" : "ES";
  result.push_back(o);
}

void setLedColour(const Json& params, Json& ret) {
  const Json* obj = firstArgument(params);
  if (obj == nullptr) {
    ret["result"] = RESULT_MISSING_ARGUMENT;
    return;
  }
  Args a(obj);
  std::string name;
  if (!a.text("colour", name)) {
    ret["result"] = RESULT_REFUSED;
    return;
  }
  const int colour = getColour(name);
  if (!send(SET_LED_COLOUR, hex2(colour))) ret["result"] = RESULT_REFUSED;
  // Cancels a pending return to the idle LED, so that an earlier pattern's timer does not replace
  // the colour set here.
  restoreIdleLed = 0;
  restoreIdleLedTimer = 0;
  lastColourSent = colour;
}

void setLedPattern(const Json& params, Json& ret) {
  const Json* obj = firstArgument(params);
  if (obj == nullptr) {
    ret["result"] = RESULT_MISSING_ARGUMENT;
    return;
  }
  int64_t v[5] = {};
  const PatternArgs r = readPattern(obj, "alternateColour", "initialColour", true, v);
  if (r == PatternArgs::Invalid) ret["result"] = RESULT_REFUSED;
  // A missing member ends the request here with nothing sent and ret unchanged; only an invalid
  // one is refused.
  if (r != PatternArgs::Ok) return;
  if (!send(SET_LED_COLOUR_PATTERN, patternText(v[0], v[1], v[2], v[3], v[4]))) {
    ret["result"] = RESULT_REFUSED;
    return;
  }
  restoreIdleLed = 1;
  // Counts the same ticks as the credential wait, 100 to the second, so totalDuration is in tenths
  // of a second: 50 gives 500 ticks, or 5 seconds. The largest duration, 65535, gives 655350 and
  // fits.
  restoreIdleLedTimer = static_cast<uint32_t>(v[0]) * 10;
}

void activateBuzzer(const Json& params, Json& ret) {
  const Json* obj = firstArgument(params);
  if (obj == nullptr) {
    ret["result"] = RESULT_MISSING_ARGUMENT;
    return;
  }
  Args a(obj);
  int64_t state = 0;
  if (!a.integer("state", 0xFF, state)) {
    ret["result"] = RESULT_REFUSED;
    return;
  }
  if (send(ACTIVATE_BUZZER, hex2(state))) restoreIdleLed = 0;
  else ret["result"] = RESULT_REFUSED;
}

void activateBuzzerPattern(const Json& params, Json& ret) {
  const Json* obj = firstArgument(params);
  if (obj == nullptr) {
    ret["result"] = RESULT_MISSING_ARGUMENT;
    return;
  }
  int64_t v[5] = {};
  const PatternArgs r = readPattern(obj, "alternateState", "initialState", false, v);
  if (r == PatternArgs::Invalid) ret["result"] = RESULT_REFUSED;
  // As with the LED pattern, a missing member sends nothing and leaves ret unchanged.
  if (r != PatternArgs::Ok) return;
  if (!send(ACTIVATE_BUZZER_PATTERN, patternText(v[0], v[1], v[2], v[3], v[4]))) ret["result"] = RESULT_REFUSED;
}

void requestCredentialId(const Json& params, Json& ret) {
  const Json* obj = firstArgument(params);
  if (obj == nullptr) {
    ret["result"] = RESULT_MISSING_ARGUMENT;
    return;
  }
  Args a(obj);
  int64_t timeout = 0;
  // The return value is not needed: an absent timeout stays 0 and is refused below, like an
  // explicit 0.
  a.integer("timeout", MAX_CREDENTIAL_TIMEOUT_S, timeout);
  // 30 seconds give 3000 ticks. The limit of 42949672 seconds gives 4294967200, which still fits
  // 32 bits.
  const uint32_t wait = static_cast<uint32_t>(timeout) * 100;
  // A refused request also stores 0 here, which clears the timer of a wait already running.
  enrolTagTimer = a.invalid() ? 0 : wait;
  if (enrolTagTimer == 0) {
    ret["result"] = RESULT_REFUSED;
    return;
  }
  triggerAvTemplate(enrollmentMode);
  // The idle LED is due back after the same number of ticks as the wait itself.
  restoreIdleLedTimer = wait;
  restoreIdleLed = 1;
  pendingRciResponse = true;
  pollCardTimer = POLL_CARD_INTERVAL;
}

void rfFieldControl(const Json& params, Json& ret) {
  const Json* obj = firstArgument(params);
  if (obj == nullptr) {
    ret["result"] = RESULT_MISSING_ARGUMENT;
    return;
  }
  Args a(obj);
  int64_t state = 0, mode = 0;
  // Both members are read before either is judged, so a malformed mode is refused even when state
  // is 0, where mode is otherwise optional.
  const bool haveState = a.integer("state", INT32_MAX, state);
  const bool haveMode = a.integer("mode", INT32_MAX, mode);
  if (a.invalid() || !haveState || (state != 0 && !haveMode)) {
    ret["result"] = RESULT_REFUSED;
    return;
  }
  if (state == 0) {
    inhibitReader = 0;
    inhibitWaitTrans = 0;
    // A failed command still counts as success when the reply body starts with BE 07.
    if (!send(SCAN_FIELD_FOR_CARD) && !(bodyAt(0, 0xBE) && bodyAt(1, 0x07))) ret["result"] = RESULT_REFUSED;
  } else if (mode == 0) {
    // The reader is marked inhibited only once the module has accepted the command; a refusal
    // leaves both flags as they were.
    if (send(TURN_OFF_RF_FIELD)) {
      inhibitReader = 1;
      inhibitWaitTrans = 0;
    } else {
      ret["result"] = RESULT_REFUSED;
    }
  } else {
    // Any other mode sends no command here and only sets both flags.
    inhibitReader = 1;
    inhibitWaitTrans = 1;
  }
}

void autonomousMode(const Json& params, Json& ret) {
  const Json* obj = firstArgument(params);
  if (obj == nullptr) {
    ret["result"] = RESULT_MISSING_ARGUMENT;
    return;
  }
  Args a(obj);
  bool enable = false;
  // The mode is switched only when enable is present and boolean, because the test stops at the
  // first failure.
  if (!a.boolean("enable", enable) || switchAutonomousMode(enable) != 1) ret["result"] = RESULT_REFUSED;
}

void changeSecureSessionMasterkey(const Json& params, Json& ret) {
  uint8_t current[AES_KEY_SIZE], next[AES_KEY_SIZE];
  bool havePresent = false, haveNew = false;
  const bool okCurrent = hexKey(params, "masterkey", current, havePresent);
  const bool okNew = hexKey(params, "newMasterkey", next, haveNew);
  // Missing keys are judged first, so one absent key is reported as missing even if the other is
  // malformed. The change is tried only when both keys were decoded, since a failed hexKey leaves
  // its buffer uninitialised.
  if (!havePresent || !haveNew) {
    ret["result"] = RESULT_MISSING_ARGUMENT;
  } else if (!okCurrent || !okNew || SecureSessionChangeMasterkey(current, next) < 0) {
    ret["result"] = RESULT_REFUSED;
  }
  // Every path reaches these wipes, so neither key stays on the stack; an early return above would
  // skip them.
  AesWipe(current, sizeof current);
  AesWipe(next, sizeof next);
}

void setSecureSessionMasterkey(const Json& params, Json& ret) {
  if (!params.is_object() || !params.contains("masterkey")) {
    ret["result"] = RESULT_MISSING_ARGUMENT;
    return;
  }
  const Json& key = params["masterkey"];
  if (!key.is_array() || key.size() != AES_KEY_SIZE) {
    ret["result"] = RESULT_REFUSED;
    return;
  }
  uint8_t bytes[AES_KEY_SIZE];
  // A bad element ends the loop with part of the key already copied, hence the wipe before that
  // return.
  for (size_t i = 0; i < AES_KEY_SIZE; ++i) {
    if (!key[i].is_number_integer()) {
      AesWipe(bytes, sizeof bytes);
      ret["result"] = RESULT_REFUSED;
      return;
    }
    // Only the low byte is kept: 256 becomes 0 and -1 becomes 0xFF.
    bytes[i] = static_cast<uint8_t>(key[i].get<int64_t>() & 0xFF);
  }
  SecureSession_SetMasterkey(bytes);
  AesWipe(bytes, sizeof bytes);
}

}  // namespace tarsel
