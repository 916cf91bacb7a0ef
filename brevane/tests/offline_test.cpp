// Streaming of the offline tables to simulated IP terminals on 127.0.0.1:
// the pass (start, pages, end, events, timers), the grouping of terminals
// with one parameter checksum, the record layouts of the pages, failures,
// aborts and the bounds of the pages and of the terminal output line.
#include <arpa/inet.h>

#include <chrono>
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
#include "brevane/xmOffline.h"
#include "brevane/xmPoll.h"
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
using Bytes = std::vector<uint8_t>;

// Command bytes by which the simulated terminals' recorded frames are told apart: a page of
// records, the start of a pass and its end.
constexpr unsigned kPage = 0xC3, kStart = 0xC4, kEnd = 0xC5;

// Table codes start at 1, so table 1 is bit 0 and table 25 is bit 24. Code 0 would shift by -1,
// which is undefined.
uint64_t tableBit(int code) { return 1ull << (code - 1); }

// Takes the digits in pairs. A single digit left at the end is dropped, and an empty text gives no
// bytes.
Bytes hexBytes(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A page as the terminal received it. The count is what the header claims and is not checked
// against the bytes that follow, so tests compare the two themselves.
struct PageFrame {
  unsigned code = 0;
  uint32_t index = 0;
  unsigned size = 0;
  unsigned count = 0;
  Bytes records;
  // Record i of the page.
  Bytes record(unsigned i) const {
    // A record that is not completely there comes back empty. With a size of 4 and 8 bytes
    // received, record 1 ends at 8 and is returned, while record 2 would end at 12 and is not.
    if ((i + 1) * size > records.size()) return {};
    return Bytes(records.begin() + i * size, records.begin() + (i + 1) * size);
  }
};

// The header is 16 hexadecimal digits: 2 for the table code, 8 for the index of the first record,
// 4 for the record size and 2 for the count. A shorter payload gives a page with code 0, which no
// table has.
PageFrame parsePage(const sim::TermFrame& f) {
  PageFrame p;
  const std::string& t = f.payload;
  if (t.size() < 16) return p;
  p.code = static_cast<unsigned>(std::stoul(t.substr(0, 2), nullptr, 16));
  p.index = static_cast<uint32_t>(std::stoul(t.substr(2, 8), nullptr, 16));
  p.size = static_cast<unsigned>(std::stoul(t.substr(10, 4), nullptr, 16));
  p.count = static_cast<unsigned>(std::stoul(t.substr(14, 2), nullptr, 16));
  p.records = hexBytes(t.substr(16));
  return p;
}

// Keeps the order of arrival. A negative code selects the pages of every table.
std::vector<PageFrame> pages(sim::TermSim& s, int code = -1) {
  std::vector<PageFrame> out;
  for (const auto& f : s.frames()) {
    if (f.command != kPage) continue;
    PageFrame p = parsePage(f);
    if (code < 0 || static_cast<int>(p.code) == code) out.push_back(p);
  }
  return out;
}

// Runs of pages of one table shrink to one entry, so the result is the order in which tables were
// streamed. A table that came back after another would be listed twice and fail the comparison.
std::vector<unsigned> pageCodes(sim::TermSim& s) {
  std::vector<unsigned> out;
  for (const auto& p : pages(s))
    if (out.empty() || out.back() != p.code) out.push_back(p.code);
  return out;
}

// The payloads of the end frames: "0" after a complete update, "1" after a failed or abandoned
// one. Comparing the whole list also checks that there was just one end frame.
std::vector<std::string> endDigits(sim::TermSim& s) {
  std::vector<std::string> out;
  for (const auto& f : s.frames())
    if (f.command == kEnd) out.push_back(f.payload);
  return out;
}

int countCode(unsigned code) {
  int n = 0;
  for (auto& e : raisedEvents()) n += e.code == code;
  return n;
}

Bytes ff(size_t n) { return Bytes(n, 0xFF); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Both bounds are included, so slice(r, 0, 7) gives eight bytes.
Bytes slice(const uint8_t* r, int from, int to) { return Bytes(r + from, r + to + 1); }

// Drives the pass by calling checkOfflineValidation directly and moves the timers by hand, so that
// a test decides when a step or a second happens. The simulated terminals record the frames they
// are sent, and most checks read those records.
class OfflineTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    hostPort_ = testsupport::freeUdpPort();
    termPort_ = testsupport::freeUdpPort();
  }
  // Controller role, the terminal port open, the offline flags as at start-up
  // and the pass due.
  void start() {
    // The configuration holds the ports for this test, so it is written before anything is started
    // from it.
    writeConfig("HostPortNo=" + std::to_string(hostPort_) + "\nTermToContPort=" + std::to_string(termPort_) + "\n");
    startStateFiles();
    setStoredMode(1);
    initialiseComms();
    // The port is opened in the background, so the socket is awaited for up to five seconds before
    // a terminal is used.
    auto until = Clock::now() + std::chrono::seconds(5);
    while (term[0].listenSocket < 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GE(term[0].listenSocket, 0);
    initialiseOffline();
    // Set after initialiseOffline, so that the first pass is due at once. Clearing setTerminalTime
    // lets a test see that the pass sets it.
    offlineUpdateTimer = 0;
    setTerminalTime = 0;
  }
  // What the main loop needs beyond the terminal link.
  void startLoop() {
    // Published messages are discarded, so the loop runs without a broker.
    setMqttPublisher([](const std::string&, const std::string&) {});
    initialiseMqtt();
    initialiseTerminalTransactions();
    initialiseCommandProcessing();
    initialiseValidation();
  }
  // Only these tables changed, nothing aborted, every terminal flagged.
  void onlyTables(std::initializer_list<int> codes) {
    // Clearing updateAborted lets the very next pass send pages; left at its start-up value, that
    // pass would only send a start and an end. Flags for addresses without a terminal do no harm,
    // as the pass clears them.
    tablesChanged = 0;
    for (int c : codes) tablesChanged |= tableBit(c);
    updateAborted = 0;
    flaggedTerminals = ~0ull;
  }
  // An on-line IP terminal on the simulator's port that validates off line.
  void addTerminal(uint8_t a, int port, uint16_t checksum, uint8_t location = 0) {
    // Byte 10 is the location, with 0 for none, and bit 0x02 of byte 27 turns on off-line
    // validation. The checksum decides the grouping: terminals with equal values share one update,
    // and 0 stands for a failed parameter check.
    uint8_t* t = record(T_TERM, a);
    wr32(t, 0x100u + a);
    t[termoff::kType] = 1;
    t[10] = location;
    t[27] = 0x02;
    // A failed assertion leaves only this helper, not the test that called it, and the terminal
    // would then be half set up.
    ASSERT_TRUE(test::resolveTerminalAt(a, port));
    ++tableCount[4];
    term[a].offlineLevel = 0;
    term[a].parameterChecksum = checksum;
  }
  // Terminal 1 on `s` with tables 1 to 3 changed, the pass run up to its first page.
  void stopAfterFirstPage(sim::TermSim& s) {
    addTerminal(1, s.port(), 0x0101);
    onlyTables({1, 2, 3});
    // Twelve steps reach the page of table 1 and stop short of that of table 2. The assertion
    // below guards this number: if the pass needs more or fewer steps, it fails here and not later
    // in the caller.
    for (int i = 0; i < 12; ++i) checkOfflineValidation();  // start, then the page of table 1
    ASSERT_EQ(pageCodes(s), std::vector<unsigned>{1});
  }
  // Runs streaming steps until the timer is set again (one pass).
  int runPass(int maxCalls = 2000000) {
    // A finished pass sets the timer to 600, or to 20 after an abort, and that ends the loop. The
    // caller must have set the timer to 0, or no step runs. The limit on calls keeps a stuck pass
    // from hanging the test.
    int calls = 0;
    while (offlineUpdateTimer == 0 && calls < maxCalls) {
      checkOfflineValidation();
      ++calls;
    }
    return calls;
  }
  // Steps the 10 ms tick through whole seconds.
  void stepSeconds(int seconds) {
    // A hundred ticks make a second, without any real time passing. checkMainLoop is cleared
    // before each tick because no main loop runs in between.
    for (int i = 0; i < seconds * 100; ++i) {
      checkMainLoop = 0;
      timerHandler(SIGALRM);
    }
  }

  int hostPort_ = 0;
  int termPort_ = 0;
};

// Follows the flag that is set at start-up through two passes. The first sends only a start and an
// end with digit 1, raises neither 802 nor 803, and sets 20 seconds. The second sends the tables,
// raises both and sets 600.
TEST_F(OfflineTest, FirstPassIsAbortedAndThePass20sLaterStreamsEveryTable) {
  start();
  sim::TermSim s;
  addTerminal(1, s.port(), 0x1234);
  ASSERT_EQ(updateAborted, 1);  // as at start-up
  runPass();
  std::vector<unsigned> want = {kStart, kEnd};
  EXPECT_EQ(s.commands(), want);
  ASSERT_EQ(s.frames().size(), 2u);
  EXPECT_EQ(s.frames()[0].payload, std::string(14, '0'));
  EXPECT_EQ(s.frames()[1].payload, "1");
  EXPECT_EQ(countCode(802), 0);
  EXPECT_EQ(countCode(803), 0);
  EXPECT_EQ(updateAborted, 0);
  EXPECT_EQ(offlineUpdateTimer, 20);

  s.clearFrames();
  // After 19 of the 20 seconds the steps must still send nothing; the one second more makes the
  // pass due.
  stepSeconds(19);
  for (int i = 0; i < 30; ++i) checkOfflineValidation();
  EXPECT_TRUE(s.commands().empty());
  stepSeconds(1);
  ASSERT_EQ(offlineUpdateTimer, 0);
  runPass();
  auto c = s.commands();
  ASSERT_GE(c.size(), 3u);
  EXPECT_EQ(c.front(), kStart);
  EXPECT_EQ(c.back(), kEnd);
  // Eighteen tables in streaming order. There are no tables 16 to 22, so 23 follows 15.
  std::vector<unsigned> codes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 23, 24, 25};
  EXPECT_EQ(pageCodes(s), codes);
  EXPECT_EQ(endDigits(s), std::vector<std::string>{"0"});
  // Empty tables: each one record of 0xFF at index 0.
  for (const auto& p : pages(s, 11)) {
    EXPECT_EQ(p.count, 1u);
    EXPECT_EQ(p.index, 0u);
    EXPECT_EQ(p.records, ff(24));
  }
  EXPECT_EQ(countCode(802), 1);
  EXPECT_EQ(countCode(803), 1);
  std::vector<unsigned> order;
  for (auto& e : raisedEvents())
    if (e.code == 802 || e.code == 803) {
      order.push_back(e.code);
      EXPECT_EQ(e.terminal, 0);
    }
  EXPECT_EQ(order, (std::vector<unsigned>{802, 803}));
  EXPECT_EQ(offlineUpdateTimer, 600);
  EXPECT_EQ(flaggedTerminals, 0u);
  EXPECT_EQ(tablesChanged, 0u);
  EXPECT_EQ(setTerminalTime, 1);  // the pass starts with a time broadcast

  // Nothing changed: the next due pass only waits again.
  s.clearFrames();
  // Setting the timer to 0 stands for the 600 seconds having passed.
  offlineUpdateTimer = 0;
  runPass();
  EXPECT_TRUE(s.commands().empty());
  EXPECT_EQ(offlineUpdateTimer, 600);
}

