#include "serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "settings.h"
#include "timers.h"
#include "utils.h"

namespace tarsel {

int serialPortHandler = -1;
int bdrate = 0;

namespace {

termios g_savedSettings{};

int systemOpen(const char* path, int flags) { return ::open(path, flags); }
const PortCalls kSystemCalls{systemOpen, ::tcsetattr, ::write, ::read};
PortCalls g_calls = kSystemCalls;

// Writes all `size` bytes: an interrupted write is repeated and a short one continued;
// while the line takes nothing, it is waited on for up to SEND_STALL_MS. False when
// the bytes could not all go out.
bool sendAll(int fd, const uint8_t* bytes, size_t size) {
  size_t sent = 0;
  int64_t lastProgressMs = clockMs();
  while (sent < size) {
    const ssize_t n = g_calls.write(fd, bytes + sent, size - sent);
    const int err = n < 0 ? errno : 0;
    if (n > 0) {
      sent += static_cast<size_t>(n);
      lastProgressMs = clockMs();
      continue;
    }
    if (err != 0 && err != EINTR && err != EAGAIN && err != EWOULDBLOCK) return false;
    const int64_t leftMs = lastProgressMs + SEND_STALL_MS - clockMs();
    if (leftMs <= 0) return false;
    if (err == EINTR) continue;
    const short ready = waitForEvents(fd, POLLOUT, leftMs * 1000);
    if ((ready & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (ready & POLLOUT) == 0) return false;
  }
  return true;
}

ssize_t readRetrying(int fd, uint8_t* buf, size_t size) {
  ssize_t n;
  do {
    n = g_calls.read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Opening and setting up the line can meet a tick too; such a call is simply made again.
template <typename Call>
int retryInterrupted(Call call) {
  int r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r;
}

speed_t speedFor(int baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B9600;
  }
}

void portError(const char* text) { std::fprintf(stderr, "%s%s\n", text, std::strerror(errno)); }

// A Linux pty has no modem lines: TIOCMGET and TIOCMSET answer ENOTTY there. That is
// "no modem lines", not a failure; a real UART answers them.
bool noModemLines() { return errno == ENOTTY; }

void unlockAndClose(int fd) {
  flock(fd, LOCK_UN);
  close(fd);
}

}  // namespace

int openReaderPort(const std::string& path, int baud) {
  if (serialPortHandler >= 0) closeReaderPort();
  bdrate = baud;
  const int fd = retryInterrupted([&] { return g_calls.open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) {
    portError("unable to open com port ");
    return 1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) std::fprintf(stderr, "error: Lock failed: %s\n", std::strerror(errno));
    portError("Another process has locked the com port.");
    close(fd);
    return 1;
  }
  if (tcgetattr(fd, &g_savedSettings) != 0) {
    portError("unable to read port settings ");
    unlockAndClose(fd);
    return 1;
  }
  termios tio{};
  tio.c_cflag = CS8 | CREAD | CLOCAL;
  tio.c_iflag = IGNPAR;
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, speedFor(baud));
  cfsetospeed(&tio, speedFor(baud));
  // Draining pending output first, this call can be interrupted before it applies anything.
  if (retryInterrupted([&] { return g_calls.tcsetattr(fd, TCSAFLUSH, &tio); }) != 0) {
    portError("unable to adjust port settings ");
    tcsetattr(fd, TCSANOW, &g_savedSettings);
    unlockAndClose(fd);
    return 1;
  }
  int status = 0;
  if (ioctl(fd, TIOCMGET, &status) != 0) {
    if (!noModemLines()) {
      portError("unable to get port status");
      tcsetattr(fd, TCSANOW, &g_savedSettings);
      unlockAndClose(fd);
      return 1;
    }
  } else if (ioctl(fd, TIOCMSET, &status) != 0 && !noModemLines()) {
    portError("unable to set port status");
    tcsetattr(fd, TCSANOW, &g_savedSettings);
    unlockAndClose(fd);
    return 1;
  }
  serialPortHandler = fd;
  return 0;
}

void closeReaderPort() {
  const int fd = serialPortHandler;
  if (fd < 0) return;
  int status = 0;
  if (ioctl(fd, TIOCMGET, &status) != 0) {
    if (!noModemLines()) portError("unable to get port status");
  } else {
    status &= ~(TIOCM_DTR | TIOCM_RTS);
    if (ioctl(fd, TIOCMSET, &status) != 0 && !noModemLines()) portError("unable to set port status");
  }
  tcsetattr(fd, TCSANOW, &g_savedSettings);
  if (flock(fd, LOCK_UN) != 0) std::fprintf(stderr, "error: Unlock failed: %s\n", std::strerror(errno));
  close(fd);
  serialPortHandler = -1;
}

int RS232_SendBuf(const uint8_t* bytes, size_t size) {
  if (!sendAll(serialPortHandler, bytes, size)) return -1;
  while (tcdrain(serialPortHandler) != 0 && errno == EINTR) {
  }
  return static_cast<int>(size);
}

int RS232_SendByte(int port, uint8_t byte) { return sendAll(port, &byte, 1) ? 1 : -1; }

size_t sendMessageTarsel(const std::string& frameText, uint8_t* reply, size_t capacity, int timeoutPolls) {
  size_t n = frameText.size() / 2;
  if (n > 4096) n = 4096;
  std::vector<uint8_t> bytes(n);
  HexStringToByteArray(bytes.data(), frameText.c_str(), 2 * n);
  // Bytes left on the line by an earlier reply that came late or too long would be
  // taken for the start of this one.
  if (serialPortHandler >= 0) tcflush(serialPortHandler, TCIFLUSH);
  std::memset(reply, 0, capacity);
  // A frame that did not go out has no reply to wait for.
  if (RS232_SendBuf(bytes.data(), bytes.size()) != static_cast<int>(bytes.size())) return 0;
  return receiveReply(timeoutPolls, reply, capacity);
}

size_t receiveReply(int timeoutPolls, uint8_t* buf, size_t capacity) {
  size_t received = 0;
  size_t expected = 0;  // 0: not known yet
  int64_t lastByteMs = 0;
  for (int i = 0; i < timeoutPolls; ++i) {
    bool progress = false;
    const short ready = waitForEvents(serialPortHandler, POLLIN, 1000);
    if (ready & POLLIN) {
      size_t want;
      if (expected == 0) want = received < 2 ? 2 - received : 0;
      else want = expected - received;
      if (received + want > capacity) want = capacity - received;
      if (want > 0) {
        const ssize_t n = readRetrying(serialPortHandler, buf + received, want);
        if (n > 0) {
          received += static_cast<size_t>(n);
          progress = true;
        }
      }
      if (expected == 0 && received >= 2) expected = ((static_cast<size_t>(buf[0]) << 8) | buf[1]) + 4;
    } else if (ready & (POLLHUP | POLLERR | POLLNVAL)) {
      // A hung-up line reports ready at once; wait out the poll as a silent one would.
      usDelay(1000);
    }
    if (expected != 0 && (received >= expected || received >= capacity)) break;
    if (progress) lastByteMs = clockMs();
    else if (received > 0 && clockMs() - lastByteMs >= REPLY_SILENCE_MS) break;
  }
  return received;
}

void setPortCallsForTest(const PortCalls& calls) {
  g_calls.open = calls.open != nullptr ? calls.open : kSystemCalls.open;
  g_calls.tcsetattr = calls.tcsetattr != nullptr ? calls.tcsetattr : kSystemCalls.tcsetattr;
  g_calls.write = calls.write != nullptr ? calls.write : kSystemCalls.write;
  g_calls.read = calls.read != nullptr ? calls.read : kSystemCalls.read;
}

std::string chooseReaderDevice() {
  const std::string symbol = settings::rgmiiSymbolPath();
  const int fd = open(symbol.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return settings::readerUartRgmii();
  }
  return settings::readerUart();
}

}  // namespace tarsel
