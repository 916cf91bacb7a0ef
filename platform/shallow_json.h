// Outside JSON parsed without deep nesting: what later works on a message (copies, comparisons,
// the text of an answer or a log line) recurses over its nesting, so a message nested deep
// enough would overflow the stack there.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace platform {

// Parses [begin, end) as nlohmann::json::parse does without exceptions (a discarded value for
// text that is no JSON, a NUL byte anywhere included), leaving out every container nested `maxDepth` or more levels deep.
// `tooDeep`, when given, names the member path of the first container left out ("message" when
// it is the top), or is empty when none was.
nlohmann::json parseShallow(const char* begin, const char* end, std::size_t maxDepth, std::string* tooDeep = nullptr);

inline nlohmann::json parseShallow(const std::string& text, std::size_t maxDepth, std::string* tooDeep = nullptr) {
  return parseShallow(text.data(), text.data() + text.size(), maxDepth, tooDeep);
}

}  // namespace platform
