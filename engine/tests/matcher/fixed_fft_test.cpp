// The fixed-point 32 x 32 real transform against FFTW's double-precision 2-D transform.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <random>
#include <vector>

#include "engine/matcher/FixedFFT.h"

namespace READER_UNITY_ID {

namespace {

// The transform takes an array of row pointers, so rows[i] is set to point into this object's own
// a. A copied Tile would still point at the source's cells. The constructor leaves a unset, so
// each test fills it before transforming.
struct Tile {
  int32_t a[32][32];
  int32_t* rows[32];
  Tile() {
    for (int i = 0; i < 32; ++i) rows[i] = a[i];
  }
};

// The first call finds the work area without tables and builds them. The values that follow are
// then overwritten with 999 and 998, and a second call must leave those in place, which shows that
// it reuses the tables and does not rebuild them.
TEST(FixedFFTTest, TablesAreMadeOnceWithTheGivenValues) {
  FixedFFTWork w;
  Tile t;
  for (auto& row : t.a) {
    for (int32_t& v : row) v = 7;
  }
  rdft2d_(1, t.rows, w.t, w.ip, w.w);
  const int32_t ip[4] = {16, 8, 0, 16};  // makect_ sets ip[1] after makewt_
  for (int i = 0; i < 4; ++i) EXPECT_EQ(w.ip[i], ip[i]) << i;
  // Fixed point with 1024 standing for 1.0: 724 is cos 45 degrees, 946 and 392 are cos and sin of
  // 22.5 degrees.
  const int32_t wt[12] = {1024, 724, 522, 616, 946, 392, 392, -945, 1024, 724, 946, 392};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(w.w[i], wt[i]) << i;
  // The cosine table starts right after the 16 twiddle words. Its first entry is 1024 cos(pi / 4)
  // = 724, and entry i from 1 on is 512 cos(i pi / 16), so entry 4 is 362.
  const int32_t ct[8] = {724, 502, 473, 426, 362, 284, 196, 100};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(w.w[16 + i], ct[i]) << i;
  w.w[0] = 999;
  w.w[16] = 998;
  rdft2d_(-1, t.rows, w.t, w.ip, w.w);
  EXPECT_EQ(w.w[0], 999);
  EXPECT_EQ(w.w[16], 998);

  // makewt_ writes 1 into ip[1] and makect_ then replaces it with its own length. Called the other
  // way round, the cosine table's length would be lost.
  int32_t ip2[4] = {0, 0, 0, 0}, w2[24] = {};
  makewt_(3, ip2, w2);
  EXPECT_EQ(ip2[1], 1);
  makect_(8, ip2, w2 + 16);
  EXPECT_EQ(ip2[1], 8);
}

// Forward and inverse together multiply by 32 * 32 / 2 = 512, so a caller has to divide that out.
// A flat tile has all its energy in the constant term, which keeps the arithmetic exact and allows
// an equality check.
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
  // Single bright pixels at the first cell, at row 1 column 1, at row 15 column 31 and at the last
  // cell. They spread over the whole spectrum, so here rounding does show.
  for (int pos : {0, 33, 511, 1023}) {
    FixedFFTWork w;
    Tile t = {};
    // The braces above run Tile's own constructor, which does not clear a, so the zeros have to be
    // written here.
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
  // The plan is made before the input is filled. FFTW_ESTIMATE leaves the arrays untouched while
  // planning, and every trial then refills in and runs the same plan.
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
    // FFTW uses the exponent with the minus sign, hence the negated imaginary part. The row index
    // is wrapped into 0..31, and a row has just 17 bins because the input is real.
    auto I = [&](int k1, int k2) { return -out[((k1 % 32 + 32) % 32) * 17 + k2][1]; };
    double worst = 0, largest = 0;
    auto check = [&](double got, double want) {
      worst = std::max(worst, std::fabs(got - want));
      largest = std::max(largest, std::fabs(want));
    };
    // Bins 1 to 15 of each row are stored as plain real and imaginary pairs in columns 2 to 31.
    for (int k1 = 0; k1 < 32; ++k1) {
      for (int k2 = 1; k2 < 16; ++k2) {
        check(t.a[k1][2 * k2], R(k1, k2));
        check(t.a[k1][2 * k2 + 1], I(k1, k2));
      }
    }
    // Columns 0 and 1 are shared by bins k2 = 0 and k2 = 16. For real input each of these is
    // conjugate symmetric in k1, so half the rows suffice: rows 1 to 15 hold k2 = 0, rows 17 to 31
    // hold k2 = 16 with the imaginary part first. For k1 = 1 that second pair lies in row 31.
    for (int k1 = 1; k1 < 16; ++k1) {
      check(t.a[k1][0], R(k1, 0));
      check(t.a[k1][1], I(k1, 0));
      check(t.a[32 - k1][1], R(k1, 16));
      check(t.a[32 - k1][0], -I(k1, 16));
    }
    // These four bins are their own conjugates and therefore real, so they fit the four cells left
    // over. With them all 1024 cells have been compared.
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

using Complex = std::complex<double>;

// sum x[j] exp(sign 2 pi i j k / N) in double precision.
std::vector<Complex> Dft(const std::vector<Complex>& x, int sign) {
  const size_t n = x.size();
  std::vector<Complex> out(n);
  // Reducing j * k modulo n before the conversion keeps the angle within one turn, so it loses no
  // precision for large products.
  for (size_t k = 0; k < n; ++k)
    for (size_t j = 0; j < n; ++j) out[k] += x[j] * std::polar(1.0, sign * 2 * M_PI * double(j * k % n) / double(n));
  return out;
}

// Reads consecutive integers as real and imaginary parts, so n integers give n / 2 points.
std::vector<Complex> Points(const std::vector<int32_t>& a) {
  std::vector<Complex> x;
  for (size_t i = 0; i + 1 < a.size(); i += 2) x.emplace_back(a[i], a[i + 1]);
  return x;
}

// Worst difference against the double-precision values, as a share of the largest.
double Worst(const std::vector<int32_t>& got, const std::vector<Complex>& want) {
  // Starting largest at 1 keeps the division defined when every expected value is zero.
  double worst = 0, largest = 1;
  for (size_t k = 0; k < want.size(); ++k) {
    worst = std::max(worst, std::abs(Complex(got[2 * k], got[2 * k + 1]) - want[k]));
    largest = std::max(largest, std::abs(want[k]));
  }
  return worst / largest;
}

// Here n counts integers, so the lengths run from 2 to 32 complex points. One set of tables serves
// them all. The expected values are computed first because the transform overwrites its input.
TEST(FixedFFTTest, ComplexTransformsOfEveryLengthBothWays) {
  std::mt19937 rng(7);
  FixedFFTWork work;
  makewt_(16, work.ip, work.w);
  makect_(8, work.ip, work.w + work.ip[0]);
  for (int n : {4, 8, 16, 32, 64}) {
    for (int sign : {1, -1}) {
      std::vector<int32_t> a(n);
      for (int32_t& v : a) v = static_cast<int32_t>(rng() % 1021) - 510;
      const std::vector<Complex> want = Dft(Points(a), sign);
      if (sign > 0)
        cftfsub_(n, a.data(), work.ip + 2, work.ip[0], work.w);
      else
        cftbsub_(n, a.data(), work.ip + 2, work.ip[0], work.w);
      EXPECT_LT(Worst(a, want), 0.003) << n << " " << sign;
    }
  }
}

// The middle stages of the longer transforms, against the same stage in double precision: the
// first two blocks the sums over the four quarters, the last two twiddled; cftmdl2_ works on
// the data twisted by exp(i pi j / N) and leaves its fourth block twisted for the next stage.
TEST(FixedFFTTest, MiddleStagesOfLongerTransforms) {
  // 64 integers are 32 points, taken in quarters of 8.
  const int n = 64, N = 32, q = N / 4;
  std::mt19937 rng(9);
  for (bool twisted : {false, true}) {
    std::vector<int32_t> w(40, 0);
    w[0] = 1024;
    w[1] = 724;
    const double step = twisted ? M_PI / N : 2 * M_PI / N;
    // Each group of four holds cos and sin of the angle, then cos and negated sin of three times
    // the angle. The twisted stage steps by half the angle. Index 9 fills words 36 to 39, the end
    // of the table.
    for (int i = 1; i < 10; ++i) {
      w[4 * i] = static_cast<int32_t>(std::lround(1024 * std::cos(step * i)));
      w[4 * i + 1] = static_cast<int32_t>(std::lround(1024 * std::sin(step * i)));
      w[4 * i + 2] = static_cast<int32_t>(std::lround(1024 * std::cos(3 * step * i)));
      w[4 * i + 3] = static_cast<int32_t>(std::lround(-1024 * std::sin(3 * step * i)));
    }
    std::vector<int32_t> a(n);
    for (int32_t& v : a) v = static_cast<int32_t>(rng() % 1021) - 510;
    std::vector<Complex> c = Points(a);
    if (twisted)
      for (int j = 0; j < N; ++j) c[j] *= std::polar(1.0, M_PI * j / N);
    std::vector<Complex> want(N);
    const int order[4] = {0, 2, 1, 3};  // block b holds the outputs 4 l + order[b]
    for (int b = 0; b < 4; ++b) {
      const int r = order[b];
      for (int p = 0; p < q; ++p) {
        Complex v;
        for (int s = 0; s < 4; ++s) v += c[p + q * s] * std::pow(Complex(0, 1), s * r);
        if (r == 1 || r == 3) v *= std::polar(1.0, 2 * M_PI * r * p / N);
        // With the factor from the line above, 6 pi p / N - 4 pi p / N leaves 2 pi p / N, the same
        // turn as block r = 1 gets.
        if (twisted && r == 3) v *= std::polar(1.0, -4 * M_PI * p / N);
        want[b * q + p] = v;
      }
    }
    if (twisted)
      cftmdl2_(n, a.data(), w.data());
    else
      cftmdl1_(n, a.data(), w.data());
    EXPECT_LT(Worst(a, want), 0.002) << twisted;
  }
}

// Point k of count points from point reverse(k), or from reverse(-k mod count) with neg; conj
// negates the imaginary parts: the permutations as the package defines them.
void ReferencePermute(int count, int32_t* a, bool conj, bool neg) {
  // count must be a power of two. With count = 8, point 1 (001) is taken from point 4 (100); with
  // neg it becomes 7 (111) and is taken from 7, while point 0 stays in place.
  int bits = 0;
  while ((1 << bits) < count) ++bits;
  std::vector<int32_t> tmp(2 * count);
  for (int k = 0; k < count; ++k) {
    const int s = neg ? (count - k) % count : k;
    int r = 0;
    for (int b = 0; b < bits; ++b) r |= ((s >> b) & 1) << (bits - 1 - b);
    tmp[2 * k] = a[2 * r];
    tmp[2 * k + 1] = conj ? -a[2 * r + 1] : a[2 * r + 1];
  }
  std::copy(tmp.begin(), tmp.end(), a);
}

TEST(FixedFFTTest, BitReversalsMoveEveryPointAsDefined) {
  std::mt19937 rng(3);
  // n counts integers, twice the number of points. The lambdas capture nothing, so they convert to
  // the same plain function pointer as the fixed-size routines.
  struct Case {
    int n;
    bool conj, neg;
    void (*run)(int32_t*);
  };
  const Case cases[] = {
      {16, false, false, bitrv208_},
      {16, false, true, bitrv208neg_},
      {32, false, false, bitrv216_},
      {32, false, true, bitrv216neg_},
      {8, false, false, [](int32_t* a) { bitrv2_(8, nullptr, a); }},
      {16, false, false, [](int32_t* a) { bitrv2_(16, nullptr, a); }},
      {64, false, false, [](int32_t* a) { bitrv2_(64, nullptr, a); }},
      {64, true, false, [](int32_t* a) { bitrv2conj_(64, nullptr, a); }},
      {128, false, false, [](int32_t* a) { bitrv2_(128, nullptr, a); }},
      {128, true, false, [](int32_t* a) { bitrv2conj_(128, nullptr, a); }},
      {256, false, false, [](int32_t* a) { bitrv2_(256, nullptr, a); }},
      {256, true, false, [](int32_t* a) { bitrv2conj_(256, nullptr, a); }},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> a(c.n);
    // The shift keeps values within 28 bits, so negating one for the conjugate cases cannot
    // overflow.
    for (int32_t& v : a) v = static_cast<int32_t>(rng()) >> 4;
    std::vector<int32_t> want = a;
    ReferencePermute(c.n / 2, want.data(), c.conj, c.neg);
    c.run(a.data());
    EXPECT_EQ(a, want) << c.n << " " << c.conj << " " << c.neg;
  }
}

// The package's 2-D transform put together from its stages and the permutations above: rows by
// the 16-point transform, its bit reversal and the real-data step; columns four pairs at a
// time through t by the 32-point stages and their bit reversal.
void ReferenceRdft2d(int sign, int32_t (&a)[32][32], FixedFFTWork& work) {
  int32_t* rows[32];
  for (int i = 0; i < 32; ++i) rows[i] = a[i];
  const int32_t* w = work.w;
  // Only reads the table lengths, so makewt_ and makect_ must have filled work beforehand.
  const int nw = work.ip[0], nc = work.ip[1];
  auto row = [&](int32_t* r) {
    if (sign >= 0) {
      cftf161_(r, &w[nw - 8]);
      ReferencePermute(16, r, false, false);
      rftfsub_(32, r, nc, w + nw);
      const int32_t xi = r[0] - r[1];
      r[0] += r[1];
      r[1] = xi;
    } else {
      // Undoes the forward sum and difference: from 8 and 2 it recovers 3, then 8 - 3 = 5. The two
      // always share parity when they come from such a pair, so the shift loses nothing.
      r[1] = (r[0] - r[1]) >> 1;
      r[0] -= r[1];
      rftbsub_(32, r, nc, w + nw);
      cftf161_(r, &w[nw - 8]);
      // The same forward kernel serves the inverse. Reading bin -k in place of bin k flips the
      // sign of the exponent.
      ReferencePermute(16, r, false, true);
    }
  };
  auto columns = [&]() {
    int32_t t[256];
    // Eight integers are four complex columns, and each gets its own 64 integers of t.
    for (int j = 0; j < 32; j += 8) {
      for (int i = 0; i < 32; ++i)
        for (int q = 0; q < 4; ++q) {
          t[64 * q + 2 * i] = a[i][j + 2 * q];
          t[64 * q + 2 * i + 1] = a[i][j + 2 * q + 1];
        }
      for (int q = 0; q < 4; ++q) {
        int32_t* c = t + 64 * q;
        // The direction enters in the first stage and in the conjugating permutation; the stages
        // between are shared.
        if (sign >= 0) {
          cftf1st_(64, c, &w[nw - 16]);
        } else {
          cftb1st_(64, c, &w[nw - 16]);
        }
        cftfx41_(64, c, nw, w);
        ReferencePermute(32, c, sign < 0, false);
      }
      for (int i = 0; i < 32; ++i)
        for (int q = 0; q < 4; ++q) {
          a[i][j + 2 * q] = t[64 * q + 2 * i];
          a[i][j + 2 * q + 1] = t[64 * q + 2 * i + 1];
        }
    }
  };
  // The inverse takes the three steps in reverse order.
  if (sign < 0) {
    rdft2d_sub_(32, 32, sign, rows);
    columns();
    for (int32_t* r : rows) row(r);
  } else {
    for (int32_t* r : rows) row(r);
    columns();
    rdft2d_sub_(32, 32, sign, rows);
  }
}

// Bit for bit, both ways: pixel tiles (twice the pixel, as the prefilter feeds them), their
// spectra, a saturated and a signed extreme tile.
TEST(FixedFFTTest, TileTransformsEqualTheStageByStageComposition) {
  std::mt19937 rng(11);
  FixedFFTWork work;
  makewt_(16, work.ip, work.w);
  makect_(8, work.ip, work.w + work.ip[0]);
  for (int trial = 0; trial < 24; ++trial) {
    Tile t;
    for (auto& r : t.a) {
      for (int32_t& v : r) {
        if (trial == 0) {
          v = 510;
        } else if (trial == 1) {
          v = (rng() & 1) ? 510 : 0;
        } else if (trial == 2) {
          v = (rng() & 1) ? 1020 : -1020;
        } else {
          v = 2 * static_cast<int32_t>(rng() % 256);
        }
      }
    }
    // The transform works in place, so the inverse pass starts from the spectrum the forward pass
    // left. The copy for the reference is taken before each call, so both start from the same
    // integers.
    for (int sign : {1, -1}) {
      int32_t want[32][32];
      std::copy(&t.a[0][0], &t.a[0][0] + 1024, &want[0][0]);
      ReferenceRdft2d(sign, want, work);
      rdft2d_(sign, t.rows, work.t, work.ip, work.w);
      for (int i = 0; i < 1024; ++i) {
        ASSERT_EQ(t.a[i / 32][i % 32], want[i / 32][i % 32]) << trial << " " << sign << " " << i;
      }
    }
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
