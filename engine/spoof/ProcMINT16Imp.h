// The Quenby SA spoof pipeline: for one capture the composite image (generation 11) and,
// with spoof processing on, the five partial masks, the spoof features and the score.
//
// Feature vector (P frames, N = 45 P, M = 6 mask sizes, K calibration features, W = 651):
//   [0, N) YCgCb statistics, [N, N + M) mask sizes, [N + M, N + M + K) YCgCb calibration,
//   then calibrated YCgCr statistics, mask sizes and YCgCr calibration in the same shape,
//   and the W wavelet features from 2(N + M + K). 855 values with P = 2 and K = 6.
// featureCount is the room in `features` on entry and the number written on success.
//
// Results as the Tellis pipeline's; 4 also for a failed partial-mask rescale, a low-pass
// plane that is not exactly twice the sub-band size, a failed magnitude step or a vector
// longer than the room.
#pragma once

#include <cstdint>

#include "engine/formation/CompositeRecords.h"
#include "engine/runtime/QNMemoryBase.h"
#include "engine/spoof/QFXESpoofPredictINT16.h"

struct ProcDataM {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t planeCount = 0;  // raw Bayer frames, one per lighting state
  uint32_t levelCount = 0;
  unsigned char* rawPlanes = nullptr;
  unsigned char* rawMask = nullptr;
  uint32_t procWidth = 0;
  uint32_t procHeight = 0;
  uint32_t stackPlaneCount = 0;  // planes of imageStack
  unsigned char* imageStack = nullptr;
  unsigned char* procMask = nullptr;
  unsigned char* compositeImage = nullptr;
  bool spoofEnabled = false;
  bool glueFlag = false;  // set by the glue, read by nobody here
  const float* calibrationFactors = nullptr;  // gain x exposure per state, calibration
  const float* captureFactors = nullptr;      // gain x exposure per state, this capture
  const void* models = nullptr;               // not read here
};

struct MCalData {
  const unsigned char* whiteLevels = nullptr;
  uint32_t count = 0;
  uint32_t states = 0;
  const float* gains = nullptr;
};

class IProcMINT16 {
 public:
  static IProcMINT16* GetInterface();
  static int Destroy();
  static int InitMem(void* buffer, uint32_t size);
  static int QueryMem(unsigned char* buffer, uint32_t length);
  static uint32_t GetCurrentMemory();
  // The colour transform's calibration from the record's fields in order.
  static uint32_t Init(MCalData* cal);

  virtual int GetVersion(int* first, int* second) = 0;
  virtual uint32_t Process(ProcDataM* data, eSpoofData* spoof) = 0;
  virtual ~IProcMINT16() = default;
};

class ProcMINT16Imp : public IProcMINT16, public QN::MemoryBase_1 {
 public:
  using QN::MemoryBase_1::operator new;
  using QN::MemoryBase_1::operator delete;

  int GetVersion(int* first, int* second) override;
  uint32_t Process(ProcDataM* data, eSpoofData* spoof) override;
  ~ProcMINT16Imp() override = default;

  uint32_t ProcessM(ProcDataM* data, Details_V1INT16* details);
  uint32_t GetSpoofFeatures(ProcDataM* data, unsigned char* rawPartial, unsigned char* procPartial,
                            Details_V1INT16* details, eSpoofData* spoof);
  uint32_t Predict(eSpoofData* spoof);
  static int PadImage(unsigned char* dst, const short* src, int W, int H, int cols, int rows, int x, int y);

 private:
  static ProcMINT16Imp* s_instance;
  friend class IProcMINT16;
};
