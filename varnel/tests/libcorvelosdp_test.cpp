// The peripheral engine against frames written from the OSDP standard and its annex.
#include "libcorvelosdp/libcorvelosdp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "aes.h"
#include "libcorvelosdp/crypto/algoCRC16_CCITT.h"
#include "libcorvelosdp/crypto/algoCheckSum.h"
#include "osdp_test_cp.h"

namespace READER_UNITY_ID {

using osdptest::Bytes;
using osdptest::hex;
using osdptest::toHex;

namespace {

// The callbacks are plain function pointers, so what they record and what the tests tell them to
// return goes through this one global. SetUp replaces it before each test.
struct Recorded {
  std::vector<std::pair<uint8_t, Bytes>> general;
  Bytes key;
  bool randomFails = false;
} rec;

RETURN_STATUS general(osdpContextT* c, uint8_t cmd, uint8_t* data, uint16_t len) {
  // The bytes are copied because feed's buffer is gone by the time a test looks at them.
  rec.general.emplace_back(cmd, Bytes(data, data + len));
  return set_ack(c);
}

osdpKeysetT keyset() {
  // With no key the pointer is null and the length 0. Otherwise the pointer leads into rec.key, so
  // it holds until a test assigns a new key.
  return osdpKeysetT{1, static_cast<uint8_t>(rec.key.size()), rec.key.empty() ? nullptr : rec.key.data()};
}

// Gives a fixed RND.B of A0..A7 so that the cryptograms can be compared with published values. The
// client identifier ends in three serial bytes in reverse: serial CC DD EE FF gives FF EE DD.
// Returning false plays a failed random source.
bool ccrypt(osdpContextT* c, osdpCcryptT* occ) {
  if (rec.randomFails) return false;
  std::memcpy(occ->client_id, c->vendor_code, 3);
  occ->client_id[3] = c->model;
  occ->client_id[4] = c->version;
  occ->client_id[5] = c->serial_number[3];
  occ->client_id[6] = c->serial_number[2];
  occ->client_id[7] = c->serial_number[1];
  for (int i = 0; i < 8; ++i) occ->random_number[i] = static_cast<uint8_t>(0xA0 + i);
  return true;
}

void ecb(bool enc, const uint8_t* key, const uint8_t* in, uint8_t* out, int32_t len) {
  Aes::ecb128(enc, key, in, out, static_cast<size_t>(len));
}

void cbc(bool enc, const uint8_t* key, const uint8_t* iv, const uint8_t* in, uint8_t* out, int len) {
  Aes::cbc128(enc, key, iv, in, out, static_cast<size_t>(len));
}

// The key the engine uses for selector 0 until set_cnx_default_key replaces it.
const Bytes kScbkD = hex("303132333435363738393A3B3C3D3E3F");
const Bytes kRndA = hex("B0B1B2B3B4B5B6B7");

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    rec = Recorded{};
    // Filled with a nonzero pattern before initContext, so a field that initContext leaves unset
    // does not pass for a cleared one.
    std::memset(&ctx, 0x0A, sizeof ctx);
    initContext(&ctx);
    ctx.fpOsdpGeneral = general;
    ctx.fpGetKeySet = keyset;
    ctx.fpOsdpCCrypt = ccrypt;
    ctx.fpAes128ECB = ecb;
    ctx.fpAes128CBC = cbc;
    const uint8_t vendor[3] = {0x11, 0x22, 0x33};
    const uint8_t serial[4] = {0xCC, 0xDD, 0xEE, 0xFF};
    const uint8_t fw[3] = {0x00, 0x03, 0x20};
    set_cnx_versions(&ctx, vendor, 0x41, 0x01, serial, fw);
    set_cnx_tx_buffer(&ctx, tx, sizeof tx);
    set_cnx_data_buffer(&ctx, data, sizeof data);
    set_cnx_pdcap_buffer(&ctx, cap, sizeof cap);
    // Only the starting setting: a reply takes the check kind of the command it answers, as
    // ReplyUsesTheCommandsCheckKind shows.
    set_cnx_check_type(&ctx, USE_CRC);
  }

  // Feeds one packet as the peripheral does; returns the processing result, or the
  // frame-check result when the check fails.
  RETURN_STATUS feed(const Bytes& packet) {
    // Works on a copy because processing removes the frame from the buffer it is given. Each call
    // starts a new message, so no bytes carry over from one packet to the next.
    Bytes buf = packet;
    osdpMsgT msg;
    set_msg_rx_buffer(&msg, buf.data(), static_cast<uint16_t>(buf.size()));
    msg.lth = static_cast<uint16_t>(buf.size());
    const RETURN_STATUS r = parse_message(&msg);
    // A packet that fails here never reaches the context, so the previous reply is still in tx.
    if (r != RET_OK) return r;
    return process_osdp_message(&ctx, &msg);
  }
  // txBufferOffset is the length of the last reply built. A command that builds nothing leaves it
  // alone, so this can return an older reply.
  Bytes reply() const { return Bytes(tx, tx + ctx.txBufferOffset); }
  // The reply frame without the mark byte.
  Bytes frame() const { return ctx.txBufferOffset ? Bytes(tx + 1, tx + ctx.txBufferOffset) : Bytes{}; }
  // Code and data of the reply (from the control byte, or from the code), check left out.
  Bytes fromControl() const {
    const Bytes f = frame();
    // Seven bytes is the shortest reply: a five-byte header, the code and a one-byte checksum.
    if (f.size() < 7) return {};
    // Bit 0x04 of the control byte says CRC, two bytes at the end, against one for a checksum. 53
    // 80 07 00 00 40 E6 gives 00 40.
    return Bytes(f.begin() + 4, f.end() - ((f[4] & 0x04) ? 2 : 1));
  }
  // Drops the control byte too. The result starts with the reply code for a plain reply, but with
  // the security block for a secured one.
  Bytes body() const {
    const Bytes f = fromControl();
    return f.empty() ? f : Bytes(f.begin() + 1, f.end());
  }

