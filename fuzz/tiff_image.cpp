// The matcher's grey TIFF reader.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/matcher/GrayImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4u << 20) return 0;
  const std::vector<uint8_t> file(data, data + size);
  const char* reason = nullptr;
  std::unique_ptr<GrayImage> image(GrayImage::loadTiffFromMemory(file.data(), file.size(), &reason));
  if (image) {
    // Every pixel of what was read is there to be read.
    volatile unsigned sum = 0;
    const uint8_t* p = image->getImageArray();
    const size_t n = static_cast<size_t>(image->getWidth()) * static_cast<size_t>(image->getHeight());
    for (size_t i = 0; i < n; ++i) sum = sum + p[i];
  }
  return 0;
}
