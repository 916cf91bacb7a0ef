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

// MulAddShift for shifts 0 to 15 in 16-bit lanes alone: bits q to q + 15 of the product plus
// its rounding half, from the low half (carry out of the addition into the high half) and
// the high half. Shift.h = the half as 16 bits, hx = it with the sign bit flipped.
struct NarrowShift {
  __m128i h, hx, right, left;
  explicit NarrowShift(int q)
      : h(_mm_set1_epi16(static_cast<short>(q > 0 ? 1 << (q - 1) : 0))),
        hx(_mm_xor_si128(h, _mm_set1_epi16(static_cast<short>(0x8000)))),
        right(_mm_cvtsi32_si128(q)),
        left(_mm_cvtsi32_si128(16 - q)) {}
};

inline __m128i MulAddShift(__m128i a, __m128i b, const NarrowShift& s) {
  const __m128i lo = _mm_add_epi16(_mm_mullo_epi16(a, b), s.h);
  const __m128i carry = _mm_cmplt_epi16(_mm_xor_si128(lo, _mm_set1_epi16(static_cast<short>(0x8000))), s.hx);
  const __m128i hi = _mm_sub_epi16(_mm_mulhi_epi16(a, b), carry);
  return _mm_or_si128(_mm_srl_epi16(lo, s.right), _mm_sll_epi16(hi, s.left));
}

// (x + h) >> s per lane of sign-extended 16-bit x (h a rounding half, s >= 0): the result
// fits 16 bits, so the saturating pack is exact.
inline __m128i AddShift(__m128i x, __m128i h, __m128i s) {
  const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16);
  const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16);
  return _mm_packs_epi32(_mm_sra_epi32(_mm_add_epi32(lo, h), s), _mm_sra_epi32(_mm_add_epi32(hi, h), s));
}

// The dark residue of a composite against its background, in place over y, eight at a time:
// y - R(b) when the background has the higher shift (yFiner), else R(y) - b, where R rounds
// away the shift difference s; cut to 16 bits, never above 0. Returns the lanes' minimum
// (0 at most) over the pixels [0, i) it did; the caller finishes from i.
inline int ResidueLanes(short* y, const short* b, unsigned n, int s, bool yFiner, unsigned& i) {
  const __m128i h = _mm_set1_epi32(s > 0 ? static_cast<int>(1u << ((s > 31 ? 31 : s) - 1)) : 0);
  const __m128i sc = _mm_cvtsi32_si128(s), zero = _mm_setzero_si128();
  __m128i m = zero;
  for (i = 0; i + 8 <= n; i += 8) {
    const __m128i yv = Load(y + i), bv = Load(b + i);
    __m128i v = yFiner ? _mm_sub_epi16(yv, AddShift(bv, h, sc)) : _mm_sub_epi16(AddShift(yv, h, sc), bv);
    v = _mm_min_epi16(v, zero);
    Store(y + i, v);
    m = _mm_min_epi16(m, v);
  }
  alignas(16) short lanes[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), m);
  int mn = 0;
  for (short v : lanes) mn = v < mn ? v : mn;
  return mn;
}

}  // namespace b9simd

#endif
