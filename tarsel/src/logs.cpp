/*
 * Sends formatted log text to standard output, syslog or standard error. The four PostLog calls
 * for error, warning, info and status behave alike, each printing only when its flag is set, and
 * the level in the name adds nothing to the text. Notices go to syslog whatever the settings,
 * while the debug and buffer calls do nothing.
 */
#include "logs.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

#include "settings.h"

namespace tarsel {
namespace {

void toStdout(bool flag, const char* fmt, va_list ap) {
  if (!flag) return;
  std::vfprintf(stdout, fmt, ap);
  std::fflush(stdout);
}

}  // namespace

// va_start must run in the variadic function itself, so this is a macro rather than a shared
// helper; toStdout receives the list already started.
#define TARSEL_LOG_TO_STDOUT(flag, fmt) \
  do {                                  \
    va_list ap;                         \
    va_start(ap, fmt);                  \
    toStdout(flag, fmt, ap);            \
    va_end(ap);                         \
  } while (0)

void PostLogError(bool sendToStdout, const char* fmt, ...) { TARSEL_LOG_TO_STDOUT(sendToStdout, fmt); }
void PostLogWarning(bool sendToStdout, const char* fmt, ...) { TARSEL_LOG_TO_STDOUT(sendToStdout, fmt); }
void PostLogInfo(bool sendToStdout, const char* fmt, ...) { TARSEL_LOG_TO_STDOUT(sendToStdout, fmt); }
void PostLogStatus(bool sendToStdout, const char* fmt, ...) { TARSEL_LOG_TO_STDOUT(sendToStdout, fmt); }
// These bodies are empty, but arguments at a call are still evaluated.
void PostLogDebug(bool, const char*, ...) {}
void PostLogBuffer(bool, const char*, const uint8_t*, size_t) {}
void PostLogBufferDebug(bool, const char*, const uint8_t*, size_t) {}
void PrintBufferDebug(const char*, const uint8_t*, size_t) {}
void initLogFile() {}
void postLog() {}
int read_from_file_and_close() { return 0; }

void postNotice(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsyslog(LOG_NOTICE, fmt, ap);
  va_end(ap);
  if (settings::noticesToStderr()) {
    // vsyslog has used up the argument list, so it must be started again before the second print.
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fflush(stderr);
  }
}

void postFatal(const char* fmt, ...) {
  std::fputs("FATAL: ", stderr);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace tarsel
