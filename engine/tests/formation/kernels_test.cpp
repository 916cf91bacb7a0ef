// The line kernels against their integer formulas, written out here independently, and
// the values the published filters fix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/formation/KALQBKernels.h"

namespace READER_UNITY_ID {

using namespace kalqb;

// Mirrors an index back into the line with the edge sample repeated: -1 gives 0, -2 gives 1, n
// gives n - 1. It loops because one reflection can overshoot a line shorter than the filter: for n
// = 1, i = -2 becomes 1 and then 0. n must be at least 1, since an empty line has no index to land
// on.
int Ext(int i, int n) {
  while (i < 0 || i >= n) i = i < 0 ? -1 - i : 2 * n - 1 - i;
  return i;
}

// R_s of the exact sum.
int64_t R(int64_t sum, int s) { return s == 0 ? sum : (sum + (int64_t(1) << (s - 1))) >> s; }

// A stored 16-bit value: saturated where it does not fit.
short Sat(int64_t v) { return static_cast<short>(std::min<int64_t>(32767, std::max<int64_t>(-32768, v))); }

// Both bounds are inclusive. A seed repeats its line within one standard library, but the
// distribution's mapping may differ between libraries, so expectations are computed from the line
// and not written down as numbers.
std::vector<short> RandomLine(int n, int lo, int hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<short> v(n);
  for (auto& x : v) x = static_cast<short>(d(rng));
  return v;
}

// The decimating formula, exact outputs.
std::vector<int64_t> Decimate(const std::vector<short>& x, int pair, int s) {
  const int n = static_cast<int>(x.size());
  // Outputs stay at 64 bits, so a caller can clip them with Cut or, as the fused q2c test does,
  // combine them before anything is clipped.
  std::vector<int64_t> y(n / 2);
  // Each step of four input samples gives two outputs, so n has to be a multiple of 4 for y to be
  // filled completely.
  for (int m = 0; m < n / 4; ++m) {
    int64_t a = 0, b = 0;
    for (int j = 0; j < 14; ++j) {
      // xe walks the even positions 4m - 12 to 4m + 14 and xo the odd ones 4m - 11 to 4m + 15. One
      // output of each pair comes from each set, with the taps running in opposite directions. The
      // low pair takes its first output from xe, the high pair from xo.
      const short xe = x[Ext(4 * m - 12 + 2 * j, n)], xo = x[Ext(4 * m - 11 + 2 * j, n)];
      if (pair == kPairLow) {
        a += pQshiftbG0b[j] * xe;
        b += pQshiftbG0b[13 - j] * xo;
      } else {
        a += pQshiftbG1b[13 - j] * xo;
        b += pQshiftbG1b[j] * xe;
      }
    }
    y[2 * m] = R(a, s);
    y[2 * m + 1] = R(b, s);
  }
  return y;
}

// The interpolating formula for 14 taps.
std::vector<int64_t> InterpSums(const std::vector<short>& x, const short* g, int flag) {
  const int n = static_cast<int>(x.size());
  // The sums are left unrounded so that the sums of two lines can be added first and rounded once,
  // as colifilt2_trans is expected to do.
  std::vector<int64_t> y(2 * n, 0);
  for (int i = 0; i < n / 2; ++i) {
    // The flag swaps the starting positions of the two sample sets. With flag 0 and i = 0, a runs
    // over -6, -4, ..., 6 and b over -5, -3, ..., 7; with flag 1 the roles change places.
    const int a = flag ? 2 * i - 5 : 2 * i - 6, b = flag ? 2 * i - 6 : 2 * i - 5;
    for (int l = 0; l < 7; ++l) {
      // Outputs 4i and 4i + 2 read the same samples, one with the even taps and the other with the
      // odd taps; 4i + 1 and 4i + 3 do the same on the other set. Each output therefore sees only
      // seven of the 14 taps.
      y[4 * i] += g[12 - 2 * l] * x[Ext(a + 2 * l, n)];
      y[4 * i + 1] += g[2 * l + 1] * x[Ext(b + 2 * l, n)];
      y[4 * i + 2] += g[13 - 2 * l] * x[Ext(a + 2 * l, n)];
      y[4 * i + 3] += g[2 * l] * x[Ext(b + 2 * l, n)];
    }
  }
  return y;
}

// Reads back one column of a transposed output: elements 0, stride, 2 * stride and so on. The
// values between them are not looked at. The cast does not saturate, so wide values have to go
// through Cut instead.
template <class T>
std::vector<short> Strided(const std::vector<T>& buf, int count, int stride) {
  std::vector<short> v(count);
  for (int k = 0; k < count; ++k) v[k] = static_cast<short>(buf[static_cast<size_t>(k) * stride]);
  return v;
}

// Saturates after rounding, the order expected of the kernels' stored output.
template <class T>
std::vector<short> Cut(const std::vector<T>& v) {
  std::vector<short> out;
  for (const T& x : v) out.push_back(Sat(x));
  return out;
}

// Pins the tap values and their sums, because expected constants in later tests, such as 141 and
// 71, are worked out from these sums.
TEST(Kernels, TapTablesArePublishedQShiftBInQ15) {
  const double h[14] = {0.00325314, -0.00388321, 0.03466035, -0.0388728,  -0.11720389, 0.27529538, 0.75614564,
                        0.56881042, 0.01186609,  -0.1067118, 0.02382538, 0.01702522,  -0.00543948, -0.0045569};
  int sum0 = 0, sum1 = 0, even0 = 0, odd0 = 0, even1 = 0, odd1 = 0;
  for (int k = 0; k < 14; ++k) {
    EXPECT_EQ(pQshiftbG0b[k], std::lround(32768 * h[k])) << k;
    // The high-pass taps are the low-pass taps reversed with alternating signs: pQshiftbG1b[0] is
    // pQshiftbG0b[13] = -149, and pQshiftbG1b[1] is -pQshiftbG0b[12] = 178.
    EXPECT_EQ(pQshiftbG1b[k], (k % 2 ? -1 : 1) * pQshiftbG0b[13 - k]) << k;
    sum0 += pQshiftbG0b[k];
    sum1 += pQshiftbG1b[k];
    (k % 2 ? odd0 : even0) += pQshiftbG0b[k];
    (k % 2 ? odd1 : even1) += pQshiftbG1b[k];
  }
  // The sum is the filter's gain on a constant line in Q15, 46342 / 32768 or about the square root
  // of 2. The high-pass sum of 0 is what makes a constant line vanish.
  EXPECT_EQ(sum0, 46342);
  EXPECT_EQ(sum1, 0);
  // Even and odd taps sum to the same value, so interpolating a constant line, where each output
  // uses just one half of the taps, gives equal outputs without ripple.
  EXPECT_EQ(even0, 23171);
  EXPECT_EQ(odd0, 23171);
  EXPECT_EQ(even1, 23171);
  EXPECT_EQ(odd1, -23171);
  EXPECT_EQ(std::vector<short>(pLegallG0o, pLegallG0o + 3), (std::vector<short>{8192, 16384, 8192}));
  EXPECT_EQ(std::vector<short>(pLegallG1o, pLegallG1o + 5), (std::vector<short>{-4096, -8192, 24576, -8192, -4096}));
}

TEST(Kernels, EdgeIndexTables) {
  // The -1 fill is no valid index, so it shows which entries were written. For 14 taps each table
  // gets 20 entries, and the room beyond them must stay untouched.
  std::vector<short> left(21, -1), right(42, -1);
  ASSERT_EQ(iKAMakeSpecialIdx(14, left.data(), right.data()), 0);
  // The left table is seven mirrored positions, 6 down to 0, followed by 0 to 12. The right one is
  // the reverse arrangement, 1 to 13 and then 13 down to 7. In both, the edge sample appears
  // twice, the same extension that Ext gives.
  std::vector<short> wantLeft = {6, 5, 4, 3, 2, 1, 0};
  for (short v = 0; v <= 12; ++v) wantLeft.push_back(v);
  std::vector<short> wantRight;
  for (short v = 1; v <= 13; ++v) wantRight.push_back(v);
  for (short v = 13; v >= 7; --v) wantRight.push_back(v);
  ASSERT_EQ(wantLeft.size(), 20u);
  ASSERT_EQ(wantRight.size(), 20u);
  EXPECT_EQ(std::vector<short>(left.begin(), left.begin() + 20), wantLeft);
  EXPECT_EQ(std::vector<short>(right.begin(), right.begin() + 20), wantRight);
  EXPECT_EQ(left[20], -1);  // the rest of the caller's room stays as it was
  EXPECT_EQ(right[20], -1);
  // An odd or zero tap count is reported by a return value of -1.
  EXPECT_EQ(iKAMakeSpecialIdx(13, left.data(), right.data()), -1);
  EXPECT_EQ(iKAMakeSpecialIdx(0, left.data(), right.data()), -1);
}

TEST(Kernels, DecimatingImpulseAndConstants) {
  std::vector<short> impulse(24, 0), out(12, 0);
  // With shift 0 a unit impulse reads the taps out directly. For m = 0 the even set meets sample 0
  // at j = 6, giving tap 6 = 24777, and the odd set meets it through the mirrored index -1 at j =
  // 5, giving tap 13 - 5 = 8, or 389. For m = 1 the same steps give taps 4 and 10.
  impulse[0] = 1;
  coldfilt_b_trans(impulse.data(), 24, 1, out.data(), kPairLow, 0);
  EXPECT_EQ(std::vector<short>(out.begin(), out.begin() + 4), (std::vector<short>{24777, 389, -3841, 781}));
  for (int n : {24, 32, 100}) {
    // The fill of 9 differs from both expected results, 141 and 0, so an output left unwritten
    // fails the comparison.
    std::vector<short> line(n, 100), low(n / 2, 9), high(n / 2, 9);
    coldfilt_b_trans(line.data(), n, 1, low.data(), kPairLow, 15);
    coldfilt_b_trans(line.data(), n, 1, high.data(), kPairHigh, 12);
    EXPECT_EQ(low, std::vector<short>(n / 2, 141)) << n;  // R_15(46342 * 100)
    EXPECT_EQ(high, std::vector<short>(n / 2, 0)) << n;
  }
}

TEST(Kernels, DecimatingFormulaOnRandomLines) {
  struct Case {
    int n, pair, shift, stride;
  } cases[] = {{24, kPairLow, 15, 1}, {24, kPairHigh, 12, 3}, {28, kPairLow, 0, 2},
               {64, kPairHigh, 15, 1}, {100, kPairLow, 12, 5}, {100, kPairHigh, 0, 1}};
  // The shift picks the input range. Without a shift, inputs are held to -8..8 so that fewer sums
  // leave 16 bits, though a single 8 * 24777 still does; the expected values are therefore clipped
  // as well. The other shifts get the full 16-bit range.
  for (const Case& c : cases) {
    const std::vector<short> x = RandomLine(c.n, c.shift == 0 ? -8 : -32768, c.shift == 0 ? 8 : 32767, c.n + c.pair);
    std::vector<short> buf(static_cast<size_t>(c.n / 2) * c.stride, 0);
    coldfilt_b_trans(x.data(), c.n, c.stride, buf.data(), c.pair, c.shift);
    EXPECT_EQ(Strided(buf, c.n / 2, c.stride), Cut(Decimate(x, c.pair, c.shift))) << c.n << " " << c.pair;
    std::vector<short> flat(c.n / 2);
    // The form without a stride must give the same values packed together.
    coldfilt_b(x.data(), c.n, flat.data(), c.pair, c.shift);
    EXPECT_EQ(flat, Cut(Decimate(x, c.pair, c.shift)));
  }
  // The two-output form is the low pair at 15 and the high pair at the given shift.
  const std::vector<short> x = RandomLine(40, -3000, 3000, 7);
  std::vector<short> low(40), high(40);
  // The shift argument applies to the high output alone; the low one is fixed at 15.
  coldfilt_b_trans(x.data(), 40, 2, low.data(), high.data(), 12);
  EXPECT_EQ(Strided(low, 20, 2), Cut(Decimate(x, kPairLow, 15)));
  EXPECT_EQ(Strided(high, 20, 2), Cut(Decimate(x, kPairHigh, 12)));
}

TEST(Kernels, UnsupportedShapesWriteNothing) {
  const std::vector<short> x = RandomLine(64, -100, 100, 3);
  // No kernel call in this test may change the value 55 anywhere in the buffer. All calls share
  // one output buffer, so a stray write by any of them shows up in the comparisons below.
  const std::vector<short> fresh(256, 55);
  std::vector<short> out = fresh, scratch(64, 0);
  short left[21], right[42];
  // The index tables are valid for 14 taps, so in the 14-tap calls it is the line length that must
  // cause the refusal.
  iKAMakeSpecialIdx(14, left, right);
  // 20 is a multiple of 4 but shorter than the minimum of 24; 26 is long enough but not a multiple
  // of 4. Zero and negative lengths must also return without writing.
  for (int n : {20, 26, 0, -4}) coldfilt_b_trans(x.data(), n, 1, out.data(), kPairLow, 15);
  coldfilt_b_trans_q2c(x.data(), x.data(), 22, 4, kPairLow, 15, out.data(), out.data() + 1, out.data() + 2,
                       out.data() + 3);
  // Interpolation needs an even length of at least 12: 10 is too short and 13 is odd.
  for (int n : {10, 13, 0}) colifilt_trans(x.data(), n, 1, pQshiftbG0b, 14, left, right, out.data(), scratch.data(), 0);
  // A tap count whose half is even.
  colifilt_trans(x.data(), 16, 1, pQshiftbG0b, 12, left, right, out.data(), scratch.data(), 0);
  colifilt2_trans(x.data(), x.data(), 16, 1, pQshiftbG0b, pQshiftbG1b, 8, left, right, out.data(), scratch.data());
  colifilt2_trans(x.data(), x.data(), 10, 1, pQshiftbG0b, pQshiftbG1b, 14, left, right, out.data(), scratch.data());
  // colfilter_trans centres its window on a sample and so takes only odd tap counts; 4 is refused.
  colfilter_trans(x.data(), 16, 1, pLegallG0o, 4, out.data(), scratch.data());
  std::vector<uint8_t> bytes(16, 9);
  colfilterU8_LLP(bytes.data(), 6, 12, out.data());
  colfilterU8_LLP(bytes.data(), 0, 12, out.data());
  EXPECT_EQ(out, fresh);
  // The three outputs may share one buffer here only because sides of 8 are refused and nothing is
  // written.
  coldfilt_b_trans2D(x.data(), 8, 8, 8, out.data(), out.data(), out.data(), 12);
  EXPECT_EQ(out, fresh);
}

TEST(Kernels, FusedQ2cKeepsTheFilteredValuesAt32Bits) {
  const int n = 48, width = 8;
  // Line a matches the signs of the high pair around output 12 with values a horizontal
  // low-pass of a full-contrast plane reaches (about 4000 in Q3); its high-pass at shift 12
  // passes 16 bits there. Line b is a milder random line.
  std::vector<short> a(n, 0), b = RandomLine(n, -2000, 2000, 21);
  const short g1r[14] = {-107, -127, -1136, -1274, 3841, 9021, -24777, 18639, -389, -3497, -781, 558, 178, -149};
  // Positions 13 to 39 in steps of 2 are the odd samples that output 12 (m = 6) reads. With
  // matching signs every product is positive: 4000 * 64474, the sum of the tap magnitudes, rounded
  // at shift 12 gives 62963, nearly twice what 16 bits hold.
  for (int j = 0; j < 14; ++j) a[4 * 6 - 11 + 2 * j] = static_cast<short>(g1r[j] > 0 ? 4000 : -4000);
  for (int pair : {kPairLow, kPairHigh}) {
    const std::vector<int64_t> pa = Decimate(a, pair, 12), pb = Decimate(b, pair, 12);
    int64_t biggest = 0;
    for (size_t k = 0; k < pa.size(); ++k) biggest = std::max(biggest, std::max(std::abs(pa[k]), std::abs(pb[k])));
    // Makes sure the input really passes 16 bits; otherwise a kernel that clipped too early would
    // also pass this test.
    if (pair == kPairHigh) {
      EXPECT_GT(biggest, 32767);
    }
    std::vector<short> re1(n), im1(n), re2(n), im2(n);
    coldfilt_b_trans_q2c(a.data(), b.data(), n, width, pair, 12, re1.data(), im1.data(), re2.data(), im2.data());
    // 11585 / 32768 is about 1 / (2 * sqrt(2)). Clipping comes only after the sum and the scaling.
    // A value of 62963 alone scales to 22260, which fits, while clipping it to 32767 first would
    // give 11585.
    auto q = [](int64_t v) { return Sat((v * 11585 + 16384) >> 15); };
    for (int k = 0; k < n / 4; ++k) {
      // The first digit is the line, the second the output within the pair: p01 is the second
      // output of line a and p10 the first output of line b.
      const int64_t p00 = pa[2 * k], p01 = pa[2 * k + 1], p10 = pb[2 * k], p11 = pb[2 * k + 1];
      // Bands are row-major with width / 2 values per row; a pair of lines fills one column of
      // each band.
      const size_t at = static_cast<size_t>(k) * (width / 2);
      EXPECT_EQ(re1[at], q(p00 - p11)) << k;
      EXPECT_EQ(im1[at], q(p01 + p10)) << k;
      EXPECT_EQ(re2[at], q(p00 + p11)) << k;
      EXPECT_EQ(im2[at], q(p01 - p10)) << k;
    }
  }
}

TEST(Kernels, LegallAnalysisLowPass) {
  // The taps add up to 32768, so shift 12 in place of 15 leaves a gain of 8: results are in Q3,
  // and 255 becomes 2040.
  for (int c : {0, 1, 100, 255}) {
    std::vector<uint8_t> line(16, static_cast<uint8_t>(c));
    std::vector<short> out(16);
    colfilterU8_LLP(line.data(), 16, 12, out.data());
    EXPECT_EQ(out, std::vector<short>(16, static_cast<short>(8 * c)));
  }
  // Low byte only: 8 x 32 = 256 is stored as 0.
  std::vector<uint8_t> line(8, 32), bytes(8, 7);
  colfilterU8U8_LLP_trans(line.data(), 8, 1, 12, bytes.data());
  EXPECT_EQ(bytes, std::vector<uint8_t>(8, 0));
  // Random lines against the formula, 8-bit and 16-bit forms, transposed layouts.
  std::mt19937 rng(11);
  const int n = 20, lines = 3;
  std::vector<short> array(n * lines);
  std::vector<uint8_t> u8(n);
  for (auto& v : array) v = static_cast<short>(rng() % 4000) - 2000;
  for (auto& v : u8) v = static_cast<uint8_t>(rng());
  // The analysis low-pass has positive side taps, unlike pLegallG1o, whose side taps are -8192.
  const int k[5] = {-4096, 8192, 24576, 8192, -4096};
  // The callback supplies the samples, so one formula serves the 8-bit and 16-bit inputs. The
  // window is centred on i and mirrored at both ends.
  auto ref = [&](auto get, int i, int s) {
    int64_t sum = 0;
    for (int j = 0; j < 5; ++j) sum += k[j] * get(Ext(i - 2 + j, n));
    return Sat(R(sum, s));
  };
  std::vector<short> t(n * lines), u(n * 2);
  // The third argument means different things. Here it is both the number of lines to filter and
  // the output stride; in the 8-bit calls below it is the stride alone, as u8 holds a single line.
  colfilter_LLP_trans(array.data(), n, lines, 15, t.data());
  colfilterU8_LLP_trans(u8.data(), n, 2, 12, u.data());
  std::vector<uint8_t> b(n * 3);
  colfilterU8U8_LLP_trans(u8.data(), n, 3, 15, b.data());
  std::vector<short> plain(n);
  colfilter_LLP(array.data() + n, n, 13, plain.data());
  for (int i = 0; i < n; ++i) {
    for (int r = 0; r < lines; ++r)
      EXPECT_EQ(t[i * lines + r], ref([&](int j) { return array[r * n + j]; }, i, 15));
    EXPECT_EQ(u[2 * i], ref([&](int j) { return u8[j]; }, i, 12));
    // The byte form keeps the low byte without clamping to 0..255, so a result of -3 is stored as
    // 253.
    EXPECT_EQ(b[3 * i], static_cast<uint8_t>(ref([&](int j) { return u8[j]; }, i, 15)));
    EXPECT_EQ(plain[i], ref([&](int j) { return array[n + j]; }, i, 13));
  }
  // The first output written out: indices -2 and -1 mirror to 1 and 0. Sample 0 collects 8192 +
  // 24576 = 32768, sample 1 collects -4096 + 8192 = 4096, and sample 2 keeps -4096.
  EXPECT_EQ(u[0], Sat(R(32768 * u8[0] + 4096 * u8[1] - 4096 * u8[2], 12)));
}

TEST(Kernels, WholeImageFormsUseZeroOutsideTheImage) {
  std::mt19937 rng(5);
  // These are the LeGall taps divided by 4096. They sum to 8, so the two-dimensional kernel sums
  // to 64 and shift 6 gives a gain of 1 away from the borders.
  const int k[5] = {-1, 2, 6, 2, -1};
  // Unlike the line forms, these must accept images smaller than the filter. At 1 x 1 only the
  // centre weight 36 counts, so a pixel of 255 gives (36 * 255 + 32) >> 6 = 143.
  for (auto size : {std::pair<int, int>{7, 6}, {3, 9}, {1, 1}, {40, 5}}) {
    const int w = size.first, h = size.second;
    std::vector<uint8_t> img(w * h);
    for (auto& v : img) v = static_cast<uint8_t>(rng());
    std::vector<short> a(w * h, 99), b(w * h, 99);
    colfilterU8_LLP_2D(img.data(), w, h, 6, a.data());
    colfilterU8_LLP_trans_2D(img.data(), w, h, 6, b.data());
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        int64_t sum = 0;
        for (int i = 0; i < 5; ++i)
          for (int j = 0; j < 5; ++j) {
            const int rr = r + i - 2, cc = c + j - 2;
            if (rr >= 0 && rr < h && cc >= 0 && cc < w) sum += k[i] * k[j] * img[rr * w + cc];
          }
        EXPECT_EQ(a[r * w + c], R(sum, 6)) << w << "x" << h << " " << r << "," << c;
        // The trans form is read with the same r * w + c index: its output is row-major too, not
        // transposed.
        EXPECT_EQ(b[r * w + c], R(sum, 6));
      }
  }
}