// Terminals 1 and 2 have the same checksum and form a pair. Terminal 1 is sent the pages for both,
// and terminal 2 sees only the start. Terminal 3 has another checksum and gets an update of its
// own.
TEST_F(OfflineTest, TerminalsWithOneChecksumShareOneUpdate) {
  start();
  sim::TermSim s1, s2, s3;
  addTerminal(1, s1.port(), 0x5555);
  addTerminal(2, s2.port(), 0x5555);
  addTerminal(3, s3.port(), 0x7777);
  onlyTables({7});
  runPass();
  EXPECT_EQ(s2.commands(), std::vector<unsigned>{kStart});  // a follower gets nothing more
  auto p1 = pages(s1, 7);
  ASSERT_EQ(p1.size(), 1u);
  ASSERT_EQ(p1[0].count, 2u);
  const uint8_t* t1 = record(T_TERM, 1);
  const uint8_t* t2 = record(T_TERM, 2);
  // Bytes 9 and 10 of the stored record are left out and the terminal's address is added at the
  // end: 8 + 2 + 21 + 1 = 32 bytes.
  EXPECT_EQ(p1[0].record(0), cat({slice(t1, 0, 7), {t1[8], t1[11]}, slice(t1, 12, 32), {1}}));
  EXPECT_EQ(p1[0].record(1), cat({slice(t2, 0, 7), {t2[8], t2[11]}, slice(t2, 12, 32), {2}}));
  EXPECT_EQ(endDigits(s1), std::vector<std::string>{"0"});
  // A terminal alone carries itself as its partner.
  auto p3 = pages(s3, 7);
  ASSERT_EQ(p3.size(), 1u);
  EXPECT_EQ(p3[0].record(0).back(), 3);
  EXPECT_EQ(p3[0].record(1).back(), 3);
  EXPECT_EQ(endDigits(s3), std::vector<std::string>{"0"});
}

