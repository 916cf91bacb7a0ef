/*
 * Computes mean, deviation and, in the three-moment forms, skew of the elements whose mask byte is
 * non-zero, taking the values as fixed point with qshift fraction bits. A loop gathers power sums
 * and the count N, then a finishing step removes the scale and forms the moments. Sums are
 * wrapping 64-bit integers or doubles; with doubles, the order and fusing of the additions decide
 * the last bits, so the loops preserve both. GetMaskedSums gathers sums for many planes at once,
 * and Finish2Moments turns its fused sums into the values Get2Moments gives.
 */
#include "engine/spoof/SpoofMoments.h"

#include <cmath>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/imgmath/QFXNumeric.h"

namespace {

using X = QFX::Float128;

// The mask keeps the shift defined for any q, with q = 32 giving 1 again. Each power up to 2^31 is
// exact in a float.
inline float Pow2f(uint32_t q) { return static_cast<float>(1u << (q & 31)); }

// Arithmetic right shift of a 64-bit value for any count.
inline int64_t Sar64(int64_t v, uint64_t n) {
  // Shifting by 64 or more is undefined in C++, so the sign fill is returned directly. Smaller
  // shifts round down: -5 by 1 gives -3.
  if (n >= 64) return v < 0 ? -1 : 0;
  return v >> n;
}

// Goes through unsigned, where overflow wraps modulo 2^64; in signed arithmetic it would be
// undefined. WrapAdd and Inc do the same.
inline int64_t WrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
inline int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int32_t Inc(int32_t n) { return static_cast<int32_t>(static_cast<uint32_t>(n) + 1u); }

// Joins two 32-bit halves into one unsigned value: hi 1 and lo 5 give 4294967301. Values above
// 2^53 may be rounded by the conversion.
inline double LH(const unsigned int* lo, const unsigned int* hi, uint32_t i) {
  return static_cast<double>((static_cast<uint64_t>(hi[i]) << 32) | lo[i]);
}

// Steps shared by the two integer-sum variants: M, E2 and E3 are the sums of x, x^2 and
// x^3 in real units.
void FinishExtended(double M, double E2, double E3, int32_t N, float* out) {
  // For 0, 0, 3 the sums are M = 3, E2 = 9 and E3 = 27, so the mean is 1 and the variance 9 / 3 -
  // 1 = 2. An empty selection gives 0 / 0, which is NaN.
  const X mean = static_cast<X>(M) / static_cast<X>(static_cast<float>(N));
  const X var = static_cast<X>(E2) / static_cast<X>(N) - mean * mean;
  const double sd = std::sqrt(static_cast<double>(var));
  const X sdx = static_cast<X>(sd);
  const X twoN = static_cast<X>(static_cast<int32_t>(2u * static_cast<uint32_t>(N)));
  // The numerator is the sum of (x - mean)^3 written in power sums: 27 - 3 * 9 + 2 * 3 = 6 for 0,
  // 0, 3, and 6 / (3 * 2.828) is about 0.707. Equal elements such as 1, 1, 1 have deviation 0 and
  // give 0 / 0, a NaN skew.
  const X skew = (static_cast<X>(E3) - (3 * mean) * static_cast<X>(E2) + ((twoN * mean) * mean) * mean) /
                 (((sdx * static_cast<X>(N)) * sdx) * sdx);
  out[0] = static_cast<float>(mean);
  out[1] = static_cast<float>(sd);
  out[2] = static_cast<float>(skew);
}

// The element loop of Get2Moments: the fused sum of squares is one rounding a step, whether
// the processor fuses it or the library does. Where the processor can, its instruction is
// used inline, which takes the call out of the chain.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define SPOOF_FMA_TARGET 1
#define SPOOF_TARGET_FMA __attribute__((target("fma")))
#endif

#if defined(__GNUC__)
// Forced inlining compiles the shared loop body again inside the FMA-target functions. As a
// separate function it would be built for the baseline target and std::fma could remain a library
// call.
#define SPOOF_INLINE inline __attribute__((always_inline))
#else
#define SPOOF_INLINE inline
#endif

template <class Get>
SPOOF_INLINE void TwoSumsLoop(Get get, const unsigned char* mask, uint32_t count, double& S1, double& S2, int32_t& N) {
  double s1 = 0.0, s2 = 0.0;
  int32_t n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (mask[i] == 0) continue;
    const double x = get(i);
    s1 += x;
    s2 = std::fma(x, x, s2);
    n = Inc(n);
  }
  S1 = s1;
  S2 = s2;
  N = n;
}