TEST(Kernels, InterpolatingConstantsAndFormula) {
  short left[21], right[42], scratch[28];
  iKAMakeSpecialIdx(14, left, right);
  std::vector<short> line(12, 100), out(24, 0);
  colifilt_trans(line.data(), 12, 1, pQshiftbG0b, 14, left, right, out.data(), scratch, 0);
  EXPECT_EQ(out, std::vector<short>(24, 71));  // R_15(23171 * 100)
  // On a constant line, outputs 4i and 4i + 3 use the even taps and the two between them the odd
  // taps, whose sum is negative for the high-pass. That gives the sign pattern +, -, -, +.
  const std::vector<int64_t> sums = InterpSums(line, pQshiftbG1b, 1);
  EXPECT_EQ(std::vector<int64_t>(sums.begin(), sums.begin() + 4),
            (std::vector<int64_t>{2317100, -2317100, -2317100, 2317100}));
  colifilt_trans(line.data(), 12, 1, pQshiftbG1b, 14, left, right, out.data(), scratch, 1);
  // The negative values round to -71 and not -70: (-2317100 + 16384) >> 15 is about -70.2, and the
  // shift rounds down.
  for (int i = 0; i < 24; i += 4)
    EXPECT_EQ(std::vector<short>(out.begin() + i, out.begin() + i + 4), (std::vector<short>{71, -71, -71, 71}));

  // 12 is the shortest length accepted. 14 and 30 are not multiples of 4, which interpolation
  // allows as long as the length is even.
  for (int n : {12, 14, 30}) {
    const std::vector<short> x1 = RandomLine(n, -30000, 30000, n), x2 = RandomLine(n, -30000, 30000, n + 1);
    for (int flag : {0, 1}) {
      std::vector<short> o(2 * n * 3);
      colifilt_trans(x1.data(), n, 3, pQshiftbG0b, 14, left, right, o.data(), scratch, flag);
      const std::vector<int64_t> s = InterpSums(x1, pQshiftbG0b, flag);
      for (int q = 0; q < 2 * n; ++q) EXPECT_EQ(o[q * 3], Sat(R(s[q], 15))) << n << " " << q;
    }
    std::vector<short> o(2 * n);
    // The two-source form has no flag argument: the first line is filtered as with flag 0, the
    // second as with flag 1.
    colifilt2_trans(x1.data(), x2.data(), n, 1, pQshiftbG0b, pQshiftbG1b, 14, left, right, o.data(), scratch);
    const std::vector<int64_t> s1 = InterpSums(x1, pQshiftbG0b, 0), s2 = InterpSums(x2, pQshiftbG1b, 1);
    // The two sums are added before the single rounding. Two sums of 16000 would each round to 0,
    // but together they give (32000 + 16384) >> 15 = 1. Clipping each part first could change the
    // result as well.
    for (int q = 0; q < 2 * n; ++q) EXPECT_EQ(o[q], Sat(R(s1[q] + s2[q], 15))) << n << " " << q;
  }
}

