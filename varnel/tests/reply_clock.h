// The control panel's reply wait on a clock in the test's hands (TimeSource::replyNow): while
// it is installed the panel's time stands still unless the test moves it, so a reply the test
// expects is waited for however slow the machine is, and a wait runs out only when the test
// ends it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>

#include "osdp_cp_comms.h"
#include "testsupport/wait.h"
#include "time_source.h"
#include "timer.h"

namespace varneltest {

class ReplyClock {
 public:
  ReplyClock() { TimeSource::setReplyClockForTest(&ReplyClock::now); }
  ~ReplyClock() { TimeSource::setReplyClockForTest(nullptr); }
  ReplyClock(const ReplyClock&) = delete;
  ReplyClock& operator=(const ReplyClock&) = delete;

  static Timer::Clock::time_point now() {
    reads().fetch_add(1);
    return at().load();
  }

  // Ends the reply wait under way, or the one about to begin: once the panel has read the clock
  // `reads` more times (twice: the wait has surely taken its start), the clock moves a day on.
  // Only that wait ends, as the panel starts no other before it has. False when the panel reads
  // no clock within timeoutMs of real time.
  static bool endWait(int reads = 2, int timeoutMs = 10000) {
    const long from = ReplyClock::reads().load();
    if (!testsupport::waitUntil([&] { return ReplyClock::reads().load() >= from + reads; }, timeoutMs, 1))
      return false;
    Timer::Clock::time_point t = at().load();
    while (!at().compare_exchange_weak(t, t + std::chrono::hours(24))) {
    }
    return true;
  }

  // Runs call() while another thread ends one reply wait for each command that unanswered()
  // counts (the simulator's count of what it received and left without an answer), as that
  // count grows; gives call()'s result. `reads` as for endWait.
  template <class Call>
  static auto whileUnanswered(const std::function<size_t()>& unanswered, Call call, int reads = 2)
      -> decltype(call()) {
    size_t ended = 0;
    return testsupport::whileEachMillisecond(
        [&] {
          if (unanswered() > ended && endWait(reads, 100)) ++ended;
        },
        call);
  }

 private:
  // One for the process, never set back: no wait sees the time run backwards.
  static std::atomic<Timer::Clock::time_point>& at() {
    static std::atomic<Timer::Clock::time_point> t{Timer::Clock::time_point{} + std::chrono::hours(1)};
    return t;
  }
  static std::atomic<long>& reads() {
    static std::atomic<long> n{0};
    return n;
  }
};

}  // namespace varneltest
