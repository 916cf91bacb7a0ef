#include "engine/matcher/NumericalConstants.h"

#include <cstdint>

// Constant tables of the matcher's integer arithmetic. Each follows a closed rule (see
// NumericalConstants.h); the tests regenerate every entry from its rule.

// (round(1024 sin(2 pi f / 1024)) << 16) | round(1024 cos(2 pi f / 1024)), f = 0..128.
const int32_t NumericalConstants_precalculateCosSin2[129] = {
    1024, 394240, 852992, 1246208, 1639424, 2032640,
    2491391, 2884607, 3277823, 3736574, 4129790, 4523006,
    4916221, 5374973, 5768188, 6161404, 6554619, 7013370,
    7406586, 7799801, 8193016, 8651768, 9044983, 9438198,
    9831413, 10224628, 10683379, 11076594, 11469809, 11863024,
    12256239, 12714990, 13108204, 13501419, 13894634, 14287848,
    14681063, 15074278, 15533028, 15926243, 16319457, 16712672,
    17105886, 17499101, 17892315, 18285529, 18678743, 19071958,
    19465172, 19858386, 20251600, 20644814, 21038028, 21431242,
    21824456, 22217670, 22610884, 23004098, 23397312, 23790526,
    24183739, 24511417, 24904631, 25297844, 25691058, 26084272,
    26411949, 26805163, 27198376, 27591590, 27919267, 28312480,
    28705694, 29033371, 29426584, 29819797, 30147475, 30540688,
    30933901, 31261578, 31654791, 31982468, 32375681, 32703358,
    33096571, 33424248, 33817461, 34145138, 34472814, 34866027,
    35193704, 35586916, 35914593, 36242270, 36569946, 36963159,
    37290835, 37618512, 37946188, 38273865, 38667077, 38994754,
    39322430, 39650106, 39977782, 40305459, 40633135, 40960811,
    41288487, 41616163, 41943839, 42271516, 42599192, 42861332,
    43189008, 43516683, 43844359, 44172035, 44434175, 44761851,
    45089527, 45351667, 45679342, 46007018, 46269158, 46596833,
    46858973, 47186649, 47448788,
};

// floor(atan(i / 256) * 512 / pi + 0.75), i = 0..256: the arctangent in 1024ths of a turn.
const uint8_t NumericalConstants_atantable[257] = {
    0, 1, 2, 2, 3, 3, 4, 5, 5, 6, 7, 7, 8, 9, 9, 10,
    10, 11, 12, 12, 13, 14, 14, 15, 15, 16, 17, 17, 18, 19, 19, 20,
    21, 21, 22, 22, 23, 24, 24, 25, 26, 26, 27, 27, 28, 29, 29, 30,
    30, 31, 32, 32, 33, 34, 34, 35, 35, 36, 37, 37, 38, 38, 39, 40,
    40, 41, 41, 42, 43, 43, 44, 44, 45, 46, 46, 47, 47, 48, 48, 49,
    50, 50, 51, 51, 52, 52, 53, 54, 54, 55, 55, 56, 56, 57, 58, 58,
    59, 59, 60, 60, 61, 61, 62, 63, 63, 64, 64, 65, 65, 66, 66, 67,
    67, 68, 69, 69, 70, 70, 71, 71, 72, 72, 73, 73, 74, 74, 75, 75,
    76, 76, 77, 77, 78, 78, 79, 79, 80, 80, 81, 81, 82, 82, 83, 83,
    84, 84, 85, 85, 86, 86, 87, 87, 88, 88, 89, 89, 89, 90, 90, 91,
    91, 92, 92, 93, 93, 94, 94, 94, 95, 95, 96, 96, 97, 97, 98, 98,
    98, 99, 99, 100, 100, 101, 101, 101, 102, 102, 103, 103, 103, 104, 104, 105,
    105, 106, 106, 106, 107, 107, 108, 108, 108, 109, 109, 110, 110, 110, 111, 111,
    111, 112, 112, 113, 113, 113, 114, 114, 114, 115, 115, 116, 116, 116, 117, 117,
    117, 118, 118, 118, 119, 119, 120, 120, 120, 121, 121, 121, 122, 122, 122, 123,
    123, 123, 124, 124, 124, 125, 125, 125, 126, 126, 126, 127, 127, 127, 128, 128,
    128,
};

// round(e^k * 65536), k = 0..10, and round(e^-k * 65536), k = 0..11.
const int32_t iExp16_16_ai[11] = {
    65536, 178145, 484249, 1316326, 3578144, 9726405,
    26439109, 71868951, 195360063, 531043708, 1443526462,
};
const int32_t iExp16_16_ai_neg[12] = {
    65536, 24109, 8869, 3263, 1200, 442, 162, 60, 22, 8, 3, 1,
};

// round(e^k * 2^24), k = 0..4, and round(e^-k * 2^24), k = 0..15.
const int32_t iExp8_24_ai[5] = {
    16777216, 45605201, 123967790, 336979391, 916004956,
};
const int32_t iExp8_24_ai_neg[16] = {
    16777216, 6171993, 2270549, 835288, 307285, 113044, 41587, 15299,
    5628, 2070, 762, 280, 103, 38, 14, 5,
};