  // Runs the published handshake: SCBK-D, RND.A B0..B7, RND.B A0..A7, sequence 1 and 2.
  osdptest::Session openSession(const Bytes& key = kScbkD, uint8_t selector = 0) {
    // The challenge goes out with sequence 1, so the context's last sequence must be 0 or 3 when
    // this is called; tests that open a second session set it to 0 first. The handshake uses 1 and
    // 2, so the first secured command carries 3. The checks are EXPECT because ASSERT cannot be
    // used in a function that returns a value.
    osdptest::Session s(key, kRndA);
    // The control byte 0x0D is a CRC (0x04), a security block (0x08) and sequence 1. The two
    // length bytes stay 0 here, as osdptest::close fills them in.
    Bytes chlng = {0x53, 0x00, 0, 0, 0x0D, 0x03, 0x11, selector, 0x76};
    chlng.insert(chlng.end(), kRndA.begin(), kRndA.end());
    EXPECT_EQ(feed(osdptest::close(chlng)), RET_OK);
    const Bytes f = frame();
    // Five header bytes, three of security block, the code, 32 of data and two of CRC make 43.
    EXPECT_EQ(f.size(), 43u);
    // The data starts at 9 with the eight-byte client identifier, so RND.B is at 17 and the client
    // cryptogram at 25 to 40.
    std::memcpy(s.rndB, &f[17], 8);
    EXPECT_EQ(Bytes(f.begin() + 25, f.begin() + 41), s.clientCryptogram());
    Bytes scrypt = {0x53, 0x00, 0, 0, 0x0E, 0x03, 0x13, selector, 0x77};
    const Bytes sc = s.serverCryptogram();
    scrypt.insert(scrypt.end(), sc.begin(), sc.end());
    EXPECT_EQ(feed(osdptest::close(scrypt)), RET_OK);
    s.openWith(sc);
    EXPECT_TRUE(ctx.is_secure_complete);
    return s;
  }

  osdpContextT ctx;
  uint8_t tx[1440];
  uint8_t data[64];
  // Sent back as it stands after the reply code by the capability command.
  uint8_t cap[6] = {1, 3, 2, 9, 1, 1};
};

TEST(EngineChecks, Crc16AugCcittCheckValue) {
  const std::string s = "123456789";  // CRC-16/AUG-CCITT check value
  uint16_t crc = 0;
  // The nine digits give a known result for this CRC variant, so a wrong polynomial, start value
  // or bit order shows at once.
  algoCRC16_CCITT_process(CRC_CCIT_INITIAL_OSDP, reinterpret_cast<const uint8_t*>(s.data()), 9, &crc);
  EXPECT_EQ(crc, 0xE5CC);
}

TEST(EngineChecks, AnnexFramesGetTheirChecks) {
  // OSDP standard annex: COMSET and ID examples, with CRC and with checksum.
  const Bytes comsetCrc = hex("53 7F 0D 00 04 6E 00 80 25 00 00");
  const Bytes idCrc = hex("53 00 09 00 04 61 00");
  uint16_t crc = 0;
  algoCRC16_CCITT_process(CRC_CCIT_INITIAL_OSDP, comsetCrc.data(), comsetCrc.size(), &crc);
  EXPECT_EQ(crc, 0x386E);  // sent 6E 38
  // crc still holds the previous result here: each call must start from the initial value it is
  // given, not from the output variable.
  algoCRC16_CCITT_process(CRC_CCIT_INITIAL_OSDP, idCrc.data(), idCrc.size(), &crc);
  EXPECT_EQ(crc, 0x66C0);  // sent C0 66
  uint8_t sum = 0;
  const Bytes comsetSum = hex("53 7F 0C 00 00 6E 00 80 25 00 00");
  const Bytes idSum = hex("53 00 08 00 00 61 00");
  algoCheckSum_process(comsetSum.data(), comsetSum.size(), &sum);
  EXPECT_EQ(sum, 0x0F);
  // The checksum is the two's complement of the byte sum: 53 + 08 + 61 is BC, and 100 - BC is 44.
  algoCheckSum_process(idSum.data(), idSum.size(), &sum);
  EXPECT_EQ(sum, 0x44);
}

