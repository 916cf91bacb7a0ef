/*
 * AES-128 routines on OpenSSL's EVP interface: single block, CBC, CMAC, a chained session MAC and
 * random bytes. The session MAC is built block by block on the CBC routine, while CMAC goes to
 * OpenSSL's own implementation. Keys come as bare pointers, so the caller must supply 16 readable
 * bytes.
 */
#include "sim/readermodule/sim_crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace sim {

// With a zero IV, CBC over one block equals the plain block cipher.
Bytes aesBlock(const uint8_t* key, const Bytes& block) {
  return aesCbc(key, Bytes(16, 0), block, true);
}

Bytes aesCbc(const uint8_t* key, const Bytes& iv, const Bytes& data, bool encrypt) {
  if (data.size() % 16 != 0 || iv.size() != 16) throw std::invalid_argument("aesCbc: not whole blocks");
  Bytes out(data.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv.data(), encrypt ? 1 : 0);
  // With padding off, decryption holds back no last block, so Update emits everything and no Final
  // call is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n));
  return out;
}

Bytes aesCmac(const uint8_t* key, const Bytes& data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char cipher[] = "AES-128-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_construct_end()};
  Bytes out(16);
  size_t n = 0;
  EVP_MAC_init(ctx, key, 16, params);
  EVP_MAC_update(ctx, data.data(), data.size());
  EVP_MAC_final(ctx, out.data(), &n, out.size());
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return out;
}

Bytes sessionMac(const Bytes& chain, const uint8_t* k1, const uint8_t* k2, const Bytes& data) {
  Bytes padded = data;
  if (padded.empty() || padded.size() % 16 != 0) {
    padded.push_back(0x80);
    while (padded.size() % 16 != 0) padded.push_back(0);
  }
  Bytes c = chain;
  for (size_t off = 0; off < padded.size(); off += 16) {
    Bytes block(padded.begin() + static_cast<long>(off), padded.begin() + static_cast<long>(off) + 16);
    for (size_t i = 0; i < 16; ++i) block[i] ^= c[i];
    // For 20 bytes padded to 32, offset 0 uses k1 and offset 16 uses k2; a single block uses only
    // k2.
    c = aesBlock(off + 16 == padded.size() ? k2 : k1, block);
  }
  return c;
}

Bytes randomBytes(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

}  // namespace sim
