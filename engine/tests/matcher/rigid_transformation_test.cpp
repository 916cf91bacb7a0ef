// Rigid transformations: the quadrant and octant rule over the one cos/sin table, the
// pixel and precise mappings, and the rounding of half pixels.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/matcher/NumericalConstants.h"
#include "engine/matcher/SimpleTransformation.h"

namespace READER_UNITY_ID {

namespace {

TEST(RigidTransformation, CosSinQuadrantsAndOctantSwap) {
  struct Case {
    int angle, c, s;
  } cases[] = {{0, 1024, 0}, {128, 724, 724}, {129, 720, 729}, {256, 0, 1024},
               {512, -1024, 0}, {768, 0, -1024}, {64, 946, 392}};
  for (const Case& k : cases) {
    int c, s;
    SimpleTransformation::cosSin(k.angle, c, s);
    EXPECT_EQ(c, k.c) << k.angle;
    EXPECT_EQ(s, k.s) << k.angle;
  }
  EXPECT_EQ(NumericalConstants_precalculateCosSin2[64], 946 | (392 << 16));
  // Every angle agrees with the extractor's lookup and with the rounded trigonometry.
  for (int a = 0; a < 1024; ++a) {
    int c, s, lc, ls;
    SimpleTransformation::cosSin(a, c, s);
    lookupCosSin(a, lc, ls);
    ASSERT_EQ(c, lc) << a;
    ASSERT_EQ(s, ls) << a;
    ASSERT_LE(std::abs(c - 1024 * std::cos(2 * M_PI * a / 1024)), 0.5 + 1e-9) << a;
  }
}

TEST(RigidTransformation, IdentityRightAngleAndTranslation) {
  const SimpleTransformation id(0, 37, -12, 37, -12);
  for (int x : {-300, 0, 5, 511})
    for (int y : {-7, 0, 200}) {
      int X, Y;
      id.getCoordinates(x, y, X, Y);
      EXPECT_EQ(X, x);
      EXPECT_EQ(Y, y);
    }
  const SimpleTransformation quarter(256, 10, 20, 100, 50);
  int X, Y;
  quarter.getCoordinates(11, 20, X, Y);
  EXPECT_EQ(X, 100);
  EXPECT_EQ(Y, 51);
  EXPECT_EQ(quarter.getAngle(), 256);
  int c, s, ox, oy;
  quarter.getTransformationParameters(c, s, ox, oy);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(s, 1024);
  EXPECT_EQ(ox, (100 << 10) + 20 * 1024);
  EXPECT_EQ(oy, (50 << 10) - 10 * 1024);
  // The handle forwards.
  SimpleTransformation copy = quarter;
  const GenericTransformation g(&copy);
  int gx, gy;
  g.getCoordinates(11, 20, gx, gy);
  EXPECT_EQ(gx, 100);
  EXPECT_EQ(gy, 51);
}

TEST(RigidTransformation, HalfPixelRoundsUpAndPreciseForms) {
  // Angle 128: (1, 0) about the origin goes to (724, 724)/1024; (1, 1) to (0, 1448)/1024.
  SimpleTransformation t;
  t.setPreciseTransformationParameters(0, 0, 0, 512, -512);  // a half-pixel shift each way
  int X, Y;
  t.getCoordinates(3, 3, X, Y);
  EXPECT_EQ(X, 4);  // 3.5 rounds up
  EXPECT_EQ(Y, 3);  // 2.5 rounds up as well
  t.getPreciseCoordinates(3, 3, X, Y);
  EXPECT_EQ(X, 3 * 1024 + 512);
  EXPECT_EQ(Y, 3 * 1024 - 512);
  t.getPreciseCoordinates2(6, 6, X, Y, 1);  // inputs in half pixels, outputs in 1/2048
  EXPECT_EQ(X, 6 * 1024 + 1024);
  EXPECT_EQ(Y, 6 * 1024 - 1024);
  // Precise seeds: rotating about (10.5, 0) by a half turn carries (11.5, 0) onto (9.5, 0).
  SimpleTransformation half;
  half.setPreciseTransformationParameters(512, 10752, 0, 10752, 0);
  half.getPreciseCoordinates(11, 0, X, Y);
  EXPECT_EQ(X, 10752 - 512);
  EXPECT_EQ(Y, 0);
}

TEST(RigidTransformation, HypothesisRotationsAndTheirInverse) {
  EXPECT_EQ(toTurnAngle(MinutiaAngle{64}).steps, 256);
  EXPECT_EQ(inverseTurnAngle(MinutiaAngle{64}).steps, 768);
  EXPECT_EQ(inverseTurnAngle(MinutiaAngle{0}).steps, 0);
  for (int d = 0; d < 256; ++d) {
    const MinutiaAngle r{static_cast<uint8_t>(d)};
    const SimpleTransformation f(toTurnAngle(r).steps, 40, 70, 200, 90);
    const SimpleTransformation b(inverseTurnAngle(r).steps, 200, 90, 40, 70);
    int X, Y, x, y;
    f.getCoordinates(60, 100, X, Y);
    b.getCoordinates(X, Y, x, y);
    ASSERT_NEAR(x, 60, 1) << d;
    ASSERT_NEAR(y, 100, 1) << d;
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
