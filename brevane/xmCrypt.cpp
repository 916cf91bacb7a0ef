// Spare block cipher and key-agreement routines (see xmCrypt.h: called from nothing).
#include "brevane/xmCrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "brevane/xmAux.h"

namespace brevane {
namespace {

// One block through libcrypto's AES-128. A block the cipher could not process is zeroed
// rather than left as plain text.
void cipherBlock(uint8_t block[16], const uint8_t key[16], bool encrypt) {
  uint8_t out[16];
  int n = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding is off because the data is exactly one block. With it on, decryption would hold that
  // block back for a final call and n would stay 0, which the length test counts as a failure.
  const bool ok = ctx != nullptr &&
                  EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, out, &n, block, 16) == 1 &&
                  n == 16;
  EVP_CIPHER_CTX_free(ctx);
  if (ok)
    std::memcpy(block, out, 16);
  else
    OPENSSL_cleanse(block, 16);
  // After a decryption this copy is plain text, so it is wiped on both paths.
  OPENSSL_cleanse(out, sizeof out);
}

// GF(2^8) arithmetic without tables or branches on the value, for the key schedule only:
// libcrypto does not hand out round keys.
uint8_t xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ (0x1b & -(x >> 7))); }

uint8_t gfMul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) {
    // The mask -(b & 1) is 0 or all ones, so a is added in or not without a branch: 2 times 3 adds
    // 2, then 4, giving 6.
    r ^= static_cast<uint8_t>(a & -(b & 1));
    a = xtime(a);
    b = static_cast<uint8_t>(b >> 1);
  }
  return r;
}

uint8_t rotl8(uint8_t x, int s) { return static_cast<uint8_t>((x << s) | (x >> (8 - s))); }

// FIPS 197 SubBytes: the inverse x^254 (0 maps to 0), then the affine map.
uint8_t subByte(uint8_t x) {
  uint8_t inv = 1, square = x;
  // The squares run from x^2 to x^128, and their exponents add up to 254. For x = 1 the inverse is
  // 1 and the affine map gives 0x1f ^ 0x63 = 0x7c.
  for (int k = 1; k < 8; ++k) {
    square = gfMul(square, square);
    inv = gfMul(inv, square);
  }
  return static_cast<uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
}

// Key-agreement state.
uint16_t prime[8];
uint16_t n[8];
uint16_t g[8];
uint16_t a[8];
uint16_t X[8];
uint16_t Y[8];
uint16_t b[8];

void randomWords(uint16_t out[8]) {
  for (int i = 0; i < 8; i += 2) {
    auto r = static_cast<uint32_t>(pseudoRandom());
    out[i] = static_cast<uint16_t>(r & 0xFFFF);
    out[i + 1] = static_cast<uint16_t>(r >> 16);
  }
}

// Bit 17 is bit 1 of word 1. The index is not checked, so callers must stay inside the number.
int bitOf(const uint16_t* v, int bit) { return (v[bit / 16] >> (bit % 16)) & 1; }

// Bit length of a number of `words` words (0 for zero).
int bitLength(const uint16_t* v, int words) {
  for (int i = words * 16 - 1; i >= 0; --i)
    if (bitOf(v, i)) return i + 1;
  return 0;
}

// Compares v (16 words) with m (8 words) shifted left by `shift` bits.
int compareShifted(const uint16_t v[16], const uint16_t m[8], int shift) {
  for (int i = 255; i >= 0; --i) {
    int mb = (i - shift >= 0 && i - shift < 128) ? bitOf(m, i - shift) : 0;
    int vb = bitOf(v, i);
    if (vb != mb) return vb > mb ? 1 : -1;
  }
  return 0;
}

// The caller must first have found v at least as large as the shifted m; otherwise the result
// wraps modulo 2^256.
void subtractShifted(uint16_t v[16], const uint16_t m[8], int shift) {
  // m << shift as 16 words, then v -= it with borrow.
  uint16_t s[16] = {0};
  for (int i = 0; i < 128; ++i)
    if (bitOf(m, i) && i + shift < 256) s[(i + shift) / 16] |= static_cast<uint16_t>(1u << ((i + shift) % 16));
  uint32_t borrow = 0;
  for (int i = 0; i < 16; ++i) {
    // A negative difference wraps in 32 bits and leaves bit 16 set as the borrow: 3 - 5 stores
    // 0xFFFE and borrows 1.
    uint32_t d = static_cast<uint32_t>(v[i]) - s[i] - borrow;
    v[i] = static_cast<uint16_t>(d & 0xFFFF);
    borrow = (d >> 16) & 1;
  }
}

}  // namespace

void expandKey(uint8_t roundKeys[176], const uint8_t key[16]) {
  std::memcpy(roundKeys, key, 16);
  uint8_t rcon = 0x01;
  for (int i = 4; i < 44; ++i) {
    uint8_t t[4];
    std::memcpy(t, roundKeys + (i - 1) * 4, 4);
    // The first word of each round key takes the previous word rotated by one byte, substituted
    // and mixed with rcon. f keeps byte 0, which is overwritten before it is needed.
    if (i % 4 == 0) {
      uint8_t f = t[0];
      t[0] = static_cast<uint8_t>(subByte(t[1]) ^ rcon);
      t[1] = subByte(t[2]);
      t[2] = subByte(t[3]);
      t[3] = subByte(f);
      rcon = xtime(rcon);
    }
    for (int j = 0; j < 4; ++j) roundKeys[i * 4 + j] = static_cast<uint8_t>(roundKeys[(i - 4) * 4 + j] ^ t[j]);
    OPENSSL_cleanse(t, sizeof t);
  }
}

