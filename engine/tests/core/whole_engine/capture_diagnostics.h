// The timings of the last capture as the host reads them (GET_SYSTEM_STATE over the command
// stream) beside the lines the engine logged for them in its text log: each field a line
// writes must be non-zero and be the number of its log line.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/runtime/QNStream.h"
#include "testsupport/engine/engine_start.h"
#include "testsupport/wait.h"

namespace capturediag {

// A timing field of the diagnostics record: its offset, width (2: signed 16-bit, 4: unsigned
// 32-bit) and the log line that reports it, with the number where %d stands.
struct Field {
  const char* name;
  uint32_t offset;
  int width;
  const char* logLine;
};

constexpr Field kAcquisition{"Acquisition_Time_MS", 62, 2, "Acq Complete %d ms"};
constexpr Field kProcessing{"Processing_Time_MS", 28, 4, "Processing Complete %d ms"};
constexpr Field kScaleCorrect{"Scale_Correct_Time_MS", 64, 2, "ScaleAndCorrectImages took %d ms"};
constexpr Field kPreProcess{"PreProcess_Time_MS", 66, 2, "PreProcess took %d ms"};
constexpr Field kExtract{"Extract_Template_Time_MS", 68, 2, "Extract Template took %d ms"};

// The 88-byte record GET_SYSTEM_STATE answers with, empty without a whole answer.
inline std::vector<unsigned char> SystemState(IStreamDvc* client) {
  const std::vector<unsigned char> reply =
      TransactOnPipe(client, {0x0D, 0x56, 0x91, 0, 0, 0, 0x49, 0x98, 0, 0, 0, 0, 0, 0}, 10000);
  if (reply.size() < 12 + 88) return {};
  return std::vector<unsigned char>(reply.begin() + 12, reply.begin() + 12 + 88);
}

inline int64_t Value(const std::vector<unsigned char>& record, const Field& f) {
  const unsigned char* p = record.data() + f.offset;
  if (f.width == 2) return static_cast<int16_t>(p[0] | p[1] << 8);
  return static_cast<int64_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// The engine's text log as this process has it open: the first start of the process opens it
// in the log folder of that time (which a test may since have removed), later starts append.
inline std::string OpenLogPath() {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return {};
  std::string found;
  while (dirent* e = readdir(fds)) {
    const std::string fd = std::string("/proc/self/fd/") + e->d_name;
    char target[4096];
    const ssize_t n = readlink(fd.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::string(target).find("/QNLog.txt") != std::string::npos) found = fd;
  }
  closedir(fds);
  return found;
}

// The number of the last line of the log that reads as `line`, or -1.
inline int64_t LastLogged(const char* line) {
  std::ifstream in(OpenLogPath());
  const std::string format = std::string("%*[^\t]\t") + line + "%n";
  int64_t last = -1;
  for (std::string text; std::getline(in, text);) {
    int value = 0, end = 0;
    if (std::sscanf(text.c_str(), format.c_str(), &value, &end) == 1 && end == static_cast<int>(text.size()))
      last = value;
  }
  return last;
}

// Reads the record from the engine and checks every field against the log, waiting for the
// log's writer to have written the last of them.
inline void ExpectLoggedAndNonZero(IStreamDvc* client, const std::vector<Field>& fields) {
  const std::vector<unsigned char> record = SystemState(client);
  ASSERT_EQ(record.size(), 88u) << "no answer to GET_SYSTEM_STATE";
  ASSERT_FALSE(OpenLogPath().empty()) << "the engine has no text log open";
  for (const Field& f : fields) {
    const int64_t value = Value(record, f);
    EXPECT_GT(value, 0) << f.name;
    int64_t logged = -1;
    testsupport::waitUntil([&] { return (logged = LastLogged(f.logLine)) == value; }, 10000);
    EXPECT_EQ(logged, value) << f.name << " against \"" << f.logLine << "\"";
  }
}

}  // namespace capturediag
