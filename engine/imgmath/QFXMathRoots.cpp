// Square roots, magnitudes, unit phasors, phasor products and whole-degree trigonometry
// of QFXMathINT16.
#include <atomic>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/imgmath/QFXContainerChecks.h"
#include "engine/imgmath/QFXFixed.h"
#include "engine/imgmath/QFXMathINT16.h"
#include "engine/imgmath/QFXPool.h"

using namespace QFX::fx;
using QFX::detail::Walkable;

namespace {

// Table lookup with the index held inside the table (negative elements are outside the
// roots' domain and read entry 0).
inline uint16_t SqrtAt(int64_t i) {
  if (i < 0) i = 0;
  // Index 16384 is reachable through rounding: 65535 rounded down by 2 bits is (65535 + 2) >> 2 =
  // 16384, one more than the largest value looked up without a shift.
  if (i > 16384) i = 16384;
  return pSqrtTable[static_cast<size_t>(i)];
}

// Halvings that bring x to 16383 or less: its bits beyond the fourteenth.
inline int HalvingsTo16383(uint64_t x) {
  // This return also keeps 0 away from __builtin_clzll, whose result for 0 is undefined. For
  // 16384, which has 15 bits, the line below gives 64 - 49 - 14 = 1.
  if (x <= 16383u) return 0;
  return 64 - __builtin_clzll(x) - 14;
}

// Adds half of the last bit kept before shifting, so halves round up; k of 0 or less returns x
// unchanged, which also avoids a negative shift count.
inline int64_t RoundedDown(int64_t x, int k) { return k <= 0 ? x : (x + (int64_t{1} << (k - 1))) >> k; }

template <class Cube, class F>
bool EachPlane(Cube* a, F&& f) {
  for (unsigned p = 0; p < a->PlaneCount(); ++p) {
    if (!f(p)) return false;
  }
  return true;
}

}  // namespace

// Root of x at shift s by table lookup, giving a value r at shift rs. The shift is halved, so the
// result is exact in scale only for an even s; Phasor meets this by passing 2 * s.
bool QFXMathINT16::MySqrt_Q2(unsigned short* r, int* rs, unsigned int x, int s) {
  if (x < 16384) {
    *r = x == 0 ? 0 : pSqrtTable[x];
    *rs = s / 2 + 8;
    return true;
  }
  const int k = HalvingsTo16383(x);
  // The reduction is made even because its root must be a whole number of bits. For x = 20000 and
  // s = 4, k is 1 and k2 is 2: the index is 20002 >> 2 = 5000 and the result shift is (4 - 2) / 2
  // + 8 = 9.
  const int k2 = k + (k & 1);
  *r = SqrtAt(RoundedDown(x, k2));
  *rs = (s - k2) / 2 + 8;
  return true;
}

// Accepts odd shifts too, by moving one bit from the value to the shift before the shift is
// halved.
bool QFXMathINT16::MySqrt(unsigned short* r, int* rs, unsigned int x, unsigned int s) {
  int si = static_cast<int>(s);
  if (x == 0) {
    *r = 0;
    *rs = si / 2 + 8;
    return true;
  }
  if (x < 16384) {
    // An odd shift cannot be halved exactly, so x and the shift both drop one bit: x = 9 at shift
    // 3 becomes 5 at shift 2.
    if (si & 1) {
      --si;
      x = (x + 1) >> 1;
    }
    *r = pSqrtTable[x];
    *rs = si / 2 + 8;
    return true;
  }
  const int k = HalvingsTo16383(x);
  // Chooses k2 so that si - k2 is even. For x = 20000 and s = 5, k is 1 and stays 1, giving index
  // 10000 and shift (5 - 1) / 2 + 8 = 10.
  const int k2 = k + ((si + k) & 1);
  *r = SqrtAt(RoundedDown(x, k2));
  *rs = (si - k2) / 2 + 8;
  return true;
}

// Gives the largest power of two not above the root, without a table: v doubles once for every two
// bits x can lose. For x = 100 the loop sees 25, 6 and 1, so v is 8 where the true root is 10. For
// nonzero x the result shift is s / 2, without the 8 the table forms add.
bool QFXMathINT16::MySqrt_Q2_Fast(unsigned short* r, int* rs, unsigned int x, int s) {
  if (x == 0) {
    *r = 0;
    *rs = s / 2 + 8;
    return true;
  }
  unsigned v = 1;
  while ((x >>= 2) != 0) v = (v & 32767u) * 2u;
  *r = static_cast<unsigned short>(v);
  *rs = s / 2;
  return true;
}

