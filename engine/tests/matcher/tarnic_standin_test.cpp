// The matcher adapter's stand-in: table selection, scores from shared minutiae, checked lengths.
#include <gtest/gtest.h>

#include <vector>

#include "engine/matcher/TarnicV2.h"

namespace {

// The layout is 30 bytes of header, 6 per minutia and 2 at the end, so ten minutiae give 92 bytes,
// a size stored high byte first in bytes 8 and 9. Minutiae differ only in their first byte, and
// the count has a single byte, so it must stay within 255.
std::vector<unsigned char> Record(uint32_t minutiae, unsigned char salt) {
  const uint32_t size = 32 + 6 * minutiae;
  std::vector<unsigned char> r(size, 0);
  r[0] = 'F';
  r[1] = 'M';
  r[2] = 'R';
  r[8] = static_cast<unsigned char>(size >> 8);
  r[9] = static_cast<unsigned char>(size);
  r[29] = static_cast<unsigned char>(minutiae);
  for (uint32_t i = 0; i < minutiae; ++i) r[30 + 6 * i] = static_cast<unsigned char>(i + salt);
  return r;
}

TEST(TarnicStandIn, ScoresFollowTheSelectedTable) {
  EXPECT_EQ(TarnicV2_Init(), 1);
  // First bytes run from 0 to 9 in a and from 4 to 13 in b, so 4 to 9 are shared.
  const auto a = Record(10, 0), b = Record(10, 4);  // six minutiae in common
  // Both start at -1, so the zeros expected after the refused table must have been written by the
  // call.
  int calibrated = -1, raw = -1;
  EXPECT_EQ(TarnicV2_SetScoreTransformTable(5), 0);
  EXPECT_EQ(TarnicV2_Match(a.data(), uint32_t(a.size()), b.data(), uint32_t(b.size()), &calibrated, &raw), 0);
  EXPECT_EQ(calibrated, 0);
  EXPECT_EQ(raw, 0);
  for (int table = 1; table <= 4; ++table) {
    EXPECT_EQ(TarnicV2_SetScoreTransformTable(table), 1);
    EXPECT_EQ(TarnicV2_Match(a.data(), uint32_t(a.size()), b.data(), uint32_t(b.size()), &calibrated, &raw), 1);
    EXPECT_EQ(raw, 6);
    // Six shared minutiae give 60 with table 1 and 240 with table 4.
    EXPECT_EQ(calibrated, 6 * 10 * table);
  }
  // A record shorter than it states, or not a record.
  EXPECT_EQ(TarnicV2_Match(a.data(), uint32_t(a.size() - 1), b.data(), uint32_t(b.size()), &calibrated, &raw), 0);
  EXPECT_EQ(calibrated, 0);
  EXPECT_EQ(raw, 0);
  auto bad = a;
  bad[0] = 'X';
  EXPECT_EQ(TarnicV2_Match(bad.data(), uint32_t(bad.size()), b.data(), uint32_t(b.size()), &calibrated, &raw), 0);
  EXPECT_EQ(TarnicV2_Match(nullptr, 0, b.data(), uint32_t(b.size()), &calibrated, &raw), 0);
  TarnicV2_SetExtractorOptions(0x55);
  EXPECT_EQ(TarnicV2StandInExtractorOptions(), 0x55u);
  EXPECT_EQ(TarnicV2_Close(), 1);
}

}  // namespace
