/*
 * Translates between the SDK's structures and numeric codes on one side and named fields and JSON
 * on the other. A convertZylinkStruct overload builds a map of field names; for structures a
 * request may fill, the entries are references, and writeValuesToZylink stores JSON members
 * through them straight into the structure. Such a map must therefore not outlive its structure.
 * Codes and names are looked up in fixed tables, where a key outside the table throws with a text
 * naming it. Members with names the map lacks are skipped, while values of the wrong kind are
 * refused.
 */
#include "pellam/src/CZylinkMessageHelper.h"

#include <array>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>

#include "pellam/src/Logging.h"
#include "pellam/src/RequestFields.h"

using nlohmann::json;

// The position is the finger's number, used in both directions by convertFinger:
// LEFT_LITTLE_FINGER is 0, RIGHT_THUMB 5 and UNKNOWN 10. Reordering would change the numbers
// stored in user records. PositionTypes below numbers fingers differently, with the right thumb as
// 1.
const std::array<std::string, NUMBER_OF_FINGERS> FINGERS = {
    "LEFT_LITTLE_FINGER", "LEFT_RING_FINGER",    "LEFT_MIDDLE_FINGER",  "LEFT_INDEX_FINGER",
    "LEFT_THUMB",         "RIGHT_THUMB",         "RIGHT_INDEX_FINGER",  "RIGHT_MIDDLE_FINGER",
    "RIGHT_RING_FINGER",  "RIGHT_LITTLE_FINGER", "UNKNOWN"};

// Serves both the parameter of an operation status and the last status of an identification
// result. The codes have gaps, so 6 is refused rather than given an empty name.
const std::map<uint32_t, std::string> k600_op_error = {
    {0, "STATUS_OK"},
    {1, "ERROR_UID_EXISTS"},
    {2, "ERROR_ENROLLMENT_QUALIFICATION"},
    {3, "ERROR_UID_DOES_NOT_EXIST"},
    {4, "ERROR_DB_FULL"},
    {5, "ERROR_QUALIFICATION"},
    {8, "ERROR_SPOOF_DETECTED"},
    {9, "ERROR_DB_EXISTS"},
    {10, "ERROR_DB_DOES_NOT_EXIST"},
    {16, "ERROR_ID_DB_TOO_LARGE"},
    {17, "ERROR_ID_DB_EXISTS"},
    {18, "ERROR_ID_USER_EXISTS"},
    {20, "STATUS_ID_MATCH"},
    {21, "STATUS_ID_NO_MATCH"},
    {22, "ERROR_ID_PARAMETER"},
    {26, "ERROR_ID_DB_FULL"},
    {27, "ERROR_ID_DB_DOESNT_EXIST"},
    {28, "ERROR_ID_DB_NOT_LOADED"},
    {34, "STATUS_ID_USER_FOUND"},
    {35, "STATUS_ID_USER_NOT_FOUND"},
    {41, "ERROR_ID_DUPLICATE"},
    {48, "ERROR_CAPTURE_TIMEOUT"},
    {49, "ERROR_CAPTURE_LATENT"},
    {50, "ERROR_CAPTURE_CANCELLED"},
    {51, "ERROR_CAPTURE_INTERNAL"},
    {255, "STATUS_NO_OP"},
};

