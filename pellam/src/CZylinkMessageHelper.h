// Between the SDK's records and enumerations and the JSON of the service messages: records to
// field maps, codes to names and back, and request members written into records.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/ipc/FieldMap.h"
#include "platform/zylink/K600.h"  // _K600_FINGER_PALM_POSITION: the values are in the name table

// Translates in both directions without holding state: records and codes become a FieldMap or
// text, and request text or JSON becomes codes and record members. The conversions are static, so
// callers need no instance. Overloads are picked by the record's type, so passing a record that
// has no overload fails at compile time.
class CZylinkMessageHelper {
 public:
  using finger = uint32_t;
  using fingerName = std::string;

  CZylinkMessageHelper() = default;
  ~CZylinkMessageHelper() = default;

  static FieldMap convertZylinkStruct(const _K600_INTERFACE_CONFIGURATION_TYPE& config);
  // Takes a non-const reference, so a temporary or const record cannot be passed here, unlike the
  // configuration and metrics overloads.
  static FieldMap convertZylinkStruct(_K600_INTERFACE_COMMAND_TYPE& cmd);
  static FieldMap convertZylinkStruct(_JZ50_ID_PARAMETERS& parameters);
  static FieldMap convertZylinkStruct(const _JZ50_DB_METRICS& metrics);
  static FieldMap convertZylinkStruct(_JZ50_DB_INIT_STRUCT& init);
  static FieldMap convertZylinkStruct(_JZ50_ID_USER_RECORD& record);

  static std::pair<_K600_OPTION_TYPE, uint32_t> convert_K600_OPTION_TYPE(const std::string& option,
                                                                         const std::string& value);
  static _K600_FINGER_PALM_POSITION convert_K600_FINGER_PALM_POSITION(const std::string& position);
  static FieldMap convert_K600_OP_STATUS(const _K600_OP_STATUS& status);
  static FieldMap convert_JZ50_ID_RESULT(const _JZ50_ID_RESULT& result);
  static std::string convert_K600_GENERAL_ERROR_CODES(const _K600_GENERAL_ERROR_CODES& code);
  static finger convertFinger(const fingerName& name);
  static fingerName convertFinger(const finger& index);

  static void writeValuesToZylink(const nlohmann::json& values, FieldMap& map);
  static void writeValuesToZylink(const nlohmann::json& values, FieldMap& map, _JZ50_ID_PARAMETERS& parameters);
  static void writeValuesToZylink(const nlohmann::json& values, FieldMap& map, _JZ50_DB_INIT_STRUCT& init);
  static void writeValuesToZylink(const nlohmann::json& values, FieldMap& map, _JZ50_ID_USER_RECORD& record);
};

// Valid indexes into FINGERS run from 0 to 10; finger is a plain uint32_t, so the type itself does
// not hold a value to that range.
constexpr std::size_t NUMBER_OF_FINGERS = 11;
extern const std::array<std::string, NUMBER_OF_FINGERS> FINGERS;
// Const, so codes are looked up with find or at; operator[] would not compile.
extern const std::map<uint32_t, std::string> k600_op_error;