TEST_F(Engine, AcceptsTheFourAnnexFrames) {
  const Bytes frames[] = {hex("53 7F 0D 00 04 6E 00 80 25 00 00 6E 38"), hex("53 00 09 00 04 61 00 C0 66"),
                          hex("53 7F 0C 00 00 6E 00 80 25 00 00 0F"), hex("53 00 08 00 00 61 00 44")};
  for (const Bytes& f : frames) {
    SCOPED_TRACE(toHex(f));
    EXPECT_EQ(feed(f), RET_OK);
  }
  // Four frames but two records: COMSET goes to the callback, while the engine answers ID itself.
  // All four carry sequence 0, which is not taken for a repeat.
  ASSERT_EQ(rec.general.size(), 2u);
  EXPECT_EQ(rec.general[0].first, OSDP_COMSET);
  EXPECT_EQ(rec.general[0].second, hex("00 80 25 00 00"));
}

TEST_F(Engine, BroadcastIsAnsweredFromFF) {
  ASSERT_EQ(feed(hex("53 7F 0D 00 04 6E 00 80 25 00 00 6E 38")), RET_OK);
  // A reply carries the address of the command with the top bit set: 7F becomes FF, and the
  // peripheral's own address 0 becomes 80.
  EXPECT_EQ(frame()[1], 0xFF);
  ASSERT_EQ(feed(osdptest::command(0, 1, OSDP_POLL)), RET_OK);
  EXPECT_EQ(frame()[1], 0x80);
}

