// The file family and the older user family: no storage behind either; the tag and the
// database metrics are the only commands that do work.
#include <gtest/gtest.h>

#include <string>

#include "engine/core/SensorInstance.h"
#include "engine/core/UserCommands.h"
#include "engine/runtime/AppStateObserver.h"
#include "engine/runtime/ByteReader.h"
#include "engine/runtime/DataMgr.h"
#include "engine/tests/core/command_bytes.h"
#include "sim/quintor-sim/SimBoard.h"

namespace READER_UNITY_ID {

using namespace enginetest;

namespace {

AppStateObserver* App() { return SensorInstance::GetInstance()->GetAppStateObserver(); }

// A 32-bit little-endian length and then the characters, with no terminator: "abcd" becomes 04 00
// 00 00 61 62 63 64.
Bytes_t Name(const std::string& name) {
  Bytes_t b;
  Le32(b, static_cast<uint32_t>(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

class Families : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(engine.Start("Quenby"), 0); }
  EngineFixture engine;
};

TEST_F(Families, FileCommandsAnswerTheirFailureCodes) {
  // Spelled out by hand, without Packet: B2 is command 178, 08 the payload size, and the payload
  // is the length 4 followed by "abcd".
  const Bytes_t cd = Hex("0D 56 B2 00 00 00 00 00 08 00 00 00 04 00 00 00 61 62 63 64 00 00");
  Bytes_t write;
  Le32(write, 10);  // File_Size
  Append(write, Bytes_t(20, 0));
  Append(write, Name("abcd"));
  Append(write, Bytes_t(10, 0x33));
  Bytes_t del = Name("abcd");
  Le32(del, 1);
  // free is the code expected while the application is idle. With busyChecked set, 152 takes its
  // place in the busy state; without it the same code is expected in both.
  struct Case {
    Bytes_t challenge;
    int free;
    bool busyChecked;
  };
  const Case cases[] = {
      {cd, 140, true},
      {Packet(176, 0, Name("abcd")), 144, true},
      {Packet(179, 0), 142, true},
      {Packet(182, 0), 142, true},
      {Packet(183, 0), 142, true},
      {Packet(181, 0, del), 141, true},
      {Packet(184, 0), 145, true},
      {Hex("0D 56 B4 00 00 00 00 00 00 00 00 00 00 00"), 0, false},
  };
  for (bool busy : {false, true}) {
    // The idle round comes first; in state 6 the cases marked busyChecked must answer 152,
    // whatever they answer when idle.
    App()->SetAppState(busy ? static_cast<ApplicationState>(6) : APP_STATE_IDLE);
    for (const Case& c : cases)
      EXPECT_EQ(ToHex(engine.Transact(c.challenge)), ErrorReply(busy && c.busyChecked ? 152 : c.free))
          << ToHex(c.challenge) << " busy " << busy;
  }
  App()->SetAppState(APP_STATE_IDLE);

  // Names above 64 bytes, and data that the descriptor promises but the packet lacks, are
  // unrecognised.
  Bytes_t longName = Name(std::string(65, 'n'));
  Le32(longName, 0);
  EXPECT_EQ(ToHex(engine.Transact(Packet(181, 0, longName))), ErrorReply(0));
  EXPECT_EQ(ToHex(engine.Transact(Packet(178, 0, Name(std::string(64, 'n'))))), ErrorReply(140));
  Bytes_t shortWrite = write;
  // The low byte of the little-endian size: the descriptor now promises 11 bytes while ten follow.
  shortWrite[0] = 11;
  EXPECT_EQ(ToHex(engine.Transact(Packet(177, 0, shortWrite))), ErrorReply(0));

  // The older transfer pair.
  Bytes_t header;
  Le32(header, 0x00C0FFEE);
  Le32(header, 1);
  Le32(header, 5);
  Le32(header, 2);
  Append(header, Bytes_t(5, 9));
  EXPECT_EQ(ToHex(engine.Transact(Packet(148, 0, header))), ErrorReply(135));
  Bytes_t request;
  Le32(request, 1);
  EXPECT_EQ(ToHex(engine.Transact(Packet(149, 0, request))), ErrorReply(135));
}

// The write answers success, with nothing stored behind it: a read of the name still fails.
TEST_F(Families, FileWriteAnswersSuccessAndStoresNothing) {
  // A host's frame: descriptor (File_Size 10), name "t.bin", "hello file"; 43 payload bytes.
  std::string zeros;
  for (int i = 0; i < 20; ++i) zeros += "00 ";
  // The payload is 24 descriptor bytes, 4 + 5 for the name and 10 of data, which makes 43, or 2B;
  // with 12 bytes in front and 2 behind, the frame is 57 bytes.
  const Bytes_t write = Hex("0D 56 B1 00 00 00 00 00 2B 00 00 00 0A 00 00 00 " + zeros +
                            "05 00 00 00 74 2E 62 69 6E 68 65 6C 6C 6F 20 66 69 6C 65 00 00");
  ASSERT_EQ(write.size(), 57u);
  const std::string done = "0D 56 B1 00 00 00 00 00 00 00 00 00 00 00";
  EXPECT_EQ(ToHex(engine.Transact(write)), done);
  EXPECT_EQ(ToHex(engine.Transact(Packet(176, 0, Name("t.bin")))), ErrorReply(144));
  App()->SetAppState(static_cast<ApplicationState>(6));
  EXPECT_EQ(ToHex(engine.Transact(write)), ErrorReply(152));
  App()->SetAppState(APP_STATE_IDLE);
  EXPECT_EQ(ToHex(engine.Transact(write)), done);
}

TEST_F(Families, DatabaseMetricsCarryTheLastSpoofScore) {
  // The score is the last of four words in the 16-byte payload: 420 is 0x1A4, sent as A4 01 00 00.
  // The other three words are expected to be zero.
  SensorInstance::GetInstance()->GetDataMgr()->LastSpoofScore() = 420;
  EXPECT_EQ(ToHex(engine.Transact(Packet(133, 0))),
            "0D 56 85 00 00 00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 A4 01 00 00 00 00");
}

// The stated length is separate from the bytes, so a test can claim more than it sends, as Tag(3,
// {'a'}) does.
Bytes_t Tag(uint16_t length, const Bytes_t& bytes) {
  Bytes_t b;
  Le16(b, length);
  Append(b, bytes);
  return Packet(135, 0, b);
}

TEST_F(Families, UserTagOnTheBoard) {
  // The downcast is unchecked and holds only while the engine runs on the simulated board. It
  // gives the test the stored tag and the switch that makes reads fail.
  auto* board = static_cast<simboard::SimBSP*>(SensorInstance::GetInstance()->GetBSP());
  EXPECT_EQ(ToHex(engine.Transact(Packet(140, 0))), "0D 56 8C 00 00 00 00 00 02 00 00 00 00 00 00 00");
  EXPECT_EQ(ToHex(engine.Transact(Tag(0, {}))), ErrorReply(150));
  // Lengths 0 and 257 are out of range and answer 150; 256 gets past that check and ends with 143.
  EXPECT_EQ(ToHex(engine.Transact(Tag(257, Bytes_t(257, 'x')))), ErrorReply(150));
  EXPECT_EQ(ToHex(engine.Transact(Tag(256, Bytes_t(256, 'x')))), ErrorReply(143));
  EXPECT_EQ(ToHex(engine.Transact(Tag(3, {'a'}))), ErrorReply(0));  // L past the packet
  EXPECT_EQ(ToHex(engine.Transact(Tag(1, {'A'}))), "0D 56 87 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(board->dsm.DSM_Tag_Length, 1);
  EXPECT_EQ(ToHex(engine.Transact(Packet(140, 0))), "0D 56 8C 00 00 00 00 00 03 00 00 00 01 00 41 00 00");

  board->tagReadFails = true;
  EXPECT_EQ(ToHex(engine.Transact(Packet(140, 0))), ErrorReply(151));
  board->tagReadFails = false;

  App()->SetAppState(static_cast<ApplicationState>(6));
  EXPECT_EQ(ToHex(engine.Transact(Tag(1, {'B'}))), ErrorReply(152));
  EXPECT_EQ(ToHex(engine.Transact(Packet(140, 0))), ErrorReply(152));
  App()->SetAppState(APP_STATE_IDLE);
  // The refused write of 'B' must not have reached the board.
  EXPECT_EQ(board->dsm.DSM_Tag_Data[0], 'A');
}

TEST_F(Families, OlderUserCommandsAreNotSupportedEvenWhenBusy) {
  // The word at offset 8 counts the data behind the 272-byte block, so a D of 4 matches the four
  // bytes appended.
  Bytes_t addUser(272, 0);
  addUser[8] = 4;  // D
  Append(addUser, {1, 2, 3, 4});
  const Bytes_t cases[] = {
      Packet(128, 0, Bytes_t(28, 0)), Packet(129, 0),          Packet(130, 0, Bytes_t(272, 0)),
      Packet(131, 0, Bytes_t(272, 0)), Packet(132, 0),         Packet(134, 0),
      Packet(136, 0, Bytes_t(272, 0)), Packet(136, 1, {1, 0, 0, 0}), Packet(137, 0, addUser),
  };
  // The answer must be 135 in both rounds, so a busy check placed ahead of it would fail here.
  for (bool busy : {false, true}) {
    App()->SetAppState(busy ? static_cast<ApplicationState>(6) : APP_STATE_IDLE);
    for (const Bytes_t& c : cases) EXPECT_EQ(ToHex(engine.Transact(c)), ErrorReply(135)) << ToHex(c);
  }
  App()->SetAppState(APP_STATE_IDLE);
  // D beyond the packet: unrecognised.
  addUser[8] = 5;
  EXPECT_EQ(ToHex(engine.Transact(Packet(137, 0, addUser))), ErrorReply(0));
}

TEST(UserCommandAccessors, HostSideLimits) {
  Atomic_Add_User add;
  unsigned char block[kUserBlockSize] = {};
  const unsigned char data[16] = {};
  add.SetUserBlock(block);
  EXPECT_FALSE(add.SetOpaqueData(data));  // D of 0
  QN::ByteWriter(block + 8, 4).Le32(10241);
  // The block is set again after each change, so the test holds whether or not the object keeps a
  // copy.
  add.SetUserBlock(block);
  EXPECT_FALSE(add.SetOpaqueData(data));
  QN::ByteWriter(block + 8, 4).Le32(16);
  add.SetUserBlock(block);
  EXPECT_TRUE(add.SetOpaqueData(data));

  Macro_Enroll_User enroll;
  // With 256 in the word at offset 12 packing fails, and with 255 it succeeds. The packed size is
  // then the block plus 14 bytes of framing: 12 in front and 2 behind.
  QN::ByteWriter(block + 12, 4).Le32(256);
  enroll.SetRecord(block);
  unsigned char* out = nullptr;
  uint32_t size = 0;
  EXPECT_FALSE(enroll.PackChallenge(&out, &size));
  QN::ByteWriter(block + 12, 4).Le32(255);
  enroll.SetRecord(block);
  EXPECT_TRUE(enroll.PackChallenge(&out, &size));
  EXPECT_EQ(size, 14u + kUserBlockSize);
}

}  // namespace

}  // namespace READER_UNITY_ID
