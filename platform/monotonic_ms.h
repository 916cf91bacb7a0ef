// Milliseconds of the monotonic clock, for waits and intervals that a change of the
// wall-clock time must neither shorten nor lengthen.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

inline int64_t monotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace platform