#if defined(SPOOF_FMA_TARGET)
// Must be reached only after HaveFma has returned true, since a processor without the instruction
// cannot run it.
template <class Get>
SPOOF_TARGET_FMA void TwoSumsLoopFma(Get get, const unsigned char* mask, uint32_t count, double& S1, double& S2,
                                     int32_t& N) {
  TwoSumsLoop(get, mask, count, S1, S2, N);
}

// The processor is asked once and the answer kept; initialisation of a local static is
// thread-safe.
bool HaveFma() {
  static const bool have = [] {
    __builtin_cpu_init();  // also when first asked from a static constructor
    return __builtin_cpu_supports("fma") != 0;
  }();
  return have;
}
#endif

template <class Get>
void TwoSums(Get get, const unsigned char* mask, uint32_t count, double& S1, double& S2, int32_t& N) {
#if defined(SPOOF_FMA_TARGET)
  if (HaveFma()) {
    TwoSumsLoopFma(get, mask, count, S1, S2, N);
    return;
  }
#endif
  TwoSumsLoop(get, mask, count, S1, S2, N);
}

// Mean and deviation from the sums. Only an empty selection makes the variance NaN (0 / 0
// in both terms); which of the NaN operands the fused step passes on was left to the
// compiler's operand order, so the sign the features were recorded with is set here:
// clear for Get2Moments, set for the LH variants.
void FinishTwo(double S1, double S2, int32_t N, float* out, uint32_t qshift, bool negativeNaN) {
  const float s = Pow2f(qshift);
  // The mean is divided in double but the second moment in float, so the deviation can differ in
  // its last digits from that of the three-moment forms. N also passes through float, which is
  // exact up to 2^24.
  const double mean = S1 / static_cast<double>(s * static_cast<float>(N));
  const float m2 = static_cast<float>(S2) / (s * s * static_cast<float>(N));
  const float meanf = static_cast<float>(mean);
  float var = std::fma(-meanf, meanf, m2);
  if (std::isnan(var)) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    var = negativeNaN ? -nan : nan;
  }
  out[0] = meanf;
  out[1] = std::sqrt(var);
}

template <class Get>
void TwoMoments(Get get, const unsigned char* mask, uint32_t count, float* out, uint32_t qshift, bool negativeNaN) {
  double S1 = 0.0, S2 = 0.0;
  int32_t N = 0;
  TwoSums(get, mask, count, S1, S2, N);
  FinishTwo(S1, S2, N, out, qshift, negativeNaN);
}