namespace {

// The matrix forms of both roots: one normalising shift for the plane.
bool PlaneRoot(QFXMatrix<short>* out, QFXMatrix<int>* in, bool exactShift) {
  if (!Walkable(*in) || !Walkable(*out) || in->count == 0 || out->count < in->count) return false;
  int64_t M = -32766;
  for (unsigned i = 0; i < in->count; ++i) M = in->real[i] > M ? in->real[i] : M;
  int s = in->qshift;
  if (M > 16383) {
    const int k = HalvingsTo16383(static_cast<uint64_t>(M));
    // The first form makes s - k2 even whatever s is; the second makes k2 itself even and so
    // relies on an even s.
    const int k2 = exactShift ? k + ((s + k) & 1) : k + (k & 1);
    for (unsigned i = 0; i < in->count; ++i) out->real[i] = static_cast<short>(SqrtAt(RoundedDown(in->real[i], k2)));
    out->qshift = (s - k2) / 2 + 8;
    return true;
  }
  // Without a reduction, an odd shift is made even by halving every element with rounding; s must
  // drop by one to match, after the loop.
  const bool halve = exactShift && (s & 1);
  for (unsigned i = 0; i < in->count; ++i) {
    out->real[i] = static_cast<short>(SqrtAt(halve ? (static_cast<int64_t>(in->real[i]) + 1) >> 1 : in->real[i]));
  }
  if (halve) --s;
  out->qshift = s / 2 + 8;
  return true;
}

template <class F>
bool PlanePairs(QFXCube<short>* out, QFXCube<int>* in, F&& f) {
  const unsigned n = in->PlaneCount();
  if (out->PlaneCount() < n) return false;
  for (unsigned p = 0; p < n; ++p) {
    if (!f(out->planes[p], in->planes[p])) return false;
  }
  return true;
}

}  // namespace

bool QFXMathINT16::MySqrt_Q2(MS* out, MI* in) { return PlaneRoot(out, in, false); }
bool QFXMathINT16::MySqrt(MS* out, MI* in) { return PlaneRoot(out, in, true); }
bool QFXMathINT16::MySqrt_Q2(CS* out, CI* in) {
  return PlanePairs(out, in, [](MS* o, MI* i) { return PlaneRoot(o, i, false); });
}
bool QFXMathINT16::MySqrt(CS* out, CI* in) {
  return PlanePairs(out, in, [](MS* o, MI* i) { return PlaneRoot(o, i, true); });
}

namespace {

// Alpha-max-beta-min estimate refined by one Newton step, in the wrapping 16/32-bit
// arithmetic of the stored values (|-32768| stays -32768).
inline short Magnitude(short re, short im) {
  const int32_t a = static_cast<int16_t>(static_cast<uint16_t>(re < 0 ? -re : re));
  const int32_t b = static_cast<int16_t>(static_cast<uint16_t>(im < 0 ? -im : im));
  // With one part zero the other part's absolute value is the exact magnitude, so the estimate is
  // skipped.
  if (a == 0) return static_cast<short>(b);
  if (b == 0) return static_cast<short>(a);
  const int32_t mx = a > b ? a : b;
  const int32_t mn = a > b ? b : a;
  // The weights are in 1024ths. For 300 and 400, E is 402800 + 132300 = 535100, and 16000 comes
  // off because 400 is below 16 * 300; g is then 507. The refinement below divides 250000 by 507
  // to get 493, and (493 + 507) >> 1 = 500.
  int32_t E = 1007 * mx + 441 * mn;
  if (mx < 16 * mn) E -= 40 * mx;
  const int32_t g = (E + 512) >> 10;
  // The squares are added as unsigned values because two parts of -32768 sum to 2^31, one more
  // than int32_t can hold.
  const uint32_t sq = static_cast<uint32_t>(a * a) + static_cast<uint32_t>(b * b);
  const uint32_t ug = static_cast<uint32_t>(g);
  const uint32_t q = ug == 0 ? 0u : sq / ug;
  return Low16(static_cast<int64_t>((q + ug) >> 1));
}

#if defined(__SSE2__)
// Four unsigned 32-bit values as doubles.
inline void UnsignedToDoubles(__m128i v, __m128d& lo, __m128d& hi) {
  // SSE2 converts only signed integers to double. Flipping the top bit subtracts 2^31, and adding
  // the bias after the conversion restores the unsigned value exactly.
  const __m128i flipped = _mm_xor_si128(v, _mm_set1_epi32(static_cast<int>(0x80000000u)));
  const __m128d bias = _mm_set1_pd(2147483648.0);
  lo = _mm_add_pd(_mm_cvtepi32_pd(flipped), bias);
  // The conversion reads just the two low lanes, so the shuffle first brings the upper pair down.
  hi = _mm_add_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(flipped, _MM_SHUFFLE(1, 0, 3, 2))), bias);
}

