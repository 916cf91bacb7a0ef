// The matcher's colour drawing target (quality maps, minutiae drawings) and its 24-bit BMP.
// One 32-bit word a pixel: blue bits 0-7, green 8-15, red 16-23, bits 24-31 unused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

class ColorImage {
 public:
  // All pixels 0 (black).
  ColorImage(int width, int height);
  ~ColorImage();
  ColorImage(const ColorImage&) = delete;
  ColorImage& operator=(const ColorImage&) = delete;

  uint32_t* getImageArray() const { return pixels; }
  int getWidth() const { return width; }
  int getHeight() const { return height; }

  // Unchecked: the caller keeps (x, y) inside the image.
  void setPixel(int x, int y, uint32_t colour) { pixels[index(x, y)] = colour; }
  // Exclusive-ors the pixel with colour and returns its old value.
  uint32_t xorPixel(int x, int y, uint32_t colour) {
    const uint32_t old = pixels[index(x, y)];
    pixels[index(x, y)] = old ^ colour;
    return old;
  }

  // 54 + stride * height, stride = 3 * width rounded up to a multiple of 4.
  int64_t getBMPLength() const;
  static int64_t getBMPLength(int width, int height);
  // 24-bit bottom-up BMP into a buffer of at least getBMPLength() bytes; padding bytes are
  // left as the buffer holds them. Returns the length.
  int64_t saveAsBMPToMemory(uint8_t* buffer) const;
  // With zero padding; the length, or -1 when the file cannot be written.
  int64_t saveAsBMP(const char* path) const;

  // 8-bit (index copied to all three colours, palette ignored), 24- or 32-bit BMP.
  // A new image, or null with *reason saying why.
  static ColorImage* loadBMPFromMemory(const uint8_t* data, size_t size,
                                       const char** reason = nullptr);
  static ColorImage* loadBMP(const char* path, const char** reason = nullptr);
  // Reads the stream whole from its start and closes it.
  static ColorImage* loadBMPFromFILE(FILE* stream, const char** reason = nullptr);

 private:
  size_t index(int x, int y) const {
    return static_cast<size_t>(x) + static_cast<size_t>(y) * static_cast<size_t>(width);
  }

  int width;
  int height;
  uint32_t* pixels;
};