TEST(Kernels, OddLengthFilter) {
  const std::vector<short> x = RandomLine(17, -20000, 20000, 4);
  for (auto taps : {std::vector<short>(pLegallG0o, pLegallG0o + 3), std::vector<short>(pLegallG1o, pLegallG1o + 5)}) {
    // m2 taps lie on either side of the centre, so the output has as many samples as the input.
    // Odd line lengths such as 17 are allowed here.
    const int m = static_cast<int>(taps.size()), m2 = (m - 1) / 2;
    std::vector<short> o(17 * 2), scratch(64);
    colfilter_trans(x.data(), 17, 2, taps.data(), m, o.data(), scratch.data());
    for (int i = 0; i < 17; ++i) {
      int64_t sum = 0;
      for (int j = 0; j < m; ++j) sum += taps[j] * x[Ext(i - m2 + j, 17)];
      EXPECT_EQ(o[2 * i], Sat(R(sum, 15))) << i;
    }
  }
}

TEST(Kernels, DotProductsTakeEvenTermsAndRoundOnce) {
  // The 9999 and 7 at odd positions must not enter the sum; any product of them would change the
  // result.
  const short a[6] = {16384, 9999, 16384, 9999, 8192, 9999};
  const short b[6] = {3, 7, 5, 7, -2, 7};
  // (16384 * 3 + 16384 * 5 - 8192 * 2 + 16384) >> 15 = 4
  EXPECT_EQ(fracdotpX2by1_opt(a, b, 6), 4);
  // Length 5 still includes position 4, the last even one, so the result stays the same.
  EXPECT_EQ(fracdotpX2by1_opt(a, b, 5), 4);
  // Only the even entries of the index table are read, and they redirect b while a is taken in
  // order.
  const short idx[6] = {2, 0, 0, 0, 4, 0};
  // b[2], b[0], b[4]: 16384 * 5 + 16384 * 3 - 8192 * 2 -> 4
  EXPECT_EQ(fracdotpidxX2by1_opt(a, b, idx, 6), 4);
  // 2 * 114688 + 16384 shifted by 15 is 7. Rounding the two halves separately would give 4 + 4 =
  // 8.
  EXPECT_EQ(fracdotpX2by2_opt(a, b, a, b, 6), 7);  // twice the sum, one rounding
  EXPECT_EQ(fracdotpidxX2by2_opt(a, b, idx, a, b, idx, 6), 7);
  EXPECT_EQ(fracdotpX2by1_opt(a, b, 0), 0);
}

