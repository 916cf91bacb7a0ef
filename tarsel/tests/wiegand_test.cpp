// Wiegand lengths, parity and the facility / user split.
#include <gtest/gtest.h>

#include "wiegand.h"

namespace tarsel {
namespace READER_UNITY_ID {
namespace {

struct Split {
  int result;
  uint64_t user = 0;
  uint64_t facility = 0;
};

Split split(uint64_t raw, int length, int facilityBits) {
  Split s{0};
  s.user = s.facility = 0xDEAD;
  s.result = extractCardNumber(raw, length, facilityBits, &s.user, &s.facility);
  return s;
}

TEST(Wiegand, TwentySixBitStandardCard) {
  const Split s = split(0x2F623AE, 26, 8);
  ASSERT_EQ(s.result, 0);
  EXPECT_EQ(s.facility, 123u);
  EXPECT_EQ(s.user, 4567u);
  const Split whole = split(0x2F623AE, 26, 0);
  EXPECT_EQ(whole.facility, 0u);
  EXPECT_EQ(whole.user, 8065495u);
}

TEST(Wiegand, FortyEightBitsSplitWithTwentyTwoFacilityBits) {
  const Split s = split(0xAABCDE02468Bull, 48, 22);
  ASSERT_EQ(s.result, 0);
  EXPECT_EQ(s.facility, 0x2ABCDEu);
  EXPECT_EQ(s.user, 0x12345u);
}

TEST(Wiegand, ResultCodes) {
  struct {
    uint64_t raw;
    int length;
    int facility;
    int result;
  } const cases[] = {
      {0x1, 26, 0, 0},                       // bit 0 alone: odd low half, even high half
      {(1ull << 26) - 1, 26, 0, -3},         // thirteen set bits in 13..25
      {0, 27, 0, -1}, {0, 33, 0, -1}, {0, 50, 0, -1},
      {0x1, 26, 25, -1},                     // more facility bits than data bits
      {(1ull << 26) | 1, 26, 0, -2},         // bit beyond the length
      {0xFFFFFFFF, 32, 0, 0}, {0xFFFFFFFFFFull, 40, 0, 0},
      {1ull << 18, 37, 0, -3},               // bit 18 counts in both halves
  };
  for (const auto& c : cases) {
    const Split s = split(c.raw, c.length, c.facility);
    EXPECT_EQ(s.result, c.result) << std::hex << c.raw << " " << std::dec << c.length;
    if (c.result != 0) {
      EXPECT_EQ(s.user, 0xDEADu) << "outputs are written only on success";
      EXPECT_EQ(s.facility, 0xDEADu);
    }
  }
}

TEST(Wiegand, FortyFourBitCheckGroup) {
  // Ten 4-bit data groups; the last group (bits 0-3) is their exclusive-or.
  uint64_t raw = 0;
  uint64_t x = 0;
  for (int g = 1; g <= 10; ++g) {
    const uint64_t nibble = static_cast<uint64_t>((g * 7 + 3) & 0xF);
    raw |= nibble << (4 * g);
    x ^= nibble;
  }
  raw |= x;
  EXPECT_EQ(split(raw, 44, 0).result, 0);
  EXPECT_EQ(split(raw ^ (1ull << 20), 44, 0).result, -3);
  EXPECT_EQ(split(raw, 44, 0).user, raw >> 4);
}

// Builds a 35- or 48-bit string with the interleaved parity bits set right.
uint64_t withInterleavedParity(uint64_t data, int length) {
  const int pairs = length == 35 ? 11 : 15;
  uint64_t raw = data << 1;  // data in bits 1..L-3, parity bits 0, L-2, L-1 clear
  auto bit = [&](int b) { return static_cast<int>((raw >> b) & 1u); };
  int even = 0;
  for (int k = 0; k < pairs; ++k) even += bit(3 * k + 1) + bit(3 * k + 2);
  if (even & 1) raw |= 1ull << (length - 2);
  int odd = 0;
  for (int k = 0; k < pairs; ++k) odd += bit(3 * k + 2) + bit(3 * k + 3);
  if (!(odd & 1)) raw |= 1;
  int all = 0;
  for (int b = 0; b < length; ++b) all += bit(b);
  if (!(all & 1)) raw |= 1ull << (length - 1);
  return raw;
}

TEST(Wiegand, InterleavedParityFormats) {
  for (int length : {35, 48}) {
    const uint64_t data = 0x12345678ull & ((1ull << (length - 3)) - 1);
    const uint64_t raw = withInterleavedParity(data, length);
    const Split s = split(raw, length, 0);
    EXPECT_EQ(s.result, 0) << length;
    EXPECT_EQ(s.user, data) << length;
    EXPECT_EQ(split(raw ^ (1ull << 5), length, 0).result, -3) << length;
  }
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace tarsel
