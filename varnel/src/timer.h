// A millisecond deadline on the service's monotonic clock. The clock is injectable for tests.
#pragma once

#include <chrono>
#include <cstdint>

#include "time_source.h"

class Timer {
 public:
  using Clock = TimeSource::Clock;
  using NowFn = TimeSource::NowFn;

  // Never started: reads as expired.
  explicit Timer(uint32_t durationMs, NowFn now = &TimeSource::now);

  void start();            // end = now + duration
  void stop();             // end = now - 1 ms: expired from now on
  bool isExpired() const;  // now >= end
  uint32_t remainingMs() const;  // 0 when expired

  Clock::time_point end;
  uint32_t duration;

 private:
  NowFn now_;
};
