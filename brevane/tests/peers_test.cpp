// Messages between controllers against a simulated second controller on
// 127.0.0.1: zone A asked of its owner, the updates after a grant, common
// zones and position broadcasts, actions of another controller, arming
// everywhere, and this unit's answers to the same messages.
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
#include "brevane/xmPeer.h"
#include "brevane/xmPoll.h"
#include "brevane/xmRtc.h"
#include "brevane/xmTableCmd.h"
#include "brevane/xmTables.h"
#include "brevane/xmTermInput.h"
#include "brevane/xmTrans.h"
#include "brevane/xmUpa.h"
#include "brevane/xmValid.h"
#include "brevane/xmZone.h"
#include "reader_fixture.h"
#include "records.h"
#include "sim/brevane-ctl/ctl_sim.h"
#include "sim/brevane-term/term_sim.h"
#include "testsupport/broker.h"
#include "testsupport/wait.h"

namespace brevane {
namespace READER_UNITY_ID {
namespace {

using Clock = std::chrono::steady_clock;
using Codes = std::vector<uint16_t>;

constexpr uint64_t kM = 0x1001;
constexpr uint32_t kTagT = 0x12345678;
const std::string kMId = "00001001";
// Tag T's key as the arming messages carry it: kind 3, then data[7] .. data[0].
const std::string kKeyReversed = "030000000012345678";

std::string hex2(unsigned v) {
  char t[4];
  std::snprintf(t, sizeof t, "%02X", v & 0xFF);
  return t;
}

// Zone A's answer to 0xC7 0xA1 (after any authentication field).
std::string zoneReply(uint64_t bitmap, unsigned commonZone, unsigned apb, uint32_t maxOccupancy = 0,
                      uint32_t occupants = 0) {
  char t[128];
  std::snprintf(t, sizeof t, "%016llX%02X%X%08X%X%04X%08X%08X%08X%08X%04X", static_cast<unsigned long long>(bitmap),
                commonZone, apb, 0u, 0u, 0u, maxOccupancy, occupants, 0u, 0u, 0u);
  return t;
}

class PeersTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    capturePublished();
    hostPort_ = testsupport::freeUdpPort();
    writeConfig("HostPortNo=" + std::to_string(hostPort_) + "\n");
    startStateFiles();
    setStoredMode(1);
    setUnitAddress(1);
    initialiseComms();
    initialiseMqtt();
    initialiseTerminalTransactions();
    initialiseCommandProcessing();
    initialiseValidation();
    initialiseActions();
    waitHostSocket();
    longSeconds = dateToSeconds(2021, 4, 14, 12, 0, 0);
    std::memset(tSITE + 62 + 9 * 3, 0xFF, 8);  // format 3: all number bits
    // Location 1 of controller 2: outer zone 3 there, inner zone 2 here.
    location(1, 2, 3, 2);
    zone(2)[0] = 1;
    zone(2)[2] = 2;
    terminal(1, 1, 0);
    uint8_t* P = record(T_ATP, 1);
    P[0] = 0x7F;
    wr16(P + 4, 1440);
    uint8_t* G = record(T_TAGT, 1);
    G[1] = 1;
    G[2] = 0x03;
    wr64(G + 26, 1);
    master(0, kM, 1);
    tag(0, kTagT, kM);
    peerEntry(2, ctl_.port());
    upa[upaoff::kParamByte] = 0;  // an unanswered zone question ends the decision
    wr16(tSITE + 26, 60);          // arming delay, seconds
    // Every wait of the host link steps the 10 ms tick and gives the
    // simulator a moment of real time to answer.
    // A reloaded exchange timer marks the tick at which a request went out.
    setDelayHook([this](uint32_t) {
      if (!watchdogLive_) checkMainLoop = 0;
      int32_t a = timerA.load();
      if (a > lastTimerA_) {
        sends_.push_back(ticks_);
        awaitArrival(hexToWord(outBuf + 11));
      }
      timerHandler(SIGALRM);
      lastTimerA_ = timerA.load();
      ++ticks_;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    });
    clearRaisedEvents();
  }
  void TearDown() override {
    setDelayHook({});
    ServiceTest::TearDown();
  }

