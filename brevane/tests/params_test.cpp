// What the terminals get from the controller's tables and modes, seen at a
// simulated IP terminal on 127.0.0.1: parameter sending, mode changes of the
// per-minute sweep, actions, the arming buzzer, daylight saving, and input
// reports carried by poll replies.
#include <arpa/inet.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brevane/bytes.h"
#include "brevane/cont.h"
#include "brevane/xmAction.h"
#include "brevane/xmArming.h"
#include "brevane/xmAux.h"
#include "brevane/xmCmd.h"
#include "brevane/xmComms.h"
#include "brevane/xmMqtt.h"
#include "brevane/xmPoll.h"
#include "brevane/xmRtc.h"
#include "brevane/xmTables.h"
#include "brevane/xmTrans.h"
#include "brevane/xmUpa.h"
#include "brevane/xmValid.h"
#include "fixture.h"
#include "records.h"
#include "sim/brevane-term/term_sim.h"
#include "testsupport/broker.h"

namespace brevane {
namespace READER_UNITY_ID {
namespace {

using Clock = std::chrono::steady_clock;
using Codes = std::vector<uint16_t>;

constexpr uint64_t kHolder = 0x2001;
constexpr uint32_t kTag = 0x12345678;

// Frames of one command at the simulator.
std::vector<sim::TermFrame> framesOf(sim::TermSim& s, unsigned command) {
  std::vector<sim::TermFrame> out;
  for (auto& f : s.frames())
    if (f.command == command) out.push_back(f);
  return out;
}

Codes storedCodes() {
  Codes c;
  for (const auto& e : raisedEvents())
    if (e.store) c.push_back(e.code);
  return c;
}

// The controller role with terminal 1 on a simulator. No tick runs: every
// exchange here is answered, and timers are stepped by hand.
class ParamsTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    setMqttPublisher([this](const std::string& topic, const std::string& payload) {
      if (topic.size() > 7 && topic.compare(topic.size() - 7, 7, "_status") == 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      replies_.push_back(payload);
    });
    const int termPort = testsupport::freeUdpPort();
    writeConfig("HostPortNo=" + std::to_string(testsupport::freeUdpPort()) +
                "\nTermToContPort=" + std::to_string(termPort) + "\n");
    startStateFiles();
    setStoredMode(1);
    longSeconds = dateToSeconds(2021, 4, 14, 12, 0, 0);  // a Wednesday
    initialiseComms();
    initialiseMqtt();
    initialiseTerminalTransactions();
    initialiseCommandProcessing();
    initialiseValidation();
    auto until = Clock::now() + std::chrono::seconds(5);
    while (term[0].listenSocket < 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GE(term[0].listenSocket, 0);
    // Terminal 1, type 1, location 1, on the simulator.
    T_ = record(T_TERM, 1);
    wr32(T_, 0x101);
    T_[termoff::kType] = 1;
    T_[10] = 1;
    std::memcpy(T_ + termoff::kName, "127.0.0.1", 9);
    wr16(T_ + termoff::kPort, static_cast<uint16_t>(sim_.port()));
    for (int i = 0; i < kControllers + kTerminals; ++i) {
      checkDnsTimer = 0;
      checkDNS();
    }
    ASSERT_EQ(ntohs(loadSockAddr(T_ + termoff::kSockAddr).sin_port), sim_.port());
    record(T_LOC, 1)[3] = 2;  // location 1 leads into zone 2
    record(T_ZONE, 2)[0] = 1;
    initialiseActions();
    initialisePolling();
    sim_.clearFrames();
    clearRaisedEvents();
    setTerminalTime = 0;
    checkMinuteNow = 0;
    checkTTAs = 0;
  }

  // A host command by the broker; its reply.
  std::string host(const std::string& commandAndData) {
    char id[5];
    std::snprintf(id, sizeof id, "%04X", hostId_++);
    std::string f = sim::closeFrame("@0100010100" + std::string(id) + commandAndData);
    size_t before = replies().size();
    appendBrokerText(f.data(), f.size());
    auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      mainLoopPass();
      auto r = replies();
      if (r.size() > before) return r[before];
    }
    return "";
  }
  std::vector<std::string> replies() {
    std::lock_guard<std::mutex> lock(mu_);
    return replies_;
  }
  // One poll of terminal 1 answered with this count and transaction text.
  void pollAnswered(const std::string& payload) {
    sim_.setPollPayload(payload);
    term[1].pollTimer = 0;
    size_t before = framesOf(sim_, 0x16).size();
    auto until = Clock::now() + std::chrono::seconds(4);
    while (framesOf(sim_, 0x16).size() == before && Clock::now() < until) pollTerminals();
    sim_.setPollPayload("00");
    ASSERT_GT(framesOf(sim_, 0x16).size(), before);
  }
  // Calls of checkSendTerminalParameters until terminal 1 had its turn.
  void parameterRound() {
    for (int i = 0; i < 64; ++i) checkSendTerminalParameters();
  }
  void sweep() {
    if (checkMinuteNow == 0) checkMinuteNow = 2;
    for (int i = 0; i < 3000 && checkMinuteNow != 0; ++i) checkDTPtable();
    ASSERT_EQ(checkMinuteNow, 0);
  }
  uint8_t* inputDevice(int i, uint8_t number, uint8_t function, uint8_t activeState) {
    uint8_t* D = record(T_ID, static_cast<size_t>(i));
    wr64(D, static_cast<uint64_t>(i + 1));
    D[8] = 1;
    D[9] = 2;
    D[10] = number;
    D[11] = function;
    D[20] = activeState;
    return D;
  }
  uint8_t* outputDevice(int i, uint8_t type, uint8_t number, uint8_t function) {
    uint8_t* D = record(T_OD, static_cast<size_t>(i));
    wr64(D, static_cast<uint64_t>(i + 1));
    D[8] = 1;
    D[9] = type;
    D[10] = number;
    D[11] = function;
    return D;
  }
  uint8_t* action(uint16_t n, uint16_t word, uint8_t kind, std::vector<uint8_t> params) {
    return test::writeAction(n, word, kind, params);
  }
  void holderWithTag() {
    test::writeHolderWithTag(kHolder, kTag, 0x0F);  // may arm and disarm
    std::memset(tSITE + 62 + 9 * 3, 0xFF, 8);
  }

