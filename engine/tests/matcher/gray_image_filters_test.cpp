/*
 * Checks GrayImage's pixel operations in two ways: small images whose results can be worked out by
 * hand, and random images compared with slow, literal versions of the same rule computed here. The
 * operations mostly overwrite their input, so a test keeps an untouched copy from which the
 * expected result is built. The comparisons are exact, which makes rounding, edge treatment and
 * the sizes at which an operation does nothing part of the tested behaviour. Generators start from
 * constant seeds, so a failing case comes back on the next run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "engine/matcher/GrayImage.h"
#include "engine/tests/matcher/matcher_test_support.h"

namespace READER_UNITY_ID {

using namespace matchertest;

namespace {

std::vector<uint8_t> randomBits(int n, std::mt19937& rng, int onePercent = 50) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = (int(rng() % 100) < onePercent) ? 1 : 0;
  return v;
}

// Plain count morphology over a window of (2r+1)^2, outside pixels 0, restricted to the
// given rows and columns; the definition the bit-history code must agree with.
std::vector<uint8_t> countMorphology(const std::vector<uint8_t>& in, int w, int h, int r,
                                     int threshold, bool erode, int y0, int y1, int x1) {
  // Starting from a copy leaves pixels outside the given range at their input values. Counts are
  // read from in, not out, so a result never feeds its neighbour's count.
  std::vector<uint8_t> out = in;
  for (int y = y0; y <= y1; ++y)
    for (int x = 0; x <= x1; ++x) {
      int n = 0;
      for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx) {
          const int X = x + dx, Y = y + dy;
          if (X >= 0 && X < w && Y >= 0 && Y < h) n += in[Y * w + X];
        }
      // Erosion only clears and dilation only sets, both on a count that includes the pixel
      // itself. With threshold 8, erosion keeps a pixel that sees 8 ones and clears one that sees
      // 7; dilation sets a pixel from 8 ones up.
      if (erode && n < threshold) out[y * w + x] = 0;
      if (!erode && n >= threshold) out[y * w + x] = 1;
    }
  return out;
}

TEST(GrayImageGradients, SobelSignsFollowTheAxes) {
  std::vector<uint8_t> px(5 * 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) px[y * 5 + x] = uint8_t(10 * x + 3 * y);
  std::unique_ptr<GrayImage> im = grayImage(5, 5, px);
  EXPECT_EQ(im->sobelX(2, 2), 80);   // 4 * 2 * 10
  EXPECT_EQ(im->sobelY(2, 2), -24);  // upper minus lower rows: 4 * 2 * -3
}

TEST(GrayImageSampling, PrecisePixelIsBilinearIn1024ths) {
  std::unique_ptr<GrayImage> im = grayImage(2, 2, {0, 100, 200, 250});
  EXPECT_EQ(im->getPrecisePixel(512, 512), 137);
  // The first argument is x: a quarter across gives 25 in the upper row and 212.5 in the lower,
  // and three quarters down gives 25 / 4 + 212.5 * 3 / 4 = 165.6, cut to 165. Swapped axes would
  // give 115.
  EXPECT_EQ(im->getPrecisePixel(256, 768), 165);
  EXPECT_EQ(im->getPrecisePixel(0, 0), 0);
  std::unique_ptr<GrayImage> big = grayImage(3, 3, {0, 100, 0, 200, 250, 0, 0, 0, 0});
  EXPECT_EQ(big->getPrecisePixel(1024, 1024), 250);
}

TEST(GrayImageSampling, ResizeIntoATargetAndEnlargeInPlaceAgree) {
  std::unique_ptr<GrayImage> im = grayImage(4, 4, repeatRows({0, 100, 200, 255}, 4));
  GrayImage target(8, 4);
  im->resizeImage(&target);
  // Column i reads the source at i * 4 / 8: column 5 falls at 2.5, between 200 and 255, and gives
  // 227. Column 7 falls at 3.5, past the last source pixel, and repeats 255.
  EXPECT_EQ(pixelsOf(target), repeatRows({0, 50, 100, 150, 200, 227, 255, 255}, 4));

  std::mt19937 rng(3);
  for (auto [w, h, nw, nh] : {std::array<int, 4>{5, 4, 11, 9}, {7, 7, 7, 7}, {3, 6, 8, 6}, {9, 2, 13, 5}}) {
    std::vector<uint8_t> px(w * h);
    for (auto& p : px) p = uint8_t(rng());
    std::unique_ptr<GrayImage> src = grayImage(w, h, px);
    GrayImage out(nw, nh);
    src->resizeImage(&out);
    std::vector<uint8_t> buffer(nw * nh, 0);
    // The source lies packed at the front with stride w; the buffer already has room for the
    // larger result, which ends up with stride nw.
    std::copy(px.begin(), px.end(), buffer.begin());
    GrayImage::enlargeImageInPlace(buffer.data(), w, h, nw, nh);
    EXPECT_EQ(buffer, pixelsOf(out)) << w << "x" << h << " -> " << nw << "x" << nh;
  }
  // A smaller target would overwrite unread source pixels: nothing changes.
  std::vector<uint8_t> buffer = repeatRows({1, 2, 3, 4}, 4);
  GrayImage::enlargeImageInPlace(buffer.data(), 4, 4, 2, 8);
  EXPECT_EQ(buffer, repeatRows({1, 2, 3, 4}, 4));
}

TEST(GrayImageMorphology, ThreeByThreeKnownShapes) {
  std::vector<uint8_t> dot(25, 0);
  dot[12] = 1;
  GrayImage::dilateArray3(dot.data(), 5, 5, 1);
  std::vector<uint8_t> square(25, 0);
  for (int y = 1; y <= 3; ++y)
    for (int x = 1; x <= 3; ++x) square[y * 5 + x] = 1;
  EXPECT_EQ(dot, square);

  std::vector<uint8_t> ones(25, 1);
  GrayImage::erodeArray3(ones.data(), 5, 5, 8);
  EXPECT_EQ(ones, square);  // border pixels see at most 6 ones

  std::vector<uint8_t> same = square;
  // Nine pixels can never reach 10, and no count is below 0, so both calls must leave the image
  // alone.
  GrayImage::dilateArray3(same.data(), 5, 5, 10);
  GrayImage::erodeArray3(same.data(), 5, 5, 0);
  EXPECT_EQ(same, square);
}

TEST(GrayImageMorphology, AgreesWithPlainCountingOnRandomImages) {
  std::mt19937 rng(5);
  for (auto [w, h] : {std::pair{1, 1}, {1, 7}, {7, 1}, {2, 2}, {5, 5}, {17, 9}, {33, 20}}) {
    for (int threshold : {0, 1, 3, 5, 8, 9, 10}) {
      const std::vector<uint8_t> in = randomBits(w * h, rng);
      std::vector<uint8_t> e = in, d = in;
      GrayImage::erodeArray3(e.data(), w, h, threshold);
      GrayImage::dilateArray3(d.data(), w, h, threshold);
      EXPECT_EQ(e, countMorphology(in, w, h, 1, threshold, true, 0, h - 1, w - 1))
          << w << "x" << h << " t" << threshold;
      EXPECT_EQ(d, countMorphology(in, w, h, 1, threshold, false, 0, h - 1, w - 1))
          << w << "x" << h << " t" << threshold;
    }
  }
}

TEST(GrayImageMorphology, FiveByFiveCoversOnlyItsRowsAndColumns) {
  std::mt19937 rng(9);
  for (auto [w, h] : {std::pair{3, 5}, {6, 6}, {16, 11}, {31, 24}}) {
    for (int threshold : {1, 7, 13, 20, 25}) {
      const std::vector<uint8_t> in = randomBits(w * h, rng);
      // The scratch row holds w bytes. Dilation gets it as erosion left it, so the result must not
      // depend on its old contents.
      std::vector<uint8_t> e = in, d = in, work(w);
      GrayImage::erodeArray(e.data(), w, h, threshold, work.data());
      GrayImage::dilateArray(d.data(), w, h, threshold, work.data());
      // The range is lopsided: the two outer rows at top and bottom and the last two columns keep
      // their input, while columns 0 and 1 are processed with the outside counted as 0. Column 0
      // therefore sees at most 15 ones and column 1 at most 20.
      EXPECT_EQ(e, countMorphology(in, w, h, 2, threshold, true, 2, h - 3, w - 3))
          << w << "x" << h << " t" << threshold;
      EXPECT_EQ(d, countMorphology(in, w, h, 2, threshold, false, 2, h - 3, w - 3))
          << w << "x" << h << " t" << threshold;
    }
  }
  // Under 5 rows or 3 columns nothing changes.
  std::vector<uint8_t> small(4 * 8, 1), work(8);
  // Threshold 25 needs a full window of ones, which four rows can never supply, so any pixel that
  // was processed would turn to 0 and show.
  GrayImage::erodeArray(small.data(), 8, 4, 25, work.data());
  EXPECT_EQ(small, std::vector<uint8_t>(32, 1));
  std::vector<uint8_t> narrow(2 * 6, 1);
  GrayImage::erodeArray(narrow.data(), 2, 6, 25, work.data());
  EXPECT_EQ(narrow, std::vector<uint8_t>(12, 1));
}

TEST(GrayImageFilters, MedianBlendsWithTheOldValue) {
  std::vector<uint8_t> spot(9, 10);
  spot[4] = 200;
  // The median of 200 and four 10s is 10. Strength is the share of the old value in 256ths: 24
  // gives (10 * 232 + 200 * 24) >> 8 = 27, 0 gives the pure median and 256 the old value.
  for (auto [strength, centre] : {std::pair{0, 10}, {24, 27}, {256, 200}}) {
    std::unique_ptr<GrayImage> im = grayImage(3, 3, spot);
    im->medianFilter(strength);
    std::vector<uint8_t> expected = spot;
    expected[4] = uint8_t(centre);
    EXPECT_EQ(pixelsOf(*im), expected) << "strength " << strength;
  }
  // The median of the values before filtering, blended, borders untouched: narrow images and
  // rows long enough for many pixels at a time with a remainder; strengths outside 0..256
  // keep the plain integer formula.
  std::mt19937 rng(21);
  for (int w : {9, 18, 53}) {
    for (int strength : {0, 24, 256, -10, 300}) {
      std::vector<uint8_t> px(w * 7);
      for (auto& p : px) p = uint8_t(rng() % 3 == 0 ? (rng() % 2) * 255 : rng());
      std::unique_ptr<GrayImage> im = grayImage(w, 7, px);
      im->medianFilter(strength);
      std::vector<uint8_t> expected = px;
      for (int y = 1; y < 6; ++y)
        for (int x = 1; x < w - 1; ++x) {
          const int p = px[y * w + x];
          int v[5] = {p, px[y * w + x - 1], px[y * w + x + 1], px[(y - 1) * w + x], px[(y + 1) * w + x]};
          std::sort(v, v + 5);
          // Nothing is clamped; the cast keeps the low byte. With median 0, centre 255 and
          // strength 300, 76500 >> 8 = 298 is stored as 42; with strength -10, -2550 >> 8 = -10 is
          // stored as 246.
          expected[y * w + x] = uint8_t((v[2] * (256 - strength) + p * strength) >> 8);
        }
      EXPECT_EQ(pixelsOf(*im), expected) << "width " << w << ", strength " << strength;
    }
  }
  std::unique_ptr<GrayImage> two = grayImage(3, 2, {1, 9, 1, 9, 1, 9});
  two->medianFilter(0);
  EXPECT_EQ(pixelsOf(*two), (std::vector<uint8_t>{1, 9, 1, 9, 1, 9}));
}

TEST(GrayImageFilters, Smooth3IsTheMeanWithRepeatedEdges) {
  for (int v : {0, 1, 128, 254, 255}) {
    std::unique_ptr<GrayImage> im = grayImage(6, 4, std::vector<uint8_t>(24, uint8_t(v)));
    im->smooth3();
    EXPECT_EQ(pixelsOf(*im), std::vector<uint8_t>(24, uint8_t(v))) << v;
  }
  std::mt19937 rng(25);
  for (auto [w, h] : {std::pair{1, 1}, {1, 5}, {6, 1}, {7, 5}}) {
    std::vector<uint8_t> px(w * h);
    for (auto& p : px) p = uint8_t(rng());
    std::unique_ptr<GrayImage> im = grayImage(w, h, px);
    im->smooth3();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Clamping repeats the edge, so a corner pixel enters its own mean four times, and a 1 x 1
        // image adds its pixel nine times.
        int sum = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx)
            sum += px[std::clamp(y + dy, 0, h - 1) * w + std::clamp(x + dx, 0, w - 1)];
        ASSERT_EQ(im->getImageArray()[y * w + x], sum / 9) << x << "," << y;
      }
  }
}

// The nearest full box: the one centred on j (shifted by one for even sizes), moved inside.
std::vector<int> plainBoxSums(const std::vector<int>& v, int w, int h, int size) {
  std::vector<int> out(v.size());
  // For size 3 the box runs from j - 1 to j + 1, for size 4 from j - 1 to j + 2, before it is
  // moved inside. std::clamp needs size <= n here, or its lower bound would exceed the upper one.
  auto start = [&](int j, int n) { return std::clamp(j + size / 2 - size + 1, 0, n - size); };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int s = 0;
      for (int yy = start(y, h); yy < start(y, h) + size; ++yy)
        for (int xx = start(x, w); xx < start(x, w) + size; ++xx) s += v[yy * w + xx];
      out[y * w + x] = s;
    }
  return out;
}

TEST(GrayImageFilters, SumLocallyBoxSums) {
  std::vector<int> rows;
  for (int y = 0; y < 3; ++y)
    for (int x = 1; x <= 7; ++x) rows.push_back(x);
  std::vector<int> v = rows;
  EXPECT_EQ(GrayImage::sumLocally(v.data(), 7, 3, 3), 0);
  std::vector<int> expected;
  for (int y = 0; y < 3; ++y) expected.insert(expected.end(), {18, 18, 27, 36, 45, 54, 54});
  EXPECT_EQ(v, expected);
  // Above 32, above the width, above the height, below 1: refused, unchanged.
  for (int size : {33, 8, 4, 0, -1}) {
    v = rows;
    EXPECT_EQ(GrayImage::sumLocally(v.data(), 7, 3, size), -1) << size;
    EXPECT_EQ(v, rows) << size;
  }
  v = rows;
  EXPECT_EQ(GrayImage::sumLocally(v.data(), 7, 3, 1), 0);
  EXPECT_EQ(v, rows);

  std::mt19937 rng(27);
  for (auto [w, h, size] : {std::array<int, 3>{9, 9, 3}, {12, 7, 4}, {40, 33, 32}, {5, 6, 5}, {20, 11, 6}}) {
    std::vector<int> a(w * h);
    for (auto& x : a) x = int(rng() % 2001) - 1000;
    std::vector<int> b = a;
    ASSERT_EQ(GrayImage::sumLocally(b.data(), w, h, size), 0);
    EXPECT_EQ(b, plainBoxSums(a, w, h, size)) << w << "x" << h << " size " << size;
  }
}

TEST(GrayImageBits, PackAndUnpackAnyWidth) {
  std::mt19937 rng(31);
  for (auto [w, h] : {std::pair{4, 3}, {5, 2}, {16, 2}, {17, 3}, {33, 4}}) {
    std::vector<uint8_t> px(w * h);
    for (auto& p : px) p = uint8_t(rng());
    std::unique_ptr<GrayImage> im = grayImage(w, h, px);
    const int perRow = (w + 15) / 16;
    // Filled with ones so that the bits past the image width, which must come out 0, cannot pass
    // by chance.
    std::vector<uint16_t> low(perRow * h, 0xFFFF), high(perRow * h, 0xFFFF);
    im->packToBitArray(low.data());
    im->binarizeAndPackToBitArray(high.data());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < perRow * 16; ++x) {
        // Pixel x sits in word x / 16 of its row, lowest bit first; 17 pixels take two words, with
        // 15 unused bits.
        const int lowBit = (low[y * perRow + x / 16] >> (x % 16)) & 1;
        const int highBit = (high[y * perRow + x / 16] >> (x % 16)) & 1;
        EXPECT_EQ(lowBit, x < w ? px[y * w + x] & 1 : 0) << w << " " << x << "," << y;
        EXPECT_EQ(highBit, x < w ? px[y * w + x] >= 128 : 0) << w << " " << x << "," << y;
      }
    im->unpackBitArray(high.data());
    for (int i = 0; i < w * h; ++i) EXPECT_EQ(im->getImageArray()[i], px[i] >= 128 ? 1 : 0);
  }
}

TEST(GrayImageBits, NeighbourCodes) {
  std::unique_ptr<GrayImage> full = grayImage(5, 5, std::vector<uint8_t>(25, 255));
  std::vector<uint16_t> words(5);
  full->binarizeAndPackToBitArray(words.data());
  full->unpackBitNeighborArray(words.data());
  // The left column lacks its left neighbours, bits 0, 3 and 5: 255 - 1 - 8 - 32 = 214. The right
  // column lacks bits 2, 4 and 7: 255 - 4 - 16 - 128 = 107.
  std::vector<uint8_t> expected = repeatRows({214, 255, 255, 255, 107}, 5);
  std::fill(expected.begin(), expected.begin() + 5, 0);
  std::fill(expected.end() - 5, expected.end(), 0);
  EXPECT_EQ(pixelsOf(*full), expected);

  // Random bits across word boundaries against the definition.
  std::mt19937 rng(33);
  const int w = 37, h = 6, perRow = 3;
  const std::vector<uint8_t> bits = randomBits(w * h, rng);
  std::unique_ptr<GrayImage> im = grayImage(w, h, bits);
  std::vector<uint16_t> packed(perRow * h);
  im->packToBitArray(packed.data());
  im->unpackBitNeighborArray(packed.data());
  // Columns are checked but rows are not: the code below must rule out the first and last row
  // before it asks for a neighbour.
  auto b = [&](int x, int y) { return (x >= 0 && x < w) ? bits[y * w + x] : 0; };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int code = 0;
      if (y > 0 && y < h - 1 && b(x, y))
        code = b(x - 1, y - 1) | b(x, y - 1) << 1 | b(x + 1, y - 1) << 2 | b(x - 1, y) << 3 |
               b(x + 1, y) << 4 | b(x - 1, y + 1) << 5 | b(x, y + 1) << 6 | b(x + 1, y + 1) << 7;
      ASSERT_EQ(im->getImageArray()[y * w + x], code) << x << "," << y;
    }
  // Under three rows: both rows cleared.
  std::unique_ptr<GrayImage> two = grayImage(4, 2, std::vector<uint8_t>(8, 1));
  std::vector<uint16_t> twoWords = {0xF, 0xF};
  two->unpackBitNeighborArray(twoWords.data());
  EXPECT_EQ(pixelsOf(*two), std::vector<uint8_t>(8, 0));
}

}  // namespace

}  // namespace READER_UNITY_ID
