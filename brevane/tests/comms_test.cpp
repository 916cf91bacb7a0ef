// The host link: frames by UDP in the controller role and by broker text in
// every role, checks, repeats, pass-through, the unit's own requests, name
// resolution and the terminals' statistics.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brevane/bytes.h"
#include "brevane/cont.h"
#include "brevane/xmAux.h"
#include "brevane/xmComms.h"
#include "brevane/xmMqtt.h"
#include "brevane/xmPoll.h"
#include "brevane/xmTables.h"
#include "brevane/xmTrans.h"
#include "brevane/xmUpa.h"
#include "fixture.h"
#include "testsupport/broker.h"
#include "testsupport/wait.h"

namespace brevane {
namespace READER_UNITY_ID {
namespace {

using Clock = std::chrono::steady_clock;

// Gives four digits for every value, such as "0005" for 5, because the message id and the CRC
// stand at fixed places in a frame.
std::string hex4(uint16_t v) {
  char t[5];
  std::snprintf(t, sizeof t, "%04X", v);
  return t;
}

// A frame with its CRC and carriage return.
std::string frame(const std::string& body) {
  return body + hex4(computeCrc(reinterpret_cast<const uint8_t*>(body.data()), body.size())) + "\r";
}

// Rebuilds the frame from its body and compares the two. The shortest frame has 22 characters: 17
// of body at 0 to 16, four CRC digits at 17 to 20 and the carriage return at 21, hence the bound.
// What follows the carriage return is ignored, so the NUL after a UDP reply does not matter.
bool crcOk(const std::string& f) {
  size_t cr = f.find('\r');
  if (cr == std::string::npos || cr < 21) return false;
  return frame(f.substr(0, cr - 4)) == f.substr(0, cr + 1);
}

// A UDP peer on 127.0.0.1 (a host or another controller).
class Peer {
 public:
  explicit Peer(const char* address = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() { ::close(fd_); }
  int port() const { return port_; }
  void sendTo(int port, const std::string& data) {
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Gives nothing on a time-out or an error, while an empty datagram gives an empty string. With a
  // time-out of 0 it looks once and returns, which the pumping loop and the delay hooks rely on.
  std::optional<std::string> receive(int timeoutMs) {
    struct pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    char buf[2000];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class CommsTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    setMqttPublisher([this](const std::string& topic, const std::string& payload) {
      // The transaction log's status line is no reply.
      if (topic.size() > 7 && topic.compare(topic.size() - 7, 7, "_status") == 0) return;
      // The publisher runs in whichever thread runs the main loop, and the last test gives that a
      // thread of its own, so the list is shared.
      std::lock_guard<std::mutex> lock(pubMu_);
      published_.push_back({topic, payload});
    });
  }
  std::vector<std::pair<std::string, std::string>> published() {
    std::lock_guard<std::mutex> lock(pubMu_);
    return published_;
  }
  // Starts the controller role with the host port on a free port and waits
  // until the host receive thread listens.
  void startControllerRole() {
    hostPort_ = testsupport::freeUdpPort();
    startController(hostPort_);
    waitListening();
  }
  void waitListening() {
    auto until = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < until) {
      {
        std::lock_guard<std::mutex> lock(ipTableMutex());
        // The table keeps the socket as an unsigned 32-bit number. The cast makes 0xFFFFFFFF read
        // as -1, which means no socket.
        if (static_cast<int32_t>(rd32(record(T_IP, 0) + ipoff::kSocket)) >= 0) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "host link did not listen";
  }
  // True once the host socket holds no datagram: the receive thread has read them all.
  bool hostSocketRead() {
    std::lock_guard<std::mutex> lock(ipTableMutex());
    const int fd = static_cast<int32_t>(rd32(record(T_IP, 0) + ipoff::kSocket));
    // FIONREAD gives the size of the next waiting datagram and leaves 0 when there is none. It
    // shows that the last datagram was read, not that its handling has finished.
    int unread = 0;
    return fd >= 0 && ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
  }
  // The receive thread reads the host socket datagram after datagram: once one more sent
  // from `peer` after the others has been read too, everything before it has been handled.
  void waitDatagramsHandled(Peer& peer, const std::string& another) {
    ASSERT_TRUE(testsupport::waitUntil([&] { return hostSocketRead(); }, 5000));
    // This extra datagram may itself still be in hand when the helper returns, so a test can judge
    // only those sent before it.
    peer.sendTo(hostPort_, another);
    ASSERT_TRUE(testsupport::waitUntil([&] { return hostSocketRead(); }, 5000));
  }
  // Runs main-loop passes until the peer gets a datagram (or time runs out).
  std::optional<std::string> pumpForReply(Peer& peer, int timeoutMs = 3000) {
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < until) {
      // Requests are answered by the main loop, which runs here in the test's own thread; waiting
      // on the peer without these passes would bring no reply.
      mainLoopPass();
      if (auto r = peer.receive(0)) return r;
    }
    return std::nullopt;
  }
  // Runs passes until the ring is drained and no line is waiting.
  void drain() {
    // The pass limit keeps a ring that never empties from hanging the test. Because of the pass
    // after the loop, at least one takes place even with an empty ring.
    for (int i = 0; i < 10000 && (circTail != circHead || lineAvailable); ++i) mainLoopPass();
    mainLoopPass();
  }

  int hostPort_ = 0;
  std::mutex pubMu_;
  std::vector<std::pair<std::string, std::string>> published_;
};

// The length is given because a string built from "\0" alone would stop at the NUL and be empty.
const std::string kNul("\0", 1);

// The two digits after the message id in a reply are status bits: 01 restart, 04 unknown command,
// 10 repeat. The first reply has 05 (04 + 01), the same frame again gets 10, and a new id gets 04,
// because the restart was already reported.
TEST_F(CommsTest, ControllerAnswersByUdpWithRestartRepeatAndUnknownBits) {
  startControllerRole();
  Peer host;
  host.sendTo(hostPort_, "@F0000101000001050E93\r");
  EXPECT_EQ(pumpForReply(host).value_or("none"), "%F000010100000105D752\r" + kNul);
  host.sendTo(hostPort_, "@F0000101000001050E93\r");
  EXPECT_EQ(pumpForReply(host).value_or("none"), "%F000010100000110514F\r" + kNul);
  host.sendTo(hostPort_, "@F0000101000002050EAF\r");
  EXPECT_EQ(pumpForReply(host).value_or("none"), "%F000010100000204576B\r" + kNul);
  // Every reply also goes to the broker, without its NUL.
  auto pubs = published();
  ASSERT_EQ(pubs.size(), 3u);
  EXPECT_EQ(pubs[0].first, "controller/aa:bb:cc:dd:ee:ff/velmora_v1/from_controller");
  EXPECT_EQ(pubs[0].second, "%F000010100000105D752\r");
}

TEST_F(CommsTest, DamagedFramesAndUnknownSourcesGetNoReply) {
  startControllerRole();
  Peer host;
  host.sendTo(hostPort_, "@F000010100001050E93\r");   // one character removed
  host.sendTo(hostPort_, "@F0000101000001050E94\r");  // last CRC digit changed
  host.sendTo(hostPort_, "@F0F90101000001057B6C\r");  // source controller 249
  host.sendTo(hostPort_, "@F0000101000001\r");        // short
  // The explicit length keeps the leading NUL. 17 also counts the NUL that ends the literal, so
  // one more stray byte lies before the next frame.
  host.sendTo(hostPort_, std::string("\x00\xFF garbage @@@\r\r", 17));
  host.sendTo(hostPort_, "%F000010100000105D752\r");  // a reply outside an exchange
  host.sendTo(hostPort_, frame(std::string("@F0") + "00" + "01" + "02" + "00" + "0001" + "05"));  // controller 2
  host.sendTo(hostPort_, frame("@F000010100000305"));
  // The first answer is the one to the last, good frame.
  auto reply = pumpForReply(host);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->substr(0, 15), "%F0000101000003");
  EXPECT_TRUE(crcOk(*reply));
  // Had one of the earlier frames been answered, its reply would have come first; this wait shows
  // that nothing follows either.
  EXPECT_FALSE(host.receive(100).has_value());
}

TEST_F(CommsTest, ReaderRoleDropsDatagramsAndAnswersTheBrokerOnly) {
  startControllerRole();
  // The controller role is started first so that the host socket is open and really receives. Only
  // then does the stored mode change, and the topics are built again to give the reader's names.
  setStoredMode(0);
  buildTopics();
  Peer host;
  host.sendTo(hostPort_, "@F0000101000001050E93\r");
  waitDatagramsHandled(host, "@F0000101000002050EAF\r");
  drain();
  EXPECT_TRUE(published().empty());
  appendBrokerText("@01000101000001053AA7", 21);
  drain();
  ASSERT_EQ(published().size(), 1u);
  EXPECT_EQ(published()[0].first, "reader/aa:bb:cc:dd:ee:ff/velmora_v1/from_reader");
  EXPECT_FALSE(host.receive(50).has_value());
}

// The broker side works without state files: reader role, unit address 1.
class BrokerTextTest : public CommsTest {
 protected:
  void SetUp() override {
    CommsTest::SetUp();
    const uint8_t mac[6] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    setUnitIdentity(mac);
    initialiseComms();
    initialiseMqtt();
  }
  // A failed ASSERT leaves only this helper; the test itself goes on.
  void feed(const std::string& text) { ASSERT_TRUE(appendBrokerText(text.data(), text.size())); }
};

TEST_F(BrokerTextTest, FrameWithoutCarriageReturnIsCompletedAndAnsweredOnTheReplyTopic) {
  feed("@01000101000001053AA7");
  drain();
  auto pubs = published();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].first, "reader/aa:bb:cc:dd:ee:ff/velmora_v1/from_reader");
  EXPECT_EQ(pubs[0].second, "%0100010100000105E366\r");
  EXPECT_EQ(topicTo, "reader/aa:bb:cc:dd:ee:ff/velmora_v1/to_reader");
  EXPECT_EQ(topicFromStatus, "reader/aa:bb:cc:dd:ee:ff/velmora_v1/from_reader_status");
}

TEST_F(BrokerTextTest, CarriageReturnLineFeedGivesOneFrame) {
  // The carriage return ends the line, so the line feed is left over at the start of the next one
  // and must not count as a second frame.
  feed(frame("@0100010100000205") + "\n");
  drain();
  ASSERT_EQ(published().size(), 1u);
  EXPECT_TRUE(crcOk(published()[0].second));
}

TEST_F(BrokerTextTest, SecondPayloadWaitsInTheRing) {
  feed(frame("@0100010100000705"));
  feed(frame("@0100010100000805"));
  drain();
  auto pubs = published();
  ASSERT_EQ(pubs.size(), 2u);
  EXPECT_EQ(pubs[0].second.substr(0, 15), "%01000101000007");
  EXPECT_EQ(pubs[1].second.substr(0, 15), "%01000101000008");
  // Both frames carry an unknown command, but only the first reply reports the restart: 05, then
  // 04.
  EXPECT_EQ(pubs[1].second.substr(15, 2), "04");
}

TEST_F(BrokerTextTest, LengthLimits) {
  std::string ok = frame("@0100010100000910");  // 22 characters with its CR
  ASSERT_EQ(ok.size(), 22u);
  // One CRC digit is cut off, which makes the line one character shorter than the shortest frame.
  // The whole frame sent after it must still be answered.
  feed(ok.substr(0, 20) + "\r");  // 21 characters
  feed(ok);
  drain();
  ASSERT_EQ(published().size(), 1u);
  EXPECT_EQ(published()[0].second.substr(0, 15), "%01000101000009");
}

TEST_F(BrokerTextTest, LineWithoutCarriageReturnWithinTheBufferIsNotTaken) {
  // Longer than the input line: filled in several payloads, then ended.
  std::string body = "@01000101000010";
  // The text is split into two payloads with a drain between them, so it overruns the input line
  // and not the ring. The carriage return comes only with the second half.
  std::string big(2400, 'A');
  feed(body);
  feed(big.substr(0, 1200));
  drain();
  feed(big.substr(1200) + "\r");
  drain();
  EXPECT_TRUE(published().empty());
  feed(frame("@0100010100001105"));
  drain();
  ASSERT_EQ(published().size(), 1u);
  EXPECT_EQ(published()[0].second.substr(0, 15), "%01000101000011");
}

TEST_F(BrokerTextTest, NonHexadecimalTextIsDroppedByItsCrc) {
  // Both texts are long enough to pass for a frame, so length alone does not drop them.
  feed("@01000101000001G5ZZZZ");
  feed("@GGGGGGGGGGGGGGGGGGGGGGGGGGGGGG");
  drain();
  EXPECT_TRUE(published().empty());
}

TEST_F(BrokerTextTest, MessageIdZeroIsNeverARepeat) {
  feed(frame("@0100010100000005"));
  feed(frame("@0100010100000005"));
  drain();
  auto pubs = published();
  ASSERT_EQ(pubs.size(), 2u);
  // The frames are identical, yet the second reply has 04 and not the repeat bit 10. That is also
  // why the unit's own ids go from FFFF to 1 and leave out 0.
  EXPECT_EQ(pubs[0].second.substr(15, 2), "05");
  EXPECT_EQ(pubs[1].second.substr(15, 2), "04");
}

TEST_F(BrokerTextTest, RepeatIsAnsweredAgainFromTheSavedReply) {
  feed(frame("@0100010100001205"));
  feed(frame("@0100010100001205"));
  drain();
  auto pubs = published();
  ASSERT_EQ(pubs.size(), 2u);
  // The expected status is 10 alone: the 05 of the first reply is not sent again.
  EXPECT_EQ(pubs[1].second, frame("%0100010100001210"));
}

TEST_F(BrokerTextTest, BroadcastRunsUnansweredAndKeepsTheRestartBit) {
  // FF in the controller field addresses every controller. As no reply goes out, the restart has
  // not been reported yet, and the next answered frame still carries it: 05 and not 04.
  feed(frame("@010001FF00001205"));
  feed(frame("@0100010100001405"));
  drain();
  auto pubs = published();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].second.substr(0, 17), "%0100010100001405");
}

