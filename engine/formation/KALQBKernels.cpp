#include "engine/formation/KALQBKernels.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kalqb {

const short pQshiftbG0b[14] = {107, -127, 1136, -1274, -3841, 9021, 24777,
                               18639, 389, -3497, 781, 558, -178, -149};
const short pQshiftbG1b[14] = {-149, 178, 558, -781, -3497, -389, 18639,
                               -24777, 9021, 3841, -1274, -1136, -127, -107};
const short pLegallG0o[3] = {8192, 16384, 8192};
const short pLegallG1o[5] = {-4096, -8192, 24576, -8192, -4096};
const short pLegallAnalysisLow[5] = {-4096, 8192, 24576, 8192, -4096};

namespace {

constexpr int kMaxTaps = 64;

// The four decimating tables, as each call would hold them on its stack.
constexpr short kG0[14] = {107, -127, 1136, -1274, -3841, 9021, 24777,
                           18639, 389, -3497, 781, 558, -178, -149};
constexpr short kG0r[14] = {-149, -178, 558, 781, -3497, 389, 18639,
                            24777, 9021, -3841, -1274, 1136, -127, 107};
constexpr short kG1[14] = {-149, 178, 558, -781, -3497, -389, 18639,
                           -24777, 9021, 3841, -1274, -1136, -127, -107};
constexpr short kG1r[14] = {-107, -127, -1136, -1274, 3841, 9021, -24777,
                            18639, -389, -3497, -781, 558, 178, -149};

// Half-sample symmetric extension of index i on a line of n >= 1 samples, any reach.
inline int Ext(int i, int n) {
  if (i >= 0 && i < n) return i;
  const long long period = 2LL * n;
  long long m = i % period;
  if (m < 0) m += period;
  return static_cast<int>(m < n ? m : period - 1 - m);
}

// The two phases of a decimating pair: output 2m from `taps0` at extended samples
// 4m + offset0 + 2j, output 2m + 1 from `taps1` at 4m + offset1 + 2j.
struct PairPhases {
  const short* taps0;
  int offset0;
  const short* taps1;
  int offset1;
};

PairPhases Phases(int pair) {
  if (pair == kPairLow) return {kG0, -12, kG0r, -11};
  return {kG1r, -11, kG1, -12};
}

// R_s of an exact sum, the rounding done at 64 bits so that it cannot overflow whatever the shift.
inline int64_t Round(int64_t sum, int s) {
  if (s <= 0) return sum;
  if (s > 31) s = 31;
  return (sum + (int64_t(1) << (s - 1))) >> s;
}
// The same for a 32-bit sum of at most 2^31 - 2^15 in magnitude (every 32-bit sum here): up to
// shift 15 the rounding stays in 32 bits.
inline int32_t Round(int32_t sum, int s) {
  if (s > 0 && s <= 15) return (sum + (1 << (s - 1))) >> s;
  return static_cast<int32_t>(Round(int64_t(sum), s));
}

// A value stored in 16 bits saturates where it would not fit.
inline short Sat16(int32_t v) { return static_cast<short>(std::min(32767, std::max(-32768, v))); }
inline short Sat16(int64_t v) { return static_cast<short>(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

template <class T>
inline T Store(int32_t v);
template <>
inline short Store<short>(int32_t v) {
  return Sat16(v);
}
// The 8-bit form keeps the low byte.
template <>
inline uint8_t Store<uint8_t>(int32_t v) {
  return static_cast<uint8_t>(v);
}

// Whether sums over 16-bit samples stay exact in 32 bits: |sum| is at most 32768 times the
// absolute sum of the taps one output uses, which must stay below 2^31.
inline bool Fits32(int64_t tapsAbsoluteSum) { return tapsAbsoluteSum * 32768 < (int64_t(1) << 31); }

// The largest absolute sum of the taps that one interpolating output uses: every other tap
// (all even or all odd indexes) of each tap set.
inline int64_t InterpBound(const short* taps1, const short* taps2, int m) {
  int64_t parity[2] = {0, 0};
  for (int j = 0; j < m; ++j) {
    parity[j % 2] += std::abs(int32_t(taps1[j]));
    if (taps2) parity[j % 2] += std::abs(int32_t(taps2[j]));
  }
  return std::max(parity[0], parity[1]);
}

inline bool DecimatingLength(int n) { return n >= 24 && n % 4 == 0; }

#if defined(__SSE2__)

// R_s of four 32-bit sums: (sum >> s) + bit s - 1 of sum is (sum + 2^(s-1)) >> s without the
// addition that could pass 32 bits.
inline __m128i Round4(__m128i sum, int s) {
  if (s <= 0) return sum;
  if (s > 31) s = 31;
  const __m128i half = _mm_and_si128(_mm_sra_epi32(sum, _mm_cvtsi32_si128(s - 1)), _mm_set1_epi32(1));
  return _mm_add_epi32(_mm_sra_epi32(sum, _mm_cvtsi32_si128(s)), half);
}

// The 14 taps of a decimating phase as seven 32-bit lanes of tap pairs, tap 2l in the low half.
inline void TapPairs(const short* taps, __m128i t[7]) {
  for (int l = 0; l < 7; ++l) {
    const uint32_t lo = static_cast<uint16_t>(taps[2 * l]), hi = static_cast<uint16_t>(taps[2 * l + 1]);
    t[l] = _mm_set1_epi32(static_cast<int>(hi << 16 | lo));
  }
}

// Unrounded sums of outputs m..m+3 of both phases from their split sample pairs.
inline void PhaseSums4(const short* lines0, const short* lines1, const __m128i t0[7], const __m128i t1[7], int m,
                       __m128i& s0, __m128i& s1) {
  s0 = _mm_setzero_si128();
  s1 = _mm_setzero_si128();
  for (int l = 0; l < 7; ++l) {
    const __m128i* a0 = reinterpret_cast<const __m128i*>(lines0 + 2 * (m + l));
    const __m128i* a1 = reinterpret_cast<const __m128i*>(lines1 + 2 * (m + l));
    s0 = _mm_add_epi32(s0, _mm_madd_epi16(_mm_loadu_si128(a0), t0[l]));
    s1 = _mm_add_epi32(s1, _mm_madd_epi16(_mm_loadu_si128(a1), t1[l]));
  }
}

// The tap pairs and split lines of one decimating pair along a row: each phase reads the
// line its offset starts on (even: extended samples from -12, odd: from -11).
struct RowPairTaps {
  __m128i t0[7], t1[7];
  const short* lines0;
  const short* lines1;
  RowPairTaps(const PairPhases& p, const short* even, const short* odd)
      : lines0(p.offset0 == -12 ? even : odd), lines1(p.offset1 == -12 ? even : odd) {
    TapPairs(p.taps0, t0);
    TapPairs(p.taps1, t1);
  }
  void Sums4(int m, __m128i& s0, __m128i& s1) const { PhaseSums4(lines0, lines1, t0, t1, m, s0, s1); }
};

// Both outputs of every decimating pair of a line: y0[m] and y1[m] for m < n/4, each R_s
// of its 14-tap sum as the header writes it. The extended line's samples x~[4i - 12 + r]
// are gathered by phase into pairs, (r = 0, 2) in even and (1, 3) in odd, so that output
// m's 14 taps are 7 pairs at entries m .. m + 6: four outputs by seven pmaddwd, whose pair
// sums, like every partial sum, stay within the 32-bit bound of the whole sum.
struct LineScratch {
  std::vector<short> even, odd;
};

void DecimatingLine(const short* x, int n, int pair, int shift, int32_t* y0, int32_t* y1) {
  thread_local LineScratch scratch;
  const int outputs = n / 4;
  const int entries = outputs + 10;  // the last group of four reads up to entry outputs + 8
  scratch.even.resize(2 * static_cast<size_t>(entries));
  scratch.odd.resize(2 * static_cast<size_t>(entries));
  short* even = scratch.even.data();
  short* odd = scratch.odd.data();
  for (int i = 0; i < entries; ++i) {
    const int at = 4 * i - 12;
    if (at >= 0 && at + 3 < n) {
      even[2 * i] = x[at];
      even[2 * i + 1] = x[at + 2];
      odd[2 * i] = x[at + 1];
      odd[2 * i + 1] = x[at + 3];
    } else {
      even[2 * i] = x[Ext(at, n)];
      even[2 * i + 1] = x[Ext(at + 2, n)];
      odd[2 * i] = x[Ext(at + 1, n)];
      odd[2 * i + 1] = x[Ext(at + 3, n)];
    }
  }
  const RowPairTaps phases(Phases(pair), even, odd);
  for (int m = 0; m < outputs; m += 4) {
    __m128i s0, s1;
    phases.Sums4(m, s0, s1);
    alignas(16) int32_t r0[4], r1[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(r0), Round4(s0, shift));
    _mm_store_si128(reinterpret_cast<__m128i*>(r1), Round4(s1, shift));
    for (int q = 0; q < 4 && m + q < outputs; ++q) {
      y0[m + q] = r0[q];
      y1[m + q] = r1[q];
    }
  }
}

#else

// One decimating output, 14 taps at every other sample from `start`. The Q-shift taps' absolute
// sum is 64474, so the sum of 16-bit samples is exact in 32 bits.
inline int32_t DecimatingSum(const short* taps, const short* x, int start, int n) {
  int32_t acc = 0;
  if (start >= 0 && start + 26 < n) {
    const short* p = x + start;
    for (int j = 0; j < 14; ++j) acc += int32_t(taps[j]) * p[2 * j];
  } else {
    for (int j = 0; j < 14; ++j) acc += int32_t(taps[j]) * x[Ext(start + 2 * j, n)];
  }
  return acc;
}

// Outputs 2m (phase 0) and 2m+1 (phase 1) of a decimating pair, at 32 bits.
inline void DecimatingPair(const short* x, int n, int m, int pair, int shift, int32_t& y0, int32_t& y1) {
  const int even = 4 * m - 12;
  const int odd = 4 * m - 11;
  if (pair == kPairLow) {
    y0 = Round(DecimatingSum(kG0, x, even, n), shift);
    y1 = Round(DecimatingSum(kG0r, x, odd, n), shift);
  } else {
    y0 = Round(DecimatingSum(kG1r, x, odd, n), shift);
    y1 = Round(DecimatingSum(kG1, x, even, n), shift);
  }
}

void DecimatingLine(const short* x, int n, int pair, int shift, int32_t* y0, int32_t* y1) {
  for (int m = 0; m < n / 4; ++m) DecimatingPair(x, n, m, pair, shift, y0[m], y1[m]);
}

#endif

// y0 and y1 of DecimatingLine, n/4 each, for the caller's thread.
struct PairOutputs {
  std::vector<int32_t> y0, y1;
  void Size(int n) {
    y0.resize(static_cast<size_t>(n / 4));
    y1.resize(static_cast<size_t>(n / 4));
  }
};

// q2c of two filtered values kept at 32 bits. Below shift 15 their sum times 11585 passes 32
// bits; from shift 15 on each value is at most 64474 and the 32-bit form is exact.
template <class Acc>
inline short Q2c(int32_t a, int32_t b, bool add) {
  const Acc v = add ? Acc(a) + b : Acc(a) - b;
  return Sat16(Acc(v * 11585 + 16384) >> 15);
}

template <class Acc>
void FusedQ2c(const short* line0, const short* line1, int n, long long rowStride, int pair, int shift, short* re1,
              short* im1, short* re2, short* im2) {
  thread_local PairOutputs first, second;
  first.Size(n);
  second.Size(n);
  DecimatingLine(line0, n, pair, shift, first.y0.data(), first.y1.data());
  DecimatingLine(line1, n, pair, shift, second.y0.data(), second.y1.data());
  for (int k = 0; k < n / 4; ++k) {
    const int32_t p00 = first.y0[k], p01 = first.y1[k], p10 = second.y0[k], p11 = second.y1[k];  // P(dx, dy)
    const long long at = k * rowStride;
    re1[at] = Q2c<Acc>(p00, p11, false);
    im1[at] = Q2c<Acc>(p01, p10, true);
    re2[at] = Q2c<Acc>(p00, p11, true);
    im2[at] = Q2c<Acc>(p01, p10, false);
  }
}

// LeGall analysis low-pass of one line of any sample type.
// The taps' absolute sum is 49152: exact in 32 bits for 16-bit samples.
template <class In, class Out>
void LegallLine(const In* x, int n, long long stride, int shift, Out* out) {
  if (!x || !out || n < 4 || n % 4 != 0) return;
  for (int i = 0; i < n; ++i) {
    int32_t acc;
    if (i >= 2 && i + 2 < n) {
      acc = -4096 * int32_t(x[i - 2]) + 8192 * int32_t(x[i - 1]) + 24576 * int32_t(x[i]) + 8192 * int32_t(x[i + 1]) -
            4096 * int32_t(x[i + 2]);
    } else {
      acc = 0;
      for (int j = 0; j < 5; ++j) acc += int32_t(pLegallAnalysisLow[j]) * x[Ext(i - 2 + j, n)];
    }
    out[i * stride] = Store<Out>(Round(acc, shift));
  }
}

// Sums of one interpolating group: the window holds x~[2i - (m2-1) .. 2i + m2]. Acc is int32_t
// where the taps keep every sum exact in it (Fits32), int64_t otherwise.
template <class Acc>
inline void InterpSums(const short* g, int m, const short* w, int flag, Acc s[4]) {
  const int m2 = m / 2;
  const int aoff = flag ? 1 : 0;
  const int boff = flag ? 0 : 1;
  for (int l = 0; l < m2; ++l) {
    const Acc xa = w[aoff + 2 * l];
    const Acc xb = w[boff + 2 * l];
    s[0] += g[m - 2 - 2 * l] * xa;
    s[1] += g[2 * l + 1] * xb;
    s[2] += g[m - 1 - 2 * l] * xa;
    s[3] += g[2 * l] * xb;
  }
}

inline void Gather(const short* x, int n, int lo, int m, short* w) {
  if (lo >= 0 && lo + m <= n) {
    for (int t = 0; t < m; ++t) w[t] = x[lo + t];
  } else {
    for (int t = 0; t < m; ++t) w[t] = x[Ext(lo + t, n)];
  }
}

inline bool InterpShape(int n, int m) {
  return n >= 12 && n % 2 == 0 && m >= 2 && m <= kMaxTaps && m % 2 == 0 && (m / 2) % 2 == 1;
}

}  // namespace

int iKAMakeSpecialIdx(int tapCount, short* left, short* right) {
  if (!left || !right || tapCount < 2 || tapCount % 2 != 0) return -1;
  const int m = tapCount;
  const int m2 = m / 2;
  int k = 0;
  for (int v = m2 - 1; v >= 0; --v) left[k++] = static_cast<short>(v);
  for (int v = 0; v <= m - 2; ++v) left[k++] = static_cast<short>(v);
  k = 0;
  for (int v = 1; v <= m - 1; ++v) right[k++] = static_cast<short>(v);
  for (int v = m - 1; v >= m2; --v) right[k++] = static_cast<short>(v);
  return 0;
}

void coldfilt_b_trans(const short* line, int n, int stride, short* out, int pair, int shift) {
  if (!line || !out || !DecimatingLength(n)) return;
  const long long st = stride;
  thread_local PairOutputs y;
  y.Size(n);
  DecimatingLine(line, n, pair, shift, y.y0.data(), y.y1.data());
  for (int m = 0; m < n / 4; ++m) {
    out[(2 * m) * st] = Sat16(y.y0[m]);
    out[(2 * m + 1) * st] = Sat16(y.y1[m]);
  }
}

void coldfilt_b_trans(const short* line, int n, int stride, short* lowOut, short* highOut, int shift) {
  if (!lowOut || !highOut) return;
  coldfilt_b_trans(line, n, stride, lowOut, kPairLow, 15);
  coldfilt_b_trans(line, n, stride, highOut, kPairHigh, shift);
}

void coldfilt_b(const short* line, int n, short* out, int pair, int shift) {
  coldfilt_b_trans(line, n, 1, out, pair, shift);
}

void coldfilt_b_trans_q2c(const short* line0, const short* line1, int n, int width, int pair,
                          int shift, short* re1, short* im1, short* re2, short* im2) {
  if (!line0 || !line1 || !re1 || !im1 || !re2 || !im2 || !DecimatingLength(n)) return;
  const long long rowStride = width / 2;
  if (shift >= 15)
    FusedQ2c<int32_t>(line0, line1, n, rowStride, pair, shift, re1, im1, re2, im2);
  else
    FusedQ2c<int64_t>(line0, line1, n, rowStride, pair, shift, re1, im1, re2, im2);
}

void coldfilt_b_trans2D(const short*, int, int, int, short*, short*, short*, int) {}

// ---- Whole-image forms of the forward passes ----

namespace {

// The 14 rows one column output reads: rows[j] is the extended row first + 2j of an array
// of `rows` rows of `cols` values.
inline void ColumnRows(const short* array, int cols, int rows, int first, const short* out[14]) {
  for (int j = 0; j < 14; ++j) out[j] = array + static_cast<size_t>(Ext(first + 2 * j, rows)) * cols;
}

// One decimating output down column x, at 32 bits, rounded.
inline int32_t ColumnSum(const short* const rows[14], const short* taps, int x, int shift) {
  int32_t acc = 0;
  for (int j = 0; j < 14; ++j) acc += int32_t(taps[j]) * rows[j][x];
  return Round(acc, shift);
}

// LeGall output i of a line, any position, from the extension.
template <class In>
inline int32_t LegallAt(const In* x, int n, int i) {
  int32_t acc = 0;
  for (int j = 0; j < 5; ++j) acc += int32_t(pLegallAnalysisLow[j]) * x[Ext(i - 2 + j, n)];
  return acc;
}

#if defined(__SSE2__)

inline __m128i WidenLo(__m128i x) { return _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16); }
inline __m128i WidenHi(__m128i x) { return _mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16); }

// 4096 (-a + 2b + 6c + 2d - e): the LeGall sum, the taps being multiples of 4096.
inline __m128i LegallSum4(__m128i a, __m128i b, __m128i c, __m128i d, __m128i e) {
  const __m128i c6 = _mm_add_epi32(_mm_slli_epi32(c, 2), _mm_slli_epi32(c, 1));
  const __m128i s = _mm_sub_epi32(_mm_add_epi32(c6, _mm_slli_epi32(_mm_add_epi32(b, d), 1)), _mm_add_epi32(a, e));
  return _mm_slli_epi32(s, 12);
}

inline __m128i TapPair(const short* taps, int l) {
  const uint32_t lo = static_cast<uint16_t>(taps[2 * l]), hi = static_cast<uint16_t>(taps[2 * l + 1]);
  return _mm_set1_epi32(static_cast<int>(hi << 16 | lo));
}

// The 14-tap sums of columns x .. x + 7: rows 2l and 2l + 1 interleaved, one pmaddwd per
// pair of taps; every partial sum stays within the bound of the whole.
inline void ColumnSums8(const short* const rows[14], const __m128i tp[7], int x, __m128i& lo, __m128i& hi) {
  lo = _mm_setzero_si128();
  hi = _mm_setzero_si128();
  for (int l = 0; l < 7; ++l) {
    const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * l] + x));
    const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * l + 1] + x));
    lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(r0, r1), tp[l]));
    hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(r0, r1), tp[l]));
  }
}

