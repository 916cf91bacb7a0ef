// Values past 16 bits in the wavelet transform: every stored value saturates where it would
// otherwise wrap, and every value in range stays what the integer formulas give. A reference
// transform written out here keeps every value at 64 bits, either as it is (the transform in
// wider arithmetic) or cut to 16 bits by saturation wherever the kernels store one; the kernels
// must equal the second bit for bit, whatever the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/formation/KALQBDecompose.h"
#include "engine/formation/KALQBKernels.h"
#include "engine/formation/KALQBReconstruct.h"
#include "engine/tests/formation/formation_test_support.h"
#include "sim/multispectral/multispectral.h"

namespace READER_UNITY_ID {

using namespace formationtest;

using Wide = std::vector<int64_t>;

int Ext(int i, int n) {
  while (i < 0 || i >= n) i = i < 0 ? -1 - i : 2 * n - 1 - i;
  return i;
}

int64_t R(int64_t sum, int s) { return s == 0 ? sum : (sum + (int64_t(1) << (s - 1))) >> s; }

int64_t Sat(int64_t v) { return std::min<int64_t>(32767, std::max<int64_t>(-32768, v)); }

// The reference: `cut` saturates every value the kernels store in 16 bits.
struct Reference {
  bool cut;
  mutable int64_t largest = 0;  // largest magnitude any stored value had before the cut
  int64_t Store(int64_t v) const {
    largest = std::max(largest, v < 0 ? -v : v);
    return cut ? Sat(v) : v;
  }

  // Decimating pair: outputs 2m and 2m+1 of a line, not stored.
  void Pair(const int64_t* x, int n, int m, int pair, int s, int64_t& y0, int64_t& y1) const {
    const short* g0 = kalqb::pQshiftbG0b;
    const short* g1 = kalqb::pQshiftbG1b;
    int64_t a = 0, b = 0;
    for (int j = 0; j < 14; ++j) {
      const int64_t xe = x[Ext(4 * m - 12 + 2 * j, n)], xo = x[Ext(4 * m - 11 + 2 * j, n)];
      if (pair == kalqb::kPairLow) {
        a += g0[j] * xe;
        b += g0[13 - j] * xo;
      } else {
        a += g1[13 - j] * xo;
        b += g1[j] * xe;
      }
    }
    y0 = R(a, s);
    y1 = R(b, s);
  }
  int64_t Q2c(int64_t v) const { return Store((v * 11585 + 16384) >> 15); }

  // LeGall analysis low-pass of lines, written transposed (out[i * lines + r]).
  Wide Legall(const Wide& in, int n, int lines, int s) const {
    static const int k[5] = {-4096, 8192, 24576, 8192, -4096};
    Wide out(in.size());
    for (int r = 0; r < lines; ++r)
      for (int i = 0; i < n; ++i) {
        int64_t sum = 0;
        for (int j = 0; j < 5; ++j) sum += k[j] * in[size_t(r) * n + Ext(i - 2 + j, n)];
        out[size_t(i) * lines + r] = Store(R(sum, s));
      }
    return out;
  }

