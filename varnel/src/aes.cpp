/*
 * Every cipher operation here ends in run(), which drives one OpenSSL context over whole blocks
 * with padding switched off. The ECB wrappers carry key derivation, cryptograms and the MAC, while
 * CBC carries message data. Three session keys come from one base key and one rndA; a MAC,
 * complemented, then serves as the CBC IV. Nothing is remembered between calls, so the caller
 * keeps the keys and passes the chaining value in.
 */
#include "aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

bool run(const EVP_CIPHER* cipher, bool encrypt, const uint8_t* key, const uint8_t* iv, const uint8_t* in,
         uint8_t* out, size_t length) {
  // 0x7FFFFFF0 is the largest multiple of 16 that fits a signed int, the length type
  // EVP_CipherUpdate takes.
  if (length % 16 != 0 || length > 0x7FFFFFF0) return false;
  if (length == 0) return true;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  // OpenSSL does not promise in-place operation for every mode: work on a copy.
  std::vector<uint8_t> src(in, in + length);
  int n = 0;
  // Padding goes off before the update: left on, decryption would hold back the last block and `n`
  // would fall short of `length`. With it off, whole blocks come out complete, so no final call is
  // needed.
  bool ok = EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_CipherUpdate(ctx.get(), out, &n, src.data(), static_cast<int>(length)) == 1 &&
            static_cast<size_t>(n) == length;
  // When encrypting, the copy holds plaintext. OPENSSL_cleanse is used because a plain memset
  // before the free could be optimised away.
  OPENSSL_cleanse(src.data(), src.size());
  if (!ok) std::memset(out, 0, length);
  return ok;
}

}  // namespace

bool Aes::ecb128(bool encrypt, const uint8_t key[16], const uint8_t* in, uint8_t* out, size_t length) {
  return run(EVP_aes_128_ecb(), encrypt, key, nullptr, in, out, length);
}

bool Aes::cbc128(bool encrypt, const uint8_t key[16], const uint8_t iv[16], const uint8_t* in, uint8_t* out,
                 size_t length) {
  return run(EVP_aes_128_cbc(), encrypt, key, iv, in, out, length);
}

namespace {

// Encrypts the block 0x01, kind, rndA[0..5] and eight zeros under the base key; rndA[6] and
// rndA[7] play no part.
Aes::key_t deriveKey(const Aes::key_t& baseKey, const Aes::rnd_t& rndA, uint8_t kind) {
  Aes::dataBlock in{};
  in[0] = 0x01;
  in[1] = kind;
  for (int i = 0; i < 6; ++i) in[2 + i] = rndA[i];
  Aes::key_t out{};
  Aes::Aes128ECBEncrypt(baseKey, in, out);
  return out;
}

Aes::dataBlock complement(const Aes::dataBlock& b) {
  Aes::dataBlock out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(~b[i]);
  return out;
}

}  // namespace

void Aes::Aes128ECB(bool encrypt, const key_t& key, const dataBlock& in, dataBlock& out) {
  Aes::ecb128(encrypt, key.data(), in.data(), out.data(), 16);
}

void Aes::Aes128ECB(bool encrypt, const key_t& key, dataBlock& block) {
  dataBlock tmp = block;
  Aes128ECB(encrypt, key, tmp, block);
}

void Aes::Aes128ECBEncrypt(const key_t& key, const dataBlock& in, dataBlock& out) { Aes128ECB(true, key, in, out); }
void Aes::Aes128ECBEncrypt(const key_t& key, dataBlock& block) { Aes128ECB(true, key, block); }
void Aes::Aes128ECBDecrypt(const key_t& key, const dataBlock& in, dataBlock& out) { Aes128ECB(false, key, in, out); }

Aes::dataBlock Aes::generateCryptogram(const rnd_t& first, const rnd_t& second, const key_t& sEnc) {
  dataBlock in{};
  for (int i = 0; i < 8; ++i) {
    in[i] = first[i];
    in[8 + i] = second[i];
  }
  dataBlock out{};
  Aes128ECBEncrypt(sEnc, in, out);
  return out;
}

// Only the kind byte differs between these three derivations. AES maps different blocks to
// different results under one key, so the three session keys always differ.
Aes::key_t Aes::generateSessionKey(const key_t& baseKey, const rnd_t& rndA) { return deriveKey(baseKey, rndA, 0x82); }
Aes::key_t Aes::generateSessionMac1(const key_t& baseKey, const rnd_t& rndA) { return deriveKey(baseKey, rndA, 0x01); }
Aes::key_t Aes::generateSessionMac2(const key_t& baseKey, const rnd_t& rndA) { return deriveKey(baseKey, rndA, 0x02); }

Aes::dataBlock Aes::calculateMac(const dataBlock& iv, const key_t& mac1, const key_t& mac2,
                                         const std::vector<uint8_t>& data) {
  std::vector<uint8_t> d = data;
  if (d.size() % 16 != 0) {
    // 20 bytes gain 0x80 and eleven zeros to reach 32, while 16 or 32 bytes stay as they are.
    d.push_back(0x80);
    while (d.size() % 16 != 0) d.push_back(0x00);
  }
  dataBlock c = iv;
  for (size_t off = 0; off < d.size(); off += 16) {
    dataBlock x{};
    for (size_t i = 0; i < 16; ++i) x[i] = static_cast<uint8_t>(d[off + i] ^ c[i]);
    // For 32 bytes, offset 0 uses mac1 and offset 16 uses mac2; a single block uses mac2 alone.
    // Each result is XORed into the next block.
    Aes128ECBEncrypt(off + 16 == d.size() ? mac2 : mac1, x, c);
  }
  return c;
}

std::vector<uint8_t> Aes::encryptData(const dataBlock& mac, const key_t& key, const std::vector<uint8_t>& data) {
  if (data.empty()) return {};
  std::vector<uint8_t> d = data;
  // The marker goes in before the zeros so that decryptData can find the end: 5 bytes become 16,
  // and 16 become 32.
  d.push_back(0x80);
  while (d.size() % 16 != 0) d.push_back(0x00);
  const dataBlock iv = complement(mac);
  std::vector<uint8_t> out(d.size());
  Aes::cbc128(true, key.data(), iv.data(), d.data(), out.data(), d.size());
  OPENSSL_cleanse(d.data(), d.size());
  return out;
}

std::vector<uint8_t> Aes::decryptData(const dataBlock& mac, const key_t& key, const std::vector<uint8_t>& data) {
  // 35 bytes give 32 here. Anything under 16 gives 0 and returns early, which also keeps `whole -
  // 16` below from wrapping.
  const size_t whole = data.size() - data.size() % 16;
  if (whole == 0) return {};
  const dataBlock iv = complement(mac);
  std::vector<uint8_t> out(whole);
  Aes::cbc128(false, key.data(), iv.data(), data.data(), out.data(), whole);
  // Padding: zeros back from the end, then the 0x80 that starts it, within the last block.
  for (size_t i = whole; i > whole - 16; --i) {
    // `i` stays one past the byte examined, so the unsigned index cannot run below zero. A tail of
    // 41 80 00 00 is cut right after 41; a byte other than 0x00 or 0x80 ends the scan with nothing
    // cut.
    const uint8_t b = out[i - 1];
    if (b == 0x00) continue;
    if (b == 0x80) out.resize(i - 1);
    break;
  }
  return out;
}
