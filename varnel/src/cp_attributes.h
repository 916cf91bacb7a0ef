// Reading the members of a control-panel request's "attributes": integers and truth values
// the JSON library's way, and the device address checked whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct json_object;

namespace cpattr {

// The member, or null when it (or the object) is absent.
json_object* member(json_object* attributes, const char* key);
bool has(json_object* attributes, const char* key);
// A 32-bit integer: numbers clamped to the 32-bit range, a text holding a number parsed,
// anything else 0.
int32_t intOf(json_object* attributes, const char* key);
// A boolean itself; a number when not 0; a text when not empty; anything else false.
bool truthOf(json_object* attributes, const char* key);
std::string stringOf(json_object* attributes, const char* key);
// "address" as a device address. Missing, or outside 0 to 127 as a whole number (no cut to a
// byte, which would reach another device): std::range_error "Invalid address".
uint8_t address(json_object* attributes);
// The position of `name` in `names` (a code's names in the order of its values), or -1.
int position(const std::vector<std::string>& names, const std::string& name);

}  // namespace cpattr
