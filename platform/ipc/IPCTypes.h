// The broker endpoints, the answer's subsystem and the member names of the nested envelope.
#pragma once

#include <cstdint>
#include <string>

enum addresses : uint16_t {
  ADD_NOT_USED = 0,
  ADD_GLOBAL = 1,
  ADD_TARSEL_REQUEST = 2,
  ADD_TARSEL_EVENT = 3,
  ADD_DOVANE_REQUEST = 4,
  ADD_DOVANE_EVENT = 5,
  ADD_PELLAM_REQUEST = 6,
  ADD_PELLAM_EVENT = 7,
  ADD_GPIO = 8,
  ADD_GPIO_EVENT = 9,
  ADD_BREVANE_REQUEST = 10,
  ADD_BREVANE_EVENT = 11,
  ADD_LPC_EVENT = 12,
  ADD_NOT_USED_MAX = 13,
};

// Who an answer's code belongs to: the SDK, the JSON library, or the bridge itself.
enum SUB_SYSTEM : uint32_t {
  SUB_SYSTEM_ZYLINK = 0,
  SUB_SYSTEM_JSON = 1,
  SUB_SYSTEM_CONTROLLER = 2,
};

// The topic of an endpoint; empty for ADD_NOT_USED, ADD_GLOBAL and the end marker.
std::string topicOfAddress(addresses address);
// The endpoint of a topic; ADD_NOT_USED for any topic outside the map.
addresses addressOfTopic(const std::string& topic);

constexpr const char* CORRELATION_ID_KEY = "correlationId";
constexpr const char* TYPE_KEY = "type";
constexpr const char* TO_KEY = "to";
constexpr const char* FROM_KEY = "from";
constexpr const char* REQUEST_KEY = "request";
constexpr const char* RESPONSE_KEY = "response";
constexpr const char* EVENT_KEY = "event";
constexpr const char* COMMAND_NAME_KEY = "name";
constexpr const char* COMMAND_PARAMS_KEY = "params";
constexpr const char* OPTIONS_KEY = "options";
constexpr const char* RESULT_KEY = "result";
constexpr const char* RETURN_KEY = "return";
constexpr const char* SUB_SYSTEM_KEY = "subSystem";
constexpr const char* CODE_KEY = "code";
constexpr const char* ATTRIBUTES_KEY = "attributes";
