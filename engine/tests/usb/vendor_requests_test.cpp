// Vendor control requests of the K70/R70 boards against the controller firmware model.
#include <thread>

#include "engine/tests/usb/board_fixture.h"
#include "testsupport/engine/stepped_clock.h"

namespace READER_UNITY_ID {

namespace {

using boardtest::BoardTest;
using Packet = std::vector<uint8_t>;

// Runs the vendor requests of an opened board against the firmware model and checks the raw
// 64-byte packets that reach it. A test prepares the model's state, calls through vend(), then
// inspects the recorded writes, the returned data or the model's registers. Byte 1 of a packet
// carries the request code and payload starts at byte 10, which leaves 54 bytes per packet;
// chunked requests put a big-endian offset in bytes 4 and 5 and the chunk length in byte 6. SetUp
// clears the recorded writes after opening the board, so packet counts start at zero in each
// fixture test.
class VendorTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    Open();
    firmware->clearWrites();
  }
  std::vector<Packet> Writes() { return firmware->writes(); }
  std::vector<usbsim::Record> ReadSetups() {
    std::vector<usbsim::Record> reads;
    for (auto& r : usbsim::records(device)) {
      // The empty check must come before setup[1] is read, since a record may carry no setup
      // bytes.
      if (r.kind == usbsim::Record::Kind::Control && !r.setup.empty() && r.setup[1] == 0x71) reads.push_back(r);
    }
    return reads;
  }
};

TEST(BoardInterfaces, GettersBeforeInitializeAreNullAndTimersUseTheProvidersClock) {
  // The board's timers read the provider's clock: stepped here, so a loaded machine
  // cannot stretch what they measure.
  enginetest::SteppedClock clock;
  boardtest::FakeInstance instance;
  boardtest::TestBoard board(&instance, 400, 624, 1025);
  EXPECT_EQ(board.GetCamera(), nullptr);
  EXPECT_EQ(board.GetVEND(), nullptr);
  EXPECT_EQ(board.GetDeviceHandle(), nullptr);
  EXPECT_EQ(board.GetSensorInstance(), &instance);
  const uint32_t now = board.Timer_Start();
  // Exactly zero can be expected only because the clock stands still until Step is called.
  EXPECT_EQ(board.Timer_Stop(now), 0u);
  const uint32_t start = board.Timer_Start();
  clock.Step(100);
  EXPECT_EQ(board.Timer_Stop(start), 100u);
}

TEST_F(VendorTest, EEPROMReadIsChunkedIn54ByteBlocksAtBigEndianAddresses) {
  std::vector<uint8_t> image(1812);
  // The factor 13 is odd, so the pattern repeats only after 256 bytes and a chunk from a wrong
  // offset shows: byte 0 is 1, byte 54 is 703 mod 256 = 191.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 1);
  firmware->setEEPROM(0, image);
  std::vector<unsigned char> out(1812, 0);
  ASSERT_TRUE(vend().EEPROM_Read(0, 1812, out.data()));
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), image);
  const auto w = Writes();
  // 1812 = 33 * 54 + 30: 33 full chunks and a last one of 30 bytes.
  ASSERT_EQ(w.size(), 34u);
  for (size_t i = 0; i < w.size(); ++i) {
    EXPECT_EQ(w[i][1], 0x2E);
    EXPECT_EQ(w[i][2], 0x51);
    EXPECT_EQ(w[i][3], 0);
    EXPECT_EQ(w[i][4] * 256 + w[i][5], static_cast<int>(54 * i));
    EXPECT_EQ(w[i][6], i < 33 ? 54 : 30);
  }
  // The last chunk starts at 33 * 54 = 1782 = 0x06F6, the first check here with a clearly nonzero
  // high and low address byte.
  EXPECT_EQ(w[33][4], 0x06);
  EXPECT_EQ(w[33][5], 0xF6);
  // Every read went out with the 0x80 setup byte.
  const auto reads = ReadSetups();
  ASSERT_EQ(reads.size(), 34u);
  // Bytes 6 and 7 are the transfer length, low byte first: each reply is asked for as a full 64
  // bytes, even for the 30-byte chunk.
  for (auto& r : reads) EXPECT_EQ(r.setup, Packet({0x80, 0x71, 0, 0, 0, 0, 0x40, 0}));
}

