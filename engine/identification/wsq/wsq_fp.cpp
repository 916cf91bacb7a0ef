/*
 * Software floating point on integers: a number is mant times 2^(exp - 30), so mant 0x40000000
 * with exp 0 is 1. Sums and quotients work in 64 bits, then shift the result back to a full 32-bit
 * mantissa and correct the exponent by the same amount. The logarithm, power and square root
 * produce their results bit by bit, with no use of the floating-point unit.
 */
#include "engine/identification/wsq/wsq_fp.h"

namespace wsq {

// Entry i is 2 to the power 2^(i - 26): entry 25 is the square root of 2, entry 26 is 2 and entry
// 33 is 2^128. fp_pow2 depends on this spacing.
const fp fp_pow2_table[34] = {
    {0x4000000B, 0}, {0x40000016, 0}, {0x4000002C, 0}, {0x40000058, 0}, {0x400000B1, 0},
    {0x40000162, 0}, {0x400002C5, 0}, {0x4000058B, 0}, {0x40000B17, 0}, {0x4000162E, 0},
    {0x40002C5C, 0}, {0x400058B9, 0}, {0x4000B173, 0}, {0x400162E8, 0}, {0x4002C5D7, 0},
    {0x40058BCE, 0}, {0x400B1817, 0}, {0x4016321B, 0}, {0x402C6BE9, 0}, {0x4058F6A7, 0},
    {0x40B268F9, 0}, {0x4166C34C, 0}, {0x42D561B3, 0}, {0x45CAE0F1, 0}, {0x4C1BF828, 0},
    {0x5A827999, 0}, {0x40000000, 1}, {0x40000000, 2}, {0x40000000, 4}, {0x40000000, 8},
    {0x40000000, 16}, {0x40000000, 32}, {0x40000000, 64}, {0x40000000, 128}};

// The reciprocals of the table above, index for index; entry 26 is 1/2.
const fp fp_pow2_table_neg[34] = {
    {0x7FFFFFE9, -1}, {0x7FFFFFD3, -1}, {0x7FFFFFA7, -1}, {0x7FFFFF4E, -1}, {0x7FFFFE9D, -1},
    {0x7FFFFD3A, -1}, {0x7FFFFA74, -1}, {0x7FFFF4E8, -1}, {0x7FFFE9D1, -1}, {0x7FFFD3A3, -1},
    {0x7FFFA747, -1}, {0x7FFF4E8E, -1}, {0x7FFE9D1D, -1}, {0x7FFD3A3F, -1}, {0x7FFA748D, -1},
    {0x7FF4E959, -1}, {0x7FE9D3A8, -1}, {0x7FD3AB29, -1}, {0x7FA765AC, -1}, {0x7F4F08AE, -1},
    {0x7E9F0606, -1}, {0x7D41D96D, -1}, {0x7A92BE8A, -1}, {0x75606373, -1}, {0x6BA27E65, -1},
    {0x5A827999, -1}, {0x40000000, -1}, {0x40000000, -2}, {0x40000000, -4}, {0x40000000, -8},
    {0x40000000, -16}, {0x40000000, -32}, {0x40000000, -64}, {0x40000000, -128}};

// Aligns all terms to the largest exponent and adds them in 64 bits, so intermediate sums cannot
// wrap and term order does not matter. No terms, or only zeros, give zero.
fp fp_sum(const fp* terms, int n) {
  int base = -1;
  for (int i = 0; i < n; ++i) {
    if (terms[i].mant == 0) continue;
    if (base < 0 || terms[i].exp > terms[base].exp) base = i;
  }
  if (base < 0) return fp{0, 0};
  int64_t acc = terms[base].mant;
  for (int i = 0; i < n; ++i) {
    if (i == base || terms[i].mant == 0) continue;
    const int d = terms[base].exp - terms[i].exp;
    acc += fp_asr(terms[i].mant, d);
  }
  int e = terms[base].exp;
  // Halves the sum until it fits a mantissa again: 1.5 + 1.5 adds to 0xC0000000, which becomes
  // 0x60000000 with exponent 1, or 3.
  while (acc > INT32_MAX || acc < INT32_MIN) {
    acc >>= 1;
    ++e;
  }
  return fp_normalize(fp{static_cast<int32_t>(acc), fp_e16(e)});
}

namespace {

int32_t hiword(int64_t q) { return static_cast<int32_t>(q >> 32); }
int64_t shl64(int64_t q, int t) { return static_cast<int64_t>(static_cast<uint64_t>(q) << t); }

// The division and the renormalisation shared by both quotients.
void divide_renorm(fp* r, int64_t n, int32_t b, int e) {
  int64_t q;
  // Division by zero yields 0 instead of trapping. Dividing by -1 is done as an unsigned negation,
  // because the most negative 64-bit value has no positive counterpart.
  if (b == 0) q = 0;
  else if (b == -1) q = static_cast<int64_t>(0 - static_cast<uint64_t>(n));
  else q = n / b;
  // The shift count comes from the high word alone, so a small quotient may need several rounds as
  // lower bits move up.
  for (int i = 0; i < 3; ++i) {
    const int t = fp_norm(hiword(q));
    if (t == 0) break;
    e -= t;
    q = shl64(q, t);
  }
  r->mant = hiword(q);
  r->exp = fp_e16(e);
}

}  // namespace

void fp_idiv(fp* r, int32_t a, int32_t b) {
  const int s = fp_norm(a);
  const int64_t n = shl64(static_cast<int64_t>(fp_shl(a, s)), 32);
  // The quotient carries a factor 2^(s + 32) and the mantissa is its high word, which leaves 2^s
  // to cancel. For 1/2, s is 30 and the result is 0x40000000 with exponent -1.
  divide_renorm(r, n, b, 30 - s);
}

void fp_idiv64(fp* r, int64_t x, int32_t b) {
  // Taking the high word drops 32 bits, so the exponent starts at 30 + 32.
  int e = 62;
  for (int i = 0; i < 3; ++i) {
    const int t = fp_norm(hiword(x));
    if (t == 0) break;
    e -= t;
    x = shl64(x, t);
  }
  divide_renorm(r, x, b, e);
}

uint32_t fxsqrt(uint32_t radicand, int fraction_bits, int* out_fraction_bits, uint64_t* remainder) {
  uint64_t x = radicand;
  // The root halves the number of fraction bits, so that number must be even. Shifting left keeps
  // every bit; with the top bit set it shifts right and gives up the lowest one.
  if (fraction_bits & 1) {
    if (x & 0x80000000u) {
      x >>= 1;
      --fraction_bits;
    } else {
      x <<= 1;
      ++fraction_bits;
    }
  }
  x <<= 32;
  uint64_t rem = 0, root = 0;
  // Digit-by-digit root: each round takes two radicand bits and settles one root bit. Radicand 2
  // with no fraction bits gives 92681 with 16, about 1.4142.
  for (int i = 0; i < 32; ++i) {
    rem = (rem << 2) | (x >> 62);
    x <<= 2;
    root <<= 1;
    const uint64_t trial = (root << 1) | 1;
    if (rem >= trial) {
      rem -= trial;
      root |= 1;
    }
  }
  if (out_fraction_bits) *out_fraction_bits = 32 - (32 - fraction_bits) / 2;
  if (remainder) *remainder = rem;
  return static_cast<uint32_t>(root);
}

int32_t fp_log2_q24(fp a) {
  // Only positive values have a logarithm; others give the log of the smallest value.
  if (a.mant <= 0) return INT32_MIN;
  int64_t l = static_cast<int64_t>(a.exp) * (1 << 24);
  uint32_t v = static_cast<uint32_t>(a.mant);
  // Brings the mantissa into 1 to 2, taking 1.0, which is 1 << 24, off the logarithm per doubling.
  while (!(v & 0x40000000u)) {
    v <<= 1;
    l -= 1 << 24;
  }
  for (int bit = 23; bit >= 0; --bit) {
    const uint32_t lo = v & 0xFFFFu, hi = v >> 16;
    // The high 32 bits of v squared, without the low-half square. Squaring doubles the logarithm,
    // so a result of 2 or more means the next fraction bit is 1, and v is halved.
    const uint32_t w = (((lo * hi) >> 15) & 0xFFFFu) + hi * hi;
    if (w & 0x20000000u) {
      v = (w * 4) >> 1;
      l += int64_t{1} << bit;
    } else {
      v = w * 4;
    }
  }
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(l)));
}

fp fp_pow2(fp x) {
  fp r = FP_ONE;
  // 2^0 is 1; leaving here also keeps zero away from __builtin_clz, which is undefined for it.
  if (x.mant == 0) return r;
  const bool neg = x.mant < 0;
  const uint32_t u = neg ? 0u - static_cast<uint32_t>(x.mant) : static_cast<uint32_t>(x.mant);
  const fp* table = neg ? fp_pow2_table_neg : fp_pow2_table;
  const int top = 31 - __builtin_clz(u);
  if (top + x.exp - 4 > 33) {
    // Outside the tables' reach: every entry, 2^(+-(256 - 2^-26)).
    for (int idx = 33; idx >= 0; --idx) r = fp_mul_round(r, table[idx]);
    return r;
  }
  for (int i = top; i >= 0; --i) {
    // Mantissa bit i weighs 2^(i + exp - 30), which is table entry i + exp - 4. For 1.5, entries
    // 26 and 25 multiply to 2 x 1.4142 = 2.828. Bits below entry 0 are dropped.
    const int idx = i + x.exp - 4;
    if (idx < 0) break;
    if (u & (1u << i)) r = fp_mul_round(r, table[idx]);
  }
  return r;
}

}  // namespace wsq
