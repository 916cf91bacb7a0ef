// The program in the reader role against a private broker: it answers the
// gateway's frames on to_reader, and the host's unit reset ends it with status 0.
#include <fcntl.h>
#include <optional>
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

#include "reader_fixture.h"
#include "testsupport/fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;

using brevane::test::readFile;

class ReaderProcessTest : public testsupport::BrokerTest {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    BrokerTest::TearDown();
  }
  void start() {
    root_ = dir_.path() + "/root";
    for (const char* d : {"", "/etc", "/var", "/var/run"}) ::mkdir((root_ + d).c_str(), 0755);
    std::ofstream(root_ + "/etc/discoveryd.conf") << "MqttHostname=127.0.0.1\n";
    stderrPath_ = dir_.file("stderr.txt");
    std::vector<std::string> env = {"READER_ROOT=" + root_,
                                    "READER_PORT_1883=" + std::to_string(brokerPort()),
                                    "READER_PORT_10002=" + std::to_string(testsupport::freeUdpPort()),
                                    "READER_PORT_10008=" + std::to_string(testsupport::freeUdpPort()),
                                    "BREVANE_FOREGROUND=1",
                                    "BREVANE_CLOCK=virtual",
                                    "BREVANE_LOG=stderr",
                                    "BREVANE_MAC=aa:bb:cc:dd:ee:ff",
                                    "BREVANE_REBOOT=/bin/false",
                                    "TZ=UTC"};
    pid_ = ::fork();
    if (pid_ == 0) {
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
  }
  // Publishes the frame until a reply comes (the program subscribes a little
  // after it starts).
  std::optional<std::string> ask(testsupport::MqttTestClient& c, const std::string& frame, int ms = 15000) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
      c.publish(kBase + "to_reader", frame, 0);
      if (auto r = c.waitMessage(kBase + "from_reader", 300)) return r;
    }
    return std::nullopt;
  }
  int waitExit(int ms) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  testsupport::TempDir dir_;
  std::string root_, stderrPath_;
  pid_t pid_ = -1;
  const std::string kBase = "reader/aa:bb:cc:dd:ee:ff/velmora_v1/";
};

TEST_F(ReaderProcessTest, AnswersTheGatewayAndEndsOnAUnitReset) {
  auto client = newClient();
  ASSERT_TRUE(client->subscribe(kBase + "#"));
  start();
  // Without a CR, as the gateway may send it. The first reply carries the restart bit.
  auto r = ask(*client, "@010001010000010EAABBCCDDA565");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "%0100010100000101000000000000934B\r");
  client->publish(kBase + "to_reader", "@0100010100000208BAB6\r", 0);
  // Repeats of the first frame may still be answered (status 0x10) before it.
  std::optional<std::string> reset;
  for (int i = 0; i < 20; ++i) {
    reset = client->waitMessage(kBase + "from_reader", 5000);
    if (!reset || reset->compare(0, 15, "%01000101000002") == 0) break;
  }
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->substr(0, 17), "%0100010100000200");
  EXPECT_EQ(waitExit(10000), 0);
  std::string err = readFile(stderrPath_);
  EXPECT_NE(err.find("Reset.\n"), std::string::npos);
  EXPECT_NE(err.find("Reset unit"), std::string::npos);
}

}  // namespace
