// The terminal link against a simulated IP terminal on 127.0.0.1: frames,
// exchanges, set-up, polling, attention datagrams, pass-through, transaction
// parsing and the raised-event queue.
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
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
#include "brevane/xmTrans.h"
#include "brevane/xmUpa.h"
#include "brevane/xmValid.h"
#include "fixture.h"
#include "link_tick.h"
#include "records.h"
#include "sim/brevane-term/term_sim.h"
#include "testsupport/broker.h"

namespace brevane {
namespace READER_UNITY_ID {
namespace {

using Clock = std::chrono::steady_clock;
using sim::closeFrame;

// The 10 ms tick that waits for the terminals' answers.
using TickThread = test::LinkTick;

// The codes keep the order in which the events were raised.
std::vector<unsigned> codes() {
  std::vector<unsigned> out;
  for (auto& e : raisedEvents()) out.push_back(e.code);
  return out;
}
int countCode(unsigned code) {
  int n = 0;
  for (unsigned c : codes()) n += c == code;
  return n;
}

// Fixture with the service in the middle: TermSim plays the terminal over UDP, and the host speaks
// through broker text or a socket of its own. Scheduler and main loop are stepped by the test
// through pollTerminals and mainLoopPass, while a tick thread lets the waits for answers run out.
class TermLinkTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    capturePublished();
    clearProcessedTransactions();
    hostPort_ = testsupport::freeUdpPort();
    termPort_ = testsupport::freeUdpPort();
  }
  void TearDown() override {
    // The tick goes first, so that it does not run while the service is being taken down.
    tick_.reset();
    ServiceTest::TearDown();
  }
  // Controller role with the terminal port on termPort_.
  void start(uint8_t mode = 1) {
    writeConfig("HostPortNo=" + std::to_string(hostPort_) + "\nTermToContPort=" + std::to_string(termPort_) + "\n");
    startStateFiles();
    // The mode lives in cVars, so the state files have to be open before it is set. 1 is the
    // controller role, 0 the reader role.
    setStoredMode(mode);
    initialiseComms();
    initialiseMqtt();
    initialiseTerminalTransactions();
    initialiseCommandProcessing();
    initialiseValidation();
    // Drops a time request left by an earlier test. The jump in longSeconds below works like this:
    // 1000 | 0xFF is 1023, plus 2 is 1025, one second past the multiple 1024.
    setTerminalTime = 0;
    // The tick sends the terminals their time every 256 s: start just after such a second,
    // so that no test meets the next one.
    longSeconds = (longSeconds.load() | 0xFF) + 2;
    // The terminal socket is opened in the background; a frame sent before it listens could lose
    // its answer.
    auto until = Clock::now() + std::chrono::seconds(5);
    while (term[0].listenSocket < 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GE(term[0].listenSocket, 0);
    tick_.reset(new TickThread);
  }
  // Terminal a of type 1 on the simulator's port, its name resolved.
  void configureTerminal(uint8_t a, int port) {
    // Needs the tables mapped, so start() has to come first.
    wr32(record(T_TERM, a), a);
    ASSERT_TRUE(test::resolveTerminalAt(a, port));
  }
  // Runs scheduler steps until the simulator has seen `command` n times.
  bool pollUntil(sim::TermSim& s, unsigned command, size_t n, int timeoutMs = 4000) {
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < until) {
      // Counts from the simulator's last clearFrames. The test comes before the step, so a command
      // that was already recorded satisfies it without another poll.
      size_t seen = 0;
      for (unsigned c : s.commands()) seen += c == command;
      if (seen >= n) return true;
      pollTerminals();
    }
    return false;
  }
  // A host command by the broker; its reply (empty when none came).
  std::string host(const std::string& commandAndData) {
    char id[5];
    std::snprintf(id, sizeof id, "%04X", hostId_++);
    std::string f = closeFrame("@0100010100" + std::string(id) + commandAndData);
    // The reply is the first message published after this point. Nothing answers in the
    // background: the mainLoopPass calls below have to work through the request.
    size_t before = published().size();
    appendBrokerText(f.data(), f.size());
    auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      mainLoopPass();
      auto p = published();
      if (p.size() > before) return p[before];
    }
    return "";
  }
  unsigned hostId_ = 1;

