// Fixed-point real FFT of the extractor's prefilter, fixed to 32 x 32 tiles: the
// split-radix real transform package's interface and data layout (rdft2d with its packing
// of the k2 = 0 and n2 / 2 terms), in 32-bit integers with Q10 tables. Each product of data
// and table value (or complex twiddle pair) is rounded once as (s + 511) >> 10; halvings
// are arithmetic shifts; nothing is normalised, so forward then inverse scales by 512.
#pragma once

#include <cstdint>

// ip and w hold the tables; ip[0] = ip[1] = 0 before the first call. ip needs 4 words (and
// the bit-reversal words), w 24 words, t 256 words.
void rdft2d_(int sign, int32_t** rows, int32_t* t, int32_t* ip, int32_t* w);
void rdft_(int n, int sign, int32_t* a, int32_t* ip, int32_t* w);
void rdft2d_sub_(int n1, int n2, int sign, int32_t** a);
void cdft2d_sub_(int n1, int n2, int sign, int32_t** a, int32_t* t, int32_t* ip, int32_t* w);
void cdft_(int n, int sign, int32_t* a, int32_t* ip, int32_t* w);
// Complex transforms of n / 2 points held as (re, im) pairs: forward with exp(+2 pi i jk/N),
// inverse with exp(-2 pi i jk/N); results in natural order. n is 4 to 64 (the tables are those
// of the 32 x 32 size); longer transforms leave the data as it is.
void cftfsub_(int n, int32_t* a, int32_t* ip, int nw, int32_t* w);
void cftbsub_(int n, int32_t* a, int32_t* ip, int nw, int32_t* w);
// The split-radix butterfly stages. cftf1st_ / cftb1st_: the first radix-4 stage of n / 2
// points (cftb1st_ on the conjugate data); cftf161_, cftf081_: 16- and 8-point transforms in
// bit-reversed order; cftf082_: the 8-point transform of data twisted by exp(i pi j / 8);
// cftf040_, cftb040_, cftx020_: 4-point forward and inverse and 2-point transforms in natural
// order; cftfx41_: the stages after cftf1st_ for n = 64; cftmdl1_, cftmdl2_: the middle radix-4
// stage of longer transforms, plain and twisted (no caller at 32 x 32).
void cftf1st_(int n, int32_t* a, const int32_t* w);
void cftb1st_(int n, int32_t* a, const int32_t* w);
void cftf161_(int32_t* a, const int32_t* w);
void cftf081_(int32_t* a, const int32_t* w);
void cftf082_(int32_t* a, const int32_t* w);
void cftf040_(int32_t* a);
void cftb040_(int32_t* a);
void cftx020_(int32_t* a);
void cftfx41_(int n, int32_t* a, int nw, const int32_t* w);
void cftmdl1_(int n, int32_t* a, const int32_t* w);
void cftmdl2_(int n, int32_t* a, const int32_t* w);
// The bit-reversal permutations of n / 2 points (16 and 8 for the fixed forms); conj negates
// the imaginary parts, neg reads point -k for point k.
void bitrv2_(int n, int32_t* ip, int32_t* a);
void bitrv2conj_(int n, int32_t* ip, int32_t* a);
void bitrv216_(int32_t* a);
void bitrv216neg_(int32_t* a);
void bitrv208_(int32_t* a);
void bitrv208neg_(int32_t* a);
void rftfsub_(int n, int32_t* a, int nc, const int32_t* c);
void rftbsub_(int n, int32_t* a, int nc, const int32_t* c);
// Table makers: the values for the 32 x 32 size whatever the argument.
void makewt_(int nw, int32_t* ip, int32_t* w);
void makect_(int nc, int32_t* ip, int32_t* c);

// The work areas of one caller (the tables are made on its first transform).
struct FixedFFTWork {
  int32_t t[256] = {};
  int32_t ip[8] = {};
  int32_t w[32] = {};
};
