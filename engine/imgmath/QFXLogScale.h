// Scale constants of the fixed-point logarithm unit (IntLogINT16): SCALE = 2^gSHIFT and
// SCALEBIG = 2^SHIFTBIG. The two globals are constant-initialised, so they hold their
// values before any code of the library runs, static initialisers of other files included.
#pragma once

#include <cstdint>

constexpr int32_t gSHIFT = 12;
constexpr int32_t SHIFTBIG = 14;

extern uint32_t SCALE;     // 4096
extern uint32_t SCALEBIG;  // 16384
