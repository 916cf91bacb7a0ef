// Checks of arriving messages and the envelopes of the bridge's responses and events.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ipc/FieldMap.h"
#include "platform/ipc/IPCTypes.h"

class CIPCMessageHandler {
 public:
  // The bridge's name: the `from` of its answers and events, the prefix of its event topic.
  static constexpr const char* OWN_NAME = "pellam";
  static constexpr const char* EVENT_TOPIC = "pellam/event";

  // Levels of nesting a message may have: the requests need six at most.
  static constexpr std::size_t kMaxDepth = 16;

  // A JSON object with a non-empty text correlationId and text from and type; `out` holds the
  // parsed message when true. Containers nested kMaxDepth or more levels deep are left out of
  // it; `tooDeep`, when given, then names the member that held the first of them (empty when
  // none was left out).
  static bool basicChecks(const std::string& payload, nlohmann::json& out, std::string* tooDeep = nullptr);

  static nlohmann::json createResponse(const nlohmann::json& request, SUB_SYSTEM subSystem,
                                       uint32_t code, const std::string& result);
  static nlohmann::json createResponse(const nlohmann::json& request, SUB_SYSTEM subSystem,
                                       uint32_t code, int64_t result);
  static nlohmann::json createResponse(const nlohmann::json& request, SUB_SYSTEM subSystem,
                                       uint32_t code, const FieldMap& result);
  static nlohmann::json createResponse(const nlohmann::json& request, SUB_SYSTEM subSystem,
                                       uint32_t code, const std::vector<FieldMap>& result);
  // A response without "result".
  static nlohmann::json createSimpleResponse(const nlohmann::json& request, SUB_SYSTEM subSystem,
                                             uint32_t code);

  // An event named `name` whose attributes are the map's members. The last two texts are
  // passed as "NOT_SET" by every caller and do not change the event.
  static nlohmann::json createEvent(SUB_SYSTEM subSystem, const FieldMap& attributes,
                                    const std::string& name, const std::string& detail1,
                                    const std::string& detail2);
  static nlohmann::json createStartupEvent(const std::string& source);
  static nlohmann::json createCapturingEvent(const std::string& triggerId);
  static nlohmann::json createCapturedEvent(const std::string& triggerId);
  static nlohmann::json createFingerLiftEvent(const std::string& triggerId);
  // The capture payload (image, spoof score, minutiae, trigger id) as the attributes.
  static nlohmann::json createCaptureEvent(const nlohmann::json& capture);

  // A new random UUID as lower-case text.
  static std::string newCorrelationId();

 private:
  static nlohmann::json response(const nlohmann::json& request, SUB_SYSTEM subSystem, uint32_t code,
                                 const nlohmann::json* result);
  static nlohmann::json event(SUB_SYSTEM subSystem, const std::string& name, nlohmann::json attributes);
};
