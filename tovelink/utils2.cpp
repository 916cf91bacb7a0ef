/*
 * Finds a byte pattern by trying each offset in turn, and stores a word through a pointer unless
 * it is null.
 */
#include "tovelink/utils2.h"

#include "tovelink/utils.h"

int32_t match(const u1* data, u2 dataLength, const u1* pattern, u2 patternLength)
{
    if (patternLength > dataLength) {
        return -1;
    }
    // Three bytes in five leave offsets 0 to 2.
    for (u4 i = 0; i + patternLength <= dataLength; ++i) {
        if (utils_compare(data + i, pattern, patternLength)) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

void pmemDriver_eraseWriteU4(u4* address, u4 value)
{
    if (address != nullptr) {
        *address = value;
    }
}
