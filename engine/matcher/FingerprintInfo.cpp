/*
 * Copies the seven constructor arguments into the fields without a range check, so none of the
 * defaults declared in the class, such as the 197 resolutions, remain.
 */
#include "engine/matcher/FingerprintInfo.h"

FingerprintInfo::FingerprintInfo(int32_t compliance, int32_t equipmentId, int32_t xRes,
                                 int32_t yRes, uint8_t position, uint8_t impression,
                                 int32_t quality)
    : captureEquipmentCompliance(compliance),
      captureEquipmentId(equipmentId),
      xResolution(xRes),
      yResolution(yRes),
      fingerPosition(position),
      impressionType(impression),
      imageQuality(quality) {}