namespace {

// Function-local statics: built on first use (thread-safe), read-only afterwards.
// An entry of a conversion table; a key the table does not hold is refused naming what it is.
template <typename K, typename V>
const V& Entry(const std::map<K, V>& table, const K& key, const std::string& what) {
  // The result is a reference into the table, so the table must outlive its use; the ones passed
  // here are statics or globals. The key must have exactly the table's key type, or the template
  // does not match.
  const auto it = table.find(key);
  if (it == table.end()) {
    std::ostringstream text;
    text << what << " " << key << " is not known.";
    throw std::out_of_range(text.str());
  }
  return it->second;
}

template <typename V, std::size_t N>
const V& Entry(const std::array<V, N>& table, std::size_t index, const std::string& what) {
  // Only the range is checked. An index inside the array whose slot was never named gives an empty
  // string, not an error.
  if (index >= N) throw std::out_of_range(what + " " + std::to_string(index) + " is not known.");
  return table[index];
}

// One map holds option names and the names of their values, because convert_K600_OPTION_TYPE looks
// up both here. A new name must be unique across the two groups; the numbers may repeat.
const std::map<std::string, uint32_t>& OptionTypes() {
  static const std::map<std::string, uint32_t> types = {
      {"OPTION_SET_TWO", 2},
      {"OPTION_SET_THREE", 3},
      {"OPTION_SET_TEMPLATE_MODE", 4},
      {"OPTION_SET_WSQ_COMPRESSION_RATIO", 5},
      {"OPTION_SET_LATENT_DETECTION_MODE", 4097},
      {"OPTION_SET_FORCE_FINGER_LIFT_MODE", 8194},
      {"TEMPLATE_NONE", 0},
      {"TEMPLATE_ANSI_378", 1},
      {"TEMPLATE_ISO_NORMAL", 2},
      {"TEMPLATE_PROP", 3},
      {"LATENT_DETECTION_OFF", 0},
      {"LATENT_DETECTION_ON", 1},
      {"FORCE_FINGER_LIFT_NONE", 0},
      {"FORCE_FINGER_LIFT_MODE_ON", 1},
      {"FORCE_FINGER_LIFT_MODE_OFF", 2},
  };
  return types;
}

// The numbers are not continuous: 11, 12 and 16 to 19 have no name. They are not interchangeable
// with the indexes of FINGERS.
const std::map<std::string, uint32_t>& PositionTypes() {
  static const std::map<std::string, uint32_t> types = {
      {"OPAL_FINGER_POSITION_UNKNOWN_FINGER", 0},
      {"OPAL_FINGER_POSITION_RIGHT_THUMB", 1},
      {"OPAL_FINGER_POSITION_RIGHT_INDEX_FINGER", 2},
      {"OPAL_FINGER_POSITION_RIGHT_MIDDLE_FINGER", 3},
      {"OPAL_FINGER_POSITION_RIGHT_RING_FINGER", 4},
      {"OPAL_FINGER_POSITION_RIGHT_LITTLE_FINGER", 5},
      {"OPAL_FINGER_POSITION_LEFT_THUMB", 6},
      {"OPAL_FINGER_POSITION_LEFT_INDEX_FINGER", 7},
      {"OPAL_FINGER_POSITION_LEFT_MIDDLE_FINGER", 8},
      {"OPAL_FINGER_POSITION_LEFT_RING_FINGER", 9},
      {"OPAL_FINGER_POSITION_LEFT_LITTLE_FINGER", 10},
      {"OPAL_FINGER_POSITION_PLAIN_RIGHT_FOUR_FINGERS", 13},
      {"OPAL_FINGER_POSITION_PLAIN_LEFT_FOUR_FINGERS", 14},
      {"OPAL_FINGER_POSITION_PLAIN_THUMBS", 15},
      {"OPAL_PALM_POSITION_UNKNOWN_PALM", 20},
      {"OPAL_PALM_POSITION_RIGHT_FULL_PALM", 21},
      {"OPAL_PALM_POSITION_RIGHT_WRITERS_PALM", 22},
      {"OPAL_PALM_POSITION_LEFT_FULL_PALM", 23},
      {"OPAL_PALM_POSITION_LEFT_WRITERS_PALM", 24},
      {"OPAL_PALM_POSITION_RIGHT_LOWER_PALM", 25},
      {"OPAL_PALM_POSITION_RIGHT_UPPER_PALM", 26},
      {"OPAL_PALM_POSITION_LEFT_LOWER_PALM", 27},
      {"OPAL_PALM_POSITION_LEFT_UPPER_PALM", 28},
      {"OPAL_PALM_POSITION_RIGHT_OTHER", 29},
      {"OPAL_PALM_POSITION_LEFT_OTHER", 30},
      {"OPAL_PALM_POSITION_RIGHT_INTERDIGITAL", 31},
      {"OPAL_PALM_POSITION_RIGHT_THENAR", 32},
      {"OPAL_PALM_POSITION_RIGHT_HYPOTHENAR", 33},
      {"OPAL_PALM_POSITION_LEFT_INTERDIGITAL", 34},
      {"OPAL_PALM_POSITION_LEFT_THENAR", 35},
      {"OPAL_PALM_POSITION_LEFT_HYPOTHENAR", 36},
  };
  return types;
}

// Only these commands can appear in a converted status. A handler that starts another macro
// command needs its row here, or reporting that command's status throws.
const std::map<uint32_t, std::string>& MacroCommands() {
  static const std::map<uint32_t, std::string> commands = {
      {0, "CMD_NONE"},          {112, "CMD_ID_CREATE_DB"}, {113, "CMD_ID_SET_WORKING_DB"},
      {118, "CMD_ID_ENROLL_USER_RECORD"}, {120, "CMD_ID_DELETE_DB"}, {121, "CMD_ID_IDENTIFY"},
      {164, "CMD_ID_VERIFY_MANY"},
  };
  return commands;
}

const std::array<std::string, 4>& OpModes() {
  static const std::array<std::string, 4> modes = {"NO_OP", "OP_IN_PROGRESS", "OP_ERROR", "OP_COMPLETE"};
  return modes;
}

// The 100 slots make room for code 99. Names fill 0 to 13; codes 14 to 98 are in range and convert
// to an empty string.
const std::array<std::string, 100>& AcqStatus() {
  static const std::array<std::string, 100> states = [] {
    std::array<std::string, 100> s{};
    const char* named[] = {"ACQ_DONE",
                           "ACQ_PROCESSING",
                           "ACQ_BUSY",
                           "ACQ_TIMEOUT",
                           "ACQ_NO_FINGER_PRESENT",
                           "ACQ_MOVE_FINGER_UP",
                           "ACQ_MOVE_FINGER_DOWN",
                           "ACQ_MOVE_FINGER_LEFT",
                           "ACQ_MOVE_FINGER_RIGHT",
                           "ACQ_FINGER_POSITION_OK",
                           "ACQ_CANCELLED_BY_USER",
                           "ACQ_LATENT_DETECTED",
                           "ACQ_FINGER_PRESENT",
                           "ACQ_SPOOF_DETECTED"};
    for (std::size_t i = 0; i < sizeof named / sizeof named[0]; ++i) s[i] = named[i];
    s[99] = "ACP_NOOP";
    return s;
  }();
  return states;
}

// The low codes with names are 0 and powers of two, set one by one; the run from 128 is copied
// from a list. Codes 3, 138, 170 and 171, among others, convert to an empty string, and 172 or
// more is refused.
const std::array<std::string, 172>& ErrorCodes() {
  static const std::array<std::string, 172> codes = [] {
    std::array<std::string, 172> c{};
    c[0] = "GEN_OK";
    c[1] = "GEN_ENCRYPTION_FAIL";
    c[2] = "GEN_DECRYPTION_FAIL";
    c[4] = "GET_PD_INIT_FAIL";
    c[8] = "PD_HISTOGRAM_FAIL";
    c[16] = "INVALID_ACQ_MODE";
    c[32] = "BURNIN_THREAD_FAIL";
    c[64] = "UPDATER_THREAD_FAIL";
    // The place in this list gives the code: entry 24 is 128 + 24 = 152, GEN_ERROR_APP_BUSY. The
    // empty entry for 138 must stay, or each later name would move down by one and 152 would read
    // GEN_ERROR_DEVICE_UNCONFIGURED.
    const char* from128[] = {"GEN_ERROR_START",
                             "GEN_ERROR_PROCESSING",
                             "GEN_ERROR_VERIFY",
                             "GEN_ERROR_MATCH",
                             "GEN_ERROR_INTERNAL",
                             "GEN_ERROR_INVALID_CMD",
                             "GEN_ERROR_PARAMETER",
                             "GEN_NOT_SUPPORTED",
                             "GEN_INVALID_ARGUEMENT",
                             "GEN_ERROR_TIMEOUT",
                             "",  // 138 has no name
                             "GEN_ERROR_COMM_TIMEOUT",
                             "GEN_FS_ERR_CD",
                             "GEN_FS_ERR_DELETE",
                             "GEN_FS_ERR_FIND",
                             "GEN_FS_ERR_WRITE",
                             "GEN_FS_ERR_READ",
                             "GEN_FS_ERR_FORMAT",
                             "GEN_ERROR_MEMORY",
                             "GEN_ERROR_RECORD_NOT_FOUND",
                             "GEN_VER_INVALID_RECORD_FORMAT",
                             "GEN_ERROR_DB_FULL",
                             "GEN_ERROR_INVALID_SIZE",
                             "GEN_ERROR_TAG_NOT_FOUND",
                             "GEN_ERROR_APP_BUSY",
                             "GEN_ERROR_DEVICE_UNCONFIGURED",
                             "GEN_ERROR_TIMEOUT_LATENT",
                             "GEN_ERROR_DB_NOT_LOADED",
                             "GEN_ERROR_DB_DOESNOT_EXIST",
                             "GEN_ERROR_ENROLLMENTS_DO_NOT_MATCH",
                             "GEN_ERROR_USER_NOT_FOUND",
                             "GEN_ERROR_DB_USER_FINGERS_FULL",
                             "GEN_ERROR_DB_USERS_FULL",
                             "GEN_ERROR_USER_EXISTS",
                             "GEN_ERROR_DEVICE_NOT_FOUND",
                             "GEN_ERROR_DEVICE_NOT_READY",
                             "GEN_ERROR_PIPE_READ",
                             "GEN_ERROR_PIPE_WRITE",
                             "GEN_ERROR_QUINTOR_SHUTTING_DOWN",
                             "GEN_ERROR_SPOOF_DETECTED",
                             "GEN_ERROR_DATA_UNAVAILABLE",
                             "GEN_ERROR_CRYPTO_FAIL"};
    for (std::size_t i = 0; i < sizeof from128 / sizeof from128[0]; ++i) c[128 + i] = from128[i];
    return c;
  }();
  return codes;
}

// Each name stands for one bit of nFlags. The same table reads the bits into a map and writes them
// back from a request, so a new row works in both directions.
const std::map<std::string, uint32_t>& IdFlags() {
  static const std::map<std::string, uint32_t> flags = {
      {"FLAG_FAIL_ENROLL_ON_SPOOF", 0x002},        {"FLAG_FAIL_VERIFY_ON_SPOOF", 0x004},
      {"FLAG_ENROLLMENT_QUALIFICATION", 0x008},    {"FLAG_VERIFICATION_MUST_MATCH_ONE", 0x010},
      {"FLAG_VERIFICATION_MUST_MATCH_ALL", 0x020}, {"FLAG_FAIL_ENROLL_ON_DUPLICATE", 0x080},
      {"FLAG_FAIL_IDENTIFY_ON_SPOOF", 0x100},
  };
  return flags;
}

constexpr const char* kDbDefault = "DB_INIT_FLAG_ID_DEFAULT";
constexpr const char* kDbVerifyOnly = "DB_INIT_FLAG_VERIFY_ONLY";
constexpr const char* kDbEnhanced = "DB_INIT_FLAG_ID_ENHANCED";

// A JSON text into a character array with its terminator; a text that does not fit is
// refused and nothing is written.
void StoreText(const json& value, const std::string& field, const FieldCharArray& target) {
  // The size counts the terminator, so an array of 32 bytes takes a text of at most 31. Length is
  // measured in bytes, and a character outside ASCII takes more than one in UTF-8. The copy of
  // size + 1 bytes brings the terminator along.
  const std::string text = requestfields::Text(value, field);
  if (target.size == 0 || text.size() >= target.size)
    throw std::length_error("User id of " + std::to_string(text.size()) + " characters does not fit in " +
                            std::to_string(target.size == 0 ? 0 : target.size - 1));
  std::memcpy(target.data, text.c_str(), text.size() + 1);
}

// Stores one member through a reference entry, a number only when it fits the field; false
// for an entry that is no reference.
bool StoreReference(const json& value, const std::string& field, const FieldValue& entry) {
  // The entry is const, yet the write reaches the structure, because a reference_wrapper hands out
  // its target even when it is const itself. Entries that hold plain values, such as the flag
  // booleans, fall through to false.
  if (auto* r16 = std::get_if<std::reference_wrapper<uint16_t>>(&entry)) {
    r16->get() = requestfields::Unsigned<uint16_t>(value, field);
    return true;
  }
  if (auto* r32 = std::get_if<std::reference_wrapper<uint32_t>>(&entry)) {
    r32->get() = requestfields::Unsigned<uint32_t>(value, field);
    return true;
  }
  if (auto* text = std::get_if<FieldCharArray>(&entry)) {
    StoreText(value, field, *text);
    return true;
  }
  return false;
}

// The members a writer visits: those of an object, never the elements of an array read as
// members named "0", "1", ...
const json& Members(const json& values) { return requestfields::Object(values, "values"); }

}  // namespace