  int hostPort_ = 0;
  int termPort_ = 0;
  std::unique_ptr<TickThread> tick_;
};

TEST(TerminalFrames, HeaderAndMessageIdsThatSkipZero) {
  // msgIdT holds the identifier for the next header. FFFE and FFFF are used up, 0 is skipped and 1
  // follows, which leaves 2.
  msgIdT = 0xFFFE;
  insertHeaderT(1, 0x16);
  // The header is 17 characters: the terminal address in hex at 9, the message identifier at 11
  // and the command at 15. Later tests cut frames at these positions.
  EXPECT_EQ(std::string(outBufT, static_cast<size_t>(outPosT)), "@0001000001FFFE16");
  insertHeaderT(255, 0x0F);
  EXPECT_EQ(std::string(outBufT + 11, 4), "FFFF");
  insertHeaderT(1, 0x16);
  EXPECT_EQ(std::string(outBufT + 11, 4), "0001");
  outByteToHexT(0xAB);
  outWordToHexT(0x1234);
  outLongToHexT(0xDEADBEEF);
  outNibbleToHexT(0xC);
  // 2 + 4 + 8 + 1 digits follow the header. The length comes from outPosT, not from a terminator.
  EXPECT_EQ(std::string(outBufT + 17, static_cast<size_t>(outPosT - 17)), "AB1234DEADBEEFC");
  EXPECT_EQ(msgIdT, 2);
}

TEST(TerminalRing, DatagramThatDoesNotFitIsDroppedWhole) {
  resetTerminalLink();
  std::string a(400, 'A'), b(300, 'B');
  EXPECT_TRUE(appendTerminalRing(a.data(), a.size()));
  // With nothing read yet the ring would have to hold 700 characters. It refuses the second
  // datagram and leaves the head at 400, because a part of a frame would spoil the text that
  // follows it.
  EXPECT_FALSE(appendTerminalRing(b.data(), b.size()));
  EXPECT_EQ(circHeadT.load(), 400u);
  EXPECT_EQ(std::string(circBufT, 400), a);  // unread text untouched
}

TEST_F(TermLinkTest, InitialisationSendsTheSetUpMessagesInOrder) {
  start();
  wr16(tCNTR + 2, 30);  // poll interval
  sim::TermSim s;
  configureTerminal(1, s.port());
  initialisePolling();
  EXPECT_EQ(countCode(141), 1);
  // No output device is configured here. The next test configures two and then sees 0x39 twice.
  std::vector<unsigned> want = {0x62, 0x01, 0x3B, 0x31, 0x15, 0x1B};
  EXPECT_EQ(s.commands(), want);
  auto f = s.frames();
  ASSERT_EQ(f.size(), 6u);
  char tail[9];
  // The 0x62 message ends with the port the terminal has to send to and the poll interval, both as
  // four hex digits; 30 becomes 001E.
  std::snprintf(tail, sizeof tail, "%04X%04X", termPort_ & 0xFFFF, 30);
  EXPECT_EQ(f[0].payload.size(), 100u + 8u);
  EXPECT_EQ(f[0].payload.substr(100), tail);
  EXPECT_EQ(f[4].payload, "0000FFFFFF000000");
  EXPECT_EQ(f[5].payload, "00");
  // Consecutive identifiers show that no other message, and no repeat under a new identifier, went
  // out in between.
  for (size_t i = 1; i < f.size(); ++i) EXPECT_EQ(f[i].id, f[i - 1].id + 1);
  s.clearFrames();
  setTerminalTime = 1;
  checkTerminalTime();
  // The time goes to address FF instead of terminal 1, and the simulator may record it only after
  // checkTerminalTime has returned.
  ASSERT_TRUE(s.waitFor(0x0F, 2000));
  auto t = s.frames().back();
  EXPECT_EQ(t.text.substr(9, 2), "FF");
  EXPECT_EQ(t.payload.size(), 3u + 1u + 8u);
  EXPECT_EQ(term[1].offlineLevel, 0);
}