TEST_F(BrokerTextTest, OverrunningAppendIsDroppedWholeAndWaitingFramesAnswered) {
  // The first digit of the id is already in the text, so substr(1) leaves out the one from hex4:
  // id 100 is "0064" and adds "064". The 100 frames of 22 characters put 2200 characters into the
  // ring.
  for (int id = 1; id <= 100; ++id) feed(frame("@01000101000" + hex4(static_cast<uint16_t>(id)).substr(1) + "05"));
  std::string big = frame("@0100010100099905") + std::string(1000, 'x');
  // The payload starts with a valid frame that would fit by itself. No reply for id 0999 shows
  // that a refused payload leaves no part of itself in the ring.
  EXPECT_FALSE(appendBrokerText(big.data(), big.size()));
  drain();
  auto pubs = published();
  ASSERT_EQ(pubs.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(pubs[i].second.substr(11, 4), hex4(static_cast<uint16_t>(i + 1)));
    EXPECT_TRUE(crcOk(pubs[i].second));
  }
}

class PassThroughTest : public CommsTest {
 protected:
  void SetUp() override {
    CommsTest::SetUp();
    startStateFiles();
    // This 7 is the last summand in the timer values that the tests below expect.
    wr16(upa + 84, 7);  // terminal answer time
    initialiseComms();
    initialiseMqtt();
  }
};

