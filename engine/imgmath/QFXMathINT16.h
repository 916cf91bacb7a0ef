// QFXMathINT16: the 16-bit fixed-point operations of the image math.
//
// A value is a raw integer r with the container's `qshift` q and stands for r / 2^q. The
// rules every operation follows:
//   R1  a rounded right shift by n is (x + ((1 << n) >> 1)) >> n, arithmetic: halves
//       round toward +infinity (-5 >> 1 gives -2, 5 >> 1 gives 3);
//   R2  a store into a narrower element keeps its low bits; nothing saturates unless an
//       operation says so;
//   R3  32-bit results are renormalised into 16 bits by the smallest shift s that brings
//       the OR of their magnitudes below 32768, and the result's shift drops by s;
//   R4  a factor called real must have no imaginary plane; both parts of a complex
//       destination share one shift;
//   R5  cube forms walk the planes in order, each with its own shift; the first false
//       ends the walk (earlier planes stay changed); a cube without planes gives true;
//   R6  quotients are Q15 through pInverseQTable (32767 stands for 1);
//   R7  a mask is a byte matrix of the operand's count, inside where non-zero.
// Shifts outside 0..31 (quotients of magnitude 1 or more, negative renormalisations) are
// outside the operations' domain: a negative shift shifts left, one above 31 is taken
// as 31. Every wrap goes through unsigned arithmetic.
//
// All operations are static, take the destination first, never allocate it and compare
// operand sizes by element count. Bool results: true on success, false when the operands
// do not fit; a refused call changes nothing unless stated. Two threads must not work on
// one destination at a time; the quad forms that spread cubes or planes over the worker
// pool give every task its own outputs.
#pragma once

#include <cstdint>

#include "engine/imgmath/QFXCube.h"
#include "engine/imgmath/QFXMatrix.h"
#include "engine/imgmath/QFXQuad.h"
#include "engine/imgmath/QFXVector.h"

class QFXMathINT16 {
 public:
  using MS = QFXMatrix<short>;
  using MI = QFXMatrix<int>;
  using MB = QFXMatrix<unsigned char>;
  using CS = QFXCube<short>;
  using CI = QFXCube<int>;
  using QS = QFXQuad<short>;

  QFXMathINT16() = default;
  ~QFXMathINT16() = default;

  // ---- Multiplication and division ----
  // dst = low 8 bits of (src * m + h) >> q (unsigned, logical), q = m's shift >= 0.
  static bool MultByShort(MB* dst, MB* src, MS* m);
  // a = a * b renormalised by R3; a's shift += b's - s. b must be real.
  static bool MultByShort(MS* a, MS* b);
  static bool MultByShort(MS* a);  // a * a
  static bool MultByShort(CS* a, CS* b);
  // a = a * k, k with q fraction bits: k <= 1 plain wrapped product (shift + q); k >= 2
  // rounded by n = ceil(log2 k) (shift + q - n). Always true.
  static bool MultByShort(MS* a, short k, int q);
  static bool MultByShort(CS* a, short k, int q);
  // a = (a * f + h) >> f's shift; a's shift unchanged. f real.
  static bool MultByFrac(MS* a, MS* f);
  // d = b * f (d = d + b * f), rounded by f's shift; d's shift = b's; d != b.
  static bool MultByFrac(MS* d, MS* b, MS* f);
  static bool CumMultByFrac(MS* d, MS* b, MS* f);
  // d = a * b exact (b unsigned for the U form); d's shift = a's + b's.
  static bool Mult16By16(MI* d, MS* a, MS* b);
  static bool Mult16By16U(MI* d, MS* a, MS* b);
  static bool Mult16By16(MI* d, MS* a, short k, int q);
  static bool Mult16By16(CI* d, CS* a, CS* b);
  static bool Mult16By16U(CI* d, CS* a, CS* b);
  static bool Mult16By16(CI* d, CS* a, short k, int q);
  // d = y . x with 64-bit accumulation, (S + 128) >> 8; d's shift = x's + y's - 8.
  static bool MatMultBy(MI* d, MI* x, MI* y);
  static bool MatMultBy(MS* d, MS* x, MS* y);
  // d = a / b element-wise in Q15; equal values give 32767, zero operands 0.
  static bool FracDivByShort(MS* d, MS* a, MS* b);
  // d = a / x, x with q fraction bits (1/0 taken as 2); shift 15.
  static bool FracDiv(MS* d, MS* a, int x, int q);
  // The byte form: shift 15 - bit length of x.
  static bool FracDiv(MS* d, MB* a, int x, int q);

