// Handlers of the requests on "tarsel/request". Each takes the request's `params` and the
// response's `return` object (or its `result` array for the two reports).
#pragma once

#include "mqtt_link.h"

namespace tarsel {

void requestFirmwareVersion(const Json& params, Json& result);
void setLedColour(const Json& params, Json& ret);
void setLedPattern(const Json& params, Json& ret);
void activateBuzzer(const Json& params, Json& ret);
void activateBuzzerPattern(const Json& params, Json& ret);
void requestCredentialId(const Json& params, Json& ret);
void rfFieldControl(const Json& params, Json& ret);
void autonomousMode(const Json& params, Json& ret);
void changeSecureSessionMasterkey(const Json& params, Json& ret);
void setSecureSessionMasterkey(const Json& params, Json& ret);

}  // namespace tarsel