// Adds into 16 separate lanes and joins them at the end. The lane count and the joining order are
// part of the result, because regrouping double additions changes their rounding.
template <class Get>
void ThreeMomentsDouble(Get get, const unsigned char* mask, uint32_t count, float* out, uint32_t qshift) {
  double l1[16] = {}, l2[16] = {}, l3[16] = {};
  double S1 = 0.0, S2 = 0.0, S3 = 0.0;
  int32_t N = 0;
  uint32_t i = 0;
  // The strict comparison leaves the last 1 to 16 elements to the loop below: a count of 32 makes
  // one block and a tail of 16, a count of 33 two blocks and a tail of 1.
  for (; count - i > 16; i += 16) {
    for (uint32_t l = 0; l < 16; ++l) {
      if (mask[i + l] == 0) continue;
      const double x = get(i + l);
      const double x2 = x * x;
      l1[l] += x;
      l2[l] += x2;
      l3[l] = std::fma(x, x2, l3[l]);
      N = Inc(N);
    }
  }
  for (; i < count; ++i) {
    if (mask[i] == 0) continue;
    const double x = get(i);
    const double x2 = x * x;
    S1 += x;
    S2 += x2;
    S3 = std::fma(x, x2, S3);
    N = Inc(N);
  }
  // The tail's sums come first, then lanes 0 to 15 in order.
  for (unsigned l = 0; l < 16; ++l) {
    S1 += l1[l];
    S2 += l2[l];
    S3 += l3[l];
  }
  const double scale = static_cast<double>(1u << (qshift & 31));
  const double scale2 = scale * scale;
  const double n = static_cast<double>(N);
  const double mean = (S1 / scale) / n;
  const double E2 = S2 / scale2;
  const double var = std::fma(-mean, mean, E2 / n);
  const double sd = std::sqrt(var);
  const double E3 = S3 / (scale * scale2);
  const double twoN = static_cast<double>(static_cast<int32_t>(2u * static_cast<uint32_t>(N)));
  // Same skew formula as in FinishExtended, in double with two fused steps.
  const double skew = std::fma(mean, twoN * mean * mean, std::fma(-E2, 3 * mean, E3)) / (sd * n * sd * sd);
  out[0] = static_cast<float>(mean);
  out[1] = static_cast<float>(sd);
  out[2] = static_cast<float>(skew);
}

}  // namespace

// Uses the clear NaN sign of Get2Moments, so an empty selection also matches it.
void Finish2Moments(double S1, double S2, int32_t N, float* out, uint32_t qshift) {
  FinishTwo(S1, S2, N, out, qshift, false);
}

template <class T>
void Get2Moments(const T* x, const unsigned char* mask, uint32_t count, float* out, uint32_t qshift) {
  TwoMoments([x](uint32_t i) { return static_cast<double>(x[i]); }, mask, count, out, qshift, false);
}