FieldMap CZylinkMessageHelper::convertZylinkStruct(const _K600_INTERFACE_CONFIGURATION_TYPE& c) {
  return FieldMap{
      {"Vendor_Id", c.Vendor_Id},
      {"Product_Id", c.Product_Id},
      {"Device_Serial_Number", c.Device_Serial_Number},
      {"Hardware_Rev", c.Hardware_Rev},
      {"Firmware_Rev", c.Firmware_Rev},
      {"Spoof_Rev", c.Spoof_Rev},
      {"PreProc_Rev", c.PreProc_Rev},
      {"Feature_Extractor_Rev", c.Feature_Extractor_Rev},
      {"Matcher_Rev", c.Matcher_Rev},
      {"ID_Rev", c.ID_Rev},
      {"Imager_Chip_Version", c.Imager_Chip_Version},
      {"Number_Image_Planes", c.Number_Image_Planes},
      {"Native_Image_Size_X", c.Native_Image_Size_X},
      {"Native_Image_Size_Y", c.Native_Image_Size_Y},
      {"Native_DPI", c.Native_DPI},
      {"Composite_Image_Size_X", c.Composite_Image_Size_X},
      {"Composite_Image_Size_Y", c.Composite_Image_Size_Y},
      {"Composite_DPI", c.Composite_DPI},
      {"Image_Format", c.Image_Format},
      {"Boresight_X", c.Boresight_X},
      {"Boresight_Y", c.Boresight_Y},
      {"LED_Wavelength1", c.LED_Wavelength1},
      {"LED_Wavelength2", c.LED_Wavelength2},
      {"LED_Wavelength3", c.LED_Wavelength3},
  };
}

