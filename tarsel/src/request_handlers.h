// Requests the service answers, by name.
#pragma once

#include <string>

#include "mqtt_link.h"

namespace tarsel {

enum class HandlerTarget { ResultArray, ReturnObject };
// params: the request's `params`; target: the response's `result` array or `return` object.
using RequestHandler = void (*)(const Json& params, Json& target);

struct RequestEntry {
  const char* name;
  HandlerTarget target;
  RequestHandler handler;  // null: a request this service does not serve, answered as unknown
};

// The entry whose name equals `name` exactly, or null.
const RequestEntry* findRequestHandler(const std::string& name);

constexpr int RESULT_DONE = 0;
constexpr int RESULT_UNKNOWN_REQUEST = 4;
constexpr int RESULT_MISSING_ARGUMENT = 20;
constexpr int RESULT_REFUSED = 40;

}  // namespace tarsel
