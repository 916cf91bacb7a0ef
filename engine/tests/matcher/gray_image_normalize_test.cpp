/*
 * Tests the normalisation of GrayImage, which moves pixels to a requested mean and scales their
 * distance from a reference level by a gain in 256ths, so that 256 leaves contrast unchanged.
 * Images with results worked out by hand cover the statistics, margins, incomplete blocks and
 * refusals, and a fingerprint image covers the effect on real data. The last test compares
 * normalize2 byte for byte with a plain version of the block algorithm kept here. The calls return
 * 0 when done and -1 when they refuse, and source and target may be the same image.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/matcher/GrayImage.h"
#include "engine/tests/matcher/matcher_test_support.h"

namespace READER_UNITY_ID {

using namespace matchertest;

namespace {

std::vector<uint8_t> checkerboard(int w, int h, uint8_t a, uint8_t b) {
  std::vector<uint8_t> px(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) px[y * w + x] = ((x + y) & 1) ? b : a;
  return px;
}

TEST(GrayImageNormalisation, GlobalGainFromTheCentralVariance) {
  // Mean 100, variance 10000 (the sum of squares carries out of 16 bits four times).
  for (auto [variance, high, low] : {std::array<int, 3>{2500, 228, 28}, {40000, 255, 0}}) {
    std::unique_ptr<GrayImage> im = grayImage(4, 4, checkerboard(4, 4, 0, 200));
    // Every pixel lies 100 from the mean. Variance 2500 asks for a gain of 2500 * 256 / 10000 =
    // 64, which the lower bound raises to 256: 128 +- 100. Variance 40000 gives 1024, and 128 +-
    // 400 is clipped to 0 and 255.
    ASSERT_EQ(im->normalizeGlobaly(im.get(), 128, variance, 256, 4000, 0, 0), 0);
    EXPECT_EQ(pixelsOf(*im), checkerboard(4, 4, uint8_t(low), uint8_t(high))) << variance;
  }
}

TEST(GrayImageNormalisation, GlobalMarginsAreClampedTo132) {
  std::vector<uint8_t> px(300 * 300, 0);
  for (int y = 132; y <= 167; ++y)
    for (int x = 132; x <= 167; ++x) px[y * 300 + x] = 50;
  std::unique_ptr<GrayImage> im = grayImage(300, 300, px);
  GrayImage target(300, 300);
  // Margins of 200 would leave nothing of 300 pixels; limited to 132 they leave the square
  // 132..167, all 50. Its variance is 0, so the gain is 256 and a 0 maps to 128 - 50 = 78.
  ASSERT_EQ(im->normalizeGlobaly(&target, 128, 2500, 256, 4000, 200, 200), 0);
  std::vector<uint8_t> expected(300 * 300, 78);
  for (int y = 132; y <= 167; ++y)
    for (int x = 132; x <= 167; ++x) expected[y * 300 + x] = 128;
  EXPECT_EQ(pixelsOf(target), expected);
  EXPECT_EQ(pixelsOf(*im), px);  // the source is only read
}

TEST(GrayImageNormalisation, ConstantImagesMapToTheMean) {
  for (int mean : {100, 128}) {
    std::unique_ptr<GrayImage> a = grayImage(64, 64, std::vector<uint8_t>(64 * 64, 90));
    ASSERT_EQ(a->normalize(a.get(), mean, 2500, 256, 4000, 16, 16), 0);
    EXPECT_EQ(pixelsOf(*a), std::vector<uint8_t>(64 * 64, uint8_t(mean)));
    std::unique_ptr<GrayImage> b = grayImage(50, 70, std::vector<uint8_t>(50 * 70, 90));
    ASSERT_EQ(b->normalizeGlobaly(b.get(), mean, 2500, 256, 4000, 10, 10), 0);
    EXPECT_EQ(pixelsOf(*b), std::vector<uint8_t>(50 * 70, uint8_t(mean)));
    std::unique_ptr<GrayImage> c = grayImage(48, 40, std::vector<uint8_t>(48 * 40, 90));
    ASSERT_EQ(c->normalize2(c.get(), mean, 2500, 4, 256, 4000, 0, 0), 0);
    EXPECT_EQ(pixelsOf(*c), std::vector<uint8_t>(48 * 40, uint8_t(mean)));
  }
  std::unique_ptr<GrayImage> d = grayImage(64, 64, std::vector<uint8_t>(64 * 64, 90));
  std::vector<int> work(2 * 16 * 16);
  ASSERT_EQ(d->normalizeLocaly(work.data()), 0);
  EXPECT_EQ(pixelsOf(*d), std::vector<uint8_t>(64 * 64, 128));
}

TEST(GrayImageNormalisation, PartialRunsStayOutOfTheStatistics) {
  // Columns 32..39 form an incomplete run of 32: neither the mean nor the block means see
  // them, so the 90s map exactly to the target.
  std::vector<uint8_t> px(40 * 64, 90);
  for (int y = 0; y < 64; ++y)
    for (int x = 32; x < 40; ++x) px[y * 40 + x] = 250;
  std::unique_ptr<GrayImage> im = grayImage(40, 64, px);
  ASSERT_EQ(im->normalize(im.get(), 128, 2500, 256, 4000, 0, 0), 0);
  // A 250 lies 160 above 90, and at gain 256 that gives 128 + 160 = 288, clipped to 255.
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 40; ++x)
      ASSERT_EQ(im->getImageArray()[y * 40 + x], x < 32 ? 128 : 255) << x << "," << y;
}

TEST(GrayImageNormalisation, LocalCellsWithEqualMeansUseGain1536) {
  // A 4 x 4 cell of eight 100s and eight 104s: every cell mean is 102, the window's
  // variance of cell means 0, so the gain is 1536: 102 +- 2 -> 128 +- 12.
  std::vector<uint8_t> px(40 * 40);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) px[y * 40 + x] = ((x & 3) < 2) ? 100 : 104;
  std::unique_ptr<GrayImage> im = grayImage(40, 40, px);
  std::vector<int> work(2 * 10 * 10);
  ASSERT_EQ(im->normalizeLocaly(work.data()), 0);
  for (int i = 0; i < 40 * 40; ++i) ASSERT_EQ(im->getImageArray()[i], px[i] == 100 ? 116 : 140);
}

TEST(GrayImageNormalisation, LocalNeedsThirtyThreePixelsASide) {
  for (auto [w, h] : {std::pair{32, 40}, {40, 32}, {5, 5}}) {
    std::vector<uint8_t> px(w * h);
    for (int i = 0; i < w * h; ++i) px[i] = uint8_t(i * 13);
    std::unique_ptr<GrayImage> im = grayImage(w, h, px);
    std::vector<int> work(2 * 10 * 10);
    EXPECT_EQ(im->normalizeLocaly(work.data()), -1);
    EXPECT_EQ(pixelsOf(*im), px);
  }
  // 33 x 33: nine cells a side, the last cut to one pixel.
  std::unique_ptr<GrayImage> im = grayImage(33, 33, std::vector<uint8_t>(33 * 33, 7));
  std::vector<int> work(2 * 9 * 9);
  EXPECT_EQ(im->normalizeLocaly(work.data()), 0);
}

TEST(GrayImageNormalisation, CellStatisticsAreRunningColumnSums) {
  // 8 x 8: four cells of constant 16, 32, 48, 64.
  std::vector<uint8_t> px(64);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) px[y * 8 + x] = uint8_t(16 * (1 + (x / 4) + 2 * (y / 4)));
  std::unique_ptr<GrayImage> im = grayImage(8, 8, px);
  int sums[4], squares[4];
  im->countArraySumMeanAndVariance(sums, squares, 2, 2);
  EXPECT_EQ(std::vector<int>(sums, sums + 4), (std::vector<int>{16, 32, 16 + 48, 32 + 64}));
  EXPECT_EQ(std::vector<int>(squares, squares + 4),
            (std::vector<int>{256, 1024, 256 + 2304, 1024 + 4096}));
  // Cells cut by the edge are still divided by 16.
  std::unique_ptr<GrayImage> cut = grayImage(2, 2, {160, 160, 160, 160});
  int s1, q1;
  // The four pixels add up to 640, and 640 / 16 = 40. The second figure is the square of that cell
  // mean; a mean of squares would be 4 * 25600 / 16 = 6400.
  cut->countArraySumMeanAndVariance(&s1, &q1, 1, 1);
  EXPECT_EQ(s1, 40);
  EXPECT_EQ(q1, 1600);
}

TEST(GrayImageNormalisation, RefusesMismatchedTargetsAndBlockSizes) {
  std::unique_ptr<GrayImage> im = grayImage(8, 8, std::vector<uint8_t>(64, 3));
  GrayImage other(8, 9);
  EXPECT_EQ(im->normalizeGlobaly(&other, 128, 100, 256, 4000, 0, 0), -1);
  EXPECT_EQ(im->normalize(nullptr, 128, 100, 256, 4000, 0, 0), -1);
  EXPECT_EQ(im->normalize2(im.get(), 128, 100, 0, 256, 4000, 0, 0), -1);
  EXPECT_EQ(im->normalize2(im.get(), 128, 100, 16, 256, 4000, 0, 0), -1);
  EXPECT_EQ(pixelsOf(*im), std::vector<uint8_t>(64, 3));
}

TEST(GrayImageNormalisation, RealFingerprintReachesTheRequestedMean) {
  std::unique_ptr<GrayImage> im(GrayImage::loadTiff(fpdataPath("101_1.tif").c_str()));
  ASSERT_NE(im, nullptr);
  const int mx = 388 / 4, my = 374 / 4;
  auto centralStats = [&](double& mean, double& sd) {
    double s = 0, q = 0;
    int n = 0;
    for (int y = my; y < 374 - my; ++y)
      for (int x = mx; x < 388 - mx; ++x) {
        const double p = im->getImageArray()[y * 388 + x];
        s += p;
        q += p * p;
        ++n;
      }
    mean = s / n;
    sd = std::sqrt(q / n - mean * mean);
  };
  double mean, sd;
  centralStats(mean, sd);
  const double sdBefore = sd;  // about 91 around a mean of 168
  // The gain is the ratio of variances (variance * 256 / var), here about 76/256.
  ASSERT_EQ(im->normalizeGlobaly(im.get(), 128, 2500, 32, 4000, mx, my), 0);
  centralStats(mean, sd);
  EXPECT_NEAR(mean, 128, 1);
  EXPECT_NEAR(sd, sdBefore * 76 / 256, 1);
  // Now the variance is below the request: the gain stretches, clipped at 0 and 255.
  const double sdGlobal = sd;
  ASSERT_EQ(im->normalize(im.get(), 128, 2500, 32, 4000, mx, my), 0);
  centralStats(mean, sd);
  EXPECT_NEAR(mean, 128, 5);
  // A spread of about 27 is a variance near 730, so the gain is about 2500 * 256 / 730 = 877, or
  // 3.4 times; clipping takes some of that back.
  EXPECT_GT(sd, 2 * sdGlobal);
  // Two ints for each 4 x 4 cell: 388 / 4 = 97 across, and 374 / 4 rounded up to 94 down.
  std::vector<int> work(2 * 97 * 94);
  ASSERT_EQ(im->normalizeLocaly(work.data()), 0);
  centralStats(mean, sd);
  EXPECT_NEAR(mean, 128, 10);
}

// The block normalisation as first written, on a copy: the split sum of squares added pixel by
// pixel, the interpolation's positions by division.
std::vector<uint8_t> referenceNormalizeBlocks(const std::vector<uint8_t>& px, int width, int height, int mean,
                                              int variance, int k, int minGain, int maxGain, int marginX,
                                              int marginY) {
  auto mul32 = [](int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); };
  marginX = std::min(std::max(marginX, 0), 132);
  marginY = std::min(std::max(marginY, 0), 132);
  const int B = 1 << k, half = B / 2;
  // Blocks are stored from index 1, leaving a border for the interpolation. With B = 32, width 101
  // gives 100 / 32 + 3 = 6 columns: 1 to 3 hold full runs, 4 stands for the cut one, 0 and 5 are
  // border.
  const int bw = (width - 1) / B + 3, bh = (height - 1) / B + 3;
  std::vector<int64_t> blocks(static_cast<size_t>(bw) * bh, 0);
  auto block = [&](int col, int row) -> int64_t& { return blocks[static_cast<size_t>(row) * bw + col]; };
  uint32_t sum = 0, n = 0, low = 0, carries = 0;
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = &px[static_cast<size_t>(y) * width];
    const bool rowCounted = marginY <= y && y < height - marginY;
    for (int x0 = 0; x0 + B <= width; x0 += B) {
      uint32_t runSum = 0;
      for (int x = x0; x < x0 + B; ++x) runSum += row[x];
      block(x0 / B + 1, y / B + 1) += runSum;
      // The last pixel alone decides whether a run counts. With B = 32 and marginX = 109, the run
      // 96..127 counts in full although it starts inside the margin.
      const int last = x0 + B - 1;
      if (rowCounted && marginX <= last && last < width - marginX) {
        sum += runSum;
        for (int x = x0; x < x0 + B; ++x) {
          // The sum of squares is split into its low 16 bits and a count of 65536s, because 640 x
          // 600 pixels of 255 add up to about 2.5e10, more than 32 bits hold.
          low += uint32_t{row[x]} * row[x];
          carries += low >> 16;
          low &= 0xFFFF;
        }
        n += static_cast<uint32_t>(B);
      }
    }
  }
  for (int64_t& b : blocks) b >>= 2 * k;
  int32_t m = 0;
  int gain = 256;
  if (n != 0) {
    m = static_cast<int32_t>(sum / n);
    // Multiplying by 65536 in two steps, 1024 before the division and 64 after, keeps it within 32
    // bits but drops up to about 64. For 384000 pixels of 255, carries is 381005 and the result
    // 1016 * 64 = 65024, one below 255 squared. The variance can thus come out negative, and the
    // gain then stays 256.
    const int32_t meanSq = static_cast<int32_t>(low / n + ((carries * 1024u) / n) * 64u);
    const int32_t var = meanSq - mul32(m, m);
    gain = var > 0 ? mul32(variance, 256) / var : 256;
  }
  gain = std::max(minGain, std::min(gain, maxGain));
  for (int r = 0; r < bh; ++r) {
    // Column 0 has to be filled first: when width <= B, bw is 3 and bw - 3 is column 0 itself.
    // Column bw - 2 takes its neighbour's value whether its run was complete or not.
    block(0, r) = block(1, r);
    block(bw - 2, r) = block(bw - 3, r);
    block(bw - 1, r) = block(bw - 3, r);
  }
  // Rows come after columns, so the corners copy border values that are already filled.
  for (int c = 0; c < bw; ++c) {
    block(c, 0) = block(c, 1);
    block(c, bh - 2) = block(c, bh - 3);
    block(c, bh - 1) = block(c, bh - 3);
  }
  std::vector<uint8_t> out(px.size());
  for (int y = 0; y < height; ++y) {
    // Adding half makes block centres the grid points. With B = 32, y = 16 gives u = 1 and fy = 0,
    // the exact centre of the first block; y = 0 gives u = 0 and fy = 16, halfway between the
    // border row and its copy source.
    const int u = (y + half) / B, fy = (y + half) % B;
    for (int x = 0; x < width; ++x) {
      const int l = (x + half) / B, fx = (x + half) % B;
      const int64_t left = block(l, u + 1) * fy + block(l, u) * (B - fy);
      const int64_t right = block(l + 1, u + 1) * fy + block(l + 1, u) * (B - fy);
      const int64_t local = (right * fx + left * (B - fx)) >> (2 * k);
      // The reference level is the average of the global mean and the interpolated local mean, so
      // local brightness is only half followed.
      const int r = static_cast<int>((m + local) >> 1);
      const int p = px[static_cast<size_t>(y) * width + x];
      // Both branches shift a distance that is not negative, so rounding goes towards the mean on
      // either side; a plain shift of p - r would round darker pixels away from it.
      out[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(
          p > r ? std::min(255, mean + (mul32(p - r, gain) >> 8)) : std::max(0, mean - (mul32(r - p, gain) >> 8)));
    }
  }
  return out;
}

// Bit for bit as the reference, in place and into a second image: fixture prints with the
// extractor's arguments, and random, saturated and large images (many carries of the square
// sum) with every block size, margins and gain bounds.
TEST(GrayImageNormalisation, BlockNormalisationAsFirstWritten) {
  std::mt19937 rng(29);
  struct Case {
    std::string what;
    int w, h;
    std::vector<uint8_t> px;
  };
  std::vector<Case> cases;
  for (const char* name : {"101_1.tif", "106_6.tif"}) {
    std::unique_ptr<GrayImage> raw(GrayImage::loadTiff(fpdataPath(name).c_str()));
    ASSERT_NE(raw, nullptr) << name;
    cases.push_back({name, raw->getWidth(), raw->getHeight(), pixelsOf(*raw)});
  }
  for (auto [w, h] : {std::array<int, 2>{1, 1}, {7, 5}, {33, 31}, {64, 64}, {101, 77}, {640, 600}}) {
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<uint8_t> px(static_cast<size_t>(w) * h);
      for (uint8_t& v : px) v = static_cast<uint8_t>(kind == 0 ? rng() : kind == 1 ? 255 : (rng() & 1) * 255);
      cases.push_back({"random " + std::to_string(w) + "x" + std::to_string(h) + " kind " + std::to_string(kind), w,
                       h, px});
    }
  }
  for (const Case& c : cases) {
    // The values run in the order of the names on the left. Margins 200 and -5 become 132 and 0,
    // and k = 15 makes blocks of 32768, so the generated images have no full run, n stays 0 and
    // the gain is 256.
    for (auto [k, mean, variance, minGain, maxGain, mx, my] :
         {std::array<int, 7>{5, 96, 5500, 256, 4000, 109, 106}, {5, 160, 5500, 256, 4000, 0, 0},
          {1, 128, 2500, 32, 4000, 3, 2}, {3, 128, 100000, 256, 400, 16, 16}, {4, 100, 2500, 256, 4000, 200, -5},
          {8, 128, 2500, 256, 4000, 10, 10}, {15, 128, 9000, 1, 100000, 0, 0}}) {
      const std::vector<uint8_t> want =
          referenceNormalizeBlocks(c.px, c.w, c.h, mean, variance, k, minGain, maxGain, mx, my);
      std::unique_ptr<GrayImage> im = grayImage(c.w, c.h, c.px);
      GrayImage target(c.w, c.h);
      ASSERT_EQ(im->normalize2(&target, mean, variance, k, minGain, maxGain, mx, my), 0);
      EXPECT_EQ(pixelsOf(target), want) << c.what << " k " << k;
      // The first call must have left the source unchanged, since this one starts from it and has
      // to give the same result.
      ASSERT_EQ(im->normalize2(im.get(), mean, variance, k, minGain, maxGain, mx, my), 0);
      EXPECT_EQ(pixelsOf(*im), want) << c.what << " k " << k << " in place";
    }
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
