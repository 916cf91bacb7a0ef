// Trace output: written to standard output only in verbose mode (-v).
#pragma once

namespace debug {

void print(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace debug
