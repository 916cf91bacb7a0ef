// The keys of the frame scrambling: the two fixed ones are settings with their generated
// defaults (never logged), and every other key comes from the OS random source. Tests set
// the random source through a function the library does not export.
#pragma once

#include <cstdint>

namespace framekeys {

uint16_t K70StartKey();
uint16_t K70SAStreamKey();
// A fresh 16-bit key from the OS random source (a test source, when one is set).
uint16_t RandomKey();

// Null restores the OS source.
void SetRandomKeySourceForTest(uint16_t (*source)());

}  // namespace framekeys