namespace {

// Up to four sums side by side, each over its own list of selected elements in order: the
// chains of roundings stay those of one loop per plane, but overlap in time.
template <bool Fused>
SPOOF_INLINE void Step(double x, double& s1, double& s2) {
  s1 += x;
  // The two forms can differ once x * x needs more than 53 bits: 134217729 squared is 2^54 + 2^28
  // + 1, which the unfused form rounds before adding.
  s2 = Fused ? std::fma(x, x, s2) : s2 + x * x;
}

// Each job's additions run in list order from zero, so its sums do not depend on which jobs share
// its group. With J = 6, jobs 0 to 3 run together and 4 and 5 alone.
template <bool Fused>
SPOOF_INLINE void RunSums(MomentSums* jobs, const uint32_t* const* lists, const uint32_t* sizes, unsigned J) {
  unsigned j = 0;
  for (; j + 4 <= J; j += 4) {
    const int32_t *x0 = jobs[j].x, *x1 = jobs[j + 1].x, *x2 = jobs[j + 2].x, *x3 = jobs[j + 3].x;
    const uint32_t *i0 = lists[j], *i1 = lists[j + 1], *i2 = lists[j + 2], *i3 = lists[j + 3];
    double a1 = 0.0, a2 = 0.0, b1 = 0.0, b2 = 0.0, c1 = 0.0, c2 = 0.0, d1 = 0.0, d2 = 0.0;
    // The four lists advance together up to the shortest one, then each finishes alone. Sizes 5,
    // 3, 8 and 4 share 3 steps and leave 2, 0, 5 and 1.
    uint32_t m = sizes[j];
    for (unsigned k = 1; k < 4; ++k) m = sizes[j + k] < m ? sizes[j + k] : m;
    uint32_t t = 0;
    for (; t < m; ++t) {
      Step<Fused>(x0[i0[t]], a1, a2);
      Step<Fused>(x1[i1[t]], b1, b2);
      Step<Fused>(x2[i2[t]], c1, c2);
      Step<Fused>(x3[i3[t]], d1, d2);
    }
    double* s1[4] = {&a1, &b1, &c1, &d1};
    double* s2[4] = {&a2, &b2, &c2, &d2};
    for (unsigned k = 0; k < 4; ++k) {
      const int32_t* x = jobs[j + k].x;
      const uint32_t* l = lists[j + k];
      double p = *s1[k], q = *s2[k];
      for (uint32_t u = t; u < sizes[j + k]; ++u) Step<Fused>(x[l[u]], p, q);
      jobs[j + k].S1 = p;
      jobs[j + k].S2 = q;
    }
  }
  for (; j < J; ++j) {
    const int32_t* x = jobs[j].x;
    const uint32_t* l = lists[j];
    double p = 0.0, q = 0.0;
    for (uint32_t u = 0; u < sizes[j]; ++u) Step<Fused>(x[l[u]], p, q);
    jobs[j].S1 = p;
    jobs[j].S2 = q;
  }
}

// The indices of the non-zero mask bytes, ascending, into list; their number. Masks come
// in runs, so sixteen bytes at a time are skipped or listed whole.
uint32_t ListSelected(const unsigned char* m, uint32_t count, uint32_t* list) {
  uint32_t n = 0, i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i step = _mm_set1_epi32(4);
  for (; i + 16 <= count; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + i));
    // A set bit marks a zero byte, so 0xFFFF skips the block and 0 lists all sixteen indices.
    const unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero)));
    if (zeros == 0xFFFFu) continue;
    if (zeros == 0) {
      __m128i at = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(i)), _mm_setr_epi32(0, 1, 2, 3));
      for (unsigned q = 0; q < 4; ++q, at = _mm_add_epi32(at, step))
        _mm_storeu_si128(reinterpret_cast<__m128i*>(list + n + 4 * q), at);
      n += 16;
      continue;
    }
    // Takes the lowest set bit and clears it each round, which keeps the indices ascending. With
    // zeros 0xFFF5 and i = 32, sel is 0x000A and the indices are 33 and 35.
    for (unsigned sel = ~zeros & 0xFFFFu; sel != 0; sel &= sel - 1) list[n++] = i + static_cast<uint32_t>(__builtin_ctz(sel));
  }
#endif
  for (; i < count; ++i) {
    // Written without a branch and kept only if n then advances; mask bytes 0, 5, 0, 1 leave 1, 3.
    // As n never exceeds i, the store stays within count entries.
    list[n] = i;
    n += m[i] != 0;
  }
  return n;
}

// The element lists' buffer of this thread, kept from call to call: a fresh one of a few
// megabytes would have its pages faulted in anew for every plane's sums.
struct ListBuffer {
  uint32_t* p = nullptr;
  uint64_t size = 0;
  ~ListBuffer() { delete[] p; }
};

// Grows on demand and never shrinks during the thread's life. Growing frees the old buffer without
// copying, so lists from an earlier call are gone. Null means the allocation failed; the size is
// then 0 and the next call tries again.
uint32_t* KeptLists(uint64_t n) {
  thread_local ListBuffer kept;
  if (kept.size < n) {
    delete[] kept.p;
    kept.p = new (std::nothrow) uint32_t[n];
    kept.size = kept.p != nullptr ? n : 0;
  }
  return kept.p;
}

#if defined(SPOOF_FMA_TARGET)
SPOOF_TARGET_FMA void RunFusedSumsFma(MomentSums* jobs, const uint32_t* const* lists, const uint32_t* sizes,
                                      unsigned J) {
  RunSums<true>(jobs, lists, sizes, J);
}
#endif

}  // namespace

