// The matcher's QK1 template loaders and the readers over stored template bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/matcher/Minutiae.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzzsupport::QuietLibraryOutput(), true);
  (void)quiet;
  if (size > 1u << 20) return 0;
  // An exact copy, so a read past the input lands outside its allocation.
  const std::vector<uint8_t> bytes(data, data + size);
  // Both template kinds are tried on the same bytes, whatever they hold, so each reader also meets
  // input of the other kind.
  for (int kind : {0, 1}) {
    int width = 0, height = 0, quality = 0, major = 0, minor = 0;
    // The results of these five readers are ignored: they run on the raw bytes before any load has
    // accepted them, so only their memory accesses matter here.
    Minutiae::readMinutiaeCount(bytes.data(), bytes.size(), kind);
    Minutiae::readDimensionsAndQuality(bytes.data(), bytes.size(), kind, &width, &height, &quality);
    Minutiae::readTemplateVersion(bytes.data(), bytes.size(), kind, &major, &minor);
    Minutiae::getRidgeStructureIndex(bytes.data(), bytes.size(), kind);
    Minutiae::readTotalRidgeLength(bytes.data(), bytes.size(), kind);
    // The flags add up to 191, which is the low eight bits without 64.
    std::unique_ptr<Minutiae> t(Minutiae::loadFromMemory(bytes.data(), bytes.size(), 1 + 2 + 4 + 8 + 16 + 32 + 128, kind));
    if (!t) continue;
    const int length = t->getTemplateLength(kind, true, true, false, 2);
    // A negative length would turn into a huge size in the cast below. The buffer is exactly as
    // long as announced, so a save that writes more lands outside it.
    if (length <= 0 || length > (4 << 20)) continue;
    std::vector<uint8_t> out(static_cast<size_t>(length));
    t->saveToMemory(out.data(), kind, length);
  }
  return 0;
}
