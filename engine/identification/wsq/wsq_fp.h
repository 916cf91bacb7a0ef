// The codec's integer floating-point value: value = mant x 2^(exp - 30). Every real quantity
// of the WSQ signal path is held in it and computed with integer operations only; the
// results are close to, not identical with, a float implementation, and the arithmetic
// here is what binds.
#pragma once

#include <cstdint>

namespace wsq {

struct fp {
  int32_t mant;
  int16_t exp;
};

// Shifts through unsigned so wraps are defined; counts are always below 32 here.
inline int32_t fp_shl(int32_t x, int s) { return static_cast<int32_t>(static_cast<uint32_t>(x) << s); }
inline int16_t fp_e16(int e) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned>(e))); }

// 30 minus the index of the highest bit that differs from bit 31; 31 for 0 and -1.
inline int fp_norm(int32_t x) {
  const uint32_t u = static_cast<uint32_t>(x) ^ static_cast<uint32_t>(x >> 31);
  if (u == 0) return 31;
  return __builtin_clz(u) - 1;
}

inline fp fp_normalize(fp a) {
  const int s = fp_norm(a.mant);
  return fp{fp_shl(a.mant, s), fp_e16(a.exp - s)};
}

// High word P and low word L of the exact product; the exponent is a.exp + b.exp + 2.
inline void fp_mul_raw(fp a, fp b, int32_t* hi, uint32_t* lo) {
  const int64_t p = static_cast<int64_t>(a.mant) * b.mant;
  *hi = static_cast<int32_t>(p >> 32);
  *lo = static_cast<uint32_t>(static_cast<uint64_t>(p));
}

// Product without normalisation: the high word as mantissa.
inline fp fp_mul_nonorm(fp a, fp b) {
  int32_t p;
  uint32_t l;
  fp_mul_raw(a, b, &p, &l);
  return fp{p, fp_e16(a.exp + b.exp + 2)};
}

inline fp fp_mul_trunc(fp a, fp b) { return fp_normalize(fp_mul_nonorm(a, b)); }

inline fp fp_mul_round(fp a, fp b) {
  int32_t p;
  uint32_t l;
  fp_mul_raw(a, b, &p, &l);
  const int s = fp_norm(p);
  int32_t m;
  if (s == 0) {
    m = p;
  } else {
    const uint32_t base = s < 31 ? ((static_cast<uint32_t>(p) << s) | (l >> (32 - s)))
                                 : ((static_cast<uint32_t>(p) << 31) | (l >> 1));
    const uint32_t add = s < 31 ? (1u << (s - 1)) : 0x40000000u;
    const int32_t b0 = static_cast<int32_t>(base);
    if (b0 >= 0 && static_cast<uint32_t>(b0) + add > 0x7FFFFFFFu) m = 0x7FFFFFFF;
    else m = static_cast<int32_t>(base + add);
  }
  return fp_normalize(fp{m, fp_e16(a.exp + b.exp + 2 - s)});
}

inline int32_t fp_asr(int32_t x, int s) { return x >> (s > 31 ? 31 : s); }

// Sum with one guard bit lost; not normalised. The analysis filter bank uses this form.
inline fp fp_add(fp a, fp b) {
  const int d = b.exp - a.exp;
  if (d >= 0) return fp{(b.mant >> 1) + fp_asr(a.mant, d + 1), fp_e16(b.exp + 1)};
  return fp{(a.mant >> 1) + fp_asr(b.mant, -d + 1), fp_e16(a.exp + 1)};
}

// The same where a zero operand takes no part in choosing the exponent (pixel
// reconstruction, the quantiser's sums).
inline fp fp_add_z(fp a, fp b) {
  if (a.mant == 0) return fp{b.mant >> 1, fp_e16(b.exp + 1)};
  if (b.mant == 0) return fp{a.mant >> 1, fp_e16(a.exp + 1)};
  return fp_add(a, b);
}

// a - b aligned to the larger exponent, without fp_add's guard-bit halving, not normalised.
// Callers pass normalised operands of one sign (the variance's two sums, the rate against
// one), whose difference cannot overflow the mantissa.
inline fp fp_sub_aligned(fp a, fp b) {
  if (a.exp >= b.exp) return fp{static_cast<int32_t>(static_cast<uint32_t>(a.mant) - static_cast<uint32_t>(fp_asr(b.mant, a.exp - b.exp))), a.exp};
  return fp{static_cast<int32_t>(static_cast<uint32_t>(fp_asr(a.mant, b.exp - a.exp)) - static_cast<uint32_t>(b.mant)), b.exp};
}

// Multi-operand sum of the non-zero terms, aligned to the largest exponent; normalised.
fp fp_sum(const fp* terms, int n);

// Integer quotients; a zero divisor gives zero.
void fp_idiv(fp* r, int32_t a, int32_t b);
void fp_idiv64(fp* r, int64_t x, int32_t b);

// Digit-by-digit root of radicand x 2^32: the root has 16 + fraction/2 fraction bits.
uint32_t fxsqrt(uint32_t radicand, int fraction_bits, int* out_fraction_bits, uint64_t* remainder);

// log2 of a positive normalised value in units of 2^-24.
int32_t fp_log2_q24(fp a);
// A Q24 integer as a normalised fp.
inline fp fp_from_q24(int32_t l) { return fp_normalize(fp{l, 6}); }
// 2^x for |x| < 256 (larger magnitudes are taken as the largest the tables reach).
fp fp_pow2(fp x);

// The two 34-entry tables: 2^(2^(i-26)) and 2^(-2^(i-26)), mantissas truncated.
extern const fp fp_pow2_table[34];
extern const fp fp_pow2_table_neg[34];

// Constants of the codec: exact values truncated to the mantissa.
constexpr fp FP_ONE{0x40000000, 0};
constexpr fp FP_HALF{0x40000000, -1};
constexpr fp FP_1_01{0x40A3D70A, 0};
constexpr fp FP_1_2{0x4CCCCCCC, 0};
constexpr fp FP_LN2{1488522235, -1};       // 22713 x 65536 + 3067 as a 31-bit fraction
constexpr fp FP_0_4{0x66666666, -2};       // the fraction 0x66666666 / 2^32
constexpr fp FP_NEG_QUARTER{-16384, 14};   // -16384/65536, negates a Q24 log with exp + 2

}  // namespace wsq
