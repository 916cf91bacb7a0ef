// The serial line and one command exchange, against a pty peer.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "module_fixture.h"
#include "reader_commands.h"
#include "serial_port.h"
#include "sim/readermodule/reader_module_sim.h"
#include "testsupport/pty_pair.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"
#include "timers.h"

namespace tarsel {
namespace READER_UNITY_ID {
namespace {

class SerialLine : public ::testing::Test {
 protected:
  void TearDown() override { closeReaderPort(); }
  testsupport::PtyPair pty_;
};

TEST_F(SerialLine, OpensAPtyWithoutModemLines) {
  // A pty answers the modem-line calls with ENOTTY: no failure and no text.
  testing::internal::CaptureStderr();
  ASSERT_EQ(openReaderPort(pty_.slaveName(), 9600), 0);
  closeReaderPort();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(openReaderPort(pty_.slaveName(), 9600), 0);
  EXPECT_GE(serialPortHandler, 0);
  EXPECT_EQ(bdrate, 9600);
  // A second open closes the first, so the lock is free for it.
  ASSERT_EQ(openReaderPort(pty_.slaveName(), 115200), 0);
  EXPECT_EQ(bdrate, 115200);
}

TEST_F(SerialLine, RefusesALockedPortAndAMissingOne) {
  const int other = open(pty_.slaveName().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(openReaderPort(pty_.slaveName(), 9600), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Another process has locked the com port."), std::string::npos);
  close(other);
  testing::internal::CaptureStderr();
  EXPECT_EQ(openReaderPort("/nonexistent/tty", 9600), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("unable to open com port "), std::string::npos);
  EXPECT_EQ(serialPortHandler, -1);
}

// Opening the line and applying its settings (which first drains pending output) can meet
// the tick; the interrupted call is made again and the port opens.
int g_openCalls = 0;
int openInterruptedFirst(const char* path, int flags) {
  if (g_openCalls++ == 0) {
    errno = EINTR;
    return -1;
  }
  return ::open(path, flags);
}
int g_setCalls = 0;
int setInterruptedFirst(int fd, int action, const termios* tio) {
  if (g_setCalls++ == 0) {
    errno = EINTR;
    return -1;
  }
  return ::tcsetattr(fd, action, tio);
}

TEST_F(SerialLine, OpeningInterruptedByTheTickStillOpens) {
  g_openCalls = 0;
  g_setCalls = 0;
  PortCalls calls;
  calls.open = openInterruptedFirst;
  calls.tcsetattr = setInterruptedFirst;
  setPortCallsForTest(calls);
  testing::internal::CaptureStderr();
  const int r = openReaderPort(pty_.slaveName(), 115200);
  const std::string errors = testing::internal::GetCapturedStderr();
  setPortCallsForTest(PortCalls{});
  ASSERT_EQ(r, 0) << errors;
  EXPECT_EQ(errors, "");
  EXPECT_EQ(g_openCalls, 2);
  EXPECT_EQ(g_setCalls, 2);
  termios applied{};
  ASSERT_EQ(tcgetattr(serialPortHandler, &applied), 0);
  EXPECT_EQ(cfgetospeed(&applied), static_cast<speed_t>(B115200));
}

int64_t frozenReplyClock() { return 0; }

TEST_F(SerialLine, ReplyArrivingOneByteAMillisecondIsAssembled) {
  ASSERT_EQ(openReaderPort(pty_.slaveName(), 115200), 0);
  // The peer's pauses are what they are on a loaded machine: no silence ends this reply.
  setClockForTest(frozenReplyClock);
  const auto frame = sim::ReaderModuleSim::frame(0x0A, 0x44, 0, {0xBD, 0x07, 0x8A, 0x05, 0x80, 0x03, 0x00, 0x00, 0x00});
  std::thread peer([&] {
    for (uint8_t b : frame) {
      pty_.write(std::vector<uint8_t>{b});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pty_.write(std::vector<uint8_t>{0xEE, 0xEE});  // beyond the frame: not taken
  });
  uint8_t buf[256];
  const size_t n = receiveReply(600, buf, sizeof buf);
  peer.join();
  setClockForTest(nullptr);
  ASSERT_EQ(n, frame.size());
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), frame);
}

TEST_F(SerialLine, ReplyLongerThanTheBufferStopsAtItsEnd) {
  ASSERT_EQ(openReaderPort(pty_.slaveName(), 115200), 0);
  std::vector<uint8_t> big(40, 0x11);
  big[0] = 0x01;  // announces 0x0111 + 4 bytes
  big[1] = 0x11;
  pty_.write(big);
  uint8_t buf[16];
  EXPECT_EQ(receiveReply(100, buf, sizeof buf), sizeof buf);
}

// The clock that times a reply's silence, moved by the test alone: only its steps, not the
// time the polls take, may end a reply.
std::atomic<int64_t> g_replyNowMs{0};
// Bytes the service has read, and of those the ones it has timed: a byte is handled once the
// service has looked at the clock after reading it. A drained line only says the bytes were
// read, and a step of the clock in between would be taken for their arrival time.
std::atomic<size_t> g_bytesRead{0};
std::atomic<size_t> g_bytesTimed{0};
int64_t replyNow() {
  g_bytesTimed = g_bytesRead.load();
  return g_replyNowMs.load();
}
ssize_t countingRead(int fd, void* buf, size_t size) {
  const ssize_t n = ::read(fd, buf, size);
  if (n > 0) g_bytesRead += static_cast<size_t>(n);
  return n;
}

class ReplySilence : public SerialLine {
 protected:
  void SetUp() override {
    g_replyNowMs = 1000000;
    g_bytesRead = 0;
    g_bytesTimed = 0;
    PortCalls calls;
    calls.read = countingRead;
    setPortCallsForTest(calls);
    setClockForTest(replyNow);
    ASSERT_EQ(openReaderPort(pty_.slaveName(), 115200), 0);
  }
  void TearDown() override {
    setClockForTest(nullptr);
    setPortCallsForTest(PortCalls{});
    SerialLine::TearDown();
  }
  // Receives with the longest wait a command has, on another thread.
  std::future<size_t> receive() {
    return std::async(std::launch::async, [this] { return receiveReply(60000, buf_, sizeof buf_); });
  }
  // The service has read and timed the first `bytes` bytes written to the line.
  static bool handled(size_t bytes) {
    return testsupport::waitUntil([bytes] { return g_bytesTimed.load() >= bytes; }, 5000, 1);
  }
  static bool stillWaiting(std::future<size_t>& f) {
    return f.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout;
  }
  const std::vector<uint8_t> frame_ =
      sim::ReaderModuleSim::frame(0x0A, 0x44, 0, {0xBD, 0x07, 0x8A, 0x05, 0x80, 0x03, 0x00, 0x00, 0x00});
  uint8_t buf_[256] = {};
};

TEST_F(ReplySilence, FiftyMillisecondsWithoutAByteEndAStartedReply) {
  ASSERT_TRUE(pty_.write(std::vector<uint8_t>(frame_.begin(), frame_.begin() + 5)));
  auto reply = receive();
  ASSERT_TRUE(handled(5));
  EXPECT_TRUE(stillWaiting(reply)) << "real time passing is no silence";
  g_replyNowMs += REPLY_SILENCE_MS - 1;
  EXPECT_TRUE(stillWaiting(reply));
  g_replyNowMs += 1;
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(reply.get(), 5u);
  EXPECT_EQ(std::vector<uint8_t>(buf_, buf_ + 5), std::vector<uint8_t>(frame_.begin(), frame_.begin() + 5));
}

TEST_F(ReplySilence, PausesShorterThanTheSilenceKeepTheReplyWhole) {
  auto reply = receive();
  for (size_t at = 0; at < frame_.size(); at += 6) {
    const size_t end = std::min(frame_.size(), at + 6);
    ASSERT_TRUE(pty_.write(std::vector<uint8_t>(frame_.begin() + static_cast<long>(at), frame_.begin() + static_cast<long>(end))));
    if (end == frame_.size()) break;
    ASSERT_TRUE(handled(end));
    g_replyNowMs += REPLY_SILENCE_MS - 1;
    EXPECT_TRUE(stillWaiting(reply)) << "cut after " << end << " bytes";
  }
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(reply.get(), frame_.size());
  EXPECT_EQ(std::vector<uint8_t>(buf_, buf_ + frame_.size()), frame_);
}

TEST_F(ReplySilence, AReplyThatHasNotBegunHasTheWholeWait) {
  // However far the clock has gone, a silent line is waited on for every poll.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(receiveReply(200, buf_, sizeof buf_), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

TEST_F(SerialLine, DeviceChoiceFollowsTheDeviceTreeSymbol) {
  testsupport::TempDir dir;
  setenv("TARSEL_RGMII_SYMBOL", dir.file("rgmii_pins").c_str(), 1);
  setenv("TARSEL_READER_UART", "/dev/one", 1);
  setenv("TARSEL_READER_UART_RGMII", "/dev/two", 1);
  EXPECT_EQ(chooseReaderDevice(), "/dev/one");
  std::ofstream(dir.file("rgmii_pins")) << "";
  EXPECT_EQ(chooseReaderDevice(), "/dev/two");
  unsetenv("TARSEL_RGMII_SYMBOL");
  unsetenv("TARSEL_READER_UART");
  unsetenv("TARSEL_READER_UART_RGMII");
}

class Exchange : public ModuleOnPty {
 protected:
  std::string buf_;
};

TEST_F(Exchange, SuccessLeavesTheReplyText) {
  ASSERT_EQ(sendMessageReader(buf_, CMD_TARSEL_LEN, REQUEST_CORE_FIRMWARE_VERSION, ""), CMD_OK);
  EXPECT_EQ(buf_.substr(0, 16), "001E014444000000");
  EXPECT_EQ(buf_.substr(16, 4), "BD16");
  EXPECT_EQ(module_->frames().at(0), "000A440144000000A50286007369");
}

TEST_F(Exchange, FailuresOfAWholeReply) {
  // Refusal: body not BD.
  EXPECT_EQ(sendMessageReader(buf_, CMD_TARSEL_LEN, SCAN_FIELD_FOR_CARD, ""), CMD_FAIL_RESP);
  EXPECT_GE(buf_.size(), 34u);  // received in full: a sign of life
  // Wrong CRC.
  module_->corruptNextReplies(1);
  EXPECT_EQ(sendMessageReader(buf_, CMD_TARSEL_LEN, SWITCH_AUTONOMOUS_MODE_OFF, ""), CMD_FAIL_RESP);
  EXPECT_EQ(sendMessageReader(buf_, CMD_TARSEL_LEN, SWITCH_AUTONOMOUS_MODE_OFF, ""), CMD_OK);
  // Silent: no reply within 600 polls.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sendMessageReader(buf_, CMD_TARSEL_LEN, CHANGE_BAUD_RATE, ""), CMD_FAIL_RESP);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(550));
  EXPECT_TRUE(buf_.empty());
}

// A broken PACS reply fails the exchange as one with a wrong CRC does, within the silence
// and not the command's minute; the next exchange finds the line clean.
TEST_F(Exchange, BrokenPacsReplyFailsAtOnce) {
  using Fault = sim::ReaderModuleSim::PacsFault;
  const struct {
    const char* name;
    Fault fault;
  } cases[] = {{"wrong CRC", Fault::WrongCrc}, {"truncated", Fault::Truncated}, {"length too long", Fault::LengthTooLong}};
  sim::SimCard card;
  card.kind = sim::SimCard::Dravo;
  card.serial = {0x11, 0x22, 0x33, 0x44};
  card.pacsRefused = false;
  card.pacsElements = {0x82, 0x01, 0x07, 0x80, 0x05, 0x06, 0xBD, 0x88, 0xEB, 0x80};
  module_->presentCard(card);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    module_->breakNextPacsReplies(c.fault);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sendMessageReader(buf_, CMD_TARSEL_LEN, READ_PACS_DATA, ""), CMD_FAIL_RESP);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("broken PACS reply (%s): exchange failed after %lld ms\n", c.name, static_cast<long long>(ms));
    // Far below the 60 s the command may wait for a reply that has not begun.
    EXPECT_LT(ms, 2000);
    ASSERT_EQ(sendMessageReader(buf_, CMD_TARSEL_LEN, READ_PACS_DATA, ""), CMD_OK);
    EXPECT_EQ(buf_.substr(16, 12), "BD0EB30CA00A");
  }
}

// The line's write as a test scripts it: each call may be interrupted first, may take at
// most a few bytes, or may fail outright.
struct ScriptedWrite {
  bool interruptEachFirst = false;  // every other call: EINTR before anything is written
  size_t mostBytes = 0;             // 0: as many as asked
  bool lineFullEachFirst = false;   // every other call: EAGAIN
  int failWith = 0;                 // an error for every call
};
ScriptedWrite g_script;
std::atomic<int> g_writeCalls{0};
ssize_t scriptedWrite(int fd, const void* bytes, size_t size) {
  const int call = g_writeCalls++;
  if (g_script.failWith != 0) {
    errno = g_script.failWith;
    return -1;
  }
  if (g_script.interruptEachFirst && call % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  if (g_script.lineFullEachFirst && call % 2 == 0) {
    errno = EAGAIN;
    return -1;
  }
  return ::write(fd, bytes, g_script.mostBytes != 0 && size > g_script.mostBytes ? g_script.mostBytes : size);
}
// A read interrupted before every piece it returns.
std::atomic<int> g_readCalls{0};
ssize_t interruptedRead(int fd, void* buf, size_t size) {
  if (g_readCalls++ % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  return ::read(fd, buf, size);
}

class InterruptedLine : public Exchange {
 protected:
  void TearDown() override {
    setPortCallsForTest(PortCalls{});
    g_script = ScriptedWrite{};
    Exchange::TearDown();
  }
};

// An interrupted or short write is no lost frame: the rest is sent and the reply taken.
TEST_F(InterruptedLine, EveryFrameArrivesWhole) {
  const struct {
    const char* name;
    ScriptedWrite script;
  } cases[] = {
      {"interrupted before each write", {true, 0, false, 0}},
      {"one byte a write", {false, 1, false, 0}},
      {"three bytes a write, each interrupted first", {true, 3, false, 0}},
      {"the line full before each write", {false, 4, true, 0}},
  };
  const std::string pacsFrame = sim::ReaderModuleSim::toHex(
      sim::ReaderModuleSim::frame(0x44, 0x0A, 0, {0xA0, 0x08, 0xBE, 0x06, 0x80, 0x01, 0x04, 0x89, 0x01, 0x00}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_script = c.script;
    g_writeCalls = 0;
    g_readCalls = 0;
    PortCalls calls;
    calls.write = scriptedWrite;
    calls.read = interruptedRead;
    setPortCallsForTest(calls);
    module_->clearFrames();
    ASSERT_EQ(sendMessageReader(buf_, CMD_TARSEL_LEN, SWITCH_AUTONOMOUS_MODE_OFF, ""), CMD_OK);
    ASSERT_EQ(sendMessageReader(buf_, CMD_TARSEL_LEN, REQUEST_CORE_FIRMWARE_VERSION, ""), CMD_OK);
    EXPECT_EQ(buf_.substr(16, 4), "BD16");
    // A refused PACS read is still a frame that went out whole and was answered.
    EXPECT_EQ(sendMessageReader(buf_, CMD_TARSEL_LEN, READ_PACS_DATA, ""), CMD_FAIL_RESP);
    EXPECT_GE(buf_.size(), 34u);
    EXPECT_GT(g_writeCalls.load(), 3);
    EXPECT_GT(g_readCalls.load(), 3);
    const std::vector<std::string> expected = {"000A440A44000000A002830051D0", "000A440144000000A50286007369", pacsFrame};
    EXPECT_EQ(module_->frames(), expected);
    EXPECT_EQ(module_->badCrcFrames(), 0);
  }
}

// A frame the line refuses has no reply to wait for: the exchange fails at once, even for a
// command that may wait a minute for its reply.
TEST_F(InterruptedLine, AFrameThatCannotBeSentFailsAtOnce) {
  g_script.failWith = EIO;
  PortCalls calls;
  calls.write = scriptedWrite;
  setPortCallsForTest(calls);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sendMessageReader(buf_, CMD_TARSEL_LEN, READ_PACS_DATA, ""), CMD_FAIL_RESP);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(ms, 20000) << "the exchange waited for the reply to a frame that never went out";
  EXPECT_TRUE(buf_.empty());
  EXPECT_EQ(module_->frameCount(), 0u);
  // The line working again, the next frame goes out and is answered.
  setPortCallsForTest(PortCalls{});
  EXPECT_EQ(sendMessageReader(buf_, CMD_TARSEL_LEN, SWITCH_AUTONOMOUS_MODE_OFF, ""), CMD_OK);
}

// A line the peer keeps stopping (output suspended) while the 10 ms tick runs: every write
// meets a full line, waits, and is interrupted by ticks meanwhile; every frame still goes
// out whole and is answered.
// The system's write, counting the calls that met a stopped line.
std::atomic<int> g_lineStopped{0};
ssize_t countingWrite(int fd, const void* bytes, size_t size) {
  const ssize_t n = ::write(fd, bytes, size);
  if (n < 0 && errno == EAGAIN) ++g_lineStopped;
  return n;
}

TEST(StoppedLine, FramesGoOutWholeWhileTheTickRuns) {
  testsupport::PtyPair pty;
  ASSERT_EQ(openReaderPort(pty.slaveName(), 115200), 0);
  const int control = open(pty.slaveName().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(control, 0);
  ASSERT_EQ(start_timer(TICK_MS, timer_handler), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> stops{0};
  std::unique_ptr<sim::ReaderModuleSim> module;
  std::thread stopper;
  {
    // The tick goes to this thread alone, the one that writes.
    sigset_t alarm, previous;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &previous);
    module = std::make_unique<sim::ReaderModuleSim>(pty.masterFd());
    // Each frame that arrives stops the line for at least 30 ms, and until the next write has
    // met it stopped (at most 400 ms, within the writer's 500 ms for a line that takes nothing).
    stopper = std::thread([&] {
      size_t seen = 0;
      while (!stop) {
        if (module->frameCount() == seen) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          continue;
        }
        seen = module->frameCount();
        const int met = g_lineStopped.load();
        tcflow(control, TCOOFF);
        ++stops;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        testsupport::waitUntil([&] { return stop || g_lineStopped.load() > met; }, 370, 1);
        tcflow(control, TCOON);
      }
    });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  PortCalls counting;
  counting.write = countingWrite;
  setPortCallsForTest(counting);
  constexpr int kExchanges = 60;
  int ok = 0;
  std::string buf;
  for (int i = 0; i < kExchanges; ++i) {
    // After the first frame, the next goes out once the line is stopped, however slow the stopper.
    if (i > 0) testsupport::waitUntil([&] { return stops.load() >= i; }, 30000, 1);
    ok += sendMessageReader(buf, CMD_TARSEL_LEN, SWITCH_AUTONOMOUS_MODE_OFF, "") == CMD_OK;
  }
  stop_timer();
  stop = true;
  stopper.join();
  tcflow(control, TCOON);
  setPortCallsForTest(PortCalls{});
  EXPECT_EQ(ok, kExchanges);
  EXPECT_GT(g_lineStopped.load(), 0) << "no write met the stopped line";
  const auto frames = module->frames();
  EXPECT_EQ(frames.size(), static_cast<size_t>(kExchanges));
  for (const auto& f : frames) EXPECT_EQ(f, "000A440A44000000A002830051D0");
  EXPECT_EQ(module->badCrcFrames(), 0);
  module.reset();
  closeReaderPort();
  close(control);
}

TEST_F(Exchange, AddressesMustBeSwapped) {
  module_.reset();
  // A success body from the wrong address pair.
  std::thread peer([&] {
    pty_.read(14, 2000);
    pty_.write(sim::ReaderModuleSim::frame(0x44, 0x0A, 0, {0xBD, 0x07, 0x8A, 0x05, 0x80, 0x03, 0x00, 0x00, 0x00}));
  });
  EXPECT_EQ(sendMessageReader(buf_, CMD_TARSEL_LEN, SWITCH_AUTONOMOUS_MODE_OFF, ""), CMD_FAIL_RESP);
  peer.join();
}

TEST_F(Exchange, ReplyTooLongForTheCallersBufferIsNoReply) {
  module_.reset();
  std::vector<uint8_t> body(600, 0x00);
  body[0] = 0xBD;
  std::thread peer([&] {
    pty_.read(14, 2000);
    pty_.write(sim::ReaderModuleSim::frame(0x0A, 0x44, 0, body));
  });
  EXPECT_EQ(sendMessageReader(buf_, 1024, SWITCH_AUTONOMOUS_MODE_OFF, ""), CMD_FAIL_RESP);
  peer.join();
  EXPECT_TRUE(buf_.empty());
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace tarsel
