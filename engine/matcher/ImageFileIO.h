// Shared pieces of the matcher's image file readers and writers: a bounds-checked reader
// over a byte span, whole-file reading and writing, and the BMP headers both image kinds use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/runtime/ByteReader.h"

namespace imagefile {

// Little-endian reads that refuse to go past the end of the data; offsets are 64-bit so
// that offset + length cannot wrap.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}
  bool has(uint64_t offset, uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }
  bool u16(uint64_t offset, uint16_t& v) const;
  bool u32(uint64_t offset, uint32_t& v) const;
  bool i32(uint64_t offset, int32_t& v) const;
  // Pointer to `length` bytes at offset, or null when they are not all inside.
  const uint8_t* bytes(uint64_t offset, uint64_t length) const {
    return has(offset, length) ? data_ + offset : nullptr;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Sets *reason (when given) and returns false, so rejections read as one line.
bool reject(const char** reason, const char* why);

// Reads a stream whole from its start and closes it. The file forms of the readers use it.
bool readStream(FILE* stream, std::vector<uint8_t>& out, const char** reason);
// Opens path "rb" and reads it whole.
bool readPath(const char* path, std::vector<uint8_t>& out, const char** reason);
// Writes head then body to path ("wb"); false when it cannot be opened or fully written.
bool writePath(const char* path, const uint8_t* head, size_t headSize, const uint8_t* body,
               size_t bodySize);

// The stream and path forms of a memory reader `parse` (data, size, reason).
template <typename Image>
Image* loadStream(FILE* stream, const char** reason,
                  Image* (*parse)(const uint8_t*, size_t, const char**)) {
  std::vector<uint8_t> file;
  if (!readStream(stream, file, reason)) return nullptr;
  return parse(file.data(), file.size(), reason);
}
template <typename Image>
Image* loadPath(const char* path, const char** reason,
                Image* (*parse)(const uint8_t*, size_t, const char**)) {
  std::vector<uint8_t> file;
  if (!readPath(path, file, reason)) return nullptr;
  return parse(file.data(), file.size(), reason);
}

// Writes image's BMP to path with zero padding: its length, or -1 when not fully written.
template <typename Image>
int64_t saveBmp(const Image& image, const char* path) {
  std::vector<uint8_t> file(static_cast<size_t>(image.getBMPLength()), 0);
  const int64_t length = image.saveAsBMPToMemory(file.data());
  return writePath(path, file.data(), file.size(), nullptr, 0) ? length : -1;
}

// Row stride of a BMP row of rowBytes bytes: rounded up to a multiple of 4.
inline uint64_t bmpStride(uint64_t rowBytes) { return (rowBytes + 3) & ~uint64_t{3}; }

// Writes the 14-byte file header and 40-byte information header of an uncompressed,
// bottom-up BMP; resolutions and colour counts 0. False when they do not fit.
bool putBmpHeaders(QN::ByteWriter& out, uint32_t fileSize, uint32_t dataOffset, int width,
                   int height, uint16_t bitsPerPixel, uint32_t imageSize);

// What a reader needs of a BMP's headers.
struct BmpLayout {
  uint32_t headerSize = 0;  // information header size
  uint32_t dataOffset = 0;  // pixel data offset of the file header
  int width = 0;
  int height = 0;  // magnitude
  bool topDown = false;
  uint16_t bitsPerPixel = 0;
};

// Checks signature, information header (at least 40 bytes, inside the data), width > 0,
// height neither 0 nor INT32_MIN, one plane and no compression.
bool parseBmpHeaders(const ByteReader& in, BmpLayout& layout, const char** reason);

// True when `rows` rows of rowBytes bytes at the given stride, from start, lie in the data.
bool rowsInside(const ByteReader& in, uint64_t start, uint64_t stride, uint64_t rowBytes,
                uint64_t rows);

// Stored BMP row k holds this image row.
inline int bmpImageRow(const BmpLayout& layout, int k) {
  return layout.topDown ? k : layout.height - 1 - k;
}

}  // namespace imagefile
