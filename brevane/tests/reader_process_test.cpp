// The program in the reader role against a private broker: it answers the
// gateway's frames on to_reader, and the host's unit reset ends it with status 0.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "testsupport/child_process.h"
#include "testsupport/fixtures.h"

namespace READER_UNITY_ID {

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ChildProcess;

class ReaderProcessTest : public testsupport::BrokerTest {
 protected:
  void TearDown() override {
    brevane_.reset();
    BrokerTest::TearDown();
  }
  void start() {
    root_ = dir_.path() + "/root";
    for (const char* d : {"", "/etc", "/var", "/var/run"}) ::mkdir((root_ + d).c_str(), 0755);
    std::ofstream(root_ + "/etc/discoveryd.conf") << "MqttHostname=127.0.0.1\n";
    ChildProcess::Options options;
    options.argv = {BREVANE_BINARY};
    options.env = {{"READER_ROOT", root_},
                   {"READER_PORT_1883", std::to_string(brokerPort())},
                   {"READER_PORT_10002", std::to_string(testsupport::freeUdpPort())},
                   {"READER_PORT_10008", std::to_string(testsupport::freeUdpPort())},
                   {"BREVANE_FOREGROUND", "1"},
                   {"BREVANE_CLOCK", "virtual"},
                   {"BREVANE_LOG", "stderr"},
                   {"BREVANE_MAC", "aa:bb:cc:dd:ee:ff"},
                   {"BREVANE_REBOOT", "/bin/false"},
                   {"TZ", "UTC"}};
    options.outPath = dir_.file("stderr.txt");
    brevane_ = std::make_unique<ChildProcess>(options);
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
    auto status = brevane_->waitExit(ms);
    return status ? ChildProcess::exitCode(*status) : -1;
  }

  testsupport::TempDir dir_;
  std::string root_;
  std::unique_ptr<ChildProcess> brevane_;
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
  std::string err = brevane_->output();
  EXPECT_NE(err.find("Reset.\n"), std::string::npos);
  EXPECT_NE(err.find("Reset unit"), std::string::npos);
}

}  // namespace

}  // namespace READER_UNITY_ID
