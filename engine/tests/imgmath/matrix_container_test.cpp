// Life cycle, copying, shape and element access of QFXMatrix<T>.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/imgmath/QFXHeap.h"
#include "engine/tests/imgmath/container_test_util.h"
#include "engine/imgmath/QFXMatrix.h"

namespace READER_UNITY_ID {

namespace {

using imgmath_test::FailAllocationScope;

// Checks where the planes of a QFXMatrix<T> come from, who releases them, and what copying and
// reshaping do to them. Init and InitComplex allocate zeroed planes and set owns when given no
// buffers, or adopt the caller's buffer with owns false. Releases are observed as differences in
// LiveBuffers around a step, and FailAllocationScope makes a chosen allocation fail inside its
// block. The typed tests repeat the basic rules per element type, while the plain ones fix sizes,
// failures, copies and element addresses with concrete numbers.
template <class T>
class MatrixLifeCycle : public ::testing::Test {};
using AllElementTypes =
    ::testing::Types<unsigned char, short, unsigned short, int, unsigned int, unsigned long, float>;
TYPED_TEST_SUITE(MatrixLifeCycle, AllElementTypes);

TYPED_TEST(MatrixLifeCycle, DefaultIsEmpty) {
  QFXMatrix<TypeParam> m;
  EXPECT_EQ(m.rows, 0u);
  EXPECT_EQ(m.cols, 0u);
  EXPECT_EQ(m.count, 0u);
  EXPECT_EQ(m.qshift, 0);
  EXPECT_EQ(m.real, nullptr);
  EXPECT_EQ(m.imag, nullptr);
  EXPECT_FALSE(m.owns);
  // Without a plane the result is null, not an offset computed from a null pointer.
  EXPECT_EQ(m.GetRawRealElement(0, 0), nullptr);
}

TYPED_TEST(MatrixLifeCycle, InitWithoutBufferOwnsZeroedPlane) {
  QFXMatrix<TypeParam> m;
  m.Init(5, 3, nullptr);
  EXPECT_EQ(m.cols, 5u);
  EXPECT_EQ(m.rows, 3u);
  EXPECT_EQ(m.count, 15u);
  EXPECT_EQ(m.qshift, 0);
  EXPECT_TRUE(m.owns);
  EXPECT_EQ(m.imag, nullptr);
  ASSERT_NE(m.real, nullptr);
  for (unsigned i = 0; i < 15; ++i) EXPECT_EQ(m.real[i], TypeParam(0));
  // The arguments are column, then row, and storage runs row by row: 2 * 5 + 4 = 14, the last of
  // 15 elements.
  EXPECT_EQ(m.GetRawRealElement(4, 2), m.real + 14);
  EXPECT_EQ(m.GetRawImagElement(4, 2), nullptr);
}

TYPED_TEST(MatrixLifeCycle, AdoptedBufferSurvivesTheMatrix) {
  std::vector<TypeParam> buffer(6, TypeParam(7));
  {
    // Created with new so that the destructor runs before the buffer is inspected.
    auto* m = new QFXMatrix<TypeParam>;
    m->Init(3, 2, buffer.data());
    EXPECT_FALSE(m->owns);
    EXPECT_EQ(m->real, buffer.data());
    delete m;
  }
  for (auto v : buffer) EXPECT_EQ(v, TypeParam(7));  // ASan reports a free of it
}

TYPED_TEST(MatrixLifeCycle, InitComplexAllocatesTwoZeroedPlanes) {
  QFXMatrix<TypeParam> m;
  m.Init(4, 2, nullptr, nullptr);  // the four-argument form goes through InitComplex
  EXPECT_TRUE(m.owns);
  ASSERT_NE(m.real, nullptr);
  ASSERT_NE(m.imag, nullptr);
  EXPECT_EQ(m.count, 8u);
  for (unsigned i = 0; i < 8; ++i) {
    EXPECT_EQ(m.real[i], TypeParam(0));
    EXPECT_EQ(m.imag[i], TypeParam(0));
  }
}

TYPED_TEST(MatrixLifeCycle, ReInitReleasesOwnedPlanes) {
  const long before = QFX::testing::LiveBuffers();
  QFXMatrix<TypeParam> m;
  m.InitComplex(4, 4, nullptr, nullptr);
  EXPECT_EQ(QFX::testing::LiveBuffers(), before + 2);
  // Init drops both old planes and allocates one, so the difference falls from 2 to 1; adopting
  // caller below brings it to 0.
  m.Init(2, 2, nullptr);
  EXPECT_EQ(QFX::testing::LiveBuffers(), before + 1);
  // caller is declared after m and so is destroyed first. m then still holds its address, and owns
  // being false is what keeps m from freeing it.
  std::vector<TypeParam> caller(4);
  m.Init(2, 2, caller.data());
  EXPECT_EQ(QFX::testing::LiveBuffers(), before);
  EXPECT_FALSE(m.owns);
}

TEST(MatrixLifeCycle, InitComplexWithRealBufferOnlyIsRealOnly) {
  short buffer[16] = {};
  QFXMatrix<short> m;
  // A null imaginary buffer means "no imaginary plane" when a real buffer is given; with both
  // null, two planes are allocated.
  m.InitComplex(4, 4, buffer, nullptr);
  EXPECT_EQ(m.real, buffer);
  EXPECT_EQ(m.imag, nullptr);
  EXPECT_FALSE(m.owns);
  EXPECT_EQ(m.count, 16u);
}

TEST(MatrixLifeCycle, ByteSizesFollowTheElementType) {
  // cols 3, rows 4 of 64-bit elements: 96 bytes, written end to end without ASan reports.
  QFXMatrix<unsigned long> m;
  m.Init(3, 4, nullptr);
  ASSERT_NE(m.real, nullptr);
  EXPECT_EQ(m.count * sizeof(unsigned long), 96u);
  std::memset(m.real, 0xff, 96);
  // Index 11 is the last of 3 * 4 elements, and all 64 of its bits must be set.
  EXPECT_EQ(m.real[11], ~0ul);

  QFXMatrix<unsigned short> u;
  u.Init(2, 5, nullptr);
  EXPECT_EQ(u.rows, 5u);
  EXPECT_EQ(u.cols, 2u);
  EXPECT_EQ(u.count, 10u);
  EXPECT_TRUE(u.owns);
}

TEST(MatrixLifeCycle, FailedAllocationLeavesNoPlaneAndKeepsDimensions) {
  QFXMatrix<int> m;
  {
    // The argument is the number of allocations that still succeed: 0 fails the first one, and 1
    // below lets the real plane through and fails the second.
    FailAllocationScope fail(0);
    m.Init(5, 3, nullptr);
  }
  EXPECT_EQ(m.real, nullptr);
  EXPECT_FALSE(m.owns);
  EXPECT_EQ(m.count, 0u);

  QFXMatrix<int> c;
  {
    FailAllocationScope fail(1);  // the imaginary plane fails
    const long before = QFX::testing::LiveBuffers();
    c.InitComplex(4, 4, nullptr, nullptr);
    // The real plane had already been allocated, so it must be given back when the imaginary one
    // fails.
    EXPECT_EQ(QFX::testing::LiveBuffers(), before);
  }
  EXPECT_EQ(c.real, nullptr);
  EXPECT_EQ(c.imag, nullptr);
  EXPECT_FALSE(c.owns);
  EXPECT_EQ(c.count, 0u);
}

TEST(MatrixLifeCycle, SizeBeyondThirtyTwoBitsIsRefused) {
  QFXMatrix<unsigned char> m;
  m.Init(65536, 65536, nullptr);  // 2^32 elements: count cannot hold it
  EXPECT_EQ(m.real, nullptr);
  EXPECT_EQ(m.count, 0u);
  // count is 0 here, so a product wrapped to 32 bits would equal it and the reshape would be
  // accepted.
  EXPECT_FALSE(m.Reshape(65536, 65536));  // 0 in 32 bits, refused in 64
  EXPECT_FALSE(m.Resize(65536, 65536));
}

TEST(MatrixCopy, CopyToKeepsDestinationShapeAndCarriesQshift) {
  QFXMatrix<int> src, wide, square;
  src.Init(6, 4, nullptr);
  // Values differ at each index and start below zero, so a misplaced element or a lost sign shows.
  for (unsigned i = 0; i < src.count; ++i) src.real[i] = static_cast<int>(i) - 10;
  src.qshift = 12;
  wide.Init(4, 6, nullptr);
  square.Init(5, 5, nullptr);
  square.real[0] = 99;

  // Both hold 24 elements, copied in storage order without transposing: index 6 is column 0, row 1
  // in src but column 2, row 1 in wide.
  ASSERT_TRUE(src.CopyTo(&wide));
  EXPECT_EQ(wide.cols, 4u);
  EXPECT_EQ(wide.rows, 6u);
  EXPECT_EQ(wide.qshift, 12);
  for (unsigned i = 0; i < src.count; ++i) EXPECT_EQ(wide.real[i], src.real[i]);

  // 25 elements against 24: the refusal must leave both the marker 99 and qshift untouched.
  EXPECT_FALSE(src.CopyTo(&square));
  EXPECT_EQ(square.real[0], 99);
  EXPECT_EQ(square.qshift, 0);
}

TEST(MatrixCopy, CopyFromMirrorsCopyTo) {
  QFXMatrix<unsigned short> dst, src, other;
  dst.Init(3, 2, nullptr);
  src.Init(2, 3, nullptr);
  other.Init(2, 2, nullptr);
  src.Flood(65535);
  src.qshift = 3;
  EXPECT_TRUE(dst.CopyFrom(&src));
  EXPECT_EQ(dst.real[5], 65535);
  EXPECT_EQ(dst.qshift, 3);
  EXPECT_FALSE(dst.CopyFrom(&other));
}

TEST(MatrixCopy, ComplexSourceNeedsImaginaryDestination) {
  QFXMatrix<short> src, realOnly, complexDst;
  src.InitComplex(2, 2, nullptr, nullptr);
  src.imag[3] = -4;
  realOnly.Init(2, 2, nullptr);
  realOnly.real[0] = 5;
  complexDst.InitComplex(4, 1, nullptr, nullptr);
  // Refused as a whole: the real plane is not copied on its own, so the 5 stays.
  EXPECT_FALSE(src.CopyTo(&realOnly));
  EXPECT_EQ(realOnly.real[0], 5);
  // 4 x 1 against 2 x 2 is accepted, since the counts match.
  EXPECT_TRUE(src.CopyTo(&complexDst));
  EXPECT_EQ(complexDst.imag[3], -4);
}

TEST(MatrixCopy, CopyConstructorOwnsBuffersOfItsOwn) {
  short re[6] = {1, 2, 3, 4, 5, 6};
  short im[6] = {-1, -2, -3, -4, -5, -6};
  QFXMatrix<short> src;
  src.InitComplex(3, 2, re, im);
  src.qshift = 9;

  // src merely borrows re and im, so copying its owns flag or its pointers would be wrong; the
  // copy has to allocate. The writes to copy further down would otherwise show up in re and im.
  QFXMatrix<short> copy(src);
  EXPECT_TRUE(copy.owns);
  EXPECT_NE(copy.real, re);
  EXPECT_NE(copy.imag, im);
  EXPECT_EQ(copy.rows, 2u);
  EXPECT_EQ(copy.cols, 3u);
  EXPECT_EQ(copy.count, 6u);
  EXPECT_EQ(copy.qshift, 9);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(copy.real[i], re[i]);
    EXPECT_EQ(copy.imag[i], im[i]);
  }
  copy.real[0] = 100;
  copy.imag[5] = 100;
  EXPECT_EQ(re[0], 1);
  EXPECT_EQ(im[5], -6);

