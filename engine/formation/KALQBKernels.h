// Line kernels of the dual-tree complex wavelet transform: decimating Q-shift filters
// (forward levels 2 and 3), the LeGall 5/3 analysis low-pass (forward level 1), the
// interpolating Q-shift filters (inverse levels 2 and 3), the plain odd-length filter
// (inverse level 1), their dot products and a few whole-image shapes.
//
// Shared rules:
// - A line x[0..n-1] is extended by half-sample symmetry with the end samples repeated
//   (x~[-1-i] = x[i], x~[n+i] = x[n-1-i]); the extension is index arithmetic, so no kernel
//   reads outside its line whatever the reach.
// - Products and sums are exact (32 bits where the taps keep them there, 64 otherwise); an
//   output is R_s(sum) = (sum + 2^(s-1)) >> s with an arithmetic shift (R_0 is the plain sum),
//   saturated to its 16 stored bits where it would not fit (full-contrast planes pass 16 bits
//   in the level-3 high-pass lines); the 8-bit form keeps the low byte. Shifts above 31 act as
//   31.
// - "Transposed" output: sample k of a line goes to out + k * stride.
// - A kernel given a line length it does not support, or a null pointer, writes nothing.
//
// The edge tables and the scratch that the interpolating and odd-length kernels take are
// part of their calling convention (the inverse lays them out in its working memory); the
// kernels fetch edge samples by index arithmetic and keep their reversed taps locally, so
// they neither read the tables nor write the scratch, and tasks can share both.
#pragma once

#include <cstdint>