TEST_F(Engine, FrameCheckCases) {
  struct Case {
    const char* name;
    Bytes packet;
    RETURN_STATUS expected;
  };
  // The length field is low byte first, so A1 05 is 0x05A1, or 1441, one more than the largest
  // frame taken.
  Bytes big(1441, 0);
  big[0] = 0x53;
  big[2] = 0xA1;
  big[3] = 0x05;
  // Five header bytes, the code and two of CRC make the 8 left out, so the whole frame is exactly
  // 1440.
  Bytes max = osdptest::command(0, 0, OSDP_POLL, Bytes(1440 - 8, 0));
  // Mark bytes before the start byte are skipped, but another byte there fails the frame. The last
  // four cases carry a correct check, so it is the header rules that refuse them: no room for a
  // code, a block of 9 bytes in a 10-byte frame, a block too short to hold its own length and
  // type, and one byte where a four-byte MAC belongs.
  const Case cases[] = {
      {"lead-in skipped", hex("FF FF 53 00 08 00 04 60 EB AA"), RET_OK},
      {"marks only", hex("FF FF FF"), RET_BAD_SOM},
      {"noise", hex("12 53 00 08 00 04 60 EB AA"), RET_BAD_SOM},
      {"empty", Bytes{}, RET_BAD_SOM},
      {"length unreadable", hex("53 00 08"), RET_MSG_TOO_SMALL},
      {"truncated by one", hex("53 00 08 00 04 60 EB"), RET_MSG_TOO_SMALL},
      {"length 1441", big, RET_MSG_TOO_BIG},
      {"length 1440", max, RET_OK},
      {"bad crc", hex("53 00 08 00 04 60 EB AB"), RET_BAD_CHECKSUM},
      {"bad checksum", hex("53 00 07 00 00 60 47"), RET_BAD_CHECKSUM},
      {"length below header", osdptest::close(hex("53 00 00 00 00")), RET_HEADER_TOO_SMALL},
      {"block past the frame", osdptest::close(hex("53 00 00 00 0C 09 11 00")), RET_HEADER_TOO_SMALL},
      {"block length 1", osdptest::close(hex("53 00 00 00 0C 01 60")), RET_HEADER_TOO_SMALL},
      {"mac past the frame", osdptest::close(hex("53 00 00 00 0C 02 15 60 01")), RET_HEADER_TOO_SMALL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buf = c.packet;
    osdpMsgT msg;
    set_msg_rx_buffer(&msg, buf.data(), static_cast<uint16_t>(buf.size()));
    msg.lth = static_cast<uint16_t>(buf.size());
    EXPECT_EQ(parse_message(&msg), c.expected);
  }
}

TEST_F(Engine, ReplyUsesTheCommandsCheckKind) {
  ASSERT_EQ(feed(osdptest::command(0, 0, OSDP_POLL, {}, false)), RET_OK);
  // SetUp chose CRC, yet the reply ends in a checksum because the command did.
  EXPECT_EQ(toHex(reply()), "FF 53 80 07 00 00 40 E6");
  ASSERT_EQ(feed(osdptest::command(0, 1, OSDP_POLL, {}, true)), RET_OK);
  EXPECT_EQ(toHex(reply()), "FF " + toHex(osdptest::close(hex("53 80 00 00 05 40"))));
}

TEST_F(Engine, OtherAddressesBuildNothing) {
  ASSERT_EQ(feed(osdptest::command(0, 0, OSDP_POLL)), RET_OK);
  const Bytes before = reply();
  EXPECT_EQ(feed(osdptest::command(5, 1, OSDP_POLL)), RET_BAD_ADDRESS);
  // 0x80 is the address this peripheral puts in its own replies, so a reply seen on the line is
  // not taken for a command.
  EXPECT_EQ(feed(osdptest::command(0x80, 1, OSDP_POLL)), RET_BAD_ADDRESS);
  EXPECT_EQ(reply(), before);
  // The refused commands carried sequence 1; had it been stored, the next real command 1 would
  // look like a repeat.
  EXPECT_EQ(ctx.sequence, 0);
}

TEST_F(Engine, SequenceRules) {
  struct Step {
    uint8_t seq;
    RETURN_STATUS result;
    uint8_t storedAfter;
  };
  // 1 after 0, 2 after 1, 3 after 2, 1 after 3, then 3 after 1 (NAK 4, stores 3), 0 always.
  const Step steps[] = {{0, RET_OK, 0}, {1, RET_OK, 1}, {2, RET_OK, 2}, {3, RET_OK, 3}, {1, RET_OK, 1},
                        {3, RET_BAD_SEQ, 3}, {2, RET_BAD_SEQ, 2}, {0, RET_OK, 0}, {2, RET_BAD_SEQ, 2}};
  // A refused number is stored all the same, so the next command is judged against it: after the
  // refused 3, a 2 is refused as well. Sequence 0 is taken after any number and starts the count
  // again.
  for (const Step& s : steps) {
    SCOPED_TRACE(int{s.seq});
    EXPECT_EQ(feed(osdptest::command(0, s.seq, OSDP_POLL)), s.result);
    EXPECT_EQ(ctx.sequence, s.storedAfter);
    if (s.result == RET_BAD_SEQ) {
      EXPECT_EQ(frame()[5], OSDP_NAK);
    }
  }
  // With 1 the last taken, sequence 3 gets NAK 4 at sequence 3.
  ASSERT_EQ(feed(osdptest::command(0, 0, OSDP_POLL)), RET_OK);
  ASSERT_EQ(feed(osdptest::command(0, 1, OSDP_POLL)), RET_OK);
  ASSERT_EQ(feed(osdptest::command(0, 3, OSDP_POLL)), RET_BAD_SEQ);
  // Control byte 07 is CRC plus sequence 3, and 41 04 is a NAK with the sequence error.
  EXPECT_EQ(toHex(reply()), "FF 53 80 09 00 07 41 04 D2 AD");
  // The NAK takes the check form of the command it answers, not that of the last exchange.
  ASSERT_EQ(feed(osdptest::command(0, 2, OSDP_POLL, {}, false)), RET_BAD_SEQ);
  EXPECT_EQ(toHex(reply()), "FF " + toHex(osdptest::close(hex("53 80 00 00 02 41 04"))));
}

TEST_F(Engine, RepeatReplaysOrNaksWithoutReply) {
  // Set by hand so that a command with sequence 1 looks like a repeat although no reply exists to
  // send again.
  ctx.sequence = 1;
  EXPECT_EQ(feed(osdptest::command(0, 1, OSDP_POLL)), RET_BAD_SEQ);  // nothing ever sent
  EXPECT_EQ(frame()[6], OO_NAK_UNK_SEQ);
  ctx.sequence = 0;
  setTampered(&ctx, true);
  ASSERT_EQ(feed(osdptest::command(0, 1, OSDP_POLL)), RET_OK);
  const Bytes first = reply();
  EXPECT_EQ(first[6], OSDP_LSTATR);
  // The tamper report is given once, so handling the repeat as a new poll would lose it for a
  // panel that missed the first reply. Sending the kept bytes again avoids that.
  EXPECT_EQ(feed(osdptest::command(0, 1, OSDP_POLL)), RET_OK_REPLAY_LAST);
  EXPECT_EQ(reply(), first);
}

TEST_F(Engine, UnknownCommandsGetNak3) {
  for (uint8_t cmd : {OSDP_RSTAT, OSDP_BIOREAD, OSDP_DIAG}) {
    // RET_OK means that the frame was handled and a reply built, even though that reply is a NAK.
    ASSERT_EQ(feed(osdptest::command(0, 0, cmd, {0})), RET_OK);
    EXPECT_EQ(frame()[5], OSDP_NAK);
    EXPECT_EQ(frame()[6], OO_NAK_UNK_CMD);
  }
  ASSERT_EQ(feed(osdptest::command(0, 1, OSDP_RSTAT)), RET_OK);
  EXPECT_EQ(toHex(reply()), "FF 53 80 09 00 05 41 03 55 B3");
  EXPECT_TRUE(rec.general.empty());
}

TEST_F(Engine, PollReportsOneThingAtATimeInOrder) {
  const uint8_t card[4] = {0xAA, 0xF3, 0x7B, 0xC0};
  // 26 bits are given as low byte 26 and high byte 0, which appear in the report as 1A 00 ahead of
  // the four card bytes.
  ASSERT_EQ(set_osdp_raw(&ctx, 0, 0, 26, 0, card, 4), RET_OK);
  set_has_osdp_raw(&ctx, true);
  set_osdp_output(&ctx, 1);
  set_has_osdp_output(&ctx, true);
  set_osdp_input(&ctx, 16, 0);
  set_has_osdp_input(&ctx, true);
  setTampered(&ctx, true);
  // The events were set in the opposite order, so this order is the engine's own: tamper, input,
  // output, card, and a plain acknowledgement once nothing is left.
  const char* expected[] = {"48 01 00", "49 10 00", "4A 01", "50 00 00 1A 00 AA F3 7B C0", "40"};
  for (int i = 0; i < 5; ++i) {
    // Sequence 0 throughout, since it is never answered with a replay; each poll is handled
    // afresh.
    ASSERT_EQ(feed(osdptest::command(0, 0, OSDP_POLL)), RET_OK);
    const Bytes f = frame();
    EXPECT_EQ(toHex(Bytes(f.begin() + 5, f.end() - 2)), expected[i]);
  }
}

TEST_F(Engine, StatusCommandsReportWithoutClearingPower) {
  setPowerFailure(&ctx, true);
  // Asked twice to show that the power flag stays set after it has been reported.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(feed(osdptest::command(0, 0, OSDP_LSTAT)), RET_OK);
    EXPECT_EQ(toHex(body()), "48 00 01");
  }
  set_osdp_input(&ctx, 1, 17);
  set_has_osdp_input(&ctx, true);
  ASSERT_EQ(feed(osdptest::command(0, 0, OSDP_ISTAT)), RET_OK);
  EXPECT_EQ(toHex(body()), "49 01 11");
  // The input report does clear its flag, so a later poll would not report the same change again.
  EXPECT_FALSE(ctx.hasInputChanged);
  ASSERT_EQ(feed(osdptest::command(0, 0, OSDP_ID, {0})), RET_OK);
  // Vendor, model, version, serial number and firmware in that order, as SetUp gave them.
  EXPECT_EQ(toHex(body()), "45 11 22 33 41 01 CC DD EE FF 00 03 20");
  ASSERT_EQ(feed(osdptest::command(0, 0, OSDP_CAP, {0})), RET_OK);
  EXPECT_EQ(toHex(body()), "46 01 03 02 09 01 01");
}