  // Lets the simulator take the request just sent and its answer reach the
  // controller's ring before the wait goes on, so that a loaded machine does
  // not turn an answer into a time-out.
  void awaitArrival(unsigned id) {
    bool answered = false;
    const bool taken = testsupport::waitUntil([&] {
      for (const auto& f : ctl_.frames())
        if (f.id == id) {
          answered = f.answered;
          return true;
        }
      return false;
    }, 1000, 1);
    if (!taken || !answered) return;
    // The main loop waits in this hook: the ring only fills meanwhile.
    testsupport::waitUntil([] { return circHead.load() != circTail.load(); }, 1000, 1);
  }
  void waitHostSocket() {
    auto until = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < until) {
      {
        std::lock_guard<std::mutex> lock(ipTableMutex());
        if (static_cast<int32_t>(rd32(record(T_IP, 0) + ipoff::kSocket)) >= 0) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    FAIL() << "host socket not open";
  }
  // IP-table entry of controller c: 127.0.0.1 on the port, name resolved.
  void peerEntry(uint8_t c, int port) {
    uint8_t* r = record(T_IP, c);
    wr64(r, c);
    std::memcpy(r + ipoff::kName, "127.0.0.1", 9);
    wr16(r + ipoff::kPort, static_cast<uint16_t>(port));
    for (int i = 0; i <= c; ++i) {
      checkDnsTimer = 0;
      checkDNS();
    }
    ASSERT_EQ(ntohs(loadSockAddr(r + ipoff::kSockAddr).sin_port), port);
  }
  uint8_t* location(int l, uint8_t controller, uint8_t outer, uint8_t inner, uint8_t mark = 0) {
    uint8_t* L = record(T_LOC, static_cast<size_t>(l));
    L[0] = controller;
    L[1] = outer;
    L[3] = inner;
    L[4] = mark;
    return L;
  }
  uint8_t* zone(int z) { return record(T_ZONE, static_cast<size_t>(z)); }
  void terminal(int t, int loc, int direction) {
    test::writeTerminal(t, loc, direction);
  }
  void master(int rec, uint64_t id, uint16_t g) {
    uint8_t* M = record(T_MST, static_cast<size_t>(rec));
    wr64(M, id);
    wr16(M + 18, g);
    int64_t pos = 0, found = 0;
    searchMasterTable(id, &pos, &found);
    insertMasterIndex(pos, rec);
    setApbNeutral(rec, 0);
  }
  void tag(int rec, uint32_t number, uint64_t holder) {
    uint8_t* T = record(T_TT, static_cast<size_t>(rec));
    wr64(T, 0xA000u + static_cast<unsigned>(rec));
    wr32(T + 8, number);
    T[16] = 3;
    wr64(T + 40, holder);
    uint8_t key[9] = {0};
    wr32(key, number);
    key[8] = 3;
    int64_t pos = 0, found = 0;
    searchTagTable(key, &pos, &found);
    insertTagIndex(pos, rec);
  }
  // Common zone c with its member pairs.
  void commonZone(int c, std::vector<std::pair<uint8_t, uint8_t>> pairs) {
    uint8_t* r = record(T_CZ, static_cast<size_t>(c));
    wr64(r, static_cast<uint64_t>(0xC0 + c));
    for (size_t i = 0; i < pairs.size(); ++i) {
      r[10 + 2 * i] = pairs[i].first;
      r[11 + 2 * i] = pairs[i].second;
    }
  }
  uint64_t zonesInside() { return rd64(record(T_ZBM, 0)); }

  // Tag T (code 03, kind 3) or an arming request (extended code ext) at terminal t;
  // the stored event codes.
  Codes present(uint8_t t, uint8_t ext = 0) {
    uint8_t r[kTransRecord] = {0};
    r[tro::kCode] = 3;
    r[tro::kExtCode] = ext;
    wr32(r + tro::kData, kTagT);
    r[tro::kKind] = 3;
    clearRaisedEvents();
    processTransactionRecord(t, r);
    Codes codes;
    for (const auto& e : raisedEvents())
      if (e.store) codes.push_back(e.code);
    return codes;
  }
  const uint8_t* newest() {
    int64_t h = cvGet(cvoff::kTransHead);
    h = h == 0 ? kTransSlots - 1 : h - 1;
    return tTRA + static_cast<size_t>(h) * kTransSize;
  }
  // A host frame through the broker text; the reply or "".
  std::string host(const std::string& commandAndData) {
    std::string id = test::hex4(nextId_++);
    std::string text = sim::closeFrame("@0100010100" + id + commandAndData);
    appendBrokerText(text.data(), text.size());
    for (int i = 0; i < 400; ++i) {
      mainLoopPass();
      for (const auto& p : published())
        if (p.size() > 17 && p[0] == '%' && p.substr(11, 4) == id) return p;
    }
    return "";
  }
  static std::string replyData(const std::string& reply) {
    size_t cr = reply.find('\r');
    return cr == std::string::npos || cr < 21 ? "" : reply.substr(17, cr - 4 - 17);
  }
  static unsigned replyStatus(const std::string& reply) {
    // Bit 0x01 only marks the first reply after a start.
    return reply.size() >= 17 ? static_cast<unsigned>(std::stoul(reply.substr(15, 2), nullptr, 16)) & 0xFE : 0xFFFF;
  }
  void setSiteKey(const std::array<uint8_t, 6>& key) {
    std::memcpy(upa + upaoff::kSiteKey, key.data(), 6);
    seedSet = 1;
  }

  sim::CtlSim ctl_;
  int hostPort_ = 0;
  unsigned nextId_ = 1;
  int64_t ticks_ = 0;
  int32_t lastTimerA_ = 0;
  bool watchdogLive_ = false;  // the main-loop watchdog counts as in the daemon
  std::vector<int64_t> sends_;  // ticks at which waited requests went out
};

TEST_F(PeersTest, SilentOwnerIsAskedTwiceTwoSecondsApartAndTheEntryEndsWith94) {
  ctl_.setSilent(true);
  EXPECT_EQ(present(1), Codes{94});
  auto asked = ctl_.framesOf(0xC7A1);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].payload, "03" + kMId);
  EXPECT_EQ(asked[1].payload, "03" + kMId);
  EXPECT_EQ(asked[0].destination, 2u);
  ASSERT_EQ(sends_.size(), 2u);
  EXPECT_EQ(sends_[1] - sends_[0], 200);  // 2 s of 10 ms ticks
  const uint8_t* R = newest();
  EXPECT_EQ(rd16(R + 24), 94);
  EXPECT_EQ(R[116], 1);
  EXPECT_EQ(R[117], 2);
  EXPECT_EQ(zonesInside(), 0u);
  EXPECT_TRUE(ctl_.framesOf(0xC7A2).empty());
}

