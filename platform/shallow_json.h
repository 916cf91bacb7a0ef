// Outside JSON (broker messages, files) parsed whole: the library takes a NUL byte between tokens
// for the end of the text and never reads what follows, so a text with one is no JSON here (in a
// string a NUL must be escaped). The shallow reading also leaves out deep nesting: what later works
// on a message (copies, comparisons, the text of an answer or a log line) recurses over its
// nesting, so a message nested deep enough would overflow the stack there.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace platform {

bool holdsNul(const char* begin, const char* end);

// Parses [begin, end) as Json::parse(begin, end, nullptr, false) does (a discarded value for text
// that is no JSON), but a NUL byte anywhere is no JSON.
template <class Json = nlohmann::json>
Json parseWhole(const char* begin, const char* end) {
  if (holdsNul(begin, end)) return Json(Json::value_t::discarded);
  return Json::parse(begin, end, nullptr, false);
}

template <class Json = nlohmann::json>
Json parseWhole(const std::string& text) {
  return parseWhole<Json>(text.data(), text.data() + text.size());
}

// Parses [begin, end) as nlohmann::json::parse does without exceptions (a discarded value for
// text that is no JSON, a NUL byte anywhere included), leaving out every container nested
// `maxDepth` or more levels deep.
// `tooDeep`, when given, names the member path of the first container left out ("message" when
// it is the top), or is empty when none was.
nlohmann::json parseShallow(const char* begin, const char* end, std::size_t maxDepth, std::string* tooDeep = nullptr);

inline nlohmann::json parseShallow(const std::string& text, std::size_t maxDepth, std::string* tooDeep = nullptr) {
  return parseShallow(text.data(), text.data() + text.size(), maxDepth, tooDeep);
}

}  // namespace platform