TEST_F(TermLinkTest, PollsHaveTheirFormAndARestartReinitialisesWithout808) {
  start();
  sim::TermSim s;
  configureTerminal(1, s.port());
  initialisePolling();
  s.clearFrames();
  ASSERT_TRUE(pollUntil(s, 0x16, 1));
  auto p = s.frames()[0];
  // A poll is the bare header without payload. The identifier is copied from the frame itself, as
  // its value depends on earlier messages.
  EXPECT_EQ(p.text, closeFrame("@0001000001" + p.text.substr(11, 4) + "16"));
  clearRaisedEvents();
  s.clearFrames();
  // Two configured output devices (type 1, function 1) of terminal 1.
  for (int i = 0; i < 2; ++i) {
    uint8_t* d = record(T_OD, static_cast<size_t>(i));
    wr64(d, static_cast<uint64_t>(i + 1));
    d[8] = 1;
    d[9] = 1;
    d[10] = static_cast<uint8_t>(i + 1);
    d[11] = 1;
  }
  // Status 0x01 in a poll answer makes the service set the terminal up again. This raises 141 as
  // at the start, but not 808, because the terminal was not offline.
  s.setNextPollStatus(0x01);
  // A timer of 0 makes the next poll due at once.
  term[1].pollTimer = 0;
  ASSERT_TRUE(pollUntil(s, 0x16, 1));
  EXPECT_EQ(countCode(141), 1);
  EXPECT_EQ(countCode(808), 0);
  // The renewed set-up has left a request for the time; this call sends it and clears
  // setTerminalTime.
  checkTerminalTime();
  ASSERT_TRUE(s.waitFor(0x0F, 2000));
  std::vector<unsigned> want = {0x16, 0x62, 0x01, 0x3B, 0x31, 0x15, 0x1B, 0x39, 0x39, 0x0F};
  EXPECT_EQ(s.commands(), want);
  auto f = s.frames();
  ASSERT_EQ(f.size(), want.size());
  // The poll comes first in this list, so the 0x15 and 0x1B messages sit one place later than in
  // the test before.
  EXPECT_EQ(f[5].payload, "0000FFFFFF000000");
  EXPECT_EQ(f[6].payload, "00");
  EXPECT_EQ(setTerminalTime, 0);
  EXPECT_EQ(term[1].pollCount, 2);
}

TEST_F(TermLinkTest, SilentTerminalGoesOfflineAndComesBackWith808) {
  start();
  sim::TermSim s;
  configureTerminal(1, s.port());
  initialisePolling();
  s.setSilent(true);
  clearRaisedEvents();
  ASSERT_TRUE(pollUntil(s, 0x16, 2));  // one poll, two attempts
  // The simulator has seen the second attempt, but its wait for an answer still has to run out
  // before the poll counts as failed.
  for (int i = 0; i < 4; ++i) pollTerminals();
  EXPECT_EQ(term[1].offlineLevel, 1);
  EXPECT_EQ(countCode(138), 1);
  EXPECT_EQ(term[1].pollErrors, 3);  // two attempts and the failed poll
  // Not due before 5 s have passed.
  s.clearFrames();
  for (int i = 0; i < 10; ++i) pollTerminals();
  EXPECT_TRUE(s.commands().empty());
  // Moves the clock instead of waiting. A terminal that is offline is tried again 5 s after its
  // last failure.
  longSeconds = term[1].lastFailTime + 5;
  term[1].pollTimer = 0;  // the poll interval has run out meanwhile
  ASSERT_TRUE(pollUntil(s, 0x16, 2));
  for (int i = 0; i < 2; ++i) pollTerminals();
  EXPECT_EQ(term[1].offlineLevel, 2);
  // Only the change from online to offline raises 138. The second failed poll lifts the level to 2
  // without a new event.
  EXPECT_EQ(countCode(138), 1);
  s.setSilent(false);
  s.clearFrames();
  longSeconds = term[1].lastFailTime + 5;
  term[1].pollTimer = 0;
  ASSERT_TRUE(pollUntil(s, 0x1B, 1));
  // Coming back differs from the first set-up: 0x3B is left out, and 808 is raised once.
  std::vector<unsigned> want = {0x16, 0x62, 0x01, 0x31, 0x15, 0x1B};
  EXPECT_EQ(s.commands(), want);
  EXPECT_EQ(countCode(808), 1);
  EXPECT_EQ(term[1].offlineLevel, 0);
}

