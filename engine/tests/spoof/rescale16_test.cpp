// The 16-bit rescale: replication by 4 and 2, the nearest-neighbour sample positions and
// the destination rows an enlargement by another factor leaves unwritten.
#include <gtest/gtest.h>

#include "engine/imgmath/QFXMathINT16.h"

namespace READER_UNITY_ID {

namespace {

void Ramp(QFXMatrix<short>& m, unsigned cols, unsigned rows, int q) {
  m.Init(cols, rows, nullptr);
  for (unsigned i = 0; i < m.count; ++i) m.real[i] = static_cast<short>(i);
  m.qshift = q;
}

TEST(Rescale16, PathsAndPositions) {
  QFXMatrix<short> src;
  Ramp(src, 100, 60, 3);
  QFXMatrix<short> half;
  half.Init(50, 30, nullptr);
  ASSERT_TRUE(QFXMathINT16::Rescale(&half, &src));
  EXPECT_EQ(half.qshift, 3);
  for (unsigned y = 0; y < 30; ++y) {
    for (unsigned x = 0; x < 50; ++x) EXPECT_EQ(half.real[y * 50 + x], src.real[(2 * y + 1) * 100 + 2 * x + 1]);
  }
  // An eighth: source index 8i + 4.
  QFXMatrix<short> src8, eighth;
  Ramp(src8, 96, 56, 0);
  eighth.Init(12, 7, nullptr);
  ASSERT_TRUE(QFXMathINT16::Rescale(&eighth, &src8));
  EXPECT_EQ(eighth.real[6 * 12 + 11], src8.real[52 * 96 + 92]);
  EXPECT_EQ(eighth.real[0], src8.real[4 * 96 + 4]);

  QFXMatrix<short> small;
  Ramp(small, 30, 30, 5);
  for (unsigned k : {2u, 4u}) {
    QFXMatrix<short> big;
    big.Init(30 * k, 30 * k, nullptr);
    ASSERT_TRUE(QFXMathINT16::Rescale(&big, &small));
    EXPECT_EQ(big.qshift, 5);
    for (unsigned y = 0; y < 30 * k; y += 7) {
      for (unsigned x = 0; x < 30 * k; x += 5) EXPECT_EQ(big.real[y * 30 * k + x], small.real[(y / k) * 30 + x / k]);
    }
  }
  QFXMatrix<short> four;
  four.Init(120, 120, nullptr);
  EXPECT_TRUE(QFXMathINT16::RescaleX4(&four, &small));
  QFXMatrix<short> two;
  two.Init(60, 60, nullptr);
  EXPECT_FALSE(QFXMathINT16::RescaleX4(&two, &small));

  // 30 -> 75: the loop bounds stop before the last rows and columns, which read 0.
  QFXMatrix<short> odd;
  odd.Init(75, 75, nullptr);
  for (unsigned i = 0; i < odd.count; ++i) odd.real[i] = -7;
  ASSERT_TRUE(QFXMathINT16::Rescale(&odd, &small));
  EXPECT_EQ(odd.real[74 * 75 + 74], 0);
  EXPECT_EQ(odd.real[0], small.real[0]);
  for (unsigned i = 0; i < odd.count; ++i) ASSERT_NE(odd.real[i], -7) << i;
}

}  // namespace

}  // namespace READER_UNITY_ID
