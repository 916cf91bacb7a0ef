// Small byte-string helpers used by every module of the library.
#pragma once
#include "tovelink/types.h"

void utils_copy(const u1* src, u1* dst, u2 n);  // overlap-safe
void utils_fill(u1* dst, u2 n, u1 byte);
void utils_xor(u1* dst, const u1* src, u2 n);
u1 utils_compare(const u1* a, const u1* b, u2 n);
u1 utils_compare2(const u1* a, u2 aLength, const u1* b, u2 bLength);
// 1 when a holds at least bLength bytes and starts with b.
u1 utils_compare3(const u1* a, u2 aLength, const u1* b, u2 bLength);
// Index of the first non-zero byte; 0 when every byte is zero.
u2 utils_msbIndex(const u1* data, u2 n);
u2 utils_getU2(const u1* p);
u4 utils_getU4(const u1* p);
void utils_setU2(u1* p, u2 v);
void utils_setU4(u1* p, u4 v);
u4 utils_swapBytesU4(u4 v);