TEST_F(TermLinkTest, ReaderRoleDropsTerminalDatagrams) {
  start(0);
  sim::TermSim s;
  configureTerminal(1, s.port());
  insertHeaderT(1, 0x01);
  // The second argument is the number of repeats, so 1 allows two frames. The result is 0 for an
  // answered exchange, 1 for a failed one and 2 while a pass-through is open. The simulator does
  // answer here, but the reader role discards what arrives.
  EXPECT_EQ(sendMessageT(17, 1), 1);
  EXPECT_EQ(s.commands().size(), 2u);  // sent twice, never answered
}

TEST_F(TermLinkTest, RepliesFromAnotherPortAreDropped) {
  start();
  sim::TermSim s, other;
  configureTerminal(1, s.port());
  s.setSilent(true);
  insertHeaderT(1, 0x01);
  // Read before the thread starts. The false reply carries the right identifier, so its source
  // port is the one thing wrong with it.
  uint16_t id = hexToWord(outBufT + 11);
  // sendMessageT blocks until its wait is over, so the false reply has to come from a second
  // thread.
  std::thread t([&] {
    ASSERT_TRUE(s.waitFor(0x01, 2000));
    char st[5];
    std::snprintf(st, sizeof st, "%04X", id);
    other.sendRaw(termPort_, closeFrame(std::string("%0001000001") + st + "00"));
  });
  EXPECT_EQ(sendMessageT(17, 0), 1);
  t.join();
  // The same reply from the terminal's own port ends the exchange.
  s.setSilent(false);
  insertHeaderT(1, 0x01);
  EXPECT_EQ(sendMessageT(17, 0), 0);
}

TEST_F(TermLinkTest, ErrorStatusEndsTheExchangeWithoutRetry) {
  start();
  sim::TermSim s;
  configureTerminal(1, s.port());
  s.setStatus(0x02);
  insertHeaderT(1, 0x01);
  // Two repeats are allowed, yet one frame is sent: an answer with status 0x02 is final, and
  // repeating would not change it.
  EXPECT_EQ(sendMessageT(17, 2), 1);
  EXPECT_EQ(s.commands().size(), 1u);
  s.setStatus(0x20);  // not an error for the exchange
  insertHeaderT(1, 0x01);
  EXPECT_EQ(sendMessageT(17, 2), 0);
}

TEST_F(TermLinkTest, Rs485TerminalIsNeverSentTo) {
  start();
  uint8_t* t = record(T_TERM, 2);
  // The record has a type but no name or address, which makes it an RS-485 terminal. The call
  // fails at once; the time limit shows that no answer is waited for.
  t[termoff::kType] = 1;
  EXPECT_EQ(is485Term(2), 1);
  insertHeaderT(2, 0x01);
  auto begin = Clock::now();
  EXPECT_EQ(sendMessageT(17, 1), 1);
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(100));
}

TEST_F(TermLinkTest, AttentionDatagramCutsThePollWaitShort) {
  start();
  wr16(tCNTR + 2, 60);
  sim::TermSim s;
  configureTerminal(1, s.port());
  initialisePolling();
  ASSERT_TRUE(pollUntil(s, 0x16, 1));
  EXPECT_GT(term[1].pollTimer, 60);
  s.clearFrames();
  // Counted from '@' (0x40), the 'A' sent further down is 1, the terminal's number. The second
  // bytes used here, 0x40 and 0x81, come to 0 and 65, just outside 1 to 64, and must leave the
  // poll timer alone.
  for (const std::string& junk : {std::string("@@"), std::string("@\x81")}) s.sendRaw(termPort_, junk);
  auto until = Clock::now() + std::chrono::milliseconds(300);
  while (Clock::now() < until) pollTerminals();
  EXPECT_TRUE(s.commands().empty());
  EXPECT_GT(term[1].pollTimer, 60);
  s.sendRaw(termPort_, "@A");
  auto begin = Clock::now();
  ASSERT_TRUE(pollUntil(s, 0x16, 1, 3000));
  // Far less than the wait that was still open when the datagram arrived.
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(2500));
}

