// The command-packet fuzz entry: arbitrary bytes into the factory (code 0) and the response of
// any object built, and into every built class's host-side response reader. The libFuzzer
// target and the ordinary suite run the same function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace enginetest {

int CommandPacketFuzzEntry(const uint8_t* data, size_t size);
// The codes whose classes the entry exercises.
const std::vector<uint32_t>& BuiltCommandCodes();

}  // namespace enginetest
