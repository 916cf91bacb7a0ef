// Where time enters the service (VarnelLayout checks that nothing else takes it): the monotonic
// clock that every deadline, back-off and byte stamp is taken on, the clock of the control
// panel's reply wait, the wall clock of the trace's stamps, the pauses, and the frame timer's
// descriptor.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

class TimeSource {
 public:
  // CLOCK_MONOTONIC, the clock the frame timer's descriptor runs on as well.
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using NowFn = TimePoint (*)();

  static TimePoint now();

  // The clock of the control panel's reply wait: now(), or a test's while one is installed
  // (nullptr restores now()). On a test's clock a reply the test expects is waited for however
  // slow the machine, and the wait runs out when the test steps past it. The line's own timing
  // (bursts, frame gaps, the frame timer) stays on now(), which the kernel's timer shares.
  static TimePoint replyNow();
  static void setReplyClockForTest(NowFn clock);

  // Seconds and microseconds of the wall clock, for the trace's stamps.
  static void wallClock(long& seconds, long& micros);

  // Pauses the calling thread for `ms` milliseconds.
  static void sleepMs(uint32_t ms);

  // The frame timer: a non-blocking descriptor on the monotonic clock; -1 when it cannot be made.
  static int createTimer();
  // Arms it to fire once at `at`, a time of now(); nullopt disarms it.
  static void armTimer(int fd, std::optional<TimePoint> at);
};