TEST_F(PassThroughTest, FrameForATerminalOfThisControllerGoesToTheTerminalLink) {
  std::string f = frame("@0100010105000105");
  appendBrokerText(f.data(), f.size());
  drain();
  EXPECT_TRUE(published().empty());
  // 400 plus the answer time of 7. The timer counts in units of 10 ms, as the auto-identify window
  // below shows.
  EXPECT_EQ(passThroughTimer, 407);
  EXPECT_EQ(std::string(outBufT, f.size()), f);
  // The position stands behind the body: 22 characters less the four CRC digits and the carriage
  // return gives 17.
  EXPECT_EQ(outPosT, static_cast<int>(f.size()) - 5);
}

TEST_F(PassThroughTest, AutoIdentifyForEveryTerminalOpensItsWindow) {
  std::string f = frame("@01000101FF000202" "03E8");
  appendBrokerText(f.data(), f.size());
  drain();
  // The data 03E8 is 1000 ms, which makes 100 timer units; 100 more and the answer time of 7 give
  // 207.
  EXPECT_EQ(passThroughTimer, 1000 / 10 + 100 + 7);
  EXPECT_EQ(waitAutoId, 1);
}

TEST_F(PassThroughTest, TerminalTimeCommandAndEveryTerminal) {
  std::string f = frame("@0100010103000C1E3");
  appendBrokerText(f.data(), f.size());
  drain();
  // The data digit 3 counts as 3 times 100 units, so the sum is 407.
  EXPECT_EQ(passThroughTimer, 3 * 100 + 100 + 7);
  f = frame("@01000101FF000D05");  // every terminal, no wait
  appendBrokerText(f.data(), f.size());
  drain();
  // The timer still held 407 from the frame before, so 0 shows that this frame cleared it. With
  // every terminal addressed, no single answer can be waited for.
  EXPECT_EQ(passThroughTimer, 0);
}

