// Placeholder of the mask processor (the cropper's mask interface) until it is built: the
// partial masks and their scaling fail with -1 and write nothing, so the Tellis spoof
// pipeline stops instead of scoring empty partial masks.
#pragma once

#include "engine/core/QNMemoryBase.h"

class IMaskProcINT16 {
 public:
  static IMaskProcINT16* GetInterface();
  static void Destroy();
  virtual ~IMaskProcINT16() = default;
  virtual int ScaleImageStack(unsigned char* in, unsigned char* out, int planes) = 0;
  virtual int MakePartialMasks(unsigned char* mask, unsigned char* out, int p) = 0;
};

class CropperImageINT16 : public IMaskProcINT16, public QN::MemoryBase_1 {
 public:
  using QN::MemoryBase_1::operator new;
  using QN::MemoryBase_1::operator delete;
  int ScaleImageStack(unsigned char* in, unsigned char* out, int planes) override;
  int MakePartialMasks(unsigned char* mask, unsigned char* out, int p) override;
};
