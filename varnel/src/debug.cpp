/*
 * Traces go to standard output, flushed per call, provided the shared verbose flag is on.
 */
#include "debug.h"

#include <cstdarg>
#include <cstdio>

#include "config.h"

namespace debug {

void print(const char* format, ...) {
  if (!Config::getInstance().verbose) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

}  // namespace debug