TEST_F(PeersTest, SilentOwnerWithTheOptionByteGoesOnNeutral) {
  ctl_.setSilent(true);
  for (uint8_t option : {0x02, 0x04}) {
    upa[upaoff::kParamByte] = option;
    record(T_ZBM, 0)[0] = 0x02;  // already inside zone 2: forgiven while neutral
    EXPECT_EQ(present(1), (Codes{94, 723, 3})) << int(option);
  }
}

TEST_F(PeersTest, AnsweredZoneQuestionDecidesAndTheOwnerIsUpdated) {
  struct Case {
    const char* name;
    int direction;
    std::string reply;
    Codes codes;
    std::string update;  // payload of 0xC7 0xA2, "" for none
  };
  const Case cases[] = {
      {"apb off", 0, zoneReply(0, 0, 0), {723, 1}, "0320" + kMId},
      {"hard, not inside A", 0, zoneReply(0, 0, 2), {23}, ""},
      {"hard, inside A", 0, zoneReply(1ull << 2, 0, 2), {723, 1}, "0320" + kMId},
      {"exit into a full zone A", 1, zoneReply(0, 0, 0, 1, 1), {29}, ""},
      {"exit back into zone A", 1, zoneReply(0, 0, 0), {2, 722}, "0350" + kMId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record(T_TERM, 1)[11] = static_cast<uint8_t>(c.direction);
    wr64(record(T_ZBM, 0), c.direction == 1 ? 0x02 : 0);
    zoneCountInside[2] = ZoneCount{};
    ctl_.clearFrames();
    ctl_.setReply(0xC7A1, c.reply);
    EXPECT_EQ(present(1), c.codes);
    auto asked = ctl_.framesOf(0xC7A1);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].payload, "03" + kMId);
    auto updates = ctl_.framesOf(0xC7A2);
    if (c.update.empty()) {
      EXPECT_TRUE(updates.empty());
    } else {
      ASSERT_EQ(updates.size(), 1u);
      EXPECT_EQ(updates[0].payload, c.update);
      EXPECT_EQ(zonesInside() & 0x02, c.direction == 0 ? 0x02u : 0u);
    }
  }
}

