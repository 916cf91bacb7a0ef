/*
 * Sorts sensor type numbers into families, with unlisted ones as Legacy, and fills a result with
 * its empty values.
 */
#include "engine/identification/lib1ToN/IDTypes.h"

#include <cstring>

IDSensorFamily IDSensorFamilyOf(_K600_SENSOR_TYPE sensor) {
  switch (static_cast<uint32_t>(sensor)) {
    case 3:
    case 8:
    case 10:
      return IDSensorFamily::RQXX;
    case 4:
    case 5:
      return IDSensorFamily::K7X;
    default:
      return IDSensorFamily::Legacy;
  }
}

void IDEmptyCandidate(IDMatchCandidate& c) {
  // Zeroing first terminates "-1" and clears any longer id.
  std::memset(c.szUserID, 0, sizeof c.szUserID);
  c.szUserID[0] = '-';
  c.szUserID[1] = '1';
  c.nFinger = -1;
  c.nScore = -1;
}
