/*
 * Serves UTC time from CLOCK_REALTIME; in virtual mode set stores one process-wide offset and now
 * adds it.
 */
#include "platform/brevane/sysclock.h"

#include <atomic>
#include <cstdint>

namespace platform {
namespace sysclock {
namespace {
std::atomic<bool> gVirtual{false};
std::atomic<int64_t> gOffsetNs{0};
constexpr int64_t kNsPerSec = 1000000000;
}  // namespace

void useVirtual(bool on) {
  gVirtual = on;
  // Drops an earlier offset, so virtual time starts again from the real clock.
  gOffsetNs = 0;
}


bool now(struct timespec* out) {
  struct timespec ts {};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return false;
  if (gVirtual) {
    int64_t ns = static_cast<int64_t>(ts.tv_sec) * kNsPerSec + ts.tv_nsec + gOffsetNs.load();
    ts.tv_sec = static_cast<time_t>(ns / kNsPerSec);
    ts.tv_nsec = static_cast<long>(ns % kNsPerSec);
    // Division truncates toward zero, so times before 1970 can leave a negative remainder: -1 ns
    // gives 0 s and -1, corrected to -1 s and 999999999 ns.
    if (ts.tv_nsec < 0) {
      ts.tv_nsec += kNsPerSec;
      ts.tv_sec -= 1;
    }
  }
  *out = ts;
  return true;
}

bool set(time_t utcSeconds) {
  if (gVirtual) {
    struct timespec ts {};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return false;
    int64_t real = static_cast<int64_t>(ts.tv_sec) * kNsPerSec + ts.tv_nsec;
    // Stores a difference, so virtual time keeps running: 1000 set at real 400 stores 600 s.
    gOffsetNs = static_cast<int64_t>(utcSeconds) * kNsPerSec - real;
    return true;
  }
  struct timespec ts {};
  ts.tv_sec = utcSeconds;
  ts.tv_nsec = 0;
  return clock_settime(CLOCK_REALTIME, &ts) == 0;
}

}  // namespace sysclock
}  // namespace platform
