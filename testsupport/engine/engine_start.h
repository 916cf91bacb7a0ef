// The engine for one sensor line as the end-to-end tests and capture benchmarks run it: the
// in-process command pipe, service "svc", one instance on USB unit 0; and one exchange on
// its command stream.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/QuintorCore.h"
#include "engine/runtime/QNStream.h"

// QuintorCore_start's result, 0 when the engine runs.
inline int StartLineOnPipe(const char* line, const char* logLevel = "1") {
  std::vector<std::string> args = {"quintorcore", "-D", line, "-C", "pipe", "-S", "svc",
                                   "-I", "1", "-U", "0", "-L", logLevel};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return QuintorCore_start(static_cast<int>(args.size()), argv.data());
}

// The answer to one command, or empty without a client, when the stream failed or when the
// answer did not come within timeoutMs.
inline std::vector<unsigned char> TransactOnPipe(IStreamDvc* client, const std::vector<unsigned char>& challenge,
                                                 uint32_t timeoutMs) {
  if (client == nullptr ||
      client->WriteStream(challenge.data(), static_cast<uint32_t>(challenge.size()), 0) != kStreamOk)
    return {};
  // One block per calling thread, kept: the capture benchmarks ask every millisecond, and a
  // new zeroed mebibyte each time took a share of the engine's core.
  thread_local std::vector<unsigned char> buffer(kStreamMaxBlock);
  uint32_t length = 0;
  if (client->ReadStream(buffer.data(), &length, timeoutMs) != kStreamOk) return {};
  return std::vector<unsigned char>(buffer.begin(), buffer.begin() + std::min<size_t>(length, buffer.size()));
}
