// The engine's device configuration text (the host's asset text or QNDevConfig.xml).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/runtime/Configuration.h"
#include "engine/runtime/QNDeviceConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 20) return 0;
  // An exact-size copy: any read past the length is caught.
  const std::vector<char> text(data, data + size);
  QNDeviceConfig reader;
  if (reader.ReadConfigStream(text.data(), static_cast<uint32_t>(text.size()))) {
    QuenbyConfiguration configuration;
    reader.ApplyTo(configuration);
  }
  return 0;
}
