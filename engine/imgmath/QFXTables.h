// Constant tables of the 16-bit fixed-point arithmetic. Read-only, so any thread may use
// them. Each follows a closed rule (stated beside its definition) and is checked entry by
// entry against that rule in the tests.
#pragma once

#include <array>
#include <cstdint>

// Reciprocals in a floating form, index 0 .. 32768: the entry's upper twelve bits are a
// mantissa M (low four bits cleared, 16384 .. 32752), its low four bits an exponent E,
// and 1/x ~ M / 2^(14 + E). Entry 0 equals entry 1.
extern const std::array<int16_t, 32769> pInverseQTable;
// round(256 * sqrt(i)) for i = 0 .. 16384; the last entry holds 32767 instead of 32768.
extern const std::array<uint16_t, 16385> pSqrtTable;
// round(1024 * cos(i deg)) and round(1024 * sin(i deg)), i = 0 .. 90.
extern const int32_t COS_VALS[91];
extern const int32_t SIN_VALS[91];
// round(1024 * tan((i + 1) deg)), i = 0 .. 88.
extern const int32_t ATanVals[89];
