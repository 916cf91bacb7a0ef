/*
 * Hands out zero-filled element buffers and takes them back, counting the live ones in a shared
 * atomic that both calls update. A request passes a size check first, then a one-shot countdown
 * that can refuse it, and reaches calloc last.
 */
#include "engine/imgmath/QFXHeap.h"

#include <atomic>
#include <cstdlib>

namespace QFX {
namespace {
std::atomic<int> gFailAfter{-1};
std::atomic<long> gLive{0};

bool InjectedFailure() noexcept {
  // A start value of 2 lets two requests through, fails the third and stays at -1.
  int n = gFailAfter.load(std::memory_order_relaxed);
  while (n >= 0) {
    if (gFailAfter.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return n == 0;
  }
  return false;
}
}  // namespace

void* AllocZeroed(uint64_t elements, std::size_t elementSize) noexcept {
  if (elementSize == 0) return nullptr;
  if (elements > SIZE_MAX / elementSize) return nullptr;
  if (InjectedFailure()) return nullptr;
  void* p = std::calloc(elements ? static_cast<std::size_t>(elements) : 1, elementSize);
  if (p) gLive.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void FreeBuffer(void* p) noexcept {
  if (!p) return;
  gLive.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

namespace testing {
void FailAllocationAfter(int successes) noexcept { gFailAfter.store(successes, std::memory_order_relaxed); }
long LiveBuffers() noexcept { return gLive.load(std::memory_order_relaxed); }
}  // namespace testing

}  // namespace QFX
