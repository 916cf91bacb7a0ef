// Finger-mask generation: the Otsu level, the quadratic fit and its helpers, the three
// generators in use, the placement metric and the further generators, with the refusals of
// null frames and sizes too small for the frames the masks clear.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "engine/formation/MaskGenerationINT16.h"

namespace READER_UNITY_ID {

typedef std::vector<unsigned char> Bytes;

size_t Ones(const Bytes& m) { return size_t(std::count(m.begin(), m.end(), 1)); }

// Pixel (r, c) of a width-wide frame.
unsigned char& At(Bytes& f, int width, int r, int c) { return f[size_t(r) * width + c]; }

// True when the mask is 1 exactly inside [r0, r1) x [c0, c1).
bool IsRectangle(const Bytes& m, int width, int height, int r0, int r1, int c0, int c1) {
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c)
      if (m[size_t(r) * width + c] != (r >= r0 && r < r1 && c >= c0 && c < c1 ? 1 : 0)) return false;
  return true;
}

TEST(MaskNumerics, OtsuLevels) {
  struct Case {
    std::vector<std::pair<int, unsigned>> bins;  // (bin, count)
    int level;
  };
  std::vector<std::pair<int, unsigned>> spread;
  for (int b = 30; b < 50; ++b) spread.push_back({b, 10});
  for (int b = 120; b < 140; ++b) spread.push_back({b, 10});
  const Case cases[] = {{{{10, 100}, {20, 100}}, 11}, {{{0, 500}}, 0}, {{{7, 500}}, 1}, {{{200, 3}}, 1}, {spread, 50}};
  for (const Case& c : cases) {
    unsigned hist[256] = {};
    for (auto [bin, count] : c.bins) hist[bin] = count;
    EXPECT_EQ(GetOtsuThresholdINT(255, hist, 0), c.level) << c.bins.front().first;
  }
  unsigned hist[256] = {};
  EXPECT_EQ(GetOtsuThresholdINT(1, hist, 0), 0);
}

TEST(MaskNumerics, QuadraticFitAndItsVertex) {
  unsigned y[254] = {};
  for (int i = 0; i < 21; ++i) y[i] = unsigned((i - 10) * (i - 10));
  long coef[3];
  EXPECT_EQ(poly2fit(y, 21, coef), 362736220L);
  EXPECT_EQ(coef[1], -20 * coef[0]);
  EXPECT_EQ(coef[2], 100 * coef[0]);
  // Over 254 bins with a frame's worth of counts the cofactors pass 64 bits.
  std::fill(y, y + 254, 0u);
  y[0] = 54912;
  poly2fit(y, 254, coef);
  EXPECT_NEAR(-double(coef[1]) / (2.0 * double(coef[0])), 152.1, 1e-9);
  EXPECT_EQ(poly2fit(y, 0, coef), 0);
  EXPECT_EQ(coef[1], 0);
}

TEST(MaskNumerics, FindmaxAndBorder) {
  unsigned v[20] = {};
  v[12] = v[15] = 9;
  EXPECT_EQ(findmax(v, 12, 15), 12);
  EXPECT_EQ(findmax(v, 5, 19), 12);
  EXPECT_EQ(findmax(v, 7, 6), 7);
  Bytes img(20 * 10, 1);
  add_border(img.data(), 20, 10, 3);
  for (int r = 0; r < 10; ++r)
    for (int c = 0; c < 20; ++c)
      EXPECT_EQ(img[size_t(r) * 20 + c], (r >= 3 && r <= 6 && c >= 3 && c <= 16) ? 1 : 0) << r << "," << c;
  // A border of half the size or more clears everything, and nothing outside.
  std::vector<unsigned char> guarded(2 + 6 * 4, 7);
  std::fill(guarded.begin() + 1, guarded.end() - 1, 1);
  add_border(guarded.data() + 1, 6, 4, 9);
  EXPECT_EQ(guarded.front(), 7);
  EXPECT_EQ(guarded.back(), 7);
  EXPECT_TRUE(std::all_of(guarded.begin() + 1, guarded.end() - 1, [](unsigned char b) { return b == 0; }));
}

TEST(MaskNumerics, SlopeFallbackLevel) {
  unsigned hist[256] = {};
  hist[0] = 50000;
  hist[1] = 200;
  EXPECT_EQ(double(R66SlopeLevel(hist)), 2.0);  // falling only: no crossing
  // One valley at 60.5: the smoothed slope crosses zero between bins 56 and 57.
  for (int i = 0; i < 256; ++i) hist[i] = unsigned(std::abs(2 * i - 121) * 10);
  EXPECT_EQ(double(R66SlopeLevel(hist)), 56 + 6);
  // A valley at 40.5 and a drop at 100: crossings at 36 and 91, and bin 41 holds fewer
  // than bin 96, so the first is taken.
  for (int i = 0; i < 256; ++i) hist[i] = i < 100 ? unsigned(1000 + std::abs(2 * i - 81) * 10)
                                                  : unsigned(std::max(2190 - std::abs(2 * i - 281) * 10, 0));
  EXPECT_EQ(double(R66SlopeLevel(hist)), 36 + 6);
}

