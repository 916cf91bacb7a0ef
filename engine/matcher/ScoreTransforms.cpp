// The nine score transforms. Precision is part of the calibration: the linear piece is one
// single-precision fused multiply-add, the exponential piece forms k x in single precision
// and the rest in double, and every result is truncated, not rounded, after adding 0.5.
#include "engine/matcher/ScoreTransforms.h"

#include <cmath>

namespace {

constexpr uint32_t kCap = 100000;

// Truncation to unsigned; negative values (the exponential piece far below its range) are 0.
uint32_t toUnsigned(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 4294967296.0) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

uint32_t exponential(uint32_t x, float k, double B) {
  const float kx = k * static_cast<float>(x);
  return toUnsigned(100000.0 - B * std::exp(static_cast<double>(kx)) + 0.5);
}

struct OneToOne {
  uint32_t zero;
  const uint16_t* table;
  uint32_t n;
  float a, b;
  uint32_t L;
  float k;
  double B;
};

uint32_t oneToOne(const OneToOne& c, uint32_t x, uint32_t* out) {
  uint32_t v;
  if (x == 0) {
    v = c.zero;
  } else if (x <= c.n) {
    v = c.table[x - 1];
  } else if (x <= c.L) {
    v = toUnsigned(std::fmaf(c.a, static_cast<float>(x), c.b) + 0.5f);
  } else {
    v = exponential(x, c.k, c.B);
  }
  *out = v > kCap ? kCap : v;
  return v;
}

struct OneToN {
  float c3, c2, c1, k;
  double B;
};

uint32_t oneToN(const OneToN& c, uint32_t x, uint32_t* out) {
  uint32_t v;
  if (x <= 50) {
    const float fx = static_cast<float>(x);
    // x (c3 x) x + x (c2 x) + c1 x + 0.5, each step a fused multiply-add.
    const float linear = std::fmaf(c.c1, fx, 0.5f);
    const float square = std::fmaf(fx, c.c2 * fx, linear);
    v = toUnsigned(std::fmaf(fx * (c.c3 * fx), fx, square));
  } else {
    v = exponential(x, c.k, c.B);
  }
  *out = v > kCap ? kCap : v;
  return v;
}

const OneToOne kR7XMixed{2756, R7X_Mixed_Score_Table, 117, 164.6209f, 10157.357f, 449, -0.010443f, 1732259.25};
const OneToOne kR6XMixed{0, R6X_Mixed_Score_Table, 114, 138.7917f, 13651.885f, 499, -0.0081872f, 1016379.375};
const OneToOne kR6X{318, R6X_Score_Table, 104, 216.04712f, 4831.059f, 349, -0.01105f, 934926.0625};
const OneToOne kR7X{4139, R7X_Score_Table, 106, 223.49004f, 5756.6675f, 349, -0.013949f, 2113578.0};
const OneToOne kTellisFull{2224, Tellis_Full_Sized_Score_Table, 127, 139.18204f, 7124.381f, 549, -0.008525f, 1775291.875};
const OneToOne kTellisCropped{1052, Tellis_Cropped_Score_Table, 113, 171.7675f, 8081.001f, 449, -0.011746f, 2887936.75};

const OneToN k1Enrol{0.2872f, -29.36f, 1326.0f, -0.0076404f, 104325.4453125};
const OneToN k2Enrols{0.4119f, -36.83f, 1420.0f, -0.011874f, 125997.4921875};
const OneToN k3Enrols{0.3097f, -29.92f, 1294.0f, -0.0087515f, 110575.59375};

}  // namespace

uint32_t TarnicR6XScoreTransform(uint32_t raw, uint32_t* out) { return oneToOne(kR6X, raw, out); }
uint32_t TarnicR6XMixedScoreTransform(uint32_t raw, uint32_t* out) { return oneToOne(kR6XMixed, raw, out); }
uint32_t TarnicR7XScoreTransform(uint32_t raw, uint32_t* out) { return oneToOne(kR7X, raw, out); }
uint32_t TarnicR7XMixedScoreTransform(uint32_t raw, uint32_t* out) { return oneToOne(kR7XMixed, raw, out); }
uint32_t TarnicTellisFullScoreTransform(uint32_t raw, uint32_t* out) { return oneToOne(kTellisFull, raw, out); }
uint32_t TarnicTellisCroppedScoreTransform(uint32_t raw, uint32_t* out) {
  return oneToOne(kTellisCropped, raw, out);
}
uint32_t TarnicRQXXScoreTransform_1ToN_1Enrolls(uint32_t raw, uint32_t* out) { return oneToN(k1Enrol, raw, out); }
uint32_t TarnicRQXXScoreTransform_1ToN_2Enrolls(uint32_t raw, uint32_t* out) { return oneToN(k2Enrols, raw, out); }
uint32_t TarnicRQXXScoreTransform_1ToN_3Enrolls(uint32_t raw, uint32_t* out) { return oneToN(k3Enrols, raw, out); }