// sq / ug of four unsigned values, 0 where ug is 0. The quotient of doubles truncated is the
// integer quotient: sq is below 2^53, so a quotient short of an integer by at least 1 / ug stays
// short of it when rounded; no quotient here reaches 2^31 (sq = 2^31 needs two parts of -32768,
// whose estimate is negative).
inline __m128i Quotients(__m128i sq, __m128i ug) {
  __m128d nLo, nHi, dLo, dHi;
  UnsignedToDoubles(sq, nLo, nHi);
  UnsignedToDoubles(ug, dLo, dHi);
  const __m128i zero = _mm_cmpeq_epi32(ug, _mm_setzero_si128());
  // A zero divisor divides by 1 instead; its lane is cleared.
  const __m128d one = _mm_set1_pd(1.0);
  // Unpacking the 32-bit zero mask with itself widens it to cover a whole double, so each divisor
  // is replaced by 1.0 as a unit.
  dLo = _mm_or_pd(_mm_and_pd(_mm_castsi128_pd(_mm_unpacklo_epi32(zero, zero)), one),
                  _mm_andnot_pd(_mm_castsi128_pd(_mm_unpacklo_epi32(zero, zero)), dLo));
  dHi = _mm_or_pd(_mm_and_pd(_mm_castsi128_pd(_mm_unpackhi_epi32(zero, zero)), one),
                  _mm_andnot_pd(_mm_castsi128_pd(_mm_unpackhi_epi32(zero, zero)), dHi));
  const __m128i qLo = _mm_cvttpd_epi32(_mm_div_pd(nLo, dLo));
  const __m128i qHi = _mm_cvttpd_epi32(_mm_div_pd(nHi, dHi));
  return _mm_andnot_si128(zero, _mm_unpacklo_epi64(qLo, qHi));
}

// Magnitude of eight elements.
inline __m128i Magnitude8(__m128i re, __m128i im) {
  auto abs16 = [](__m128i x) {
    const __m128i sign = _mm_srai_epi16(x, 15);
    return _mm_sub_epi16(_mm_xor_si128(x, sign), sign);  // -32768 stays -32768
  };
  const __m128i a = abs16(re), b = abs16(im);
  const __m128i mx = _mm_max_epi16(a, b), mn = _mm_min_epi16(a, b);
  // After the unpack below, mx is the low half and mn the high half of each 32-bit lane, so 1007
  // must sit in the low half here for the multiply-add to match the scalar weights.
  const __m128i taps = _mm_set1_epi32(441 << 16 | 1007);
  __m128i out[2];
  for (int h = 0; h < 2; ++h) {
    const __m128i pair = h == 0 ? _mm_unpacklo_epi16(mx, mn) : _mm_unpackhi_epi16(mx, mn);
    const __m128i ab = h == 0 ? _mm_unpacklo_epi16(a, b) : _mm_unpackhi_epi16(a, b);
    const __m128i mx32 = _mm_srai_epi32(_mm_slli_epi32(pair, 16), 16);
    const __m128i mn32 = _mm_srai_epi32(pair, 16);
    __m128i e = _mm_madd_epi16(pair, taps);
    const __m128i near = _mm_cmplt_epi32(mx32, _mm_slli_epi32(mn32, 4));
    // 40 * mx is built as 32 * mx + 8 * mx, since SSE2 has no packed 32-bit low multiply.
    const __m128i forty = _mm_add_epi32(_mm_slli_epi32(mx32, 5), _mm_slli_epi32(mx32, 3));
    e = _mm_sub_epi32(e, _mm_and_si128(near, forty));
    const __m128i g = _mm_srai_epi32(_mm_add_epi32(e, _mm_set1_epi32(512)), 10);
    const __m128i sq = _mm_madd_epi16(ab, ab);  // a^2 + b^2, 2^31 wrapping to its unsigned pattern
    const __m128i q = Quotients(sq, g);
    // The shift is logical because the scalar form halves an unsigned sum; an arithmetic shift
    // would differ once the top bit is set.
    const __m128i m = _mm_srli_epi32(_mm_add_epi32(q, g), 1);
    // Keeps the low 16 bits with their sign, so that the saturating pack below passes them
    // unchanged and wraps as the scalar conversion does.
    out[h] = _mm_srai_epi32(_mm_slli_epi32(m, 16), 16);
  }
  __m128i m = _mm_packs_epi32(out[0], out[1]);
  // A zero part gives the other one.
  const __m128i zero = _mm_setzero_si128();
  const __m128i aZero = _mm_cmpeq_epi16(a, zero), bZero = _mm_cmpeq_epi16(b, zero);
  m = _mm_or_si128(_mm_and_si128(bZero, a), _mm_andnot_si128(bZero, m));
  // The a == 0 choice is applied last, giving it the same priority as the first test in Magnitude.
  return _mm_or_si128(_mm_and_si128(aZero, b), _mm_andnot_si128(aZero, m));
}
#endif

}  // namespace

