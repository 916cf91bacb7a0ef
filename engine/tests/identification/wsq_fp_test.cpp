// The codec's integer floating point: normalisation, products, quotients, log2 and 2^x, and
// every constant against its exact value.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "engine/identification/wsq/wsq.h"
#include "engine/tests/identification/wsq_test_support.h"

namespace READER_UNITY_ID {

using namespace wsq;
using wsqtest::toDouble;

void expectFp(fp v, uint32_t mant, int exp) {
  EXPECT_EQ(static_cast<uint32_t>(v.mant), mant) << std::hex << static_cast<uint32_t>(v.mant);
  EXPECT_EQ(v.exp, exp);
}

TEST(WsqFixedPoint, NormCountsLeadingSignBits) {
  const struct {
    int32_t x;
    int norm;
  } cases[] = {{0, 31}, {-1, 31}, {0x40000000, 0}, {1, 30}, {0x7FFFFFFF, 0}, {INT32_MIN, 0}, {-2, 30}, {0x20000000, 1}};
  for (const auto& c : cases) EXPECT_EQ(fp_norm(c.x), c.norm) << c.x;
}

TEST(WsqFixedPoint, IntegerQuotients) {
  fp r;
  fp_idiv(&r, 0, 7);
  EXPECT_EQ(r.mant, 0);
  fp_idiv(&r, 7, 0);
  EXPECT_EQ(r.mant, 0);
  fp_idiv(&r, 1, -1);
  EXPECT_EQ(toDouble(r), -1.0);
  fp_idiv(&r, 22, 7);
  EXPECT_NEAR(toDouble(r), 22.0 / 7.0, 1e-8);
  fp_idiv64(&r, int64_t{1} << 40, 3);
  EXPECT_NEAR(toDouble(r) / std::ldexp(1.0, 40), 1.0 / 3.0, 1e-9);
  fp_idiv64(&r, 5, 0);
  EXPECT_EQ(r.mant, 0);
}

TEST(WsqFixedPoint, RoundingMultiplySaturates) {
  // Both factors are just under 2, so the product is just under 4: mantissa 0x7FFFFFFF with
  // exponent 1. A carry out of the rounding would turn the mantissa negative.
  expectFp(fp_mul_round(fp{0x7FFFFFFF, 0}, fp{0x7FFFFFFF, 0}), 0x7FFFFFFF, 1);
  // P << s | low bits is 0x7FFFFFFF already: the rounding addition stays there.
  const fp r = fp_mul_round(fp{0x7FFFFFFF, 0}, fp{0x40000000, 0});
  EXPECT_EQ(r.mant, 0x7FFFFFFF);
  // The truncating form drops the low word.
  expectFp(fp_mul_trunc(fp{0x40000000, 0}, fp{0x40000000, 1}), 0x40000000, 1);
}

TEST(WsqFixedPoint, PowerOfTwo) {
  expectFp(fp_pow2(fp{0, 0}), 0x40000000, 0);
  // 2^(2^-27) lies about 5 mantissa units above 1.0, yet exactly 1.0 is expected: an input this
  // small contributes nothing.
  expectFp(fp_pow2(fp{0x40000000, -27}), 0x40000000, 0);
  // The rounding multiply adds 2^(s-1): 1.0 x 2.0 gives mantissa 0x40000002.
  const fp two = fp_pow2(FP_ONE);
  expectFp(two, 0x40000002, 1);
  EXPECT_LE(std::fabs(toDouble(two) - 2.0), std::ldexp(1.0, -27));
  EXPECT_NEAR(toDouble(fp_pow2(fp{-0x40000000, 1})), 0.25, 1e-8);
  EXPECT_NEAR(toDouble(fp_pow2(fp{0x60000000, 1})), std::pow(2.0, 3.0), 1e-7);
  expectFp(fp_pow2_table[25], 0x5A827999, 0);
  expectFp(fp_pow2_table_neg[25], 0x5A827999, -1);
  // Entry i holds 2^(2^(i-26)), or its reciprocal in the negative table: 26 gives 2^1 and 33 gives
  // 2^128, while 25 above is the square root of 2.
  for (int i = 26; i < 34; ++i) {
    EXPECT_EQ(fp_pow2_table[i].mant, 0x40000000);
    EXPECT_EQ(fp_pow2_table_neg[i].mant, 0x40000000);
    EXPECT_EQ(fp_pow2_table[i].exp, 1 << (i - 26));
    EXPECT_EQ(fp_pow2_table_neg[i].exp, -(1 << (i - 26)));
  }
}

TEST(WsqFixedPoint, Log2AndSums) {
  EXPECT_EQ(fp_log2_q24(FP_ONE), 0);
  EXPECT_EQ(fp_log2_q24(fp{0x40000000, 5}), 5 << 24);
  EXPECT_NEAR(fp_log2_q24(fp{0x60000000, 0}) / 16777216.0, std::log2(1.5), 1e-6);
  // The zero term carries the largest exponent, 9, and must not disturb the sum of the others,
  // 4.5.
  const fp terms[] = {{0x40000000, 0}, {0, 9}, {0x40000000, 2}, {-0x40000000, -1}};
  EXPECT_NEAR(toDouble(fp_sum(terms, 4)), 1.0 + 4.0 - 0.5, 1e-8);
  EXPECT_EQ(fp_sum(terms + 1, 1).mant, 0);
  uint64_t rem;
  int bits;
  // The root comes back with 16 fraction bits, as bits reports: 2.0 is 2 << 16.
  EXPECT_EQ(fxsqrt(4, 0, &bits, &rem), 2u << 16);
  EXPECT_EQ(bits, 16);
  EXPECT_EQ(rem, 0u);
}

// The tables and constants against exact values computed by the independent reference.
TEST(WsqFixedPoint, ConstantsAreExactValuesTruncated) {
  int status = 0;
  std::istringstream in(wsqtest::reference("tables", &status));
  ASSERT_EQ(status, 0);
  std::string kind;
  int checked = 0;
  while (in >> kind) {
    // This row has one decimal field where the others have three, so it must be read first or the
    // extraction below would lose step.
    if (kind == "ln2q31") {
      int64_t v;
      in >> v;
      EXPECT_EQ(FP_LN2.mant, v);
      ++checked;
      continue;
    }
    std::string key;
    std::string mant;
    int exp;
    in >> key >> mant >> exp;
    const uint32_t m = static_cast<uint32_t>(std::stoul(mant, nullptr, 16));
    fp ours{};
    if (kind == "pow2") ours = fp_pow2_table[std::stoi(key)];
    else if (kind == "pow2neg") ours = fp_pow2_table_neg[std::stoi(key)];
    else if (kind == "lofilt") ours = big_lofilt_fp[std::stoi(key)];
    else if (kind == "hifilt") ours = big_hifilt_fp[std::stoi(key)];
    else if (key == "1.01") ours = FP_1_01;
    else if (key == "1.2") ours = FP_1_2;
    else if (key == "0.1") ours = quantize_A[0];
    else if (key == "0.132") ours = quantize_A[1];
    else if (key == "0.108") ours = quantize_A[2];
    else if (key == "0.142") ours = quantize_A[3];
    else continue;
    EXPECT_EQ(static_cast<uint32_t>(ours.mant), m) << kind << " " << key;
    EXPECT_EQ(ours.exp, exp) << kind << " " << key;
    ++checked;
  }
  // Two power tables of 34 entries, six named constants, 16 filter taps and ln 2 make 91. Without
  // this count an empty or shortened listing would pass.
  EXPECT_EQ(checked, 68 + 6 + 16 + 1);
}

}  // namespace READER_UNITY_ID
