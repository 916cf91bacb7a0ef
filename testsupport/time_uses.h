// Where a C++ source takes time from the system: reads a clock, pauses, or sets a timer. For
// the layout tests that keep a daemon's time in one file of its own, so that its tests can
// step it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

// The code of a C++ source: comments and the contents of string and character literals
// blanked with spaces, line breaks kept, so that a line keeps its number.
std::string codeOf(const std::string& source);

// A line of a source that takes time from the system.
struct TimeUse {
  std::string file;  // relative to the folder searched; empty for a text given directly
  int line = 0;
  std::string text;  // the line as written
};

// Each line whose code reads a clock (the standard clocks and any alias of one named ...Clock,
// gettimeofday, clock_gettime, time(), clock(), times(), timespec_get, ftime, the cycle
// counter, platform/monotonic_ms.h), pauses (sleep_for, sleep_until, sleep, usleep, nanosleep,
// clock_nanosleep) or sets a timer (timerfd, setitimer, timer_create, alarm). Waits on a
// descriptor, a condition or a queue with a time-out are not uses: they wait for an event.
std::vector<TimeUse> timeUses(const std::string& source);

struct TimeUsesFound {
  size_t files = 0;  // sources read
  std::vector<TimeUse> uses;
};
// The uses in every source (.h, .hpp, .cpp, .c) under `root`, but those of the files named in
// `owners` (paths relative to `root`, with '/').
TimeUsesFound timeUsesOutside(const std::string& root, const std::vector<std::string>& owners);
// For a layout test: fails the running test for each use in `folder` of the tree
// (READER_SOURCE_DIR) outside the `owners`, and when the folder holds fewer than `leastFiles`
// sources (it was not found).
void expectTimeTakenOnlyIn(const std::string& folder, const std::vector<std::string>& owners,
                           size_t leastFiles);

}  // namespace testsupport
