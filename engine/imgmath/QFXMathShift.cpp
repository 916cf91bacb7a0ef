// Shift conversion and shift-aligned addition of QFXMathINT16.
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/imgmath/QFXContainerChecks.h"
#include "engine/imgmath/QFXFixed.h"
#include "engine/imgmath/QFXHeap.h"
#include "engine/imgmath/QFXMathINT16.h"

using namespace QFX::fx;
using QFX::detail::SameCount;
using QFX::detail::Walkable;

// Shifts of 1 or more go through RoundShift, 0 and negative ones through Sar. No qshift is read or
// written here, so a caller that wants d to carry the new shift has to set it.
bool QFXMathINT16::RshiftBy(MS* d, MI* s, int n) {
  if (!Walkable(*d) || !Walkable(*s) || d->count != s->count) return false;
  auto part = [&](short* dp, const int* sp) {
    for (unsigned i = 0; i < d->count; ++i) dp[i] = Low16(n >= 1 ? RoundShift(sp[i], n) : Sar(sp[i], n));
  };
  part(d->real, s->real);
  if (d->imag && s->imag) part(d->imag, s->imag);
  return true;
}

namespace {

template <class D>
bool PerElementShift(QFXMatrix<D>* d, QFXMatrix<int>* s, QFXMatrix<short>* n) {
  if (!Walkable(*d) || !Walkable(*s) || !Walkable(*n) || d->count != s->count || s->count != n->count) return false;
  auto part = [&](D* dp, const int* sp) {
    for (unsigned i = 0; i < d->count; ++i) {
      const int32_t v = RoundShift(sp[i], n->real[i]);
      dp[i] = static_cast<D>(sizeof(D) == 2 ? Low16(v) : v);
    }
  };
  part(d->real, s->real);
  if (d->imag && s->imag) part(d->imag, s->imag);
  return true;
}

}  // namespace

bool QFXMathINT16::RshiftBy(MS* d, MI* s, MS* n) { return PerElementShift(d, s, n); }
bool QFXMathINT16::RshiftBy(MI* d, MI* s, MS* n) { return PerElementShift(d, s, n); }

// Adds b, at shift qb, into a, at shift *qa, and leaves the result's shift in *qa. The sums go to
// a scratch array first, because one element out of range changes the scaling of the whole plane;
// if that allocation fails, a and *qa are still untouched.
bool QFXMathINT16::AddToShort(short* a, int* qa, short* b, int qb, int count) {
  const unsigned n = count > 0 ? static_cast<unsigned>(count) : 0u;
  int32_t* sum = QFX::AllocZeroedElements<int32_t>(n);
  if (!sum) return false;
  const int d = qb - *qa;
  // c is the smaller shift, and the operand with the larger one is rounded down to it. With *qa =
  // 10 and qb = 8, d is -2 and c is 8, so 1000 in a counts as 250.
  const int c = d < 0 ? qb : *qa;
  int32_t lo = 0;
  int32_t hi = 0;
  unsigned i = 0;
#if defined(__SSE2__)
  // With at least 8 elements one block surely runs, so the extreme start values of vlo and vhi are
  // replaced before they reach lo and hi.
  if (n >= 8) {
    // The side of the smaller shift is rounded down to the other (RoundShift by 0 leaves a
    // value as it is): the same wrapping add and shift for every element.
    const int na = d < 0 ? -d : 0, nb = d > 0 ? d : 0;
    const __m128i halfA = _mm_set1_epi32(static_cast<int>(Half(na))), halfB = _mm_set1_epi32(static_cast<int>(Half(nb)));
    const __m128i countA = _mm_cvtsi32_si128(na), countB = _mm_cvtsi32_si128(nb);
    __m128i vlo = _mm_set1_epi32(INT32_MAX), vhi = _mm_set1_epi32(INT32_MIN);
    auto widen = [](__m128i x, bool high) {
      // Pairing a 16-bit value with itself puts it in the upper half of a 32-bit lane; the
      // arithmetic shift by 16 then sign-extends it.
      return _mm_srai_epi32(high ? _mm_unpackhi_epi16(x, x) : _mm_unpacklo_epi16(x, x), 16);
    };
    for (; i + 8 <= n; i += 8) {
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
      const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      for (int h = 0; h < 2; ++h) {
        const __m128i x = _mm_sra_epi32(_mm_add_epi32(widen(va, h == 1), halfA), countA);
        const __m128i y = _mm_sra_epi32(_mm_add_epi32(widen(vb, h == 1), halfB), countB);
        const __m128i v = _mm_add_epi32(x, y);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sum + i + 4 * h), v);
        const __m128i below = _mm_cmpgt_epi32(vlo, v), above = _mm_cmpgt_epi32(v, vhi);
        vlo = _mm_or_si128(_mm_and_si128(below, v), _mm_andnot_si128(below, vlo));
        vhi = _mm_or_si128(_mm_and_si128(above, v), _mm_andnot_si128(above, vhi));
      }
    }
    alignas(16) int32_t l[4], u[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(l), vlo);
    _mm_store_si128(reinterpret_cast<__m128i*>(u), vhi);
    lo = l[0];
    hi = u[0];
    for (int k = 1; k < 4; ++k) {
      lo = l[k] < lo ? l[k] : lo;
      hi = u[k] > hi ? u[k] : hi;
    }
  }
