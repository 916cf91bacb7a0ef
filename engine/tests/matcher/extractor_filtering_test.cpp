// The FFT prefilter, the rank prefilter and the Gabor filtering with the committed bank.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/matcher/Fingerprint.h"
#include "engine/matcher/GaborFilters.h"
#include "engine/tests/matcher/extractor_test_support.h"

namespace READER_UNITY_ID {

namespace {

using extractortest::grating;
using extractortest::prepared;
using extractortest::uniform;

// Full 13 x 13 kernel of a stored filter, optionally mirrored about the vertical axis.
std::vector<int> fullKernel(int f, bool mirrored) {
  std::vector<int> k(169);
  for (int r = 0; r < 13; ++r) {
    for (int c = 0; c < 13; ++c) {
      const int cc = mirrored ? 12 - c : c;
      // Only the upper 7 rows are stored, as 7 * 13 = 91 values. The lower rows are the upper ones
      // turned by half a turn: r = 8, c = 2 reads row 4, column 10, which is index 62. Mirrored,
      // the same position reads row 4, column 2, index 54.
      k[13 * r + c] = r <= 6 ? gaborFilters[f][13 * r + cc] : gaborFilters[f][13 * (12 - r) + 12 - cc];
    }
  }
  return k;
}

TEST(GaborBankTest, GivenFilterAndKernelProperties) {
  const int given[91] = {
      29,  12,  -36, -45, 12,  62,  28,  -47, -58,  6,   51,  24,  -24,
      12,  46,  18,  -51, -62, 16,  79,  34,  -55,  -65, 6,   53,  24,
      -36, 18,  67,  25,  -68, -78, 20,  93,  39,   -60, -68, 6,   51,
      -45, -51, 25,  88,  32,  -82, -92, 23,  101,  40,  -60, -65, 6,
      12,  -62, -68, 32,  108, 37,  -93, -100, 24,  101, 39,  -55, -58,
      62,  16,  -78, -82, 37,  122, 41,  -97, -100, 23,  93,  34,  -47,
      28,  79,  20,  -92, -93, 41,  127, 41,  -93,  -92, 20,  79,  28};
  for (int i = 0; i < 91; ++i) ASSERT_EQ(gaborFilters[4][i], given[i]) << i;
  // The bank has 9 orientation kernels for each of 13 period classes, 117 in all.
  for (int f = 0; f < 117; ++f) {
    const std::vector<int> k = fullKernel(f, false);
    int sum = 0, mag = 0, top = -1000;
    for (int v : k) {
      sum += v;
      mag += std::abs(v);
      top = std::max(top, v);
    }
    // Row 6 is its own counterpart under the half turn, so it must read the same both ways for the
    // expanded kernel to be symmetric.
    for (int c = 0; c < 13; ++c) ASSERT_EQ(gaborFilters[f][78 + c], gaborFilters[f][78 + 12 - c]) << f;
    EXPECT_EQ(top, 127) << f;
    // The weights must nearly cancel, to within 1% of their total magnitude, so that an even area
    // gives close to the plain offset whatever its brightness. For filter 4 this is 2900 against
    // 8663.
    EXPECT_LE(100 * std::abs(sum), mag) << f;
    if (f == 4) {
      EXPECT_EQ(sum, -29);
      EXPECT_EQ(mag, 8663);
    }
  }
  // The generator's own class (4, 0) kernel pins its axis, orientation and period.
  double ma = 0, mb = 0;
  // The means are removed and the result is normalised, so the 0.99 below compares the shape of
  // the two kernels and ignores a difference in offset or gain.
  for (int i = 0; i < 91; ++i) {
    ma += gaborGeneratedFilter4[i] / 91.0;
    mb += given[i] / 91.0;
  }
  double num = 0, da = 0, db = 0;
  for (int i = 0; i < 91; ++i) {
    num += (gaborGeneratedFilter4[i] - ma) * (given[i] - mb);
    da += (gaborGeneratedFilter4[i] - ma) * (gaborGeneratedFilter4[i] - ma);
    db += (given[i] - mb) * (given[i] - mb);
  }
  EXPECT_GE(num / std::sqrt(da * db), 0.99);
}

// Compares the filter with a direct window sum for chosen orientation bytes, using noise as input
// so that a wrong kernel or a missing mirroring is very unlikely to give the same pixels.
TEST(GaborFilteringTest, FilterChoiceByOrientationByteAndOutsideCells) {
  std::mt19937 rng(7);
  GrayImage* src = new GrayImage(72, 72, 6);
  for (int i = 0; i < 72 * 72; ++i) src->getImageArray()[i] = static_cast<uint8_t>(rng() % 256);
  auto f = prepared(src);
  std::memset(f->periodMap, 48, f->blockCount);  // period class ((48 + 4) >> 3) - 4 = 2
  std::memset(f->cellMap, 0, f->cellCount);
  struct Case {
    int byte, filter;
    bool mirrored;
  };
  std::vector<uint8_t> dst(72 * 72);
  // The expected choices follow class (byte + 8) / 16, wrapping at 16. Classes 0 to 8 use the
  // stored kernel and higher ones the mirror of 16 minus the class: 135 gives 8, 136 gives 9 and
  // so mirrored 7, 200 gives 13 and so mirrored 3, and 248 wraps to 0.
  for (const Case& c : {Case{120, 8, false}, Case{135, 8, false}, Case{136, 7, true},
                        Case{151, 7, true}, Case{248, 0, false}, Case{255, 0, false},
                        Case{64, 4, false}, Case{192, 4, true}, Case{200, 3, true}}) {
    std::memset(f->orientationMap, c.byte, f->blockCount);
    std::memset(dst.data(), 1, dst.size());
    f->filtering(dst.data(), src->getImageArray(), f->periodMap, 6, 1);
    // Nine kernels per period class, so class 2 starts at filter 18.
    const std::vector<int> k = fullKernel(c.filter + 18, c.mirrored);
    // The 72 pixels make 6 blocks of 12, of which blocks 1 to 4 are filtered, pixels 12 to 59. The
    // samples include the first filtered row and positions near the far edge.
    for (int y : {12, 30, 47}) {
      for (int x : {13, 26, 58}) {
        int s = 0;
        for (int r = 0; r < 13; ++r) {
          for (int cc = 0; cc < 13; ++cc) s += k[13 * r + cc] * src->getImageArray()[(y - 6 + r) * 72 + x - 6 + cc];
        }
        ASSERT_EQ(dst[y * 72 + x], std::clamp(88 + (s >> 6), 0, 255)) << c.byte << " " << x << "," << y;
      }
    }
    EXPECT_EQ(dst[5 * 72 + 30], 1);  // block row 0 is not filtered
    EXPECT_EQ(dst[65 * 72 + 30], 1);  // nor the last block row
  }
  // A block whose cells are all outside zone keeps the destination.
  for (int cy = 3; cy < 6; ++cy) std::memset(f->cellMap + cy * f->cellsX + 3, 2, 3);
  std::memset(dst.data(), 9, dst.size());
  f->filtering(dst.data(), src->getImageArray(), f->periodMap, 6, 1);
  // Cells are 4 pixels wide, so the marked cells 3 to 5 in both directions are exactly pixels 12
  // to 23, the block at (1, 1).
  for (int y = 12; y < 24; ++y) {
    for (int x = 12; x < 24; ++x) ASSERT_EQ(dst[y * 72 + x], 9);
  }
  // A pixel in another block must still change, which shows that the marking stopped one block and
  // not the whole pass.
  EXPECT_NE(dst[30 * 72 + 30], 9);
}

TEST(GaborFilteringTest, FilteredGratingFollowsItsRidges) {
  for (double theta : {0.0, 10.0, 30.0, 45.0, 60.0, 90.0, 120.0, 135.0, 160.0, 175.0}) {
    for (double lambda : {6.0, 9.0, 12.0}) {
      const double phase = 0.4;
      auto f = prepared(grating(388, 374, theta, lambda, phase));
      // Orientation and period are measured from the grating rather than set by hand, so this
      // covers the chain from estimation to filter choice. The orientations are computed before
      // the periods.
      f->calculateOrientations(f->image, f->intBuffer, 1);
      f->calculateFrequency(f->image->getImageArray(), f->periodMap,
                            reinterpret_cast<uint8_t*>(f->intBuffer), 1);
      // Value 0 keeps every cell in play; a cell marked 2 would be skipped and leave its pixels at
      // 0.
      std::memset(f->cellMap, 0, f->cellCount);
      std::vector<uint8_t> dst(388 * 374, 0);
      f->filtering(dst.data(), f->image->getImageArray(), f->periodMap, 6, 1);
      const double t = theta * M_PI / 180;
      int agree = 0, total = 0;
      // Compares blocks 1 to blocksY - 3 and the same range across, staying clear of the outermost
      // blocks.
      for (int y = 12; y < 12 * (f->blocksY - 2); ++y) {
        for (int x = 12; x < 12 * (f->blocksX - 2); ++x) {
          // Recomputes the wave at this pixel: light output, 128 or more, must fall where the
          // cosine is not negative. The 2% allowance leaves room for pixels close to a zero
          // crossing.
          const double c = std::cos(2 * M_PI * (-x * std::sin(t) + y * std::cos(t)) / lambda + phase);
          agree += (dst[y * 388 + x] >= 128) == (c >= 0);
          ++total;
        }
      }
      EXPECT_GE(agree, 0.98 * total) << theta << " " << lambda;
    }
  }
}

TEST(GaborFilteringTest, RowSubsamplingFillsTheSkippedRows) {
  FingerProcess* s = new FingerProcess();
  s->rowSubsampling = 1;
  auto f = prepared(grating(120, 120, 20, 8, 0), nullptr, s);
  std::memset(f->periodMap, 64, f->blockCount);
  std::memset(f->orientationMap, 28, f->blockCount);
  std::memset(f->cellMap, 0, f->cellCount);
  for (int interpolation : {0, 1}) {
    std::vector<uint8_t> dst(120 * 120, 3);
    f->filtering(dst.data(), f->image->getImageArray(), f->periodMap, 6, interpolation);
    // These rows have offsets 1 and 9 within their blocks, which are filled from the rows above
    // and below. Columns 0 and 119 test the edges, where the missing neighbour is replaced by the
    // edge pixel itself.
    for (int y : {13, 21, 25, 33}) {
      for (int x : {0, 40, 119}) {
        const uint8_t* u = &dst[(y - 1) * 120];
        const uint8_t* d = &dst[(y + 1) * 120];
        const int xl = std::max(x - 1, 0), xr = std::min(x + 1, 119);
        // With interpolation the weights 1 2 1 over two rows add up to 8, hence the shift by 3;
        // without it the two vertical neighbours are averaged.
        const int want = interpolation ? (u[xl] + 2 * u[x] + u[xr] + d[xl] + 2 * d[x] + d[xr]) >> 3
                                       : (u[x] + d[x]) >> 1;
        ASSERT_EQ(dst[y * 120 + x], want) << y << " " << x;
      }
    }
    EXPECT_EQ(dst[23 * 120 + 40] == 3, false);  // offset 11 is filtered, not filled
  }
}

// The Gabor filtering pixel by pixel as first written: per block its kernel, per row the
// 13 x 13 window sum, outside-zone cells skipped, then the subsampled rows filled.
void referenceFiltering(const Fingerprint& f, uint8_t* dst, const uint8_t* src, int shift,
                        int interpolation) {
  const int width = f.width, height = f.height;
  // The window reaches 6 rows below its centre. The last pixel row of block row blocksY - 2 is 12
  // * (blocksY - 1) - 1, so row 12 * (blocksY - 1) + 5 must exist, or that block row is left out
  // too. With blocksY = 7, a height of 78 gives lastRow 6 and 77 gives 5.
  const int lastRow = 12 * (f.blocksY - 1) + 5 < height ? f.blocksY - 1 : f.blocksY - 2;
  const int lastCol = width > 12 * (f.blocksX - 1) + 5 ? f.blocksX - 1 : f.blocksX - 2;
  const bool subsample = f.settings->rowSubsampling != 0;
  // Shifting an int by a negative amount or by 32 and more is undefined, so such shifts are
  // brought to the nearest valid one.
  const int sh = std::clamp(shift, 0, 31);
  for (int by = 1; by < lastRow; ++by) {
    for (int bx = 1; bx < lastCol; ++bx) {
      const int blk = by * f.blocksX + bx;
      // Rounds the period byte to steps of 8 and limits it to the 13 classes: 48 gives 2, 0 gives
      // 0 and 255 would give 28 but stops at 12.
      const int k = std::clamp(((f.periodMap[blk] + 4) >> 3) - 4, 0, 12);
      const GaborClass o = toGaborClass(OrientationByte{f.orientationMap[blk]});
      const bool mirrored = o.index > 8;
      const std::vector<int> kernel = fullKernel((mirrored ? 16 - o.index : o.index) + 9 * k, mirrored);
      for (int yy = 0; yy < 12; ++yy) {
        // With subsampling only the even offsets and offset 11 are computed. The others are filled
        // in at the end.
        if (subsample && (yy & 1) && yy != 11) continue;
        const int y = 12 * by + yy;
        for (int x = 12 * bx; x < 12 * bx + 12; ++x) {
          // Tested per pixel through its 4 x 4 cell, so a block can be filtered in part.
          if (f.cellMap[(y / 4) * f.cellsX + x / 4] == 2) continue;
          int s = 0;
          for (int r = 0; r < 13; ++r)
            for (int c = 0; c < 13; ++c) s += kernel[13 * r + c] * src[(y - 6 + r) * width + x - 6 + c];
          dst[y * width + x] = static_cast<uint8_t>(std::clamp(f.settings->gaborOffset + (s >> sh), 0, 255));
        }
      }
    }
  }
  // The fill runs over the whole width and from row 13 to height - 2, so it also rewrites pixels
  // in unfiltered blocks and in cells marked 2.
  if (!subsample || height - 1 <= 13) return;
  for (int y = 13; y < height - 1; ++y) {
    const int off = y % 12;
    // The filled offsets are 1, 3, 5, 7 and 9. Their neighbours have even offsets, which this loop
    // never writes, so no filled row feeds another and the row order doesn't matter.
    if (!(off & 1) || off == 11) continue;
    for (int x = 0; x < width; ++x) {
      const uint8_t* u = dst + (y - 1) * width;
      const uint8_t* d = dst + (y + 1) * width;
      const int xl = std::max(x - 1, 0), xr = std::min(x + 1, width - 1);
      dst[y * width + x] = static_cast<uint8_t>(
          interpolation ? (u[xl] + 2 * u[x] + u[xr] + d[xl] + 2 * d[x] + d[xr]) >> 3 : (u[x] + d[x]) >> 1);
    }
  }
}

// Every pixel as the reference makes it: fixture prints with their own maps, and odd sizes
// with random maps, outside cells, saturating images and every shift the callers use.
TEST(GaborFilteringTest, EveryPixelAsTheWindowSumGivesIt) {
  std::mt19937 rng(5);
  // Runs the filter and the reference over the same maps for each combination of settings. It
  // writes into f.settings, so settings must be attached beforehand, and they stay changed
  // afterwards.
  auto check = [&](Fingerprint& f, const char* what) {
    const int n = f.pixelCount;
    for (int subsample : {0, 1}) {
      f.settings->rowSubsampling = static_cast<uint8_t>(subsample);
      // -3 and 40 lie outside the valid shift range and test the clamping at both ends.
      for (int shift : {-3, 0, 5, 6, 7, 11, 40}) {
        f.settings->gaborOffset = shift == 5 ? 119 : shift == 7 ? 136 : 88;
        // Odd shifts, including -3, use the weighted fill and even ones the plain average, so both
        // are covered without another loop.
        const int interpolation = shift & 1;
        std::vector<uint8_t> got(n), want(n);
        // Both buffers start with the same random bytes. A pixel that one side writes and the
        // other leaves alone therefore shows up, which a constant fill could hide.
        for (int i = 0; i < n; ++i) got[i] = want[i] = static_cast<uint8_t>(rng());
        const uint8_t* src = f.image->getImageArray();
        f.filtering(got.data(), src, f.periodMap, shift, interpolation);
        referenceFiltering(f, want.data(), src, shift, interpolation);
        for (int i = 0; i < n; ++i) {
          ASSERT_EQ(got[i], want[i]) << what << " " << f.width << "x" << f.height << " subsample "
                                     << subsample << " shift " << shift << " at " << i % f.width
                                     << "," << i / f.width;
        }
      }
    }
  };
  for (const char* name : {"101_1.tif", "104_3.tif", "110_8.tif"}) {
    FingerprintBorders* borders = nullptr;
    GrayImage* img = extractortest::adaptedFixture(name, borders);
    ASSERT_NE(img, nullptr) << name;
    Fingerprint f(img, borders);
    f.setFingerProcess(new FingerProcess());
    // Gives the fixtures their own orientation, period and cell maps, which the filter reads.
    f.analyzeQuality();
    check(f, name);
  }
  struct Size {
    int w, h;
    int fill;  // -1 random pixels, else every pixel this value or (-2) a 0 / 255 checkerboard
  };
  // Sizes that are not multiples of 12 test the choice of the last block row and column, and the
  // constant and checkerboard images drive the sums to extremes.
  for (const Size& z : {Size{72, 72, -1}, Size{61, 77, -1}, Size{149, 151, -1}, Size{100, 53, 255},
                        Size{131, 90, -2}, Size{90, 131, 0}, Size{40, 40, -1}, Size{29, 30, -1}}) {
    GrayImage* img = new GrayImage(z.w, z.h, 6);
    for (int i = 0; i < z.w * z.h; ++i) {
      img->getImageArray()[i] = static_cast<uint8_t>(
          z.fill == -1 ? rng() : z.fill == -2 ? (((i % z.w) + (i / z.w)) & 1) * 255 : z.fill);
    }
    auto f = prepared(img);
    for (int i = 0; i < f->blockCount; ++i) {
      f->orientationMap[i] = static_cast<uint8_t>(rng());
      f->periodMap[i] = static_cast<uint8_t>(rng());
    }
    // About one cell in five is marked 2, the value that is skipped; the others are 0 or 1, which
    // are both filtered.
    for (int i = 0; i < f->cellCount; ++i) f->cellMap[i] = static_cast<uint8_t>(rng() % 5 == 0 ? 2 : rng() % 2);
    check(*f, "random");
  }
}

TEST(FFTPrefilterTest, UnchangedCasesAndTheDefaultDirection) {
  {  // Borders that leave no room for a tile.
    GrayImage* img = grating(64, 64, 30, 7, 0);
    std::vector<uint8_t> before(img->getImageArray(), img->getImageArray() + 64 * 64);
    FingerprintBorders b(64, 64);
    // 24 and 40 together take up all 64 pixels of one dimension, so the image must come back byte
    // for byte.
    b.setBorders(24, 24, 40, 24);
    Fingerprint::fftPrefiltering(img, &b);
    EXPECT_EQ(std::memcmp(before.data(), img->getImageArray(), before.size()), 0);
    // The image was never given to a Fingerprint, so the test frees it itself.
    delete img;
  }
  {  // A constant image keeps its DC entry and round-trips exactly.
    GrayImage* img = uniform(100, 90, 173);
    FingerprintBorders b(100, 90);
    Fingerprint::fftPrefiltering(img, &b);
    for (int i = 0; i < 100 * 90; ++i) ASSERT_EQ(img->getImageArray()[i], 173) << i;
    delete img;
  }
  {  // Rows alternating along the second index: all energy sits in the packed (0, 0) pair,
     // which is neither counted nor filtered, so bin 0 stays dominant and the tile is kept.
    GrayImage* img = new GrayImage(32, 32, 6);
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) img->getImageArray()[y * 32 + x] = static_cast<uint8_t>(y & 1 ? 60 : 190);
    }
    FingerprintBorders b(32, 32);
    Fingerprint::fftPrefiltering(img, &b);
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) ASSERT_EQ(img->getImageArray()[y * 32 + x], y & 1 ? 60 : 190);
    }
    // Spot checks of table entries; they don't depend on the image of this case.
    EXPECT_EQ(fftTable_lookupAngles[12 + 16 * 12], 64);
    EXPECT_EQ(fftTable_filterCoef[55], 198);
    EXPECT_EQ(fftTable_filterCoef[56], 196);
    EXPECT_EQ(fftTable_filterCoef[128], 196);
    EXPECT_EQ(fftTable_filterCoef[7], 1267);
    EXPECT_EQ(fftTable_filterCoef[8], 1265);
    delete img;
  }
  {  // A grating keeps its own direction and most of its contrast.
    GrayImage* img = grating(128, 128, 60, 9, 0);
    std::vector<uint8_t> before(img->getImageArray(), img->getImageArray() + 128 * 128);
    FingerprintBorders b(128, 128);
    Fingerprint::fftPrefiltering(img, &b);
    double num = 0, da = 0, db = 0;
    // Leaves out the outer 8 pixels and takes 128 as the middle level of both images. The score is
    // a normalised correlation, so it falls when the pattern turns or moves.
    for (int y = 8; y < 120; ++y) {
      for (int x = 8; x < 120; ++x) {
        const double u = before[y * 128 + x] - 128.0, v = img->getImageArray()[y * 128 + x] - 128.0;
        num += u * v;
        da += u * u;
        db += v * v;
      }
    }
    EXPECT_GT(num / std::sqrt(da * db), 0.95);
    delete img;
  }
}

