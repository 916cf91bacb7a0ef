/*
 * Builds ridges from known points and checks what is computed along them: total length, the point
 * and angle at a distance, curvature, and where a nearby point lies relative to the ridge.
 * Coordinates and distances are fixed point with 1024 units to the pixel, while the spacing of 13
 * is in whole pixels. Most tests share one straight ridge whose last segment is shorter than the
 * spacing, so arithmetic from the nominal spacing alone gives wrong answers there.
 */
#include "engine/matcher/Ridge.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/matcher/Minutiae.h"
#include "template_test_support.h"

namespace READER_UNITY_ID {

namespace {

// Five points along x at 13-pixel spacing, the last segment 6 pixels: 0, 13, 26, 39, 45.
std::vector<IntCouple> fivePoints() {
  std::vector<IntCouple> p;
  for (int x : {0, 13, 26, 39, 45}) p.push_back(IntCouple{(100 + x) << 10, 50 << 10});
  return p;
}

TEST(Ridge, LengthCountsTheShortLastSegmentExactly) {
  const std::vector<IntCouple> p = fivePoints();
  Ridge r(5, p.data(), 13, 5041);
  // Four full segments would give 4 * 13 * 1024 = 53248; the true sum is (39 + 6) * 1024 = 46080.
  EXPECT_EQ(r.getLength(), 46080);
  EXPECT_EQ(r.getCoordinate(4), r.getLength());
  EXPECT_EQ(r.getCoordinate(2), 2 * 13 * 1024);
}

TEST(Ridge, PointsExtrapolateEightPixelsBeyondEitherEnd) {
  const std::vector<IntCouple> p = fivePoints();
  Ridge r(5, p.data(), 13, 5041);
  struct Case {
    int d;
    int rc;
    int xPixels;  // expected x, rounded to pixels
  };
  // The limit is inclusive: 8192 units are 8 pixels, and one unit more fails. Distance 42 lies 3
  // pixels into the short segment and must land on 142; treating that segment as 13 long would
  // give about 140.
  const Case cases[] = {
      {-8192, 0, 92}, {-8193, -1, 0}, {0, 0, 100}, {13 * 1024, 0, 113}, {42 * 1024, 0, 142},
      {46080, 0, 145}, {46080 + 8192, 0, 153}, {46080 + 8193, -1, 0},
  };
  for (const Case& c : cases) {
    int x = 0;
    int y = 0;
    EXPECT_EQ(r.getPoint(&x, &y, c.d), c.rc) << c.d;
    if (c.rc == 0) {
      EXPECT_NEAR(x / 1024.0, c.xPixels, 0.01) << c.d;
      EXPECT_EQ(y, 50 << 10) << c.d;
    }
  }
}

TEST(Ridge, StraightHorizontalRidgeHasAngleZeroEverywhere) {
  const std::vector<IntCouple> p = fivePoints();
  Ridge r(5, p.data(), 13, 5041);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(r.getLocalAngle(i), 0) << i;
    EXPECT_EQ(r.getLocalAngle2(i), 0) << i;
    EXPECT_EQ(r.getLocalCurvature(i), 0) << i;
  }
  EXPECT_EQ(r.getCoordinateLocalAngle(20000), 0);
  EXPECT_EQ(r.getCoordinateLocalAngle(-100), 0);
}

TEST(Ridge, TurningRidgeAnglesAndCurvature) {
  const std::vector<IntCouple> p = templatetest::tracedRidge(100, 100, 256, 8, 6);
  Ridge r(6, p.data(), 13, 5041);
  EXPECT_NEAR(r.getLocalAngle(0), 256, 1);
  EXPECT_NEAR(r.getLocalAngle(2), 256 + 12, 2);  // between points 1 and 3
  EXPECT_NEAR(r.getLocalAngle2(5), 256 + 32, 2);
  // Points 1, 2 and 3 have angles of about 260, 268 and 276, so the sum is 16 + 8 = 24.
  EXPECT_NEAR(r.getLocalCurvature(2), 24, 3);  // |a3 - a1| + |a2 - a3|
}

TEST(Ridge, LocalCoordinatesAlongAndAcross) {
  const std::vector<IntCouple> p = fivePoints();
  Ridge r(5, p.data(), 13, 5041);
  int along = 0;
  int across = 0;
  ASSERT_EQ(r.getLocalCoordinates(120 << 10, 53 << 10, &along, &across), 0);
  EXPECT_EQ(along, 20 << 10);
  EXPECT_EQ(across, 3 << 10);
  ASSERT_EQ(r.getLocalCoordinates(95 << 10, 50 << 10, &along, &across), 0);
  EXPECT_EQ(along, -(5 << 10));
  EXPECT_EQ(r.getLocalCoordinates(80 << 10, 50 << 10, &along, &across), -1);
  EXPECT_EQ(r.getLocalCoordinates(120 << 10, 53 << 10, &along, &across, 3, 2), -1);
}

TEST(Ridge, InitializeDataIntoACallerBuffer) {
  const std::vector<IntCouple> p = fivePoints();
  Ridge r(2, p.data(), 13, 5041);
  IntCouple buffer[5];
  EXPECT_EQ(r.initializeData(5, p.data(), 13, 5041, buffer), 46080);
  // The ridge now reads the caller's array itself, so that array has to live as long as the points
  // are used.
  EXPECT_EQ(r.getPoints(), buffer);
  EXPECT_EQ(buffer[4].x, p[4].x);
}

TEST(Ridge, TemplateTotalLengthInWholePixels) {
  const std::vector<IntCouple> p = fivePoints();
  Minutiae t(388, 374, 10);
  EXPECT_EQ(t.getTotalRidgeLength(), 0);
  t.addRidge(5, p.data());
  EXPECT_EQ(t.getTotalRidgeLength(), 45);
}

}  // namespace

}  // namespace READER_UNITY_ID