// Each of these tables has one record for the terminal itself and one for its partner. Terminal 1
// leads by its location 4 to the inner zone 3, whose bytes must appear; terminal 2 has no
// location, so its zone bytes are 0.
TEST_F(OfflineTest, PairRecordsOfLocationsZonesTerminalsAndModes) {
  start();
  sim::TermSim s1, s2;
  addTerminal(1, s1.port(), 0x4242, 4);
  addTerminal(2, s2.port(), 0x4242, 0);  // no location
  record(T_TERM, 1)[9] = 0xAA;            // not sent
  record(T_TERM, 1)[11] = 1;
  uint8_t* loc = record(T_LOC, 4);
  loc[2] = 2;  // tagsRequired
  loc[3] = 3;  // inner zone
  tableCount[1] = 1;
  uint8_t* zone = record(T_ZONE, 3);
  zone[0] = 1;
  zone[18] = 0x04;
  const uint8_t zb[4] = {0x11, 0x22, 0x33, 0x44};
  std::memcpy(zone + 32, zb, 4);
  tableCount[2] = 1;
  // Mode entries take four bytes each after a head of four, so entry 9 lands at 4 + 9 * 4 = 40 and
  // entry 11 at 48. Entry 10 is not set and reads 0, 0, 0, 0xFF in between.
  modeEntries[1][0] = ModeEntry{0, 5, 6};
  modeEntries[1][9] = ModeEntry{1, 1, 7};
  modeEntries[1][11] = ModeEntry{2, 3, 4};
  tableCount[5] = 1;
  onlyTables({5, 6, 7, 8});
  runPass();
  EXPECT_EQ(pageCodes(s1), (std::vector<unsigned>{5, 6, 7, 8}));
  auto p5 = pages(s1, 5), p6 = pages(s1, 6), p7 = pages(s1, 7), p8 = pages(s1, 8);
  ASSERT_EQ(p5.size(), 1u);
  EXPECT_EQ(p5[0].size, 4u);
  EXPECT_EQ(p5[0].record(0), (Bytes{0x02, 0x01, 0xFF, 0xFF}));
  EXPECT_EQ(p5[0].record(1), (Bytes{0x00, 0x02, 0xFF, 0xFF}));
  ASSERT_EQ(p6.size(), 1u);
  EXPECT_EQ(p6[0].record(0), (Bytes{0x04, 0x01, 0x11, 0x22, 0x33, 0x44, 0xFF, 0xFF}));
  EXPECT_EQ(p6[0].record(1), (Bytes{0x00, 0x02, 0, 0, 0, 0, 0xFF, 0xFF}));
  ASSERT_EQ(p7.size(), 1u);
  Bytes own7 = p7[0].record(0);
  ASSERT_EQ(own7.size(), 32u);
  // As bytes 9 and 10 are not sent, byte 11 moves to place 9 and byte 27 to place 25.
  EXPECT_EQ(own7[8], 1);   // type
  EXPECT_EQ(own7[9], 1);   // direction, byte 11
  EXPECT_EQ(own7[25], 0x02);  // validation options, byte 27
  ASSERT_EQ(p8.size(), 1u);
  Bytes own8 = p8[0].record(0);
  ASSERT_EQ(own8.size(), 52u);
  EXPECT_EQ(slice(own8.data(), 0, 7), (Bytes{0x01, 0xFF, 0xFF, 0xFF, 0x00, 0x05, 0x06, 0xFF}));
  EXPECT_EQ(slice(own8.data(), 40, 51), (Bytes{0x01, 0x01, 0x07, 0xFF, 0, 0, 0, 0xFF, 0x02, 0x03, 0x04, 0xFF}));
  EXPECT_EQ(p8[0].record(1)[0], 2);
}

