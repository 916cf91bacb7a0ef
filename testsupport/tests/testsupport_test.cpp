#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testsupport/fixtures.h"

namespace testsupport {
namespace {

TEST_F(BrokerTest, ClientsExchangeMessagesThroughRealBroker) {
  ASSERT_NE(brokerPort(), 1883);
  auto sub = newClient();
  auto pub = newClient();
  ASSERT_TRUE(sub->subscribe("reader/test/#"));
  ASSERT_TRUE(pub->publish("reader/test/a", "{\"x\":1}"));
  auto got = sub->waitMessage("reader/test/a", 5000);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "{\"x\":1}");
  EXPECT_FALSE(sub->waitMessage("reader/test/a", 50).has_value());
}

TEST_F(BrokerTest, StoppedBrokerRefusesNewClients) {
  int port = brokerPort();
  broker_->stop();
  EXPECT_THROW(MqttTestClient("127.0.0.1", port), std::runtime_error);
}

TEST(PtyPairTest, BytesCrossBothWaysInRawMode) {
  PtyPair pty;
  int fd = open(pty.slaveName().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  // Raw mode: CR and 0x00 pass unchanged, no echo.
  const std::vector<uint8_t> frame = {0x53, 0x00, 0x0d, 0x0a, 0xff};
  ASSERT_TRUE(pty.write(frame));
  uint8_t buf[16] = {};
  ssize_t n = 0;
  while (n < 5) {
    ssize_t r = read(fd, buf + n, sizeof(buf) - n);
    ASSERT_GT(r, 0);
    n += r;
  }
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), frame);
  ASSERT_EQ(write(fd, "%0100\r", 6), 6);
  EXPECT_EQ(pty.readUntil('\r', 2000), "%0100\r");
  EXPECT_TRUE(pty.read(1, 20).empty());
  close(fd);
}

TEST(TempDirTest, RemovesItsTreeAtTheEnd) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    std::filesystem::create_directories(dir.file("a/b"));
    std::ofstream(dir.file("a/b/c.txt")) << "x";
    EXPECT_TRUE(std::filesystem::exists(dir.file("a/b/c.txt")));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace testsupport
