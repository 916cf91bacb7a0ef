/*
 * Offers three independent byte fillers: a shift register seeded from the clock, scaled rand()
 * output, and the kernel's random source.
 */
#include "tovelink/algoRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

u2 random_generate(u1* buffer, u2 count)
{
    u2 state = static_cast<u2>(std::time(nullptr));
    for (u2 i = 0; i < count; ++i) {
        // The feedback bit enters at the top as the register shifts right; each step yields the
        // low byte.
        u2 bit = static_cast<u2>((state ^ (state >> 2) ^ (state >> 3) ^ (state >> 5)) & 1u);
        state = static_cast<u2>((state >> 1) | (bit << 15));
        buffer[i] = static_cast<u1>(state);
    }
    return count;
}

u2 algoRandom_generate(u1* buffer, u2 count)
{
    for (u2 i = 0; i < count; ++i) {
        uint64_t r = static_cast<uint64_t>(std::rand());
        // The 64-bit product cannot overflow; r = 1073741824 gives 63.
        buffer[i] = static_cast<u1>((r * 127u) / 2147483647u);
    }
    return count;
}

bool secureRandom_fill(u1* buffer, u2 count)
{
    u2 done = 0;
    while (done < count) {
        // May deliver fewer bytes than asked, so the loop continues behind those already stored.
        ssize_t got = getrandom(buffer + done, count - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fputs("\n secureRandom_fill(): no entropy \n", stderr);
            return false;
        }
        done = static_cast<u2>(done + got);
    }
    return true;
}