// The terminal is at location 4, which is bit 3 of a group's location map. Groups 1 and 2 have
// that bit; group 3 has only bit 0 and is sent as 0xFF throughout.
TEST_F(OfflineTest, AccessGroupRecordsCarryTheAccessByte) {
  start();
  sim::TermSim s;
  addTerminal(1, s.port(), 0x0101, 4);
  auto group = [](int g, uint8_t status, uint8_t atp, uint8_t flags, uint64_t from, uint64_t until, uint64_t map) {
    uint8_t* r = record(T_TAGT, static_cast<size_t>(g));
    r[0] = status;
    r[1] = atp;
    r[2] = flags;
    wr64(r + 8, from);
    wr64(r + 16, until);
    wr64(r + 26, map);
    return r;
  };
  uint8_t* g1 = group(1, 0, 5, 0xFB, 0x1122334455667788ull, 0, 1ull << 3);
  const uint8_t acts[4] = {1, 2, 3, 4};
  std::memcpy(g1 + 34, acts, 4);
  group(2, 0xFF, 1, 0x02, 0, 0, 1ull << 3);
  group(3, 0, 1, 0x02, 0, 0, 1ull << 0);  // another location only
  tableCount[10] = 3;
  onlyTables({24});
  runPass();
  auto p = pages(s, 24);
  ASSERT_EQ(p.size(), 2u);  // positions 0..2, then 3 (the last counted)
  EXPECT_EQ(p[0].index, 0u);
  EXPECT_EQ(p[0].count, 3u);
  EXPECT_EQ(p[1].index, 3u);
  EXPECT_EQ(p[1].count, 1u);
  EXPECT_EQ(p[0].record(0), ff(72));  // unused group 0: no location
  // The first time goes out with its low byte first. The end time of 0 stays 0 because a start
  // time is set; group 2 has neither, and its second time reads 0xFF.
  Bytes want1 = cat({{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, Bytes(8, 0), {0xFF, 0xFF, 1, 2, 3, 4, 5, 0x3B},
                     ff(48)});
  EXPECT_EQ(p[0].record(1), want1);  // own and partner (itself): 0x30, flags low nibble 0x0B
  // The last byte here is 0x40 for the status, 0x30 for the own and partner access and 0x02 from
  // the flags, together 0x72.
  Bytes want2 = cat({Bytes(8, 0), ff(8), {0xFF, 0xFF, 0, 0, 0, 0, 1, 0x72}, ff(48)});
  EXPECT_EQ(p[0].record(2), want2);  // status not 0: 0x40
  EXPECT_EQ(p[1].record(0), ff(72));
}

// Tags, masters and their two index arrays are filled by hand, one tag per row of the table below.
// The second row has neither a master nor a validity period and shows what is sent in their place.
TEST_F(OfflineTest, TagRecordsCarryFlagWordValidityAndMaster) {
  start();
  sim::TermSim s;
  addTerminal(1, s.port(), 0x0101);
  struct Case {
    uint16_t tagFlags;
    bool hasMaster;
    uint16_t masterFlags;
    uint16_t word;
  };
  // Tag bits 0, 2, 6, 7 and master bits 0, 1, 2, 5 map to bits 0..5; others are dropped.
  const Case cases[] = {
      {0x0040, true, 0x0020, 0x0018},
      {0x0085, false, 0, 0x0025},
      {0x0002, true, 0x0002, 0x0002},
      {0x0000, true, 0x0001, 0x0001},
      {0x0000, true, 0x0004, 0x0004},
      {0xFF3A, true, 0xFFD8, 0x0000},
  };
  const int n = static_cast<int>(sizeof cases / sizeof cases[0]);
  int masters = 0;
  for (int i = 0; i < n; ++i) {
    const int rec = 20 + i;  // index order differs from record order
    uint8_t* t = record(T_TT, static_cast<size_t>(rec));
    wr64(t, 0x70u + i);
    // Of the nine key bytes the first six go out as they are. The seventh carries the low half of
    // 0x0A with the 3 above it, 0x3A; the 0x0B is not sent.
    const uint8_t key[9] = {static_cast<uint8_t>(i), 2, 3, 4, 5, 6, 0x0A, 0x0B, 3};
    std::memcpy(t + 8, key, 9);
    wr16(t + 18, cases[i].tagFlags);
    wrS64(t + 24, i == 1 ? 0 : 1609459200);  // 2021-01-01 00:00
    wrS64(t + 32, i == 1 ? 0 : 1609459200 + 48 * 3600);
    // The tag names its master by this number, and the master below carries the same one. The tag
    // without a master points to a number that is not in the master table.
    wr64(t + 40, 0x5000u + i);
    tagIndex[i] = rec;
    if (!cases[i].hasMaster) continue;
    uint8_t* m = record(T_MST, static_cast<size_t>(masters));
    wr64(m, 0x5000u + i);
    wr16(m + 8, 0x1234);
    wr16(m + 16, cases[i].masterFlags);
    // The master has 25 groups, but a tag record has room for ten of them, in bytes 16 to 35.
    for (int g = 0; g < 25; ++g) wr16(m + 18 + 2 * g, static_cast<uint16_t>(g + 1));
    masterIndex[masters] = masters;
    ++masters;
  }
  // The index words hold the last used position, not a count: six tags give 5. At four tags to a
  // page this makes pages at 0 and 4, the second with two records.
  cvSet(cvoff::kTagLast, n - 1);
  cvSet(cvoff::kMasterLast, masters - 1);
  onlyTables({25});
  runPass();
  auto p = pages(s, 25);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].index, 0u);
  EXPECT_EQ(p[0].count, 4u);
  EXPECT_EQ(p[1].index, 4u);
  EXPECT_EQ(p[1].count, 2u);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    Bytes r = p[i / 4].record(static_cast<unsigned>(i % 4));
    ASSERT_EQ(r.size(), 56u);
    EXPECT_EQ(slice(r.data(), 0, 7), (Bytes{static_cast<uint8_t>(i), 2, 3, 4, 5, 6, 0x3A, 0}));
    EXPECT_EQ(rd16(r.data() + 10), cases[i].word);
    if (cases[i].hasMaster) {
      EXPECT_EQ(rd16(r.data() + 8), 0x1234);
      for (int g = 0; g < 10; ++g) EXPECT_EQ(rd16(r.data() + 16 + 2 * g), g + 1);
    } else {
      EXPECT_EQ(slice(r.data(), 8, 9), ff(2));
      EXPECT_EQ(slice(r.data(), 16, 35), ff(20));
    }
    // 1609459200 / 86400 - 17280 = 1348 days; 48 hours. No start time: 0 and 0.
    EXPECT_EQ(rd16(r.data() + 12), i == 1 ? 0 : 1348);
    EXPECT_EQ(rd16(r.data() + 14), i == 1 ? 0 : 48);
    EXPECT_EQ(slice(r.data(), 36, 55), ff(20));
  }
}

