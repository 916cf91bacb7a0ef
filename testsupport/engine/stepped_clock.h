// The engine's clock in a test's hands (SetClockForTest): while it is installed the engine's
// time stands still unless the test, or a simulated sensor with each frame it sends, moves
// it. None of the engine's time-outs then runs out because the machine is slow, and a test
// that wants one steps the clock past it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "engine/runtime/POSIXServiceProvider.h"
#include "testsupport/wait.h"

namespace enginetest {

class SteppedClock {
 public:
  // Installed at once, taken away when it goes; waits under way then start their limits
  // again on the monotonic clock.
  SteppedClock() { SetClockForTest(&Milliseconds()); }
  ~SteppedClock() { SetClockForTest(nullptr); }
  SteppedClock(const SteppedClock&) = delete;
  SteppedClock& operator=(const SteppedClock&) = delete;

  // One count for the process, never set back: a thread that reads it after the clock has
  // gone reads memory that is still there, and no wait sees the time run backwards.
  static std::atomic<uint32_t>& Milliseconds() {
    static std::atomic<uint32_t> ms{1000000};
    return ms;
  }

  void Step(uint32_t ms) { Milliseconds().fetch_add(ms); }
  uint32_t NowMs() const { return Milliseconds().load(); }

  // Steps the clock stepMs every real millisecond until done() holds (asked before each
  // step); false when it does not within timeoutMs of real time.
  bool StepUntil(const std::function<bool()>& done, uint32_t stepMs, int timeoutMs = 30000) {
    return testsupport::waitUntil(
        [&] {
          if (done()) return true;
          Step(stepMs);
          return false;
        },
        timeoutMs, 1);
  }

  // Runs call() here while another thread steps the clock stepMs every real millisecond,
  // from when stepFrom() holds until call() returns: for a call that returns only once one
  // of the engine's time-outs has run out. Gives call()'s result.
  template <class Call>
  auto StepDuring(uint32_t stepMs, Call call, std::function<bool()> stepFrom = [] { return true; })
      -> decltype(call()) {
    return testsupport::whileEachMillisecond(
        [&] {
          if (stepFrom()) Step(stepMs);
        },
        call);
  }
};

}  // namespace enginetest
