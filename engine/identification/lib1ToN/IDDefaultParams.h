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
};
