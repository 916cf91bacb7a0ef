// Ridge correspondence: candidates of a grid point's ridge cell, the best match under the
// score limit, the sense of the gallery ridge, following until the ridges bend apart, and
// the seeding angle.
#include <gtest/gtest.h>

#include <vector>

#include "elastic_test_support.h"
#include "engine/matcher/NumericalConstants.h"

namespace READER_UNITY_ID {

namespace {

using elastictest::flagOf;
using elastictest::line;
using elastictest::ridged;

constexpr int kSize = 400;

struct Followed {
  int result = -1;
  int seededPoints = 0;  // grid points with a transformation afterwards
  std::vector<int> flags;
};

// The probe ridge against the gallery ridges from grid point (gx, gy), seeded at the probe
// ridge's first point onto itself with angle theta.
Followed follow(const std::vector<IntCouple>& probeRidge, const std::vector<std::vector<IntCouple>>& galleryRidges,
           int theta, int gx = -1, int gy = -1) {
  auto probe = ridged(kSize, kSize, {probeRidge}, true);
  auto gallery = ridged(kSize, kSize, galleryRidges, false);
  GridApprox grid(probe->getGridColumns(), probe->getGridRows(), 12);
  grid.resetActiveRectangle();
  const IntCouple p0 = probeRidge[0];
  if (gx < 0) {
    gx = GridApprox::cellOf(p0.x);
    gy = GridApprox::cellOf(p0.y);
  }
  grid.setInterpolation(gx, gy, p0.x, p0.y, p0.x, p0.y, TurnAngle{theta});
  std::vector<uint8_t> flags = elastictest::pointFlags(*probe);
  std::vector<Ridge*> ridges;
  for (int i = 0; i < gallery->getRidgeCount(); ++i) ridges.push_back(gallery->getRidge(i));
  Followed r;
  r.result = probe->findRidgeCorrespondenceFast3(gx, gy, gallery.get(), &grid, ridges.data(),
                                                 gallery->getExtendedRidgeCells(), flags.data(), 35, 3200, 45);
  for (int y = 0; y < grid.getRows(); ++y)
    for (int x = 0; x < grid.getColumns(); ++x) r.seededPoints += grid.canApproximateGridPoint(x, y) ? 1 : 0;
  for (size_t k = 0; k < probeRidge.size(); ++k) r.flags.push_back(flagOf(flags, *probe, 0, static_cast<int>(k)));
  // Flagged points are not offered again.
  const int again = probe->findRidgeCorrespondenceFast3(gx, gy, gallery.get(), &grid, ridges.data(),
                                                        gallery->getExtendedRidgeCells(), flags.data(), 35, 3200, 45);
  if (r.result == 1) {
    EXPECT_EQ(again, 0);
  }
  return r;
}

std::vector<IntCouple> offsetRidge(int x, int y1024, int n) {
  std::vector<IntCouple> out;
  for (int i = 0; i < n; ++i) out.push_back(IntCouple{(x + 13 * i) * 1024, y1024});
  return out;
}

TEST(RidgeCorrespondence, DistanceAndDirectionUnderTheScoreLimit) {
  const std::vector<std::vector<IntCouple>> horizontal = {line(40, 100, 13, 0, 10)};
  struct Case {
    int y1024;  // probe ridge height
    int theta;  // grid angle: the direction difference
    bool matches;
  } cases[] = {
      {103 * 1024, 0, true},          // p = 3072
      {103 * 1024 + 205, 0, false},   // 3.2 pixels, rounded to 3.25: p = 3328
      {103 * 1024, 2, true},          // 3072 + 45 * 2 = 3162
      {103 * 1024, 3, false},         // 3207
      {100 * 1024, 35, false},        // on the ridge, but a difference of 35 is never considered
      {100 * 1024, 34, true},
  };
  for (const Case& c : cases) {
    const Followed r = follow(offsetRidge(40, c.y1024, 10), horizontal, c.theta);
    EXPECT_EQ(r.result, c.matches ? 1 : 0) << c.y1024 << " " << c.theta;
    if (!c.matches) {
      EXPECT_EQ(r.seededPoints, 1);  // only the grid point offered
    }
  }
}

TEST(RidgeCorrespondence, SenseOfTheGalleryRidgeGivesTheFlag) {
  std::vector<IntCouple> forward = line(40, 100, 13, 0, 10);
  std::vector<IntCouple> backward(forward.rbegin(), forward.rend());
  const Followed same = follow(line(40, 102, 13, 0, 10), {forward}, 0);
  EXPECT_EQ(same.result, 1);
  EXPECT_EQ(same.flags, std::vector<int>(10, 1));
  EXPECT_EQ(same.seededPoints, 10);  // one grid point per probe point, its own cell included
  const Followed opposite = follow(line(40, 102, 13, 0, 10), {backward}, 0);
  EXPECT_EQ(opposite.result, 1);
  EXPECT_EQ(opposite.flags, std::vector<int>(10, 2));
}

TEST(RidgeCorrespondence, FollowingStopsWhereTheRidgesBendApart) {
  // The gallery ridge turns by 1/8 turn at its fifth point; the probe ridge runs straight on.
  std::vector<IntCouple> bent = line(40, 100, 13, 0, 5);
  int c = 0, s = 0;
  lookupCosSin(128, c, s);
  for (int i = 1; i <= 5; ++i) bent.push_back(IntCouple{bent[4].x + 13 * c * i, bent[4].y + 13 * s * i});
  const Followed r = follow(line(40, 100, 13, 0, 10), {bent}, 0);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.flags, (std::vector<int>{1, 1, 1, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(r.seededPoints, 4);
}

TEST(RidgeCorrespondence, EmptyCellsAndRidgesPastTheImage) {
  // A grid point whose cell holds no probe ridge point.
  const Followed none = follow(line(40, 100, 13, 0, 10), {line(40, 100, 13, 0, 10)}, 0, 20, 20);
  EXPECT_EQ(none.result, 0);
  EXPECT_EQ(none.seededPoints, 1);
  // Both ridges run past the image: the points beyond it seed nothing and nothing breaks.
  const Followed past = follow(line(340, 100, 13, 0, 10), {line(340, 100, 13, 0, 10)}, 0);
  EXPECT_EQ(past.result, 1);
  EXPECT_EQ(past.seededPoints, 6);  // x 340 .. 405: the grid's last column reaches 407
}

TEST(RidgeCorrespondence, SeedingAngleIsHalfwayTheShortWay) {
  struct Case {
    int theta, rho, expected;
  } cases[] = {{100, 200, 150}, {200, 100, 150}, {1000, 20, 1022}, {20, 1000, 1022}, {0, 511, 256}, {0, 513, 769},
               {5, 5, 5}};
  for (const Case& c : cases) EXPECT_EQ(elastic::halfwayAngle(c.theta, c.rho), c.expected) << c.theta << " " << c.rho;
  struct Diff {
    int a, b, undirected;
  } diffs[] = {{0, 2, 2}, {0, 512, 0}, {0, 256, 256}, {0, 300, 212}, {1020, 4, 8}, {0, 510, 2}};
  for (const Diff& d : diffs) EXPECT_EQ(elastic::undirectedDifference(d.a, d.b), d.undirected) << d.a << " " << d.b;
}

}  // namespace

}  // namespace READER_UNITY_ID
