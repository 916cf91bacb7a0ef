// The system clock as brevane reads and sets it.
//
// The real form reads CLOCK_REALTIME and sets it with clock_settime. The virtual
// form keeps an offset inside the process: reading gives the real clock plus the
// offset and setting only moves the offset, so tests and scripts/run never set
// the machine's clock. The clock is always UTC.
#pragma once

#include <ctime>

namespace platform {
namespace sysclock {

// Selects the virtual form (true) or the real one (false, the default).
void useVirtual(bool on);

// Current UTC time; false when the clock cannot be read.
bool now(struct timespec* out);

// Sets the clock to utcSeconds and 0 ns; false when that failed.
bool set(time_t utcSeconds);

}  // namespace sysclock
}  // namespace platform
