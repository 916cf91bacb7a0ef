// Checked reads of request members, the one place where JSON values become record fields: a
// number is taken only when it is an integer that fits its field, never converted to fit; a
// member of another kind, or a number with a fraction, is a type fault and a missing member or
// a number outside the field's range a range fault, each in the bridge's own words naming the
// member. The dispatcher answers both with SUB_SYSTEM 1 and the id the JSON library gives an
// error of that kind.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace requestfields {

// The ids of the JSON library's own errors of the same kind.
constexpr int kTypeError = 302;     // type must be ..., but is ...
constexpr int kMissingIndex = 401;  // array index out of range
constexpr int kMissingKey = 403;    // key not found
constexpr int kRangeError = 406;    // number overflow

class Fault : public std::runtime_error {
 public:
  Fault(int id, const std::string& text) : std::runtime_error(text), m_id(id) {}
  int id() const { return m_id; }
  bool isTypeFault() const { return m_id == kTypeError; }

 private:
  int m_id;
};

[[noreturn]] inline void TypeError(const std::string& field, const char* wanted, const nlohmann::json& value) {
  std::string kind = value.type_name();
  if (value.is_number_float()) kind = "the fraction " + value.dump();
  throw Fault(kTypeError, field + ": type must be " + wanted + ", but is " + kind);
}

[[noreturn]] inline void RangeError(const std::string& field, const nlohmann::json& value, uint64_t max) {
  throw Fault(kRangeError, field + ": " + value.dump() + " is out of range 0 to " + std::to_string(max));
}

// The member `key` of the object `value`, which is named `field`.
inline const nlohmann::json& Member(const nlohmann::json& value, const char* key, const std::string& field) {
  if (!value.is_object()) TypeError(field, "object", value);
  const auto it = value.find(key);
  if (it == value.end()) throw Fault(kMissingKey, field + " has no member " + key);
  return *it;
}

// Element `index` of the array `value`, which is named `field`; `name` is what the element
// holds.
inline const nlohmann::json& Element(const nlohmann::json& value, std::size_t index, const std::string& field,
                                     const std::string& name) {
  if (!value.is_array()) TypeError(field, "array", value);
  if (index >= value.size())
    throw Fault(kMissingIndex, field + " has no element " + std::to_string(index) + " (" + name + ")");
  return value[index];
}

// An unsigned field of T (at most 32 bits). A number written with a fraction part or an
// exponent is taken when its value is a whole number in range (2.0 is 2); 1.5 is refused.
template <typename T>
T Unsigned(const nlohmann::json& value, const std::string& field) {
  static_assert(std::is_unsigned_v<T> && sizeof(T) <= 4, "an unsigned field of at most 32 bits");
  constexpr uint64_t kMax = std::numeric_limits<T>::max();
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (v > kMax) RangeError(field, value, kMax);
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v < 0 || static_cast<uint64_t>(v) > kMax) RangeError(field, value, kMax);
    return static_cast<T>(v);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isfinite(d) && d != std::trunc(d)) TypeError(field, "an integer", value);
    // Compared as doubles before any conversion: every bound up to 2^32 - 1 is exact.
    if (!(d >= 0.0 && d <= static_cast<double>(kMax))) RangeError(field, value, kMax);
    return static_cast<T>(d);
  }
  TypeError(field, "number", value);
}

inline bool Flag(const nlohmann::json& value, const std::string& field) {
  if (!value.is_boolean()) TypeError(field, "boolean", value);
  return value.get<bool>();
}

inline std::string Text(const nlohmann::json& value, const std::string& field) {
  if (!value.is_string()) TypeError(field, "string", value);
  return value.get<std::string>();
}

inline const nlohmann::json& Object(const nlohmann::json& value, const std::string& field) {
  if (!value.is_object()) TypeError(field, "object", value);
  return value;
}

inline const nlohmann::json& Array(const nlohmann::json& value, const std::string& field) {
  if (!value.is_array()) TypeError(field, "array", value);
  return value;
}

// An array of byte values, each an integer 0 to 255.
inline std::vector<unsigned char> Bytes(const nlohmann::json& value, const std::string& field) {
  const nlohmann::json& array = Array(value, field);
  std::vector<unsigned char> bytes;
  bytes.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i)
    bytes.push_back(Unsigned<uint8_t>(array[i], field + "[" + std::to_string(i) + "]"));
  return bytes;
}

}  // namespace requestfields
