#include "osdp_uart.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "config.h"
#include "lpc.h"
#include "platform/fixed_paths.h"
#include "time_source.h"

const std::string OsdpUart::UART_PORT = "/dev/ttyS2";
std::mutex OsdpUart::mutex;
TQueueConcurrent<std::vector<uint8_t>> OsdpUart::msgBuffer;
int OsdpUart::_fd = -1;
int OsdpUart::_message_rx_fd = -1;
int OsdpUart::_frame_timer_fd = -1;
std::atomic<uint32_t> OsdpUart::_baud{0};
PdFrameCutter OsdpUart::buffer(OsdpUart::MAX_FRAME_LENGTH);
OsdpUart::ControlPanelReceiver OsdpUart::cpReceiver;
std::mutex OsdpUart::pd_mutex;
Timer OsdpUart::rxTimeout(OsdpUart::PD_MODE_PACKET_TIMEOUT);

namespace {

speed_t speedFor(uint32_t rate) {
  switch (rate) {
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    default:
      return B115200;
  }
}

}  // namespace

std::string OsdpUart::portPath() { return platform::fixedPath(UART_PORT); }

void OsdpUart::setControlPanelReceiver(ControlPanelReceiver receiver) {
  std::lock_guard<std::mutex> lock(pd_mutex);
  cpReceiver = std::move(receiver);
}

void OsdpUart::Open(int32_t speed) {
  const std::string path = portPath();
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("Unable to open UART FD");
  // Another service on this line (the card reader on some board variants) would garble both.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    throw std::runtime_error("Unable to open UART FD");
  }
  Close();
  _fd = fd;
  if (_message_rx_fd >= 0) close(_message_rx_fd);
  _message_rx_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (_message_rx_fd < 0) throw std::runtime_error("Error creating RX efd");
  if (_frame_timer_fd >= 0) close(_frame_timer_fd);
  _frame_timer_fd = TimeSource::createTimer();
  if (_frame_timer_fd < 0) throw std::runtime_error("Error creating RX timer");
  rxTimeout.start();
  setBaud(static_cast<uint32_t>(speed));
}

void OsdpUart::Close() {
  if (_fd >= 0) close(_fd);
  _fd = -1;
  _baud = 0;  // a port opened again is programmed afresh
}

void OsdpUart::setBaud() { setBaud(Config::getInstance().osdpConfig.baudRate); }

void OsdpUart::setBaud(uint32_t rate) {
  if (rate == 0 || rate == _baud) return;
  _baud = rate;

  termios tio{};
  tio.c_cflag = CS8 | CREAD | CLOCAL;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, speedFor(rate));
  cfsetospeed(&tio, speedFor(rate));
  tcflush(_fd, TCIOFLUSH);
  tcsetattr(_fd, TCSANOW, &tio);
  uint8_t scratch[READ_BLOCK];
  while (::read(_fd, scratch, sizeof(scratch)) > 0) {
  }
  {
    std::lock_guard<std::mutex> lock(pd_mutex);
    buffer.clear();
    buffer.setGapLimit(frame_gap::forRate(rate));
    armFrameTimerLocked(std::nullopt);
    resetReceiverLocked();
  }
  LPC::set485BaudRate(static_cast<int>(rate));
}

void OsdpUart::resetReceiverLocked() {
  if (cpReceiver.resetRx) cpReceiver.resetRx();
}

void OsdpUart::armFrameTimerLocked(std::optional<Clock::time_point> deadline) {
  TimeSource::armTimer(_frame_timer_fd, deadline);
}

std::vector<std::vector<uint8_t>> OsdpUart::cutFrames(std::deque<uint8_t>& buf) {
  // One instant for every byte: only the length rules apply.
  PdFrameCutter cutter(MAX_FRAME_LENGTH, [] { return Timer::Clock::time_point{}; });
  const std::vector<uint8_t> bytes(buf.begin(), buf.end());
  cutter.append(bytes.data(), bytes.size());
  auto frames = cutter.cut();
  buf.clear();
  for (const auto& b : cutter.takeAll()) buf.push_back(b.value);
  return frames;
}

void OsdpUart::IRQ() {
  std::unique_lock<std::mutex> lock(pd_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;  // another run is receiving
  rxTimeout.start();

  // Burst: read until the line has been quiet for PD_MODE_PACKET_TIMEOUT.
  ssize_t n = 0;
  int readErrno = 0;
  for (;;) {
    uint8_t chunk[READ_BLOCK];
    n = ::read(_fd, chunk, sizeof(chunk));
    if (n > 0) {
      rxTimeout.start();
      buffer.append(chunk, static_cast<size_t>(n));
      continue;
    }
    readErrno = errno;
    if (n < 0 && readErrno != EAGAIN && readErrno != EINTR) break;
    if (rxTimeout.isExpired()) break;
    pollfd p{_fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(rxTimeout.remainingMs()));
  }

  if (buffer.size() != 0 && n < 0 && readErrno != EAGAIN && readErrno != EINTR) {
    std::fprintf(stderr, "error: UART read failed: %s\n", std::strerror(readErrno));
    return;  // the bytes stay for the next run
  }

  std::optional<Clock::time_point> due;
  switch (Config::getInstance().systemMode.load()) {
    case CONTR: {
      const Gap gap = gapLimit();
      for (const auto& b : buffer.takeAll()) {
        if (cpReceiver.rxByte) cpReceiver.rxByte(b.value, b.at, gap);
      }
      if (cpReceiver.quiet) due = cpReceiver.quiet(TimeSource::now(), gap);
      break;
    }
    case READER:
      for (auto& frame : buffer.cut()) {
        msgBuffer.emplace_back(std::move(frame));
        const uint64_t one = 1;
        if (::write(_message_rx_fd, &one, sizeof(one)) < 0) {
          // the counter is saturated: the handler is already due
        }
      }
      due = buffer.deadline();
      break;
    default:
      buffer.clear();  // neither role: nobody takes these bytes
      break;
  }
  armFrameTimerLocked(due);
}

void OsdpUart::frameTimerIRQ() {
  uint64_t expirations = 0;
  if (::read(_frame_timer_fd, &expirations, sizeof(expirations)) < 0) {
    // not due (yet): the receive routine re-arms it anyway
  }
  IRQ();
}

void OsdpUart::writeUart(const std::vector<uint8_t>& bytes) {
  // The half-received frame is dropped before the bytes go out, never after: a reply that comes
  // back while this thread waits for the receive lock (the receive routine holds it for a whole
  // burst) is already in the receiver and must stay there.
  {
    std::lock_guard<std::mutex> lock(pd_mutex);
    resetReceiverLocked();
  }
  if (!bytes.empty() && ::write(_fd, bytes.data(), bytes.size()) < 0) {
    // a frame that did not go out shows as no reply
  }
  tcdrain(_fd);
}

void OsdpUart::writeUart(const uint8_t* bytes, uint16_t length) {
  writeUart(std::vector<uint8_t>(bytes, bytes + length));
}

bool OsdpUart::takeFrame(std::vector<uint8_t>& frame, std::chrono::microseconds rel_time) {
  bool empty = true;
  frame = msgBuffer.pop_front_timeout(empty, rel_time);
  return !empty;
}

void OsdpUart::clearRxSignal() {
  uint64_t count = 0;
  if (::read(_message_rx_fd, &count, sizeof(count)) < 0) {
    // nothing signalled
  }
}
