// Where pellam reads time. Waits and intervals are measured on the monotonic clock, so that
// setting the reader's clock neither ends nor stretches one; a test may put a clock of its own
// in its place and step it. Log lines keep their wall-clock date (the logger's own).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace pellamclock {

// The monotonic clock's reading (or the test's count while one is set). Kept at the clock's
// own resolution: readings cut to whole milliseconds would let a wait end up to a
// millisecond before its limit.
std::chrono::nanoseconds Now();

// While set, Now reads *ms, a count of milliseconds, instead; nullptr gives the monotonic
// clock back. The count must outlive every wait that may read it.
void SetClockForTest(const std::atomic<int64_t>* ms);

}  // namespace pellamclock
