/*
 * Wraps the system's clocks, the sleep and the timer descriptor. Deadlines taken from now() can be
 * handed to armTimer unchanged, since both count on the monotonic clock. Only replyNow() can be
 * switched to another clock, through one process-wide pointer.
 */
#include "time_source.h"

#include <sys/time.h>
#include <sys/timerfd.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<TimeSource::NowFn> g_replyClock{nullptr};

}  // namespace

TimeSource::TimePoint TimeSource::now() { return Clock::now(); }

TimeSource::TimePoint TimeSource::replyNow() {
  // Loaded once, so a clock removed by another thread between the check and the call cannot become
  // a null call.
  const NowFn test = g_replyClock.load();
  return test != nullptr ? test() : now();
}

void TimeSource::setReplyClockForTest(NowFn clock) { g_replyClock = clock; }

void TimeSource::wallClock(long& seconds, long& micros) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  seconds = static_cast<long>(tv.tv_sec);
  micros = static_cast<long>(tv.tv_usec);
}

void TimeSource::sleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int TimeSource::createTimer() { return timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC); }

void TimeSource::armTimer(int fd, std::optional<TimePoint> at) {
  if (fd < 0) return;
  itimerspec when{};  // all zero: disarmed
  if (at) {
    // The steady clock is CLOCK_MONOTONIC.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at->time_since_epoch()).count();
    // Split into whole seconds and the rest: 1500000000 ns gives 1 s and 500000000 ns.
    when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    // An all-zero value would disarm the timer, so time zero becomes 1 ns.
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
  }
  // The time is absolute, so one already past fires at once.
  timerfd_settime(fd, TFD_TIMER_ABSTIME, &when, nullptr);
}
