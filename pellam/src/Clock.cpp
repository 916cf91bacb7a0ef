/*
 * Returns steady-clock time, or a test's millisecond count while one is set.
 */
#include "pellam/src/Clock.h"

namespace pellamclock {

namespace {
std::atomic<const std::atomic<int64_t>*> g_testClock{nullptr};
}  // namespace

std::chrono::nanoseconds Now() {
  // Loaded once, so the null check and the read use the same pointer.
  const std::atomic<int64_t>* test = g_testClock.load();
  if (test != nullptr) return std::chrono::milliseconds(test->load());
  return std::chrono::steady_clock::now().time_since_epoch();
}

void SetClockForTest(const std::atomic<int64_t>* ms) { g_testClock.store(ms); }

}  // namespace pellamclock