// Processes out->count elements; the input may be longer. A missing imaginary plane counts as zero
// and gives absolute values. With 10 elements, one block of eight is followed by two scalar steps,
// so both forms must agree bit for bit or results would depend on an element's position.
bool QFXMathINT16::CalcMagnitude(MS* out, MS* in) {
  if (!Walkable(*out) || !Walkable(*in) || in->count < out->count) return false;
  unsigned i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= out->count; i += 8) {
    const __m128i re = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in->real + i));
    const __m128i im = in->imag ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(in->imag + i)) : _mm_setzero_si128();
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out->real + i), Magnitude8(re, im));
  }
#endif
  for (; i < out->count; ++i) out->real[i] = Magnitude(in->real[i], in->imag ? in->imag[i] : 0);
  out->qshift = in->qshift;
  return true;
}

bool QFXMathINT16::CalcMagnitude(CS* out, CS* in) {
  const unsigned n = out->PlaneCount();
  if (in->PlaneCount() != n) return false;
  return EachPlane(out, [&](unsigned p) { return CalcMagnitude(out->planes[p], in->planes[p]); });
}

bool QFXMathINT16::CalcMagnitude(QS* out, QS* in) {
  if (out->CubeCount() != in->CubeCount()) return false;
  // Ranges of cubes may run at the same time, so the shared result is atomic. It only ever goes
  // from true to false, and the other cubes are still processed after a failure. The lambda refers
  // to locals of this call, so RunOnPool has to finish all ranges before it returns.
  std::atomic<bool> ok{true};
  QFX::RunOnPool(0, static_cast<int>(in->CubeCount()), [&](unsigned, int first, int end) {
    for (int k = first; k < end; ++k) {
      if (!CalcMagnitude(out->cubes[k], in->cubes[k])) ok = false;
    }
  });
  return ok.load();
}

bool QFXMathINT16::CalcMagnitude(QFXVector<short>* out, QFXVector<short>* in) {
  // The casts select the matrix overload; without them this call would resolve to itself and
  // recurse without end.
  return CalcMagnitude(static_cast<MS*>(out), static_cast<MS*>(in));
}

namespace {

// One part scaled by a reciprocal mantissa, rounded by n and limited to the unit range.
inline short UnitPart(short p, int32_t mant, int n) {
  int32_t v = Low16(RoundShift(Mul32(p, mant), n));
  // A unit component lies within -16384 to 16384 in Q14, but the approximate root and reciprocal
  // can push it slightly past, so it is held at the ends.
  if (v > 16384) v = 16384;
  if (v < -16384) v = -16384;
  return static_cast<short>(v);
}

// Unit phasor (Q14) of one element at shift s.
inline void Phasor(short re, short im, int s, short& outRe, short& outIm) {
  // Elements on an axis have exact answers and need no root or division. This test comes first, so
  // a zero element gives (16384, 0), the phasor of angle 0.
  if (im == 0) {
    outRe = re < 0 ? -16384 : 16384;
    outIm = 0;
    return;
  }
  if (re == 0) {
    outRe = 0;
    outIm = im < 0 ? -16384 : 16384;
    return;
  }
  const uint32_t sq = static_cast<uint32_t>(re * re) + static_cast<uint32_t>(im * im);
  unsigned short m;
  int ms;
  // Squaring doubles the shift, hence 2 * s, which is also even as MySqrt_Q2 needs.
  QFXMathINT16::MySqrt_Q2(&m, &ms, sq, 2 * s);
  const int32_t e = pInverseQTable[m];
  // Each reciprocal entry packs an exponent in its low four bits and the mantissa above them; the
  // mask separates the two.
  const int32_t M = e & ~15;
  // Combines the element's shift, the reciprocal's exponent and the root's shift into one rounding
  // shift that leaves the parts in Q14.
  const int n = s + (e & 15) - ms;
  outRe = UnitPart(re, M, n);
  outIm = UnitPart(im, M, n);
}

bool PhasorPlane(QFXMatrix<short>* out, QFXMatrix<short>* in, unsigned first, unsigned end) {
  const int s = in->qshift;
  for (unsigned i = first; i < end; ++i) {
    // The element is passed by value before either output is stored, which lets the in-place forms
    // use the same matrix for in and out.
    Phasor(in->real[i], in->imag ? in->imag[i] : 0, s, out->real[i], out->imag[i]);
  }
  return true;
}

bool CanPhasor(QFXMatrix<short>* out, QFXMatrix<short>* in) {
  // The output must have an imaginary plane because a phasor always has two parts; the input may
  // lack one and is then treated as real.
  return Walkable(*in) && Walkable(*out) && out->imag && out->count >= in->count;
}

}  // namespace

