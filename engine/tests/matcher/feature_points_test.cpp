// Crossing numbers, endings and bifurcations with their branches, and the line walk, on
// small drawn skeletons.
#include <gtest/gtest.h>

#include <vector>

#include "engine/matcher/FeaturePoints.h"
#include "engine/matcher/NumericalConstants.h"

namespace READER_UNITY_ID {

namespace {

struct Skeleton {
  int w, h;
  std::vector<uint8_t> px, cells;
  SkeletonGeometry g;
  Skeleton(int width, int height)
      : w(width), h(height), px(width * height, 0),
        cells(((width - 1) / 4 + 1) * ((height - 1) / 4 + 1), 1) {
    g = {w, h, cells.data(), (w - 1) / 4 + 1, 32};
  }
  void set(int x, int y) { px[y * w + x] = 1; }
  void line(int x0, int y0, int dx, int dy, int n) {
    for (int i = 0; i < n; ++i) set(x0 + i * dx, y0 + i * dy);
  }
  void collect(VectorArray* e, VectorArray* b) {
    calculatePixelValues(g, px.data(), false);
    getFeaturePoints(g, e, b, px.data());
    if (e) updateFeaturePointsInfo(g, e, 32, px.data());
    if (b) updateFeaturePointsInfo(g, b, 32, px.data());
  }
};

int angleDistance(int a, int b) {
  const int d = std::abs(a - b) & 1023;
  return d < 1024 - d ? d : 1024 - d;
}

TEST(FeaturePoints, StraightLineGivesTwoEndingsAlongIt) {
  Skeleton s(48, 24);
  s.line(10, 10, 1, 0, 21);
  VectorArray* e = newFeaturePointList();
  VectorArray* b = newFeaturePointList();
  s.collect(e, b);
  ASSERT_EQ(e->getSize(), 2);
  EXPECT_EQ(b->getSize(), 0);
  const FeaturePoint* left = featurePointAt(e, 0);
  const FeaturePoint* right = featurePointAt(e, 1);
  EXPECT_EQ(left->x, 10);
  EXPECT_EQ(right->x, 30);
  EXPECT_EQ(left->angle, lookupAngle(1, 0));
  EXPECT_EQ(right->angle, lookupAngle(-1, 0));
  EXPECT_EQ(left->branches[0]->steps, 20);  // it runs to the other ending
  EXPECT_EQ(left->branches[0]->endX, 30);
  EXPECT_EQ(left->endClass, 1);
  freeFeaturePoints(e);
  freeFeaturePoints(b);
}

TEST(FeaturePoints, YJunctionTakesTheForkMeanAndACrossingKeepsThreeBranches) {
  Skeleton s(64, 64);
  s.line(30, 31, 0, 1, 16);   // stem, down
  s.line(29, 29, -1, -1, 14);  // fork, up left
  s.line(31, 29, 1, -1, 14);   // fork, up right
  s.set(30, 30);
  VectorArray* b = newFeaturePointList();
  s.collect(nullptr, b);
  ASSERT_EQ(b->getSize(), 1);
  const FeaturePoint* p = featurePointAt(b, 0);
  EXPECT_EQ(p->x, 30);
  EXPECT_EQ(p->y, 30);
  EXPECT_EQ(p->branchCount, 3);
  EXPECT_LE(angleDistance(p->angle, lookupAngle(0, -1)), 2);  // up, not the stem's down
  freeFeaturePoints(b);

  Skeleton c(48, 48);
  c.line(10, 24, 1, 0, 29);
  c.line(24, 10, 0, 1, 29);
  VectorArray* cb = newFeaturePointList();
  c.collect(nullptr, cb);
  ASSERT_EQ(cb->getSize(), 1);
  const FeaturePoint* q = featurePointAt(cb, 0);
  ASSERT_EQ(q->branchCount, 3);
  EXPECT_EQ(q->branches[0]->firstX, 25);  // east
  EXPECT_EQ(q->branches[1]->firstY, 23);  // north
  EXPECT_EQ(q->branches[2]->firstX, 23);  // west
  freeFeaturePoints(cb);
}

TEST(FeaturePoints, CellTests) {
  struct Case {
    uint8_t cell;
    int mode;  // 0 getFeaturePoints, 1 getFP strict, 2 getFP loose
    int expected;
  } cases[] = {{2, 0, 0}, {2, 2, 0}, {0, 1, 0}, {3, 1, 0}, {1, 1, 2}, {3, 2, 2}, {0, 0, 2}};
  for (const Case& k : cases) {
    Skeleton s(48, 24);
    s.line(10, 10, 1, 0, 21);
    std::fill(s.cells.begin(), s.cells.end(), k.cell);
    calculatePixelValues(s.g, s.px.data(), false);
    VectorArray* e = newFeaturePointList();
    if (k.mode == 0)
      getFeaturePoints(s.g, e, nullptr, s.px.data());
    else
      getFP(s.g, e, nullptr, s.px.data(), k.mode == 2);
    EXPECT_EQ(e->getSize(), k.expected) << int(k.cell) << " mode " << k.mode;
    freeFeaturePoints(e);
  }
}

TEST(FeaturePoints, BranchStartingOnAJunctionStopsAtOnce) {
  Skeleton s(64, 64);
  s.line(30, 31, 0, 1, 16);
  s.line(29, 29, -1, -1, 14);
  s.line(31, 29, 1, -1, 14);
  s.set(30, 30);
  calculatePixelValues(s.g, s.px.data(), false);
  Branch b(30, 29, 30, 30);  // from just above the junction, into it
  b.originIndex = 29 * 64 + 30;
  b.firstIndex = 30 * 64 + 30;
  updateBranchInfo(s.g, &b, 32, s.px.data());
  EXPECT_EQ(b.steps, 1);
  EXPECT_EQ(b.endX, 30);
  EXPECT_EQ(b.endY, 30);
  EXPECT_EQ(b.endClass, 3);
}

TEST(FeaturePoints, CrossingNumbersOfNeighbourCodesAndBytes) {
  // Neighbour codes: left + right a line, right alone an ending, above + lower left + lower
  // right a fork, upper left + above adjacent (one run), all four sides a crossing.
  const struct {
    int code, twice;
  } codes[] = {{0x18, 4}, {0x10, 2}, {0xA2, 6}, {0x03, 2}, {0x5A, 8}, {0x00, 0}, {0xFF, 0}};
  for (const auto& c : codes) EXPECT_EQ(crossingNumber(c.code), c.twice) << c.code;
  Skeleton s(16, 16);
  s.line(4, 8, 1, 0, 5);
  EXPECT_EQ(calculatePixelValue(s.px.data(), 8 * 16 + 6, 16, 16), 2);
  EXPECT_EQ(calculatePixelValue(s.px.data(), 8 * 16 + 4, 16, 16), 1);
  Skeleton edge(16, 16);  // column 0 has no left neighbour; columns w - 2, w - 1 stay unmarked
  edge.line(0, 8, 1, 0, 16);
  calculatePixelValues(edge.g, edge.px.data(), false);
  EXPECT_EQ(edge.px[8 * 16 + 0] >> 4, 1);
  EXPECT_EQ(edge.px[8 * 16 + 13] >> 4, 2);
  EXPECT_EQ(edge.px[8 * 16 + 14], 1);
}

TEST(FollowRidge, EndsForksAndLongClosedLines) {
  Skeleton s(64, 64);
  for (int a = 0; a < 8; ++a) {  // a diamond ring of radius 8, 32 pixels
    s.set(32 + a, 24 + a);
    s.set(40 - a, 32 + a);
    s.set(32 - a, 40 - a);
    s.set(24 + a, 32 - a);
  }
  std::vector<int> path(64);
  int length = -1;
  // Without a previous pixel the ring's start is a fork of two candidates.
  EXPECT_EQ(followRidge(s.g, -1, (24 << 16) | 32, s.px.data(), 20, path.data(), &length), 1);
  EXPECT_EQ(length, 0);
  const int previous = (25 << 16) | 31;  // arriving from the lower left
  EXPECT_EQ(followRidge(s.g, previous, (24 << 16) | 32, s.px.data(), 20, path.data(), &length),
            0);
  EXPECT_EQ(length, 20);
  EXPECT_EQ(path[1], (25 << 16) | 33);

  Skeleton l(48, 24);
  l.line(10, 10, 1, 0, 21);
  EXPECT_EQ(followRidge(l.g, (10 << 16) | 9, (10 << 16) | 10, l.px.data(), 64, path.data(),
                        &length),
            2);
  EXPECT_EQ(length, 21);
  EXPECT_EQ(path[20], (10 << 16) | 30);
  EXPECT_EQ(followRidge(l.g, -1, 0, l.px.data(), 0, path.data(), &length), 0);
  EXPECT_EQ(length, 0);
}

}  // namespace

}  // namespace READER_UNITY_ID
