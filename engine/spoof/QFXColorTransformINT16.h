// The colour calibration of the Quenby line and the transform of raw Bayer frames into
// half-size colour planes: R, G, B; Y, Cg, Cb (BT.601 with the Cg variant, Q20 normalised
// units); and Y, Cg, Cr through the white-level matrix of the frame's lighting state.
//
// The calibration is class-wide. Initialize and ReleaseMem must not run while a capture is
// converted; conversions of disjoint row ranges may run at once.
#pragma once

#include <cstdint>

#include "engine/imgmath/QFXCube.h"
#include "engine/imgmath/QFXMatrix.h"
#include "engine/imgmath/QFXQuad.h"

class QFXColorTransformINT16 {
 public:
  static uint32_t m_nCalFeats;       // 3 x calibrated states
  static float* m_pYCgCbCal;         // per state Y, Cg, Cb of the white level
  static float* m_pYCgCrCal;         // per state Y, Cg, Cr of the white level
  static int32_t* m_pRGB2NYCgCr;     // per state a row-major 3 x 3 Q20 matrix

  QFXColorTransformINT16() = default;
  ~QFXColorTransformINT16() = default;

  // whiteLevels: S triplets {10 x R, G, B}; gains: S values. 1, or 0 for a null pointer,
  // a zero count or S, a zero white level (its matrix column would be infinite), or a
  // failed allocation; a refused call keeps the calibration as it was.
  static uint32_t Initialize(const unsigned char* whiteLevels, uint32_t count, uint32_t states, const float* gains);
  static void ReleaseMem();

  // Rows [firstRow, endRow) of every frame's outputs. 0, or 3 for a missing container or
  // calibration, an odd frame size, a mask that is not half the frame, more frames than
  // calibrated states, outputs too small or a row range outside the half frame.
  uint32_t Bayer2ColorPlanesWithMask_par(int firstRow, int endRow, QFXCube<unsigned char>* frames,
                                         QFXMatrix<unsigned char>* halfMask, QFXQuad<unsigned short>* rgb,
                                         QFXQuad<int>* ycgcb, QFXQuad<int>* ycgcr);
};
