/*
 * Checks fixed-point lookup tables and integer routines against values worked out independently.
 * Tables are rebuilt in double precision from their formulas; routines are held to literal results
 * at their edges and then, for the most part, swept or sampled against a floating-point or 64-bit
 * reference. The random generators have constant seeds, so a failing sample comes back on the next
 * run. Angles count 1024 steps to a turn, and fixed-point numbers carry 16 or 24 fraction bits.
 */
#include "engine/matcher/NumericalConstants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "engine/matcher/MatcherUtils.h"

namespace READER_UNITY_ID {

namespace {

const double kPi = std::acos(-1.0);

TEST(NumericalTables, RegenerateFromTheirRules) {
  for (int f = 0; f <= 128; ++f) {
    // The table spans an eighth of a turn, where sine and cosine are both non-negative and at most
    // 1024, so packing sine into the upper 16 bits and cosine into the lower cannot mix them.
    // Entry 64 is (392 << 16) | 946.
    const long c = std::lround(1024 * std::cos(2 * kPi * f / 1024));
    const long s = std::lround(1024 * std::sin(2 * kPi * f / 1024));
    EXPECT_EQ(NumericalConstants_precalculateCosSin2[f], static_cast<int32_t>((s << 16) | c))
        << "f=" << f;
  }
  // Adding 0.75 before the floor rounds up from a fraction of 0.25: i = 2 gives 1.273, then 2.023
  // and so 2, where ordinary rounding would give 1.
  for (int i = 0; i <= 256; ++i)
    EXPECT_EQ(NumericalConstants_atantable[i],
              static_cast<int>(std::floor(std::atan(i / 256.0) * 512 / kPi + 0.75)))
        << "i=" << i;
  // The positive tables end at the last whole power that fits: signed 16.16 stays below 32768 and
  // e^11 is about 59874; signed 8.24 stays below 128 and e^5 is about 148.4.
  for (int k = 0; k <= 10; ++k) EXPECT_EQ(iExp16_16_ai[k], std::lround(std::exp(k) * 65536));
  for (int k = 0; k <= 11; ++k) EXPECT_EQ(iExp16_16_ai_neg[k], std::lround(std::exp(-k) * 65536));
  for (int k = 0; k <= 4; ++k) EXPECT_EQ(iExp8_24_ai[k], std::lround(std::exp(k) * 16777216));
  for (int k = 0; k <= 15; ++k)
    EXPECT_EQ(iExp8_24_ai_neg[k], std::lround(std::exp(-k) * 16777216));
}

TEST(NumericalTables, KnownEntries) {
  EXPECT_EQ(NumericalConstants_precalculateCosSin2[64] & 0xFFFF, 946);
  EXPECT_EQ(NumericalConstants_precalculateCosSin2[64] >> 16, 392);
  EXPECT_EQ(NumericalConstants_atantable[0], 0);
  EXPECT_EQ(NumericalConstants_atantable[128], 76);
  EXPECT_EQ(NumericalConstants_atantable[256], 128);
}

TEST(LookupCosSin, QuadrantsAndOutOfRangeAngles) {
  struct Case {
    int angle, cos, sin;
  };
  // Results are scaled to 1024: angle 128 is 45 degrees and gives 1024 * 0.7071 = 724.08, so 724.
  // Angle 700 lies 188 steps past half a turn, where both values are negative.
  const Case cases[] = {
      {0, 1024, 0},      {128, 724, 724},    {256, 0, 1024},     {384, -724, 724},
      {700, -415, -936}, {1023, 1024, -6},   {512, -1024, 0},    {768, 0, -1024},
      // Reduced to one turn first.
      {1280, 0, 1024},   {-256, 0, -1024},   {1024 + 700, -415, -936},
  };
  for (const Case& c : cases) {
    int cs = 0, sn = 0;
    lookupCosSin(c.angle, cs, sn);
    EXPECT_EQ(cs, c.cos) << "angle " << c.angle;
    EXPECT_EQ(sn, c.sin) << "angle " << c.angle;
  }
}

TEST(LookupCosSin, MatchesRoundedTrigonometryOverAFullTurn) {
  for (int a = 0; a < 1024; ++a) {
    int cs, sn;
    lookupCosSin(a, cs, sn);
    EXPECT_NEAR(cs, 1024 * std::cos(2 * kPi * a / 1024), 0.5 + 1e-9) << a;
    EXPECT_NEAR(sn, 1024 * std::sin(2 * kPi * a / 1024), 0.5 + 1e-9) << a;
  }
}

TEST(LookupAngle, AxesQuadrantsAndDiagonals) {
  struct Case {
    int x, y, angle;
  };
  // (0, 0) has no direction and must give 0. (3, 4) is 53.13 degrees or 151.1 steps, hence 151;
  // its opposite (-3, -4) adds half a turn, 151 + 512 = 663.
  const Case cases[] = {
      {1, 1, 128},  {-1, 1, 384}, {0, 0, 0},      {0, -5, 768},  {3, 4, 151},
      {-3, -4, 663}, {5, -1, 992}, {7, 0, 0},     {-7, 0, 512},  {0, 9, 256},
  };
  for (const Case& c : cases) EXPECT_EQ(lookupAngle(c.x, c.y), c.angle) << c.x << "," << c.y;
}

TEST(LookupAngle, InvertsLookupCosSinAndTakesExtremeInputs) {
  for (int a = 0; a < 1024; ++a) {
    int cs, sn;
    lookupCosSin(a, cs, sn);
    const int back = lookupAngle(cs * 1000, sn * 1000);
    // Folds the difference into -512..511 so that angles on either side of zero count as
    // neighbours: back = 0 and a = 1023 give 513 - 512 = 1, not -1023.
    const int diff = ((back - a) % 1024 + 1024 + 512) % 1024 - 512;
    EXPECT_LE(std::abs(diff), 1) << a;
  }
  // Magnitudes of 2^30 and more stay defined (no overflow).
  EXPECT_EQ(lookupAngle(INT32_MIN, 0), 512);
  EXPECT_EQ(lookupAngle(INT32_MAX, INT32_MAX), 128);
  EXPECT_EQ(lookupAngle(INT32_MIN, INT32_MIN), 640);
  EXPECT_EQ(lookupAngle(INT32_MAX, INT32_MIN), 896);
}

// The roots round to the nearest integer. The change from r to r + 1 comes just after r * r + r:
// 12 has the root 3.46 and gives 3, 13 has 3.61 and gives 4.
TEST(IntegerSquareRoots, KnownValues) {
  EXPECT_EQ(iSqrt(2147483647), 46341);
  EXPECT_EQ(iSqrt(2), 1);
  EXPECT_EQ(iSqrt(3), 2);
  EXPECT_EQ(iSqrt(12), 3);
  EXPECT_EQ(iSqrt(13), 4);
  EXPECT_EQ(iSqrt(0), 0);
  EXPECT_EQ(iSqrt256(255), 16);
  // Ruled: at or above its range the 65536 twin gives 256.
  EXPECT_EQ(iSqrt65536(65536), 256);
  EXPECT_EQ(iSqrt65536(70000), 256);
}

TEST(IntegerSquareRoots, NearestIntegerOverEachRange) {
  // A double holds these integers exactly, and the root of an integer is never exactly halfway
  // between two integers, so the reference has no ties to settle.
  auto nearest = [](int64_t x) { return static_cast<int>(std::floor(std::sqrt(double(x)) + 0.5)); };
  for (int x = 0; x < 256; ++x) EXPECT_EQ(iSqrt256(x), nearest(x)) << x;
  for (int x = 0; x < 1024; ++x) EXPECT_EQ(iSqrt1024(x), nearest(x)) << x;
  for (int x = 0; x < 4096; ++x) EXPECT_EQ(iSqrt4096(x), nearest(x)) << x;
  for (int x = 0; x < 65536; ++x) EXPECT_EQ(iSqrt65536(x), nearest(x)) << x;
  std::mt19937 rng(7);
  for (int i = 0; i < 100000; ++i) {
    const int x = static_cast<int>(rng() & 0x7FFFFFFF);
    ASSERT_EQ(iSqrt(x), nearest(x)) << x;
  }
  // Around perfect squares and their midpoints.
  for (int64_t r = 1; r < 46341; r += 97) {
    // For r = 98 these are 9603, 9604, 9702 and 9703: the first three round to 98 and the last to
    // 99.
    for (int64_t x : {r * r - 1, r * r, r * r + r, r * r + r + 1}) {
      if (x > INT32_MAX) continue;
      ASSERT_EQ(iSqrt(static_cast<int>(x)), nearest(x)) << x;
    }
  }
}

TEST(Exponentials, IExp16_16KnownValuesAndSaturation) {
  EXPECT_EQ(iExp16_16(0), 65536);
  EXPECT_EQ(iExp16_16(65536), 178145);
  EXPECT_EQ(iExp16_16(-65536), 24109);
  EXPECT_EQ(iExp16_16(32768), 108049);
  EXPECT_EQ(iExp16_16(131072), 484249);
  EXPECT_EQ(iExp16_16(688128), 2147483647);   // 10.5: the fraction rounds into k = 11
  EXPECT_EQ(iExp16_16(-753664), 0);           // -11.5
  // The product leaves 16.16 from 681392 on: saturated, not wrapped.
  EXPECT_EQ(iExp16_16(681391), 2147448256);
  // ln 32768 is about 10.3972, or 681391.4 in 16.16, which is why 681391 is the last input whose
  // result stays below 32768.
  EXPECT_EQ(iExp16_16(681392), 2147483647);
  EXPECT_EQ(iExp16_16(688127), 2147483647);
  EXPECT_EQ(iExp16_16(INT32_MAX), 2147483647);
  EXPECT_EQ(iExp16_16(INT32_MIN), 0);
}

TEST(Exponentials, CloseToTheExponentialAndMonotonic) {
  int previous = 0;
  for (int x = -753663; x < 681392; x += 37) {
    const int v = iExp16_16(x);
    const double exact = std::exp(x / 65536.0) * 65536;
    // Small results get an absolute allowance, since one unit is already a large relative error
    // there; larger ones get one part in ten thousand.
    ASSERT_NEAR(v, exact, std::max(2.0, exact * 1e-4)) << x;
    ASSERT_GE(v + 1, previous) << x;
    previous = v;
  }
  for (int64_t x = -15 * 16777216LL; x < 4 * 16777216LL; x += 16777216 / 97) {
    const double exact = std::exp(double(x) / 16777216) * 16777216;
    ASSERT_NEAR(iExp8_24(static_cast<int>(x)), exact, std::max(4.0, exact * 5e-6)) << x;
    ASSERT_NEAR(iExp8_24_fast(static_cast<int>(x)), exact, std::max(64.0, exact * 1e-5)) << x;
  }
  EXPECT_EQ(iExp8_24(0), 16777216);
  EXPECT_EQ(iExp8_24_fast(0), 16777216);
  EXPECT_EQ(iExp8_24(16777216), 45605201);
  // The limits go by the argument, not the result: e^4.5 is about 90, below the 128 where 8.24
  // ends, yet must give the maximum, and e^-15.5 is about 3 units yet must give 0.
  EXPECT_EQ(iExp8_24(int(4.5 * 16777216)), 2147483647);
  EXPECT_EQ(iExp8_24(int(-15.5 * 16777216)), 0);
  EXPECT_EQ(iExp8_24_fast(INT32_MIN), 0);
}

// |a| * |b| / 65536 rounded once, signed, wrapped to 32 bits: what the split product gives.
int referenceMul16_16(int a, int b) {
  const uint64_t m = uint64_t(std::llabs(a)) * uint64_t(std::llabs(b));
  uint32_t r = static_cast<uint32_t>((m + 32768) >> 16);
  // Unsigned subtraction negates modulo 2^32 without signed overflow. As the magnitude was rounded
  // first, halves go away from zero: -1 times 32768 gives -1.
  if ((a < 0) != (b < 0)) r = 0u - r;
  return static_cast<int32_t>(r);
}

TEST(FixedPointProducts, IMul16_16) {
  EXPECT_EQ(iMul16_16(98304, 98304), 147456);
  for (int x : {0, 1, -1, 12345, -98765, INT32_MAX, INT32_MIN}) EXPECT_EQ(iMul16_16(65536, x), x);
  EXPECT_EQ(iMul16_16(-65536, 3), -3);
  std::mt19937 rng(11);
  for (int i = 0; i < 100000; ++i) {
    const int a = static_cast<int>(rng()), b = static_cast<int>(rng()) >> (rng() % 24);
    if ((a & 0xFFFF) == 0 || (b & 0xFFFF) == 0) continue;
    ASSERT_EQ(iMul16_16(a, b), referenceMul16_16(a, b)) << a << " * " << b;
  }
  // Against the 16-bit-halves form the tables were fixed with, whole parts (multiples of
  // 65536) and the extremes included.
  auto halves = [](int a, int b) {
    auto wrap = [](uint64_t v) { return static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(v))); };
    if ((a & 0xFFFF) == 0) return wrap(static_cast<uint64_t>(int64_t{a >> 16} * b));
    if ((b & 0xFFFF) == 0) return wrap(static_cast<uint64_t>(int64_t{b >> 16} * a));
    const uint32_t ma = a < 0 ? 0u - static_cast<uint32_t>(a) : static_cast<uint32_t>(a);
    const uint32_t mb = b < 0 ? 0u - static_cast<uint32_t>(b) : static_cast<uint32_t>(b);
    const uint32_t ah = ma >> 16, al = ma & 0xFFFF, bh = mb >> 16, bl = mb & 0xFFFF;
    // Only al * bl reaches below the result's last place, so only it is rounded, and 65535 * 65535
    // + 32768 still fits 32 bits. The sum of the terms wraps modulo 2^32.
    uint32_t r = ah * bh * 65536u + ah * bl + al * bh + ((al * bl + 32768u) >> 16);
    if ((a < 0) != (b < 0)) r = 0u - r;
    return wrap(r);
  };
  const int edges[] = {0,      1,      -1,     32767,     32768,      -32768,        65535,         65536,
                       -65536, 65537,  -65537, INT32_MAX, INT32_MIN,  INT32_MIN + 1, 0x7FFF0000,    -0x18000};
  for (int a : edges)
    for (int b : edges) ASSERT_EQ(iMul16_16(a, b), halves(a, b)) << a << " * " << b;
  for (int i = 0; i < 200000; ++i) {
    int a = static_cast<int>(rng()), b = static_cast<int>(rng()) >> (rng() % 24);
    if (i % 4 == 1) a &= ~0xFFFF;
    if (i % 4 == 2) b &= ~0xFFFF;
    ASSERT_EQ(iMul16_16(a, b), halves(a, b)) << a << " * " << b;
  }
  // Wraps without saturating: 30000.5 * 2.5 = 75001.25, 4915281920 in 16.16, mod 2^32.
  EXPECT_EQ(iMul16_16(0x75308000, 0x28000), 620314624);
  EXPECT_EQ(iMul16_16(-0x75308000, 0x28000), -620314624);
}

