/*
 * Hands out heap buffers of shorts behind one size check and a test countdown that can refuse a
 * request, and parks up to four returned buffers per thread for reuse. Every buffer comes from
 * malloc or calloc, so one from TakeValues may also go to FreeValues.
 */
#include "engine/formation/KALQBMemory.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace kalqb {

namespace {

// Negative is off. A stored 2 lets two allocations pass and refuses the third, leaving -1.
std::atomic<int> g_failAfter{-1};

bool ShouldFail() {
  int v = g_failAfter.load(std::memory_order_relaxed);
  while (v >= 0) {
    // A lost exchange reloads v, so two threads cannot use up the same count and one alone sees 0.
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

namespace {

struct KeptBuffers {
  static constexpr int kSlots = 4;
  short* buffer[kSlots] = {};
  size_t size[kSlots] = {};
  ~KeptBuffers() {
    for (short* p : buffer) std::free(p);
  }
};

KeptBuffers& Kept() {
  thread_local KeptBuffers kept;
  return kept;
}

}  // namespace

short* TakeValues(size_t n) {
  if (TooLarge(n) || ShouldFail()) return nullptr;
  KeptBuffers& k = Kept();
  int best = -1;
  for (int i = 0; i < KeptBuffers::kSlots; ++i) {
    // Best fit: with 100 and 400 kept, a request for 90 takes the 100 and spares the larger one.
    if (k.buffer[i] && k.size[i] >= n && (best < 0 || k.size[i] < k.size[best])) best = i;
  }
  if (best < 0) return static_cast<short*>(std::malloc(n * sizeof(short)));
  short* p = k.buffer[best];
  k.buffer[best] = nullptr;
  k.size[best] = 0;
  return p;
}

void ReturnValues(short* p, size_t n) {
  if (!p) return;
  KeptBuffers& k = Kept();
  // An empty slot, else the smallest kept buffer when this one is larger.
  int slot = -1;
  for (int i = 0; i < KeptBuffers::kSlots; ++i) {
    if (!k.buffer[i]) {
      slot = i;
      break;
    }
    if (k.size[i] < n && (slot < 0 || k.size[i] < k.size[slot])) slot = i;
  }
  if (slot < 0) {
    std::free(p);
    return;
  }
  std::free(k.buffer[slot]);
  k.buffer[slot] = p;
  // Later requests rely on n as the capacity, so it must not exceed what p really holds.
  k.size[slot] = n;
}

void FailAllocationForTest(int after) { g_failAfter.store(after < 0 ? -1 : after); }

}  // namespace kalqb
