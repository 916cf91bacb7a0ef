// Pattern search and the persistent-memory stand-in.
#pragma once
#include "tovelink/types.h"

// Index of the first occurrence of pattern in data, or -1 when absent or longer than data.
int32_t match(const u1* data, u2 dataLength, const u1* pattern, u2 patternLength);

// On the board this erases and rewrites a word of persistent memory; here it stores the word.
void pmemDriver_eraseWriteU4(u4* address, u4 value);
