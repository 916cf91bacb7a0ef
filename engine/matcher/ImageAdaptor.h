// Brings a fingerprint image to the form the extractor expects: 500 ppi, a border filled
// from the image's own edge, both sides multiples of 4. All operations are static.
// Steps are 8.8 fixed point (256 = factor 1.0; the new size is size * 256 / step).
// New images are owned by the caller; the two adaptations delete the image they are given.
#pragma once

#include <cstdint>

#include "engine/matcher/FingerprintBorders.h"
#include "engine/matcher/GrayImage.h"

class ImageAdaptor {
 public:
  // 24; 0 when the option flags have bit 0x2 or 0x4.
  static int getBorderSize(int flags);
  // Adapted sizes (width + 2 * border, height likewise, rounded up to multiples of 4) into
  // the non-null outputs; returns adaptedWidth * adaptedHeight + extra * adaptedWidth + extra.
  static int64_t getBufferSize(int width, int height, int* adaptedWidth, int* adaptedHeight,
                               int border, int extra);
  // The same with extra 6, the size into *size; returns 0.
  static int getBufferSizeAfterAdaptation(int width, int height, int border, int* adaptedWidth,
                                          int* adaptedHeight, int64_t* size);

  // Bordered, padded copy with the border filled from the finger area's edge, with `extra`
  // spare rows and bytes; deletes image and creates borders. Null (image still deleted,
  // borders null) for an image under 3 pixels a side or a negative border.
  static GrayImage* adaptImage(GrayImage* image, int border, int extra,
                               FingerprintBorders*& borders, void* unused = nullptr);
  // Halves a 1000-ppi image and adds a plain white border of 24; deletes image, creates
  // borders. Null (image still deleted) for an image under 3 pixels a side.
  static GrayImage* adapt1000DPIImage(GrayImage* image, int extra, FingerprintBorders*& borders);

  // New resamples; image is kept. Null for an image under 3 pixels a side or a negative
  // step; step 0 gives an empty image.
  static GrayImage* resizeImage(const GrayImage* image, int step);
  static GrayImage* resizeImageBicubic(const GrayImage* image, int step);

  // New image with the given borders of `value` around a copy of image; null for a
  // negative border.
  static GrayImage* addBorder(const GrayImage* image, int extra, int border, int value);
  static GrayImage* addBorder(const GrayImage* image, int extra, int left, int right, int top,
                              int bottom, int value);
  // New image without the given borders; null when a border is negative or nothing is left.
  static GrayImage* removeBorder(const GrayImage* image, int extra, int top, int bottom,
                                 int left, int right);
  // Fills the border of image in place with pixels from near the finger area's edge,
  // jittered by rand31_next from seed 1, so equal images are filled identically.
  // 0, or -1 (nothing changed) when a border or margin would take a source pixel
  // from outside the image.
  static int randomBorder(GrayImage* image, int left, int right, int top, int bottom,
                          int margin);
};
