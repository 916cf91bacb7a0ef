// The control panel's frame codec against frames written from the OSDP standard.
#include "osdp_packet.h"

#include <gtest/gtest.h>

#include "config.h"
#include "osdp_test_cp.h"
#include "osdp_uart.h"

namespace READER_UNITY_ID {

using osdptest::Bytes;
using osdptest::hex;
using osdptest::toHex;

namespace {

OSDP_PACKET_STATUS feed(OsdpPacket& p, const Bytes& bytes) {
  OSDP_PACKET_STATUS s = PACKET_INCOMPLETE;
  for (uint8_t b : bytes) s = p.rxByte(b);
  return s;
}

TEST(OsdpPacketPack, PollWithCrcAndWithChecksum) {
  OsdpPacket p;
  p.address = 1;
  p.control.set_sequence_number(1);
  p.control.set_crc(true);
  p.code = osdp_POLL;
  Bytes out;
  EXPECT_EQ(p.pack(out), 10);
  EXPECT_EQ(toHex(out), "FF FF 53 01 08 00 05 60 8B 33");
  p.control.set_crc(false);
  EXPECT_EQ(p.pack(out), 9);
  EXPECT_EQ(toHex(out), "FF FF 53 01 07 00 01 60 44");
  EXPECT_EQ(p.size(), 7);
}

TEST(OsdpPacketPack, AnnexFrames) {
  // OSDP standard annex: COMSET to the configuration address and ID, CRC and checksum.
  struct Case {
    uint8_t address, control, code;
    Bytes data;
    const char* packed;
  } cases[] = {
      {0x7F, 0x04, osdp_COMSET, hex("00 80 25 00 00"), "FF FF 53 7F 0D 00 04 6E 00 80 25 00 00 6E 38"},
      {0x00, 0x04, osdp_ID, hex("00"), "FF FF 53 00 09 00 04 61 00 C0 66"},
      {0x7F, 0x00, osdp_COMSET, hex("00 80 25 00 00"), "FF FF 53 7F 0C 00 00 6E 00 80 25 00 00 0F"},
      {0x00, 0x00, osdp_ID, hex("00"), "FF FF 53 00 08 00 00 61 00 44"},
  };
  for (const Case& c : cases) {
    OsdpPacket p;
    p.address = c.address;
    p.control.value = c.control;
    p.code = c.code;
    p.data = c.data;
    Bytes out;
    p.pack(out);
    EXPECT_EQ(toHex(out), c.packed);
  }
}

TEST(OsdpPacketPack, SecurityBlocks) {
  OsdpPacket p;
  p.address = 1;
  p.control.set_security_control_block(true);
  p.code = osdp_CHLNG;
  Bytes out = {0x01};
  p.security_block.len = 1;
  EXPECT_EQ(p.pack(out), 0);
  EXPECT_EQ(out, Bytes{0x01});
  p.security_block.len = 3;  // no block data
  EXPECT_EQ(p.pack(out), 0);
  p.security_block.scsType = SCS_11;
  p.security_block.data = {0x00};
  p.data = hex("B0 B1 B2 B3 B4 B5 B6 B7");
  p.control.set_crc(true);
  p.control.set_sequence_number(3);
  EXPECT_EQ(p.pack(out), 21);
  EXPECT_EQ(toHex(out), "FF FF 53 01 13 00 0F 03 11 00 76 B0 B1 B2 B3 B4 B5 B6 B7 D3 55");
  // The MAC source is the process's: later tests' sessions need the device's own back.
  struct Restore {
    OsdpPacket::MacFunction saved = OsdpPacket::computeMac;
    ~Restore() { OsdpPacket::computeMac = saved; }
  } restore;
  // A MAC needs the device's secure channel; without it the device cannot be had. (Whether
  // device 1 has one depends on the tests run before in the process, so the source says no.)
  p.security_block = secBlkType{2, SCS_15, {}};
  OsdpPacket::computeMac = [](uint8_t, const Bytes&, std::array<uint8_t, 16>&) { return false; };
  EXPECT_THROW(p.pack(out), std::runtime_error);
  OsdpPacket::computeMac = [](uint8_t, const Bytes&, std::array<uint8_t, 16>& mac) {
    mac.fill(0xAB);
    return true;
  };
  p.data.clear();
  p.code = osdp_POLL;
  EXPECT_EQ(p.size(), 14);
  EXPECT_EQ(p.pack(out), 16);
  EXPECT_EQ(toHex(Bytes(out.begin() + 10, out.begin() + 14)), "AB AB AB AB");
}

TEST(OsdpPacketRx, ReplyNeedsAMark) {
  const Bytes reply = hex("53 81 08 00 05 40 39 35");
  OsdpPacket p;
  EXPECT_EQ(feed(p, reply), PACKET_WAITING_FOR_SYNC);
  EXPECT_EQ(feed(p, Bytes{0xFF}), PACKET_INCOMPLETE);
  OsdpPacket q;
  Bytes framed = {0xFF};
  framed.insert(framed.end(), reply.begin(), reply.end());
  EXPECT_EQ(feed(q, framed), PACKET_SUCCESS);
  EXPECT_EQ(q.address, 1);
  EXPECT_EQ(q.code, osdp_ACK);
  EXPECT_EQ(q.StatusToResultCode(), OSDP_SUCCESS);
  framed.insert(framed.begin(), 0xFF);
  OsdpPacket r;
  EXPECT_EQ(feed(r, framed), PACKET_SUCCESS);
  EXPECT_EQ(toHex(r.rawRxData()), "53 81 08 00 05 40");
}

// A rescan takes the next start byte without a mark, however far behind; a start byte read ends
// the rescan, and a reset ends it too. The frame timer running out on the way does not.
Timer::Clock::time_point rescanNow = Timer::Clock::time_point{} + std::chrono::hours(1);

TEST(OsdpPacketRx, ARescanTakesAStartByteWithoutAMark) {
  const Bytes reply = hex("53 81 08 00 05 40 39 35");
  OsdpPacket p([] { return rescanNow; });
  p.RescanRx();
  EXPECT_EQ(feed(p, hex("00 11 40")), PACKET_WAITING_FOR_SYNC);
  rescanNow += std::chrono::milliseconds(OsdpPacket::PACKET_TIMEOUT + 1);
  EXPECT_EQ(feed(p, reply), PACKET_SUCCESS);
  EXPECT_EQ(toHex(p.rawRxData()), "53 81 08 00 05 40");
  EXPECT_EQ(feed(p, reply), PACKET_WAITING_FOR_SYNC) << "the rescan ended with the start byte";
  p.RescanRx();
  p.ResetRx();
  EXPECT_EQ(feed(p, reply), PACKET_WAITING_FOR_SYNC) << "a reset ends the rescan";
}

TEST(OsdpPacketRx, BadChecksAndSecurityTypes) {
  OsdpPacket p;
  EXPECT_EQ(feed(p, hex("FF 53 81 08 00 05 40 39 36")), PACKET_ERROR_CRC);
  EXPECT_EQ(p.StatusToResultCode(), OSDP_ERROR_CRC);
  EXPECT_EQ(feed(p, hex("FF 53 81 07 00 01 40 E4")), PACKET_SUCCESS);  // checksum sums to 0
  EXPECT_EQ(feed(p, hex("FF 53 81 07 00 01 40 E5")), PACKET_ERROR_CRC);
  for (uint8_t type : {0x10, 0x19}) {
    OsdpPacket q;
    EXPECT_EQ(feed(q, Bytes{0xFF, 0x53, 0x81, 0x0E, 0x00, 0x0C, 0x02, type}), PACKET_ERROR_SECURITY_TYPE);
    EXPECT_EQ(q.rx_state, RX_SYNC);
    EXPECT_EQ(q.StatusToResultCode(), OSDP_ERROR_SECURITY);
  }
}

TEST(OsdpPacketRx, MacReplyWithoutData) {
  OsdpPacket p;
  ASSERT_EQ(feed(p, hex("FF 53 81 0E 00 0E 02 16 40")), PACKET_INCOMPLETE);
  EXPECT_EQ(p.rx_state, RX_MAC);
  const Bytes f = osdptest::close(hex("53 81 00 00 0E 02 16 40 11 22 33 44"));
  OsdpPacket q;
  Bytes framed = {0xFF};
  framed.insert(framed.end(), f.begin(), f.end());
  ASSERT_EQ(feed(q, framed), PACKET_SUCCESS);
  EXPECT_TRUE(q.hasMac());
  EXPECT_EQ(toHex(Bytes(q.mac.begin(), q.mac.begin() + 4)), "11 22 33 44");
  EXPECT_EQ(toHex(q.rawRxData()), "53 81 0E 00 0E 02 16 40 11 22 33 44");
}

TEST(OsdpPacketRx, LengthLimits) {
  OsdpPacket p;
  EXPECT_EQ(feed(p, hex("FF 53 81 06 00")), PACKET_INCOMPLETE);
  EXPECT_EQ(p.rx_state, RX_SYNC);
  // Above the largest frame: noise, dropped at the length field; the largest is taken.
  for (const char* above : {"FF 53 81 A1 05", "FF 53 81 FF FF"}) {
    EXPECT_EQ(feed(p, hex(above)), PACKET_INCOMPLETE) << above;
    EXPECT_EQ(p.rx_state, RX_SYNC) << above;
  }
  EXPECT_EQ(feed(p, hex("FF 53 81 A0 05")), PACKET_INCOMPLETE);
  EXPECT_EQ(p.rx_state, RX_CTRL);
  p.ResetRx();
  // A length that cannot hold the fields the frame announces is no frame.
  EXPECT_EQ(feed(p, hex("FF 53 81 09 00 0C 05 11 00 00 00 76")), PACKET_INCOMPLETE);
  EXPECT_EQ(p.rx_state, RX_SYNC);
  const Bytes codeOnly = osdptest::close(hex("53 81 00 00 00 40"));
  ASSERT_EQ(codeOnly[2], 7);
  Bytes framed = {0xFF};
  framed.insert(framed.end(), codeOnly.begin(), codeOnly.end());
  EXPECT_EQ(feed(p, framed), PACKET_SUCCESS);
  EXPECT_TRUE(p.data.empty());
}

TEST(OsdpPacketRx, FrameTimerDropsAStalledFrame) {
  static Timer::Clock::time_point now = Timer::Clock::now();
  OsdpPacket p([] { return now; });
  EXPECT_EQ(feed(p, hex("FF 53 81 08 00")), PACKET_INCOMPLETE);
  now += std::chrono::milliseconds(1501);
  // The rest arrives too late: the hunt for a mark starts again at that byte.
  EXPECT_EQ(feed(p, hex("05 40 39 35")), PACKET_WAITING_FOR_SYNC);
  EXPECT_EQ(feed(p, hex("FF 53 81 08 00 05 40 39 35")), PACKET_SUCCESS);
}

TEST(OsdpPacketRx, StatusToResultCode) {
  OsdpPacket p;
  const std::pair<OSDP_PACKET_STATUS, OSDP_RESULT_CODE> table[] = {
      {PACKET_SUCCESS, OSDP_SUCCESS},         {PACKET_ERROR_LEN, OSDP_ERROR_LEN},
      {PACKET_ERROR_CRC, OSDP_ERROR_CRC},     {PACKET_ERROR_CHECKSUM, OSDP_ERROR_CRC},
      {PACKET_ERROR_MAC, OSDP_ERROR_MAC},     {PACKET_ERROR_NAK, OSDP_ERROR_NAK},
      {PACKET_ERROR_SECURITY_TYPE, OSDP_ERROR_SECURITY}, {PACKET_INCOMPLETE, OSDP_ERROR_NO_RESP},
      {PACKET_WAITING_FOR_SYNC, OSDP_ERROR_NO_RESP}, {static_cast<OSDP_PACKET_STATUS>(3), OSDP_ERROR_UNK}};
  for (const auto& t : table) {
    p.status = t.first;
    EXPECT_EQ(p.StatusToResultCode(), t.second);
  }
  OsdpPacket fresh;
  EXPECT_EQ(fresh.address, CONFIG_ADDR);
  EXPECT_EQ(fresh.status, PACKET_INCOMPLETE);
}

// Two replies in one burst on the port, control-panel role: both decoded and queued.
TEST(OsdpCpReceiverOfPackets, TwoRepliesInOneBurst) {
  Config::getInstance().systemMode = CONTR;
  osdptest::PortOnPty port;
  auto& queue = OsdpCpReceiver<OsdpPacket>::instance();
  OsdpUart::setControlPanelReceiver(queue.receiver());
  queue.flush();
  ASSERT_TRUE(port.pty.write(hex("FF 53 81 08 00 05 40 39 35 FF 53 81 08 00 06 40 6A 60")));
  ASSERT_TRUE(port.pty.waitLineReadable(2000));
  OsdpUart::IRQ();
  EXPECT_EQ(queue.getPacketCount(), 2);
  OsdpPacket a, b, none;
  ASSERT_TRUE(queue.getPacket(a));
  ASSERT_TRUE(queue.getPacket(b));
  EXPECT_EQ(a.control.sequence_number(), 1);
  EXPECT_EQ(b.control.sequence_number(), 2);
  EXPECT_FALSE(queue.getPacket(none));
  EXPECT_EQ(none.address, CONFIG_ADDR);
  ASSERT_TRUE(port.pty.write(hex("FF 53 81 08 00 05 40 39 35")));
  ASSERT_TRUE(port.pty.waitLineReadable(2000));
  OsdpUart::IRQ();
  queue.flush();
  EXPECT_EQ(queue.getPacketCount(), 0);
  EXPECT_FALSE(queue.getPacket(none));
  OsdpUart::setControlPanelReceiver({});
  Config::getInstance().systemMode = READER;
}

// The receiving packet of the control-panel role on a clock the test steps.
Timer::Clock::time_point packetNow = Timer::Clock::time_point{} + std::chrono::hours(1);
struct SteppedPacket : OsdpPacket {
  SteppedPacket() : OsdpPacket([] { return packetNow; }) {}
};
using SteppedReceiver = OsdpCpReceiver<SteppedPacket>;
const OsdpUart::Gap kGap = frame_gap::FLOOR;

// The bytes read now.
void lineBytes(SteppedReceiver& rx, const std::string& bytes) {
  for (uint8_t b : hex(bytes)) rx.rxByte(b, packetNow, kGap);
}

// A reply hidden in the bytes of a frame the codec gives up is still found: the hunt starts
// again at the byte after the given-up frame's start byte.
TEST(OsdpCpReceiverOfPackets, AReplyInsideAGivenUpFrameIsFound) {
  const std::string ack = "FF 53 81 08 00 05 40 39 35";
  struct Case {
    const char* name;
    std::string before;  // on the line before the reply
    std::string after;   // and after it, once `laterMs` have passed
    int laterMs;
  } cases[] = {
      {"a stray start byte: the reply's header reads as a bad security block type", "FF 53", "", 0},
      {"a stray header too short for its fields takes the reply's mark as its code", "FF 53 81 09 00 0D 02 11", "", 0},
      {"a frame read to its end with a bad check took the reply's first bytes", "FF 53 81 0F 00 05 40", "", 0},
      {"a length above the largest frame", "FF 53 81 FF FF 04 40", "", 0},
      {"a plausible length, the line silent after the reply for just over the gap", "FF 53 81 09 03 C5 40", "FF",
       static_cast<int>(kGap.count() / 1000) + 1},
      {"a plausible length, given up by the frame timer", "FF 53 81 00 01 05 40", "FF", 1501},
  };
  auto& rx = SteppedReceiver::instance();
  for (const auto& c : cases) {
    rx.resetRx();
    rx.flush();
    lineBytes(rx, c.before + " " + ack);
    packetNow += std::chrono::milliseconds(c.laterMs);
    lineBytes(rx, c.after);
    ASSERT_EQ(rx.getPacketCount(), 1) << c.name;
    SteppedPacket p;
    ASSERT_TRUE(rx.getPacket(p));
    EXPECT_EQ(p.address, 1) << c.name;
    EXPECT_EQ(p.code, osdp_ACK) << c.name;
    EXPECT_EQ(p.control.sequence_number(), 1) << c.name;
  }
  // A frame written resets the receiver: bytes from before it are not searched again.
  rx.resetRx();
  rx.flush();
  lineBytes(rx, "FF 53 81 00 01 05 40 FF 53");
  rx.resetRx();
  packetNow += std::chrono::milliseconds(1501);
  lineBytes(rx, "81 08 00 05 40 39 35");
  EXPECT_EQ(rx.getPacketCount(), 0);
}

// A false start right before the reply's start byte: the reply has no mark of its own, so the
// rescan after the false start must take a start byte without one. Found within the reply's own
// bytes, or at the first silence where the false length swallowed it.
TEST(OsdpCpReceiverOfPackets, AReplyRightBehindAFalseStartIsFoundWithoutAMark) {
  const std::string reply = "53 81 08 00 05 40 39 35";
  struct Case {
    const char* name;
    std::string before;  // after the mark, before the reply's start byte
    bool quietAfter;     // found only once the line has been quiet for the gap
  } cases[] = {
      {"a stray start byte: address 53, a length above the largest frame", "53", false},
      {"the false header 53 00: a length above the largest frame", "53 00", false},
      {"the false header 53 00 40 00: a length of 64 swallows the reply", "53 00 40 00", true},
      {"a length too short, and noise before the reply's start byte", "53 00 00 00 11 22", false},
  };
  auto& rx = SteppedReceiver::instance();
  for (const auto& c : cases) {
    rx.resetRx();
    rx.flush();
    lineBytes(rx, "FF " + c.before + " " + reply);
    if (c.quietAfter) {
      EXPECT_EQ(rx.getPacketCount(), 0) << c.name << ": 64 bytes may still come";
      EXPECT_FALSE(rx.quiet(packetNow + kGap + std::chrono::microseconds(1), kGap)) << c.name;
    }
    ASSERT_EQ(rx.getPacketCount(), 1) << c.name;
    SteppedPacket p;
    ASSERT_TRUE(rx.getPacket(p));
    EXPECT_EQ(p.address, 1) << c.name;
    EXPECT_EQ(p.code, osdp_ACK) << c.name;
    EXPECT_EQ(p.control.sequence_number(), 1) << c.name;
    EXPECT_EQ(toHex(p.rawRxData()), "53 81 08 00 05 40") << c.name;
  }
  // Outside a rescan a start byte still needs its mark: after a good reply, and after a frame is
  // written, a reply without one is not taken.
  rx.resetRx();
  rx.flush();
  lineBytes(rx, "FF 53 00 " + reply + " " + reply);
  EXPECT_EQ(rx.getPacketCount(), 1) << "the second reply has no mark";
  rx.resetRx();
  lineBytes(rx, reply);
  EXPECT_EQ(rx.getPacketCount(), 1);
  rx.flush();
}

// A plausible length swallows the reply behind it; when the line then stays quiet for longer
// than the gap, the frame is given up and the reply inside it found, with no further byte.
TEST(OsdpCpReceiverOfPackets, AQuietLineGivesUpABrokenFrame) {
  auto& rx = SteppedReceiver::instance();
  rx.resetRx();
  rx.flush();
  EXPECT_FALSE(rx.quiet(packetNow, kGap)) << "no frame: nothing to give up";
  lineBytes(rx, "FF 53 81 09 03 C5 40 11 22 FF 53 81 08 00 05 40 39 35");
  EXPECT_EQ(rx.getPacketCount(), 0) << "777 bytes may still come";
  const auto due = rx.quiet(packetNow, kGap);
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, packetNow + kGap + std::chrono::microseconds(1));
  EXPECT_EQ(rx.quiet(packetNow + kGap, kGap), due) << "silent for the gap: still in time";
  EXPECT_EQ(rx.getPacketCount(), 0);
  EXPECT_FALSE(rx.quiet(*due, kGap)) << "given up: nothing left half read";
  ASSERT_EQ(rx.getPacketCount(), 1);
  SteppedPacket p;
  ASSERT_TRUE(rx.getPacket(p));
  EXPECT_EQ(p.code, osdp_ACK);

  // A silence inside a frame of which more came later: the bytes after it cannot be its own.
  rx.resetRx();
  lineBytes(rx, "FF 53 81 08 00");
  packetNow += kGap + std::chrono::microseconds(1);
  lineBytes(rx, "05 40 39 35 FF 53 81 08 00 06 40 6A 60");
  ASSERT_EQ(rx.getPacketCount(), 1);
  ASSERT_TRUE(rx.getPacket(p));
  EXPECT_EQ(p.control.sequence_number(), 2) << "only the whole reply";
  // A reply whose bytes came within the gap of each other is whole.
  lineBytes(rx, "FF 53 81 08 00");
  packetNow += kGap;
  lineBytes(rx, "05 40 39 35");
  EXPECT_EQ(rx.getPacketCount(), 1);
  rx.flush();
}

}  // namespace

}  // namespace READER_UNITY_ID
