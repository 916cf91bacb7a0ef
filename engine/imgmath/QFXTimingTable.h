// The stage-timing log's fixed table: one record per call site of LogTime, keyed by the
// identity of the file-name pointer and the line. The texts are the call sites' string
// literals and are never copied. The table is zero-initialised at load (every sample count
// 0), before any code of the library runs; LogTime and the reports that fill and read it
// live with the timing log.
#pragma once

#include <cstdint>

struct LogEntry {
  const char* srcFile;    // with srcLine the key of the entry
  int32_t srcLine;
  const char* groupText;  // pipeline or module, e.g. "B9", "eSpoof"
  const char* stageText;  // stage, e.g. "PostProcess"
  const char* labelText;  // "Total" marks an entry that times a whole pipeline
  float sumSqDev;         // running sum of squared deviations, microseconds^2
  float meanUs;           // running mean, microseconds
  uint32_t samples;       // number of recorded times
};

constexpr unsigned kLogEntryCount = 40;
extern LogEntry LogEntries[kLogEntryCount];
