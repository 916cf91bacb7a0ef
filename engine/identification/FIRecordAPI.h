// Finger image records (ANSI INCITS 381 / ISO/IEC 19794-4) built from one image.
#pragma once

#include <cstdint>

#include "engine/runtime/HostEnums.h"  // _K600_FINGER_PALM_POSITION
#include "engine/runtime/QuintorExport.h"

enum _K600_FIR_RECORD_TYPE : uint32_t { FIR_ISO = 0, FIR_ANSI = 1 };

class QUINTOR_API FIRecordAPI {
 public:
  // 0 with a malloc'd record in *out; 2 for a null image or a zero (or above 16-bit) size,
  // 8 for a depth other than 8 or an unknown standard, 6 when packing fails (*out null).
  static int GetFIRecord(const unsigned char* image, uint32_t width, uint32_t height,
                         uint32_t bitsPerPixel, _K600_FIR_RECORD_TYPE type,
                         _K600_FINGER_PALM_POSITION position, uint32_t impression,
                         unsigned char** out, uint32_t& size);
};