TEST(FingerMask, IdenticalFramesGiveTheFramedRectangle) {
  const int w = 528, h = 416;
  Bytes a(size_t(w) * h, 90), mask(size_t(w) * h, 5);
  EXPECT_EQ(MakeMaskINT16(a.data(), a.data(), mask.data(), w, h, 210), 47616);
  EXPECT_TRUE(IsRectangle(mask, w, h, 16, h - 16, 16, w - 16));
  EXPECT_EQ(MakeMaskINT16(a.data(), a.data(), nullptr, w, h, 210), 47616);
  // A limit far past the histogram reads nothing past it.
  EXPECT_EQ(MakeMaskINT16(a.data(), a.data(), mask.data(), w, h, 1000), 47616);
}

TEST(FingerMask, ASmallFingerIsWrittenButNotAccepted) {
  const int w = 528, h = 416;
  for (int side : {30, 40}) {  // 900 and 1600 half-resolution pixels
    Bytes a(size_t(w) * h, 10), b(size_t(w) * h, 10), mask(size_t(w) * h, 0);
    for (int r = 0; r < 2 * side; ++r)
      for (int c = 0; c < 2 * side; ++c) At(a, w, 100 + r, 200 + c) = 160;
    const int n = MakeMaskINT16(a.data(), b.data(), mask.data(), w, h, 210);
    EXPECT_EQ(Ones(mask), size_t(4 * side * side));
    EXPECT_EQ(n, side == 30 ? 0 : side * side);
  }
}

TEST(FingerMask, RefusalsAndTinyFrames) {
  Bytes a(64 * 64, 1), mask(64 * 64, 9);
  EXPECT_EQ(MakeMaskINT16(nullptr, a.data(), mask.data(), 64, 64, 210), 0);
  EXPECT_EQ(MakeR66MaskINT16(a.data(), nullptr, mask.data(), 64, 64), 1);
  EXPECT_EQ(mask, Bytes(64 * 64, 9));
  // Half-resolution frames too small for the cleared frame: nothing is finger.
  EXPECT_EQ(MakeMaskINT16(a.data(), a.data(), mask.data(), 32, 64, 210), 0);
  EXPECT_EQ(std::count(mask.begin(), mask.begin() + 32 * 64, 0), 32 * 64);
  std::fill(mask.begin(), mask.end(), 9);
  EXPECT_EQ(MakeR66MaskINT16(a.data(), a.data(), mask.data(), 20, 64), 0);
  EXPECT_EQ(std::count(mask.begin(), mask.begin() + 20 * 64, 0), 20 * 64);
  EXPECT_EQ(MakeR66StaticMaskINT16(nullptr, 400, 300), 1);
}

TEST(FingerMask, StaticR66Mask) {
  Bytes mask(400 * 300, 7);
  EXPECT_EQ(MakeR66StaticMaskINT16(mask.data(), 400, 300), 0);
  EXPECT_TRUE(IsRectangle(mask, 400, 300, 10, 290, 10, 390));
}

// A Quenby SA pair: two-frame sums of 5 in a core square, 3 in a ring around it, 0 outside,
// at the sampled pixels (even rows, odd columns).
void R66Pair(Bytes& a, Bytes& b, int w, int h, int core, int outer) {
  a.assign(size_t(w) * h, 0);
  b.assign(size_t(w) * h, 0);
  const int cr = h / 4, cc = w / 4;  // half-resolution centre
  for (int r = 0; r < h / 2; ++r)
    for (int c = 0; c < w / 2; ++c) {
      const int dr = std::abs(r - cr), dc = std::abs(c - cc);
      const size_t at = size_t(2 * r) * w + 2 * c + 1;
      if (dr < core / 2 && dc < core / 2) {
        a[at] = 3;
        b[at] = 2;
      } else if (dr < outer / 2 && dc < outer / 2) {
        a[at] = 2;
        b[at] = 1;
      }
    }
}