bool QFXMathINT16::CreateNormCube(MS* out, MS* in) {
  if (!CanPhasor(out, in)) return false;
  PhasorPlane(out, in, 0, in->count);
  // Set only after the elements are done: PhasorPlane reads the input's qshift, and in and out may
  // be the same matrix.
  out->qshift = 14;
  return true;
}

bool QFXMathINT16::CreateNormCube(CS* out, CS* in) {
  if (out->PlaneCount() < in->PlaneCount()) return false;
  return EachPlane(in, [&](unsigned p) { return CreateNormCube(out->planes[p], in->planes[p]); });
}

bool QFXMathINT16::CreateNormCube(QS* out, QS* in) {
  if (out->CubeCount() < in->CubeCount()) return false;
  for (unsigned k = 0; k < in->CubeCount(); ++k) {
    if (!CreateNormCube(out->cubes[k], in->cubes[k])) return false;
  }
  return true;
}

// Splits the element range rather than the planes, so each range handles the same elements in
// every plane. The first plane's count N is used for all; a longer plane has just its first N
// elements converted.
bool QFXMathINT16::CreateNormCube_par(CS* out, CS* in) {
  const unsigned planes = in->PlaneCount();
  if (planes == 0) return true;
  if (out->PlaneCount() < planes) return false;
  const unsigned N = in->planes[0]->count;
  for (unsigned p = 0; p < planes; ++p) {
    // Everything is checked before the pool starts, because the ranges have no way to report a
    // failure.
    if (!CanPhasor(out->planes[p], in->planes[p]) || in->planes[p]->count < N) return false;
  }
  QFX::RunOnPool(0, static_cast<int>(N), [&](unsigned, int first, int end) {
    for (unsigned p = 0; p < planes; ++p) {
      PhasorPlane(out->planes[p], in->planes[p], static_cast<unsigned>(first), static_cast<unsigned>(end));
    }
  });
  // The shifts change only once all ranges are finished; each range reads the input's qshift, so
  // an earlier change could give an in-place call the wrong scale.
  for (unsigned p = 0; p < planes; ++p) out->planes[p]->qshift = 14;
  return true;
}

bool QFXMathINT16::CreateTrigCube(MS* m) {
  if (!Walkable(*m) || !m->imag) return false;
  PhasorPlane(m, m, 0, m->count);
  m->qshift = 14;
  return true;
}

bool QFXMathINT16::CreateTrigCube(CS* m) {
  return EachPlane(m, [&](unsigned p) { return CreateTrigCube(m->planes[p]); });
}

bool QFXMathINT16::CreateTrigCube(QS* m) {
  for (unsigned k = 0; k < m->CubeCount(); ++k) {
    if (!CreateTrigCube(m->cubes[k])) return false;
  }
  return true;
}

// Divides each element by a supplied magnitude instead of computing a root. The two planes may
// have different shifts, which d accounts for, and mag must cover every input element.
bool QFXMathINT16::CreateTrigCube(MS* out, MS* in, MS* mag) {
  if (!CanPhasor(out, in) || !Walkable(*mag) || mag->count < in->count) return false;
  const int d = mag->qshift - in->qshift + 14;
  for (unsigned i = 0; i < in->count; ++i) {
    const short re = in->real[i];
    const short im = in->imag ? in->imag[i] : 0;
    if (im == 0 || re == 0) {
      // On an axis the magnitude is not consulted, and the shift of 0 is unused since Phasor
      // returns before reaching it.
      Phasor(re, im, 0, out->real[i], out->imag[i]);
      continue;
    }
    // A stored magnitude of 0 keeps this mantissa and exponent 0, so no reciprocal of zero is
    // requested.
    int32_t mant = 16384;
    int e = 0;
    if (mag->real[i] != 0) Reciprocal(mag->real[i], mant, e);
    // Reduces to e plus the input's shift minus the magnitude's. With shifts 10 and 12, d is 16
    // and n is e - 2.
    const int n = 14 + e - d;
    out->real[i] = UnitPart(re, mant, n);
    out->imag[i] = UnitPart(im, mant, n);
  }
  out->qshift = 14;
  return true;
}

