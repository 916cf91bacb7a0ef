// Binarisation and thinning on packed bit arrays: pixel x of row y is bit x % 16 of word
// y * wordsX + x / 16. Set bits are ridge pixels (or valley pixels of a valley image).
// Pixels outside the image or in a row's padding count as clear in every window.
#pragma once

#include <cstdint>

struct BitPlaneGeometry {
  int width;
  int height;
  int wordsX;              // (width - 1) / 16 + 1
  const uint8_t* cellMap;  // one byte per 4 x 4 cell; 2 marks the outside zone
  int cellsX;
};

// Clears every pixel of the cells of class 2.
void applyBackgroundMaskBits(const BitPlaneGeometry& g, uint16_t* bits);
// Parallel 3 x 3 majority step: lone ridge pixels go, pixels with six or more set
// neighbours come. Centre rows 1 to h - 3; nothing happens below 4 rows.
void fillDoubleGapsMedianBits(const BitPlaneGeometry& g, uint16_t* bits);
// out = the valley image of the ridge image in, with one of two diagonally touching valley
// pixels toggled off across each diagonal ridge connection.
void binarizeNegImageBits(const BitPlaneGeometry& g, const uint16_t* in, uint16_t* out);
// Parallel 5 x 5 template thinning and one sequential pass. mode -1 thins until nothing
// changes; mode k >= 0 runs the fill step after pass k (both skeletons in one array).
// Returns the number of template passes run.
int thinningBits(const BitPlaneGeometry& g, uint16_t* bits, int mode);
// Zeroes each neighbour-image byte (width bytes a row) whose pixel bit is clear.
void removeOneSkeletonBits(const BitPlaneGeometry& g, uint8_t* neighbourImage,
                           const uint16_t* bits);
// Every pixel p becomes p >> 7.
void binarizeBytes(uint8_t* pixels, int count);

// Bit helpers shared with the tests and the feature-point steps.
inline int getPixelBit(const BitPlaneGeometry& g, const uint16_t* bits, int x, int y) {
  if (x < 0 || y < 0 || x >= g.width || y >= g.height) return 0;
  return (bits[y * g.wordsX + (x >> 4)] >> (x & 15)) & 1;
}
inline void setPixelBit(const BitPlaneGeometry& g, uint16_t* bits, int x, int y, int v) {
  uint16_t& w = bits[y * g.wordsX + (x >> 4)];
  const uint16_t m = static_cast<uint16_t>(1u << (x & 15));
  w = static_cast<uint16_t>(v ? (w | m) : (w & ~m));
}