  QFXMatrix<short> empty;
  QFXMatrix<short> emptyCopy(empty);
  EXPECT_EQ(emptyCopy.real, nullptr);
  EXPECT_EQ(emptyCopy.count, 0u);
  EXPECT_EQ(emptyCopy.qshift, 0);
  EXPECT_FALSE(emptyCopy.owns);
}

TEST(MatrixCopy, CopyConstructorWithFailedAllocationIsEmpty) {
  QFXMatrix<short> src;
  src.InitComplex(3, 2, nullptr, nullptr);
  const long before = QFX::testing::LiveBuffers();
  // The real plane of the copy succeeds and the imaginary one fails, so the copy must release the
  // first and end up empty. The planes of src are already part of the baseline.
  FailAllocationScope fail(1);
  QFXMatrix<short> copy(src);
  EXPECT_EQ(copy.real, nullptr);
  EXPECT_EQ(copy.imag, nullptr);
  EXPECT_FALSE(copy.owns);
  EXPECT_EQ(copy.count, 0u);
  EXPECT_EQ(QFX::testing::LiveBuffers(), before);
}

TEST(MatrixCopy, GrowingSequenceCopiesEveryElement) {
  std::vector<QFXMatrix<short>> seq;
  for (int k = 0; k < 5; ++k) {
    QFXMatrix<short> m;
    m.InitComplex(2, 2, nullptr, nullptr);
    m.real[0] = static_cast<short>(k);
    // push_back copies m, which is destroyed at the end of the pass, and growth moves earlier
    // elements to new storage. Planes shared between copies would be freed twice or read after
    // release.
    seq.push_back(m);
  }
  for (int k = 0; k < 5; ++k) EXPECT_EQ(seq[k].real[0], k);
}

TEST(MatrixShape, ReshapeAndResize) {
  QFXMatrix<float> m;
  m.Init(6, 4, nullptr);
  EXPECT_TRUE(m.Reshape(4, 6));
  EXPECT_EQ(m.cols, 4u);
  EXPECT_EQ(m.rows, 6u);
  // 5 * 5 = 25 is not the current 24, and a refused reshape keeps the old columns and rows.
  EXPECT_FALSE(m.Reshape(5, 5));
  EXPECT_EQ(m.cols, 4u);
  EXPECT_TRUE(m.Resize(2, 2));
  EXPECT_EQ(m.count, 4u);
  // Resize is bounded by the current count, now 4; the 24 elements first allocated are not
  // remembered, so growing back is refused.
  EXPECT_FALSE(m.Resize(6, 4));
  EXPECT_EQ(m.count, 4u);
}

TEST(MatrixShape, ResizeKeepsLeadingElementsInPlace) {
  QFXMatrix<unsigned short> table;
  table.Init(2, 5, nullptr);
  unsigned short* buffer = table.real;
  for (unsigned i = 0; i < 10; ++i) table.real[i] = static_cast<unsigned short>(i + 1);
  // Shrinking works in place: the buffer stays the same and the first 2 * 3 = 6 values keep their
  // positions.
  EXPECT_TRUE(table.Resize(2, 3));
  EXPECT_EQ(table.count, 6u);
  EXPECT_EQ(table.real, buffer);
  for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(table.real[i], i + 1);
  // 2 * 4 = 8 would fit the original 10 elements but exceeds the current 6.
  EXPECT_FALSE(table.Resize(2, 4));
  EXPECT_EQ(table.count, 6u);
}

TEST(MatrixShape, RawElementAddresses) {
  QFXMatrix<int> m;
  m.Init(3, 4, nullptr);
  // Column 1, row 2 with 3 columns: 2 * 3 + 1 = 7.
  EXPECT_EQ(m.GetRawRealElement(1, 2), m.real + 7);
  EXPECT_EQ(m.GetRawImagElement(1, 2), nullptr);
  m.InitComplex(3, 4, nullptr, nullptr);
  EXPECT_EQ(m.GetRawImagElement(1, 2), m.imag + 7);
}

}  // namespace

}  // namespace READER_UNITY_ID
