// varnel's control panel against varnel's peripheral in one process: the panel's port on the
// slave end of a pty pair, the peripheral (its engine and callbacks) answering on the master end,
// the panel's poller running, and a real broker that takes the panel's events. Plain and secure,
// with the default and a given base key, and a key installed in install mode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "config.h"
#include "cp_bus.h"
#include "fake_peer.h"
#include "mqtt_cp.h"
#include "osdp_cp.h"
#include "osdp_pd.h"
#include "reply_clock.h"
#include "service_fixture.h"
#include "testsupport/wait.h"
#include "utils.h"

namespace READER_UNITY_ID {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t kAddress = 1;
// The panel's reply budget here. Both ends share one loaded machine, where a thread can wait
// longer than a poll's 250 ms for its turn; every missed reply ends the session and costs a
// handshake, which would read as a session that does not last. The panel's reply clock stands
// still besides (the fixture's ReplyClock): the peripheral answers every command, so each
// reply is waited for however long it takes.
constexpr uint16_t kReplyBudgetMs = 5000;
// Deadlines for what the test waits to see.
constexpr int kWaitMs = 30000;
const char* const kCard = R"({"address":1,"reader":0,"format":"RAW","bits":26,"data":"02abcdef"})";

// One command the peripheral took and what it answered.
struct Exchange {
  uint8_t code = 0;
  uint8_t blockType = 0;  // 0: no security block
  uint8_t selector = 0;   // the challenge's key selector
  uint8_t replyCode = 0;  // 0: no reply
  uint8_t replyBlockType = 0;
  uint8_t nakReason = 0;
};

// varnel's peripheral on the master end: frames cut as the port cuts them, answered by OsdpPd.
class PeripheralOnLine {
 public:
  explicit PeripheralOnLine(int fd) : fd_(fd) {}
  std::vector<Exchange> exchanges() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  size_t count(uint8_t code) {
    size_t n = 0;
    for (const auto& e : exchanges()) n += e.code == code ? 1 : 0;
    return n;
  }

