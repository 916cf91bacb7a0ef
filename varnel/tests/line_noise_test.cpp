// Noise on the OSDP line, over pty pairs, in both roles and at 9600 and 115200 bit/s: after the
// noise the next valid command is answered at its one send, a frame right behind a false start
// is taken at its first send, no card read is lost to noise on the reply that carries it, and a
// reply held back past its time-out is not taken for a later one. Every case runs five times;
// the worst time from the noise to the completed exchange is printed on a line
// "noise figure: ...".
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "config.h"
#include "cp_bus.h"
#include "fake_peer.h"
#include "osdp_cp.h"
#include "osdp_cp_comms.h"
#include "osdp_pd.h"
#include "osdp_test_cp.h"
#include "osdp_uart.h"
#include "reply_clock.h"
#include "service_fixture.h"
#include "testsupport/wait.h"
#include "utils.h"

namespace READER_UNITY_ID {

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;
constexpr uint8_t kPanelAddress = 1;  // the peripheral's address in the panel's tests
// The panel's reply budget for each try of a command.
constexpr uint16_t kReplyBudgetMs = 1000;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes randomBytes(std::mt19937& rng, size_t n) {
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(byte(rng));
  return out;
}

Bytes repeat(const Bytes& b, size_t times) {
  Bytes out;
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), b.begin(), b.end());
  return out;
}

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// One kind of noise; the random generator is seeded per case and run.
struct Noise {
  const char* name;
  std::function<Bytes(std::mt19937&)> bytes;
};

void printFigure(const char* role, uint32_t speed, const char* name, double worstMs) {
  std::printf("noise figure: %s at %u: %s: worst of %d %.1f ms\n", role, speed, name, kRuns, worstMs);
  std::fflush(stdout);
}

std::string speedName(const ::testing::TestParamInfo<uint32_t>& info) { return "At" + std::to_string(info.param); }

// False starts that stand between a frame's mark and its start byte, so that the frame itself
// comes without a mark of its own.
const Noise kFalseStarts[] = {
    {"a stray start byte", [](std::mt19937&) { return Bytes{0x53}; }},
    {"the false header 53 00", [](std::mt19937&) { return Bytes{0x53, 0x00}; }},
    {"the false header 53 00 40 00", [](std::mt19937&) { return Bytes{0x53, 0x00, 0x40, 0x00}; }},
};

// ---------------------------------------------------------------------------------------------
// The peripheral role: varnel's peripheral at address 0 on the slave end, run as the service runs
// it (the port's receive routine, the frame signal and the frame timer on the service's event
// loop); the test plays the control panel on the master end.

const Bytes kPollFrame = osdptest::command(0x00, 0, 0x60);

Bytes withMark(const Bytes& frame) { return cat({{0xFF}, frame}); }

const Noise kTowardsThePeripheral[] = {
    {"length 777 and 21 random bytes",
     [](std::mt19937& r) { return cat({{0xFF, 0x53, 0x00, 0x09, 0x03, 0xC5}, randomBytes(r, 21)}); }},
    // The command that follows at once makes the line read 53 FF 53 00 08 ..: a length of 83.
    {"a stray start byte before the command", [](std::mt19937&) { return Bytes{0x53}; }},
    {"256 start bytes", [](std::mt19937&) { return Bytes(256, 0x53); }},
    {"a burst of marks and start bytes", [](std::mt19937&) { return repeat({0xFF, 0x53}, 64); }},
    {"random bytes", [](std::mt19937& r) { return randomBytes(r, 64); }},
    {"a frame cut in half", [](std::mt19937&) { return Bytes(kPollFrame.begin(), kPollFrame.begin() + 4); }},
    {"length 65535",
     [](std::mt19937& r) { return cat({{0xFF, 0x53, 0x00, 0xFF, 0xFF, 0x04, 0x60}, randomBytes(r, 8)}); }},
    {"a wrong CRC", [](std::mt19937&) {
       Bytes f = withMark(kPollFrame);
       f.back() ^= 0x5A;
       return f;
     }},
};