bool QFXMathINT16::CreateTrigCube(CS* out, CS* in, CS* mag) {
  if (out->PlaneCount() < in->PlaneCount() || mag->PlaneCount() < in->PlaneCount()) return false;
  return EachPlane(in, [&](unsigned p) { return CreateTrigCube(out->planes[p], in->planes[p], mag->planes[p]); });
}

bool QFXMathINT16::CreateTrigCube(QS* out, QS* in, QS* mag) {
  if (out->CubeCount() < in->CubeCount() || mag->CubeCount() < in->CubeCount()) return false;
  for (unsigned k = 0; k < in->CubeCount(); ++k) {
    if (!CreateTrigCube(out->cubes[k], in->cubes[k], mag->cubes[k])) return false;
  }
  return true;
}

// The in-place forms pass m as both input and output, which works because both parts of an element
// are copied before either is written.
bool QFXMathINT16::CreateTrigCube(MS* m, MS* mag) { return CreateTrigCube(m, m, mag); }
bool QFXMathINT16::CreateTrigCube(CS* m, CS* mag) { return CreateTrigCube(m, m, mag); }
bool QFXMathINT16::CreateTrigCube(QS* m, QS* mag) { return CreateTrigCube(m, m, mag); }

// Multiplies a by b in place as complex numbers, which adds their angles. The products are shifted
// by b's qshift, so a keeps its own scale and its qshift is not changed.
bool QFXMathINT16::AddAngles(MS* a, MS* b) {
  if (!QFX::detail::HasBothPlanes(*a) || !QFX::detail::HasBothPlanes(*b) || b->count < a->count) return false;
  const int s = b->qshift;
  unsigned i = 0;
#if defined(__SSE2__)
  {
    // RoundShift of the 32-bit products, eight at a time: the same wrapping add and the same
    // shift for every element (a right shift past 31 fills with the sign as one of 31 does).
    const __m128i half = _mm_set1_epi32(static_cast<int>(Half(s)));
    const __m128i count = _mm_cvtsi32_si128(s < 0 ? (-s) & 31 : s);
    auto shifted = [&](__m128i p) {
      p = _mm_add_epi32(p, half);
      return s < 0 ? _mm_sll_epi32(p, count) : _mm_sra_epi32(p, count);
    };
    auto low16 = [](__m128i v) { return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16); };
    for (; i + 8 <= a->count; i += 8) {
      const __m128i ar = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a->real + i));
      const __m128i ai = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a->imag + i));
      const __m128i br = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b->real + i));
      const __m128i bi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b->imag + i));
      // The low and high product halves are interleaved into full 32-bit products later. The four
      // products stay separate because each is rounded before the sum; a combined multiply-add
      // would round once and could differ from the scalar tail in the last bit.
      const __m128i rrLo = _mm_mullo_epi16(ar, br), rrHi = _mm_mulhi_epi16(ar, br);
      const __m128i iiLo = _mm_mullo_epi16(ai, bi), iiHi = _mm_mulhi_epi16(ai, bi);
      const __m128i riLo = _mm_mullo_epi16(ar, bi), riHi = _mm_mulhi_epi16(ar, bi);
      const __m128i irLo = _mm_mullo_epi16(br, ai), irHi = _mm_mulhi_epi16(br, ai);
      __m128i re[2], im[2];
      for (int h = 0; h < 2; ++h) {
        auto widen = [h](__m128i lo, __m128i hi) { return h == 0 ? _mm_unpacklo_epi16(lo, hi) : _mm_unpackhi_epi16(lo, hi); };
        re[h] = low16(_mm_sub_epi32(shifted(widen(rrLo, rrHi)), shifted(widen(iiLo, iiHi))));
        im[h] = low16(_mm_add_epi32(shifted(widen(riLo, riHi)), shifted(widen(irLo, irHi))));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(a->real + i), _mm_packs_epi32(re[0], re[1]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(a->imag + i), _mm_packs_epi32(im[0], im[1]));
    }
  }
#endif
  for (; i < a->count; ++i) {
    // All four parts are read first, since the new real part is stored before the imaginary one is
    // computed from the old.
    const int32_t ar = a->real[i], ai = a->imag[i], br = b->real[i], bi = b->imag[i];
    a->real[i] = Low16(static_cast<int64_t>(RoundShift(ar * br, s)) - RoundShift(ai * bi, s));
    a->imag[i] = Low16(static_cast<int64_t>(RoundShift(ar * bi, s)) + RoundShift(br * ai, s));
  }
  return true;
}