TEST_F(Engine, ReaderCommandWithoutDataGetsNak2) {
  ASSERT_EQ(feed(osdptest::command(0, 0, OSDP_POLL)), RET_OK);
  EXPECT_EQ(feed(osdptest::command(0, 1, OSDP_LED)), RET_BAD_PARAMETER);
  EXPECT_EQ(toHex(body()), "41 02");
  // The engine refuses the empty command itself, so the callback need not expect a reader command
  // without data.
  EXPECT_TRUE(rec.general.empty());
}

TEST_F(Engine, RawRecordMustFitTheBuffer) {
  Bytes card(61, 0x11);
  // The record puts four bytes ahead of the card data: 4 + 61 is one over the 64-byte buffer,
  // while 4 + 60 fills it.
  EXPECT_EQ(set_osdp_raw(&ctx, 0, 0, 0, 1, card.data(), 61), RET_BAD_PARAMETER);
  EXPECT_EQ(set_osdp_raw(&ctx, 0, 0, 0, 1, card.data(), 60), RET_OK);
  EXPECT_EQ(ctx.dataBufferOffset, 64);
}

TEST_F(Engine, PublishedHandshakeAndSecurePoll) {
  // Published vectors: SCBK-D, RND.A B0..B7, RND.B A0..A7.
  ASSERT_EQ(feed(hex("53 00 13 00 0D 03 11 00 76 B0 B1 B2 B3 B4 B5 B6 B7 31 77")), RET_OK);
  Bytes f = frame();
  EXPECT_EQ(toHex(Bytes(f.begin() + 4, f.begin() + 9)), "0D 03 12 00 76");
  EXPECT_EQ(toHex(Bytes(f.begin() + 9, f.begin() + 41)),
            toHex(hex("11 22 33 41 01 FF EE DD A0 A1 A2 A3 A4 A5 A6 A7 FDE5D2F428EC16312471EA3C02BD7796")));
  Bytes scrypt = hex("53 00 1B 00 0E 03 13 00 77 26D3356E07762D262801FC8E6665A891 40 B4");
  ASSERT_EQ(feed(scrypt), RET_OK);
  f = frame();
  // The 01 in the block tells the panel that its cryptogram was accepted.
  EXPECT_EQ(toHex(Bytes(f.begin() + 4, f.begin() + 9)), "0E 03 14 01 78");
  EXPECT_EQ(toHex(Bytes(f.begin() + 9, f.begin() + 25)), toHex(hex("B2A30057EB98BA2229EC1F875662B524")));
  // Length 0E is five header bytes, a two-byte block, the code, four bytes of MAC and two of CRC.
  // The reply has the same shape.
  ASSERT_EQ(feed(hex("53 00 0E 00 0F 02 15 60 69 BD C6 54 E1 36")), RET_OK);
  EXPECT_EQ(toHex(reply()), "FF 53 80 0E 00 0F 02 16 40 F9 BA FF 9D 78 CD");
}

