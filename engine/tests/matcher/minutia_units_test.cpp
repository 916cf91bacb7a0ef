// The angle conversions against the standards' own units: ANSI/INCITS 378 counts 2 degrees a
// step, ISO/IEC 19794-2 360/256 degrees, both counter-clockwise from the x axis; the template
// turns the other way. Every byte is tried, each expected value found by searching for the
// nearest step rather than by a formula. The extractor's orientation units are tried here too.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/matcher/ExtractorUnits.h"
#include "engine/matcher/MinutiaUnits.h"

namespace READER_UNITY_ID {

namespace {

// The steps k = 0 .. last, each `step` long, nearest to `target` (both in one fine unit): one,
// or two where the target lies half-way.
std::vector<int> nearestSteps(long target, long step, int last) {
  std::vector<int> best;
  long bestDistance = -1;
  for (int k = 0; k <= last; ++k) {
    const long distance = std::labs(step * k - target);
    if (bestDistance < 0 || distance < bestDistance) {
      best = {k};
      bestDistance = distance;
    } else if (distance == bestDistance) {
      best.push_back(k);
    }
  }
  return best;
}

// The ISO steps nearest to 2a degrees, counted on past a turn (a byte above 179 reaches 510
// degrees): in 1/32 degree an ISO step is 45 and an ANSI step 64.
std::vector<int> nearestIsoSteps(int a) { return nearestSteps(64L * a, 45, 512); }

// The ANSI steps nearest to i ISO steps: in 1/128 degree an ISO step is 180 and an ANSI step 256.
std::vector<int> nearestAnsiSteps(int i) { return nearestSteps(180L * i, 256, 180); }

TEST(MinutiaUnits, AnsiToIsoIsTheNearestIsoStepForEveryByte) {
  for (int a = 0; a < 256; ++a) {
    // A byte above 179 is no valid ANSI angle, but records carry it and it is read the same way.
    const std::vector<int> nearest = nearestIsoSteps(a);
    ASSERT_EQ(nearest.size(), 1u) << a << " lies half-way between two ISO steps";
    const int iso = nearest[0] % 256;
    const AnsiAngle ansi{static_cast<uint8_t>(a)};
    EXPECT_EQ(isoFromAnsi(ansi).units, iso) << a;
    EXPECT_EQ(fromAnsiAngle(ansi).steps, (256 - iso) % 256) << a;
    EXPECT_EQ(toDegrees(ansi).value, 2 * a);
  }
}

TEST(MinutiaUnits, IsoToAnsiIsTheNearestAnsiStepWithHalvesAsAsked) {
  std::vector<int> halves;
  for (int i = 0; i < 256; ++i) {
    const std::vector<int> nearest = nearestAnsiSteps(i);
    ASSERT_LE(nearest.size(), 2u);
    if (nearest.size() == 2) halves.push_back(i);
    const IsoAngle iso{static_cast<uint8_t>(i)};
    EXPECT_EQ(ansiFromIso(iso, Halves::Down).units, nearest.front() % 180) << i;
    EXPECT_EQ(ansiFromIso(iso, Halves::Up).units, nearest.back() % 180) << i;
    // The template's angle m is the ISO angle -m.
    const MinutiaAngle m{static_cast<uint8_t>((256 - i) % 256)};
    EXPECT_EQ(toIsoAngle(m).units, i);
    EXPECT_EQ(toAnsiAngle(m).units, nearest.front() % 180) << i;
  }
  EXPECT_EQ(halves, (std::vector<int>{32, 96, 160, 224}));
}

TEST(MinutiaUnits, EveryAnsiAngleSurvivesTheIsoUnitAndTheTemplate) {
  for (int a = 0; a < 180; ++a) {
    const AnsiAngle ansi{static_cast<uint8_t>(a)};
    EXPECT_EQ(ansiFromIso(isoFromAnsi(ansi), Halves::Down).units, a);
    EXPECT_EQ(ansiFromIso(isoFromAnsi(ansi), Halves::Up).units, a);
    EXPECT_EQ(toAnsiAngle(fromAnsiAngle(ansi)).units, a);
  }
}

// The step k (counted on past a turn, not wrapped) that a 1024-step angle a becomes, found by
// trying the four steps about a / 4: the nearest (a half going up) or the last at or below.
int64_t quarterStepOf(int64_t a, QuarterSteps rounding) {
  int64_t best = 0;
  bool found = false;
  for (int64_t k = a / 4 - 2; k <= a / 4 + 2; ++k) {
    if (rounding == QuarterSteps::Floor) {
      if (4 * k <= a) best = k, found = true;
    } else if (!found || std::llabs(4 * k - a) < std::llabs(4 * best - a) ||
               (std::llabs(4 * k - a) == std::llabs(4 * best - a) && k > best)) {
      best = k, found = true;
    }
  }
  return best;
}

uint8_t wrapped(int64_t k) { return static_cast<uint8_t>(((k % 256) + 256) % 256); }

TEST(MinutiaUnits, TurnAnglesBecomeStepsRoundedOrTruncatedAsAsked) {
  std::vector<int64_t> inputs;
  for (int64_t a = -3072; a < 3072; ++a) inputs.push_back(a);
  for (int64_t a : {int64_t{INT32_MIN}, int64_t{INT32_MIN} + 1, int64_t{INT32_MIN} + 2, int64_t{INT32_MAX} - 2,
                    int64_t{INT32_MAX} - 1, int64_t{INT32_MAX}})
    inputs.push_back(a);
  for (const int64_t a : inputs) {
    const TurnAngle t{static_cast<int32_t>(a)};
    EXPECT_EQ(toMinutiaAngle(t, QuarterSteps::Nearest).steps, wrapped(quarterStepOf(a, QuarterSteps::Nearest))) << a;
    EXPECT_EQ(toMinutiaAngle(t, QuarterSteps::Floor).steps, wrapped(quarterStepOf(a, QuarterSteps::Floor))) << a;
  }
  // 2 is half-way: it goes up when rounded; 1023 rounds on to the next turn.
  EXPECT_EQ(toMinutiaAngle(TurnAngle{2}, QuarterSteps::Nearest).steps, 1);
  EXPECT_EQ(toMinutiaAngle(TurnAngle{1023}, QuarterSteps::Nearest).steps, 0);
  EXPECT_EQ(toMinutiaAngle(TurnAngle{1023}, QuarterSteps::Floor).steps, 255);
  EXPECT_EQ(toMinutiaAngle(TurnAngle{-1}, QuarterSteps::Floor).steps, 255);
  // Every step comes back from its own 1024-step angle under both roundings.
  for (int m = 0; m < 256; ++m) {
    const TurnAngle t = toTurnAngle(MinutiaAngle{static_cast<uint8_t>(m)});
    EXPECT_EQ(toMinutiaAngle(t, QuarterSteps::Nearest).steps, m);
    EXPECT_EQ(toMinutiaAngle(t, QuarterSteps::Floor).steps, m);
  }
}

TEST(MinutiaUnits, RelativeDirectionsForEveryOwnDirection) {
  for (int own = 0; own < 256; ++own) {
    const MinutiaAngle m{static_cast<uint8_t>(own)};
    for (int64_t toward = -1024; toward < 2048; ++toward) {
      const int64_t difference = toward - 4 * own;
      for (const QuarterSteps r : {QuarterSteps::Nearest, QuarterSteps::Floor})
        ASSERT_EQ(relativeDirection(TurnAngle{static_cast<int32_t>(toward)}, m, r).steps,
                  wrapped(quarterStepOf(difference, r)))
            << toward << " from " << own;
    }
  }
  // Far from any lookup's range, still without overflow.
  EXPECT_EQ(relativeDirection(TurnAngle{INT32_MIN}, MinutiaAngle{255}, QuarterSteps::Floor).steps,
            wrapped(quarterStepOf(int64_t{INT32_MIN} - 1020, QuarterSteps::Floor)));
  EXPECT_EQ(relativeDirection(TurnAngle{INT32_MAX}, MinutiaAngle{0}, QuarterSteps::Nearest).steps,
            wrapped(quarterStepOf(INT32_MAX, QuarterSteps::Nearest)));
}

TEST(MinutiaUnits, BytesBecomeSixtyFourStepsRoundedOrTruncatedAndBack) {
  const auto wrapped64 = [](int64_t k) { return static_cast<uint8_t>(((k % 64) + 64) % 64); };
  for (int a = 0; a < 256; ++a) {
    const MinutiaAngle m{static_cast<uint8_t>(a)};
    const int64_t floor = quarterStepOf(a, QuarterSteps::Floor);
    EXPECT_EQ(toCoarseAngle(m, QuarterSteps::Nearest).steps, wrapped64(quarterStepOf(a, QuarterSteps::Nearest))) << a;
    EXPECT_EQ(toCoarseAngle(m, QuarterSteps::Floor).steps, wrapped64(floor)) << a;
    EXPECT_EQ(quartersDropped(m), a - 4 * floor) << a;
  }
  // A ridge block's turn of -2 steps (the byte 254) is half-way and goes up, to no turn.
  EXPECT_EQ(toCoarseAngle(MinutiaAngle{254}, QuarterSteps::Nearest).steps, 0);
  EXPECT_EQ(toCoarseAngle(MinutiaAngle{253}, QuarterSteps::Nearest).steps, 63);
  EXPECT_EQ(toCoarseAngle(MinutiaAngle{254}, QuarterSteps::Floor).steps, 63);
  for (int k = 0; k < 256; ++k) {
    const CoarseAngle c{static_cast<uint8_t>(k)};
    EXPECT_EQ(toTurnAngle(c).steps, (k % 64) * 1024 / 64) << k;  // modulo a turn
    if (k >= 64) continue;
    // Every 64th comes back from its own byte under both roundings, and turns alike.
    const MinutiaAngle m{static_cast<uint8_t>(4 * k)};
    EXPECT_EQ(toCoarseAngle(m, QuarterSteps::Nearest).steps, k);
    EXPECT_EQ(toCoarseAngle(m, QuarterSteps::Floor).steps, k);
    EXPECT_EQ(toTurnAngle(c).steps, toTurnAngle(m).steps);
  }
}

TEST(MinutiaUnits, InverseRotationsWithinOneTurnForAnyAngle) {
  std::vector<int64_t> inputs;
  for (int64_t a = -3072; a < 3072; ++a) inputs.push_back(a);
  for (int64_t a : {int64_t{INT32_MIN}, int64_t{INT32_MIN} + 1, int64_t{INT32_MAX} - 1, int64_t{INT32_MAX}})
    inputs.push_back(a);
  for (const int64_t a : inputs) {
    const int64_t inverse = ((-a % 1024) + 1024) % 1024;  // the r of 0 .. 1023 with a + r a whole turn
    EXPECT_EQ(inverseTurnAngle(TurnAngle{static_cast<int32_t>(a)}).steps, inverse) << a;
  }
  for (int m = 0; m < 256; ++m)
    EXPECT_EQ(inverseTurnAngle(MinutiaAngle{static_cast<uint8_t>(m)}).steps, (1024 - 4 * m) % 1024) << m;
}

TEST(MinutiaUnits, OneToNDirectionsBecomeWholeDegreesTruncated) {
  for (int u = -128; u < 128; ++u) {
    const int64_t steps = static_cast<uint8_t>(u);  // the byte read unsigned
    int64_t d = 0;  // the last whole degree at or below: in 1/256 degree a step is 360
    while (256 * (d + 1) <= 360 * steps) ++d;
    const PairAngle a{static_cast<int8_t>(u)};
    EXPECT_EQ(truncatedDegrees(a).value, d) << u;
    // The debug files were written through float(steps) / 0.7111111f: every byte agrees.
    EXPECT_EQ(truncatedDegrees(a).value, static_cast<int64_t>(float(steps) / 0.7111111f)) << u;
  }
  EXPECT_EQ(truncatedDegrees(PairAngle{-1}).value, 358);
  EXPECT_EQ(truncatedDegrees(PairAngle{32}).value, 45);
}

// The steps nearest to d degrees, by search: in 1/45 degree a step is 360/256 x 45 = 63.28...,
// so compare 360 k with 256 d.
int64_t nearestDegreeSteps(int64_t d) {
  int64_t best = 0;
  for (int64_t k = d * 32 / 45 - 2; k <= d * 32 / 45 + 2; ++k)
    if (std::llabs(360 * k - 256 * d) < std::llabs(360 * best - 256 * d)) best = k;
  return best;
}

TEST(MinutiaUnits, DegreesBecomeStepsTruncatedOrNearestAndHeldTo32Bits) {
  for (int64_t d = -1000; d <= 1000; ++d) {
    EXPECT_EQ(stepsFromDegrees(Degrees{d}, DegreeSteps::TowardZero), d * 256 / 360) << d;
    EXPECT_EQ(stepsFromDegrees(Degrees{d}, DegreeSteps::Nearest), nearestDegreeSteps(d)) << d;
    // No degree lies half-way between two steps.
    EXPECT_NE(std::llabs(360 * nearestDegreeSteps(d) - 256 * d), 180) << d;
  }
  struct Case {
    int64_t degrees;
    int32_t truncated, nearest;
  } cases[] = {{180, 128, 128},
               {1, 0, 1},
               {-1, 0, -1},
               {2147483647, 1527099482, 1527099482},    // 1,527,099,482.31
               {-2147483648LL, -1527099483, -1527099483},  // -1,527,099,483.02
               {3019898878, 2147483646, INT32_MAX},      // 2,147,483,646.58
               {3019898879, INT32_MAX, INT32_MAX},       // 2,147,483,647.29
               {-3019898881, INT32_MIN, INT32_MIN},      // -2,147,483,648.71
               {4294967295, INT32_MAX, INT32_MAX},
               {INT64_MAX, INT32_MAX, INT32_MAX},
               {INT64_MIN, INT32_MIN, INT32_MIN}};
  for (const Case& c : cases) {
    EXPECT_EQ(stepsFromDegrees(Degrees{c.degrees}, DegreeSteps::TowardZero), c.truncated) << c.degrees;
    EXPECT_EQ(stepsFromDegrees(Degrees{c.degrees}, DegreeSteps::Nearest), c.nearest) << c.degrees;
  }
}

TEST(MinutiaUnits, RotationLimitsTruncateEveryInt) {
  struct Case {
    int degrees;
    int32_t steps;
  } cases[] = {{180, 128},         {60, 42},          {1, 0},          {-1, 0},
               {-2, -1},           {67108863, 47721858}, {67108864, 47721858}, {INT_MAX, 1527099482},
               {INT_MIN, -1527099483}};
  for (const Case& c : cases) EXPECT_EQ(rotationLimitFromDegrees(c.degrees), c.steps) << c.degrees;
  for (int d = -1000; d <= 1000; ++d) EXPECT_EQ(rotationLimitFromDegrees(d), d * 32 / 45) << d;
}

TEST(MinutiaUnits, DegreesBecomeTheOneToNEnginesDirections) {
  for (int64_t d = -1080; d <= 1080; ++d) {
    int64_t v = d;  // into -180 .. 179 a turn at a time
    while (v >= 180) v -= 360;
    while (v < -180) v += 360;
    int64_t best = -128;  // the nearest signed step, by search
    for (int64_t k = -128; k < 128; ++k)
      if (std::llabs(360 * k - 256 * v) < std::llabs(360 * best - 256 * v)) best = k;
    EXPECT_EQ(pairAngleFromDegrees(Degrees{d}).units, best) << d;
  }
  EXPECT_EQ(pairAngleFromDegrees(Degrees{180}).units, -128);
  EXPECT_EQ(pairAngleFromDegrees(Degrees{179}).units, 127);
  EXPECT_EQ(pairAngleFromDegrees(Degrees{45}).units, 32);
  // 9,223,372,036,854,775,807 is 25,620,477,880,152,155 turns and 7 degrees over; the one below
  // zero 8 degrees under.
  EXPECT_EQ(pairAngleFromDegrees(Degrees{INT64_MAX}).units, 5);
  EXPECT_EQ(pairAngleFromDegrees(Degrees{INT64_MIN}).units, -6);
}

// The smaller way round from b to a in a unit of `turn` steps, by search over whole turns:
// the least |a - b + k turn|.
int64_t shorterWayBySearch(int64_t a, int64_t b, int64_t turn) {
  const int64_t d = a - b;
  int64_t best = std::llabs(d);
  for (int64_t k = -(d / turn) - 1; k <= -(d / turn) + 1; ++k)
    best = std::min<int64_t>(best, std::llabs(d + k * turn));
  return best;
}

TEST(MinutiaUnits, AngleDistancesAreTheShorterWayRoundForEveryPair) {
  int checked = 0;
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const uint8_t x = static_cast<uint8_t>(a), y = static_cast<uint8_t>(b);
      ASSERT_EQ(angleDistance(MinutiaAngle{x}, MinutiaAngle{y}), shorterWayBySearch(a, b, 256)) << a << " " << b;
      // The 64-step codes modulo a turn, as toTurnAngle reads them.
      ASSERT_EQ(angleDistance(CoarseAngle{x}, CoarseAngle{y}), shorterWayBySearch(a % 64, b % 64, 64)) << a << " " << b;
      ++checked;
    }
    ASSERT_EQ(rotationMagnitude(MinutiaAngle{static_cast<uint8_t>(a)}), shorterWayBySearch(a, 0, 256)) << a;
  }
  EXPECT_EQ(checked, 65536);
  // Half a turn either way is the farthest.
  EXPECT_EQ(angleDistance(MinutiaAngle{0}, MinutiaAngle{128}), 128);
  EXPECT_EQ(angleDistance(MinutiaAngle{255}, MinutiaAngle{0}), 1);
  EXPECT_EQ(rotationMagnitude(MinutiaAngle{129}), 127);
  EXPECT_EQ(angleDistance(CoarseAngle{0}, CoarseAngle{32}), 32);
}

