// Bayer mosaic to 8-bit grey at another resolution in one pass: each output pixel mixes
// red, green and blue by the BT.601 luma weights, each colour bilinearly interpolated on
// its own lattice of the mosaic (blue at even row and column, red at odd row and column,
// green where row + column is odd). Positions are Q14, interpolation weights Q15 over two
// pixels, every intermediate 16 bits.
//
// Both forms refuse (false, destination untouched) unless the source holds pixels and is
// strictly larger than the grid but less than four times it on each axis, and the
// destination can hold the image (sources of 2^18 rows or columns, beyond the 32-bit Q14
// positions, are refused too). The first and last grid row and column are never
// computed (they stay 0), which keeps every sample inside the source.
#pragma once

#include "engine/imgmath/QFXMatrix.h"

class QFXColorOperationINT16 {
 public:
  // Upright: an outRows x outCols image centred in dst.
  template <class T>
  static bool ColorBalanceAndRescale(QFXMatrix<T>* src, unsigned outCols, unsigned outRows, QFXMatrix<T>* dst);
  // Transposed: the grid is gridRows along the source rows and gridCols along its columns;
  // the image written (gridCols rows by gridRows columns) is centred in dst, an odd margin
  // leaving its extra row or column after the image, and the rest of dst is 0.
  template <class T>
  static bool ColorBalanceRescaleRotateAndFlip(QFXMatrix<T>* src, unsigned gridRows, unsigned gridCols,
                                               QFXMatrix<T>* dst);

  // Per-task bodies of the distortion correction (QFXCDCorrectionAPI.cpp): output columns
  // [first, end) from the column-major maps; the matrices wrap the caller's buffers.
  template <class T>
  static bool ColorAndDistortionCorrection_par(int first, int end, QFXMatrix<T>* in, QFXMatrix<T>* outA,
                                               QFXMatrix<T>* outB, int* mapX, int* mapY);
  template <class T>
  static bool ApplyBarrelCorrection_par(int first, int end, QFXMatrix<T>* out, QFXMatrix<T>* in, int* mapX,
                                        int* mapY);
};