namespace kalqb {

// Q15 taps of the 14-tap Q-shift pair (set b) and the LeGall 5/3 synthesis pair.
extern const short pQshiftbG0b[14];
extern const short pQshiftbG1b[14];
extern const short pLegallG0o[3];
extern const short pLegallG1o[5];
// LeGall 5/3 analysis low-pass (-1, 2, 6, 2, -1)/8 in Q15.
extern const short pLegallAnalysisLow[5];

constexpr int kQshiftTaps = 14;
constexpr int kPairHigh = 0;
constexpr int kPairLow = 1;

// Edge index tables for an even tap count m (m2 = m/2): left m2 + m - 1 entries
// (m2-1 .. 0, then 0 .. m-2), right m - 1 + (m - m2) entries (1 .. m-1, then m-1 .. m2).
// Returns 0; -1 (nothing written) for an odd count, a count below 2 or null tables.
int iKAMakeSpecialIdx(int tapCount, short* left, short* right);

// ---- Decimating Q-shift filter; n a multiple of 4, at least 24; n/2 outputs. ----
// Low pair: y[2m] = R_s(sum G0[j] x~[4m-12+2j]), y[2m+1] = R_s(sum G0r[j] x~[4m-11+2j]).
// High pair: y[2m] = R_s(sum G1r[j] x~[4m-11+2j]), y[2m+1] = R_s(sum G1[j] x~[4m-12+2j]).
void coldfilt_b_trans(const short* line, int n, int stride, short* out, int pair, int shift);
// Both pairs from one line: the low pair with shift 15, the high pair with `shift`; the
// same as the two one-output calls.
void coldfilt_b_trans(const short* line, int n, int stride, short* lowOut, short* highOut, int shift);
void coldfilt_b(const short* line, int n, short* out, int pair, int shift);
// Lines 2i and 2i+1 of a transposed intermediate (each n long) through one pair, then q2c:
// element k of the two sub-bands lands k * width/2 values after the given pointers. The
// four filtered values stay 32-bit; only the q2c results are stored, saturated to 16 bits.
void coldfilt_b_trans_q2c(const short* line0, const short* line1, int n, int width, int pair,
                          int shift, short* re1, short* im1, short* re2, short* im2);
// Kept for its shape; returns at once.
void coldfilt_b_trans2D(const short* line, int a, int b, int c, short* p, short* q, short* r, int shift);

// ---- LeGall 5/3 analysis low-pass; n a multiple of 4, at least 4; n outputs. ----
void colfilterU8_LLP_trans(const uint8_t* line, int n, int stride, int shift, short* out);
// Every line r of a lines x n array, written as column r (stride = lines).
void colfilter_LLP_trans(const short* array, int n, int lines, int shift, short* out);
void colfilterU8_LLP(const uint8_t* line, int n, int shift, short* out);
void colfilter_LLP(const short* line, int n, int shift, short* out);
// Stores the low byte of each result.
void colfilterU8U8_LLP_trans(const uint8_t* line, int n, int stride, int shift, uint8_t* out);
// Whole-image separable 5 x 5 filter k(i)k(j), k = (-1, 2, 6, 2, -1), one rounding R_s:
// pixel (r, c) of the row-major w x h output from the pixels around (r, c), those outside
// the image counted as 0. Any size; nothing for a side of 0 or less.
void colfilterU8_LLP_2D(const uint8_t* image, int w, int h, int shift, short* out);
void colfilterU8_LLP_trans_2D(const uint8_t* image, int w, int h, int shift, short* out);

// ---- Whole-image forms of the forward passes, row-major in and out. Each gives exactly the
// values of its line kernel run over every line and written transposed, but walks the image
// along its rows, several columns at a time.
// colfilterU8_LLP_trans of every row r of a w x h image (w a multiple of 4, at least 4),
// stored as row r of out (w x h).
void colfilterU8_LLP_rows(const uint8_t* image, int w, int h, int shift, short* out);
// colfilter_LLP_trans down every column of a w x h array (h a multiple of 4, at least 4),
// stored row-major: out[r * w + c] is sample r of column c's output.
void colfilter_LLP_columns(const short* array, int w, int h, int shift, short* out);
// The level-1 pair as the forward transform runs it: the rows of the 8-bit image with
// `shift`, then the columns with shift 15, into row-major out; work holds w * h values.
void colfilterU8_LLP_rows_columns(const uint8_t* image, int w, int h, int shift, short* out, short* work);
// coldfilt_b_trans of every row of a w x h array (w a multiple of 4, at least 24): the low pair
// (shift 15) into lowOut and, when highOut is not null, the high pair (`highShift`) into
// highOut, each w/2 x h row-major (row r holds row r's outputs).
void coldfilt_b_rows(const short* array, int w, int h, int highShift, short* lowOut, short* highOut);
// coldfilt_b_trans down every column of a w x h array (h a multiple of 4, at least 24), one
// pair, into the w x h/2 row-major out.
void coldfilt_b_columns(const short* array, int w, int h, int pair, int shift, short* out);
// coldfilt_b_trans_q2c over every pair of columns 2i, 2i+1 of a w x h array (w even, h a
// multiple of 4, at least 24): sub-band element (k, i) at k * w/2 + i of each output.
void coldfilt_b_columns_q2c(const short* array, int w, int h, int pair, int shift, short* re1, short* im1,
                            short* re2, short* im2);

// Both pairs of one array in a single walk down its columns (w even, h a multiple of 4, at least
// 24): coldfilt_b_columns of the low pair (shift 15) into lowOut plus coldfilt_b_columns_q2c of
// the high pair with highShift.
void coldfilt_b_columns_both(const short* array, int w, int h, short* lowOut, int highShift, short* re1,
                             short* im1, short* re2, short* im2);
// coldfilt_b_columns_q2c of the low pair (lowShift) and of the high pair (highShift) in one walk.
void coldfilt_b_columns_q2c_both(const short* array, int w, int h, int lowShift, short* lowRe1, short* lowIm1,
                                 short* lowRe2, short* lowIm2, int highShift, short* highRe1, short* highIm1,
                                 short* highRe2, short* highIm2);

// ---- Interpolating Q-shift filter; n even and at least 12; an even tap count whose half
// is odd; 2n outputs. Flag 0: a = 2i - (m2-1), b = a + 1; flag 1: a and b swapped.
// y[4i] = R_15(sum g[m-2-2l] x~[a+2l]), y[4i+1] = R_15(sum g[2l+1] x~[b+2l]),
// y[4i+2] = R_15(sum g[m-1-2l] x~[a+2l]), y[4i+3] = R_15(sum g[2l] x~[b+2l]), l < m2.
void colifilt_trans(const short* line, int n, int stride, const short* taps, int tapCount,
                    const short* left, const short* right, short* out, short* scratch, int flag);
// Line 1 with taps 1 (flag 0) plus line 2 with taps 2 (flag 1), rounded once.
void colifilt2_trans(const short* line1, const short* line2, int n, int stride, const short* taps1,
                     const short* taps2, int tapCount, const short* left, const short* right,
                     short* out, short* scratch);

// ---- Plain odd-length filter: y[i] = R_15(sum h[j] x~[i - m2 + j]), m2 = (m-1)/2; n >= 1. ----
void colfilter_trans(const short* line, int n, int stride, const short* taps, int tapCount,
                     short* out, short* scratch);

// ---- Whole-image forms of the inverse passes, row-major in and out. Each gives exactly the
// values of its line kernel over every line, walking the image along its rows.
// Rows [first, end) of the w x h arrays a and, when b is not null, b: row r of a through the
// interpolating filter with tapsA (flagA) plus row r of b with tapsB (flagB), rounded once,
// into row r of the 2w x h out (colifilt_trans / colifilt2_trans of the row).
void colifilt_rows(const short* a, const short* tapsA, int flagA, const short* b, const short* tapsB, int flagB,
                   int w, int m, int first, int end, short* out);
// The same down every column of the w x h arrays (h even and at least 12): output rows
// [first, end) of the w x 2h out, out[k * w + c] being output k of column c.
void colifilt_columns(const short* a, const short* tapsA, int flagA, const short* b, const short* tapsB, int flagB,
                      int w, int h, int m, int first, int end, short* out);
// colfilter_trans of rows [first, end) of a w x h array, each into the same row of out.
void colfilter_rows(const short* array, int w, const short* taps, int tapCount, int first, int end, short* out);
// colfilter_trans down every column of a w x h array: output rows [first, end) of out.
void colfilter_columns(const short* array, int w, int h, const short* taps, int tapCount, int first, int end,
                       short* out);

// ---- Dot products: R_15 of the sum over even k below count, saturated to 16 bits. ----
short fracdotpX2by1_opt(const short* a, const short* b, int count);
short fracdotpidxX2by1_opt(const short* taps, const short* samples, const short* index, int count);
short fracdotpX2by2_opt(const short* a, const short* b, const short* c, const short* d, int count);
short fracdotpidxX2by2_opt(const short* taps1, const short* samples1, const short* index1,
                           const short* taps2, const short* samples2, const short* index2, int count);

// q2c over a row-major rows x cols array into two complex sub-bands of cols/2 x rows/2:
// p - q into (re1, im1), p + q into (re2, im2), with s = 11585.
void q2cri(const short* array, int cols, int rows, short* re1, short* im1, short* re2, short* im2);
// out[c * rows + r] = in[r * cols + c].
void transposeint16(const short* in, int cols, int rows, short* out);

// c2q: two complex sub-bands of w/2 x h/2 into one row-major w x h array (w, h even):
// out[2k][2i] = R_15(re1 s1 + re2 s2), out[2k][2i+1] = R_15(im1 s1 - im2 s2),
// out[2k+1][2i] = R_15(im1 s1 + im2 s2), out[2k+1][2i+1] = R_15(re2 s2 - re1 s1).
void c2q(const short* re1, const short* im1, const short* re2, const short* im2, int w, int h,
         short* out, int s1, int s2);

}  // namespace kalqb
