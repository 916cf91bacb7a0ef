// Outside JSON read with json-c: its tokener stops after the first value (and at a NUL byte after
// it) and leaves the rest unread, so a message followed by stray bytes would be taken as whole;
// and it reads a comment after the value as white space.
#pragma once

#include <cstddef>

#include <json-c/json.h>

namespace platform {

// The value [text, text + length) holds when nothing but white space (spaces, tabs, line ends)
// follows it, or nullptr. Comments before the value and inside it are json-c's white space; one
// after it is a byte that follows the value.
// The caller owns the value (json_object_put).
json_object* parseWholeJsonc(const char* text, std::size_t length);

}  // namespace platform
