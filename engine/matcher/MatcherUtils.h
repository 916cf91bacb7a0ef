// Small integer utilities shared by the matcher's template side and its image half.
#pragma once

#include <cstdint>

// One step of the minimal-standard multiplicative generator:
// state := 16807 * state mod (2^31 - 1), in 32-bit arithmetic without a division.
// Stores and returns the new state; a state in 1..2^31-2 stays in that range, 0 stays 0.
uint32_t rand31_next(uint32_t* seed);
