// The UDP end of a simulated peer: a socket on 127.0.0.1 with a free port, and
// an eventfd that wakes a receiver waiting on it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>

namespace brevane {
namespace sim {

struct Datagram {
  std::string text;
  struct sockaddr_in from {};
  socklen_t fromLength = sizeof(struct sockaddr_in);
};

class LoopbackUdp {
 public:
  LoopbackUdp();
  ~LoopbackUdp();
  LoopbackUdp(const LoopbackUdp&) = delete;
  LoopbackUdp& operator=(const LoopbackUdp&) = delete;

  int port() const { return port_; }
  // The next datagram, or nothing after timeoutMs or a wake().
  std::optional<Datagram> receive(int timeoutMs);
  // Whether a datagram is waiting (false after timeoutMs or a wake()); then the waiting
  // datagram without a wait, if any.
  bool waitReadable(int timeoutMs);
  std::optional<Datagram> take();
  // Bytes of the next datagram waiting on the socket, 0 when none.
  int pending() const;
  void reply(const Datagram& to, const std::string& text);
  void sendTo(int port, const std::string& text);
  void wake();

 private:
  int fd_ = -1;
  int wake_ = -1;
  int port_ = 0;
};

// n hexadecimal digits of s at `at` (0 when s is too short).
unsigned hexValue(const std::string& s, size_t at, size_t n);
bool isHex(const std::string& s);

}  // namespace sim
}  // namespace brevane