// Sat16(((v * 11585 + 16384) >> 15)) of four 32-bit values without a 64-bit product:
// with v = 32768 hi + lo (0 <= lo < 32768) it is 11585 hi + ((11585 lo + 16384) >> 15);
// a hi beyond 16 bits saturates the result either way.
inline __m128i Q2c4(__m128i v) {
  const __m128i k = _mm_set1_epi32(11585);
  const __m128i hi = _mm_unpacklo_epi16(_mm_packs_epi32(_mm_srai_epi32(v, 15), v), _mm_setzero_si128());
  const __m128i lo = _mm_and_si128(v, _mm_set1_epi32(0x7FFF));
  const __m128i low = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(lo, k), _mm_set1_epi32(16384)), 15);
  return _mm_add_epi32(_mm_madd_epi16(hi, k), low);
}

inline void Store4(short* at, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(at), _mm_packs_epi32(v, v)); }

#endif

void LegallRowU8(const uint8_t* x, int n, int shift, short* out) {
  int i = 0;
  for (; i < 2 && i < n; ++i) out[i] = Sat16(Round(LegallAt(x, n, i), shift));
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  auto at = [&](int k) { return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + k)), zero); };
  if (shift >= 12) {
    // The sum is 4096 t with t = -a + 2b + 6c + 2d - e within 16 bits for bytes, so R_s of it
    // is t shifted by s - 12 plus bit s - 13 of t (none for s = 12), all in 16 bits; from 31 on
    // the shift acts as 31 and the 16-bit shifts fill with the sign as the 32-bit ones do.
    const int s = shift > 31 ? 31 : shift;
    const __m128i by = _mm_cvtsi32_si128(s - 12), byLess = _mm_cvtsi32_si128(s - 13);
    const __m128i one = _mm_set1_epi16(1);
    for (; i + 10 <= n; i += 8) {  // reads x[i - 2 .. i + 9]
      const __m128i a = at(i - 2), b = at(i - 1), c = at(i), d = at(i + 1), e = at(i + 2);
      const __m128i c6 = _mm_add_epi16(_mm_slli_epi16(c, 2), _mm_slli_epi16(c, 1));
      const __m128i t = _mm_sub_epi16(_mm_add_epi16(c6, _mm_slli_epi16(_mm_add_epi16(b, d), 1)), _mm_add_epi16(a, e));
      const __m128i r = s == 12 ? t : _mm_add_epi16(_mm_sra_epi16(t, by), _mm_and_si128(_mm_sra_epi16(t, byLess), one));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), r);
    }
  }
  for (; i + 10 <= n; i += 8) {  // reads x[i - 2 .. i + 9]
    const __m128i a = at(i - 2), b = at(i - 1), c = at(i), d = at(i + 1), e = at(i + 2);
    const __m128i lo = LegallSum4(WidenLo(a), WidenLo(b), WidenLo(c), WidenLo(d), WidenLo(e));
    const __m128i hi = LegallSum4(WidenHi(a), WidenHi(b), WidenHi(c), WidenHi(d), WidenHi(e));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(Round4(lo, shift), Round4(hi, shift)));
  }
