// Element buffers of the image containers. The container objects themselves come from
// QN::MemoryBase_1; their element planes come from here so that every owned plane is
// zero-filled, sized in 64-bit arithmetic and released with the matching call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace QFX {

// Zero-filled buffer of `elements` elements of `elementSize` bytes, or null when the heap
// refuses or the byte size does not fit. A request for 0 elements still yields a valid
// (1-byte) buffer, so an empty plane can be told apart from a failed allocation.
void* AllocZeroed(uint64_t elements, std::size_t elementSize) noexcept;
void FreeBuffer(void* p) noexcept;

template <class T>
T* AllocZeroedElements(uint64_t elements) noexcept {
  return static_cast<T*>(AllocZeroed(elements, sizeof(T)));
}

namespace testing {
// Test-only: makes the allocation that follows `successes` successful ones fail, once.
// A negative value switches the injection off. Not exported from the library.
void FailAllocationAfter(int successes) noexcept;
// Test-only: number of element buffers allocated and not yet released.
long LiveBuffers() noexcept;
}  // namespace testing

}  // namespace QFX
