// The OSDP port: frame cutting of the peripheral role, receive by role, line speed, port lock.
#include "osdp_uart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include "config.h"
#include "fake_peer.h"
#include "osdp_test_cp.h"

namespace READER_UNITY_ID {

using Bytes = std::vector<uint8_t>;

// A frame of `length` bytes: 53, address, length low, length high, then filler.
Bytes frame(uint16_t length, uint8_t fill = 0x60) {
  Bytes f{0x53, 0x01, static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8)};
  while (f.size() < length) f.push_back(fill);
  return f;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes repeat(const Bytes& b, size_t times) {
  Bytes out;
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::deque<uint8_t> deq(const Bytes& b) { return std::deque<uint8_t>(b.begin(), b.end()); }

TEST(PeripheralFrames, CutsEveryCompleteFrameOfABurst) {
  struct Case {
    const char* name;
    Bytes in;
    std::vector<Bytes> frames;
    size_t left;
  } cases[] = {
      {"two frames in one burst", cat({frame(8), frame(9, 0x61)}), {frame(8), frame(9, 0x61)}, 0},
      {"bytes before the start byte", cat({{0xFF, 0x00, 0x12}, frame(8)}), {frame(8)}, 0},
      {"zero length start byte passed over", cat({{0x53, 0x00, 0x00, 0x00}, frame(8)}), {frame(8)}, 0},
      {"oversized length passed over", cat({{0x53, 0x01, 0xA1, 0x05}, frame(8)}), {frame(8)}, 0},
      {"largest frame accepted", frame(1440), {frame(1440)}, 0},
      {"incomplete frame waits", cat({frame(8), Bytes{0x53, 0x01, 0x10, 0x00, 0x04}}), {frame(8)}, 5},
      {"short header waits", Bytes{0x53, 0x01, 0x08}, {}, 3},
      {"only noise", Bytes{0x01, 0x02, 0x03}, {}, 0},
      {"empty", Bytes{}, {}, 0},
  };
  for (const auto& c : cases) {
    auto buf = deq(c.in);
    EXPECT_EQ(OsdpUart::cutFrames(buf), c.frames) << c.name;
    EXPECT_EQ(buf.size(), c.left) << c.name;
  }
}

// The cutter's clock, stepped by the tests.
Timer::Clock::time_point cutterNow = Timer::Clock::time_point{} + std::chrono::hours(1);
Timer::Clock::time_point steppedNow() { return cutterNow; }
void step(int ms) { cutterNow += std::chrono::milliseconds(ms); }

struct SteppedCutter {
  PdFrameCutter cutter{OsdpUart::MAX_FRAME_LENGTH, &steppedNow};
  void add(const Bytes& b) { cutter.append(b.data(), b.size()); }
};

// osdp_ID to address 0, sequence 0, CRC: as a control panel sends it.
const Bytes kId{0xFF, 0x53, 0x00, 0x09, 0x00, 0x04, 0x61, 0x00, 0xC0, 0x66};
const Bytes kIdFrame(kId.begin() + 1, kId.end());

// The broken frame seen on a noisy line: its length field reads 0x0309 (777), 27 bytes came.
Bytes brokenLength() {
  Bytes b{0xFF, 0x53, 0x00, 0x09, 0x03, 0xC5};
  while (b.size() < 27) b.push_back(static_cast<uint8_t>(0x10 + b.size()));
  return b;
}

const std::chrono::microseconds kGap = frame_gap::FLOOR;
void stepGap(int extraUs = 0) { cutterNow += kGap + std::chrono::microseconds(extraUs); }

// A POLL to address 0 at sequence 1, CRC, as the stray-start-byte case on the line had it.
const Bytes kPollFrame = osdptest::command(0x00, 0, 0x60);

TEST(PeripheralFrames, ABrokenLengthHoldsItsFramesOnlyUntilTheLineFallsSilent) {
  SteppedCutter c;
  c.add(cat({brokenLength(), kId}));
  EXPECT_TRUE(c.cutter.cut().empty()) << "777 bytes may still come";
  ASSERT_TRUE(c.cutter.deadline());
  EXPECT_EQ(*c.cutter.deadline(), cutterNow + kGap + std::chrono::microseconds(1));
  stepGap();  // silent for the gap: still in time
  EXPECT_TRUE(c.cutter.cut().empty());
  stepGap(1 - static_cast<int>(kGap.count()));
  // Given up: the hunt starts at the byte after its start byte and finds the command inside.
  EXPECT_EQ(c.cutter.cut(), std::vector<Bytes>{kIdFrame});
  EXPECT_EQ(c.cutter.size(), 0u);
  EXPECT_FALSE(c.cutter.deadline());
  c.add(kId);
  EXPECT_EQ(c.cutter.cut(), std::vector<Bytes>{kIdFrame}) << "the next command at once";
}

TEST(PeripheralFrames, SilenceInsideAFrameCases) {
  const Bytes head(kId.begin(), kId.begin() + 4);  // mark, start byte, address, length low
  const Bytes rest(kId.begin() + 4, kId.end());
  struct Case {
    const char* name;
    int extraUs;  // the silence between the two parts, beyond the gap
    std::vector<Bytes> frames;
  } cases[] = {
      {"completed in time", 0, {kIdFrame}},
      {"completed after a silence longer than the gap", 1, {}},
  };
  for (const auto& k : cases) {
    SteppedCutter c;
    c.add(head);
    stepGap(k.extraUs);
    c.add(rest);
    EXPECT_EQ(c.cutter.cut(), k.frames) << k.name;
    EXPECT_EQ(c.cutter.size(), 0u) << k.name;
  }

  // A half frame, a silence, then a whole command: the command at once.
  SteppedCutter c;
  c.add(Bytes(kId.begin(), kId.begin() + 6));
  stepGap(1);
  c.add(kId);
  EXPECT_EQ(c.cutter.cut(), std::vector<Bytes>{kIdFrame});

  // A header that never completes, with nothing after it, goes once the gap is up.
  SteppedCutter d;
  d.add(Bytes{0x53, 0x00});
  EXPECT_TRUE(d.cutter.cut().empty());
  EXPECT_EQ(d.cutter.size(), 2u);
  stepGap(1);
  EXPECT_TRUE(d.cutter.cut().empty());
  EXPECT_EQ(d.cutter.size(), 0u);
}

// A complete frame that fails its check gives way to a good frame that starts inside it; with
// none there it is handed on whole (and the peripheral leaves it unanswered).
TEST(PeripheralFrames, AFailedCheckLooksAgainFromTheByteAfterItsStart) {
  Bytes badCrc = kPollFrame;
  badCrc.back() ^= 0x01;
  Bytes badSum = osdptest::command(0x00, 1, 0x60, {}, false);
  badSum.back() ^= 0x01;
  struct Case {
    const char* name;
    Bytes line;
    std::vector<Bytes> atOnce;
    std::vector<Bytes> afterSilence;  // once the line has been silent for longer than the gap
  } cases[] = {
      {"a stray start byte reads the command's header as a length of 83, which more commands fill",
       cat({{0x53, 0xFF}, repeat(kPollFrame, 11)}), std::vector<Bytes>(11, kPollFrame), {}},
      {"the same with one command: found at the silence", cat({{0x53, 0xFF}, kPollFrame}), {}, {kPollFrame}},
      {"half a frame, then a whole command", cat({Bytes(kIdFrame.begin(), kIdFrame.begin() + 5), kIdFrame}),
       {kIdFrame},
       {}},
      {"a wrong CRC, nothing inside: handed on", cat({badCrc, kIdFrame}), {badCrc, kIdFrame}, {}},
      {"a wrong checksum, nothing inside: handed on", badSum, {badSum}, {}},
      // The last start bytes read the command's start byte as a length of 83.
      {"a burst of start bytes", cat({Bytes(256, 0x53), kPollFrame}), {}, {kPollFrame}},
      {"a length of 65535", cat({{0x53, 0x00, 0xFF, 0xFF, 0x04}, kPollFrame}), {kPollFrame}, {}},
  };
  for (const auto& k : cases) {
    SteppedCutter c;
    c.add(k.line);
    EXPECT_EQ(c.cutter.cut(), k.atOnce) << k.name;
    stepGap(1);
    EXPECT_EQ(c.cutter.cut(), k.afterSilence) << k.name;
    EXPECT_EQ(c.cutter.size(), 0u) << k.name;
  }

  // A start byte inside a failed frame whose frame is not complete yet holds the failed one
  // back: it may be the real command, or it goes at the silence and the failed one is handed on.
  SteppedCutter c;
  const Bytes failed{0x53, 0x00, 0x0A, 0x00, 0x04, 0x60, 0x53, 0x00, 0x0C, 0x00};
  c.add(failed);
  EXPECT_TRUE(c.cutter.cut().empty());
  stepGap(1);
  EXPECT_EQ(c.cutter.cut(), std::vector<Bytes>{failed});
  c.add(Bytes{0x53, 0x00, 0x0A, 0x00, 0x04, 0x60});
  c.add(Bytes(kPollFrame.begin(), kPollFrame.begin() + 4));
  EXPECT_TRUE(c.cutter.cut().empty());
  c.add(Bytes(kPollFrame.begin() + 4, kPollFrame.end()));
  EXPECT_EQ(c.cutter.cut(), std::vector<Bytes>{kPollFrame});
}

TEST(PeripheralFrames, TheGapIsAFewCharactersButNeverShorterThanTheFloor) {
  EXPECT_EQ(frame_gap::forRate(115200), frame_gap::FLOOR);
  EXPECT_EQ(frame_gap::forRate(9600), frame_gap::FLOOR);
  EXPECT_EQ(frame_gap::forRate(0), frame_gap::FLOOR);
  // Four characters of ten bits at 1200 bit/s.
  EXPECT_EQ(frame_gap::forRate(1200), std::chrono::microseconds(33333));
}

TEST(PeripheralFrames, AStrayStartByteCostsNothingWhenItsLengthCannotBeOurs) {
  // The stray byte's length field reads 0x0900 (above the receive buffer): dropped at once.
  SteppedCutter c;
  c.add(cat({{0x53}, kIdFrame}));
  EXPECT_EQ(c.cutter.cut(), std::vector<Bytes>{kIdFrame});
  // Refused on its length field alone, before the header is complete.
  c.add(Bytes{0x53, 0x00, 0xA1, 0x05});
  EXPECT_TRUE(c.cutter.cut().empty());
  EXPECT_EQ(c.cutter.size(), 0u);
}

class OsdpPort : public ::testing::Test {
 protected:
  void SetUp() override {
    Config::getInstance().systemMode = READER;
    Config::getInstance().osdpConfig.baudRate = 115200;
    OsdpUart::Open(115200);  // the coprocessor line is not open here: its notice times out at once
    drainQueue();
  }
  void TearDown() override {
    OsdpUart::setControlPanelReceiver({});
    OsdpUart::Close();
    Config::getInstance().systemMode = READER;
  }
  std::vector<Bytes> drainQueue() {
    std::vector<Bytes> frames;
    Bytes f;
    while (OsdpUart::takeFrame(f, std::chrono::microseconds(1))) frames.push_back(f);
    return frames;
  }
  uint64_t signalled() {
    uint64_t n = 0;
    if (read(OsdpUart::rx_fd(), &n, sizeof(n)) != sizeof(n)) return 0;
    return n;
  }
  void send(const Bytes& b) {
    ASSERT_TRUE(root.osdp().write(b));
    OsdpUart::IRQ();
  }
  varneltest::Root root;
};

TEST_F(OsdpPort, PeripheralRoleSignalsEachCutFrame) {
  send(cat({{0xFF}, frame(8), {0x53, 0x00, 0x00, 0x00}, frame(10)}));
  EXPECT_EQ(signalled(), 2u);
  EXPECT_EQ(drainQueue(), (std::vector<Bytes>{frame(8), frame(10)}));

  // A frame split over two bursts is cut once it is complete.
  const Bytes f = frame(12);
  send(Bytes(f.begin(), f.begin() + 5));
  EXPECT_TRUE(drainQueue().empty());
  send(Bytes(f.begin() + 5, f.end()));
  EXPECT_EQ(drainQueue(), std::vector<Bytes>{f});
}

TEST_F(OsdpPort, TheFrameTimerGivesUpABrokenFrameOnAQuietLine) {
  send(cat({{0x53}, kId}));  // the stray byte's length field reads 0x53 from the command's bytes
  EXPECT_TRUE(drainQueue().empty()) << "its 83 bytes may still come";
  pollfd p{OsdpUart::timer_fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "the frame timer did not fire";
  OsdpUart::frameTimerIRQ();
  EXPECT_EQ(signalled(), 1u);
  EXPECT_EQ(drainQueue(), std::vector<Bytes>{kIdFrame});
  EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing waits: the timer is disarmed";
}

TEST_F(OsdpPort, NeitherRoleDiscardsTheBytes) {
  Config::getInstance().systemMode = UNDEFINED;
  send(frame(8));
  EXPECT_TRUE(drainQueue().empty());
  Config::getInstance().systemMode = READER;
  send(frame(9));
  EXPECT_EQ(drainQueue(), std::vector<Bytes>{frame(9)}) << "nothing kept from before";
}

TEST_F(OsdpPort, ControllerRoleFeedsEveryByteToTheDecoder) {
  Bytes got;
  int resets = 0;
  OsdpUart::setControlPanelReceiver(
      {[&](uint8_t b, OsdpUart::Clock::time_point, OsdpUart::Gap) { got.push_back(b); }, [&] { ++resets; }, nullptr});
  Config::getInstance().systemMode = CONTR;
  const Bytes line = cat({{0xFF, 0x12}, frame(8)});
  send(line);
  EXPECT_EQ(got, line);
  EXPECT_TRUE(drainQueue().empty());

  OsdpUart::writeUart(Bytes{0xFF, 0x53, 0x01});
  EXPECT_EQ(resets, 1) << "writing a frame resets the decoder";
  EXPECT_EQ(root.osdp().read(3, 1000), (Bytes{0xFF, 0x53, 0x01}));
  OsdpUart::setBaud(38400);
  EXPECT_EQ(resets, 2) << "a new speed resets the decoder";
}

TEST_F(OsdpPort, SpeedChangesOnlyForANewRate) {
  const std::string slave = root.osdp().slaveName();
  EXPECT_EQ(varneltest::ptySpeed(slave), B115200);
  EXPECT_EQ(OsdpUart::getBaud(), 115200u);
  int resets = 0;
  OsdpUart::setControlPanelReceiver({nullptr, [&] { ++resets; }, nullptr});
  OsdpUart::setBaud(0);
  OsdpUart::setBaud(115200);
  EXPECT_EQ(resets, 0);
  for (auto [rate, speed] : {std::pair<uint32_t, speed_t>{9600, B9600}, {19200, B19200}, {38400, B38400}}) {
    OsdpUart::setBaud(rate);
    EXPECT_EQ(varneltest::ptySpeed(slave), speed) << rate;
  }
  // A rate the coprocessor does not know: the port runs at 115200 and the error reaches the caller.
  EXPECT_THROW(OsdpUart::setBaud(57600), std::runtime_error);
  EXPECT_EQ(varneltest::ptySpeed(slave), B115200);

  Config::getInstance().osdpConfig.baudRate = 19200;
  OsdpUart::setBaud();
  EXPECT_EQ(varneltest::ptySpeed(slave), B19200);
  EXPECT_EQ(OsdpUart::portPath(), root.path() + "/dev/ttyS2");
}

TEST(OsdpPortPath, DefaultIsTtyS2) {
  unsetenv("READER_ROOT");
  EXPECT_EQ(OsdpUart::portPath(), "/dev/ttyS2");
}

TEST(OsdpPortLock, PortHeldElsewhereIsRefused) {
  varneltest::Root root;
  int holder = open(root.osdp().slaveName().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  try {
    OsdpUart::Open(115200);
    FAIL() << "opened a port held elsewhere";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to open UART FD");
  }
  close(holder);
}

// A stand-in codec: a frame is "S<n bytes>E"; any byte outside a frame is noise.
struct FakePacket {
  int rxByte(uint8_t b) {
    if (b == 'S') {
      body.clear();
      open = true;
      return 10;
    }
    if (!open) return 11;
    if (b == 'E') {
      open = false;
      return 0;
    }
    body.push_back(b);
    return 10;
  }
  void ResetRx() {
    open = false;
    ++resets;
  }
  void RescanRx() { ResetRx(); }
  void print() const {}
  bool receiving() const { return open; }
  bool frameTimedOut() const { return false; }
  Bytes body;
  bool open = false;
  int resets = 0;
};

TEST_F(OsdpPort, ControllerRoleQueuesEveryDecodedReplyInOrder) {
  auto& cp = OsdpCpReceiver<FakePacket>::instance();
  OsdpUart::setControlPanelReceiver(cp.receiver());
  Config::getInstance().systemMode = CONTR;
  send(Bytes{'x', 'S', '1', 'E', 'S', '2', '2', 'E', 'S', '3'});  // two replies and a half one
  EXPECT_EQ(cp.getPacketCount(), 2);
  FakePacket p;
  ASSERT_TRUE(cp.getPacket(p));
  EXPECT_EQ(p.body, Bytes{'1'});
  ASSERT_TRUE(cp.getPacket(p));
  EXPECT_EQ(p.body, (Bytes{'2', '2'}));
  EXPECT_EQ(cp.getPacketCount(), 0);
  EXPECT_FALSE(cp.getPacket(p));
  EXPECT_TRUE(p.body.empty()) << "nothing came: a default packet";

  send(Bytes{'3', 'E', 'S', '4', 'E'});  // the half reply completes across bursts
  EXPECT_EQ(cp.getPacketCount(), 2);
  cp.flush();
  EXPECT_EQ(cp.getPacketCount(), 0);
  EXPECT_FALSE(cp.getPacket(p));
  send(Bytes{'S', '5', 'E'});
  ASSERT_TRUE(cp.getPacket(p));
  EXPECT_EQ(p.body, Bytes{'5'});
}

}  // namespace READER_UNITY_ID
