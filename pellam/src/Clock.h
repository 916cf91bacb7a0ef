// Where pellam reads time. Waits and intervals are measured on the monotonic clock, so that
// setting the reader's clock neither ends nor stretches one; a test may put a clock of its own
// in its place and step it. Log lines keep their wall-clock date (the logger's own).
#pragma once

#include <atomic>
#include <cstdint>

namespace pellamclock {

// Milliseconds of the monotonic clock (or of the test's clock while one is set).
int64_t NowMs();

// While set, NowMs reads *ms instead; nullptr gives the monotonic clock back. The count must
// outlive every wait that may read it.
void SetClockForTest(const std::atomic<int64_t>* ms);

}  // namespace pellamclock
