/*
 * Gathers elapsed times per call site and turns them into a fixed-width text report. LogTime finds
 * or adds the caller's entry and folds the new time into running statistics, so single times are
 * not stored. Report formats the table line by line, while DumpLog, DisplayLog and TimingReport
 * supply the place each line goes. One mutex covers recording, reporting, resetting and the output
 * path. The clock functions take no lock and do not touch the table.
 */
#include "engine/imgmath/QFXTimingLog.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>

#include "engine/runtime/POSIXServiceProvider.h"

namespace {

std::mutex gLogMutex;  // guards LogEntries and NumberOfEntries
unsigned NumberOfEntries = 0;
// Guarded by gLogMutex as well.
std::string gPerformancePath;  // empty: "performance.txt"

const char* Text(const char* s) { return s ? s : ""; }

// Emits every line of the report through `line`; false from `line` stops the report.
void Report(bool withCallSite, const std::function<bool(const char*)>& line) {
  // Held for the whole report, so no entry changes halfway; `line` must therefore not call LogTime
  // or anything else that takes this non-recursive mutex.
  std::lock_guard<std::mutex> lock(gLogMutex);
  char buf[256];
  std::snprintf(buf, sizeof buf, "%10s %25s %10s %10s %6s\n", "", "", "", "time (us)", "stddev");
  if (!line(buf)) return;
  char sep[67];
  // 65 is the width of the header columns with their spaces: 10 + 1 + 25 + 1 + 10 + 1 + 10 + 1 +
  // 6.
  std::memset(sep, '-', 65);
  sep[65] = '\n';
  sep[66] = '\0';
  if (!line(sep)) return;
  float totalMean = 0.0f;
  float totalStd = 0.0f;
  for (unsigned i = 0; i < NumberOfEntries; ++i) {
    const LogEntry& e = LogEntries[i];
    // Sample deviation, dividing by samples - 1; a single time has no spread and prints 0.
    const float sd = e.samples > 1 ? std::sqrt(e.sumSqDev / static_cast<float>(e.samples - 1)) : 0.0f;
    int n = std::snprintf(buf, sizeof buf, "%10s %25s %10s %9.0f (%5.0f) ", Text(e.groupText), Text(e.stageText),
                          Text(e.labelText), static_cast<double>(e.meanUs), static_cast<double>(sd));
    if (n < 0) n = 0;
    // snprintf returns the length it wanted, not what fitted; capped at 255, buf + n stays inside
    // the buffer with one byte left for the terminator.
    if (static_cast<size_t>(n) >= sizeof buf) n = sizeof buf - 1;
    if (withCallSite) {
      std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "%s:%d\n", Text(e.srcFile), e.srcLine);
    } else {
      std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "\n");
    }
    if (!line(buf)) return;
    // Stage entries stay out of the bottom line, since adding them to their pipeline's total would
    // count the same time twice.
    if (e.labelText && std::strcmp(e.labelText, "Total") == 0) {
      totalMean += e.meanUs;
      totalStd += sd;
    }
  }
  if (!line(sep)) return;
  std::snprintf(buf, sizeof buf, "%10s %25s %10s %9.0f (%5.0f)\n", "", "", "", static_cast<double>(totalMean),
                static_cast<double>(totalStd));
  line(buf);
}

}  // namespace

void LogTime(const char* srcFile, int srcLine, const char* group, const char* stage, const char* label,
             int64_t elapsedUs) {
  const float t = static_cast<float>(static_cast<uint32_t>(static_cast<uint64_t>(elapsedUs)));
  std::lock_guard<std::mutex> lock(gLogMutex);
  LogEntry* entry = nullptr;
  for (unsigned i = 0; i < NumberOfEntries; ++i) {
    if (LogEntries[i].srcFile == srcFile && LogEntries[i].srcLine == srcLine) {
      entry = &LogEntries[i];
      break;
    }
  }
  if (!entry) {
    // The search has already run, so a full table still updates the sites it knows.
    if (NumberOfEntries == kLogEntryCount) return;
    entry = &LogEntries[NumberOfEntries++];
    entry->srcFile = srcFile;
    entry->srcLine = srcLine;
    entry->groupText = group;
    entry->stageText = stage;
    entry->labelText = label;
    entry->samples = 0;
  }
  if (entry->samples == 0) {
    entry->sumSqDev = 0.0f;
    entry->meanUs = t;
    entry->samples = 1;
    return;
  }
  const float c = static_cast<float>(entry->samples);
  const float n = c + 1.0f;
  // Taken against the old mean, before it moves. Times 10 and 14: delta 4, n 2, mean 12, sumSqDev
  // 0 + 1 * 16 / 2 = 8, reported as sqrt(8 / 1), about 2.8.
  const float delta = t - entry->meanUs;
  entry->meanUs = entry->meanUs + delta / n;
  entry->sumSqDev = entry->sumSqDev + c * delta * delta / n;
  entry->samples = entry->samples + 1;
}

// Emptying the table (rather than clearing only the keys) keeps old statistics from being
// reported without their texts and frees the sites for new call sites.
void InitLog() {
  std::lock_guard<std::mutex> lock(gLogMutex);
  for (LogEntry& e : LogEntries) e = LogEntry{};
  NumberOfEntries = 0;
}

void DumpLog(bool withCallSite) {
  std::string path;
  {
    // Released before Report, which locks the same mutex and would otherwise deadlock.
    std::lock_guard<std::mutex> lock(gLogMutex);
    path = gPerformancePath.empty() ? "performance.txt" : gPerformancePath;
  }
  FILE* f = std::fopen(path.c_str(), "wt");
  if (!f) return;
  Report(withCallSite, [f](const char* line) {
    const size_t n = std::strlen(line);
    if (std::fwrite(line, 1, n, f) != n) {
      std::fputs("Error writing timing log file.\n", stderr);
      return false;
    }
    return true;
  });
  std::fclose(f);
}

void DisplayLog(bool withCallSite) {
  Report(withCallSite, [](const char* line) {
    std::fputs(line, stdout);
    return true;
  });
}

uint64_t MonotonicNs() {
  const timespec now = WorkClockNow();
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

Stopwatch::Stopwatch() : start_(WorkClockNow()) {}

// One reading ends this interval and starts the next, and both ends are cut to whole microseconds
// before subtracting, so successive intervals add up without drift.
uint64_t Stopwatch::interval() {
  const timespec now = WorkClockNow();
  const uint64_t a = static_cast<uint64_t>(now.tv_nsec) / 1000 + static_cast<uint64_t>(now.tv_sec) * 1000000;
  const uint64_t b = static_cast<uint64_t>(start_.tv_nsec) / 1000 + static_cast<uint64_t>(start_.tv_sec) * 1000000;
  start_ = now;
  return a - b;
}

namespace QFX {
namespace testing {

void SetPerformanceLogPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gPerformancePath = path;
}

unsigned TimingLogSites() {
  std::lock_guard<std::mutex> lock(gLogMutex);
  return NumberOfEntries;
}

std::string TimingReport(bool withCallSite) {
  std::string out;
  Report(withCallSite, [&out](const char* line) {
    out += line;
    return true;
  });
  return out;
}

}  // namespace testing
}  // namespace QFX