#endif
  for (; i < n; ++i) out[i] = Sat16(Round(LegallAt(x, n, i), shift));
}

// One output row of the LeGall column pass from its five extended input rows.
void LegallColumnRow(const short* const r[5], int w, int shift, short* out) {
  int x = 0;
#if defined(__SSE2__)
  // -a + 2b + 6c + 2d - e as three pmaddwd, times 4096 (below 2^31 for 16-bit samples).
  const __m128i ab = _mm_set1_epi32(2 << 16 | 0xFFFF), cd = _mm_set1_epi32(2 << 16 | 6), e1 = _mm_set1_epi32(0xFFFF);
  const __m128i zero = _mm_setzero_si128();
  for (; x + 8 <= w; x += 8) {
    __m128i v[5];
    for (int j = 0; j < 5; ++j) v[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r[j] + x));
    const __m128i lo = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(v[0], v[1]), ab),
                                                   _mm_madd_epi16(_mm_unpacklo_epi16(v[2], v[3]), cd)),
                                     _mm_madd_epi16(_mm_unpacklo_epi16(v[4], zero), e1));
    const __m128i hi = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(v[0], v[1]), ab),
                                                   _mm_madd_epi16(_mm_unpackhi_epi16(v[2], v[3]), cd)),
                                     _mm_madd_epi16(_mm_unpackhi_epi16(v[4], zero), e1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                     _mm_packs_epi32(Round4(_mm_slli_epi32(lo, 12), shift), Round4(_mm_slli_epi32(hi, 12), shift)));
  }
#endif
  for (; x < w; ++x) {
    int32_t acc = 0;
    for (int j = 0; j < 5; ++j) acc += int32_t(pLegallAnalysisLow[j]) * r[j][x];
    out[x] = Sat16(Round(acc, shift));
  }
}

void LegallColumnRowAt(const short* array, int w, int h, int r, int shift, short* out) {
  const short* rows[5];
  for (int j = 0; j < 5; ++j) rows[j] = array + static_cast<size_t>(Ext(r - 2 + j, h)) * w;
  LegallColumnRow(rows, w, shift, out);
}

// Output rows of one phase down every column, rounded and stored with saturation.
void DecimatingColumnRow(const short* const rows[14], const short* taps, int w, int shift, short* out) {
  int x = 0;
#if defined(__SSE2__)
  __m128i tp[7];
  for (int l = 0; l < 7; ++l) tp[l] = TapPair(taps, l);
  for (; x + 8 <= w; x += 8) {
    __m128i lo, hi;
    ColumnSums8(rows, tp, x, lo, hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packs_epi32(Round4(lo, shift), Round4(hi, shift)));
  }
#endif
  for (; x < w; ++x) out[x] = Sat16(ColumnSum(rows, taps, x, shift));
}

}  // namespace

void colfilterU8_LLP_rows(const uint8_t* image, int w, int h, int shift, short* out) {
  if (!image || !out || w < 4 || w % 4 != 0 || h <= 0) return;
  for (int r = 0; r < h; ++r)
    LegallRowU8(image + static_cast<size_t>(r) * w, w, shift, out + static_cast<size_t>(r) * w);
}

void colfilter_LLP_columns(const short* array, int w, int h, int shift, short* out) {
  if (!array || !out || w <= 0 || h < 4 || h % 4 != 0) return;
  for (int r = 0; r < h; ++r) LegallColumnRowAt(array, w, h, r, shift, out + static_cast<size_t>(r) * w);
}

