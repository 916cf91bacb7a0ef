/*
 * Checks the test helpers against the real things they wrap: a broker, a pseudo-terminal, the file
 * system, shell children and ports. The child tests build their options through shell(), which
 * sends a script's output to out.log in the given TempDir. That folder is declared before the
 * child in each of them, so it is removed only after the child object has gone.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "testsupport/broker.h"
#include "testsupport/child_process.h"
#include "testsupport/files.h"
#include "testsupport/fixtures.h"

namespace testsupport {
namespace READER_UNITY_ID {
namespace {

TEST_F(BrokerTest, ClientsExchangeMessagesThroughRealBroker) {
  // 1883 is MQTT's standard port, where a broker of the machine itself may already listen.
  ASSERT_NE(brokerPort(), 1883);
  auto sub = newClient();
  auto pub = newClient();
  // Subscribing comes first, since a broker does not pass an ordinary message on to those who
  // subscribe after it.
  ASSERT_TRUE(sub->subscribe("reader/test/#"));
  ASSERT_TRUE(pub->publish("reader/test/a", "{\"x\":1}"));
  auto got = sub->waitMessage("reader/test/a", 5000);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "{\"x\":1}");
  // The first wait took the message; a second one finding nothing shows it was delivered once.
  EXPECT_FALSE(sub->waitMessage("reader/test/a", 50).has_value());
}

TEST_F(BrokerTest, StoppedBrokerRefusesNewClients) {
  int port = brokerPort();
  broker_->stop();
  EXPECT_THROW(MqttTestClient("127.0.0.1", port), std::runtime_error);
}

TEST(PtyPairTest, BytesCrossBothWaysInRawMode) {
  PtyPair pty;
  // O_NOCTTY keeps the terminal from becoming the controlling one of the test process.
  int fd = open(pty.slaveName().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(pty.waitLineReadable(20));
  // Raw mode: CR and 0x00 pass unchanged, no echo.
  const std::vector<uint8_t> frame = {0x53, 0x00, 0x0d, 0x0a, 0xff};
  ASSERT_TRUE(pty.write(frame));
  EXPECT_TRUE(pty.waitLineReadable(2000));
  uint8_t buf[16] = {};
  ssize_t n = 0;
  // One read may return only part of the frame, so the loop gathers until all five bytes are in;
  // an end or an error stops the test.
  while (n < 5) {
    ssize_t r = read(fd, buf + n, sizeof(buf) - n);
    ASSERT_GT(r, 0);
    n += r;
  }
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), frame);
  ASSERT_EQ(write(fd, "%0100\r", 6), 6);
  // Had the line echoed the frame, its bytes would come back here first and the read would stop at
  // the frame's own 0x0d.
  EXPECT_EQ(pty.readUntil('\r', 2000), "%0100\r");
  EXPECT_TRUE(pty.read(1, 20).empty());
  close(fd);
}

TEST(TempDirTest, RemovesItsTreeAtTheEnd) {
  std::string path;
  {
    TempDir dir;
    // Copied out, as the object is gone when the path is checked.
    path = dir.path();
    std::filesystem::create_directories(dir.file("a/b"));
    std::ofstream(dir.file("a/b/c.txt")) << "x";
    EXPECT_TRUE(std::filesystem::exists(dir.file("a/b/c.txt")));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

ChildProcess::Options shell(const TempDir& dir, const std::string& script) {
  ChildProcess::Options o;
  o.argv = {"/bin/sh", "-c", script};
  // With no errPath set, error output joins this file, as the "oops" line in the next test shows.
  o.outPath = dir.file("out.log");
  return o;
}

TEST(ChildProcessTest, LineInTheOutputIsWaitedForAndTheExitStatusRead) {
  TempDir dir;
  auto options = shell(dir, "echo starting; echo \"value=$CHILD_VALUE\"; echo oops >&2; exit 3");
  options.env = {{"CHILD_VALUE", "only here"}};
  ChildProcess child(options);
  auto line = child.waitForLine("value=", 5000);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "value=only here");
  EXPECT_EQ(std::getenv("CHILD_VALUE"), nullptr) << "the environment is the child's alone";
  EXPECT_EQ(child.waitForLine(std::regex("^o+ps$"), 5000), std::optional<std::string>("oops"));
  // This line came before "oops", which was already matched: waitForLine looks through the whole
  // output, not only what follows the last match. "value=" is 6 characters and "only here" 9,
  // hence 15.
  EXPECT_EQ(child.waitForLine([](const std::string& l) { return l.size() == 15; }, 5000),
            std::optional<std::string>("value=only here"));
  auto status = child.waitExit(5000);
  ASSERT_TRUE(status);
  EXPECT_EQ(ChildProcess::exitCode(*status), 3);
  EXPECT_EQ(child.output(), "starting\nvalue=only here\noops\n");
  // waitExit has reaped the child, so its process number may by now belong to another process.
  EXPECT_FALSE(child.signal(SIGTERM)) << "a reaped child is never signalled";
}

TEST(ChildProcessTest, OutputAndErrorGoToTwoFilesWhenAsked) {
  TempDir dir;
  auto options = shell(dir, "echo out; echo err >&2");
  options.errPath = dir.file("err.log");
  ChildProcess child(options);
  ASSERT_TRUE(child.waitExit(5000));
  EXPECT_EQ(child.output(), "out\n");
  EXPECT_EQ(child.errorOutput(), "err\n");
}

TEST(ChildProcessTest, WaitForALineEndsWhenTheChildEndsWithoutIt) {
  TempDir dir;
  ChildProcess child(shell(dir, "echo something else"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(child.waitForLine("never", 30000));
  // Ending well under the 30 s limit shows that the child's exit ended the wait, not the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(ChildProcessTest, ChildThatIgnoresTheStopSignalIsKilledAfterTheGrace) {
  TempDir dir;
  // `exec sleep` would take the shell's place; the trap must stay with a running shell.
  ChildProcess child(shell(dir, "trap '' TERM; echo ready; while :; do sleep 0.05; done"));
  // The stop signal must not come before the trap is set, or SIGTERM would end the shell at once;
  // "ready" is printed after the trap.
  ASSERT_TRUE(child.waitForLine("ready", 5000));
  EXPECT_TRUE(child.running());
  const int status = child.stop(200);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_FALSE(child.running());
}

TEST(ChildProcessTest, StoppedChildEndsOnItsStopSignal) {
  TempDir dir;
  ChildProcess child(shell(dir, "trap 'echo bye; exit 0' TERM; echo ready; while :; do sleep 0.05; done"));
  // As above, the trap has to be in place before the stop; its exit 0 then shows as a normal exit,
  // not a death by signal.
  ASSERT_TRUE(child.waitForLine("ready", 5000));
  EXPECT_EQ(ChildProcess::exitCode(child.stop()), 0);
  // A limit of 0 is enough, because the child has ended and its output is complete.
  EXPECT_TRUE(child.waitForLine("bye", 0));
}

TEST(ChildProcessTest, InputLinesAndANextLineDialogue) {
  TempDir dir;
  // Each input line gives two output lines. nextLine has to pass over the noise and, since "> one"
  // also begins with "> ", to go on from the last line it returned.
  auto options = shell(dir, "while read -r l; do echo \"noise\"; echo \"> $l\"; done; echo closed");
  options.inputPipe = true;
  ChildProcess child(options);
  ASSERT_TRUE(child.send("one"));
  EXPECT_EQ(child.nextLine("> ", 5000), std::optional<std::string>("> one"));
  ASSERT_TRUE(child.send("two"));
  EXPECT_EQ(child.nextLine("> ", 5000), std::optional<std::string>("> two"));
  // End of input makes the shell's read fail, which ends the loop and lets "closed" be printed.
  child.closeInput();
  EXPECT_TRUE(child.waitForLine("closed", 5000));
  EXPECT_FALSE(child.send("late"));
  EXPECT_EQ(ChildProcess::exitCode(*child.waitExit(5000)), 0);
}

TEST(ChildProcessTest, ProgramThatCannotRunIsAnError) {
  TempDir dir;
  ChildProcess::Options options;
  options.argv = {dir.file("no-such-program")};
  options.outPath = dir.file("out.log");
  EXPECT_THROW(ChildProcess child(options), std::runtime_error);
  // Now the program exists, but the folder for its output does not.
  options.argv = {"/bin/true"};
  options.outPath = dir.file("no/such/folder/out.log");
  EXPECT_THROW(ChildProcess child(options), std::runtime_error);
}

TEST(FilesTest, ReadsBytesAndWaitsForText) {
  TempDir dir;
  const std::string path = dir.file("f.bin");
  EXPECT_EQ(readFile(path), "");
  // A missing file counts as not yet there, even though the empty text would be found in any
  // content.
  EXPECT_FALSE(waitForFile(path, "", 20));
  // The length is given because the literal holds a zero byte, at which a plain conversion would
  // stop.
  std::ofstream(path, std::ios::binary) << std::string("a\0b\r\n", 5);
  EXPECT_EQ(readFile(path), std::string("a\0b\r\n", 5));
  EXPECT_EQ(readFileBytes(path), (std::vector<uint8_t>{'a', 0, 'b', '\r', '\n'}));
  EXPECT_TRUE(waitForFile(path, "b\r", 20));
  EXPECT_FALSE(waitForFile(path, "c", 20));
}

}  // namespace
TEST(FreePortTest, PortsLieBelowTheKernelsEphemeralRangeAndAreNeverGivenTwice) {
  // A port of the ephemeral range can be taken by any socket that sends before binding.
  int low = 0, high = 0;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  ASSERT_TRUE(range >> low >> high);
  std::set<int> seen;
  // 400 ports in all. UDP and TCP share one set, so a number given for one may not be given for
  // the other either.
  for (int i = 0; i < 200; ++i) {
    for (int port : {freeUdpPort(), freeTcpPort()}) {
      EXPECT_TRUE(seen.insert(port).second) << port << " given twice";
      // Where the kernel's range starts at 21000 or lower, the upper bound is not checked.
      if (low > 21000) {
        EXPECT_LT(port, low);
      }
      EXPECT_NE(port, 1883);
    }
  }
}

}  // namespace READER_UNITY_ID
}  // namespace testsupport
