// The brevane program itself: start-up, pid file, stop signal and exit status.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "testsupport/broker.h"
#include "testsupport/child_process.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"
#include <gtest/gtest.h>

namespace READER_UNITY_ID {

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ChildProcess;
using testsupport::readFile;

class ProcessTest : public ::testing::Test {
 protected:
  // Starts the program in the foreground with every fixed path under the
  // temporary root, the virtual clock and syslog lines on standard error.
  ChildProcess& start() {
    root_ = dir_.path() + "/root";
    for (const char* d : {"", "/etc", "/var", "/var/run"}) ::mkdir((root_ + d).c_str(), 0755);
    ChildProcess::Options options;
    options.argv = {BREVANE_BINARY};
    options.env = {{"READER_ROOT", root_},
                   {"READER_PORT_10002", std::to_string(hostPort_)},
                   {"READER_PORT_10008", std::to_string(termPort_)},
                   {"BREVANE_FOREGROUND", "1"},
                   {"BREVANE_CLOCK", "virtual"},
                   {"BREVANE_LOG", "stderr"},
                   {"BREVANE_MAC", "00:11:22:33:44:55"},
                   {"BREVANE_REBOOT", "/bin/false"},
                   {"TZ", "UTC"}};
    options.outPath = dir_.file("stderr" + std::to_string(++starts_) + ".txt");
    process_ = std::make_unique<ChildProcess>(options);
    return *process_;
  }
  std::string pidPath() const { return root_ + "/var/run/brevane.pid"; }
  // The exit code once the process has ended; -1 when it did not within timeoutMs.
  int waitExit(int timeoutMs) {
    auto status = process_->waitExit(timeoutMs);
    return status ? ChildProcess::exitCode(*status) : -1;
  }

  testsupport::TempDir dir_;
  std::string root_;
  int starts_ = 0;
  int hostPort_ = testsupport::freeUdpPort();
  int termPort_ = testsupport::freeUdpPort();
  std::unique_ptr<ChildProcess> process_;
};

// Occurrences of `text` in `in`.
size_t Count(const std::string& in, const std::string& text) {
  size_t n = 0;
  for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + text.size())) ++n;
  return n;
}

TEST_F(ProcessTest, StopSignalEndsWithStatusZeroAfterWritingThePidFile) {
  ChildProcess& brevane = start();
  // The pid file is whole once it ends in a newline.
  EXPECT_TRUE(testsupport::waitForFile(pidPath(), "\n", 10000));
  EXPECT_EQ(readFile(pidPath()), std::to_string(brevane.pid()) + "\n");
  // Wait until the state files are set up, then stop.
  ASSERT_TRUE(brevane.waitForLine("Setup UDP listeners.", 10000)) << brevane.output();
  ASSERT_TRUE(brevane.signal(SIGTERM));
  EXPECT_EQ(waitExit(10000), 0);
  std::string err = brevane.output();
  EXPECT_NE(err.find("Application started."), std::string::npos);
  EXPECT_NE(err.find("Pravik - Wall Reader  V1.11 [Build: "), std::string::npos);
  EXPECT_NE(err.find("Clean application exit."), std::string::npos);
  struct stat st {};
  EXPECT_EQ(::stat((root_ + "/usr/local/velmora/brevane/tables.db").c_str(), &st), 0);
}

// A terminal port another process holds: the bind is tried again until the port is free, and
// the failure is said once, not at every try.
TEST_F(ProcessTest, ATerminalPortHeldElsewhereIsSaidOnceAndTakenWhenFree) {
  int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  struct sockaddr_in at {};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(termPort_));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ChildProcess& brevane = start();
  ASSERT_TRUE(brevane.waitForLine("unable to bind terminal listening socket", 10000)) << brevane.output();
  // Hundreds of tries at 1 ms each go by while the port stays held.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::close(holder);
  ASSERT_TRUE(brevane.waitForLine("Opened terminal listening socket on port: " + std::to_string(termPort_), 10000))
      << brevane.output();
  brevane.signal(SIGTERM);
  EXPECT_EQ(waitExit(10000), 0);
  EXPECT_EQ(Count(brevane.output(), "unable to bind terminal listening socket"), 1u) << brevane.output().size();
}

TEST_F(ProcessTest, SecondStartFindsValidStateFiles) {
  ASSERT_TRUE(start().waitForLine("Setup UDP listeners.", 10000)) << process_->output();
  process_->signal(SIGINT);
  ASSERT_EQ(waitExit(10000), 0);
  ChildProcess& again = start();
  ASSERT_TRUE(again.waitForLine("Setup UDP listeners.", 10000)) << again.output();
  again.signal(SIGHUP);
  ASSERT_EQ(waitExit(10000), 0);
  std::string err = again.output();
  EXPECT_EQ(err.find("Error: new / size changed"), std::string::npos);
  EXPECT_EQ(err.find("UPA signature different"), std::string::npos);
}

TEST_F(ProcessTest, ControllerRoleAnswersDatagramsWithTheTickRunning) {
  ASSERT_TRUE(start().waitForLine("Setup UDP listeners.", 10000)) << process_->output();
  process_->signal(SIGTERM);
  ASSERT_EQ(waitExit(10000), 0);
  // Provision the controller role, as nothing in the service writes it.
  {
    std::fstream f(root_ + "/usr/local/velmora/brevane/cVars", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(169);
    f.put(1);
  }
  ASSERT_TRUE(start().waitForLine("Listening.", 10000)) << process_->output();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in to {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(hostPort_));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "@F0000101000001050E93\r";
  std::string reply;
  // The main loop starts 2 s after the initialisations; ask until it answers.
  auto until = Clock::now() + std::chrono::seconds(10);
  while (reply.empty() && Clock::now() < until) {
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 500) == 1) {
      char buf[64];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) reply.assign(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // The first answer carries the restart bit; a resent frame is a repeat.
  EXPECT_TRUE(reply == std::string("%F000010100000105D752\r\0", 23) ||
              reply == std::string("%F000010100000110514F\r\0", 23))
      << reply;
  process_->signal(SIGTERM);
  EXPECT_EQ(waitExit(10000), 0);
}

}  // namespace

}  // namespace READER_UNITY_ID
