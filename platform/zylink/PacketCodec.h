// The command packet of stream 1000, written for the host side: challenges built field by
// field, replies read with every length checked against the bytes received.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zylink {

constexpr uint16_t kMagic = 0x560D;
constexpr uint32_t kHeaderSize = 12;
constexpr uint32_t kOverhead = 14;
constexpr uint32_t kMaxPacket = 1048576;
constexpr uint32_t kErrorCode = 224;

// A challenge under construction: fields appended little-endian, the header and trailer
// added by finish().
class Challenge {
 public:
  Challenge(uint32_t code, int16_t argument) : m_code(code), m_argument(argument) {}
  Challenge& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) m_payload.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return *this;
  }
  Challenge& bytes(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    if (n > 0) m_payload.insert(m_payload.end(), p, p + n);
    return *this;
  }
  template <typename T>
  Challenge& record(const T& r) {
    return bytes(&r, sizeof r);
  }
  uint32_t code() const { return m_code; }
  int16_t argument() const { return m_argument; }
  size_t payloadSize() const { return m_payload.size(); }
  const std::vector<unsigned char>& payload() const { return m_payload; }
  // Empty when the packet would pass the stream's 1 MiB limit.
  std::vector<unsigned char> finish() const;

 private:
  uint32_t m_code;
  int16_t m_argument;
  std::vector<unsigned char> m_payload;
};

// A reply whose header has been checked: magic, and a payload that lies inside the bytes.
struct Reply {
  uint32_t code = 0;
  int16_t status = 0;
  const unsigned char* payload = nullptr;
  uint32_t payloadLength = 0;
  // The payload's own copy, once the reply leaves the receive buffer (see keep()).
  std::vector<unsigned char> bytes;
  // Copies the payload out of the buffer it was parsed from and points at the copy.
  void keep() {
    bytes.assign(payload, payload + payloadLength);
    payload = bytes.data();
  }
};

// False for fewer than 14 bytes, a wrong magic, or a payload length (with the trailer)
// running past `received`.
bool parseReply(const unsigned char* packet, size_t received, Reply& reply);

// Reads the fields of a reply's payload in order; any read past its end fails from then on.
class Reader {
 public:
  Reader(const unsigned char* data, uint32_t size) : m_data(data), m_size(size) {}
  bool u32(uint32_t& v) {
    unsigned char b[4];
    if (!bytes(b, 4)) return false;
    v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
  }
  bool i32(int32_t& v) {
    uint32_t u = 0;
    if (!u32(u)) return false;
    std::memcpy(&v, &u, 4);
    return true;
  }
  bool bytes(void* out, uint64_t n) {
    if (!m_ok || n > uint64_t(m_size) - m_offset) return m_ok = false;
    if (n > 0) std::memcpy(out, m_data + m_offset, static_cast<size_t>(n));
    m_offset += static_cast<uint32_t>(n);
    return true;
  }
  // Where the next n bytes lie, without copying; null when they are not all there.
  const unsigned char* view(uint64_t n) {
    if (!m_ok || n > uint64_t(m_size) - m_offset) {
      m_ok = false;
      return nullptr;
    }
    const unsigned char* p = m_data + m_offset;
    m_offset += static_cast<uint32_t>(n);
    return p;
  }
  template <typename T>
  bool record(T& r) {
    return bytes(&r, sizeof r);
  }
  uint32_t remaining() const { return m_ok ? m_size - m_offset : 0; }
  bool ok() const { return m_ok; }

 private:
  const unsigned char* m_data;
  uint32_t m_size;
  uint32_t m_offset = 0;
  bool m_ok = true;
};

}  // namespace zylink