void colfilterU8_LLP_rows_columns(const uint8_t* image, int w, int h, int shift, short* out, short* work) {
  if (!image || !out || !work || w < 4 || w % 4 != 0 || h < 4 || h % 4 != 0) return;
  // Each row filtered just before the first output row that reads it, while it is still in cache.
  int ready = 0;
  for (int r = 0; r < h; ++r) {
    for (const int last = std::min(r + 2, h - 1); ready <= last; ++ready)
      LegallRowU8(image + static_cast<size_t>(ready) * w, w, shift, work + static_cast<size_t>(ready) * w);
    LegallColumnRowAt(work, w, h, r, 15, out + static_cast<size_t>(r) * w);
  }
}

#if defined(__SSE2__)
namespace {

// Both pairs of one row, as coldfilt_b_rows stores them: the extended row split once into its
// even and odd samples, each pair's outputs y0, y1 then formed as DecimatingLine does and
// stored side by side, saturated.
void DecimatingRow(const short* x, int n, int highShift, short* lowOut, short* highOut) {
  thread_local LineScratch scratch;
  const int outputs = n / 4;
  const int count = 2 * (outputs + 10);  // entries of two samples, as in DecimatingLine
  scratch.even.resize(static_cast<size_t>(count));
  scratch.odd.resize(static_cast<size_t>(count));
  short* even = scratch.even.data();  // x~[2k - 12]
  short* odd = scratch.odd.data();    // x~[2k - 11]
  int k = 0;
  for (; k < 6; ++k) {
    even[k] = x[Ext(2 * k - 12, n)];
    odd[k] = x[Ext(2 * k - 11, n)];
  }
  for (; k + 8 <= count && 2 * k + 4 <= n; k += 8) {  // reads x[2k - 12 .. 2k + 3]
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 2 * k - 12));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 2 * k - 4));
    const __m128i e = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(v0, 16), 16),
                                      _mm_srai_epi32(_mm_slli_epi32(v1, 16), 16));
    const __m128i o = _mm_packs_epi32(_mm_srai_epi32(v0, 16), _mm_srai_epi32(v1, 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(even + k), e);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(odd + k), o);
  }
  for (; k < count; ++k) {
    even[k] = x[Ext(2 * k - 12, n)];
    odd[k] = x[Ext(2 * k - 11, n)];
  }
  for (int pair = 0; pair < 2; ++pair) {
    short* out = pair == 0 ? lowOut : highOut;
    if (!out) continue;
    const bool low = pair == 0;
    const int shift = low ? 15 : highShift;
    const RowPairTaps phases(Phases(low ? kPairLow : kPairHigh), even, odd);
    for (int m = 0; m < outputs; m += 4) {
      __m128i s0, s1;
      phases.Sums4(m, s0, s1);
      s0 = Round4(s0, shift);
      s1 = Round4(s1, shift);
      const __m128i v = _mm_packs_epi32(_mm_unpacklo_epi32(s0, s1), _mm_unpackhi_epi32(s0, s1));
      if (m + 4 <= outputs) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * m), v);
      } else {
        alignas(16) short last[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(last), v);
        for (int q = 0; q < 2 * (outputs - m); ++q) out[2 * m + q] = last[q];
      }
    }
  }
}

}  // namespace
#endif

void coldfilt_b_rows(const short* array, int w, int h, int highShift, short* lowOut, short* highOut) {
  if (!array || !lowOut || !DecimatingLength(w) || h <= 0) return;
#if defined(__SSE2__)
  for (int r = 0; r < h; ++r)
    DecimatingRow(array + static_cast<size_t>(r) * w, w, highShift, lowOut + static_cast<size_t>(r) * (w / 2),
                  highOut ? highOut + static_cast<size_t>(r) * (w / 2) : nullptr);
#else
  thread_local PairOutputs y;
  y.Size(w);
  const int outputs = w / 4;
  for (int r = 0; r < h; ++r) {
    const short* row = array + static_cast<size_t>(r) * w;
    for (int k = 0; k < 2; ++k) {
      short* out = k == 0 ? lowOut : highOut;
      if (!out) continue;
      DecimatingLine(row, w, k == 0 ? kPairLow : kPairHigh, k == 0 ? 15 : highShift, y.y0.data(), y.y1.data());
      out += static_cast<size_t>(r) * (w / 2);
      for (int m = 0; m < outputs; ++m) {
        out[2 * m] = Sat16(y.y0[m]);
        out[2 * m + 1] = Sat16(y.y1[m]);
      }
    }
  }
#endif
}

void coldfilt_b_columns(const short* array, int w, int h, int pair, int shift, short* out) {
  if (!array || !out || w <= 0 || !DecimatingLength(h)) return;
  const PairPhases ph = Phases(pair);
  const short* rows[14];
  for (int m = 0; m < h / 4; ++m) {
    ColumnRows(array, w, h, 4 * m + ph.offset0, rows);
    DecimatingColumnRow(rows, ph.taps0, w, shift, out + static_cast<size_t>(2 * m) * w);
    ColumnRows(array, w, h, 4 * m + ph.offset1, rows);
    DecimatingColumnRow(rows, ph.taps1, w, shift, out + static_cast<size_t>(2 * m + 1) * w);
  }
}

void coldfilt_b_columns_q2c(const short* array, int w, int h, int pair, int shift, short* re1, short* im1,
                            short* re2, short* im2) {
  if (!array || !re1 || !im1 || !re2 || !im2 || w < 2 || w % 2 != 0 || !DecimatingLength(h)) return;
  const PairPhases ph = Phases(pair);
  const short* rows0[14];
  const short* rows1[14];
  const int half = w / 2;
#if defined(__SSE2__)
  __m128i tp0[7], tp1[7];
  for (int l = 0; l < 7; ++l) {
    tp0[l] = TapPair(ph.taps0, l);
    tp1[l] = TapPair(ph.taps1, l);
  }
  // Below shift 1 a sum of two filtered values may pass 32 bits: that case stays scalar.
  const bool vector = shift >= 1;
#endif
  for (int k = 0; k < h / 4; ++k) {
    ColumnRows(array, w, h, 4 * k + ph.offset0, rows0);
    ColumnRows(array, w, h, 4 * k + ph.offset1, rows1);
    const size_t row = static_cast<size_t>(k) * half;
    int x = 0;
#if defined(__SSE2__)
    for (; vector && x + 8 <= w; x += 8) {
      __m128i a0, a1, b0, b1;
      ColumnSums8(rows0, tp0, x, a0, a1);
      ColumnSums8(rows1, tp1, x, b0, b1);
      a0 = Round4(a0, shift);
      a1 = Round4(a1, shift);
      b0 = Round4(b0, shift);
      b1 = Round4(b1, shift);
      // P(dx, dy): dx the column of the pair, dy the phase.
      const __m128i p00 = _mm_castps_si128(
          _mm_shuffle_ps(_mm_castsi128_ps(a0), _mm_castsi128_ps(a1), _MM_SHUFFLE(2, 0, 2, 0)));
      const __m128i p10 = _mm_castps_si128(
          _mm_shuffle_ps(_mm_castsi128_ps(a0), _mm_castsi128_ps(a1), _MM_SHUFFLE(3, 1, 3, 1)));
      const __m128i p01 = _mm_castps_si128(
          _mm_shuffle_ps(_mm_castsi128_ps(b0), _mm_castsi128_ps(b1), _MM_SHUFFLE(2, 0, 2, 0)));
      const __m128i p11 = _mm_castps_si128(
          _mm_shuffle_ps(_mm_castsi128_ps(b0), _mm_castsi128_ps(b1), _MM_SHUFFLE(3, 1, 3, 1)));
      const size_t at = row + x / 2;
      Store4(re1 + at, Q2c4(_mm_sub_epi32(p00, p11)));
      Store4(im1 + at, Q2c4(_mm_add_epi32(p01, p10)));
      Store4(re2 + at, Q2c4(_mm_add_epi32(p00, p11)));
      Store4(im2 + at, Q2c4(_mm_sub_epi32(p01, p10)));
    }
#endif
    for (; x < w; x += 2) {
      const int32_t p00 = ColumnSum(rows0, ph.taps0, x, shift), p01 = ColumnSum(rows1, ph.taps1, x, shift);
      const int32_t p10 = ColumnSum(rows0, ph.taps0, x + 1, shift), p11 = ColumnSum(rows1, ph.taps1, x + 1, shift);
      const size_t at = row + x / 2;
      re1[at] = Q2c<int64_t>(p00, p11, false);
      im1[at] = Q2c<int64_t>(p01, p10, true);
      re2[at] = Q2c<int64_t>(p00, p11, true);
      im2[at] = Q2c<int64_t>(p01, p10, false);
    }
  }
}


