/*
 * Checks the conversions between bytes, hexadecimal text and integers on fixed values, with the
 * weight on input that must be refused. Each test stands alone and shares no state.
 */
#include "utils.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace READER_UNITY_ID {

TEST(Utils, ToHexIsLowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(utils::toHex(std::vector<uint8_t>{0x0A, 0xFF}), "0aff");
  EXPECT_EQ(utils::toHex(uint8_t{0x00}), "00");
  EXPECT_EQ(utils::toHex(std::vector<uint8_t>{}), "");
}

TEST(Utils, FromHexReadsEitherCase) {
  EXPECT_EQ(utils::fromHex("0AfF"), (std::vector<uint8_t>{0x0A, 0xFF}));
  EXPECT_EQ(utils::fromHex(""), std::vector<uint8_t>{});
  EXPECT_EQ(utils::fromHex("00112233445566778899aabbccddeeff").size(), 16u);
}

TEST(Utils, FromHexRefusesOddLengthAndNonHexPairs) {
  // A malformed key must raise an error, never read as weaker bytes.
  for (const char* bad : {"abc", "0g", "g0", " 1", "1 ", "0x", "+1", "-1", "zz00"}) {
    // Pairs such as " 1", "+1" and "0x" are listed because the strtol family accepts a leading
    // blank, sign or prefix; every character must be a hex digit.
    EXPECT_THROW(utils::fromHex(bad), std::invalid_argument) << bad;
  }
  try {
    utils::fromHex("abc");
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "In needs to even length");
  }
}

TEST(Utils, ToLongReadsMostSignificantFirstWithBoundsCheck) {
  const std::vector<uint8_t> b{0x01, 0x02, 0x03};
  EXPECT_EQ(utils::toLong(b, 3, true), 0x010203u);
  // With two numbers the first is the offset: two bytes from index 1. From index 2 they would end
  // at 4, past the three there are, hence the exception.
  EXPECT_EQ(utils::toLong(b, 1, 2, true), 0x0203u);
  EXPECT_THROW(utils::toLong(b, 2, 2, true), std::out_of_range);
  EXPECT_THROW(utils::toLong(b, 255, 255, true), std::out_of_range);
  EXPECT_EQ(utils::toLong(b, 0, true), 0u);
  EXPECT_EQ(utils::toLong(b, 3, false), 0x030201u);
  // More than four bytes keep the last four.
  EXPECT_EQ(utils::toLong(std::vector<uint8_t>{1, 2, 3, 4, 5}, 5, true), 0x02030405u);
}

}  // namespace READER_UNITY_ID
