#include "platform/whole_jsonc.h"

#include <climits>

namespace platform {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Past the comment that starts at text[i] ("/*" or "//"); `length` when it is not closed.
std::size_t pastComment(const char* text, std::size_t i, std::size_t length) {
  if (text[i + 1] == '/') {
    while (i < length && text[i] != '\n') ++i;
    return i < length ? i + 1 : length;
  }
  for (i += 2; i + 1 < length; ++i)
    if (text[i] == '*' && text[i + 1] == '/') return i + 2;
  return length;
}

bool commentAt(const char* text, std::size_t i, std::size_t length) {
  return i + 1 < length && text[i] == '/' && (text[i + 1] == '*' || text[i + 1] == '/');
}

// Just past the first value of a text that json-c has read as one. json-c takes comments for
// white space also after the value and counts them into its end; this end is the value's own.
// Inside the value comments stay json-c's white space, and strings (in double or single
// quotes, as json-c reads them) are passed over whole.
std::size_t valueEnd(const char* text, std::size_t length) {
  std::size_t i = 0;
  int depth = 0;
  while (i < length) {
    const char c = text[i];
    if (isSpace(c)) {
      ++i;
    } else if (commentAt(text, i, length)) {
      i = pastComment(text, i, length);
    } else if (c == '"' || c == '\'') {
      for (++i; i < length && text[i] != c; ++i)
        if (text[i] == '\\') ++i;
      i = i < length ? i + 1 : length;
      if (depth == 0) return i;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      ++i;
      if (--depth <= 0) return i;
    } else if (c == ',' || c == ':') {
      ++i;
    } else {
      // A number or a literal.
      while (i < length && !isSpace(text[i]) && !commentAt(text, i, length) && text[i] != ',' && text[i] != ':' &&
             text[i] != '}' && text[i] != ']')
        ++i;
      if (depth == 0) return i;
    }
  }
  return length;
}

bool onlySpaceFrom(const char* text, std::size_t from, std::size_t length) {
  for (std::size_t i = from; i < length; ++i)
    if (!isSpace(text[i])) return false;
  return true;
}

}  // namespace

json_object* parseWholeJsonc(const char* text, std::size_t length) {
  if (text == nullptr || length == 0 || length > INT_MAX) return nullptr;
  json_tokener* tok = json_tokener_new();
  if (tok == nullptr) return nullptr;
  json_object* obj = json_tokener_parse_ex(tok, text, static_cast<int>(length));
  const bool whole = obj != nullptr && json_tokener_get_error(tok) == json_tokener_success &&
                     onlySpaceFrom(text, json_tokener_get_parse_end(tok), length) &&
                     onlySpaceFrom(text, valueEnd(text, length), length);
  json_tokener_free(tok);
  if (!whole) {
    json_object_put(obj);
    return nullptr;
  }
  return obj;
}

}  // namespace platform
