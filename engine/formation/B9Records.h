// The input and output records of the B9 composite entries. The caller allocates both
// zero-filled and owns them and every buffer they point at.
#pragma once

#include <cstdint>

struct ProcStruct {
  int32_t width = 0;         // columns of every plane, the mask and the image
  int32_t height = 0;        // rows
  int32_t planeCount = 0;    // 1 .. 11
  int32_t levelCount = 0;    // wavelet levels (3)
  unsigned char* stack = nullptr;  // planeCount planes of width x height bytes
  unsigned char* image = nullptr;  // output: width x height bytes
  unsigned char* mask = nullptr;   // width x height bytes, 1 = finger
  int32_t droppedPlane = -1;
  int32_t spareIndex = -1;
  int32_t unused[7] = {};
  uint8_t wantSpoofDetails = 0;
  uint8_t wantQualityMap = 0;
  unsigned char* qualityMap = nullptr;  // output: (width / 8) x (height / 8) bytes
};

struct SpoofOut {
  void* buffer0 = nullptr;
  int32_t score = -1;
  void* buffers[9] = {};
};
