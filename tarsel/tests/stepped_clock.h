// The service's clock in a test's hands (setClockForTest): while it is installed the service's
// time stands still unless the test moves it, so no interval the service measures runs out
// because the machine is slow, and a test that wants one to run out steps the clock past it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "testsupport/wait.h"
#include "timers.h"

namespace tarseltest {

class SteppedClock {
 public:
  // Installed at once, taken away when it goes.
  SteppedClock() { tarsel::setClockForTest(&nowMs); }
  ~SteppedClock() { tarsel::setClockForTest(nullptr); }
  SteppedClock(const SteppedClock&) = delete;
  SteppedClock& operator=(const SteppedClock&) = delete;

  void step(int64_t ms) { milliseconds().fetch_add(ms); }
  static int64_t nowMs() { return milliseconds().load(); }

  // Runs call() here while another thread steps the clock stepMs every real millisecond for
  // as long as busy() holds: for a wait that the service measures on its clock and that the
  // test wants to pass quickly. Gives call()'s result.
  template <class Call>
  auto stepWhile(const std::function<bool()>& busy, int64_t stepMs, Call call) -> decltype(call()) {
    return testsupport::whileEachMillisecond(
        [&] {
          if (busy()) step(stepMs);
        },
        call);
  }

 private:
  // One count for the process, never set back: no wait sees the time run backwards.
  static std::atomic<int64_t>& milliseconds() {
    static std::atomic<int64_t> ms{1000000};
    return ms;
  }
};

}  // namespace tarseltest
