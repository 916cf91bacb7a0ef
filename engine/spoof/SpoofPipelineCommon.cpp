/*
 * Places sample blocks in byte frames, counts non-zero mask bytes, blanks a border two samples
 * wide and applies a mask to level images. The PadImage overloads share one template that clips
 * the block to the frame before copying; they differ only in how a sample becomes a byte. No state
 * is kept between calls: results go into the caller's buffers or the return value.
 */
#include "engine/spoof/SpoofPipelineCommon.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/imgmath/QFXMathINT16.h"
#include "engine/imgmath/QFXNumeric.h"

namespace spoofpipe {

namespace {

template <class T>
inline unsigned char Low8(T v) {
  // Widening with the sign first keeps the low bits of negatives: -1 gives 255, and 300 gives 44.
  return static_cast<unsigned char>(static_cast<uint64_t>(static_cast<int64_t>(v)));
}
template <>
inline unsigned char Low8<float>(float v) {
  return static_cast<unsigned char>(static_cast<uint32_t>(QFX::TruncToInt<int32_t>(v)));
}

template <class T>
int Pad(unsigned char* dst, const T* src, int W, int H, int cols, int rows, int x, int y) {
  if (dst == nullptr || src == nullptr || W <= 0 || H <= 0) return 1;
  std::memset(dst, Low8(src[0]), static_cast<size_t>(W) * static_cast<size_t>(H));
  if (cols <= 0 || rows <= 0) return 1;
  // The part of the block inside the frame, in 64 bits.
  const int64_t r0 = y < 0 ? -static_cast<int64_t>(y) : 0;
  // With W = 10, cols = 8 and x = -3, c0 is 3 and c1 is 8, so source columns 3 to 7 land at 0 to
  // 4. A block wholly outside gives an empty range.
  const int64_t c0 = x < 0 ? -static_cast<int64_t>(x) : 0;
  const int64_t r1 = std::min<int64_t>(rows, static_cast<int64_t>(H) - y);
  const int64_t c1 = std::min<int64_t>(cols, static_cast<int64_t>(W) - x);
  for (int64_t r = r0; r < r1; ++r) {
    const T* in = src + r * cols;
    unsigned char* out = dst + (r + y) * W;
    for (int64_t c = c0; c < c1; ++c) out[c + x] = Low8(in[c]);
  }
  return 1;
}

}  // namespace

int PadImage(unsigned char* dst, const short* src, int W, int H, int cols, int rows, int x, int y) {
  return Pad(dst, src, W, H, cols, rows, x, y);
}
int PadImage(unsigned char* dst, const float* src, int W, int H, int cols, int rows, int x, int y) {
  return Pad(dst, src, W, H, cols, rows, x, y);
}
int PadImage(unsigned char* dst, const unsigned char* src, int W, int H, int cols, int rows, int x, int y) {
  return Pad(dst, src, W, H, cols, rows, x, y);
}

uint32_t CountNonZero(const unsigned char* p, uint64_t n) {
  uint32_t k = 0;
  if (p == nullptr) return 0;
  uint64_t i = 0;
#if defined(__SSE2__)
  // Zero bytes counted 16 at a time, in byte lanes for up to 255 steps, then summed.
  const __m128i zero = _mm_setzero_si128();
  uint64_t zeros = 0;
  while (n - i >= 16) {
    // A lane grows by at most 1 a step, so a 256th step could wrap it to 0.
    const uint64_t steps = std::min<uint64_t>((n - i) / 16, 255);
    __m128i lanes = zero;
    for (uint64_t s = 0; s < steps; ++s, i += 16)
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), zero));
    const __m128i sums = _mm_sad_epu8(lanes, zero);
    zeros += static_cast<uint64_t>(_mm_cvtsi128_si32(sums)) + static_cast<uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
  k = static_cast<uint32_t>(i - zeros);
#endif
  for (; i < n; ++i) k += p[i] != 0;
  return k;
}

void ClearBorder(QFXMatrix<unsigned char>* m) {
  const unsigned C = m->cols, R = m->rows;
  for (unsigned y = 0; y < R; ++y) {
    for (unsigned x = 0; x < C; ++x) {
      // Adding 2 to y avoids R - 2, which would wrap in unsigned arithmetic for R below 2. With
      // four rows or fewer everything is cleared.
      if (y < 2 || y + 2 >= R || x < 2 || x + 2 >= C) m->real[static_cast<size_t>(y) * C + x] = 0;
    }
  }
}

bool MaskLevelImages(QFXCube<short>* images, QFXMatrix<unsigned char>* mask) {
  const unsigned P = images->PlaneCount();
  // Checked for all planes before any is changed, so a false return leaves the images untouched.
  for (unsigned i = 0; i < P; ++i) {
    if (images->planes[i]->count != mask->count) return false;
  }
  QFXMathINT16::MaskWith(images, mask);
  for (unsigned i = 0; i < P; ++i) {
    short* v = images->planes[i]->real;
    for (unsigned e = 0; e < mask->count; ++e) {
      // Mask 255 with v = 200 gives 51000, stored as -14536; mask 1 with v = -5 gives 32.
      const uint32_t x = static_cast<uint32_t>(static_cast<int32_t>(v[e] < 32 ? 32 : v[e]));
      v[e] = static_cast<short>(static_cast<uint16_t>(mask->real[e] * x));
    }
  }
  return true;
}

}  // namespace spoofpipe
