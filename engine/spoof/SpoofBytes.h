// Little-endian field access of the spoof model and classifier buffers. Internal.
#pragma once

#include <cstdint>
#include <cstring>

namespace spoof {
namespace bytes {

inline uint32_t U32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline int32_t I32(const unsigned char* p) { return static_cast<int32_t>(U32(p)); }
inline uint16_t U16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (static_cast<unsigned>(p[1]) << 8));
}
inline int16_t I16(const unsigned char* p) { return static_cast<int16_t>(U16(p)); }
inline float F32(const unsigned char* p) {
  const uint32_t u = U32(p);
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}
inline void PutU32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}
inline void PutF32(unsigned char* p, float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  PutU32(p, u);
}

}  // namespace bytes
}  // namespace spoof
