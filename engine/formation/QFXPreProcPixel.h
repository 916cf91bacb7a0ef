// The flat field of one raw pixel, shared by the plain and the summing loops. Internal.
#pragma once

#include <cstdint>

namespace preproc {

// in * scale at shift q: rounded and saturated at 255 for q >= 1, the low 8 bits below.
inline unsigned char FlatField(unsigned char in, unsigned short scale, int q) {
  const uint32_t product = uint32_t{in} * scale;
  if (q < 1) return static_cast<unsigned char>(product);
  if (q > 40) return 0;  // the rounded product is below one at any larger shift
  const uint64_t half = uint64_t{1} << (q - 1);
  uint64_t v = product + half;
  if (v > 511 * half) v = 511 * half;
  return static_cast<unsigned char>(v >> q);
}

}  // namespace preproc