 private:
  void answer(const Bytes& f) {
    Exchange e;
    size_t at = 5;
    if (f.size() > 7 && (f[4] & 0x08)) {
      e.blockType = f[6];
      if (f[5] > 2) e.selector = f[7];
      at += f[5];
    }
    if (at < f.size()) e.code = f[at];
    Bytes reply;
    OsdpPd::handleFrame(f, [&](const uint8_t* bytes, uint16_t length) { reply.assign(bytes, bytes + length); });
    // The reply: the mark, then the frame (seven bytes at the least).
    if (reply.size() >= 8) {
      size_t r = 6;
      if (reply[5] & 0x08) {
        e.replyBlockType = reply[7];
        r += reply[6];
      }
      if (r < reply.size()) e.replyCode = reply[r];
      if (e.replyCode == 0x41 && r + 1 < reply.size()) e.nakReason = reply[r + 1];
      if (write(fd_, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) {
        // the panel's end went away
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(e);
  }

  int fd_;
  std::mutex mu_;
  std::vector<Exchange> seen_;
  varneltest::OsdpLineEnd end_{fd_, [this](const Bytes& frame) { answer(frame); }};  // last: first to stop
};

class BothRoles : public varneltest::ServiceOnBroker {
 protected:
  void SetUp() override {
    ServiceOnBroker::SetUp();
    Config::getInstance().osdpConfig.enabled = true;
    ControlPanel::pollTimeoutMs = kReplyBudgetMs;
    peripheral_ = std::make_unique<PeripheralOnLine>(startBus(kAddress));
    ControlPanel::callback_raw_card_data = MqttCp::publishRawCardData;
    goOnline();
  }
  void TearDown() override {
    stopPolling();
    peripheral_.reset();
    ControlPanel::callback_raw_card_data = nullptr;
    ControlPanel::pollTimeoutMs = ControlPanel::POLL_TIMEOUT;
    ServiceOnBroker::TearDown();
  }

  // Discovery in clear, then the policy, then the panel's poller.
  void discoverAndPoll(SecureMode::MODE mode) {
    ControlPanel::setSecureMode(SecureMode::NONE);
    ControlPanel::Discovery(kAddress, kAddress, 115200, kReplyBudgetMs, true);
    auto pd = varneltest::CpBus::device(kAddress);
    ASSERT_TRUE(pd->isDiscovered());
    ASSERT_FALSE(pd->isBlacklisted());
    ASSERT_TRUE(pd->isSecureChannelSupported());
    ASSERT_TRUE(pd->useCRC());
    afterDiscovery_ = peripheral_->exchanges().size();
    ControlPanel::setSecureMode(mode);
    poller_ = std::thread([this] { ControlPanel::Poller(stop_); });
  }
  void stopPolling() {
    stop_ = true;
    if (poller_.joinable()) poller_.join();
  }
  // Waits until the peripheral has taken at least `count` polls in all; false on time-out.
  bool waitPolls(size_t count, int timeoutMs) {
    return testsupport::waitUntil([&] { return peripheral_->count(0x60) >= count; }, timeoutMs);
  }
  // The card shown at the peripheral, as the broker hears it.
  json cardAtTheBroker() {
    client_->clear();
    OsdpPd::setCard(26, "02ABCDEF");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = client_->waitMessage("varnel/event", 500);
      if (!m) continue;
      json e = json::parse(*m);
      if (e["name"] == "RAW_CARD") return e["attributes"];
    }
    return json();
  }
  // Every poll since discovery was answered ACK, or RAW for the card; in a session with the
  // blocks it must have. No command got a NAK.
  void expectEveryPollAnswered(bool secure) {
    size_t polls = 0;
    const auto all = peripheral_->exchanges();
    for (size_t i = afterDiscovery_; i < all.size(); ++i) {
      const Exchange& e = all[i];
      EXPECT_NE(e.replyCode, 0x41) << "NAK " << int(e.nakReason) << " to command 0x" << std::hex << int(e.code);
      if (e.code != 0x60) continue;
      ++polls;
      EXPECT_TRUE(e.replyCode == 0x40 || e.replyCode == 0x50) << std::hex << int(e.replyCode);
      if (!secure) continue;
      EXPECT_EQ(e.blockType, 0x15) << "a poll has no data: MAC only";
      EXPECT_EQ(e.replyBlockType, e.replyCode == 0x40 ? 0x16 : 0x18);
    }
    EXPECT_GT(polls, 0u);
  }
  std::vector<Exchange> challenges() {
    std::vector<Exchange> out;
    for (const auto& e : peripheral_->exchanges())
      if (e.code == 0x76) out.push_back(e);
    return out;
  }

  varneltest::ReplyClock clock_;
  std::unique_ptr<PeripheralOnLine> peripheral_;
  std::atomic<bool> stop_{false};
  std::thread poller_;
  size_t afterDiscovery_ = 0;
};

TEST_F(BothRoles, PlainPollingCarriesACard) {
  discoverAndPoll(SecureMode::NONE);
  ASSERT_TRUE(waitPolls(5, kWaitMs));
  EXPECT_EQ(cardAtTheBroker(), json::parse(kCard));
  ASSERT_TRUE(waitPolls(peripheral_->count(0x60) + 3, kWaitMs));
  stopPolling();
  expectEveryPollAnswered(false);
  EXPECT_TRUE(challenges().empty());
  for (const auto& e : peripheral_->exchanges()) EXPECT_EQ(e.blockType, 0) << "in clear";
  EXPECT_TRUE(bus_->blacklistings().empty());
}

// A base key: SCBK-D on both ends (the reader without a key of its own is in install mode), or
// one given to both ends.
struct KeyCase {
  const char* name;
  std::string key;  // 32 hexadecimal digits; empty for SCBK-D
  uint8_t selector;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class SecureBothRoles : public BothRoles, public ::testing::WithParamInterface<KeyCase> {
 protected:
  // The key at both ends, discovery, then the poller under ENFORCE.
  void start(const std::string& peripheralKey, const std::string& panelKey) {
    if (!peripheralKey.empty()) OsdpPd::setKey(peripheralKey);
    ControlPanel::setSecureMode(SecureMode::NONE);
    ControlPanel::Discovery(kAddress, kAddress, 115200, kReplyBudgetMs, true);
    auto pd = varneltest::CpBus::device(kAddress);
    ASSERT_TRUE(pd->isDiscovered());
    if (!panelKey.empty()) {
      const Bytes k = utils::fromHex(panelKey);
      pd->setBaseKey(std::string(k.begin(), k.end()));
    }
    afterDiscovery_ = peripheral_->exchanges().size();
    ControlPanel::setSecureMode(SecureMode::ENFORCE);
    poller_ = std::thread([this] { ControlPanel::Poller(stop_); });
  }
};

// One session, set up before the first secured poll, carries every poll and the card: each poll
// goes MAC only and is ACKed, and no second handshake follows.
TEST_P(SecureBothRoles, OneSessionCarriesEveryPollAndTheCard) {
  const KeyCase& c = GetParam();
  start(c.key, c.key);
  ASSERT_TRUE(waitPolls(20, kWaitMs));
  EXPECT_TRUE(OsdpPd::sessionOpen());
  EXPECT_EQ(OsdpPd::installMode(), c.key.empty());
  EXPECT_EQ(cardAtTheBroker(), json::parse(kCard));
  ASSERT_TRUE(waitPolls(peripheral_->count(0x60) + 20, kWaitMs));
  stopPolling();
  expectEveryPollAnswered(true);
  const auto chlng = challenges();
  ASSERT_EQ(chlng.size(), 1u) << "a handshake after the first";
  EXPECT_EQ(chlng[0].selector, c.selector);
  EXPECT_EQ(chlng[0].replyCode, 0x76);
  EXPECT_EQ(peripheral_->count(0x77), 1u);
  EXPECT_TRUE(varneltest::CpBus::device(kAddress)->isSecure());
  EXPECT_EQ(varneltest::CpBus::device(kAddress)->getErrorCount(), 0);
  EXPECT_TRUE(bus_->blacklistings().empty());
}

INSTANTIATE_TEST_SUITE_P(Keys, SecureBothRoles,
                         ::testing::Values(KeyCase{"DefaultKey", "", 0x00},
                                           KeyCase{"GivenKey", "000102030405060708090a0b0c0d0e0f", 0x01}),
                         [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// A reader that has a key of its own refuses the default key: no session, no card.
TEST_F(SecureBothRoles, TheDefaultKeyOpensNothingOutsideInstallMode) {
  start("000102030405060708090a0b0c0d0e0f", "");
  ASSERT_TRUE(testsupport::waitUntil([&] { return challenges().size() >= 3; }, kWaitMs));
  stopPolling();
  for (const auto& e : challenges()) {
    EXPECT_EQ(e.selector, 0x00);
    EXPECT_EQ(e.replyCode, 0x41);
    EXPECT_EQ(e.nakReason, 0x06);
  }
  const auto all = peripheral_->exchanges();
  for (size_t i = afterDiscovery_; i < all.size(); ++i) EXPECT_NE(all[i].code, 0x60) << "a poll without a session";
  EXPECT_FALSE(OsdpPd::sessionOpen());
}

// Install mode: the first session opens with the default key, the panel installs a key of its own
// inside it (an encrypted KEYSET), and the next session opens with that key; the card crosses it.
TEST_F(SecureBothRoles, InstallModeKeyChangeThenTheNewKeysSession) {
  start("", "");
  ASSERT_TRUE(waitPolls(5, kWaitMs));
  ASSERT_TRUE(OsdpPd::installMode());
  ControlPanel::installationMode = true;
  const Bytes key = utils::fromHex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
  EXPECT_EQ(ControlPanel::Keyset(kAddress, 1, std::string(key.begin(), key.end()), kReplyBudgetMs), OSDP_SUCCESS);
  EXPECT_FALSE(ControlPanel::installationMode);
  EXPECT_FALSE(OsdpPd::installMode()) << "the reader's own key ends install mode";
  EXPECT_FALSE(varneltest::CpBus::device(kAddress)->isUsingDefaultKey());
  ASSERT_TRUE(testsupport::waitUntil([&] { return challenges().size() >= 2 && OsdpPd::sessionOpen(); }, kWaitMs));
  EXPECT_EQ(cardAtTheBroker(), json::parse(kCard));
  ASSERT_TRUE(waitPolls(peripheral_->count(0x60) + 10, kWaitMs));
  stopPolling();
  expectEveryPollAnswered(true);
  const auto chlng = challenges();
  ASSERT_EQ(chlng.size(), 2u);
  EXPECT_EQ(chlng[0].selector, 0x00);
  EXPECT_EQ(chlng[1].selector, 0x01);
  for (const auto& e : chlng) EXPECT_EQ(e.replyCode, 0x76);
  bool keyset = false;
  for (const auto& e : peripheral_->exchanges()) {
    if (e.code != 0x75) continue;
    keyset = true;
    EXPECT_EQ(e.blockType, 0x17) << "a key travels encrypted";
    EXPECT_EQ(e.replyCode, 0x40);
  }
  EXPECT_TRUE(keyset);
  EXPECT_TRUE(bus_->blacklistings().empty());
}

// Thirty seconds of secured polling keep the one session; a card then crosses it.
TEST_F(SecureBothRoles, ThirtySecondsOfPollingNeedNoSecondHandshake) {
  start("", "");
  ASSERT_TRUE(waitPolls(1, kWaitMs));
  const auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(30));
  // However slowly a loaded machine lets it poll, the poller goes on.
  ASSERT_TRUE(waitPolls(300, kWaitMs)) << "the poller kept polling";
  EXPECT_TRUE(OsdpPd::sessionOpen());
  EXPECT_EQ(cardAtTheBroker(), json::parse(kCard));
  stopPolling();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
  EXPECT_GE(seconds.count(), 30);
  expectEveryPollAnswered(true);
  EXPECT_EQ(challenges().size(), 1u);
  EXPECT_EQ(varneltest::CpBus::device(kAddress)->getErrorCount(), 0);
  EXPECT_TRUE(bus_->blacklistings().empty());
}

}  // namespace

}  // namespace READER_UNITY_ID