TEST_F(Engine, SecuredCommandsAndReplies) {
  osdptest::Session s = openSession();
  // A 20-byte secured command travels as 32 and arrives as 20; the reply is secured.
  Bytes led(28, 0);
  // The 28 bytes are padded to 32 with 80 00 00 00. As the last data byte is 80 too, the engine
  // must take off one padding marker and no more.
  led[2] = 2;
  led[27] = 0x80;  // a data byte that looks like padding stays
  ASSERT_EQ(feed(s.secure(0, 3, OSDP_LED, led)), RET_OK);
  ASSERT_EQ(rec.general.size(), 1u);
  EXPECT_EQ(rec.general[0].second, led);
  uint8_t code = 0;
  Bytes plain;
  ASSERT_TRUE(s.open(frame(), code, plain));
  EXPECT_EQ(code, OSDP_ACK);
  // Index 6 is the type of the security block: 0x16 has a MAC and no encrypted data, as an
  // acknowledgement carries none.
  EXPECT_EQ(frame()[6], 0x16);
  // A 16-byte reply travels as 32 encrypted bytes and opens to the 16.
  const Bytes card(12, 0x5A);
  // 96 bits are 12 bytes, and with the four ahead of them the report is 16. That fills a cipher
  // block, so a whole block of padding follows.
  ASSERT_EQ(set_osdp_raw(&ctx, 0, 0, 96, 0, card.data(), 12), RET_OK);
  set_has_osdp_raw(&ctx, true);
  ASSERT_EQ(feed(s.secure(0, 1, OSDP_POLL)), RET_OK);
  EXPECT_EQ(frame()[6], 0x18);
  // Header and code 6, security block 2, encrypted data 32, MAC 4, CRC 2: 46 bytes.
  EXPECT_EQ(frame().size(), 6u + 2 + 32 + 4 + 2);
  ASSERT_TRUE(s.open(frame(), code, plain));
  EXPECT_EQ(code, OSDP_RAW);
  EXPECT_EQ(plain.size(), 16u);
  // Clear data under SCS_15 is taken as it is.
  rec.general.clear();
  ASSERT_EQ(feed(s.secure(0, 2, OSDP_BUZ, hex("00 02 02 03 80"), false)), RET_OK);
  ASSERT_EQ(rec.general.size(), 1u);
  EXPECT_EQ(rec.general[0].second, hex("00 02 02 03 80"));
}

TEST_F(Engine, WrongMacEndsTheSessionAndClearPollIsServed) {
  osdptest::Session s = openSession();
  // The last argument spoils the MAC. The callback must not run, so the MAC has to be checked
  // before the command is acted on.
  EXPECT_EQ(feed(s.secure(0, 3, OSDP_LED, Bytes(14, 0), true, true)), RET_BAD_MAC);
  EXPECT_TRUE(rec.general.empty());
  EXPECT_EQ(toHex(fromControl()), "07 41 06");  // plain NAK 6
  EXPECT_FALSE(ctx.is_secure_complete);
  // Secured commands stay refused until a new challenge.
  EXPECT_EQ(feed(s.secure(0, 1, OSDP_POLL)), RET_SECURITY_REQUIRED);
  // A plain poll is answered as before any session.
  ASSERT_EQ(feed(osdptest::command(0, 2, OSDP_POLL)), RET_OK);
  EXPECT_EQ(toHex(reply()), "FF " + toHex(osdptest::close(hex("53 80 00 00 06 40"))));
  EXPECT_FALSE(ctx.is_secure);
  // A new challenge opens a new session.
  ctx.sequence = 0;
  // Sequence was put back to 0 because the last command had 2, after which the challenge's 1 would
  // be out of order.
  openSession();
}

// A command without data comes MAC only (0x15) and is answered 0x16; an encrypted block (0x17)
// with no data in it cannot be deciphered, so it is refused with a plain NAK 6 even with a good MAC.
TEST_F(Engine, CommandsWithoutDataComeMacOnlyAnEmptyEncryptedBlockIsRefused) {
  osdptest::Session s = openSession();
  // The handshake used 1 and 2, so the count goes on at 3 and wraps to 1, skipping 0.
  for (uint8_t seq : {3, 1, 2}) {
    const Bytes poll = s.secure(0, seq, OSDP_POLL);
    ASSERT_EQ(poll[6], 0x15);
    ASSERT_EQ(feed(poll), RET_OK) << int(seq);
    uint8_t code = 0;
    Bytes plain;
    ASSERT_TRUE(s.open(frame(), code, plain));
    EXPECT_EQ(code, OSDP_ACK);
    EXPECT_EQ(frame()[6], 0x16);
  }
  // The length 14 is written in advance because the MAC is computed over the header as well;
  // filling it in later would spoil the MAC and hide the reason this test is after.
  Bytes f = {0x53, 0x00, 14, 0, 0x0F, 0x02, 0x17, OSDP_POLL};
  const Bytes m = s.mac(f, f.size());
  // Only the first four bytes of the MAC travel in a frame.
  f.insert(f.end(), m.begin(), m.begin() + 4);
  const uint16_t crc = osdptest::crc16(f, f.size());
  f.push_back(static_cast<uint8_t>(crc & 0xFF));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  EXPECT_EQ(feed(f), RET_BAD_MAC);
  EXPECT_EQ(toHex(fromControl()), "07 41 06");
  EXPECT_FALSE(ctx.is_secure_complete);
}

