// What every fuzz target shares.
#pragma once

#include <cstdio>

namespace fuzzsupport {

// The libraries' own diagnostics (printf and fputs to the standard streams) would flood the
// run; libFuzzer and the sanitizers keep writing to descriptor 2 directly.
inline void QuietLibraryOutput() {
  static FILE* sink = std::fopen("/dev/null", "w");
  if (sink == nullptr) return;
  stdout = sink;
  stderr = sink;
}

}  // namespace fuzzsupport
