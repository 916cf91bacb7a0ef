// The keystream of the frame scrambling, shared by the host and by whatever stands in for
// the sensor: a 24-bit shift register seeded from the 16-bit key, one 8-bit mask per pixel
// from eight of its upper 16 bits, one step per pixel. The scrambling only keeps frames from
// reading as images on the wire; it is no security control (the key travels in clear).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/usb/frame_keys.h"

namespace framecrypt {

namespace keystream_detail {

constexpr unsigned Least(const unsigned* v, unsigned n) {
  unsigned m = v[0];
  for (unsigned i = 1; i < n; ++i) m = v[i] < m ? v[i] : m;
  return m;
}
constexpr unsigned Most(const unsigned* v, unsigned n) {
  unsigned m = v[0];
  for (unsigned i = 1; i < n; ++i) m = v[i] > m ? v[i] : m;
  return m;
}

// Every tap lies at least kAhead bits up, so the next kAhead feedback bits all come from
// bits already in the register: kAhead steps at once. The mask bits lie in a window of
// kWindow bits from kMaskLow: one table look-up per pixel.
constexpr unsigned kAhead = Least(frame_keys::kTaps, 4);
constexpr unsigned kMaskLow = Least(frame_keys::kMaskBits, 8);
constexpr unsigned kWindow = Most(frame_keys::kMaskBits, 8) - kMaskLow + 1;
static_assert(kAhead >= 1 && kAhead <= 24 && Most(frame_keys::kTaps, 4) <= 24, "taps of a 24-bit register");
static_assert(kWindow <= 16, "the mask table holds 16 register bits at most");

inline const std::array<uint8_t, (1u << kWindow)>& MaskTable() {
  static const std::array<uint8_t, (1u << kWindow)> table = [] {
    std::array<uint8_t, (1u << kWindow)> t{};
    for (uint32_t w = 0; w < t.size(); ++w) {
      uint8_t mask = 0;
      for (unsigned b = 0; b < 8; ++b)
        mask |= static_cast<uint8_t>(((w >> (frame_keys::kMaskBits[b] - kMaskLow)) & 1u) << b);
      t[w] = mask;
    }
    return t;
  }();
  return table;
}

}  // namespace keystream_detail

// The register of step n is r; step n + k (k <= kAhead) is bits k .. k + 23 of
// h = r << kAhead | the feedback bits of steps n .. n + kAhead - 1, the first highest.
inline void GenerateKeystream(uint16_t key, uint8_t* out, size_t count) {
  using namespace keystream_detail;
  const std::array<uint8_t, (1u << kWindow)>& table = MaskTable();
  constexpr uint64_t kWindowMask = (uint64_t{1} << kWindow) - 1;
  uint32_t r = ((static_cast<uint32_t>(key) << 8) | frame_keys::kSeedLow) & 0xFFFFFFu;
  size_t i = 0;
  while (i < count) {
    uint64_t x = 0;
    for (unsigned t : frame_keys::kTaps) x ^= static_cast<uint64_t>(r) << (24 - t);
    const uint64_t h = (static_cast<uint64_t>(r) << kAhead) | ((x >> (24 - kAhead)) & ((uint64_t{1} << kAhead) - 1));
    const size_t n = count - i < kAhead ? count - i : kAhead;
    for (size_t k = 0; k < n; ++k) out[i + k] = table[(h >> (kAhead - k + kMaskLow)) & kWindowMask];
    r = static_cast<uint32_t>(h >> (kAhead - n)) & 0xFFFFFFu;
    i += n;
  }
}

// dst = src XOR keystream over count / 4 whole 32-bit words; trailing bytes are not written.
// dst may be src (in place); a frame a byte at a time was a visible share of each capture.
inline void XorWords(const uint8_t* src, uint8_t* dst, const uint8_t* keystream, size_t count) {
  const size_t n = count & ~static_cast<size_t>(3);
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 64 <= n; i += 64) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
    const __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
    const __m128i a3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
    const __m128i k0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keystream + i));
    const __m128i k1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keystream + i + 16));
    const __m128i k2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keystream + i + 32));
    const __m128i k3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keystream + i + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(a0, k0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16), _mm_xor_si128(a1, k1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 32), _mm_xor_si128(a2, k2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 48), _mm_xor_si128(a3, k3));
  }
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keystream + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(a, k));
  }
#endif
  // Eight bytes a step through memcpy: no alignment or aliasing assumptions.
  for (; i + 8 <= n; i += 8) {
    uint64_t a, k;
    std::memcpy(&a, src + i, 8);
    std::memcpy(&k, keystream + i, 8);
    a ^= k;
    std::memcpy(dst + i, &a, 8);
  }
  for (; i < n; ++i) dst[i] = static_cast<uint8_t>(src[i] ^ keystream[i]);
}

}  // namespace framecrypt
