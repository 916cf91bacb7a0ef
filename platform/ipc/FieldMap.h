// Name-to-value maps that the bridge builds from SDK records and the message handler renders
// as JSON members. A reference entry points into a record the caller owns and renders the
// field's value at the time of rendering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

// A writable character array of a record (a zero-terminated text of at most size - 1 chars).
struct FieldCharArray {
  char* data;
  std::size_t size;
};

using FieldValue = std::variant<uint16_t, uint32_t, int32_t, bool, std::string,
                                std::reference_wrapper<uint16_t>, std::reference_wrapper<uint32_t>,
                                FieldCharArray>;
// Ordered by name in ascending byte order.
using FieldMap = std::map<std::string, FieldValue>;

// Numbers, booleans and strings; a reference as the referenced field's current value.
nlohmann::json renderFieldValue(const FieldValue& value);
nlohmann::json renderFieldMap(const FieldMap& map);