TEST(OpeningPrefilterTest, SecondLargestOfTheNine) {
  std::mt19937 rng(3);
  GrayImage* img = new GrayImage(20, 15, 6);
  for (int i = 0; i < 300; ++i) img->getImageArray()[i] = static_cast<uint8_t>(rng() % 256);
  auto f = prepared(img);
  std::vector<uint8_t> dst(300);
  f->openingPrefiltering(img->getImageArray(), dst.data());
  for (int y = 0; y < 15; ++y) {
    for (int x = 0; x < 20; ++x) {
      // Pixels on the image edge lack a full 3 x 3 neighbourhood and are expected to be copied
      // unchanged.
      int want = img->getImageArray()[y * 20 + x];
      if (x > 0 && y > 0 && x < 19 && y < 14) {
        std::vector<int> v;
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) v.push_back(img->getImageArray()[(y + dy) * 20 + x + dx]);
        }
        // Reverse iterators sort in descending order, so v[1] is the second largest. Equal values
        // count separately: with 9, 9, 3 the result is 9, while a single 200 among 50s gives 50,
        // so a lone bright pixel disappears.
        std::sort(v.rbegin(), v.rend());
        want = v[1];
      }
      ASSERT_EQ(dst[y * 20 + x], want) << x << "," << y;
    }
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