TEST_F(OfflineTest, SitePatternsHolidaysAndLongMessages) {
  start();
  sim::TermSim s;
  addTerminal(1, s.port(), 0x0101);
  // Multiplying by 7 repeats a value only after 256 places, so a byte taken from a nearby wrong
  // offset shows up as a difference.
  for (int i = 0; i < 848; ++i) tSITE[i] = static_cast<uint8_t>(i * 7 + 1);
  uint8_t* dtp = record(T_DTP, 2);
  for (int i = 0; i < 24; ++i) dtp[i] = static_cast<uint8_t>(0x40 + i);
  uint8_t* dtpOpen = record(T_DTP, 3);  // no validity: its second time reads 0xFF
  dtpOpen[0] = 1;
  tableCount[8] = 2;
  std::strcpy(reinterpret_cast<char*>(record(T_LM, 0)), "HELLO");
  std::memset(record(T_LM, 1), 'A', 256);  // no end mark: all 256 bytes
  tableCount[13] = 2;
  onlyTables({1, 2, 3, 4, 11, 15});
  runPass();
  EXPECT_EQ(pageCodes(s), (std::vector<unsigned>{1, 2, 3, 4, 11, 15}));
  const uint8_t* S = tSITE;
  auto p1 = pages(s, 1), p2 = pages(s, 2), p3 = pages(s, 3);
  ASSERT_EQ(p1.size(), 1u);
  EXPECT_EQ(p1[0].records, cat({slice(S, 24, 29), {S[61], 0xFF}}));
  ASSERT_EQ(p2.size(), 1u);
  Bytes r2 = p2[0].records;
  ASSERT_EQ(r2.size(), 120u);
  // Packs a nine-byte entry of the site table into seven: six bytes as they are, then the low half
  // of the seventh with the low half of the ninth above it. The eighth is left out.
  auto seven = [&](int e) { return cat({slice(S, e, e + 5), {static_cast<uint8_t>((S[e + 6] & 0x0F) | (S[e + 8] << 4))}}); };
  // Three entries come first, with the one at 71 used twice. The twelve from 80 to 179 follow, so
  // 15 * 7 = 105 bytes. Place 7 starts the second entry, and its first byte is replaced by S[189].
  Bytes entries = cat({seven(71), seven(62), seven(71)});
  for (int e = 80; e <= 179; e += 9) entries = cat({entries, seven(e)});
  entries[7] = S[189];
  EXPECT_EQ(slice(r2.data(), 0, 104), entries);
  EXPECT_EQ(r2[105], 0xFF);
  EXPECT_EQ(slice(r2.data(), 106, 119), slice(S, 188, 201));
  ASSERT_EQ(p3.size(), 1u);
  Bytes r3 = p3[0].records;
  ASSERT_EQ(r3.size(), 228u);
  EXPECT_EQ(slice(r3.data(), 0, 6), slice(S, 202, 208));
  // Fourteen seven-byte entries from source offsets nine apart: the last starts at 202 + 13 * 9 =
  // 319 and lands at 13 * 7 = 91. From place 100 on there are 64 pairs taken eight apart, the last
  // from 336 + 63 * 8 = 840.
  EXPECT_EQ(slice(r3.data(), 91, 97), slice(S, 319, 325));
  EXPECT_EQ(r3[98], S[328]);
  EXPECT_EQ(r3[99], 0xFF);
  EXPECT_EQ(slice(r3.data(), 100, 101), slice(S, 336, 337));
  EXPECT_EQ(slice(r3.data(), 226, 227), slice(S, 840, 841));

  auto p4 = pages(s, 4);  // no holidays: one record of 0xFF
  ASSERT_EQ(p4.size(), 1u);
  EXPECT_EQ(p4[0].count, 1u);
  EXPECT_EQ(p4[0].records, ff(16));

  auto p11 = pages(s, 11);  // positions 0..2, until both patterns are counted
  ASSERT_EQ(p11.size(), 1u);
  EXPECT_EQ(p11[0].count, 4u);
  // Byte 3 and bytes 6 and 7 of the stored pattern are replaced by 0xFF; the two times from byte 8
  // on are copied.
  EXPECT_EQ(p11[0].record(2), cat({{0x40, 0x41, 0x42, 0xFF, 0x44, 0x45, 0xFF, 0xFF}, slice(dtp, 8, 23)}));
  EXPECT_EQ(p11[0].record(3), cat({{1, 0, 0, 0xFF, 0, 0, 0xFF, 0xFF}, Bytes(8, 0), ff(8)}));

  auto p15 = pages(s, 15);  // one page per message of the 64
  ASSERT_EQ(p15.size(), 64u);
  for (unsigned i = 0; i < 64; ++i) EXPECT_EQ(p15[i].index, i);
  Bytes m0 = p15[0].records;
  // Four bytes of head and 256 of text. The head starts with the length, low byte first: 5, 0 for
  // HELLO and 0, 1 for the message of 256 characters.
  ASSERT_EQ(m0.size(), 260u);
  EXPECT_EQ(slice(m0.data(), 0, 9), (Bytes{5, 0, 0xFF, 0xFF, 'H', 'E', 'L', 'L', 'O', 0}));
  EXPECT_EQ(slice(p15[1].records.data(), 0, 4), (Bytes{0x00, 0x01, 0xFF, 0xFF, 'A'}));
  EXPECT_EQ(p15[1].records.back(), 'A');
  EXPECT_EQ(slice(p15[2].records.data(), 0, 4), (Bytes{0, 0, 0xFF, 0xFF, 0}));
}

