/*
 * Loads whole files into memory, writes a head and body to disk, and builds and checks BMP
 * headers. ByteReader refuses offsets outside its data, and parseBmpHeaders and rowsInside rely on
 * that. The header parse does not look at the pixel rows; rowsInside is the separate check for
 * them. Failures come back as false, with a text where a reason pointer is taken.
 */
#include "engine/matcher/ImageFileIO.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace imagefile {

// Offsets inside the data fit size_t: has() checked them against its size.
bool ByteReader::u16(uint64_t offset, uint16_t& v) const {
  if (!has(offset, 2)) return false;
  // The QN qualifier is needed: inside this class, plain ByteReader means the class itself. On
  // failure v keeps its old value.
  v = QN::ByteReader(data_, size_).Le16At(static_cast<size_t>(offset));
  return true;
}

bool ByteReader::u32(uint64_t offset, uint32_t& v) const {
  if (!has(offset, 4)) return false;
  v = QN::ByteReader(data_, size_).Le32At(static_cast<size_t>(offset));
  return true;
}

bool ByteReader::i32(uint64_t offset, int32_t& v) const {
  uint32_t u;
  if (!u32(offset, u)) return false;
  v = static_cast<int32_t>(u);
  return true;
}

// Returns false so that a failed check can set the text and leave in one statement.
bool reject(const char** reason, const char* why) {
  if (reason) *reason = why;
  return false;
}

// Takes over the stream and closes it on success and failure alike. After a failure out may hold
// part of the data; an empty stream succeeds.
bool readStream(FILE* stream, std::vector<uint8_t>& out, const char** reason) {
  if (!stream) return reject(reason, "no stream");
  bool ok = false;
  long length = -1;
  if (std::fseek(stream, 0, SEEK_END) == 0) length = std::ftell(stream);
  if (length < 0 || std::fseek(stream, 0, SEEK_SET) != 0) {
    reject(reason, "stream length cannot be determined");
  } else {
    // Read in chunks rather than trusting the length: a folder, for one, opens and
    // reports an enormous length but has no bytes to give.
    const uint64_t total = static_cast<uint64_t>(length);
    out.clear();
    try {
      // Capped at 16 MiB so that a false length cannot claim huge memory up front; longer data
      // grows the vector as it arrives.
      out.reserve(static_cast<size_t>(std::min<uint64_t>(total, uint64_t{1} << 24)));
      uint8_t chunk[65536];
      while (out.size() < total) {
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>(sizeof chunk, total - out.size()));
        const size_t got = std::fread(chunk, 1, want, stream);
        if (got == 0) break;
        out.insert(out.end(), chunk, chunk + got);
      }
      ok = out.size() == total;
      if (!ok) reject(reason, "stream shorter than its length");
    } catch (const std::bad_alloc&) {
      reject(reason, "file too large to read");
    }
  }
  std::fclose(stream);
  return ok;
}

bool readPath(const char* path, std::vector<uint8_t>& out, const char** reason) {
  FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (!f) return reject(reason, "file cannot be opened");
  return readStream(f, out, reason);
}

// An existing file is truncated on opening, and a failed write may leave a partial file behind.
bool writePath(const char* path, const uint8_t* head, size_t headSize, const uint8_t* body,
               size_t bodySize) {
  FILE* f = path ? std::fopen(path, "wb") : nullptr;
  if (!f) return false;
  bool ok = std::fwrite(head, 1, headSize, f) == headSize;
  if (ok && bodySize != 0) ok = std::fwrite(body, 1, bodySize, f) == bodySize;
  // A full disk may only show when the buffered tail is flushed.
  if (std::fclose(f) != 0) ok = false;
  return ok;
}

// Lays out 14 bytes of file header and 40 of information header, the last 16 bytes completing the
// latter. A negative height survives the cast and is read back by parseBmpHeaders as top-down.
bool putBmpHeaders(QN::ByteWriter& out, uint32_t fileSize, uint32_t dataOffset, int width, int height,
                   uint16_t bitsPerPixel, uint32_t imageSize) {
  out.U8('B').U8('M').Le32(fileSize).Le32(0).Le32(dataOffset).Le32(40);
  out.Le32(static_cast<uint32_t>(width)).Le32(static_cast<uint32_t>(height)).Le16(1).Le16(bitsPerPixel);
  out.Le32(0).Le32(imageSize).Bytes(nullptr, 16);
  return out.Ok();
}

// On failure layout may be partly filled. dataOffset and bitsPerPixel are passed on unjudged, so
// the caller must check them.
bool parseBmpHeaders(const ByteReader& in, BmpLayout& layout, const char** reason) {
  const uint8_t* sig = in.bytes(0, 2);
  if (!sig || sig[0] != 'B' || sig[1] != 'M') return reject(reason, "not a BMP file");
  uint16_t planes;
  uint32_t compression;
  int32_t width, height;
  if (!in.u32(10, layout.dataOffset) || !in.u32(14, layout.headerSize))
    return reject(reason, "BMP file header cut short");
  if (layout.headerSize < 40) return reject(reason, "BMP information header below 40 bytes");
  if (!in.has(14, layout.headerSize) || !in.i32(18, width) || !in.i32(22, height) ||
      !in.u16(26, planes) || !in.u16(28, layout.bitsPerPixel) || !in.u32(30, compression))
    return reject(reason, "BMP information header cut short");
  if (width <= 0) return reject(reason, "BMP width not positive");
  // INT32_MIN has no positive counterpart, so negating it below would overflow.
  if (height == 0 || height == INT32_MIN) return reject(reason, "BMP height invalid");
  if (planes != 1) return reject(reason, "BMP planes not 1");
  if (compression != 0) return reject(reason, "compressed BMP");
  layout.width = width;
  layout.topDown = height < 0;
  layout.height = height < 0 ? -height : height;
  return true;
}

bool rowsInside(const ByteReader& in, uint64_t start, uint64_t stride, uint64_t rowBytes,
                uint64_t rows) {
  // Without this, rows - 1 would wrap. The last row needs only its own bytes, not a full stride: 3
  // rows of 5 bytes at stride 8 take 21 bytes, not 24.
  if (rows == 0) return true;
  // At most 2^31 rows of at most 2^34 bytes: no 64-bit overflow.
  return in.has(start, stride * (rows - 1) + rowBytes);
}

}  // namespace imagefile
