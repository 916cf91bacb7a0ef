/*
 * Hands out default parameter records by value, built from constants. The security records all
 * pass through one builder, which takes a family's threshold table and a level, so families differ
 * only in word 8. GetSecurityParameters picks the table by sensor. No state is kept, so calls may
 * come in any order.
 */
#include "engine/identification/lib1ToN/IDDefaultParams.h"

namespace {

constexpr uint32_t kLevels = 5;
// Word 8, the match-score threshold, by level.
constexpr uint32_t kLegacyThreshold[kLevels] = {15000, 25000, 29000, 32500, 33000};
constexpr uint32_t kRQXXThreshold[kLevels] = {21676, 22833, 25331, 26368, 29259};
constexpr uint32_t kK7XThreshold[kLevels] = {24146, 25218, 27167, 27584, 28141};

IDSecurityParameters Build(const uint32_t (&threshold)[kLevels], uint32_t level) {
  // Must come before the level is used as an index or compared with the top level.
  if (level >= kLevels) level = 2;
  const bool top = level == 4;
  IDSecurityParameters p{};
  p.nWords[0] = 45;
  p.nWords[1] = top ? 2 : 1;
  p.nWords[2] = 8000;
  p.nWords[3] = 180;
  p.nWords[4] = top ? 20 : 10;
  p.nWords[5] = 0;
  p.nWords[6] = 1;
  p.nWords[7] = 2;
  p.nWords[8] = threshold[level];
  p.bFinalCoarseStage = 1;
  return p;
}

}  // namespace

IDParameters IDDefaultParams::GetIDParameters() { return IDParameters{{3, 24, 0, 0, 0}}; }

IDConfigParameters IDDefaultParams::GetIDConfigParameters() { return IDConfigParameters{{1000, 0, 0, 0}}; }

IDSecurityParameters IDDefaultParams::GetLegacySecurityParameters(uint32_t level) { return Build(kLegacyThreshold, level); }
IDSecurityParameters IDDefaultParams::GetRQXXSecurityParameters(uint32_t level) { return Build(kRQXXThreshold, level); }
IDSecurityParameters IDDefaultParams::GetK7XSecurityParameters(uint32_t level) { return Build(kK7XThreshold, level); }

IDSecurityParameters IDDefaultParams::GetSecurityParameters(_K600_SENSOR_TYPE sensor, bool byFamily, uint32_t level) {
  // The sensor is not looked at in this case.
  if (!byFamily) return GetLegacySecurityParameters(level);
  switch (IDSensorFamilyOf(sensor)) {
    case IDSensorFamily::RQXX:
      return GetRQXXSecurityParameters(level);
    case IDSensorFamily::K7X:
      return GetK7XSecurityParameters(level);
    // Sensors of any other family fall back to the legacy thresholds.
    default:
      return GetLegacySecurityParameters(level);
  }
}
