// Scalar helpers of the fixed-point operations (rules R1, R2, R6). Internal.
#pragma once

#include <cstdint>

#include "engine/imgmath/QFXCube.h"
#include "engine/imgmath/QFXMatrix.h"
#include "engine/imgmath/QFXTables.h"

namespace QFX {
namespace fx {

// Two's-complement wrap of a 32-bit pattern into a signed value.
inline int32_t Wrap32(uint32_t v) { return static_cast<int32_t>(v); }
inline int16_t Low16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(v))); }
inline uint8_t Low8(int64_t v) { return static_cast<uint8_t>(static_cast<uint64_t>(v)); }
inline int32_t Low32(int64_t v) { return Wrap32(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Arithmetic shift of a signed value; negative counts shift left (wrapping), counts
// above 31 are taken as 31.
inline int32_t Sar(int32_t x, int n) {
  if (n < 0) return Wrap32(static_cast<uint32_t>(x) << ((-n) & 31));
  if (n > 31) n = 31;
  return x >> n;
}

// R1 rounding term for a shift n: (1 << n) >> 1.
inline uint32_t Half(int n) { return (n <= 0) ? 0u : (1u << ((n > 31 ? 31 : n) - 1)); }

// R1: (x + h) >> n in 32 bits, the addition wrapping as a 32-bit add.
inline int32_t RoundShift(int32_t x, int n) { return Sar(Wrap32(static_cast<uint32_t>(x) + Half(n)), n); }

// Wrapping 32-bit product of two values.
inline int32_t Mul32(int32_t a, int32_t b) {
  return Wrap32(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
inline int32_t Add32(int32_t a, int32_t b) { return Wrap32(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
inline int32_t Sub32(int32_t a, int32_t b) { return Wrap32(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }

// R6: mantissa and exponent of the reciprocal of v (v != 0, |v| <= 32768).
inline void Reciprocal(int32_t v, int32_t& mant, int& e) {
  if (v > 0) {
    const int32_t entry = pInverseQTable[static_cast<uint32_t>(v) > 32768u ? 32768u : static_cast<uint32_t>(v)];
    mant = entry & ~15;
    e = entry & 15;
  } else {
    const uint32_t mag = static_cast<uint32_t>(-static_cast<int64_t>(v));
    const uint16_t entry = static_cast<uint16_t>(pInverseQTable[mag > 32768u ? 32768u : mag]);
    mant = static_cast<int32_t>(-static_cast<int32_t>(entry)) & ~15;
    e = entry & 15;
  }
}

// Number of halvings that bring v (> 0) to 0: its bit length.
inline int BitLength(uint64_t v) {
  int n = 0;
  while (v != 0) {
    v >>= 1;
    ++n;
  }
  return n;
}

// Normalising factor of a w x w box window: L = floor(log2 w^2) and F = 2^(L+15) / w^2
// (32768 / w^2 below 2), held in 32 bits: a power-of-two area gives 32768, which a 16-bit
// factor could not hold.
inline void AreaFactor(unsigned w, int& L, int32_t& F) {
  const uint64_t a = static_cast<uint64_t>(w) * w;
  if (a < 2) {
    L = 0;
    F = a == 0 ? 0 : static_cast<int32_t>(32768 / a);
    return;
  }
  L = BitLength(a) - 1;
  F = static_cast<int32_t>((uint64_t{1} << (L + 15)) / a);
}

}  // namespace fx
}  // namespace QFX
