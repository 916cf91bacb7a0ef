// The default parameter records of the identification database: the ID and configuration
// defaults, and the security defaults by security level and sensor family.
#pragma once

#include <cstdint>

#include "engine/identification/lib1ToN/IDTypes.h"
#include "engine/runtime/sensor_lines.h"

class IDDefaultParams {
 public:
  IDDefaultParams() = default;
  ~IDDefaultParams() = default;

  static IDParameters GetIDParameters();
  static IDConfigParameters GetIDConfigParameters();
  // With byFamily false always the legacy set; else the set of the sensor's family. A level
  // above 4 gets the level-2 set.
  static IDSecurityParameters GetSecurityParameters(_K600_SENSOR_TYPE sensor, bool byFamily, uint32_t level);
  static IDSecurityParameters GetLegacySecurityParameters(uint32_t level);
  static IDSecurityParameters GetRQXXSecurityParameters(uint32_t level);
  static IDSecurityParameters GetK7XSecurityParameters(uint32_t level);

  // The least score with which an identification or a verification names a user, whatever
  // word 8 says: the lowest levels' thresholds lie below scores that strangers reach, and the
  // door must not open for a stranger at any level. Raising one costs genuine acceptances.
  // Own back end, the coarse matcher's scores: the first gate only (strangers of other
  // sensors score above 41,000 on it); this is level 3's value.
  static constexpr int64_t kOwnLeastMatchScore = 32500;
  // The calibrated 1:1 scores (TarnicV2_Match) that decide on both back ends. Impostor
  // sample: every impostor pair of fvc2002_db1_b (5,760; highest 21,987) and every pair of
  // 448 generated fingers (100,128; highest 23,005), the probe against each back end's stored
  // form, under the R7X family, which rates impostor-range scores highest. Held-out prints of
  // other sensors reached 23,206. The impostor tail falls a decade per some 2,400, so 26,000
  // stands for a false-match rate of about 1e-6 a comparison (0 of 105,888 above it); margin
  // 2,995 over the sample's highest, 2,794 over the held-out prints'.
  // Own back end: the candidate record's stored (cut) instances against the probe confirm what
  // the coarse score found.
  static constexpr int64_t kOwnLeastCalibratedScore = 26000;
  // Matcher back end: its stored user records converted back to ANSI-378 against the probe.
  static constexpr int64_t kMatcherLeastMatchScore = 26000;

  // The score a decision must exceed: word 8, never below the back end's least match score.
  // Wide, so that a word 8 above 2^31 is a high bar, not a negative one.
  static int64_t OwnMatchThreshold(const IDSecurityParameters& s) {
    return s.nWords[8] > kOwnLeastMatchScore ? int64_t(s.nWords[8]) : kOwnLeastMatchScore;
  }
  static int64_t MatcherMatchThreshold(const IDSecurityParameters& s) {
    return s.nWords[8] > kMatcherLeastMatchScore ? int64_t(s.nWords[8]) : kMatcherLeastMatchScore;
  }
};
