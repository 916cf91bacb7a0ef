#include "platform/whole_jsonc.h"

#include <climits>

namespace platform {

json_object* parseWholeJsonc(const char* text, std::size_t length) {
  if (text == nullptr || length == 0 || length > INT_MAX) return nullptr;
  json_tokener* tok = json_tokener_new();
  if (tok == nullptr) return nullptr;
  json_object* obj = json_tokener_parse_ex(tok, text, static_cast<int>(length));
  bool whole = obj != nullptr && json_tokener_get_error(tok) == json_tokener_success;
  for (std::size_t i = whole ? json_tokener_get_parse_end(tok) : length; i < length; ++i)
    if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n') whole = false;
  json_tokener_free(tok);
  if (!whole) {
    json_object_put(obj);
    return nullptr;
  }
  return obj;
}

}  // namespace platform