  sim::TermSim sim_;
  uint8_t* T_ = nullptr;
  unsigned hostId_ = 1;
  std::mutex mu_;
  std::vector<std::string> replies_;
};

TEST_F(ParamsTest, ParameterCheckKeepsTheChecksumOfItsTenCharacters) {
  // CRC-16/BUYPASS check value: "123456789" gives 0xFEE8.
  ASSERT_EQ(sim::crcBuypass("123456789"), 0xFEE8);
  sim_.setParameterCheck("123456789A");
  term[1].sendFlags = 0x01;
  parameterRound();
  EXPECT_EQ(sim_.commands(), (std::vector<unsigned>{0x0A, 0x62, 0x31}));
  EXPECT_EQ(term[1].parameterChecksum, sim::crcBuypass("123456789A"));
  EXPECT_NE(term[1].parameterChecksum, 0);
  // A failed check leaves 0 and the parameters still follow.
  sim_.clearFrames();
  sim_.setCommandStatus(0x0A, 0x02);
  term[1].sendFlags = 0x01;
  parameterRound();
  EXPECT_EQ(term[1].parameterChecksum, 0);
  EXPECT_EQ(sim_.commands(), (std::vector<unsigned>{0x0A, 0x62, 0x31}));
  // A reply too short to hold the characters counts as failed.
  sim_.setCommandStatus(0x0A, 0x00);
  sim_.setReply(0x0A, "0011");
  term[1].sendFlags = 0x01;
  parameterRound();
  EXPECT_EQ(term[1].parameterChecksum, 0);
  // An off-line terminal keeps its requests.
  sim_.clearFrames();
  term[1].offlineLevel = 1;
  term[1].sendFlags = 0x01;
  parameterRound();
  EXPECT_TRUE(sim_.commands().empty());
  EXPECT_EQ(term[1].sendFlags, 0x01);
}

TEST_F(ParamsTest, TerminalParametersAndTheirValidationByte) {
  for (int b = 12; b <= 26; ++b) T_[b] = static_cast<uint8_t>(0xB0 + b - 12);
  struct Case {
    uint8_t options;
    int64_t tags;
    const char* validation;
    bool modeFollows;
  } cases[] = {
      {0x00, 20000, "00", false},  // no offline validation
      {0x02, 999, "04", true},
      {0x02, 5000, "04", true},    // an IP terminal takes 4 up to 9999 tags
      {0x02, 10000, "", false},    // more than 9999 tags: no validation byte
  };
  for (const auto& c : cases) {
    T_[27] = c.options;
    // Bytes 12, 15 to 26, 13, 14 (none of them byte 27), then 0.
    const std::string want = "B0" "B3" "B4" "B5" "B6" "B7" "B8" "B9" "BA" "BB" "BC" "BD" "BE" "B1" "B2" "00";
    cvSet(cvoff::kTagLast, c.tags);
    sim_.clearFrames();
    sendTerminalParameters(1);
    auto p = framesOf(sim_, 0x31);
    ASSERT_EQ(p.size(), 1u) << c.tags;
    EXPECT_EQ(p[0].payload, want + c.validation) << c.tags;
    auto m = framesOf(sim_, 0xC6);
    ASSERT_EQ(m.size(), c.modeFollows ? 1u : 0u) << c.tags;
    for (const auto& f : m) EXPECT_EQ(f.payload, "0000");
    EXPECT_TRUE(term[1].sendFlags & 0x08);
    term[1].sendFlags = 0;
  }
}

TEST_F(ParamsTest, SiteDataGoesToOfflineTerminalsOfManyTags) {
  T_[27] = 0x02;
  // Credential kind 3: number mask of all ones, kind nibble 3, packed format 5.
  std::memset(tSITE + 62 + 9 * 3, 0xFF, 8);
  tSITE[70 + 9 * 3] = 3;
  tSITE[188 + 3] = 5;
  cvSet(cvoff::kTagLast, 5000);
  term[1].sendFlags = 0x08;
  parameterRound();
  auto s = framesOf(sim_, 0xC2);
  ASSERT_EQ(s.size(), 2u);
  ASSERT_EQ(s[0].payload.size(), 2u + 9u * 14u);
  EXPECT_EQ(s[0].payload.substr(0, 2), "01");
  EXPECT_EQ(s[0].payload.substr(2, 14), std::string(14, '0'));   // kind 0
  EXPECT_EQ(s[0].payload.substr(2 + 2 * 14, 14), "3F" + std::string(12, 'F'));  // kind 3
  EXPECT_EQ(s[1].payload, "02" "00500" "0000");
  EXPECT_EQ(term[1].sendFlags, 0);
  // Few tags, or no offline validation: the flag is cleared, nothing is sent.
  for (auto c : {std::pair<uint8_t, int64_t>{0x02, 999}, std::pair<uint8_t, int64_t>{0x00, 5000}}) {
    T_[27] = c.first;
    cvSet(cvoff::kTagLast, c.second);
    sim_.clearFrames();
    term[1].sendFlags = 0x08;
    parameterRound();
    EXPECT_TRUE(sim_.commands().empty());
    EXPECT_EQ(term[1].sendFlags, 0);
  }
}

TEST_F(ParamsTest, OutputsWaitForTheModeRecheckInputsAreSentAndRead) {
  outputDevice(0, 1, 3, 1);
  inputDevice(0, 1, 3, 0);
  sim_.setInputStatus(0, 0x01);
  term[1].modeRefresh = 1;
  term[1].sendFlags = 0x04 | 0x02;
  parameterRound();
  EXPECT_EQ(sim_.commands(), (std::vector<unsigned>{0x15, 0x1B}));
  EXPECT_EQ(idCurrentState[0] & 1, 1);
  EXPECT_EQ(term[1].sendFlags, 0x04);
  term[1].modeRefresh = 0;
  sim_.clearFrames();
  parameterRound();
  auto o = framesOf(sim_, 0x39);
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].payload, "03" "00" "00");  // relay bank of output 3, no mode entry
  EXPECT_EQ(term[1].sendFlags, 0);
}

