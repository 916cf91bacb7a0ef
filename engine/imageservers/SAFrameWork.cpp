/*
 * Doubles a 264 x 208 presence frame into the 528 x 416 grid, removes a dark frame from a lit one,
 * and measures how alike two frames are in a fixed window. The functions keep no state and depend
 * on no call order.
 */
#include "engine/imageservers/SAFrameWork.h"

#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace saframe {

void UpScalePDFrame(const unsigned char* source, unsigned char* destination) {
  if (source == nullptr || destination == nullptr) return;
  for (uint32_t i = 0; i < kPDHeight / 2; ++i) {
    for (uint32_t r = 0; r < 2; ++r) {
      // Rows move in pairs so that the 2 x 2 colour pattern survives: source row 3 (i = 1, r = 1)
      // fills destination rows 5 and 7.
      const unsigned char* in = source + (2 * i + r) * kPDWidth;
      unsigned char* out0 = destination + (4 * i + r) * kWidth;
      // One source quad row (two pixels) gives four destination pixels: c0 c1 c0 c1.
      for (uint32_t j = 0; j < kPDWidth / 2; ++j) {
        const unsigned char c0 = in[2 * j], c1 = in[2 * j + 1];
        unsigned char* o = out0 + 4 * j;
        o[0] = c0;
        o[1] = c1;
        o[2] = c0;
        o[3] = c1;
      }
      // The block's second quad row (a = 1) is the same row again, two rows down.
      std::memcpy(out0 + 2 * kWidth, out0, kWidth);
    }
  }
}

void SubtractDarkFrameScalar(const unsigned char* frame, const unsigned char* dark, unsigned char* destination,
                             uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    // Widened to int first, so 10 - 20 is seen as -10 and becomes 0 instead of wrapping to 246.
    const int v = static_cast<int>(frame[i]) - static_cast<int>(dark[i]);
    destination[i] = static_cast<unsigned char>(v < 0 ? 0 : v);
  }
}

void SubtractDarkFrame(const unsigned char* frame, const unsigned char* dark, unsigned char* destination,
                       uint32_t count) {
  if (frame == nullptr || dark == nullptr || destination == nullptr) return;
  uint32_t i = 0;
#if defined(__SSE2__)
  // Scalar head up to a 16-byte aligned destination, saturating 16 at a time, scalar tail.
  const uint32_t head = static_cast<uint32_t>((16 - (reinterpret_cast<uintptr_t>(destination) & 15)) & 15);
  // The aligned store below needs a 16-byte boundary. A destination address ending in hex 5 takes
  // 11 scalar steps; with count 20 no full block is left and the tail does the other 9.
  const uint32_t start = head < count ? head : count;
  SubtractDarkFrameScalar(frame, dark, destination, start);
  i = start;
  for (; i + 16 <= count; i += 16) {
    const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frame + i));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dark + i));
    _mm_store_si128(reinterpret_cast<__m128i*>(destination + i), _mm_subs_epu8(f, d));
  }
#endif
  SubtractDarkFrameScalar(frame + i, dark + i, destination + i, count - i);
}

float MovementCorrelation(const unsigned char* a, const unsigned char* b, const unsigned char* dark) {
  if (a == nullptr || b == nullptr || dark == nullptr) return std::numeric_limits<float>::quiet_NaN();
  int32_t sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  auto sample = [dark](const unsigned char* f, uint32_t p) {
    return (f[p] - dark[p]) + (f[p + 1] - dark[p + 1]) + (f[p + kWidth] - dark[p + kWidth]);
  };
  // 30 rows by 30 columns. A sample adds three unclamped differences, so it stays within 765
  // either way, and 900 squares reach at most 526,702,500, which fits int32_t.
  for (uint32_t row = 178; row <= 236; row += 2) {
    for (uint32_t col = 234; col <= 292; col += 2) {
      const uint32_t p = row * kWidth + col;
      const int32_t x = sample(a, p), y = sample(b, p);
      sa += x;
      sb += y;
      saa += x * x;
      sbb += y * y;
      sab += x * y;
    }
  }
  // Must equal the number of grid samples. It is 64-bit because 900 times a sum of squares can
  // exceed 32 bits.
  const int64_t n = 900;
  const float cov = static_cast<float>(n * sab - int64_t(sa) * sb);
  const float va = static_cast<float>(n * saa - int64_t(sa) * sa);
  const float vb = static_cast<float>(n * sbb - int64_t(sb) * sb);
  const float product = va * vb;
  return static_cast<float>(static_cast<double>(cov) / std::sqrt(static_cast<double>(product)));
}

}  // namespace saframe
