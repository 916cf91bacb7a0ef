/*
 * Copies, fills, combines and compares byte strings, and converts integers to and from big-endian
 * bytes. The functions hold no state: they work on the caller's buffers, with 16-bit lengths, and
 * a length of zero touches no byte.
 */
#include "tovelink/utils.h"

#include <cstring>

void utils_copy(const u1* src, u1* dst, u2 n)
{
    // memmove requires valid pointers even for zero bytes, so an empty copy skips it.
    if (n != 0) {
        std::memmove(dst, src, n);
    }
}

void utils_fill(u1* dst, u2 n, u1 byte)
{
    if (n != 0) {
        std::memset(dst, byte, n);
    }
}

void utils_xor(u1* dst, const u1* src, u2 n)
{
    for (u2 i = 0; i < n; ++i) {
        dst[i] = static_cast<u1>(dst[i] ^ src[i]);
    }
}

u1 utils_compare(const u1* a, const u1* b, u2 n)
{
    // Two empty strings compare equal.
    for (u2 i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            return 0;
        }
    }
    return 1;
}

u1 utils_compare2(const u1* a, u2 aLength, const u1* b, u2 bLength)
{
    return aLength == bLength ? utils_compare(a, b, aLength) : 0;
}

u1 utils_compare3(const u1* a, u2 aLength, const u1* b, u2 bLength)
{
    // The length test comes first so that no byte past the end of a is read.
    return aLength >= bLength ? utils_compare(a, b, bLength) : 0;
}

u2 utils_msbIndex(const u1* data, u2 n)
{
    for (u2 i = 0; i < n; ++i) {
        if (data[i] != 0) {
            return i;
        }
    }
    return 0;
}

u2 utils_getU2(const u1* p)
{
    return static_cast<u2>((p[0] << 8) | p[1]);
}

u4 utils_getU4(const u1* p)
{
    // Widened before shifting, as a top byte of 0x80 or more would reach an int's sign bit.
    return (static_cast<u4>(p[0]) << 24) | (static_cast<u4>(p[1]) << 16) | (static_cast<u4>(p[2]) << 8) |
           static_cast<u4>(p[3]);
}

void utils_setU2(u1* p, u2 v)
{
    p[0] = static_cast<u1>(v >> 8);
    p[1] = static_cast<u1>(v);
}

void utils_setU4(u1* p, u4 v)
{
    p[0] = static_cast<u1>(v >> 24);
    p[1] = static_cast<u1>(v >> 16);
    p[2] = static_cast<u1>(v >> 8);
    p[3] = static_cast<u1>(v);
}

u4 utils_swapBytesU4(u4 v)
{
    return ((v & 0xFFu) << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
}