// The field's own name becomes the key, so renaming a structure member also renames the JSON
// member that fills it. The macro works only where the structure parameter is called c.
#define REF(field) {#field, std::ref(c.field)}
FieldMap CZylinkMessageHelper::convertZylinkStruct(_K600_INTERFACE_COMMAND_TYPE& c) {
  return FieldMap{
      REF(Trigger_Delay),     REF(TimeOut),          REF(Override_Trigger),   REF(Override_HeartBeat_Display),
      REF(Override_Default_LED), REF(Match_Threshold), REF(Set_Exposure_Mode), REF(Select_PreProc),
      REF(Select_Identifier), REF(Select_Matcher),   REF(Select_Extractor),   REF(Select_Spoof_Model),
      REF(Select_Template_Format), REF(Exposure1),   REF(Exposure2),          REF(Exposure3),
      REF(Exposure4),         REF(Gain1),            REF(Gain2),              REF(Gain3),
      REF(Gain4),             REF(Struct_Size),      REF(Mfg_Hook),           REF(Select_Crop_Level),
      REF(Calculate_Quality), REF(FW_Class),
  };
}

// The four numbers are references, but the flags are booleans taken now: nFlags 0x102 gives true
// for FLAG_FAIL_ENROLL_ON_SPOOF and FLAG_FAIL_IDENTIFY_ON_SPOOF and false for the others. They do
// not follow later changes of nFlags.
FieldMap CZylinkMessageHelper::convertZylinkStruct(_JZ50_ID_PARAMETERS& c) {
  FieldMap map{REF(nSecurityLevel), REF(nParm2), REF(nParm3), REF(nParm4)};
  for (const auto& [name, mask] : IdFlags()) map.emplace(name, (c.nFlags & mask) != 0);
  return map;
}