  // ---- Shift conversion and shift-aligned addition ----
  // d = s rounded right by n (left by -n when n <= 0); no shift field changes.
  static bool RshiftBy(MS* d, MI* s, int n);
  static bool RshiftBy(MS* d, MI* s, MS* n);
  static bool RshiftBy(MI* d, MI* s, MS* n);
  // a = a + b on the coarser of the two scales, halved once when a sum leaves 16 bits;
  // *qa is updated. False only when the 32-bit scratch cannot be allocated.
  static bool AddToShort(short* a, int* qa, short* b, int qb, int count);
  static bool AddToShort(MS* a, MS* b);
  static bool AddToShort(CS* a, CS* b);

  // ---- Box filters ----
  // In place w x w box mean by running sums (divisor always w^2); m's shift changes.
  static bool BoxFilterRS(MS* m, unsigned w);
  static bool BoxFilterRS(CS* c, unsigned w);
  static bool BoxFilterRS(QS* q, unsigned w);  // cubes spread over the worker pool
  // First pass: running w-sums along the rows; out's shift = in's.
  static bool Convolve1DRunSum(MI* out, MS* in, unsigned w);
  // Second pass: running w-sums normalised by w^2 into 16 bits; sets out's shift.
  static bool Convolve1DRunSum(MS* out, MI* in, unsigned w);
  // Box mean of a byte image into out (same shape) by the same two passes; the first-pass
  // sums are kept as bytes.
  static bool BoxFilterRS(MS* out, MB* in, unsigned w);
  // Direct w x w window means at the pixels whose window lies inside the plane (window as
  // the running sums', a border of (w + 1) / 2 - 1 pixels ahead and w / 2 behind is left as
  // it is), divided by w^2 through F: (S F + 2^(L+14)) >> (L + 15), shift unchanged.
  // out and in have one shape and are different matrices; 1 <= w <= rows, cols.
  static bool BoxFilterReal(MI* out, MI* in, unsigned w);
  static bool BoxFilterReal(MS* out, MS* in, unsigned w);
  static bool BoxFilterComplex(MI* out, MI* in, unsigned w);  // both parts
  // BoxFilterComplex when in has an imaginary plane, else BoxFilterReal.
  static bool BoxFilter(MI* out, MI* in, unsigned w);
  static bool BoxFilter(CI* out, CI* in, unsigned w);
  static bool BoxFilter(QFXQuad<int>* out, QFXQuad<int>* in, unsigned w);
  // Interior window means of both parts turned into unit phasors in Q14 (shift 14).
  static bool BoxFilterNorm(MS* out, MS* in, unsigned w);
  static bool BoxFilterNorm(CS* out, CS* in, unsigned w);
  static bool BoxFilterNorm(QS* out, QS* in, unsigned w);
  // Separable box mean in place through a transposed scratch, both parts; shift unchanged.
  static bool BoxFilter(MS* m, unsigned w);
  // 7-wide means (S * 9362 + 32768) >> 16 of each of `rows` rows of `cols` samples; the T
  // form writes row r's output j at out[j * rows + r].
  static bool BoxCarConv7nY(short* out, const short* in, unsigned cols, unsigned rows);
  static bool BoxCarConvT7nY(short* out, const short* in, unsigned cols, unsigned rows);
  // w-wide means (S * k + 16384) >> 15, k = 32768 / w, of one line of n samples, output j
  // at out[j * stride]. False for w of 0 or above n; the form with k accepts only w = 7.
  static bool BoxCarConvTpose(short* out, const short* in, unsigned n, unsigned stride, unsigned w);
  static bool BoxCarConvTpose(short* out, const short* in, unsigned n, unsigned stride, unsigned w, int k);
  // The same separable mean on byte planes.
  static bool BinaryBoxFilter(MB* m, unsigned w);
  static bool BinaryBoxCarConvTpose(unsigned char* out, const unsigned char* in, unsigned n, unsigned stride,
                                    unsigned w);
  // [1 2 1] / 4 in both directions, each pass truncating; in and out of one shape, at least
  // 2 x 2.
  static bool Bayer2Gray(MB* in, MB* out);
  // n = 7: Convolve2DGaus7; n = 3: Convolve2D with {8981, 14806, 8981}; else false.
  static bool GaussianSmooth(MS* m, unsigned n);
  // Separable in-place filtering of both parts with a 3- or 7-tap Q15 kernel.
  static bool Convolve2D(MS* m, QFXVector<short>* k);
  // The fixed 7-tap Q16 Gaussian (sigma 2): in place, on one line, on rows, transposed.
  static bool Convolve2DGaus7(MS* m);
  static bool Conv1DGaus7(short* out, const short* in, unsigned n);
  static bool Conv1DTposeGaus7(short* out, const short* in, unsigned n, unsigned stride);
  static bool Conv1DGaus7nY(short* out, const short* in, unsigned cols, unsigned rows);
  static bool Conv1DGausT7nY(short* out, const short* in, unsigned cols, unsigned rows);
  static bool Conv1DTposeGaus7nY(short* out, const short* in, unsigned cols, unsigned rows);

