// The deformation grid: seeding, growth rings and their means, mapping, smoothing, the local
// deformation, and the further passes (accurate interpolation, weighted and empty smoothing).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/matcher/DeformationGrid.h"
#include "engine/matcher/NumericalConstants.h"

namespace READER_UNITY_ID {

namespace {

// A translation by (ox, oy) (1/1024 pixel) at angle 0.
void seedShift(GridApprox& g, int gx, int gy, int ox, int oy) { g.setInterpolation(gx, gy, 0, 0, ox, oy, TurnAngle{0}); }

// The state of 1 makes the point count as known. Cosine and sine are taken as given, so a test can
// set pairs that no angle yields.
GridPoint pointWith(int ox, int oy, int c, int s, int angle) {
  GridPoint p{};
  p.offsetX = ox;
  p.offsetY = oy;
  p.cosine = static_cast<int16_t>(c);
  p.sine = static_cast<int16_t>(s);
  p.angle = static_cast<int16_t>(angle);
  p.state = 1;
  return p;
}

// State is compared too, so a grown copy equals its seed only while that seed has been set exactly
// once.
bool same(const GridPoint& a, const GridPoint& b) {
  return a.offsetX == b.offsetX && a.offsetY == b.offsetY && a.cosine == b.cosine && a.sine == b.sine &&
         a.angle == b.angle && a.state == b.state;
}

int known(const GridApprox& g) {
  int n = 0;
  for (int y = 0; y < g.getRows(); ++y)
    for (int x = 0; x < g.getColumns(); ++x) n += g.canApproximateGridPoint(x, y) ? 1 : 0;
  return n;
}

TEST(DeformationGrid, GrowthAddsOneRingOfCopiesPerCall) {
  GridApprox g(11, 11, 12);
  g.resetActiveRectangle();
  EXPECT_EQ(g.growApproximationRegion(), 0);  // empty active list: nothing
  EXPECT_EQ(g.getActiveCount(), 0);
  g.setInterpolation(5, 5, 7000, 9000, 21000, 4000, TurnAngle{300});
  const GridPoint seed = g.point(5, 5);
  // Each of the four cells has the seed as its only known neighbour, so its mean is an exact copy
  // of the seed.
  EXPECT_EQ(g.growApproximationRegion(), 4);
  EXPECT_EQ(known(g), 5);
  for (auto [x, y] : {std::pair{6, 5}, {5, 4}, {4, 5}, {5, 6}}) {
    EXPECT_TRUE(same(g.point(x, y), seed)) << x << "," << y;
  }
  // Active list order: right, up, left, down.
  const uint16_t* a = g.getActiveList();
  // The list now starts with the new ring instead of the seed, so the next call grows outwards
  // from these four cells.
  EXPECT_EQ(std::vector<uint16_t>(a, a + 4),
            (std::vector<uint16_t>{GridApprox::cellCode(6, 5), GridApprox::cellCode(5, 4), GridApprox::cellCode(4, 5),
                                   GridApprox::cellCode(5, 6)}));
  // Eight cells lie two steps away counted along rows and columns, which makes 1 + 4 + 8 = 13
  // known points.
  EXPECT_EQ(g.growApproximationRegion(), 8);
  EXPECT_EQ(known(g), 13);
  for (int y = 0; y < 11; ++y)
    for (int x = 0; x < 11; ++x) EXPECT_EQ(g.canApproximateGridPoint(x, y), std::abs(x - 5) + std::abs(y - 5) <= 2);
}

TEST(DeformationGrid, GrownPointTakesTheTruncatingMeanOfItsKnownNeighbours) {
  // The halves round towards minus infinity: -5 + 0 gives -3 and -15 gives -8, where C++ division
  // would give -2 and -7. The third case sums to 4,000,000,000, which does not fit in 32 bits.
  struct Case {
    int left, right, expected;
  } cases[] = {{10240, 20480, 15360}, {-5, 0, -3}, {2000000000, 2000000000, 2000000000}, {-7, -8, -8}};
  for (const Case& c : cases) {
    GridApprox g(9, 3, 12);
    g.resetActiveRectangle();
    // Seeds in columns 2 and 4 leave (3, 1) between them as the one cell with two known
    // neighbours.
    seedShift(g, 2, 1, c.left, 0);
    seedShift(g, 4, 1, c.right, 0);
    g.growApproximationRegion();
    EXPECT_EQ(g.point(3, 1).offsetX, c.expected) << c.left << " " << c.right;
    EXPECT_EQ(g.point(3, 1).state, 1);
  }
  // Cosines and sines average in Q16 and the angle comes from them.
  GridApprox g(3, 1, 12);
  g.resetActiveRectangle();
  g.setInterpolation(0, 0, 0, 0, 0, 0, TurnAngle{0});
  // Angle 256 is a quarter turn, so the pairs (1024, 0) and (0, 1024) average to (512, 512). The
  // mean is not scaled back to length 1024; only its direction gives the angle of 128.
  g.setInterpolation(2, 0, 0, 0, 0, 0, TurnAngle{256});
  g.growApproximationRegion();
  EXPECT_EQ(g.point(1, 0).cosine, 512);
  EXPECT_EQ(g.point(1, 0).sine, 512);
  EXPECT_EQ(g.point(1, 0).angle, 128);
}

TEST(DeformationGrid, SeedMapsItsSourceOntoItsTarget) {
  GridApprox g(250, 250, 12);
  g.resetActiveRectangle();
  // Coordinates of 3,000 pixels: the products pass 2^31.
  const int sx = 2990 << 10, sy = 2870 << 10, tx = 2500 << 10, ty = 100 << 10;
  for (int angle : {0, 300, 511, 1023}) {
    // 2990 / 12 is 249 and 2870 / 12 is 239, so the seed sits in the cell that holds its own
    // source point. The later lookup by position depends on that.
    g.setInterpolation(249, 239, sx, sy, tx, ty, TurnAngle{angle});
    int X = 0, Y = 0;
    ASSERT_EQ(g.getInterpolation(249, 239, sx, sy, &X, &Y), 1);
    EXPECT_EQ(X, tx) << angle;
    EXPECT_EQ(Y, ty) << angle;
    EXPECT_EQ(g.getGridPointRotationAngle1024(249, 239).steps, angle);
  }
  // Null outputs are accepted, and the return value alone then tells whether the cell has a
  // transformation.
  ASSERT_EQ(g.getInterpolation(sx, sy, nullptr, nullptr), 1);  // the cell that holds the source
  int X = 77, Y = 88;
  EXPECT_EQ(g.getInterpolation(3, 3, 0, 0, &X, &Y), 0);
  EXPECT_EQ(g.getGridPointInterpolation(3, 3, &X, &Y), 0);
  // These are positions in 1/1024 pixel. -1 is just left of the grid, and 3000 pixels is the first
  // position past 250 cells of 12.
  for (auto [x, y] : {std::pair{-1, 0}, {0, -1024}, {3000 << 10, 0}, {0, 1 << 30}})
    EXPECT_EQ(g.getInterpolation(x, y, &X, &Y), 0) << x << " " << y;
  EXPECT_EQ(g.getInterpolation(250, 0, 0, 0, &X, &Y), 0);
  // The failed lookups above must leave the outputs as they were, so the starting values are still
  // there.
  EXPECT_EQ(X, 77);
  EXPECT_EQ(Y, 88);
  EXPECT_FALSE(g.canApproximate(-1, 0));
}

TEST(DeformationGrid, SeedsAreCountedUpTo63AndListedOnce) {
  GridApprox g(4, 4, 12);
  g.resetActiveRectangle();
  // The state stops at 63 while each further seed still replaces the transformation, so the
  // offsets are those of the last one, i = 69.
  for (int i = 0; i < 70; ++i) seedShift(g, 1, 2, i, -i);
  EXPECT_EQ(g.point(1, 2).state, 63);
  EXPECT_EQ(g.point(1, 2).offsetX, 69);
  EXPECT_EQ(g.point(1, 2).offsetY, -69);
  EXPECT_EQ(g.getActiveCount(), 1);
  g.setInterpolation(4, 0, 0, 0, 0, 0, TurnAngle{0});  // outside: nothing
  g.setInterpolation(-1, 0, 0, 0, 0, 0, TurnAngle{0});
  EXPECT_EQ(g.getActiveCount(), 1);
  // The caller owns the clone. Resetting the original afterwards shows that points and active list
  // are not shared.
  std::unique_ptr<GridApprox> copy(g.clone());
  g.resetActiveRectangle();
  EXPECT_EQ(copy->point(1, 2).state, 63);
  EXPECT_EQ(copy->getActiveCount(), 1);
  EXPECT_EQ(g.point(1, 2).state, 0);
}

TEST(DeformationGrid, RegularizeAveragesWindowsOfKnownPoints) {
  GridApprox g(6, 6, 12);
  g.resetActiveRectangle();
  seedShift(g, 0, 0, 555, 0);  // isolated
  seedShift(g, 3, 3, 100, 0);
  seedShift(g, 4, 3, 300, 0);
  g.regularize();
  EXPECT_EQ(g.point(0, 0).offsetX, 555);
  // Both points average 100 and 300 to 200. Smoothing has to read the old values: if (3, 3) were
  // overwritten first, (4, 3) would become (200 + 300) / 2 = 250.
  EXPECT_EQ(g.point(3, 3).offsetX, 200);
  EXPECT_EQ(g.point(4, 3).offsetX, 200);
  // A full window gives the mean of the eight neighbours (arithmetic shift).
  GridApprox f(3, 3, 12);
  f.resetActiveRectangle();
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) seedShift(f, x, y, x == 1 && y == 1 ? 1000 : -9, 0);
  f.regularize();
  EXPECT_EQ(f.point(1, 1).offsetX, -9);  // (-72) >> 3
  // At the border the point itself counts: three times -9 plus the 1000 of the centre is 973, and
  // 973 / 4 is 243.
  EXPECT_EQ(f.point(0, 0).offsetX, (1000 - 27) / 4);  // corner window of four
}

TEST(DeformationGrid, LocalDeformationOfNeighbourDifferences) {
  GridApprox g(5, 5, 12);
  g.resetActiveRectangle();
  g.setInterpolation(2, 2, 5000, 7000, 9000, 1000, TurnAngle{40});
  EXPECT_EQ(g.getLocalDeformation(2, 2), 0);  // no neighbours
  g.growApproximationRegion();
  EXPECT_EQ(g.getLocalDeformation(2, 2), 0);  // neighbours carry its transformation
  EXPECT_EQ(g.getLocalDeformation(0, 0), 0);  // no transformation
  // The expected values fit ((|dx| >> 8) * 32 + |dc| * 90) >> 2. A shift of 1024 gives 4 * 32 / 4
  // = 32, one of 255 is lost in the first shift, and the last case gives 526 >> 2 = 131.
  struct Case {
    int dx, dc, expected;
  } cases[] = {{1024, 0, 32}, {0, 10, 225}, {255, 0, 0}, {-2048, 3, (256 + 270) >> 2}};
  for (const Case& c : cases) {
    GridApprox h(3, 3, 12);
    h.resetActiveRectangle();
    // The points are set directly so that just the x offset and the cosine differ; sine and angle
    // stay equal and add nothing.
    h.setGridPointForTesting(1, 1, pointWith(0, 0, 1000, 100, 16));
    h.setGridPointForTesting(2, 1, pointWith(c.dx, 0, 1000 + c.dc, 100, 16));
    EXPECT_EQ(h.getLocalDeformation(1, 1), c.expected) << c.dx << " " << c.dc;
  }
}

TEST(DeformationGrid, WeightedSmoothingAndEmptyFill) {
  GridApprox g(4, 4, 12);
  g.resetActiveRectangle();
  seedShift(g, 1, 1, 100, 40);
  seedShift(g, 2, 1, 300, -40);
  g.setInterpolation(1, 2, 0, 0, 0, 0, TurnAngle{256});
  std::unique_ptr<GridApprox> before(g.clone());
  // At weight 128 a point keeps its own value entirely, so the grid must come out unchanged.
  g.regularize(128);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_TRUE(same(g.point(x, y), before->point(x, y))) << x << "," << y;
  g.regularize(0);  // each takes its neighbours' rounded mean
  // The neighbours of (1, 1) hold 300 and 0, those of (2, 1) hold 100 and 0. The second result is
  // 50 and not 75, so it was taken from the old value of (1, 1).
  EXPECT_EQ(g.point(1, 1).offsetX, 150);
  EXPECT_EQ(g.point(2, 1).offsetX, 50);

  // Empty points: more than 15 known points within 5 cells.
  for (int count : {16, 15}) {
    GridApprox e(20, 20, 12);
    e.resetActiveRectangle();
    int64_t sum = 0;
    for (int i = 0; i < count; ++i) {
      // The points fill rows of six from (5, 5). The farthest is five columns and five rows from
      // (10, 10), so the window is a square. Sixteen points sum to 12000, a mean of 750.
      seedShift(e, 5 + i % 6, 5 + i / 6, 100 * i, 0);
      sum += 100 * i;
    }
    e.regularizeEmpty();
    EXPECT_EQ(e.canApproximateGridPoint(10, 10), count == 16) << count;
    if (count == 16) {
      EXPECT_EQ(e.point(10, 10).offsetX, sum / 16);
      EXPECT_EQ(e.point(10, 10).state, 1);
    }
  }
}

TEST(DeformationGrid, AccurateInterpolationBlendsTheFourSurroundingPoints) {
  GridApprox g(4, 4, 12);
  g.resetActiveRectangle();
  seedShift(g, 1, 1, 0, 0);
  seedShift(g, 2, 1, 12 << 10, 0);
  seedShift(g, 1, 2, 0, 0);
  seedShift(g, 2, 2, 12 << 10, 0);
  int X = 0, Y = 0;
  // Pixel (24, 24) opens cell (2, 2): the centres of cells 1 and 2, 18 and 30, weigh it half and half.
  ASSERT_EQ(g.getAccurateInterpolation(24 << 10, 24 << 10, &X, &Y), 1);
  // Half of the 12 pixel shift is 6 pixels. The tolerance of 64 is 1/16 pixel.
  EXPECT_NEAR(X, (24 << 10) + (6 << 10), 64);
  EXPECT_NEAR(Y, 24 << 10, 64);
  // An empty grid never gets the four: the point's own cell, outputs untouched.
  GridApprox empty(4, 4, 12);
  empty.resetActiveRectangle();
  X = 5, Y = 6;
  EXPECT_EQ(empty.getAccurateInterpolation(24 << 10, 24 << 10, &X, &Y), 0);
  EXPECT_EQ(X, 5);
  EXPECT_EQ(Y, 6);
}

}  // namespace

}  // namespace READER_UNITY_ID
