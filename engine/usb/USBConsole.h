// Where the USB classes write their messages: the process's error stream and standard output,
// or, while a test captures them, two buffers instead.
#pragma once

#include <string>

namespace usbconsole {

void Err(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Out(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Test-only: while on, the messages go into the buffers below and not to the streams.
void CaptureForTest(bool on);
// The captured text so far, emptied.
std::string TakeErrForTest();
std::string TakeOutForTest();

}  // namespace usbconsole
