// A frame damaged on the OSDP line. First varnel's peripheral, run as the service runs it, against
// a panel of the common kind scripted here on the line's other end: it takes a reply that carries
// another sequence number than its command for a sequence error, which takes the reader off line,
// and after a reply time-out of silence it sends the command again with the same sequence number.
// Then varnel's own control panel against varnel's peripheral, with a damaged command and with a
// damaged reply. Plain and in a secure session: a damaged frame costs one repeat at most, the
// reader stays on line, and no card, status report or output request is lost or taken twice.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "cp_bus.h"
#include "fake_peer.h"
#include "osdp_cp.h"
#include "osdp_pd.h"
#include "osdp_test_cp.h"
#include "reply_clock.h"
#include "service_fixture.h"

namespace READER_UNITY_ID {

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using osdptest::toHex;

// What the line did to a frame (from its start byte).
struct Damage {
  const char* name;
  void (*apply)(Bytes&);
};

const Damage kDamage[] = {
    {"its check's last byte", [](Bytes& f) { f.back() ^= 0x5A; }},
    {"the sequence number in its control byte", [](Bytes& f) { f[4] ^= 0x03; }},
    {"its address, now another reader's", [](Bytes& f) { f[1] = 0x05; }},
    {"a byte in its middle", [](Bytes& f) { f[f.size() / 2] ^= 0x10; }},
    {"its length one short", [](Bytes& f) { f[2] = static_cast<uint8_t>(f[2] - 1); }},
    {"its length one long", [](Bytes& f) { f[2] = static_cast<uint8_t>(f[2] + 1); }},
};

// What the damaged command was to bring about.
enum class Errand { Card, InputChange, Output };

const char* errandName(Errand e) {
  switch (e) {
    case Errand::Card: return "a poll that fetches a card";
    case Errand::InputChange: return "a poll that fetches an input change";
    case Errand::Output: return "an output command";
  }
  return "";
}

// The card of case `n`: 32 bits, so it is reported as it is given.
std::string cardHex(int n) {
  char text[9];
  std::snprintf(text, sizeof text, "0A0B0C%02X", n & 0xFF);
  return text;
}

// ---------------------------------------------------------------------------------------------
// The panel of the common kind, on the line's master end; the peripheral is at address 0.

class StandardPanel {
 public:
  explicit StandardPanel(testsupport::PtyPair& line) : line_(line) {}

  struct Outcome {
    std::string body = "none";  // code and data of the reply taken
    int sends = 0;              // the command's sends: a repeat is one more
    bool sequenceError = false;  // a reply of another sequence number came: the reader is off line
  };

  // The handshake with the default key (the reader, without a key of its own, is in install mode).
  bool openSession() {
    const Bytes rndA = osdptest::hex("B0B1B2B3B4B5B6B7");
    osdptest::Session s(osdptest::hex("303132333435363738393A3B3C3D3E3F"), rndA);
    Bytes chlng = {0x53, 0x00, 0, 0, static_cast<uint8_t>(0x0C | nextSequence()), 0x03, 0x11, 0x00, 0x76};
    chlng.insert(chlng.end(), rndA.begin(), rndA.end());
    send(osdptest::close(chlng));
    const auto cc = reply(kReplyMs);
    if (!cc || cc->size() != 43) return false;
    std::memcpy(s.rndB, cc->data() + 17, 8);
    if (Bytes(cc->begin() + 25, cc->begin() + 41) != s.clientCryptogram()) return false;
    const Bytes crypto = s.serverCryptogram();
    Bytes scrypt = {0x53, 0x00, 0, 0, static_cast<uint8_t>(0x0C | nextSequence()), 0x03, 0x13, 0x00, 0x77};
    scrypt.insert(scrypt.end(), crypto.begin(), crypto.end());
    send(osdptest::close(scrypt));
    const auto rmac = reply(kReplyMs);
    s.openWith(crypto);
    if (!rmac || rmac->size() < 25 || Bytes(rmac->begin() + 9, rmac->begin() + 25) != Bytes(s.rmac, s.rmac + 16))
      return false;
    session_ = s;
    return true;
  }