TEST_F(ParamsTest, TerminalModesOfTheHostReachTheTerminalAtTheNextSweep) {
  sweep();  // the mode in force after start-up
  sim_.clearFrames();
  std::string reply = host("9C" "01" "1" "01");
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(cvGet(cvoff::kTermModes) & 1, 1);
  sweep();
  auto m = framesOf(sim_, 0xC6);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].payload, "0900");
  EXPECT_TRUE(framesOf(sim_, 0x2B).empty());  // entries above 8 have no mode message
  // Nothing changed: the next sweep is silent.
  sim_.clearFrames();
  sweep();
  EXPECT_TRUE(framesOf(sim_, 0xC6).empty());
}

TEST_F(ParamsTest, ModeChangeSendsTheModeAndTheOutputsThatFollowIt) {
  T_[9] = 14;  // hardware type with relay banks and masks
  T_[12] = 0x11;
  T_[20] = 0x20;
  T_[21] = 0x21;
  uint8_t* relay = outputDevice(0, 1, 0x21, 1);  // bank 1, mask 02
  uint8_t* led = outputDevice(1, 5, 1, 5);
  struct Case {
    uint8_t mode;
    const char* modeMessage;
  } cases[] = {
      {4, "11012120"}, {9, "11042120"}, {23, "11042107"}, {25, "11182107"}, {8, "11002107"}, {7, "11002120"},
  };
  for (const auto& c : cases) {
    T_[135] = c.mode;
    relay[12 + 2 * c.mode] = 1;
    led[12 + 2 * c.mode] = 6;
    term[1].modeRefresh = 1;
    sim_.clearFrames();
    sweep();
    std::vector<unsigned> want = {0x2B, 0x39, 0x18, 0x13, 0xC6};
    EXPECT_EQ(sim_.commands(), want) << int(c.mode);
    auto f = sim_.frames();
    ASSERT_EQ(f.size(), want.size());
    EXPECT_EQ(f[0].payload, c.modeMessage) << int(c.mode);
    EXPECT_EQ(f[1].payload, "01" "02" "01");
    EXPECT_EQ(f[2].payload, "01" "02" "01" "FFFF");
    EXPECT_EQ(f[3].payload, "6");
    EXPECT_EQ(f[4].payload, "0000");
    relay[12 + 2 * c.mode] = 0;
    led[12 + 2 * c.mode] = 0;
  }
  // While a host pass-through is open the change waits for the next sweep.
  T_[135] = 4;
  term[1].modeRefresh = 1;
  passThroughTimer = 400;
  sim_.clearFrames();
  sweep();
  passThroughTimer = 0;
  EXPECT_TRUE(sim_.commands().empty());
  EXPECT_EQ(term[1].modeRefresh, 1);
  sweep();
  EXPECT_EQ(framesOf(sim_, 0x2B).size(), 1u);
  // An off-line terminal hears nothing and keeps its re-check.
  term[1].offlineLevel = 1;
  term[1].modeRefresh = 1;
  sim_.clearFrames();
  sweep();
  EXPECT_TRUE(sim_.commands().empty());
  EXPECT_EQ(term[1].modeRefresh, 1);
}

