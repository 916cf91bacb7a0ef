/*
 * Parses JSON from outside while cutting deep containers as the library reads them, so they never
 * become part of the result. A callback follows the member names on the way down, which lets the
 * first cut be reported by its path.
 */
#include "platform/shallow_json.h"

#include <cstring>
#include <vector>

namespace platform {

bool holdsNul(const char* begin, const char* end) {
  return begin != end && std::memchr(begin, 0, static_cast<std::size_t>(end - begin)) != nullptr;
}

nlohmann::json parseShallow(const char* begin, const char* end, std::size_t maxDepth, std::string* tooDeep) {
  using json = nlohmann::json;
  if (holdsNul(begin, end)) {
    // Cleared so that the caller does not take a name from an earlier parse for this one's.
    if (tooDeep != nullptr) tooDeep->clear();
    return json(json::value_t::discarded);
  }
  std::vector<std::string> path;  // the member names down to the container being read
  std::string deep;
  const json::parser_callback_t keepShallow = [&](int depth, json::parse_event_t event, json& parsed) {
    const std::size_t level = static_cast<std::size_t>(depth);
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        // The top container has level 0. With maxDepth 2, {"a":{"b":{}}} keeps a at level 1, drops
        // b's object at level 2 and reports "a.b".
        if (level >= maxDepth) {
          if (deep.empty()) {
            for (const std::string& name : path)
              if (!name.empty()) deep += (deep.empty() ? "" : ".") + name;
            if (deep.empty()) deep = "message";
          }
          return false;
        }
        // Drops names left by an earlier sibling, then adds an empty slot for this container's
        // keys. An array never fills its slot, so it adds nothing to the reported path.
        path.resize(level);
        path.emplace_back();
        return true;
      case json::parse_event_t::key:
        if (level >= 1 && level <= path.size() && parsed.is_string()) path[level - 1] = parsed.get<std::string>();
        return true;
      default:
        return true;
    }
  };
  json parsed = json::parse(begin, end, keepShallow, false);
  if (tooDeep != nullptr) *tooDeep = deep;
  return parsed;
}

}  // namespace platform