  // One command; the line damages its first send when `damage` is given. After silence the
  // command goes again, in the other check form when `switchForm` (which the panel then keeps).
  Outcome exchange(uint8_t cmd, const Bytes& data = {}, const Damage* damage = nullptr, bool switchForm = false) {
    const uint8_t seq = nextSequence();
    uint8_t chain[16] = {0};  // the session's MAC chain before this command
    if (session_) std::memcpy(chain, session_->rmac, sizeof chain);
    Bytes frame = build(seq, cmd, data, crc_, chain);
    Bytes onLine = frame;
    if (damage) damage->apply(onLine);
    send(onLine);
    Outcome o;
    o.sends = 1;
    for (;;) {
      // A damaged send is given the panel's reply time-out; any other a reply must answer.
      const auto r = reply(damage && o.sends == 1 ? kSilenceMs : kReplyMs);
      if (!r) {
        if (!damage || o.sends == 2) return o;
        if (switchForm) {
          crc_ = !crc_;
          frame = build(seq, cmd, data, crc_, chain);
        }
        send(frame);
        ++o.sends;
        continue;
      }
      if (((*r)[4] & 0x03) != seq) {
        o.sequenceError = true;
        return o;
      }
      o.body = decode(*r);
      return o;
    }
  }

  bool usesCrc() const { return crc_; }

 private:
  // The panel's reply time-out: silence this long and the command goes again.
  static constexpr int kSilenceMs = 300;
  // A deadline for a reply that must come.
  static constexpr int kReplyMs = 10000;

  uint8_t nextSequence() {
    const uint8_t s = sequence_;
    sequence_ = sequence_ == 3 ? 1 : static_cast<uint8_t>(sequence_ + 1);
    return s;
  }
  Bytes build(uint8_t seq, uint8_t cmd, const Bytes& data, bool crc, const uint8_t chain[16]) {
    if (!session_) return osdptest::command(0x00, seq, cmd, data, crc);
    std::memcpy(session_->rmac, chain, 16);
    return session_->secure(0x00, seq, cmd, data, true, false, crc);
  }
  void send(const Bytes& frame) {
    Bytes b{0xFF};
    b.insert(b.end(), frame.begin(), frame.end());
    ASSERT_TRUE(line_.write(b));
  }
  // The next whole, checked reply from the reader, or none within `ms`.
  std::optional<Bytes> reply(int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      while (auto f = osdptest::takeFrame(buffer_))
        if ((*f)[1] == 0x80) return f;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      const Bytes got = line_.read(0, static_cast<int>(left));
      buffer_.insert(buffer_.end(), got.begin(), got.end());
    }
  }
  std::string decode(const Bytes& r) {
    uint8_t code = 0;
    Bytes plain;
    if (session_) {
      if (!session_->open(r, code, plain)) return "bad MAC: " + toHex(r);
    } else {
      code = r[5];
      plain.assign(r.begin() + 6, r.end() - ((r[4] & 0x04) ? 2 : 1));
    }
    Bytes out{code};
    out.insert(out.end(), plain.begin(), plain.end());
    return toHex(out);
  }

  testsupport::PtyPair& line_;
  std::deque<uint8_t> buffer_;
  uint8_t sequence_ = 0;
  bool crc_ = true;
  std::optional<osdptest::Session> session_;
};

// The reader's end: the service's broker link, and its peripheral on the port, run by the
// service's event loop (receive routine, frame signal, frame timer).
class APanelThatDropsTheReaderOnASequenceError : public varneltest::ServiceOnBroker,
                                                 public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ServiceOnBroker::SetUp();
    Config& cfg = Config::getInstance();
    cfg.systemMode = READER;
    cfg.osdpConfig.address = 0;
    goOnline({"gpio/request"});
    if (HasFatalFailure()) return;
    peripheral_.start(115200);
  }
  void TearDown() override {
    peripheral_.stop();
    ServiceOnBroker::TearDown();
  }
  bool secure() const { return GetParam(); }

  varneltest::Root root_;
  varneltest::PeripheralOnServiceLoop peripheral_;
};

