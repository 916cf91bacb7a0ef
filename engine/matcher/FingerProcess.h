// Settings of the minutiae extractor: one record per extraction, created by the template
// builder, adjusted by the adaptation step and owned by the Fingerprint once handed over.
// Fields keep the builder's declaration order, the unread ones included, so the record
// reads the same way in every caller.
#pragma once

#include <cstdint>

// The 8-neighbourhood east, north-east, north, ... south-east, then east and north-east
// again (y grows downwards), so eight entries can be read from any start 0 to 2.
extern const int32_t Constants_DX_1[10];
extern const int32_t Constants_DY_1[10];
// Rows of the 5 x 5 period smoothing kernel.
extern const int32_t Constants_lp1[5];
extern const int32_t Constants_lp2[5];
extern const int32_t Constants_lp3[5];

class FingerProcess {
 public:
  FingerProcess();
  ~FingerProcess();
  FingerProcess(const FingerProcess&) = delete;
  FingerProcess& operator=(const FingerProcess&) = delete;

  // The adaptation's settings for option flag 0x4, then those of 0x2 (when both are given,
  // 0x2 wins where they overlap).
  void applyOptionFlags(int flags);
  // Caller block grid of an image: (width - 1) / 12 + 1 by (height - 1) / 12 + 1.
  static void getBlockDimensions(int width, int height, int* bx, int* by);

  uint8_t unreadFlag0 = 0;
  uint8_t fftPrefilter = 1;
  uint8_t unreadFlag1 = 0;
  uint8_t coresAndDeltas = 1;
  uint8_t classify = 0;
  uint8_t placementMode = 0;
  int32_t fingerClass = 0;
  int32_t placementScore = 0;
  uint8_t secondPass = 1;
  uint8_t doubleSkeleton = 1;
  uint8_t unreadFlag2 = 0;
  uint8_t localNormalization = 1;
  uint8_t openingPrefilter = 0;
  uint8_t removeShortRuns = 0;
  uint8_t unreadFlag3 = 0;
  uint8_t shiftImage = 1;
  uint8_t keepNormalizedImage = 1;
  int32_t unreadValue0 = 16;
  int32_t savedImageMix = 7;
  int32_t backgroundOffset = 0;
  uint8_t unreadFlag4 = 0;
  int32_t noiseRegionThreshold = 131;
  uint8_t simpleBackground = 0;
  int32_t darkThreshold = 0;
  int32_t rangeThreshold = 0;
  uint8_t rowSubsampling = 0;
  uint8_t neighborImagePath = 0;
  uint8_t checkerboardPeriod = 0;
  uint8_t unreadFlag5 = 0;
  uint8_t keepShortEndings = 0;
  uint8_t sortMinutiae = 1;
  int32_t mixWeight = 80;
  int32_t gaborOffset = 88;
  int32_t gaborShift1 = 6;
  int32_t gaborShift2 = 7;
  int32_t fftMix = 151;
  uint8_t* cellMask = nullptr;          // owned, delete[]
  uint16_t* presetMinutiae = nullptr;   // owned, delete[]
  int32_t presetMinutiaeCount = 0;
  int64_t unreadValue1 = 0;
  int32_t scale256 = 256;
  uint8_t* outFilteredImage = nullptr;  // caller buffers, not owned
  uint8_t* outBinaryImage = nullptr;
  uint8_t* outSkeletonImage = nullptr;
  int32_t outBlocksX = 0;
  int32_t outBlocksY = 0;
  uint8_t* outOrientationMap = nullptr;
  uint8_t* outForegroundMap = nullptr;
  void* unreadPointer = nullptr;
  int32_t normMean = 128;
  int32_t normVariance = 5500;
  int32_t profileLength = 32;
  int32_t unreadValue2 = 4000;
  int32_t unreadValue3 = 2000;
  int32_t periodWindow = 5;
  const int32_t* periodKernelRows[5];
  const int32_t* neighborDX = Constants_DX_1;
  const int32_t* neighborDY = Constants_DY_1;
  int32_t ridgeFollowLength = 32;
  int32_t finalBranchLength = 35;
  int32_t shortEndingLength = 10;
  int32_t maxMinutiae = 255;
  int32_t minRidgePoints = 20;
  int32_t minRunLength = 10;
};

// The extractor's progress: 0 new, 1 quality analysed, 2 analysed; and whether the
// working arrays exist.
class FingerStatus {
 public:
  FingerStatus(int status, int quality, int memory)
      : status(status), quality(quality), memoryInitialized(memory) {}
  void setStatus(int s) { status = s; }
  int getStatus() const { return status; }
  int getQuality() const { return quality; }
  void setQuality(int q) { quality = q; }
  bool isMemoryInitialized() const { return memoryInitialized != 0; }
  void setMemoryInitialized(int m) { memoryInitialized = m; }

 private:
  int32_t status;
  int32_t quality;
  int32_t memoryInitialized;
};