TEST(Kernels, QuadComplexConversionsAndTranspose) {
  const int cols = 6, rows = 4;
  const std::vector<short> arr = RandomLine(cols * rows, -20000, 20000, 8);
  std::vector<short> re1(6), im1(6), re2(6), im2(6);
  q2cri(arr.data(), cols, rows, re1.data(), im1.data(), re2.data(), im2.data());
  auto q = [](int64_t v) { return Sat((v * 11585 + 16384) >> 15); };
  for (int k = 0; k < rows / 2; ++k)
    for (int i = 0; i < cols / 2; ++i) {
      // Each 2 x 2 block gives one value per band. The first digit is the column and the second
      // the row, so p10 is the right-hand neighbour of p00 and p01 the value below it.
      const int p00 = arr[2 * k * cols + 2 * i], p10 = arr[2 * k * cols + 2 * i + 1];
      const int p01 = arr[(2 * k + 1) * cols + 2 * i], p11 = arr[(2 * k + 1) * cols + 2 * i + 1];
      const int at = k * 3 + i;
      EXPECT_EQ(re1[at], q(p00 - p11));
      EXPECT_EQ(im1[at], q(p01 + p10));
      EXPECT_EQ(re2[at], q(p00 + p11));
      EXPECT_EQ(im2[at], q(p01 - p10));
    }
  // c2q gives back every value halved (the two scales multiply to one half).
  std::vector<short> back(cols * rows);
  // 23170 / 32768 is about 1 / sqrt(2). re1 + re2 holds 2 * p00 scaled by 1 / (2 * sqrt(2)), and
  // the second scale makes that p00 / 2. Inputs within 20000 keep the bands clear of saturation,
  // which could not be undone.
  c2q(re1.data(), im1.data(), re2.data(), im2.data(), cols, rows, back.data(), 23170, 23170);
  // Both conversions round, so the halved values match only approximately; the exact arithmetic is
  // checked on the first block below.
  for (int i = 0; i < cols * rows; ++i) EXPECT_NEAR(back[i], arr[i] / 2.0, 1.01) << i;
  auto r15 = [](int64_t v) { return Sat((v + 16384) >> 15); };
  EXPECT_EQ(back[0], r15(int64_t(re1[0]) * 23170 + int64_t(re2[0]) * 23170));
  EXPECT_EQ(back[1], r15(int64_t(im1[0]) * 23170 - int64_t(im2[0]) * 23170));
  EXPECT_EQ(back[cols], r15(int64_t(im1[0]) * 23170 + int64_t(im2[0]) * 23170));
  EXPECT_EQ(back[cols + 1], r15(int64_t(re2[0]) * 23170 - int64_t(re1[0]) * 23170));

  std::vector<short> t(cols * rows);
  transposeint16(arr.data(), cols, rows, t.data());
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) EXPECT_EQ(t[c * rows + r], arr[r * cols + c]);
}


