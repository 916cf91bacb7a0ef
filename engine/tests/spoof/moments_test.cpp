// Masked moments: every variant on values whose moments are known exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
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

// The sums of Get2Moments as first written: one element-order loop, one rounding a step.
template <class T>
void ReferenceSums(const T* x, const unsigned char* m, uint32_t n, bool fused, double& S1, double& S2, int32_t& N) {
  S1 = 0.0;
  S2 = 0.0;
  N = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (m[i] == 0) continue;
    const double v = x[i];
    S1 += v;
    S2 = fused ? std::fma(v, v, S2) : S2 + v * v;
    ++N;
  }
}

bool SameFloat(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Values whose sums are exact in double, just at the edge, and far beyond it.
template <class T>
std::vector<T> Values(std::mt19937& rng, uint32_t n, int kind) {
  std::vector<T> x(n);
  for (T& v : x) {
    const int64_t r = static_cast<int64_t>(rng());
    switch (kind) {
      case 0: v = static_cast<T>(r % 65536 - 20000); break;
      case 1: v = static_cast<T>(r % 2 ? 94906265 / 8 : -94906265 / 8); break;  // bound / n^(1/2) for n = 64
      case 2: v = static_cast<T>(static_cast<int32_t>(r)); break;
      default: v = static_cast<T>(r % 5 == 0 ? INT32_MIN : r % 7);
    }
  }
  return x;
}

TEST(SpoofMoments, TwoMomentsMatchTheElementLoop) {
  std::mt19937 rng(8128);
  for (uint32_t n : {0u, 1u, 7u, 64u, 65u, 5000u, 9001u}) {
    for (int kind = 0; kind < 4; ++kind) {
      const std::vector<int> x = Values<int>(rng, n, kind);
      const std::vector<short> xs(x.begin(), x.end());
      std::vector<unsigned char> m(n);
      for (auto& b : m) b = rng() % 3 != 0 ? static_cast<unsigned char>(rng()) : 0;
      double S1, S2;
      int32_t N;
      float want[2], got[2];
      ReferenceSums(x.data(), m.data(), n, true, S1, S2, N);
      Finish2Moments(S1, S2, N, want, 12);
      Get2Moments<int>(x.data(), m.data(), n, got, 12);
      EXPECT_TRUE(SameFloat(want[0], got[0]) && SameFloat(want[1], got[1])) << n << " " << kind;
      ReferenceSums(xs.data(), m.data(), n, true, S1, S2, N);
      Finish2Moments(S1, S2, N, want, 12);
      Get2Moments<short>(xs.data(), m.data(), n, got, 12);
      EXPECT_TRUE(SameFloat(want[0], got[0]) && SameFloat(want[1], got[1])) << n << " " << kind;
    }
  }
}

TEST(SpoofMoments, EmptySelectionsKeepTheirNaNBits) {
  // The bits the features were recorded with: mean and deviation of nothing.
  const int x[2] = {5, 6};
  const short xs[2] = {5, 6};
  const unsigned int lo[2] = {5, 6}, hi[2] = {0, 0};
  const unsigned char none[2] = {0, 0};
  auto bits = [](float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
  };
  float out[2];
  Get2Moments<int>(x, none, 2, out, 12);
  EXPECT_EQ(bits(out[0]), 0xffc00000u);
  EXPECT_EQ(bits(out[1]), 0x7fc00000u);
  Get2Moments<short>(xs, none, 2, out, 12);
  EXPECT_EQ(bits(out[1]), 0x7fc00000u);
  Finish2Moments(0.0, 0.0, 0, out, 12);
  EXPECT_EQ(bits(out[1]), 0x7fc00000u);
  Get2MomentsLH(lo, hi, none, 2, out, 12);
  EXPECT_EQ(bits(out[0]), 0xffc00000u);
  EXPECT_EQ(bits(out[1]), 0xffc00000u);
  Get2MomentsLH_M(lo, hi, none, 2, out, 12);
  EXPECT_EQ(bits(out[1]), 0xffc00000u);
}

TEST(SpoofMoments, SideBySideSumsMatchOneLoopEach) {
  // Job counts around the groups of four and the batches of 64, masks shared and not.
  std::mt19937 rng(4099);
  const uint32_t n = 3001;
  std::vector<std::vector<int>> planes;
  std::vector<std::vector<unsigned char>> masks;
  for (int k = 0; k < 6; ++k) planes.push_back(Values<int>(rng, n, k % 4));
  for (int k = 0; k < 5; ++k) {
    std::vector<unsigned char> m(n, 0);
    const uint32_t a = rng() % n, b = a + rng() % (n - a);
    for (uint32_t i = a; i < b; ++i) m[i] = k % 2 == 0 || rng() % 4 != 0;  // whole runs and scattered ones
    masks.push_back(m);
  }
  masks[4].assign(n, 0);  // nothing selected
  for (unsigned J : {1u, 3u, 4u, 6u, 9u, 64u, 70u}) {
    for (bool fused : {true, false}) {
      std::vector<MomentSums> jobs(J);
      for (unsigned j = 0; j < J; ++j) {
        jobs[j].x = planes[(j * 7) % planes.size()].data();
        jobs[j].mask = masks[(j / 3) % masks.size()].data();
      }
      GetMaskedSums(jobs.data(), J, n, fused);
      for (unsigned j = 0; j < J; ++j) {
        double S1, S2;
        int32_t N;
        ReferenceSums(jobs[j].x, jobs[j].mask, n, fused, S1, S2, N);
        EXPECT_EQ(std::memcmp(&S1, &jobs[j].S1, sizeof S1), 0) << J << " " << j;
        EXPECT_EQ(std::memcmp(&S2, &jobs[j].S2, sizeof S2), 0) << J << " " << j;
        EXPECT_EQ(N, jobs[j].N) << J << " " << j;
      }
    }
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
