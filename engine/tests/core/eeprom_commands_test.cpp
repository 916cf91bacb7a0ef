// Calibration, EEPROM, record and serial-number commands on the simulated boards.
#include <gtest/gtest.h>

#include <string>

#include "engine/core/SensorInstance.h"
#include "engine/runtime/AppStateObserver.h"
#include "engine/runtime/DataMgr.h"
#include "engine/tests/core/command_bytes.h"
#include "sim/quintor-sim/SimBoard.h"

namespace READER_UNITY_ID {

using namespace enginetest;

namespace {

// Starts an engine on a named simulated device for each test and checks how record commands reach
// the board and the data manager. Reads and writes go in pairs: a write is judged by its reply, by
// the next read and, on the SA lines, by the image the simulated board received. App and
// StreamBoard go through the SensorInstance singleton, so they are used only after the engine has
// started. Which commands a board supports, and whether the application is busy, decides between
// data, 135 and 152.
AppStateObserver* App() { return SensorInstance::GetInstance()->GetAppStateObserver(); }
simboard::SimStreamBSP* StreamBoard() {
  // The cast is unchecked and relies on the engine running on a simulated stream board. A null
  // pointer stays null through it, which the caller tests for.
  return static_cast<simboard::SimStreamBSP*>(SensorInstance::GetInstance()->GetStreamBSP());
}

// Each head is the 12-byte header and the record's size word; the payload length is that size plus
// 4. Here 0x4C = 76 = 4 + 72, in the next 0x718 = 4 + 1812, in the last 0x74 = 4 + 112.
const std::string kGetEEPROMHead = "0D 56 98 00 00 00 00 00 4C 00 00 00 48 00 00 00";
const std::string kGetDSMHead = "0D 56 8D 00 00 00 00 00 18 07 00 00 14 07 00 00";
const std::string kGetR66Head = "0D 56 9B 00 00 00 00 00 74 00 00 00 70 00 00 00";

TEST(EEPROMCommands, CalibrationRecordOnTellisAndQuenby) {
  for (const char* device : {"Tellis", "Quenby"}) {
    EngineFixture engine;
    ASSERT_EQ(engine.Start(device), 0) << device;
    DataMgr* store = SensorInstance::GetInstance()->GetDataMgr();
    const Bytes_t reply = engine.Transact(Packet(75, 0));
    // 12 header bytes, 4 for the size, a record of 4176 (0x1050) and 2 trailing bytes.
    ASSERT_EQ(reply.size(), 4194u) << device;
    EXPECT_EQ(Head(reply, 16), "0D 56 4B 00 00 00 00 00 54 10 00 00 50 10 00 00");
    if (std::string(device) == "Quenby") {
      EXPECT_EQ(std::count(reply.begin() + 16, reply.begin() + 16 + 4176, 0), 4176);
    } else {
      // The record as the data manager holds it, header words first.
      const _K600_INTERFACE_CALIBRATION_TYPE* cal = store->GetCalibration();
      // Header words are two bytes each, so word 5 lies at record offset 10; the data bytes begin
      // at offset 80.
      EXPECT_EQ(U16(reply, 16 + 2 * 5), cal->Header[5]);
      EXPECT_EQ(reply[16 + 80 + 1000], cal->Data[1000]);
    }
  }
}

TEST(EEPROMCommands, NotSupportedRecordAndFlashCommands) {
  EngineFixture engine;
  ASSERT_EQ(engine.Start("Quenby"), 0);
  Bytes_t flash;
  Le32(flash, 4);
  Le32(flash, 9);
  Bytes_t record;
  Le32(record, 5);
  Append(record, Sized({1, 2, 3}));
  struct Case {
    Bytes_t challenge;
    std::string free, busy;
  };
  // Equal columns mean that the refusal does not depend on the application state. Commands 83 and
  // 79 differ: busy gives 152 before their usual answer is reached.
  const Case cases[] = {
      {Packet(78, 0, Sized({})), ErrorReply(135), ErrorReply(135)},
      {Packet(78, 0, Sized(Bytes_t(4176, 9))), ErrorReply(135), ErrorReply(135)},
      {Packet(82, 0, flash), ErrorReply(135), ErrorReply(135)},
      {Packet(83, 0), ErrorReply(135), ErrorReply(152)},
      {Packet(79, 0, record), "0D 56 4F 00 00 00 00 00 00 00 00 00 00 00", ErrorReply(152)},
  };
  for (bool busy : {false, true}) {
    App()->SetAppState(busy ? static_cast<ApplicationState>(6) : APP_STATE_IDLE);
    for (const Case& c : cases)
      EXPECT_EQ(ToHex(engine.Transact(c.challenge)), busy ? c.busy : c.free) << ToHex(c.challenge);
  }
  App()->SetAppState(APP_STATE_IDLE);
  // Manufacturing state: classes only, never built.
  EXPECT_EQ(ToHex(engine.Transact(Packet(16, 0))), ErrorReply(0));
  EXPECT_EQ(ToHex(engine.Transact(Packet(17, 0, Bytes_t(128, 1)))), ErrorReply(0));
}

TEST(EEPROMCommands, SerialAndPresenceDetectionBlockOnQuenby) {
  // The board's contents are set before Start, so the engine finds them when it comes up.
  simboard::NextBoard().dsm.DSM_Serial_Number = 0x12345678;
  // Byte i holds i + 1, so the first reads 1 and the seventieth reads 70, and a block shifted by
  // one would fail.
  for (int i = 0; i < 70; ++i) simboard::NextBoard().pd.Data[i] = static_cast<uint8_t>(i + 1);
  EngineFixture engine;
  ASSERT_EQ(engine.Start("Quenby"), 0);
  EXPECT_EQ(ToHex(engine.Transact(Packet(85, 0))),
            "0D 56 55 00 00 00 00 00 08 00 00 00 04 00 00 00 78 56 34 12 00 00");

  Bytes_t reply = engine.Transact(Packet(152, 0));
  // 12 + 4 + 72 + 2 = 90. The board's 70 data bytes travel in a 72-byte record whose last two
  // bytes are zero.
  ASSERT_EQ(reply.size(), 90u);
  EXPECT_EQ(Head(reply, 16), kGetEEPROMHead);
  EXPECT_EQ(reply[16], 1);
  EXPECT_EQ(reply[16 + 69], 70);
  EXPECT_EQ(reply[16 + 70], 0);
  EXPECT_EQ(reply[16 + 71], 0);

  // A size field of 70 is unrecognised and changes nothing; 72 is handed to the board.
  EXPECT_EQ(ToHex(engine.Transact(Packet(153, 0, Sized(Bytes_t(70, 0xEE))))), ErrorReply(0));
  EXPECT_EQ(engine.Transact(Packet(152, 0))[16], 1);
  EXPECT_EQ(ToHex(engine.Transact(Packet(153, 0, Sized(Bytes_t(72, 0x44))))),
            "0D 56 99 00 00 00 00 00 00 00 00 00 00 00");
  reply = engine.Transact(Packet(152, 0));
  EXPECT_EQ(reply[16], 0x44);
  // All 72 bytes sent were 0x44, yet byte 70 reads back as zero: the two bytes past the data are
  // not kept.
  EXPECT_EQ(reply[16 + 70], 0);

  reply = engine.Transact(Packet(141, 0));
  ASSERT_EQ(reply.size(), 1830u);
  EXPECT_EQ(Head(reply, 16), kGetDSMHead);
  EXPECT_EQ(U32(reply, 16 + 8), 0x12345678u);

  // R66 exists only on the SA lines; its write is accepted and ignored here.
  EXPECT_EQ(ToHex(engine.Transact(Packet(155, 0))), ErrorReply(135));
  EXPECT_EQ(ToHex(engine.Transact(Packet(156, 0, Sized(Bytes_t(112, 7))))),
            "0D 56 9C 00 00 00 00 00 00 00 00 00 00 00");
  // The write before this was answered as done, but the read is still refused, so an accepted
  // write says nothing about R66 being present.
  EXPECT_EQ(ToHex(engine.Transact(Packet(155, 0))), ErrorReply(135));

  App()->SetAppState(static_cast<ApplicationState>(1));
  // Code 155 answers 135 when idle and 152 here, so the busy check comes before the question of
  // board support.
  for (uint32_t code : {85u, 152u, 141u, 155u})
    EXPECT_EQ(ToHex(engine.Transact(Packet(code, 0))), ErrorReply(152)) << code;
  App()->SetAppState(APP_STATE_IDLE);
}

// A DSM record with tag "abc" and marked calibration fields.
Bytes_t TagRecord() {
  Bytes_t r(1812, 0);
  r[8] = 0x21;  // serial 0x4321
  r[9] = 0x43;
  r[24] = 0x5A;    // calibration words: not stored on the SA image
  r[100] = 0x5B;   // calibration data: likewise
  // The tag is a length byte at 1556 followed by its characters from 1557.
  r[1556] = 3;
  r[1557] = 'a';
  r[1558] = 'b';
  r[1559] = 'c';
  return r;
}

TEST(EEPROMCommands, DSMTagOnBothSALines) {
  for (const char* device : {"R50", "Tellis-10"}) {
    EngineFixture engine;
    ASSERT_EQ(engine.Start(device), 0) << device;
    simboard::SimStreamBSP* board = StreamBoard();
    // Stops here if there is no stream board, since the pointer is used below.
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(ToHex(engine.Transact(Packet(153, 0, Sized(Bytes_t(72, 1))))), ErrorReply(134));
    EXPECT_EQ(ToHex(engine.Transact(Packet(152, 0))), ErrorReply(132));

    EXPECT_EQ(ToHex(engine.Transact(Packet(142, 0, Sized(TagRecord())))),
              "0D 56 8E 00 00 00 00 00 00 00 00 00 00 00")
        << device;
    // One image only: the DSM write produced it, and the refused command 153 before it wrote
    // nothing.
    ASSERT_EQ(board->writtenImages.size(), 1u);
    const unsigned char* image = reinterpret_cast<const unsigned char*>(&board->writtenImages[0]);
    // The image has its own layout: the tag length is at 22 and the text starts at 23, against
    // 1556 and 1557 in the record.
    EXPECT_EQ(image[22], 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image + 23), 3), "abc");
    EXPECT_EQ(U32(Bytes_t(image + 8, image + 12), 0), 0x4321u);  // the serial at image 8-11

