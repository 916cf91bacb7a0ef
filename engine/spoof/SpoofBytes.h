// Little-endian field access of the spoof model and classifier buffers whose sizes the caller
// has already checked against every offset it reads (a model's section sizes, a classifier's
// fixed layout). Outside input is read through QN::ByteReader, which checks each field itself.
// Internal.
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/runtime/ByteReader.h"

namespace spoof {
namespace bytes {

inline uint32_t U32(const unsigned char* p) { return static_cast<uint32_t>(QN::byteorder::LoadLe(p, 4)); }
inline int32_t I32(const unsigned char* p) { return static_cast<int32_t>(U32(p)); }
inline uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(QN::byteorder::LoadLe(p, 2)); }
inline int16_t I16(const unsigned char* p) { return static_cast<int16_t>(U16(p)); }
inline float F32(const unsigned char* p) {
  const uint32_t u = U32(p);
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}
inline void PutU32(unsigned char* p, uint32_t v) { QN::byteorder::StoreLe(p, v, 4); }
inline void PutF32(unsigned char* p, float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  PutU32(p, u);
}

}  // namespace bytes
}  // namespace spoof
