// Plane buffers of the colour statistics, which every capture fills wholly before reading:
// the last few returned on a thread are kept for its next capture, so that their pages
// (megabytes a capture) are not faulted in and zero-filled anew each time.
#pragma once

#include <cstddef>

namespace keptplanes {

// An uninitialised buffer of at least n elements (null when it cannot be allocated).
template <class T>
T* Take(size_t n);
// Back to the thread's slots (null is ignored); n is what it was taken for.
template <class T>
void Return(T* p, size_t n);

extern template int* Take<int>(size_t);
extern template unsigned short* Take<unsigned short>(size_t);
extern template void Return<int>(int*, size_t);
extern template void Return<unsigned short>(unsigned short*, size_t);

}  // namespace keptplanes