TEST(MinutiaUnits, TurnAngleDistancesForAnySteps) {
  // Every pair of a few turns either side of one turn, then the ends of the int range.
  for (int64_t a = -2048; a < 3072; ++a)
    for (int64_t b = 0; b < 1024; ++b)
      ASSERT_EQ(angleDistance(TurnAngle{static_cast<int32_t>(a)}, TurnAngle{static_cast<int32_t>(b)}),
                shorterWayBySearch(a, b, 1024))
          << a << " " << b;
  const int64_t ends[] = {INT32_MIN, INT32_MIN + 1, -513, -512, -1, 0, 1, 511, 512, 513, INT32_MAX - 1, INT32_MAX};
  for (const int64_t a : ends)
    for (const int64_t b : ends)
      EXPECT_EQ(angleDistance(TurnAngle{static_cast<int32_t>(a)}, TurnAngle{static_cast<int32_t>(b)}),
                shorterWayBySearch(a, b, 1024))
          << a << " " << b;
  EXPECT_EQ(angleDistance(TurnAngle{INT32_MAX}, TurnAngle{INT32_MIN}), 1);
  EXPECT_EQ(angleDistance(TurnAngle{0}, TurnAngle{512}), 512);
}

// A doubled angle (1024 steps a turn of twice the ridge's direction) against the orientation
// byte (256 steps a half turn) and the ridge direction (1024 steps a turn, within a half turn);
// and how far apart two orientation bytes lie.
TEST(ExtractorUnits, OrientationBytesDoubledAnglesAndRidgeDirections) {
  std::vector<int64_t> inputs;
  for (int64_t a = -2048; a < 2048; ++a) inputs.push_back(a);
  for (int64_t a : {int64_t{INT32_MIN}, int64_t{INT32_MAX}}) inputs.push_back(a);
  for (const int64_t a : inputs) {
    const int64_t within = ((a % 1024) + 1024) % 1024;
    const DoubledAngle d{static_cast<int32_t>(a)};
    EXPECT_EQ(toOrientationByte(d).steps, quarterStepOf(within, QuarterSteps::Floor)) << a;
    EXPECT_EQ(ridgeDirection(d).steps, within / 2) << a;  // the last at or below
  }
  for (int o = 0; o < 256; ++o) {
    const DoubledAngle d = toDoubledAngle(OrientationByte{static_cast<uint8_t>(o)});
    EXPECT_EQ(d.steps, 4 * o);
    EXPECT_EQ(toOrientationByte(d).steps, o);
    EXPECT_EQ(ridgeDirection(d).steps, 2 * o);  // o / 256 of a half turn
  }
  // Orientations apart, the smaller way round a half turn, for every pair of bytes.
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b)
      ASSERT_EQ(angleDistance(OrientationByte{static_cast<uint8_t>(a)}, OrientationByte{static_cast<uint8_t>(b)}),
                shorterWayBySearch(a, b, 256))
          << a << " " << b;
  EXPECT_EQ(angleDistance(OrientationByte{250}, OrientationByte{4}), 10);
}

}  // namespace

}  // namespace READER_UNITY_ID
