// The WSQ decoder on an outside stream. Seeds: our encoder's streams of the 80 fixtures at
// 0.75 bpp and the reference encoder's variants of them (engine/tests/identification/
// wsq_reference.py variants), as written by the codec's tests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/identification/wsq/wsq_api.h"
#include "fuzz/fuzz_support.h"

namespace {

// Frames above 2^22 pixels would pass the fuzzer's memory limit with their planes.
bool frameTooLarge(const uint8_t* data, size_t size) {
  for (size_t i = 0; i + 10 < size; ++i) {
    if (data[i] == 0xFF && data[i + 1] == 0xA2) {
      const uint64_t h = (data[i + 6] << 8) | data[i + 7], w = (data[i + 8] << 8) | data[i + 9];
      return w * h > (uint64_t{1} << 22);
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (fuzzsupport::QuietLibraryOutput(), true);
  (void)quiet;
  if (size > (1u << 24) || frameTooLarge(data, size)) return 0;
  unsigned char* image = nullptr;
  int w = 0, h = 0, d = 0, ppi = 0, lossy = 0;
  const int rc = wsq_decode_mem(&image, &w, &h, &d, &ppi, &lossy, data, static_cast<int>(size));
  if (rc == 0) {
    volatile unsigned sum = 0;
    for (size_t i = 0; i < static_cast<size_t>(w) * static_cast<size_t>(h); ++i) sum = sum + image[i];
  } else if (image != nullptr) {
    __builtin_trap();  // a failure returns nothing
  }
  std::free(image);
  return 0;
}
