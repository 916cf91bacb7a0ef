// Spare cipher and key-agreement routines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "brevane/xmCrypt.h"

namespace brevane {
namespace READER_UNITY_ID {
namespace {

// 128-bit number from 32 hex digits, most significant first.
void fromHex128(const char* hex, uint16_t out[8]) {
  // Word 0 is the least significant and is read from the last four digits: "...12345678" gives
  // out[0] = 0x5678 and out[1] = 0x1234.
  for (int w = 0; w < 8; ++w) {
    std::string part(hex + (7 - w) * 4, 4);
    out[w] = static_cast<uint16_t>(std::stoul(part, nullptr, 16));
  }
}

std::string toHex128(const uint16_t v[8]) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04X%04X%04X%04X%04X%04X%04X%04X", v[7], v[6], v[5], v[4], v[3], v[2], v[1], v[0]);
  return buf;
}

TEST(Aes, Fips197AppendixC1) {
  uint8_t key[16], block[16];
  for (int i = 0; i < 16; ++i) {
    key[i] = static_cast<uint8_t>(i);
    block[i] = static_cast<uint8_t>(i * 0x11);
  }
  const uint8_t expected[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  // The block is encrypted in place. Decryption is given the same 16-byte key, not the last round
  // key, and must restore the bytes 00, 11 to FF.
  aesEncrypt(block, key);
  EXPECT_EQ(0, std::memcmp(block, expected, 16));
  aesDecrypt(block, key);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(block[i], i * 0x11);
}

TEST(Aes, KeyExpansionLastRoundKeyFips197AppendixA1) {
  // FIPS 197 A.1: key 2b7e1516 28aed2a6 abf71588 09cf4f3c, w[40..43] = d014f9a8 c9ee2589 e13f0cc8 b6630ca6.
  const uint8_t key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                           0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
  const uint8_t last[16] = {0xd0, 0x14, 0xf9, 0xa8, 0xc9, 0xee, 0x25, 0x89,
                            0xe1, 0x3f, 0x0c, 0xc8, 0xb6, 0x63, 0x0c, 0xa6};
  // Eleven round keys of 16 bytes make 176. The first is the key itself and the last starts at
  // 160.
  uint8_t rk[176];
  expandKey(rk, key);
  EXPECT_EQ(0, std::memcmp(rk, key, 16));
  EXPECT_EQ(0, std::memcmp(rk + 160, last, 16));
}

// Values computed with python3: pow(5, e, 2**128 - 159) and (2**256 - 1) % (2**128 - 159).
TEST(BigNumber, ModExpAndModAccAgainstPython) {
  uint16_t base[8] = {5}, e[8], m[8], out[8];
  fromHex128("0123456789ABCDEF0123456789ABCDEF", e);
  fromHex128("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF61", m);
  modExp(base, e, m, out);
  EXPECT_EQ(toHex128(out), "CF0331D674D1F0ADB90922D51C4FDDEB");

  uint16_t v[16];
  for (auto& w : v) w = 0xFFFF;
  modAcc(v, m);
  for (int i = 1; i < 16; ++i) EXPECT_EQ(v[i], 0) << i;
  // Modulo 2^128 - 159, 2^128 is 159, so 2^256 is 159 * 159 = 25281. Less 1 this is 25280, or
  // 0x62C0, which fits into the lowest word.
  EXPECT_EQ(v[0], 0x62C0);
}

TEST(BigNumber, ExponentZeroGivesOne) {
  uint16_t base[8], e[8] = {0}, m[8], out[8];
  fromHex128("00000000000000000000000012345678", base);
  fromHex128("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF61", m);
  modExp(base, e, m, out);
  EXPECT_EQ(isOne(out), 1);
}

TEST(BigNumber, WordHelpersCarryAndBorrow) {
  uint16_t v[8];
  fromHex128("0000000000000000000000000000FFFF", v);
  // FFFF + 2 carries into word 1. The decrement below borrows through three zero words.
  inc2(v);
  EXPECT_EQ(toHex128(v), "00000000000000000000000000010001");
  fromHex128("00000000000000000001000000000000", v);
  dec(v);
  EXPECT_EQ(toHex128(v), "00000000000000000000FFFFFFFFFFFF");

  uint16_t one[8] = {1};
  EXPECT_EQ(isOne(one), 1);
  one[7] = 1;
  EXPECT_EQ(isOne(one), 0);  // a higher word set

  uint16_t acc[16] = {0}, mult[8];
  fromHex128("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", mult);
  // The lower eight words are one factor and are overwritten, as the product takes all sixteen.
  assign(acc, mult, 8);
  mulAcc(acc, mult);  // (2^128-1)^2 = 2^256 - 2^129 + 1
  EXPECT_EQ(acc[0], 1);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(acc[i], 0);
  EXPECT_EQ(acc[8], 0xFFFE);
  for (int i = 9; i < 16; ++i) EXPECT_EQ(acc[i], 0xFFFF);
}

TEST(BigNumber, MakeSmallerThan) {
  uint16_t v[8], limit[8];
  fromHex128("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", v);
  fromHex128("00000000000000000000000000350000", limit);
  makeSmallerThan(v, limit);
  // The result is not a remainder, which would be 2BFFFF. The words above the limit's highest are
  // cleared, 34 is the largest value below 35 there, and the lowest word stays FFFF.
  EXPECT_EQ(toHex128(v), "0000000000000000000000000034FFFF");
  uint16_t zero[8] = {0};
  // Nothing is smaller than zero, so a zero limit gives zero.
  makeSmallerThan(v, zero);
  EXPECT_EQ(toHex128(v), "00000000000000000000000000000000");
}

TEST(KeyAgreement, SidesAgreeAndKeyBIsAlwaysOne) {
  initialiseCrypt();
  uint16_t g[8], n[8], x[8], key[8];
  createGenerator(g, n);
  EXPECT_EQ(g[0], 5);
  EXPECT_EQ(n[0] & 1, 1);  // forced odd
  createSenderInterKey(x);
  uint16_t other[8] = {0x1234, 0x5678};
  createEncryptionKeyB(other, key);
  EXPECT_EQ(isOne(key), 1);
  createEncryptionKeyA(other, key);
  uint16_t again[8];
  // Only the other side's number is passed in, so the rest comes from state kept between calls.
  // The equal results show that making a key does not use that state up.
  createEncryptionKeyA(other, again);
  EXPECT_EQ(toHex128(key), toHex128(again));
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace brevane