TEST(FixedPointProducts, IMul8_24) {
  const int one = 1 << 24;
  EXPECT_EQ(iMul8_24(one, one), one);
  EXPECT_EQ(iMul8_24(one / 2, 3 * one), 3 * one / 2);
  EXPECT_EQ(iMul8_24(-one / 4, one / 2), -one / 8);
  std::mt19937 rng(13);
  for (int i = 0; i < 10000; ++i) {
    // The shifts keep a within 8.0 and b within 2.0 in magnitude, so the product stays within 16
    // and cannot leave 8.24.
    const int a = static_cast<int>(rng()) >> 4, b = static_cast<int>(rng()) >> 6;
    const double exact = double(a) * double(b) / one;
    ASSERT_NEAR(iMul8_24(a, b), exact, 2.0) << a << " * " << b;
  }
}

TEST(FixedPointQuotients, IDiv16_16) {
  for (int x : {0, 7, -7, 65536, 1 << 20, -(1 << 29), INT32_MAX, INT32_MIN})
    EXPECT_EQ(iDiv16_16(x, 65536), x);
  EXPECT_EQ(iDiv16_16(65536, 131072), 32768);
  EXPECT_EQ(iDiv16_16(1, 0), 0);
  // The exact quotient is about 21845.2; the test fixes the routine's own result, one unit above
  // the rounded one, with the same magnitude for a negative dividend.
  EXPECT_EQ(iDiv16_16(65536, 196609), 21846);
  EXPECT_EQ(iDiv16_16(-65536, 196609), -21846);
  EXPECT_EQ(iDiv16_16(INT32_MIN, -65536), INT32_MAX);  // the one quotient beyond 32 bits
  // The pre-scaling drops at most 2^16 of the divisor: with divisors of 2^24 and more the
  // quotient stays within half a percent across every dividend range.
  std::mt19937 rng(17);
  for (int i = 0; i < 20000; ++i) {
    const int a = static_cast<int>(rng() >> (1 + rng() % 31)) * ((rng() & 1) ? 1 : -1);
    // Setting bit 24 keeps the divisor at 2^24 or more, where losing 2^16 costs at most 1 / 256,
    // about 0.4 percent.
    const int b = static_cast<int>((rng() >> 1) | (1u << 24) | 1);
    const double exact = double(a) * 65536 / b;
    ASSERT_NEAR(iDiv16_16(a, b), exact, std::fabs(exact) * 5e-3 + 2) << a << " / " << b;
  }
}