TEST_F(PeersTest, UnansweredZoneUpdateRaises94AfterTheGrant) {
  ctl_.setReply(0xC7A1, zoneReply(0, 0, 0));
  ctl_.setSilent(0xC7A2, true);
  EXPECT_EQ(present(1), (Codes{723, 1, 94}));
  EXPECT_EQ(ctl_.framesOf(0xC7A2).size(), 2u);
  EXPECT_EQ(newest()[117], 2);
}

TEST_F(PeersTest, KeyedQuestionCarriesItsOwnChallengeAndTheHostsStillPasses) {
  const std::array<uint8_t, 6> key = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  setSiteKey(key);
  std::string got = host("0E" + std::string("CCDDEEFF"));
  ASSERT_EQ(replyStatus(got), 0u);
  const std::string held = replyData(got);
  ASSERT_EQ(held.size(), 12u);

  ctl_.setSiteKey(key);
  ctl_.setReply(0xC7A1, zoneReply(0, 0, 0));
  EXPECT_EQ(present(1), (Codes{723, 1}));
  record(T_ZBM, 0)[0] = 0;
  EXPECT_EQ(present(1), (Codes{723, 1}));
  auto asked = ctl_.framesOf(0xC7A1);
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& f : asked) {
    ASSERT_EQ(f.payload.size(), 12u + 10u);
    EXPECT_EQ(f.payload.substr(12), "03" + kMId);
    EXPECT_NE(f.payload.substr(0, 12), held);
    EXPECT_NE(f.payload.substr(0, 12), "000000000000");
  }
  EXPECT_NE(asked[0].payload.substr(0, 12), asked[1].payload.substr(0, 12));

  // The host answers the challenge it holds: its kind B command runs.
  std::array<uint8_t, 6> c{};
  for (int i = 0; i < 6; ++i) c[i] = static_cast<uint8_t>(std::stoul(held.substr(2 * i, 2), nullptr, 16));
  auto r = sim::legacyResponse(c, key);
  std::string field;
  for (uint8_t b : r) field += hex2(b);
  std::string reply = host("A0" + field + std::string(20, '0'));  // run no actions
  EXPECT_EQ(replyStatus(reply), 0u) << reply;
  EXPECT_EQ(replyData(reply).size(), 12u) << reply;  // the next challenge
}

