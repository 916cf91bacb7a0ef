// Fixed-width byte and word types shared by every tovelink module and its callers.
#pragma once
#include <cstdint>

typedef uint8_t u1;
typedef uint16_t u2;
typedef uint32_t u4;

// Readers return a tag, a length or an index, or this value when the input is malformed.
#define TLV_FAILURE (-1)