namespace {

// Line kernels as the reference for the whole-image forms: every line through the line
// kernel, written transposed, then read back row-major.
std::vector<short> Transpose(const std::vector<short>& a, int cols, int rows) {
  std::vector<short> t(a.size());
  // cols and rows describe the input. To turn a back, the caller swaps them, as in
  // Transpose(lines, h, w).
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) t[static_cast<size_t>(c) * rows + r] = a[static_cast<size_t>(r) * cols + c];
  return t;
}

// Values that reach both ends of 16 bits now and then, so that saturation is exercised.
std::vector<short> Plane(int cols, int rows, uint32_t seed, int spread) {
  std::vector<short> v = RandomLine(cols * rows, -spread, spread, seed);
  std::mt19937 rng(seed + 1);
  // Element 0 and then one element every 1 to 13 positions is set to an end of the 16-bit range.
  for (size_t i = 0; i < v.size(); i += 1 + rng() % 13) v[i] = rng() % 2 ? 32767 : -32768;
  return v;
}

}  // namespace

TEST(Kernels, ImageFormsEqualTheLineKernelsOverEveryLine) {
  struct Size {
    int w, h;
  };
  // Widths with and without a tail past the vector width; the smallest supported shapes.
  const Size sizes[] = {{24, 24}, {28, 32}, {44, 36}, {88, 68}, {176, 272}};
  for (const Size& z : sizes) {
    const int w = z.w, h = z.h;
    SCOPED_TRACE(testing::Message() << w << " x " << h);
    std::vector<uint8_t> image(static_cast<size_t>(w) * h);
    std::mt19937 rng(w * 7 + h);
    for (auto& p : image) p = static_cast<uint8_t>(rng());
    // Shift 0 has no rounding term, while at 40 the term is 2^39, which needs more than 32 bits.
    // The image forms must agree with the line kernels at both extremes.
    for (int shift : {0, 1, 3, 12, 15, 16, 20, 31, 40}) {
      SCOPED_TRACE(testing::Message() << "shift " << shift);
      // LeGall rows: line r of the image into column r of a transposed array.
      std::vector<short> lines(static_cast<size_t>(w) * h), rows(lines.size());
      for (int r = 0; r < h; ++r) colfilterU8_LLP_trans(image.data() + static_cast<size_t>(r) * w, w, h, shift, lines.data() + r);
      colfilterU8_LLP_rows(image.data(), w, h, shift, rows.data());
      EXPECT_EQ(rows, Transpose(lines, h, w));
      // LeGall columns of a 16-bit array.
      const std::vector<short> a = Plane(w, h, 17u + shift, 32768);
      std::vector<short> refCols(a.size()), cols(a.size());
      const std::vector<short> at = Transpose(a, w, h);  // w lines of h
      // Filtering the columns as lines of at writes them with stride w, so the result is already
      // row-major and needs no transposing back.
      colfilter_LLP_trans(at.data(), h, w, shift, refCols.data());
      colfilter_LLP_columns(a.data(), w, h, shift, cols.data());
      EXPECT_EQ(cols, refCols);
      // Both passes as level 1 runs them.
      std::vector<short> both(a.size()), work(a.size());
      // The shift belongs to the row pass only; the column pass always runs at 15, as the
      // reference below does.
      colfilterU8_LLP_rows_columns(image.data(), w, h, shift, both.data(), work.data());
      std::vector<short> refBoth(a.size());
      colfilter_LLP_trans(lines.data(), h, w, 15, refBoth.data());
      EXPECT_EQ(both, refBoth);
      // Decimating rows: both pairs.
      std::vector<short> lowT(static_cast<size_t>(w / 2) * h), highT(lowT.size()), low(lowT.size()), high(lowT.size());
      for (int r = 0; r < h; ++r) {
        coldfilt_b_trans(a.data() + static_cast<size_t>(r) * w, w, h, lowT.data() + r, kPairLow, 15);
        coldfilt_b_trans(a.data() + static_cast<size_t>(r) * w, w, h, highT.data() + r, kPairHigh, shift);
      }
      coldfilt_b_rows(a.data(), w, h, shift, low.data(), high.data());
      EXPECT_EQ(low, Transpose(lowT, h, w / 2));
      EXPECT_EQ(high, Transpose(highT, h, w / 2));
      // Decimating columns and the fused q2c, each pair.
      for (int pair : {kPairLow, kPairHigh}) {
        std::vector<short> refDown(static_cast<size_t>(w) * (h / 2)), down(refDown.size());
        for (int c = 0; c < w; ++c)
          coldfilt_b_trans(at.data() + static_cast<size_t>(c) * h, h, w, refDown.data() + c, pair, shift);
        coldfilt_b_columns(a.data(), w, h, pair, shift, down.data());
        EXPECT_EQ(down, refDown) << "pair " << pair;
        // Halving the width and quartering the height gives the size of one band, since q2c merges
        // the two outputs of each pair and the two neighbouring columns into complex values.
        const size_t band = static_cast<size_t>(w / 2) * (h / 4);
        // The two fills differ, so a position that neither form writes still fails the comparison.
        // The same holds for the other buffer pairs filled with unequal values.
        std::vector<short> ref(4 * band, 7), got(4 * band, 9);
        for (int i = 0; i < w / 2; ++i)
          coldfilt_b_trans_q2c(at.data() + static_cast<size_t>(2 * i) * h, at.data() + static_cast<size_t>(2 * i + 1) * h,
                               h, w, pair, shift, ref.data() + i, ref.data() + band + i, ref.data() + 2 * band + i,
                               ref.data() + 3 * band + i);
        coldfilt_b_columns_q2c(a.data(), w, h, pair, shift, got.data(), got.data() + band, got.data() + 2 * band,
                               got.data() + 3 * band);
        EXPECT_EQ(got, ref) << "pair " << pair;
      }
      // Both pairs in one walk, as the level runs them, against the one-pair forms.
      {
        const size_t band = static_cast<size_t>(w / 2) * (h / 4);
        // The first four bands hold the high pair and the last four the low pair.
        std::vector<short> refLow(static_cast<size_t>(w) * (h / 2)), refBands(8 * band, 7);
        coldfilt_b_columns(a.data(), w, h, kPairLow, 15, refLow.data());
        coldfilt_b_columns_q2c(a.data(), w, h, kPairHigh, shift, refBands.data(), refBands.data() + band,
                               refBands.data() + 2 * band, refBands.data() + 3 * band);
        std::vector<short> low(refLow.size(), 1), bands(8 * band, 9);
        // The low output has no shift argument and must match the one-pair form at 15; the shift
        // applies to the high pair's bands.
        coldfilt_b_columns_both(a.data(), w, h, low.data(), shift, bands.data(), bands.data() + band,
                                bands.data() + 2 * band, bands.data() + 3 * band);
        EXPECT_EQ(low, refLow);
        // Only the first four bands are compared, because the low pair's bands are filled further
        // down.
        EXPECT_EQ(std::vector<short>(bands.begin(), bands.begin() + 4 * band),
                  std::vector<short>(refBands.begin(), refBands.begin() + 4 * band));
        coldfilt_b_columns_q2c(a.data(), w, h, kPairLow, shift, refBands.data() + 4 * band, refBands.data() + 5 * band,
                               refBands.data() + 6 * band, refBands.data() + 7 * band);
        // The low pair's shift and bands come first in the argument list, then those of the high
        // pair, which are written again over the first four bands.
        coldfilt_b_columns_q2c_both(a.data(), w, h, shift, bands.data() + 4 * band, bands.data() + 5 * band,
                                    bands.data() + 6 * band, bands.data() + 7 * band, shift, bands.data(),
                                    bands.data() + band, bands.data() + 2 * band, bands.data() + 3 * band);
        EXPECT_EQ(bands, refBands);
      }
    }
  }
}

