#include <gtest/gtest.h>

#include "engine/matcher/Morvex.h"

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
  for (const Case& c : cases) EXPECT_NEAR(Pexis_Normalize(c.raw), c.normalised, c.tolerance) << c.raw;
  // Falling everywhere between the knots.
  float last = Pexis_Normalize(0.0f);
  for (float raw = 1.0f; raw <= 2048.0f; raw += 1.0f) {
    const float now = Pexis_Normalize(raw);
    ASSERT_LE(now, last) << raw;
    last = now;
  }
}