TEST_F(ParamsTest, ModeEditOfTheHostIsTakenAtTheNextSweep) {
  // A mode record whose entry 1 (always-active pattern 1, mode number 12) the
  // host wrote after start-up.
  uint8_t* P = record(T_DTP, 1);
  P[0] = 0x7F;
  wr16(P + 4, 1440);
  sweep();
  sim_.clearFrames();
  uint8_t* M = record(T_TMD, 1);
  M[0] = 1;
  M[4] = 1;
  M[5] = 0;
  M[6] = 12;
  term[1].modeRefresh = 1;
  sweep();
  auto m = framesOf(sim_, 0x2B);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].payload.substr(2, 2), "08");
  EXPECT_EQ(framesOf(sim_, 0xC6).at(0).payload, "0100");
}

TEST_F(ParamsTest, HostActionsSendTheirMessageOnceMoreOnlyAfterAnAuthenticationFailure) {
  action(1, 0x0101, 4, {0x01, 0x0A, 0x0B, 0x0C});
  struct Case {
    unsigned status;
    size_t sent;
  } cases[] = {{0x00, 1}, {0x08, 2}, {0x02, 1}};
  for (const auto& c : cases) {
    sim_.setCommandStatus(0x17, c.status);
    sim_.clearFrames();
    ASSERT_FALSE(host("A0" "0001" "0000" "0000" "0000" "0000").empty());
    auto a = framesOf(sim_, 0x17);
    ASSERT_EQ(a.size(), c.sent) << c.status;
    EXPECT_EQ(a[0].payload, "0A0B0C1");
  }
  // Kind 7 queues its event for P0; an off-line terminal's action is dropped.
  action(2, 0x0100, 7, {3, 0x02, 0xBC});
  clearRaisedEvents();
  host("A0" "0002" "0000" "0000" "0000" "0000");
  mainLoopPass();
  bool raised = false;
  for (const auto& e : raisedEvents()) raised = raised || (e.code == 700 && e.terminal == 3);
  EXPECT_TRUE(raised);
  term[1].offlineLevel = 1;
  sim_.clearFrames();
  host("A0" "0001" "0000" "0000" "0000" "0000");
  EXPECT_TRUE(framesOf(sim_, 0x17).empty());
}

