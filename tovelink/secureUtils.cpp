/*
 * Compares byte arrays by gathering the differences of all byte pairs before judging, so no
 * mismatch ends the loop early.
 */
#include "tovelink/secureUtils.h"

u1 secureUtils_compare(const u1* a, const u1* b, u2 n)
{
    volatile u1 diff = 0;
    for (u2 i = 0; i < n; ++i) {
        diff = static_cast<u1>(diff | (a[i] ^ b[i]));
    }
    return diff == 0 ? 1 : 0;
}

u1 secureUtils_compare2(const u1* a, u2 aLength, const u1* b, u2 bLength)
{
    return aLength == bLength ? secureUtils_compare(a, b, aLength) : 0;
}