namespace {

// Where one pair's outputs of a fused column pass go: row-major rows (plain) or the q2c sub-bands.
struct PairTarget {
  int shift;
  short* plain;     // w x h/2, or null
  short* band[4];   // re1, im1, re2, im2 (w/2 x h/4 each), used when plain is null
};

// Output row k of one pair's phases from their 32-bit sums, scalar, columns [x, w).
inline void PairTail(const short* const rows0[14], const short* taps0, const short* const rows1[14],
                     const short* taps1, int x, int w, int k, const PairTarget& t) {
  if (t.plain) {
    short* o0 = t.plain + static_cast<size_t>(2 * k) * w;
    short* o1 = o0 + w;
    for (int c = x; c < w; ++c) {
      o0[c] = Sat16(ColumnSum(rows0, taps0, c, t.shift));
      o1[c] = Sat16(ColumnSum(rows1, taps1, c, t.shift));
    }
    return;
  }
  const size_t row = static_cast<size_t>(k) * (w / 2);
  for (int c = x; c < w; c += 2) {
    const int32_t p00 = ColumnSum(rows0, taps0, c, t.shift), p01 = ColumnSum(rows1, taps1, c, t.shift);
    const int32_t p10 = ColumnSum(rows0, taps0, c + 1, t.shift), p11 = ColumnSum(rows1, taps1, c + 1, t.shift);
    const size_t at = row + c / 2;
    t.band[0][at] = Q2c<int64_t>(p00, p11, false);
    t.band[1][at] = Q2c<int64_t>(p01, p10, true);
    t.band[2][at] = Q2c<int64_t>(p00, p11, true);
    t.band[3][at] = Q2c<int64_t>(p01, p10, false);
  }
}

#if defined(__SSE2__)
// Eight columns of one pair: phase sums (lo, hi halves) rounded, then stored plain or as q2c.
inline void PairStore8(__m128i a0, __m128i a1, __m128i b0, __m128i b1, int x, int w, int k, const PairTarget& t) {
  a0 = Round4(a0, t.shift);
  a1 = Round4(a1, t.shift);
  b0 = Round4(b0, t.shift);
  b1 = Round4(b1, t.shift);
  if (t.plain) {
    short* o0 = t.plain + static_cast<size_t>(2 * k) * w;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o0 + x), _mm_packs_epi32(a0, a1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o0 + w + x), _mm_packs_epi32(b0, b1));
    return;
  }
  const __m128i p00 = _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a0), _mm_castsi128_ps(a1), _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128i p10 = _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a0), _mm_castsi128_ps(a1), _MM_SHUFFLE(3, 1, 3, 1)));
  const __m128i p01 = _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(b0), _mm_castsi128_ps(b1), _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128i p11 = _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(b0), _mm_castsi128_ps(b1), _MM_SHUFFLE(3, 1, 3, 1)));
  const size_t at = static_cast<size_t>(k) * (w / 2) + x / 2;
  Store4(t.band[0] + at, Q2c4(_mm_sub_epi32(p00, p11)));
  Store4(t.band[1] + at, Q2c4(_mm_add_epi32(p01, p10)));
  Store4(t.band[2] + at, Q2c4(_mm_add_epi32(p00, p11)));
  Store4(t.band[3] + at, Q2c4(_mm_sub_epi32(p01, p10)));
}
#endif

// Both decimating pairs down every column of one array in one walk: the low pair's phase 0
// and the high pair's phase 1 read the extended rows 4k - 12 + 2j, the other two phases rows
// 4k - 11 + 2j, so each loaded row feeds two sums.
void BothPairColumns(const short* array, int w, int h, const PairTarget& low, const PairTarget& high) {
  const short* even[14];
  const short* odd[14];
  int vectorEnd = 0;
#if defined(__SSE2__)
  // Below shift 1 a q2c sum of two filtered values may pass 32 bits: that case stays scalar.
  const bool vector = (low.plain || low.shift >= 1) && (high.plain || high.shift >= 1);
  vectorEnd = vector ? w / 8 * 8 : 0;
  __m128i g0[7], g0r[7], g1[7], g1r[7];
  for (int l = 0; l < 7; ++l) {
    g0[l] = TapPair(kG0, l);
    g0r[l] = TapPair(kG0r, l);
    g1[l] = TapPair(kG1, l);
    g1r[l] = TapPair(kG1r, l);
  }
#endif
  for (int k = 0; k < h / 4; ++k) {
    ColumnRows(array, w, h, 4 * k - 12, even);
    ColumnRows(array, w, h, 4 * k - 11, odd);
#if defined(__SSE2__)
    for (int x = 0; x < vectorEnd; x += 8) {
      __m128i l0a = _mm_setzero_si128(), l0b = l0a, l1a = l0a, l1b = l0a, h0a = l0a, h0b = l0a, h1a = l0a, h1b = l0a;
      for (int l = 0; l < 7; ++l) {
        const __m128i e0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(even[2 * l] + x));
        const __m128i e1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(even[2 * l + 1] + x));
        const __m128i eLo = _mm_unpacklo_epi16(e0, e1), eHi = _mm_unpackhi_epi16(e0, e1);
        l0a = _mm_add_epi32(l0a, _mm_madd_epi16(eLo, g0[l]));
        l0b = _mm_add_epi32(l0b, _mm_madd_epi16(eHi, g0[l]));
        h1a = _mm_add_epi32(h1a, _mm_madd_epi16(eLo, g1[l]));
        h1b = _mm_add_epi32(h1b, _mm_madd_epi16(eHi, g1[l]));
        const __m128i o0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(odd[2 * l] + x));
        const __m128i o1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(odd[2 * l + 1] + x));
        const __m128i oLo = _mm_unpacklo_epi16(o0, o1), oHi = _mm_unpackhi_epi16(o0, o1);
        l1a = _mm_add_epi32(l1a, _mm_madd_epi16(oLo, g0r[l]));
        l1b = _mm_add_epi32(l1b, _mm_madd_epi16(oHi, g0r[l]));
        h0a = _mm_add_epi32(h0a, _mm_madd_epi16(oLo, g1r[l]));
        h0b = _mm_add_epi32(h0b, _mm_madd_epi16(oHi, g1r[l]));
      }
      PairStore8(l0a, l0b, l1a, l1b, x, w, k, low);
      PairStore8(h0a, h0b, h1a, h1b, x, w, k, high);
    }
#endif
    PairTail(even, kG0, odd, kG0r, vectorEnd, w, k, low);
    PairTail(odd, kG1r, even, kG1, vectorEnd, w, k, high);
  }
}

}  // namespace

void coldfilt_b_columns_both(const short* array, int w, int h, short* lowOut, int highShift, short* re1,
                             short* im1, short* re2, short* im2) {
  if (!array || !lowOut || !re1 || !im1 || !re2 || !im2 || w < 2 || w % 2 != 0 || !DecimatingLength(h)) return;
  BothPairColumns(array, w, h, {15, lowOut, {}}, {highShift, nullptr, {re1, im1, re2, im2}});
}

void coldfilt_b_columns_q2c_both(const short* array, int w, int h, int lowShift, short* lowRe1, short* lowIm1,
                                 short* lowRe2, short* lowIm2, int highShift, short* highRe1, short* highIm1,
                                 short* highRe2, short* highIm2) {
  if (!array || !lowRe1 || !lowIm1 || !lowRe2 || !lowIm2 || !highRe1 || !highIm1 || !highRe2 || !highIm2 || w < 2 ||
      w % 2 != 0 || !DecimatingLength(h))
    return;
  BothPairColumns(array, w, h, {lowShift, nullptr, {lowRe1, lowIm1, lowRe2, lowIm2}},
                  {highShift, nullptr, {highRe1, highIm1, highRe2, highIm2}});
}


void colfilterU8_LLP_trans(const uint8_t* line, int n, int stride, int shift, short* out) {
  LegallLine(line, n, stride, shift, out);
}

void colfilter_LLP_trans(const short* array, int n, int lines, int shift, short* out) {
  if (!array || !out || lines <= 0) return;
  for (int r = 0; r < lines; ++r) LegallLine(array + static_cast<long long>(r) * n, n, lines, shift, out + r);
}

void colfilterU8_LLP(const uint8_t* line, int n, int shift, short* out) { LegallLine(line, n, 1, shift, out); }

void colfilter_LLP(const short* line, int n, int shift, short* out) { LegallLine(line, n, 1, shift, out); }

void colfilterU8U8_LLP_trans(const uint8_t* line, int n, int stride, int shift, uint8_t* out) {
  LegallLine(line, n, stride, shift, out);
}