TEST_F(PassThroughTest, FramesForTerminalsOfOtherControllersAreDropped) {
  passThroughTimer = 0;
  // The first frame names controller 2. The second names every controller but a single terminal,
  // 5, and is not passed on either.
  for (const char* body : {"@0100010205000105", "@010001FF05000105"}) {
    std::string f = frame(body);
    appendBrokerText(f.data(), f.size());
  }
  drain();
  EXPECT_EQ(passThroughTimer, 0);
  EXPECT_TRUE(published().empty());
}

TEST_F(CommsTest, SafeIpTakesOnlyLoopbackAndTableAddresses) {
  writeConfig("SafeIP=1\n");
  hostPort_ = testsupport::freeUdpPort();
  writeConfig("SafeIP=1\nHostPortNo=" + std::to_string(hostPort_) + "\n");
  startStateFiles();
  setStoredMode(1);
  wr32(record(T_IP, 0) + ipoff::kResolved, 0x0A000001);  // entry 0 resolved elsewhere
  initialiseComms();
  initialiseMqtt();
  waitListening();
  Peer stranger("127.0.0.2");
  Peer local;
  stranger.sendTo(hostPort_, frame("@F000010100002105"));
  // Read in the order they came: by the local peer's reply the stranger's frame was handled.
  local.sendTo(hostPort_, frame("@F000010100002205"));
  auto reply = pumpForReply(local);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->substr(11, 4), "0022");
  EXPECT_FALSE(stranger.receive(50).has_value());
  EXPECT_EQ(published().size(), 1u);
}