TEST_F(PeersTest, AnswerWithoutTheSiteKeyCountsAsNoAnswer) {
  setSiteKey({0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
  ctl_.setSiteKey({0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
  ctl_.setReply(0xC7A1, zoneReply(0, 0, 0));
  EXPECT_EQ(present(1), Codes{94});
  EXPECT_EQ(ctl_.framesOf(0xC7A1).size(), 1u);  // answered, so not asked again
}

TEST_F(PeersTest, ShortOrRefusedAnswerCountsAsNoAnswer) {
  for (const std::string& reply : {std::string(), std::string("0000"), zoneReply(0, 0, 0).substr(0, 67)}) {
    ctl_.setReply(0xC7A1, reply, reply.empty() ? 0x40 : 0);
    EXPECT_EQ(present(1), Codes{94});
  }
}

TEST_F(PeersTest, EntryThroughARemoteLocationLeavesEveryLocalMemberOfTheCommonZone) {
  // Common zone 1 joins zone 3 of controller 2 with zones 5 and 6 here.
  commonZone(1, {{2, 3}, {1, 5}, {1, 6}});
  wr64(record(T_ZBM, 0), (1ull << 4) | (1ull << 5));
  zoneCountInside[5].occupants = 1;
  zoneCountInside[6].occupants = 1;
  ctl_.setReply(0xC7A1, zoneReply(0, 1, 0));
  EXPECT_EQ(present(1), (Codes{723, 1}));
  EXPECT_EQ(zonesInside(), 0x02u);  // in zone 2 only
  EXPECT_EQ(zoneCountInside[5].occupants, 0);
  EXPECT_EQ(zoneCountInside[6].occupants, 0);
  ASSERT_TRUE(ctl_.waitFor(0xC7AA, 1, 2000));
  EXPECT_EQ(ctl_.framesOf(0xC7AA)[0].payload, "0120" + kMId);
  EXPECT_EQ(ctl_.framesOf(0xC7AA)[0].destination, 255u);
  EXPECT_EQ(ctl_.framesOf(0xC7A2).size(), 1u);
}

// Both ends: what this unit sends after a grant is what it applies when
// another controller sends it.
TEST_F(PeersTest, UpdatesThisUnitSendsAreTheOnesItApplies) {
  commonZone(1, {{2, 3}, {1, 5}});
  ctl_.setReply(0xC7A1, zoneReply(0, 1, 0));
  EXPECT_EQ(present(1), (Codes{723, 1}));
  ASSERT_TRUE(ctl_.waitFor(0xC7AA, 1, 2000));
  const std::string zoneUpdate = ctl_.framesOf(0xC7A2).at(0).payload;
  const std::string czUpdate = ctl_.framesOf(0xC7AA).at(0).payload;
  // As controller 2 would take them: the holder left zone 3, and zone 5 of common zone 1.
  wr64(record(T_ZBM, 0), (1ull << 2) | (1ull << 4));
  zoneCountInside[3].occupants = 2;
  zoneCountInside[5].occupants = 2;
  EXPECT_EQ(replyStatus(host("C7A2" + zoneUpdate)), 0u);
  EXPECT_EQ(replyStatus(host("C7AA" + czUpdate)), 0u);
  EXPECT_EQ(zonesInside(), 0u);
  EXPECT_EQ(zoneCountInside[3].occupants, 1);
  EXPECT_EQ(zoneCountInside[5].occupants, 1);
}

TEST_F(PeersTest, LocalZonesInCommonZonesAreBroadcastAfterTheGrant) {
  commonZone(4, {{1, 2}, {2, 9}});
  commonZone(6, {{1, 4}, {2, 10}});
  struct Case {
    const char* name;
    uint8_t outer, innerCz, outerCz;
    std::vector<std::string> updates;
  };
  const Case cases[] = {
      {"inner zone: occupants +1, entered", 0, 4, 0, {"0450" + kMId}},
      {"local outer zone: occupants -1", 4, 0, 6, {"0620" + kMId}},
      {"both", 4, 4, 6, {"0450" + kMId, "0620" + kMId}},
      {"common zones of this unit only", 4, 0, 0, {}},
  };
  sim::LoopbackUdp marker;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    location(1, 0, c.outer, 2);
    zone(2)[1] = c.innerCz;
    zone(4)[1] = c.outerCz;
    wr64(record(T_ZBM, 0), c.outer ? 1ull << 3 : 0);
    ctl_.clearFrames();
    EXPECT_EQ(present(1).back(), 1);
    if (!c.updates.empty()) {
      ASSERT_TRUE(ctl_.waitFor(0xC7AA, c.updates.size(), 2000));
    }
    // The controller reads its socket datagram after datagram: once it has rejected one sent
    // after the grant's, it has taken every update the grant sent.
    const int rejected = ctl_.rejected();
    marker.sendTo(ctl_.port(), "not a frame");
    ASSERT_TRUE(testsupport::waitUntil([&] { return ctl_.rejected() > rejected; }, 5000));
    std::vector<std::string> got;
    for (const auto& f : ctl_.framesOf(0xC7AA)) got.push_back(f.payload);
    EXPECT_EQ(got, c.updates);
    EXPECT_TRUE(ctl_.framesOf(0xC7A1).empty());
  }
}

TEST_F(PeersTest, SimulatedControllerDropsMalformedDatagrams) {
  sim::TermSim sender;  // any socket on 127.0.0.1
  sender.sendRaw(ctl_.port(), "@0001000200000155\r");        // bad CRC
  sender.sendRaw(ctl_.port(), "garbage");
  sender.sendRaw(ctl_.port(), sim::closeFrame("@0001000200000155"));
  ASSERT_TRUE(ctl_.waitFor(0x55, 1, 2000));
  EXPECT_EQ(ctl_.rejected(), 2);
  EXPECT_EQ(ctl_.frames().size(), 1u);
}

TEST_F(PeersTest, BroadcastZonesAskNothingAndAnnounceThePosition) {
  zone(2)[18] = 0x02;  // movements of zone 2 are broadcast
  commonZone(1, {{2, 3}, {2, 4}});
  struct Case {
    uint8_t lastC, lastZ;
    Codes codes;
  };
  // Zone A counts as hard: the holder must be seen inside it (or a zone sharing its common zone).
  const Case cases[] = {{0, 0, {23}}, {2, 4, {723, 1}}, {2, 7, {723, 1}}, {3, 4, {23}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.lastC) * 256 + c.lastZ);
    uint8_t* Z = record(T_ZBM, 0);
    wr64(Z, 0);
    Z[9] = c.lastC;
    Z[10] = c.lastZ;
    ctl_.clearFrames();
    EXPECT_EQ(present(1), c.codes);
    EXPECT_TRUE(ctl_.framesOf(0xC7A1).empty());
    if (c.codes.back() == 1) {
      ASSERT_TRUE(ctl_.waitFor(0xC7AF, 1, 2000));
      EXPECT_EQ(ctl_.framesOf(0xC7AF)[0].payload, kMId + "0203010200");
      EXPECT_EQ(Z[9], 1);
      EXPECT_EQ(Z[10], 2);
    }
  }
  EXPECT_TRUE(ctl_.framesOf(0xC7AA).empty());
}

TEST_F(PeersTest, GrantLinkedToAnActionOfControllerTwoSendsItCommand160) {
  location(1, 0, 0, 2);
  uint8_t* act = record(T_ACT, 5);
  wr16(act, 0x0201);  // controller 2, terminal 1
  act[2] = 4;
  uint8_t* e = record(T_ASE, 0);
  wr64(e, 1);
  e[8] = 1;
  wr16(e + 10, 1);  // grant at entry
  wr16(e + 12, 5);
  ctl_.setSilent(true);
  EXPECT_EQ(present(1), Codes{1});
  auto sent = ctl_.framesOf(0xA0);
  ASSERT_EQ(sent.size(), 2u);  // two attempts, 0.5 s apart
  EXPECT_EQ(sent[0].payload, "0005" + std::string(16, '0'));
  EXPECT_EQ(sent[0].destination, 2u);
  ASSERT_EQ(sends_.size(), 2u);
  EXPECT_EQ(sends_[1] - sends_[0], 50);
}

TEST_F(PeersTest, HostCommandWhoseEventRunsARemoteActionStillGetsItsReply) {
  uint8_t* act = record(T_ACT, 6);
  wr16(act, 0x0201);
  uint8_t* e = record(T_ASE, 0);
  wr64(e, 1);
  e[8] = 0;
  wr16(e + 10, 747);  // a group count event of the host
  wr16(e + 12, 6);
  std::string reply = host("C7CD" "0001" "00000005");
  ASSERT_GE(reply.size(), 22u);
  EXPECT_EQ(reply.substr(0, 11), "%0100010100");
  EXPECT_EQ(replyStatus(reply), 0u);
  EXPECT_TRUE(sim::closeFrame(reply.substr(0, reply.find('\r') - 4)) == reply.substr(0, reply.find('\r') + 1));
  ASSERT_EQ(ctl_.framesOf(0xA0).size(), 1u);
  EXPECT_EQ(ctl_.framesOf(0xA0)[0].payload, "0006" + std::string(16, '0'));
}

// Alarm zone 2 at location 1 (local), its ready and armed-state inputs on terminal 1.
class PeerArmingTest : public PeersTest {
 protected:
  void SetUp() override {
    PeersTest::SetUp();
    location(1, 0, 0, 2);
    zone(2)[2] = 0;
    zone(2)[18] = 0x04;
    record(T_TAGT, 1)[2] = 0x0F;  // may arm and disarm
    input(0, 14, 1);  // ready, active
    input(1, 13, 0);  // armed state, inactive: not armed
    tSITE[30] = 0x02;  // controller 2 has alarm zones
  }
  void input(int i, uint8_t function, uint8_t state) {
    uint8_t* d = record(T_ID, static_cast<size_t>(i));
    wr64(d, static_cast<uint64_t>(0x500 + i));
    d[8] = 1;
    d[9] = 2;
    d[11] = function;
    d[20] = 1;  // active when 1
    idCurrentState[i] = state;
  }
};

// Arm everywhere (extended code 3) asks with query 0x08 and then sends 0xB9;
// disarm everywhere (7) asks with 0x10 and then sends 0xBA.
TEST_F(PeerArmingTest, ArmingAndDisarmingEverywhere) {
  struct Case {
    const char* name;
    uint8_t ext;
    std::string reply;  // "" = silent
    bool secondSilent;
    Codes codes;
    bool goesOn;  // arming started, or the disarm sent on
  };
  const Case cases[] = {
      {"arm: ready there", 3, "E9", false, {}, true},
      {"arm: arm command unanswered", 3, "E9", true, {779}, true},
      {"arm: not ready there", 3, "E8", false, {776}, false},
      {"arm: no right there", 3, "E1", false, {774}, false},
      {"arm: no answer", 3, "", false, {778}, false},
      {"disarm: another controller armed", 7, "72", false, {}, true},
      {"disarm: unanswered disarm goes on", 7, "72", true, {}, true},
      {"disarm: nothing armed anywhere", 7, "70", false, {783}, false},
      {"disarm: no right there", 7, "62", false, {782}, false},
      {"disarm: no answer", 7, "", false, {785}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool arm = c.ext == 3;
    const unsigned second = arm ? 0xB9 : 0xBA;
    armTimer[2].armingDelay = 0;
    ctl_.clearFrames();
    ctl_.setSilent(0xB7, c.reply.empty());
    ctl_.setSilent(second, c.secondSilent);
    ctl_.setReply(0xB7, c.reply);
    EXPECT_EQ(present(1, c.ext), c.codes);
    auto asked = ctl_.framesOf(0xB7);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].payload, kKeyReversed + (arm ? "08" : "10"));
    auto sent = ctl_.framesOf(second);
    EXPECT_EQ(!sent.empty(), c.goesOn);
    if (!sent.empty()) {
      EXPECT_EQ(sent[0].payload, kKeyReversed + "03");
    }
    if (arm) {
      EXPECT_EQ(armTimer[2].armingDelay != 0, c.goesOn);
    }
  }
}

TEST_F(PeerArmingTest, CommonZoneMembersReportTheirStateAndFollowTheArming) {
  // Zone 2 shares common zone 3 with zone 8 of controller 2, whose ready
  // input is the only one: arming here needs its answer.
  record(T_ID, 0)[11] = 0;  // no local ready input
  commonZone(3, {{1, 2}, {2, 8}});
  ctl_.setReply(0xB8, "81");
  EXPECT_EQ(present(1, 1), Codes{});
  EXPECT_NE(armTimer[2].armingDelay.load(), 0);
  auto asked = ctl_.framesOf(0xB8);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].payload, kKeyReversed + "08");
  auto arm = ctl_.framesOf(0xBB);
  ASSERT_EQ(arm.size(), 1u);
  EXPECT_EQ(arm[0].payload, kKeyReversed + "03" + "08");
  // When the delay ends the member is asked again, without a key.
  ctl_.clearFrames();
  clearRaisedEvents();
  armTimer[2].armingDelay = 0;
  armTimer[2].armingDelayExpired = 1;
  for (int i = 0; i < 64; ++i) checkArming();
  ASSERT_EQ(ctl_.framesOf(0xB8).size(), 1u);
  EXPECT_EQ(ctl_.framesOf(0xB8)[0].payload, std::string(18, '0') + "08");
  bool ready = false;
  for (const auto& e : raisedEvents()) ready = ready || e.code == 780;
  EXPECT_TRUE(ready);
  // The zone's terminals entering armed mode take the member along.
  setArmedMode(2, 1, 0);
  ASSERT_TRUE(ctl_.waitFor(0xC0, 1, 2000));
  EXPECT_EQ(ctl_.framesOf(0xC0)[0].payload, "0801");
  ctl_.setReply(0xB8, "00");
  armTimer[2].armingDelay = 0;
  EXPECT_EQ(present(1, 1), Codes{776});
}