  // One Q-shift level of a w x h low-pass: the next low-pass and six sub-bands of w/4 x h/4.
  void Level(const Wide& in, int w, int h, int high, Wide* low, Wide re[6], Wide im[6]) const {
    const int hw = w / 2;
    Wide lowLines(size_t(hw) * h), highLines(size_t(hw) * h);
    for (int r = 0; r < h; ++r)
      for (int m = 0; m < w / 4; ++m) {
        int64_t a, b;
        Pair(&in[size_t(r) * w], w, m, kalqb::kPairLow, 15, a, b);
        lowLines[size_t(2 * m) * h + r] = Store(a);
        lowLines[size_t(2 * m + 1) * h + r] = Store(b);
        Pair(&in[size_t(r) * w], w, m, kalqb::kPairHigh, high, a, b);
        highLines[size_t(2 * m) * h + r] = Store(a);
        highLines[size_t(2 * m + 1) * h + r] = Store(b);
      }
    low->assign(size_t(hw) * (h / 2), 0);
    for (int j = 0; j < hw; ++j)
      for (int m = 0; m < h / 4; ++m) {
        int64_t a, b;
        Pair(&lowLines[size_t(j) * h], h, m, kalqb::kPairLow, 15, a, b);
        (*low)[size_t(2 * m) * hw + j] = Store(a);
        (*low)[size_t(2 * m + 1) * hw + j] = Store(b);
      }
    const size_t band = size_t(w / 4) * (h / 4);
    for (int b = 0; b < 6; ++b) {
      re[b].assign(band, 0);
      im[b].assign(band, 0);
    }
    struct Pass {
      const Wide* lines;
      int pair, shift, lower, higher;
    } passes[3] = {{&highLines, kalqb::kPairLow, 15, 0, 5},
                   {&lowLines, kalqb::kPairHigh, high, 2, 3},
                   {&highLines, kalqb::kPairHigh, 15, 1, 4}};
    for (const Pass& p : passes)
      for (int i = 0; i < w / 4; ++i)
        for (int k = 0; k < h / 4; ++k) {
          int64_t p00, p01, p10, p11;
          Pair(&(*p.lines)[size_t(2 * i) * h], h, k, p.pair, p.shift, p00, p01);
          Pair(&(*p.lines)[size_t(2 * i + 1) * h], h, k, p.pair, p.shift, p10, p11);
          const size_t at = size_t(k) * (w / 4) + i;
          re[p.lower][at] = Q2c(p00 - p11);
          im[p.lower][at] = Q2c(p01 + p10);
          re[p.higher][at] = Q2c(p00 + p11);
          im[p.higher][at] = Q2c(p01 - p10);
        }
  }

  // One plane, shifts 12 and 12, both levels' sub-bands in the single-plane layout.
  void Decompose(const std::vector<uint8_t>& plane, int w, int h, Wide* yl, Wide* re, Wide* im) const {
    const Wide pixels(plane.begin(), plane.end());
    const Wide lo1 = Legall(Legall(pixels, w, h, 12), h, w, 15);
    Wide lo2, re2[6], im2[6], re3[6], im3[6];
    Level(lo1, w, h, 12, &lo2, re2, im2);
    Level(lo2, w / 2, h / 2, 12, yl, re3, im3);
    re->clear();
    im->clear();
    for (const Wide* bands : {re2, re3})
      for (int b = 0; b < 6; ++b) re->insert(re->end(), bands[b].begin(), bands[b].end());
    for (const Wide* bands : {im2, im3})
      for (int b = 0; b < 6; ++b) im->insert(im->end(), bands[b].begin(), bands[b].end());
  }

  // c2q of two complex sub-bands of w/2 x h/2 into a w x h array.
  Wide C2q(const int64_t* re1, const int64_t* im1, const int64_t* re2, const int64_t* im2, int w, int h) const {
    const int64_t s = 23170;
    Wide out(size_t(w) * h);
    for (int k = 0; k < h / 2; ++k)
      for (int i = 0; i < w / 2; ++i) {
        const size_t at = size_t(k) * (w / 2) + i;
        const int64_t a = re1[at] * s, b = im1[at] * s, c = re2[at] * s, d = im2[at] * s;
        out[size_t(2 * k) * w + 2 * i] = Store(R(a + c, 15));
        out[size_t(2 * k) * w + 2 * i + 1] = Store(R(b - d, 15));
        out[size_t(2 * k + 1) * w + 2 * i] = Store(R(b + d, 15));
        out[size_t(2 * k + 1) * w + 2 * i + 1] = Store(R(c - a, 15));
      }
    return out;
  }

  // Interpolating sums of a line of n (14 taps): 2n sums.
  static Wide Interp(const int64_t* x, int n, const short* g, int flag) {
    Wide s(size_t(2 * n), 0);
    for (int i = 0; i < n / 2; ++i)
      for (int l = 0; l < 7; ++l) {
        const int64_t xa = x[Ext(2 * i - 6 + flag + 2 * l, n)], xb = x[Ext(2 * i - 6 + (1 - flag) + 2 * l, n)];
        s[4 * i] += g[12 - 2 * l] * xa;
        s[4 * i + 1] += g[2 * l + 1] * xb;
        s[4 * i + 2] += g[13 - 2 * l] * xa;
        s[4 * i + 3] += g[2 * l] * xb;
      }
    return s;
  }

