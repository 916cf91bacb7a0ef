/*
 * Builds and parses packets of one little-endian layout: magic at byte 0, code at 2, argument or
 * status at 6, payload length at 8, payload at 12, then a two-byte trailer.
 */
#include "platform/zylink/PacketCodec.h"

namespace zylink {

namespace {

void put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t get32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

std::vector<unsigned char> Challenge::finish() const {
  if (uint64_t(m_payload.size()) + kOverhead > kMaxPacket) return {};
  // The zero fill also supplies the trailer, which nothing below writes.
  std::vector<unsigned char> packet(kOverhead + m_payload.size(), 0);
  put16(packet.data(), kMagic);
  put32(packet.data() + 2, m_code);
  put16(packet.data() + 6, static_cast<uint16_t>(m_argument));
  put32(packet.data() + 8, static_cast<uint32_t>(m_payload.size()));
  if (!m_payload.empty()) std::memcpy(packet.data() + kHeaderSize, m_payload.data(), m_payload.size());
  return packet;
}

bool parseReply(const unsigned char* packet, size_t received, Reply& reply) {
  if (packet == nullptr || received < kOverhead) return false;
  if ((uint16_t(packet[0]) | uint16_t(packet[1]) << 8) != kMagic) return false;
  const uint32_t length = get32(packet + 8);
  // Added in 64 bits, so a length near 2^32 cannot wrap and pass; with 20 bytes received, a length
  // of 6 passes and 7 fails.
  if (uint64_t(length) + kOverhead > uint64_t(received)) return false;
  reply.code = get32(packet + 2);
  const uint16_t status = static_cast<uint16_t>(packet[6] | packet[7] << 8);
  std::memcpy(&reply.status, &status, 2);
  // Points into the caller's buffer, so it holds only until that buffer is reused, unless keep()
  // copies it first.
  reply.payload = packet + kHeaderSize;
  reply.payloadLength = length;
  return true;
}

}  // namespace zylink
