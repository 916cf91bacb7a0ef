// The one way the engine reads and writes fixed-width fields of stored and received bytes:
// every access is checked against the span it was given.
//
// A read or write that would pass the end touches nothing, yields 0 and fails the reader or
// writer for good, so a record is read field by field and Ok() is asked once at the end; the
// caller answers a failed read as the malformed input it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace QN {

namespace byteorder {
// n (1 to 8) bytes at p, which the caller has checked.
inline uint64_t LoadLe(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = v << 8 | p[i];
  return v;
}
inline uint64_t LoadBe(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}
inline void StoreLe(unsigned char* p, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void StoreBe(unsigned char* p, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
}
}  // namespace byteorder

// Fields read in order from the cursor on, or at a fixed offset (the *At forms, which do not
// move the cursor). Both fail the reader when the field is not all inside the span.
class ByteReader {
 public:
  ByteReader() = default;
  // A null span with a size reads as empty.
  ByteReader(const void* data, size_t size)
      : m_data(static_cast<const unsigned char*>(data)), m_size(data != nullptr ? size : 0) {}

  uint8_t U8() { return static_cast<uint8_t>(Next(1, false)); }
  uint16_t Le16() { return static_cast<uint16_t>(Next(2, false)); }
  uint32_t Le32() { return static_cast<uint32_t>(Next(4, false)); }
  uint64_t Le64() { return Next(8, false); }
  uint16_t Be16() { return static_cast<uint16_t>(Next(2, true)); }
  uint32_t Be32() { return static_cast<uint32_t>(Next(4, true)); }
  uint64_t Be64() { return Next(8, true); }
  float LeF32() { return AsFloat(Le32()); }

  uint8_t U8At(size_t offset) { return static_cast<uint8_t>(At(offset, 1, false)); }
  uint16_t Le16At(size_t offset) { return static_cast<uint16_t>(At(offset, 2, false)); }
  uint32_t Le32At(size_t offset) { return static_cast<uint32_t>(At(offset, 4, false)); }
  uint64_t Le64At(size_t offset) { return At(offset, 8, false); }
  uint16_t Be16At(size_t offset) { return static_cast<uint16_t>(At(offset, 2, true)); }
  uint32_t Be32At(size_t offset) { return static_cast<uint32_t>(At(offset, 4, true)); }
  float LeF32At(size_t offset) { return AsFloat(Le32At(offset)); }

  // n bytes copied out; `out` is left alone when they are not all there.
  bool Copy(void* out, size_t n) {
    const unsigned char* p = Span(n);
    if (p != nullptr && n != 0) std::memcpy(out, p, n);
    return p != nullptr;
  }
  // Where the next n bytes lie, without copying; null when they are not all there.
  const unsigned char* Span(size_t n) {
    if (!Fits(m_offset, n)) return Fail(), nullptr;
    const unsigned char* p = m_data + m_offset;
    m_offset += n;
    return p;
  }
  const unsigned char* SpanAt(size_t offset, size_t n) {
    if (!Fits(offset, n)) return Fail(), nullptr;
    return m_data + offset;
  }
  bool Skip(size_t n) { return Span(n) != nullptr; }
  // To an offset from the start; the end itself is allowed.
  bool Seek(size_t offset) {
    if (!Fits(offset, 0)) return Fail(), false;
    m_offset = offset;
    return true;
  }

  size_t Remaining() const { return m_ok ? m_size - m_offset : 0; }
  size_t Offset() const { return m_offset; }
  size_t Size() const { return m_size; }
  bool Ok() const { return m_ok; }
  void Fail() { m_ok = false; }

 private:
  bool Fits(size_t offset, size_t n) const {
    return m_ok && offset <= m_size && n <= m_size - offset;
  }
  uint64_t At(size_t offset, size_t n, bool big) {
    if (!Fits(offset, n)) return Fail(), 0;
    return big ? byteorder::LoadBe(m_data + offset, n) : byteorder::LoadLe(m_data + offset, n);
  }
  uint64_t Next(size_t n, bool big) {
    const uint64_t v = At(m_offset, n, big);
    if (m_ok) m_offset += n;
    return v;
  }
  static float AsFloat(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }

