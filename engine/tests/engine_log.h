// The engine's text log in a test program. The process-wide logger opens its file once, in the
// log folder of its first start, so every test of the program logs to one folder and reads
// what it wrote from the log's size before it.
#pragma once

#include <fstream>
#include <ios>
#include <string>

#include "testsupport/temp_dir.h"

namespace enginetest {

inline const testsupport::TempDir& EngineLogDir() {
  static const testsupport::TempDir dir;
  return dir;
}

inline std::string EngineLogPath() { return EngineLogDir().file("QNLog.txt"); }

// Whether an earlier start in this process set the text log up; its writer thread has run
// since, and the binary log holds that start's records.
inline bool EngineLogStarted() { return std::ifstream(EngineLogPath()).good(); }

// The log file's size now: where the lines written from here on begin.
inline std::streamoff EngineLogSize() {
  std::ifstream in(EngineLogPath(), std::ios::binary | std::ios::ate);
  return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

}  // namespace enginetest