TEST_F(ParamsTest, EachActionKindSendsItsMessage) {
  T_[9] = 14;  // relay banks and masks from the value
  T_[15] = 0x37;
  T_[16] = 0x5A;
  std::memcpy(record(T_LM, 3), "Say \"hi\"", 8);
  struct Case {
    uint8_t kind;
    std::vector<uint8_t> params;
    unsigned command;  // 0: no message
    std::string payload;
  } cases[] = {
      {1, {0x05, 0x00, 0x21, 0x01, 0x02, 0x06, 0x07}, 0x18, "0102050607" "00000000" "0102"},
      {1, {0x05, 0x00, 0x21, 0x00, 0x00, 0x06, 0x07}, 0x18, "0102050607"},
      {2, {3, 0x11, 0x12, 0x13, 0x14, 0x15}, 0x1D, "1314111215" "0C" "\"Say \\\"hi\\\"\""},
      {4, {0x10, 0x0A, 0x0B, 0x0C}, 0x17, "0000" "5A" "7"},
      {5, {0x13, 0xAA, 0xBB}, 0x1A, "3" "AA" "BB"},
      {8, {1, 2, 3, 4, 5}, 0x35, "0102030405"},
      {9, {1, 2, 3, 4, 5, 0x0A, 0x00, 0x21, 0x00, 0x00, 0x0B, 0x0C}, 0x3C, "0102030405" "01020A0B0C"},
      {10, {0x10, 0x21, 0x22}, 0x3A, "0" "21" "22" "0000" "5A" "7"},
      {10, {0x12, 0x21, 0x22, 0x04, 0x31, 0x32, 0x33}, 0x3A, "2" "21" "22" "313233" "4"},
      {13, {3, 1}, 0x4A, "00" "04" "04"},
      {13, {3, 0}, 0x4A, "00" "04" "00"},
      {20, {1, 2, 3, 4}, 0x5B, "01020304"},
      {3, {1, 2, 3}, 0, ""},
      {16, {1, 2, 3}, 0, ""},
  };
  for (const auto& c : cases) {
    std::memset(record(T_ACT, 1), 0, 22);
    action(1, 0x0101, c.kind, c.params);
    sim_.clearFrames();
    EXPECT_EQ(goAction(1, 0), 1);
    auto f = sim_.frames();
    if (c.command == 0) {
      EXPECT_TRUE(f.empty()) << int(c.kind);
      continue;
    }
    ASSERT_EQ(f.size(), 1u) << int(c.kind);
    EXPECT_EQ(f[0].command, c.command) << int(c.kind);
    EXPECT_EQ(f[0].payload, c.payload) << int(c.kind);
  }
  EXPECT_EQ(sim_.rejected(), 0);
}

TEST_F(ParamsTest, TimeTriggeredActionOfAZeroLengthPatternReachesTheTerminalOnce) {
  uint8_t* P = record(T_DTP, 5);
  P[0] = 0x7F;
  P[1] = 12;
  P[2] = 30;
  uint8_t* tta = record(T_TAT, 0);
  wr64(tta, 1);
  tta[8] = 5;
  wr16(tta + 10, 1);
  action(1, 0x0101, 4, {0x01, 0x0A, 0x0B, 0x0C});
  for (int minute : {29, 30, 31}) {
    longSeconds = dateToSeconds(2021, 4, 14, 12, minute, 0);
    checkMinuteNow = 2;
    checkTTAs = 1;
    sweep();
  }
  EXPECT_EQ(framesOf(sim_, 0x17).size(), 1u);
}

