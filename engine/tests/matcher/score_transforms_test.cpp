// The nine score transforms: zero values, table anchors, the joins of the linear and
// exponential pieces, the 1:N cubic, the cap, monotonicity, and the tables' generator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/matcher/ScoreTransforms.h"

namespace READER_UNITY_ID {

namespace {

using Transform = uint32_t (*)(uint32_t, uint32_t*);

// The starting value is far above the cap of 100000, so a transform that fails to write its output
// cannot pass for a valid score.
uint32_t calibrated(Transform f, uint32_t raw) {
  uint32_t out = 0xDEADBEEF;
  f(raw, &out);
  return out;
}

// Expected values for one 1:1 transform. Raw 0 has its own value because the table starts at raw
// 1; the table covers raw 1 to n, a linear piece runs on to L, and the exponential piece starts at
// L + 1.
struct Family {
  const char* name;
  Transform f;
  uint32_t zero;
  const uint16_t* table;
  uint32_t n;
  uint32_t L;
  uint32_t atL, atL1;
  uint32_t anchors[7];  // raw 1, 18, 19, 20, 50, 100, N
};

const Family kFamilies[] = {
    {"R7X mixed", TarnicR7XMixedScoreTransform, 2756, R7X_Mixed_Score_Table, 117, 449, 84072, 84234,
     {3021, 7528, 7555, 7633, 16595, 26541, 29418}},
    {"R6X mixed", TarnicR6XMixedScoreTransform, 0, R6X_Mixed_Score_Table, 114, 499, 82909, 83048,
     {118, 6845, 7329, 7629, 16838, 26851, 29474}},
    {"R6X", TarnicR6XScoreTransform, 318, R6X_Score_Table, 104, 349, 80232, 80450,
     {670, 6756, 7120, 7362, 16337, 26550, 27300}},
    {"R7X", TarnicR7XScoreTransform, 4139, R7X_Score_Table, 106, 349, 83755, 83978,
     {4357, 8064, 8072, 8092, 17237, 28024, 29447}},
    {"Tellis full", TarnicTellisFullScoreTransform, 2224, Tellis_Full_Sized_Score_Table, 127, 549, 83535, 83671,
     {2462, 6570, 6790, 7002, 13484, 21092, 24801}},
    {"Tellis cropped", TarnicTellisCroppedScoreTransform, 1052, Tellis_Cropped_Score_Table, 113, 449, 85205, 85377,
     {1362, 6682, 6885, 7170, 15709, 25133, 27491}},
};

TEST(ScoreTransforms, OneToOneZeroAnchorsJoinsAndCap) {
  for (const Family& c : kFamilies) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calibrated(c.f, 0), c.zero);
    const uint32_t raws[7] = {1, 18, 19, 20, 50, 100, c.n};
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(calibrated(c.f, raws[i]), c.anchors[i]) << raws[i];
      EXPECT_EQ(c.table[raws[i] - 1], c.anchors[i]);
    }
    // Both sides of the join are pinned so that a jump would show. For the first family the linear
    // piece climbs about 165 per raw point, and the step over the join is 84234 - 84072 = 162.
    EXPECT_EQ(calibrated(c.f, c.L), c.atL);
    EXPECT_EQ(calibrated(c.f, c.L + 1), c.atL1);
    // The largest raw value also shows that the arithmetic does not wrap round to a small score.
    EXPECT_EQ(calibrated(c.f, 0xFFFFFFFFu), 100000u);
  }
  // First raw score past a table of 106 entries. The linear piece climbs from 29447 at 106 to
  // 83755 at 349, about 223 per point, and 29447 + 223 = 29670.
  EXPECT_EQ(calibrated(TarnicR7XScoreTransform, 107), 29670u);
}

TEST(ScoreTransforms, TablesStartWithTheirRamps) {
  // Steps of about 265 and 218 to raw 18, 352 and 310 to raw 17, 238 to 15, 396 from raw 1.
  struct Ramp {
    const uint16_t* table;
    uint32_t from, to;
    int step;
  } ramps[] = {{R7X_Mixed_Score_Table, 1, 18, 265}, {R7X_Score_Table, 1, 18, 218},
               {R6X_Score_Table, 1, 17, 352},       {Tellis_Cropped_Score_Table, 1, 17, 310},
               {Tellis_Full_Sized_Score_Table, 1, 15, 238}, {R6X_Mixed_Score_Table, 1, 18, 396}};
  // Starts one past the first raw score because each step needs its predecessor. The 16-bit
  // entries are subtracted as int, so a falling table gives a negative step instead of a huge one.
  for (const Ramp& r : ramps)
    for (uint32_t x = r.from + 1; x <= r.to; ++x) EXPECT_NEAR(r.table[x - 1] - r.table[x - 2], r.step, 1) << x;
}

TEST(ScoreTransforms, OneToNCubicThenExponential) {
  const Transform f[3] = {TarnicRQXXScoreTransform_1ToN_1Enrolls, TarnicRQXXScoreTransform_1ToN_2Enrolls,
                          TarnicRQXXScoreTransform_1ToN_3Enrolls};
  // Raw 50 is the last point of the cubic and 51 the first of the exponential piece. The steps
  // between them are 542, 823 and 621.
  const uint32_t at50[3] = {28800, 30412, 28613}, at51[3] = {29342, 31235, 29234};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(calibrated(f[i], 0), 0u);
    EXPECT_EQ(calibrated(f[i], 50), at50[i]);
    EXPECT_EQ(calibrated(f[i], 51), at51[i]);
    EXPECT_EQ(calibrated(f[i], 0xFFFFFFFFu), 100000u);
  }
}

TEST(ScoreTransforms, AllNineNonDecreasingUpToAMillion) {
  const Transform all[9] = {TarnicR6XScoreTransform, TarnicR6XMixedScoreTransform, TarnicR7XScoreTransform,
                            TarnicR7XMixedScoreTransform, TarnicTellisFullScoreTransform,
                            TarnicTellisCroppedScoreTransform, TarnicRQXXScoreTransform_1ToN_1Enrolls,
                            TarnicRQXXScoreTransform_1ToN_2Enrolls, TarnicRQXXScoreTransform_1ToN_3Enrolls};
  for (int k = 0; k < 9; ++k) {
    // Starting at raw 0 includes the step from the separate zero value into the table, such as
    // 2756 to 3021 for the mixed R7X transform.
    uint32_t last = calibrated(all[k], 0);
    for (uint32_t x = 1; x <= 1000000; ++x) {
      const uint32_t v = calibrated(all[k], x);
      // ASSERT ends the test at the first drop, where EXPECT could report up to a million failures
      // for one transform.
      ASSERT_GE(v, last) << "transform " << k << " raw " << x;
      ASSERT_LE(v, 100000u);
      last = v;
    }
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
