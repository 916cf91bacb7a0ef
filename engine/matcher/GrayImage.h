// The matcher's 8-bit grey image: a plain record that every extraction step reads and
// writes, with its file forms (grey BMP, grey TIFF), neighbourhood filters, bit packing
// and normalisations.
//
// Pixels are row-major, top row first, stride = width, 0 black to 255 white. No virtual
// operations; created with plain new and delete. Operations that return a new image hand
// its ownership to the caller. Failures are null, 0 or -1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

class GrayImage {
 public:
  // copy: own a copy of the caller's pixels; otherwise wrap them without owning.
  GrayImage(int width, int height, uint8_t* pixels, bool copy);
  // Owned, uninitialised width x height pixels.
  GrayImage(int width, int height);
  // Owned, uninitialised, with `extra` spare rows plus `extra` spare bytes after the last
  // row, so later steps may run a few rows and bytes past the image inside the buffer.
  GrayImage(int width, int height, int extra);
  ~GrayImage();
  GrayImage(const GrayImage&) = delete;
  GrayImage& operator=(const GrayImage&) = delete;

  uint8_t* getImageArray() const { return pixels; }
  int getWidth() const { return width; }
  int getHeight() const { return height; }

  // ---- Files. Readers return a new owned image, or null with *reason saying why. ----

  // 1078 + stride * height, stride = width rounded up to a multiple of 4.
  int64_t getBMPLength() const;
  static int64_t getBMPLength(int width, int height);
  // Writes the grey BMP into a buffer of at least getBMPLength() bytes; row padding is
  // left as the buffer holds it. Returns the length written.
  int64_t saveAsBMPToMemory(uint8_t* buffer) const;
  // Writes the BMP with zero padding; the length, or -1 when the file cannot be written.
  int64_t saveAsBMP(const char* path) const;
  // Writes the one-strip grey TIFF; 0, or -1 when the file cannot be written.
  int saveAsTiff(const char* path) const;

  // Grey BMP: 8-bit palettised (grey from each entry's green byte) or 24-bit (green).
  static GrayImage* loadBMPFromMemory(const uint8_t* data, size_t size,
                                      const char** reason = nullptr);
  static GrayImage* loadBMP(const char* path, const char** reason = nullptr);
  // Reads the stream whole from its start and closes it.
  static GrayImage* loadBMPFromFILE(FILE* stream, const char** reason = nullptr);

  // Uncompressed little-endian 8-bit grey TIFF stored as one contiguous run of pixels.
  static GrayImage* loadTiffFromMemory(const uint8_t* data, size_t size,
                                       const char** reason = nullptr);
  static GrayImage* loadTiff(const char* path, const char** reason = nullptr);
  static GrayImage* loadTiffFromFILE(FILE* stream, const char** reason = nullptr);

  // ---- Filters. Positions given to sobel and getPrecisePixel stay one pixel inside. ----

  int sobelX(int x, int y) const;
  int sobelY(int x, int y) const;
  // Bilinear sample at (x, y) in 1024ths of a pixel, truncated.
  int getPrecisePixel(int x, int y) const;
  // Bilinear resample of this image into target, at target's size.
  void resizeImage(GrayImage* target) const;
  // Bilinear enlargement inside one buffer, computed backwards so no source pixel is
  // overwritten before it is read. A new size below the old one changes nothing.
  static void enlargeImageInPlace(uint8_t* buffer, int width, int height, int newWidth,
                                  int newHeight);
  // Binary morphology by count on 0/1 bytes: erosion clears a pixel whose window holds
  // fewer than threshold ones, dilation sets one whose window holds at least threshold.
  // 5 x 5 forms: rows 2..height-3 and columns 0..width-3 only; work holds width bytes.
  static void erodeArray(uint8_t* buffer, int width, int height, int threshold, uint8_t* work);
  static void dilateArray(uint8_t* buffer, int width, int height, int threshold, uint8_t* work);
  // 3 x 3 forms over the whole image; outside pixels count as 0.
  static void erodeArray3(uint8_t* buffer, int width, int height, int threshold);
  static void dilateArray3(uint8_t* buffer, int width, int height, int threshold);
  // Five-point median of inner pixels, blended with the old value by strength/256.
  void medianFilter(int strength);
  // 3 x 3 mean with the edge rows and columns repeated.
  void smooth3();
  // Box sum of size x size around every element of an integer array; the nearest full
  // box near the edges. 0, or -1 (nothing changed) for a size outside 1..min(32, w, h).
  static int sumLocally(int* values, int width, int height, int size);
  // Packing into 16-bit words, ceil(width / 16) a row, pixel x at bit x % 16.
  void packToBitArray(uint16_t* words) const;             // bit 0 of each pixel
  void binarizeAndPackToBitArray(uint16_t* words) const;  // 1 for pixels of 128 or more
  void unpackBitArray(const uint16_t* words);             // each pixel its bit, 0 or 1
  // Each set pixel its eight-neighbour code (bit 0 upper left .. bit 7 lower right),
  // unset pixels and the first and last rows 0.
  void unpackBitNeighborArray(const uint16_t* words);

  // ---- Normalisation to a mean and contrast (gains 8.8). Target may be this image. ----
  // Each returns 0, or -1 (nothing written) when target is null or of another size.

  int normalizeGlobaly(GrayImage* target, int mean, int variance, int minGain, int maxGain,
                       int marginX, int marginY);
  int normalize(GrayImage* target, int mean, int variance, int minGain, int maxGain,
                int marginX, int marginY);
  // Blocks of 2^k x 2^k, k in 1..15.
  int normalize2(GrayImage* target, int mean, int variance, int k, int minGain, int maxGain,
                 int marginX, int marginY);
  // In place over 8 x 8 windows of 4 x 4 cells; work holds 2 * cellsX * cellsY ints.
  // Images under 33 pixels a side are left unchanged and give -1.
  int normalizeLocaly(int* work);
  // Cell means (sum / 16) and squared means, then running sums down each column.
  void countArraySumMeanAndVariance(int* sums, int* squares, int cellsX, int cellsY) const;

 private:
  int normalizeBlocks(GrayImage* target, int mean, int variance, int k, int minGain,
                      int maxGain, int marginX, int marginY);

  int width;
  int height;
  uint8_t* pixels;
  bool owns;
};
