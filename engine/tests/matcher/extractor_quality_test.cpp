// Finger quality, the template histogram and the stand-alone quality estimation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/matcher/ColorImage.h"
#include "engine/matcher/Fingerprint.h"
#include "engine/matcher/QualityEstimation.h"
#include "engine/tests/matcher/extractor_test_support.h"
#include "engine/tests/matcher/matcher_test_support.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

namespace {

using extractortest::prepared;
using extractortest::uniform;

TEST(ImageQualityTest, ConstantTermsAndForegroundShare) {
  auto f = prepared(uniform(436, 424, 100));
  // The qualities below depend on the share of foreground cells, so the total is pinned first: 109
  // * 106 cells of 4 x 4 pixels.
  ASSERT_EQ(f->cellCount, 11554);
  const uint16_t zero[20] = {};
  std::vector<uint8_t> map(f->cellCount, 0);
  // With zero counters the share of foreground alone moves the result: 43 for none, 64 for 5000 of
  // 11554 cells, 100 for all.
  EXPECT_EQ(f->calculateImageQuality(map.data(), zero), 43);
  std::fill(map.begin(), map.end(), 1);
  EXPECT_EQ(f->calculateImageQuality(map.data(), zero), 100);
  std::fill(map.begin(), map.end(), 0);
  std::fill(map.begin(), map.begin() + 5000, 0x31);  // the low four bits decide
  EXPECT_EQ(f->calculateImageQuality(map.data(), zero), 64);
  // Strong bands lower the model's value: many high-band blocks give a high quality.
  uint16_t strong[20] = {};
  // The same map that gave 64 now shows the pull of the bands: 200 in the highest lifts it to 100,
  // and 2000 in the lowest takes it down to 0.
  strong[9] = 200;
  EXPECT_EQ(f->calculateImageQuality(map.data(), strong), 100);
  uint16_t weak[20] = {};
  weak[0] = 2000;
  EXPECT_EQ(f->calculateImageQuality(map.data(), weak), 0);
}

TEST(TemplateHistogramTest, SmallGridsAndMinutiaPairs) {
  auto f = prepared(uniform(72, 72, 100));  // 6 x 6 blocks
  f->minutiae = new Minutiae(72, 72, 10);
  uint8_t hist[21];
  // Filled with 77, so the zeros checked below must have been written. Between them the four
  // methods have to cover all 21 entries, even when the grid is too small or there are no
  // minutiae.
  std::memset(hist, 77, sizeof hist);
  std::memset(f->cellMap, 1, f->cellCount);
  f->histogramPeriods(hist);
  f->histogramDominantPeriod(hist);
  f->histogramSmoothness(hist);
  f->histogramMinutiaePairs(hist);
  for (int i = 0; i < 21; ++i) EXPECT_EQ(hist[i], 0) << i;

  // A single minutia has no partner, so the eight pair entries, 13 to 20, stay 0.
  f->minutiae->addMinutiae(10, 20, 0, true, 50);
  f->histogramMinutiaePairs(hist);
  for (int i = 13; i < 21; ++i) EXPECT_EQ(hist[i], 0) << i;
  // A distance of exactly 160 still counts. The position lies outside the 72 pixel wide image,
  // which doesn't matter here because the pair is judged by how the two minutiae lie to each
  // other.
  f->minutiae->addMinutiae(170, 20, 0, true, 50);  // 160 pixels apart: both orders count
  f->histogramMinutiaePairs(hist);
  const uint8_t want[8] = {255, 0, 255, 0, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(hist[13 + i], want[i]) << i;
  // Replaces the second minutia, index 1. One pixel more and the pair is gone, and the entries
  // must return to 0 rather than keep the earlier values.
  f->minutiae->setMinutiae(1, 171, 20, 0, true, 50);  // 161 apart: no pair
  f->histogramMinutiaePairs(hist);
  for (int i = 13; i < 21; ++i) EXPECT_EQ(hist[i], 0) << i;
}

TEST(TemplateHistogramTest, PeriodsAndSmoothnessOnAGrid) {
  auto f = prepared(uniform(240, 240, 100));  // 20 x 20 blocks
  std::memset(f->cellMap, 1, f->cellCount);
  std::memset(f->periodMap, 72, f->blockCount);  // 9 pixels: bin 2
  // With the same angle in every block, neighbours don't differ at all, which is the smoothest map
  // possible.
  std::memset(f->orientationMap, 40, f->blockCount);
  uint8_t hist[21] = {};
  f->histogramPeriods(hist);
  f->histogramDominantPeriod(hist);
  f->histogramSmoothness(hist);
  // The period bins start at entry 1, so bin 2 is entry 3. It holds every block and so gets the
  // full 255.
  EXPECT_EQ(hist[3], 255);
  EXPECT_EQ(hist[1], 0);
  EXPECT_EQ(hist[0], 4);  // 2 * 2, both neighbours empty
  EXPECT_EQ(hist[9], 255);  // a smooth map: all in bin 0
  EXPECT_EQ(hist[10], 0);
}

TEST(QualityEstimationTest, UniformImageAndNormalisation) {
  GrayImage img(300, 320);
  std::memset(img.getImageArray(), 128, 300 * 320);
  QualityEstimation q(&img, 0, 0, 0, 0);
  EXPECT_EQ(q.getQuality(), 0);
  int cx = 0, cy = 0;
  const uint8_t* types = q.getQualityMask(cx, cy);
  EXPECT_EQ(cx, 75);
  EXPECT_EQ(cy, 80);
  for (int i = 0; i < cx * cy; ++i) ASSERT_EQ(types[i], 0);
  EXPECT_EQ(getFingerprintQuality(&img), 0);

  // Sizes below 260 x 300 are raised to it, so a small image isn't favoured: 2000000 / 260 / 300 =
  // 25 here, where its own size would give 40.
  EXPECT_EQ(normalizeQuality(16 * 1000, 200, 250), 16 * 1000 * 125 / 260 / 300);
  EXPECT_EQ(normalizeQuality(16 * 1000, 260, 300), 16 * 1000 * 125 / 260 / 300);
  // Sizes above 350 x 450 are lowered to it: 4000000 / 350 / 450 = 25.
  EXPECT_EQ(normalizeQuality(16 * 2000, 500, 600), 16 * 2000 * 125 / 350 / 450);
  // The formula gives 18000000 / 300 / 300 = 200, which is capped at 100.
  EXPECT_EQ(normalizeQuality(16 * 9000, 300, 300), 100);
}

TEST(QualityEstimationTest, RightEdgeBlocksTakeOnlyTheirOwnPixels) {
  std::vector<uint8_t> px(30 * 29);
  for (int y = 0; y < 29; ++y) {
    for (int x = 0; x < 30; ++x) px[y * 30 + x] = static_cast<uint8_t>((x * 37 + y * y * 11) % 251);
  }
  GrayImage img(30, 29, px.data(), false);
  QualityEstimation q(&img, 0, 0, 0, 0);
  // The third block holds just columns 24 to 29. The expected sums further down index with 3, so
  // this must hold first.
  ASSERT_EQ(q.blocksX, 3);
  for (int by = 0; by < q.blocksY; ++by) {
    for (int bx = 0; bx < q.blocksX; ++bx) {
      int64_t s = 0, c = 0;
      // The outermost rows and columns are skipped, as the Sobel window would leave the image
      // there. The last block thus sums columns 24 to 28.
      for (int y = std::max(1, 12 * by); y <= std::min(27, 12 * by + 11); ++y) {
        for (int x = std::max(1, 12 * bx); x <= std::min(28, 12 * bx + 11); ++x) {
          auto p = [&](int xx, int yy) { return static_cast<int>(px[yy * 30 + xx]); };
          const int v = p(x - 1, y - 1) + 2 * p(x, y - 1) + p(x + 1, y - 1) - p(x - 1, y + 1) -
                        2 * p(x, y + 1) - p(x + 1, y + 1);
          const int h = p(x + 1, y - 1) + 2 * p(x + 1, y) + p(x + 1, y + 1) - p(x - 1, y - 1) -
                        2 * p(x - 1, y) - p(x - 1, y + 1);
          const int m = v * v + h * h;
          if (m <= 1024) continue;
          // For h = v = 100, m is 20000 and eight halvings turn 51200 into 200. The pixel then
          // adds 80000 to s and nothing to c, which stands for a diagonal gradient.
          int a = h * (m <= 16384 ? 128 : 512), b = v * (m <= 16384 ? 128 : 512);
          for (int k = 1; m > k; k *= 4) {
            a >>= 1;
            b >>= 1;
          }
          s += 2 * a * b;
          c += a * a - b * b;
        }
      }
      EXPECT_EQ(q.gradientSin2[by * 3 + bx], static_cast<int32_t>(s)) << bx << "," << by;
      EXPECT_EQ(q.gradientCos2[by * 3 + bx], static_cast<int32_t>(c)) << bx << "," << by;
    }
  }
}

TEST(QualityEstimationTest, InfoBitmapBuffersAndSmallImages) {
  GrayImage* raw = GrayImage::loadTiff(matchertest::fpdataPath("101_1.tif").c_str());
  ASSERT_NE(raw, nullptr);
  const int w = raw->getWidth(), h = raw->getHeight();
  // The quality functions erode the image they are given, so the grey values are kept here and
  // each measurement starts from a new copy.
  std::vector<uint8_t> original(raw->getImageArray(), raw->getImageArray() + w * h);

  GrayImage copy1(w, h, original.data(), true);
  int quality = -1;
  // The bitmap is optional: without a buffer the call still succeeds and reports the quality.
  EXPECT_EQ(getFingerprintQualityInfo(&copy1, nullptr, 0, &quality), 0);
  EXPECT_GT(quality, 0);
  GrayImage copy2(w, h, original.data(), true);
  EXPECT_EQ(getFingerprintQuality(&copy2), normalizeQuality(quality, w, h));
  EXPECT_GT(normalizeQuality(quality, w, h), 20);

  const int64_t len = ColorImage::getBMPLength(w, h);
  // Eight bytes beyond the needed length act as a guard that shows a write past the end.
  std::vector<uint8_t> bmp(len + 8, 0xAB);
  GrayImage copy3(w, h, original.data(), true);
  // A buffer one byte too short is refused with -1 before anything is written. The image must stay
  // as it was too, because copy3 is used again below and compared with the original greys.
  EXPECT_EQ(getFingerprintQualityInfo(&copy3, bmp.data(), len - 1, &quality), -1);
  for (uint8_t b : bmp) ASSERT_EQ(b, 0xAB);
  int quality2 = -1;
  const int green = getFingerprintQualityInfo(&copy3, bmp.data(), len, &quality2);
  EXPECT_EQ(quality2, quality);
  EXPECT_GT(green, 0);
  EXPECT_EQ(bmp[len], 0xAB);
  testsupport::TempDir dir;
  const std::string path = dir.file("quality_map.bmp");
  matchertest::writeFile(path, std::vector<uint8_t>(bmp.begin(), bmp.begin() + len));
  int status = -1;
  // The bitmap is read back by Pillow, not by the engine's own code, so header, row order and
  // channel order are checked independently.
  std::istringstream dump(matchertest::pillow("dump " + matchertest::quoted(path), &status));
  ASSERT_EQ(status, 0);
  std::string mode;
  int dw = 0, dh = 0;
  dump >> mode >> dw >> dh;
  ASSERT_EQ(mode, "RGB");
  ASSERT_EQ(dw, w);
  ASSERT_EQ(dh, h);
  // Every pixel shows its grey from before the erosion, in blue, green and red (grey), green
  // and red (yellow) or green alone (green), and the green ones are counted.
  int greens = 0;
  for (int i = 0; i < w * h; ++i) {
    int r, g, b;
    dump >> r >> g >> b;
    const int v = original[i];
    ASSERT_EQ(g, v) << i;
    ASSERT_TRUE((r == v && b == v) || (r == v && b == 0) || (r == 0 && b == 0)) << i;
    // A black pixel looks the same in all three colours and can't be recognised as green. It is
    // left out here, so this count may be lower than the returned one and the check below allows
    // for that.
    greens += r == 0 && b == 0 && v != 0;
  }
  EXPECT_LE(greens, green);

  // An image too narrow to be judged is not an error: the call returns 0 with quality 0 and leaves
  // the bitmap buffer untouched.
  GrayImage tiny(16, 40);
  std::memset(tiny.getImageArray(), 50, 16 * 40);
  std::vector<uint8_t> small(ColorImage::getBMPLength(16, 40), 0xCD);
  quality = -1;
  EXPECT_EQ(getFingerprintQualityInfo(&tiny, small.data(), small.size(), &quality), 0);
  EXPECT_EQ(quality, 0);
  for (uint8_t b : small) ASSERT_EQ(b, 0xCD);
  EXPECT_EQ(getFingerprintQuality(&tiny), 0);
  delete raw;
}

TEST(QualityEstimationTest, ErosionTakesTheMaximumOfTheTwoRowsAbove) {
  std::vector<uint8_t> px = {1, 2, 3, 4,  //
                             5, 6, 7, 8,  //
                             9, 1, 2, 3,  //
                             4, 5, 6, 7};
  erodeArraySimple(px.data(), 4, 4);
  // The first two rows and the outer columns stay. The 1 in the third row becomes 7, the maximum
  // of 1, 2, 3 and 5, 6, 7 in the two rows above it.
  const std::vector<uint8_t> want = {1, 2, 3, 4, 5, 6, 7, 8, 9, 7, 8, 3, 4, 9, 8, 7};
  EXPECT_EQ(px, want);
  // With just two rows, no row has two others above it, so nothing changes.
  std::vector<uint8_t> thin = {1, 9, 3, 4, 5, 6};
  erodeArraySimple(thin.data(), 3, 2);
  EXPECT_EQ(thin, (std::vector<uint8_t>{1, 9, 3, 4, 5, 6}));
}

TEST(QualityEstimationTest, UncalledMaskAndGeometryHelpers) {
  {  // A thin horizontal bridge between two thick blobs is cut; the blobs stay.
    const int w = 60, h = 40;
    std::vector<uint8_t> m(w * h, 0);
    for (int y = 5; y < 35; ++y) {
      for (int x = 2; x < 20; ++x) m[y * w + x] = 1;
      for (int x = 40; x < 58; ++x) m[y * w + x] = 1;
    }
    // The bridge is 3 rows thick and 20 columns long, while the blobs measure 18 x 30.
    for (int y = 18; y < 21; ++y) {
      for (int x = 20; x < 40; ++x) m[y * w + x] = 1;
    }
    QualityEstimation::cut(m.data(), w, h, 6, 6, 6, 4);
    EXPECT_EQ(m[19 * w + 30], 0);
    EXPECT_EQ(m[18 * w + 25], 0);
    EXPECT_EQ(m[10 * w + 10], 1);
    EXPECT_EQ(m[30 * w + 50], 1);
  }
  {  // A tall, narrow point set: narrowest along x.
    std::vector<uint32_t> pts;
    for (int y = 10; y <= 110; y += 10) {
      // A point is packed into one word, with x in the low 16 bits and y in the high 16 bits.
      for (int x = 50; x <= 70; x += 5) pts.push_back(static_cast<uint32_t>(x) | (static_cast<uint32_t>(y) << 16));
    }
    int corners[8], across = 0, along = 0, angle = -1;
    QualityEstimation::detectMinProfileRectangle(pts.data(), static_cast<int>(pts.size()), 64, corners,
                                                 across, along, angle);
    EXPECT_EQ(angle, 0);
    // The extent along the found direction is 70 - 50 = 20 and the one across it 110 - 10 = 100.
    // The corners follow as x, y pairs around the rectangle, starting at the smallest x and y.
    EXPECT_EQ(along, 20);
    EXPECT_EQ(across, 100);
    const int want[8] = {50, 10, 70, 10, 70, 110, 50, 110};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(corners[i], want[i]) << i;
  }
  {  // The scan fill from a corner takes the whole region.
    const int w = 6, h = 4;
    std::vector<uint8_t> b(w * h, 5);
    b[1 * w + 2] = 9;
    // The fill starts at index 0 and turns 5 into 7. It returns the number of pixels changed, 23
    // of 24, as the single 9 isn't part of the region.
    EXPECT_EQ(QualityEstimation::fastFill(b.data(), w, h, 0, 5, 7), w * h - 1);
    EXPECT_EQ(b[1 * w + 2], 9);
    EXPECT_EQ(b[w * h - 1], 7);
  }
  {  // A five-pixel-wide line, clipped to the image.
    std::vector<uint32_t> px(20 * 10, 0);
    QualityEstimation::drawColorLine(0, 1, 19, 1, px.data(), 0xFF, 20, 10);
    // A line on row 1 reaches two rows to either side, from -1 to 3. Row -1 is clipped, so rows 0
    // to 3 are painted.
    for (int y = 0; y < 10; ++y) EXPECT_EQ(px[y * 20 + 7], y <= 3 ? 0xFFu : 0u) << y;
    QualityEstimation::drawColorLine(3, 3, 3, 3, px.data(), 0xAA, 20, 10);
    // A line whose ends coincide has no direction and leaves its point unpainted.
    EXPECT_NE(px[3 * 20 + 3], 0xAAu);
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
