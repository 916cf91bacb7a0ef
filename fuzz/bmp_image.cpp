// The matcher's BMP readers, grey and colour; what reads is written and read back.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/matcher/ColorImage.h"
#include "engine/matcher/GrayImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4u << 20) return 0;
  // An exact-size copy, so a read past the input's end leaves the allocation, where a sanitizer
  // can see it.
  const std::vector<uint8_t> file(data, data + size);
  const char* reason = nullptr;
  std::unique_ptr<GrayImage> grey(GrayImage::loadBMPFromMemory(file.data(), file.size(), &reason));
  if (grey) {
    std::vector<uint8_t> out(static_cast<size_t>(grey->getBMPLength()));
    // Trimmed to the length the writer returns, so the reload sees no leftover buffer bytes.
    out.resize(static_cast<size_t>(grey->saveAsBMPToMemory(out.data())));
    std::unique_ptr<GrayImage> back(GrayImage::loadBMPFromMemory(out.data(), out.size(), &reason));
    // An image that loaded must survive saving and reloading; only acceptance is checked, the
    // pixels are not compared.
    if (!back) __builtin_trap();
  }
  // Tried whether or not the grey reader accepted the same bytes.
  std::unique_ptr<ColorImage> colour(ColorImage::loadBMPFromMemory(file.data(), file.size(), &reason));
  if (colour) {
    std::vector<uint8_t> out(static_cast<size_t>(colour->getBMPLength()));
    out.resize(static_cast<size_t>(colour->saveAsBMPToMemory(out.data())));
    std::unique_ptr<ColorImage> back(ColorImage::loadBMPFromMemory(out.data(), out.size(), &reason));
    if (!back) __builtin_trap();
  }
  return 0;
}
