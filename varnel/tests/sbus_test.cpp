// The coprocessor bus: frames, identifiers, exchanges against a peer on a pty.
#include "sbus.h"

#include <gtest/gtest.h>

#include <thread>

#include "fake_peer.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

using varneltest::FakeCoprocessor;
using varneltest::replyTo;

// A frame is '@', the address 'A', then identifier, command and data bytes as two lower-case hex
// digits each, closed by a carriage return: identifier 10 with command 0x16 and no data gives
// @A0a16. pack replaces whatever the string held, hence the stale text.
TEST(SbusFrames, CommandFramesAreAsciiHex) {
  SbusMasterToSlavePacket p;
  p.messageIdentifier = 1;
  p.command = SbusMasterToSlavePacket::CONFIGURE_DIGITAL_INPUTS;
  p.data = {3, 3, 3, 0, 3, 0};
  std::string out = "stale";
  p.pack(out);
  EXPECT_EQ(out, "@A0115030303000300\r");
  SbusMasterToSlavePacket q;
  q.messageIdentifier = 10;
  q.command = SbusMasterToSlavePacket::REQUEST_TRANSACTION;
  q.pack(out);
  EXPECT_EQ(out, "@A0a16\r");
}

// A reply text is the address, two hex digits each for identifier and status, then whole pairs of
// data, in either case: A0A01FFc3 is identifier 10, status 1, data FF C3. A0a000 leaves half a
// byte over and A0g00 has a digit that is not hex, so unpack returns false and the identifier
// keeps its 0.
TEST(SbusFrames, ReplyTextsThatAreNotRepliesAreRefused) {
  SbusSlaveToMasterPacket r;
  ASSERT_TRUE(r.unpack("A0a00"));
  EXPECT_EQ(r.destinationAddress, 'A');
  EXPECT_EQ(r.messageIdentifier, 10);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.data.empty());
  ASSERT_TRUE(r.unpack("A0A01FFc3"));
  EXPECT_EQ(r.messageIdentifier, 10);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.data, (std::vector<uint8_t>{0xFF, 0xC3}));
  for (const char* bad : {"", "A", "A0a0", "A0a000", "A0g00", "A0a0z0"}) {
    SbusSlaveToMasterPacket untouched;
    EXPECT_FALSE(untouched.unpack(bad)) << bad;
    EXPECT_EQ(untouched.messageIdentifier, 0);
  }
}

TEST(SbusFrames, IdentifierSkipsZero) {
  EXPECT_EQ(SBus::nextIdentifier(1), 2);
  EXPECT_EQ(SBus::nextIdentifier(254), 255);
  EXPECT_EQ(SBus::nextIdentifier(255), 1);
  EXPECT_EQ(SBus::nextIdentifier(0), 1);
}

// Runs exchanges against a fake coprocessor on root_, which as a member is built before SetUp
// calls SBus::init. request sets no identifier, yet the frames go out numbered, and its arguments
// allow a silent peer two of them.
class SbusExchange : public ::testing::Test {
 protected:
  void SetUp() override { SBus::init(); }
  static int request(SbusSlaveToMasterPacket& reply) {
    SbusMasterToSlavePacket p;
    p.command = SbusMasterToSlavePacket::REQUEST_TRANSACTION;
    return SBus::sendMessage(p, 160, 1, reply);
  }
  // Characters 2 and 3 follow '@A': @A0a16 gives 0a, which is 10.
  static int idOf(const std::string& frame) { return std::stoi(frame.substr(2, 2), nullptr, 16); }
  varneltest::Root root_;
};

TEST_F(SbusExchange, SuccessStatusesReturnTheReply) {
  for (std::string status : {"00", "01", "10", "20"}) {
    FakeCoprocessor peer(root_.coprocessor(), [&](const std::string& f) { return replyTo(f, status, "0142"); });
    SbusSlaveToMasterPacket reply;
    ASSERT_EQ(request(reply), SBus::SMT_OK) << status;
    EXPECT_EQ(reply.status, std::stoi(status, nullptr, 16));
    EXPECT_EQ(reply.data, (std::vector<uint8_t>{0x01, 0x42}));
    EXPECT_EQ(peer.frames().size(), 1u);
  }
}

