// Running window sums shared by the box filters. Internal to the image math.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/imgmath/QFXFixed.h"
#include "engine/imgmath/QFXMatrix.h"

namespace QFX {
namespace detail {

// A zeroed owned real plane of cols x rows; false when it cannot be allocated.
template <class T>
bool MakePlane(QFXMatrix<T>& m, unsigned cols, unsigned rows) {
  m.Init(cols, rows, nullptr);
  return m.real != nullptr;
}

// Running w-sums along one line of n samples read at in[k * inStride], written as
// out(j, S). Output j sums inputs j - (w - h - 1) .. j + h (h = w / 2), samples outside
// the line counting as 0. The sum is exact in 64 bits; callers cut it to their width.
template <class In, class Out>
inline void RunningSums(const In* in, unsigned n, size_t inStride, unsigned w, Out&& out) {
  if (n == 0) return;
  const int64_t h = w / 2;
  const int64_t behind = static_cast<int64_t>(w) - h;  // index j - behind leaves at step j
  int64_t s = 0;
  for (int64_t k = 0; k <= h && k < n; ++k) s += in[static_cast<size_t>(k) * inStride];
  out(0u, s);
  for (int64_t j = 1; j < n; ++j) {
    if (j + h < n) s += in[static_cast<size_t>(j + h) * inStride];
    if (j - behind >= 0) s -= in[static_cast<size_t>(j - behind) * inStride];
    out(static_cast<unsigned>(j), s);
  }
}

// The largest magnitude of the elements: |INT_MIN| is 2^31, still held by the unsigned form.
inline uint32_t LargestMagnitude(const int* in, size_t count) {
  size_t i = 0;
  uint32_t m = 0;
#if defined(__SSE2__)
  // Unsigned order as signed order with the top bit flipped.
  const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
  __m128i best = flip;  // 0 flipped
  for (; i + 4 <= count; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i sign = _mm_srai_epi32(v, 31);
    const __m128i mag = _mm_xor_si128(_mm_sub_epi32(_mm_xor_si128(v, sign), sign), flip);
    const __m128i more = _mm_cmpgt_epi32(mag, best);
    best = _mm_or_si128(_mm_and_si128(more, mag), _mm_andnot_si128(more, best));
  }
  alignas(16) uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_xor_si128(best, flip));
  for (uint32_t l : lanes) m = l > m ? l : m;
#endif
  for (; i < count; ++i) {
    const uint32_t v = static_cast<uint32_t>(in[i]);
    const uint32_t mag = in[i] < 0 ? 0u - v : v;
    m = mag > m ? mag : m;
  }
  return m;
}
inline uint32_t LargestMagnitude(const uint8_t* in, size_t count) {
  uint8_t m = 0;
  for (size_t i = 0; i < count; ++i) m = in[i] > m ? in[i] : m;
  return m;
}

// One normalised output: the 32-bit sum s brought to 14 bits by r (a rounded right shift, or
// a wrapping left shift for r <= 0), cut to 16 bits, then times the area factor F (0 .. 32768)
// in Q15, cut to 16 bits.
inline short NormalisedSum(int32_t s, int r, int32_t F) {
  using namespace QFX::fx;
  int16_t t;
  if (r > 0) {
    t = Low16((static_cast<int64_t>(s) + (int64_t{1} << (r - 1))) >> r);
  } else {
    t = Low16(static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(s)) << (-r)));
  }
  return Low16((static_cast<int64_t>(t) * F + 16384) >> 15);
}

// NormalisedSum of n sums.
inline void NormaliseSums(const int32_t* sums, unsigned n, int r, int32_t F, short* out) {
  unsigned j = 0;
#if defined(__SSE2__)
  // (s >> r) + bit r - 1 of s is the rounded shift without its 64-bit addition; from r = 32 on
  // every 32-bit sum rounds to 0. t F is t (F - 16384) + t 16384, two 16-bit products, exact in
  // 32 bits as |t F| is at most 2^30.
  const __m128i one = _mm_set1_epi32(1);
  const __m128i factor = _mm_set1_epi32(static_cast<int>(16384u << 16 | static_cast<uint16_t>(F - 16384)));
  const __m128i half = _mm_set1_epi32(16384);
  auto low16 = [](__m128i v) { return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16); };
  auto cut = [&](__m128i s) {
    if (r > 31) return _mm_setzero_si128();
    if (r > 0)
      return _mm_add_epi32(_mm_sra_epi32(s, _mm_cvtsi32_si128(r)),
                           _mm_and_si128(_mm_sra_epi32(s, _mm_cvtsi32_si128(r - 1)), one));
    return _mm_sll_epi32(s, _mm_cvtsi32_si128(-r));
  };
  for (; j + 8 <= n; j += 8) {
    const __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + j));
    const __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + j + 4));
    const __m128i t = _mm_packs_epi32(low16(cut(s0)), low16(cut(s1)));
    const __m128i p0 = _mm_madd_epi16(_mm_unpacklo_epi16(t, t), factor);
    const __m128i p1 = _mm_madd_epi16(_mm_unpackhi_epi16(t, t), factor);
    const __m128i o0 = low16(_mm_srai_epi32(_mm_add_epi32(p0, half), 15));
    const __m128i o1 = low16(_mm_srai_epi32(_mm_add_epi32(p1, half), 15));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_packs_epi32(o0, o1));
  }
#endif
  for (; j < n; ++j) out[j] = NormalisedSum(sums[j], r, F);
}

// Second pass of the running-sum box filter over a rows x cols plane of first-pass sums
// (int or byte): running w-sums along every row normalised by w^2 into 16 bits at out.
// Returns the output shift. One shift serves the whole plane, from the largest magnitude
// of the input: a signed maximum would size it by the largest positive sum and let large
// negative sums wrap.
template <class In>
int NormalisedRunSums(const In* in, unsigned rows, unsigned cols, int inShift, unsigned w, short* out) {
  using namespace QFX::fx;
  if (rows == 0 || cols == 0) return inShift;
  const size_t count = static_cast<size_t>(rows) * cols;
  const int64_t M = LargestMagnitude(in, count);  // above the -32766 the search starts from
  const int64_t P = static_cast<int64_t>(w) * M;
  const int B = P >= 2 ? BitLength(static_cast<uint64_t>(P)) - 1 : 0;
  const int r = B - 14;
  int L;
  int32_t F;
  AreaFactor(w, L, F);
  std::vector<int32_t> sums(cols);
  for (unsigned row = 0; row < rows; ++row) {
    // Only the low 32 bits of each sum are used: the running sum wraps in 32 bits.
    RunningSums(in + static_cast<size_t>(row) * cols, cols, 1, w,
                [&](unsigned j, int64_t s64) { sums[j] = Low32(s64); });
    NormaliseSums(sums.data(), cols, r, F, out + static_cast<size_t>(row) * cols);
  }
  return inShift + L - r;
}

}  // namespace detail
}  // namespace QFX