void colfilterU8_LLP_2D(const uint8_t* image, int w, int h, int shift, short* out) {
  if (!image || !out || w <= 0 || h <= 0) return;
  static const int k[5] = {-1, 2, 6, 2, -1};
  // Five horizontally filtered rows, row y in slot y % 5.
  std::unique_ptr<int32_t[]> window(new (std::nothrow) int32_t[5 * static_cast<size_t>(w)]);
  if (!window) return;
  auto filterRow = [&](int y) {
    int32_t* dst = window.get() + static_cast<size_t>(y % 5) * w;
    const uint8_t* src = image + static_cast<size_t>(y) * w;
    for (int c = 0; c < w; ++c) {
      int32_t acc = 0;
      for (int j = 0; j < 5; ++j) {
        const int cc = c + j - 2;
        if (cc >= 0 && cc < w) acc += k[j] * src[cc];
      }
      dst[c] = acc;
    }
  };
  for (int y = 0; y < 2 && y < h; ++y) filterRow(y);
  for (int r = 0; r < h; ++r) {
    if (r + 2 < h) filterRow(r + 2);
    short* o = out + static_cast<size_t>(r) * w;
    for (int c = 0; c < w; ++c) {
      int32_t acc = 0;  // at most 12 x 12 x 255
      for (int i = 0; i < 5; ++i) {
        const int rr = r + i - 2;
        if (rr >= 0 && rr < h) acc += k[i] * window[static_cast<size_t>(rr % 5) * w + c];
      }
      o[c] = Sat16(Round(acc, shift));
    }
  }
}

void colfilterU8_LLP_trans_2D(const uint8_t* image, int w, int h, int shift, short* out) {
  colfilterU8_LLP_2D(image, w, h, shift, out);
}

namespace {

template <class Acc>
void Interp(const short* line, int n, long long st, const short* taps, int m, short* out, int flag) {
  const int m2 = m / 2;
  short w[kMaxTaps];
  for (int i = 0; i < n / 2; ++i) {
    Gather(line, n, 2 * i - (m2 - 1), m, w);
    Acc s[4] = {0, 0, 0, 0};
    InterpSums(taps, m, w, flag, s);
    for (int q = 0; q < 4; ++q) out[(4LL * i + q) * st] = Sat16(Round(s[q], 15));
  }
}

template <class Acc>
void Interp2(const short* line1, const short* line2, int n, long long st, const short* taps1, const short* taps2,
             int m, short* out) {
  const int m2 = m / 2;
  short w1[kMaxTaps];
  short w2[kMaxTaps];
  for (int i = 0; i < n / 2; ++i) {
    Gather(line1, n, 2 * i - (m2 - 1), m, w1);
    Gather(line2, n, 2 * i - (m2 - 1), m, w2);
    Acc s[4] = {0, 0, 0, 0};
    InterpSums(taps1, m, w1, 0, s);
    InterpSums(taps2, m, w2, 1, s);
    for (int q = 0; q < 4; ++q) out[(4LL * i + q) * st] = Sat16(Round(s[q], 15));
  }
}

template <class Acc>
void OddFilter(const short* line, int n, long long st, const short* taps, int tapCount, short* out) {
  const int m2 = (tapCount - 1) / 2;
  for (int i = 0; i < n; ++i) {
    Acc acc = 0;
    if (i - m2 >= 0 && i + m2 < n) {
      const short* p = line + i - m2;
      for (int j = 0; j < tapCount; ++j) acc += taps[j] * Acc(p[j]);
    } else {
      for (int j = 0; j < tapCount; ++j) acc += taps[j] * Acc(line[Ext(i - m2 + j, n)]);
    }
    out[i * st] = Sat16(Round(acc, 15));
  }
}

}  // namespace

void colifilt_trans(const short* line, int n, int stride, const short* taps, int tapCount,
                    const short*, const short*, short* out, short*, int flag) {
  if (!line || !taps || !out || !InterpShape(n, tapCount)) return;
  if (Fits32(InterpBound(taps, nullptr, tapCount)))
    Interp<int32_t>(line, n, stride, taps, tapCount, out, flag ? 1 : 0);
  else
    Interp<int64_t>(line, n, stride, taps, tapCount, out, flag ? 1 : 0);
}

void colifilt2_trans(const short* line1, const short* line2, int n, int stride, const short* taps1,
                     const short* taps2, int tapCount, const short*, const short*, short* out, short*) {
  if (!line1 || !line2 || !taps1 || !taps2 || !out || !InterpShape(n, tapCount)) return;
  if (Fits32(InterpBound(taps1, taps2, tapCount)))
    Interp2<int32_t>(line1, line2, n, stride, taps1, taps2, tapCount, out);
  else
    Interp2<int64_t>(line1, line2, n, stride, taps1, taps2, tapCount, out);
}

void colfilter_trans(const short* line, int n, int stride, const short* taps, int tapCount, short* out,
                     short*) {
  if (!line || !taps || !out || n < 1 || tapCount < 1 || tapCount % 2 == 0 || tapCount > kMaxTaps) return;
  int64_t total = 0;
  for (int j = 0; j < tapCount; ++j) total += std::abs(int32_t(taps[j]));
  if (Fits32(total))
    OddFilter<int32_t>(line, n, stride, taps, tapCount, out);
  else
    OddFilter<int64_t>(line, n, stride, taps, tapCount, out);
}

short fracdotpX2by1_opt(const short* a, const short* b, int count) {
  if (!a || !b) return 0;
  int64_t acc = 0;
  for (int k = 0; k < count; k += 2) acc += int32_t(a[k]) * b[k];
  return Sat16(Round(acc, 15));
}

short fracdotpidxX2by1_opt(const short* taps, const short* samples, const short* index, int count) {
  if (!taps || !samples || !index) return 0;
  int64_t acc = 0;
  for (int k = 0; k < count; k += 2) acc += int32_t(taps[k]) * samples[index[k]];
  return Sat16(Round(acc, 15));
}

short fracdotpX2by2_opt(const short* a, const short* b, const short* c, const short* d, int count) {
  if (!a || !b || !c || !d) return 0;
  int64_t acc = 0;
  for (int k = 0; k < count; k += 2) acc += int64_t(int32_t(a[k]) * b[k]) + int32_t(c[k]) * d[k];
  return Sat16(Round(acc, 15));
}

short fracdotpidxX2by2_opt(const short* taps1, const short* samples1, const short* index1,
                           const short* taps2, const short* samples2, const short* index2, int count) {
  if (!taps1 || !samples1 || !index1 || !taps2 || !samples2 || !index2) return 0;
  int64_t acc = 0;
  for (int k = 0; k < count; k += 2)
    acc += int64_t(int32_t(taps1[k]) * samples1[index1[k]]) + int32_t(taps2[k]) * samples2[index2[k]];
  return Sat16(Round(acc, 15));
}

void q2cri(const short* array, int cols, int rows, short* re1, short* im1, short* re2, short* im2) {
  if (!array || !re1 || !im1 || !re2 || !im2 || cols < 2 || rows < 2) return;
  const long long half = cols / 2;
  for (int k = 0; k < rows / 2; ++k) {
    const short* r0 = array + 2LL * k * cols;
    const short* r1 = r0 + cols;
    for (int i = 0; i < cols / 2; ++i) {
      const int32_t p00 = r0[2 * i], p10 = r0[2 * i + 1], p01 = r1[2 * i], p11 = r1[2 * i + 1];
      const long long at = k * half + i;
      // Differences of 16-bit values: the 32-bit form is exact.
      re1[at] = Q2c<int32_t>(p00, p11, false);
      im1[at] = Q2c<int32_t>(p01, p10, true);
      re2[at] = Q2c<int32_t>(p00, p11, true);
      im2[at] = Q2c<int32_t>(p01, p10, false);
    }
  }
}

void transposeint16(const short* in, int cols, int rows, short* out) {
  if (!in || !out || cols <= 0 || rows <= 0) return;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) out[static_cast<long long>(c) * rows + r] = in[static_cast<long long>(r) * cols + c];
}

namespace {

template <class Acc>
void C2q(const short* re1, const short* im1, const short* re2, const short* im2, int w, int h, short* out, int s1,
         int s2) {
  const int hw = w / 2;
  for (int k = 0; k < h / 2; ++k) {
    short* o0 = out + 2LL * k * w;
    short* o1 = o0 + w;
    const long long base = static_cast<long long>(k) * hw;
    for (int i = 0; i < hw; ++i) {
      const Acc a = Acc(re1[base + i]) * s1, b = Acc(im1[base + i]) * s1;
      const Acc c = Acc(re2[base + i]) * s2, d = Acc(im2[base + i]) * s2;
      // |a + c| is at most 2 x 32768 x 32767 in the 32-bit form, so the rounding fits too.
      o0[2 * i] = Sat16(Acc(a + c + 16384) >> 15);
      o0[2 * i + 1] = Sat16(Acc(b - d + 16384) >> 15);
      o1[2 * i] = Sat16(Acc(b + d + 16384) >> 15);
      o1[2 * i + 1] = Sat16(Acc(c - a + 16384) >> 15);
    }
  }
}

}  // namespace