namespace {

// Two's-complement narrowing: the 32-bit wraps the fixed-point kernels rely on.
inline int wrap32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

inline int saturate32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int>(v);
}

inline uint32_t magnitude(int v) {
  return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}

// Bit-by-bit rounded square root starting at bit pair `top` (an even bit index).
int roundedSqrt(uint32_t x, int top) {
  uint32_t rem = x;
  uint32_t root = 0;
  for (uint32_t bit = 1u << top; bit != 0; bit >>= 2) {
    if (rem >= root + bit) {
      rem -= root + bit;
      root = (root >> 1) + bit;
    } else {
      root >>= 1;
    }
  }
  // No integer has a root exactly halfway, so remainder > root means the root rounds up.
  if (rem > root) ++root;
  return static_cast<int>(root);
}

int rangedSqrt(int x, int limit, int top, int rootOfLimit) {
  if (x < 0) return 0;
  if (x >= limit) return rootOfLimit;
  return roundedSqrt(static_cast<uint32_t>(x), top);
}

// 16.16 product used by iExp16_16 on non-negative operands, exact in 64 bits.
int64_t expProduct16(int64_t base, int64_t s) {
  if ((base & 0xFFFF) == 0) return (base >> 16) * s;
  if ((s & 0xFFFF) == 0) return base * (s >> 16);
  int64_t bh = base >> 16, bl = base & 0xFFFF, sh = s >> 16, sl = s & 0xFFFF;
  return bh * sh * 65536 + bh * sl + bl * sh + ((bl * sl + 32768) >> 16);
}

}  // namespace

// Q10 cosine and sine: the first octant from the table, the rest by symmetry.
void lookupCosSin(int angle, int& cos, int& sin) {
  // Reduced to one turn first; within 0..1023 this changes nothing.
  const int a = angle & 1023;
  const int f = a & 255;
  const int q = a >> 8;
  int c, s;
  if (f <= 128) {
    const int32_t e = NumericalConstants_precalculateCosSin2[f];
    c = static_cast<int16_t>(e & 0xFFFF);
    s = static_cast<int16_t>((e >> 16) & 0xFFFF);
  } else {
    const int32_t e = NumericalConstants_precalculateCosSin2[256 - f];
    c = static_cast<int16_t>((e >> 16) & 0xFFFF);
    s = static_cast<int16_t>(e & 0xFFFF);
  }
  switch (q) {
    case 1: cos = -s; sin = c; break;
    case 2: cos = -c; sin = -s; break;
    case 3: cos = s; sin = -c; break;
    default: cos = c; sin = s; break;
  }
}

int lookupAngle(int dx, int dy) {
  if (dy == 0) return dx >= 0 ? 0 : 512;
  if (dx == 0) return dy > 0 ? 256 : 768;
  const int64_t x = dx, y = dy;
  int64_t n, d;
  int base;
  if (x > 0 && y > 0) {
    n = y; d = x; base = 0;
  } else if (x < 0 && y > 0) {
    n = -x; d = y; base = 256;
  } else if (x < 0) {
    n = -y; d = -x; base = 512;
  } else {
    n = x; d = -y; base = 768;
  }
  if (d <= n) {
    // atan((n - d) / (n + d)) is the angle less an eighth of a turn, and n < d again.
    const int64_t diff = n - d;
    d = n + d;
    n = diff;
    base += 128;
  }
  while (n > 8388607) {
    n >>= 1;
    d >>= 1;
  }
  return (NumericalConstants_atantable[(n * 256) / d] + base) & 1023;
}

int iSqrt(int x) {
  if (x < 0) return 0;
  return roundedSqrt(static_cast<uint32_t>(x), 30);
}
int iSqrt256(int x) { return rangedSqrt(x, 256, 6, 16); }
int iSqrt1024(int x) { return rangedSqrt(x, 1024, 8, 32); }
int iSqrt4096(int x) { return rangedSqrt(x, 4096, 10, 64); }
int iSqrt65536(int x) { return rangedSqrt(x, 65536, 14, 256); }

// e^x, x in 16.16: e^k from the table times e^f, f in -0.5..0.5, by Taylor degree 6.
// The powers stay below 2^15 in magnitude; only the final product can leave 16.16, and it
// saturates at 2147483647 instead of wrapping (from about x = 10.397 on).
int iExp16_16(int x) {
  const uint32_t m = magnitude(x);
  int64_t k = m >> 16;
  int32_t f = static_cast<int32_t>(m & 65535);
  if (f > 32767) {
    k += 1;
    f -= 65536;
  }
  int64_t base;
  if (x < 0) {
    if (k > 11) return 0;
    base = iExp16_16_ai_neg[k];
    f = -f;
  } else {
    if (k > 10) return INT32_MAX;
    base = iExp16_16_ai[k];
  }
  if (f == 0) return static_cast<int>(base);
  const int32_t f2 = (f * f) >> 16;
  const int32_t f3 = (f * f2) >> 16;
  const int32_t f4 = (f * f3) >> 16;
  const int32_t f5 = (f * f4) >> 16;
  const int32_t f6 = (f * f5) >> 16;
  const int64_t s = (720 * (65536 + int64_t{f}) + 360 * int64_t{f2} + 120 * int64_t{f3} +
                     30 * int64_t{f4} + 6 * int64_t{f5} + f6) / 720;
  return saturate32(expProduct16(base, s));
}

