// Spare block cipher and key-agreement routines (see xmCrypt.h: called from nothing).
#include "brevane/xmCrypt.h"

#include <cstring>

#include "brevane/xmAux.h"

namespace brevane {
namespace {

const uint8_t kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16};

uint8_t kInvSbox[256];
bool invReady = false;

void buildInverse() {
  if (invReady) return;
  for (int i = 0; i < 256; ++i) kInvSbox[kSbox[i]] = static_cast<uint8_t>(i);
  invReady = true;
}

uint8_t xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

void addRoundKey(uint8_t s[16], const uint8_t* k) {
  for (int i = 0; i < 16; ++i) s[i] ^= k[i];
}

// State byte i is row i % 4, column i / 4, as FIPS 197 lays the input out.
void shiftRows(uint8_t s[16], bool inverse) {
  uint8_t t[16];
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) {
      int from = inverse ? ((c - r + 4) % 4) : ((c + r) % 4);
      t[c * 4 + r] = s[from * 4 + r];
    }
  std::memcpy(s, t, 16);
}

void mixColumns(uint8_t s[16], bool inverse) {
  const uint8_t m[4] = {2, 3, 1, 1};
  const uint8_t im[4] = {14, 11, 13, 9};
  const uint8_t* k = inverse ? im : m;
  for (int c = 0; c < 4; ++c) {
    uint8_t col[4];
    std::memcpy(col, s + c * 4, 4);
    for (int r = 0; r < 4; ++r) {
      uint8_t v = 0;
      for (int j = 0; j < 4; ++j) v ^= gmul(col[j], k[(j - r + 4) % 4]);
      s[c * 4 + r] = v;
    }
  }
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

void subtractShifted(uint16_t v[16], const uint16_t m[8], int shift) {
  // m << shift as 16 words, then v -= it with borrow.
  uint16_t s[16] = {0};
  for (int i = 0; i < 128; ++i)
    if (bitOf(m, i) && i + shift < 256) s[(i + shift) / 16] |= static_cast<uint16_t>(1u << ((i + shift) % 16));
  uint32_t borrow = 0;
  for (int i = 0; i < 16; ++i) {
    uint32_t d = static_cast<uint32_t>(v[i]) - s[i] - borrow;
    v[i] = static_cast<uint16_t>(d & 0xFFFF);
    borrow = (d >> 16) & 1;
  }
}

}  // namespace

void expandKey(uint8_t roundKeys[176], const uint8_t key[16]) {
  static const uint8_t rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};
  std::memcpy(roundKeys, key, 16);
  for (int i = 4; i < 44; ++i) {
    uint8_t t[4];
    std::memcpy(t, roundKeys + (i - 1) * 4, 4);
    if (i % 4 == 0) {
      uint8_t f = t[0];
      t[0] = static_cast<uint8_t>(kSbox[t[1]] ^ rcon[i / 4 - 1]);
      t[1] = kSbox[t[2]];
      t[2] = kSbox[t[3]];
      t[3] = kSbox[f];
    }
    for (int j = 0; j < 4; ++j) roundKeys[i * 4 + j] = static_cast<uint8_t>(roundKeys[(i - 4) * 4 + j] ^ t[j]);
  }
}

void aesEncrypt(uint8_t block[16], const uint8_t key[16]) {
  uint8_t rk[176];
  expandKey(rk, key);
  addRoundKey(block, rk);
  for (int round = 1; round <= 10; ++round) {
    for (int i = 0; i < 16; ++i) block[i] = kSbox[block[i]];
    shiftRows(block, false);
    if (round != 10) mixColumns(block, false);
    addRoundKey(block, rk + round * 16);
  }
  std::memset(rk, 0, sizeof rk);
}

void aesDecrypt(uint8_t block[16], const uint8_t key[16]) {
  buildInverse();
  uint8_t rk[176];
  expandKey(rk, key);
  addRoundKey(block, rk + 160);
  for (int round = 9; round >= 0; --round) {
    shiftRows(block, true);
    for (int i = 0; i < 16; ++i) block[i] = kInvSbox[block[i]];
    addRoundKey(block, rk + round * 16);
    if (round != 0) mixColumns(block, true);
  }
  std::memset(rk, 0, sizeof rk);
}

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
  uint16_t out[16] = {0};
  for (int i = 0; i < 8; ++i) {
    uint32_t carry = 0;
    for (int j = 0; j < 8; ++j) {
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
  for (int shift = 256 - mbits; shift >= 0; --shift)
    if (compareShifted(value, modulus, shift) >= 0) subtractShifted(value, modulus, shift);
}

void modExp(const uint16_t base[8], const uint16_t exponent[8], const uint16_t modulus[8], uint16_t out[8]) {
  uint16_t result[16] = {1};
  uint16_t square[16] = {0};
  assign(square, base, 8);
  int top = bitLength(exponent, 8);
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
  value[top] = static_cast<uint16_t>(limit[top] - 1);
}

void initialiseCrypt() {
  randomWords(prime);
  prime[0] |= 1;
}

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

void createEncryptionKeyA(const uint16_t received[8], uint16_t key[8]) {
  assign(Y, received, 8);
  modExp(Y, a, n, key);
}

void createEncryptionKeyB(const uint16_t received[8], uint16_t key[8]) {
  assign(X, received, 8);
  modExp(X, b, n, key);
}

}  // namespace brevane