TEST_F(VendorTest, EEPROMAndJtagLengthsAtTheLimits) {
  std::vector<unsigned char> data(8193, 0x5A);
  // 108 is exactly two chunks, so no empty third packet may follow.
  EXPECT_TRUE(vend().EEPROM_Write(0x100, 108, data.data()));
  ASSERT_EQ(Writes().size(), 2u);
  EXPECT_EQ(firmware->eeprom()[0x100 + 107], 0x5A);
  firmware->clearWrites();
  // Zero length succeeds and 8193 fails, both without any packet going out. The buffer really
  // holds 8193 bytes, so a length check that stopped working would fail the test without
  // overrunning it.
  EXPECT_TRUE(vend().EEPROM_Write(0, 0, data.data()));
  EXPECT_TRUE(vend().EEPROM_Read(0, 0, data.data()));
  EXPECT_TRUE(vend().JTAG_Write(data.data(), 0));
  EXPECT_TRUE(vend().JTAG_Read(data.data(), 0));
  EXPECT_FALSE(vend().EEPROM_Write(0, 8193, data.data()));
  EXPECT_FALSE(vend().EEPROM_Read(0, 8193, data.data()));
  EXPECT_TRUE(Writes().empty());

  std::vector<unsigned char> jtag(120);
  // Values fall from 200 to 81 without repeating, so swapped or shifted chunks cannot compare
  // equal.
  for (size_t i = 0; i < jtag.size(); ++i) jtag[i] = static_cast<unsigned char>(200 - i);
  ASSERT_TRUE(vend().JTAG_Write(jtag.data(), 120));
  const auto w = Writes();
  ASSERT_EQ(w.size(), 3u);
  const int offsets[] = {0, 54, 108}, lengths[] = {54, 54, 12};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(w[i][1], 0x24);
    EXPECT_EQ(w[i][2], 0);
    EXPECT_EQ(w[i][4] * 256 + w[i][5], offsets[i]);
    EXPECT_EQ(w[i][6], lengths[i]);
  }
  std::vector<unsigned char> back(120, 0);
  ASSERT_TRUE(vend().JTAG_Read(back.data(), 120));
  EXPECT_EQ(back, jtag);
}

TEST_F(VendorTest, RegisterWritesAndReads) {
  auto dev = std::make_shared<usbsim::RegisterDevice>();
  firmware->attachI2C(0x48, dev);
  // The register is passed as 0x0102 but only its low byte travels, in byte 3, so the write lands
  // in register 0x02. The value goes high byte first and the width, 2, goes in byte 9.
  ASSERT_TRUE(vend().I2C_Write(0x48, 0x0102, 0xABCD, 2));
  Packet expect(64, 0);
  expect[1] = 0x2B;
  expect[2] = 0x48;
  expect[3] = 0x02;
  expect[6] = 0x40;
  expect[7] = 0xAB;
  expect[8] = 0xCD;
  expect[9] = 2;
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Writes()[0], expect);
  EXPECT_EQ(dev->get(0x02), 0xABCD);
  firmware->clearWrites();
  // A width of 3 is refused before anything is sent.
  EXPECT_FALSE(vend().I2C_Write(0x48, 1, 1, 3));
  EXPECT_TRUE(Writes().empty());

  dev->set(0x07, 0x1234);
  unsigned short v = 0;
  ASSERT_TRUE(vend().I2C_Read(0x48, 0x07, v, 2));
  EXPECT_EQ(v, 0x1234);
  ASSERT_TRUE(vend().I2C_Read(0x48, 0x07, v, 1));
  EXPECT_EQ(v, 0x34);  // an 8-bit read of the register gives its low byte
  // A device that is not there never answers: the value stays.
  v = 0x7777;
  EXPECT_FALSE(vend().I2C_Read(0x49, 0x07, v, 2));
  EXPECT_EQ(v, 0x7777);

  auto head = std::make_shared<usbsim::RegisterDevice>();
  firmware->attachTWI(0x20, head);
  ASSERT_TRUE(vend().TWI_Write(0x20, 5, 0x99));
  unsigned char b = 0;
  ASSERT_TRUE(vend().TWI_Read(0x20, 5, b));
  EXPECT_EQ(b, 0x99);

  firmware->setPorts(0x11, 0x22);
  firmware->clearWrites();
  unsigned char port = 0x5A;
  ASSERT_TRUE(vend().PORTD_Read(port));
  EXPECT_EQ(Writes()[0][1], 0x2A);
  // The request carries the caller's old value of the variable, 0x5A, so the argument must be
  // initialized before the call although it is an output.
  EXPECT_EQ(Writes()[0][7], 0x5A);
  EXPECT_EQ(port, 0x22);
  ASSERT_TRUE(vend().PORTA_Write(0x33));
  ASSERT_TRUE(vend().PORTA_Read(port));
  EXPECT_EQ(port, 0x33);
  unsigned char unused[4] = {};
  EXPECT_FALSE(vend().I2C_Block_Write(0x48, 0, 4, unused));
  EXPECT_FALSE(vend().I2C_Block_Read(0x48, 0, 4, unused));
}

