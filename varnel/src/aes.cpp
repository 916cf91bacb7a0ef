#include "aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

bool run(const EVP_CIPHER* cipher, bool encrypt, const uint8_t* key, const uint8_t* iv, const uint8_t* in,
         uint8_t* out, size_t length) {
  if (length % 16 != 0 || length > 0x7FFFFFF0) return false;
  if (length == 0) return true;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  // OpenSSL does not promise in-place operation for every mode: work on a copy.
  std::vector<uint8_t> src(in, in + length);
  int n = 0;
  bool ok = EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_CipherUpdate(ctx.get(), out, &n, src.data(), static_cast<int>(length)) == 1 &&
            static_cast<size_t>(n) == length;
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
