// Writing feature points into the template, the noise search of the double path, and the
// position adjustment with its near-duplicate step.
#include <gtest/gtest.h>

#include <vector>

#include "engine/matcher/MinutiaeFinalisation.h"
#include "engine/tests/matcher/extractor_test_support.h"

namespace READER_UNITY_ID {

namespace {

TEST(MinutiaeFinalisationTest, PointsKeepTwoPixelsFromTheEdgesAndAnglesRoundToBytes) {
  // Borders 10 round an 80 x 80 image: a 60 x 60 template.
  FingerprintBorders* borders = new FingerprintBorders(80, 80);
  borders->setBorders(10, 10, 10, 10);
  auto f = extractortest::prepared(extractortest::uniform(80, 80, 128), borders);
  f->minutiae = new Minutiae(60, 60, 255);
  struct Case {
    int x, y, angle, type;
    bool written;
    int angleByte, cx, cy;
  } cases[] = {
      {11, 30, 0, 0, false, 0, 0, 0},    // x = 1
      {12, 30, 2, 0, true, 1, 2, 30 - 10},
      {30, 68, 0, 1, false, 0, 0, 0},    // y = height - 2
      {30, 67, 1021, 1, true, 255, 20, 57},
      {40, 40, 1022, 0, true, 0, 30, 30},
      {41, 41, 1023, 1, true, 0, 31, 31},
  };
  for (const Case& k : cases) {
    const int before = f->minutiae->getMinutiaeCount();
    writeFeaturePoint(*f, k.x, k.y, k.angle, k.type, 7);
    ASSERT_EQ(f->minutiae->getMinutiaeCount() - before, k.written ? 1 : 0) << k.x << " " << k.y;
    if (!k.written) continue;
    const MinutiaePoint& p = f->minutiae->getMinutia(before);
    EXPECT_EQ(p.angle(), k.angleByte) << k.angle;
    EXPECT_EQ(p.x(), k.cx);
    EXPECT_EQ(p.y(), k.cy);
    // Extractor type 0 (ending) leaves with the ending bit set.
    EXPECT_EQ(f->minutiae->isEnding(before), k.type == 0);
  }
}

// A 30 x 16 tile grid: noise `good` in columns 0..22, 255 beyond; 16 foreground cells a
// tile; `inGood` points in one good tile and the rest in one noisy tile.
int search(int good, int n, int inGood, std::vector<uint8_t>* maskOut = nullptr) {
  const int tx = 30, ty = 16;
  std::vector<uint8_t> noise(tx * ty), mask(tx * ty);
  std::vector<int> fg(tx * ty, 16), points(tx * ty, 0);
  for (int y = 0; y < ty; ++y)
    for (int x = 0; x < tx; ++x) noise[y * tx + x] = static_cast<uint8_t>(x < 23 ? good : 255);
  points[8 * tx + 10] = inGood;
  points[8 * tx + 27] = n - inGood;
  const int t = findNoisyAreaThreshold(noise.data(), fg.data(), points.data(), tx, ty, n,
                                       mask.data());
  if (maskOut) *maskOut = mask;
  return t;
}

TEST(MinutiaeFinalisationTest, NoiseSearchStartsAt60Or50AndMayFindNothing) {
  EXPECT_EQ(search(45, 128, 64), 60);
  EXPECT_EQ(search(45, 129, 65), 50);
  EXPECT_EQ(search(55, 129, 65), 60);   // at 50 no tile is good
  EXPECT_EQ(search(200, 129, 65), -1);  // no threshold up to 100 qualifies
  EXPECT_EQ(search(45, 128, 40), -1);   // 39 % of the points or fewer in good tiles
}

TEST(MinutiaeFinalisationTest, NoiseSearchAddsItsExtraTermFrom97PointsAnd50From198) {
  // Find the split of points that puts the density ratio between 131 and 180, from the
  // mask the search itself leaves; then only the extra term decides.
  std::vector<uint8_t> mask;
  search(45, 200, 100, &mask);
  int fgood = 0, fbad = 0;
  for (uint8_t m : mask) (m ? fgood : fbad) += 16;
  for (int n : {96, 198}) {
    int chosen = -1;
    for (int g = n; g > 0 && chosen < 0; --g) {
      if (g * 100 / n <= 39) break;
      const int r = (((n - g) * 1024) / fbad) * 100 / std::max((g * 1024) / fgood, 11);
      if (r > 140 && r < 170) chosen = g;
    }
    ASSERT_GT(chosen, 0) << n;
    EXPECT_EQ(search(45, n, chosen), n < 97 ? -1 : 50) << n << " " << chosen;
  }
}

// A Fingerprint over a grey image with a 64 x 64 template and the given minutiae.
struct Adjust {
  std::unique_ptr<Fingerprint> f;
  explicit Adjust(GrayImage* img) : f(extractortest::prepared(img)) {
    f->minutiae = new Minutiae(img->getWidth(), img->getHeight(), 255);
  }
  void add(int x, int y, int angle, bool ending) {
    f->minutiae->addMinutiae(x, y, static_cast<uint8_t>(angle), ending, 50);
  }
  void run() { adjustMinutiaePositions(*f, f->image, f->minutiae); }
};

TEST(MinutiaeFinalisationTest, NearDuplicatesMergeByDistanceAndAngle) {
  struct Case {
    int x2, y2, a1, a2, kept;
  } cases[] = {
      {34, 30, 10, 40, 1},   // 4 pixels, 30 steps apart: the later goes
      {34, 30, 10, 42, 2},   // 32 steps apart: both stay
      {30, 30, 10, 138, 1},  // one position: any angles merge
      {36, 30, 10, 10, 2},   // 6 pixels: too far
  };
  for (const Case& k : cases) {
    Adjust a(extractortest::uniform(64, 64, 200));  // no candidate anywhere
    a.add(30, 30, k.a1, true);
    a.add(k.x2, k.y2, k.a2, false);
    a.run();
    ASSERT_EQ(a.f->minutiae->getMinutiaeCount(), k.kept) << k.x2 << " " << k.a2;
    EXPECT_EQ(a.f->minutiae->getMinutia(0).x(), 30);
    EXPECT_TRUE(a.f->minutiae->isEnding(0));
    if (k.kept == 2) {
      EXPECT_FALSE(a.f->minutiae->isEnding(1));
    }
  }
  Adjust z(extractortest::uniform(64, 64, 200));
  z.add(0, 0, 5, true);  // a minutia at (0, 0) is dropped
  z.add(20, 20, 5, false);
  z.run();
  ASSERT_EQ(z.f->minutiae->getMinutiaeCount(), 1);
  EXPECT_EQ(z.f->minutiae->getMinutia(0).x(), 20);
  EXPECT_FALSE(z.f->minutiae->isEnding(0));
}

TEST(MinutiaeFinalisationTest, ACandidateOutsideTheImageKeepsThePositionButSetsTheType) {
  // Dark everywhere except column 1 outside rows 28..32: in the patch of a minutia at
  // (2, 30) looking along +x, the dark run beside the out-of-image grey (sampled 128) gives
  // a valley-end candidate 4 pixels left of the centre, outside the image.
  GrayImage* img = extractortest::uniform(64, 64, 0);
  uint8_t* p = img->getImageArray();
  for (int y = 0; y < 64; ++y)
    if (y < 28 || y > 32) p[y * 64 + 1] = 255;
  Adjust a(img);
  a.add(2, 30, 0, true);
  a.run();
  ASSERT_EQ(a.f->minutiae->getMinutiaeCount(), 1);
  EXPECT_EQ(a.f->minutiae->getMinutia(0).x(), 2);
  EXPECT_EQ(a.f->minutiae->getMinutia(0).y(), 30);
  EXPECT_FALSE(a.f->minutiae->isEnding(0));  // bifurcation
}

}  // namespace

}  // namespace READER_UNITY_ID