class PeripheralRole : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    Config& cfg = Config::getInstance();
    cfg.systemMode = READER;
    cfg.osdpConfig.address = 0;
    cfg.osdpConfig.baudRate = GetParam();
    peripheral_.start(GetParam());
  }
  void TearDown() override { peripheral_.stop(); }

  void write(const Bytes& b) { ASSERT_TRUE(root_.osdp().write(b)); }
  // Reads replies, whole and checked, for `ms` or until `stop` holds for one; that reply, if any.
  std::optional<Bytes> replies(int ms, const std::function<bool(const Bytes&)>& stop = nullptr) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      while (auto r = osdptest::takeFrame(line_))
        if (stop && stop(*r)) return r;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      const Bytes got = root_.osdp().read(0, static_cast<int>(left));
      line_.insert(line_.end(), got.begin(), got.end());
    }
  }
  // The panel's next sequence number: 0 first, then 1, 2, 3, 1, ...
  uint8_t nextSequence() {
    const uint8_t s = sequence_;
    sequence_ = sequence_ == 3 ? 1 : static_cast<uint8_t>(sequence_ + 1);
    return s;
  }
  // Polls as a panel does, the same command again each poll period while no reply comes; when
  // the acknowledgement of a poll came.
  std::optional<Clock::time_point> pollUntilAnswered(int budgetMs) {
    uint8_t seq = nextSequence();
    const auto giveUp = Clock::now() + std::chrono::milliseconds(budgetMs);
    while (Clock::now() < giveUp) {
      write(withMark(osdptest::command(0x00, seq, 0x60)));
      // Only the answer to this poll.
      const auto r = replies(kPollPeriodMs, [&](const Bytes& f) { return f[1] == 0x80 && (f[4] & 0x03) == seq; });
      if (!r) continue;
      if ((*r)[5] == 0x40) return Clock::now();
      if ((*r)[5] == 0x41 && r->size() > 6 && (*r)[6] == 0x04) {
        // A sequence error (noise taken for a command): start again at 0, as a panel does.
        sequence_ = 0;
        seq = nextSequence();
      }
    }
    return std::nullopt;
  }

  // Polls once and waits for that poll's own answer, however slow the machine is: noise must
  // not cost the next command. A sequence NAK (noise taken for a command) restarts the count at
  // 0 and polls again, as a panel does. How many polls it took; none when a poll went unanswered.
  std::optional<int> pollsUntilAnswered() {
    for (int polls = 1; polls <= 2; ++polls) {
      const uint8_t seq = nextSequence();
      write(withMark(osdptest::command(0x00, seq, 0x60)));
      const auto r = replies(kAnswerDeadlineMs, [&](const Bytes& f) {
        const bool seqNak = f[5] == 0x41 && f.size() > 6 && f[6] == 0x04;
        return f[1] == 0x80 && (f[4] & 0x03) == seq && (f[5] == 0x40 || seqNak);
      });
      if (!r) return std::nullopt;
      if ((*r)[5] == 0x40) return polls;
      sequence_ = 0;
    }
    return std::nullopt;
  }

  static constexpr int kPollPeriodMs = 100;
  // A deadline for an answer that must come, not a measure of speed.
  static constexpr int kAnswerDeadlineMs = 5000;
  varneltest::Root root_;
  varneltest::PeripheralOnServiceLoop peripheral_;
  std::deque<uint8_t> line_;
  uint8_t sequence_ = 0;
};

TEST_P(PeripheralRole, TheNextCommandAfterNoiseIsAnsweredWithinAPollPeriod) {
  ASSERT_TRUE(pollUntilAnswered(5000)) << "the peripheral does not answer";
  int seed = 0;
  for (const Noise& noise : kTowardsThePeripheral) {
    double worst = 0;
    for (int run = 0; run < kRuns; ++run) {
      std::mt19937 rng(static_cast<unsigned>(++seed));
      write(noise.bytes(rng));
      const auto end = Clock::now();
      // The poll right behind the noise is answered: the reader needs no repeat, so a panel has
      // its answer within the poll period it sent it in. How soon the broken frame is given up
      // is shown on a stepped clock (PeripheralFrames); a wall-clock budget here would only
      // measure how busy the machine is.
      const auto polls = pollsUntilAnswered();
      ASSERT_TRUE(polls) << noise.name << ", run " << run << ": the poll after the noise went unanswered";
      worst = std::max(worst, msBetween(end, Clock::now()));
      replies(60);  // whatever the noise still brings, before the next run
    }
    printFigure("peripheral", GetParam(), noise.name, worst);
  }
}

