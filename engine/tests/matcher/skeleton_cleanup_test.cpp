// Skeleton clean-up on small drawn skeletons: joining facing endings, erasing spurs,
// dropping doubtful bifurcations and grading noisy tiles.
#include <gtest/gtest.h>

#include <vector>

#include "engine/matcher/FeaturePoints.h"
#include "engine/matcher/NumericalConstants.h"
#include "engine/matcher/SkeletonCleanup.h"

namespace READER_UNITY_ID {

namespace {

struct Canvas {
  int w, h;
  bool transposed;
  std::vector<uint8_t> px, other, cells, periods;
  CleanupContext c{};
  Canvas(int width, int height, bool transpose = false)
      : w(width), h(height), transposed(transpose), px(width * height, 0),
        other(width * height, 0), cells(((width - 1) / 4 + 1) * ((height - 1) / 4 + 1), 1),
        periods(((width - 1) / 12 + 1) * ((height - 1) / 12 + 1), 80) {
    c.geometry = {w, h, cells.data(), (w - 1) / 4 + 1, 32};
    c.cells = cells.data();
    c.periodMap = periods.data();
    c.blocksX = (w - 1) / 12 + 1;
    c.wordsX = (w - 1) / 16 + 1;
    c.wordsY = (h - 1) / 16 + 1;
  }
  void set(int x, int y, std::vector<uint8_t>& img) {
    if (transposed) std::swap(x, y);
    img[y * w + x] = 1;
  }
  bool get(int x, int y) const {
    if (transposed) std::swap(x, y);
    return px[y * w + x] & 1;
  }
  void line(int x0, int y0, int dx, int dy, int n) {
    for (int i = 0; i < n; ++i) set(x0 + i * dx, y0 + i * dy, px);
  }
  // The endings and bifurcations as the driver collects them.
  void collect(VectorArray* e, VectorArray* b) {
    calculatePixelValues(c.geometry, px.data(), false);
    getFeaturePoints(c.geometry, e, b, px.data());
    updateFeaturePointsInfo(c.geometry, e, 32, px.data());
    updateFeaturePointsInfo(c.geometry, b, 32, px.data());
  }
  void clean(int spurLength, bool noJoin, bool withOther) {
    VectorArray* e = newFeaturePointList();
    VectorArray* b = newFeaturePointList();
    collect(e, b);
    filterFeaturePoints(c, &e, &b, px.data(), withOther ? other.data() : nullptr, spurLength,
                        noJoin);
    freeFeaturePoints(e);
    freeFeaturePoints(b);
  }
};

TEST(SkeletonCleanupTest, FacingEndingsAreJoinedOnlyFromAnEarlierEndingOfAnEndClassOtherThan2) {
  // Lines of lenA and lenB pixels on one row, the facing endings 6 pixels apart.
  struct Case {
    int lenA, lenB;
    bool noJoin, joined;
  } cases[] = {
      {20, 16, false, true},   // A's facing end reaches A's other end: class 1, joins
      {48, 16, false, false},  // A's facing end has class 2; B's only looks further on
      {48, 48, false, false},  // both facing ends have class 2
      {20, 16, true, false},   // the valley skeleton never joins
  };
  for (const Case& k : cases) {
    Canvas s(128, 40);
    const int endA = 2 + k.lenA - 1;
    s.line(2, 20, 1, 0, k.lenA);
    s.line(endA + 6, 20, 1, 0, k.lenB);
    for (int y = 10; y < 30; ++y) s.set(endA + 3, y, s.other);  // a valley line across the gap
    s.clean(10, k.noJoin, true);
    bool filled = true;
    for (int x = endA + 1; x < endA + 6; ++x) filled = filled && s.get(x, 20);
    EXPECT_EQ(filled, k.joined) << k.lenA << " " << k.lenB << " " << k.noJoin;
    // The valley line is cut where the joining line runs.
    EXPECT_EQ(s.other[20 * s.w + endA + 3] == 0, k.joined) << k.lenA;
    EXPECT_TRUE(s.get(2, 20));  // nothing else is erased
  }
}

TEST(SkeletonCleanupTest, BlockedJoinsEraseShortBranchesInEitherOrientation) {
  for (bool transposed : {false, true}) {
    Canvas s(64, 64, transposed);
    s.line(10, 30, 1, 0, 7);  // A: 10..16
    s.line(23, 30, 1, 0, 7);  // B: 23..29, facing A across a 6-pixel gap
    s.line(19, 14, 0, 1, 30);  // a crossing line in the gap
    s.clean(10, false, false);
    for (int x = 10; x <= 29; ++x) {
      if (x == 19) continue;
      EXPECT_FALSE(s.get(x, 30)) << transposed << " " << x;
    }
    for (int y = 14; y < 44; ++y) EXPECT_TRUE(s.get(19, y)) << transposed << " " << y;
  }
}

TEST(SkeletonCleanupTest, EndClass2IsNeverErasedYetCanBeAPartner) {
  Canvas s(128, 40);
  s.line(4, 20, 1, 0, 40);  // both ends trace beyond 32 steps: class 2
  s.clean(100, false, false);
  for (int x = 4; x < 44; ++x) EXPECT_TRUE(s.get(x, 20)) << x;

  Canvas t(128, 40);
  t.line(4, 20, 1, 0, 15);   // A: 4..18, class 1 at its right end
  t.line(24, 20, 1, 0, 60);  // B: class 2 at its left end, chosen by A
  t.clean(10, false, false);
  for (int x = 19; x < 24; ++x) EXPECT_TRUE(t.get(x, 20)) << x;
}

TEST(SkeletonCleanupTest, AShortSpurGoesAndItsJunctionStays) {
  Canvas s(64, 40);
  s.line(10, 20, 1, 0, 40);
  s.line(30, 16, 0, 1, 4);  // spur 16..19 above the line's pixel (30, 20)
  s.clean(10, false, false);
  for (int y = 16; y <= 19; ++y) EXPECT_FALSE(s.get(30, y)) << y;
  for (int x = 10; x < 50; ++x) EXPECT_TRUE(s.get(x, 20)) << x;
}

TEST(SkeletonCleanupTest, DoubtfulBifurcationsClearTheirCell) {
  // Period 10 pixels: short is 15 steps or fewer, too short 7 or fewer.
  struct Case {
    int stem, left, right;
    bool parallel, cleared;
  } cases[] = {
      {20, 14, 14, false, true},  // two short branches
      {20, 20, 7, false, true},   // one of at most 0.75 period
      {24, 24, 24, false, true},  // three ends far apart: not a fork
      {24, 24, 24, true, false},  // fork branches running side by side
  };
  for (const Case& k : cases) {
    Canvas s(96, 96);
    s.set(48, 48, s.px);
    s.line(48, 49, 0, 1, k.stem);
    if (k.parallel) {
      s.line(47, 47, -1, -1, 2);
      s.line(46, 45, 0, -1, k.left - 2);
      s.line(49, 47, 1, -1, 2);
      s.line(50, 45, 0, -1, k.right - 2);
    } else {
      s.line(47, 47, -1, -1, k.left);
      s.line(49, 47, 1, -1, k.right);
    }
    VectorArray* e = newFeaturePointList();
    VectorArray* b = newFeaturePointList();
    s.collect(e, b);
    ASSERT_EQ(b->getSize(), 1) << k.left << " " << k.right;
    skeletonAlgorithmRemoveFalseBifurcations(s.c, b, s.px.data());
    EXPECT_EQ(s.cells[(48 / 4) * s.c.geometry.cellsX + 48 / 4] == 0, k.cleared)
        << k.stem << " " << k.left << " " << k.right << " " << k.parallel;
    freeFeaturePoints(e);
    freeFeaturePoints(b);
  }
}

TEST(SkeletonCleanupTest, TileNoiseGradesSparseTilesAs255AndStraightRidgesAsClean) {
  Canvas s(64, 64);
  s.line(4, 8, 1, 0, 56);   // a straight ridge through tiles (0..3, 0)
  s.set(36, 40, s.px);       // tile (2, 2): two pixels 3 apart, two ring hits
  s.set(39, 40, s.px);
  const int tiles = s.c.wordsX * s.c.wordsY;
  std::vector<uint8_t> counts(8 * tiles, 0), noise(tiles, 0);
  detectRidgeNoise(s.c, s.px.data(), counts.data(), noise.data(), true);
  EXPECT_EQ(counts[8 * (2 * 4 + 2) + 0], 2);  // both hits in direction class 0
  const int removed = removeNoiseRidgeRegions(s.c, counts.data(), noise.data(), 110);
  EXPECT_EQ(noise[2 * 4 + 2], 255);
  EXPECT_EQ(noise[0 * 4 + 1], 1);  // all hits in the dominant class, no junctions
  EXPECT_EQ(noise[3 * 4 + 3], 255);  // empty
  int zero = 0;
  for (uint8_t v : s.cells) zero += v == 0;
  EXPECT_EQ(removed, zero);
}

TEST(SkeletonCleanupTest, OlderFormsJoinOnlyClass2EndingsAndRemoveSpursAndBridges) {
  // skeletonAlgorithm1: the facing ends of two long lines (class 2) are joined, those of
  // two short ones (class 1) are not.
  for (int len : {48, 16}) {
    Canvas s(160, 40);
    s.line(2, 20, 1, 0, len);
    s.line(2 + len + 5, 20, 1, 0, len);
    VectorArray* e = newFeaturePointList();
    VectorArray* b = newFeaturePointList();
    s.collect(e, b);
    skeletonAlgorithm1(s.c, &e, 70, s.px.data(), nullptr);
    bool filled = true;
    for (int x = 2 + len; x < 2 + len + 5; ++x) filled = filled && s.get(x, 20);
    EXPECT_EQ(filled, len == 48) << len;
    freeFeaturePoints(e);
    freeFeaturePoints(b);
  }
  // removeShortEndings: a 4-pixel spur on a line goes with its ending; a 6-pixel bridge
  // between two lines goes from the junction side.
  Canvas s(64, 64);
  s.line(4, 20, 1, 0, 56);
  s.line(30, 16, 0, 1, 4);
  s.line(4, 40, 1, 0, 56);
  s.line(20, 21, 0, 1, 19);  // bridge from (20, 21) to (20, 39)
  calculatePixelValues(s.c.geometry, s.px.data(), false);
  removeShortEndings(s.c, s.px.data(), 10, 30);
  for (int y = 16; y <= 19; ++y) EXPECT_FALSE(s.get(30, y)) << y;
  for (int y = 22; y <= 38; ++y) EXPECT_FALSE(s.get(20, y)) << y;
  EXPECT_TRUE(s.get(40, 20));
  EXPECT_TRUE(s.get(40, 40));
}

TEST(SkeletonCleanupTest, RingClassesAreTheOctantsOfTheOffsetDirections) {
  for (const RingOffset& o : kNoiseRing)
    EXPECT_EQ(o.directionClass, (lookupAngle(o.dx * 1024, o.dy * 1024) >> 6) & 7)
        << int(o.dx) << " " << int(o.dy);
}

}  // namespace

}  // namespace READER_UNITY_ID
