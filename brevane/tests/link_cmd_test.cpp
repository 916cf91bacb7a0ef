// Host commands that reach terminals, run through the broker intake against
// simulated IP terminals on 127.0.0.1: reset, a new site key, the terminal
// search, assignment and removal, polling stop and resume, and injected
// transactions.
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brevane/bytes.h"
#include "brevane/cont.h"
#include "brevane/xmAux.h"
#include "brevane/xmCmd.h"
#include "brevane/xmComms.h"
#include "brevane/xmMqtt.h"
#include "brevane/xmPoll.h"
#include "brevane/xmTables.h"
#include "brevane/xmTermCmd.h"
#include "brevane/xmTrans.h"
#include "brevane/xmUpa.h"
#include "brevane/xmValid.h"
#include "fixture.h"
#include "link_tick.h"
#include "sim/brevane-term/term_sim.h"
#include "testsupport/broker.h"

namespace brevane {
namespace READER_UNITY_ID {
namespace {

using Clock = std::chrono::steady_clock;
using sim::closeFrame;

std::string hexOf(const uint8_t* b, int n) {
  std::string s;
  char h[3];
  for (int i = 0; i < n; ++i) {
    std::snprintf(h, sizeof h, "%02X", b[i]);
    s += h;
  }
  return s;
}
// A 50-byte name field: the text, then zero bytes.
std::string nameField(const std::string& text) {
  std::string s = hexOf(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
  return s + std::string(100 - s.size(), '0');
}
std::string word(unsigned v) {
  char h[5];
  std::snprintf(h, sizeof h, "%04X", v & 0xFFFF);
  return h;
}
// The kind B field for a challenge (hex) under a key.
std::string kindB(const std::string& challengeHex, const uint8_t* key) {
  uint8_t c[6], r[6];
  for (int i = 0; i < 6; ++i) c[i] = static_cast<uint8_t>(std::stoul(challengeHex.substr(2 * i, 2), nullptr, 16));
  responseCodeKey(c, r, key);
  return hexOf(r, 6);
}

const uint8_t kKey[6] = {0x5E, 0xC2, 0x37, 0x00, 0xA9, 0x14};
const uint8_t kOldKey[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

class LinkCmdTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    capturePublished();
    clearProcessedTransactions();
    termPort_ = testsupport::freeUdpPort();
    writeConfig("HostPortNo=" + std::to_string(testsupport::freeUdpPort()) +
                "\nTermToContPort=" + std::to_string(termPort_) + "\n");
    startStateFiles();
    setStoredMode(1);
    initialiseComms();
    initialiseMqtt();
    initialiseTerminalTransactions();
    initialiseCommandProcessing();
    initialiseValidation();
    setTerminalTime = 0;
    // The tick sends the terminals their time every 256 s: start just after such a second,
    // so that no test meets the next one.
    longSeconds = (longSeconds.load() | 0xFF) + 2;
    setPollingStopped(false);
    auto until = Clock::now() + std::chrono::seconds(5);
    while (term[0].listenSocket < 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GE(term[0].listenSocket, 0);
    tick_ = std::make_unique<test::LinkTick>();
  }
  void TearDown() override {
    tick_.reset();
    setPollingStopped(false);
    ServiceTest::TearDown();
  }
  // Terminal a of type 1 at the simulator's port, its name resolved.
  void configureTerminal(uint8_t a, int port) {
    uint8_t* t = record(T_TERM, a);
    wr32(t, 0x100u + a);
    t[termoff::kType] = 1;
    std::memcpy(t + termoff::kName, "127.0.0.1", 9);
    wr16(t + termoff::kPort, static_cast<uint16_t>(port));
    struct sockaddr_in s {};
    s.sin_family = AF_INET;
    s.sin_port = htons(static_cast<uint16_t>(port));
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::lock_guard<std::mutex> lock(ipTableMutex());
    wr32(t + termoff::kResolved, INADDR_LOOPBACK);
    storeSockAddr(t + termoff::kSockAddr, s);
  }
  void useKey(const uint8_t* key, const uint8_t* previous = nullptr) {
    std::memcpy(upa + upaoff::kSiteKey, key, 6);
    std::memset(upa + upaoff::kPrevSiteKey, 0, 6);
    if (previous) std::memcpy(upa + upaoff::kPrevSiteKey, previous, 6);
    seedSet = 1;
  }
  // A host command by the broker; its reply ("" when none came).
  std::string host(const std::string& commandAndData) {
    std::string f = closeFrame("@0100010100" + word(hostId_++) + commandAndData);
    size_t before = published().size();
    appendBrokerText(f.data(), f.size());
    auto until = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < until) {
      mainLoopPass();
      auto p = published();
      if (p.size() > before) return p[before];
    }
    return "";
  }
  static unsigned status(const std::string& reply) {
    return reply.size() >= 17 ? static_cast<unsigned>(std::stoul(reply.substr(15, 2), nullptr, 16)) : 0x100;
  }
  static std::string data(const std::string& reply) {
    size_t end = reply.find('\r');
    return end == std::string::npos || end < 21 ? "" : reply.substr(17, end - 4 - 17);
  }
  // No log line holds the text.
  void expectNotLogged(const std::string& text) {
    for (const auto& l : logLines()) EXPECT_EQ(l.find(text), std::string::npos) << l;
  }

  int termPort_ = 0;
  unsigned hostId_ = 1;
  std::unique_ptr<test::LinkTick> tick_;
};

TEST_F(LinkCmdTest, ResetReachesEveryTerminalWithoutWaiting) {
  sim::TermSim a, b;
  configureTerminal(1, a.port());
  configureTerminal(2, b.port());
  resetTerminals();
  for (auto* s : {&a, &b}) {
    ASSERT_TRUE(s->waitFor(0x08, 2000));
    auto f = s->frames().back();
    EXPECT_EQ(f.text.substr(9, 2), "FF");
    EXPECT_EQ(f.payload, "");
  }
}

TEST_F(LinkCmdTest, NewSiteKeySeedsATerminalWithoutASeedInPlainText) {
  sim::TermSim s;
  configureTerminal(1, s.port());
  setPollingStopped(true);
  std::string reply = host("0C" + hexOf(kKey, 6));
  EXPECT_EQ(status(reply) & 0x0A, 0u);
  // Seed check fails (no kind C answer), the terminal has no seed (all-zero
  // challenge): the key goes out as it is, then the seed request again.
  std::vector<unsigned> want = {0x3B, 0x0E, 0x0C, 0x0E};
  EXPECT_EQ(s.commands(), want);
  auto f = s.frames();
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[1].payload, "00000101");  // the terminal's identifier
  EXPECT_EQ(f[2].payload, hexOf(kKey, 6));
  EXPECT_EQ(std::memcmp(upa + upaoff::kSiteKey, kKey, 6), 0);
  expectNotLogged(hexOf(kKey, 6));
}

TEST_F(LinkCmdTest, TerminalHoldingThePreviousKeyGetsTheNewOneUnderTheOld) {
  sim::TermSim s;
  configureTerminal(1, s.port());
  s.setReply(0x0E, "0A0B0C0D0E0F");
  setPollingStopped(true);
  useKey(kOldKey);
  std::string challenge = data(host("0E" + word(0) + word(0)));
  ASSERT_EQ(challenge.size(), 12u);
  s.clearFrames();
  std::string reply = host("0C" + kindB(challenge, kOldKey) + hexOf(kKey, 6));
  EXPECT_EQ(status(reply) & 0x0A, 0u);
  EXPECT_EQ(std::memcmp(upa + upaoff::kPrevSiteKey, kOldKey, 6), 0);
  auto f = s.frames();
  ASSERT_GE(f.size(), 3u);
  EXPECT_EQ(f[0].command, 0x3Bu);
  EXPECT_EQ(f[1].command, 0x0Eu);
  EXPECT_EQ(f[1].payload, "00000101");  // asked without an authentication field
  ASSERT_EQ(f[2].command, 0x0Cu);
  // Authenticated with the old key and the terminal's challenge; the new key follows.
  EXPECT_EQ(f[2].payload, kindB("0A0B0C0D0E0F", kOldKey) + hexOf(kKey, 6));
  EXPECT_EQ(std::memcmp(upa + upaoff::kSiteKey, kKey, 6), 0);  // restored after the exchange
  EXPECT_EQ(seedSet, 1);
  expectNotLogged(hexOf(kKey, 6));
}

TEST_F(LinkCmdTest, AssignmentWithNetworkDataStoresTheTerminalAndSendsTheKey) {
  sim::TermSim s;
  setPollingStopped(true);
  useKey(kKey);
  std::memset(term[3].challenge, 0x42, 6);
  authenticateMask.reset(0x95);  // the host command itself runs without a field
  const std::string network = nameField("ctl-7") + "0000" + nameField("127.0.0.1") + word(static_cast<unsigned>(s.port()));
  std::string reply = host("95" "03" "12345678" + network);
  EXPECT_EQ(status(reply) & 0x42, 0u);
  std::vector<unsigned> want = {0x62, 0x04, 0x0C};
  EXPECT_EQ(s.commands(), want);
  auto f = s.frames();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].payload, nameField("ctl-7") + word(static_cast<unsigned>(termPort_)) + "0000");
  EXPECT_EQ(f[1].payload, "12345678" "03");  // never with an authentication field
  EXPECT_EQ(f[2].payload, kindB("424242424242", kKey) + hexOf(kKey, 6));
  const uint8_t* t = record(T_TERM, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t + termoff::kName)), "127.0.0.1");
  EXPECT_EQ(rd16(t + termoff::kPort), s.port());
  EXPECT_EQ(rd32(t + termoff::kResolved), static_cast<uint32_t>(INADDR_LOOPBACK));
  expectNotLogged(hexOf(kKey, 6));
}

