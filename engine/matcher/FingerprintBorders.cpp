/*
 * Converts positions between the adapted image and the caller's image by subtracting or adding the
 * left and top borders. The way to the caller's image clamps the result and reports it; the way
 * back does neither, so a round trip restores a position only if nothing was clamped.
 */
#include "engine/matcher/FingerprintBorders.h"

#include <cstdint>

namespace {

// Clamps v into 0..limit-1; true when it had to move.
bool clampInto(int& v, int limit) {
  if (v < 0) {
    v = 0;
    return true;
  }
  if (v >= limit) {
    v = limit - 1;
    return true;
  }
  return false;
}

// Scaling by 2^shift as a shift on the unsigned value: defined for negative values too.
int scaled(int v, int shift) {
  return static_cast<int>(static_cast<uint32_t>(v) << (static_cast<uint32_t>(shift) & 31));
}

}  // namespace

FingerprintBorders::FingerprintBorders(int width, int height)
    : width(static_cast<int16_t>(width)), height(static_cast<int16_t>(height)) {}

void FingerprintBorders::setBorders(int t, int b, int l, int r) {
  top = static_cast<int16_t>(t);
  bottom = static_cast<int16_t>(b);
  left = static_cast<int16_t>(l);
  right = static_cast<int16_t>(r);
}

int FingerprintBorders::translatePosition(int x, int y, int& x0, int& y0) const {
  x0 = x - left;
  y0 = y - top;
  // Both clamps run before the test, since || on the calls would leave y0 unclamped once x0 had
  // moved. With width 100 and side borders of 10, x = 95 gives 85, then 79.
  const bool cx = clampInto(x0, width - left - right);
  const bool cy = clampInto(y0, height - top - bottom);
  return (cx || cy) ? 1 : 0;
}

int FingerprintBorders::translatePosition(int x, int y, int& x0, int& y0, int shift) const {
  x0 = x - scaled(left, shift);
  y0 = y - scaled(top, shift);
  const bool cx = clampInto(x0, scaled(width, shift));
  const bool cy = clampInto(y0, scaled(height, shift));
  return (cx || cy) ? 1 : 0;
}

int FingerprintBorders::translatePosition_back(int x, int y, int& x1, int& y1) const {
  x1 = x + left;
  y1 = y + top;
  return 0;
}
