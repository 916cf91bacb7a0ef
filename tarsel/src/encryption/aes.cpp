/*
 * Runs the module session's AES-128 work on top of oneBlock, the one place that talks to the
 * OpenSSL cipher. The CBC steps add the XOR, the buffer functions chain those steps, and the key,
 * cryptogram and MAC functions each lay out one 16-byte block and encrypt it. No state is kept
 * between calls, so callers carry the IV or MAC chain themselves. A false result means that the
 * output must not be used, as it may be unwritten or only partly written.
 */
#include "encryption/aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <limits>
#include <vector>

namespace tarsel {
namespace {

// Uses a fresh context for each block and frees it on both outcomes, so no chaining or key
// schedule carries over. The && chain stops at the first call that fails.
bool oneBlock(const uint8_t* key, const uint8_t* in, uint8_t* out, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  int n = 0;
  // Padding has to be off: with it on, EVP holds back the last block of a decryption until a final
  // call, which is not made here, and n would be 0 instead of 16.
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(AES_BLOCK_SIZE)) == 1 && n == static_cast<int>(AES_BLOCK_SIZE);
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Only four bytes of the block are given; the initialiser sets the other twelve to zero. The
// second byte alone separates the three session keys made from one base key and one moduleRandom,
// of which just the first two bytes are read.
bool derive(const uint8_t* baseKey, uint8_t second, const uint8_t* moduleRandom, uint8_t* out) {
  uint8_t block[AES_BLOCK_SIZE] = {0x01, second, moduleRandom[0], moduleRandom[1]};
  return Aes128ECBEncrypt(baseKey, block, out);
}

}  // namespace

bool Aes128ECBEncrypt(const uint8_t* key, const uint8_t* in, uint8_t* out) { return oneBlock(key, in, out, true); }
bool Aes128ECBDecrypt(const uint8_t* key, const uint8_t* in, uint8_t* out) { return oneBlock(key, in, out, false); }

// The XOR goes into a local block, so out may be the same memory as in or iv; CalculateMac relies
// on this by passing its chain as both.
bool Aes128CBCEncrypt(const uint8_t* key, const uint8_t* iv, const uint8_t* in, uint8_t* out) {
  uint8_t x[AES_BLOCK_SIZE];
  for (size_t i = 0; i < AES_BLOCK_SIZE; ++i) x[i] = in[i] ^ iv[i];
  return Aes128ECBEncrypt(key, x, out);
}

// The decrypted block stays local until iv has been applied. Here out may be in, but a caller that
// chains must save the ciphertext first, as AesDecryptData does.
bool Aes128CBCDecrypt(const uint8_t* key, const uint8_t* iv, const uint8_t* in, uint8_t* out) {
  uint8_t x[AES_BLOCK_SIZE];
  if (!Aes128ECBDecrypt(key, in, x)) return false;
  for (size_t i = 0; i < AES_BLOCK_SIZE; ++i) out[i] = x[i] ^ iv[i];
  return true;
}

// The eight uid bytes fill the first half and their complements the second, so a uid byte 04 at
// index 0 puts FB at index 8. This fills the block only while UID_SIZE is half of AES_BLOCK_SIZE.
bool AesGenerateBaseKey(const uint8_t* masterKey, const uint8_t* uid, uint8_t* baseKey) {
  uint8_t block[AES_BLOCK_SIZE];
  for (size_t i = 0; i < UID_SIZE; ++i) {
    block[i] = uid[i];
    block[UID_SIZE + i] = static_cast<uint8_t>(~uid[i]);
  }
  return Aes128ECBEncrypt(masterKey, block, baseKey);
}

bool AesGenerateCryptogram(const uint8_t* r1, const uint8_t* r2, const uint8_t* key, uint8_t* out) {
  uint8_t block[AES_BLOCK_SIZE];
  std::memcpy(block, r1, RND_SIZE);
  std::memcpy(block + RND_SIZE, r2, RND_SIZE);
  return Aes128ECBEncrypt(key, block, out);
}

bool AesGenerateSessionKey(const uint8_t* baseKey, const uint8_t* r, uint8_t* out) { return derive(baseKey, 0x82, r, out); }
bool AesGenerateSessionMac1(const uint8_t* baseKey, const uint8_t* r, uint8_t* out) { return derive(baseKey, 0x01, r, out); }
bool AesGenerateSessionMac2(const uint8_t* baseKey, const uint8_t* r, uint8_t* out) { return derive(baseKey, 0x02, r, out); }

bool AesGenerateCMac(const uint8_t* sMac2, const uint8_t* clientCryptogram, uint8_t* cMac) {
  return Aes128ECBEncrypt(sMac2, clientCryptogram, cMac);
}

// Passing cMac as the IV makes the CBC step do the XOR with the padding block 80 00 .. 00.
bool AesGenerateRMac(const uint8_t* sMac2, const uint8_t* cMac, uint8_t* rMac) {
  uint8_t pad[AES_BLOCK_SIZE] = {AES_DATA_TERMINATOR};
  return Aes128CBCEncrypt(sMac2, cMac, pad, rMac);
}

// Each ciphertext block becomes the IV of the next. The caller's iv is copied and left unchanged,
// so a caller that continues a chain must take the last ciphertext block itself. A length of 0
// succeeds and writes nothing.
bool AesEncryptData(const uint8_t* key, const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t length) {
  if (length % AES_BLOCK_SIZE != 0) return false;
  uint8_t chain[AES_BLOCK_SIZE];
  std::memcpy(chain, iv, AES_BLOCK_SIZE);
  for (size_t off = 0; off < length; off += AES_BLOCK_SIZE) {
    if (!Aes128CBCEncrypt(key, chain, in + off, out + off)) return false;
    std::memcpy(chain, out + off, AES_BLOCK_SIZE);
  }
  return true;
}

bool AesDecryptData(const uint8_t* key, const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t length) {
  if (length % AES_BLOCK_SIZE != 0) return false;
  uint8_t chain[AES_BLOCK_SIZE], next[AES_BLOCK_SIZE];
  std::memcpy(chain, iv, AES_BLOCK_SIZE);
  for (size_t off = 0; off < length; off += AES_BLOCK_SIZE) {
    std::memcpy(next, in + off, AES_BLOCK_SIZE);  // in and out may be the same memory
    if (!Aes128CBCDecrypt(key, chain, in + off, out + off)) return false;
    std::memcpy(chain, next, AES_BLOCK_SIZE);
  }
  return true;
}

bool AesEncryptDataInline(const uint8_t* key, const uint8_t* iv, uint8_t* data, size_t length) {
  return AesEncryptData(key, iv, data, data, length);
}
bool AesDecryptDataInline(const uint8_t* key, const uint8_t* iv, uint8_t* data, size_t length) {
  return AesDecryptData(key, iv, data, data, length);
}

// Twenty data bytes get 80 and eleven zeros, making 32: block 0 runs under mac1 and block 1 under
// mac2. Exactly 16 bytes get no padding and run under mac2 alone. The padding is done on a copy,
// so data is not changed.
bool CalculateMac(const uint8_t* chain, const uint8_t* mac1, const uint8_t* mac2, const uint8_t* data, size_t length,
                  uint8_t* mac) {
  std::vector<uint8_t> padded(data, data + length);
  if (length % AES_BLOCK_SIZE != 0 || length == 0) {
    padded.push_back(AES_DATA_TERMINATOR);
    while (padded.size() % AES_BLOCK_SIZE != 0) padded.push_back(0x00);
  }
  uint8_t c[AES_BLOCK_SIZE];
  std::memcpy(c, chain, AES_BLOCK_SIZE);
  for (size_t off = 0; off < padded.size(); off += AES_BLOCK_SIZE) {
    // The last block is the one that ends exactly at the padded size; a single block is therefore
    // also the last and never uses mac1.
    const uint8_t* key = off + AES_BLOCK_SIZE == padded.size() ? mac2 : mac1;
    if (!Aes128CBCEncrypt(key, c, padded.data() + off, c)) return false;
  }
  // mac is written only after each block has succeeded, so a failure leaves the caller's buffer as
  // it was.
  std::memcpy(mac, c, AES_BLOCK_SIZE);
  return true;
}

// RAND_bytes takes an int count, so a larger size is refused rather than narrowed to a wrong or
// negative number.
bool AesGenerateKey(uint8_t* out, size_t count) {
  if (count > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  return RAND_bytes(out, static_cast<int>(count)) == 1;
}

bool AesEqual(const uint8_t* a, const uint8_t* b, size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

void AesWipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace tarsel
