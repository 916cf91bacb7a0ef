// Operations on byte masks shared by the finger-mask generators and the cropper: the two
// region filters (keep large 4-connected regions of 1, fill their holes), the plus-shaped
// erosion, the centroid of a mask as a crop origin, cropping a plane stack, and two
// resampling entry points. A mask is one byte per pixel, row-major, 1 finger and 0
// background; only bytes equal to 1 count as foreground.
#pragma once

#include "engine/imgmath/QFXMatrix.h"
#include "engine/runtime/QuintorExport.h"

extern "C" {

// Keeps the regions of more than (int)(2 / factor x 100) working pixels, working at
// rows / factor x cols / factor, fills their holes and enlarges the result into out
// (rows x cols). in may be null (all background) or equal to out; out may be null (only
// the count). Returns the set pixels written, also stored in *area; 0 with out untouched
// for a factor of 0, a working size of 0 or a failed allocation.
QUINTOR_API unsigned int QFXFilterMask(unsigned char* in, unsigned char* out, unsigned int cols, unsigned int rows,
                                       unsigned int factor, unsigned int* area);
// The same after a plus-shaped erosion of the working mask.
QUINTOR_API unsigned int QFXFilterMask2(unsigned char* in, unsigned char* out, unsigned int cols, unsigned int rows,
                                        unsigned int factor, unsigned int* area);
// Marks the centroid of the mask's non-zero pixels in the mask and gives the crop origin
// centroid - (cropW / 2, cropH / 2 + yOffset), each at least 1. Returns 1.
QUINTOR_API int QFXFindCentroid(unsigned char* mask, unsigned int cols, unsigned int rows, unsigned int cropW,
                                unsigned int cropH, unsigned int yOffset, unsigned int* x0, unsigned int* y0);
// Copies the cropW x cropH window at (x0, y0) of every plane and clears a 2-pixel frame in
// each copy. 0; 1 with nothing written when the window leaves the source, cropH < 3,
// cropW < 2 or a buffer is null.
QUINTOR_API int QFXCropImageStack(unsigned char* src, unsigned char* dst, unsigned int srcCols, unsigned int srcRows,
                                  unsigned int planes, unsigned int x0, unsigned int y0, unsigned int cropW,
                                  unsigned int cropH);
// Nearest-neighbour resize of a byte plane (a null buffer is a dropped zeroed temporary).
QUINTOR_API bool QFXRescale(unsigned char* src, unsigned int srcCols, unsigned int srcRows, unsigned char* dst,
                            unsigned int dstCols, unsigned int dstRows);
// A window resampled to 500 ppi and transposed (nearest neighbour, 16.16 steps). 0; 1 with
// nothing written for ppi <= 0, a scaled size of 0, a null buffer or a sampled window
// outside the source.
QUINTOR_API int QFXRescaleBil(unsigned char* src, unsigned int srcCols, unsigned int srcRows, unsigned char* dst,
                              int dstRows, int dstCols, int x0, int y0, int ppi);

}  // extern "C"

// dst = the plus-shaped erosion of src over flat runs (neighbours across an edge are the
// neighbouring pixels of the row-major and column-major runs); first and last pixel 0.
// dst must have src's size. Returns 0.
int ErodeMask(QFXMatrix<unsigned char>* src, QFXMatrix<unsigned char>* dst);
