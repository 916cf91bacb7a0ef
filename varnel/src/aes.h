// AES-128 block primitives on OpenSSL for the OSDP secure channel: ECB and CBC over whole
// 16-byte blocks, no padding, one cipher context per call. `in` and `out` may be the
// same buffer.
#pragma once

#include <cstddef>
#include <cstdint>

class Aes {
 public:
  // False when the length is not a whole number of blocks or the cipher fails; `out`
  // is then zeroed.
  static bool ecb128(bool encrypt, const uint8_t key[16], const uint8_t* in, uint8_t* out, size_t length);
  static bool cbc128(bool encrypt, const uint8_t key[16], const uint8_t iv[16], const uint8_t* in, uint8_t* out,
                     size_t length);
};
