// Sums, statistics and the unit-magnitude normalisations of QFXMatrix<T>.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <vector>

#include "engine/imgmath/QFXMatrix.h"
#include "engine/tests/imgmath/container_test_util.h"

namespace READER_UNITY_ID {

namespace {

using imgmath_test::Fill;
using imgmath_test::Real;

// The fixture is empty and only carries the element type, so a typed test body runs once per type
// in SummedTypes. Those runs are named MatrixSums/0, MatrixSums/1 and so on, while the plain TEST
// cases below form a separate suite called MatrixSums.
template <class T>
class MatrixSums : public ::testing::Test {};
using SummedTypes = ::testing::Types<unsigned char, short, unsigned short, int, unsigned int, unsigned long, float>;
TYPED_TEST_SUITE(MatrixSums, SummedTypes);

TYPED_TEST(MatrixSums, RowAndColumnSums) {
  using T = TypeParam;
  // Init and Fill take columns before rows, so m is the two rows 1 2 3 and 4 5 6. Directions 1 and
  // 0 both add along a row (6, 15), 2 adds down a column (5, 7, 9), and 3 is refused.
  QFXMatrix<T> m, rowSums, colSums;
  Fill<T>(m, 3, 2, {1, 2, 3, 4, 5, 6});
  rowSums.Init(1, 2, nullptr);
  colSums.Init(3, 1, nullptr);
  EXPECT_TRUE(m.Sum(1, &rowSums));
  EXPECT_EQ(Real(rowSums), (std::vector<T>{6, 15}));
  // Overwrites the earlier result, so that direction 0 cannot pass on values left behind by
  // direction 1.
  rowSums.Flood(9);
  EXPECT_TRUE(m.Sum(0, &rowSums));
  EXPECT_EQ(Real(rowSums), (std::vector<T>{6, 15}));
  EXPECT_TRUE(m.Sum(2, &colSums));
  EXPECT_EQ(Real(colSums), (std::vector<T>{5, 7, 9}));
  EXPECT_FALSE(m.Sum(3, &colSums));
  // A result of the wrong shape is refused rather than resized. The last check shows that the
  // refused calls left colSums as it was.
  EXPECT_FALSE(m.Sum(2, &rowSums));
  EXPECT_FALSE(m.Sum(1, &colSums));
  EXPECT_EQ(Real(colSums), (std::vector<T>{5, 7, 9}));
}

TYPED_TEST(MatrixSums, ComplexSumsNeedComplexResult) {
  using T = TypeParam;
  QFXMatrix<T> m, realOut, complexOut;
  m.InitComplex(2, 2, nullptr, nullptr);
  // The parts are 1..4 and 10..40, so the largest sum is 30 + 40 = 70 and fits even unsigned char.
  for (unsigned i = 0; i < 4; ++i) {
    m.real[i] = T(i + 1);
    m.imag[i] = T(10 * (i + 1));
  }
  realOut.Init(1, 2, nullptr);
  complexOut.InitComplex(1, 2, nullptr, nullptr);
  EXPECT_FALSE(m.Sum(1, &realOut));
  // The zeros are what Init left there: the refused call must not store the real sums 3 and 7
  // without their imaginary halves.
  EXPECT_EQ(Real(realOut), (std::vector<T>{0, 0}));
  EXPECT_TRUE(m.Sum(1, &complexOut));
  EXPECT_EQ(Real(complexOut), (std::vector<T>{3, 7}));
  EXPECT_EQ(complexOut.imag[0], T(30));
  EXPECT_EQ(complexOut.imag[1], T(70));
}

TEST(MatrixSums, UnsignedShortSumsWrap) {
  QFXMatrix<unsigned short> m, rows, cols, wrongRows, wrongCols;
  Fill<unsigned short>(m, 2, 2, {65535, 1, 2, 3});
  rows.Init(1, 2, nullptr);
  cols.Init(2, 1, nullptr);
  // The sums are kept in the element type: 65535 + 1 = 65536 becomes 0 in the first row, and 65535
  // + 2 = 65537 becomes 1 in the first column.
  EXPECT_TRUE(m.Sum(1, &rows));
  EXPECT_EQ(Real(rows), (std::vector<unsigned short>{0, 5}));
  EXPECT_TRUE(m.Sum(2, &cols));
  EXPECT_EQ(Real(cols), (std::vector<unsigned short>{1, 4}));
  EXPECT_FALSE(m.Sum(3, &cols));
  wrongRows.Init(1, 2, nullptr);  // 2 rows x 1 column for a column sum
  wrongCols.Init(2, 1, nullptr);  // 1 row x 2 columns for a row sum
  EXPECT_FALSE(m.Sum(2, &wrongRows));
  EXPECT_FALSE(m.Sum(1, &wrongCols));
}

TEST(MatrixSums, ColumnSumOfNoRowsIsZero) {
  QFXMatrix<int> m, out;
  m.Init(3, 0, nullptr);
  // The output starts non-zero because the sum has to clear it even when there is no row to add.
  Fill<int>(out, 3, 1, {4, 5, 6});
  EXPECT_TRUE(m.Sum(2, &out));
  EXPECT_EQ(Real(out), (std::vector<int>{0, 0, 0}));
}

TEST(MatrixSums, WholeSumIsSinglePrecision) {
  QFXMatrix<unsigned int> u;
  Fill<unsigned int>(u, 1, 1, {4294967295u});
  // 4294967295 has no exact float and rounds up to 2^32, so the expected value is one more than
  // the element.
  EXPECT_EQ(u.Sum(), 4294967296.0f);
  QFXMatrix<int> i;
  Fill<int>(i, 2, 1, {-3, 1});
  EXPECT_EQ(i.Sum(), -2.0f);
  QFXMatrix<unsigned long> l;
  Fill<unsigned long>(l, 1, 1, {~0ul});
  // Needs a 64-bit unsigned long: 2^64 - 1 rounds to 2^64 in float.
  EXPECT_EQ(l.Sum(), 18446744073709551616.0f);
  QFXMatrix<float> f;
  // 2^24 + 1 is lost in single precision: the sum is taken in float, in index order.
  Fill<float>(f, 3, 1, {16777216.0f, 1.0f, 1.0f});
  EXPECT_EQ(f.Sum(), 16777216.0f);
  QFXMatrix<short> empty;
  EXPECT_EQ(empty.Sum(), 0.0f);
}

TEST(MatrixSums, SumRealElementsCountsNonZero) {
  QFXMatrix<int> m;
  Fill<int>(m, 4, 1, {0, 5, 0, -1});
  // This is a count of elements, not a sum: 5 and -1 give 2, where adding them would give 4.
  EXPECT_EQ(m.SumRealElements(), 2u);
  QFXMatrix<float> f;
  Fill<float>(f, 4, 1, {1.0f, 0.0f, -0.0f, 5.0f});
  // -0.0f compares equal to zero, so the negative zero is not counted.
  EXPECT_EQ(f.SumRealElements(), 2u);
  QFXMatrix<unsigned char> empty;
  EXPECT_EQ(empty.SumRealElements(), 0u);
}

template <class T>
class MatrixStatistics : public ::testing::Test {};
TYPED_TEST_SUITE(MatrixStatistics, SummedTypes);

TYPED_TEST(MatrixStatistics, MeanAndSampleDeviation) {
  using T = TypeParam;
  QFXMatrix<T> m;
  Fill<T>(m, 4, 1, {1, 2, 3, 4});
  float mean = 0, sd = 0;
  EXPECT_TRUE(m.MeanSTD(&mean, &sd));
  EXPECT_EQ(mean, 2.5f);
  // The divisor is n - 1. The squared distances from 2.5 are 2.25 + 0.25 + 0.25 + 2.25 = 5, and
  // the root of 5 / 3 is 1.2909944.
  EXPECT_EQ(sd, 1.2909944f);

  Fill<T>(m, 1, 1, {7});
  EXPECT_TRUE(m.MeanSTD(&mean, &sd));
  EXPECT_EQ(mean, 7.0f);
  // With a single element the deviation is 0 / 0. The call still returns true, so a caller has to
  // look for NaN instead of relying on the return value.
  EXPECT_TRUE(std::isnan(sd));

  QFXMatrix<T> empty;
  EXPECT_TRUE(empty.MeanSTD(&mean, &sd));
  EXPECT_TRUE(std::isnan(mean));
  EXPECT_TRUE(std::isnan(sd));
}

// (re, im) -> expected (re, im) after normalisation.
template <class T>
struct NormCase {
  T re, im, outRe, outIm;
};

// A 1 x 1 complex source holding the case's parts, and a 1 x 1 complex output.
template <class T>
void Prepare(const NormCase<T>& c, QFXMatrix<T>& m, QFXMatrix<T>& out) {
  m.InitComplex(1, 1, nullptr, nullptr);
  out.InitComplex(1, 1, nullptr, nullptr);
  m.real[0] = c.re;
  m.imag[0] = c.im;
}

// Checks three forms against one expectation: NormComplex into an output, NormComplex in place,
// and NormComplexINT16 in place. The last is held to the values of NormComplex, not to those
// CheckNormInt16 expects from the INT16 form with an output.
template <class T>
void CheckNormComplex(std::initializer_list<NormCase<T>> cases) {
  for (const auto& c : cases) {
    // The unary plus promotes unsigned char to int, so the trace shows a number and not a
    // character.
    SCOPED_TRACE(::testing::Message() << "(" << +c.re << ", " << +c.im << ")");
    QFXMatrix<T> m, out;
    Prepare(c, m, out);
    ASSERT_TRUE(m.NormComplex(&out));
    EXPECT_EQ(out.real[0], c.outRe);
    EXPECT_EQ(out.imag[0], c.outIm);
    EXPECT_EQ(m.real[0], c.re);  // source unchanged
    ASSERT_TRUE(m.NormComplex());
    EXPECT_EQ(m.real[0], c.outRe);
    EXPECT_EQ(m.imag[0], c.outIm);
    // The in-place call has replaced the source by its quotients, so the parts are put back before
    // the next form runs.
    m.real[0] = c.re;
    m.imag[0] = c.im;
    ASSERT_TRUE(m.NormComplexINT16());
    EXPECT_EQ(m.real[0], c.outRe);
    EXPECT_EQ(m.imag[0], c.outIm);
  }
}

TEST(MatrixNormalisation, NormComplexTruncatesIntegerQuotients) {
  // The epsilon survives rounding to single precision only at small magnitudes: 3 + eps
  // rounds up (3 / m < 1), 4 + eps and 5 + eps round back to 4 and 5.
  CheckNormComplex<short>({{3, 4, 0, 0}, {5, 0, 1, 0}, {-5, 0, -1, 0}, {0, 0, 0, 0}});
  // The quotient is truncated toward zero, so a part survives only if the magnitude does not
  // exceed it. For (10000, 1) the square sum 100000001 rounds to 100000000 in float, the root is
  // 10000 and the real part gives 1. For (1, 0) the epsilon still counts, the divisor is above 1
  // and the result is 0.
  CheckNormComplex<int>({{3, 4, 0, 0}, {5, 0, 1, 0}, {-7, 0, -1, 0}, {3, 0, 0, 0}, {4, 0, 1, 0},
                         {10000, 1, 1, 0}, {1, 0, 0, 0}});
  // (0, 65535) shows that the squares are taken in float and do not wrap at 16 bits: the root
  // comes back as 65535 and the quotient is 1.
  CheckNormComplex<unsigned short>({{5, 0, 1, 0}, {3, 0, 0, 0}, {0, 65535, 0, 1}});
  CheckNormComplex<unsigned int>({{4, 0, 1, 0}, {3, 4, 0, 0}});
  CheckNormComplex<unsigned long>({{4, 0, 1, 0}, {~0ul, 0, 0, 0}});  // 2^128 overflows: m = inf
  CheckNormComplex<unsigned char>({{5, 0, 1, 0}, {3, 0, 0, 0}});
}

TEST(MatrixNormalisation, FloatNormComplexKeepsFloats) {
  // The exact comparison with 0.6f and 0.8f holds because the divisor is exactly 5. The zero
  // element must give 0 and not the NaN of 0 / 0.
  CheckNormComplex<float>({{3.0f, 4.0f, 0.6f, 0.8f}, {0.0f, 0.0f, 0.0f, 0.0f}});
}

TEST(MatrixNormalisation, WideIntegerSquareSumsAreFused) {
  // 8194^2 = 67141636 lies halfway between floats (spacing 8). Fused with 3^2 the sum rounds
  // once to 67141648, whose root rounds above 8194 (quotient 0); the separately rounded
  // square gives 67141640, root 8194 (quotient 1). int, unsigned short and unsigned int fuse,
  // short does not.
  CheckNormComplex<int>({{8194, 3, 0, 0}});
  CheckNormComplex<unsigned short>({{8194, 3, 0, 0}});
  CheckNormComplex<unsigned int>({{8194, 3, 0, 0}});
  CheckNormComplex<short>({{8194, 3, 1, 0}});
}

TEST(MatrixNormalisation, RefusedWithoutBothPlanes) {
  QFXMatrix<int> realOnly, complexOut, complexSmall, src;
  realOnly.Init(2, 1, nullptr);
  // The 5 is a marker value: a refused call, whether in place or with this matrix as its output,
  // has to leave it alone.
  realOnly.real[0] = 5;
  complexOut.InitComplex(2, 1, nullptr, nullptr);
  EXPECT_FALSE(realOnly.NormComplex());
  EXPECT_FALSE(realOnly.NormComplexINT16());
  EXPECT_FALSE(realOnly.NormComplex(&complexOut));
  EXPECT_FALSE(realOnly.NormComplexINT16(&complexOut));
  EXPECT_EQ(realOnly.real[0], 5);

  src.InitComplex(2, 1, nullptr, nullptr);
  src.real[0] = 5;
  EXPECT_FALSE(src.NormComplex(&realOnly));
  EXPECT_FALSE(src.NormComplexINT16(&realOnly));
  // One column against the two of src, so both planes exist and only the size is wrong. The 42
  // would reveal a partial write.
  complexSmall.InitComplex(1, 1, nullptr, nullptr);
  complexSmall.real[0] = 42;
  EXPECT_FALSE(src.NormComplex(&complexSmall));
  EXPECT_FALSE(src.NormComplexINT16(&complexSmall));
  EXPECT_EQ(complexSmall.real[0], 42);
  EXPECT_EQ(realOnly.real[0], 5);
}

// Covers only NormComplexINT16 with a separate output, and checks that both parts of the source
// survive the call.
template <class T>
void CheckNormInt16(std::initializer_list<NormCase<T>> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "(" << +c.re << ", " << +c.im << ")");
    QFXMatrix<T> m, out;
    Prepare(c, m, out);
    ASSERT_TRUE(m.NormComplexINT16(&out));
    EXPECT_EQ(out.real[0], c.outRe);
    EXPECT_EQ(out.imag[0], c.outIm);
    EXPECT_EQ(m.real[0], c.re);
    EXPECT_EQ(m.imag[0], c.im);
  }
}

