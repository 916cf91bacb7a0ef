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

const std::string OsdpUart::UART_PORT = "/dev/ttyS2";
std::mutex OsdpUart::mutex;
TQueueConcurrent<std::vector<uint8_t>> OsdpUart::msgBuffer;
int OsdpUart::_fd = -1;
int OsdpUart::_message_rx_fd = -1;
std::atomic<uint32_t> OsdpUart::_baud{0};
std::deque<uint8_t> OsdpUart::buffer;
OsdpUart::ControlPanelReceiver OsdpUart::cpReceiver;
std::mutex OsdpUart::pd_mutex;
Timer OsdpUart::rxTimeout(OsdpUart::PD_MODE_PACKET_TIMEOUT);

namespace {

constexpr uint8_t SOM = 0x53;
constexpr size_t MIN_FRAME_BYTES = 6;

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
    resetReceiverLocked();
  }
  LPC::set485BaudRate(static_cast<int>(rate));
}

void OsdpUart::resetReceiverLocked() {
  if (cpReceiver.resetRx) cpReceiver.resetRx();
}

std::vector<std::vector<uint8_t>> OsdpUart::cutFrames(std::deque<uint8_t>& buf) {
  std::vector<std::vector<uint8_t>> frames;
  for (;;) {
    while (!buf.empty() && buf.front() != SOM) buf.pop_front();
    if (buf.size() < MIN_FRAME_BYTES) return frames;
    const size_t length = static_cast<size_t>(buf[2]) + 256u * buf[3];
    if (length == 0 || length > MAX_FRAME_LENGTH) {
      buf.pop_front();  // a stray start byte: search on
      continue;
    }
    if (buf.size() < length) return frames;
    frames.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(length));
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(length));
  }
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
      buffer.insert(buffer.end(), chunk, chunk + n);
      continue;
    }
    readErrno = errno;
    if (n < 0 && readErrno != EAGAIN && readErrno != EINTR) break;
    if (rxTimeout.isExpired()) break;
    pollfd p{_fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(rxTimeout.remainingMs()));
  }

  if (buffer.empty()) return;
  if (n < 0 && readErrno != EAGAIN && readErrno != EINTR) {
    std::fprintf(stderr, "error: UART read failed: %s\n", std::strerror(readErrno));
    return;
  }

  switch (Config::getInstance().systemMode.load()) {
    case CONTR:
      for (uint8_t b : buffer) {
        if (cpReceiver.rxByte) cpReceiver.rxByte(b);
      }
      buffer.clear();
      break;
    case READER:
      for (auto& frame : cutFrames(buffer)) {
        msgBuffer.emplace_back(std::move(frame));
        const uint64_t one = 1;
        if (::write(_message_rx_fd, &one, sizeof(one)) < 0) {
          // the counter is saturated: the handler is already due
        }
      }
      break;
    default:
      buffer.clear();  // neither role: nobody takes these bytes
      break;
  }
}

void OsdpUart::writeUart(const std::vector<uint8_t>& bytes) {
  if (!bytes.empty() && ::write(_fd, bytes.data(), bytes.size()) < 0) {
    // a frame that did not go out shows as no reply
  }
  {
    std::lock_guard<std::mutex> lock(pd_mutex);
    resetReceiverLocked();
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
