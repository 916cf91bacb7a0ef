// The virtual slot of a member function, read through the ABI's pointer-to-member
// representation (slots 0 and 1 are the two destructor entries); -1 for a non-virtual one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace slottest {

template <class F>
long Slot(F f) {
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } rep;
  static_assert(sizeof(F) == sizeof(rep), "two-word member pointer");
  std::memcpy(&rep, &f, sizeof rep);
#if defined(__aarch64__) || defined(__arm__)
  return (rep.adj & 1) ? static_cast<long>(rep.ptr / sizeof(void*)) : -1;
#else
  return (rep.ptr & 1) ? static_cast<long>((rep.ptr - 1) / sizeof(void*)) : -1;
#endif
}

}  // namespace slottest
