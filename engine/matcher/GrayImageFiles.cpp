// File forms of GrayImage: the 8-bit palettised grey BMP and a minimal one-strip grey TIFF.
// The readers take the data's size and check every offset against it before reading.
#include <cstring>
#include <vector>

#include "engine/matcher/GrayImage.h"
#include "engine/matcher/ImageFileIO.h"

using imagefile::ByteReader;
using imagefile::reject;

namespace {

// File header, info header and 256 palette entries of 4 bytes; the pixels follow directly.
constexpr uint32_t kGreyBmpDataOffset = 14 + 40 + 1024;
// Must equal the strip offset written under tag 273, since the pixels are written straight after
// this block.
constexpr size_t kTiffHeaderSize = 512;

// Clamps a negative size to 0 before it turns unsigned, where -1 would become a huge count. It
// serves heights as well as widths.
uint64_t rowsOf(int width) { return width > 0 ? static_cast<uint64_t>(width) : 0; }

GrayImage* rejected(const char** reason, const char* why) {
  reject(reason, why);
  return nullptr;
}

}  // namespace

// Widens to 64 bits before multiplying. A 10 x 3 image has a stride of 12 and needs 1078 + 36 =
// 1114 bytes.
int64_t GrayImage::getBMPLength(int width, int height) {
  const uint64_t rows = height > 0 ? static_cast<uint64_t>(height) : 0;
  return static_cast<int64_t>(kGreyBmpDataOffset + imagefile::bmpStride(rowsOf(width)) * rows);
}

int64_t GrayImage::getBMPLength() const { return getBMPLength(width, height); }

int64_t GrayImage::saveAsBMPToMemory(uint8_t* buffer) const {
  const int64_t length = getBMPLength();
  const uint64_t stride = imagefile::bmpStride(rowsOf(width));
  QN::ByteWriter out(buffer, static_cast<size_t>(length));
  imagefile::putBmpHeaders(out, static_cast<uint32_t>(length), kGreyBmpDataOffset, width,
                           height, 8, static_cast<uint32_t>(length - kGreyBmpDataOffset));
  // The palette starts after the 14 + 40 header bytes. Entry i holds grey i in all three colours,
  // so a pixel byte is its own grey value and rows can be copied unchanged.
  uint8_t* palette = buffer + 54;
  for (int i = 0; i < 256; ++i) {
    palette[4 * i] = palette[4 * i + 1] = palette[4 * i + 2] = static_cast<uint8_t>(i);
    palette[4 * i + 3] = 0;
  }
  // Bottom-up: the last image row is stored first; padding bytes are left as they are.
  for (int y = 0; y < height; ++y) {
    std::memcpy(buffer + kGreyBmpDataOffset + stride * static_cast<uint64_t>(height - 1 - y),
                pixels + static_cast<size_t>(y) * static_cast<size_t>(width), rowsOf(width));
  }
  return length;
}

int64_t GrayImage::saveAsBMP(const char* path) const { return imagefile::saveBmp(*this, path); }

// Checks headers, palette and pixel range first and allocates the image last, so no rejection has
// an image to free.
GrayImage* GrayImage::loadBMPFromMemory(const uint8_t* data, size_t size, const char** reason) {
  if (reason) *reason = nullptr;
  const ByteReader in(data, size);
  imagefile::BmpLayout bmp;
  if (!imagefile::parseBmpHeaders(in, bmp, reason)) return nullptr;
  const uint64_t w = static_cast<uint64_t>(bmp.width);
  const uint8_t* palette = nullptr;
  uint64_t start = bmp.dataOffset;
  uint64_t rowBytes;
  if (bmp.bitsPerPixel == 8) {
    // The palette follows the info header, whose size is taken from the file, so headers longer
    // than 40 bytes move it along.
    const uint64_t paletteOffset = 14 + uint64_t{bmp.headerSize};
    palette = in.bytes(paletteOffset, 1024);
    if (!palette) return rejected(reason, "BMP palette beyond the data");
    // Pixels never start inside the 256-entry palette.
    if (start < paletteOffset + 1024) start = paletteOffset + 1024;
    rowBytes = w;
  } else if (bmp.bitsPerPixel == 24) {
    rowBytes = 3 * w;
  } else {
    return rejected(reason, "grey BMP reader takes 8 or 24 bits per pixel");
  }
  const uint64_t stride = imagefile::bmpStride(rowBytes);
  if (!imagefile::rowsInside(in, start, stride, rowBytes, static_cast<uint64_t>(bmp.height)))
    return rejected(reason, "BMP pixels beyond the data");

  GrayImage* image = new GrayImage(bmp.width, bmp.height);
  // k counts rows as stored in the file; bmpImageRow turns it into the row of the top-down image.
  for (int k = 0; k < bmp.height; ++k) {
    const uint8_t* src = in.bytes(start + stride * static_cast<uint64_t>(k), rowBytes);
    uint8_t* dst = image->pixels + static_cast<size_t>(imagefile::bmpImageRow(bmp, k)) * w;
    if (palette) {
      // Palette entries are blue, green, red and a spare byte, hence the + 1. The largest index, 4
      // * 255 + 1 = 1021, stays inside the 1024 bytes checked above.
      for (uint64_t x = 0; x < w; ++x) dst[x] = palette[4 * src[x] + 1];
    } else {
      for (uint64_t x = 0; x < w; ++x) dst[x] = src[3 * x + 1];
    }
  }
  return image;
}

