/*
 * Turns broker text into checked JSON and builds the envelopes that go back. An arriving payload
 * passes basicChecks, and the parsed request then goes to a createResponse overload, which renders
 * the result and leaves the envelope to response(). Events take a parallel path through event(),
 * which draws a fresh correlation id because they answer no request. The methods are static and
 * share no state, so they are linked only by the JSON values handed from one to the next.
 */
#include "platform/ipc/CIPCMessageHandler.h"

#include <uuid/uuid.h>

#include "platform/shallow_json.h"

using nlohmann::json;

namespace {

bool isText(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string();
}

}  // namespace

std::string CIPCMessageHandler::newCorrelationId() {
  uuid_t id;
  uuid_generate_random(id);
  // uuid_unparse_lower writes 36 characters and a terminating zero, hence 37.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

bool CIPCMessageHandler::basicChecks(const std::string& payload, json& out, std::string* tooDeep) {
  json parsed = platform::parseShallow(payload, kMaxDepth, tooDeep);
  // Valid JSON that is no object, such as [1,2], is refused here together with text that does not
  // parse.
  if (parsed.is_discarded() || !parsed.is_object()) return false;
  // isText has to come first: operator[] would insert a null for a missing key, and get_ref would
  // throw on a value that is not a string.
  if (!isText(parsed, CORRELATION_ID_KEY) || parsed[CORRELATION_ID_KEY].get_ref<const std::string&>().empty())
    return false;
  if (!isText(parsed, FROM_KEY) || !isText(parsed, TYPE_KEY)) return false;
  // Written only after the last check, so a refused payload leaves the caller's value as it was;
  // tooDeep has already been set by then.
  out = std::move(parsed);
  return true;
}

json CIPCMessageHandler::response(const json& request, SUB_SYSTEM subSystem, uint32_t code,
                                  const json* result) {
  // The request passed basicChecks; members it may still lack are left out, never invented.
  json body = json::object();
  if (request.is_object()) {
    const auto req = request.find(REQUEST_KEY);
    if (req != request.end() && req->is_object()) {
      const auto name = req->find(COMMAND_NAME_KEY);
      // Echoed with whatever JSON type it has, because basicChecks does not look inside the
      // request member.
      if (name != req->end()) body[COMMAND_NAME_KEY] = *name;
      const auto params = req->find(COMMAND_PARAMS_KEY);
      if (params != req->end()) body[COMMAND_PARAMS_KEY] = *params;
    }
  }
  if (result != nullptr) body[RESULT_KEY] = *result;
  // Each inner pair starts with a string, so the library builds an object such as
  // {"subSystem":2,"code":5} and not an array of arrays.
  body[RETURN_KEY] = {{SUB_SYSTEM_KEY, static_cast<uint32_t>(subSystem)}, {CODE_KEY, code}};

  json message = json::object();
  // A member that is absent comes back as an empty text, which keeps correlationId and to present
  // in every response.
  const auto member = [&](const char* key) -> json {
    if (!request.is_object()) return "";
    const auto it = request.find(key);
    return it != request.end() ? *it : json("");
  };
  message[CORRELATION_ID_KEY] = member(CORRELATION_ID_KEY);
  message[FROM_KEY] = OWN_NAME;
  message[TO_KEY] = member(FROM_KEY);
  message[TYPE_KEY] = RESPONSE_KEY;
  message[RESPONSE_KEY] = std::move(body);
  return message;
}

json CIPCMessageHandler::createResponse(const json& request, SUB_SYSTEM subSystem, uint32_t code,
                                        const std::string& result) {
  // A named value, because response() takes a pointer: null there means no result member at all,
  // which differs from a result that is JSON null.
  const json r = result;
  return response(request, subSystem, code, &r);
}

json CIPCMessageHandler::createResponse(const json& request, SUB_SYSTEM subSystem, uint32_t code,
                                        int64_t result) {
  const json r = result;
  return response(request, subSystem, code, &r);
}

json CIPCMessageHandler::createResponse(const json& request, SUB_SYSTEM subSystem, uint32_t code,
                                        const FieldMap& result) {
  const json r = renderFieldMap(result);
  return response(request, subSystem, code, &r);
}

json CIPCMessageHandler::createResponse(const json& request, SUB_SYSTEM subSystem, uint32_t code,
                                        const std::vector<FieldMap>& result) {
  // Started as an array so that an empty vector is answered with [] and not with null.
  json r = json::array();
  for (const FieldMap& m : result) r.push_back(renderFieldMap(m));
  return response(request, subSystem, code, &r);
}

json CIPCMessageHandler::createSimpleResponse(const json& request, SUB_SYSTEM subSystem, uint32_t code) {
  return response(request, subSystem, code, nullptr);
}

json CIPCMessageHandler::event(SUB_SYSTEM subSystem, const std::string& name, json attributes) {
  json message = json::object();
  message[CORRELATION_ID_KEY] = newCorrelationId();
  message[FROM_KEY] = OWN_NAME;
  message[TO_KEY] = EVENT_TOPIC;
  message[TYPE_KEY] = EVENT_KEY;
  message[EVENT_KEY] = {{COMMAND_NAME_KEY, name},
                        {SUB_SYSTEM_KEY, static_cast<uint32_t>(subSystem)},
                        {ATTRIBUTES_KEY, std::move(attributes)}};
  return message;
}

json CIPCMessageHandler::createEvent(SUB_SYSTEM subSystem, const FieldMap& attributes, const std::string& name,
                                     const std::string&, const std::string&) {
  return event(subSystem, name, renderFieldMap(attributes));
}

json CIPCMessageHandler::createStartupEvent(const std::string& source) {
  // The double braces hold one name-value pair, which becomes an object; single braces would give
  // an array of two texts.
  return event(SUB_SYSTEM_CONTROLLER, "STARTUP", {{"source", source}});
}

json CIPCMessageHandler::createCapturingEvent(const std::string& triggerId) {
  return event(SUB_SYSTEM_ZYLINK, "CAPTURING", {{"triggerId", triggerId}});
}

json CIPCMessageHandler::createCapturedEvent(const std::string& triggerId) {
  return event(SUB_SYSTEM_ZYLINK, "CAPTURED", {{"triggerId", triggerId}});
}

json CIPCMessageHandler::createFingerLiftEvent(const std::string& triggerId) {
  return event(SUB_SYSTEM_ZYLINK, "FINGER_LIFT", {{"triggerId", triggerId}});
}

json CIPCMessageHandler::createCaptureEvent(const json& capture) {
  // Attributes stay an object whatever arrives: a null or an array is replaced by {}.
  return event(SUB_SYSTEM_ZYLINK, "CAPTURE", capture.is_object() ? capture : json::object());
}
