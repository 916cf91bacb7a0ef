// Stand-alone fingerprint quality: the share of 4 x 4 cells whose surroundings show strong
// gradients across the ridges of their 12 x 12 block, and a colour map of the cells'
// quality classes.
#pragma once

#include <cstdint>

#include "engine/matcher/ColorImage.h"
#include "engine/matcher/GrayImage.h"

struct QualityVector {  // Q10 unit vector of a block's ridge direction
  int16_t cos;
  int16_t sin;
};

class QualityEstimation {
 public:
  // Computes everything; the image is not owned and must outlive the object. Images under
  // 17 pixels a side give no good cell and every cell of type 0.
  QualityEstimation(GrayImage* image, int a, int b, int c, int d);
  ~QualityEstimation();
  QualityEstimation(const QualityEstimation&) = delete;
  QualityEstimation& operator=(const QualityEstimation&) = delete;

  void setErodeFactor(int f) { erodeFactor = f; }
  int getQuality() const;  // good cells x 16
  uint8_t* getQualityMask(int& cx, int& cy) const {
    cx = cellsX;
    cy = cellsY;
    return cellType;
  }
  // Paints the classes over grey into colour (both of the examined size); green pixels,
  // or -1 when a size differs.
  int getColorQualityImage(ColorImage* colour, const GrayImage* grey) const;
  void decideBackground3(GrayImage* img, const QualityVector* vectors, int offset);

  static void fillSmallGaps(uint8_t* mask, int width, int height, int threshold, uint8_t* work);
  static int fastFill(uint8_t* buffer, int width, int height, int start, uint8_t oldValue,
                      uint8_t newValue);
  // Over the directions i * 16 (i = -(range / 4 + 2) .. range / 4 + 2) the extent of the
  // points' Q10 projections, smoothed 1, 2, 4, 2, 1 (weights as given, not normalised);
  // the direction of the smallest smoothed extent below 1048576 among |i| <= range / 4
  // (else i = range / 4). points: x in the low 16 bits, y in the high 16 bits. Writes the
  // angle, the rounded extents along and across it and corners[8]: the rectangle's four
  // (x, y) corners, (min along, min across) first, then counter-clockwise in (along, across).
  static void detectMinProfileRectangle(const uint32_t* points, int count, int range,
                                        int* corners, int& across, int& along, int& angle);
  // Erases thin bands of a 0/1 mask: horizontal bands thinner than maxHeight whose rows run
  // longer than minRun, then vertical bands thinner than maxWidth, then horizontal bands
  // thinner than maxHeight2 on recounted runs.
  static void cut(uint8_t* mask, int width, int height, int maxHeight, int maxWidth,
                  int maxHeight2, int minRun);
  static void drawColorLine(int x0, int y0, int x1, int y1, uint32_t* pixels, uint32_t colour,
                            int width, int height);
  static void extractImage(const uint8_t* source, int sourceWidth, int sourceHeight, int x0,
                           int y0, int w, int h, int cx, int cy, int angle, int limitX,
                           int limitY, uint8_t* target, int targetWidth, int targetHeight,
                           uint8_t fill);

  int blocksX, blocksY, blockCount;
  int width, height;
  int cellsX, cellsY, cellCount;
  GrayImage* image;
  int settingA, settingB, settingC, settingD, erodeFactor;
  int32_t* gradientSin2;
  int32_t* gradientCos2;
  uint8_t* blockDirection;
  QualityVector* blockVector;
  uint8_t* cellGood;
  uint8_t* cellType;

 private:
  void calculateBlockGradients();
  void calculateOrientations();
  void calculateBlockQuality2(int32_t* cellQuality, const QualityVector* vectors);
  void calculateNoiseAndContrast(const int32_t* cellQuality, int& noise);
  void calculateBlockPixelType(int noise, int32_t* cellQuality, int offset);
  bool tooSmall() const { return width < 17 || height < 17; }
};

// 0..100.
int getFingerprintQuality(GrayImage* image);
// Green pixels of the colour map written into bmp (0 without a buffer, -1 when capacity is
// below ColorImage::getBMPLength); *quality gets the good area in pixels.
int getFingerprintQualityInfo(GrayImage* image, uint8_t* bmp, int64_t capacity, int* quality);
int normalizeQuality(int area, int width, int height);
void erodeArraySimple(uint8_t* pixels, int width, int height);
