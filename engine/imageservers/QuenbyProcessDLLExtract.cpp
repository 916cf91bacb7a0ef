// The extraction entry point of the matcher adapter, reached by a weak reference: until the
// adapter provides it, extraction fails cleanly (no template) instead of the link failing.
#include <cstdint>

extern "C" int TarnicV2_Extract(uint32_t width, uint32_t height, const unsigned char* image,
                                unsigned char* templ, uint32_t* size, uint32_t* second)
    __attribute__((weak));

namespace quenbyglue {

int CallExtract(uint32_t width, uint32_t height, const unsigned char* image, unsigned char* templ,
                uint32_t* size, uint32_t* second) {
  if (TarnicV2_Extract == nullptr) return 0;
  return TarnicV2_Extract(width, height, image, templ, size, second);
}

}  // namespace quenbyglue