TEST_F(PeerArmingTest, DisarmingAZoneTellsTheOtherMembersOfItsCommonZone) {
  commonZone(3, {{1, 2}, {2, 8}});
  idCurrentState[1] = 1;  // zone 2 armed
  ctl_.setReply(0xB8, "00");
  EXPECT_EQ(present(1, 5), Codes{787});
  auto sent = ctl_.framesOf(0xBC);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, kKeyReversed + "03" + "08");
  EXPECT_TRUE(ctl_.framesOf(0xBB).empty());
}

TEST_F(PeerArmingTest, SilentMembersCannotOutlastTheMainLoopWatchdog) {
  // Six silent members of the zone's common zone would take 24 s; the pass
  // stops asking once 12 s are gone, and the watchdog (20 s) never fires.
  record(T_ID, 0)[11] = 0;
  commonZone(3, {{1, 2}, {2, 8}, {2, 9}, {2, 10}, {2, 11}, {2, 12}, {2, 13}});
  ctl_.setSilent(true);
  watchdogLive_ = true;
  checkMainLoop = 0;
  EXPECT_EQ(present(1, 1), Codes{776});
  EXPECT_LT(checkMainLoop.load(), 20);
  size_t asked = ctl_.framesOf(0xB8).size();
  EXPECT_GE(asked, 6u);
  EXPECT_LT(asked, 12u);
}

