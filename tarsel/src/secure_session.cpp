#include "secure_session.h"

namespace tarsel {

// Without session code the module can never be driven in a session, whatever the board
// and core version say, so "supported" is not kept.
void SecureSession_Init() {}
void SecureSession_SetIsSupported(bool) {}
bool SecureSession_IsSupported() { return false; }
bool SecureSession_IsActive() { return false; }
void SecureSession_ClearActiveFlag() {}
int SecureSession_Start(const uint8_t*) { return SS_NOT_SUPPORTED; }
int SecureSession_Stop() { return 0; }
bool SecureSession_HasMasterkey() { return false; }
const uint8_t* SecureSession_GetMasterkeyPtr() { return nullptr; }
void SecureSession_SetMasterkey(const uint8_t*) {}
void SecureSession_RemoveMasterkey() {}
bool SecureSession_DoesScbkExist() { return false; }
int SecureSession_DoInFieldKeyRoll(const uint8_t*) { return SS_NOT_SUPPORTED; }
int SecureSession_EncryptMessage(uint8_t*, int) { return -1; }
int SecureSession_DecryptMessage(uint8_t*, int) { return -1; }

std::string SecureSession_StatusEnumToString(int code) {
  switch (code) {
    case SS_KEY_ROLL_SUCCESS: return "SS_KEY_ROLL_SUCCESS";
    case SS_NOT_SUPPORTED: return "NOT_SUPPORTED";
    case SS_OK: return "SS_OK";
    case SS_INIT_ERROR: return "INIT_ERROR";
    case SS_KEY_ROLL_ERROR: return "SS_KEY_ROLL_ERROR";
    case SS_KEY_INVALID: return "SS_KEY_INVALID";
    case SS_MASTERKEY_REQUIRED: return "SS_MASTERKEY_REQUIRED";
    default: return "UNHANDLED_ERROR";
  }
}

}  // namespace tarsel