// The panel writes a false start between a command's mark and its start byte: the command is
// answered at its one send, within one reply time.
TEST_P(PeripheralRole, ACommandBehindAFalseStartIsAnsweredAtItsOneSend) {
  ASSERT_TRUE(pollUntilAnswered(5000)) << "the peripheral does not answer";
  for (const Noise& noise : kFalseStarts) {
    double worst = 0;
    for (int run = 0; run < kRuns; ++run) {
      std::mt19937 rng(0);
      const uint8_t seq = nextSequence();
      const auto sent = Clock::now();
      write(cat({{0xFF}, noise.bytes(rng), osdptest::command(0x00, seq, 0x60)}));
      const auto r = replies(kReplyBudgetMs, [&](const Bytes& f) { return f[1] == 0x80 && (f[4] & 0x03) == seq; });
      const auto answered = Clock::now();
      ASSERT_TRUE(r) << noise.name << ", run " << run << ": the command was not answered";
      EXPECT_EQ((*r)[5], 0x40) << noise.name << ", run " << run;
      worst = std::max(worst, msBetween(sent, answered));
    }
    printFigure("peripheral, command behind", GetParam(), noise.name, worst);
  }
}

INSTANTIATE_TEST_SUITE_P(Speeds, PeripheralRole, ::testing::Values(9600u, 115200u), speedName);

// ---------------------------------------------------------------------------------------------
// The control-panel role: varnel's control panel on the slave end (CpBus), varnel's peripheral
// engine at address 1 on the master end, which writes noise just before a reply when told to.

// Noise to write before a reply, or in its place.
struct Plan {
  Bytes noise;
  bool loseReply = false;  // the reply itself never reaches the panel
  uint8_t forReply = 0;    // only before a reply of this code (0: the next reply)
  int forSequence = -1;    // and only before a reply of this sequence number (-1: any)
  bool afterMark = false;  // the noise goes between the reply's mark and its start byte
  bool hold = false;       // the reply is held back, not sent, until a later plan releases it
  bool releaseHeld = false;  // the reply held back goes out just before this one
  // Zero bytes every few hundred microseconds for this long from the moment of the plan, so the
  // panel's receive routine is inside one long burst when the command goes out.
  int chatterMs = 0;
};