// Fills S1, S2 and N of each job, working in batches of 64 so that the bookkeeping fits in fixed
// arrays. Both paths below add the selected elements in ascending order, so falling back to the
// one without lists does not change the sums.
void GetMaskedSums(MomentSums* jobs, unsigned J, uint32_t count, bool fused) {
  constexpr unsigned kBatch = 64;
  // The element lists of the distinct masks, counted in 32 bits like the loop's N.
  for (unsigned first = 0; first < J; first += kBatch) {
    const unsigned B = J - first < kBatch ? J - first : kBatch;
    MomentSums* job = jobs + first;
    const unsigned char* masks[kBatch];
    unsigned of[kBatch];
    unsigned D = 0;
    for (unsigned j = 0; j < B; ++j) {
      unsigned d = 0;
      while (d < D && masks[d] != job[j].mask) ++d;
      // Masks are compared by address, not content. Jobs with masks A, B, A get two lists and the
      // entries 0, 1, 0 in of, so a shared mask is scanned once.
      if (d == D) masks[D++] = job[j].mask;
      of[j] = d;
    }
    const uint64_t stride = uint64_t{count} + 1;
    uint32_t* store = count < (1u << 30) ? KeptLists(uint64_t{D} * stride) : nullptr;
    if (store == nullptr) {  // one loop per job, as Get2Moments runs it
      for (unsigned j = 0; j < B; ++j) {
        const int32_t* x = job[j].x;
        if (fused) {
          TwoSums([x](uint32_t i) { return static_cast<double>(x[i]); }, job[j].mask, count, job[j].S1, job[j].S2,
                  job[j].N);
        } else {
          double p = 0.0, q = 0.0;
          int32_t n = 0;
          for (uint32_t i = 0; i < count; ++i) {
            if (job[j].mask[i] == 0) continue;
            Step<false>(static_cast<double>(x[i]), p, q);
            n = Inc(n);
          }
          job[j].S1 = p;
          job[j].S2 = q;
          job[j].N = n;
        }
      }
      continue;
    }
    uint32_t size[kBatch];
    for (unsigned d = 0; d < D; ++d) size[d] = ListSelected(masks[d], count, store + d * stride);
    const uint32_t* lists[kBatch];
    uint32_t sizes[kBatch];
    for (unsigned j = 0; j < B; ++j) {
      lists[j] = store + of[j] * stride;
      sizes[j] = size[of[j]];
      job[j].N = static_cast<int32_t>(sizes[j]);
    }
    if (!fused) {
      RunSums<false>(job, lists, sizes, B);
#if defined(SPOOF_FMA_TARGET)
    } else if (HaveFma()) {
      RunFusedSumsFma(job, lists, sizes, B);
#endif
    } else {
      // Without the instruction std::fma still rounds once, so the sums are the same and only the
      // speed differs.
      RunSums<true>(job, lists, sizes, B);
    }
  }
}

// Shifts the terms down before adding, so large values fit in 64 bits at the cost of low bits. At
// qshift 20 an int of 2^20 stands for 1.0 and its cube is 2^60, eight of which overflow; here it
// adds 2^40 >> 28 = 4096 to S2 and 2^32 >> 20 = 4096 to S3.
template <class T>
void Get3MomentsExtendedRange(const T* x, const unsigned char* mask, uint32_t count, float* out, uint32_t qshift) {
  int64_t S1 = 0, S2 = 0, S3 = 0;
  int32_t N = 0;
  const uint64_t q = qshift;
  for (uint32_t i = 0; i < count; ++i) {
    if (mask[i] == 0) continue;
    const int64_t v = x[i];
    S1 = WrapAdd(S1, v);
    const int64_t t = Sar64(WrapMul(v, v), q + 8);
    S2 = WrapAdd(S2, t);
    S3 = WrapAdd(S3, Sar64(WrapMul(v, t), q));
    N = Inc(N);
  }
  // The shifts left S2 and S3 with the same scale of qshift - 8 bits, so one divisor serves both:
  // 4096 / 2^12 = 1.0 at qshift 20.
  const double D = static_cast<double>(Pow2f(qshift - 8));
  const double E2 = static_cast<double>(S2) / D;
  const double E3 = static_cast<double>(S3) / D;
  const double M = static_cast<double>(S1) / static_cast<double>(Pow2f(qshift));
  FinishExtended(M, E2, E3, N, out);
}