// The unit's own request to controller 2, whose address comes from the IP table.
class RequestTest : public CommsTest {
 protected:
  void SetUp() override {
    CommsTest::SetUp();
    startControllerRole();
    initialiseCommandProcessing();  // as the daemon starts: no site key of an earlier test
    uint8_t* r = record(T_IP, 2);
    wr64(r, 2);
    // The nine characters are copied without a NUL, so the rest of the name field has to be zero
    // already.
    std::memcpy(r + ipoff::kName, "127.0.0.1", 9);
    wr16(r + ipoff::kPort, static_cast<uint16_t>(peer_.port()));
    checkDnsTimer = 0;
    // Each call handles one entry of the round, so two calls are needed to reach controller 2.
    checkDNS();  // entry 1: no name
    checkDNS();  // entry 2
    EXPECT_EQ(rd32(r + ipoff::kResolved), 0x7F000001u);
  }
  Peer peer_;
};

TEST_F(RequestTest, UnansweredRequestIsSentTwiceTwoSecondsApart) {
  std::vector<int32_t> arrivals;
  // The hook runs in place of the real delay. Each call plays one timer tick of 10 ms, so the 200
  // ticks of the wait stand for two seconds without taking them.
  setDelayHook([&](uint32_t) {
    timerHandler(SIGALRM);
    if (peer_.receive(0)) arrivals.push_back(commsDiagsTimer.load());
  });
  insertHeader(2, 0x55);
  outByteToHex(0x12);
  EXPECT_EQ(sendMessage(200, 1), 1);
  // The hook refers to local variables of the test, so it must be taken out before the test can
  // return, and therefore before the ASSERT.
  setDelayHook({});
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_NEAR(arrivals[1] - arrivals[0], 200, 2);
}