void aesEncrypt(uint8_t block[16], const uint8_t key[16]) { cipherBlock(block, key, true); }

void aesDecrypt(uint8_t block[16], const uint8_t key[16]) { cipherBlock(block, key, false); }

void assign(uint16_t* dst, const uint16_t* src, int words) {
  for (int i = 0; i < words; ++i) dst[i] = src[i];
}

void setZero(uint16_t* number, int words) {
  for (int i = 0; i < words; ++i) number[i] = 0;
}

int isOne(const uint16_t number[8]) {
  if (number[0] != 1) return 0;
  for (int i = 1; i < 8; ++i)
    if (number[i] != 0) return 0;
  return 1;
}

void inc2(uint16_t number[8]) {
  uint32_t carry = 2;
  for (int i = 0; i < 8 && carry; ++i) {
    uint32_t s = number[i] + carry;
    number[i] = static_cast<uint16_t>(s & 0xFFFF);
    carry = s >> 16;
  }
}

// Zero words become 0xFFFF and pass the borrow upwards, so 0x10000 becomes 0xFFFF and zero wraps
// to all ones.
void dec(uint16_t number[8]) {
  for (int i = 0; i < 8; ++i) {
    if (number[i] != 0) {
      --number[i];
      return;
    }
    number[i] = 0xFFFF;
  }
}

void mulAcc(uint16_t acc[16], const uint16_t multiplier[8]) {
  // The product is built apart because the low words of acc are still being read as the
  // multiplicand.
  uint16_t out[16] = {0};
  for (int i = 0; i < 8; ++i) {
    uint32_t carry = 0;
    for (int j = 0; j < 8; ++j) {
      // The largest possible sum, 0xFFFF * 0xFFFF + 0xFFFF + 0xFFFF, is exactly 0xFFFFFFFF, so t
      // cannot overflow.
      uint32_t t = static_cast<uint32_t>(acc[i]) * multiplier[j] + out[i + j] + carry;
      out[i + j] = static_cast<uint16_t>(t & 0xFFFF);
      carry = t >> 16;
    }
    out[i + 8] = static_cast<uint16_t>(carry);
  }
  assign(acc, out, 16);
}

void modAcc(uint16_t value[16], const uint16_t modulus[8]) {
  int mbits = bitLength(modulus, 8);
  if (mbits == 0) return;  // no remainder modulo zero: leave the value
  // Long division in binary. The first shift lines up the top bit of the modulus with bit 255, and
  // after each step the value is below the shifted modulus, so one subtraction per shift is
  // enough. For 23 mod 5, shift 2 takes off 20 and the remaining 3 is the result.
  for (int shift = 256 - mbits; shift >= 0; --shift)
    if (compareShifted(value, modulus, shift) >= 0) subtractShifted(value, modulus, shift);
}

void modExp(const uint16_t base[8], const uint16_t exponent[8], const uint16_t modulus[8], uint16_t out[8]) {
  uint16_t result[16] = {1};
  uint16_t square[16] = {0};
  assign(square, base, 8);
  int top = bitLength(exponent, 8);
  // Square and multiply from the lowest exponent bit: for exponent 5 the result takes in base^1
  // and base^4. Reducing after each product brings it back to 8 words, which is all mulAcc reads.
  // A zero exponent skips the loop and gives 1.
  for (int bit = 0; bit < top; ++bit) {
    if (bitOf(exponent, bit)) {
      mulAcc(result, square);
      modAcc(result, modulus);
    }
    uint16_t copy[8];
    assign(copy, square, 8);
    mulAcc(square, copy);
    modAcc(square, modulus);
  }
  assign(out, result, 8);
}

void makeSmallerThan(uint16_t value[8], const uint16_t limit[8]) {
  int top = -1;
  for (int i = 7; i >= 0; --i)
    if (limit[i] != 0) {
      top = i;
      break;
    }
  if (top < 0) {
    setZero(value, 8);
    return;
  }
  for (int i = top + 1; i < 8; ++i) value[i] = 0;
  // Lowering the top nonzero word by one puts the value below the limit whatever its lower words
  // hold, so those are kept.
  value[top] = static_cast<uint16_t>(limit[top] - 1);
}

void initialiseCrypt() {
  randomWords(prime);
  prime[0] |= 1;
}

// Call this after initialiseCrypt and before the functions below: it fills n and g, which their
// exponentiations read.
void createGenerator(uint16_t generator[8], uint16_t modulus[8]) {
  assign(n, prime, 8);
  setZero(g, 8);
  g[0] = 5;
  assign(generator, g, 8);
  assign(modulus, n, 8);
}

void createSenderInterKey(uint16_t publicValue[8]) {
  randomWords(a);
  modExp(g, a, n, X);
  assign(publicValue, X, 8);
}

// Uses the exponent a drawn by the last createSenderInterKey call, so that call must come first.
void createEncryptionKeyA(const uint16_t received[8], uint16_t key[8]) {
  assign(Y, received, 8);
  modExp(Y, a, n, key);
}

void createEncryptionKeyB(const uint16_t received[8], uint16_t key[8]) {
  assign(X, received, 8);
  modExp(X, b, n, key);
}

}  // namespace brevane
