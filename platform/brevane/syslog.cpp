#include "platform/brevane/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>


namespace platform {
namespace syslogLayer {
namespace {
std::mutex gMu;
Capture gCapture;
bool gMirror = false;
// Signal path: a datagram socket connected to the syslog socket, opened beforehand.
int gLogSocket = -1;
char gIdent[64] = "brevane";

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Appends src to dst (capacity cap) without any library call that may lock.
size_t append(char* dst, size_t len, size_t cap, const char* src) {
  while (*src && len + 1 < cap) dst[len++] = *src++;
  dst[len] = 0;
  return len;
}
}  // namespace

void open(const char* ident) {
  std::lock_guard<std::mutex> lock(gMu);
  std::snprintf(gIdent, sizeof gIdent, "%s", ident);
  openlog(gIdent, LOG_PID, LOG_DAEMON);
  if (gLogSocket < 0) {
    int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
      struct sockaddr_un addr {};
      addr.sun_family = AF_UNIX;
      // The same socket syslog(3) writes to.
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", "/dev/log");
      if (::connect(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(s);
        s = -1;
      }
    }
    gLogSocket = s;
  }
}

void log(int priority, const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lock(gMu);
  if (gCapture) {
    gCapture(priority, text);
    return;
  }
  if (gMirror) {
    std::fprintf(stderr, "<%d> %s\n", priority, text);
    std::fflush(stderr);
  }
  syslog(priority, "%s", text);
}

void logFromSignal(int priority, const char* text) {
  // No lock here: the capture function is set before the tick starts and only
  // tests use it, calling the tick directly rather than from a signal.
  if (gCapture) {
    gCapture(priority, text);
    return;
  }
  if (gMirror) {
    char line[256] = "<";
    char num[4] = {static_cast<char>('0' + (priority % 10)), 0};
    size_t len = append(line, 1, sizeof line, num);
    len = append(line, len, sizeof line, "> ");
    len = append(line, len, sizeof line, text);
    len = append(line, len, sizeof line, "\n");
    writeAll(2, line, len);
  }
  if (gLogSocket >= 0) {
    char msg[256] = "<";
    int pri = LOG_DAEMON | priority;
    char num[4] = {static_cast<char>('0' + pri / 10 % 10), static_cast<char>('0' + pri % 10), 0};
    size_t len = append(msg, 1, sizeof msg, num);
    len = append(msg, len, sizeof msg, ">");
    len = append(msg, len, sizeof msg, gIdent);
    len = append(msg, len, sizeof msg, ": ");
    len = append(msg, len, sizeof msg, text);
    ::send(gLogSocket, msg, len, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
}

void setCapture(Capture capture) {
  std::lock_guard<std::mutex> lock(gMu);
  gCapture = std::move(capture);
}

void setMirrorToStderr(bool on) {
  std::lock_guard<std::mutex> lock(gMu);
  gMirror = on;
}

}  // namespace syslogLayer
}  // namespace platform