FieldMap CZylinkMessageHelper::convertZylinkStruct(const _JZ50_DB_METRICS& c) {
  return FieldMap{{"nGroupID", c.nGroupID},
                  {"nMaxUsers", c.nMaxUsers},
                  {"nFingersPerUser", c.nFingersPerUser},
                  {"nInstancesPerFinger", c.nInstancesPerFinger},
                  {"nFlags", c.nFlags},
                  {"nCurEnrolledUserFingers", c.nCurEnrolledUserFingers},
                  {"nCurEnrolledUsers", c.nCurEnrolledUsers}};
}

FieldMap CZylinkMessageHelper::convertZylinkStruct(_JZ50_DB_INIT_STRUCT& c) {
  return FieldMap{REF(nGroupID),   REF(nUsers),      REF(nFingersPerUser), REF(nInstancesPerFinger),
                  REF(nFlags),     REF(nReserved_0), REF(nReserved_1),     REF(nReserved_2)};
}

// sizeof gives the full size here because szUserID is an array member, not a pointer; StoreText
// relies on that size as its limit.
FieldMap CZylinkMessageHelper::convertZylinkStruct(_JZ50_ID_USER_RECORD& c) {
  return FieldMap{REF(nGroupID),
                  {"szUserID", FieldCharArray{c.szUserID, sizeof c.szUserID}},
                  REF(nFinger),
                  REF(nInstances)};
}
#undef REF

