#include <gtest/gtest.h>

#include <cmath>
#include <memory>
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
  EXPECT_GT(sd, 2 * sdGlobal);
  std::vector<int> work(2 * 97 * 94);
  ASSERT_EQ(im->normalizeLocaly(work.data()), 0);
  centralStats(mean, sd);
  EXPECT_NEAR(mean, 128, 10);
}

}  // namespace

}  // namespace READER_UNITY_ID
