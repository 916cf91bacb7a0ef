// SSE2 lanes of the composite blends (generations 9 and 11): eight 16-bit values at a time,
// products in 32-bit lanes and results cut to their low 16 bits, as the scalar code does.
// Internal; x86-64 builds only, the scalar loops stay the reference.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>

namespace b9simd {

inline __m128i Load(const short* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(short* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// The low 16 bits of eight 32-bit lanes (lo holds lanes 0-3, hi lanes 4-7).
inline __m128i Low16(__m128i lo, __m128i hi) {
  lo = _mm_srai_epi32(_mm_slli_epi32(lo, 16), 16);
  hi = _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16);
  return _mm_packs_epi32(lo, hi);
}

// Low 16 bits of (a * b + h) >> q per lane: the product exact in 32 bits, the addition
// wrapping, the shift arithmetic (counts from 32 up fill with the sign, as a shift by 31).
inline __m128i MulAddShift(__m128i a, __m128i b, __m128i h, __m128i q) {
  const __m128i l = _mm_mullo_epi16(a, b), u = _mm_mulhi_epi16(a, b);
  const __m128i lo = _mm_sra_epi32(_mm_add_epi32(_mm_unpacklo_epi16(l, u), h), q);
  const __m128i hi = _mm_sra_epi32(_mm_add_epi32(_mm_unpackhi_epi16(l, u), h), q);
  return Low16(lo, hi);
}

}  // namespace b9simd

#endif
