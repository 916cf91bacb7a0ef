#include "engine/spoof/SpoofMoments.h"

#include <cmath>

#include "engine/imgmath/QFXNumeric.h"

namespace {

using X = QFX::Float128;

inline float Pow2f(uint32_t q) { return static_cast<float>(1u << (q & 31)); }

// Arithmetic right shift of a 64-bit value for any count.
inline int64_t Sar64(int64_t v, uint64_t n) {
  if (n >= 64) return v < 0 ? -1 : 0;
  return v >> n;
}

inline int64_t WrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
inline int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int32_t Inc(int32_t n) { return static_cast<int32_t>(static_cast<uint32_t>(n) + 1u); }

inline double LH(const unsigned int* lo, const unsigned int* hi, uint32_t i) {
  return static_cast<double>((static_cast<uint64_t>(hi[i]) << 32) | lo[i]);
}

// Steps shared by the two integer-sum variants: M, E2 and E3 are the sums of x, x^2 and
// x^3 in real units.
void FinishExtended(double M, double E2, double E3, int32_t N, float* out) {
  const X mean = static_cast<X>(M) / static_cast<X>(static_cast<float>(N));
  const X var = static_cast<X>(E2) / static_cast<X>(N) - mean * mean;
  const double sd = std::sqrt(static_cast<double>(var));
  const X sdx = static_cast<X>(sd);
  const X twoN = static_cast<X>(static_cast<int32_t>(2u * static_cast<uint32_t>(N)));
  const X skew = (static_cast<X>(E3) - (3 * mean) * static_cast<X>(E2) + ((twoN * mean) * mean) * mean) /
                 (((sdx * static_cast<X>(N)) * sdx) * sdx);
  out[0] = static_cast<float>(mean);
  out[1] = static_cast<float>(sd);
  out[2] = static_cast<float>(skew);
}

template <class Get>
void TwoMoments(Get get, const unsigned char* mask, uint32_t count, float* out, uint32_t qshift) {
  double S1 = 0.0, S2 = 0.0;
  int32_t N = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (mask[i] == 0) continue;
    const double x = get(i);
    S1 += x;
    S2 = std::fma(x, x, S2);
    N = Inc(N);
  }
  const float s = Pow2f(qshift);
  const double mean = S1 / static_cast<double>(s * static_cast<float>(N));
  const float m2 = static_cast<float>(S2) / (s * s * static_cast<float>(N));
  const float meanf = static_cast<float>(mean);
  const float var = std::fma(-meanf, meanf, m2);
  out[0] = meanf;
  out[1] = std::sqrt(var);
}

template <class Get>
void ThreeMomentsDouble(Get get, const unsigned char* mask, uint32_t count, float* out, uint32_t qshift) {
  double l1[16] = {}, l2[16] = {}, l3[16] = {};
  double S1 = 0.0, S2 = 0.0, S3 = 0.0;
  int32_t N = 0;
  uint32_t i = 0;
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
  const double skew = std::fma(mean, twoN * mean * mean, std::fma(-E2, 3 * mean, E3)) / (sd * n * sd * sd);
  out[0] = static_cast<float>(mean);
  out[1] = static_cast<float>(sd);
  out[2] = static_cast<float>(skew);
}

}  // namespace

template <class T>
void Get2Moments(const T* x, const unsigned char* mask, uint32_t count, float* out, uint32_t qshift) {
  TwoMoments([x](uint32_t i) { return static_cast<double>(x[i]); }, mask, count, out, qshift);
}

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
  const double D = static_cast<double>(Pow2f(qshift - 8));
  const double E2 = static_cast<double>(S2) / D;
  const double E3 = static_cast<double>(S3) / D;
  const double M = static_cast<double>(S1) / static_cast<double>(Pow2f(qshift));
  FinishExtended(M, E2, E3, N, out);
}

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
  TwoMoments([lo, hi](uint32_t i) { return LH(lo, hi, i); }, mask, count, out, qshift);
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

template void Get2Moments<short>(const short*, const unsigned char*, uint32_t, float*, uint32_t);
template void Get2Moments<int>(const int*, const unsigned char*, uint32_t, float*, uint32_t);
template void Get3Moments<short>(const short*, const unsigned char*, uint32_t, float*, uint32_t);
template void Get3MomentsExtendedRange<short>(const short*, const unsigned char*, uint32_t, float*, uint32_t);
template void Get3MomentsExtendedRange<int>(const int*, const unsigned char*, uint32_t, float*, uint32_t);
template void Get3MomentsFullPrecision<short>(const short*, const unsigned char*, uint32_t, float*, uint32_t);
template void Get3MomentsFullPrecision<int>(const int*, const unsigned char*, uint32_t, float*, uint32_t);
template void Get3Moments_double<int>(const int*, const unsigned char*, uint32_t, float*, uint32_t);
