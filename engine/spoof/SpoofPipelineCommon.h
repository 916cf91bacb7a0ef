// Steps the two spoof pipelines share. Internal.
#pragma once

#include <cstdint>

#include "engine/imgmath/QFXCube.h"
#include "engine/imgmath/QFXMatrix.h"

namespace spoofpipe {

// Fills the W x H frame with the low byte of src[0], then copies the rows x cols block so
// that its first sample lands at column x, row y, keeping the low 8 bits (float samples
// truncated toward zero first). Only what falls inside the frame is written, negative
// offsets included; without a source sample nothing is written. 1.
int PadImage(unsigned char* dst, const short* src, int W, int H, int cols, int rows, int x, int y);
int PadImage(unsigned char* dst, const float* src, int W, int H, int cols, int rows, int x, int y);
int PadImage(unsigned char* dst, const unsigned char* src, int W, int H, int cols, int rows, int x, int y);

uint32_t CountNonZero(const unsigned char* p, uint64_t n);

// Zeroes rows 0, 1, R - 2, R - 1 and columns 0, 1, C - 2, C - 1.
void ClearBorder(QFXMatrix<unsigned char>* m);
// Masks every plane, then sets each sample v to m x max(v, 32), m the mask byte (wrapping
// in 16 bits). False when a plane does not match the mask.
bool MaskLevelImages(QFXCube<short>* images, QFXMatrix<unsigned char>* mask);

// Maps a stage code onto a pipeline result: 0 to 3 as they are, anything else 4.
inline uint32_t MapCode(uint32_t r) { return r <= 3 ? r : 4; }

}  // namespace spoofpipe