// An action counts for this terminal when the high byte of its word is the unit's own address and
// the low byte is the terminal. Both the actions and the entries that name them are filtered by
// this.
TEST_F(OfflineTest, ActionsOfTheOwnAddressAndTheTerminalAreSelected) {
  start();
  sim::TermSim s;
  addTerminal(3, s.port(), 0x0303);
  const uint8_t own = unitAddress();
  auto action = [](uint16_t n, uint16_t word, uint8_t kind) {
    uint8_t* a = record(T_ACT, n);
    wr16(a, word);
    a[2] = kind;
    a[3] = 0x55;
    // Each value names the place it came from, so the expected bytes below show directly how the
    // record is reordered.
    for (int i = 0; i < 18; ++i) a[4 + i] = static_cast<uint8_t>(i);
  };
  action(10, static_cast<uint16_t>(own << 8 | 3), 1);
  action(11, static_cast<uint16_t>((own + 3) << 8 | 3), 1);  // high byte own address plus terminal: not ours
  action(12, static_cast<uint16_t>(own << 8 | 9), 1);        // another terminal
  action(13, static_cast<uint16_t>(own << 8 | 3), 9);
  tableCount[14] = 4;
  auto tat = [](int r, uint8_t b8, uint16_t n) {
    uint8_t* t = record(T_TAT, static_cast<size_t>(r));
    wr64(t, static_cast<uint64_t>(r + 1));
    t[8] = b8;
    wr16(t + 10, n);
  };
  tat(0, 0x21, 10);
  tat(1, 0x23, 11);
  tat(2, 0x22, 13);
  tableCount[9] = 3;
  onlyTables({12, 23});
  runPass();
  auto p12 = pages(s, 12);
  ASSERT_EQ(p12.size(), 1u);
  // The entry that names action 11 is missing, since that action belongs to another address. The
  // action number goes out with its low byte first.
  EXPECT_EQ(p12[0].records, (Bytes{0x21, 0xFF, 10, 0, 0x22, 0xFF, 13, 0}));
  auto p23 = pages(s, 23);
  ASSERT_EQ(p23.size(), 1u);
  ASSERT_EQ(p23[0].count, 2u);
  // The order of the 18 bytes depends on the kind. Kind 1 exchanges the pair at 3 and 4 with the
  // pair at 5 and 6; kind 9 exchanges 8 and 9 with 10 and 11.
  EXPECT_EQ(p23[0].record(0),
            (Bytes{10, 0, 3, own, 1, 0x55, 0, 1, 2, 5, 6, 3, 4, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}));
  EXPECT_EQ(p23[0].record(1),
            (Bytes{13, 0, 3, own, 9, 0x55, 0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 8, 9, 12, 13, 14, 15, 16, 17}));
}

// Forty devices of each sort are stored for the terminal, and only the first 32 may be sent.
TEST_F(OfflineTest, DevicePagesFitTheOutputLineAndStopAt32) {
  start();
  sim::TermSim s;
  addTerminal(1, s.port(), 0x0101);
  for (int i = 0; i < 40; ++i) {
    uint8_t* od = record(T_OD, static_cast<size_t>(100 + i));
    wr64(od, static_cast<uint64_t>(i + 1));
    od[8] = 1;
    od[9] = static_cast<uint8_t>(i);
    std::memset(od + 12, 0xEE, 2);  // never sent
    uint8_t* id = record(T_ID, static_cast<size_t>(200 + i));
    wr64(id, static_cast<uint64_t>(i + 1));
    id[8] = 1;
    id[9] = static_cast<uint8_t>(i);
  }
  // It stands first in the table and still must not shift anything: the page index counts the
  // records sent, not their places in the table, which start at 100 here.
  uint8_t* other = record(T_OD, 0);  // another terminal's
  wr64(other, 99);
  other[8] = 2;
  tableCount[6] = 41;
  tableCount[7] = 40;
  onlyTables({9, 10});
  runPass();
  struct Want {
    int code;
    std::vector<uint32_t> indexes;
    std::vector<unsigned> counts;
  };
  // Output devices fit 14 to a page and input devices 29, so the pages add up to 14 + 14 + 4 and
  // 29 + 3, both 32.
  const Want wants[] = {{9, {0, 14, 28}, {14, 14, 4}}, {10, {0, 29}, {29, 3}}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.code);
    auto p = pages(s, w.code);
    std::vector<uint32_t> indexes;
    std::vector<unsigned> counts;
    std::vector<uint8_t> numbers;
    for (const auto& page : p) {
      indexes.push_back(page.index);
      counts.push_back(page.count);
      for (unsigned r = 0; r < page.count; ++r) {
        Bytes rec = page.record(r);
        ASSERT_FALSE(rec.empty());
        EXPECT_EQ(rec[0], 1);
        numbers.push_back(rec[1]);
        if (w.code == 9) {
          EXPECT_EQ(slice(rec.data(), 4, 5), ff(2));
        }
      }
    }
    EXPECT_EQ(indexes, w.indexes);
    EXPECT_EQ(counts, w.counts);
    ASSERT_EQ(numbers.size(), 32u);
    // Checking the device numbers in sequence shows that none is skipped or repeated where one
    // page ends and the next begins.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(numbers[static_cast<size_t>(i)], i);
  }
  for (const auto& f : s.frames()) EXPECT_LE(f.text.size(), static_cast<size_t>(kOutBufTSize));
  EXPECT_EQ(endDigits(s), std::vector<std::string>{"0"});
}

