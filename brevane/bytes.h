// Little-endian field access for the records of the state files: every field is
// read and written byte by byte in its own order, never by copying a struct. And the
// comparison of keys and authentication fields.
#pragma once

#include <cstdint>

namespace brevane {

inline uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t rd32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t rd64(const uint8_t* p) {
  return static_cast<uint64_t>(rd32(p)) | (static_cast<uint64_t>(rd32(p + 4)) << 32);
}
inline void wr16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void wr64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline int64_t rdS64(const uint8_t* p) { return static_cast<int64_t>(rd64(p)); }
inline void wrS64(uint8_t* p, int64_t v) { wr64(p, static_cast<uint64_t>(v)); }

// Whether n bytes agree, in a time that does not tell where they differ.
inline bool sameBytes(const uint8_t* a, const uint8_t* b, int n) {
  uint8_t diff = 0;
  for (int i = 0; i < n; ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

}  // namespace brevane