  // Lines of n through one or two interpolating filters, 2n outputs each, written transposed.
  Wide Lines(const Wide& a, const Wide* b, int n, int lines, const short* ta, const short* tb, int flagA) const {
    Wide out(size_t(2 * n) * lines);
    for (int r = 0; r < lines; ++r) {
      Wide s = Interp(&a[size_t(r) * n], n, ta, flagA);
      if (b) {
        const Wide t = Interp(&(*b)[size_t(r) * n], n, tb, 1);
        for (size_t q = 0; q < s.size(); ++q) s[q] += t[q];
      }
      for (int q = 0; q < 2 * n; ++q) out[size_t(q) * lines + r] = Store(R(s[q], 15));
    }
    return out;
  }

  // One inverse level: a w x h low-pass (or none) and sub-bands of w/2 x h/2 into 2w x 2h.
  Wide Inverse(const Wide* low, const int64_t* re, const int64_t* im, int w, int h) const {
    const short* g0 = kalqb::pQshiftbG0b;
    const short* g1 = kalqb::pQshiftbG1b;
    if (!re) return Lines(Lines(*low, nullptr, w, h, g0, nullptr, 0), nullptr, h, 2 * w, g0, nullptr, 0);
    const size_t band = size_t(w) * h / 4;
    auto R_ = [&](int b) { return re + b * band; };
    auto I_ = [&](int b) { return im + b * band; };
    const Wide b05 = C2q(R_(0), I_(0), R_(5), I_(5), w, h);
    const Wide c = low ? Lines(*low, &b05, w, h, g0, g1, 0) : Lines(b05, nullptr, w, h, g1, nullptr, 1);
    const Wide b23 = C2q(R_(2), I_(2), R_(3), I_(3), w, h);
    const Wide a14 = C2q(R_(1), I_(1), R_(4), I_(4), w, h);
    const Wide d = Lines(b23, &a14, w, h, g0, g1, 0);
    return Lines(c, &d, h, 2 * w, g0, g1, 0);
  }