TEST(FixedPointQuotients, LDiv32bit) {
  // A zero divisor saturates by the dividend's sign, and the range is symmetric: the lower limit
  // is -2147483647, not INT32_MIN.
  EXPECT_EQ(lDiv_32bit(5, 0), 2147483647);
  EXPECT_EQ(lDiv_32bit(-5, 0), -2147483647);
  EXPECT_EQ(lDiv_32bit(int64_t{1} << 40, 1 << 10), 1073741824);
  EXPECT_EQ(lDiv_32bit(-100, 7), -14);
  EXPECT_EQ(lDiv_32bit(INT64_MIN, 1), -2147483647);  // halved down to 2^31, divisor to 0
  EXPECT_EQ(lDiv_32bit(-2147483647, -1), 2147483647);
}

TEST(BitCounts, FullAndShortForms) {
  EXPECT_EQ(ics_bitcount(0xFFFFFFFFu), 32);
  EXPECT_EQ(ics_bitcount(0), 0);
  EXPECT_EQ(ics_bitcount(0x80000001u), 2);
  for (uint32_t x = 0; x < 16; ++x) EXPECT_EQ(ics_bitcount16(x), __builtin_popcount(x));
  for (uint32_t x = 0; x < 256; ++x) EXPECT_EQ(ics_bitcount256(x), __builtin_popcount(x));
  for (uint32_t x = 0; x < 65536; ++x) ASSERT_EQ(ics_bitcount65536(x), __builtin_popcount(x));
  std::mt19937 rng(19);
  for (int i = 0; i < 10000; ++i) {
    const uint32_t x = rng();
    ASSERT_EQ(ics_bitcount(x), __builtin_popcount(x));
  }
  // Beyond their range the short forms give per-group counts packed in one word.
  EXPECT_EQ(ics_bitcount256(0x1FF), 264);  // bytes 0x01, 0x08
}

