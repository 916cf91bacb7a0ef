// Block orientation, background decisions and ridge frequency on flat images and gratings.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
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

// A block without gradient must still get a defined result: the fallback vector (-1024, 0) with
// angle 0.
TEST(ExtractorOrientationTest, FlatImageGivesAngleZeroAndNoCounts) {
  auto f = prepared(uniform(100, 90, 140));
  // Seeds all twenty counters with 7, so a counter that was cleared can be told from one that was
  // left alone.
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
      // The half turn of 180 degrees maps to 256 steps, and adding 0.5 rounds to the nearest: 45
      // degrees give 64.5, cut to 64, and 175 degrees give 249.39, cut to 249.
      const int want = static_cast<int>(theta * 256 / 180 + 0.5);
      // Two blocks along each side are left out. Keeping just the largest deviation gives one
      // report per angle and wavelength instead of one per block.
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
  // Smaller images have no pixel that the loops below could visit, so the cleared sums are the
  // result.
  if (height < 3 || width < 9) return;
  const int step = f.settings->rowSubsampling ? 2 : 1;
  // Columns run from 5 in groups of four, and the last group is cut so that x + 1 stays inside the
  // row. Width 100 ends at 8 + 4 * 22 = 96; width 9 would end at 8 but is cut to 7.
  const int xLast = std::min(8 + 4 * ((width - 9) / 4), width - 2);
  for (int y = 1; y < height - 1; y += step) {
    for (int x = 5; x <= xLast; ++x) {
      const uint8_t* u = p + (y - 1) * width + x;
      const uint8_t* m = u + width;
      const uint8_t* d = m + width;
      // gx is right minus left and gy is upper minus lower, so gy counts upwards while the rows
      // count downwards. Swapping either sign would mirror the angles.
      const int gx = (u[1] + 2 * m[1] + d[1]) - (u[-1] + 2 * m[-1] + d[-1]);
      const int gy = (u[-1] + 2 * u[0] + u[1]) - (d[-1] + 2 * d[0] + d[1]);
      const int mm = gx * gx + gy * gy;
      // Gradients of length 32 or less count as noise and add nothing; the bound itself is still
      // skipped.
      if (mm <= 1024) continue;
      // Together with the halvings below this evens out the strength: lengths from 32 to 128 end
      // up between about 64 and 128, longer ones between about 256 and 512. A strong edge thus
      // outweighs a weak one, but by a limited factor.
      int a = gx * (mm <= 16384 ? 128 : 512), b = gy * (mm <= 16384 ? 128 : 512);
      // One halving per power of 4 below mm. For gx = 100, gy = 0, mm is 10000, seven halvings
      // turn 12800 into 100. For gx = 200, mm is 40000, eight halvings turn 102400 into 400.
      // Shifts round negative values down, so a division would give other sums.
      for (int q = 1; mm > q; q *= 4) {
        a >>= 1;
        b >>= 1;
      }
      const int blk = (y / 12) * f.blocksX + x / 12;
      // Doubling the angle makes (a, b) and (-a, -b) add the same amounts, so the two flanks of a
      // ridge reinforce each other instead of cancelling. Adding as unsigned keeps a wraparound
      // defined.
      c[blk] = static_cast<int32_t>(static_cast<uint32_t>(c[blk]) + static_cast<uint32_t>(a * a - b * b));
      s[blk] = static_cast<int32_t>(static_cast<uint32_t>(s[blk]) + static_cast<uint32_t>(2 * a * b));
    }
  }
}

