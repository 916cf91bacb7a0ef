/*
 * Turns name-to-value maps into JSON objects by visiting each variant with the overload for the
 * type it holds. References and character arrays are read during that visit, so the records behind
 * them must still be alive, and later changes to a record do not reach JSON already made.
 */
#include "platform/ipc/FieldMap.h"

#include <cstring>

namespace {

struct Render {
  nlohmann::json operator()(uint16_t v) const { return v; }
  nlohmann::json operator()(uint32_t v) const { return v; }
  nlohmann::json operator()(int32_t v) const { return v; }
  nlohmann::json operator()(bool v) const { return v; }
  nlohmann::json operator()(const std::string& v) const { return v; }
  nlohmann::json operator()(std::reference_wrapper<uint16_t> v) const { return v.get(); }
  nlohmann::json operator()(std::reference_wrapper<uint32_t> v) const { return v.get(); }
  nlohmann::json operator()(const FieldCharArray& a) const {
    if (a.data == nullptr) return std::string();
    // An array without its terminating zero is read to its end, never past it.
    const void* end = std::memchr(a.data, 0, a.size);
    // With size 4, the characters a, b, zero, c give n = 2, while four letters without a zero give
    // n = 4.
    const std::size_t n = end ? static_cast<std::size_t>(static_cast<const char*>(end) - a.data) : a.size;
    return std::string(a.data, n);
  }
};

}  // namespace

nlohmann::json renderFieldValue(const FieldValue& value) { return std::visit(Render{}, value); }

nlohmann::json renderFieldMap(const FieldMap& map) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, value] : map) out[name] = renderFieldValue(value);
  return out;
}
