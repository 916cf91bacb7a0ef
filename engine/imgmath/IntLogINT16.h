// x * ln(x) of an unsigned 32-bit integer in integer arithmetic only, as a 16-bit
// mantissa r and a binary shift: x ln x ~ r / 2^shift (the shift may be negative).
// Inputs up to 9999 use the Q14 ("big") base-10 logarithm tables, larger ones the Q12
// tables. Table driven, no division and no floating point; stateless and thread-safe.
#pragma once

#include <cstdint>

#include "engine/imgmath/QFXLogScale.h"

extern const int32_t LN10SHIFT;    // 14: fraction bits of ln 10 = 37726 / 2^14
extern const int32_t MAX_TERM;     // 10: bound on the correction index (Q12 tables)
extern const int32_t MAX_TERMBIG;  // 12: bound on the correction index (Q14 tables)

extern const uint16_t LOG10_2N_tab[32];       // log10 2^(31 - i) in Q12
extern const uint16_t LOG10_2NM1_tab[12];     // -log10(1 - 2^-k) in Q12
extern const uint16_t LOG10_2N_tabBIG[32];    // log10 2^(31 - i) in Q14 (mod 2^16)
extern const uint16_t LOG10_2NM1_tabBIG[14];  // -log10(1 - 2^-k) in Q14

unsigned short XLogXINT16(unsigned x, int* shift);
unsigned short XLogXINT16_BIG(unsigned x, int* shift);  // x in 0 .. 9999
// r and a non-negative shift with x ln x / 2^q ~ r * 2^shift.
unsigned short XLogXINT16_(unsigned x, int* shift, int q);
