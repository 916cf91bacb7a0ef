// Nearest-neighbour and replicating rescale of 16-bit planes.
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/imgmath/QFXContainerChecks.h"
#include "engine/imgmath/QFXMathINT16.h"

using QFX::detail::Walkable;

namespace {

// Rescales 16-bit planes without blending, so every output written from the source is an exact
// copy of one source sample. Rescale first tries replication by 4 and then by 2, where Replicate16
// checks the sizes and ReplicateRows16 repeats samples and rows. Other ratios go through
// LastIndex16 and SourceIndex16, which use single-precision steps to find how far to fill and
// which sample to read. The source columns are worked out once and reused for every row.
inline size_t At(unsigned row, unsigned cols, unsigned col) { return static_cast<size_t>(row) * cols + col; }

// K is 2 or 4.
template <unsigned K>
void ReplicateRows16(const short* src, unsigned w, unsigned h, short* dst) {
  const size_t W = static_cast<size_t>(K) * w;
  for (unsigned y = 0; y < h; ++y) {
    const short* in = src + At(y, w, 0);
    short* out = dst + y * K * W;
    unsigned x = 0;
#if defined(__SSE2__)
    for (; x + 8 <= w; x += 8) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
      __m128i* o = reinterpret_cast<__m128i*>(out + K * x);
      // Unpacking v with itself doubles each sample; unpacking the result as 32-bit pairs doubles
      // it again, so a b becomes a a a a b b b b for K = 4.
      const __m128i lo = _mm_unpacklo_epi16(v, v), hi = _mm_unpackhi_epi16(v, v);
      if (K == 2) {
        _mm_storeu_si128(o, lo);
        _mm_storeu_si128(o + 1, hi);
      } else {
        _mm_storeu_si128(o, _mm_unpacklo_epi32(lo, lo));
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi32(lo, lo));
        _mm_storeu_si128(o + 2, _mm_unpacklo_epi32(hi, hi));
        _mm_storeu_si128(o + 3, _mm_unpackhi_epi32(hi, hi));
      }
    }
#endif
    for (; x < w; ++x)
      for (unsigned r = 0; r < K; ++r) out[K * x + r] = in[x];
    // The finished first row is copied to the other K - 1 rows of its block; memcpy counts bytes,
    // hence the sizeof.
    for (unsigned r = 1; r < K; ++r) std::memcpy(out + r * W, out, W * sizeof(short));
  }
}

// Tests the exact size ratio in 64 bits before touching dst, so a refused factor leaves dst ready
// for the next attempt.
bool Replicate16(QFXMatrix<short>* dst, QFXMatrix<short>* src, unsigned k) {
  const unsigned w = src->cols, h = src->rows;
  if (static_cast<uint64_t>(dst->cols) != uint64_t{k} * w || static_cast<uint64_t>(dst->rows) != uint64_t{k} * h)
    return false;
  dst->qshift = src->qshift;
  if (k == 2) {
    ReplicateRows16<2>(src->real, w, h, dst->real);
  } else if (k == 4) {
    ReplicateRows16<4>(src->real, w, h, dst->real);
  } else {
    const unsigned W = dst->cols;
    for (unsigned y = 0; y < dst->rows; ++y) {
      const short* in = src->real + At(y / k, w, 0);
      short* out = dst->real + At(y, W, 0);
      for (unsigned x = 0; x < W; ++x) out[x] = in[x / k];
    }
  }
  return true;
}

// Last destination index: the integer part of ((n - 1) + 0.5 - 0.5 s) / s, at least 0.
inline long LastIndex16(unsigned srcLen, float s) {
  // For 3 samples enlarged to 4, s is 0.75 and 2.125 / 0.75 = 2.83, so the last index is 2 and
  // destination index 3 is not filled.
  const float v = ((static_cast<float>(srcLen - 1) + 0.5f) - 0.5f * s) / s;
  return v < 0.0f ? 0 : static_cast<long>(v);
}

// Source index of destination index i: s i + 0.5 - 0.5 (1 - s), truncated, held inside.
inline unsigned SourceIndex16(unsigned i, float s, unsigned srcLen) {
  // The terms reduce to s * (i + 0.5). With s = 0.75, outputs 0, 1 and 2 fall at 0.375, 1.125 and
  // 1.875 and read samples 0, 1 and 1.
  const float v = (s * static_cast<float>(i) + 0.5f) - 0.5f * (1.0f - s);
  long idx = v < 0.0f ? 0 : static_cast<long>(v);
  if (idx >= static_cast<long>(srcLen)) idx = static_cast<long>(srcLen) - 1;
  return static_cast<unsigned>(idx);
}

}  // namespace

bool QFXMathINT16::RescaleX4(MS* dst, MS* src) {
  if (!Walkable(*dst) || !Walkable(*src)) return false;
  return Replicate16(dst, src, 4);
}

bool QFXMathINT16::Rescale(MS* dst, MS* src) {
  if (!Walkable(*dst) || !Walkable(*src)) return false;
  // A match by 4 or 2 returns here, since it covers every destination element and needs no
  // clearing.
  if (Replicate16(dst, src, 4) || Replicate16(dst, src, 2)) return true;
  const unsigned H = dst->rows, W = dst->cols, h = src->rows, w = src->cols;
  dst->qshift = src->qshift;
  if (H == 0 || W == 0 || h == 0 || w == 0) return true;
  // The loops below stop at lastRow and lastCol; clearing first makes the elements after them 0
  // instead of old contents. It also means dst must not share its buffer with src.
  std::memset(dst->real, 0, static_cast<size_t>(dst->count) * sizeof(short));
  const float sy = static_cast<float>(h) / static_cast<float>(H);
  const float sx = static_cast<float>(w) / static_cast<float>(W);
  long lastRow = LastIndex16(h, sy), lastCol = LastIndex16(w, sx);
  if (lastRow > static_cast<long>(H) - 1) lastRow = static_cast<long>(H) - 1;
  if (lastCol > static_cast<long>(W) - 1) lastCol = static_cast<long>(W) - 1;
  // The source column of each destination column, the same on every row.
  std::vector<unsigned> cols(static_cast<size_t>(lastCol) + 1);
  for (long x = 0; x <= lastCol; ++x) cols[static_cast<size_t>(x)] = SourceIndex16(static_cast<unsigned>(x), sx, w);
  for (long y = 0; y <= lastRow; ++y) {
    const short* in = src->real + At(SourceIndex16(static_cast<unsigned>(y), sy, h), w, 0);
    short* out = dst->real + At(static_cast<unsigned>(y), W, 0);
    for (long x = 0; x <= lastCol; ++x) out[x] = in[cols[static_cast<size_t>(x)]];
  }
  return true;
}