TEST_P(APanelThatDropsTheReaderOnASequenceError, KeepsItThroughADamagedCommandThatCostsOneRepeat) {
  StandardPanel panel(root_.osdp());
  if (secure()) {
    ASSERT_TRUE(panel.openSession());
  }
  ASSERT_EQ(panel.exchange(0x60).body, "40");
  std::vector<std::string> outputs;
  int n = 0;
  for (const Errand errand : {Errand::Card, Errand::InputChange, Errand::Output}) {
    for (const Damage& damage : kDamage) {
      ++n;
      const bool switchForm = n % 2 == 0;
      SCOPED_TRACE(std::string(errandName(errand)) + ", damaged in " + damage.name +
                   (switchForm ? ", sent again in the other check form" : ", sent again as it was") +
                   (panel.usesCrc() ? " (CRC)" : " (checksum)"));
      uint8_t cmd = 0x60;
      Bytes data;
      std::string expected;
      switch (errand) {
        case Errand::Card:
          OsdpPd::setCard(32, cardHex(n));
          expected = toHex(osdptest::hex("50 00 00 20 00 " + cardHex(n)));
          break;
        case Errand::InputChange:
          OsdpPd::setInput(0, n % 2 ? 16 : 1);
          expected = n % 2 ? "49 10 00" : "49 01 00";
          break;
        case Errand::Output:
          cmd = 0x68;
          data = {0x00, 0x05, static_cast<uint8_t>(n), 0x00};  // timed on for n tenths of a second
          expected = "40";
          outputs.push_back(std::to_string(n * 100) + "ms");
          break;
      }
      const StandardPanel::Outcome o = panel.exchange(cmd, data, &damage, switchForm);
      ASSERT_FALSE(o.sequenceError) << "a reply of another sequence number: the panel takes the reader off line";
      EXPECT_LE(o.sends, 2) << "more than one repeat";
      EXPECT_EQ(o.body, expected);
      // Nothing is reported twice.
      EXPECT_EQ(panel.exchange(0x60).body, "40");
    }
  }
  const StandardPanel::Outcome marker = panel.exchange(0x68, {0x00, 0x05, 0xFF, 0x00});
  EXPECT_EQ(marker.body, "40");
  EXPECT_EQ(outputRequestsUpTo("25500ms"), outputs) << "each output command acted on once";
  EXPECT_EQ(OsdpPd::sessionOpen(), secure()) << "the session lasted";
}

INSTANTIATE_TEST_SUITE_P(Lines, APanelThatDropsTheReaderOnASequenceError, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Secure" : "Plain");
                         });

// ---------------------------------------------------------------------------------------------
// varnel's own roles: its control panel on the slave end (CpBus), its peripheral at address 1 on
// the master end, where the line damages the command or the reply it is told to.

constexpr uint8_t kAddress = 1;
constexpr uint16_t kReplyBudgetMs = 1000;

class LinePeripheral {
 public:
  enum class Spoil { Command, Reply };
  explicit LinePeripheral(int fd) : fd_(fd) {}
  // The next frame of command `code` (or the reply to it) is damaged on the line.
  void spoilNext(uint8_t code, Spoil what) {
    std::lock_guard<std::mutex> lock(mu_);
    plan_ = Plan{code, what};
  }
  // The commands of `code` that reached the line's end, damaged or not.
  int received(uint8_t code) {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_[code];
  }
  // Commands that left the panel waiting for nothing: damaged, or answered by a damaged reply.
  size_t unanswered() const { return unanswered_.load(); }

 private:
  struct Plan {
    uint8_t code;
    Spoil what;
  };
  void answer(Bytes frame) {
    const size_t at = (frame.size() > 6 && (frame[4] & 0x08)) ? 5u + frame[5] : 5u;
    const uint8_t code = at < frame.size() ? frame[at] : 0;
    std::optional<Plan> p;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++counts_[code];
      if (plan_ && plan_->code == code) {
        p = plan_;
        plan_.reset();
      }
    }
    if (p && p->what == Spoil::Command) frame.back() ^= 0x5A;
    Bytes reply;
    OsdpPd::handleFrame(frame, [&](const uint8_t* bytes, uint16_t length) { reply.assign(bytes, bytes + length); });
    if (p && p->what == Spoil::Reply && !reply.empty()) reply.back() ^= 0x5A;
    if (p) ++unanswered_;
    if (!reply.empty() && ::write(fd_, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) {
      // the panel's end went away
    }
  }

  int fd_;
  std::mutex mu_;
  std::optional<Plan> plan_;
  int counts_[256] = {0};
  std::atomic<size_t> unanswered_{0};
  varneltest::OsdpLineEnd end_{fd_, [this](const Bytes& frame) { answer(frame); }};  // last: first to stop
};