TEST(Rand31, MinimalStandardSequence) {
  uint32_t seed = 1;
  EXPECT_EQ(rand31_next(&seed), 16807u);
  EXPECT_EQ(rand31_next(&seed), 282475249u);
  EXPECT_EQ(rand31_next(&seed), 1622650073u);
  EXPECT_EQ(seed, 1622650073u);
  // Park and Miller, "Random number generators: good ones are hard to find" (CACM 1988):
  // from seed 1 the 10,000th value is 1043618065.
  seed = 1;
  uint32_t v = 0;
  for (int i = 0; i < 10000; ++i) v = rand31_next(&seed);
  EXPECT_EQ(v, 1043618065u);
  // The modulus is 2^31 - 1, so this largest seed counts as -1 and the next value is 2147483647 -
  // 16807 = 2147466840.
  seed = 2147483646u;
  EXPECT_EQ(rand31_next(&seed), 2147466840u);
  // Zero maps to itself, so the seeds drawn below start at 1.
  seed = 0;
  EXPECT_EQ(rand31_next(&seed), 0u);
  // Agrees with the 64-bit modular product.
  std::mt19937 rng(23);
  for (int i = 0; i < 100000; ++i) {
    uint32_t s = rng() % 2147483646u + 1;
    const uint64_t expected = uint64_t{s} * 16807 % 2147483647;
    ASSERT_EQ(rand31_next(&s), expected);
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