TEST_F(OfflineTest, AFullTagTableIsSentUpToItsLastPosition) {
  start();
  sim::TermSim s;
  addTerminal(1, s.port(), 0x0101);
  // 10100 tags would fill 2525 pages of four. The test expects 2500, so the update ends after
  // position 9999 and still closes with digit 0.
  const int tags = 10100;
  for (int i = 0; i < tags; ++i) {
    uint8_t* t = record(T_TT, static_cast<size_t>(i));
    wr64(t, static_cast<uint64_t>(i + 1));
    // The tag's position is written where its key starts, so the first two bytes of each record
    // tell which tag was sent.
    wr16(t + 8, static_cast<uint16_t>(i));
    tagIndex[i] = i;
  }
  cvSet(cvoff::kTagLast, tags - 1);
  onlyTables({25});
  runPass();
  auto p = pages(s, 25);
  ASSERT_EQ(p.size(), 2500u);
  for (size_t k = 0; k < p.size(); ++k) {
    ASSERT_EQ(p[k].index, 4 * k);
    ASSERT_EQ(p[k].count, 4u);
    for (unsigned r = 0; r < 4; ++r) ASSERT_EQ(rd16(p[k].record(r).data()), 4 * k + r);
  }
  EXPECT_EQ(endDigits(s), std::vector<std::string>{"0"});

  // An empty tag store: one record of 0xFF.
  s.clearFrames();
  cvSet(cvoff::kTagLast, -1);
  onlyTables({25});
  offlineUpdateTimer = 0;
  runPass();
  auto e = pages(s, 25);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].records, ff(56));
}

TEST_F(OfflineTest, FailedPageMarksTheTerminalAndTheNextPassRetriesIt) {
  start();
  sim::TermSim s;
  addTerminal(1, s.port(), 0x0101);
  onlyTables({1, 2, 3});
  checkOfflineValidation();  // the pass starts
  ASSERT_EQ(s.commands(), std::vector<unsigned>{kStart});
  // Set only after the start was answered, so that the failure falls on the first page.
  s.setStatus(0x02);  // every later reply an error
  runPass();
  // The terminal is dropped at its first failed page, so tables 2 and 3 are not tried. Unlike an
  // abandoned pass, this one still raises 803 and waits 600 seconds.
  EXPECT_EQ(pageCodes(s), std::vector<unsigned>{1});
  EXPECT_EQ(endDigits(s), std::vector<std::string>{"1"});
  EXPECT_EQ(countCode(803), 1);
  EXPECT_EQ(flaggedTerminals, 1u);  // still flagged
  EXPECT_EQ(failedTerminals, 0u);
  // The three tables stay marked as changed, although only the page of the first was tried, so the
  // next pass starts again from table 1.
  EXPECT_EQ(tablesChanged, tableBit(1) | tableBit(2) | tableBit(3));
  EXPECT_EQ(offlineUpdateTimer, 600);

  s.setStatus(0);
  s.clearFrames();
  offlineUpdateTimer = 0;
  runPass();
  EXPECT_EQ(pageCodes(s), (std::vector<unsigned>{1, 2, 3}));
  EXPECT_EQ(endDigits(s), std::vector<std::string>{"0"});
  EXPECT_EQ(flaggedTerminals, 0u);
  EXPECT_EQ(tablesChanged, 0u);
}

// The place reached in a table must not carry over from one terminal to the next. Terminal 1 is
// stopped in the middle of its second page, and terminal 2 must begin at index 0.
TEST_F(OfflineTest, AfterAFailedTerminalTheNextStartsItsTablesAfresh) {
  start();
  sim::TermSim s1, s2;
  addTerminal(1, s1.port(), 0x1111);
  addTerminal(2, s2.port(), 0x2222);
  // Terminal 1 has 40 records (three pages), terminal 2 twenty.
  for (int i = 0; i < 60; ++i) {
    uint8_t* a = record(T_ASE, static_cast<size_t>(i));
    wr64(a, static_cast<uint64_t>(i + 1));
    a[8] = i < 40 ? 1 : 2;
    wr16(a + 10, static_cast<uint16_t>(i));
  }
  tableCount[12] = 60;
  onlyTables({14});
  // Steps up to the first page of terminal 1 without depending on how many steps that takes; the
  // bound ends the loop if no page comes.
  for (int i = 0; i < 100000 && pages(s1, 14).empty(); ++i) checkOfflineValidation();
  s1.setStatus(0x02);  // its second page fails, the third is never sent
  runPass();
  auto p1 = pages(s1, 14);
  // At 16 records to a page the 40 records would need three pages. The second is sent and refused,
  // so two are seen.
  ASSERT_EQ(p1.size(), 2u);
  EXPECT_EQ(p1[1].index, 16u);
  EXPECT_EQ(endDigits(s1), std::vector<std::string>{"1"});
  auto p2 = pages(s2, 14);
  ASSERT_EQ(p2.size(), 2u);
  EXPECT_EQ(p2[0].index, 0u);
  EXPECT_EQ(p2[0].count, 16u);
  EXPECT_EQ(p2[1].index, 16u);
  EXPECT_EQ(p2[1].count, 4u);
  for (unsigned r = 0; r < 16; ++r) {
    Bytes rec = p2[0].record(r);
    // Terminal 2's records start at 40 in the table, and that value comes back in the third byte.
    EXPECT_EQ(slice(rec.data(), 0, 3), (Bytes{2, 0xFF, static_cast<uint8_t>(40 + r), 0}));
    EXPECT_EQ(slice(rec.data(), 14, 15), ff(2));
  }
  EXPECT_EQ(endDigits(s2), std::vector<std::string>{"0"});
  EXPECT_EQ(flaggedTerminals, 1u);
}

TEST_F(OfflineTest, APageHeldByAPassThroughIsSentWhenItCloses) {
  start();
  sim::TermSim s;
  ASSERT_NO_FATAL_FAILURE(stopAfterFirstPage(s));
  passThroughTimer = 1000;  // no tick runs: it stays open
  for (int i = 0; i < 200; ++i) checkOfflineValidation();
  EXPECT_EQ(pages(s).size(), 1u);
  passThroughTimer = 0;
  runPass();
  EXPECT_EQ(pageCodes(s), (std::vector<unsigned>{1, 2, 3}));
  // Counting the pages as well shows that the held page was sent once, neither lost nor repeated.
  EXPECT_EQ(pages(s).size(), 3u);
  EXPECT_EQ(endDigits(s), std::vector<std::string>{"0"});
}