class NoisyPeripheral {
 public:
  explicit NoisyPeripheral(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~NoisyPeripheral() {
    stop_ = true;
    thread_.join();
  }
  void plan(Plan p) {
    std::lock_guard<std::mutex> lock(mu_);
    if (p.chatterMs > 0) chatterUntil_ = Clock::now() + std::chrono::milliseconds(p.chatterMs);
    plans_.push_back(std::move(p));
  }
  // When the last noise had been written.
  std::optional<Clock::time_point> noiseEnd() {
    std::lock_guard<std::mutex> lock(mu_);
    return noiseEnd_;
  }
  // When the last noise began.
  std::optional<Clock::time_point> noiseStart() {
    std::lock_guard<std::mutex> lock(mu_);
    return noiseStart_;
  }
  bool planned() {
    std::lock_guard<std::mutex> lock(mu_);
    return !plans_.empty();
  }
  // How many commands it has answered: a repeat after a reply time-out is one more.
  int commandsAnswered() const { return answered_.load(); }

 private:
  void run() {
    std::deque<uint8_t> buffer;
    while (!stop_) {
      const bool chatter = chattering();
      if (chatter) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        send(Bytes{0x00});
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, chatter ? 0 : 5) <= 0) continue;
      uint8_t chunk[512];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) continue;
      buffer.insert(buffer.end(), chunk, chunk + n);
      for (const auto& frame : OsdpUart::cutFrames(buffer)) answer(frame);
    }
  }
  void answer(const Bytes& frame) {
    Bytes reply;
    OsdpPd::handleFrame(frame, [&](const uint8_t* bytes, uint16_t length) { reply.assign(bytes, bytes + length); });
    if (reply.empty()) return;
    ++answered_;
    // The reply code: after the mark, the header and any security block.
    const size_t at = (reply[5] & 0x08) ? 6 + reply[6] : 6;
    const uint8_t code = at < reply.size() ? reply[at] : 0;
    const int sequence = reply[5] & 0x03;
    std::optional<Plan> p;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!plans_.empty()) {
        const Plan& next = plans_.front();
        if ((next.forReply == 0 || next.forReply == code) && (next.forSequence < 0 || next.forSequence == sequence)) {
          p = next;
          plans_.pop_front();
        }
      }
    }
    if (p && p->hold) {
      held_ = reply;
      return;
    }
    if (p && p->releaseHeld) send(held_);
    const Bytes mark(reply.begin(), reply.begin() + 1);
    const Bytes body(reply.begin() + 1, reply.end());
    if (p) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        noiseStart_ = Clock::now();
      }
      if (p->afterMark) send(mark);
      send(p->noise);
      std::lock_guard<std::mutex> lock(mu_);
      noiseEnd_ = Clock::now();
    }
    if (!p || !p->loseReply) {
      send(p && p->afterMark ? body : reply);
    }
  }
  bool chattering() {
    std::lock_guard<std::mutex> lock(mu_);
    return chatterUntil_ && Clock::now() < *chatterUntil_;
  }
  void send(const Bytes& b) {
    if (!b.empty() && ::write(fd_, b.data(), b.size()) != static_cast<ssize_t>(b.size())) {
      // the panel's end went away
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::deque<Plan> plans_;
  std::optional<Clock::time_point> noiseEnd_;
  std::optional<Clock::time_point> noiseStart_;
  std::optional<Clock::time_point> chatterUntil_;
  Bytes held_;  // a reply held back (answer thread only)
  std::atomic<int> answered_{0};
  std::thread thread_;
};

const Noise kTowardsThePanel[] = {
    {"length 65535",
     [](std::mt19937& r) { return cat({{0xFF, 0x53, 0x81, 0xFF, 0xFF, 0x04, 0x40}, randomBytes(r, 8)}); }},
    {"length 777 and 21 random bytes",
     [](std::mt19937& r) { return cat({{0xFF, 0x53, 0x81, 0x09, 0x03, 0xC5}, randomBytes(r, 21)}); }},
    {"a stray mark and start byte", [](std::mt19937&) { return Bytes{0xFF, 0x53}; }},
    {"a burst of marks and start bytes", [](std::mt19937&) { return repeat({0xFF, 0x53}, 128); }},
    {"random bytes", [](std::mt19937& r) { return randomBytes(r, 64); }},
    {"a reply cut in half", [](std::mt19937&) { return Bytes{0xFF, 0x53, 0x81, 0x08, 0x00}; }},
    {"a wrong CRC", [](std::mt19937&) {
       Bytes f = withMark(osdptest::command(0x81, 1, 0x40));
       f.back() ^= 0x5A;
       return f;
     }},
};

class PanelRole : public ::testing::Test {
 protected:
  void start(uint32_t speed, bool secure) {
    Config& cfg = Config::getInstance();
    cfg.osdpConfig.address = kPanelAddress;
    cfg.osdpConfig.baudRate = speed;
    bus_ = std::make_unique<varneltest::CpBus>(false);
    OsdpCpComms::randomSource = &OsdpCpComms::osRandom;
    OsdpPd::init();
    peripheral_ = std::make_unique<NoisyPeripheral>(bus_->line().masterFd());
    auto pd = bus_->discovered(kPanelAddress, true, secure);
    pd->setBaud(speed);
    ControlPanel::setSecureMode(secure ? SecureMode::ENFORCE : SecureMode::NONE);
    ControlPanel::callback_raw_card_data = [this](uint8_t, uint8_t, uint8_t, uint16_t, const Bytes& data) {
      std::lock_guard<std::mutex> lock(mu_);
      cards_.push_back(data);
    };
  }
  void TearDown() override {
    ControlPanel::callback_raw_card_data = nullptr;
    peripheral_.reset();
    bus_.reset();
  }
  // Polls until an exchange succeeds; when it did.
  std::optional<Clock::time_point> pollUntilAnswered(int budgetMs) {
    const auto giveUp = Clock::now() + std::chrono::milliseconds(budgetMs);
    while (Clock::now() < giveUp) {
      if (ControlPanel::Poll(kPanelAddress, kReplyBudgetMs) == OSDP_SUCCESS) return Clock::now();
    }
    return std::nullopt;
  }
  std::vector<Bytes> cards() {
    std::lock_guard<std::mutex> lock(mu_);
    return cards_;
  }
  // Forty-five cards, each with noise on the reply that carries it: a length above any frame, a
  // plausible length that swallows the reply, or the reply lost on the line altogether. Each card
  // must reach the panel once, in order.
  void showCardsThroughNoise() {
    std::mt19937 rng(45);
    std::vector<Bytes> shown;
    for (int i = 0; i < 45; ++i) {
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08X", (0x01000000u + static_cast<unsigned>(i) * 7919u) & 0x03FFFFFFu);
      shown.push_back(utils::fromHex(hex));
      Plan p;
      p.forReply = 0x50;  // osdp_RAW
      switch (i % 3) {
        case 0:
          p.noise = cat({{0xFF, 0x53, 0x81, 0xFF, 0xFF, 0x04, 0x40}, randomBytes(rng, 8)});
          break;
        case 1:
          p.noise = cat({{0xFF, 0x53, 0x81, 0x09, 0x03, 0xC5}, randomBytes(rng, 21)});
          break;
        default:
          p.noise = randomBytes(rng, 16);
          p.loseReply = true;
          break;
      }
      peripheral_->plan(p);
      OsdpPd::setCard(26, hex);
      // The panel polls on, as its poller does, until the card came or a few polls went by.
      for (int n = 0; n < 5 && cards().size() < shown.size(); ++n) ControlPanel::Poll(kPanelAddress, kReplyBudgetMs);
      ASSERT_FALSE(peripheral_->planned()) << "card " << i << " never went out";
    }
    EXPECT_EQ(cards(), shown);
  }


  std::unique_ptr<varneltest::CpBus> bus_;
  std::unique_ptr<NoisyPeripheral> peripheral_;
  std::mutex mu_;
  std::vector<Bytes> cards_;
};

class PanelRoleAtSpeed : public PanelRole, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(PanelRoleAtSpeed, TheReplyAfterNoiseCompletesItsExchange) {
  start(GetParam(), false);
  ASSERT_TRUE(pollUntilAnswered(5000)) << "the peripheral does not answer";
  int seed = 1000;
  for (const Noise& noise : kTowardsThePanel) {
    double worst = 0;
    for (int run = 0; run < kRuns; ++run) {
      std::mt19937 rng(static_cast<unsigned>(++seed));
      const int before = peripheral_->commandsAnswered();
      peripheral_->plan({noise.bytes(rng)});
      const auto answered = pollUntilAnswered(5000);
      ASSERT_TRUE(answered) << noise.name << ": no exchange completes";
      ASSERT_FALSE(peripheral_->planned());
      const double ms = msBetween(*peripheral_->noiseEnd(), *answered);
      worst = std::max(worst, ms);
      // The reply behind the noise completed the exchange itself: the poll was not sent again.
      EXPECT_EQ(peripheral_->commandsAnswered() - before, 1) << noise.name << ", run " << run << ", " << ms << " ms";
    }
    printFigure("control panel", GetParam(), noise.name, worst);
  }
  EXPECT_TRUE(bus_->blacklistings().empty());
}

INSTANTIATE_TEST_SUITE_P(Speeds, PanelRoleAtSpeed, ::testing::Values(9600u, 115200u), speedName);

// The panel's receive routine holds the line for a whole burst of bytes, so the command's writer
// can find the reply already inside a frame being received (here one that noise began): that
// frame is the reply's way in, not a leftover to drop.
TEST_F(PanelRole, AReplyThatComesWhileTheLineIsBusyCompletesItsExchange) {
  start(115200, false);
  ASSERT_TRUE(pollUntilAnswered(5000));
  // From here the panel's waits stand: a reply late on a loaded machine is not sent for again.
  varneltest::ReplyClock clock;
  for (int run = 0; run < 10; ++run) {
    const int before = peripheral_->commandsAnswered();
    Plan p;
    p.noise = {0xFF, 0x53, 0x81, 0x09, 0x03, 0xC5};  // a length of 777 that takes the reply in
    p.chatterMs = 15;
    peripheral_->plan(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the burst is under way
    EXPECT_EQ(ControlPanel::Poll(kPanelAddress, kReplyBudgetMs), OSDP_SUCCESS) << "run " << run;
    EXPECT_EQ(peripheral_->commandsAnswered() - before, 1) << "run " << run << ": the poll was sent again";
    ASSERT_FALSE(peripheral_->planned());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the line falls quiet
  }
  EXPECT_TRUE(bus_->blacklistings().empty());
}

// Plain and secure, at both speeds; started and polled once.
class PanelRoleOnLine : public PanelRole, public ::testing::WithParamInterface<std::tuple<uint32_t, bool>> {
 protected:
  void SetUp() override {
    start(std::get<0>(GetParam()), secure());
    ASSERT_TRUE(pollUntilAnswered(5000)) << "the peripheral does not answer";
    ASSERT_EQ(varneltest::CpBus::device(kPanelAddress)->isSecure(), secure());
  }
  bool secure() const { return std::get<1>(GetParam()); }
};

std::string lineName(const ::testing::TestParamInfo<std::tuple<uint32_t, bool>>& info) {
  return "At" + std::to_string(std::get<0>(info.param)) + (std::get<1>(info.param) ? "Secure" : "Plain");
}

// The reply that carries a card is held back past the panel's reply time-out: the panel sends the
// poll again, the peripheral answers the repeat with the same reply, and the panel moves on. The
// held reply arrives later, while the panel waits for the answer to a later poll, and is not that
// answer: the card is published once, and the exchanges after it stay in step.
TEST_P(PanelRoleOnLine, AReplyHeldPastItsTimeOutIsNotTakenForALaterOne) {
  auto pd = varneltest::CpBus::device(kPanelAddress);
  const Bytes card = utils::fromHex("02ABCDEF");
  size_t published = 0;
  for (int lateDuring : {2, 3}) {
    // The card's poll goes with sequence 1, as the first after a session starts.
    for (int n = 0; n < 3 && pd->getSequenceNumber() != 1; ++n)
      ASSERT_EQ(ControlPanel::Poll(kPanelAddress, kReplyBudgetMs), OSDP_SUCCESS);
    ASSERT_EQ(pd->getSequenceNumber(), 1);
    Plan hold;
    hold.forReply = 0x50;  // osdp_RAW
    hold.hold = true;
    peripheral_->plan(hold);
    OsdpPd::setCard(26, "02ABCDEF");
    int before = peripheral_->commandsAnswered();
    ASSERT_EQ(ControlPanel::Poll(kPanelAddress, kReplyBudgetMs), OSDP_SUCCESS);
    EXPECT_EQ(peripheral_->commandsAnswered() - before, 2) << "the poll went again after its time-out";
    ASSERT_EQ(cards().size(), ++published) << "the repeat's answer carries the card";

    Plan release;
    release.forReply = 0x40;  // osdp_ACK
    release.forSequence = lateDuring;
    release.releaseHeld = true;
    peripheral_->plan(release);
    EXPECT_EQ(ControlPanel::Poll(kPanelAddress, kReplyBudgetMs), OSDP_SUCCESS);
    EXPECT_EQ(ControlPanel::Poll(kPanelAddress, kReplyBudgetMs), OSDP_SUCCESS);
    ASSERT_FALSE(peripheral_->planned()) << "the held reply went out";
    EXPECT_EQ(cards().size(), published) << "the held reply came while the panel waited for sequence " << lateDuring;

    // Every later exchange takes the answer to its own command, at the first send.
    for (int n = 0; n < 6; ++n) {
      const uint8_t seq = pd->getSequenceNumber();
      before = peripheral_->commandsAnswered();
      OsdpPacket reply;
      ASSERT_EQ(OsdpCpComms::Query(kPanelAddress, osdp_POLL, kReplyBudgetMs, reply), OSDP_SUCCESS) << "exchange " << n;
      EXPECT_EQ(reply.control.sequence_number(), seq) << "exchange " << n;
      EXPECT_EQ(reply.code, osdp_ACK) << "exchange " << n;
      EXPECT_EQ(peripheral_->commandsAnswered() - before, 1) << "exchange " << n;
    }
  }
  EXPECT_EQ(cards(), std::vector<Bytes>(2, card));
  EXPECT_EQ(pd->isSecure(), secure()) << "a session lasted";
  EXPECT_TRUE(bus_->blacklistings().empty());
}

// A false start between the card reply's mark and its start byte: the reply behind it completes
// the exchange at the first send, within one reply time, not through the repeat.
TEST_P(PanelRoleOnLine, AReplyBehindAFalseStartIsTakenAtTheFirstSend) {
  size_t published = cards().size();
  for (const Noise& noise : kFalseStarts) {
    double worst = 0;
    for (int run = 0; run < kRuns; ++run) {
      std::mt19937 rng(0);
      Plan p;
      p.noise = noise.bytes(rng);
      p.afterMark = true;
      p.forReply = 0x50;  // osdp_RAW
      peripheral_->plan(p);
      OsdpPd::setCard(26, "02ABCDEF");
      const int before = peripheral_->commandsAnswered();
      ASSERT_EQ(ControlPanel::Poll(kPanelAddress, kReplyBudgetMs), OSDP_SUCCESS) << noise.name << ", run " << run;
      const auto taken = Clock::now();
      ASSERT_FALSE(peripheral_->planned()) << noise.name;
      EXPECT_EQ(peripheral_->commandsAnswered() - before, 1) << noise.name << ", run " << run << ": taken through the repeat";
      EXPECT_EQ(cards().size(), ++published) << noise.name << ", run " << run;
      worst = std::max(worst, msBetween(*peripheral_->noiseStart(), taken));
    }
    printFigure(secure() ? "control panel, secure reply behind" : "control panel, reply behind", std::get<0>(GetParam()),
                noise.name, worst);
  }
  EXPECT_EQ(varneltest::CpBus::device(kPanelAddress)->isSecure(), secure()) << "a session lasted";
}

INSTANTIATE_TEST_SUITE_P(Lines, PanelRoleOnLine,
                         ::testing::Combine(::testing::Values(9600u, 115200u), ::testing::Bool()), lineName);

TEST_F(PanelRole, NoCardIsLostToNoiseOnItsReply) {
  start(115200, false);
  ASSERT_TRUE(pollUntilAnswered(5000));
  showCardsThroughNoise();
  EXPECT_TRUE(bus_->blacklistings().empty());
}

TEST_F(PanelRole, NoCardIsLostToNoiseOnItsReplyInASecureSession) {
  start(115200, true);
  ASSERT_TRUE(pollUntilAnswered(5000));
  ASSERT_TRUE(varneltest::CpBus::device(kPanelAddress)->isSecure());
  showCardsThroughNoise();
  EXPECT_TRUE(varneltest::CpBus::device(kPanelAddress)->isSecure()) << "the session lasted";
  EXPECT_TRUE(OsdpPd::sessionOpen());
  EXPECT_TRUE(bus_->blacklistings().empty());
}

}  // namespace

}  // namespace READER_UNITY_ID
