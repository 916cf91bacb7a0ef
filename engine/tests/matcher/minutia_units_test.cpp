// The angle conversions against the standards' own units: ANSI/INCITS 378 counts 2 degrees a
// step, ISO/IEC 19794-2 360/256 degrees, both counter-clockwise from the x axis; the template
// turns the other way. Every byte is tried, each expected value found by searching for the
// nearest step rather than by a formula.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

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

TEST(MinutiaUnits, DegreesBecomeStepsTruncatedTowardsZeroAndHeldTo32Bits) {
  for (int64_t d = -1000; d <= 1000; ++d) EXPECT_EQ(stepsFromDegrees(Degrees{d}), d * 256 / 360) << d;
  struct Case {
    int64_t degrees;
    int32_t steps;
  } cases[] = {{180, 128},
               {1, 0},
               {-1, 0},
               {2147483647, 1527099482},
               {4294967295, INT32_MAX},
               {-3019898925, INT32_MIN},
               {INT64_MAX, INT32_MAX},
               {INT64_MIN, INT32_MIN}};
  for (const Case& c : cases) EXPECT_EQ(stepsFromDegrees(Degrees{c.degrees}), c.steps) << c.degrees;
}

}  // namespace

}  // namespace READER_UNITY_ID
