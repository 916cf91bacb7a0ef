#include "pellam/src/Clock.h"

#include "platform/monotonic_ms.h"

namespace pellamclock {

namespace {
std::atomic<const std::atomic<int64_t>*> g_testClock{nullptr};
}  // namespace

int64_t NowMs() {
  const std::atomic<int64_t>* test = g_testClock.load();
  return test != nullptr ? test->load() : platform::monotonicMs();
}

void SetClockForTest(const std::atomic<int64_t>* ms) { g_testClock.store(ms); }

}  // namespace pellamclock
