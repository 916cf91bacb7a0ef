#include "sim/brevane-term/term_sim.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace brevane {
namespace sim {

uint16_t crcBuypass(const std::string& text) {
  uint16_t crc = 0;
  for (unsigned char c : text) {
    crc = static_cast<uint16_t>(crc ^ (c << 8));
    for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
  }
  return crc;
}

std::string closeFrame(const std::string& body) {
  char t[8];
  std::snprintf(t, sizeof t, "%04X", crcBuypass(body));
  return body + t + "\r";
}

namespace {
unsigned hexValue(const std::string& s, size_t at, size_t n) {
  if (at + n > s.size()) return 0;
  return static_cast<unsigned>(std::stoul(s.substr(at, n), nullptr, 16));
}
bool isHex(const std::string& s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}
}  // namespace

TermSim::TermSim() {
  replies_[0x0E] = "000000000000";
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

TermSim::~TermSim() {
  stop_ = true;
  uint64_t one = 1;
  if (::write(wake_, &one, sizeof one) < 0) {
  }
  thread_.join();
  ::close(wake_);
  ::close(fd_);
}

void TermSim::setStatus(unsigned status) {
  std::lock_guard<std::mutex> l(mu_);
  status_ = status;
}
void TermSim::setNextPollStatus(unsigned status) {
  std::lock_guard<std::mutex> l(mu_);
  nextPollStatus_ = static_cast<int>(status);
}
void TermSim::setPollPayload(const std::string& payload) {
  std::lock_guard<std::mutex> l(mu_);
  pollPayload_ = payload;
}
void TermSim::setReply(unsigned command, const std::string& payload) {
  std::lock_guard<std::mutex> l(mu_);
  replies_[command] = payload;
}
void TermSim::setSilent(bool silent) {
  std::lock_guard<std::mutex> l(mu_);
  silent_ = silent;
}

void TermSim::sendRaw(int port, const std::string& data) {
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

std::vector<TermFrame> TermSim::frames() {
  std::lock_guard<std::mutex> l(mu_);
  return frames_;
}

std::vector<unsigned> TermSim::commands() {
  std::vector<unsigned> out;
  for (auto& f : frames()) out.push_back(f.command);
  return out;
}

void TermSim::clearFrames() {
  std::lock_guard<std::mutex> l(mu_);
  frames_.clear();
}

bool TermSim::waitFor(unsigned command, int timeoutMs) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
    for (auto& f : frames_)
      if (f.command == command) return true;
    return false;
  });
}

void TermSim::run() {
  while (!stop_) {
    struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, 500) <= 0 || !(p[0].revents & POLLIN)) continue;
    char buf[2048];
    struct sockaddr_in from {};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    std::string text(buf, static_cast<size_t>(n));
    size_t cr = text.find('\r');
    if (text.size() < 22 || text[0] != '@' || cr == std::string::npos || cr < 21 ||
        !isHex(text.substr(1, cr - 1)) || closeFrame(text.substr(0, cr - 4)) != text.substr(0, cr + 1)) {
      ++rejected_;
      continue;
    }
    TermFrame f;
    f.text = text;
    f.id = hexValue(text, 11, 4);
    f.command = hexValue(text, 15, 2);
    f.payload = text.substr(17, cr - 4 - 17);
    std::string reply;
    {
      std::lock_guard<std::mutex> l(mu_);
      frames_.push_back(f);
      unsigned status = status_;
      std::string payload;
      if (f.command == 0x16) {
        payload = pollPayload_;
        if (nextPollStatus_ >= 0) {
          status = static_cast<unsigned>(nextPollStatus_);
          nextPollStatus_ = -1;
        }
      } else if (replies_.count(f.command)) {
        payload = replies_[f.command];
      }
      char st[4];
      std::snprintf(st, sizeof st, "%02X", status & 0xFF);
      if (!silent_) reply = closeFrame("%" + text.substr(1, 14) + st + payload);
    }
    cv_.notify_all();
    // A broadcast is never answered, but for auto-identify, which is how
    // terminals of unknown address are found.
    if (!reply.empty() && (hexValue(text, 9, 2) != 255 || f.command == 0x02))
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace sim
}  // namespace brevane