TEST_F(RequestTest, MatchingReplyEndsTheExchangeAndHostRequestsWait) {
  bool answered = false;
  setDelayHook([&](uint32_t) {
    timerHandler(SIGALRM);
    auto got = peer_.receive(0);
    if (!got || answered) return;
    answered = true;
    EXPECT_TRUE(crcOk(*got));
    EXPECT_EQ(got->substr(0, 11), "@0001000200");
    const uint32_t head = circHead;
    // This peer is gone when the hook returns, so the later answer to its request cannot be
    // received by UDP. The test looks for it among the published replies instead.
    Peer host;
    const std::string hostRequest = frame("@F000010100004405");  // a host request meanwhile
    // A reply matches when it repeats the request's addresses and message id behind a "%". Here
    // status 00 and the data AB follow.
    const std::string reply = frame("%0001000200" + got->substr(11, 4) + "00AB");
    host.sendTo(hostPort_, hostRequest);
    peer_.sendTo(hostPort_, reply);
    // Both datagrams are in the ring before the wait goes on.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return (circHead + kCircBufSize - head) % kCircBufSize >= hostRequest.size() + reply.size(); }, 2000, 1));
  });
  insertHeader(2, 0x55);
  EXPECT_EQ(sendMessage(200, 1), 0);
  setDelayHook({});
  // The data start at 17, after 15 characters of header and two of status.
  EXPECT_EQ(std::string(inBuf + 17, 2), "AB");  // the reply's data stay readable
  drain();
  bool hostAnswered = false;
  for (const auto& p : published())
    if (p.second.substr(11, 4) == "0044") hostAnswered = true;
  EXPECT_TRUE(hostAnswered);
}

TEST_F(RequestTest, RequestWithoutWaitReturnsAtOnce) {
  insertHeader(2, 0x55);
  // The result is 1, as after a time-out, because no reply was seen; the datagram has gone out all
  // the same.
  EXPECT_EQ(sendMessage(0, 0), 1);
  EXPECT_TRUE(peer_.receive(1000).has_value());
}

TEST_F(RequestTest, MessageIdsAdvanceAndWrapToOne) {
  msgId = 0xFFFF;
  insertHeader(2, 0xC7CC);
  // Own controller 1 and target controller 2 stand in the header, then the id and the command.
  // There is no CRC yet; it is there once the frame reaches the peer.
  EXPECT_EQ(std::string(outBuf, outPos), "@0001000200FFFFC7CC");
  EXPECT_EQ(msgId, 1);
}

TEST_F(RequestTest, ChangedNameIsResolvedAgainAndTheSocketReopened) {
  uint8_t* r = record(T_IP, 2);
  {
    std::lock_guard<std::mutex> lock(ipTableMutex());
    EXPECT_EQ(rd32(r + ipoff::kChanged), 1u);  // marked for the receive thread
  }
  auto until = Clock::now() + std::chrono::seconds(3);
  for (;;) {
    {
      // The lock is held only for the look and released before the sleep, since the receive thread
      // needs it to open the socket.
      std::lock_guard<std::mutex> lock(ipTableMutex());
      if (rd32(r + ipoff::kChanged) == 0 && static_cast<int32_t>(rd32(r + ipoff::kSocket)) >= 0) break;
    }
    ASSERT_LT(Clock::now(), until) << "entry 2 was not opened";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::memset(r + ipoff::kName, 0, ipoff::kNameLen);
  checkDnsTimer = 0;
  // SetUp has taken entries 1 and 2. That leaves 246 controllers and 64 terminals, 310 in all, so
  // 311 calls are enough to end the round.
  for (int i = 0; i < 311; ++i) checkDNS();  // round ends after terminal 64
  EXPECT_EQ(checkDnsTimer, 60);
  checkDnsTimer = 0;
  // The new round begins at entry 1 again, and the second call finds the name of entry 2 empty and
  // clears its address.
  checkDNS();
  checkDNS();
  EXPECT_EQ(rd32(r + ipoff::kResolved), 0u);
}

TEST_F(RequestTest, TerminalNamesAreResolvedAfterTheControllers) {
  uint8_t* t = record(T_TERM, 5);
  std::memcpy(t + termoff::kName, "localhost", 9);
  wr16(t + termoff::kPort, 4321);
  for (int i = 0; i < 248 - 2 + 5; ++i) checkDNS();  // entries 3..248, terminals 1..5
  EXPECT_EQ(rd32(t + termoff::kResolved), 0x7F000001u);
  // The stored socket address is in network byte order, while the resolved address in the record
  // is a plain number.
  struct sockaddr_in a = loadSockAddr(t + termoff::kSockAddr);
  EXPECT_EQ(a.sin_family, AF_INET);
  EXPECT_EQ(ntohs(a.sin_port), 4321);
  EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x7F000001u);
}

