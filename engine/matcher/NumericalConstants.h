// Integer arithmetic of the matcher's image half: angles, square roots, exponentials,
// fixed-point products and quotients, population counts. No floating point anywhere.
//
// Angles are 1024ths of a full turn: 0 along +x, 256 along +y (rows grow downwards).
// Cosines and sines are Q10 (value * 1024). 16.16 holds value * 65536, 8.24 value * 2^24.
// All functions are pure; the tables are constant data.
#pragma once

#include <cstdint>

// Entry f (0..128): low 16 bits round(1024 cos(2 pi f / 1024)), high 16 bits the sine.
extern const int32_t NumericalConstants_precalculateCosSin2[129];
// Entry i (0..256): floor(atan(i / 256) * 512 / pi + 0.75), 0..128 angle units.
extern const uint8_t NumericalConstants_atantable[257];
// round(e^k) in 16.16 for k = 0..10 and round(e^-k) for k = 0..11.
extern const int32_t iExp16_16_ai[11];
extern const int32_t iExp16_16_ai_neg[12];
// round(e^k) in 8.24 for k = 0..4 and round(e^-k) for k = 0..15.
extern const int32_t iExp8_24_ai[5];
extern const int32_t iExp8_24_ai_neg[16];

// Q10 cosine and sine of an angle. Any angle is taken modulo one turn.
void lookupCosSin(int angle, int& cos, int& sin);

// Angle of the vector (dx, dy), 0..1023; the zero vector gives 0. Exact to the table's
// resolution for any 32-bit input (intermediates are 64-bit).
int lookupAngle(int dx, int dy);

// Nearest integer to sqrt(x), bit by bit without multiplication.
// iSqrt: 0 <= x <= 2^31 - 1. The twins take inputs below 256, 1024, 4096 and 65536 and
// take fewer steps; an input at or above a twin's range gives the root of the range's
// end (16, 32, 64, 256). Negative inputs give 0.
int iSqrt(int x);
int iSqrt256(int x);
int iSqrt1024(int x);
int iSqrt4096(int x);
int iSqrt65536(int x);

// e^x in 16.16 by a table of integer powers and a degree-6 Taylor series on the
// fraction (-0.5..0.5). Saturates at 2147483647 where the result leaves 16.16; 0 below -11.5.
int iExp16_16(int x);
// e^x in 8.24, the same way; 2147483647 from 4.5 on, 0 below -15.5.
int iExp8_24(int x);
// e^x in 8.24 with the fraction's powers formed from 16-bit roundings (cheaper, coarser).
int iExp8_24_fast(int x);

// Products and quotients. The products wrap modulo 2^32 on overflow, as the callers expect.
// Inline: the score networks' layers call it for every weight. The 16.16 product rounds
// its magnitude half up: (|a b| + 2^15) >> 16 with the sign of a b, taken from the exact
// 64-bit product without branches.
inline int iMul16_16(int a, int b) {
  const int64_t p = int64_t{a} * b;
  const uint64_t neg = p < 0 ? ~uint64_t{0} : 0;
  const uint64_t r = (((static_cast<uint64_t>(p) ^ neg) - neg) + 32768u) >> 16;
  return static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>((r ^ neg) - neg)));
}
int iMul8_24(int a, int b);
// 16.16 quotient, with precision traded for headroom as the dividend grows; 0 for b = 0.
int iDiv16_16(int a, int b);
// 64-bit dividend, 32-bit divisor; halves both until the dividend fits in 31 bits,
// a zero divisor saturates to +-2147483647 by the dividend's sign.
int lDiv_32bit(int64_t a, int b);

// Number of set bits of a word. The three short forms stop early and are exact only for
// inputs below 16, 256 and 65536 (above, they give per-nibble/byte/half-word counts).
// Inline: the period matching counts 68 words a block.
inline int ics_bitcount16(uint32_t x) {
  x = x - ((x >> 1) & 0x55555555u);
  x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
  return static_cast<int>(x);
}
inline int ics_bitcount256(uint32_t x) {
  x = static_cast<uint32_t>(ics_bitcount16(x));
  x = (x + (x >> 4)) & 0x0F0F0F0Fu;
  return static_cast<int>(x);
}
inline int ics_bitcount65536(uint32_t x) {
  x = static_cast<uint32_t>(ics_bitcount256(x));
  x = (x + (x >> 8)) & 0x00FF00FFu;
  return static_cast<int>(x);
}
inline int ics_bitcount(uint32_t x) {
  x = static_cast<uint32_t>(ics_bitcount65536(x));
  return static_cast<int>((x + (x >> 16)) & 0xFFFFu);
}
