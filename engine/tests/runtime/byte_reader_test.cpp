/*
 * Checks a bounds-checked byte reader and writer over caller-owned memory, in both byte orders.
 * Sequential calls move a cursor, while the calls ending in "At" take an offset and leave the
 * cursor alone. Both kinds share one failure flag per object: the first access that does not fit
 * sets it, and after that reads give zero or null and writes change nothing. A caller can
 * therefore run through a whole record and ask Ok() once at the end. The writer tests read their
 * output back through the reader, so the two must agree on byte order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/runtime/ByteReader.h"

namespace READER_UNITY_ID {

namespace {

using QN::ByteReader;
using QN::ByteWriter;

// The bytes differ, so a wrong order or offset changes the result. The last one has its top bit
// set, which would expose a sign extension when it is widened.
const unsigned char kBytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};

TEST(ByteReader, EachWidthInBothOrders) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to this pointer type, and widening to 64 bits lets one
    // table hold each width.
    uint64_t (*read)(ByteReader&);
    size_t width;
    uint64_t expected;
  };
  const Case cases[] = {
      {"U8", [](ByteReader& r) -> uint64_t { return r.U8(); }, 1, 0x01},
      {"Le16", [](ByteReader& r) -> uint64_t { return r.Le16(); }, 2, 0x0201},
      {"Be16", [](ByteReader& r) -> uint64_t { return r.Be16(); }, 2, 0x0102},
      {"Le32", [](ByteReader& r) -> uint64_t { return r.Le32(); }, 4, 0x04030201},
      {"Be32", [](ByteReader& r) -> uint64_t { return r.Be32(); }, 4, 0x01020304},
      {"Le64", [](ByteReader& r) -> uint64_t { return r.Le64(); }, 8, 0x8807060504030201},
      {"Be64", [](ByteReader& r) -> uint64_t { return r.Be64(); }, 8, 0x0102030405060788},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly the width: read, then the reader stands at the end.
    ByteReader exact(kBytes, c.width);
    EXPECT_EQ(c.read(exact), c.expected);
    EXPECT_TRUE(exact.Ok());
    EXPECT_EQ(exact.Remaining(), 0u);
    EXPECT_EQ(exact.Offset(), c.width);
    // One byte short: 0, nothing consumed, failed.
    ByteReader shortBy1(kBytes, c.width - 1);
    EXPECT_EQ(c.read(shortBy1), 0u);
    EXPECT_FALSE(shortBy1.Ok());
    EXPECT_EQ(shortBy1.Offset(), 0u);
    // A failed reader reports nothing left, although width - 1 bytes were there and the offset
    // never moved.
    EXPECT_EQ(shortBy1.Remaining(), 0u);
  }
}

TEST(ByteReader, EmptyAndNullSpansReadNothing) {
  ByteReader none;
  EXPECT_EQ(none.Size(), 0u);
  EXPECT_EQ(none.U8(), 0u);
  EXPECT_FALSE(none.Ok());

  ByteReader null(nullptr, 100);  // a size without bytes is no bytes
  EXPECT_EQ(null.Size(), 0u);
  EXPECT_EQ(null.Span(1), nullptr);
  EXPECT_FALSE(null.Ok());

  ByteReader empty(kBytes, 0);
  EXPECT_TRUE(empty.Skip(0));
  // A zero-length span is a success with a non-null pointer, which keeps it apart from the null of
  // a failed one.
  EXPECT_NE(empty.Span(0), nullptr);
  EXPECT_TRUE(empty.Ok());
  EXPECT_EQ(empty.Le16(), 0u);
  EXPECT_FALSE(empty.Ok());
}

TEST(ByteReader, AFailureSticksAndLaterFieldsReadNothing) {
  ByteReader r(kBytes, sizeof kBytes);
  EXPECT_EQ(r.Le32(), 0x04030201u);
  EXPECT_EQ(r.Le64(), 0u);  // four left
  EXPECT_FALSE(r.Ok());
  // Even a field that would fit in what was left.
  EXPECT_EQ(r.U8(), 0u);
  // The fixed-offset calls obey the same sticky flag as the sequential ones.
  EXPECT_EQ(r.Le16At(0), 0u);
  unsigned char out[2] = {0xAA, 0xAA};
  EXPECT_FALSE(r.Copy(out, 1));
  // A refused copy leaves the destination as it was.
  EXPECT_EQ(out[0], 0xAA);
  EXPECT_EQ(r.Remaining(), 0u);
}

TEST(ByteReader, SpansCopiesAndSkipsStopAtTheEnd) {
  ByteReader r(kBytes, sizeof kBytes);
  EXPECT_TRUE(r.Skip(3));
  const unsigned char* p = r.Span(2);
  ASSERT_EQ(p, kBytes + 3);
  unsigned char out[3] = {};
  EXPECT_TRUE(r.Copy(out, 3));
  EXPECT_EQ(std::memcmp(out, kBytes + 5, 3), 0);
  EXPECT_EQ(r.Remaining(), 0u);
  EXPECT_TRUE(r.Ok());

  ByteReader big(kBytes, sizeof kBytes);
  EXPECT_EQ(big.Span(SIZE_MAX), nullptr);  // no wrap-around of offset + n
  EXPECT_FALSE(big.Ok());

  ByteReader skip(kBytes, sizeof kBytes);
  EXPECT_FALSE(skip.Skip(9));
  EXPECT_FALSE(skip.Ok());
}

TEST(ByteReader, FixedOffsetReadsDoNotMoveTheCursor) {
  ByteReader r(kBytes, sizeof kBytes);
  EXPECT_EQ(r.Be16At(6), 0x0788u);
  EXPECT_EQ(r.Le32At(4), 0x88070605u);
  EXPECT_EQ(r.Be32At(0), 0x01020304u);
  EXPECT_EQ(r.U8At(7), 0x88u);
  // An offset equal to the size is legal for zero bytes and yields the one-past-the-end pointer.
  EXPECT_EQ(r.SpanAt(8, 0), kBytes + 8);
  EXPECT_EQ(r.Offset(), 0u);
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(r.Le16At(7), 0u);  // the last byte and one past it
  EXPECT_FALSE(r.Ok());

  ByteReader far(kBytes, sizeof kBytes);
  // Adding the four bytes to SIZE_MAX - 1 wraps round to 2, which a check of offset + n against
  // the size would accept.
  EXPECT_EQ(far.Le32At(SIZE_MAX - 1), 0u);
  EXPECT_FALSE(far.Ok());
}

TEST(ByteReader, SeekReachesTheEndButNotPastIt) {
  ByteReader r(kBytes, sizeof kBytes);
  EXPECT_TRUE(r.Seek(8));
  EXPECT_EQ(r.Remaining(), 0u);
  // Seeking backwards is allowed, and standing at the end was no failure.
  EXPECT_TRUE(r.Seek(6));
  EXPECT_EQ(r.Be16(), 0x0788u);
  EXPECT_FALSE(r.Seek(9));
  EXPECT_FALSE(r.Ok());
}

TEST(ByteReader, FloatsAreLittleEndianBitPatterns) {
  // The bytes form 0x3F800000, the IEEE 754 single-precision pattern of 1.0.
  const unsigned char one[4] = {0x00, 0x00, 0x80, 0x3F};
  ByteReader r(one, 4);
  EXPECT_EQ(r.LeF32At(0), 1.0f);
  EXPECT_EQ(r.LeF32(), 1.0f);
  EXPECT_EQ(r.LeF32(), 0.0f);
  EXPECT_FALSE(r.Ok());
}

TEST(ByteWriter, WritesBothOrdersAndReadsBack) {
  // The fields add up to 1 + 2 + 2 + 4 + 4 + 8 + 4 = 25 bytes, so the writer ends exactly full.
  unsigned char buffer[25] = {};
  ByteWriter w(buffer, sizeof buffer);
  // The values are picked so that byte i of the output is i + 1: Le16(0x0302) stores 02 03 and
  // Be16(0x0405) stores 04 05. One loop can then check the first 21 bytes.
  w.U8(0x01).Le16(0x0302).Be16(0x0405).Le32(0x09080706).Be32(0x0A0B0C0D).Le64(0x1514131211100F0E);
  w.LeF32(-2.5f);
  ASSERT_TRUE(w.Ok());
  EXPECT_EQ(w.Offset(), sizeof buffer);
  EXPECT_EQ(w.Remaining(), 0u);
  for (int i = 0; i < 21; ++i) EXPECT_EQ(buffer[i], i + 1) << i;
  ByteReader r(buffer + 21, 4);
  EXPECT_EQ(r.LeF32(), -2.5f);
}

TEST(ByteWriter, AFieldThatDoesNotFitIsNotWritten) {
  std::vector<unsigned char> buffer(6, 0xEE);
  // The capacity is one less than the real buffer, so the sixth byte is a guard that shows any
  // overrun.
  ByteWriter w(buffer.data(), 5);
  w.Le32(0x11111111);
  EXPECT_TRUE(w.Ok());
  w.Be16(0x2222);  // one byte short
  EXPECT_FALSE(w.Ok());
  w.U8(0x33);  // would fit, but the writer has failed
  EXPECT_EQ(buffer[4], 0xEE);
  EXPECT_EQ(buffer[5], 0xEE);
  // The cursor stays behind the last field that fitted.
  EXPECT_EQ(w.Offset(), 4u);

  ByteWriter none(nullptr, 10);
  none.U8(1);
  EXPECT_FALSE(none.Ok());

  unsigned char zeros[3] = {9, 9, 9};
  ByteWriter z(zeros, 3);
  // A null source means "fill with zeros" and still advances the cursor, so the buffer is full for
  // the Reserve below.
  z.Bytes(nullptr, 3);
  EXPECT_TRUE(z.Ok());
  EXPECT_EQ(zeros[0] | zeros[1] | zeros[2], 0);
  EXPECT_EQ(z.Reserve(1), nullptr);
  EXPECT_FALSE(z.Ok());
}

TEST(ByteWriter, FixedOffsetWritesStayInsideAndKeepTheCursor) {
  std::vector<unsigned char> buffer(9, 0xEE);
  ByteWriter w(buffer.data(), 8);
  w.U8(0x01);
  // The writes come out of order and overlap. Together they must give bytes 1 to 7 and then 0x88,
  // while the cursor stays at 1, where U8 left it.
  w.Be16At(6, 0x0788).Le32At(2, 0x06050403).Le16At(0, 0x0201).U8At(7, 0x88);
  ASSERT_TRUE(w.Ok());
  EXPECT_EQ(w.Offset(), 1u);
  const unsigned char expected[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  EXPECT_EQ(std::memcmp(buffer.data(), expected, 8), 0);
  ByteReader r(buffer.data(), 8);
  EXPECT_EQ(r.Be32At(0), 0x01020304u);

  w.Le16At(7, 0xFFFF);  // the last byte and one past the capacity
  EXPECT_FALSE(w.Ok());
  EXPECT_EQ(buffer[7], 0x88);
  EXPECT_EQ(buffer[8], 0xEE);

  ByteWriter far(buffer.data(), 8);
  far.Be32At(SIZE_MAX - 1, 0);  // no wrap-around of offset + n
  EXPECT_FALSE(far.Ok());
  EXPECT_EQ(far.ReserveAt(0, 1), nullptr);  // failed for good

  unsigned char f[4] = {};
  ByteWriter fw(f, 4);
  EXPECT_NE(fw.ReserveAt(4, 0), nullptr);
  fw.LeF32At(0, 1.0f);
  EXPECT_TRUE(fw.Ok());
  EXPECT_EQ(ByteReader(f, 4).LeF32At(0), 1.0f);
  // The owner can fail a writer by hand, which blocks later writes just as an overrun does.
  fw.Fail();
  fw.U8At(0, 0x55);
  EXPECT_FALSE(fw.Ok());
  EXPECT_EQ(f[0], 0x00);
}

}  // namespace

}  // namespace READER_UNITY_ID
