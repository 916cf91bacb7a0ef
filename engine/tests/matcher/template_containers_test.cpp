/*
 * Checks the matcher's small containers and integer helpers at their edges. The arrays are driven
 * through growth, byte-wise storage and removal, and both size and capacity are read back, so a
 * changed growth rule shows even when the contents stay right. The helpers get operands where a
 * plain shift or a 32-bit root would go wrong. Each test builds its own data, so their order does
 * not matter.
 */
#include "engine/matcher/TemplateContainers.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace READER_UNITY_ID {

namespace {

TEST(VectorArray, GrowsAfterTheInsertionThatFillsIt) {
  VectorArray a(4, 2, 3);
  const uint8_t e[3] = {1, 2, 3};
  for (int i = 0; i < 3; ++i) a.add(e);
  EXPECT_EQ(a.getCapacity(), 4);
  // The constructor takes capacity, growth step and element size. The fourth insertion fills the 4
  // places and raises the capacity to 6 at once, without waiting for a fifth.
  a.add(e);
  EXPECT_EQ(a.getSize(), 4);
  EXPECT_EQ(a.getCapacity(), 6);
  uint8_t out[3] = {};
  a.get(3, out);
  EXPECT_EQ(out[2], 3);
}

TEST(VectorArray, ByteStreamIsBigEndian) {
  VectorArray a(2, 2, 1);
  a.addChar(0xAA);
  a.addUnsignedInt(0x01020304);
  ASSERT_EQ(a.getSize(), 5);
  EXPECT_EQ(a.getChar(1), 0x01);
  EXPECT_EQ(a.getChar(4), 0x04);
  EXPECT_EQ(a.getUnsignedInt(1), 0x01020304u);
  const uint8_t raw[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_EQ(VectorArray::readUnsignedInt(raw), 0xDEADBEEFu);
}

// Open choice: an empty array gets room at its first insertion.
TEST(VectorArray, CapacityZeroGetsRoomAtFirstInsertion) {
  VectorArray a(0, 3, 4);
  EXPECT_EQ(a.getDataPointer(), nullptr);
  const uint32_t v = 7;
  a.add(&v);
  EXPECT_EQ(a.getSize(), 1);
  EXPECT_EQ(a.getCapacity(), 3);
  IntArray b(0);
  b.add(5);
  EXPECT_EQ(b.getCapacity(), 1);
  EXPECT_EQ(b.get(0), 5);
}

TEST(IntArray, DoublesAndRemovesFromTheEnd) {
  IntArray a(1);
  const int capacities[3] = {1, 2, 4};
  for (int i = 0; i < 3; ++i) {
    a.add(i + 1);
    EXPECT_EQ(a.getCapacity(), capacities[i]);
  }
  EXPECT_EQ(a.removeLast(), 3);
  EXPECT_EQ(a.removeLast(), 2);
  EXPECT_EQ(a.removeLast(), 1);
  // Removing from an empty array answers 0, which looks the same as a stored 0; only the size
  // tells them apart.
  EXPECT_EQ(a.removeLast(), 0);
  EXPECT_EQ(a.getSize(), 0);
  for (int i = 0; i < 3; ++i) a.add(i);
  a.removeMore(10);
  EXPECT_EQ(a.getSize(), 0);
}

TEST(BitArray, LeastSignificantBitFirst) {
  uint8_t bits[2] = {0, 0};
  // Bit 9 is bit 1 of byte 1, hence 0x02.
  setBit(bits, 9, true);
  EXPECT_EQ(bits[1], 0x02);
  EXPECT_EQ(bits[0], 0);
  EXPECT_EQ(getBit(bits, 9), 1);
  EXPECT_EQ(getBit(bits, 8), 0);
  setBit(bits, 9, false);
  EXPECT_EQ(bits[1], 0);
}

TEST(SafeDiv, HalvesBothOperandsWhileTheShiftWouldOverflow) {
  struct Case {
    int a, shift, b, expected;
  };
  const Case cases[] = {
      {1000, 4, 10, 1600},
      {1 << 30, 4, 1 << 10, 1 << 22},  // two halvings: the exact quotient / 4, kept as is
      {5, 0, 0, 5},
      {-100, 3, 7, -114},              // negative numerators are never halved
      {100, 2, -3, 400},               // a divisor below 1 counts as 1
  };
  for (const Case& c : cases)
    EXPECT_EQ(safeDiv(c.a, c.shift, c.b), c.expected) << c.a << " " << c.shift << " " << c.b;
  EXPECT_EQ(ics_isBigEndian(), 0);
}

TEST(RoundSqrt64, NearestIntegerBeyond32Bits) {
  EXPECT_EQ(roundSqrt64(0), 0);
  EXPECT_EQ(roundSqrt64(2), 1);
  EXPECT_EQ(roundSqrt64(3), 2);
  EXPECT_EQ(roundSqrt64(int64_t{1} << 40), int64_t{1} << 20);
  // The midpoint between 2^20 and 2^20 + 1 squares to 2^40 + 2^20 + 0.25, so this value lies just
  // above it and rounds up.
  EXPECT_EQ(roundSqrt64((int64_t{1} << 40) + (int64_t{1} << 20) + 1), (int64_t{1} << 20) + 1);
}

}  // namespace

}  // namespace READER_UNITY_ID
