// QFXB10INT16: composite generation 10. Generation 9's run with a gain curve on the
// orientation shares in place of its orientation weights, unmasked level 3, zero-filled
// decomposition buffers and no timing entries. One instance serves one run.
// Process returns 0, 1 (an allocation of stage 1) or 4 (any later stage, or a refused
// configuration or parameter set).
#pragma once

#include <cstdint>

#include "engine/formation/QFXB9INT16.h"

class QFXB10INT16 : public QFXB9INT16 {
 public:
  // Curve settings: written by the constructor and ParseParameter, read by no stage.
  float curveLow = 0.2f;
  float curveMid = 0.45f;
  float curveHigh = 0.75f;
  float curvePeak = 2.0f;
  float curveTail = 0.075f;

  QFXB10INT16();

  unsigned Process(unsigned char* stack, Config_V1INT16* config, Details_V1INT16* details);
  // ParseParameter(parameters) then Process; window sizes larger than the level-3 plane
  // (box filters) or the frame (dilation, background box) are refused with 4.
  unsigned Process2(unsigned char* stack, Config_V1INT16* config, Details_V1INT16* details, int* parameters);
  // Copies 14 entries into the settings, unchecked; null does nothing.
  void ParseParameter(int* parameters);

  unsigned Init(Config_V1INT16* config, Details_V1INT16* details);
  unsigned CreateTargetLev(Details_V1INT16* details);
  unsigned GetWaveletFilterFactors(Details_V1INT16* details);
  unsigned GetPlaneWeights(Details_V1INT16* details);

  // The gain of a share ratio r, Q14.
  static short Gain(float r);
};