TEST_F(ParamsTest, DaylightSavingOfTheHostMovesTheClockAndTellsTheTerminals) {
  const int64_t now = longSeconds.load();
  char data[21];
  std::snprintf(data, sizeof data, "%04X%08X%08X", 3600, static_cast<unsigned>(now - 60),
                static_cast<unsigned>(now + 86400));
  ASSERT_FALSE(host(std::string("A7") + data).empty());
  checkTTAs = 0;
  sweep();
  EXPECT_EQ(cVars[cvoff::kDstApplied], 1);
  EXPECT_GE(longSeconds.load(), now + 3600);
  EXPECT_LT(longSeconds.load(), now + 3600 + 60);
  EXPECT_EQ(setTerminalTime, 1);
  checkTerminalTime();
  ASSERT_TRUE(sim_.waitFor(0x0F, 2000));
  auto t = framesOf(sim_, 0x0F).back();
  EXPECT_EQ(t.text.substr(9, 2), "FF");
  EXPECT_EQ(t.payload.substr(0, 8), "7E54" "0E" "0D");  // 2021-04-14 13:..
}

TEST_F(ParamsTest, ArmingSoundsTheBuzzerThenArmsOnTheFeedback) {
  holderWithTag();
  record(T_ZONE, 2)[18] = 0x04;  // alarm zone
  wr16(tSITE + 26, 5);           // arming delay 5 s
  tSITE[28] = 10;                // wait-armed time
  inputDevice(0, 1, 14, 1);      // ready input
  inputDevice(1, 2, 13, 1);      // armed-state input
  auto seconds = [](int n) {
    clearRaisedEvents();
    for (int s = 0; s < n; ++s) {
      for (int i = 0; i < 100; ++i) timerHandler(SIGALRM);
      for (int z = 0; z < 64; ++z) checkArming();
    }
    return storedCodes();
  };
  // Ready active, armed-state inactive, reported by the terminal.
  pollAnswered("01" "42" "00" "03" "00" "00" "01" "00");
  // Arming request (extended code 1) with the tag.
  clearRaisedEvents();
  sim_.clearFrames();
  pollAnswered("01" "83" "01" "12345678");
  EXPECT_EQ(storedCodes(), Codes{});
  auto b = framesOf(sim_, 0x17);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].payload, "00320131");
  EXPECT_EQ(seconds(5), Codes{780});
  pollAnswered("01" "42" "00" "02" "00" "00" "03" "00");  // armed-state active in the wait
  EXPECT_EQ(seconds(10), Codes{777});
  EXPECT_EQ(currentModeEntry(1).modeNumber, 11);
}

TEST_F(ParamsTest, ModeSevenRaises786ForEachArmedZoneOfTheTerminal) {
  record(T_ZONE, 2)[18] = 0x04;
  action(9, 0x0101, 17, {});
  wr16(record(T_ZONE, 2) + 32, 9);  // arming action of terminal 1
  inputDevice(0, 2, 13, 1);
  idCurrentState[0] = 1;  // armed
  clearRaisedEvents();
  goTermMode(1, 1, 7);
  EXPECT_EQ(storedCodes(), Codes{786});
  clearRaisedEvents();
  goTermMode(1, 0, 7);
  goTermMode(2, 1, 7);  // another terminal's zone action: nothing
  EXPECT_EQ(storedCodes(), Codes{});
  idCurrentState[0] = 0;  // not armed
  goTermMode(255, 1, 7);
  EXPECT_EQ(storedCodes(), Codes{});
}

TEST_F(ParamsTest, InputReportsInPollRepliesBecomeEvents) {
  inputDevice(0, 1, 3, 0);  // door contact, active state 0
  struct Case {
    const char* doors;
    Codes want;
  } cases[] = {{"0101", {190}}, {"0001", {158}}, {"0000", {174}}};
  for (const auto& c : cases) {
    clearRaisedEvents();
    pollAnswered(std::string("01" "42" "00" "01") + c.doors + "00" "00");
    EXPECT_EQ(storedCodes(), c.want) << c.doors;
  }
  // A scanner inhibit queues its event on every report, changed or not.
  uint8_t* inhibit = inputDevice(0, 1, 4, 1);
  inhibit[21] = 1;
  for (int i = 0; i < 2; ++i) {
    pollAnswered("01" "42" "00" "01" "00" "00" "01" "00");
    clearRaisedEvents();
    checkRaisedEvents();
    ASSERT_EQ(raisedEvents().size(), 1u);
    EXPECT_EQ(raisedEvents()[0].code, 714);
  }
  // An exit request at a terminal in mode 10 raises nothing.
  inputDevice(0, 1, 2, 0);
  goTermMode(1, 1, 10);
  clearRaisedEvents();
  pollAnswered("01" "42" "00" "01" "00" "00" "00" "00");
  EXPECT_EQ(storedCodes(), Codes{});
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace brevane