// Keeps every bit of the squares and cubes. A short cubed is at most 2^45 in size, so S3 cannot
// wrap before 2^18 selected elements.
template <class T>
void Get3MomentsFullPrecision(const T* x, const unsigned char* mask, uint32_t count, float* out, uint32_t qshift) {
  int64_t S1 = 0, S2 = 0, S3 = 0;
  int32_t N = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (mask[i] == 0) continue;
    const int64_t v = x[i];
    const int64_t v2 = WrapMul(v, v);
    S1 = WrapAdd(S1, v);
    S2 = WrapAdd(S2, v2);
    S3 = WrapAdd(S3, WrapMul(v, v2));
    N = Inc(N);
  }
  const float s = Pow2f(qshift);
  const float s2 = s * s;
  const float s3 = s * s2;
  const double E2 = static_cast<double>(S2) / s2;
  const double M = static_cast<double>(S1) / s;
  const double E3 = static_cast<double>(S3) / s3;
  FinishExtended(M, E2, E3, N, out);
}

template <class T>
void Get3Moments(const T* x, const unsigned char* mask, uint32_t count, float* out, uint32_t qshift) {
  // The shift alone decides, not the data. Results on the two sides of the limit can differ
  // slightly because the extended form drops low bits.
  if (qshift <= 19) {
    Get3MomentsFullPrecision<T>(x, mask, count, out, qshift);
  } else {
    Get3MomentsExtendedRange<T>(x, mask, count, out, qshift);
  }
}

template <class T>
void Get3Moments_double(const T* x, const unsigned char* mask, uint32_t count, float* out, uint32_t qshift) {
  ThreeMomentsDouble([x](uint32_t i) { return static_cast<double>(x[i]); }, mask, count, out, qshift);
}

void Get2MomentsLH(const unsigned int* lo, const unsigned int* hi, const unsigned char* mask, uint32_t count,
                   float* out, uint32_t qshift) {
  TwoMoments([lo, hi](uint32_t i) { return LH(lo, hi, i); }, mask, count, out, qshift, true);
}

void Get3MomentsLH(const unsigned int* lo, const unsigned int* hi, const unsigned char* mask, uint32_t count,
                   float* out, uint32_t qshift) {
  ThreeMomentsDouble([lo, hi](uint32_t i) { return LH(lo, hi, i); }, mask, count, out, qshift);
}

void Get2MomentsLH_M(const unsigned int* lo, const unsigned int* hi, const unsigned char* mask, uint32_t count,
                     float* out, uint32_t qshift) {
  Get2MomentsLH(lo, hi, mask, count, out, qshift);
}

void Get3MomentsLH_M(const unsigned int* lo, const unsigned int* hi, const unsigned char* mask, uint32_t count,
                     float* out, uint32_t qshift) {
  Get3MomentsLH(lo, hi, mask, count, out, qshift);
}

// The templates are defined in this file, so other files can link only against the types listed
// here; using a new element type needs a line of its own.
template void Get2Moments<short>(const short*, const unsigned char*, uint32_t, float*, uint32_t);
template void Get2Moments<int>(const int*, const unsigned char*, uint32_t, float*, uint32_t);
template void Get3Moments<short>(const short*, const unsigned char*, uint32_t, float*, uint32_t);
template void Get3MomentsExtendedRange<short>(const short*, const unsigned char*, uint32_t, float*, uint32_t);
template void Get3MomentsExtendedRange<int>(const int*, const unsigned char*, uint32_t, float*, uint32_t);
template void Get3MomentsFullPrecision<short>(const short*, const unsigned char*, uint32_t, float*, uint32_t);
template void Get3MomentsFullPrecision<int>(const int*, const unsigned char*, uint32_t, float*, uint32_t);
template void Get3Moments_double<int>(const int*, const unsigned char*, uint32_t, float*, uint32_t);