TEST_F(LinkCmdTest, AssignmentFailuresSet40AndSendNoKey) {
  sim::TermSim s;
  setPollingStopped(true);
  useKey(kKey);
  authenticateMask.reset(0x95);
  // A name that does not resolve: nothing is sent.
  std::string bad = nameField("") + "0000" + nameField("") + word(static_cast<unsigned>(s.port()));
  EXPECT_EQ(status(host("95" "04" "12345678" + bad)) & 0x40, 0x40u);
  EXPECT_TRUE(s.commands().empty());
  // A terminal that does not take its address gets no key.
  configureTerminal(4, s.port());
  s.setStatus(0x04);
  EXPECT_EQ(status(host("95" "04" "12345678" "0")) & 0x40, 0x40u);  // the stored address
  std::vector<unsigned> want = {0x62, 0x04};
  EXPECT_EQ(s.commands(), want);
  EXPECT_EQ(s.frames()[0].payload, nameField("") + word(static_cast<unsigned>(termPort_)) + "0000");
  // T and F only: nothing is sent.
  s.clearFrames();
  s.setStatus(0);
  EXPECT_EQ(status(host("95" "04" "12345678")) & 0x42, 0u);
  EXPECT_TRUE(s.commands().empty());
}

TEST_F(LinkCmdTest, RemovalWithAKeySendsTheZeroSeedBetween) {
  sim::TermSim s;
  configureTerminal(1, s.port());
  setPollingStopped(true);
  useKey(kKey);
  std::memset(term[1].challenge, 0x17, 6);
  authenticateMask.reset(0x96);
  host("96" "01" "12345678");
  std::vector<unsigned> want = {0x62, 0x0C, 0x04};
  EXPECT_EQ(s.commands(), want);
  auto f = s.frames();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].payload, std::string(108, '0'));
  EXPECT_EQ(f[1].payload, kindB("171717171717", kKey) + std::string(12, '0'));
  EXPECT_EQ(f[2].payload, "12345678" "FF");
  const uint8_t* t = record(T_TERM, 1);
  EXPECT_EQ(t[termoff::kName], 0);
  EXPECT_EQ(rd16(t + termoff::kPort), 0);
  EXPECT_EQ(rd32(t + termoff::kResolved), 0u);
}

