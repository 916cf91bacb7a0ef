// Log calls of the service. Per-call texts go to standard output only when their flag is
// set; debug and buffer logging are compiled out. The lasting record is the syslog
// notices, which the TARSEL_NOTICES_TO_STDERR setting also copies to standard error
// (there may be no syslog daemon to read them).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarsel {

enum LogLevel { LOG_LEVEL_ERROR = 0, LOG_LEVEL_WARNING = 1, LOG_LEVEL_STATUS = 2, LOG_LEVEL_INFO = 3, LOG_LEVEL_DEBUG = 5 };
constexpr int RETURN_SUCCESSFUL = 1;
constexpr int RETURN_UNSUCCESSFUL = 0;
constexpr size_t MAX_LOG_BUF_SIZE = 4096;

void PostLogError(bool sendToStdout, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void PostLogWarning(bool sendToStdout, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void PostLogInfo(bool sendToStdout, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void PostLogStatus(bool sendToStdout, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void PostLogDebug(bool sendToStdout, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void PostLogBuffer(bool sendToStdout, const char* title, const uint8_t* bytes, size_t length);
void PostLogBufferDebug(bool sendToStdout, const char* title, const uint8_t* bytes, size_t length);
void PrintBufferDebug(const char* title, const uint8_t* bytes, size_t length);
void initLogFile();
void postLog();
int read_from_file_and_close();

// A syslog notice (LOG_NOTICE, the process's default identity).
void postNotice(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// One line on standard error starting "FATAL: ", for set-up failures the service rides out.
void postFatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tarsel