TEST_F(CommsTest, HostPortZeroIsRefused) {
  testing::internal::CaptureStderr();
  startController(0);
  auto until = Clock::now() + std::chrono::seconds(5);
  bool refused = false;
  while (!refused && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> lock(ipTableMutex());
    // The mark on entry 0 is cleared even though no socket opens, so it shows that the entry was
    // dealt with. Waiting for a socket would only run into the time limit.
    refused = rd32(record(T_IP, 0) + ipoff::kChanged) == 0;
  }
  shutdownComms();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(refused);
  EXPECT_NE(err.find("[LA=00] IP=7F000001 Port number may not be 0"), std::string::npos) << err;
  EXPECT_LT(static_cast<int32_t>(rd32(record(T_IP, 0) + ipoff::kSocket)), 0);
}

TEST_F(CommsTest, StatisticsRaiseEvent800OutsideTheBand) {
  startStateFiles();
  initialiseComms();
  clearRaisedEvents();
  wr16(tCNTR + 4, 1);  // one-minute interval
  record(T_TERM, 3)[termoff::kType] = 1;
  term[3].lastAverage = 20;
  // 240 over 10 polls is an average of 24 against the last 20, which is still within the band. No
  // event is raised and 20 stays the reference, but the counters start again.
  term[3].responseTimeTotal = 24 * 10;
  term[3].pollCount = 10;
  commsStatsTimer = 0;
  // Each call looks at one terminal, so 64 calls make a round, and its end sets the timer to 60
  // for the one-minute interval.
  for (int i = 0; i < 64; ++i) checkCommsStats();
  EXPECT_TRUE(raisedEvents().empty());
  EXPECT_EQ(term[3].lastAverage, 20);
  EXPECT_EQ(term[3].pollCount, 0);
  EXPECT_EQ(commsStatsTimer, 60);
  // The average is now 30 against 20, outside the band, so the event is raised and 30 becomes the
  // new reference.
  term[3].responseTimeTotal = 30 * 10;
  term[3].pollCount = 10;
  term[3].pollErrors = 0x1FF;
  checkCommsStats();  // timer running: nothing
  EXPECT_EQ(term[3].pollCount, 10);
  commsStatsTimer = 0;
  // The new round starts at terminal 1, so the third call reaches terminal 3.
  for (int i = 0; i < 3; ++i) checkCommsStats();
  ASSERT_EQ(raisedEvents().size(), 1u);
  const RaisedEvent& e = raisedEvents()[0];
  EXPECT_EQ(e.code, 800);
  EXPECT_EQ(e.terminal, 3);
  EXPECT_EQ(rd16(e.info + 48), 30);
  EXPECT_EQ(e.info[50], 0xFF);
  EXPECT_EQ(term[3].lastAverage, 30);
}

TEST_F(CommsTest, StatisticsOffWithoutAnInterval) {
  startStateFiles();
  initialiseComms();
  clearRaisedEvents();
  record(T_TERM, 1)[termoff::kType] = 1;
  term[1].responseTimeTotal = 1000;
  term[1].pollCount = 1;
  commsStatsTimer = 0;
  checkCommsStats();
  // The average of 1000 would stand out, but without an interval the terminal is not evaluated and
  // its counters are left as they were.
  EXPECT_EQ(term[1].pollCount, 1);
  EXPECT_TRUE(raisedEvents().empty());
}

