/*
 * Formats messages and sends them to the process's streams or, while a test captures, to two
 * strings. One lock guards the flag and both strings, so threads can log while a test switches or
 * takes text.
 */
#include "engine/usb/USBConsole.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace usbconsole {

namespace {

std::mutex g_Lock;
bool g_Capturing = false;
std::string g_Err;
std::string g_Out;

// Text beyond 511 characters is cut. vsnprintf returns the full length, so 600 must be clamped to
// 511 before appending.
void Write(FILE* stream, std::string& captured, const char* format, va_list args) {
  char text[512];
  const int n = std::vsnprintf(text, sizeof text, format, args);
  if (n < 0) return;
  std::lock_guard<std::mutex> lk(g_Lock);
  if (g_Capturing) {
    captured.append(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
    return;
  }
  std::fputs(text, stream);
  std::fflush(stream);
}

}  // namespace

void Err(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(stderr, g_Err, format, args);
  va_end(args);
}

void Out(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(stdout, g_Out, format, args);
  va_end(args);
}

// Switching either way discards text not yet taken.
void CaptureForTest(bool on) {
  std::lock_guard<std::mutex> lk(g_Lock);
  g_Capturing = on;
  g_Err.clear();
  g_Out.clear();
}

std::string TakeErrForTest() {
  std::lock_guard<std::mutex> lk(g_Lock);
  std::string s;
  s.swap(g_Err);
  return s;
}

std::string TakeOutForTest() {
  std::lock_guard<std::mutex> lk(g_Lock);
  std::string s;
  s.swap(g_Out);
  return s;
}

}  // namespace usbconsole