bool QFXMathINT16::AddAngles(CS* a, CS* b) {
  if (b->PlaneCount() < a->PlaneCount()) return false;
  return EachPlane(a, [&](unsigned p) { return AddAngles(a->planes[p], b->planes[p]); });
}

bool QFXMathINT16::AddAngles(QS* a, QS* b) {
  if (b->CubeCount() < a->CubeCount()) return false;
  for (unsigned k = 0; k < a->CubeCount(); ++k) {
    if (!AddAngles(a->cubes[k], b->cubes[k])) return false;
  }
  return true;
}

// The result carries the common shift of a and b.
bool QFXMathINT16::SubtractAngles(MS* out, MS* a, MS* b) {
  // The result carries one shift, so differing shifts are refused rather than converted.
  if (a->qshift != b->qshift) return false;
  if (!QFX::detail::HasBothPlanes(*out) || !QFX::detail::HasBothPlanes(*a) || !QFX::detail::HasBothPlanes(*b) ||
      a->count < out->count || b->count < out->count)
    return false;
  const int s = a->qshift;
  for (unsigned i = 0; i < out->count; ++i) {
    const int32_t ar = a->real[i], ai = a->imag[i], br = b->real[i], bi = b->imag[i];
    // This is the conjugate of a times b, so the result has the angle of b less that of a. In Q14,
    // a = (0, 16384) at 90 degrees and b = (16384, 0) at 0 degrees give (0, -16384), which is -90
    // degrees.
    out->real[i] = Low16(static_cast<int64_t>(RoundShift(ar * br, s)) + RoundShift(ai * bi, s));
    out->imag[i] = Low16(static_cast<int64_t>(RoundShift(ar * bi, s)) - RoundShift(ai * br, s));
  }
  out->qshift = s;
  return true;
}

bool QFXMathINT16::SubtractAngles(CS* out, CS* a, CS* b) {
  const unsigned n = out->PlaneCount();
  if (a->PlaneCount() < n || b->PlaneCount() < n) return false;
  return EachPlane(out, [&](unsigned p) { return SubtractAngles(out->planes[p], a->planes[p], b->planes[p]); });
}

bool QFXMathINT16::SubtractAngles(QS* out, QS* a, QS* b) {
  const unsigned n = out->CubeCount();
  if (a->CubeCount() < n || b->CubeCount() < n) return false;
  for (unsigned k = 0; k < n; ++k) {
    if (!SubtractAngles(out->cubes[k], a->cubes[k], b->cubes[k])) return false;
  }
  return true;
}

// Angles beyond +-359 are first reduced modulo 360.
int QFXMathINT16::CosINT16(int degrees) {
  const int d = (degrees > 359 || degrees < -359) ? degrees % 360 : degrees;
  // The sign is dropped because cosine is even. The reduction above comes first, so even the most
  // negative int can be negated here.
  int a = d < 0 ? -d : d;
  int sign = 1;
  if (a >= 180) {
    sign = -1;
    a -= 180;
  }
  // Folds the second quadrant onto the table's range of 0 to 90 with a change of sign. For 200
  // degrees the step above leaves 20 and the result is -COS_VALS[20]; for 120 it is -COS_VALS[60].
  if (a >= 91 && a <= 180) {
    a = 180 - a;
    sign = -sign;
  }
  return sign * COS_VALS[a];
}

int QFXMathINT16::SinINT16(int degrees) {
  const int d = (degrees > 359 || degrees < -359) ? degrees % 360 : degrees;
  // Sine is odd, so the sign of the angle is kept and flipped once more past 179. For -200 the two
  // changes cancel and the result is SIN_VALS[20].
  int sign = d < 0 ? -1 : 1;
  int a = d < 0 ? -d : d;
  if (a > 179) {
    a -= 180;
    sign = -sign;
  }
  // Sine is symmetric about 90 degrees, so unlike the cosine this fold leaves the sign alone.
  if (a >= 91 && a <= 180) a = 180 - a;
  return sign * SIN_VALS[a];
}

