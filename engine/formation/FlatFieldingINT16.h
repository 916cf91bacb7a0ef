// Flat-field calibration of the Tellis sensor and the Q12 scale images built from it.
//
// The calibration block (little-endian, read in place, never modified) describes the
// brightness of each illumination plane at each 2x2 Bayer position as a thin-plate spline
// of 41 centres plus an affine term, in cell coordinates (one cell = one 2x2 block):
//   0   u32 column origin x0 (low 16 bits used)    4   u32 row origin y0 (low 16 bits used)
//   8   u32 kept, unused                           12  u32 kept, unused
//   16  i16[41] centre columns X                   98  i16[41] centre rows Y
//   180 + c * 2 * (44n + 3): colour array c = n sets of 44 i16 (41 weights, a0, a1, a2)
//       followed by the colour's three shifts (q_w, q_c, q_l).
// Size: 352n + 204 bytes (1260 for the Tellis line's three sets).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/imgmath/QFXCube.h"

class FlatFieldCoefficientsINT16 {
 public:
  // Position in the 2x2 Bayer cell of the raw plane.
  enum BayerColor { EvenRowEvenCol = 0, EvenRowOddCol = 1, OddRowEvenCol = 2, OddRowOddCol = 3 };
  static constexpr int NUMBER_OF_COEFFICIENTS = 44;
  static constexpr int CENTRES = 41;

  FlatFieldCoefficientsINT16() = default;
  ~FlatFieldCoefficientsINT16() { deleteMemory(); }
  FlatFieldCoefficientsINT16(const FlatFieldCoefficientsINT16&) = delete;
  FlatFieldCoefficientsINT16& operator=(const FlatFieldCoefficientsINT16&) = delete;

  static int GetNumberOfCoefficients() { return NUMBER_OF_COEFFICIENTS; }
  static int GetDataSize(int sets) { return 352 * sets + 204; }

  // Lays the view over data: the set count follows from size, nothing is checked (see
  // Check for a caller that wants the block tested first). The block must outlive the view.
  void initialize(char* data, int size);
  // True when data is present, holds at least GetDataSize(sets) of its `size` bytes and
  // every shift derived from its colours' shift values lies in 0..31.
  static bool Check(const char* data, uint64_t size, int sets);

  uint32_t getNumberOfSets() const { return m_nSets; }
  uint32_t getHeaderWord(int k) const { return (k >= 0 && k < 4) ? m_header[k] : 0; }
  const int16_t* getFlatFieldCoefQshift(BayerColor c) const;
  const int16_t* getFlatFieldCoefficients(BayerColor c, int set) const;
  int16_t* getFlatFieldCoefficients(BayerColor c, int set);
  const int16_t* getXCoordinates() const { return m_pX; }
  const int16_t* getYCoordinates() const { return m_pY; }

  // Values of the block, read field by field (the block need not be aligned).
  static int16_t ReadI16(const int16_t* p, int index);

 private:
  void deleteMemory() {}  // the view owns nothing

  uint32_t m_nSets = 0;
  uint32_t m_header[4] = {0, 0, 0, 0};
  int16_t* m_pX = nullptr;
  int16_t* m_pY = nullptr;
  int16_t* m_pColor[4] = {nullptr, nullptr, nullptr, nullptr};
};

class FlatFieldingINT16 {
 public:
  // Evaluates every plane's surfaces (plane p from set p + 1, at most three planes) in Q6
  // and turns them into Q12 gains in place: gain = 4096 * max F / F, saturated at 65535.
  // False, nothing written, without planes or when a derived shift leaves 0..31.
  static bool MakeScaleImages(QFXCube<short>* images, const FlatFieldCoefficientsINT16& coefficients);
  // Steps up to the Q6 surfaces: every plane's qshift set to 12, the surfaces stored, and
  // top[p][c] = the largest F of plane p and colour c in Q18.
  static bool EvaluateSurfaces(QFXCube<short>* images, const FlatFieldCoefficientsINT16& coefficients,
                               uint32_t top[3][4]);
};