TEST_F(Engine, PlainCommandEndsALiveSession) {
  openSession();
  // One clear command is enough to drop the session, and it is still answered, in clear.
  ASSERT_EQ(feed(osdptest::command(0, 3, OSDP_POLL)), RET_OK);
  EXPECT_EQ(frame()[4] & 0x08, 0);
  EXPECT_FALSE(ctx.is_secure);
  EXPECT_FALSE(ctx.is_secure_complete);
  // Restarting from sequence 0 in clear is served as well.
  ASSERT_EQ(feed(osdptest::command(0, 0, OSDP_ID, {0})), RET_OK);
  EXPECT_EQ(frame()[5], OSDP_PDID);
}

TEST_F(Engine, KeysetOnlyInsideASession) {
  // Key type 01, length 10 (16 bytes), then the key.
  const Bytes keyset = hex("01 10 00112233445566778899AABBCCDDEEFF");
  // Sent with sequence 0, so the challenge in openSession can follow with 1.
  EXPECT_EQ(feed(osdptest::command(0, 0, OSDP_KEYSET, keyset)), RET_SECURITY_REQUIRED);
  EXPECT_EQ(toHex(body()), "41 06");
  osdptest::Session s = openSession();
  ASSERT_EQ(feed(s.secure(0, 3, OSDP_KEYSET, keyset)), RET_OK);
  ASSERT_EQ(rec.general.size(), 1u);
  EXPECT_EQ(rec.general[0].second, keyset);
  // In clear, even right after, it is refused and the session ends.
  EXPECT_EQ(feed(osdptest::command(0, 1, OSDP_KEYSET, keyset)), RET_SECURITY_REQUIRED);
  // Still one record: the clear copy did not reach the callback, though it held the same key.
  EXPECT_EQ(rec.general.size(), 1u);
}

TEST_F(Engine, SecuredCommandWithoutSessionIsRefused) {
  osdptest::Session s(kScbkD, kRndA);
  // No handshake took place. The result is RET_SECURITY_REQUIRED and not RET_BAD_MAC, so the
  // missing session is noticed before the MAC matters.
  EXPECT_EQ(feed(s.secure(0, 0, OSDP_LED, Bytes(14, 0))), RET_SECURITY_REQUIRED);
  EXPECT_TRUE(rec.general.empty());
}

TEST_F(Engine, KeySelectorsAndInstallMode) {
  // Builds a challenge for a chosen key: selector 0 is the default key, 1 the one the keyset
  // callback returns, and others are refused.
  const auto chlng = [](uint8_t selector, uint8_t seq) {
    Bytes c = {0x53, 0x00, 0, 0, static_cast<uint8_t>(0x0C | seq), 0x03, 0x11, selector, 0x76};
    c.insert(c.end(), kRndA.begin(), kRndA.end());
    return osdptest::close(c);
  };
  EXPECT_EQ(feed(chlng(1, 0)), RET_SCB_KEY_NOT_SET);  // no key installed
  rec.key = Bytes(15, 0x42);
  EXPECT_EQ(feed(chlng(1, 0)), RET_SCB_KEY_NOT_SET);  // a 15-byte key is no key
  EXPECT_EQ(feed(chlng(2, 0)), RET_BAD_SCB);
  // Outside install mode the default key no longer opens a session, while the installed key below
  // still does.
  set_cnx_install_mode(&ctx, false);
  EXPECT_EQ(feed(chlng(0, 0)), RET_SECURITY_REQUIRED);
  EXPECT_EQ(toHex(body()), "41 06");
  rec.key = hex("00112233445566778899AABBCCDDEEFF");
  ctx.sequence = 0;
  openSession(rec.key, 1);
  // The default key is a setting.
  set_cnx_install_mode(&ctx, true);
  const Bytes other = hex("000102030405060708090A0B0C0D0E0F");
  set_cnx_default_key(&ctx, other.data());
  // The handshake before this one ended at 2, so the count is put back for the next challenge.
  ctx.sequence = 0;
  openSession(other, 0);
}

