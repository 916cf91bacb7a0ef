// Capture information of a template's view: the capture device's compliance and id, the
// resolution in pixels per centimetre, the finger position, impression type and quality.
// A Minutiae template owns an array of them.
#pragma once

#include <cstdint>

class FingerprintInfo {
 public:
  FingerprintInfo() = default;
  FingerprintInfo(int32_t compliance, int32_t equipmentId, int32_t xResolution,
                  int32_t yResolution, uint8_t fingerPosition, uint8_t impressionType,
                  int32_t imageQuality);

  void setCaptureEquipmentCompliance(int32_t v) { captureEquipmentCompliance = v; }
  int32_t getCaptureEquipmentCompliance() const { return captureEquipmentCompliance; }
  void setCaptureEquipmentID(int32_t v) { captureEquipmentId = v; }
  int32_t getCaptureEquipmentID() const { return captureEquipmentId; }
  void setXResolution(int32_t v) { xResolution = v; }
  int32_t getXResolution() const { return xResolution; }
  void setYResolution(int32_t v) { yResolution = v; }
  int32_t getYResolution() const { return yResolution; }
  void setFingerPosition(uint8_t v) { fingerPosition = v; }
  uint8_t getFingerPosition() const { return fingerPosition; }
  void setImpressionType(uint8_t v) { impressionType = v; }
  uint8_t getImpressionType() const { return impressionType; }
  void setImageQuality(int32_t v) { imageQuality = v; }
  int32_t getImageQuality() const { return imageQuality; }

 private:
  int32_t captureEquipmentCompliance = 0;
  int32_t captureEquipmentId = 0;
  int32_t xResolution = 197;
  int32_t yResolution = 197;
  uint8_t fingerPosition = 0;
  uint8_t impressionType = 0;
  int32_t imageQuality = 0;
};
