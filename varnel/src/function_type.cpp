/*
 * Translates capability codes and levels into fixed texts and renders one capability entry as
 * JSON. Two lookup tables are built on first use, one keyed by function code and one by code and
 * level together. toJson() reads both through the text functions, and decides per function whether
 * the two remaining bytes mean a level, a size or a number of objects.
 */
#include "function_type.h"

#include <map>
#include <utility>

namespace capability {
namespace {

// The names carry the table keys: func_4 is the text of function 4, and func_4_2 that of its level
// 2. Equal texts such as "TIMED" recur under different functions.
const char* const func_1 = "CONTACT_STATUS_MONITORING";
const char* const func_1_1 = "UNSUPERVISED";
const char* const func_1_2 = "UNSUPERVISED_CONFIGURABLE";
const char* const func_1_3 = "SUPERVISED";
const char* const func_1_4 = "SUPERVISED_WITH_EOL";
const char* const func_2 = "OUTPUT_CONTROL";
const char* const func_2_1 = "COMMAND";
const char* const func_2_2 = "COMMAND_CONFIGURABLE";
const char* const func_2_3 = "TIMED";
const char* const func_2_4 = "TIMED_CONFIGURABLE";
const char* const func_3 = "CARD_DATA_FORMAT";
const char* const func_3_1 = "BIT_ARRAY";
const char* const func_3_2 = "BCD_ARRAY";
const char* const func_3_3 = "BIT_OR_BCD_ARRAY";
const char* const func_4 = "READER_LED_CONTROL";
const char* const func_4_1 = "ON_OFF";
const char* const func_4_2 = "TIMED";
const char* const func_4_3 = "TIMED_BI_COLOUR_LEDS";
const char* const func_4_4 = "TIMED_TRI_COLOUR_LEDS";
const char* const func_5 = "READER_AUDIBLE_OUTPUT";
const char* const func_5_1 = "ON_OFF";
const char* const func_5_2 = "TIMED";
const char* const func_6 = "READER_TEXT_OUTPUT";
const char* const func_6_0 = "NOT_SUPPORTED";
const char* const func_6_1 = "1X16";
const char* const func_6_2 = "2X16";
const char* const func_6_3 = "4X16";
const char* const func_7 = "TIME_KEEPING";
const char* const func_7_0 = "NOT_SUPPORTED";
const char* const func_7_1 = "TIME_DATE_COMMAND";
const char* const func_7_2 = "TIME_AND_DATE_LOCAL";
const char* const func_8 = "CHECK_CHARACTER_SUPPORT";
const char* const func_8_0 = "CHECKSUM";
const char* const func_8_1 = "CRC16";
const char* const func_9 = "COMMUNICATION_SECURITY";
const char* const func_9_1 = "AES128";
// Functions 10, 11 and 13 have no level texts, because toJson() reports a size or a number for
// them instead.
const char* const func_10 = "RECEIVE_BUFFERSIZE";
const char* const func_11 = "LARGEST_COMBINED_MESSAGE_SIZE";
const char* const func_12 = "SMART_CARD_SUPPORT";
const char* const func_12_0 = "TRANSPARENT_READER_MODE_NOT_SUPPORTED";
const char* const func_12_1 = "TRANSPARENT_READER_MODE_SUPPORTED";
const char* const func_13 = "READERS";
const char* const func_14 = "BIOMETRICS";
const char* const func_14_0 = "NO_BIOMETRIC";
const char* const func_14_1 = "FINGERPRINT_TEMPLATE_1";
const char* const func_14_2 = "FINGERPRINT_TEMPLATE_2";
const char* const func_14_3 = "IRIS_TEMPLATE_1";

const std::map<uint8_t, const char*>& functions() {
  // Allocated once and never freed, so the reference returned stays valid even while static
  // objects are destroyed at exit.
  static const auto* m = new std::map<uint8_t, const char*>{
      {1, func_1},
      {2, func_2},
      {3, func_3},
      {4, func_4},
      {5, func_5},
      {6, func_6},
      {7, func_7},
      {8, func_8},
      {9, func_9},
      {10, func_10},
      {11, func_11},
      {12, func_12},
      {13, func_13},
      {14, func_14}
  };
  return *m;
}

// The key needs both numbers because a level has no meaning alone: level 2 is
// "COMMAND_CONFIGURABLE" for function 2 but "TIMED" for function 4. Level 0 has an entry only for
// functions 6, 7, 8, 12 and 14.
const std::map<std::pair<uint8_t, uint8_t>, const char*>& compliances() {
  static const auto* m = new std::map<std::pair<uint8_t, uint8_t>, const char*>{
      {{1, 1}, func_1_1},
      {{1, 2}, func_1_2},
      {{1, 3}, func_1_3},
      {{1, 4}, func_1_4},
      {{2, 1}, func_2_1},
      {{2, 2}, func_2_2},
      {{2, 3}, func_2_3},
      {{2, 4}, func_2_4},
      {{3, 1}, func_3_1},
      {{3, 2}, func_3_2},
      {{3, 3}, func_3_3},
      {{4, 1}, func_4_1},
      {{4, 2}, func_4_2},
      {{4, 3}, func_4_3},
      {{4, 4}, func_4_4},
      {{5, 1}, func_5_1},
      {{5, 2}, func_5_2},
      {{6, 0}, func_6_0},
      {{6, 1}, func_6_1},
      {{6, 2}, func_6_2},
      {{6, 3}, func_6_3},
      {{7, 0}, func_7_0},
      {{7, 1}, func_7_1},
      {{7, 2}, func_7_2},
      {{8, 0}, func_8_0},
      {{8, 1}, func_8_1},
      {{9, 1}, func_9_1},
      {{12, 0}, func_12_0},
      {{12, 1}, func_12_1},
      {{14, 0}, func_14_0},
      {{14, 1}, func_14_1},
      {{14, 2}, func_14_2},
      {{14, 3}, func_14_3}
  };
  return *m;
}

}  // namespace

std::string functionText(uint8_t code) {
  auto it = functions().find(code);
  return it == functions().end() ? std::string() : std::string(it->second);
}

// Unlike functionText(), a miss gives a visible word rather than empty text, so (1, 0) yields
// "Undefined".
std::string complianceText(uint8_t code, uint8_t level) {
  auto it = compliances().find({code, level});
  return it == compliances().end() ? std::string("Undefined") : std::string(it->second);
}

}  // namespace capability