TEST_F(Engine, ServerCryptogramOnlyAfterItsChallenge) {
  const Bytes scrypt = hex("53 00 1B 00 0E 03 13 00 77 26D3356E07762D262801FC8E6665A891 40 B4");
  // The context starts filled with 0x0A, but no challenge was answered.
  Bytes forged = {0x53, 0x00, 0, 0, 0x0C, 0x03, 0x13, 0x00, 0x77};
  forged.insert(forged.end(), 16, 0x0A);
  // The stored cryptogram is made equal to the forged one, so comparing the two would succeed. The
  // refusal must come from the fact that no challenge is pending.
  std::memset(ctx.SERVER_CRYPTO, 0x0A, 16);
  EXPECT_EQ(feed(osdptest::close(forged)), RET_BAD_SCB);
  EXPECT_FALSE(ctx.is_secure_complete);
  ASSERT_EQ(feed(hex("53 00 13 00 0D 03 11 00 76 B0 B1 B2 B3 B4 B5 B6 B7 31 77")), RET_OK);
  Bytes wrong = {0x53, 0x00, 0, 0, 0x0E, 0x03, 0x13, 0x00, 0x77};
  wrong.insert(wrong.end(), 16, 0x00);
  // One wrong cryptogram uses up the challenge, so a panel gets a single try for each RND.B.
  EXPECT_EQ(feed(osdptest::close(wrong)), RET_BAD_SCB);
  // The right cryptogram after a wrong one is no longer taken.
  ctx.sequence = 1;
  // The sequence was set back to 1 so that this command, number 2, is judged by its cryptogram and
  // not taken for a repeat.
  EXPECT_EQ(feed(scrypt), RET_BAD_SCB);
  EXPECT_FALSE(ctx.is_secure_complete);
}

TEST_F(Engine, ShortHandshakeCommandsGetNak2) {
  // Seven bytes of RND.A where eight are needed; the cryptogram further down has 15 of its 16.
  EXPECT_EQ(feed(osdptest::close(hex("53 00 00 00 0C 03 11 00 76 B0 B1 B2 B3 B4 B5 B6"))), RET_BAD_PARAMETER);
  EXPECT_EQ(toHex(body()), "41 02");
  ASSERT_EQ(feed(hex("53 00 13 00 0D 03 11 00 76 B0 B1 B2 B3 B4 B5 B6 B7 31 77")), RET_OK);
  EXPECT_EQ(feed(osdptest::close(hex("53 00 00 00 0E 03 13 00 77 26D3356E07762D262801FC8E6665A8"))),
            RET_BAD_PARAMETER);
  // The block has no selector byte here. A malformed block gives RET_BAD_SCB, while short data
  // gives RET_BAD_PARAMETER.
  EXPECT_EQ(feed(osdptest::close(hex("53 00 00 00 0C 02 11 76 B0 B1 B2 B3 B4 B5 B6 B7"))), RET_BAD_SCB);
  EXPECT_EQ(feed(osdptest::command(0, 0, OSDP_CHLNG, kRndA)), RET_BAD_SCB);  // no block at all
}

TEST_F(Engine, NoRandomNumberNoHandshake) {
  rec.randomFails = true;
  EXPECT_EQ(feed(hex("53 00 13 00 0D 03 11 00 76 B0 B1 B2 B3 B4 B5 B6 B7 31 77")), RET_BAD_PARAMETER);
  EXPECT_EQ(toHex(body()), "41 09");
  // With no challenge pending, a server cryptogram sent after this failure is refused too.
  EXPECT_FALSE(ctx.challenge_pending);
}

TEST_F(Engine, MissingCallbacksAreReported) {
  // A null callback must come back as an error code, not as a call through a null pointer.
  ctx.fpOsdpGeneral = nullptr;
  EXPECT_EQ(feed(osdptest::command(0, 0, OSDP_OUT, hex("00 01 00 00"))), RET_CALLBACK_NOT_SET);
  ctx.fpOsdpCCrypt = nullptr;
  EXPECT_EQ(feed(hex("53 00 13 00 0D 03 11 00 76 B0 B1 B2 B3 B4 B5 B6 B7 31 77")), RET_CALLBACK_NOT_SET);
}

TEST_F(Engine, ConsumesTheFrameFromTheBuffer) {
  // A mark, one whole frame of eight bytes, and the first two bytes of the next. feed is not used
  // because it works on a copy and would hide what is left.
  Bytes buf = hex("FF 53 00 08 00 04 60 EB AA 53 00");
  osdpMsgT msg;
  set_msg_rx_buffer(&msg, buf.data(), static_cast<uint16_t>(buf.size()));
  msg.lth = static_cast<uint16_t>(buf.size());
  ASSERT_EQ(parse_message(&msg), RET_OK);
  ASSERT_EQ(process_osdp_message(&ctx, &msg), RET_OK);
  // The rest is moved to the front of the buffer, so the receiver can append the bytes that follow
  // and parse from the start again.
  EXPECT_EQ(msg.lth, 2);
  EXPECT_EQ(buf[0], 0x53);
  EXPECT_EQ(buf[1], 0x00);
}

TEST(EngineHelpers, RoundUp) {
  EXPECT_EQ(roundUp(0, 16), 0);
  EXPECT_EQ(roundUp(1, 16), 16);
  EXPECT_EQ(roundUp(16, 16), 16);
  EXPECT_EQ(roundUp(17, 16), 32);
  // A block size of 0 returns the value unchanged instead of dividing by zero.
  EXPECT_EQ(roundUp(5, 0), 5);
}

}  // namespace

}  // namespace READER_UNITY_ID
