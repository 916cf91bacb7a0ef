/*
 * Plays the devices at the far ends of the serial lines, over ptys linked into a temporary device
 * tree. Each peer runs one thread that gathers bytes into frames and calls its callback on that
 * same thread. Destruction sets a stop flag and joins, so a callback may still run until the
 * destructor returns, and whatever it uses must live that long.
 */
#include "fake_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <utility>

#include "osdp_uart.h"

namespace varneltest {

Root::Root() {
  const std::string dev = dir_.path() + "/dev";
  if (mkdir(dev.c_str(), 0755) != 0 || symlink(osdp_.slaveName().c_str(), (dev + "/ttyS2").c_str()) != 0 ||
      symlink(coprocessor_.slaveName().c_str(), (dev + "/ttyS3").c_str()) != 0) {
    throw std::runtime_error("cannot build the test root");
  }
  // Set last, so a failed setup throws with the environment untouched. The variable is
  // process-wide, so two roots cannot be in use together.
  setenv("READER_ROOT", dir_.path().c_str(), 1);
}

Root::~Root() { unsetenv("READER_ROOT"); }

FakeCoprocessor::FakeCoprocessor(testsupport::PtyPair& line, Reply reply) : line_(line), reply_(std::move(reply)) {
  thread_ = std::thread([this] {
    std::string frame;
    while (!stop_) {
      auto bytes = line_.read(0, 20);
      for (uint8_t b : bytes) {
        // A start character drops any unfinished frame: "@12@34" and a carriage return yield only
        // "@34".
        if (b == '@') {
          frame = "@";
        } else if (b == '\r' && !frame.empty()) {
          {
            // Recorded before the answer goes out, so a test that has seen the answer also finds
            // the frame. The lock is released before the callback runs.
            std::lock_guard<std::mutex> lock(mu_);
            frames_.push_back(frame);
          }
          const std::string answer = reply_(frame);
          if (!answer.empty()) line_.write(answer);
          frame.clear();
        } else if (!frame.empty()) {
          frame.push_back(static_cast<char>(b));
        }
      }
    }
  });
}

FakeCoprocessor::~FakeCoprocessor() {
  stop_ = true;
  thread_.join();
}

std::vector<std::string> FakeCoprocessor::frames() {
  std::lock_guard<std::mutex> lock(mu_);
  return frames_;
}

OsdpLineEnd::OsdpLineEnd(int fd, Take take) : fd_(fd), take_(std::move(take)) {
  thread_ = std::thread([this] {
    std::deque<uint8_t> buffer;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 5 ms limit lets a silent line notice `stop_`.
      if (poll(&p, 1, 5) <= 0) continue;
      uint8_t chunk[512];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) continue;
      // The buffer outlives each read, so a frame split across reads can be completed.
      buffer.insert(buffer.end(), chunk, chunk + n);
      for (const auto& frame : OsdpUart::cutFrames(buffer)) take_(frame);
    }
  });
}

OsdpLineEnd::~OsdpLineEnd() {
  stop_ = true;
  thread_.join();
}

speed_t ptySpeed(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios tio{};
  tcgetattr(fd, &tio);
  close(fd);
  return cfgetospeed(&tio);
}

// The identifier is the frame's third and fourth characters: "@A07" with status "00" and no data
// gives "%A0700" and a carriage return.
std::string replyTo(const std::string& frame, const std::string& status, const std::string& data) {
  return "%A" + frame.substr(2, 2) + status + data + "\r";
}

}  // namespace varneltest