TEST_F(LinkCmdTest, RemovalWithNetworkDataReachesATerminalWithoutAName) {
  sim::TermSim s;
  setPollingStopped(true);
  host("96" "09" "87654321" + nameField("127.0.0.1") + word(static_cast<unsigned>(s.port())));
  std::vector<unsigned> want = {0x62, 0x04};
  EXPECT_EQ(s.commands(), want);
  EXPECT_EQ(rd16(record(T_TERM, 9) + termoff::kPort), 0);
  std::string reply = host("96" "09" "87654321" + nameField("") + "0FA0");  // no name: nothing resolves
  EXPECT_EQ(status(reply) & 0x40, 0x40u);
  EXPECT_EQ(s.commands().size(), 2u);
}

TEST_F(LinkCmdTest, SearchOfTheTableTakesEveryAnswerOncePerAddress) {
  sim::TermSim a, b;
  configureTerminal(1, a.port());
  configureTerminal(2, b.port());
  configureTerminal(3, a.port());  // the same address as terminal 1: searched once
  setPollingStopped(true);
  wr16(upa + upaoff::kAnswerTime, 100);  // the wait for further answers: 1.07 s
  a.setReply(0x02, "11111111" "07" "5A");
  b.setReply(0x02, "22222222" "08" "5B");
  // A second terminal behind a's address answers the same request.
  std::thread second([&] {
    if (!a.waitFor(0x02, 5000)) return;
    auto f = a.frames();
    for (auto& x : f)
      if (x.command == 0x02) {
        a.sendRaw(termPort_, closeFrame("%" + x.text.substr(1, 14) + "00" "33333333" "09" "5C"));
        break;
      }
  });
  std::string reply = host("94" "00");
  second.join();
  EXPECT_EQ(status(reply) & 0x42, 0u);
  // Terminal 1 shares its address with terminal 3, which is searched in its place.
  // The two answers at a's address may arrive in either order.
  const std::string d = data(reply);
  EXPECT_TRUE(d == "03" "08" "22222222" "5B" "07" "11111111" "5A" "09" "33333333" "5C" ||
              d == "03" "08" "22222222" "5B" "09" "33333333" "5C" "07" "11111111" "5A")
      << d;
  int requests = 0;
  for (auto& f : a.frames()) {
    if (f.command != 0x02) continue;
    ++requests;
    EXPECT_EQ(f.payload, "0001" "00");  // window 1 ms, no type digit
  }
  EXPECT_EQ(requests, 1);
}

