/*
 * Maps request names to their handlers through one constant table, which findRequestHandler
 * searches from top to bottom. The caller gets the entry, prepares the JSON target it names and
 * calls the handler.
 */
#include "request_handlers.h"

#include <cstring>

#include "xmSnmp.h"
#include "card_data.h"
#include "xmCmd.h"

namespace tarsel {
namespace {

// The target must match what the handler fills, an array or an object. With duplicate names the
// first entry would win.
const RequestEntry kRequests[] = {
    {"REQUEST_FIRMWARE_VERSION", HandlerTarget::ResultArray, requestFirmwareVersion},
    {"SET_LED_COLOUR", HandlerTarget::ReturnObject, setLedColour},
    {"ACTIVATE_BUZZER", HandlerTarget::ReturnObject, activateBuzzer},
    {"REQUEST_CREDENTIAL_ID", HandlerTarget::ReturnObject, requestCredentialId},
    {"WRITE_CARD_DATA", HandlerTarget::ReturnObject, writeCardData},
    {"SET_LED_PATTERN", HandlerTarget::ReturnObject, setLedPattern},
    {"ACTIVATE_BUZZER_PATTERN", HandlerTarget::ReturnObject, activateBuzzerPattern},
    {"RF_FIELD_CONTROL", HandlerTarget::ReturnObject, rfFieldControl},
    {"AUTONOMOUS_MODE", HandlerTarget::ReturnObject, autonomousMode},
    {"REQUEST_BLE_SETTINGS", HandlerTarget::ResultArray, requestBleSettings},
    {"SS_CHANGE_MASTERKEY", HandlerTarget::ReturnObject, changeSecureSessionMasterkey},
    {"SS_KEY_ROLL_SET_MASTERKEY", HandlerTarget::ReturnObject, setSecureSessionMasterkey},
};

}  // namespace

// The pointer refers to the static table, so it stays valid and must not be freed.
const RequestEntry* findRequestHandler(const std::string& name) {
  for (const auto& e : kRequests)
    if (name == e.name) return &e;
  return nullptr;
}

}  // namespace tarsel
