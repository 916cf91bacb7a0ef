// The borders added around a fingerprint by adaptation, so that positions found in the
// adapted image can be translated to the caller's image and back. Six 16-bit fields;
// wider values keep their low 16 bits.
#pragma once

#include <cstdint>

class FingerprintBorders {
 public:
  // Borders 0; width and height of the adapted image, borders included.
  FingerprintBorders(int width, int height);

  void setBorders(int top, int bottom, int left, int right);
  int getTopBorder() const { return top; }
  int getBottomBorder() const { return bottom; }
  int getLeftBorder() const { return left; }
  int getRightBorder() const { return right; }
  int getWidth() const { return width; }
  int getHeight() const { return height; }
  void setWidth(int w) { width = static_cast<int16_t>(w); }
  void setHeight(int h) { height = static_cast<int16_t>(h); }
  FingerprintBorders* clone() const { return new FingerprintBorders(*this); }

  // Adapted position to the caller's image, clamped into it; 1 when a coordinate was clamped.
  int translatePosition(int x, int y, int& x0, int& y0) const;
  // The same for positions scaled by 2^shift, clamped to the whole adapted image.
  int translatePosition(int x, int y, int& x0, int& y0, int shift) const;
  // Caller's image position to the adapted image, unclamped; returns 0.
  int translatePosition_back(int x, int y, int& x1, int& y1) const;

 private:
  int16_t top = 0;
  int16_t bottom = 0;
  int16_t left = 0;
  int16_t right = 0;
  int16_t width;
  int16_t height;
};
