/*
 * Sends trace text to an ITM stimulus port, one character at a time. Strings, hex numbers,
 * formatted text and dumps all end in debug_putc, which tests the enable bit and waits for the
 * port. debug_puts, debug_printx and debug_dump test the bit first as well, to leave before doing
 * any work.
 */
#include "tovelink/debug.h"

#include <cstdarg>

volatile u4 r_DEMCR = 0;
volatile u4 r_ITM_STIMULUS_PORT0 = 0;
volatile u1 r_ITM_STIMULUS_PORT0_8bit = 0;

namespace {

// A port that never becomes ready drops the byte instead of hanging the caller.
const unsigned kPortPolls = 100000;

bool enabled()
{
    return (r_DEMCR & DEBUG_DEMCR_TRCENA) != 0;
}

}  // namespace

void debug_putc(char c)
{
    if (!enabled()) {
        return;
    }
    for (unsigned i = 0; i < kPortPolls; ++i) {
        // The variable is volatile, so each turn reads it again.
        if ((r_ITM_STIMULUS_PORT0 & 1u) != 0) {
            r_ITM_STIMULUS_PORT0_8bit = static_cast<u1>(c);
            return;
        }
    }
}

void debug_puts(const char* text)
{
    if (!enabled() || text == nullptr) {
        return;
    }
    for (; *text != '\0'; ++text) {
        debug_putc(*text);
    }
}

void debug_printx_nibble(u1 nibble)
{
    // The mask lets debug_printx_u1 pass a whole byte for its low half: A7 prints A, then 7.
    nibble &= 0x0F;
    debug_putc(static_cast<char>(nibble < 10 ? '0' + nibble : 'A' + nibble - 10));
}

void debug_printx_u1(u1 value)
{
    debug_printx_nibble(static_cast<u1>(value >> 4));
    debug_printx_nibble(value);
}

void debug_printx_u4(u4 value)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        debug_printx_u1(static_cast<u1>(value >> shift));
    }
}

void debug_printx(const char* format, ...)
{
    if (!enabled() || format == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            debug_putc(*p);
            continue;
        }
        // A lone % at the end is printed here; stepping past it would carry the loop beyond the
        // terminator.
        if (p[1] == '\0') {
            debug_putc('%');
            break;
        }
        ++p;
        if (*p == 'x') {
            debug_puts("0x");
            debug_printx_u4(va_arg(args, u4));
        } else {
            debug_putc('%');
            debug_putc(*p);
        }
    }
    va_end(args);
}

void debug_dump(const char* title, const u1* data, u2 length)
{
    if (!enabled()) {
        return;
    }
    if (title != nullptr) {
        debug_puts(title);
    }
    for (u2 i = 0; i < length; ++i) {
        // Also true for byte 0, so the rows start below the title.
        if (i % 16 == 0) {
            debug_putc('\n');
        }
        debug_printx_u1(data[i]);
        debug_putc(' ');
    }
    debug_putc('\n');
}