    const Bytes_t reply = engine.Transact(Packet(141, 0));
    ASSERT_EQ(reply.size(), 1830u);
    EXPECT_EQ(Head(reply, 16), kGetDSMHead);
    const size_t r = 16;
    EXPECT_EQ(reply[r + 1556], 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply[r + 1557]), 3), "abc");
    // Offsets 24 to 33 and 36 to 1555 come back zero although the record sent had 5A at 24 and 5B
    // at 100, so the calibration fields do not survive the trip through the image.
    EXPECT_EQ(std::count(reply.begin() + r + 24, reply.begin() + r + 34, 0), 10);
    EXPECT_EQ(std::count(reply.begin() + r + 36, reply.begin() + r + 1556, 0), 1520);
    EXPECT_EQ(ToHex(engine.Transact(Packet(85, 0))),
              "0D 56 55 00 00 00 00 00 08 00 00 00 04 00 00 00 21 43 00 00 00 00");

    // R66 is served from the same image.
    const Bytes_t r66 = engine.Transact(Packet(155, 0));
    ASSERT_EQ(r66.size(), 130u) << device;
    EXPECT_EQ(Head(r66, 16), kGetR66Head);

    // Failing image writes: DSM answers 134, R66 the error reply with status 0; the
    // received records stay in the data manager (nothing is rolled back).
    board->setEEPROMResult = simboard::SimStreamBSP::kFailed;
    Bytes_t changed = TagRecord();
    changed[1557] = 'z';
    EXPECT_EQ(ToHex(engine.Transact(Packet(142, 0, Sized(changed)))), ErrorReply(134));
    DataMgr* store = SensorInstance::GetInstance()->GetDataMgr();
    // The new tag is in the store although the board refused the image, so the store and the board
    // now differ.
    EXPECT_EQ(store->GetDSM_EEPROM()->DSM_Tag_Data[0], 'z');
    Bytes_t r66Record(112, 0);
    r66Record[0] = 0x77;
    EXPECT_EQ(ToHex(engine.Transact(Packet(156, 0, Sized(r66Record)))), ErrorReply(0));
    EXPECT_EQ(store->GetEEPROM_R66()->Product_Id, 0x77u);
    // Still the one image from before: neither failed write added another.
    EXPECT_EQ(board->writtenImages.size(), 1u);
    board->setEEPROMResult = 0;
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