  const unsigned char* m_data = nullptr;
  size_t m_size = 0;
  size_t m_offset = 0;
  bool m_ok = true;
};

// Fields written in order into a buffer of a known capacity, or at a fixed offset (the *At
// forms, which do not move the cursor: a length patched in once the rest is written); a field
// that does not fit is not written and fails the writer for good.
class ByteWriter {
 public:
  ByteWriter(void* data, size_t capacity)
      : m_data(static_cast<unsigned char*>(data)), m_capacity(data != nullptr ? capacity : 0) {}

  ByteWriter& U8(uint8_t v) { return Put(v, 1, false); }
  ByteWriter& Le16(uint16_t v) { return Put(v, 2, false); }
  ByteWriter& Le32(uint32_t v) { return Put(v, 4, false); }
  ByteWriter& Le64(uint64_t v) { return Put(v, 8, false); }
  ByteWriter& Be16(uint16_t v) { return Put(v, 2, true); }
  ByteWriter& Be32(uint32_t v) { return Put(v, 4, true); }
  ByteWriter& Be64(uint64_t v) { return Put(v, 8, true); }
  ByteWriter& LeF32(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return Le32(bits);
  }
  ByteWriter& U8At(size_t offset, uint8_t v) { return PutAt(offset, v, 1, false); }
  ByteWriter& Le16At(size_t offset, uint16_t v) { return PutAt(offset, v, 2, false); }
  ByteWriter& Le32At(size_t offset, uint32_t v) { return PutAt(offset, v, 4, false); }
  ByteWriter& Be16At(size_t offset, uint16_t v) { return PutAt(offset, v, 2, true); }
  ByteWriter& Be32At(size_t offset, uint32_t v) { return PutAt(offset, v, 4, true); }
  ByteWriter& LeF32At(size_t offset, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return Le32At(offset, bits);
  }
  // n bytes from src; zeros when src is null.
  ByteWriter& Bytes(const void* src, size_t n) {
    unsigned char* p = Reserve(n);
    if (p != nullptr && n != 0) {
      if (src != nullptr)
        std::memcpy(p, src, n);
      else
        std::memset(p, 0, n);
    }
    return *this;
  }
  // Where the next n bytes go, for a caller that fills them itself; null when they do not fit.
  unsigned char* Reserve(size_t n) {
    if (!Fits(m_offset, n)) return m_ok = false, nullptr;
    unsigned char* p = m_data + m_offset;
    m_offset += n;
    return p;
  }
  // Where n bytes at a fixed offset go, without moving the cursor; null when they do not fit.
  unsigned char* ReserveAt(size_t offset, size_t n) {
    if (!Fits(offset, n)) return m_ok = false, nullptr;
    return m_data + offset;
  }

  size_t Offset() const { return m_offset; }
  size_t Remaining() const { return m_ok ? m_capacity - m_offset : 0; }
  bool Ok() const { return m_ok; }
  void Fail() { m_ok = false; }

 private:
  bool Fits(size_t offset, size_t n) const {
    return m_ok && offset <= m_capacity && n <= m_capacity - offset;
  }
  ByteWriter& Put(uint64_t v, size_t n, bool big) {
    unsigned char* p = Reserve(n);
    if (p != nullptr) big ? byteorder::StoreBe(p, v, n) : byteorder::StoreLe(p, v, n);
    return *this;
  }
  ByteWriter& PutAt(size_t offset, uint64_t v, size_t n, bool big) {
    unsigned char* p = ReserveAt(offset, n);
    if (p != nullptr) big ? byteorder::StoreBe(p, v, n) : byteorder::StoreLe(p, v, n);
    return *this;
  }

  unsigned char* m_data;
  size_t m_capacity;
  size_t m_offset = 0;
  bool m_ok = true;
};

}  // namespace QN
