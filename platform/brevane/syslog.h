// brevane's syslog lines go through this layer so tests can capture them.
//
// By default lines go to syslog. A capture function (tests) receives every
// line instead, and the stderr mirror (scripts/run) writes them to standard
// error as "<priority> text".
#pragma once

#include <functional>
#include <string>

namespace platform {
namespace syslogLayer {

using Capture = std::function<void(int priority, const std::string& text)>;

// Opens syslog under `ident` and prepares the signal-safe path.
void open(const char* ident);
// Sends one line (printf format), at syslog priority.
void log(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Sends one fixed text from a signal handler: no allocation, no locks.
void logFromSignal(int priority, const char* text);

void setCapture(Capture capture);  // empty function: back to syslog
void setMirrorToStderr(bool on);

}  // namespace syslogLayer
}  // namespace platform