TEST_F(SbusExchange, ErrorStatusFailsAtOnceWithoutRetry) {
  for (std::string status : {"02", "04", "08", "40", "80"}) {
    FakeCoprocessor peer(root_.coprocessor(), [&](const std::string& f) { return replyTo(f, status); });
    SbusSlaveToMasterPacket reply;
    EXPECT_EQ(request(reply), SBus::SMT_TIMEOUT) << status;
    // The result is the same as for silence, so the frame count tells them apart; the pause gives
    // a second frame time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(peer.frames().size(), 1u) << status;
  }
}

TEST_F(SbusExchange, SilentPeerGetsTwoFramesWithConsecutiveIdentifiers) {
  FakeCoprocessor peer(root_.coprocessor(), [](const std::string&) { return std::string(); });
  SbusSlaveToMasterPacket reply;
  EXPECT_EQ(request(reply), SBus::SMT_TIMEOUT);
  // The peer's thread records the second frame a moment after the exchange gave up.
  EXPECT_TRUE(testsupport::waitUntil([&] { return peer.frames().size() >= 2; }, 2000));
  auto frames = peer.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(SBus::nextIdentifier(static_cast<uint8_t>(idOf(frames[0]))), idOf(frames[1]));
  EXPECT_EQ(frames[0].substr(4), "16");
}

TEST_F(SbusExchange, LateReplyToTheFirstAttemptIsPassedOver) {
  std::string first;
  FakeCoprocessor peer(root_.coprocessor(), [&](const std::string& f) {
    if (first.empty()) {
      first = f;
      return std::string();  // silent on the first attempt
    }
    // Both replies arrive together: 01 answers the attempt already given up, so only 02 may reach
    // the caller.
    return replyTo(first, "00", "01") + replyTo(f, "00", "02");  // late reply, then the right one
  });
  SbusSlaveToMasterPacket reply;
  ASSERT_EQ(request(reply), SBus::SMT_OK);
  EXPECT_EQ(reply.data, std::vector<uint8_t>{0x02});
  EXPECT_NE(reply.messageIdentifier, idOf(first));
}

TEST_F(SbusExchange, ReplySplitAcrossReadsWithNoiseAndUpperCaseIsJoined) {
  FakeCoprocessor peer(root_.coprocessor(), [&](const std::string& f) {
    std::string r = replyTo(f, "00", "0A0B");
    // The noise ends in its own carriage return. Four characters of the reply go out ahead of the
    // pause, so the receiver has to keep them until the rest comes in, by then in upper case.
    root_.coprocessor().write("xx\r" + r.substr(0, 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return r.substr(4);
  });
  SbusSlaveToMasterPacket reply;
  ASSERT_EQ(request(reply), SBus::SMT_OK);
  EXPECT_EQ(reply.data, (std::vector<uint8_t>{0x0A, 0x0B}));
}

TEST_F(SbusExchange, OverlongReplyIsDroppedAndTheNextIsRead) {
  FakeCoprocessor peer(root_.coprocessor(), [&](const std::string& f) {
    // The overlong text has its own carriage return: dropping it must stop there and leave the
    // good reply behind it whole.
    return "%" + std::string(3000, '0') + "\r" + replyTo(f, "00", "07");
  });
  SbusSlaveToMasterPacket reply;
  ASSERT_EQ(request(reply), SBus::SMT_OK);
  EXPECT_EQ(reply.data, std::vector<uint8_t>{0x07});
}

TEST_F(SbusExchange, ConcurrentExchangesDoNotTear) {
  // The peer sends the request's identifier back as data: a frame starting @A2b gets the data byte
  // 2b. A reply pieced together from two would show data that does not match its own identifier.
  FakeCoprocessor peer(root_.coprocessor(), [&](const std::string& f) { return replyTo(f, "00", f.substr(2, 2)); });
  std::atomic<int> mismatches{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        SbusSlaveToMasterPacket reply;
        if (request(reply) != SBus::SMT_OK) {
          ++failures;
        } else if (reply.data.size() != 1 || reply.data[0] != reply.messageIdentifier) {
          ++mismatches;
        }
        SBus::rxIRQ();  // receive runs from other threads meanwhile
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(mismatches, 0);
  // Six characters are '@A', the identifier and the command, without the carriage return; frames
  // written into each other would come out at other lengths.
  for (const auto& f : peer.frames()) EXPECT_EQ(f.size(), 6u) << f;
}

}  // namespace READER_UNITY_ID
