/*
 * Checks a falling curve that maps raw values from 0 to 2048 onto 1000 down to 0, and the reading
 * of core and delta points out of saved template bytes. The second test saves one generated
 * template, compares the points read back with the object's own, then reuses those bytes, altered
 * or shortened, for the refusals.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/matcher/Minutiae.h"
#include "engine/matcher/Morvex.h"
#include "template_test_support.h"

namespace READER_UNITY_ID {

TEST(PexisNormalize, KnotsSegmentsAndOutside) {
  struct Case {
    float raw;
    float normalised;
    float tolerance;
  };
  const Case cases[] = {
      {0.0f, 1000.0f, 0.0f},       {2048.0f, 0.0f, 0.0f},          {2049.0f, 0.0f, 0.0f},
      {119.0f, 34.841263f, 0.0f},  {81.45551f, 56.9897f, 0.0f},    {-81.45551f, 1943.01f, 0.01f},
      {1118.79715f, 0.46825475f, 1e-4f},  // halfway along the last segment
      {1e9f, 0.0f, 0.0f},
  };
  // A tolerance of 0 makes EXPECT_NEAR demand the exact float.
  for (const Case& c : cases) EXPECT_NEAR(Pexis_Normalize(c.raw), c.normalised, c.tolerance) << c.raw;
  // Falling everywhere between the knots.
  float last = Pexis_Normalize(0.0f);
  for (float raw = 1.0f; raw <= 2048.0f; raw += 1.0f) {
    const float now = Pexis_Normalize(raw);
    // Equal neighbours pass, so only a rise fails.
    ASSERT_LE(now, last) << raw;
    last = now;
  }
}

TEST(CriticalPoints, AtMostSixteenNegatedAndRefusals) {
  templatetest::Spec spec;
  spec.coresDeltas = 20;
  spec.ridges = 4;
  auto t = templatetest::makeTemplate(spec);
  ASSERT_EQ(t->getCoreDeltaCount(), 20);
  std::vector<uint8_t> bytes = templatetest::saved(*t);
  morvex_data tpl{static_cast<uint32_t>(bytes.size()), bytes.data()};
  // Room for all 20, zeroed, so a write past the sixteenth shows up without overrunning the array.
  Morvex_CRITICAL_POINT points[20] = {};
  int count = -1;
  ASSERT_EQ(Morvex_GetCriticalPoints(&tpl, points, &count), 0);
  ASSERT_EQ(count, 16);
  for (int i = 0; i < 16; ++i) {
    const CoreDelta& cd = t->getCoresDeltas()[i];
    // Angles wrap at 256: 64 becomes 192, and 0 gives 256, which the cast turns back into 0.
    EXPECT_EQ(points[i].angle, static_cast<uint8_t>(256 - cd.angle) & 0xFF) << i;
    EXPECT_EQ(points[i].x, cd.x);
    EXPECT_EQ(points[i].y, cd.y);
    EXPECT_EQ(points[i].kind, cd.kind);
  }
  EXPECT_EQ(points[16].kind, 0);  // nothing past the sixteenth
  count = -1;
  EXPECT_EQ(Morvex_GetCriticalPoints(&tpl, nullptr, &count), 0);
  EXPECT_EQ(count, 16);

  morvex_data empty{0, nullptr};
  EXPECT_EQ(Morvex_GetCriticalPoints(&empty, points, &count), 3841);
  EXPECT_EQ(Morvex_GetCriticalPoints(&tpl, points, nullptr), 11);
  // Altering a copy keeps the magic in bytes intact for the cut case below.
  std::vector<uint8_t> foreign = bytes;
  foreign[0] = 'X';
  morvex_data other{static_cast<uint32_t>(foreign.size()), foreign.data()};
  EXPECT_EQ(Morvex_GetCriticalPoints(&other, points, &count), 15);
  // The magic but cut short: 15, the count untouched.
  morvex_data cut{20, bytes.data()};
  count = -7;
  EXPECT_EQ(Morvex_GetCriticalPoints(&cut, points, &count), 15);
  EXPECT_EQ(count, -7);
}

}  // namespace READER_UNITY_ID