#include <json-c/json.h>

// json_object_object_add takes over the reference to each value, so releasing the returned object
// releases them too.
json_object* FunctionType::toJson() const {
  json_object* o = json_object_new_object();
  json_object_object_add(o, "code", json_object_new_int(functionCode));
  json_object_object_add(o, "compliance", json_object_new_int(compliance));
  // Codes 0, 15 and above, including the default 0xFF, stop here with the two raw numbers; their
  // count is not reported.
  if (functionCode < FC_CONTACT_STATUS_MONITORING || functionCode >= FC_NEXT) return o;
  // json_object_new_string copies the characters, so the temporary string may go at the end of the
  // statement.
  json_object_object_add(o, "description", json_object_new_string(capability::functionText(functionCode).c_str()));
  auto addCompliance = [&](const std::string& text) {
    json_object_object_add(o, "compliance_description", json_object_new_string(text.c_str()));
  };
  auto addNumber = [&](const char* key, int value) { json_object_object_add(o, key, json_object_new_int(value)); };
  // This first switch settles how the compliance byte is read; the second one names the count.
  switch (functionCode) {
    case FC_RECEIVE_BUFFERSIZE:
    case FC_LARGEST_COMBINED_MESSAGE_SIZE:
      // The two bytes form one 16-bit size, compliance low and count high: compliance 128 with
      // count 1 gives 384. The sum is done in int, so the maximum of 65535 fits.
      addNumber("size", compliance + 256 * count);
      break;
    // For readers only the count is described, so no "compliance_description" is added.
    case FC_READERS:
      addNumber("number_of_readers", count);
      break;
    // A compliance of 3 still gives "AES128", although the table holds no level 3 for this
    // function; looking up the raw value would give "Undefined".
    case FC_COMMUNICATION_SECURITY:
      // Bit 0 of the compliance says AES-128 is supported, whatever the other bits hold.
      addCompliance((compliance & 0x01) ? capability::complianceText(FC_COMMUNICATION_SECURITY, 1) : "Undefined");
      break;
    default:
      addCompliance(capability::complianceText(functionCode, compliance));
      break;
  }
  // The key differs by function, so a consumer must look at "code" first. Functions 3, 7, 8, 9 and
  // 12 get no number key, and their count is left out.
  switch (functionCode) {
    case FC_CONTACT_STATUS_MONITORING: addNumber("number_of_inputs", count); break;
    case FC_OUTPUT_CONTROL: addNumber("number_of_outputs", count); break;
    case FC_READER_LED_CONTROL: addNumber("number_of_leds", count); break;
    case FC_READER_AUDIBLE_OUTPUT: addNumber("number_of_annunciators", count); break;
    case FC_READER_TEXT_OUTPUT: addNumber("number_of_displays", count); break;
    case FC_BIOMETRICS: addNumber("number", count); break;
    default: break;
  }
  return o;
}