// ---- this unit answering other controllers ----

TEST_F(PeerArmingTest, ArmingQueriesAreAnsweredFromTheLocalZones) {
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {"unknown tag", "B7" + std::string("030000000099999999") + "08", "00"},
      {"tag, arm query", "B7" + kKeyReversed + "08", "E9"},
      {"tag, disarm query", "B7" + kKeyReversed + "10", "70"},
      {"host form of the key", "B7" + std::string("30000012345678") + "08", "E9"},
      {"other query", "B7" + kKeyReversed + "01", "20"},
      {"master by id", "B8" + kMId + "02" + "000000", "D9"},
      {"master by tag key", "B8" + kKeyReversed + "02", "D9"},
      {"unknown master", "B8" + std::string("0000777702") + "000000", "C1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = host(c.request);
    EXPECT_EQ(replyStatus(reply), 0u);
    EXPECT_EQ(replyData(reply), c.answer);
  }
  idCurrentState[1] = 1;  // zone 2 armed
  EXPECT_EQ(replyData(host("B7" + kKeyReversed + "10")), "72");
  EXPECT_EQ(replyStatus(host("B7" + kKeyReversed.substr(0, 12))), 0x02u);
}

TEST_F(PeerArmingTest, DisarmAllZonesStartsTheWaitAndReports787) {
  idCurrentState[1] = 1;
  tSITE[29] = 5;  // wait-disarmed seconds
  std::string reply = host("BA" + kKeyReversed + "03");
  EXPECT_EQ(replyStatus(reply), 0u);
  EXPECT_NE(armTimer[2].waitDisarmed.load(), 0);
  EXPECT_EQ(armTimer[2].terminal, 1);
  EXPECT_EQ(armTimer[2].info[tro::kCode], 3);
  EXPECT_EQ(rd32(armTimer[2].info + tro::kData), kTagT);
  bool raised = false;
  for (const auto& e : raisedEvents()) raised = raised || (e.code == 787 && e.terminal == 1);
  EXPECT_TRUE(raised);
  EXPECT_EQ(replyStatus(host("BA" + kKeyReversed)), 0x02u);
}