#endif
  for (; i < n; ++i) {
    int32_t v;
    if (d < 0) {
      v = RoundShift(a[i], -d) + b[i];
    } else if (d == 0) {
      v = static_cast<int32_t>(a[i]) + b[i];
    } else {
      v = a[i] + RoundShift(b[i], d);
    }
    sum[i] = v;
    // When i is 0 no vector block ran, so the first sum seeds both bounds; otherwise the bounds
    // found above are carried on.
    if (i == 0 || v < lo) lo = v;
    if (i == 0 || v > hi) hi = v;
  }
  // Two 16-bit values sum to between -65536 and 65534, so one halving is enough. At shift 5, 30000
  // + 10000 = 40000 becomes 20000 at shift 4, and the other elements are halved with it.
  if (lo < -32768 || hi > 32767) {
    for (unsigned i = 0; i < n; ++i) a[i] = Low16((sum[i] + 1) >> 1);
    *qa = c - 1;
  } else {
    for (unsigned i = 0; i < n; ++i) a[i] = Low16(sum[i]);
    *qa = c;
  }
  QFX::FreeBuffer(sum);
  return true;
}

bool QFXMathINT16::AddToShort(MS* a, MS* b) {
  if (!SameCount(*a, *b) || a->count == 0) return false;
  const int before = a->qshift;
  int qr = before;
  if (!AddToShort(a->real, &qr, b->real, b->qshift, static_cast<int>(a->count))) return false;
  a->qshift = qr;
  if (a->imag && b->imag) {
    int qi = before;
    if (!AddToShort(a->imag, &qi, b->imag, b->qshift, static_cast<int>(a->count))) return false;
    // The parts are halved independently but share one qshift, so the part with the larger shift
    // is rounded down. If the real sums drop from shift 10 to 9 and the imaginary ones stay at 10,
    // imag is shifted by 1 and both end at 9.
    if (qi < qr) {
      for (unsigned i = 0; i < a->count; ++i) a->real[i] = Low16(RoundShift(a->real[i], qr - qi));
      a->qshift = qi;
    } else if (qi > qr) {
      for (unsigned i = 0; i < a->count; ++i) a->imag[i] = Low16(RoundShift(a->imag[i], qi - qr));
      a->qshift = qr;
    }
  }
  return true;
}

bool QFXMathINT16::AddToShort(CS* a, CS* b) {
  const unsigned n = a->PlaneCount();
  if (b->PlaneCount() != n) return false;
  for (unsigned p = 0; p < n; ++p) {
    if (!AddToShort(a->planes[p], b->planes[p])) return false;
  }
  return true;
}
