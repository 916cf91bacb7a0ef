/*
 * Sets up and releases an image's pixel buffer: it is either the caller's, which must then outlive
 * the image, or allocated here and deleted with the image.
 */
#include "engine/matcher/GrayImage.h"

#include <cstring>

namespace {

size_t pixelCount(int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  return static_cast<size_t>(width) * static_cast<size_t>(height);
}

}  // namespace

GrayImage::GrayImage(int width, int height, uint8_t* pixels, bool copy)
    : width(width), height(height), pixels(pixels), owns(copy) {
  if (copy) {
    const size_t n = pixelCount(width, height);
    this->pixels = new uint8_t[n];
    if (n != 0) std::memcpy(this->pixels, pixels, n);
  }
}

GrayImage::GrayImage(int width, int height)
    : width(width), height(height), pixels(new uint8_t[pixelCount(width, height)]), owns(true) {}

GrayImage::GrayImage(int width, int height, int extra)
    : width(width), height(height), pixels(nullptr), owns(true) {
  // Spare rows and spare bytes add up: 10 x 4 pixels with extra = 2 take 40 + 20 + 2 = 62 bytes.
  size_t n = pixelCount(width, height);
  if (extra > 0 && width > 0) n += static_cast<size_t>(extra) * static_cast<size_t>(width);
  if (extra > 0) n += static_cast<size_t>(extra);
  pixels = new uint8_t[n];
}

GrayImage::~GrayImage() {
  if (owns) delete[] pixels;
}
