// Class-level allocation for engine objects: plain heap, null instead of an exception
// when the heap is exhausted, so callers check the pointer as the rest of the engine does.
#pragma once

#include <cstddef>
#include <new>

namespace QN {

class MemoryBase_1 {
 public:
  static void* operator new(std::size_t size) noexcept;
  static void* operator new[](std::size_t size) noexcept;
  static void operator delete(void* p) noexcept;
  static void operator delete[](void* p) noexcept;
  static void* operator new(std::size_t, void* place) noexcept { return place; }
  static void operator delete(void*, void*) noexcept {}
};

}  // namespace QN