class VarnelsOwnRoles : public varneltest::ServiceOnBroker, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ServiceOnBroker::SetUp();
    peripheral_ = std::make_unique<LinePeripheral>(startBus(kAddress));
    goOnline({"gpio/request"});
    if (HasFatalFailure()) return;
    bus_->discovered(kAddress, true, true);
    ControlPanel::setSecureMode(secure() ? SecureMode::ENFORCE : SecureMode::NONE);
    ControlPanel::callback_raw_card_data = [this](uint8_t, uint8_t, uint8_t, uint16_t, const Bytes& data) {
      std::lock_guard<std::mutex> lock(mu_);
      cards_.push_back(toHex(data));
    };
  }
  void TearDown() override {
    ControlPanel::callback_raw_card_data = nullptr;
    peripheral_.reset();
    ServiceOnBroker::TearDown();
  }
  bool secure() const { return GetParam(); }
  std::vector<std::string> cards() {
    std::lock_guard<std::mutex> lock(mu_);
    return cards_;
  }
  // Runs one exchange of the panel; each wait that a damaged frame leaves unanswered is ended on
  // the panel's stepped reply clock, the others are waited for however long they take.
  template <class Call>
  OSDP_RESULT_CODE run(Call call) {
    const size_t before = peripheral_->unanswered();
    return varneltest::ReplyClock::whileUnanswered([&] { return peripheral_->unanswered() - before; }, call);
  }

  varneltest::ReplyClock clock_;
  std::unique_ptr<LinePeripheral> peripheral_;
  std::mutex mu_;
  std::vector<std::string> cards_;
};

TEST_P(VarnelsOwnRoles, ADamagedCommandOrReplyCostsOneRepeatAndNothingElse) {
  auto pd = varneltest::CpBus::device(kAddress);
  ASSERT_EQ(run([] { return ControlPanel::Poll(kAddress, kReplyBudgetMs); }), OSDP_SUCCESS);
  ASSERT_EQ(pd->isSecure(), secure());
  std::vector<std::string> shown;
  std::vector<std::string> outputs;
  int n = 0;
  for (const LinePeripheral::Spoil spoil : {LinePeripheral::Spoil::Command, LinePeripheral::Spoil::Reply}) {
    for (int round = 0; round < 4; ++round) {
      ++n;
      const bool card = round % 2 == 0;
      SCOPED_TRACE(std::string(card ? "a poll that fetches a card" : "an output command") + ", its " +
                   (spoil == LinePeripheral::Spoil::Command ? "command" : "reply") + " damaged, round " +
                   std::to_string(round));
      const uint8_t code = card ? 0x60 : 0x68;
      const int before = peripheral_->received(code);
      peripheral_->spoilNext(code, spoil);
      OSDP_RESULT_CODE rc;
      if (card) {
        OsdpPd::setCard(32, cardHex(n));
        shown.push_back(toHex(osdptest::hex(cardHex(n))));
        rc = run([] { return ControlPanel::Poll(kAddress, kReplyBudgetMs); });
      } else {
        outputs.push_back(std::to_string(n * 100) + "ms");
        rc = run([n] { return ControlPanel::Out(kAddress, 0, OCC_TEMPORARY_ON, static_cast<uint32_t>(n) * 100, kReplyBudgetMs); });
      }
      EXPECT_EQ(rc, OSDP_SUCCESS);
      EXPECT_EQ(peripheral_->received(code) - before, 2) << "the command and one repeat";
      EXPECT_EQ(cards(), shown);
      // Nothing is reported twice.
      EXPECT_EQ(run([] { return ControlPanel::Poll(kAddress, kReplyBudgetMs); }), OSDP_SUCCESS);
      EXPECT_EQ(cards(), shown);
    }
  }
  EXPECT_EQ(run([] { return ControlPanel::Out(kAddress, 0, OCC_TEMPORARY_ON, 25500, kReplyBudgetMs); }), OSDP_SUCCESS);
  EXPECT_EQ(outputRequestsUpTo("25500ms"), outputs) << "each output command acted on once";
  EXPECT_EQ(pd->isSecure(), secure()) << "the session lasted";
  EXPECT_EQ(OsdpPd::sessionOpen(), secure());
  EXPECT_EQ(peripheral_->received(0x76), secure() ? 1 : 0) << "one handshake";
  EXPECT_EQ(pd->getErrorCount(), 0);
  EXPECT_TRUE(bus_->blacklistings().empty());
}

INSTANTIATE_TEST_SUITE_P(Lines, VarnelsOwnRoles, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "Secure" : "Plain");
});

}  // namespace

}  // namespace READER_UNITY_ID