// Each request holds the lock of the board that the board's own instance hands out; no
// process-wide instance stands in for it.
TEST_F(VendorTest, EveryRequestHoldsTheBoardLockOfItsInstance) {
  const int before = board->LockHolds();
  ASSERT_TRUE(vend().PORTA_Write(0x33));
  unsigned char port = 0;
  ASSERT_TRUE(vend().PORTA_Read(port));
  unsigned char eeprom[60] = {};
  ASSERT_TRUE(vend().EEPROM_Read(0, sizeof eeprom, eeprom));  // two packets, one hold
  // Three requests give three holds although four packets of requests went out: the 60-byte read
  // needs 54 + 6. Taking the lock per packet would let another thread's request in between.
  EXPECT_EQ(board->LockHolds(), before + 3);
}

TEST_F(VendorTest, LoopBackFillsWrapAfter254AndAMismatchEndsIt) {
  ASSERT_TRUE(vend().LoopBack(300));
  auto w = Writes();
  ASSERT_EQ(w.size(), 300u);
  // Packet i is filled with i % 255: packet 254 carries 254, packet 255 starts again at 0 and
  // packet 256 carries 1. The fill value 255 does not occur.
  EXPECT_EQ(w[254][10], 254);
  EXPECT_EQ(w[255][10], 0);
  EXPECT_EQ(w[256][63], 1);
  EXPECT_EQ(w[0][6], 54);
  firmware->clearWrites();
  EXPECT_TRUE(vend().LoopBack(0));
  EXPECT_TRUE(vend().LoopBack(-3));
  EXPECT_TRUE(Writes().empty());
  Packet bad(64, 0);
  // The first packet's fill is 0, so this reply differs in its very last byte only; the comparison
  // has to reach the end of the payload to notice.
  bad[63] = 1;
  firmware->setNextReply(bad);
  EXPECT_FALSE(vend().LoopBack(5));
  EXPECT_EQ(Writes().size(), 1u);
}

TEST_F(VendorTest, JtagStatusRevisionAndXIBlocks) {
  struct Case {
    Packet reply;
    unsigned char status;
  };
  // The status counts only between the markers 0xAA and 0xBB. With either one wrong the call still
  // returns true and reports 0xFF, so callers must look at the value as well as the result.
  const Case cases[] = {{{0xAA, 0x05, 0xBB}, 5}, {{0xAA, 0x05, 0xBC}, 0xFF}, {{0xAB, 0x05, 0xBB}, 0xFF}};
  for (const Case& c : cases) {
    Packet reply(64, 0);
    std::copy(c.reply.begin(), c.reply.end(), reply.begin());
    firmware->setNextReply(reply);
    unsigned char status = 0;
    ASSERT_TRUE(vend().JTAG_Status(status));
    EXPECT_EQ(status, c.status);
  }
  EXPECT_TRUE(Writes().empty());  // the status is read only

  firmware->setRevision(0x01020304);
  unsigned int rev = 0;
  ASSERT_TRUE(vend().Get_SPT_Revision(&rev));
  EXPECT_EQ(rev, 0x01020304u);

  // One byte more than a packet's payload holds; such a block is refused, not split.
  std::vector<unsigned char> block(55, 7);
  firmware->clearWrites();
  EXPECT_FALSE(vend().XI_Write(55, block.data()));
  EXPECT_FALSE(vend().XI_LED_Write(55, block.data()));
  EXPECT_TRUE(Writes().empty());
  ASSERT_TRUE(vend().XI_Write(54, block.data()));
  EXPECT_EQ(Writes()[0][1], 0x34);
  EXPECT_EQ(Writes()[0][6], 0);  // no length on XI writes
  // The last of the 54 bytes lands at 10 + 53 = 63, the end of the packet.
  EXPECT_EQ(Writes()[0][63], 7);
  unsigned char key[3] = {0, 0xBE, 0xEF};
  ASSERT_TRUE(board->SendKey(0xBEEF));
  EXPECT_EQ(firmware->streamKey(), 0xBEEF);
  // SendKey travels as a three-byte XI block: a zero, then the key high byte first, so 0xBEEF
  // becomes 0, 0xBE, 0xEF from byte 10 on.
  EXPECT_EQ(Writes().back(), [&] {
    Packet p(64, 0);
    p[1] = 0x34;
    std::copy(key, key + 3, p.begin() + 10);
    return p;
  }());
}