// Returns a whole-degree angle from 0 to 359. The axes are answered directly, with (0, 0) giving
// 0; otherwise the ratio's absolute value is looked up and the quadrant places the angle.
int QFXMathINT16::ATanINT16(int y, int x) {
  if (x == 0) return y > 0 ? 90 : (y < 0 ? 270 : 0);
  if (y == 0) return x < 0 ? 180 : 0;
  // The ratio is scaled by 1024 in 64 bits, so a large y cannot overflow.
  const int64_t t = (x == -1) ? -1024 * static_cast<int64_t>(y) : (static_cast<int64_t>(y) * 1024) / x;
  const int64_t r = t < 0 ? -t : t;
  const int quadrant = x > 0 ? (y > 0 ? 1 : 4) : (y > 0 ? 2 : 3);
  // Besides answering steep ratios, this bounds the scan below, which has no index limit of its
  // own and needs an entry of at least r to stop.
  if (r > 58665) return quadrant <= 2 ? 90 : 270;
  int j = 1;
  while (ATanVals[j] < r) ++j;
  // Entry j stands for j + 1 degrees, so this picks the nearer of two neighbours, with a tie going
  // to the smaller angle. Since j starts at 1, an angle off the axes is at least 1 degree from the
  // x axis.
  const int theta = (ATanVals[j] - r < r - ATanVals[j - 1]) ? j + 1 : j;
  switch (quadrant) {
    case 1:
      return theta;
    case 2:
      return 180 - theta;
    case 3:
      return 180 + theta;
    default:
      return 360 - theta;
  }
}

// Finds the integer root, rounded down, one bit at a time from the top, using only the low 32 bits
// of x.
unsigned QFXMathINT16::SqrtINT16(unsigned long x) {
  uint32_t rem = static_cast<uint32_t>(x);
  uint32_t root = 0;
  for (int k = 15; k >= 0; --k) {
    // The trial is the growth of root squared when bit k is added: 2 * root * 2^k + 2^(2k). For x
    // = 10, bit 1 takes 4 and leaves 6, then bit 0 takes 5 and leaves 1, giving 3.
    const uint64_t trial = (static_cast<uint64_t>(root) << (k + 1)) + (uint64_t{1} << (2 * k));
    if (rem >= trial) {
      rem -= static_cast<uint32_t>(trial);
      root |= 1u << k;
    }
  }
  return root;
}

// Seed from the reciprocal table, then Newton steps y = y (2 - x y) with the correction
// held in Q14 (rounding 8192, 14-bit shift), stopping when an estimate repeats.
bool QFXMathINT16::GetInvLUTNewt(short* m, int* e, short x) {
  // Zero has no reciprocal; it gets this fixed pair and still returns true, so callers see no
  // failure.
  if (x == 0) {
    *m = 16384;
    *e = 13;
    return true;
  }
  int32_t y;
  int E;
  Reciprocal(x, y, E);
  // The mantissa is returned as a short, so the seed and every estimate are held in that range.
  if (y > 32767) y = 32767;
  if (y < -32768) y = -32768;
  const int shift = E + 14;
  for (int step = 0; step < 3; ++step) {
    const int64_t p = static_cast<int64_t>(x) * y;                // ~ 2^shift
    // Both shifts are valid only while shift is at least 14 and at most 61, so this depends on the
    // exponent Reciprocal returns.
    const int64_t corr = ((int64_t{2} << shift) - p) >> (shift - 14);  // 2 - x y in Q14
    // With x = 20000, shift 29 and an estimate of 26000, the correction is 16898 and the next
    // estimate 26816, close to the exact 26843.5.
    int64_t next = (y * corr + 8192) >> 14;
    if (next > 32767) next = 32767;
    if (next < -32768) next = -32768;
    if (next == y) break;
    y = static_cast<int32_t>(next);
  }
  *m = static_cast<short>(y);
  *e = shift;
  return true;
}

// Divides by multiplying a with the reciprocal of b, giving a mantissa q at shift e. A zero a
// gives 0 at shift 0, and a zero b goes through the fixed pair above, so the call always returns
// true.
bool QFXMathINT16::MyDiv(short* q, int* e, short* a, short* b) {
  if (*a == 0) {
    *q = 0;
    *e = 0;
    return true;
  }
  int32_t av = *a;
  int doublings = 0;
  // Scales a up to at least 16384 so that the 15-bit shift below keeps as many significant bits as
  // possible; 1000 is doubled five times to 32000. Zero has already returned, or this loop would
  // not end.
  while ((av < 0 ? -av : av) < 16384) {
    av *= 2;
    ++doublings;
  }
  short rm;
  int re;
  // With b = 20000 and a reciprocal of 26843 at shift 29, an a of 1000 gives q = 26214 at shift 29
  // + 5 - 15 = 19, which is about 0.05.
  GetInvLUTNewt(&rm, &re, *b);
  *q = Low16((static_cast<int64_t>(rm) * av + 16384) >> 15);
  *e = re + doublings - 15;
  return true;
}
