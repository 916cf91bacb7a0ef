#include "sbus.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "debug.h"
#include "platform/fixed_paths.h"

const std::string SBus::Uart = "/dev/ttyS3";
int SBus::_fd = -1;
bool SBus::sync = false;
std::string SBus::inBuf;
int SBus::rxCount = 0;
Timer SBus::rxTimeout(SBus::INTER_PACKET_TIMEOUT);
TQueueConcurrent<SbusSlaveToMasterPacket> SBus::rxBuf;
uint8_t SBus::counter = 1;
std::mutex SBus::busMutex;
std::mutex SBus::rxMutex;

namespace {

// Longest single wait while an exchange waits for its reply: between waits the exchange runs
// the receiver itself, so replies arrive even before the event loop runs (start-up commands).
constexpr uint32_t kPumpMs = 2;

void writeAll(int fd, const std::string& text, const Timer& limit) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR) && !limit.isExpired()) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, static_cast<int>(std::min<uint32_t>(limit.remainingMs(), 10)));
      continue;
    }
    return;  // shows as a time-out
  }
}

}  // namespace

void SBus::init() {
  {
    std::lock_guard<std::mutex> lock(rxMutex);
    sync = false;
  }
  if (_fd >= 0) close(_fd);
  _fd = -1;
  const std::string path = platform::fixedPath(Uart);
  int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("Could not open UART");
  termios tio{};
  tio.c_cflag = CS8 | CREAD | CLOCAL;
  cfsetispeed(&tio, B115200);
  cfsetospeed(&tio, B115200);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  tcflush(fd, TCIOFLUSH);
  tcsetattr(fd, TCSANOW, &tio);
  _fd = fd;
}

int SBus::fd() { return _fd; }

uint8_t SBus::nextIdentifier(uint8_t current) {
  uint8_t next = static_cast<uint8_t>(current + 1);
  return next == 0 ? 1 : next;
}

int SBus::sendMessage(SbusMasterToSlavePacket& message, uint32_t timeout, uint8_t retries) {
  SbusSlaveToMasterPacket discarded;
  return sendMessage(message, timeout, retries, discarded);
}

int SBus::sendMessage(SbusMasterToSlavePacket& message, uint32_t timeout, uint8_t retries,
                      SbusSlaveToMasterPacket& response) {
  std::lock_guard<std::mutex> bus(busMutex);
  if (_fd < 0) return SMT_TIMEOUT;
  Timer attempt(timeout);
  for (int left = retries; left >= 0; --left) {
    {
      // Every attempt starts with an empty reassembly buffer and an empty reply queue.
      std::lock_guard<std::mutex> rx(rxMutex);
      sync = false;
      rxTimeout.stop();
      rxBuf.clear();
    }
    message.messageIdentifier = counter;
    counter = nextIdentifier(counter);

    std::string frame;
    message.pack(frame);
    debug::print("SBUS TX: %s\n", frame.c_str());
    attempt.start();
    writeAll(_fd, frame, attempt);
    tcdrain(_fd);
    attempt.start();

    for (;;) {
      // The line is read before the limit is looked at: a reply that came while this thread
      // waited for the processor (a loaded machine) is taken, not sent for again.
      const bool expired = attempt.isExpired();
      rxIRQ();
      SbusSlaveToMasterPacket reply;
      if (!getReply(reply, expired ? 0 : std::min(attempt.remainingMs(), kPumpMs))) {
        if (expired) break;
        continue;
      }
      if (reply.messageIdentifier != message.messageIdentifier) continue;  // a late reply to an earlier attempt
      if (reply.status & SbusSlaveToMasterPacket::ERROR_STATUS_BITS) return SMT_TIMEOUT;
      response = reply;
      return SMT_OK;
    }
  }
  return SMT_TIMEOUT;
}

bool SBus::getReply(SbusSlaveToMasterPacket& response, uint32_t timeoutMs) {
  bool empty = true;
  response = rxBuf.pop_front_timeout(empty, std::chrono::milliseconds(timeoutMs));
  return !empty;
}

void SBus::rxIRQ() {
  std::unique_lock<std::mutex> lock(rxMutex, std::try_to_lock);
  if (!lock.owns_lock()) return;  // another run is reading
  receiveLocked();
}

void SBus::receiveLocked() {
  if (rxTimeout.isExpired()) {
    inBuf.clear();
    sync = false;
  }
  rxTimeout.start();
  if (_fd < 0) return;
  char buf[300];
  ssize_t n = ::read(_fd, buf, sizeof(buf));
  rxCount = static_cast<int>(n);
  if (n <= 0) return;

  debug::print("\nSBUS RX: ");
  for (ssize_t i = 0; i < n; ++i) debug::print("%c", buf[i]);
  debug::print("\n");

  for (ssize_t i = 0; i < n; ++i) {
    const char c = buf[i];
    if (!sync) {
      if (c == SbusSlaveToMasterPacket::HEADER) sync = true;
      continue;
    }
    if (c == SbusSlaveToMasterPacket::FOOTER) {
      SbusSlaveToMasterPacket reply;
      if (reply.unpack(inBuf)) rxBuf.emplace_back(std::move(reply));
      inBuf.clear();
      sync = false;
      continue;
    }
    if (inBuf.size() >= MAX_REPLY_CHARS) {  // no reply is this long: drop it and hunt for the next
      debug::print("SBUS RX: reply too long, dropped\n");
      inBuf.clear();
      sync = false;
      continue;
    }
    inBuf.push_back(c);
  }
}