TEST(Kernels, InverseImageFormsEqualTheLineKernelsOverEveryLine) {
  short left[96], right[192], scratch[128];
  struct Taps {
    std::vector<short> a, b;
  };
  // The Q-shift pair; short sets whose half is 1 and 5; full-scale taps whose sums need 64 bits.
  const Taps sets[] = {
      {std::vector<short>(pQshiftbG0b, pQshiftbG0b + 14), std::vector<short>(pQshiftbG1b, pQshiftbG1b + 14)},
      {{16384, 16384}, {-16384, 16384}},
      {{107, -1274, 9021, 18639, -3497, 558, -149, 30000, -30000, 12}, {-5, 32000, -31000, 77, 9, -8, 20000, 1, 3, 4}},
      {{32767, -32768, 32767, -32768, 32767, -32768}, {-32768, -32768, 32767, 32767, -32768, 32767}},
  };
  // Sides with and without a tail past the vector width; the smallest supported.
  const int sizes[][2] = {{12, 12}, {14, 18}, {26, 44}, {34, 12}, {70, 88}, {176, 136}};
  for (const Taps& t : sets) {
    const int m = static_cast<int>(t.a.size());
    for (const auto& z : sizes) {
      const int w = z[0], h = z[1];
      SCOPED_TRACE(testing::Message() << m << " taps, " << w << " x " << h);
      // Different seeds make the two sources differ, so mixing them up in the two-source mode
      // changes the result.
      const std::vector<short> a = Plane(w, h, 3u * w + h, 32768), b = Plane(w, h, 5u * w + h, 32768);
      // Rows: each source alone with either flag, and the pair as the inverse runs it.
      for (int mode = 0; mode < 3; ++mode) {
        std::vector<short> ref(static_cast<size_t>(2 * w) * h, 1), got(ref.size(), 2);
        for (int r = 0; r < h; ++r) {
          const short* ra = a.data() + static_cast<size_t>(r) * w;
          const short* rb = b.data() + static_cast<size_t>(r) * w;
          short* o = ref.data() + static_cast<size_t>(r) * 2 * w;
          if (mode < 2)
            colifilt_trans(ra, w, 1, t.a.data(), m, left, right, o, scratch, mode);
          else
            colifilt2_trans(ra, rb, w, 1, t.a.data(), t.b.data(), m, left, right, o, scratch);
        }
        // Modes 0 and 1 run one source with that flag. Mode 2 adds b as the second source with
        // flag 1 while a keeps flag 0, which matches the fixed flags of colifilt2_trans.
        const short* second = mode == 2 ? b.data() : nullptr;
        // In two pieces, as the pool may split it.
        colifilt_rows(a.data(), t.a.data(), mode == 1, second, t.b.data(), 1, w, m, 0, h / 3, got.data());
        // Row ranges are half open and both calls receive the start of the whole output, so a
        // piece must find its own rows from the range.
        colifilt_rows(a.data(), t.a.data(), mode == 1, second, t.b.data(), 1, w, m, h / 3, h, got.data());
        EXPECT_EQ(got, ref) << "rows, mode " << mode;
      }
      // Columns: line c of the transposed arrays into column c of the output.
      const std::vector<short> at = Transpose(a, w, h), bt = Transpose(b, w, h);
      for (int mode = 0; mode < 3; ++mode) {
        std::vector<short> ref(static_cast<size_t>(w) * 2 * h, 1), got(ref.size(), 2);
        for (int c = 0; c < w; ++c) {
          const short* la = at.data() + static_cast<size_t>(c) * h;
          const short* lb = bt.data() + static_cast<size_t>(c) * h;
          if (mode < 2)
            colifilt_trans(la, h, w, t.a.data(), m, left, right, ref.data() + c, scratch, mode);
          else
            colifilt2_trans(la, lb, h, w, t.a.data(), t.b.data(), m, left, right, ref.data() + c, scratch);
        }
        const short* second = mode == 2 ? b.data() : nullptr;
        // The range counts output rows, of which there are 2h. Splitting at 5 cuts through a group
        // of four outputs, so a piece must be able to start and stop at any row.
        colifilt_columns(a.data(), t.a.data(), mode == 1, second, t.b.data(), 1, w, h, m, 0, 5, got.data());
        colifilt_columns(a.data(), t.a.data(), mode == 1, second, t.b.data(), 1, w, h, m, 5, 2 * h, got.data());
        EXPECT_EQ(got, ref) << "columns, mode " << mode;
      }
    }
  }
  // Odd-length filters: the level-1 synthesis pair and full-scale taps.
  const std::vector<short> odd[] = {std::vector<short>(pLegallG0o, pLegallG0o + 3),
                                    std::vector<short>(pLegallG1o, pLegallG1o + 5),
                                    {32767, -32768, 32767, -32768, 32767, -32768, 32767},
                                    {5}};
  // Sides of 1 and 2 are shorter than most of the filters, so an index can be mirrored several
  // times: for n = 1, -3 goes to 2, then -1, then 0.
  const int oddSizes[][2] = {{1, 1}, {2, 3}, {7, 5}, {16, 9}, {45, 31}, {176, 136}};
  for (const auto& taps : odd) {
    const int m = static_cast<int>(taps.size());
    for (const auto& z : oddSizes) {
      const int w = z[0], h = z[1];
      SCOPED_TRACE(testing::Message() << m << " taps, " << w << " x " << h);
      const std::vector<short> a = Plane(w, h, 7u * w + h, 32768);
      std::vector<short> ref(a.size(), 1), got(a.size(), 2);
      for (int r = 0; r < h; ++r)
        colfilter_trans(a.data() + static_cast<size_t>(r) * w, w, 1, taps.data(), m,
                        ref.data() + static_cast<size_t>(r) * w, scratch);
      // With h = 1 the first range is empty and must do nothing; the second then covers the only
      // row.
      colfilter_rows(a.data(), w, taps.data(), m, 0, h / 2, got.data());
      colfilter_rows(a.data(), w, taps.data(), m, h / 2, h, got.data());
      EXPECT_EQ(got, ref) << "rows";
      const std::vector<short> at = Transpose(a, w, h);
      for (int c = 0; c < w; ++c)
        colfilter_trans(at.data() + static_cast<size_t>(c) * h, h, w, taps.data(), m, ref.data() + c, scratch);
      // This filter does not change the size, so the range runs over h output rows, not 2h as for
      // colifilt_columns.
      colfilter_columns(a.data(), w, h, taps.data(), m, 0, h / 2, got.data());
      colfilter_columns(a.data(), w, h, taps.data(), m, h / 2, h, got.data());
      EXPECT_EQ(got, ref) << "columns";
    }
  }
}

