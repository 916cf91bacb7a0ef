// Heap buffers of the wavelet transform and its wrapper: plain malloc/free (callers of
// KALQBDalloc release its buffers with free), null on failure. Internal to the library.
#pragma once

#include <cstddef>

namespace kalqb {

// n 16-bit values, uninitialised, or zero-filled; null when n is 0 or the heap refuses.
short* AllocValues(size_t n);
short* AllocZeroedValues(size_t n);
void FreeValues(short* p);

// Test only: the allocation `after` allocations from now fails (0: the next one); a
// negative value stops failing.
void FailAllocationForTest(int after);

}  // namespace kalqb
