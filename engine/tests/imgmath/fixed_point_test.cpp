// Fixed-point products, quotients, shift conversion and shift-aligned addition.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/imgmath/QFXMathINT16.h"
#include "engine/imgmath/QFXTables.h"
#include "engine/tests/imgmath/container_test_util.h"

namespace READER_UNITY_ID {

namespace {

using imgmath_test::Fill;
using imgmath_test::Real;
using M = QFXMatrix<short>;

// The reciprocal rule computed independently in double precision.
TEST(InverseTable, EveryEntryFollowsTheRule) {
  // For each x the test finds e, the smallest power with 2^e >= x, and q = 2^(10 + e) / x rounded
  // to nearest. The entry holds q above its low four bits and e in them. For x = 3, e = 2 and q =
  // 4096 / 3 rounds to 1365, giving 16 * 1365 + 2 = 21842.
  for (unsigned x = 1; x <= 32768; ++x) {
    unsigned e = 0;
    while ((1u << e) < x) ++e;
    double q = std::floor(std::ldexp(1.0, 10 + static_cast<int>(e)) / x + 0.5);
    unsigned entry = 16 * static_cast<unsigned>(q) + e;
    // When q rounds up to 2048 it is stored as 1024 with the exponent one lower, which is the same
    // value and keeps q within 11 bits. For x = 4097, e = 13 and the entry is 16384 + 12 = 16396.
    if (q == 2048) entry = 16384 + e - 1;
    ASSERT_EQ(static_cast<uint16_t>(pInverseQTable[x]), entry) << x;
  }
  // Index 0 has the entry of 1, so looking up a zero divisor still yields a defined value.
  EXPECT_EQ(pInverseQTable[0], pInverseQTable[1]);
  const std::vector<std::pair<unsigned, int>> examples = {{1, 16384}, {2, 16385}, {3, 21842},   {100, 20983},
                                                         {4097, 16396}, {32767, 16399}, {32768, 16399}};
  for (auto [x, v] : examples) EXPECT_EQ(pInverseQTable[x], v) << x;
  // The exponent drops below ceil(log2 x) exactly where the mantissa would round to 2048.
  std::vector<unsigned> lowered;
  for (unsigned x = 2; x <= 32768; ++x) {
    unsigned e = 0;
    while ((1u << e) < x) ++e;
    // The low four bits are the stored exponent; comparing them with e finds the entries where it
    // was lowered.
    if ((pInverseQTable[x] & 15) != static_cast<int>(e)) lowered.push_back(x);
  }
  // These lie just above 4096, 8192 and 16384, where 2^(10 + e) / x is at least 2047.5.
  EXPECT_EQ(lowered, (std::vector<unsigned>{4097, 8193, 8194, 16385, 16386, 16387, 16388}));
}

TEST(MultByShort, MatrixProductRenormalisesByTheOrOfMagnitudes) {
  M a, b;
  Fill<short>(a, 3, 1, {100, -200, 30});
  Fill<short>(b, 3, 1, {100, 100, 1});
  a.qshift = 4;
  b.qshift = 6;
  ASSERT_TRUE(QFXMathINT16::MultByShort(&a, &b));
  // products 10000, -20000, 30: OR of magnitudes below 32768, stored unrounded
  EXPECT_EQ(Real(a), (std::vector<short>{10000, -20000, 30}));
  // No renormalising shift was needed, so the result's shift is simply 4 + 6.
  EXPECT_EQ(a.qshift, 10);
  // Fill calls Init again, which puts both shifts back to 0; the -16 expected below is therefore
  // the renormalising shift alone.
  Fill<short>(a, 2, 1, {-32768, 3});
  Fill<short>(b, 2, 1, {-32768, 1});
  ASSERT_TRUE(QFXMathINT16::MultByShort(&a, &b));
  EXPECT_EQ(Real(a), (std::vector<short>{16384, 0}));  // 2^30 needs s = 16; 3 rounds to 0
  EXPECT_EQ(a.qshift, -16);
  // 16384 * 2 = 32768 is one too large for a short, so a single element costs the whole matrix one
  // bit of precision.
  Fill<short>(a, 2, 1, {16384, 5});
  Fill<short>(b, 2, 1, {2, 1});
  ASSERT_TRUE(QFXMathINT16::MultByShort(&a, &b));
  EXPECT_EQ(Real(a), (std::vector<short>{16384, 3}));  // 32768 forces s = 1 for all: 5 -> 3 (R1)
}

TEST(MultByShort, RefusesComplexFactorAndUnequalCounts) {
  M a, b, c;
  Fill<short>(a, 2, 1, {1, 2});
  b.InitComplex(2, 1, nullptr, nullptr);
  Fill<short>(c, 3, 1, {1, 2, 3});
  EXPECT_FALSE(QFXMathINT16::MultByShort(&a, &b));
  EXPECT_FALSE(QFXMathINT16::MultByShort(&a, &c));
  EXPECT_FALSE(QFXMathINT16::MultByShort(&b));  // the square of a complex matrix
  // None of the refused calls may have written to a, including those that got as far as comparing
  // it with the other factor.
  EXPECT_EQ(Real(a), (std::vector<short>{1, 2}));
}

TEST(MultByShort, ScalarForms) {
  // k is the scalar and q its own shift; shiftDelta is the expected change in the matrix shift. An
  // element stands for its stored value divided by 2^qshift.
  struct Case {
    short k;
    int q;
    short in, out;
    int shiftDelta;
  };
  // With k = 3 the element 100 becomes 300 / 4 = 75 and the shift drops by 2, which still stands
  // for 300. For 1, 2 and 8 the data stay as they are and only the shift moves: by q for 1, by q -
  // 1 for 2 and by q - 3 for 8. Negative -2 is multiplied out directly, and 0 clears the element.
  for (const Case& c : std::vector<Case>{{3, 0, 100, 75, -2}, {1, 5, 123, 123, 5}, {0, 2, 77, 0, 2},
                                         {-2, 0, 1000, -2000, 0}, {2, 1, 7, 7, 0}, {8, 0, 5, 5, -3}}) {
    M a;
    Fill<short>(a, 1, 1, {c.in});
    // A nonzero starting shift shows that the change is applied to the matrix's own shift and does
    // not replace it.
    a.qshift = 3;
    ASSERT_TRUE(QFXMathINT16::MultByShort(&a, c.k, c.q));
    EXPECT_EQ(a.real[0], c.out) << c.k;
    EXPECT_EQ(a.qshift, 3 + c.shiftDelta) << c.k;
  }
}

TEST(MultByShort, ByteForm) {
  QFXMatrix<unsigned char> dst, src;
  M m;
  Fill<unsigned char>(src, 2, 1, {200, 3});
  Fill<unsigned char>(dst, 2, 1, {0, 0});
  Fill<short>(m, 2, 1, {3, 3});
  m.qshift = 1;
  src.qshift = 7;
  ASSERT_TRUE(QFXMathINT16::MultByShort(&dst, &src, &m));
  // 200 * 3 = 600 halves to 300, whose low eight bits are 44, so bytes wrap. 3 * 3 = 9 rounds up
  // to 5.
  EXPECT_EQ(Real(dst), (std::vector<unsigned char>{(600 + 1) / 2 % 256, 5}));
  // The destination takes the source's shift; m's shift has been used up by the rounding.
  EXPECT_EQ(dst.qshift, 7);
  // This form only shifts right, so a factor with a negative shift is refused.
  m.qshift = -1;
  EXPECT_FALSE(QFXMathINT16::MultByShort(&dst, &src, &m));
}

TEST(MultByFrac, RoundsByTheFractionShift) {
  M a, f;
  Fill<short>(a, 2, 1, {100, -3});
  Fill<short>(f, 2, 1, {3, 1});
  f.qshift = 1;
  a.qshift = 9;
  ASSERT_TRUE(QFXMathINT16::MultByFrac(&a, &f));
  // 300 halves to 150. For -3 the rounding is (-3 + 1) >> 1 = -1, so halves go up, towards
  // positive infinity.
  EXPECT_EQ(Real(a), (std::vector<short>{150, -1}));
  // The fraction's shift is absorbed by the rounding, so a keeps its own.
  EXPECT_EQ(a.qshift, 9);
  f.qshift = 0;
  ASSERT_TRUE(QFXMathINT16::MultByFrac(&a, &f));  // shift 0: plain product
  EXPECT_EQ(Real(a), (std::vector<short>{450, -1}));
}

TEST(MultByFrac, ThreeOperandFormsAndAccumulation) {
  M d, b, f;
  Fill<short>(b, 2, 1, {10, 20});
  Fill<short>(f, 2, 1, {2, 2});
  b.qshift = 5;
  f.qshift = 1;
  // The destination may not be the source matrix in the three-operand form.
  EXPECT_FALSE(QFXMathINT16::MultByFrac(&b, &b, &f));
  d.InitComplex(2, 1, nullptr, nullptr);
  // Starting values that tell adding from overwriting: 1 + (10 * 2 + 1 >> 1) = 11 when
  // accumulating. The 9s are there to be cleared.
  d.real[0] = 1;
  d.imag[0] = 9;
  d.imag[1] = 9;
  ASSERT_TRUE(QFXMathINT16::CumMultByFrac(&d, &b, &f));
  EXPECT_EQ(Real(d), (std::vector<short>{11, 20}));
  EXPECT_EQ(imgmath_test::Elements(d.imag, 2), (std::vector<short>{0, 0}));  // real b clears imag
  EXPECT_EQ(d.qshift, 5);
  // The same operands without accumulation put back 10 and 20, so nothing of the earlier sum
  // remains.
  ASSERT_TRUE(QFXMathINT16::MultByFrac(&d, &b, &f));
  EXPECT_EQ(Real(d), (std::vector<short>{10, 20}));
  M bc;
  bc.InitComplex(2, 1, nullptr, nullptr);
  M dr;
  Fill<short>(dr, 2, 1, {0, 0});
  EXPECT_FALSE(QFXMathINT16::MultByFrac(&dr, &bc, &f));  // a complex b needs a complex d
}

TEST(Mult16By16, FullProductsSignedAndUnsigned) {
  QFXMatrix<int> d;
  Fill<int>(d, 2, 1, {0, 0});
  M a, b;
  Fill<short>(a, 2, 1, {-32768, 3});
  Fill<short>(b, 2, 1, {-32768, -1});
  a.qshift = 2;
  b.qshift = 3;
  ASSERT_TRUE(QFXMathINT16::Mult16By16(&d, &a, &b));
  // -32768 * -32768 = 2^30 fits in an int, so these products need no rounding and the shifts just
  // add: 2 + 3 = 5.
  EXPECT_EQ(Real(d), (std::vector<int>{1073741824, -3}));
  EXPECT_EQ(d.qshift, 5);
  ASSERT_TRUE(QFXMathINT16::Mult16By16U(&d, &a, &b));
  // Only the second factor is read as unsigned. Its -32768 counts as 32768 and its -1 as 65535,
  // while a keeps its sign.
  EXPECT_EQ(Real(d), (std::vector<int>{-32768 * 32768, 3 * 65535}));
  ASSERT_TRUE(QFXMathINT16::Mult16By16(&d, &a, static_cast<short>(-2), 4));
  // The scalar form multiplies by -2, and its shift 4 is added to a's 2.
  EXPECT_EQ(Real(d), (std::vector<int>{65536, -6}));
  EXPECT_EQ(d.qshift, 6);
}

TEST(MatMultBy, ProductRoundedByEightBits) {
  M d, x, y;
  Fill<short>(x, 1, 3, {256, 512, 768});            // 3 x 1
  Fill<short>(y, 3, 2, {1, 1, 1, 2, 0, -1});         // 2 x 3
  Fill<short>(d, 1, 2, {0, 0});
  x.qshift = 8;
  y.qshift = 4;
  // The left factor of the product is the last argument: d = y * x, with the rows of y running
  // over the column x.
  ASSERT_TRUE(QFXMathINT16::MatMultBy(&d, &x, &y));
  EXPECT_EQ(Real(d), (std::vector<short>{6, -1}));  // (1536 + 128) >> 8; (512 - 768 + 128) >> 8 floors
  // The shifts add to 8 + 4 = 12 and the rounding takes 8 of them away, leaving 4.
  EXPECT_EQ(d.qshift, 4);
}

TEST(FracDivByShort, QuotientsInQ15) {
  struct Case {
    short u, v;
    int qa, qb;
    short out;
  };
  // 1/3 comes out as 1365 * 8 = 10920 and not 10923, because the table reciprocal is coarse. 1/-3
  // gives -1366 * 8 = -10928, so the sign of the divisor affects the magnitude. A quotient of
  // exactly 1 would be 32768 and is held at 32767, also when it arises from shifts: 4/2^14 over
  // 1/2^12. A zero divisor gives 0.
  for (const Case& c : std::vector<Case>{{1, 3, 0, 0, 10920}, {1, -3, 0, 0, -10928}, {5, 5, 0, 0, 32767},
                                         {7, 0, 0, 0, 0}, {0, 7, 0, 0, 0}, {4, 1, 14, 12, 32767}, {1, 4, 3, 3, 8192}}) {
    M d, a, b;
    // The 99 makes sure that an expected 0 was really written.
    Fill<short>(d, 1, 1, {99});
    Fill<short>(a, 1, 1, {c.u});
    Fill<short>(b, 1, 1, {c.v});
    a.qshift = c.qa;
    b.qshift = c.qb;
    ASSERT_TRUE(QFXMathINT16::FracDivByShort(&d, &a, &b));
    EXPECT_EQ(d.real[0], c.out) << c.u << "/" << c.v;
    EXPECT_EQ(d.qshift, 15);
  }
  // A quotient above 1 keeps its low 16 bits: 3 / 2 = (3 * 16384 + 0) >> 0 stored as -16384.
  M d, a, b;
  Fill<short>(d, 1, 1, {0});
  Fill<short>(a, 1, 1, {3});
  Fill<short>(b, 1, 1, {2});
  ASSERT_TRUE(QFXMathINT16::FracDivByShort(&d, &a, &b));
  EXPECT_EQ(d.real[0], static_cast<short>(3 * 16384));
  M small, ac;
  Fill<short>(small, 1, 1, {0});
  ac.InitComplex(1, 1, nullptr, nullptr);
  // A complex numerator is refused when the destination is real.
  EXPECT_FALSE(QFXMathINT16::FracDivByShort(&d, &ac, &b));
}

TEST(FracDiv, ScalarAndByteDivisors) {
  M d, a;
  Fill<short>(d, 2, 1, {0, 0});
  Fill<short>(a, 2, 1, {1, -1});
  ASSERT_TRUE(QFXMathINT16::FracDiv(&d, &a, 3, 0));
  // With the sign on the numerator both magnitudes agree, unlike the negative divisor tried below.
  EXPECT_EQ(Real(d), (std::vector<short>{10920, -10920}));
  EXPECT_EQ(d.qshift, 15);
  M a4;
  Fill<short>(a4, 1, 1, {1});
  a4.qshift = 4;
  ASSERT_TRUE(QFXMathINT16::FracDiv(&d, &a4, 0, 0));  // 1/0 taken as 2: 2/16 in Q15
  EXPECT_EQ(d.real[0], 4096);
  ASSERT_TRUE(QFXMathINT16::FracDiv(&d, &a, -3, 0));
  EXPECT_EQ(d.real[0], -10928);
  QFXMatrix<unsigned char> b;
  Fill<unsigned char>(b, 1, 1, {2});
  ASSERT_TRUE(QFXMathINT16::FracDiv(&d, &b, 3, 0));
  EXPECT_EQ(d.real[0], 5460);
  // A byte numerator is scaled to shift 13 and not 15: 2/3 becomes 2 * 1365 * 2 = 5460, close to
  // 8192 * 2/3.
  EXPECT_EQ(d.qshift, 13);
}

TEST(RshiftBy, OneShiftAndPerElementShifts) {
  M d;
  Fill<short>(d, 3, 1, {0, 0, 0});
  QFXMatrix<int> s;
  Fill<int>(s, 3, 1, {3, -3, 100000});
  ASSERT_TRUE(QFXMathINT16::RshiftBy(&d, &s, 1));
  // Rounding adds half before the shift: (3 + 1) >> 1 = 2 and (-3 + 1) >> 1 = -1. 50000 does not
  // fit a short, so its low 16 bits are kept and nothing saturates.
  EXPECT_EQ(Real(d), (std::vector<short>{2, -1, static_cast<short>(50000)}));
  // A negative count shifts left, here multiplying by 4.
  ASSERT_TRUE(QFXMathINT16::RshiftBy(&d, &s, -2));
  EXPECT_EQ(Real(d), (std::vector<short>{12, -12, static_cast<short>(400000)}));
  M n;
  Fill<short>(n, 3, 1, {0, 1, 4});
  ASSERT_TRUE(QFXMathINT16::RshiftBy(&d, &s, &n));
  // Each element uses its own shift: 3 stays, -3 rounds to -1, and (100000 + 8) >> 4 = 6250.
  EXPECT_EQ(Real(d), (std::vector<short>{3, -1, 6250}));
  QFXMatrix<int> di;
  Fill<int>(di, 3, 1, {0, 0, 0});
  ASSERT_TRUE(QFXMathINT16::RshiftBy(&di, &s, &n));
  EXPECT_EQ(Real(di), (std::vector<int>{3, -1, 6250}));
  M shortN;
  Fill<short>(shortN, 2, 1, {0, 0});
  // Two shifts cannot serve three elements, so the counts must match.
  EXPECT_FALSE(QFXMathINT16::RshiftBy(&d, &s, &shortN));
}

TEST(AddToShort, AlignsScalesAndHalvesOnOverflow) {
  struct Case {
    short a, b;
    int qa, qb;
    short out;
    int q;
  };
  for (const Case& c : std::vector<Case>{{10, 20, 3, 3, 30, 3},
                                         {30000, 30000, 5, 5, 30000, 4},
                                         {-32768, -1, 0, 0, -16384, -1},
                                         {1023, 5, 10, 8, 261, 8},      // (1023 + 2) >> 2 = 256, + 5
                                         {5, 1023, 8, 10, 261, 8}}) {   // b rounded to a's scale
    short a = c.a, b = c.b;
    int qa = c.qa;
    // The first operand and its shift are both passed by address because both are replaced: the
    // sum may end on a coarser scale than a started with.
    ASSERT_TRUE(QFXMathINT16::AddToShort(&a, &qa, &b, c.qb, 1));
    EXPECT_EQ(a, c.out) << c.a << "+" << c.b;
    EXPECT_EQ(qa, c.q);
  }
  M e1, e2;
  // Two empty matrices have nothing to add, and the call returns false.
  EXPECT_FALSE(QFXMathINT16::AddToShort(&e1, &e2));
}

// Long runs against the rule element by element: the finer side rounded to the coarser scale
// with the wrapping rounded shift, and one halving of the whole run when any sum leaves 16
// bits, wherever in the run that sum lies.
TEST(AddToShort, LongRunsFollowTheRuleOnEveryElement) {
  // Adds half as an unsigned number so that an overflow wraps with defined behaviour. Shifts are
  // capped at 31, since shifting a 32-bit value further is undefined. The callers below pass zero
  // or more.
  auto roundShift = [](int32_t x, int n) {
    const uint32_t half = n <= 0 ? 0u : 1u << ((n > 31 ? 31 : n) - 1);
    return static_cast<int32_t>(static_cast<uint32_t>(x) + half) >> (n > 31 ? 31 : n);
  };
  // The fixed seed makes each run use the same data, so a failure can be repeated.
  std::mt19937 rng(8);
  // Against a shift of 3 these make b coarser, equal or finer, and 40 goes past the 31-bit cap,
  // where b rounds to 0. The lengths include multiples of 8 and counts just off them.
  for (int qb : {-2, 0, 3, 5, 9, 40})
    for (unsigned n : {7u, 8u, 15u, 16u, 61u})
      for (int big = -1; big < static_cast<int>(n); big += 5) {
        const int qa0 = 3;
        std::vector<short> a(n), b(n);
        for (unsigned i = 0; i < n; ++i) {
          // Values stay within 10000 either way, so an ordinary sum is at most 20000 in size and
          // fits. Halving can come only from the element planted at big, and big = -1 plants none.
          a[i] = static_cast<short>(static_cast<int>(rng() % 20001) - 10000);
          b[i] = static_cast<short>(static_cast<int>(rng() % 20001) - 10000);
        }
        if (big >= 0) a[big] = b[big] = static_cast<short>(big % 2 ? -32768 : 32767);  // one sum past 16 bits
        // The smaller shift is the coarser scale, and the result takes it. Only the side with the
        // larger shift is rounded down to it.
        const int d = qb - qa0, c = d < 0 ? qb : qa0;
        std::vector<int32_t> sum(n);
        int32_t lo = 0, hi = 0;
        for (unsigned i = 0; i < n; ++i) {
          sum[i] = roundShift(a[i], d < 0 ? -d : 0) + roundShift(b[i], d > 0 ? d : 0);
          lo = i == 0 || sum[i] < lo ? sum[i] : lo;
          hi = i == 0 || sum[i] > hi ? sum[i] : hi;
        }
        // One sum out of range halves the whole run, because all its elements share one shift.
        const bool halve = lo < -32768 || hi > 32767;
        std::vector<short> want(n);
        for (unsigned i = 0; i < n; ++i)
          want[i] = static_cast<short>(static_cast<uint16_t>(halve ? (sum[i] + 1) >> 1 : sum[i]));
        int qa = qa0;
        ASSERT_TRUE(QFXMathINT16::AddToShort(a.data(), &qa, b.data(), qb, static_cast<int>(n)));
        EXPECT_EQ(a, want) << qb << " " << n << " " << big;
        // Halving costs one more bit, hence c - 1.
        EXPECT_EQ(qa, halve ? c - 1 : c) << qb << " " << n << " " << big;
      }
}

TEST(AddToShort, ComplexPartsShareTheCoarserShift) {
  M a, b;
  a.InitComplex(1, 1, nullptr, nullptr);
  b.InitComplex(1, 1, nullptr, nullptr);
  a.real[0] = 30000;
  b.real[0] = 30000;
  // 101 + 100 = 201 would fit by itself. It is halved all the same because the real sum, 60000,
  // overflows and both parts share one shift.
  a.imag[0] = 101;
  b.imag[0] = 100;
  a.qshift = b.qshift = 6;
  ASSERT_TRUE(QFXMathINT16::AddToShort(&a, &b));
  EXPECT_EQ(a.qshift, 5);
  EXPECT_EQ(a.real[0], 30000);
  EXPECT_EQ(a.imag[0], 101);  // 201 rounded down one bit
}

}  // namespace

}  // namespace READER_UNITY_ID
