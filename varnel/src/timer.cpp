/*
 * Keeps a deadline as an absolute time point that start() and stop() move and the two queries
 * compare with the clock.
 */
#include "timer.h"

Timer::Timer(uint32_t durationMs, NowFn now) : end(Clock::time_point::min()), duration(durationMs), now_(now) {}

void Timer::start() { end = now_() + std::chrono::milliseconds(duration); }

void Timer::stop() { end = now_() - std::chrono::milliseconds(1); }

bool Timer::isExpired() const { return now_() >= end; }

uint32_t Timer::remainingMs() const {
  const auto now = now_();
  if (now >= end) return 0;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
  // A remainder under 1 ms is cut to 0 but returned as 1, so 0 means expired and nothing else.
  return left <= 0 ? 1 : static_cast<uint32_t>(left);
}