TEST(Kernels, ImageFormsRefuseShapesTheLinesRefuse) {
  std::vector<short> a(64 * 64, 5), out(64 * 64, 3);
  // One comparison at the end covers every call, so each refused call must leave the whole buffer
  // as it was.
  const std::vector<short> untouched = out;
  coldfilt_b_rows(a.data(), 20, 8, 12, out.data(), out.data());     // rows shorter than 24
  coldfilt_b_columns(a.data(), 8, 22, kPairLow, 15, out.data());     // columns not a multiple of 4
  coldfilt_b_columns_q2c(a.data(), 7, 24, kPairLow, 15, out.data(), out.data(), out.data(), out.data());  // odd width
  // Columns of 6 are refused here, just as colfilterU8_LLP refuses a line of 6.
  colfilter_LLP_columns(a.data(), 8, 6, 15, out.data());
  // A null image is refused even though the sizes themselves are supported.
  colfilterU8_LLP_rows(nullptr, 8, 8, 12, out.data());
  colifilt_rows(a.data(), pQshiftbG0b, 0, nullptr, nullptr, 0, 10, 14, 0, 8, out.data());       // rows shorter than 12
  colifilt_rows(a.data(), pQshiftbG0b, 0, a.data(), nullptr, 1, 16, 14, 0, 8, out.data());      // second line, no taps
  colifilt_columns(a.data(), pQshiftbG0b, 0, nullptr, nullptr, 0, 16, 13, 14, 0, 8, out.data());  // odd columns
  colifilt_columns(a.data(), pQshiftbG0b, 0, nullptr, nullptr, 0, 16, 12, 12, 0, 8, out.data());  // half of 12 even
  colfilter_rows(a.data(), 16, pLegallG0o, 2, 0, 8, out.data());                                 // even tap count
  colfilter_columns(a.data(), 16, 8, pLegallG0o, 3, 0, 9, out.data());                            // past the last row
  EXPECT_EQ(out, untouched);
}

}  // namespace READER_UNITY_ID
