#include "request_handlers.h"

#include <cstring>

namespace tarsel {
namespace {

// The request commands plug their handlers in here; until then each name is answered
// as an unknown request rather than as a success.
const RequestEntry kRequests[] = {
    {"REQUEST_FIRMWARE_VERSION", HandlerTarget::ResultArray, nullptr},
    {"SET_LED_COLOUR", HandlerTarget::ReturnObject, nullptr},
    {"ACTIVATE_BUZZER", HandlerTarget::ReturnObject, nullptr},
    {"REQUEST_CREDENTIAL_ID", HandlerTarget::ReturnObject, nullptr},
    {"WRITE_CARD_DATA", HandlerTarget::ReturnObject, nullptr},
    {"SET_LED_PATTERN", HandlerTarget::ReturnObject, nullptr},
    {"ACTIVATE_BUZZER_PATTERN", HandlerTarget::ReturnObject, nullptr},
    {"RF_FIELD_CONTROL", HandlerTarget::ReturnObject, nullptr},
    {"AUTONOMOUS_MODE", HandlerTarget::ReturnObject, nullptr},
    {"REQUEST_BLE_SETTINGS", HandlerTarget::ResultArray, nullptr},
    {"SS_CHANGE_MASTERKEY", HandlerTarget::ReturnObject, nullptr},
    {"SS_KEY_ROLL_SET_MASTERKEY", HandlerTarget::ReturnObject, nullptr},
};

}  // namespace

const RequestEntry* findRequestHandler(const std::string& name) {
  for (const auto& e : kRequests)
    if (name == e.name) return &e;
  return nullptr;
}

}  // namespace tarsel