// Both names go through the same table: OPTION_SET_TEMPLATE_MODE with TEMPLATE_ANSI_378 gives 4
// and 1. The error text says "Option" or "Option value" to tell which one was unknown.
std::pair<_K600_OPTION_TYPE, uint32_t> CZylinkMessageHelper::convert_K600_OPTION_TYPE(const std::string& option,
                                                                                      const std::string& value) {
  const auto& types = OptionTypes();
  return {static_cast<_K600_OPTION_TYPE>(Entry(types, option, "Option")), Entry(types, value, "Option value")};
}

_K600_FINGER_PALM_POSITION CZylinkMessageHelper::convert_K600_FINGER_PALM_POSITION(const std::string& position) {
  return static_cast<_K600_FINGER_PALM_POSITION>(Entry(PositionTypes(), position, "Finger position"));
}

// Each raw number is logged before its lookup, so the log shows the one that failed. An unknown
// part throws and no partial map is returned. Parameter 51, command 121 and mode 2 become
// ERROR_CAPTURE_INTERNAL, CMD_ID_IDENTIFY and OP_ERROR.
FieldMap CZylinkMessageHelper::convert_K600_OP_STATUS(const _K600_OP_STATUS& status) {
  VLOG(9) << "k600_op_error " << status.nParameter;
  const std::string parameter = Entry(k600_op_error, status.nParameter, "Operation status parameter");
  VLOG(9) << "eMacroCommand " << status.eMacroCommand;
  const std::string macro = Entry(MacroCommands(), status.eMacroCommand, "Operation status command");
  VLOG(9) << "nMode " << status.nMode;
  const std::string mode = Entry(OpModes(), status.nMode, "Operation status mode");
  VLOG(9) << "acqStatus " << status.eAcqStatus;
  const std::string acq = Entry(AcqStatus(), status.eAcqStatus, "Acquisition status");
  return FieldMap{{"nParameter", parameter}, {"eMacroCommand", macro}, {"nMode", mode}, {"eAcqStatus", acq}};
}

FieldMap CZylinkMessageHelper::convert_JZ50_ID_RESULT(const _JZ50_ID_RESULT& r) {
  FieldMap map;
  map.emplace("eLastStatus", Entry(k600_op_error, r.eLastStatus, "Result status"));
  // An id that fills the array without a terminator is read as its 32 characters.
  map.emplace("szUserID", std::string(r.szUserID, strnlen(r.szUserID, sizeof r.szUserID)));
  map.emplace("nFinger", convertFinger(r.nFinger));
  map.emplace("nIDScore", r.nIDScore);
  map.emplace("nM1Score", r.nM1Score);
  map.emplace("nM2Score", r.nM2Score);
  map.emplace("nSpoofScore", r.nSpoofScore);
  map.emplace("nIDTime", r.nIDTime);
  map.emplace("nC1Time", r.nC1Time);
  map.emplace("nC2Time", r.nC2Time);
  return map;
}

std::string CZylinkMessageHelper::convert_K600_GENERAL_ERROR_CODES(const _K600_GENERAL_ERROR_CODES& code) {
  return Entry(ErrorCodes(), static_cast<std::size_t>(code), "SDK return code");
}