// Every block's sums as the reference gives them: fixture prints, random and saturating
// images (random black and white, stripes, single bright pixels) of awkward widths, with and without row
// subsampling.
TEST(ExtractorOrientationTest, BlockGradientSumsAsThePixelRuleGivesThem) {
  // The fixed seed gives the same images on each run, so a failing block can be reproduced.
  std::mt19937 rng(23);
  auto check = [&](Fingerprint& f, const std::string& what) {
    for (int sub : {0, 1}) {
      f.settings->rowSubsampling = static_cast<uint8_t>(sub);
      // The outputs start at 5, so the tested method must clear them itself; adding to what it
      // finds would show up as a difference of 5.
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
  // Width 8 lies below the minimum of nine columns. At 9, 13, 17, 21 and 25 another group of four
  // columns begins, and the widths between them leave a remainder at the right.
  for (int w : {8, 9, 10, 13, 16, 17, 21, 24, 25, 100, 131}) {
    for (int kind = 0; kind < 4; ++kind) {
      // The height runs from 3 to 42, so it doesn't fall below the three rows the gradient needs.
      // Width 8 with kind 0 gives 3 + 56 % 40 = 19.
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
  // The background must be zero so that the Sobel result at a window's centre comes from that
  // window's own pixels.
  std::memset(img->getImageArray(), 0, 101 * 83);
  // Centres lie on rows 2, 6, 10 and so on. Row subsampling visits odd rows, so it meets these
  // windows off centre, while the full pass meets them at the centre.
  int cx = 6, cy = 2;
  // Squared, 32, 64, 128, 256 and 512 are the powers of 4 where the number of halvings changes.
  // The neighbours two away fall on either side, and 1020 = 4 * 255 is the largest value one Sobel
  // component can take.
  for (int g : {30, 32, 34, 62, 64, 66, 126, 128, 130, 254, 256, 258, 510, 512, 514, 1020}) {
    for (int form = 0; form < 6; ++form) {
      // The corners weigh 1 and the middle pixel 2, so one side gives 2c + 2a = g. The corners
      // take what fits in a byte and the middle the rest: g = 34 gives c = 17, a = 0, and g = 514
      // gives c = 255, a = 2.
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
      // A step of 4 leaves one empty column or row between windows 3 wide. The 16 * 6 = 96 windows
      // at 23 to a row take five rows, well inside the image.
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
  // Both results start at -1, so a value that was not written fails the checks.
  int noise = -1, contrast = -1;
  f->calculateNoiseAndContrast(f->image, ints.data(), noise, contrast);
  EXPECT_EQ(contrast, 72);
  EXPECT_GT(noise, 0);
}

TEST(ExtractorBackgroundTest, ZonesMarkEdgesAndNearEdgeForeground) {
  // A cell is 4 x 4 pixels, so 160 pixels make 40 cells.
  auto f = prepared(uniform(160, 160, 100));  // 40 x 40 cells, borders 0
  const int n = f->cellsX;
  // The map starts as foreground throughout, so the 2s and 3s found below come from the call.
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
  // Column n - 5 = 35 mirrors column 4: both have four cells between them and their edge. The
  // near-edge rule must hold alike on the right.
  EXPECT_EQ(f->cellMap[20 * n + n - 5], 3);
  EXPECT_EQ(f->cellMap[20 * n + 20], 1);
}

TEST(ExtractorBackgroundTest, ShortRunsAreCleared) {
  // The settings object is handed to prepared() and not deleted here.
  FingerProcess* s = new FingerProcess();
  s->removeShortRuns = 1;
  auto f = prepared(uniform(240, 240, 100), nullptr, s);  // 60 x 60 cells
  const int n = f->cellsX;
  std::memset(f->cellMap, 0, f->cellCount);
  // Two 12-row patches: 9 cells wide (cleared) and 10 cells wide (kept).
  for (int r = 15; r < 27; ++r) {
    // This patch covers columns 10 to 18 and the next one 35 to 44. The wide gap keeps them
    // separate runs, and both lie more than five cells from the grid edge.
    std::memset(f->cellMap + r * n + 10, 1, 9);
    std::memset(f->cellMap + r * n + 35, 1, 10);
  }
  f->decideBackgroundZones(f->cellMap, reinterpret_cast<int16_t*>(f->intBuffer), 9);
  for (int r = 15; r < 27; ++r) {
    for (int c = 10; c < 19; ++c) ASSERT_EQ(f->cellMap[r * n + c], 2) << r << "," << c;
    for (int c = 35; c < 45; ++c) {
      const int v = f->cellMap[r * n + c];
      // Both 1 and 3 mean that the cell is still foreground; which of them it gets doesn't matter
      // to this test.
      ASSERT_TRUE(v == 1 || v == 3) << r << "," << c << " " << v;
    }
  }
}

TEST(ExtractorBackgroundTest, DefaultDecisionFindsTheGratingAndSimpleCountsBands) {
  auto f = prepared(grating(200, 200, 30, 9, 0));
  // The orientations must come first, because the background decision reads the vectors this call
  // fills in.
  f->calculateOrientations(f->image, f->intBuffer, 1);
  f->decideBackground3(f->image, f->orientationVectors, f->cellInts, 0);
  const int n = f->cellsX;
  EXPECT_EQ(f->cellMap[25 * n + 25], 1);
  EXPECT_EQ(f->cellMap[0], 0);
  EXPECT_EQ(f->cellMap[1 * n + 10], 0);  // rows 0, 1 and the last stay 0
  // Each cell that is judged falls into exactly one band, so the ten bands add up to the number of
  // judged cells: 47 * 47 = 2209 on a grid of 50 x 50.
  int bands = 0;
  for (int i = 10; i < 20; ++i) bands += f->counters[i];
  EXPECT_EQ(bands, (f->cellsX - 3) * (f->cellsY - 3));

  auto g = prepared(uniform(200, 200, 200));
  g->decideBackgroundSimple(g->image, 92, 27);  // bright and flat: no dark pixel, no range
  // The last row and column are left out because the simple decision leaves raw counts there, not
  // marks of 0 or 1.
  for (int r = 0; r < g->cellsY - 1; ++r) {
    for (int c = 0; c < g->cellsX - 1; ++c) ASSERT_EQ(g->cellMap[r * g->cellsX + c], 0);
  }
  // A range of 0 doesn't even pass the lowest band's test, which asks for more than 0, so flat
  // runs are counted nowhere.
  for (int i = 10; i < 20; ++i) EXPECT_EQ(g->counters[i], 0) << i;
}

// The simple decision's first step as first written: per row the dark pixels of each run of
// four and the range of each run of eight from the left border on; a run the right border
// cuts adds nothing. Returns the cell counts and the band counters 10 .. 19 before banding.
void referenceSimpleCounts(const Fingerprint& f, const uint8_t* p, int darkThreshold, int rangeThreshold,
                           std::vector<uint8_t>& cells, std::vector<uint16_t>& counters) {
  cells.assign(f.cellCount, 0);
  counters.assign(10, 0);
  // A negative border counts as 0. If the borders together exceed the image, the start lies past
  // the end, the loops don't run and all counts stay 0.
  const int y0 = std::max(f.borders->getTopBorder(), 0), y1 = f.height - std::max(f.borders->getBottomBorder(), 0);
  const int x0 = std::max(f.borders->getLeftBorder(), 0), x1 = f.width - std::max(f.borders->getRightBorder(), 0);
  // The tests are cumulative: a range of 20 passes the four "greater" tests as well as 7, 9 and
  // 14, and so raises seven counters. The caller later turns this into separate bands by
  // subtraction.
  const int greater[4] = {0, 1, 2, 3}, atLeast[6] = {7, 9, 14, 31, 91, 211};
  for (int y = y0; y < y1; ++y) {
    int lo = 255, hi = 0, dark = 0;
    // Four image rows share one row of cells. A cell gathers at most 16 dark pixels and four range
    // bonuses of 2, so 24 is the maximum and a byte is enough.
    uint8_t* c = &cells[(y / 4) * f.cellsX];
    for (int x = x0; x < x1; ++x) {
      const int v = p[y * f.width + x];
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      if (v < darkThreshold) ++dark;
      // Runs end on absolute columns, not relative to the border. With left border 7 the first run
      // is pixel 7 alone. With width 131 and right border 9 the last run ends at 119, and pixels
      // 120 and 121 are dropped.
      if (x % 4 == 3) {
        c[x / 4] = static_cast<uint8_t>(c[x / 4] + dark);
        dark = 0;
      }
      if (x % 8 == 7) {
        const int range = hi - lo;
        if (range > rangeThreshold) {
          // A run of eight spans two cells, so both get the bonus of 2. One such row is enough to
          // pass the later test for more than 1.
          c[x / 4] = static_cast<uint8_t>(c[x / 4] + 2);
          if (x > 3) c[x / 4 - 1] = static_cast<uint8_t>(c[x / 4 - 1] + 2);
        }
        for (int i = 0; i < 4; ++i) counters[i] = static_cast<uint16_t>(counters[i] + (range > greater[i]));
        for (int i = 0; i < 6; ++i) counters[4 + i] = static_cast<uint16_t>(counters[4 + i] + (range >= atLeast[i]));
        lo = 255;
        hi = 0;
      }
    }
  }
}

// The cell map and the band counters as the reference's counts give them: fixture prints and
// random images with borders on and off the groups of 16, every kind of dark threshold.
TEST(ExtractorBackgroundTest, SimpleDecisionAsTheRunCountsGiveIt) {
  std::mt19937 rng(41);
  struct Case {
    std::string what;
    GrayImage* img;
    FingerprintBorders* borders;
  };
  std::vector<Case> cases;
  for (const char* name : {"101_1.tif", "107_3.tif"}) {
    FingerprintBorders* borders = nullptr;
    GrayImage* img = extractortest::adaptedFixture(name, borders);
    ASSERT_NE(img, nullptr) << name;
    cases.push_back({name, img, borders});
  }
  // The cases include negative borders, borders on multiples of 16, and 17 + 31 on a width of 40,
  // which leaves no pixel to look at.
  for (auto [w, h, top, bottom, left, right] :
       {std::array<int, 6>{101, 77, 0, 0, 0, 0}, {131, 90, 3, 5, 7, 9}, {64, 64, 0, 0, 16, 16},
        {67, 41, -4, 2, 1, -3}, {40, 30, 2, 2, 17, 31}, {250, 60, 1, 1, 30, 35}}) {
    GrayImage* img = new GrayImage(w, h, 6);
    // Most pixels lie between 60 and 139, around the dark threshold 92, and each seventh may take
    // the full range so that wide runs occur too.
    for (int i = 0; i < w * h; ++i) img->getImageArray()[i] = static_cast<uint8_t>(i % 7 == 0 ? rng() : 60 + rng() % 80);
    FingerprintBorders* b = new FingerprintBorders(w, h);
    b->setBorders(top, bottom, left, right);
    cases.push_back({"random " + std::to_string(w) + "x" + std::to_string(h), img, b});
  }
  for (const Case& c : cases) {
    auto f = prepared(c.img, c.borders);
    // Thresholds 0 and -5 make no pixel dark, 1 just pure black, and 256 and 400 every pixel. A
    // range threshold of 255 can't be exceeded, while -1 is exceeded even by a flat run.
    for (auto [dark, range] : {std::array<int, 2>{92, 27}, {0, 0}, {-5, 10}, {1, 255}, {255, 3}, {256, -1}, {400, 40}}) {
      std::vector<uint8_t> cells;
      std::vector<uint16_t> counts;
      referenceSimpleCounts(*f, f->image->getImageArray(), dark, range, cells, counts);
      // Copied before the call, so that counters 0 to 9 are expected to come through unchanged.
      std::vector<uint16_t> want(f->counters, f->counters + 20);
      // Scaling comes before the subtraction, and the rounding depends on that order: counts 10
      // and 8 become 4 and 3, a band of 1, while the difference 2 would scale to 0.
      for (int i = 0; i < 10; ++i) want[10 + i] = static_cast<uint16_t>((counts[i] * 7) >> 4);
      // Going upwards matters, since entry i + 1 must still hold its cumulative value when it is
      // taken from entry i.
      for (int i = 10; i < 19; ++i) want[i] = static_cast<uint16_t>(want[i] - want[i + 1]);
      std::vector<uint8_t> map(f->cellCount, 0);
      // A grid less than two cells wide or high has no neighbourhood to vote, so the raw counts
      // are the expected map.
      if (f->cellsX >= 2 && f->cellsY >= 2) {
        std::vector<uint8_t> marks(f->cellCount);
        for (int i = 0; i < f->cellCount; ++i) marks[i] = cells[i] > 1 ? 1 : 0;
        // The first row and column have no vote. Cell (0, 0) therefore sees at most one mark, the
        // one at (1, 1), and ends as 0.
        for (int x = 0; x < f->cellsX; ++x) marks[x] = 0;
        for (int r = 0; r < f->cellsY; ++r) marks[r * f->cellsX] = 0;
        // Starting from the raw counts leaves them in the last row and column, which the loops
        // below don't reach.
        map = cells;
        for (int r = 1; r < f->cellsY; ++r)
          for (int x = 1; x < f->cellsX; ++x) {
            // The window ends at (r, x) but the result goes to (r - 1, x - 1), so it is centred on
            // that cell. At least three marks among the nine cells are needed; single marks
            // vanish.
            int n = 0;
            for (int j = std::max(r - 2, 0); j <= r; ++j)
              for (int i = std::max(x - 2, 0); i <= x; ++i) n += marks[j * f->cellsX + i];
            map[(r - 1) * f->cellsX + (x - 1)] = n > 2 ? 1 : 0;
          }
      } else {
        map = cells;
      }
      f->decideBackgroundSimple(f->image, dark, range);
      EXPECT_EQ(std::vector<uint8_t>(f->cellMap, f->cellMap + f->cellCount), map) << c.what << " dark " << dark;
      EXPECT_EQ(std::vector<uint16_t>(f->counters, f->counters + 20), want) << c.what << " dark " << dark;
    }
  }
}

// A flat profile has no rises and gives the pattern 0. The first wave closest to it or to its
// inverse is 0xF8783E1F, with 19 bits set and so a distance of 13. Its period is 9, and 8 * 9 =
// 72.
TEST(ExtractorFrequencyTest, UniformImageGivesPeriod72Everywhere) {
  auto f = prepared(uniform(200, 180, 120));
  f->calculateOrientations(f->image, f->intBuffer, 1);
  std::vector<uint8_t> raw(f->blockCount);
  f->calculateFrequency(f->image->getImageArray(), f->periodMap, raw.data(), 1);
  for (int by = 0; by < f->blocksY; ++by) {
    for (int bx = 0; bx < f->blocksX; ++bx) {
      const int b = by * f->blocksX + bx;
      const bool ring = bx == 0 || by == 0 || bx == f->blocksX - 1 || by == f->blocksY - 1;
      // The outer ring isn't measured, so its raw value is 0, while the finished map below must
      // hold a usable period there as well.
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
            // With the checkerboard, even rows start at column 0, so these ring blocks are
            // measured and may be non-zero.
            const bool col0Even = checker && bx == 0 && by % 2 == 0 && by > 0 && by < f->blocksY - 1;
            if (ring && !col0Even) {
              ASSERT_EQ(raw[b], 0) << bx << "," << by;
            }
            // Measured blocks have an even bx + by; the others stay 0 in the raw map and get their
            // period in the finished map.
            if (checker && !ring && (bx + by) % 2 == 1) {
              ASSERT_EQ(raw[b], 0) << bx << "," << by;
            }
            // The shortest wave in the table has period 4, which is 32 in units of an eighth of a
            // pixel.
            ASSERT_GE(f->periodMap[b], 32);
            if (bx >= 2 && by >= 2 && bx < f->blocksX - 2 && by < f->blocksY - 2) {
              // The tolerance of 8 is one pixel of period: a wavelength of 9 must give 64 to 80.
              ASSERT_NEAR(f->periodMap[b], 8 * lambda, 8)
                  << theta << " " << lambda << " " << checker << " at " << bx << "," << by;
            }
          }
        }
      }
    }
  }
}

// (period, pattern) pairs of the square waves the period matching compares with.
const uint32_t kWaves[68 * 2] = {
    4,  0xCCCCCCCC, 4,  0x99999999, 5,  0xE6398E63, 5,  0x731CC731, 5,  0x398E6398, 6,  0xE38E38E3,
    6,  0x71C71C71, 6,  0x38E38E38, 7,  0xF1C3C71E, 7,  0x78E1E38F, 7,  0x3C70F1C7, 7,  0x1E3878E3,
    8,  0xF0F0F0F0, 8,  0x78787878, 8,  0x3C3C3C3C, 8,  0x1E1E1E1E, 9,  0xF8783E1F, 9,  0x7C3C1F0F,
    9,  0x3E1E0F87, 9,  0x1F0F07C3, 9,  0x0F8783E1, 10, 0xF83E0F83, 10, 0x7C1F07C1, 10, 0x3E0F83E0,
    10, 0x1F07C1F0, 10, 0x0F83E0F8, 11, 0xFC1F03F0, 11, 0x7E0F81F8, 11, 0x3F07C0FC, 11, 0x1F83E07E,
    11, 0x0FC1F03F, 11, 0x07E0F81F, 12, 0xFC0FC0FC, 12, 0x7E07E07E, 12, 0x3F03F03F, 12, 0x1F81F81F,
    12, 0x0FC0FC0F, 12, 0x07E07E07, 13, 0xFE07E03F, 13, 0x7F03F01F, 13, 0x3F81F80F, 13, 0x1FC0FC07,
    13, 0x0FE07E03, 13, 0x07F03F01, 13, 0x03F81F80, 14, 0xFE03F80F, 14, 0x7F01FC07, 14, 0x3F80FE03,
    14, 0x1FC07F01, 14, 0x0FE03F80, 14, 0x07F01FC0, 14, 0x03F80FE0, 15, 0xFF01FC03, 15, 0x7F80FE01,
    15, 0x3FC07F00, 15, 0x1FE03F80, 15, 0x0FF01FC0, 15, 0x07F80FE0, 15, 0x03FC07F0, 15, 0x01FE03F8,
    16, 0xFF00FF00, 16, 0x7F807F80, 16, 0x3FC03FC0, 16, 0x1FE01FE0, 16, 0x0FF00FF0, 16, 0x07F807F8,
    16, 0x03FC03FC, 16, 0x00FF00FF,
};

// The raw period pass as first written: each profile sample a line sum by
// bresenhamLineStats, smoothed, its rises matched to the square waves.
std::vector<uint8_t> referenceRawPeriods(const Fingerprint& f, const uint8_t* p) {
  std::vector<uint8_t> raw(f.blockCount, 0);
  // A profile of n steps has n + 1 samples, because the pattern below is made of differences
  // between neighbours.
  const int n = std::max<int>(f.settings->profileLength, 0), h = n >> 1;
  std::vector<int32_t> profile(n + 1), q(n + 1);
  for (int by = 1; by <= f.blocksY - 2; ++by) {
    const bool checker = f.settings->checkerboardPeriod != 0;
    for (int bx = checker ? (by & 1 ? 1 : 0) : 1; bx < f.blocksX - 1; bx += checker ? 2 : 1) {
      const int cx = 12 * bx + 6, cy = 12 * by + 6;
      const OVect2D v = f.orientationVectors[by * f.blocksX + bx];
      // A vector of length 1024 becomes a half line of 8 pixels, so a horizontal line sums 17
      // pixels around the block's centre.
      const int ex = v.x >> 7, ey = v.y >> 7;
      for (int t = -h; t <= h; ++t) {
        // The offset is perpendicular to the line, and 512 rounds to the nearest pixel. For the
        // vector (-1024, 0) ox is 0 and oy is -t, so the line moves down one row per step across
        // the ridges.
        const int ox = (t * v.y + 512) >> 10, oy = (t * v.x + 512) >> 10;
        // The ends are clamped one by one, which keeps the line inside the image but can shorten
        // or tilt it near an edge.
        profile[t + h] = Fingerprint::bresenhamLineStats(
            std::clamp(cx - ex + ox, 0, f.width - 1), std::clamp(cy - ey - oy, 0, f.height - 1),
            std::clamp(cx + ex + ox, 0, f.width - 1), std::clamp(cy + ey - oy, 0, f.height - 1), p, f.width);
      }
      for (int i = 0; i <= n; ++i) {
        // The weights 1, 2, 4, 2, 1 add up to 10. The two samples at either end lack neighbours
        // and are multiplied by 10 instead, so that differences across the seam stay on one scale.
        q[i] = i >= 2 && i <= n - 2
                   ? profile[i - 2] + 2 * profile[i - 1] + 4 * profile[i] + 2 * profile[i + 1] + profile[i + 2]
                   : 10 * profile[i];
      }
      uint32_t pattern = 0;
      // Bit i - 1 says that the profile rises from sample i - 1 to i; equal samples count as no
      // rise. The word limits this to 32 differences, and the 64-bit subtraction can't overflow.
      for (int i = 1; i <= n && i <= 32; ++i)
        if (static_cast<int64_t>(q[i]) - q[i - 1] > 0) pattern |= 1u << (i - 1);
      int best = 33, period = 0;
      for (int e = 0; e < 68; ++e) {
        // The inverted wave has the same period with rises and falls exchanged, so the smaller of
        // d and 32 - d counts. On a tie the earlier entry wins, which favours the shorter period.
        const int d = __builtin_popcount(pattern ^ kWaves[2 * e + 1]);
        if (std::min(d, 32 - d) < best) {
          best = std::min(d, 32 - d);
          period = static_cast<int>(kWaves[2 * e]);
        }
      }
      raw[by * f.blocksX + bx] = static_cast<uint8_t>(8 * period);
    }
  }
  return raw;
}

// The raw periods as the reference gives them: fixture prints with their orientations, and
// random orientation vectors (lines of every slope, clamped at the image edges), with and
// without the checkerboard.
TEST(ExtractorFrequencyTest, RawPeriodsAsTheLineSumsGiveThem) {
  std::mt19937 rng(37);
  for (const char* name : {"102_2.tif", "108_5.tif", "random"}) {
    std::unique_ptr<Fingerprint> f;
    if (std::string(name) == "random") {
      GrayImage* img = new GrayImage(97, 85, 6);
      for (int i = 0; i < 97 * 85; ++i) img->getImageArray()[i] = static_cast<uint8_t>(rng());
      f = prepared(img);
      for (int b = 0; b < f->blockCount; ++b) {
        // The cast to int comes before the subtraction; unsigned arithmetic would wrap for results
        // below zero. Components run from -1024 to 1024, so the vectors also have lengths other
        // than 1024.
        f->orientationVectors[b] = OVect2D{static_cast<int16_t>(static_cast<int>(rng() % 2049) - 1024),
                                           static_cast<int16_t>(static_cast<int>(rng() % 2049) - 1024)};
      }
    } else {
      FingerprintBorders* borders = nullptr;
      GrayImage* img = extractortest::adaptedFixture(name, borders);
      ASSERT_NE(img, nullptr) << name;
      f = prepared(img, borders);
      // The period pass reads the orientation vectors, so they must be there before the reference
      // and the tested method run.
      f->calculateOrientations(f->image, f->intBuffer, 1);
    }
    for (int checker : {0, 1}) {
      f->settings->checkerboardPeriod = static_cast<uint8_t>(checker);
      const std::vector<uint8_t> want = referenceRawPeriods(*f, f->image->getImageArray());
      std::vector<uint8_t> raw(f->blockCount);
      f->calculateFrequency(f->image->getImageArray(), f->periodMap, raw.data(), 1);
      EXPECT_EQ(raw, want) << name << " checker " << checker;
    }
  }
}

TEST(ExtractorFrequencyTest, LineStats) {
  uint8_t px[5 * 4];
  // A pixel's value is 5y + x, unique in the image, so a sum shows which pixels the line went
  // through.
  for (int i = 0; i < 20; ++i) px[i] = static_cast<uint8_t>(i);
  // A line whose ends coincide gives 0, not the value 7 of its single pixel; longer lines include
  // both ends.
  EXPECT_EQ(Fingerprint::bresenhamLineStats(2, 1, 2, 1, px, 5), 0);
  EXPECT_EQ(Fingerprint::bresenhamLineStats(0, 0, 4, 0, px, 5), 0 + 1 + 2 + 3 + 4);
  EXPECT_EQ(Fingerprint::bresenhamLineStats(1, 3, 1, 0, px, 5), 16 + 11 + 6 + 1);
  EXPECT_EQ(Fingerprint::bresenhamLineStats(0, 0, 3, 3, px, 5), 0 + 6 + 12 + 18);
}

}  // namespace

}  // namespace READER_UNITY_ID