void c2q(const short* re1, const short* im1, const short* re2, const short* im2, int w, int h,
         short* out, int s1, int s2) {
  if (!re1 || !im1 || !re2 || !im2 || !out || w < 2 || h < 2) return;
  // Two products of 16-bit values by scales of at most 32767 stay below 2^31.
  if (std::abs(int64_t(s1)) <= 32767 && std::abs(int64_t(s2)) <= 32767)
    C2q<int32_t>(re1, im1, re2, im2, w, h, out, s1, s2);
  else
    C2q<int64_t>(re1, im1, re2, im2, w, h, out, s1, s2);
}


// ---- Whole-image forms of the inverse passes ----

namespace {

// Tap l of output phase q (y[4i + q]) of an interpolating line, as the header writes them.
inline short InterpTap(const short* g, int m, int q, int l) {
  switch (q) {
    case 0: return g[m - 2 - 2 * l];
    case 1: return g[2 * l + 1];
    case 2: return g[m - 1 - 2 * l];
    default: return g[2 * l];
  }
}

// Phase q reads x~[2i - (m2-1) + off + 2l]: off is a's offset for even q, b's for odd q.
inline int InterpOffset(int q, int flag) { return (q & 1) ^ flag; }

struct InterpSource {
  const short* array;  // null: no such line
  const short* taps;
  int flag;
};

// The samples of a line by phase: ph[off][j] = x~[2j - (m2-1) + off], j < count.
inline void InterpPhases(const short* x, int n, int m2, int count, short* ph0, short* ph1) {
  const int lead = m2 - 1;  // even: m2 is odd
  int j = 0;
  auto edge = [&](int k) {
    ph0[k] = x[Ext(2 * k - lead, n)];
    ph1[k] = x[Ext(2 * k - lead + 1, n)];
  };
  for (; j < count && 2 * j < lead; ++j) edge(j);
#if defined(__SSE2__)
  for (; j + 8 <= count && 2 * j - lead + 16 <= n; j += 8) {  // x[2j - lead .. 2j - lead + 15]
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 2 * j - lead));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 2 * j - lead + 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ph0 + j),
                     _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(v0, 16), 16),
                                     _mm_srai_epi32(_mm_slli_epi32(v1, 16), 16)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ph1 + j),
                     _mm_packs_epi32(_mm_srai_epi32(v0, 16), _mm_srai_epi32(v1, 16)));
  }
#endif
  for (; j < count && 2 * j - lead + 1 < n; ++j) {
    ph0[j] = x[2 * j - lead];
    ph1[j] = x[2 * j - lead + 1];
  }
  for (; j < count; ++j) edge(j);
}

struct RowScratch {
  std::vector<short> v;
  short* Size(size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
  }
};

#if defined(__SSE2__)
// Sums of eight groups i .. i + 7 of one source's phase: the pairs of taps (2p, 2p + 1) of
// the two output phases that read these samples, added to their accumulators.
template <int kPairs>
inline void InterpGroup8(const short* x, int pairs, const __m128i* tpA, const __m128i* tpB, __m128i& aLo,
                         __m128i& aHi, __m128i& bLo, __m128i& bHi) {
  const int n = kPairs > 0 ? kPairs : pairs;
  for (int p = 0; p < n; ++p) {
    const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 2 * p));
    const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 2 * p + 1));
    const __m128i lo = _mm_unpacklo_epi16(x0, x1), hi = _mm_unpackhi_epi16(x0, x1);
    aLo = _mm_add_epi32(aLo, _mm_madd_epi16(lo, tpA[p]));
    aHi = _mm_add_epi32(aHi, _mm_madd_epi16(hi, tpA[p]));
    bLo = _mm_add_epi32(bLo, _mm_madd_epi16(lo, tpB[p]));
    bHi = _mm_add_epi32(bHi, _mm_madd_epi16(hi, tpB[p]));
  }
}

// Outputs 4i .. 4i + 15 from the four phases' sums of groups i .. i + 3.
inline void StoreGroups4(__m128i s0, __m128i s1, __m128i s2, __m128i s3, short* at) {
  s0 = Round4(s0, 15);
  s1 = Round4(s1, 15);
  s2 = Round4(s2, 15);
  s3 = Round4(s3, 15);
  const __m128i t0 = _mm_unpacklo_epi32(s0, s1), t1 = _mm_unpacklo_epi32(s2, s3);
  const __m128i t2 = _mm_unpackhi_epi32(s0, s1), t3 = _mm_unpackhi_epi32(s2, s3);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm_packs_epi32(_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 8),
                   _mm_packs_epi32(_mm_unpacklo_epi64(t2, t3), _mm_unpackhi_epi64(t2, t3)));
}

// The vector form of InterpRows at 32 bits; kPairs the tap pairs per phase, 0 for any.
template <int kPairs>
void InterpRows8(const InterpSource src[2], int lines, int w, int m, int first, int end, short* out) {
  const int m2 = m / 2;
  const int half = w / 2;
  const int groups = (half + 7) / 8 * 8;  // the last vector step may pass half: its extra outputs are dropped
  const int count = groups + m2 + 8;
  thread_local RowScratch scratch;
  short* ph = scratch.Size(4 * static_cast<size_t>(count));
  // Tap pairs (2p, 2p + 1) of each source and output phase, the missing last one 0.
  const int pairs = (m2 + 1) / 2;
  __m128i tp[2][4][kMaxTaps / 4];
  for (int s = 0; s < lines; ++s)
    for (int q = 0; q < 4; ++q)
      for (int p = 0; p < pairs; ++p) {
        const int l = 2 * p;
        const uint32_t lo = static_cast<uint16_t>(InterpTap(src[s].taps, m, q, l));
        const uint32_t hi = l + 1 < m2 ? static_cast<uint16_t>(InterpTap(src[s].taps, m, q, l + 1)) : 0u;
        tp[s][q][p] = _mm_set1_epi32(static_cast<int>(hi << 16 | lo));
      }
  for (int r = first; r < end; ++r) {
    for (int s = 0; s < lines; ++s)
      InterpPhases(src[s].array + static_cast<size_t>(r) * w, w, m2, count, ph + 2 * s * count,
                   ph + (2 * s + 1) * count);
    short* o = out + static_cast<size_t>(r) * 2 * w;
    for (int i = 0; i < half; i += 8) {
      __m128i s0l = _mm_setzero_si128(), s0h = s0l, s1l = s0l, s1h = s0l, s2l = s0l, s2h = s0l, s3l = s0l, s3h = s0l;
      for (int s = 0; s < lines; ++s) {
        // Phases 0 and 2 read offset `flag`, phases 1 and 3 the other one.
        const int f = src[s].flag;
        InterpGroup8<kPairs>(ph + (2 * s + f) * count + i, pairs, tp[s][0], tp[s][2], s0l, s0h, s2l, s2h);
        InterpGroup8<kPairs>(ph + (2 * s + (1 - f)) * count + i, pairs, tp[s][1], tp[s][3], s1l, s1h, s3l, s3h);
      }
      if (i + 8 <= half) {
        StoreGroups4(s0l, s1l, s2l, s3l, o + 4 * i);
        StoreGroups4(s0h, s1h, s2h, s3h, o + 4 * i + 16);
      } else {
        alignas(16) short last[32];
        StoreGroups4(s0l, s1l, s2l, s3l, last);
        StoreGroups4(s0h, s1h, s2h, s3h, last + 16);
        for (int k = 0; k < 4 * (half - i); ++k) o[4 * i + k] = last[k];
      }
    }
  }
}
#endif

// Rows [first, end) of the w x h arrays through the interpolating filter, each row r into row
// r of the 2w x h out; the sources' sums rounded once.
template <class Acc>
void InterpRows(const InterpSource src[2], int w, int m, int first, int end, short* out) {
  int lines = 0;
  for (int s = 0; s < 2; ++s) lines += src[s].array != nullptr;
#if defined(__SSE2__)
  if (std::is_same<Acc, int32_t>::value) {
    if (m == 14)
      InterpRows8<4>(src, lines, w, m, first, end, out);
    else
      InterpRows8<0>(src, lines, w, m, first, end, out);
    return;
  }
#endif
  const int m2 = m / 2;
  const int half = w / 2;
  const int count = half + m2;
  thread_local RowScratch scratch;
  short* ph = scratch.Size(4 * static_cast<size_t>(count));
  for (int r = first; r < end; ++r) {
    for (int s = 0; s < lines; ++s)
      InterpPhases(src[s].array + static_cast<size_t>(r) * w, w, m2, count, ph + 2 * s * count,
                   ph + (2 * s + 1) * count);
    short* o = out + static_cast<size_t>(r) * 2 * w;
    for (int i = 0; i < half; ++i)
      for (int q = 0; q < 4; ++q) {
        Acc acc = 0;
        for (int s = 0; s < lines; ++s) {
          const short* x = ph + (2 * s + InterpOffset(q, src[s].flag)) * count + i;
          for (int l = 0; l < m2; ++l) acc += InterpTap(src[s].taps, m, q, l) * Acc(x[l]);
        }
        o[4 * i + q] = Sat16(Round(acc, 15));
      }
  }
}

