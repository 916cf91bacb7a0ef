// Table records written directly by the tests of the controller role.
#pragma once

#include <cstdint>
#include <vector>

namespace brevane {
namespace test {

// Action n with its terminal word, kind and parameters P0 onwards.
uint8_t* writeAction(uint16_t n, uint16_t word, uint8_t kind, const std::vector<uint8_t>& params);
// Holder `holder` (master record 0) in group 1 with tag `tagNumber` of kind 3
// (tag record 0), both indexed; group 1 is open-ended, uses access time
// pattern 1 (all week) and location 1, with `groupFlags`.
void writeHolderWithTag(uint64_t holder, uint32_t tagNumber, uint8_t groupFlags);
// Terminal t in use (id 0x100 + t) at `location`, entry (0) or exit (1).
uint8_t* writeTerminal(int t, int location, int direction);
// Terminal a of type 1 at 127.0.0.1:port with its name resolved; false when it did not resolve.
bool resolveTerminalAt(uint8_t a, int port);

}  // namespace test
}  // namespace brevane
