// Block orientation, background decisions and ridge frequency on flat images and gratings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/matcher/Fingerprint.h"
#include "engine/tests/matcher/extractor_test_support.h"

namespace READER_UNITY_ID {

namespace {

using extractortest::byteDistance;
using extractortest::grating;
using extractortest::prepared;
using extractortest::uniform;

TEST(ExtractorOrientationTest, FlatImageGivesAngleZeroAndNoCounts) {
  auto f = prepared(uniform(100, 90, 140));
  std::fill(f->counters, f->counters + 20, 7);
  f->calculateOrientations(f->image, f->intBuffer, 1);
  for (int b = 0; b < f->blockCount; ++b) {
    ASSERT_EQ(f->orientationMap[b], 0) << b;
    ASSERT_EQ(f->orientationVectors[b].x, -1024) << b;
    ASSERT_EQ(f->orientationVectors[b].y, 0) << b;
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(f->counters[i], 0) << i;
  EXPECT_EQ(f->counters[10], 7);  // mode 1 leaves the foreground counters
}

TEST(ExtractorOrientationTest, GratingOrientationWithinThreeSteps) {
  for (double theta : {0.0, 10.0, 30.0, 45.0, 60.0, 90.0, 120.0, 135.0, 160.0, 175.0}) {
    for (double lambda : {6.0, 9.0, 12.0}) {
      auto f = prepared(grating(388, 374, theta, lambda, 0.9));
      f->calculateOrientations(f->image, f->intBuffer, 1);
      const int want = static_cast<int>(theta * 256 / 180 + 0.5);
      int worst = 0;
      for (int by = 2; by < f->blocksY - 2; ++by) {
        for (int bx = 2; bx < f->blocksX - 2; ++bx) {
          worst = std::max(worst, byteDistance(f->orientationMap[by * f->blocksX + bx], want));
        }
      }
      EXPECT_LE(worst, 3) << "theta " << theta << " lambda " << lambda;
    }
  }
}

// The block gradient sums pixel by pixel as first written: the Sobel pair scaled to about
// 2^k / sqrt(m) and its doubled-angle products summed per block, 32-bit words wrapping.
void referenceBlockGradients(const Fingerprint& f, const uint8_t* p, int32_t* s, int32_t* c) {
  std::fill(s, s + f.blockCount, 0);
  std::fill(c, c + f.blockCount, 0);
  const int width = f.width, height = f.height;
  if (height < 3 || width < 9) return;
  const int step = f.settings->rowSubsampling ? 2 : 1;
  const int xLast = std::min(8 + 4 * ((width - 9) / 4), width - 2);
  for (int y = 1; y < height - 1; y += step) {
    for (int x = 5; x <= xLast; ++x) {
      const uint8_t* u = p + (y - 1) * width + x;
      const uint8_t* m = u + width;
      const uint8_t* d = m + width;
      const int gx = (u[1] + 2 * m[1] + d[1]) - (u[-1] + 2 * m[-1] + d[-1]);
      const int gy = (u[-1] + 2 * u[0] + u[1]) - (d[-1] + 2 * d[0] + d[1]);
      const int mm = gx * gx + gy * gy;
      if (mm <= 1024) continue;
      int a = gx * (mm <= 16384 ? 128 : 512), b = gy * (mm <= 16384 ? 128 : 512);
      for (int q = 1; mm > q; q *= 4) {
        a >>= 1;
        b >>= 1;
      }
      const int blk = (y / 12) * f.blocksX + x / 12;
      c[blk] = static_cast<int32_t>(static_cast<uint32_t>(c[blk]) + static_cast<uint32_t>(a * a - b * b));
      s[blk] = static_cast<int32_t>(static_cast<uint32_t>(s[blk]) + static_cast<uint32_t>(2 * a * b));
    }
  }
}

// Every block's sums as the reference gives them: fixture prints, random and saturating
// images (random black and white, stripes, single bright pixels) of awkward widths, with and without row
// subsampling.
TEST(ExtractorOrientationTest, BlockGradientSumsAsThePixelRuleGivesThem) {
  std::mt19937 rng(23);
  auto check = [&](Fingerprint& f, const std::string& what) {
    for (int sub : {0, 1}) {
      f.settings->rowSubsampling = static_cast<uint8_t>(sub);
      std::vector<int32_t> s(f.blockCount, 5), c(f.blockCount, 5), ws(f.blockCount), wc(f.blockCount);
      f.calculateBlockGradients(f.image->getImageArray(), s.data(), c.data());
      referenceBlockGradients(f, f.image->getImageArray(), ws.data(), wc.data());
      for (int b = 0; b < f.blockCount; ++b) {
        ASSERT_EQ(s[b], ws[b]) << what << " sub " << sub << " block " << b;
        ASSERT_EQ(c[b], wc[b]) << what << " sub " << sub << " block " << b;
      }
    }
  };
  for (const char* name : {"101_1.tif", "105_4.tif", "109_7.tif"}) {
    FingerprintBorders* borders = nullptr;
    GrayImage* img = extractortest::adaptedFixture(name, borders);
    ASSERT_NE(img, nullptr) << name;
    auto f = prepared(img, borders);
    check(*f, name);
  }
  for (int w : {8, 9, 10, 13, 16, 17, 21, 24, 25, 100, 131}) {
    for (int kind = 0; kind < 4; ++kind) {
      const int h = 3 + (w * 7 + kind) % 40;
      GrayImage* img = new GrayImage(w, h, 6);
      uint8_t* px = img->getImageArray();
      for (int i = 0; i < w * h; ++i) {
        const int x = i % w;
        px[i] = static_cast<uint8_t>(kind == 0   ? rng()
                                     : kind == 1 ? (rng() & 1) * 255
                                     : kind == 2 ? (x % 3 == 0 ? 255 : 0)
                                                 : (rng() % 9 == 0 ? 255 : 128 + rng() % 3));
      }
      auto f = prepared(img);
      check(*f, "size " + std::to_string(w) + "x" + std::to_string(h) + " kind " + std::to_string(kind));
    }
  }
  // Magnitudes on and next to the range bounds (powers of 4): separate 3 x 3 windows whose
  // Sobel pair is (g, 0), (0, g), (g, g) or their negatives for g = 2 (c + a).
  GrayImage* img = new GrayImage(101, 83, 6);
  std::memset(img->getImageArray(), 0, 101 * 83);
  int cx = 6, cy = 2;
  for (int g : {30, 32, 34, 62, 64, 66, 126, 128, 130, 254, 256, 258, 510, 512, 514, 1020}) {
    for (int form = 0; form < 6; ++form) {
      const int c = std::min(255, g / 2), a = g / 2 - c;
      auto px = [&](int dx, int dy, int v) { img->getImageArray()[(cy + dy) * 101 + cx + dx] = static_cast<uint8_t>(v); };
      const int side = form % 2 ? -1 : 1;
      if (form < 2 || form >= 4) {  // gx = side g
        px(side, -1, c);
        px(side, 1, c);
        px(side, 0, a);
      }
      if (form >= 2) {  // gy = side g (and gx 0 from these)
        px(-1, -side, c);
        px(1, -side, c);
        px(0, -side, a);
      }
      cx += 4;
      if (cx > 94) {
        cx = 6;
        cy += 4;
      }
    }
  }
  auto f = prepared(img);
  check(*f, "bounds");
}

TEST(ExtractorBackgroundTest, ContrastDefaultsTo72WhenNoCellIsRidge) {
  auto f = prepared(grating(100, 100, 30, 8, 0));
  std::vector<int32_t> ints(f->cellCount, 159);
  int noise = -1, contrast = -1;
  f->calculateNoiseAndContrast(f->image, ints.data(), noise, contrast);
  EXPECT_EQ(contrast, 72);
  EXPECT_GT(noise, 0);
}

TEST(ExtractorBackgroundTest, ZonesMarkEdgesAndNearEdgeForeground) {
  auto f = prepared(uniform(160, 160, 100));  // 40 x 40 cells, borders 0
  const int n = f->cellsX;
  std::memset(f->cellMap, 1, f->cellCount);
  f->decideBackgroundZones(f->cellMap, reinterpret_cast<int16_t*>(f->intBuffer), 9);
  for (int c = 0; c < n; ++c) EXPECT_EQ(f->cellMap[c], 2) << c;
  for (int r = 1; r < f->cellsY - 1; ++r) {
    EXPECT_EQ(f->cellMap[r * n], 2);
    EXPECT_EQ(f->cellMap[r * n + n - 1], 2);
  }
  // Within 5 cells of the grid edge foreground becomes 3; deep inside it stays 1.
  EXPECT_EQ(f->cellMap[20 * n + 4], 3);
  EXPECT_EQ(f->cellMap[4 * n + 20], 3);
  EXPECT_EQ(f->cellMap[20 * n + n - 5], 3);
  EXPECT_EQ(f->cellMap[20 * n + 20], 1);
}

TEST(ExtractorBackgroundTest, ShortRunsAreCleared) {
  FingerProcess* s = new FingerProcess();
  s->removeShortRuns = 1;
  auto f = prepared(uniform(240, 240, 100), nullptr, s);  // 60 x 60 cells
  const int n = f->cellsX;
  std::memset(f->cellMap, 0, f->cellCount);
  // Two 12-row patches: 9 cells wide (cleared) and 10 cells wide (kept).
  for (int r = 15; r < 27; ++r) {
    std::memset(f->cellMap + r * n + 10, 1, 9);
    std::memset(f->cellMap + r * n + 35, 1, 10);
  }
  f->decideBackgroundZones(f->cellMap, reinterpret_cast<int16_t*>(f->intBuffer), 9);
  for (int r = 15; r < 27; ++r) {
    for (int c = 10; c < 19; ++c) ASSERT_EQ(f->cellMap[r * n + c], 2) << r << "," << c;
    for (int c = 35; c < 45; ++c) {
      const int v = f->cellMap[r * n + c];
      ASSERT_TRUE(v == 1 || v == 3) << r << "," << c << " " << v;
    }
  }
}

TEST(ExtractorBackgroundTest, DefaultDecisionFindsTheGratingAndSimpleCountsBands) {
  auto f = prepared(grating(200, 200, 30, 9, 0));
  f->calculateOrientations(f->image, f->intBuffer, 1);
  f->decideBackground3(f->image, f->orientationVectors, f->cellInts, 0);
  const int n = f->cellsX;
  EXPECT_EQ(f->cellMap[25 * n + 25], 1);
  EXPECT_EQ(f->cellMap[0], 0);
  EXPECT_EQ(f->cellMap[1 * n + 10], 0);  // rows 0, 1 and the last stay 0
  int bands = 0;
  for (int i = 10; i < 20; ++i) bands += f->counters[i];
  EXPECT_EQ(bands, (f->cellsX - 3) * (f->cellsY - 3));

  auto g = prepared(uniform(200, 200, 200));
  g->decideBackgroundSimple(g->image, 92, 27);  // bright and flat: no dark pixel, no range
  for (int r = 0; r < g->cellsY - 1; ++r) {
    for (int c = 0; c < g->cellsX - 1; ++c) ASSERT_EQ(g->cellMap[r * g->cellsX + c], 0);
  }
  for (int i = 10; i < 20; ++i) EXPECT_EQ(g->counters[i], 0) << i;
}

TEST(ExtractorFrequencyTest, UniformImageGivesPeriod72Everywhere) {
  auto f = prepared(uniform(200, 180, 120));
  f->calculateOrientations(f->image, f->intBuffer, 1);
  std::vector<uint8_t> raw(f->blockCount);
  f->calculateFrequency(f->image->getImageArray(), f->periodMap, raw.data(), 1);
  for (int by = 0; by < f->blocksY; ++by) {
    for (int bx = 0; bx < f->blocksX; ++bx) {
      const int b = by * f->blocksX + bx;
      const bool ring = bx == 0 || by == 0 || bx == f->blocksX - 1 || by == f->blocksY - 1;
      ASSERT_EQ(raw[b], ring ? 0 : 72) << bx << "," << by;
      ASSERT_EQ(f->periodMap[b], 72) << bx << "," << by;
    }
  }
}

TEST(ExtractorFrequencyTest, GratingPeriodsAndCheckerboard) {
  for (double theta : {0.0, 10.0, 30.0, 45.0, 60.0, 90.0, 120.0, 135.0, 160.0, 175.0}) {
    for (double lambda : {6.0, 9.0, 12.0}) {
      for (int checker : {0, 1}) {
        FingerProcess* s = new FingerProcess();
        s->checkerboardPeriod = static_cast<uint8_t>(checker);
        auto f = prepared(grating(388, 374, theta, lambda, 2.1), nullptr, s);
        f->calculateOrientations(f->image, f->intBuffer, 1);
        std::vector<uint8_t> raw(f->blockCount);
        f->calculateFrequency(f->image->getImageArray(), f->periodMap, raw.data(), 1);
        for (int by = 0; by < f->blocksY; ++by) {
          for (int bx = 0; bx < f->blocksX; ++bx) {
            const int b = by * f->blocksX + bx;
            const bool ring = bx == 0 || by == 0 || bx == f->blocksX - 1 || by == f->blocksY - 1;
            const bool col0Even = checker && bx == 0 && by % 2 == 0 && by > 0 && by < f->blocksY - 1;
            if (ring && !col0Even) {
              ASSERT_EQ(raw[b], 0) << bx << "," << by;
            }
            if (checker && !ring && (bx + by) % 2 == 1) {
              ASSERT_EQ(raw[b], 0) << bx << "," << by;
            }
            ASSERT_GE(f->periodMap[b], 32);
            if (bx >= 2 && by >= 2 && bx < f->blocksX - 2 && by < f->blocksY - 2) {
              ASSERT_NEAR(f->periodMap[b], 8 * lambda, 8)
                  << theta << " " << lambda << " " << checker << " at " << bx << "," << by;
            }
          }
        }
      }
    }
  }
}

TEST(ExtractorFrequencyTest, LineStats) {
  uint8_t px[5 * 4];
  for (int i = 0; i < 20; ++i) px[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(Fingerprint::bresenhamLineStats(2, 1, 2, 1, px, 5), 0);
  EXPECT_EQ(Fingerprint::bresenhamLineStats(0, 0, 4, 0, px, 5), 0 + 1 + 2 + 3 + 4);
  EXPECT_EQ(Fingerprint::bresenhamLineStats(1, 3, 1, 0, px, 5), 16 + 11 + 6 + 1);
  EXPECT_EQ(Fingerprint::bresenhamLineStats(0, 0, 3, 3, px, 5), 0 + 6 + 12 + 18);
}

}  // namespace

}  // namespace READER_UNITY_ID