#if defined(__SSE2__)
// Columns x .. x + 7 of ColumnRow at 32 bits; kPairs the pairs of entries, 0 for any.
template <int kPairs>
inline void ColumnRow8(const short* const rp[], const __m128i tp[], int pairs, int w, short* out) {
  const int n = kPairs > 0 ? kPairs : pairs;
  for (int x = 0; x + 8 <= w; x += 8) {
    __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
    for (int p = 0; p < n; ++p) {
      const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rp[2 * p] + x));
      const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rp[2 * p + 1] + x));
      lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(r0, r1), tp[p]));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(r0, r1), tp[p]));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packs_epi32(Round4(lo, 15), Round4(hi, 15)));
  }
}
#endif

// One output row of a filter down every column of a w-wide array: the sum over `count`
// entries of taps[e] times rows[e], rounded by R_15 and saturated.
template <class Acc>
void ColumnRow(const short* const rows[], const short taps[], int count, int w, short* out) {
  int x = 0;
#if defined(__SSE2__)
  if (std::is_same<Acc, int32_t>::value) {
    __m128i tp[kMaxTaps];
    const short* rp[2 * kMaxTaps];
    const int pairs = (count + 1) / 2;
    for (int p = 0; p < pairs; ++p) {
      const int e = 2 * p;
      const uint32_t lo = static_cast<uint16_t>(taps[e]);
      const uint32_t hi = e + 1 < count ? static_cast<uint16_t>(taps[e + 1]) : 0u;
      tp[p] = _mm_set1_epi32(static_cast<int>(hi << 16 | lo));
      rp[e] = rows[e];
      rp[e + 1] = e + 1 < count ? rows[e + 1] : rows[e];  // read with a zero tap
    }
    if (pairs == 7)
      ColumnRow8<7>(rp, tp, pairs, w, out);
    else if (pairs == 2)
      ColumnRow8<2>(rp, tp, pairs, w, out);
    else
      ColumnRow8<0>(rp, tp, pairs, w, out);
    x = w / 8 * 8;
  }
#endif
  for (; x < w; ++x) {
    Acc acc = 0;
    for (int e = 0; e < count; ++e) acc += taps[e] * Acc(rows[e][x]);
    out[x] = Sat16(Round(acc, 15));
  }
}

template <class Acc>
void InterpColumns(const InterpSource src[2], int w, int h, int m, int first, int end, short* out) {
  const int m2 = m / 2;
  const short* rows[kMaxTaps];
  short taps[kMaxTaps];
  for (int k = first; k < end; ++k) {
    const int i = k / 4, q = k % 4;
    int count = 0;
    for (int s = 0; s < 2; ++s) {
      if (!src[s].array) continue;
      const int at = 2 * i - (m2 - 1) + InterpOffset(q, src[s].flag);
      for (int l = 0; l < m2; ++l, ++count) {
        rows[count] = src[s].array + static_cast<size_t>(Ext(at + 2 * l, h)) * w;
        taps[count] = InterpTap(src[s].taps, m, q, l);
      }
    }
    ColumnRow<Acc>(rows, taps, count, w, out + static_cast<size_t>(k) * w);
  }
}

bool InterpImageShape(const short* a, const short* tapsA, const short* b, const short* tapsB, int w, int h, int m,
                      int first, int end, const short* out) {
  return a && tapsA && (!b || tapsB) && out && InterpShape(w, m) && InterpShape(h, m) && first >= 0 &&
         first <= end;
}

template <class Acc>
void OddRows(const short* array, int w, const short* taps, int m, int first, int end, short* out) {
  const int m2 = (m - 1) / 2;
  const int count = w + m + 8;
  thread_local RowScratch scratch;
  short* xe = scratch.Size(static_cast<size_t>(count));  // xe[t] = x~[t - m2]
#if defined(__SSE2__)
  const int pairs = (m + 1) / 2;
  __m128i tp[kMaxTaps / 2 + 1];
  for (int p = 0; p < pairs; ++p) {
    const uint32_t lo = static_cast<uint16_t>(taps[2 * p]);
    const uint32_t hi = 2 * p + 1 < m ? static_cast<uint16_t>(taps[2 * p + 1]) : 0u;
    tp[p] = _mm_set1_epi32(static_cast<int>(hi << 16 | lo));
  }
#endif
  for (int r = first; r < end; ++r) {
    const short* x = array + static_cast<size_t>(r) * w;
    for (int t = 0; t < count; ++t) {
      const int at = t - m2;
      xe[t] = at >= 0 && at < w ? x[at] : x[Ext(at, w)];
    }
    short* o = out + static_cast<size_t>(r) * w;
    int i = 0;
#if defined(__SSE2__)
    if (std::is_same<Acc, int32_t>::value) {
      for (; i + 8 <= w; i += 8) {
        __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
        for (int p = 0; p < pairs; ++p) {
          const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(xe + i + 2 * p));
          const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(xe + i + 2 * p + 1));
          lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(x0, x1), tp[p]));
          hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(x0, x1), tp[p]));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), _mm_packs_epi32(Round4(lo, 15), Round4(hi, 15)));
      }
    }
#endif
    for (; i < w; ++i) {
      Acc acc = 0;
      for (int j = 0; j < m; ++j) acc += taps[j] * Acc(xe[i + j]);
      o[i] = Sat16(Round(acc, 15));
    }
  }
}

template <class Acc>
void OddColumns(const short* array, int w, int h, const short* taps, int m, int first, int end, short* out) {
  const int m2 = (m - 1) / 2;
  const short* rows[kMaxTaps];
  for (int r = first; r < end; ++r) {
    for (int j = 0; j < m; ++j) rows[j] = array + static_cast<size_t>(Ext(r - m2 + j, h)) * w;
    ColumnRow<Acc>(rows, taps, m, w, out + static_cast<size_t>(r) * w);
  }
}

bool OddShape(const short* array, const short* taps, int w, int h, int m, int first, int end, const short* out) {
  return array && taps && out && w >= 1 && h >= 1 && m >= 1 && m % 2 == 1 && m <= kMaxTaps && first >= 0 &&
         first <= end;
}

int64_t AbsoluteSum(const short* taps, int m) {
  int64_t total = 0;
  for (int j = 0; j < m; ++j) total += std::abs(int32_t(taps[j]));
  return total;
}

}  // namespace

void colifilt_rows(const short* a, const short* tapsA, int flagA, const short* b, const short* tapsB, int flagB,
                   int w, int m, int first, int end, short* out) {
  if (!InterpImageShape(a, tapsA, b, tapsB, w, 12, m, first, end, out)) return;
  const InterpSource src[2] = {{a, tapsA, flagA ? 1 : 0}, {b, b ? tapsB : nullptr, flagB ? 1 : 0}};
  if (Fits32(InterpBound(tapsA, b ? tapsB : nullptr, m)))
    InterpRows<int32_t>(src, w, m, first, end, out);
  else
    InterpRows<int64_t>(src, w, m, first, end, out);
}

void colifilt_columns(const short* a, const short* tapsA, int flagA, const short* b, const short* tapsB, int flagB,
                      int w, int h, int m, int first, int end, short* out) {
  if (!InterpImageShape(a, tapsA, b, tapsB, 12, h, m, first, end, out) || w <= 0 || end > 2 * h) return;
  const InterpSource src[2] = {{a, tapsA, flagA ? 1 : 0}, {b, b ? tapsB : nullptr, flagB ? 1 : 0}};
  if (Fits32(InterpBound(tapsA, b ? tapsB : nullptr, m)))
    InterpColumns<int32_t>(src, w, h, m, first, end, out);
  else
    InterpColumns<int64_t>(src, w, h, m, first, end, out);
}

void colfilter_rows(const short* array, int w, const short* taps, int m, int first, int end, short* out) {
  if (!OddShape(array, taps, w, 1, m, first, end, out)) return;
  if (Fits32(AbsoluteSum(taps, m)))
    OddRows<int32_t>(array, w, taps, m, first, end, out);
  else
    OddRows<int64_t>(array, w, taps, m, first, end, out);
}

void colfilter_columns(const short* array, int w, int h, const short* taps, int m, int first, int end, short* out) {
  if (!OddShape(array, taps, w, h, m, first, end, out) || end > h) return;
  if (Fits32(AbsoluteSum(taps, m)))
    OddColumns<int32_t>(array, w, h, taps, m, first, end, out);
  else
    OddColumns<int64_t>(array, w, h, taps, m, first, end, out);
}

}  // namespace kalqb