TEST_F(PeersTest, ZoneQuestionIsAnsweredWithTheCounters) {
  zone(3)[0] = 1;
  zone(3)[1] = 7;
  zone(3)[2] = 1;
  wr64(zone(3) + 8, 0x22);
  wr16(zone(3) + 20, 0x15);
  wr16(zone(3) + 22, 0x16);
  wr64(zone(3) + 24, 40);
  zoneCountInside[3] = ZoneCount{5, 3, 1};
  wr64(record(T_ZBM, 0), 1ull << 2);
  std::string reply = host("C7A103" + kMId);
  EXPECT_EQ(replyStatus(reply), 0u);
  EXPECT_EQ(replyData(reply), "0000000000000004" "07" "1" "00000022" "0" "0016" "00000028" "00000005" "00000003"
                              "00000001" "0015");
  EXPECT_EQ(replyStatus(host("C7A103" + std::string("00007777"))), 0x40u);
}

TEST_F(PeersTest, PositionBroadcastLeavesOnlyBroadcastZones) {
  zone(4)[18] = 0x02;  // a broadcast zone
  zone(5)[2] = 2;      // hard anti-passback, not broadcast
  wr64(record(T_ZBM, 0), (1ull << 3) | (1ull << 4));
  // Entered zone 7 of controller 3, which no common zone maps here.
  std::string reply = host("C7AF" + kMId + "0201" + "0307" + "01");
  EXPECT_EQ(replyStatus(reply), 0u);
  EXPECT_EQ(zonesInside(), 1ull << 4);
  EXPECT_EQ(record(T_ZBM, 0)[9], 3);
  EXPECT_EQ(record(T_ZBM, 0)[10], 7);
}

TEST_F(PeerArmingTest, TerminalOfAnArmedZoneEntersArmedMode) {
  zone(2)[2] = 0;  // the alarm flag is in the zone flags, not the anti-passback byte
  idCurrentState[1] = 1;
  fixTerminalArmedStatus(1);
  EXPECT_EQ(cvGet(cvoff::kTermModes + 16) & 1, 1);
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace brevane
