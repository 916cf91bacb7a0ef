// Element-wise arithmetic, masking and clipping of QFXMatrix<T>: every integer type wraps
// in its own width, nothing saturates, and a zero integer divisor gives 0.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <vector>

#include "engine/imgmath/QFXMatrix.h"
#include "engine/tests/imgmath/container_test_util.h"

namespace READER_UNITY_ID {

namespace {

using imgmath_test::Fill;
using imgmath_test::Real;

// Runs QFXMatrix<T> arithmetic on small matrices whose results were worked out by hand. CheckCases
// loads a pair a, b into 1 x 1 matrices and runs the four operations in matrix and scalar form
// against one set of expected values, so the two forms cannot drift apart. The operations write
// into their receiver, so a later step sees what an earlier one left unless the test restores it.
// Fill takes columns before rows, as Init does. The remaining tests cover what a 1 x 1 pair cannot
// show: planes, shapes, refusals, aliasing and missing buffers.
template <class T>
struct Case {
  // Results are already reduced to T's width: diff is a - b, and quot is a / b truncated toward
  // zero, or 0 when b is 0.
  T a, b, sum, diff, prod, quot;
};

template <class T>
void CheckCases(std::initializer_list<Case<T>> cases) {
  for (const auto& c : cases) {
    // The unary plus promotes unsigned char to int, so a failure prints 200 and not a character.
    SCOPED_TRACE(::testing::Message() << +c.a << " op " << +c.b);
    QFXMatrix<T> x, y;
    Fill<T>(x, 1, 1, {c.a});
    Fill<T>(y, 1, 1, {c.b});
    // A failed ASSERT returns from this helper alone: the remaining cases of the table are
    // skipped.
    ASSERT_TRUE(x.AddTo(&y));
    EXPECT_EQ(x.real[0], c.sum);
    // AddTo left the sum in x, so a must be put back before the next operation.
    x.real[0] = c.a;
    ASSERT_TRUE(x.Subtract(&y));
    EXPECT_EQ(x.real[0], c.diff);
    x.real[0] = c.a;
    ASSERT_TRUE(x.MultBy(&y));
    EXPECT_EQ(x.real[0], c.prod);
    x.real[0] = c.a;
    ASSERT_TRUE(x.DivideBy(&y));
    EXPECT_EQ(x.real[0], c.quot);
    x.real[0] = c.a;
    ASSERT_TRUE(x.DivideBy(c.b));
    EXPECT_EQ(x.real[0], c.quot);
    // Scalar forms agree with the matrix forms.
    x.real[0] = c.a;
    x.AddTo(c.b);
    EXPECT_EQ(x.real[0], c.sum);
    x.real[0] = c.a;
    x.Subtract(c.b);
    EXPECT_EQ(x.real[0], c.diff);
    x.real[0] = c.a;
    x.MultBy(c.b);
    EXPECT_EQ(x.real[0], c.prod);
  }
}

TEST(MatrixArithmetic, SignedShortWraps) {
  // For 30000 and 10000 the sum 40000 becomes 40000 - 65536 = -25536, and the product 300000000
  // keeps its low 16 bits, 41728, which reads as -23808. -32768 / -1 is 32768, which wraps back to
  // -32768.
  CheckCases<short>({
      {30000, 10000, -25536, 20000, -23808, 3},
      {-32768, -1, 32767, -32767, -32768, -32768},
      {-7, 2, -5, -9, -14, -3},
      {123, 0, 123, 123, 0, 0},
  });
}

TEST(MatrixArithmetic, UnsignedShortWraps) {
  // Unsigned shorts promote to int, and 65535 * 65535 = 4294836225 does not fit a 32-bit int, so
  // the multiplication has to be done unsigned; its low 16 bits are 1. 300 * 300 = 90000 leaves
  // 90000 - 65536 = 24464.
  CheckCases<unsigned short>({
      {3, 5, 8, 65534, 15, 0},
      {65535, 1, 0, 65534, 65535, 65535},
      {300, 300, 600, 0, 24464, 1},
      {65535, 65535, 65534, 0, 1, 1},
      {9, 0, 9, 9, 0, 0},
  });
}

TEST(MatrixArithmetic, IntWraps) {
  const int kMin = std::numeric_limits<int>::min();
  const int kMax = std::numeric_limits<int>::max();
  // kMin / -1 has no int result and is undefined as a plain C++ division, so it needs handling of
  // its own; the expected value is the wrapped one, kMin. -7 / 2 gives -3, not the floor -4.
  CheckCases<int>({
      {kMax, 1, kMin, kMax - 1, kMax, kMax},
      {-7, 2, -5, -9, -14, -3},
      {kMin, -1, kMax, kMin + 1, kMin, kMin},
      {65536, 65536, 131072, 0, 0, 1},
      {5, 0, 5, 5, 0, 0},
  });
}

TEST(MatrixArithmetic, UnsignedIntWraps) {
  CheckCases<unsigned int>({
      {2, 3, 5, 4294967295u, 6, 0},
      {4294967295u, 2, 1, 4294967293u, 4294967294u, 2147483647u},
      {7, 0, 7, 7, 0, 0},
  });
}

TEST(MatrixArithmetic, UnsignedLongWraps) {
  const unsigned long kMax = std::numeric_limits<unsigned long>::max();
  // The shifts by 32 need a 64-bit unsigned long. 2^32 * 2^32 = 2^64 wraps to 0, and kMax * 3 is
  // -3 modulo 2^64, which is kMax - 2.
  CheckCases<unsigned long>({
      {kMax, 1, 0, kMax - 1, kMax, kMax},
      {1ul << 32, 1ul << 32, 1ul << 33, 0, 0, 1},
      {0, 1, 1, kMax, 0, 0},
      {kMax, 3, 2, kMax - 3, kMax - 2, 6148914691236517205ul},
  });
}

TEST(MatrixArithmetic, UnsignedCharWraps) {
  // 200 + 100 = 300 leaves 300 - 256 = 44, and 200 * 100 = 20000 leaves 20000 - 78 * 256 = 32.
  CheckCases<unsigned char>({
      {200, 100, 44, 100, 32, 2},
      {3, 5, 8, 254, 15, 0},
      {255, 0, 255, 255, 0, 0},
  });
}

TEST(MatrixArithmetic, ScalarDivideByZeroGivesZerosForIntegers) {
  QFXMatrix<int> m;
  Fill<int>(m, 3, 1, {5, -5, 0});
  EXPECT_TRUE(m.DivideBy(0));
  EXPECT_EQ(Real(m), (std::vector<int>{0, 0, 0}));

  QFXMatrix<short> s;
  Fill<short>(s, 2, 1, {7, -32768});
  // A bare 0 would convert equally well to short and to a null matrix pointer, so the cast picks
  // the scalar overload.
  EXPECT_TRUE(s.DivideBy(short(0)));
  EXPECT_EQ(Real(s), (std::vector<short>{0, 0}));
}

TEST(MatrixArithmetic, FloatDivisionIsIeeeExceptMatrixDivisorZero) {
  QFXMatrix<float> m, d;
  Fill<float>(m, 3, 1, {1.0f, -2.0f, 0.0f});
  EXPECT_TRUE(m.DivideBy(0.0f));
  EXPECT_TRUE(std::isinf(m.real[0]) && m.real[0] > 0);
  EXPECT_TRUE(std::isinf(m.real[1]) && m.real[1] < 0);
  EXPECT_TRUE(std::isnan(m.real[2]));

  Fill<float>(m, 3, 1, {1.0f, 6.0f, 0.0f});
  Fill<float>(d, 3, 1, {0.0f, 4.0f, 0.0f});
  // The matrix form differs from the scalar form above: 1 / 0 and 0 / 0 both give 0 here, not
  // infinity and NaN.
  EXPECT_TRUE(m.DivideBy(&d));
  EXPECT_EQ(Real(m), (std::vector<float>{0.0f, 1.5f, 0.0f}));
}

TEST(MatrixArithmetic, MatrixDivisorZeroGivesZeroElementwise) {
  QFXMatrix<int> m, d;
  Fill<int>(m, 4, 1, {10, -10, 7, 9});
  Fill<int>(d, 4, 1, {0, 3, -1, 0});
  EXPECT_TRUE(m.DivideBy(&d));
  EXPECT_EQ(Real(m), (std::vector<int>{0, -3, -7, 0}));
}

TEST(MatrixArithmetic, SmallerDivisorMatrixIsRefused) {
  QFXMatrix<short> m, d;
  Fill<short>(m, 3, 1, {4, 8, 12});
  Fill<short>(d, 2, 1, {2, 2});
  // The refusal comes before any element changes: 4 and 8 have divisors but keep their values.
  EXPECT_FALSE(m.DivideBy(&d));
  EXPECT_EQ(Real(m), (std::vector<short>{4, 8, 12}));
  QFXMatrix<short> larger;
  Fill<short>(larger, 4, 1, {2, 4, 3, 1});
  EXPECT_TRUE(m.DivideBy(&larger));  // at least as many elements is enough
  EXPECT_EQ(Real(m), (std::vector<short>{2, 2, 4}));
}

TEST(MatrixArithmetic, ImaginaryPlaneRules) {
  QFXMatrix<short> c, r;
  c.InitComplex(2, 1, nullptr, nullptr);
  c.real[0] = 10;
  c.imag[0] = 20;
  // A nonzero marker, so that an operation resetting or adjusting qshift would show in the last
  // check.
  c.qshift = 4;
  EXPECT_TRUE(c.AddTo(short(1)));  // both planes
  EXPECT_EQ(c.real[0], 11);
  EXPECT_EQ(c.imag[0], 21);
  EXPECT_TRUE(c.DivideBy(short(2)));  // real plane only
  EXPECT_EQ(c.real[0], 5);
  EXPECT_EQ(c.imag[0], 21);
  EXPECT_TRUE(c.MultBy(short(2)));  // both planes
  EXPECT_EQ(c.real[0], 10);
  EXPECT_EQ(c.imag[0], 42);
  Fill<short>(r, 2, 1, {3, 3});
  EXPECT_TRUE(c.AddTo(&r));  // real-only operand: only the real planes
  EXPECT_EQ(c.real[0], 13);
  EXPECT_EQ(c.imag[0], 42);
  EXPECT_TRUE(c.MultBy(&r));  // complex times real: both parts scaled
  EXPECT_EQ(c.real[0], 39);
  EXPECT_EQ(c.imag[0], 126);
  EXPECT_EQ(c.qshift, 4);  // no element operation touches qshift
}

// (3 + 4i)(1 + 2i) = -5 + 10i, in the element type's wrap.
template <class T>
void CheckComplexProduct(T wantRe, T wantIm) {
  QFXMatrix<T> x, y;
  x.InitComplex(1, 1, nullptr, nullptr);
  y.InitComplex(1, 1, nullptr, nullptr);
  x.real[0] = 3;
  x.imag[0] = 4;
  y.real[0] = 1;
  y.imag[0] = 2;
  // Both products need the old real part: 3*1 - 4*2 = -5 and 3*2 + 4*1 = 10. Storing -5 before
  // computing the imaginary part would give -5*2 + 4*1 = -6.
  ASSERT_TRUE(x.MultBy(&y));
  EXPECT_EQ(x.real[0], wantRe);
  EXPECT_EQ(x.imag[0], wantIm);
}

TEST(MatrixArithmetic, ComplexProduct) {
  CheckComplexProduct<short>(-5, 10);
  CheckComplexProduct<int>(-5, 10);
  CheckComplexProduct<float>(-5.0f, 10.0f);
  // -5 wraps to 65536 - 5 = 65531; in the 64-bit case below it is 2^64 - 5, written as ~0ul - 4.
  CheckComplexProduct<unsigned short>(65531, 10);
  CheckComplexProduct<unsigned long>(~0ul - 4, 10);
}

TEST(MatrixArithmetic, OperandSizeChecks) {
  QFXMatrix<int> a, b;
  Fill<int>(a, 3, 2, {1, 2, 3, 4, 5, 6});
  Fill<int>(b, 2, 3, {1, 1, 1, 1, 1, 1});
  EXPECT_TRUE(a.AddTo(&b));  // equal counts
  EXPECT_EQ(Real(a), (std::vector<int>{2, 3, 4, 5, 6, 7}));
  // Multiplication wants equal columns and rows, not just the equal count of 6 that addition
  // accepted.
  EXPECT_FALSE(a.MultBy(&b));  // shapes differ
  EXPECT_EQ(Real(a), (std::vector<int>{2, 3, 4, 5, 6, 7}));

  QFXMatrix<int> shorter;
  Fill<int>(shorter, 5, 1, {1, 1, 1, 1, 1});
  EXPECT_FALSE(a.AddTo(&shorter));
  EXPECT_FALSE(a.Subtract(&shorter));
  EXPECT_FALSE(a.ANDwith(&shorter));
  EXPECT_FALSE(a.MaskWith(&shorter));
  EXPECT_EQ(Real(a), (std::vector<int>{2, 3, 4, 5, 6, 7}));
}

TEST(MatrixArithmetic, SelfOperand) {
  QFXMatrix<int> a;
  Fill<int>(a, 3, 1, {1, -2, 3});
  // Receiver and operand share one plane, so an element must be read for both roles before it is
  // overwritten.
  EXPECT_TRUE(a.AddTo(&a));
  EXPECT_EQ(Real(a), (std::vector<int>{2, -4, 6}));
  EXPECT_TRUE(a.MultBy(&a));
  EXPECT_EQ(Real(a), (std::vector<int>{4, 16, 36}));
  EXPECT_TRUE(a.Subtract(&a));
  EXPECT_EQ(Real(a), (std::vector<int>{0, 0, 0}));
}

TEST(MatrixArithmetic, MatMultBy) {
  // receiver 3 x 2, left 4 x 3, result 4 x 2 (rows x columns)
  QFXMatrix<int> a, left, result, wrong;
  Fill<int>(a, 2, 3, {1, 2, 3, 4, 5, 6});
  Fill<int>(left, 3, 4, {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1});
  result.Init(2, 4, nullptr);
  wrong.Init(4, 2, nullptr);
  // The argument is the left factor: result = left * a. Its first three rows form an identity and
  // copy a's rows; the last row, 1 1 1, sums the columns to 1+3+5 = 9 and 2+4+6 = 12.
  EXPECT_TRUE(a.MatMultBy(&left, &result));
  EXPECT_EQ(Real(result), (std::vector<int>{1, 2, 3, 4, 5, 6, 9, 12}));
  // wrong also has 8 elements, so the shape is what refuses it, and its zeros stay.
  EXPECT_FALSE(a.MatMultBy(&left, &wrong));
  EXPECT_EQ(Real(wrong), std::vector<int>(8, 0));

  // A column: this 3 x 1, left 2 x 3, result 2 x 1 gives two dot products; 1 x 2 refused.
  QFXMatrix<float> col, l2, r2, r2wrong;
  Fill<float>(col, 1, 3, {1.0f, 2.0f, 3.0f});
  Fill<float>(l2, 3, 2, {1.0f, 1.0f, 1.0f, 0.5f, -1.0f, 2.0f});
  r2.Init(1, 2, nullptr);
  r2wrong.Init(2, 1, nullptr);
  // The rows of l2 give 1 + 2 + 3 = 6 and 0.5 - 2 + 6 = 4.5.
  EXPECT_TRUE(col.MatMultBy(&l2, &r2));
  EXPECT_EQ(Real(r2), (std::vector<float>{6.0f, 4.5f}));
  EXPECT_FALSE(col.MatMultBy(&l2, &r2wrong));

  // Accumulation wraps in the element type.
  QFXMatrix<short> s, ls, rs;
  Fill<short>(s, 1, 2, {200, 200});
  Fill<short>(ls, 2, 1, {100, 100});
  rs.Init(1, 1, nullptr);
  EXPECT_TRUE(s.MatMultBy(&ls, &rs));
  EXPECT_EQ(rs.real[0], short(40000 - 65536));
}

TEST(MatrixArithmetic, MatMultByFloatIsFused) {
  // (1 + 2^-13)^2 = 1 + 2^-12 + 2^-26: added onto -(1 + 2^-12) in one fused step the
  // 2^-26 survives; a separately rounded product would lose it and give 0.
  const float e = std::ldexp(1.0f, -13);
  QFXMatrix<float> a, left, out;
  // Order matters: the negative term is accumulated first, so the second product meets it
  // unrounded. With the terms swapped, the product would be rounded to 1 + 2^-12 on its own and
  // the sum would be 0.
  Fill<float>(a, 1, 2, {-(1.0f + 2 * e), 1.0f + e});
  Fill<float>(left, 2, 1, {1.0f, 1.0f + e});
  out.Init(1, 1, nullptr);
  ASSERT_TRUE(a.MatMultBy(&left, &out));
  EXPECT_EQ(out.real[0], std::ldexp(1.0f, -26));
}

TEST(MatrixArithmetic, AndMaskAndClip) {
  QFXMatrix<int> a, b, mask;
  Fill<int>(a, 3, 1, {5, 0, 7});
  Fill<int>(b, 3, 1, {-3, 7, 0});
  // A logical AND yielding 1 or 0: 5 with -3 gives 1, where a bitwise AND would give 5.
  EXPECT_TRUE(a.ANDwith(&b));
  EXPECT_EQ(Real(a), (std::vector<int>{1, 0, 0}));

  Fill<int>(a, 2, 1, {7, 7});
  Fill<int>(mask, 2, 1, {-1, 0});
  // The mask keeps the value 7 itself, not a 1 as ANDwith would.
  EXPECT_TRUE(a.MaskWith(&mask));
  EXPECT_EQ(Real(a), (std::vector<int>{7, 0}));

  QFXMatrix<int> receiver, target;
  Fill<int>(receiver, 2, 1, {1, 2});
  Fill<int>(target, 3, 1, {-5, 3, 12});
  // The two-argument clip works on target; the receiver's elements and its different size play no
  // part.
  EXPECT_TRUE(receiver.LowClip(&target, 10));
  EXPECT_EQ(Real(target), (std::vector<int>{10, 10, 12}));
  EXPECT_EQ(Real(receiver), (std::vector<int>{1, 2}));
  EXPECT_TRUE(receiver.HighClip(&target, 11));
  EXPECT_EQ(Real(target), (std::vector<int>{10, 10, 11}));
  EXPECT_TRUE(target.HighClip(-1));
  EXPECT_EQ(Real(target), (std::vector<int>{-1, -1, -1}));

  // Unsigned comparison: a floor of 0 changes nothing, large values are large.
  QFXMatrix<unsigned int> u;
  Fill<unsigned int>(u, 2, 1, {0u, 4294967295u});
  // Compared as signed, 4294967295 would be -1: this floor would raise it to 0, and the ceiling of
  // 10 below would leave it alone.
  EXPECT_TRUE(u.LowClip(0u));
  EXPECT_EQ(Real(u), (std::vector<unsigned int>{0u, 4294967295u}));
  EXPECT_TRUE(u.HighClip(10u));
  EXPECT_EQ(Real(u), (std::vector<unsigned int>{0u, 10u}));

  QFXMatrix<float> f, fb;
  Fill<float>(f, 2, 1, {2.5f, -0.0f});
  Fill<float>(fb, 2, 1, {1.0f, 1.0f});
  // -0.0f compares equal to zero and so counts as false.
  EXPECT_TRUE(f.ANDwith(&fb));
  EXPECT_EQ(Real(f), (std::vector<float>{1.0f, 0.0f}));
}

TEST(MatrixArithmetic, FloodSetZeroAndAddEps) {
  QFXMatrix<short> c;
  c.InitComplex(2, 1, nullptr, nullptr);
  c.imag[1] = 9;
  c.qshift = 14;
  c.Flood(-3);
  EXPECT_EQ(Real(c), (std::vector<short>{-3, -3}));
  EXPECT_EQ(c.imag[1], 9);
  EXPECT_EQ(c.qshift, 14);
  c.AddEPS();  // integer types: nothing
  EXPECT_EQ(Real(c), (std::vector<short>{-3, -3}));
  // Unlike Flood, which left the imaginary 9 and qshift 14 alone, SetZero clears both planes and
  // qshift.
  c.SetZero();
  EXPECT_EQ(Real(c), (std::vector<short>{0, 0}));
  EXPECT_EQ(c.imag[1], 0);
  EXPECT_EQ(c.qshift, 0);

  QFXMatrix<float> f;
  Fill<float>(f, 2, 1, {0.0f, 1.0f});
  f.AddEPS();
  EXPECT_EQ(f.real[0], 0.00024414f);
  EXPECT_EQ(f.real[1], 1.0f + 0.00024414f);
  // The added constant lies just below 2^-12 = 0.000244140625, so the two are not interchangeable.
  EXPECT_LT(0.00024414f, std::ldexp(1.0f, -12));
}

TEST(MatrixArithmetic, OperationsOnAMatrixWithoutPlaneAreRefused) {
  // A failed allocation can leave dimensions without a plane; nothing may walk it.
  QFXMatrix<int> m, other;
  // The fields are set by hand to get a count of 4 with a null plane, so a check of count alone
  // would not stop the loops.
  m.rows = 2;
  m.cols = 2;
  m.count = 4;
  other.Init(2, 2, nullptr);
  EXPECT_FALSE(m.AddTo(&other));
  EXPECT_FALSE(m.AddTo(1));
  EXPECT_FALSE(m.DivideBy(2));
  EXPECT_FALSE(m.MultBy(&other));
  EXPECT_FALSE(other.CopyTo(&m));
  EXPECT_EQ(m.Sum(), 0.0f);
  EXPECT_EQ(m.SumRealElements(), 0u);
  // Neither call has a result to check; the test passes if they return without writing through the
  // null plane.
  m.Flood(3);
  m.SetZero();
}

}  // namespace

}  // namespace READER_UNITY_ID
