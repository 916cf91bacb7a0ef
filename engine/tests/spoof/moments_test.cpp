// Masked moments: every variant on values whose moments are known exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/spoof/SpoofMoments.h"

namespace READER_UNITY_ID {

namespace {

using Fn3 = void (*)(const int*, const unsigned char*, uint32_t, float*, uint32_t);

void ShortExt(const int* x, const unsigned char* m, uint32_t n, float* out, uint32_t q) {
  std::vector<short> s(x, x + n);
  Get3MomentsExtendedRange<short>(s.data(), m, n, out, q);
}
void ShortFull(const int* x, const unsigned char* m, uint32_t n, float* out, uint32_t q) {
  std::vector<short> s(x, x + n);
  Get3MomentsFullPrecision<short>(s.data(), m, n, out, q);
}
void ShortDispatch(const int* x, const unsigned char* m, uint32_t n, float* out, uint32_t q) {
  std::vector<short> s(x, x + n);
  Get3Moments<short>(s.data(), m, n, out, q);
}
void LH(const int* x, const unsigned char* m, uint32_t n, float* out, uint32_t q) {
  std::vector<unsigned int> lo(x, x + n), hi(n, 0);
  Get3MomentsLH(lo.data(), hi.data(), m, n, out, q);
}
void LH_M(const int* x, const unsigned char* m, uint32_t n, float* out, uint32_t q) {
  std::vector<unsigned int> lo(x, x + n), hi(n, 0);
  Get3MomentsLH_M(lo.data(), hi.data(), m, n, out, q);
}

struct Variant {
  const char* name;
  Fn3 fn;
  bool extended;  // pre-shifted sums: only for q >= 8
} kThree[] = {
    {"ExtendedRange<int>", &Get3MomentsExtendedRange<int>, true},
    {"ExtendedRange<short>", &ShortExt, true},
    {"FullPrecision<int>", &Get3MomentsFullPrecision<int>, false},
    {"FullPrecision<short>", &ShortFull, false},
    {"Get3Moments<short>", &ShortDispatch, false},
    {"double<int>", &Get3Moments_double<int>, false},
    {"LH", &LH, false},
    {"LH_M", &LH_M, false},
};

TEST(SpoofMoments, ThreeValuesAtQ8) {
  // Real 0, 1 and 2 among unselected values that must change nothing; 20 elements take
  // the lanes of the double variant too.
  std::vector<int> x(20, 30000);
  std::vector<unsigned char> m(20, 0);
  x[2] = 0, x[9] = 256, x[17] = 512;
  m[2] = m[9] = m[17] = 1;
  const float sd = static_cast<float>(std::sqrt(2.0 / 3.0));
  EXPECT_EQ(sd, 0.816496611f);
  for (const Variant& v : kThree) {
    float out[3] = {-1, -1, -1};
    v.fn(x.data(), m.data(), 20, out, 8);
    EXPECT_FLOAT_EQ(out[0], 1.0f) << v.name;
    EXPECT_FLOAT_EQ(out[1], sd) << v.name;
    EXPECT_NEAR(out[2], 0.0f, 1e-6f) << v.name;
  }
  float two[2];
  std::vector<short> s(x.begin(), x.end());
  Get2Moments<short>(s.data(), m.data(), 20, two, 8);
  EXPECT_EQ(two[0], 1.0f);
  EXPECT_FLOAT_EQ(two[1], sd);
  // Extended sums 5 and 9: a skewness of exactly 0 needs E3 = 9 = 3 E2 - 6.
  float e[3];
  Get3MomentsExtendedRange<int>(x.data(), m.data(), 20, e, 8);
  EXPECT_EQ(e[2], 0.0f);
}

TEST(SpoofMoments, ConstantAndEmpty) {
  std::vector<int> x(40, 7);
  std::vector<unsigned char> all(40, 1), none(40, 0);
  for (const Variant& v : kThree) {
    if (v.extended) continue;
    float out[3];
    v.fn(x.data(), all.data(), 40, out, 0);
    EXPECT_EQ(out[0], 7.0f) << v.name;
    EXPECT_EQ(out[1], 0.0f) << v.name;
    EXPECT_TRUE(std::isnan(out[2])) << v.name;
  }
  float two[2];
  Get2Moments<int>(x.data(), all.data(), 40, two, 0);
  EXPECT_EQ(two[0], 7.0f);
  EXPECT_EQ(two[1], 0.0f);
  for (const Variant& v : kThree) {
    float out[3];
    v.fn(x.data(), none.data(), 40, out, 9);
    for (float f : out) EXPECT_TRUE(std::isnan(f)) << v.name;
    v.fn(x.data(), none.data(), 0, out, 9);
    EXPECT_TRUE(std::isnan(out[0])) << v.name;
  }
  Get2Moments<int>(x.data(), none.data(), 40, two, 0);
  EXPECT_TRUE(std::isnan(two[0]) && std::isnan(two[1]));
}

TEST(SpoofMoments, DispatchAt19And20) {
  // The same real values 0.25, 0.5, 1, 1.5 at q 19 and q 20: a route each, equal means.
  const double real[4] = {0.25, 0.5, 1.0, 1.5};
  std::vector<short> a(4), b(4);
  for (int i = 0; i < 4; ++i) {
    a[i] = static_cast<short>(real[i] * (1 << 13));
    b[i] = static_cast<short>(real[i] * (1 << 14));
  }
  std::vector<unsigned char> m(4, 1);
  float r19[3], r20[3], full[3], ext[3];
  Get3Moments<short>(a.data(), m.data(), 4, r19, 19);
  Get3MomentsFullPrecision<short>(a.data(), m.data(), 4, full, 19);
  Get3Moments<short>(b.data(), m.data(), 4, r20, 20);
  Get3MomentsExtendedRange<short>(b.data(), m.data(), 4, ext, 20);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(r19[k], full[k]);
    EXPECT_EQ(r20[k], ext[k]);
  }
  EXPECT_EQ(r19[0], r20[0]);
  // At q 20 the squares of 16-bit values lose all but two bits to the pre-shift: the
  // deviation is the truncated one, not the full-precision one.
  float exact20[3];
  Get3MomentsFullPrecision<short>(b.data(), m.data(), 4, exact20, 20);
  EXPECT_FLOAT_EQ(exact20[1], r19[1]);
  EXPECT_LT(r20[1], r19[1]);
}

TEST(SpoofMoments, WrapsAndLargeUnsignedValues) {
  // Full-precision cubes of int values near 2^31 leave 64 bits: the sums wrap as integers
  // (no trap), as the models were trained with them.
  std::vector<int> x(8, 2147483647);
  std::vector<unsigned char> m(8, 1);
  float out[3];
  Get3MomentsFullPrecision<int>(x.data(), m.data(), 8, out, 0);
  EXPECT_FLOAT_EQ(out[0], 2147483647.0f);
  // LH values with a high word are large unsigned values, never negative.
  std::vector<unsigned int> lo = {0, 0}, hi = {1, 3};
  std::vector<unsigned char> m2(2, 1);
  float two[2];
  Get2MomentsLH(lo.data(), hi.data(), m2.data(), 2, two, 0);
  EXPECT_FLOAT_EQ(two[0], 2.0f * 4294967296.0f);
  Get2MomentsLH_M(lo.data(), hi.data(), m2.data(), 2, two, 32);  // 2^q is 1u << (32 & 31) = 1
  EXPECT_FLOAT_EQ(two[0], 2.0f * 4294967296.0f);
}

}  // namespace

}  // namespace READER_UNITY_ID
