// The brevane program itself: start-up, pid file, stop signal and exit status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/broker.h"
#include "testsupport/temp_dir.h"
#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class ProcessTest : public ::testing::Test {
 protected:
  // Starts the program in the foreground with every fixed path under the
  // temporary root, the virtual clock and syslog lines on standard error.
  pid_t start() {
    root_ = dir_.path() + "/root";
    for (const char* d : {"", "/etc", "/var", "/var/run"}) ::mkdir((root_ + d).c_str(), 0755);
    stderrPath_ = dir_.file("stderr" + std::to_string(++starts_) + ".txt");
    std::vector<std::string> env = {"READER_ROOT=" + root_,
                                    "READER_PORT_10002=" + std::to_string(hostPort_),
                                    "READER_PORT_10008=" + std::to_string(testsupport::freeUdpPort()),
                                    "BREVANE_FOREGROUND=1",
                                    "BREVANE_CLOCK=virtual",
                                    "BREVANE_LOG=stderr",
                                    "BREVANE_MAC=00:11:22:33:44:55",
                                    "BREVANE_REBOOT=/bin/false",
                                    "TZ=UTC"};
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::dup2(fd, 1);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(BREVANE_BINARY), nullptr};
      ::execve(BREVANE_BINARY, argv, envp.data());
      _exit(127);
    }
    return pid;
  }
  std::string pidPath() const { return root_ + "/var/run/brevane.pid"; }
  // Waits for the process to end; -1 when it did not within timeoutMs.
  int waitExit(pid_t pid, int timeoutMs) {
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < until) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }

  testsupport::TempDir dir_;
  std::string root_;
  std::string stderrPath_;
  int starts_ = 0;
  int hostPort_ = testsupport::freeUdpPort();
};

// Waits until the text appears in the file.
bool waitFor(const std::string& path, const std::string& text, int timeoutMs = 10000) {
  auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < until) {
    if (readFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(ProcessTest, StopSignalEndsWithStatusZeroAfterWritingThePidFile) {
  pid_t pid = start();
  ASSERT_GT(pid, 0);
  auto until = Clock::now() + std::chrono::seconds(10);
  while (readFile(pidPath()).empty() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(readFile(pidPath()), std::to_string(pid) + "\n");
  // Wait until the state files are set up, then stop.
  until = Clock::now() + std::chrono::seconds(10);
  while (readFile(stderrPath_).find("Setup UDP listeners.") == std::string::npos && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(pid, 10000), 0);
  std::string err = readFile(stderrPath_);
  EXPECT_NE(err.find("Application started."), std::string::npos);
  EXPECT_NE(err.find("Pravik - Wall Reader  V1.11 [Build: "), std::string::npos);
  EXPECT_NE(err.find("Clean application exit."), std::string::npos);
  struct stat st {};
  EXPECT_EQ(::stat((root_ + "/usr/local/velmora/brevane/tables.db").c_str(), &st), 0);
}

TEST_F(ProcessTest, SecondStartFindsValidStateFiles) {
  pid_t pid = start();
  auto until = Clock::now() + std::chrono::seconds(10);
  while (readFile(stderrPath_).find("Setup UDP listeners.") == std::string::npos && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(pid, SIGINT);
  ASSERT_EQ(waitExit(pid, 10000), 0);
  pid = start();
  until = Clock::now() + std::chrono::seconds(10);
  while (readFile(stderrPath_).find("Setup UDP listeners.") == std::string::npos && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(pid, SIGHUP);
  ASSERT_EQ(waitExit(pid, 10000), 0);
  std::string err = readFile(stderrPath_);
  EXPECT_EQ(err.find("Error: new / size changed"), std::string::npos);
  EXPECT_EQ(err.find("UPA signature different"), std::string::npos);
}

TEST_F(ProcessTest, ControllerRoleAnswersDatagramsWithTheTickRunning) {
  pid_t pid = start();
  ASSERT_TRUE(waitFor(stderrPath_, "Setup UDP listeners."));
  ::kill(pid, SIGTERM);
  ASSERT_EQ(waitExit(pid, 10000), 0);
  // Provision the controller role, as nothing in the service writes it.
  {
    std::fstream f(root_ + "/usr/local/velmora/brevane/cVars", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(169);
    f.put(1);
  }
  pid = start();
  ASSERT_TRUE(waitFor(stderrPath_, "Listening."));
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
  ::kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(pid, 10000), 0);
}

}  // namespace
