// In-process peers on pty pairs, and READER_ROOT pointed at a temporary root, for the serial lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <termios.h>
#include <thread>
#include <vector>

#include "testsupport/pty_pair.h"
#include "testsupport/temp_dir.h"

namespace varneltest {

// A temporary READER_ROOT with dev/ttyS2 and dev/ttyS3 linked to pty slaves.
class Root {
 public:
  Root();
  ~Root();
  testsupport::PtyPair& osdp() { return osdp_; }
  testsupport::PtyPair& coprocessor() { return coprocessor_; }
  const std::string& path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
  testsupport::PtyPair osdp_;
  testsupport::PtyPair coprocessor_;
};

// Answers every "@" frame on the coprocessor pty with what `reply` gives (empty: no answer).
class FakeCoprocessor {
 public:
  using Reply = std::function<std::string(const std::string& frame)>;
  FakeCoprocessor(testsupport::PtyPair& line, Reply reply);
  ~FakeCoprocessor();
  std::vector<std::string> frames();  // received so far, without the carriage return

 private:
  testsupport::PtyPair& line_;
  Reply reply_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> frames_;
  std::thread thread_;
};

// The far end of the OSDP line for an in-process peer: a thread reads `fd` and hands each frame,
// cut as the port cuts them, to `take`, until the end is destroyed.
class OsdpLineEnd {
 public:
  using Take = std::function<void(const std::vector<uint8_t>& frame)>;
  OsdpLineEnd(int fd, Take take);
  ~OsdpLineEnd();
  OsdpLineEnd(const OsdpLineEnd&) = delete;
  OsdpLineEnd& operator=(const OsdpLineEnd&) = delete;

 private:
  int fd_;
  Take take_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The output speed a serial device is set to.
speed_t ptySpeed(const std::string& path);

// "%A<id><status><data>\r" for the frame's identifier.
std::string replyTo(const std::string& frame, const std::string& status, const std::string& data = "");

}  // namespace varneltest
