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
  // Own back end, the coarse matcher's scores: on the 80 prints of fvc2002_db1_b strangers
  // score up to 30,065 (level 0's 15,000 let 59 of 80 be identified); this is level 3's value.
  static constexpr int64_t kOwnLeastMatchScore = 32500;
  // Matcher back end, the matcher's calibrated 1:1 scores: strangers score up to 21,987 on the
  // same prints; this is the lowest threshold of the K7X family.
  static constexpr int64_t kMatcherLeastMatchScore = 24146;

  // The score a decision must exceed: word 8, never below the back end's least match score.
  // Wide, so that a word 8 above 2^31 is a high bar, not a negative one.
  static int64_t OwnMatchThreshold(const IDSecurityParameters& s) {
    return s.nWords[8] > kOwnLeastMatchScore ? int64_t(s.nWords[8]) : kOwnLeastMatchScore;
  }
  static int64_t MatcherMatchThreshold(const IDSecurityParameters& s) {
    return s.nWords[8] > kMatcherLeastMatchScore ? int64_t(s.nWords[8]) : kMatcherLeastMatchScore;
  }
};
