#include "engine/formation/KALQBMemory.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace kalqb {

namespace {

std::atomic<int> g_failAfter{-1};

bool ShouldFail() {
  int v = g_failAfter.load(std::memory_order_relaxed);
  while (v >= 0) {
    if (g_failAfter.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) return v == 0;
  }
  return false;
}

bool TooLarge(size_t n) { return n == 0 || n > SIZE_MAX / sizeof(short); }

}  // namespace

short* AllocValues(size_t n) {
  if (TooLarge(n) || ShouldFail()) return nullptr;
  return static_cast<short*>(std::malloc(n * sizeof(short)));
}

short* AllocZeroedValues(size_t n) {
  if (TooLarge(n) || ShouldFail()) return nullptr;
  return static_cast<short*>(std::calloc(n, sizeof(short)));
}

void FreeValues(short* p) { std::free(p); }

void FailAllocationForTest(int after) { g_failAfter.store(after < 0 ? -1 : after); }

}  // namespace kalqb