TEST_F(VendorTest, HeadEEPROMReadStopsAtTheFirstSilentByte) {
  auto head = std::make_shared<usbsim::RegisterDevice>();
  for (int r = 0; r < 72; ++r) head->set(static_cast<uint8_t>(r), static_cast<uint16_t>(r + 100));
  firmware->attachTWI(0xA0, head);
  std::vector<unsigned char> out(80, 0);
  ASSERT_TRUE(vend().EEPROM_CH_Read(out.data()));
  for (int r = 0; r < 72; ++r) EXPECT_EQ(out[r], r + 100);
  // The read covers 72 bytes, one packet each with the register number in byte 3; the byte after
  // them stays untouched.
  EXPECT_EQ(out[72], 0);
  auto w = Writes();
  ASSERT_EQ(w.size(), 72u);
  EXPECT_EQ(w[71][1], 0x30);
  EXPECT_EQ(w[71][2], 0xA0);
  EXPECT_EQ(w[71][3], 71);

  // With no device attached the first byte gets no answer: one packet goes out and the caller's
  // buffer keeps its content.
  firmware->attachTWI(0xA0, nullptr);
  firmware->clearWrites();
  std::fill(out.begin(), out.end(), 0xEE);
  EXPECT_FALSE(vend().EEPROM_CH_Read(out.data()));
  EXPECT_EQ(Writes().size(), 1u);
  EXPECT_EQ(out[0], 0xEE);
}

TEST_F(VendorTest, TransportFaultsFailTheRequestAtOnce) {
  struct Case {
    usbsim::SensorFirmwareModel::Fault fault;
    int at;
  };
  const Case cases[] = {{usbsim::SensorFirmwareModel::Fault::Stall, 0},
                        {usbsim::SensorFirmwareModel::Fault::ShortReply, 1},
                        {usbsim::SensorFirmwareModel::Fault::Stall, 5},
                        {usbsim::SensorFirmwareModel::Fault::NoAnswer, 3}};
  for (const Case& c : cases) {
    firmware->clearWrites();
    firmware->setFault(c.fault, c.at, 1);
    // 200 bytes need four chunks, so each fault strikes before the read could have finished.
    std::vector<unsigned char> out(200, 0);
    EXPECT_FALSE(vend().EEPROM_Read(0, 200, out.data())) << c.at;
    // Nothing after the failed transfer: at most the packets before it went out.
    EXPECT_LE(Writes().size(), static_cast<size_t>(c.at / 2 + 1));
    usbconsole::TakeErrForTest();
  }
  firmware->setFault(usbsim::SensorFirmwareModel::Fault::None);
  unsigned int rev = 0xDEAD;
  // Transfer 1 is the reply; when it fails, the caller's value must stay as it was.
  firmware->setFault(usbsim::SensorFirmwareModel::Fault::Stall, 1, 1);
  EXPECT_FALSE(vend().Get_SPT_Revision(&rev));
  EXPECT_EQ(rev, 0xDEADu);
  usbconsole::TakeErrForTest();
}

TEST_F(VendorTest, ConcurrentRequestsKeepTheirPacketsTogether) {
  auto dev = std::make_shared<usbsim::RegisterDevice>();
  dev->set(1, 0x4242);
  firmware->attachI2C(0x48, dev);
  std::vector<uint8_t> image(540, 0x3C);
  firmware->setEEPROM(0, image);
  bool eepromOk = true, i2cOk = true;
  std::thread a([&] {
    std::vector<unsigned char> out(540);
    // The old flag is tested last, so each round still performs its read and an earlier failure is
    // not overwritten. Each flag belongs to one thread and is read only after the joins.
    for (int i = 0; i < 10; ++i) eepromOk = vend().EEPROM_Read(0, 540, out.data()) && out == std::vector<unsigned char>(540, 0x3C) && eepromOk;
  });
  std::thread b([&] {
    for (int i = 0; i < 50; ++i) {
      unsigned short v = 0;
      i2cOk = vend().I2C_Read(0x48, 1, v, 2) && v == 0x4242 && i2cOk;
    }
  });
  a.join();
  b.join();
  EXPECT_TRUE(eepromOk);
  EXPECT_TRUE(i2cOk);
  // The ten chunks of each EEPROM read arrive one after the other.
  const auto w = Writes();
  for (size_t i = 0; i < w.size(); ++i) {
    // Offset 0 marks the start of a 540-byte read, since only one thread reads the EEPROM. The
    // nine packets after it must be chunks too; an I2C packet among them would mean the lock was
    // released midway.
    if (w[i][1] != 0x2E || w[i][4] * 256 + w[i][5] != 0) continue;
    ASSERT_LE(i + 10, w.size());
    for (size_t k = 0; k < 10; ++k) EXPECT_EQ(w[i + k][1], 0x2E);
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
