/*
 * Lookups pass through member(), which answers null for a missing object, a wrong type or an
 * absent key. The typed readers turn that null into 0, false or empty text, whereas address()
 * throws.
 */
#include "cp_attributes.h"

#include <json-c/json.h>

#include <algorithm>
#include <stdexcept>

namespace cpattr {

json_object* member(json_object* attributes, const char* key) {
  json_object* value = nullptr;
  if (attributes == nullptr || !json_object_is_type(attributes, json_type_object)) return nullptr;
  // json-c represents JSON null as a null pointer, so a key holding null looks absent to has() as
  // well.
  if (!json_object_object_get_ex(attributes, key, &value)) return nullptr;
  return value;
}

bool has(json_object* attributes, const char* key) { return member(attributes, key) != nullptr; }

int32_t intOf(json_object* attributes, const char* key) {
  json_object* value = member(attributes, key);
  return value == nullptr ? 0 : json_object_get_int(value);
}

bool truthOf(json_object* attributes, const char* key) {
  json_object* value = member(attributes, key);
  return value != nullptr && json_object_get_boolean(value) != 0;
}

std::string stringOf(json_object* attributes, const char* key) {
  json_object* value = member(attributes, key);
  if (value == nullptr) return std::string();
  const char* text = json_object_get_string(value);
  return text == nullptr ? std::string() : std::string(text, static_cast<size_t>(json_object_get_string_len(value)));
}

uint8_t address(json_object* attributes) {
  // Presence is checked first because intOf() gives 0 for a missing member, and 0 is a valid
  // address.
  if (!has(attributes, "address")) throw std::range_error("Invalid address");
  const int32_t value = intOf(attributes, "address");
  // Compared before narrowing: 256 cast to a byte would become address 0.
  if (value < 0 || value > 127) throw std::range_error("Invalid address");
  return static_cast<uint8_t>(value);
}

int position(const std::vector<std::string>& names, const std::string& name) {
  auto it = std::find(names.begin(), names.end(), name);
  return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

}  // namespace cpattr
