// Masked moments of fixed-point images: mean, population standard deviation and skewness
// of the elements whose mask byte is non-zero, in real units (raw / 2^qshift, 2^qshift
// formed as 1u << (qshift & 31)). The variants differ in the width of their sums, where
// the scaling happens and the precision of the finish, and must stay as they are: their
// values feed trained models. No selected element gives NaN everywhere.
#pragma once

#include <cstdint>

// Sums in double, finish in float; writes mean and deviation.
template <class T>
void Get2Moments(const T* x, const unsigned char* mask, uint32_t count, float* out, uint32_t qshift);

// The sums behind Get2Moments of several planes of count elements at once. Each job's S1,
// S2 and N come out as one element-order loop over its mask gives them: S2 fused
// (fma(x, x, S2)) as in Get2Moments, or else x * x rounded and then added.
struct MomentSums {
  const int32_t* x = nullptr;
  const unsigned char* mask = nullptr;
  double S1 = 0.0, S2 = 0.0;
  int32_t N = 0;
};
void GetMaskedSums(MomentSums* jobs, unsigned jobCount, uint32_t count, bool fused);
// Get2Moments' mean and deviation from its sums.
void Finish2Moments(double S1, double S2, int32_t N, float* out, uint32_t qshift);

// qshift <= 19: Get3MomentsFullPrecision<short>, else Get3MomentsExtendedRange<short>.
template <class T>
void Get3Moments(const T* x, const unsigned char* mask, uint32_t count, float* out, uint32_t qshift);

// 64-bit sums of powers pre-shifted by qshift + 8 (wrapping), binary128 finish.
template <class T>
void Get3MomentsExtendedRange(const T* x, const unsigned char* mask, uint32_t count, float* out, uint32_t qshift);

// 64-bit sums of exact powers (wrapping), binary128 finish.
template <class T>
void Get3MomentsFullPrecision(const T* x, const unsigned char* mask, uint32_t count, float* out, uint32_t qshift);

// Double sums in 16 lanes, double finish.
template <class T>
void Get3Moments_double(const T* x, const unsigned char* mask, uint32_t count, float* out, uint32_t qshift);

// Unsigned 64-bit elements as low and high 32-bit words.
void Get2MomentsLH(const unsigned int* lo, const unsigned int* hi, const unsigned char* mask, uint32_t count,
                   float* out, uint32_t qshift);
void Get3MomentsLH(const unsigned int* lo, const unsigned int* hi, const unsigned char* mask, uint32_t count,
                   float* out, uint32_t qshift);
// The Quenby line's copies; the same arithmetic.
void Get2MomentsLH_M(const unsigned int* lo, const unsigned int* hi, const unsigned char* mask, uint32_t count,
                     float* out, uint32_t qshift);
void Get3MomentsLH_M(const unsigned int* lo, const unsigned int* hi, const unsigned char* mask, uint32_t count,
                     float* out, uint32_t qshift);

// The moment function of the wavelet parameter records.
using SpoofMomentFn = void (*)(const short*, const unsigned char*, uint32_t, float*, uint32_t);

extern template void Get2Moments<short>(const short*, const unsigned char*, uint32_t, float*, uint32_t);
extern template void Get2Moments<int>(const int*, const unsigned char*, uint32_t, float*, uint32_t);
extern template void Get3Moments<short>(const short*, const unsigned char*, uint32_t, float*, uint32_t);
extern template void Get3MomentsExtendedRange<short>(const short*, const unsigned char*, uint32_t, float*, uint32_t);
extern template void Get3MomentsExtendedRange<int>(const int*, const unsigned char*, uint32_t, float*, uint32_t);
extern template void Get3MomentsFullPrecision<short>(const short*, const unsigned char*, uint32_t, float*, uint32_t);
extern template void Get3MomentsFullPrecision<int>(const int*, const unsigned char*, uint32_t, float*, uint32_t);
extern template void Get3Moments_double<int>(const int*, const unsigned char*, uint32_t, float*, uint32_t);
