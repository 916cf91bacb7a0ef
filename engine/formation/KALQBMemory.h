// Heap buffers of the wavelet transform and its wrapper: plain malloc/free (callers of
// KALQBDalloc release its buffers with free), null on failure. Internal to the library.
#pragma once

#include <cstddef>

namespace kalqb {

// n 16-bit values, uninitialised, or zero-filled; null when n is 0 or the heap refuses.
short* AllocValues(size_t n);
short* AllocZeroedValues(size_t n);
void FreeValues(short* p);

// The same as AllocValues and FreeValues for the transform's large per-call work areas, which
// come back every capture: a returned buffer is kept for the thread's next request that fits
// (a few per thread, freed when the thread ends), so that its pages are not faulted in anew.
short* TakeValues(size_t n);
void ReturnValues(short* p, size_t n);

// Test only: the allocation `after` allocations from now fails (0: the next one); a
// negative value stops failing.
void FailAllocationForTest(int after);

}  // namespace kalqb
