// The keystream of the frame scrambling, shared by the host and by whatever stands in for
// the sensor: a 24-bit shift register seeded from the 16-bit key, one 8-bit mask per pixel
// from eight of its upper 16 bits, one step per pixel. The scrambling only keeps frames from
// reading as images on the wire; it is no security control (the key travels in clear).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/usb/frame_keys.h"

namespace framecrypt {

inline void GenerateKeystream(uint16_t key, uint8_t* out, size_t count) {
  uint32_t r = ((static_cast<uint32_t>(key) << 8) | frame_keys::kSeedLow) & 0xFFFFFFu;
  for (size_t i = 0; i < count; ++i) {
    uint8_t mask = 0;
    for (unsigned b = 0; b < 8; ++b) mask |= static_cast<uint8_t>(((r >> frame_keys::kMaskBits[b]) & 1u) << b);
    out[i] = mask;
    uint32_t fb = 0;
    for (unsigned t : frame_keys::kTaps) fb ^= r >> (t - 1);
    r = ((r << 1) | (fb & 1u)) & 0xFFFFFFu;
  }
}

// dst = src XOR keystream over count / 4 whole 32-bit words; trailing bytes are not written.
inline void XorWords(const uint8_t* src, uint8_t* dst, const uint8_t* keystream, size_t count) {
  const size_t n = count & ~static_cast<size_t>(3);
  for (size_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>(src[i] ^ keystream[i]);
}

}  // namespace framecrypt
