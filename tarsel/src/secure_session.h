// The module's secure session, as the rest of the service sees it.
//
// This build carries no session code: the module is treated as not supporting one.
// Start answers SS_NOT_SUPPORTED, no base-key file is looked for, nothing is encrypted.
// The full session (authentication, keys, key file, key roll) replaces secure_session.cpp
// behind these same calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarsel {

enum SecureSessionStatusCodes_e {
  SS_KEY_ROLL_SUCCESS = 2,
  SS_NOT_SUPPORTED = 1,
  SS_OK = 0,
  SS_INIT_ERROR = -1,
  SS_KEY_ROLL_ERROR = -2,
  SS_KEY_INVALID = -3,
  SS_MASTERKEY_REQUIRED = -4,
};

constexpr size_t AES_KEY_SIZE = 16;
constexpr size_t AES_BLOCK_SIZE = 16;
constexpr size_t MAX_ENCRYPTED_MESSAGE_LENGTH = 4096;

void SecureSession_Init();
void SecureSession_SetIsSupported(bool flag);
bool SecureSession_IsSupported();
bool SecureSession_IsActive();
void SecureSession_ClearActiveFlag();
// masterkey: AES_KEY_SIZE bytes or null.
int SecureSession_Start(const uint8_t* masterkey);
int SecureSession_Stop();
bool SecureSession_HasMasterkey();
const uint8_t* SecureSession_GetMasterkeyPtr();
void SecureSession_SetMasterkey(const uint8_t* key);
void SecureSession_RemoveMasterkey();
bool SecureSession_DoesScbkExist();
int SecureSession_DoInFieldKeyRoll(const uint8_t* masterkey);
// In place; the buffer holds MAX_ENCRYPTED_MESSAGE_LENGTH bytes. New length, or -1.
int SecureSession_EncryptMessage(uint8_t* bytes, int length);
int SecureSession_DecryptMessage(uint8_t* bytes, int length);
std::string SecureSession_StatusEnumToString(int code);

}  // namespace tarsel
