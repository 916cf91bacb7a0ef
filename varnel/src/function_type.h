// Capability vocabulary: texts of the OSDP capability function codes and their compliance levels.
#pragma once

#include <cstdint>
#include <string>

enum FUNCTION_CODE : uint8_t {
  FC_CONTACT_STATUS_MONITORING = 1,
  FC_OUTPUT_CONTROL,
  FC_CARD_DATA_FORMAT,
  FC_READER_LED_CONTROL,
  FC_READER_AUDIBLE_OUTPUT,
  FC_READER_TEXT_OUTPUT,
  FC_TIME_KEEPING,
  FC_CHECK_CHARACTER_SUPPORT,
  FC_COMMUNICATION_SECURITY,
  FC_RECEIVE_BUFFERSIZE,
  FC_LARGEST_COMBINED_MESSAGE_SIZE,
  FC_SMART_CARD_SUPPORT,
  FC_READERS,
  FC_BIOMETRICS,
  FC_NEXT  // end mark
};

namespace capability {

// The function's text; empty for a code outside 1..14.
std::string functionText(uint8_t code);
// The compliance level's text; "Undefined" where the vocabulary has none.
std::string complianceText(uint8_t code, uint8_t level);

}  // namespace capability

struct json_object;

// One capability entry of a peripheral's capabilities reply.
class FunctionType {
 public:
  FunctionType() = default;
  FunctionType(uint8_t code, uint8_t complianceLevel, uint8_t objects)
      : functionCode(code), compliance(complianceLevel), count(objects) {}
  // A new object owned by the caller: "code", "compliance" and, for functions 1 to 14, the
  // description, compliance description and number key of the capability vocabulary.
  json_object* toJson() const;

  uint8_t functionCode = 0xFF;
  uint8_t compliance = 0;
  uint8_t count = 0;
};