TEST_F(LinkCmdTest, SearchTypeDigits) {
  sim::TermSim a;
  configureTerminal(1, a.port());
  setPollingStopped(true);
  a.setReply(0x02, "11111111" "07" "5A");
  struct Case {
    const char* digit;
    const char* sent;  // payload of the request; "" when nothing is sent
    const char* answer;
  } cases[] = {
      {"0", "000101", "01" "07" "11111111" "5A"},
      {"4", "000102", "01" "07" "11111111" "5A"},
      {"1", "", "00"},
      {"7", "", "00"},
  };
  for (const auto& c : cases) {
    a.clearFrames();
    std::string reply = host(std::string("94" "05") + c.digit);
    EXPECT_EQ(data(reply), c.answer) << c.digit;
    std::string sent;
    for (auto& f : a.frames())
      if (f.command == 0x02) sent = f.payload;
    EXPECT_EQ(sent, c.sent) << c.digit;
  }
}

TEST_F(LinkCmdTest, SearchAtANamedAddressFindsAnUnconfiguredTerminal) {
  sim::TermSim s;
  setPollingStopped(true);
  wr16(tCNTR + 2, 0x0123);  // terminal reply time base
  s.setReply(0x02, "12345678" "05" "5A");
  const std::string network = nameField("127.0.0.1") + "0000" + nameField("127.0.0.1") + word(static_cast<unsigned>(s.port()));
  std::string reply = host("94" "05" "2" + network);
  EXPECT_EQ(status(reply) & 0x42, 0u);
  EXPECT_EQ(data(reply), "01" "05" "12345678" "5A");
  std::vector<unsigned> want = {0x62, 0x06, 0x02};
  EXPECT_EQ(s.commands(), want);
  auto f = s.frames();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].payload, nameField("127.0.0.1") + word(static_cast<unsigned>(termPort_)) + "0123");
  EXPECT_EQ(f[2].payload, "01F4" "01");  // window 5 x 100 ms, type digit below 4
  // Once the search is over that address is a stranger again.
  struct sockaddr_in to {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(s.port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  insertHeaderT(1, 0x01);
  EXPECT_EQ(udpSendMessageT(to, 17, 0), 1);
  // The window is at least 100 ms; refused requests answer no data.
  s.clearFrames();
  reply = host("94" "00" "6" + network);
  EXPECT_EQ(data(reply), "01" "05" "12345678" "5A");
  for (auto& x : s.frames()) {
    if (x.command == 0x02) {
      EXPECT_EQ(x.payload, "0064" "02");
    }
  }
  struct Bad {
    std::string request;
    unsigned status;
  } bad[] = {
      {"94" "05" "2" + network.substr(0, 150), 0x02},
      {"94" "05" "2" + nameField("") + "0000" + nameField("127.0.0.1") + "1000", 0x40},
      {"94" "05" "2" + nameField("127.0.0.1") + "0000" + nameField("") + "1000", 0x40},
  };
  for (const auto& b : bad) {
    s.clearFrames();
    reply = host(b.request);
    EXPECT_EQ(status(reply) & b.status, b.status) << b.request.size();
    EXPECT_EQ(data(reply), "") << b.request.size();
    EXPECT_TRUE(s.commands().empty());
  }
}

TEST_F(LinkCmdTest, StopAndResumePolling) {
  sim::TermSim s;
  configureTerminal(1, s.port());
  host("A4");
  for (int i = 0; i < 50; ++i) pollTerminals();
  EXPECT_TRUE(s.commands().empty());
  host("9A");
  auto until = Clock::now() + std::chrono::seconds(3);
  while (s.commands().empty() && Clock::now() < until) pollTerminals();
  ASSERT_FALSE(s.commands().empty());
  EXPECT_EQ(s.commands()[0], 0x16u);
}

TEST_F(LinkCmdTest, InjectedTransactionsAreProcessedOnceAndFreeTheirSlot) {
  setPollingStopped(false);
  struct Case {
    const char* data;
    int processed;  // 0: none
    uint8_t terminal, code;
  } cases[] = {
      {"01" "01" "46", 1, 1, 0x46},
      {"02" "01" "03" "11223344", 1, 2, 0x03},
      {"01" "00" "46", 0, 0, 0},          // count 0 carries nothing
      {"01" "01" "01" "1122", 0, 0, 0},   // the transaction is cut short
      {"01" "01", 0, 0, 0},               // no transaction at all
      {"41" "01" "46", 1, 0x41, 0x46},    // out of range terminal, handed on as it is
  };
  for (const auto& c : cases) {
    clearProcessedTransactions();
    std::string reply = host(std::string("C7CB") + c.data);
    EXPECT_EQ(status(reply) & 0x02, 0u) << c.data;
    for (int i = 0; i < 4; ++i) pollTerminals();
    EXPECT_EQ(injectTrans, 0) << c.data;
    ASSERT_EQ(static_cast<int>(processedTransactions().size()), c.processed) << c.data;
    if (!c.processed) continue;
    const auto& p = processedTransactions()[0];
    EXPECT_EQ(p.terminal, c.terminal) << c.data;
    EXPECT_EQ(p.transaction.injected, 1) << c.data;
    EXPECT_EQ(p.transaction.code, c.code) << c.data;
  }
  // A second injection while one waits is refused.
  setPollingStopped(true);
  host("C7CB" "01" "01" "46");
  EXPECT_EQ(status(host("C7CB" "01" "01" "46")) & 0x02, 0x02u);
}

TEST_F(LinkCmdTest, RestartedTerminalIsSetUpAgainThenTheTimeIsBroadcast) {
  sim::TermSim s;
  configureTerminal(1, s.port());
  wr16(tCNTR + 2, 30);  // poll interval
  // One output device of terminal 1: output type 1, number 2, flag 1.
  uint8_t* od = record(T_OD, 0);
  wr64(od, 77);
  od[8] = 1;
  od[9] = 1;
  od[10] = 2;
  od[11] = 1;
  clearRaisedEvents();
  s.setNextPollStatus(0x01);
  auto until = Clock::now() + std::chrono::seconds(4);
  while (!s.waitFor(0x39, 0) && Clock::now() < until) pollTerminals();
  checkTerminalTime();
  ASSERT_TRUE(s.waitFor(0x0F, 2000));
  // The terminal parameters (0x31) follow the seed exchange.
  std::vector<unsigned> want = {0x16, 0x62, 0x01, 0x3B, 0x31, 0x15, 0x1B, 0x39, 0x0F};
  EXPECT_EQ(s.commands(), want);
  auto f = s.frames();
  ASSERT_EQ(f.size(), want.size());
  EXPECT_EQ(f[1].payload.substr(100), word(static_cast<unsigned>(termPort_)) + word(30));
  EXPECT_EQ(f[5].payload, "0000FFFFFF000000");  // no input devices
  EXPECT_EQ(f[6].payload, "00");
  EXPECT_EQ(f[8].text.substr(9, 2), "FF");
  int restarts = 0, returns = 0;
  for (auto& e : raisedEvents()) {
    restarts += e.code == 141;
    returns += e.code == 808;
  }
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(returns, 0);
}

TEST_F(LinkCmdTest, UnansweredPassThroughHoldsPollingForItsTimeOnly) {
  sim::TermSim s;
  configureTerminal(1, s.port());
  s.setSilent(true);
  wr16(upa + upaoff::kAnswerTime, 50);
  std::string f = closeFrame("@0100010101" + word(hostId_++) + "10");
  appendBrokerText(f.data(), f.size());
  auto until = Clock::now() + std::chrono::seconds(3);
  while (!s.waitFor(0x10, 0) && Clock::now() < until) mainLoopPass();
  ASSERT_TRUE(s.waitFor(0x10, 0));
  // 400 ticks plus the answer time, counted down by the tick.
  EXPECT_GT(passThroughTimer, 400);
  EXPECT_LE(passThroughTimer, 450);
  s.clearFrames();
  for (int i = 0; i < 20; ++i) pollTerminals();
  EXPECT_TRUE(s.commands().empty());
  passThroughTimer = 2;  // its end, without waiting 4.5 s
  until = Clock::now() + std::chrono::seconds(3);
  while (!s.waitFor(0x16, 0) && Clock::now() < until) pollTerminals();
  EXPECT_TRUE(s.waitFor(0x16, 0));
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace brevane
