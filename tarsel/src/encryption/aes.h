// AES-128 for the module's secure session: one 16-byte block per OpenSSL EVP call; the
// chaining, padding and MACs of the session are built on these blocks here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarsel {

constexpr size_t AES_KEY_SIZE = 16;
constexpr size_t AES_BLOCK_SIZE = 16;
constexpr size_t RND_SIZE = 8;
constexpr size_t UID_SIZE = 8;
constexpr uint8_t AES_DATA_TERMINATOR = 0x80;
constexpr size_t MAX_ENCRYPTED_MESSAGE_LENGTH = 16 * 256;

// Single blocks; false when the cipher could not run.
bool Aes128ECBEncrypt(const uint8_t* key, const uint8_t* in, uint8_t* out);
bool Aes128ECBDecrypt(const uint8_t* key, const uint8_t* in, uint8_t* out);
// out = AES(key, in XOR iv) / in = AES^-1(key, in) XOR iv: one CBC step.
bool Aes128CBCEncrypt(const uint8_t* key, const uint8_t* iv, const uint8_t* in, uint8_t* out);
bool Aes128CBCDecrypt(const uint8_t* key, const uint8_t* iv, const uint8_t* in, uint8_t* out);

// AES(master, uid || ~uid).
bool AesGenerateBaseKey(const uint8_t* masterKey, const uint8_t* uid, uint8_t* baseKey);
// AES(key, r1 || r2), r1 and r2 of RND_SIZE bytes.
bool AesGenerateCryptogram(const uint8_t* r1, const uint8_t* r2, const uint8_t* key, uint8_t* out);
// AES(baseKey, 01 82|01 01|01 02, r0 r1, 00 x 12).
bool AesGenerateSessionKey(const uint8_t* baseKey, const uint8_t* moduleRandom, uint8_t* sEnc);
bool AesGenerateSessionMac1(const uint8_t* baseKey, const uint8_t* moduleRandom, uint8_t* sMac1);
bool AesGenerateSessionMac2(const uint8_t* baseKey, const uint8_t* moduleRandom, uint8_t* sMac2);
// AES(sMac2, clientCryptogram).
bool AesGenerateCMac(const uint8_t* sMac2, const uint8_t* clientCryptogram, uint8_t* cMac);
// AES(sMac2, cMac XOR 80 00 .. 00).
bool AesGenerateRMac(const uint8_t* sMac2, const uint8_t* cMac, uint8_t* rMac);

// CBC over whole blocks (length a multiple of 16), in place or into out.
bool AesEncryptDataInline(const uint8_t* key, const uint8_t* iv, uint8_t* data, size_t length);
bool AesDecryptDataInline(const uint8_t* key, const uint8_t* iv, uint8_t* data, size_t length);
bool AesEncryptData(const uint8_t* key, const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t length);
bool AesDecryptData(const uint8_t* key, const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t length);

// CBC-MAC chained from `chain`: every block under mac1, the last under mac2. Data that is
// not whole blocks is padded with 80 00 .. first; empty data is one padding block.
bool CalculateMac(const uint8_t* chain, const uint8_t* mac1, const uint8_t* mac2, const uint8_t* data, size_t length,
                  uint8_t* mac);

// `count` bytes from the system's cryptographic random source (RAND_bytes).
bool AesGenerateKey(uint8_t* out, size_t count);

// Constant-time equality of two byte strings of n bytes.
bool AesEqual(const uint8_t* a, const uint8_t* b, size_t n);
// Overwrites key material so the optimiser keeps the store.
void AesWipe(void* p, size_t n);

}  // namespace tarsel