// Wrapping 16.16 product.
// Wrapping 8.24 product; each partial product rounded on its own.
int iMul8_24(int a, int b) {
  const uint64_t ma = magnitude(a), mb = magnitude(b);
  const uint64_t ah = ma >> 16, al = ma & 0xFFFF, bh = mb >> 16, bl = mb & 0xFFFF;
  uint64_t r = (ah * bh) * 256 + ((ah * bl + 128) >> 8) + ((al * bh + 128) >> 8) +
               ((al * bl + (1u << 23)) >> 24);
  if ((a < 0) != (b < 0)) r = 0u - r;
  return wrap32(r);
}

namespace {

// Splits x in 8.24 into a table index k and a fraction in -0.5..0.5; false when the
// result is out of range, with `out` set to it.
bool splitExp8_24(int x, int& base, int32_t& f, int& out) {
  const uint32_t m = magnitude(x);
  int64_t k = m >> 24;
  f = static_cast<int32_t>(m & 0xFFFFFF);
  if (f > 0x7FFFFF) {
    k += 1;
    f -= 0x1000000;
  }
  if (x < 0) {
    if (k > 15) { out = 0; return false; }
    base = iExp8_24_ai_neg[k];
    f = -f;
  } else {
    if (k > 4) { out = INT32_MAX; return false; }
    base = iExp8_24_ai[k];
  }
  return true;
}

}  // namespace

int iExp8_24(int x) {
  int base, out;
  int32_t f;
  if (!splitExp8_24(x, base, f, out)) return out;
  if (f == 0) return base;
  const int f2 = iMul8_24(f, f);
  const int f3 = iMul8_24(f, f2);
  const int f4 = iMul8_24(f, f3);
  const int f5 = iMul8_24(f, f4);
  const int f6 = iMul8_24(f, f5);
  // The series sum needs 34 bits; the 64-bit division equals the two-half division.
  const int64_t sum = 720 * (int64_t{0x1000000} + f) + 360 * int64_t{f2} + 120 * int64_t{f3} +
                      30 * int64_t{f4} + 6 * int64_t{f5} + f6;
  return iMul8_24(base, static_cast<int>(sum / 720));
}

int iExp8_24_fast(int x) {
  int base, out;
  int32_t f;
  if (!splitExp8_24(x, base, f, out)) return out;
  if (f == 0) return base;
  // Each power: 16-bit fraction times the previous power rounded to 16 bits, kept at 24 bits.
  const int64_t f16 = (int64_t{f} + 128) >> 8;
  const int64_t f2 = (f16 * f16 + 128) >> 8;
  const int64_t f3 = (f16 * ((f2 + 128) >> 8) + 128) >> 8;
  const int64_t f4 = (f16 * ((f3 + 128) >> 8) + 128) >> 8;
  const int64_t f5 = (f16 * ((f4 + 128) >> 8) + 128) >> 8;
  const int64_t f6 = (f16 * ((f5 + 128) >> 8) + 128) >> 8;
  const int64_t series =
      ((60 * f2 + 120 * int64_t{f} + 20 * f3 + 5 * f4 + f5) / 2 * 3 + (f6 + 2) / 4) / 180;
  return iMul8_24(base, static_cast<int>(series + 0x1000000));
}

// 16.16 quotient. Larger dividends are pre-scaled by 2^(16-k) with k bits dropped from the
// divisor, so the numerator stays within 32 bits.
int iDiv16_16(int a, int b) {
  if (b == 65536) return a;
  if ((b & 0xFFFF) == 0) {
    const int d = b >> 16;
    if (d == 0) return 0;
    if (d == -1 && a == INT32_MIN) return INT32_MAX;  // the one quotient that does not fit
    return a / d;
  }
  const uint32_t m = magnitude(a), n = magnitude(b);
  const bool negative = (a < 0) != (b < 0);
  uint32_t q;
  if (m < 65536) {
    q = (m << 16) / n;
  } else if (m < (1u << 28)) {
    const int k = m < (1u << 18) ? 2 : (m < (1u << 21) ? 6 : 12);
    q = ((m + (1u << k)) << (16 - k)) / ((n + (1u << k)) >> k);
  } else {
    q = (m + 65536u) / ((n + 65536u) >> 16);
  }
  return wrap32(negative ? 0u - q : q);
}

int lDiv_32bit(int64_t a, int b) {
  while (a > INT32_MAX || a < -INT32_MAX) {
    a >>= 1;
    b >>= 1;
  }
  if (b == 0) return a >= 0 ? INT32_MAX : -INT32_MAX;
  return static_cast<int>(a / b);
}

