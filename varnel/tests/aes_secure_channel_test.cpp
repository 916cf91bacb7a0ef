// The control panel's secure-channel cryptography, checked against the OSDP standard's
// published secure-channel example (SCBK-D, RND.A B0..B7, RND.B A0..A7).
#include <gtest/gtest.h>

#include <string>

#include "aes.h"
#include "utils.h"

namespace READER_UNITY_ID {

Aes::key_t block(const std::string& hexText) {
  auto b = utils::fromHex(hexText);
  Aes::key_t k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

std::string hexOf(const Aes::key_t& k) { return utils::toHex(std::vector<uint8_t>(k.begin(), k.end())); }

const Aes::key_t kScbkD = block("303132333435363738393a3b3c3d3e3f");
const Aes::rnd_t kRndA{0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7};
const Aes::rnd_t kRndB{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};

TEST(OsdpCrypto, SessionKeysAndCryptogramsOfTheStandardsExample) {
  const Aes::key_t sEnc = Aes::generateSessionKey(kScbkD, kRndA);
  EXPECT_EQ(hexOf(sEnc), "bf8dc2a8329acb8c67c6d0cd9a451682");
  EXPECT_EQ(hexOf(Aes::generateSessionMac1(kScbkD, kRndA)), "5e86c676603bdee2d8beafe178637332");
  EXPECT_EQ(hexOf(Aes::generateSessionMac2(kScbkD, kRndA)), "6fda86e857777e81132035758239172e");
  EXPECT_EQ(hexOf(Aes::generateCryptogram(kRndA, kRndB, sEnc)), "fde5d2f428ec16312471ea3c02bd7796");
  EXPECT_EQ(hexOf(Aes::generateCryptogram(kRndB, kRndA, sEnc)), "26d3356e07762d262801fc8e6665a891");
}

TEST(OsdpCrypto, MacChainsAndPadsOnlyWhenNeeded) {
  const Aes::key_t m1 = Aes::generateSessionMac1(kScbkD, kRndA);
  const Aes::key_t m2 = Aes::generateSessionMac2(kScbkD, kRndA);
  const Aes::key_t iv = block("b2a30057eb98ba2229ec1f875662b524");  // the example's initial R-MAC
  EXPECT_EQ(Aes::calculateMac(iv, m1, m2, {}), iv) << "no data gives the chaining value";
  // The example's first secured poll (MAC only, block 0x15), its acknowledgement (0x16) and
  // the next poll, each chained on the MAC before it.
  const Aes::key_t cmac = Aes::calculateMac(iv, m1, m2, utils::fromHex("53010e000e021560"));
  EXPECT_EQ(hexOf(cmac), "86da777e96c7739867cdb209c2cbb744");
  const Aes::key_t rmac = Aes::calculateMac(cmac, m1, m2, utils::fromHex("53810e000e021640"));
  EXPECT_EQ(hexOf(rmac), "f5e7df518f8605cc8e16cc9b8aad08ed");
  EXPECT_EQ(hexOf(Aes::calculateMac(rmac, m1, m2, utils::fromHex("53010e000f021560"))).substr(0, 8), "c550178d");

  // 16 bytes: one block under S-MAC2; 17 bytes: S-MAC1 then the padded block under S-MAC2.
  std::vector<uint8_t> d16(16, 0x42);
  Aes::dataBlock x{};
  for (int i = 0; i < 16; ++i) x[i] = static_cast<uint8_t>(0x42 ^ iv[i]);
  Aes::dataBlock one{};
  Aes::Aes128ECBEncrypt(m2, x, one);
  EXPECT_EQ(Aes::calculateMac(iv, m1, m2, d16), one);
  std::vector<uint8_t> d17(17, 0x42);
  Aes::dataBlock first{};
  Aes::Aes128ECBEncrypt(m1, x, first);
  Aes::dataBlock y{};
  y[0] = static_cast<uint8_t>(0x42 ^ first[0]);
  y[1] = static_cast<uint8_t>(0x80 ^ first[1]);
  for (int i = 2; i < 16; ++i) y[i] = first[i];
  Aes::Aes128ECBEncrypt(m2, y);
  EXPECT_EQ(Aes::calculateMac(iv, m1, m2, d17), y);
}

TEST(OsdpCrypto, DataIsAlwaysPaddedAndThePaddingStripped) {
  const Aes::key_t key = Aes::generateSessionKey(kScbkD, kRndA);
  const Aes::dataBlock mac = block("00112233445566778899aabbccddeeff");
  for (size_t n : {1u, 5u, 15u, 16u, 17u, 32u}) {
    std::vector<uint8_t> plain(n);
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 7);
    const auto enc = Aes::encryptData(mac, key, plain);
    EXPECT_EQ(enc.size(), (n / 16 + 1) * 16) << n;
    EXPECT_EQ(Aes::decryptData(mac, key, enc), plain) << n;
  }
  EXPECT_TRUE(Aes::encryptData(mac, key, {}).empty());
  // A 16-byte reply padded by a peer of the standard (a whole block 80 00 ..) reads as 16 bytes.
  std::vector<uint8_t> padded(32, 0);
  for (int i = 0; i < 16; ++i) padded[i] = 0x80;  // data that itself ends in 0x80
  padded[16] = 0x80;
  Aes::dataBlock iv{};
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(~mac[i]);
  std::vector<uint8_t> cipher(32);
  Aes::cbc128(true, key.data(), iv.data(), padded.data(), cipher.data(), 32);
  EXPECT_EQ(Aes::decryptData(mac, key, cipher), std::vector<uint8_t>(16, 0x80));
  // Fewer than 16 bytes give nothing; a trailing part is dropped.
  EXPECT_TRUE(Aes::decryptData(mac, key, std::vector<uint8_t>(15, 1)).empty());
  auto enc = Aes::encryptData(mac, key, {1, 2, 3});
  enc.push_back(0x99);
  EXPECT_EQ(Aes::decryptData(mac, key, enc), (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace READER_UNITY_ID
