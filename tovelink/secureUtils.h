// Comparisons for secrets and MACs: the time taken does not depend on where the bytes differ.
#pragma once
#include "tovelink/types.h"

u1 secureUtils_compare(const u1* a, const u1* b, u2 n);
u1 secureUtils_compare2(const u1* a, u2 aLength, const u1* b, u2 bLength);