TEST(FingerMask, R66SlopeFallbackAndStaticReplacement) {
  const int w = 528, h = 416;
  Bytes a, b, mask(size_t(w) * h);
  // The core alone (10,000 samples) is too small, so the slope level 2 takes the ring too.
  R66Pair(a, b, w, h, 100, 180);
  EXPECT_EQ(MakeR66MaskINT16(a.data(), b.data(), mask.data(), w, h), 0);
  const size_t ring = Ones(mask);
  EXPECT_GT(ring, size_t(4 * 170 * 170));
  EXPECT_LT(ring, size_t(4 * 181 * 181));
  // Without the ring too little is left: the static mask.
  R66Pair(a, b, w, h, 100, 100);
  EXPECT_EQ(MakeR66MaskINT16(a.data(), b.data(), mask.data(), w, h), 0);
  Bytes fixed(size_t(w) * h);
  MakeR66StaticMaskINT16(fixed.data(), w, h);
  EXPECT_EQ(mask, fixed);
  // Two masks made at once are those of a serial run.
  R66Pair(a, b, w, h, 100, 180);
  Bytes other_a, other_b;
  R66Pair(other_a, other_b, w, h, 120, 200);
  Bytes serial1(mask.size()), serial2(mask.size()), par1(mask.size()), par2(mask.size());
  MakeR66MaskINT16(a.data(), b.data(), serial1.data(), w, h);
  MakeR66MaskINT16(other_a.data(), other_b.data(), serial2.data(), w, h);
  for (int round = 0; round < 5; ++round) {
    std::thread t1([&] { MakeR66MaskINT16(a.data(), b.data(), par1.data(), w, h); });
    std::thread t2([&] { MakeR66MaskINT16(other_a.data(), other_b.data(), par2.data(), w, h); });
    t1.join();
    t2.join();
    EXPECT_EQ(par1, serial1);
    EXPECT_EQ(par2, serial2);
  }
}

TEST(Placement, MetricCases) {
  const unsigned w = 430, h = 366;
  Bytes a(w * h, 0), b(w * h, 0);
  int metric = 5;
  EXPECT_EQ(GetMMetricINT16(a.data(), b.data(), w, h, &metric), 1);
  EXPECT_EQ(metric, 0);  // all points skipped
  std::fill(a.begin(), a.end(), 77);
  EXPECT_EQ(GetMMetricINT16(a.data(), a.data(), w, h, &metric), 1);
  EXPECT_EQ(metric, 0);
  // Points of 200, partners of 100, against flat pairs.
  for (unsigned i = 0; i < 80; ++i)
    for (unsigned k = 0; k < 96; ++k) {
      a[(48 + 4 * i) * w + 48 + 4 * k] = 200;
      a[(49 + 4 * i) * w + 49 + 4 * k] = 100;
    }
  std::fill(b.begin(), b.end(), 100);
  EXPECT_EQ(GetMMetricINT16(a.data(), b.data(), w, h, &metric), 1);
  EXPECT_EQ(metric, 10922);
  EXPECT_EQ(GetMMetricINT16(nullptr, b.data(), w, h, &metric), 0);
  EXPECT_EQ(metric, -1);
  metric = 5;
  EXPECT_EQ(GetMMetricINT16(a.data(), b.data(), 429, h, &metric), 0);
  EXPECT_EQ(metric, -1);
  metric = 5;
  EXPECT_EQ(GetMMetricINT16(a.data(), b.data(), w, 365, &metric), 0);
  EXPECT_EQ(metric, -1);
}

TEST(Placement, FingerStable) {
  EXPECT_EQ(CheckFingerStable(100, 150), 1);
  EXPECT_EQ(CheckFingerStable(100, 151), 0);
  EXPECT_EQ(CheckFingerStable(150, 100), 1);
  EXPECT_EQ(CheckFingerStable(0, 50, 100), 1);
  EXPECT_EQ(CheckFingerStable(0, 50, 101), 0);
}

TEST(FurtherMasks, QuenbyMaskFallbacks) {
  const unsigned w = 200, h = 160;
  Bytes frame(w * h, 120), mask(w * h, 9);
  unsigned rect[4] = {10, 90, 10, 70};
  // Uniform frame: no contrast above the threshold 0, so the rectangle's interior less the
  // 4-pixel frame.
  EXPECT_EQ(MakeQuenbyMaskINT16(mask.data(), frame.data(), w, h, rect), 1);
  EXPECT_TRUE(IsRectangle(mask, int(w), int(h), 22, 140, 22, 180));
  unsigned empty[4] = {10, 11, 10, 70};
  EXPECT_EQ(MakeQuenbyMaskINT16(mask.data(), frame.data(), w, h, empty), 1);
  EXPECT_EQ(Ones(mask), 0u);
  std::fill(mask.begin(), mask.end(), 9);
  EXPECT_EQ(MakeQuenbyMaskINT16(mask.data(), nullptr, w, h, rect), 1);
  EXPECT_EQ(MakeQuenbyMaskINT16(mask.data(), frame.data(), w, h, nullptr), 1);
  EXPECT_EQ(mask, Bytes(w * h, 9));
  EXPECT_EQ(MakeQuenbyMaskINT16(mask.data(), frame.data(), 16, 16, rect), 1);
  EXPECT_EQ(std::count(mask.begin(), mask.begin() + 256, 0), 256);
}