TEST_F(TermLinkTest, PassThroughReplyReachesTheHostAndPollingPauses) {
  start();
  sim::TermSim s;
  configureTerminal(1, s.port());
  s.setReply(0x10, "7E540F0A1E00");
  // The host on UDP.
  int host = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(host, reinterpret_cast<sockaddr*>(&a), sizeof a);
  struct sockaddr_in to = a;
  to.sin_port = htons(static_cast<uint16_t>(hostPort_));
  // Wait until the host socket listens.
  auto until = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < until) {
    {
      // The socket number is written by another thread, so it is read under the table's lock.
      std::lock_guard<std::mutex> lock(ipTableMutex());
      if (static_cast<int32_t>(rd32(record(T_IP, 0) + ipoff::kSocket)) >= 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string request = "@F00001010100071009E5\r";
  // Ties the literal to closeFrame, which appends four check characters and a carriage return.
  ASSERT_EQ(closeFrame("@F000010101000710"), request);
  ::sendto(host, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::string got;
  until = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < until && got.empty()) {
    mainLoopPass();
    char buf[256];
    // Must not block, since the answer arrives only while this same loop keeps calling
    // mainLoopPass.
    ssize_t n = ::recv(host, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.assign(buf, static_cast<size_t>(n));
  }
  ::close(host);
  bool relayed = false;
  for (auto& f : s.frames()) relayed = relayed || f.text == request;
  EXPECT_TRUE(relayed);
  // The answer keeps the request's address and identifier, with '%' for '@' and status 00 in place
  // of the command. It is 17 + 12 + 4 + 2 = 35 characters; the length is given because the last
  // one is a NUL.
  EXPECT_EQ(got, std::string("%F0000101010007007E540F0A1E007FAE\r\0", 35));
  EXPECT_EQ(passThroughTimer, 0);
  // While a pass-through is open nothing is polled.
  passThroughTimer = 400;
  s.clearFrames();
  for (int i = 0; i < 20; ++i) pollTerminals();
  insertHeaderT(1, 0x01);
  // 2 and not 1: the message was held back, which is different from a terminal that does not
  // answer.
  EXPECT_EQ(sendMessageT(17, 0), 2);
  EXPECT_TRUE(s.commands().empty());
  // The timer is global and would keep polling paused in the tests that follow.
  passThroughTimer = 0;
}

TEST_F(TermLinkTest, PollTransactionWithOfflinePrefixReachesTheValidation) {
  start();
  sim::TermSim s;
  configureTerminal(1, s.port());
  initialisePolling();
  struct Case {
    const char* result;
    uint16_t stamp;
  } cases[] = {{"0017", 38}, {"003C", 152}, {"0005", 0}};
  for (const auto& c : cases) {
    clearProcessedTransactions();
    // 0x4C prefix, time, result, then code 0x41 with two bytes.
    s.setPollPayload(std::string("01") + "4C" + "12345678" + c.result + "41" + "A1B2");
    term[1].pollTimer = 0;
    s.clearFrames();
    ASSERT_TRUE(pollUntil(s, 0x16, 1));
    // The poll has been seen by now, but its answer may need a few more steps to be worked
    // through.
    for (int i = 0; i < 4 && processedTransactions().empty(); ++i) pollTerminals();
    ASSERT_EQ(processedTransactions().size(), 1u) << c.result;
    auto& p = processedTransactions()[0];
    EXPECT_EQ(p.terminal, 1);
    // The 0x4C part is no transaction of its own: it lends its time and a stamp code to the one
    // behind it. Result 0x17 gives 38 and 0x3C gives 152; 0x05 has no stamp code, but the time is
    // still kept.
    EXPECT_EQ(p.stamp.code, c.stamp) << c.result;
    EXPECT_EQ(p.stamp.time, 0x12345678);
    EXPECT_EQ(p.transaction.code, 0x41);
    EXPECT_EQ(p.transaction.data[0], 0xA1);
    EXPECT_EQ(p.transaction.data[1], 0xB2);
  }
}

TEST(TerminalTransactions, KindsFillTheirData) {
  struct Case {
    std::string text;
    uint8_t code, kind;
    std::vector<uint8_t> data;
    uint16_t pin;
  } cases[] = {
      {"01" "1122334455", 0x01, 1, {0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0}, 0},
      {"03" "11223344", 0x03, 3, {0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0}, 0},
      {"13" "11223344" "ABCD", 0x13, 3, {0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0}, 0xABCD},
      {"05" "112233445566", 0x05, 5, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0, 0}, 0},
      {"0F" "1122334455667788", 0x0F, 15, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, 0},
      {"42" "010203040506", 0x42, 0, {1, 2, 3, 4, 5, 6, 0, 0}, 0},
      {"46", 0x46, 0, {0, 0, 0, 0, 0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    TerminalTransaction t;
    int pos = 0;
    ASSERT_TRUE(getTerminalTransaction(&t, c.text.c_str(), static_cast<int>(c.text.size()), &pos)) << c.text;
    // pos ends right behind the last character used, so the next transaction in the same text can
    // be read from there.
    EXPECT_EQ(pos, static_cast<int>(c.text.size())) << c.text;
    EXPECT_EQ(t.code, c.code) << c.text;
    EXPECT_EQ(t.kind, c.kind) << c.text;
    // Kinds 1, 3 and 15 store the bytes last first, so data[0] is the lowest byte of the number.
    // Kind 5 and code 0x42 keep the order of the text. Code 0x13 is kind 3 with a PIN word behind
    // it.
    EXPECT_EQ(std::vector<uint8_t>(t.data, t.data + 8), c.data) << c.text;
    EXPECT_EQ(t.pinValue, c.pin) << c.text;
  }
  // Extended code 8 forces kind 5 with a prefix byte; extended code 10 carries a long.
  TerminalTransaction t;
  int pos = 0;
  std::string e = "8108" "7A" "112233445566";
  ASSERT_TRUE(getTerminalTransaction(&t, e.c_str(), static_cast<int>(e.size()), &pos));
  EXPECT_EQ(t.code, 0x05);
  EXPECT_EQ(t.prefixByte, 0x7A);
  // With the extended code the six bytes are stored last first, so 0x11 ends up in data[5]; the
  // plain code 0x05 above puts it in data[0].
  EXPECT_EQ(t.data[5], 0x11);
  pos = 0;
  // Bit 0x80 announces an extended code, here 0A, with a byte and a long. The transaction proper,
  // 0x46, follows after them.
  e = "800A" "33" "CAFEBABE" "46";
  ASSERT_TRUE(getTerminalTransaction(&t, e.c_str(), static_cast<int>(e.size()), &pos));
  EXPECT_EQ(t.extByte, 0x33);
  EXPECT_EQ(t.extLong, 0xCAFEBABEu);
  EXPECT_EQ(t.code, 0x46);
  // 0x48 keeps its event value.
  pos = 0;
  e = "48" "07" "0000002A";
  ASSERT_TRUE(getTerminalTransaction(&t, e.c_str(), static_cast<int>(e.size()), &pos));
  EXPECT_EQ(t.kind, 42u);
}

TEST(TerminalTransactions, ShortTextIsRefusedWithoutReadingPastIt) {
  // The texts stop in different fields. The last is the hardest: its 0x4C prefix is complete and
  // would give stamp 38, but code 0x41 has one of its two data bytes. The stamp must be gone after
  // the refusal, or it would stick to a later transaction.
  for (std::string text : {"", "0", "01", "011122", "4C1234", "8108", "13112233", "48070000",
                           "4C" "12345678" "0017" "41" "A1"}) {
    TerminalTransaction t;
    int pos = 0;
    std::string copy = text;  // no terminator past the given length is read
    offline.code = 99;        // a stamp left from an earlier transaction
    EXPECT_FALSE(getTerminalTransaction(&t, copy.data(), static_cast<int>(copy.size()), &pos)) << text;
    EXPECT_LE(pos, static_cast<int>(copy.size()));
    EXPECT_EQ(offline.code, 0) << "a cut-short text left a stamp: " << text;
  }
}

TEST(TerminalTransactions, QueueLayoutRoundTrips) {
  TerminalTransaction t;
  t.injected = 1;
  t.code = 0x13;
  t.pinValue = 0xBEEF;
  t.siteCode = 77;
  t.holderId = 0x1122334455667788ull;
  t.extLong = 0xCAFEBABE;
  t.data[7] = 9;
  t.kind = 3;
  uint8_t b[kTerminalTransactionSize];
  transactionToBytes(t, b);
  // These positions matter outside the two conversions: the queue tests write the code straight
  // into byte 1 of a transBuf entry.
  EXPECT_EQ(b[1], 0x13);
  EXPECT_EQ(rd16(b + 4), 0xBEEF);
  EXPECT_EQ(b[55], 9);
  TerminalTransaction u = transactionFromBytes(b);
  EXPECT_EQ(u.holderId, t.holderId);
  EXPECT_EQ(u.extLong, t.extLong);
  EXPECT_EQ(u.pinValue, t.pinValue);
  EXPECT_EQ(u.kind, 3u);
}

TEST_F(TermLinkTest, LocalQueueIsServedWhenTheOnlineScanPassesTheLastTerminal) {
  start();
  transBuf[transHead][1] = 0x46;
  // Head and count belong together: the entry is filled first, then the head moves on modulo the
  // queue size and the count rises.
  transHead = static_cast<uint8_t>((transHead + 1) % kTransQueue);
  ++transCount;
  for (int i = 0; i < 4; ++i) pollTerminals();
  ASSERT_EQ(processedTransactions().size(), 1u);
  // Transactions from the local queue are handed on as terminal 0.
  EXPECT_EQ(processedTransactions()[0].terminal, 0);
  EXPECT_EQ(processedTransactions()[0].transaction.code, 0x46);
  EXPECT_EQ(transCount, 0);
}

TEST_F(TermLinkTest, TerminalWrittenByTheHostIsPolledOnceResolved) {
  start();
  sim::TermSim s;
  std::string text;
  for (char c : std::string("127.0.0.1")) {
    char h[3];
    std::snprintf(h, sizeof h, "%02X", static_cast<unsigned char>(c));
    text += h;
  }
  while (text.size() < 200) text += "00";
  char port[5];
  // The name field takes 100 bytes as 200 hex digits, padded with zeros, and the port follows as
  // four digits.
  std::snprintf(port, sizeof port, "%04X", s.port());
  host("A4");  // no poll before the name is resolved
  std::string reply = host("C786" "0" "0109" "01" "01" "0" "00000001" "1" "00" "00" "00" + std::string(40, '0') + text +
                           port + "0" "00");
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(std::stoul(reply.substr(15, 2), nullptr, 16) & 0x42u, 0u);
  EXPECT_EQ(term[1].offlineLevel, 0);
  EXPECT_TRUE(term[1].sendFlags & 0x01);
  // Twice the number of controllers and terminals covers a full round, whatever entry the search
  // stands at.
  for (int i = 0; i < 2 * (kControllers + kTerminals); ++i) {
    checkDnsTimer = 0;  // a whole round from wherever the main loop left it
    checkDNS();
  }
  ASSERT_EQ(ntohs(loadSockAddr(record(T_TERM, 1) + termoff::kSockAddr).sin_port), s.port());
  ASSERT_EQ(isIpTerm(1), 1);
  s.clearFrames();
  host("9A");
  ASSERT_TRUE(pollUntil(s, 0x16, 1));
  auto f = s.frames();
  unsigned id = f.back().id;
  term[1].pollTimer = 0;
  EXPECT_EQ(f.back().text, closeFrame("@0001000001" + f.back().text.substr(11, 4) + "16"));
  ASSERT_TRUE(pollUntil(s, 0x16, 2));
  // The next identifier in sequence, so nothing else was sent between the two polls.
  EXPECT_EQ(s.frames().back().id, id + 1);
}

TEST_F(TermLinkTest, RemovingATerminalTellsItAndForgetsItsAddress) {
  start();
  sim::TermSim s;
  configureTerminal(1, s.port());
  s.clearFrames();
  std::string reply = host("96" "01" "12345678");
  ASSERT_FALSE(reply.empty());
  // Both messages need the address, so they go out before the record is cleared. The 0x62 has its
  // usual 108 digits, here zeros, and the 0x04 carries the host's four bytes with FF added.
  std::vector<unsigned> want = {0x62, 0x04};
  EXPECT_EQ(s.commands(), want);
  auto f = s.frames();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1].payload, "12345678" "FF");
  EXPECT_EQ(f[0].payload, std::string(108, '0'));
  const uint8_t* t = record(T_TERM, 1);
  EXPECT_EQ(t[termoff::kName], 0);
  EXPECT_EQ(rd16(t + termoff::kPort), 0);
  EXPECT_EQ(rd32(t + termoff::kResolved), 0u);
}

TEST_F(TermLinkTest, TerminalMapAndPollingStopAndResume) {
  start();
  host("A4");
  for (uint8_t a : {1, 2, 64}) record(T_TERM, a)[termoff::kType] = 1;
  term[1].offlineLevel = 0;
  term[2].offlineLevel = 3;
  term[64].offlineLevel = 0;
  term[5].offlineLevel = 0;  // not configured
  std::string on = host("A8" "00");
  // Terminal a is bit a - 1 of a 64-bit map: 1 and 64 give 8000000000000001, and terminal 2 gives
  // 2 in the offline map. Terminal 5 has level 0 but no type, so its bit stays clear.
  EXPECT_EQ(on.substr(17, 16), "8000000000000001");
  std::string off = host("A8" "01");
  EXPECT_EQ(off.substr(17, 16), "0000000000000002");
  transBuf[transHead][1] = 0x46;
  transHead = static_cast<uint8_t>((transHead + 1) % kTransQueue);
  ++transCount;
  for (int i = 0; i < 4; ++i) pollTerminals();
  // A4 stopped polling, and that holds back the local queue as well.
  EXPECT_EQ(transCount, 1);
  // Without a type these terminals are not polled once 9A resumes, so the steps reach the local
  // queue quickly.
  for (uint8_t a : {1, 2, 64}) record(T_TERM, a)[termoff::kType] = 0;
  host("9A");
  for (int i = 0; i < 4; ++i) pollTerminals();
  EXPECT_EQ(transCount, 0);
}

class RaisedEventsTest : public test::ServiceTest {};

TEST_F(RaisedEventsTest, FifteenSlotsRaisedInSlotOrderTheSixteenthLost) {
  startStateFiles();
  // Two different stores: the slots wait to be raised, while the other list holds what has been
  // raised, including the event of the first start.
  clearRaisedEventSlots();
  clearRaisedEvents();
  for (int i = 0; i < 16; ++i) insertRaisedEvent(static_cast<uint8_t>(i), static_cast<uint16_t>(700 + i));
  checkRaisedEvents();
  // Codes 700 to 714 fill the slots. 715 finds none free and is dropped without displacing an
  // earlier one.
  ASSERT_EQ(raisedEvents().size(), 15u);
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(raisedEvents()[i].code, 700 + i);
    EXPECT_EQ(raisedEvents()[i].terminal, i);
    EXPECT_EQ(raisedEvents()[i].store, 1);
  }
  clearRaisedEvents();
  // Raising an event frees its slot, so a second pass finds nothing.
  checkRaisedEvents();
  EXPECT_TRUE(raisedEvents().empty());
}

TEST_F(RaisedEventsTest, QueueIsDrainedInTheReaderRoleToo) {
  startStateFiles();
  setStoredMode(0);
  initialiseValidation();
  clearRaisedEvents();
  insertRaisedEvent(0, 714);
  // No terminal link is started here; the main loop alone has to empty the slots.
  mainLoopPass();
  ASSERT_EQ(raisedEvents().size(), 1u);
  EXPECT_EQ(raisedEvents()[0].code, 714);
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace brevane
