// The fixed-point 32 x 32 real transform against FFTW's double-precision 2-D transform.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "engine/matcher/FixedFFT.h"

namespace {

struct Tile {
  int32_t a[32][32];
  int32_t* rows[32];
  Tile() {
    for (int i = 0; i < 32; ++i) rows[i] = a[i];
  }
};

TEST(FixedFFTTest, TablesAreMadeOnceWithTheGivenValues) {
  FixedFFTWork w;
  Tile t;
  for (auto& row : t.a) {
    for (int32_t& v : row) v = 7;
  }
  rdft2d_(1, t.rows, w.t, w.ip, w.w);
  const int32_t ip[4] = {16, 8, 0, 16};  // makect_ sets ip[1] after makewt_
  for (int i = 0; i < 4; ++i) EXPECT_EQ(w.ip[i], ip[i]) << i;
  const int32_t wt[12] = {1024, 724, 522, 616, 946, 392, 392, -945, 1024, 724, 946, 392};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(w.w[i], wt[i]) << i;
  const int32_t ct[8] = {724, 502, 473, 426, 362, 284, 196, 100};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(w.w[16 + i], ct[i]) << i;
  w.w[0] = 999;
  w.w[16] = 998;
  rdft2d_(-1, t.rows, w.t, w.ip, w.w);
  EXPECT_EQ(w.w[0], 999);
  EXPECT_EQ(w.w[16], 998);

  int32_t ip2[4] = {0, 0, 0, 0}, w2[24] = {};
  makewt_(3, ip2, w2);
  EXPECT_EQ(ip2[1], 1);
  makect_(8, ip2, w2 + 16);
  EXPECT_EQ(ip2[1], 8);
}

TEST(FixedFFTTest, RoundTripScalesBy512) {
  for (int value : {0, 1, 255, 510}) {
    FixedFFTWork w;
    Tile t;
    for (auto& row : t.a) {
      for (int32_t& v : row) v = value;
    }
    rdft2d_(1, t.rows, w.t, w.ip, w.w);
    EXPECT_EQ(t.a[0][0], 1024 * value);
    rdft2d_(-1, t.rows, w.t, w.ip, w.w);
    for (auto& row : t.a) {
      for (int32_t v : row) ASSERT_EQ(v, 512 * value);
    }
  }
  for (int pos : {0, 33, 511, 1023}) {
    FixedFFTWork w;
    Tile t = {};
    for (auto& row : t.a) {
      for (int32_t& v : row) v = 0;
    }
    t.a[pos / 32][pos % 32] = 510;
    rdft2d_(1, t.rows, w.t, w.ip, w.w);
    rdft2d_(-1, t.rows, w.t, w.ip, w.w);
    for (int i = 0; i < 1024; ++i) {
      const int want = i == pos ? 512 * 510 : 0;
      // One rounding per product: within 0.25 % of the pixel's 512-fold value.
      ASSERT_NEAR(t.a[i / 32][i % 32], want, 512 * 510 / 400) << pos << " " << i;
    }
  }
}

TEST(FixedFFTTest, ForwardAgreesWithFFTWInThePublishedLayout) {
  std::mt19937 rng(41);
  double* in = fftw_alloc_real(32 * 32);
  fftw_complex* out = fftw_alloc_complex(32 * 17);
  fftw_plan plan = fftw_plan_dft_r2c_2d(32, 32, in, out, FFTW_ESTIMATE);
  for (int trial = 0; trial < 20; ++trial) {
    FixedFFTWork w;
    Tile t;
    for (int i = 0; i < 32; ++i) {
      for (int j = 0; j < 32; ++j) {
        t.a[i][j] = 2 * static_cast<int32_t>(rng() % 256);
        in[i * 32 + j] = t.a[i][j];
      }
    }
    rdft2d_(1, t.rows, w.t, w.ip, w.w);
    fftw_execute(plan);
    // R[k1][k2] + i I[k1][k2] = sum a exp(+2 pi i (j1 k1 + j2 k2) / 32): FFTW's conjugate.
    auto R = [&](int k1, int k2) { return out[((k1 % 32 + 32) % 32) * 17 + k2][0]; };
    auto I = [&](int k1, int k2) { return -out[((k1 % 32 + 32) % 32) * 17 + k2][1]; };
    double worst = 0, largest = 0;
    auto check = [&](double got, double want) {
      worst = std::max(worst, std::fabs(got - want));
      largest = std::max(largest, std::fabs(want));
    };
    for (int k1 = 0; k1 < 32; ++k1) {
      for (int k2 = 1; k2 < 16; ++k2) {
        check(t.a[k1][2 * k2], R(k1, k2));
        check(t.a[k1][2 * k2 + 1], I(k1, k2));
      }
    }
    for (int k1 = 1; k1 < 16; ++k1) {
      check(t.a[k1][0], R(k1, 0));
      check(t.a[k1][1], I(k1, 0));
      check(t.a[32 - k1][1], R(k1, 16));
      check(t.a[32 - k1][0], -I(k1, 16));
    }
    check(t.a[0][0], R(0, 0));
    check(t.a[0][1], R(0, 16));
    check(t.a[16][0], R(16, 0));
    check(t.a[16][1], R(16, 16));
    EXPECT_LE(worst, 0.001 * largest) << trial;
  }
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
}

}  // namespace
