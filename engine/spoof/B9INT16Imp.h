// The B9 composite interface of the Quenby-line processing glue: generation 10 on one
// capture, optionally the block quality map and the spoof score, the 8-bit image written
// into the caller's buffer. The glue's pattern per capture: GetInterface,
// IB9SetProcess(2), IB9Process, Destroy. Results of IB9Process: 0, 1 (allocation),
// 3 (bad input, or the quality map's 3), 4 (any other failure); the score is -1 on every
// path that computed none.
#pragma once

#include <cstdint>

#include "engine/formation/B9Records.h"
#include "engine/formation/CompositeRecords.h"
#include "engine/imgmath/QFXMatrix.h"
#include "engine/imgmath/QFXQuad.h"
#include "engine/runtime/QNMemoryBase.h"

enum ProcessType { ProcessType_None = 0, ProcessType_1 = 1, ProcessType_B9 = 2 };

class IB9INT16 {
 public:
  virtual unsigned int IB9GetVersion(int* major, int* minor) = 0;
  virtual unsigned int IB9SetProcess(ProcessType type) = 0;
  virtual unsigned int IB9Process(ProcStruct* p, SpoofOut* spoofOut) = 0;
  virtual unsigned int IB9ProcessInternal(ProcStruct* p, SpoofOut* spoofOut) = 0;
  virtual unsigned int IB9DeleteSpoofOut(SpoofOut* spoofOut) = 0;
  virtual ~IB9INT16() = default;
  virtual unsigned int IB9InitMem(void* buffer, unsigned long size) = 0;

  // The one instance, created on first use.
  static IB9INT16* GetInterface();
  // Deletes the instance if there is one; 1.
  static unsigned int Destroy();
  // Pool 0 over the buffer; 1. A size beyond 2^31 - 1 leaves the pool untouched.
  static unsigned int InitMem(void* buffer, unsigned long size);
  static unsigned int QueryMem(void* text, int size);
  static unsigned int GetCurrentMemory();
};

class B9INT16Imp : public IB9INT16, public QN::MemoryBase_1 {
 public:
  unsigned int IB9GetVersion(int* major, int* minor) override;
  unsigned int IB9SetProcess(ProcessType type) override;
  unsigned int IB9Process(ProcStruct* p, SpoofOut* spoofOut) override;
  unsigned int IB9ProcessInternal(ProcStruct* p, SpoofOut* spoofOut) override;
  unsigned int IB9DeleteSpoofOut(SpoofOut* spoofOut) override;
  ~B9INT16Imp() override = default;
  unsigned int IB9InitMem(void* buffer, unsigned long size) override;

  // Fills out with the first source value as a byte, then copies the inWidth x inHeight
  // source to (column, row); only what falls inside outWidth x outHeight is written, and
  // an empty source writes nothing. 1.
  static unsigned int PadImage(unsigned char* out, const float* in, int outWidth, int outHeight, int inWidth,
                               int inHeight, int column, int row);
  static unsigned int PadImage(unsigned char* out, const short* in, int outWidth, int outHeight, int inWidth,
                               int inHeight, int column, int row);
  static unsigned int PadImage(unsigned char* out, const unsigned char* in, int outWidth, int outHeight,
                               int inWidth, int inHeight, int column, int row);
};

// Composite, quality map and spoof score of one run into details (the caller's record).
unsigned int B9Core(ProcStruct* p, Details_V1INT16* details, SpoofOut* spoofOut);

// Mahalanobis distance of the 48 features at even float positions; -1 for a zero variance.
float CalculateMahal(unsigned char* features);

namespace b9seam {
using SpoofDetailsFn = uint32_t (*)(QFXQuad<short>** levelBands, QFXMatrix<unsigned char>* mask, int& score);
namespace testing {
// Test-only: the spoof-details call B9Core makes; null restores the owner's.
void SetSpoofDetails(SpoofDetailsFn fn);
}  // namespace testing
}  // namespace b9seam
