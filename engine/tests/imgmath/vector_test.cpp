// QFXVector<T>: one-row matrices with length-based forms.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <vector>

#include "engine/imgmath/QFXHeap.h"
#include "engine/imgmath/QFXVector.h"

namespace READER_UNITY_ID {

namespace {

// Init with a null buffer gives the vector fresh storage of the right length, which is then
// overwritten, so a vector can be filled again with another length. Callers name T explicitly
// because a list of int literals would otherwise deduce a different type than the vector does.
template <class T>
void Fill(QFXVector<T>& v, std::initializer_list<T> values) {
  v.Init(static_cast<unsigned>(values.size()), nullptr);
  unsigned i = 0;
  for (T x : values) v.real[i++] = x;
}

// Copies the real part only; the imaginary part has to be checked separately.
template <class T>
std::vector<T> Real(const QFXVector<T>& v) {
  return std::vector<T>(v.real, v.real + v.count);
}

template <class T>
class VectorLifeCycle : public ::testing::Test {};
using VectorTypes = ::testing::Types<short, int, float>;
TYPED_TEST_SUITE(VectorLifeCycle, VectorTypes);

TYPED_TEST(VectorLifeCycle, InitByLength) {
  QFXVector<TypeParam> v;
  v.Init(8, nullptr);
  EXPECT_EQ(v.rows, 1u);
  EXPECT_EQ(v.cols, 8u);
  EXPECT_EQ(v.count, 8u);
  EXPECT_TRUE(v.owns);
  EXPECT_EQ(v.imag, nullptr);
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(v.real[i], TypeParam(0));
  EXPECT_EQ(v.GetRawRealElement(7), v.real + 7);
  // Without an imaginary part the getter returns null, not an offset from null.
  EXPECT_EQ(v.GetRawImagElement(7), nullptr);

  TypeParam buffer[4] = {1, 2, 3, 4};
  // A buffer passed in is used in place and stays the caller's. It lives on the stack and ends
  // before v does, so the destructor must leave it alone, which is what owns being false stands
  // for.
  v.Init(4, buffer);
  EXPECT_FALSE(v.owns);
  EXPECT_EQ(v.real, buffer);
  EXPECT_EQ(v.real[3], TypeParam(4));
}

TYPED_TEST(VectorLifeCycle, ComplexInitForms) {
  const long before = QFX::testing::LiveBuffers();
  {
    QFXVector<TypeParam> v;
    // nullptr cannot convert to unsigned, so this picks the form with a length and two buffers,
    // not the matrix form with two sizes.
    v.Init(3, nullptr, nullptr);  // through the matrix InitComplex slot
    EXPECT_TRUE(v.owns);
    ASSERT_NE(v.imag, nullptr);
    EXPECT_EQ(v.rows, 1u);
    EXPECT_EQ(v.cols, 3u);
    EXPECT_EQ(v.GetRawImagElement(2), v.imag + 2);
    v.InitComplex(5, nullptr, nullptr);  // re-initialising releases the first pair
    EXPECT_EQ(v.count, 5u);
    // Two more live buffers than at the start are the real and imaginary parts of the second set;
    // a leaked first pair would make it four.
    EXPECT_EQ(QFX::testing::LiveBuffers(), before + 2);
    TypeParam re[2] = {}, im[2] = {};
    v.InitComplex(2, re, im);
    EXPECT_FALSE(v.owns);
    EXPECT_EQ(v.imag, im);
    // The matrix forms stay available on a vector.
    v.Init(2, 3, nullptr);
    // The matrix form takes columns first, so 2 and 3 mean 2 columns by 3 rows.
    EXPECT_EQ(v.rows, 3u);
    EXPECT_EQ(v.count, 6u);
  }
  // Counted after the block so that the destructor has run.
  EXPECT_EQ(QFX::testing::LiveBuffers(), before);
}

// A class that replaces the matrix InitComplex sees the vector's three-argument Init.
struct CountingVector : QFXVector<int> {
  int calls = 0;
  void InitComplex(unsigned c, unsigned r, int* re, int* im) override {
    // Counts the call, then forwards by qualified name; an unqualified call would dispatch back to
    // this override.
    ++calls;
    QFXVector<int>::InitComplex(c, r, re, im);
  }
  using QFXVector<int>::InitComplex;
};

TEST(VectorLifeCycle, ThreeArgumentInitHonoursAReplacedInitComplex) {
  CountingVector v;
  v.Init(4, nullptr, nullptr);
  // The call arrives with 4 columns and 1 row, which shows that the short form goes through the
  // virtual function.
  EXPECT_EQ(v.calls, 1);
  EXPECT_EQ(v.count, 4u);
  EXPECT_EQ(v.rows, 1u);
  v.Init(2, 3, nullptr, nullptr);  // the matrix's four-argument Init dispatches the same way
  EXPECT_EQ(v.calls, 2);
  EXPECT_EQ(v.count, 6u);
}

// Results wrap in 16 bits: 30000 * 2 = 60000, less 65536 gives -5536. Division by zero yields 0
// and still reports success, and -32768 / -1 = 32768 wraps back to -32768.
TEST(VectorArithmetic, ShortScalarRules) {
  QFXVector<short> v;
  Fill<short>(v, {30000});
  EXPECT_TRUE(v.MultBy(short(2)));
  EXPECT_EQ(v.real[0], -5536);
  Fill<short>(v, {30000});
  // The cast is needed: a bare 0 could also be a null pointer and would make the call ambiguous
  // with the vector form.
  EXPECT_TRUE(v.DivideBy(short(0)));
  EXPECT_EQ(v.real[0], 0);
  Fill<short>(v, {30000, -32768});
  EXPECT_TRUE(v.DivideBy(short(-1)));
  EXPECT_EQ(Real(v), (std::vector<short>{-30000, -32768}));
}

// Quotients are cut toward zero, so -7 / 2 is -3. In the vector form a zero divisor gives 0 for
// its own element, and the others divide normally. A divisor of another length returns false and
// leaves the values as they were.
TEST(VectorArithmetic, IntDivision) {
  QFXVector<int> v, d;
  Fill<int>(v, {7, -7});
  EXPECT_TRUE(v.DivideBy(2));
  EXPECT_EQ(Real(v), (std::vector<int>{3, -3}));
  Fill<int>(v, {7, -7});
  Fill<int>(d, {0, -1});
  EXPECT_TRUE(v.DivideBy(&d));
  EXPECT_EQ(Real(v), (std::vector<int>{0, 7}));
  QFXVector<int> shortDivisor;
  Fill<int>(shortDivisor, {1});
  EXPECT_FALSE(v.DivideBy(&shortDivisor));
  EXPECT_EQ(Real(v), (std::vector<int>{0, 7}));
}

TEST(VectorArithmetic, FloatCountsAndEpsilon) {
  QFXVector<float> f;
  Fill<float>(f, {1.0f, 0.0f, -0.0f, 5.0f});
  // Despite its name this counts the elements that are not zero; -0.0 compares equal to zero and
  // is left out, which leaves 1 and 5.
  EXPECT_EQ(f.SumRealElements(), 2u);
  Fill<float>(f, {0.0f, 0.0f});
  f.AddEPS();
  EXPECT_EQ(Real(f), (std::vector<float>{0.00024414f, 0.00024414f}));
  QFXVector<int> i;
  Fill<int>(i, {0, 3});
  // The integer form leaves the values unchanged.
  i.AddEPS();
  EXPECT_EQ(Real(i), (std::vector<int>{0, 3}));
}

// Dimensions 0, 1 and 2 all give the one total, 1 + 2 + 3 = 6. The target must have length one;
// otherwise the call returns false and writes nothing.
TEST(VectorArithmetic, SumIgnoresDimension) {
  QFXVector<short> v, one, three;
  Fill<short>(v, {1, 2, 3});
  one.Init(1, nullptr);
  three.Init(3, nullptr);
  EXPECT_TRUE(v.Sum(2, &one));
  EXPECT_EQ(one.real[0], 6);
  // Cleared so that the next check cannot pass on the earlier result.
  one.real[0] = 0;
  EXPECT_TRUE(v.Sum(1, &one));
  EXPECT_EQ(one.real[0], 6);
  EXPECT_FALSE(v.Sum(2, &three));
  EXPECT_EQ(Real(three), (std::vector<short>{0, 0, 0}));
  QFXVector<short> two;
  two.Init(2, nullptr);
  EXPECT_FALSE(v.Sum(1, &two));
  // The running sum wraps in 16 bits.
  Fill<short>(v, {30000, 30000});
  EXPECT_TRUE(v.Sum(0, &one));
  EXPECT_EQ(one.real[0], short(60000 - 65536));
}

TEST(VectorArithmetic, SetZeroClearsBothPartsAndQshift) {
  QFXVector<int> v;
  v.InitComplex(3, nullptr, nullptr);
  for (unsigned i = 0; i < 3; ++i) {
    v.real[i] = static_cast<int>(i + 1);
    v.imag[i] = 7;
  }
  v.qshift = 5;
  v.SetZero();
  EXPECT_EQ(Real(v), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(v.imag[2], 0);
  EXPECT_EQ(v.qshift, 0);
}

TEST(VectorArithmetic, VectorFormsCheckSizes) {
  QFXVector<int> a, b, c;
  Fill<int>(a, {1, 2, 3});
  Fill<int>(b, {1, 1, 1, 1});
  Fill<int>(c, {4, 0, 6});
  a.qshift = 3;
  EXPECT_FALSE(a.CopyTo(&b));
  EXPECT_EQ(Real(b), (std::vector<int>{1, 1, 1, 1}));
  EXPECT_FALSE(a.AddTo(&b));
  EXPECT_FALSE(a.ANDwith(&b));
  EXPECT_FALSE(a.MultBy(&b));
  // The rejected calls left a at 1, 2, 3, so this gives 1 + 4, 2 + 0 and 3 + 6.
  EXPECT_TRUE(a.AddTo(&c));
  EXPECT_EQ(Real(a), (std::vector<int>{5, 2, 9}));
  EXPECT_TRUE(a.MultBy(&c));
  EXPECT_EQ(Real(a), (std::vector<int>{20, 0, 54}));
  // The AND is logical, not bitwise: 20 with 4 and 54 with 6 both give 1, where a bitwise AND
  // would give 4 and 6.
  EXPECT_TRUE(a.ANDwith(&c));
  EXPECT_EQ(Real(a), (std::vector<int>{1, 0, 1}));
  EXPECT_TRUE(a.CopyTo(&c));
  EXPECT_EQ(Real(c), (std::vector<int>{1, 0, 1}));
  EXPECT_EQ(c.qshift, 3);
}

// (1 + 2i)(3 + 4i) = (3 - 8) + (4 + 6)i = -5 + 10i, written back into x. The old real part must
// survive until the imaginary part is computed; using the new -5 there would give -5 * 4 + 2 * 3 =
// -14.
template <class T>
void CheckVectorComplexProduct() {
  QFXVector<T> x, y;
  x.InitComplex(1, nullptr, nullptr);
  y.InitComplex(1, nullptr, nullptr);
  x.real[0] = 1;
  x.imag[0] = 2;
  y.real[0] = 3;
  y.imag[0] = 4;
  ASSERT_TRUE(x.MultBy(&y));
  EXPECT_EQ(x.real[0], T(-5));
  EXPECT_EQ(x.imag[0], T(10));
}

TEST(VectorArithmetic, ComplexProduct) {
  CheckVectorComplexProduct<short>();
  CheckVectorComplexProduct<int>();
  CheckVectorComplexProduct<float>();
}

TEST(VectorArithmetic, FloatComplexProductIsFusedOntoRoundedCrossTerm) {
  // (a + bi)(c + di) with a = c = 1 + 2^-12 and b = d = 1: the real part c*a - d*b is
  // 2^-11 + 2^-24 exactly; the fused form keeps the 2^-24 that the separately rounded
  // product c*a would lose, and the matrix form (no fusion) loses.
  const float a = 1.0f + std::ldexp(1.0f, -12);
  QFXVector<float> x, y;
  x.InitComplex(1, nullptr, nullptr);
  y.InitComplex(1, nullptr, nullptr);
  x.real[0] = a;
  x.imag[0] = 1.0f;
  y.real[0] = a;
  y.imag[0] = 1.0f;
  ASSERT_TRUE(x.MultBy(&y));
  // c * a is 1 + 2^-11 + 2^-24. The last term is half a float step at 1, and rounding to even
  // drops it; the fused step subtracts the 1 before rounding and keeps it.
  EXPECT_EQ(x.real[0], std::ldexp(1.0f, -11) + std::ldexp(1.0f, -24));
  EXPECT_EQ(x.imag[0], 2.0f * a);

  // The first product overwrote x, so its operands are set again.
  x.real[0] = a;
  x.imag[0] = 1.0f;
  // Both casts are needed to reach the matrix overload; with the static vector types the call
  // would pick the fused form again.
  ASSERT_TRUE(static_cast<QFXMatrix<float>&>(x).MultBy(static_cast<QFXMatrix<float>*>(&y)));
  EXPECT_EQ(x.real[0], std::ldexp(1.0f, -11));
}

}  // namespace

}  // namespace READER_UNITY_ID
