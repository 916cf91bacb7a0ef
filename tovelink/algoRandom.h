// Byte generators. Neither is fit for secrets: salts, IVs and ids come from secureRandom_fill.
#pragma once
#include "tovelink/types.h"

// Time-seeded 16-bit LFSR (x^16 + x^14 + x^13 + x^11 + 1): two calls within the same second give
// the same bytes.
u2 random_generate(u1* buffer, u2 count);
// Each byte from the system library's rand(), scaled to 0..127.
u2 algoRandom_generate(u1* buffer, u2 count);
// Fills the buffer from the operating system's random source; false when it gives no entropy.
bool secureRandom_fill(u1* buffer, u2 count);
