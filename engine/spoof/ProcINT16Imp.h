// The Tellis spoof pipeline: for one capture the composite image (generation 9), optionally
// the quality map, the 887 spoof features and the spoof score.
//
// Feature vector: 0-179 normalised-RGB statistics, 180-183 exposures, 184 raw mask pixels,
// 185-189 raw partial-mask pixels, 190-198 RGB calibration features, 199-201 calibration
// values, 202-381 YCbCr statistics, 382-403 the 22 values of 180-201 again with the YCbCr
// calibration features at 392-400, 404-886 the wavelet features.
//
// Results: 0 (also with spoof processing off); 1, 2 or 3 from the failing stage; 3 for
// missing input or a plane count outside 1 to 11; 4 for any other stage code. score stays
// -1 on every failure and the composite frame is written only when the composite succeeded.
#pragma once

#include <cstdint>

#include "engine/formation/CompositeRecords.h"
#include "engine/runtime/QNMemoryBase.h"
#include "engine/spoof/QFXESpoofPredictINT16.h"

struct ProcData {
  int32_t width = 0;  // raw planes and raw masks
  int32_t height = 0;
  int32_t planeCount = 0;  // planes of imageStack, 1 to 11; lowered when one is excluded
  int32_t levelCount = 0;
  int32_t nativeDpi = 0;
  unsigned char* rawPlanes = nullptr;  // four raw Bayer planes of width x height
  unsigned char* rawMask = nullptr;
  int32_t procWidth = 0;
  int32_t procHeight = 0;
  unsigned char* imageStack = nullptr;  // planeCount planes of procWidth x procHeight
  unsigned char* procMask = nullptr;
  unsigned char* compositeImage = nullptr;  // procWidth x procHeight
  int32_t excludedPlane = -1;
  int32_t secondPlaneIndex = -1;
  int32_t maskLevelImages = 0;
  int32_t reserved0 = 0;
  int32_t procWidthAgain = 0;
  int32_t procHeightAgain = 0;
  int32_t reserved1 = 2;
  uint8_t reservedByte = 0;
  bool spoofEnabled = false;
  bool colourCalPresent = false;
  unsigned char* colourCal = nullptr;
  int32_t colourCalLength = 12;
  int32_t calibrationValues[4] = {};
  int32_t exposures[4] = {};
  const unsigned char* spoofModelFile = nullptr;  // read by the glue, not here
  bool qualityMapEnabled = false;
  unsigned char* qualityMap = nullptr;
};

class IProcINT16 {
 public:
  static constexpr uint32_t kFeatures = 887;

  static IProcINT16* GetInterface();
  static int Destroy();
  static int InitMem(void* buffer, uint32_t size);
  static int QueryMem(unsigned char* buffer, uint32_t length);
  static uint32_t GetCurrentMemory();

  virtual int GetVersion(int* first, int* second) = 0;
  virtual uint32_t Process(ProcData* data, eSpoofData* spoof) = 0;
  virtual ~IProcINT16() = default;
};

class ProcINT16Imp : public IProcINT16, public QN::MemoryBase_1 {
 public:
  using QN::MemoryBase_1::operator new;
  using QN::MemoryBase_1::operator delete;

  int GetVersion(int* first, int* second) override;
  uint32_t Process(ProcData* data, eSpoofData* spoof) override;
  ~ProcINT16Imp() override = default;
  // Memory manager 0's Init, returning 0.
  virtual int InitMem(void* buffer, uint32_t size);

  uint32_t ProcessB9(ProcData* data, Details_V1INT16* details);
  uint32_t GetSpoofFeatures(ProcData* data, unsigned char* rawPartial, unsigned char* procPartial,
                            Details_V1INT16* details, eSpoofData* spoof);
  uint32_t Predict(eSpoofData* spoof);
  static int PadImage(unsigned char* dst, const short* src, int W, int H, int cols, int rows, int x, int y);
  static int PadImage(unsigned char* dst, const float* src, int W, int H, int cols, int rows, int x, int y);
  static int PadImage(unsigned char* dst, const unsigned char* src, int W, int H, int cols, int rows, int x, int y);

 private:
  static ProcINT16Imp* s_instance;
  friend class IProcINT16;
};
