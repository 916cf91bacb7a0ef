/*
 * Holds a colour drawing in memory and turns it into BMP bytes and back. Saving takes the size
 * from getBMPLength, writes the headers and then fills the rows behind them. Loading from a path
 * or a stream ends in loadBMPFromMemory, which checks the headers, the depth and the row range
 * before it allocates the image that the caller then owns.
 */
#include "engine/matcher/ColorImage.h"

#include <vector>

#include "engine/matcher/ImageFileIO.h"

using imagefile::ByteReader;

namespace {

constexpr uint32_t kColourBmpDataOffset = 54;

// A negative side counts as 0, so the constructor allocates an empty array and the length is just
// the 54 header bytes, where a plain cast would give a huge product.
uint64_t positive(int v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }

ColorImage* rejected(const char** reason, const char* why) {
  imagefile::reject(reason, why);
  return nullptr;
}

}  // namespace

ColorImage::ColorImage(int width, int height)
    : width(width), height(height), pixels(new uint32_t[positive(width) * positive(height)]()) {}

ColorImage::~ColorImage() { delete[] pixels; }

// At 5 x 2 pixels a row has 15 bytes, padded to 16, so the length is 54 + 2 * 16 = 86.
int64_t ColorImage::getBMPLength(int width, int height) {
  return static_cast<int64_t>(kColourBmpDataOffset +
                              imagefile::bmpStride(3 * positive(width)) * positive(height));
}

int64_t ColorImage::getBMPLength() const { return getBMPLength(width, height); }

int64_t ColorImage::saveAsBMPToMemory(uint8_t* buffer) const {
  const int64_t length = getBMPLength();
  const uint64_t stride = imagefile::bmpStride(3 * positive(width));
  QN::ByteWriter out(buffer, static_cast<size_t>(length));
  imagefile::putBmpHeaders(out, static_cast<uint32_t>(length), kColourBmpDataOffset, width,
                           height, 24, static_cast<uint32_t>(length - kColourBmpDataOffset));
  for (int y = 0; y < height; ++y) {
    // Rows are stored bottom-up: at height 10, y = 0 goes to stored row 9.
    uint8_t* row = buffer + kColourBmpDataOffset + stride * static_cast<uint64_t>(height - 1 - y);
    for (int x = 0; x < width; ++x) {
      const uint32_t p = pixels[index(x, y)];
      row[3 * x] = static_cast<uint8_t>(p);
      row[3 * x + 1] = static_cast<uint8_t>(p >> 8);
      row[3 * x + 2] = static_cast<uint8_t>(p >> 16);
    }
  }
  return length;
}

int64_t ColorImage::saveAsBMP(const char* path) const { return imagefile::saveBmp(*this, path); }

ColorImage* ColorImage::loadBMPFromMemory(const uint8_t* data, size_t size,
                                          const char** reason) {
  // Cleared first, so a reason left from an earlier call cannot pass for a failure of this one.
  if (reason) *reason = nullptr;
  const ByteReader in(data, size);
  imagefile::BmpLayout bmp;
  if (!imagefile::parseBmpHeaders(in, bmp, reason)) return nullptr;
  const uint64_t bytesPerPixel = bmp.bitsPerPixel / 8;
  if (bmp.bitsPerPixel != 8 && bmp.bitsPerPixel != 24 && bmp.bitsPerPixel != 32)
    return rejected(reason, "colour BMP reader takes 8, 24 or 32 bits per pixel");
  const uint64_t w = static_cast<uint64_t>(bmp.width);
  const uint64_t rowBytes = bytesPerPixel * w;
  // 32-bit rows are whole words already; the others are padded to 4 bytes.
  const uint64_t stride = imagefile::bmpStride(rowBytes);
  // The reads in the loop depend on this check. The image is not allocated yet, so a plain return
  // leaks nothing.
  if (!imagefile::rowsInside(in, bmp.dataOffset, stride, rowBytes,
                             static_cast<uint64_t>(bmp.height)))
    return rejected(reason, "BMP pixels beyond the data");

  ColorImage* image = new ColorImage(bmp.width, bmp.height);
  for (int k = 0; k < bmp.height; ++k) {
    const uint8_t* src = in.bytes(bmp.dataOffset + stride * static_cast<uint64_t>(k), rowBytes);
    uint32_t* dst = image->pixels + static_cast<size_t>(imagefile::bmpImageRow(bmp, k)) * w;
    for (uint64_t x = 0; x < w; ++x) {
      const uint8_t* p = src + bytesPerPixel * x;
      // An 8-bit value fills all three colours, 0x40 becoming 0x404040; the fourth byte of a
      // 32-bit pixel is skipped.
      const uint32_t b = p[0];
      const uint32_t g = bytesPerPixel == 1 ? p[0] : p[1];
      const uint32_t r = bytesPerPixel == 1 ? p[0] : p[2];
      dst[x] = b | (g << 8) | (r << 16);
    }
  }
  return image;
}

ColorImage* ColorImage::loadBMPFromFILE(FILE* stream, const char** reason) {
  return imagefile::loadStream<ColorImage>(stream, reason, &ColorImage::loadBMPFromMemory);
}

ColorImage* ColorImage::loadBMP(const char* path, const char** reason) {
  return imagefile::loadPath<ColorImage>(path, reason, &ColorImage::loadBMPFromMemory);
}
