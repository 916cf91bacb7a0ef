// Command packets of stream 1000: the raw bytes a host writes (or, host side, reads).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/tests/core/command_fuzz_entry.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::QuietLibraryOutput();
  // An exact-size copy: any read past the length is caught.
  const std::vector<uint8_t> packet(data, data + size);
  return enginetest::CommandPacketFuzzEntry(packet.data(), packet.size());
}