  Wide Reconstruct(const Wide* yl, const Wide* re, const Wide* im, int W, int H) const {
    const size_t band2 = size_t(W) * H / 16, band3 = band2 / 4;
    const Wide lo2 = Inverse(yl, re ? re->data() + 6 * band2 : nullptr, im ? im->data() + 6 * band2 : nullptr,
                             W / 4, H / 4);
    const Wide lo1 = Inverse(&lo2, re ? re->data() : nullptr, im ? im->data() : nullptr, W / 2, H / 2);
    (void)band3;
    // Level 1: the 3-tap synthesis low-pass along rows, then columns.
    static const int k[3] = {8192, 16384, 8192};
    Wide rows(lo1.size()), out(lo1.size());
    for (int r = 0; r < H; ++r)
      for (int c = 0; c < W; ++c) {
        int64_t s = 0;
        for (int j = 0; j < 3; ++j) s += k[j] * lo1[size_t(r) * W + Ext(c - 1 + j, W)];
        rows[size_t(c) * H + r] = Store(R(s, 15));
      }
    for (int c = 0; c < W; ++c)
      for (int r = 0; r < H; ++r) {
        int64_t s = 0;
        for (int j = 0; j < 3; ++j) s += k[j] * rows[size_t(c) * H + Ext(r - 1 + j, H)];
        out[size_t(r) * W + c] = Store(R(s, 15));
      }
    return out;
  }
};

Wide Widen(const std::vector<short>& v) { return Wide(v.begin(), v.end()); }

// Grey levels of a rebuilt plane: the low-pass rebuilt in Q3 plus the sub-bands in Q5.
std::vector<double> Grey(const Wide& low, const Wide& high) {
  std::vector<double> g(low.size());
  for (size_t i = 0; i < g.size(); ++i) g[i] = low[i] / 8.0 + high[i] / 32.0;
  return g;
}

double MaxDifference(const std::vector<double>& a, const std::vector<double>& b) {
  double m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// 0 and 255 in squares of `side` pixels.
std::vector<uint8_t> Checkerboard(int w, int h, int side) {
  std::vector<uint8_t> v(size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) v[size_t(y) * w + x] = ((x / side + y / side) % 2) ? 255 : 0;
  return v;
}

// A square wave of 0 and 255, `period` pixels across its stripes, whose normal points at `degrees`.
std::vector<uint8_t> SquareWave(int w, int h, double degrees, double period) {
  std::vector<uint8_t> v(size_t(w) * h);
  const double t = degrees * M_PI / 180;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double u = std::fmod(x * std::cos(t) + y * std::sin(t) + 1000 * period, period);
      v[size_t(y) * w + x] = u < period / 2 ? 255 : 0;
    }
  return v;
}

struct Planes {
  Coefficients k;
  std::vector<short> low, high;
};

Planes Transform(const std::vector<uint8_t>& plane, int w, int h) {
  Planes p;
  p.k = Decompose(plane, w, h, 1, 2);
  EXPECT_EQ(p.k.rc, 0);
  p.low = Reconstruct(p.k.yl, {}, {}, 2, w, h);
  p.high = Reconstruct({}, p.k.re, p.k.im, 2, w, h);
  return p;
}

// The transform of a plane by the reference, and its two rebuilt halves.
struct ReferencePlanes {
  Wide yl, re, im, low, high;
  int64_t largest = 0;
};

ReferencePlanes ByReference(const std::vector<uint8_t>& plane, int w, int h, bool cut) {
  const Reference r{cut};
  ReferencePlanes p;
  r.Decompose(plane, w, h, &p.yl, &p.re, &p.im);
  const int64_t forward = r.largest;
  // The inverse takes the coefficients as the kernels stored them.
  p.low = r.Reconstruct(&p.yl, nullptr, nullptr, w, h);
  p.high = r.Reconstruct(nullptr, &p.re, &p.im, w, h);
  p.largest = std::max(forward, r.largest);
  return p;
}

void ExpectSame(const Planes& k, const ReferencePlanes& r) {
  EXPECT_EQ(Widen(k.k.yl), r.yl);
  EXPECT_EQ(Widen(k.k.re), r.re);
  EXPECT_EQ(Widen(k.k.im), r.im);
  EXPECT_EQ(Widen(k.low), r.low);
  EXPECT_EQ(Widen(k.high), r.high);
}

std::vector<uint8_t> Crop(const char* name, int w, int h) {
  msim::Gray img;
  std::string error;
  const bool loaded = msim::LoadTiff(msim::FpdataPath(name), &img, &error);
  EXPECT_TRUE(loaded) << error;
  std::vector<uint8_t> crop(size_t(w) * h);
  if (!loaded) return crop;
  const int x0 = (img.width - w) / 2, y0 = (img.height - h) / 2;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) crop[size_t(y) * w + x] = img.pixels[size_t(y0 + y) * img.width + x0 + x];
  return crop;
}

// Full-contrast planes whose level-3 row high-pass lines (Q6) pass 16 bits: the stored values
// saturate, so the coefficients stay close to the
// transform in wider arithmetic and the rebuilt plane is within a few grey levels of it, where
// wrapped values put it hundreds of grey levels off.
TEST(WaveletRange, FullContrastPlanesSaturateInsteadOfWrapping) {
  const int w = 64, h = 64;
  struct Input {
    const char* what;
    std::vector<uint8_t> plane;
  } inputs[] = {{"checkerboard of 4", Checkerboard(w, h, 4)},
                {"square wave of 8 at 45 degrees", SquareWave(w, h, 45, 8)},
                {"square wave of 8 at 135 degrees", SquareWave(w, h, 135, 8)}};
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.what);
    const Planes k = Transform(in.plane, w, h);
    const ReferencePlanes cut = ByReference(in.plane, w, h, true);
    const ReferencePlanes wide = ByReference(in.plane, w, h, false);
    EXPECT_GT(wide.largest, 32767);
    ExpectSame(k, cut);
    EXPECT_LE(MaxDifference(Grey(Widen(k.low), Widen(k.high)), Grey(wide.low, wide.high)), 5.0);
    double coefficients = 0;
    for (size_t i = 0; i < wide.re.size(); ++i)
      coefficients = std::max({coefficients, std::fabs(k.k.re[i] - double(wide.re[i])) / 32,
                               std::fabs(k.k.im[i] - double(wide.im[i])) / 32});
    EXPECT_LE(coefficients, 12.0);
  }
}

