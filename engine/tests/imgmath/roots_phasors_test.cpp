// Square roots, magnitudes, phasors, phasor products and whole-degree trigonometry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "engine/imgmath/ParallelScheduler.h"
#include "engine/imgmath/QFXMathINT16.h"
#include "engine/imgmath/QFXTables.h"
#include "engine/tests/imgmath/container_test_util.h"

namespace READER_UNITY_ID {

namespace {

using imgmath_test::Real;
using M = QFXMatrix<short>;
using Q = QFXMathINT16;

// The table holds 256 times the root, rounded to nearest, so a result read from it carries 8
// fraction bits. The extra entry at 16384 would be 256 * 128 = 32768, one more than a signed
// 16-bit value can hold, and is therefore held at 32767.
TEST(SqrtTable, FollowsTheRule) {
  for (unsigned i = 0; i < 16384; ++i) ASSERT_EQ(pSqrtTable[i], std::floor(256.0 * std::sqrt(i) + 0.5)) << i;
  EXPECT_EQ(pSqrtTable[16384], 32767);
  EXPECT_EQ(pSqrtTable[1], 256);
  EXPECT_EQ(pSqrtTable[2], 362);
  EXPECT_EQ(pSqrtTable[3], 443);
}

TEST(Roots, ScalarForms) {
  struct Case {
    unsigned x;
    int s;
    unsigned short r;
    int rs;
  };
  // The result stands for r / 2^rs. For 65536 three halvings bring x below 16384, and a fourth
  // makes the count even: 65536 >> 4 = 4096, the table gives 256 * 64 = 16384, and the shift is (0
  // - 4) / 2 + 8 = 6, so the root is 16384 / 64 = 256.
  for (const Case& c : std::vector<Case>{{65536, 0, 16384, 6}, {16384, 0, 16384, 7}, {20000, 0, 18102, 7}, {0, 4, 0, 10}}) {
    unsigned short r;
    int rs;
    ASSERT_TRUE(Q::MySqrt_Q2(&r, &rs, c.x, c.s));
    EXPECT_EQ(r, c.r) << c.x;
    EXPECT_EQ(rs, c.rs) << c.x;
  }
  unsigned short r;
  int rs;
  // The root of a value with an odd shift would need half a bit in the result's shift. Lowering
  // the shift to 0 turns 3 into 2, rounded up, and 362 is table entry 2.
  Q::MySqrt(&r, &rs, 3, 1);  // odd shift: x halved, exact result shift
  EXPECT_EQ(r, 362);
  EXPECT_EQ(rs, 8);
  Q::MySqrt(&r, &rs, 65536, 1);  // k = 3 is already of the parity that makes s - k even
  EXPECT_EQ(rs, (1 - 3) / 2 + 8);
  // Here 65536 >> 3 = 8192 gives about 23170 with shift 7, or 181.02, which is the root of 32768.
  EXPECT_NEAR(std::ldexp(r, -rs), std::sqrt(65536 / 2.0), 0.2);
  // The fast form is checked on a perfect square and returns the plain root 4 with shift 0,
  // without the 8 fraction bits of the other forms.
  Q::MySqrt_Q2_Fast(&r, &rs, 16, 0);
  EXPECT_EQ(r, 4);
  EXPECT_EQ(rs, 0);
}

// The scalar roots against their rule written out with the halvings counted one by one, at
// every bit length and its edges, both shift parities.
TEST(Roots, ScalarFormsFollowTheRuleAtEveryBitLength) {
  auto halvings = [](uint64_t x) {
    int k = 0;
    while ((x >> k) > 16383u) ++k;
    return k;
  };
  // The index is limited to the table's last entry, 16384.
  auto at = [](int64_t i) { return pSqrtTable[std::min<int64_t>(16384, std::max<int64_t>(0, i))]; };
  // Rounding while shifting can carry past the normal range: 65535 needs two halvings, yet (65535
  // + 2) >> 2 = 16384. This is the case for which the table has its extra last entry.
  auto down = [](uint64_t x, int k) { return k <= 0 ? int64_t(x) : (int64_t(x) + (int64_t{1} << (k - 1))) >> k; };
  std::vector<unsigned> xs = {0, 1, 2, 3, 16382, 16383, 16384, 16385, 4294967295u};
  // Both sides of each power of two from 2^14 to 2^31 are tried, because that is where the number
  // of halvings changes.
  for (int b = 14; b < 32; ++b)
    for (int d : {-1, 0, 1}) xs.push_back(static_cast<unsigned>((uint64_t{1} << b) + d));
  std::mt19937 rng(11);
  // Shifting by a random amount spreads the samples over the bit lengths; plain 32-bit random
  // numbers would almost all be large.
  for (int i = 0; i < 2000; ++i) xs.push_back(rng() >> (rng() % 32));
  for (unsigned x : xs)
    for (int s : {0, 1, 6, 7, 30, 31}) {
      unsigned short r;
      int rs;
      ASSERT_TRUE(Q::MySqrt_Q2(&r, &rs, x, s));
      if (x < 16384) {
        EXPECT_EQ(r, x == 0 ? 0 : pSqrtTable[x]) << x;
        EXPECT_EQ(rs, s / 2 + 8) << x;
      } else {
        // The Q2 form rounds the number of halvings up to an even one whatever the input shift is.
        // An odd s therefore loses its half in the integer division of the result shift.
        const int k = halvings(x), k2 = k + (k & 1);
        EXPECT_EQ(r, at(down(x, k2))) << x;
        EXPECT_EQ(rs, (s - k2) / 2 + 8) << x;
      }
      ASSERT_TRUE(Q::MySqrt(&r, &rs, x, static_cast<unsigned>(s)));
      if (x >= 16384) {
        // MySqrt instead gives k2 the same parity as s, so s - k2 is even and halves exactly. With
        // s = 1 and k = 3 no extra halving is needed.
        const int k = halvings(x), k2 = k + ((s + k) & 1);
        EXPECT_EQ(r, at(down(x, k2))) << x << " " << s;
        EXPECT_EQ(rs, (s - k2) / 2 + 8) << x << " " << s;
      }
    }
}

TEST(Roots, PlaneFormsShareOneShift) {
  QFXMatrix<int> in;
  imgmath_test::Fill<int>(in, 3, 1, {100, 65536, 4});
  M out;
  out.Init(3, 1, nullptr);
  // A plane has one shift for all its elements, so the largest one sets the halvings. With k' = 4,
  // 100 becomes (100 + 8) >> 4 = 6 and 4 becomes 0: small elements lose precision next to a large
  // one.
  ASSERT_TRUE(Q::MySqrt_Q2(&out, &in));
  EXPECT_EQ(out.qshift, 6);  // k = 3, k' = 4
  EXPECT_EQ(Real(out), (std::vector<short>{static_cast<short>(pSqrtTable[6]), 16384, static_cast<short>(pSqrtTable[0])}));
  QFXMatrix<int> empty;
  EXPECT_FALSE(Q::MySqrt_Q2(&out, &empty));
  in.qshift = 3;
  // With 65536 replaced by 9 nothing needs scaling down, so just the odd shift is corrected: 100
  // is halved to 50 and the result shift is 2 / 2 + 8 = 9.
  in.real[1] = 9;
  ASSERT_TRUE(Q::MySqrt(&out, &in));
  EXPECT_EQ(out.qshift, 9);  // odd shift 3 lowered to 2
  EXPECT_EQ(out.real[0], static_cast<short>(pSqrtTable[50]));
}

TEST(SqrtINT16, FloorRootOf32BitValues) {
  const std::vector<std::pair<unsigned long, unsigned>> cases = {{0, 0}, {1, 1}, {3, 1}, {4, 2}, {8, 2}, {4294967295ul, 65535}};
  for (auto [x, r] : cases) EXPECT_EQ(Q::SqrtINT16(x), r) << x;
  std::mt19937 rng(5);
  for (int i = 0; i < 10000; ++i) {
    const uint32_t x = rng();
    // A double holds any 32-bit integer exactly, and just below a perfect square the root still
    // differs clearly from the whole number, so the floor is a dependable reference.
    ASSERT_EQ(Q::SqrtINT16(x), static_cast<unsigned>(std::floor(std::sqrt(static_cast<double>(x))))) << x;
  }
}

// Builds a one-row complex matrix from (real, imaginary) pairs. The index moves on with the second
// store, so the two stores must stay in this order.
M Complex(std::initializer_list<std::pair<short, short>> v, int q) {
  M m;
  m.InitComplex(static_cast<unsigned>(v.size()), 1, nullptr, nullptr);
  unsigned i = 0;
  for (auto [re, im] : v) {
    m.real[i] = re;
    m.imag[i++] = im;
  }
  m.qshift = q;
  return m;
}

// The estimate written out in the wrapping 16/32-bit arithmetic of the stored values.
short MagnitudeRule(short re, short im) {
  // The negation is cut back to 16 bits, so -32768 stays -32768 instead of becoming 32768. The
  // rule keeps this wrap because the stored values have it.
  const int32_t a = static_cast<int16_t>(static_cast<uint16_t>(re < 0 ? -re : re));
  const int32_t b = static_cast<int16_t>(static_cast<uint16_t>(im < 0 ? -im : im));
  if (a == 0) return static_cast<short>(b);
  if (b == 0) return static_cast<short>(a);
  const int32_t mx = std::max(a, b), mn = std::min(a, b);
  int32_t e = 1007 * mx + 441 * mn;
  if (mx < 16 * mn) e -= 40 * mx;
  const uint32_t g = static_cast<uint32_t>((e + 512) >> 10);
  // The sum is unsigned because two parts of -32768 give 2^30 + 2^30 = 2^31, which does not fit in
  // a signed 32-bit integer.
  const uint32_t sq = static_cast<uint32_t>(a * a) + static_cast<uint32_t>(b * b);
  // The estimate can be 0 although neither part is, so the division needs its own guard.
  const uint32_t q = g == 0 ? 0u : sq / g;
  return static_cast<short>(static_cast<uint16_t>((q + g) >> 1));
}

// Every pair of a set of edge values, and many random pairs, through the plane form.
TEST(CalcMagnitude, EveryElementFollowsTheRule) {
  std::vector<short> edges = {0, 1, -1, 2, -2, 15, 16, 17, -16, 100, 1000, -1000, 16383, 16384, 32767, -32767, -32768};
  for (int v = 1; v < 64; ++v) edges.push_back(static_cast<short>(v * 511));
  std::vector<std::pair<short, short>> pairs;
  for (short x : edges)
    for (short y : edges) pairs.emplace_back(x, y);
  // A part of -32768 makes the estimate negative or, near 14350 for the other, 0.
  for (int v = 13500; v <= 15500; ++v) {
    pairs.emplace_back(static_cast<short>(-32768), static_cast<short>(v));
    pairs.emplace_back(static_cast<short>(v), static_cast<short>(-32768));
  }
  std::mt19937 rng(6);
  for (int i = 0; i < 200000; ++i) pairs.emplace_back(static_cast<short>(rng()), static_cast<short>(rng() >> 16));
  for (int i = 0; i < 20000; ++i) {
    // One part below 64 against a full-range one often makes the larger part at least 16 times the
    // smaller, the branch that skips the 40 * mx correction.
    const short x = static_cast<short>(rng() % 64), y = static_cast<short>(rng());  // one part small
    pairs.emplace_back(x, y);
    pairs.emplace_back(y, x);
  }
  const unsigned n = static_cast<unsigned>(pairs.size());
  M in, out, realOnly, realOut;
  in.InitComplex(n, 1, nullptr, nullptr);
  out.Init(n, 1, nullptr);
  realOnly.Init(n, 1, nullptr);
  realOut.Init(n, 1, nullptr);
  for (unsigned i = 0; i < n; ++i) {
    in.real[i] = realOnly.real[i] = pairs[i].first;
    in.imag[i] = pairs[i].second;
  }
  ASSERT_TRUE(Q::CalcMagnitude(&out, &in));
  // Without an imaginary plane the result is the absolute value, the same as the rule with im = 0,
  // and -32768 stays negative here as well.
  ASSERT_TRUE(Q::CalcMagnitude(&realOut, &realOnly));
  for (unsigned i = 0; i < n; ++i) {
    ASSERT_EQ(out.real[i], MagnitudeRule(pairs[i].first, pairs[i].second)) << pairs[i].first << ", " << pairs[i].second;
    ASSERT_EQ(realOut.real[i], MagnitudeRule(pairs[i].first, 0)) << pairs[i].first;
  }
}

TEST(CalcMagnitude, EstimateWithOneNewtonStep) {
  M in = Complex({{3, 4}, {0, -7}, {0, 0}, {-300, 400}}, 5);
  M out;
  out.Init(4, 1, nullptr);
  ASSERT_TRUE(Q::CalcMagnitude(&out, &in));
  // (-300, 400) shows the Newton step at work: the estimate is 507, 250000 / 507 = 493, and their
  // average is exactly 500.
  EXPECT_EQ(Real(out), (std::vector<short>{5, 7, 0, 500}));
  EXPECT_EQ(out.qshift, 5);
  QFXVector<short> vin, vout;
  vin.InitComplex(1, nullptr, nullptr);
  vin.real[0] = 6;
  vin.imag[0] = 8;
  vin.qshift = 2;
  vout.Init(1, nullptr);
  ASSERT_TRUE(Q::CalcMagnitude(&vout, &vin));
  EXPECT_EQ(vout.real[0], 10);
  EXPECT_EQ(vout.qshift, 2);
}

TEST(Phasors, UnitVectorsInQ14) {
  M in = Complex({{0, 0}, {-5, 0}, {0, -3}, {100, 100}, {3, 4}}, 0);
  M out;
  out.InitComplex(5, 1, nullptr, nullptr);
  ASSERT_TRUE(Q::CreateNormCube(&out, &in));
  // A zero vector has no direction and comes out as angle 0, (16384, 0). Axis vectors are exact,
  // while the diagonal gives 11588 where the ideal is 11585, so these numbers pin the fixed-point
  // reciprocal and will move if its precision changes.
  EXPECT_EQ(Real(out), (std::vector<short>{16384, -16384, 0, 11588, 9828}));
  EXPECT_EQ(imgmath_test::Elements(out.imag, 5), (std::vector<short>{0, 0, -16384, 11588, 13104}));
  EXPECT_EQ(out.qshift, 14);
  M realOnly;
  realOnly.Init(2, 1, nullptr);
  // The in-place form needs an imaginary plane to write to and refuses a real-only matrix.
  EXPECT_FALSE(Q::CreateTrigCube(&realOnly));
  ASSERT_TRUE(Q::CreateTrigCube(&in));
  EXPECT_EQ(Real(in), Real(out));
}

TEST(Phasors, AddAndSubtractAngles) {
  M a = Complex({{0, 16384}}, 14);
  M b = Complex({{0, 16384}}, 14);
  // Angles are added by multiplying the phasors, and the first operand is overwritten: i * i = -1,
  // so a turns from 90 to 180 degrees and is used that way below.
  ASSERT_TRUE(Q::AddAngles(&a, &b));
  EXPECT_EQ(a.real[0], -16384);
  EXPECT_EQ(a.imag[0], 0);
  M out = Complex({{0, 0}}, 0);
  // The second argument is the angle taken away and the third is the one it is taken from. Both
  // must have the same shift, as the refusal after the change to 13 shows.
  ASSERT_TRUE(Q::SubtractAngles(&out, &b, &a));  // 180 deg - 90 deg
  EXPECT_EQ(out.real[0], 0);
  EXPECT_EQ(out.imag[0], 16384);
  b.qshift = 13;
  EXPECT_FALSE(Q::SubtractAngles(&out, &b, &a));
}

// The phasor product against its rule element by element: 32-bit products, the wrapping
// rounded shift of each, the low 16 bits of their difference and sum; every shift kind and
// lengths on both sides of the vector width.
TEST(Phasors, AddAnglesFollowsTheRuleOnEveryElement) {
  // A positive n adds half a unit and shifts right, so 3 by 1 gives 2 and -3 by 1 gives -1. Shifts
  // above 31 count as 31, and a negative n shifts left without rounding. The unsigned steps give
  // the wrap without signed overflow.
  auto roundShift = [](int32_t x, int n) {
    const uint32_t half = n <= 0 ? 0u : 1u << ((n > 31 ? 31 : n) - 1);
    const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(x) + half);
    if (n < 0) return static_cast<int32_t>(static_cast<uint32_t>(v) << ((-n) & 31));
    return v >> (n > 31 ? 31 : n);
  };
  std::mt19937 rng(3);
  auto value = [&]() {
    const uint32_t u = rng();
    return static_cast<short>(u % 5 == 0 ? -32768 : u % 5 == 1 ? 32767 : static_cast<int>(u >> 16) - 32768);
  };
  // The list covers a left shift, no shift, ordinary right shifts including the phasor format 14,
  // the largest valid shift and one past it.
  for (int s : {-3, 0, 1, 14, 15, 31, 40})
    for (unsigned n : {1u, 7u, 8u, 9u, 37u}) {
      M a, b;
      a.InitComplex(n, 1, nullptr, nullptr);
      b.InitComplex(n, 1, nullptr, nullptr);
      for (unsigned i = 0; i < n; ++i) {
        a.real[i] = value();
        a.imag[i] = value();
        b.real[i] = value();
        b.imag[i] = value();
      }
      // Only b gets the shift under test, since the product is scaled by the second operand's
      // shift.
      b.qshift = s;
      std::vector<short> re(n), im(n);
      for (unsigned i = 0; i < n; ++i) {
        const int32_t ar = a.real[i], ai = a.imag[i], br = b.real[i], bi = b.imag[i];
        // The difference is formed in 64 bits because two 32-bit terms can leave the 32-bit range,
        // above all after a left shift; then the low 16 bits are kept. The expected values must be
        // computed before AddAngles, which overwrites a.
        re[i] = static_cast<short>(static_cast<uint16_t>(roundShift(ar * br, s) - int64_t{roundShift(ai * bi, s)}));
        im[i] = static_cast<short>(static_cast<uint16_t>(roundShift(ar * bi, s) + int64_t{roundShift(br * ai, s)}));
      }
      ASSERT_TRUE(Q::AddAngles(&a, &b));
      EXPECT_EQ(std::vector<short>(a.real, a.real + n), re) << s << " " << n;
      EXPECT_EQ(std::vector<short>(a.imag, a.imag + n), im) << s << " " << n;
    }
}

TEST(Trigonometry, WholeDegrees) {
  EXPECT_EQ(Q::CosINT16(90), 0);
  EXPECT_EQ(Q::CosINT16(180), -1024);
  EXPECT_EQ(Q::CosINT16(-60), 512);
  EXPECT_EQ(Q::CosINT16(270), 0);
  EXPECT_EQ(Q::SinINT16(-90), -1024);
  EXPECT_EQ(Q::SinINT16(210), -512);
  const double rad = std::acos(-1.0) / 180.0;
  for (int d = -359; d <= 359; ++d) {
    // Sine and cosine are scaled by 1024 and rounded to nearest with halves going up, so 60
    // degrees gives 512. Negative angles down to -359 are accepted directly.
    ASSERT_EQ(Q::CosINT16(d), static_cast<int>(std::floor(1024 * std::cos(d * rad) + 0.5))) << d;
    ASSERT_EQ(Q::SinINT16(d), static_cast<int>(std::floor(1024 * std::sin(d * rad) + 0.5))) << d;
  }
  // Entry i holds the tangent of i + 1 degrees times 1024, so the 89 entries cover 1 to 89 and
  // leave out 90, where the tangent has no finite value.
  for (int i = 0; i < 89; ++i) ASSERT_EQ(ATanVals[i], std::floor(1024 * std::tan((i + 1) * rad) + 0.5)) << i;
  struct Case {
    int y, x, deg;
  };
  // The order is y, then x, and results run counter-clockwise from 0 in whole degrees. 1 over 1000
  // is about 0.06 degrees but gives 1, so a small non-zero angle is not rounded to 0. The origin
  // gives 0.
  for (const Case& c : std::vector<Case>{{1, 1, 45}, {1, -1, 135}, {-1, -1, 225}, {-1, 1, 315}, {0, -5, 180},
                                         {5, 0, 90}, {1, 1000, 1}, {-5, 0, 270}, {0, 0, 0}, {1000, 1, 90}}) {
    EXPECT_EQ(Q::ATanINT16(c.y, c.x), c.deg) << c.y << "," << c.x;
  }
}

TEST(Reciprocal, NewtonRefinedTableAndDivision) {
  short m;
  int e;
  // The reciprocal of zero is not an error: the call succeeds and returns 16384 with shift 13,
  // which reads as 2.
  ASSERT_TRUE(Q::GetInvLUTNewt(&m, &e, 0));
  EXPECT_EQ(m, 16384);
  EXPECT_EQ(e, 13);
  for (short x : {3, 7, 100, -9, 1000}) {
    ASSERT_TRUE(Q::GetInvLUTNewt(&m, &e, x));
    // The tolerance is 1.5 units of the last bit of the returned mantissa, so it follows the shift
    // chosen for each x.
    EXPECT_NEAR(std::ldexp(m, -e), 1.0 / x, 1.5 / std::ldexp(1.0, e)) << x;
  }
  short a = 3, b = 4, q;
  ASSERT_TRUE(Q::MyDiv(&q, &e, &a, &b));
  EXPECT_NEAR(std::ldexp(q, -e), 0.75, 1e-3);
}

// The spread forms give the same planes whatever the pool size.
TEST(Phasors, PoolFormsDoNotDependOnThePoolSize) {
  std::vector<short> mags[2], phasors[2];
  const unsigned pools[2] = {1, 4};
  for (int k = 0; k < 2; ++k) {
    // The pool is a global that the spread forms use, so it has to be replaced before the calls in
    // each round.
    parallel::s = std::make_unique<parallel::scheduler>(pools[k]);
    QFXQuad<short> in, out;
    in.InitComplex(33, 17, 3, 5, nullptr, nullptr);
    out.Init(33, 17, 3, 5, nullptr);
    // The generator restarts with the same seed in each round, so both pool sizes see identical
    // input and the stored results can be compared directly.
    std::mt19937 rng(9);
    for (unsigned i = 0; i < in.count; ++i) {
      in.real[i] = static_cast<short>(rng() % 20001) - 10000;
      in.imag[i] = static_cast<short>(rng() % 20001) - 10000;
    }
    ASSERT_TRUE(Q::CalcMagnitude(&out, &in));
    mags[k].assign(out.real, out.real + out.count);
    QFXCube<short> pin, pout;
    pin.InitComplex(33, 17, 3, in.real, in.imag);
    pout.InitComplex(33, 17, 3, nullptr, nullptr);
    // Different input shifts per plane show that the phasor does not carry them over: the
    // direction is independent of scale, and plane 2 comes out with shift 14 instead of 4.
    for (unsigned p = 0; p < 3; ++p) pin.planes[p]->qshift = static_cast<int>(p) + 2;
    ASSERT_TRUE(Q::CreateNormCube_par(&pout, &pin));
    phasors[k].assign(pout.real, pout.real + pout.count);
    phasors[k].insert(phasors[k].end(), pout.imag, pout.imag + pout.count);
    QFXCube<short> serial;
    serial.InitComplex(33, 17, 3, nullptr, nullptr);
    // The serial form on the same input is a second reference. Comparing the two rounds alone
    // would miss an error that both pool sizes share.
    ASSERT_TRUE(Q::CreateNormCube(&serial, &pin));
    EXPECT_EQ(std::vector<short>(serial.real, serial.real + serial.count), std::vector<short>(pout.real, pout.real + pout.count));
    EXPECT_EQ(pout.planes[2]->qshift, 14);
  }
  // The global pool is released before the final checks, so later tests do not inherit the
  // four-thread setting.
  parallel::s.reset();
  EXPECT_EQ(mags[0], mags[1]);
  EXPECT_EQ(phasors[0], phasors[1]);
}

}  // namespace

}  // namespace READER_UNITY_ID