  // ---- Square roots, magnitudes, phasors, angles ----
  static bool MySqrt_Q2(unsigned short* r, int* rs, unsigned int x, int s);
  static bool MySqrt_Q2(MS* out, MI* in);
  static bool MySqrt_Q2(CS* out, CI* in);
  static bool MySqrt_Q2_Fast(unsigned short* r, int* rs, unsigned int x, int s);
  static bool MySqrt(unsigned short* r, int* rs, unsigned int x, unsigned int s);
  static bool MySqrt(MS* out, MI* in);
  static bool MySqrt(CS* out, CI* in);
  static bool CalcMagnitude(MS* out, MS* in);
  static bool CalcMagnitude(CS* out, CS* in);
  static bool CalcMagnitude(QS* out, QS* in);
  static bool CalcMagnitude(QFXVector<short>* out, QFXVector<short>* in);
  static bool CreateNormCube(MS* out, MS* in);
  static bool CreateNormCube(CS* out, CS* in);
  static bool CreateNormCube(QS* out, QS* in);
  static bool CreateNormCube_par(CS* out, CS* in);
  static bool CreateTrigCube(MS* m);
  static bool CreateTrigCube(CS* m);
  static bool CreateTrigCube(QS* m);
  static bool CreateTrigCube(MS* out, MS* in, MS* mag);
  static bool CreateTrigCube(CS* out, CS* in, CS* mag);
  static bool CreateTrigCube(QS* out, QS* in, QS* mag);
  static bool CreateTrigCube(MS* m, MS* mag);
  static bool CreateTrigCube(CS* m, CS* mag);
  static bool CreateTrigCube(QS* m, QS* mag);
  static bool AddAngles(MS* a, MS* b);
  static bool AddAngles(CS* a, CS* b);
  static bool AddAngles(QS* a, QS* b);
  static bool SubtractAngles(MS* out, MS* a, MS* b);
  static bool SubtractAngles(CS* out, CS* a, CS* b);
  static bool SubtractAngles(QS* out, QS* a, QS* b);
  static int CosINT16(int degrees);  // Q10, -359 .. 359
  static int SinINT16(int degrees);
  static int ATanINT16(int y, int x);  // whole degrees 0 .. 359
  static unsigned SqrtINT16(unsigned long x);  // floor(sqrt(x)) of a 32-bit value
  static bool GetInvLUTNewt(short* m, int* e, short x);
  static bool MyDiv(short* q, int* e, short* a, short* b);

