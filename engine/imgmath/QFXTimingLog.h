// The stage-timing log: per call site of LogTime (file-name pointer and line) the number
// of recorded times, their running mean and running sum of squared deviations, kept in
// the fixed table LogEntries (40 sites; further sites are dropped). LogTime is serialised
// by one lock, so stages on several threads may record at once.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "engine/imgmath/QFXTimingTable.h"

void LogTime(const char* srcFile, int srcLine, const char* group, const char* stage, const char* label,
             int64_t elapsedUs);
// Empties the table: every entry zeroed and no site counted.
void InitLog();
// The report written to "performance.txt" in the working directory, or printed.
void DumpLog(bool withCallSite);
void DisplayLog(bool withCallSite);

// Nanoseconds on the monotonic clock, for measuring how long work takes. Time-outs and waits
// are measured on the service provider's clock instead, which tests step.
uint64_t MonotonicNs();

// Monotonic stopwatch, started when created. Belongs to one thread.
class Stopwatch {
 public:
  Stopwatch();
  // Microseconds since the last start or read; restarts the stopwatch.
  uint64_t interval();

 private:
  timespec start_;
};

namespace QFX {
namespace testing {
// Test-only: the file DumpLog writes (default "performance.txt"); empty restores it.
void SetPerformanceLogPath(const std::string& path);
// Test-only: number of call sites in the table.
unsigned TimingLogSites();
// Test-only: the report as text.
std::string TimingReport(bool withCallSite);
}  // namespace testing
}  // namespace QFX