// The stream and path forms only fetch the bytes; parsing and its checks stay in the memory
// reader.
GrayImage* GrayImage::loadBMPFromFILE(FILE* stream, const char** reason) {
  return imagefile::loadStream<GrayImage>(stream, reason, &GrayImage::loadBMPFromMemory);
}

GrayImage* GrayImage::loadBMP(const char* path, const char** reason) {
  return imagefile::loadPath<GrayImage>(path, reason, &GrayImage::loadBMPFromMemory);
}

// ---- TIFF ----

namespace {

enum : uint16_t { kTiffShort = 3, kTiffLong = 4 };

struct TiffEntry {
  uint16_t tag, type;
  uint32_t value;
};

// Emits one 12-byte directory entry: tag, type, an element count of 1, and the value.
void putTiffEntry(QN::ByteWriter& out, uint16_t tag, uint16_t type, uint32_t value) {
  // A SHORT sits in the low two bytes of the value field, the high two stay 0.
  out.Le16(tag).Le16(type).Le32(1).Le32(value);
}

// The value of a one-element entry: LONG whole, SHORT and anything else its low 16 bits.
uint32_t entryValue(const ByteReader& in, uint64_t entry, uint16_t type) {
  uint32_t v = 0;
  if (type == kTiffLong) {
    // The read results here and below can be ignored because loadTiffFromMemory has already
    // checked that the whole directory lies inside the data.
    in.u32(entry + 8, v);
  } else {
    uint16_t s = 0;
    in.u16(entry + 8, s);
    v = s;
  }
  return v;
}

// Element i of the StripOffsets entry at `entry`: inline when all elements fit in the
// value field, else in the table the value field points to.
bool stripOffset(const ByteReader& in, uint64_t entry, uint16_t type, uint32_t count,
                 uint32_t i, uint64_t& offset) {
  const uint64_t elementSize = type == kTiffShort ? 2 : 4;
  uint64_t where = entry + 8;
  // Two SHORTs take 4 bytes and sit inline; three SHORTs or two LONGs need a table elsewhere in
  // the file. That table is not covered by the directory check, so the reads below are tested.
  if (uint64_t{count} * elementSize > 4) {
    uint32_t table;
    if (!in.u32(entry + 8, table)) return false;
    where = uint64_t{table};
  }
  where += elementSize * i;
  if (type == kTiffShort) {
    uint16_t v;
    if (!in.u16(where, v)) return false;
    offset = v;
  } else {
    uint32_t v;
    if (!in.u32(where, v)) return false;
    offset = v;
  }
  return true;
}

}  // namespace

int GrayImage::saveAsTiff(const char* path) const {
  uint8_t header[kTiffHeaderSize] = {};
  QN::ByteWriter out(header, sizeof header);
  // Little-endian mark, magic 42, directory at offset 8, then its entry count, which must match
  // the array below.
  out.U8('I').U8('I').Le16(42).Le32(8).Le16(11);
  const uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
  // TIFF wants entries in ascending tag order. Rows per strip (278) equals the height, which makes
  // the image a single strip of w * h bytes (279) starting at 512 (273).
  const TiffEntry entries[11] = {
      {254, kTiffLong, 0},      {256, kTiffLong, w},        {257, kTiffLong, h},
      {258, kTiffShort, 8},     {259, kTiffShort, 1},       {262, kTiffShort, 1},
      {273, kTiffLong, 512},    {277, kTiffShort, 1},       {278, kTiffLong, h},
      {279, kTiffLong, w * h},  {284, kTiffShort, 1},
  };
  for (const TiffEntry& e : entries) putTiffEntry(out, e.tag, e.type, e.value);
  // Offset 142: no further directory; zeros up to 512.
  const size_t n = static_cast<size_t>(rowsOf(width)) * static_cast<size_t>(rowsOf(height));
  return imagefile::writePath(path, header, sizeof header, pixels, n) ? 0 : -1;
}