  // ---- Plane sums, masks, extrema, statistics ----
  static bool SumSlowDim(MS* out, CS* in);
  static bool SumSlowDim(CS* out, QS* in);  // planes spread over the worker pool
  static bool SumAlongDim4(CS* out, QS* in);
  static bool SumAlongDim3(CS* out, QS* in);
  static bool MaskWith(MS* m, MB* mask);
  static bool MaskWith(MI* m, MB* mask);
  static bool MaskWith(CS* c, MB* mask);
  static bool MaskWith(CI* c, MB* mask);
  static bool MaskWith(QS* q, MB* mask);
  static bool MaskWith(QFXQuad<int>* q, MB* mask);
  static bool FindMaxAlongDim(MS* out, CS* in, MB* index, unsigned dim);
  static bool FindMaxAlongDim(MS* out, CS* in, unsigned dim);
  static bool FindMaxAlongDim(CI* in, MB* index, unsigned dim);
  static bool FindMaxAlongDim(MI* out, CI* in, MB* index, unsigned dim);
  static bool FindMaxAlongDim(CS* in, MB* index, unsigned dim);
  static bool MinMaxMean(CS* out, QS* in, unsigned dim);
  static bool MinMaxMask(MS* min, MS* max, CS* in, MB* mask);
  static bool MinMaxMask(CS* min, CS* max, QS* in, MB* mask);  // cubes over the pool
  static bool MinMaxMeanMask(short* result, unsigned int* count, CS* in, MB* mask);
  static bool MeanStd(MI* S, QFXMatrix<unsigned long>* Q, unsigned n, short* meanMant, short* meanShift,
                      short* sdMant, short* sdShift);
  static bool MeanStd(MI* S, QFXMatrix<unsigned long>* Q, unsigned n, MS* meanMant, MS* meanShift, MS* sdMant,
                      MS* sdShift);
  static bool NormData(CS** cubes, int n, unsigned first);
  static bool RGB2YCbCr(CI* out, CI* in);
  // 32-bit sum of the real elements (inside the mask) renormalised into 16 bits: *r at
  // shift *rs. The masked form refuses complex matrices.
  static bool Sum(short* r, int* rs, MS* m);
  static bool SumFastDim(short* r, int* rs, MS* m, MB* mask);
  // out row p = the column sums of plane p, wrapping in 16 bits; out is P x cols.
  static bool SumAlongDim2(MS* out, CS* in);
  // out[c] = 32-bit sum of column c; out's shift = in's.
  static bool SumSlowDim(QFXVector<int>* out, MS* in);
  // out = in with every element raised to the k-th power at in's shift (k >= 1, real).
  static bool Power(MS* out, MS* in, unsigned k);
  // Reciprocal of the mean of all elements of the cube: *m / 2^*e. False for a zero sum.
  static bool GetInvMean(short* m, int* e, CS* in);

  // ---- Resampling and comparison ----
  static bool RescaleBiLX2(MS* dst, MS* src);
  static bool RescaleBiL(MS* dst, MS* src);
  static bool RescaleBiL(QS* dst, QS* src);
  static bool Rescale(MB* dst, MB* src);
  static bool RescaleX4(MB* dst, MB* src);
  // The 16-bit forms, by the byte form's paths: 4x and 2x replication, else nearest
  // neighbour with single-precision sample positions (unfused). The nearest-neighbour path
  // zeroes the destination first, so rows and columns an enlargement by another factor
  // leaves unwritten read 0. The destination takes the source's shift; RescaleX4 alone is
  // false when the sizes are not exactly four times.
  static bool Rescale(MS* dst, MS* src);
  static bool RescaleX4(MS* dst, MS* src);
  static bool IsEqual(QFXCube<unsigned char>* dst, QFXCube<unsigned char>* src, unsigned char value);
};

// The older running-sum box filter with its own output scale (four rows and two columns
// per step). Where the scale cannot be chosen (w x largest row sum below 32768: a window
// below 2, no positive sum, fewer than four rows, a failed allocation) it returns and
// leaves the matrix and its shift as they were.
void QFXMathINT16__BoxFilterRS(QFXMatrix<short>* m, unsigned w);

// Single-precision helpers.
class QFXMath {
 public:
  // Separable w x w box mean in place, real and imaginary parts.
  static bool BoxFilter(QFXMatrix<float>* m, unsigned w);
  // One line of n samples, window w, outputs written at out[k * stride].
  static bool BoxCarConvTpose(float* out, const float* in, unsigned n, unsigned stride, unsigned w);
  // dst[e] = sum over the cubes of src of their element e; dim must be 4.
  static bool SumAlongDim(QFXCube<float>* dst, QFXQuad<float>* src, unsigned dim);
};

// Strided sub-sampling: every Step-th column and row from (firstCol, firstRow).
template <class T, unsigned Step>
class QFXOperation {
 public:
  static bool GetSubMatrix(QFXMatrix<T>* dst, QFXMatrix<T>* src, unsigned firstCol, unsigned firstRow);
};

extern template class QFXOperation<unsigned char, 4>;
extern template class QFXOperation<unsigned char, 2>;
