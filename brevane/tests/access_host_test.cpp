// The access decision reached through the host: a transaction injected with
// 0xC7 0xCB is decided, its records are read back with 0xC7 0xCC and the
// zone counters with 0x9F.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "brevane/bytes.h"
#include "brevane/cont.h"
#include "brevane/xmAction.h"
#include "brevane/xmAux.h"
#include "brevane/xmCmd.h"
#include "brevane/xmComms.h"
#include "brevane/xmMqtt.h"
#include "brevane/xmPoll.h"
#include "brevane/xmTables.h"
#include "brevane/xmTrans.h"
#include "brevane/xmValid.h"
#include "reader_fixture.h"
#include "sim/brevane-term/term_sim.h"
#include "testsupport/broker.h"

namespace brevane {
namespace READER_UNITY_ID {
namespace {

class AccessHostTest : public test::ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    startReader();
    // As the daemon starts: no terminal mode or zone count of an earlier test in this process.
    initialiseActions();
    initialiseValidation();
    std::memset(tSITE + 62 + 9 * 3, 0xFF, 8);  // format 3: all number bits
    record(T_LOC, 1)[3] = 2;
    record(T_ZONE, 2)[0] = 1;
    record(T_ZONE, 2)[2] = 2;
    uint8_t* T = record(T_TERM, 1);
    wr32(T, 0x101);
    T[8] = 1;
    T[10] = 1;
    uint8_t* P = record(T_ATP, 1);
    P[0] = 0x7F;
    wr16(P + 4, 1440);
    uint8_t* G = record(T_TAGT, 1);
    G[1] = 1;
    G[2] = 0x03;
    wr64(G + 26, 1);
    uint8_t* M = record(T_MST, 0);
    wr64(M, 0x1001);
    wr16(M + 18, 1);
    int64_t pos = 0, rec = 0;
    searchMasterTable(0x1001, &pos, &rec);
    insertMasterIndex(pos, 0);
    setApbNeutral(0, 0);
    uint8_t* TT = record(T_TT, 0);
    wr64(TT, 0xA001);
    wr32(TT + 8, 0x12345678);
    TT[16] = 3;
    wr64(TT + 40, 0x1001);
    uint8_t key[9] = {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 3};
    searchTagTable(key, &pos, &rec);
    insertTagIndex(pos, 0);
  }
  uint16_t inject() {
    clearRaisedEvents();
    auto r = exchange(test::request(nextId_++, "C7CB01010312345678"));
    EXPECT_TRUE(r.has_value());
    for (int i = 0; i < 5; ++i) mainLoopPass();
    // The decision's own event (it carries the transaction), past the link's events.
    for (const auto& e : raisedEvents())
      if (e.store && e.terminal == 1 && e.hasInfo) return e.code;
    return 0;
  }
};

TEST_F(AccessHostTest, InjectedTagIsGrantedOnceThenAnEntryViolation) {
  EXPECT_EQ(inject(), 1);
  auto r = exchange(test::request(nextId_++, "9F02"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(data(*r), "000000010000000000000000");
  EXPECT_EQ(inject(), 23);
}

// ---- the decision end to end in the controller role ----
//
// Host frames are UDP datagrams to the host port, the tables are written with
// 0xC7 edits, transactions are injected with 0xC7 0xCB, the stored codes are
// read back with 0xC7 0xCC and the clock is set with 0x0F. Terminals 1 and 2
// are simulated terminals on 127.0.0.1.

using Clock = std::chrono::steady_clock;
using test::hex4;

std::string hex2(unsigned v) { return hex4(v).substr(2); }
std::string hex8(uint32_t v) { return hex4(v >> 16) + hex4(v & 0xFFFF); }
const std::string kNoTime = "0000-00-00T00:00:00";  // converts to 0: open
constexpr uint32_t kM = 0x1001, kH2 = 0x1002;
const std::string kTagT = "12345678", kTag2 = "22334455";

// One record of a 0xC7 0xCC reply.
struct Stored {
  std::string type;  // "0014" system, "0022" access or data
  unsigned code = 0;
  unsigned terminal = 0;
  uint32_t holder = 0;
  std::string time;    // local time of the event
  std::string extras;  // system records: bytes 116..120
};

class HostAccessTest : public test::ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    hostPort_ = testsupport::freeUdpPort();
    writeConfig("HostPortNo=" + std::to_string(hostPort_) +
                "\nTermToContPort=" + std::to_string(testsupport::freeUdpPort()) + "\n");
    startStateFiles();
    setStoredMode(1);
    initialiseComms();
    initialiseMqtt();
    initialiseTerminalTransactions();
    initialiseCommandProcessing();
    initialiseActions();
    initialiseValidation();
    clearProcessedTransactions();
    openHostSocket();
    // Base set-up.
    setClock("7E540E0C0000");  // Wednesday 2021-04-14 12:00:00
    writeSite(60);
    writeZone(2, 2);
    writeLocation(1, 0, 0, 2);
    writeTerminal(1, 1, 0, sim1_.port());
    writeTerminal(2, 1, 1, sim2_.port());  // the exit of location 1
    writeAtp(1, 0x7F, 0, 0, 1440);
    writeGroup(1, 1, 0x03, 0);
    writeMaster(kM, 0, 1);
    writeTag(0xA001, kTagT, 3, kM);
    readStored();
    sim1_.clearFrames();
  }
  void TearDown() override {
    if (host_ >= 0) ::close(host_);
    ReaderTest::TearDown();
  }

  void openHostSocket() {
    host_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(host_, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(host_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto until = Clock::now() + std::chrono::seconds(5);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(ipTableMutex());
        if (static_cast<int32_t>(rd32(record(T_IP, 0) + ipoff::kSocket)) >= 0) break;
      }
      ASSERT_LT(Clock::now(), until) << "host port not listening";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The terminals are written next: their set-up needs the terminal port.
    while (term[0].listenSocket < 0) {
      ASSERT_LT(Clock::now(), until) << "terminal port not listening";
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // One host command as a datagram from host 0xF0 (answered to its sender);
  // the reply frame, or "" when none came.
  std::string host(const std::string& commandAndData) {
    const std::string id = hex4(nextId_++);
    const std::string f = test::frame("@F000010100" + id + commandAndData);
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(hostPort_));
    ::sendto(host_, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      mainLoopPass();
      char buf[2048];
      ssize_t n = ::recv(host_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 17 && buf[0] == '%' && std::string(buf + 11, 4) == id) return std::string(buf, static_cast<size_t>(n));
    }
    ADD_FAILURE() << "no reply to " << commandAndData.substr(0, 6);
    return "";
  }
  // A table edit that must be taken whole.
  void edit(const std::string& subAndData) {
    std::string r = host("C7" + subAndData);
    EXPECT_EQ(status(r) & 0x42, 0u) << subAndData.substr(0, 2);
  }

  void setClock(const std::string& yMdhms) { host("0F" + yMdhms); }
  void writeSite(uint16_t pinLockout) {
    // Every credential kind: number mask all ones, no site mask, not packed.
    const std::string kind = "0" "0000" "FFFFFFFFFFFFFFFF" "0" "0000" + std::string(16, '0');
    std::string s = "80" "0" + hex8(0) + hex8(0) + "00" + hex4(pinLockout) + "0000" "00" "00" + std::string(62, '0') + "0";
    for (int i = 0; i < 10; ++i) s += kind;
    edit(s + "00");
  }
  void writeZone(int z, int apb) {
    edit("84" "0" + hex4(35) + "01" + hex2(z) + "0" "00" + std::to_string(apb) + hex8(0) + "00" "00" "0" "0000" "0000" +
         hex8(0));
  }
  void writeLocation(int l, int outer, int tagsRequired, int inner) {
    edit("83" "0" + hex4(11) + "01" + hex2(l) + "0" "00" + hex2(outer) + std::to_string(tagsRequired) + hex2(inner) + "0");
  }
  void writeTerminal(int t, int location, int direction, int port) {
    std::string name;
    for (char c : std::string("127.0.0.1")) name += hex2(static_cast<unsigned char>(c));
    name.resize(200, '0');
    edit("86" "0" + hex4(265) + "01" + hex2(t) + "0" + hex8(static_cast<uint32_t>(t)) + "1" "00" + hex2(location) +
         hex2(direction) + std::string(40, '0') + name + hex4(port) + "0" "00");
    for (int i = 0; i < kControllers + kTerminals; ++i) {
      checkDnsTimer = 0;  // no tick runs here: resolve the name at once
      checkDNS();
    }
    ASSERT_EQ(isIpTerm(static_cast<uint8_t>(t)), 1);
    // A pass between the edit and the look-up may have polled the terminal before it had an
    // address; with no tick to end its off-line wait it would stay off line.
    term[t].offlineLevel = 0;
  }
  void writeAtp(int n, uint8_t days, int hour, int minute, int duration) {
    edit("90" "0" + hex4(13) + "01" + hex2(n) + "0" + hex2(days) + hex2(hour) + hex2(minute) + hex4(duration));
  }
  void writeGroup(int g, int atp, uint8_t flags, uint16_t countLimit) {
    edit("8F" "0" + hex4(82) + hex4(9) + "01" + hex8(g) + "0" "0" + hex2(atp) + hex2(flags) + kNoTime + kNoTime +
         hex8(0) + "0000000000000001" + "00" + hex4(countLimit));
  }
  void writeMaster(uint32_t id, uint32_t pin, int group) {
    edit("C8" "0" + hex4(217) + hex4(8) + "01" + hex8(id) + "0" + std::string(64, '0') + hex2(pin >> 16) +
         hex4(pin & 0xFFFF) + std::string(128, '0') + hex8(0) + "01" + hex8(static_cast<uint32_t>(group)));
  }
  void writeTag(uint32_t id, const std::string& number, int kind, uint32_t master, uint16_t flags = 0) {
    edit("92" "0" + hex4(85) + "01" + hex8(id) + "0" "0000" + std::string(8, '0') + number + hex2(kind) + hex8(flags) +
         kNoTime + kNoTime + hex8(master));
  }

  // Every record the host has not collected yet.
  std::vector<Stored> readStored() {
    std::vector<Stored> out;
    for (int round = 0; round < 100; ++round) {
      std::string d = data(host("C7CC" "0A"));
      if (d.size() < 2 || d.substr(0, 2) == "00") break;
      for (size_t at = 2; at + 80 <= d.size();) {
        Stored s;
        s.type = d.substr(at + 4, 4);
        s.time = d.substr(at + 16, 19);
        s.code = static_cast<unsigned>(std::stoul(d.substr(at + 62, 4), nullptr, 16));
        s.terminal = static_cast<unsigned>(std::stoul(d.substr(at + 68, 2), nullptr, 16));
        s.holder = static_cast<uint32_t>(std::stoul(d.substr(at + 70, 8), nullptr, 16));
        if (s.type == "0014") s.extras = d.substr(at + 80, 10);
        out.push_back(s);
        // System records 100 characters, access records 114, data records 148.
        const unsigned cls = static_cast<unsigned>(std::stoul(d.substr(at + 78, 2), nullptr, 16)) & 0x07;
        at += s.type == "0014" ? 100 : cls == 1 ? 114 : 148;
      }
    }
    return out;
  }
  // Injects one transaction of terminal t and returns what it stored.
  std::vector<Stored> present(int t, const std::string& transaction) {
    size_t before = processedTransactions().size();
    std::string r = host("C7CB" + hex2(t) + "01" + transaction);
    EXPECT_EQ(status(r) & 0x42, 0u);
    passUntilProcessed(before);
    EXPECT_EQ(processedTransactions().size(), before + 1) << transaction;
    return readStored();
  }
  // Main-loop passes until a transaction past the first `before` has been processed: the
  // simulated terminals answer on threads of their own, in real time.
  void passUntilProcessed(size_t before) {
    // A deadline, not a pace: a loaded machine may hold the terminals' threads back for seconds.
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (processedTransactions().size() == before && Clock::now() < until) mainLoopPass();
  }
  static std::vector<unsigned> codes(const std::vector<Stored>& s) {
    std::vector<unsigned> c;
    for (const auto& r : s) c.push_back(r.code);
    return c;
  }
  std::vector<unsigned> tag(int t, const std::string& number) { return codes(present(t, "03" + number)); }
  std::string zoneCounts(int z) { return data(host("9F" + hex2(z))); }

  int hostPort_ = 0;
  int host_ = -1;
  sim::TermSim sim1_, sim2_;
};

using Codes = std::vector<unsigned>;

TEST_F(HostAccessTest, GrantStoresTheHolderAndCountsTheZoneThenAnEntryViolation) {
  auto s = present(1, "03" + kTagT);
  ASSERT_EQ(codes(s), Codes{0x0001});
  EXPECT_EQ(s[0].holder, kM);
  EXPECT_EQ(s[0].terminal, 1u);
  EXPECT_EQ(s[0].type, "0022");
  EXPECT_EQ(zoneCounts(2), "00000001" "00000000" "00000000");
  EXPECT_EQ(tag(1, kTagT), Codes{0x0017});
  EXPECT_EQ(zoneCounts(2), "00000001" "00000000" "00000000");
  for (unsigned c : sim1_.commands()) EXPECT_TRUE(c != 75 && c != 78) << c;  // kind 3 sends neither
}

TEST_F(HostAccessTest, PinDuressMissingPinAndLockout) {
  const uint32_t kH3 = 0x1003;
  const std::string kTag3 = "33445566";
  writeMaster(kM, 4321, 1);
  writeMaster(kH2, 0, 1);
  writeTag(0xA002, kTag2, 3, kH2);
  writeMaster(kH3, 4321, 1);
  writeTag(0xA003, kTag3, 3, kH3);
  readStored();
  auto pin = [&](const std::string& number, unsigned value) { return codes(present(1, "13" + number + hex4(value))); };
  EXPECT_EQ(pin(kTagT, 4322), (Codes{0x0001, 0x000B}));  // one above: duress after the grant
  EXPECT_EQ(pin(kTag2, 4321), Codes{0x0030});              // no stored PIN
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pin(kTag3, 1111), Codes{0x0030}) << i;
  EXPECT_EQ(pin(kTag3, 4321), Codes{0x0030});  // locked out
  setClock("7E540E0C0200");                    // 120 s on: past the lockout time of 60 s
  EXPECT_EQ(pin(kTag3, 4321), Codes{0x0001});
}

TEST_F(HostAccessTest, GroupCountLimitOfOne) {
  writeGroup(1, 1, 0x03, 1);
  auto restart = readStored();
  ASSERT_EQ(codes(restart), Codes{746});
  EXPECT_EQ(restart[0].extras, "0001000000");
  writeMaster(kH2, 0, 1);
  writeTag(0xA002, kTag2, 3, kH2);
  readStored();
  const struct {
    int terminal;
    std::string tag;
    Codes want;
    std::string counter;  // group and stored count of the counter record
  } steps[] = {
      {1, kTagT, {748, 0x0001}, "0001000100"},  // at the limit, granted
      {1, kTag2, {748, 0x02D5}, "0001000100"},  // above it: refused
      {2, kTagT, {749, 0x0002}, "0001000000"},  // M leaves: one below the limit
  };
  for (const auto& st : steps) {
    auto s = present(st.terminal, "03" + st.tag);
    ASSERT_EQ(codes(s), st.want) << st.tag;
    EXPECT_EQ(s[0].type, "0014");
    EXPECT_EQ(s[0].extras, st.counter) << st.tag;
  }
  EXPECT_EQ(zoneCounts(2), "00000000" "00000000" "00000000");
}

TEST_F(HostAccessTest, TwoHoldersRequiredAdmitsBothOnceTheSecondComes) {
  writeLocation(1, 0, 2, 2);
  writeMaster(kH2, 0, 1);
  writeTag(0xA002, kTag2, 3, kH2);
  readStored();
  EXPECT_EQ(tag(1, kTagT), Codes{716});
  EXPECT_EQ(zoneCounts(2), "00000000" "00000000" "00000000");  // nothing opens
  EXPECT_EQ(tag(1, kTagT), Codes{716});                        // the same holder counts once
  setClock("7E540E0C001E");                                    // 30 s later
  auto s = present(1, "03" + kTag2);
  ASSERT_EQ(codes(s), (Codes{0x0001, 0x0001}));
  EXPECT_EQ(s[0].holder, kH2);
  EXPECT_EQ(s[1].holder, kM);
  EXPECT_EQ(zoneCounts(2), "00000002" "00000000" "00000000");
}

TEST_F(HostAccessTest, TimePatternFromSaturdayNightRunsIntoSunday) {
  writeAtp(2, 0x40, 22, 0, 240);  // Saturday 22:00 for four hours
  writeGroup(1, 2, 0x03, 0);
  setClock("7E5412010000");  // Sunday 2021-04-18 01:00
  EXPECT_EQ(tag(1, kTagT), Codes{0x0001});
  setClock("7E5412020000");  // 02:00: the pattern has ended
  EXPECT_EQ(tag(1, kTagT), Codes{0x000F});
}

TEST_F(HostAccessTest, KindSevenTellsTheTerminalOfUnknownAndGrantedTags) {
  const std::string kTag7 = "0A0B0C0D";
  writeTag(0xA007, kTag7, 7, kM);
  writeMaster(kH2, 0, 1);
  writeTag(0xA002, kTag2, 7, kH2, 0x0040);  // its grant code is suppressed
  readStored();
  const struct {
    std::string tag;
    Codes want;
    unsigned command;
  } cases[] = {{"99887766", {0x0026}, 75}, {kTag7, {0x0001}, 78}, {kTag2, {0x0055}, 78}};
  for (const auto& c : cases) {
    sim1_.clearFrames();
    EXPECT_EQ(codes(present(1, "07" + c.tag)), c.want) << c.tag;
    int sent = 0, other = 0;
    for (unsigned command : sim1_.commands()) {
      sent += command == c.command;
      other += command == 75 + 78 - c.command;
    }
    EXPECT_EQ(sent, 1) << c.tag;
    EXPECT_EQ(other, 0) << c.tag;
  }
  // A terminal that does not answer is asked once more; the decision is stored all the same.
  sim1_.setSilent(true);
  sim1_.clearFrames();
  EXPECT_EQ(codes(present(1, "07" "99887766")), Codes{0x0026});
  // Only the answers to the terminal count: a slow run may meet the link's own timed commands.
  Codes answers;
  for (unsigned command : sim1_.commands())
    if (command == 75 || command == 78) answers.push_back(command);
  EXPECT_EQ(answers, (Codes{75, 75}));
}

TEST_F(HostAccessTest, OfflineDecisionsAreStoredWithTheTerminalsCodeAndTime) {
  const struct {
    std::string result;
    unsigned code;
  } cases[] = {{"0001", 0x0001}, {"0017", 0x0026}};
  for (const auto& c : cases) {
    // Decided by terminal 1 at 11:00, an hour before it reported it.
    auto s = present(1, "4C" "6076CB30" + c.result + "03" + kTagT);
    ASSERT_EQ(codes(s), Codes{c.code}) << c.result;
    EXPECT_EQ(s[0].time, "2021-04-14T11:00:00");
  }
  EXPECT_EQ(zoneCounts(2), "00000000" "00000000" "00000000");
  // The next transaction has no stamp: decided here, now.
  auto s = present(1, "03" + kTagT);
  ASSERT_EQ(codes(s), Codes{0x0001});
  EXPECT_EQ(s[0].time, "2021-04-14T12:00:00");
}

TEST_F(HostAccessTest, OfflineDecisionReportedInAPollReply) {
  // Terminal 2 (the exit) let a holder out at 11:00 while it was off line.
  sim2_.setPollPayload("01" "4C" "6076CB30" "0001" "03" + kTagT);
  term[2].pollTimer = 0;
  const size_t before = processedTransactions().size();
  // No tick runs here to count the poll interval and the off-line wait down: a poll a loaded
  // machine let time out is sent again at once.
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (processedTransactions().size() == before && Clock::now() < until) {
    const uint16_t errors = term[2].pollErrors;
    mainLoopPass();
    if (term[2].pollErrors != errors) {
      term[2].offlineLevel = 0;
      term[2].pollTimer = 0;
    }
  }
  sim2_.setPollPayload("00");
  ASSERT_EQ(processedTransactions().size(), before + 1);
  auto s = readStored();
  ASSERT_EQ(codes(s), Codes{0x0002});  // the exit's grant
  EXPECT_EQ(s[0].terminal, 2u);
  EXPECT_EQ(s[0].time, "2021-04-14T11:00:00");
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace brevane