// Works in three passes: check the header and directory bounds, collect the tags, then prove that
// the strips form one block, which a single copy can take.
GrayImage* GrayImage::loadTiffFromMemory(const uint8_t* data, size_t size, const char** reason) {
  if (reason) *reason = nullptr;
  const ByteReader in(data, size);
  const uint8_t* order = in.bytes(0, 2);
  uint16_t magic;
  uint32_t dirOffset;
  uint16_t count;
  if (!order || order[0] != 'I' || order[1] != 'I' || !in.u16(2, magic) || magic != 42)
    return rejected(reason, "not a little-endian TIFF file");
  if (!in.u32(4, dirOffset) || !in.u16(dirOffset, count))
    return rejected(reason, "TIFF directory beyond the data");
  if (count < 1) return rejected(reason, "TIFF directory empty");
  const uint64_t first = uint64_t{dirOffset} + 2;
  // Checking all entries at once lets the loop below read tag, type and count without testing each
  // read.
  if (!in.has(first, 12 * uint64_t{count}))
    return rejected(reason, "TIFF directory entries beyond the data");

  // Zero stands for a missing tag as well as a stored 0, and both are rejected after the loop.
  uint32_t width = 0, height = 0;
  uint64_t rowsPerStrip = UINT32_MAX;  // absent: the whole image is one strip
  // Entries start at offset 2 or later, so 0 can mean that no strip offsets were found.
  uint64_t stripEntry = 0;
  uint16_t stripType = 0;
  uint32_t stripCount = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t e = first + 12 * uint64_t{i};
    uint16_t tag, type;
    uint32_t n;
    in.u16(e, tag);
    in.u16(e + 2, type);
    in.u32(e + 4, n);
    // Meaningful for one-element entries only; strip offsets may have many, so case 273 just
    // records where they are and stripOffset reads them later.
    const uint32_t value = entryValue(in, e, type);
    switch (tag) {
      case 254:
        if (value != 0) return rejected(reason, "TIFF is not a full-resolution image");
        break;
      case 256: width = value; break;
      case 257: height = value; break;
      case 258:
        if (value != 8) return rejected(reason, "TIFF is not 8 bits per sample");
        break;
      case 259:
        if (value != 1) return rejected(reason, "compressed TIFF");
        break;
      case 262: case 277: case 284:
        if (value != 1) return rejected(reason, "TIFF is not one-plane grey, 0 black");
        break;
      case 273:
        if (type != kTiffShort && type != kTiffLong)
          return rejected(reason, "TIFF strip offsets of unknown type");
        stripEntry = e;
        stripType = type;
        stripCount = n;
        break;
      case 278: rowsPerStrip = value; break;
      default: break;
    }
  }
  if (width == 0 || height == 0) return rejected(reason, "TIFF width or height 0");
  // GrayImage keeps its sizes as int.
  if (width > INT32_MAX || height > INT32_MAX) return rejected(reason, "TIFF image too large");
  if (stripEntry == 0) return rejected(reason, "TIFF has no strip offsets");
  if (rowsPerStrip == 0) return rejected(reason, "TIFF rows per strip 0");
  // Covers the absent-tag default and files that store a larger number, and keeps the strip size
  // below in range.
  if (rowsPerStrip > height) rowsPerStrip = height;
  // Rounds up for a shorter last strip: 100 rows at 30 per strip give 129 / 30 = 4 strips.
  const uint64_t strips = (uint64_t{height} + rowsPerStrip - 1) / rowsPerStrip;
  // Equality also keeps the index i passed to stripOffset below the entry's own element count.
  if (stripCount != strips) return rejected(reason, "TIFF strip count does not match");

  // Several strips are read only when they form one contiguous run of pixels.
  uint64_t start = 0;
  // Size of a full strip. Only the last strip can be shorter, and its start is still a multiple of
  // this: width 50 with 30 rows per strip from 512 expects 512, 2012, 3512 and 5012.
  const uint64_t stripBytes = rowsPerStrip * width;
  for (uint32_t i = 0; i < strips; ++i) {
    uint64_t offset;
    if (!stripOffset(in, stripEntry, stripType, stripCount, i, offset))
      return rejected(reason, "TIFF strip offsets beyond the data");
    if (i == 0) start = offset;
    else if (offset != start + stripBytes * i)
      return rejected(reason, "TIFF strips are not one contiguous run");
  }
  // Taken from the dimensions alone; the strip byte counts (279) are not consulted.
  const uint64_t total = uint64_t{width} * height;
  const uint8_t* src = in.bytes(start, total);
  if (!src) return rejected(reason, "TIFF pixels beyond the data");
  GrayImage* image = new GrayImage(static_cast<int>(width), static_cast<int>(height));
  std::memcpy(image->pixels, src, total);
  return image;
}

GrayImage* GrayImage::loadTiffFromFILE(FILE* stream, const char** reason) {
  return imagefile::loadStream<GrayImage>(stream, reason, &GrayImage::loadTiffFromMemory);
}

GrayImage* GrayImage::loadTiff(const char* path, const char** reason) {
  return imagefile::loadPath<GrayImage>(path, reason, &GrayImage::loadTiffFromMemory);
}
