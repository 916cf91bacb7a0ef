// Starts the engine for one sensor line as the end-to-end tests and capture benchmarks run
// it: the in-process command pipe, service "svc", one instance on USB unit 0.
#pragma once

#include <string>
#include <vector>

#include "engine/core/QuintorCore.h"

// QuintorCore_start's result, 0 when the engine runs.
inline int StartLineOnPipe(const char* line, const char* logLevel = "1") {
  std::vector<std::string> args = {"quintorcore", "-D", line, "-C", "pipe", "-S", "svc",
                                   "-I", "1", "-U", "0", "-L", logLevel};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return QuintorCore_start(static_cast<int>(args.size()), argv.data());
}
