#include "platform/whole_jsonc.h"

#include <climits>

namespace platform {

namespace {

// json-c's own white space.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// json-c's value over exactly [text, text + length), or nullptr when the text ends before its
// value does (inside it, or inside a comment after it) or holds more. A number or a literal
// at the end waits for the byte after it: a space given as a second part ends it.
json_object* parseExactly(json_tokener* tok, const char* text, std::size_t length) {
  json_object* obj = json_tokener_parse_ex(tok, text, static_cast<int>(length));
  if (obj == nullptr && json_tokener_get_error(tok) == json_tokener_continue) {
    obj = json_tokener_parse_ex(tok, " ", 1);
    if (obj == nullptr || json_tokener_get_error(tok) != json_tokener_success ||
        json_tokener_get_parse_end(tok) != 1) {
      json_object_put(obj);
      return nullptr;
    }
    return obj;
  }
  if (obj == nullptr || json_tokener_get_error(tok) != json_tokener_success ||
      json_tokener_get_parse_end(tok) != length) {
    json_object_put(obj);
    return nullptr;
  }
  return obj;
}

}  // namespace

// json-c reads white space and comments after the value into its parse end. Its end over the
// whole text, less the white space before it, is the value's own end unless a comment lies in
// between: then the last byte is a block comment's closing '/' (no value ends in one), or the
// text up to there ends inside a line comment, which a second reading of just those bytes
// finds. Both readings are json-c's, so what it parsed and what is checked after it meet.
json_object* parseWholeJsonc(const char* text, std::size_t length) {
  if (text == nullptr || length == 0 || length > INT_MAX) return nullptr;
  json_tokener* tok = json_tokener_new();
  if (tok == nullptr) return nullptr;
  json_object* obj = json_tokener_parse_ex(tok, text, static_cast<int>(length));
  std::size_t end = 0;
  bool whole = obj != nullptr && json_tokener_get_error(tok) == json_tokener_success;
  json_object_put(obj);
  obj = nullptr;
  if (whole) {
    end = json_tokener_get_parse_end(tok);
    for (std::size_t i = end; i < length && whole; ++i) whole = isSpace(text[i]);
  }
  while (end > 0 && isSpace(text[end - 1])) --end;
  if (whole && end > 0 && text[end - 1] != '/') {
    json_tokener_reset(tok);
    obj = parseExactly(tok, text, end);
  }
  json_tokener_free(tok);
  return obj;
}

}  // namespace platform