TEST(FurtherMasks, QuenbyMaskFromContrast) {
  // Diagonal contrast inside a disc of radius 90 half-resolution pixels, none outside.
  const unsigned w = 528, h = 416;
  Bytes frame(w * h, 100), mask(w * h);
  for (unsigned r = 0; r < h / 2; ++r)
    for (unsigned c = 0; c < w / 2; ++c) {
      const double dr = double(r) - 104, dc = double(c) - 132;
      if (dr * dr + dc * dc < 90.0 * 90.0) frame[(2 * r) * w + 2 * c] = 160;
    }
  unsigned rect[4] = {0, w / 2, 0, h / 2};
  EXPECT_EQ(MakeQuenbyMaskINT16(mask.data(), frame.data(), w, h, rect), 0);
  const double disc = 4 * M_PI * 90 * 90;
  EXPECT_NEAR(double(Ones(mask)), disc, 0.05 * disc);
}

TEST(FurtherMasks, SmoothEdgeMedianAndCentroid) {
  Bytes in(100 * 100, 1), out(100 * 100, 0);
  unsigned rect[4] = {0, 100, 0, 100};
  SmoothMaskEdge(in.data(), out.data(), 100, 100, rect);
  // Centres 3 .. 96 spread to 2 .. 97.
  EXPECT_TRUE(IsRectangle(out, 100, 100, 2, 98, 2, 98));
  int v[6] = {1, 9, 2, 8, 3, 7}, m[6];
  medfilt1D_5(v, m, 6);
  EXPECT_EQ(std::vector<int>(m, m + 6), (std::vector<int>{1, 9, 3, 7, 3, 7}));
  int few[4] = {4, 1, 3, 2}, copy[4];
  medfilt1D_5(few, copy, 4);
  EXPECT_EQ(std::vector<int>(copy, copy + 4), (std::vector<int>{4, 1, 3, 2}));
  medfilt1D_5(v, v, 6);  // in place
  EXPECT_EQ(std::vector<int>(v, v + 6), (std::vector<int>{1, 9, 3, 7, 3, 7}));

  Bytes a(160 * 120, 50), gate(160 * 120, 0), b(160 * 120, 50);
  int x = 160, y = 120;
  EXPECT_EQ(EstimateCentroid(a.data(), gate.data(), b.data(), x, y), 0u);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
  // A bright gated patch of blocks 6 .. 9 by 4 .. 7.
  std::fill(gate.begin(), gate.end(), 1);
  for (int r = 32; r < 64; ++r)
    for (int c = 48; c < 80; ++c) a[size_t(r) * 160 + c] = 200;
  x = 160;
  y = 120;
  EXPECT_EQ(EstimateCentroid(a.data(), gate.data(), b.data(), x, y), 64u * 16);
  EXPECT_EQ(x, 8 * 7);
  EXPECT_EQ(y, 8 * 5);
  x = 4;
  y = 120;
  EXPECT_EQ(EstimateCentroid(a.data(), gate.data(), b.data(), x, y), 0u);
}

TEST(FurtherMasks, WrenfoldBlocks) {
  const int w = 160, h = 160;
  Bytes stack(size_t(3) * w * h, 40), gate(size_t(w) * h, 1), ref(size_t(w) * h, 40), mask(size_t(w) * h);
  // Blocks 2 .. 17 by 2 .. 17 (16 x 16 = 256 blocks, above the 200 threshold) light up.
  for (int p = 0; p < 3; ++p)
    for (int r = 16; r < 144; ++r)
      for (int c = 16; c < 144; ++c) stack[size_t(p) * w * h + size_t(r) * w + c] = 90;
  EXPECT_EQ(MakeWrenfoldMaskINT16(stack.data(), gate.data(), ref.data(), mask.data(), w, h, 0), 128u * 128u);
  EXPECT_TRUE(IsRectangle(mask, w, h, 16, 144, 16, 144));
  EXPECT_EQ(MakeWrenfoldMaskINT16(stack.data(), gate.data(), ref.data(), nullptr, w, h, 0), 128u * 128u);
  Bytes keep(size_t(w) * h, 9);
  EXPECT_EQ(MakeWrenfoldMaskINT16(stack.data(), nullptr, ref.data(), keep.data(), w, h, 0), 0u);
  EXPECT_EQ(keep, Bytes(size_t(w) * h, 9));
  EXPECT_EQ(MakeWrenfoldMaskINT16(stack.data(), gate.data(), ref.data(), keep.data(), 7, h, 0), 0u);
}

}  // namespace READER_UNITY_ID
