/*
 * Opens a raw pseudo-terminal and moves bytes through its master end, with waits bounded by a
 * steady-clock deadline. Each poll gets only the time still left, so interruptions and partial
 * reads do not stretch the caller's limit.
 */
#include "testsupport/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped at zero because poll takes a negative timeout as waiting for ever.
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

PtyPair::PtyPair() {
  char name[256] = {};
  termios tio{};
  cfmakeraw(&tio);
  if (openpty(&master_, &slave_, name, &tio, nullptr) != 0) throw std::runtime_error("openpty failed");
  cfmakeraw(&tio);
  tcsetattr(master_, TCSANOW, &tio);
  // Programs started by the test must not inherit either end, or the line would stay open in them.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  slaveName_ = name;
}

PtyPair::~PtyPair() {
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
}

bool PtyPair::write(const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes; the next round goes on from there.
    ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool PtyPair::write(const std::string& text) { return write(std::vector<uint8_t>(text.begin(), text.end())); }

std::vector<uint8_t> PtyPair::read(size_t count, int timeoutMs) {
  std::vector<uint8_t> out;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    pollfd p{master_, POLLIN, 0};
    int r = poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || !(p.revents & POLLIN)) break;
    uint8_t buf[4096];
    // Never asks for more than is still missing: with count 5000 and 4096 bytes in, the next read
    // asks for 904, and later bytes stay in the terminal.
    size_t want = count == 0 ? sizeof(buf) : std::min(sizeof(buf), count - out.size());
    ssize_t n = ::read(master_, buf, want);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
    if (count == 0) break;
  } while (out.size() < count && msLeft(deadline) > 0);
  return out;
}

std::string PtyPair::readUntil(char terminator, int timeoutMs) {
  std::string out;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (msLeft(deadline) > 0) {
    // One byte at a time, so that whatever follows the terminator is left for the next read. On a
    // timeout the text gathered so far is returned without a terminator.
    auto chunk = read(1, msLeft(deadline));
    if (chunk.empty()) break;
    out.push_back(static_cast<char>(chunk[0]));
    if (out.back() == terminator) break;
  }
  return out;
}

bool PtyPair::waitLineReadable(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The line's input queue is shared by every open of the slave: ours sees what the code will read.
    pollfd p{slave_, POLLIN, 0};
    // Polling consumes nothing, so the bytes remain for the code under test.
    const int r = poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p.revents & POLLIN);
  }
}

}  // namespace testsupport
