// The module's secure session: mutual authentication with the module's secure access
// module under key reference 0x80, session keys, protection of every "A0" command and
// its reply, the base-key file, stop, master-key change and the in-field key roll.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "encryption/aes.h"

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

constexpr uint8_t SS_MASTERKEY_REFERENCE = 0x80;
constexpr size_t MAX_SECURE_CONTENT_LENGTH = 4095;

struct SecureSession_t {
  bool isSupported = false;
  bool isSecureSession = false;
  uint8_t channelNumber = 0;
  uint8_t uid[UID_SIZE] = {};
  uint8_t sEnc[AES_KEY_SIZE] = {};
  uint8_t cMac[AES_BLOCK_SIZE] = {};
  uint8_t rMac[AES_BLOCK_SIZE] = {};
  uint8_t sMac1[AES_KEY_SIZE] = {};
  uint8_t sMac2[AES_KEY_SIZE] = {};
  bool hasMasterkey = false;
  uint8_t masterkey[AES_KEY_SIZE] = {};
};
extern SecureSession_t secureSession;

void SecureSession_Init();
void SecureSession_SetIsSupported(bool flag);
bool SecureSession_IsSupported();
bool SecureSession_IsActive();
void SecureSession_ClearActiveFlag();
// masterkey: AES_KEY_SIZE bytes, or null for the base key of the file.
int SecureSession_Start(const uint8_t* masterkey);
int SecureSession_Stop();
bool SecureSession_HasMasterkey();
const uint8_t* SecureSession_GetMasterkeyPtr();
void SecureSession_SetMasterkey(const uint8_t* key);
void SecureSession_RemoveMasterkey();
bool SecureSession_DoesScbkExist();
int SecureSession_DoInFieldKeyRoll(const uint8_t* masterkey);
int SecureSessionChangeMasterkey(const uint8_t* current, const uint8_t* next);
// In place; the buffer holds MAX_ENCRYPTED_MESSAGE_LENGTH bytes. Ciphertext and MAC
// length, or -1 (nothing changed) when the content does not fit.
int SecureSession_EncryptMessage(uint8_t* bytes, int length);
// In place: plaintext length, or -1 when the reply is short, not whole blocks, or fails
// the reply check (then SecureSession_ReplyCheckFailed() is true until the next call).
int SecureSession_DecryptMessage(uint8_t* bytes, int length);
bool SecureSession_ReplyCheckFailed();
std::string SecureSession_StatusEnumToString(int code);

// The base-key file: 32 upper-case hex digits, no line end.
bool getBaseKey(uint8_t* key);
bool writeBaseKey(const uint8_t* key);

// Test hook: the source of the host challenge (null: the system's random source).
void setSecureSessionRandomForTest(bool (*fill)(uint8_t*, size_t));

}  // namespace tarsel
