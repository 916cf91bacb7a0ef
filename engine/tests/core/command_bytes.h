// Challenge bytes for the command-family tests, built by hand from the packet layout
// (magic, 32-bit code, 16-bit argument, 32-bit payload length, payload, two zero bytes),
// never by the command classes under test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/tests/core/protocol_fixture.h"

namespace enginetest {

inline void Le16(Bytes_t& b, uint32_t v) {
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}
inline void Le32(Bytes_t& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
inline void Append(Bytes_t& b, const Bytes_t& more) { b.insert(b.end(), more.begin(), more.end()); }

inline Bytes_t Packet(uint32_t code, uint16_t argument, const Bytes_t& payload = {}) {
  Bytes_t p;
  Le16(p, 0x560D);
  Le32(p, code);
  Le16(p, argument);
  Le32(p, static_cast<uint32_t>(payload.size()));
  Append(p, payload);
  p.push_back(0);
  p.push_back(0);
  return p;
}

// A payload of one sized block.
inline Bytes_t Sized(const Bytes_t& bytes) {
  Bytes_t p;
  Le32(p, static_cast<uint32_t>(bytes.size()));
  Append(p, bytes);
  return p;
}

inline std::string ErrorReply(int status) {
  char text[64];
  std::snprintf(text, sizeof text, "0D 56 E0 00 00 00 %02X %02X 00 00 00 00 00 00", status & 0xFF,
                (status >> 8) & 0xFF);
  return text;
}

inline std::string Head(const Bytes_t& reply, size_t n) {
  return ToHex(Bytes_t(reply.begin(), reply.begin() + static_cast<long>(std::min(n, reply.size()))));
}

}  // namespace enginetest