TEST(TerminalLines, AssemblyOverTheTerminalRing) {
  resetTerminalLink();
  resetInBufT();
  std::string f = frame("%0001000005000100");
  std::string noise = "xx";
  // The two characters before the "%" must be skipped; the length and text checked below are those
  // of the frame alone.
  ASSERT_TRUE(appendTerminalRing((noise + f).data(), noise.size() + f.size()));
  ASSERT_EQ(extractCharactersT(), 1);
  EXPECT_EQ(std::string(inBufT, static_cast<size_t>(msgLenT)), f);
  // The running CRC leaves out the last five characters, the four CRC digits and the carriage
  // return, so it can be compared with the digits received.
  EXPECT_EQ(crcAccumT, computeCrc(reinterpret_cast<const uint8_t*>(f.data()), f.size() - 5));
  resetInBufT();
  // As many characters as the ring is long do not fit. They are refused whole, so none of them
  // turns up in the lines that follow.
  std::string big(kCircBufTSize, 'A');
  EXPECT_FALSE(appendTerminalRing(big.data(), big.size()));
  // A line longer than the buffer restarts at its beginning and is not taken.
  std::string longLine = "%" + std::string(590, 'B');
  ASSERT_TRUE(appendTerminalRing(longLine.data(), longLine.size()));
  EXPECT_EQ(extractCharactersT(), 0);
  // The carriage return ends the remains of the long line. One call must both discard these and go
  // on to the good frame behind them.
  std::string rest = std::string(20, 'C') + "\r" + f;
  ASSERT_TRUE(appendTerminalRing(rest.data(), rest.size()));
  ASSERT_EQ(extractCharactersT(), 1);
  EXPECT_EQ(std::string(inBufT, static_cast<size_t>(msgLenT)), f);
}

TEST_F(CommsTest, UdpAndBrokerFramesAtOnceAllArriveWhole) {
  startControllerRole();
  Peer host;
  constexpr int kFrames = 150;
  uint32_t dropsBefore = ringDropCount();
  std::atomic<int> brokerRefused{0};
  std::atomic<bool> done{false};
  std::thread udp([&] {
    for (int i = 1; i <= kFrames; ++i) {
      host.sendTo(hostPort_, frame("@F000010100" + hex4(static_cast<uint16_t>(i)) + "05"));
      // The short pauses let the receive thread keep up. A datagram lost in the system's socket
      // buffer would not be in ringDropCount and would upset the sums below.
      if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread broker([&] {
    for (int i = 1; i <= kFrames; ++i) {
      // Source 01 and ids from 1001 on keep these frames apart from the UDP ones, which have
      // source F0 and ids from 0001.
      std::string f = frame("@0100010100" + hex4(static_cast<uint16_t>(0x1000 + i)) + "05");
      // A refused frame is offered again until the ring takes it, so all 150 arrive. Each refusal
      // is counted because ringDropCount includes it.
      while (!appendBrokerText(f.data(), f.size())) {
        ++brokerRefused;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  });
  std::thread loop([&] {
    while (!done) mainLoopPass();
  });
  udp.join();
  broker.join();
  // Until the last datagrams have arrived and the ring has drained: every broker frame and every
  // datagram the ring took is published once.
  auto expected = [&] {
    // Taking off the broker's refusals leaves the datagrams the ring refused. With 3 of those, 297
    // replies are expected. The number is worked out anew at each look, as late datagrams may
    // still be dropped.
    const int udpDropped = static_cast<int>(ringDropCount() - dropsBefore) - brokerRefused;
    return static_cast<size_t>(2 * kFrames - udpDropped);
  };
  // This is an EXPECT because returning while the loop thread still runs would end the whole
  // program; the thread has to be stopped and joined first.
  EXPECT_TRUE(testsupport::waitUntil([&] { return published().size() >= expected(); }, 10000, 10))
      << published().size() << " of " << expected();
  done = true;
  loop.join();
  int udpReplies = 0;
  while (auto r = host.receive(100)) {
    EXPECT_TRUE(crcOk(*r)) << *r;
    ++udpReplies;
  }
  // A datagram the full ring refused is dropped whole; every other frame is
  // answered once, undamaged.
  int udpDropped = static_cast<int>(ringDropCount() - dropsBefore) - brokerRefused;
  EXPECT_EQ(udpReplies, kFrames - udpDropped);
  EXPECT_GT(udpReplies, 0);
  auto pubs = published();
  // Each UDP reply is also published, so the broker sees its own 150 and one for every datagram
  // answered.
  EXPECT_EQ(pubs.size(), static_cast<size_t>(kFrames + udpReplies));
  int fromBroker = 0;
  for (const auto& p : pubs) {
    EXPECT_TRUE(crcOk(p.second)) << p.second;
    if (p.second.substr(1, 2) == "01") ++fromBroker;
  }
  EXPECT_EQ(fromBroker, kFrames);
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace brevane
