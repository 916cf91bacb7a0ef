/*
 * Wraps a loopback UDP socket and an eventfd so that a simulator thread can wait for datagrams and
 * be woken from another thread. receive() is waitReadable() followed by take(); a caller that must
 * take a lock between the two calls them itself. The eventfd is never read back, so after one
 * wake() later waits no longer block.
 */
#include "sim/brevane-term/loopback_udp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>

namespace brevane {
namespace sim {

LoopbackUdp::LoopbackUdp() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The zeroed address asks for port 0, which lets the kernel pick a free port; the choice has to
  // be read back.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

LoopbackUdp::~LoopbackUdp() {
  ::close(wake_);
  ::close(fd_);
}

std::optional<Datagram> LoopbackUdp::receive(int timeoutMs) {
  if (!waitReadable(timeoutMs)) return std::nullopt;
  return take();
}

bool LoopbackUdp::waitReadable(int timeoutMs) {
  struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
  // poll() also returns above 0 for the eventfd alone, so the socket's own flag decides.
  return ::poll(p, 2, timeoutMs) > 0 && (p[0].revents & POLLIN);
}

std::optional<Datagram> LoopbackUdp::take() {
  char buf[2048];
  Datagram d;
  // MSG_DONTWAIT makes an empty socket return at once. A datagram beyond 2048 bytes is cut to that
  // size, and an empty one is consumed but reported as nothing.
  ssize_t n = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&d.from), &d.fromLength);
  if (n <= 0) return std::nullopt;
  d.text.assign(buf, static_cast<size_t>(n));
  return d;
}

int LoopbackUdp::pending() const {
  int bytes = 0;
  return ::ioctl(fd_, FIONREAD, &bytes) == 0 ? bytes : 0;
}

void LoopbackUdp::reply(const Datagram& to, const std::string& text) {
  ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to.from), to.fromLength);
}

void LoopbackUdp::sendTo(int port, const std::string& text) {
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

void LoopbackUdp::wake() {
  uint64_t one = 1;
  if (::write(wake_, &one, sizeof one) < 0) {
    // A full counter already wakes the receiver.
  }
}

unsigned hexValue(const std::string& s, size_t at, size_t n) {
  if (at + n > s.size()) return 0;
  // std::stoul throws when no number can be read there, so the caller must know the characters are
  // digits; only a range past the end gives 0.
  return static_cast<unsigned>(std::stoul(s.substr(at, n), nullptr, 16));
}

bool isHex(const std::string& s) {
  // An empty string passes. The cast is needed because isxdigit() is undefined for negative char
  // values.
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace sim
}  // namespace brevane