// The match is exact, including case; "LEFT_THUMB" gives 4. "UNKNOWN" is a valid name and gives
// 10, while a name outside the table throws.
CZylinkMessageHelper::finger CZylinkMessageHelper::convertFinger(const fingerName& name) {
  for (std::size_t i = 0; i < FINGERS.size(); ++i)
    if (FINGERS[i] == name) return static_cast<finger>(i);
  throw std::runtime_error("Requested finger of type " + name + " was not found.");
}

CZylinkMessageHelper::fingerName CZylinkMessageHelper::convertFinger(const finger& index) {
  return Entry(FINGERS, index, "Finger index");
}

// Members are stored one by one as they are visited, with no rollback. When the second of two
// members is refused, the first has already been written, so a caller that catches the error must
// not use the structure as if it were unchanged.
void CZylinkMessageHelper::writeValuesToZylink(const json& values, FieldMap& map) {
  // nlohmann's objects iterate in ascending byte order of their names.
  for (const auto& [name, value] : Members(values).items()) {
    const auto entry = map.find(name);
    if (entry == map.end()) continue;
    if (!StoreReference(value, name, entry->second))
      LOG(WARNING) << "Unhandled data type for message:" << values.dump();
  }
}

// The map must have been built from this same parameters object, since numbers are stored through
// the map and flags directly. A flag the request does not name keeps its bit: with nFlags 0x006,
// FLAG_FAIL_ENROLL_ON_SPOOF set to false leaves 0x004.
void CZylinkMessageHelper::writeValuesToZylink(const json& values, FieldMap& map, _JZ50_ID_PARAMETERS& parameters) {
  const auto& flags = IdFlags();
  for (const auto& [name, value] : Members(values).items()) {
    const auto flag = flags.find(name);
    // Flags are handled before the map lookup because the map holds them too, as booleans that
    // StoreReference cannot write through.
    if (flag != flags.end()) {
      if (requestfields::Flag(value, name))
        parameters.nFlags |= flag->second;
      else
        parameters.nFlags &= ~flag->second;
      continue;
    }
    const auto entry = map.find(name);
    if (entry != map.end()) StoreReference(value, name, entry->second);
  }
}

void CZylinkMessageHelper::writeValuesToZylink(const json& values, FieldMap& map, _JZ50_DB_INIT_STRUCT& init) {
  VLOG(5) << values.dump();
  // Must come before the count: contains gives false for anything but an object, so an array would
  // otherwise be refused as having received 0 flags.
  Members(values);
  // Exactly one of the two base flags must be present. Both give 2 and neither gives 0, and each
  // case throws before the structure is touched; the enhanced flag alone also counts as 0.
  const int count = static_cast<int>(values.contains(kDbDefault)) + static_cast<int>(values.contains(kDbVerifyOnly));
  if (count != 1) throw std::runtime_error("Only allowed one nFlag for DB Init, received " + std::to_string(count));
  // The visiting order shapes nFlags: the default name sorts before the enhanced one, so 1 is
  // assigned first and 16 added to it, giving 17. The verify-only name sorts after both, and its
  // assignment leaves 4.
  for (const auto& [name, value] : values.items()) {
    if (name == kDbEnhanced || name == kDbDefault || name == kDbVerifyOnly) {
      requestfields::Flag(value, name);  // must be a boolean; its presence alone counts
      if (name == kDbEnhanced)
        init.nFlags |= 16;
      else
        init.nFlags = name == kDbDefault ? 1 : 4;
      continue;
    }
    const auto entry = map.find(name);
    if (entry == map.end()) continue;
    if (auto* r32 = std::get_if<std::reference_wrapper<uint32_t>>(&entry->second))
      r32->get() = requestfields::Unsigned<uint32_t>(value, name);
  }
}

void CZylinkMessageHelper::writeValuesToZylink(const json& values, FieldMap& map, _JZ50_ID_USER_RECORD& record) {
  for (const auto& [name, value] : Members(values).items()) {
    // Requests name the finger in words, while the map's entry for nFinger refers to the numeric
    // field; without this branch StoreReference would read the member as a number.
    // "RIGHT_INDEX_FINGER" is stored as 6.
    if (name == "nFinger") {
      record.nFinger = convertFinger(requestfields::Text(value, name));
      continue;
    }
    const auto entry = map.find(name);
    if (entry != map.end()) StoreReference(value, name, entry->second);
  }
}
