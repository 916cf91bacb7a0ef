// Trace output through an ARM Cortex-M ITM stimulus port. The debug-control word and the port
// are plain variables here, all zero, so nothing is ever written on Linux.
#pragma once
#include "tovelink/types.h"

extern volatile u4 r_DEMCR;                    // bit 24 (TRCENA) enables the trace
extern volatile u4 r_ITM_STIMULUS_PORT0;       // bit 0 set: the port takes a byte
extern volatile u1 r_ITM_STIMULUS_PORT0_8bit;  // the byte written

#define DEBUG_DEMCR_TRCENA 0x01000000u

void debug_putc(char c);
void debug_puts(const char* text);
void debug_printx_nibble(u1 nibble);
void debug_printx_u1(u1 value);
void debug_printx_u4(u4 value);
// "%x" prints "0x" and the next u4 argument as eight digits; "%" and any other character print both.
void debug_printx(const char* format, ...);
void debug_dump(const char* title, const u1* data, u2 length);
