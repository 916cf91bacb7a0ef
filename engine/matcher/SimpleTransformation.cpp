// Fixed-point arithmetic of the rigid transformations. Sums wrap in 32 bits as stored
// templates expect; they are formed in unsigned arithmetic so no signed overflow occurs.
#include "engine/matcher/SimpleTransformation.h"

#include "engine/matcher/NumericalConstants.h"

namespace {

int32_t wrap(uint32_t v) { return static_cast<int32_t>(v); }
uint32_t u(int64_t v) { return static_cast<uint32_t>(v); }
// 32-bit product, wrapping.
uint32_t mul(int a, int b) { return u(int64_t{a} * b); }

}  // namespace

// The table holds one eighth of a turn, 0..128, with the cosine in the low and the sine in the
// high 16 bits. The second eighth reads it mirrored with the halves swapped, so r = 200 uses entry
// 56; the quadrant q then swaps and negates. Angle 300 gives q = 1 and r = 44, hence c = -sin(44)
// and s = cos(44).
void SimpleTransformation::cosSin(int a, int& c, int& s) {
  const int q = a >> 8;
  const int r = a & 255;
  int c0, s0;
  if (r <= 128) {
    const int32_t e = NumericalConstants_precalculateCosSin2[r];
    c0 = static_cast<int16_t>(e & 0xFFFF);
    s0 = static_cast<int16_t>((static_cast<uint32_t>(e) >> 16) & 0xFFFF);
  } else {
    const int32_t e = NumericalConstants_precalculateCosSin2[256 - r];
    c0 = static_cast<int16_t>((static_cast<uint32_t>(e) >> 16) & 0xFFFF);
    s0 = static_cast<int16_t>(e & 0xFFFF);
  }
  switch (q) {
    case 1: c = -s0; s = c0; break;
    case 2: c = -c0; s = -s0; break;
    case 3: c = s0; s = -c0; break;
    default: c = c0; s = s0; break;
  }
}

SimpleTransformation::SimpleTransformation(int a, int x0, int y0, int x1, int y1) {
  setTransformationParameters(a, x0, y0, x1, y1);
}

void SimpleTransformation::setTransformationParameters(int a, int x0, int y0, int x1, int y1) {
  angle = a;
  cosSin(a, cosine, sine);
  // Solved so that (x0, y0) lands on (x1, y1): the rotated point is subtracted here and
  // getCoordinates adds it back, leaving x1 * 1024 + 512, which shifts down to x1.
  offsetX = wrap((u(x1) << 10) - mul(x0, cosine) + mul(y0, sine));
  offsetY = wrap((u(y1) << 10) - mul(x0, sine) - mul(y0, cosine));
}

void SimpleTransformation::setPreciseTransformationParameters(int a, int x0, int y0, int x1, int y1) {
  angle = a;
  cosSin(a, cosine, sine);
  // A 1/1024 pixel value times a Q10 factor would overflow from 2048 pixels on. Five bits are
  // dropped before the product and five after, so the result is in 1/1024 pixel again: 10240 *
  // 1024 becomes 320 * 1024 >> 5 = 10240.
  auto scaled = [](int v, int f) { return wrap(mul(v >> 5, f)) >> 5; };
  offsetX = wrap(u(x1) - u(scaled(x0, cosine)) + u(scaled(y0, sine)));
  offsetY = wrap(u(y1) - u(scaled(x0, sine)) - u(scaled(y0, cosine)));
}

void SimpleTransformation::getCoordinates(int x, int y, int& X, int& Y) const {
  X = wrap(mul(x, cosine) - mul(y, sine) + u(offsetX) + 512u) >> 10;
  Y = wrap(mul(x, sine) + mul(y, cosine) + u(offsetY) + 512u) >> 10;
}

void SimpleTransformation::getPreciseCoordinates(int x, int y, int& X, int& Y) const {
  X = wrap(mul(x, cosine) - mul(y, sine) + u(offsetX));
  Y = wrap(mul(x, sine) + mul(y, cosine) + u(offsetY));
}

void SimpleTransformation::getPreciseCoordinates2(int x, int y, int& X, int& Y, int shift) const {
  // The products are in 2^-(10 + shift) pixel, so the offset is raised by the same shift before
  // the sum.
  X = wrap(mul(x, cosine) - mul(y, sine) + (u(offsetX) << (shift & 31)));
  Y = wrap(mul(x, sine) + mul(y, cosine) + (u(offsetY) << (shift & 31)));
}

void SimpleTransformation::getTransformationParameters(int& c, int& s, int& ox, int& oy) const {
  c = cosine;
  s = sine;
  ox = offsetX;
  oy = offsetY;
}