// Where nothing passes 16 bits (real prints reach about 29,000 at level 3) every value is the
// integer formula's, bit for bit, forward and back; the composites of the 80 prints are
// unchanged by the saturation.
TEST(WaveletRange, InRangeValuesAreTheFormulasBitForBit) {
  const int w = 280, h = 352;
  std::vector<std::vector<uint8_t>> planes;
  for (const char* name : {"102_4.tif", "105_1.tif", "109_6.tif"}) planes.push_back(Crop(name, w, h));
  planes.push_back(RandomPlanes(w, h, 1, 77));
  for (size_t i = 0; i < planes.size(); ++i) {
    SCOPED_TRACE(i);
    const ReferencePlanes wide = ByReference(planes[i], w, h, false);
    ASSERT_LE(wide.largest, 32767);
    ExpectSame(Transform(planes[i], w, h), wide);
  }
}

// Each kernel's stores saturate at both ends, in the vectorised loop bodies and their scalar
// remainders alike (lengths and widths that leave every remainder), and every sum and rounding
// is exact whatever the taps and the shift.
TEST(WaveletRange, KernelStoresSaturateInEveryLoopForm) {
  using namespace kalqb;
  // Decimating: a line following the high pair's signs at full scale, at shift 12.
  const short g1r[14] = {-107, -127, -1136, -1274, 3841, 9021, -24777, 18639, -389, -3497, -781, 558, 178, -149};
  for (int n : {40, 44, 48, 100}) {
    for (int sign : {1, -1}) {
      std::vector<short> a(n, 0), out(n / 2);
      for (int j = 0; j < 14; ++j) a[4 * 6 - 11 + 2 * j] = static_cast<short>(sign > 0 ? (g1r[j] > 0 ? 32767 : -32768)
                                                                                      : (g1r[j] > 0 ? -32768 : 32767));
      coldfilt_b_trans(a.data(), n, 1, out.data(), kPairHigh, 12);
      EXPECT_EQ(out[12], sign > 0 ? 32767 : -32768) << n;
    }
  }
  // The rounding at shift 31 of a sum near 2^31: 32767 x 46342 + 2^30 is above 2^31.
  std::vector<short> full(24, 32767), one(12);
  coldfilt_b_trans(full.data(), 24, 1, one.data(), kPairLow, 31);
  EXPECT_EQ(one, std::vector<short>(12, 1));

  // Fused q2c: line 0 follows the high pair's output 2k, line 1 its output 2k+1, both at full
  // scale, so p00 + p11 is about a million before the scale of 0.35.
  const short g1[14] = {-149, 178, 558, -781, -3497, -389, 18639, -24777, 9021, 3841, -1274, -1136, -127, -107};
  for (int n : {28, 48, 100}) {
    std::vector<short> l0(n, 0), l1(n, 0);
    for (int j = 0; j < 14; ++j) {
      l0[Ext(4 * 3 - 11 + 2 * j, n)] = g1r[j] > 0 ? 32767 : -32768;
      l1[Ext(4 * 3 - 12 + 2 * j, n)] = g1[j] > 0 ? 32767 : -32768;
    }
    for (int shift : {12, 15}) {
      std::vector<short> re1(n), im1(n), re2(n), im2(n);
      coldfilt_b_trans_q2c(l0.data(), l1.data(), n, 2, kPairHigh, shift, re1.data(), im1.data(), re2.data(), im2.data());
      const Reference r{true};
      const Wide x0(l0.begin(), l0.end()), x1(l1.begin(), l1.end());
      for (int k = 0; k < n / 4; ++k) {
        int64_t p00, p01, p10, p11;
        r.Pair(x0.data(), n, k, kPairHigh, shift, p00, p01);
        r.Pair(x1.data(), n, k, kPairHigh, shift, p10, p11);
        EXPECT_EQ(re1[k], r.Q2c(p00 - p11)) << n << " " << k;
        EXPECT_EQ(im1[k], r.Q2c(p01 + p10));
        EXPECT_EQ(re2[k], r.Q2c(p00 + p11));
        EXPECT_EQ(im2[k], r.Q2c(p01 - p10));
      }
      EXPECT_EQ(re2[3], 32767) << n << " " << shift;
    }
  }

  // c2q, vectorised over each row: widths of 2 to 40 leave every remainder.
  std::mt19937 rng(3);
  for (int w = 2; w <= 40; w += 2) {
    const int h = 4, n = w * h / 4;
    std::vector<short> b[4];
    for (auto& v : b) {
      v.resize(n);
      for (auto& x : v) x = (rng() & 1) ? 32767 : -32768;
    }
    std::vector<short> out(size_t(w) * h);
    c2q(b[0].data(), b[1].data(), b[2].data(), b[3].data(), w, h, out.data(), 23170, 23170);
    const Reference r{true};
    const Wide w0(b[0].begin(), b[0].end()), w1(b[1].begin(), b[1].end()), w2(b[2].begin(), b[2].end()),
        w3(b[3].begin(), b[3].end());
    EXPECT_EQ(Widen(out), r.C2q(w0.data(), w1.data(), w2.data(), w3.data(), w, h)) << w;
    // Scales past 16 bits take the wide path.
    c2q(b[0].data(), b[1].data(), b[2].data(), b[3].data(), w, h, out.data(), 1 << 20, -(1 << 20));
    for (int i = 0; i < n; ++i) EXPECT_EQ(out[size_t(2 * (i / (w / 2))) * w + 2 * (i % (w / 2))],
                                          Sat(R((int64_t(b[0][i]) - b[2][i]) * (int64_t(1) << 20), 15)));
  }

  // LeGall on 16-bit lines: 49152/32768 of full scale passes 16 bits.
  for (int n = 4; n <= 40; n += 4) {
    std::vector<short> x(n);
    for (int i = 0; i < n; ++i) x[i] = (i % 4 == 1 || i % 4 == 2) ? 32767 : -32768;
    std::vector<short> out(n);
    colfilter_LLP(x.data(), n, 15, out.data());
    const Reference r{true};
    const Wide wide = r.Legall(Wide(x.begin(), x.end()), n, 1, 15);
    EXPECT_EQ(Widen(out), wide) << n;
    EXPECT_NE(std::count(out.begin(), out.end(), short(32767)) + std::count(out.begin(), out.end(), short(-32768)), 0);
  }

  // Taps whose sums pass 32 bits: the odd-length and interpolating filters go wide, and the
  // dot products always are.
  const short big[14] = {32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767};
  std::vector<short> x(30, 32767), out(60), scratch(64);
  colfilter_trans(x.data(), 30, 1, big, 3, out.data(), scratch.data());
  EXPECT_EQ(std::vector<short>(out.begin(), out.begin() + 30), std::vector<short>(30, 32767));
  short left[21], right[42];
  iKAMakeSpecialIdx(14, left, right);
  std::vector<short> neg(30, -32768);
  colifilt_trans(neg.data(), 30, 1, big, 14, left, right, out.data(), scratch.data(), 0);
  EXPECT_EQ(out, std::vector<short>(60, -32768));
  colifilt2_trans(x.data(), x.data(), 30, 1, big, big, 14, left, right, out.data(), scratch.data());
  EXPECT_EQ(out, std::vector<short>(60, 32767));
  std::vector<short> ones(400, 32767), idx(400, 0);
  EXPECT_EQ(fracdotpX2by1_opt(ones.data(), ones.data(), 400), 32767);
  EXPECT_EQ(fracdotpX2by1_opt(ones.data(), neg.data(), 30), -32768);
  EXPECT_EQ(fracdotpidxX2by1_opt(ones.data(), ones.data(), idx.data(), 400), 32767);
  EXPECT_EQ(fracdotpX2by2_opt(ones.data(), ones.data(), ones.data(), ones.data(), 400), 32767);
  EXPECT_EQ(fracdotpidxX2by2_opt(ones.data(), ones.data(), idx.data(), ones.data(), ones.data(), idx.data(), 400),
            32767);
}

}  // namespace READER_UNITY_ID