TEST_F(OfflineTest, UnansweredStartKeepsTheTerminalFlaggedForTheNextPass) {
  start();
  sim::TermSim s;
  addTerminal(1, s.port(), 0x0101);
  onlyTables({1});
  s.setStatus(0x02);
  runPass();
  // After a refused start there are no pages and no end frame either, in contrast to a failed
  // page, where the end frame carries digit 1.
  EXPECT_EQ(s.commands(), std::vector<unsigned>{kStart});
  EXPECT_EQ(tablesChanged, tableBit(1));
  EXPECT_EQ(flaggedTerminals & 1u, 1u);
  EXPECT_EQ(offlineUpdateTimer, 600);
  s.setStatus(0);
  s.clearFrames();
  offlineUpdateTimer = 0;
  runPass();
  EXPECT_EQ(pageCodes(s), std::vector<unsigned>{1});
  EXPECT_EQ(tablesChanged, 0u);
}

TEST_F(OfflineTest, AnEditDuringAPassAbandonsItAndThePassRunsAgain20sLater) {
  start();
  sim::TermSim s;
  ASSERT_NO_FATAL_FAILURE(stopAfterFirstPage(s));
  // The edit marks table 4 while the pass is under way. The timer stays at 0, so the running pass
  // goes on stepping and closes itself.
  flagOfflineUpdate(0, 4);
  EXPECT_EQ(updateAborted, 1);
  EXPECT_EQ(offlineUpdateTimer, 0);
  runPass();
  EXPECT_EQ(pageCodes(s), std::vector<unsigned>{1});
  EXPECT_EQ(endDigits(s), std::vector<std::string>{"1"});
  EXPECT_EQ(offlineUpdateTimer, 20);
  EXPECT_EQ(offlinePassTerminal(), 0);
  // An abandoned pass raises no 803. Its 20 seconds, the kept flag and the tables still marked
  // make the next pass send tables 1 to 3 again, with table 4 added.
  EXPECT_EQ(countCode(803), 0);
  EXPECT_EQ(flaggedTerminals & 1u, 1u);
  s.clearFrames();
  stepSeconds(20);
  runPass();
  EXPECT_EQ(pageCodes(s), (std::vector<unsigned>{1, 2, 3, 4}));
  EXPECT_EQ(endDigits(s), std::vector<std::string>{"0"});
}

TEST_F(OfflineTest, OnlyActiveOnlineTerminalsWithOfflineValidationAreUpdated) {
  start();
  sim::TermSim s;
  addTerminal(1, s.port(), 0x0101);
  struct Case {
    const char* name;
    void (*change)();
  };
  const Case cases[] = {
      {"no offline validation", [] { record(T_TERM, 1)[27] = 0x01; }},
      {"off line", [] { term[1].offlineLevel = 1; }},
      {"not configured", [] { record(T_TERM, 1)[termoff::kType] = 0; }},
  };
  // The three conditions are restored before each case, so only the one that the case changes can
  // keep the terminal out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    record(T_TERM, 1)[27] = 0x02;
    record(T_TERM, 1)[termoff::kType] = 1;
    term[1].offlineLevel = 0;
    c.change();
    s.clearFrames();
    onlyTables({1});
    offlineUpdateTimer = 0;
    runPass();
    EXPECT_TRUE(s.commands().empty());
    // With no terminal to update, the pass counts the tables as done and clears them.
    EXPECT_EQ(tablesChanged, 0u);
    EXPECT_EQ(offlineUpdateTimer, 600);
  }
  // A failed parameter check (checksum 0) leaves the terminal out of the pass.
  record(T_TERM, 1)[27] = 0x02;
  record(T_TERM, 1)[termoff::kType] = 1;
  term[1].offlineLevel = 0;
  term[1].parameterChecksum = 0;
  s.clearFrames();
  onlyTables({1});
  offlineUpdateTimer = 0;
  runPass();
  // The start is still sent, but neither a page nor an end frame follows it.
  EXPECT_EQ(s.commands(), std::vector<unsigned>{kStart});

  // A terminal without a host name (RS-485) is tried only while the tag word
  // is at most 999. It has no transport here: a start that is tried fails and
  // keeps the table changed for the next pass.
  std::memset(record(T_TERM, 1) + termoff::kName, 0, termoff::kNameLen);
  const struct {
    int64_t tagLast;
    uint64_t changedAfter;
  } rs485[] = {{999, tableBit(1)}, {1000, 0}};
  // At 999 the start is tried and fails, so the table stays marked. At 1000 the terminal is left
  // out, nothing fails, and the mark is cleared.
  for (const auto& c : rs485) {
    SCOPED_TRACE(c.tagLast);
    cvSet(cvoff::kTagLast, c.tagLast);
    onlyTables({1});
    offlineUpdateTimer = 0;
    runPass();
    EXPECT_EQ(tablesChanged, c.changedAfter);
  }
}

// Runs the real main loop in place of direct calls, to show that the controller role steps the
// pass from there. A zero wait only looks whether the end frame has come.
TEST_F(OfflineTest, TheControllerLoopStreamsTheTables) {
  start();
  startLoop();
  sim::TermSim s;
  addTerminal(1, s.port(), 0x0101);
  onlyTables({1});
  auto until = Clock::now() + std::chrono::seconds(10);
  while (!s.waitFor(kEnd, 0) && Clock::now() < until) mainLoopPass();
  EXPECT_EQ(pageCodes(s), std::vector<unsigned>{1});
  EXPECT_EQ(endDigits(s), std::vector<std::string>{"0"});
}

TEST_F(OfflineTest, TheReaderLoopDoesNotStream) {
  start();
  startLoop();
  setStoredMode(0);
  sim::TermSim s;
  addTerminal(1, s.port(), 0x0101);
  onlyTables({1});
  for (int i = 0; i < 200; ++i) mainLoopPass();
  // Other frames are allowed here; only a start would mean that the reader role had begun a pass.
  // The change mark must also remain, since nothing has dealt with it.
  for (unsigned c : s.commands()) EXPECT_NE(c, kStart);
  EXPECT_EQ(tablesChanged, tableBit(1));
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace brevane
