// AES-128 block primitives on OpenSSL for the OSDP secure channel: ECB and CBC over whole
// 16-byte blocks, no padding, one cipher context per call. `in` and `out` may be the
// same buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

class Aes {
 public:
  // False when the length is not a whole number of blocks or the cipher fails; `out`
  // is then zeroed.
  static bool ecb128(bool encrypt, const uint8_t key[16], const uint8_t* in, uint8_t* out, size_t length);
  static bool cbc128(bool encrypt, const uint8_t key[16], const uint8_t iv[16], const uint8_t* in, uint8_t* out,
                     size_t length);

  // The control panel's side of the OSDP secure channel: session-key and cryptogram derivations,
  // the chained MAC, and the encryption of command and reply data.
  using key_t = std::array<uint8_t, 16>;
  using dataBlock = std::array<uint8_t, 16>;
  using rnd_t = std::array<uint8_t, 8>;

  static void Aes128ECB(bool encrypt, const key_t& key, const dataBlock& in, dataBlock& out);
  static void Aes128ECB(bool encrypt, const key_t& key, dataBlock& block);
  static void Aes128ECBEncrypt(const key_t& key, const dataBlock& in, dataBlock& out);
  static void Aes128ECBEncrypt(const key_t& key, dataBlock& block);
  static void Aes128ECBDecrypt(const key_t& key, const dataBlock& in, dataBlock& out);

  // AES(S-ENC, first || second): the client cryptogram is (RND.A, RND.B), the server's (RND.B, RND.A).
  static dataBlock generateCryptogram(const rnd_t& first, const rnd_t& second, const key_t& sEnc);
  static key_t generateSessionKey(const key_t& baseKey, const rnd_t& rndA);   // S-ENC
  static key_t generateSessionMac1(const key_t& baseKey, const rnd_t& rndA);  // S-MAC1
  static key_t generateSessionMac2(const key_t& baseKey, const rnd_t& rndA);  // S-MAC2

  // The OSDP MAC chained on `iv`: padded with 0x80 and zeros only when not block-aligned, S-MAC1
  // for every block but the last, S-MAC2 for the last. No data gives `iv` back.
  static dataBlock calculateMac(const dataBlock& iv, const key_t& mac1, const key_t& mac2,
                                const std::vector<uint8_t>& data);
  // AES-CBC with the complement of `mac` as IV. Non-empty data is always padded (0x80, zeros),
  // a whole block when already aligned, as peers of the standard expect. No data gives nothing:
  // a command without data is sent MAC only, never as an empty encrypted block.
  static std::vector<uint8_t> encryptData(const dataBlock& mac, const key_t& key, const std::vector<uint8_t>& data);
  // Deciphers the whole blocks and cuts at the last 0x80 of the final block (zeros after it),
  // a whole padding block included; a trailing part shorter than a block is dropped.
  static std::vector<uint8_t> decryptData(const dataBlock& mac, const key_t& key, const std::vector<uint8_t>& data);
};