// The divisor is an integer here, unlike in NormComplex. For short (100, 1) the sum 10001 has root
// 100.005, cut to 100, so the real part is 1; for (-30, 40) the root is 50 and both quotients
// truncate to 0.
TEST(MatrixNormalisation, NormComplexInt16DividesByTruncatedRootOfWrappedSquareSum) {
  // short: 200^2 wraps to -25536, no root, both parts 0.
  CheckNormInt16<short>({{5, 0, 1, 0}, {0, 0, 0, 0}, {200, 0, 0, 0}, {-30, 40, 0, 0}, {100, 1, 1, 0}});
  // int: 65536^2 wraps to 0 (divisor 1); 40000^2 * 2 wraps negative (parts 0).
  CheckNormInt16<int>({{30, 40, 0, 0}, {100, 0, 1, 0}, {65536, 0, 65536, 0}, {40000, 40000, 0, 0}, {-100, 0, -1, 0}});
  // unsigned short: 256^2 wraps to 0; 300, 400: 250000 mod 65536 = 53392, root 231.
  CheckNormInt16<unsigned short>({{256, 0, 256, 0}, {300, 400, 1, 1}});
  // 65536^2 is 2^32 and wraps to 0, which leaves divisor 1 and the value unchanged; 30 and 40 give
  // divisor 50 and two zeros.
  CheckNormInt16<unsigned int>({{65536, 0, 65536, 0}, {30, 40, 0, 0}});
  // unsigned long: (2^32 - 1)^2 rounds to 2^64 in float, whose root 2^32 needs 64 bits;
  // (2^64 - 1)^2 + 1 wraps to 2.
  CheckNormInt16<unsigned long>({{4294967295ul, 0, 0, 0}, {~0ul, 1, ~0ul, 1}, {30, 40, 0, 0}});
  // unsigned char: 16^2 = 256 wraps to 0 (divisor 1); 3, 4 has divisor 5.
  CheckNormInt16<unsigned char>({{16, 0, 16, 0}, {3, 4, 0, 0}, {5, 0, 1, 0}});
  CheckNormInt16<float>({{3.0f, 4.0f, 0.6f, 0.8f}, {0.0f, 0.0f, 0.0f, 0.0f}});
}

}  // namespace

}  // namespace READER_UNITY_ID
