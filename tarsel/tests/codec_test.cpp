// Reader-module frame, BER lengths, command bodies and the hex helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "reader_commands.h"
#include "reader_frame.h"
#include "reader_state.h"
#include "utils.h"

namespace tarsel {
namespace READER_UNITY_ID {
namespace {

// Checks the byte layer under the reader module: commands become hex bodies, bodies become frames,
// and received frames are checked and decrypted. Most expectations are literal hex, so one changed
// byte in a template shows as a text difference. framed() joins the two building steps in the
// order they need: buildCommandBody lays the parameter into the command's body, then
// appendLengthCrc puts eight header bytes in front and two CRC bytes behind, which depend on the
// finished body. The card-kind flags and channelNumber are shared by the whole process, so a test
// that changes them affects the frames built after it.
std::string framed(int command, const std::string& parameter) {
  CommandBody b;
  EXPECT_TRUE(buildCommandBody(command, parameter, b));
  std::string text = b.body;
  EXPECT_TRUE(appendLengthCrc(text, command, "00"));
  return text;
}

TEST(Crc, Kermit) {
  // CRC-16/KERMIT check value (CRC catalogue): "123456789" -> 0x2189.
  const char* check = "123456789";
  EXPECT_EQ(crc16Kermit(reinterpret_cast<const uint8_t*>(check), 9), 0x2189);
  uint16_t swapped = 0;
  algoCRC16_process(0, reinterpret_cast<const uint8_t*>(check), 9, &swapped);
  EXPECT_EQ(swapped, 0x8921);  // low byte first when written as %04X
}

TEST(Frame, KnownFrames) {
  // The length field counts the frame without itself and the CRC: 8 header bytes, 9 body bytes and
  // 2 CRC bytes make 19, and 19 - 4 = 0x0F. The value 01C200 inside the body is 115200 baud.
  EXPECT_EQ(framed(CHANGE_BAUD_RATE, ""), "000F440144000000A507A405800301C2004A15");
  EXPECT_EQ(framed(SWITCH_AUTONOMOUS_MODE_OFF, ""), "000A440A44000000A002830051D0");
  EXPECT_EQ(framed(SET_LED_COLOUR, "02"), "000D443E44000000A605A003860102EE31");
  EXPECT_EQ(framed(REQUEST_CORE_FIRMWARE_VERSION, ""), "000A440144000000A50286007369");
}

// The second address is the frame's fourth byte and depends on the command code alone. The last
// row samples codes outside the special groups, including ones beyond the module's two-digit range
// such as 1000, which get 0x0A.
TEST(Frame, SecondAddressByCode) {
  for (int c : {11, 16, 58, 60, 68}) EXPECT_EQ(secondAddressFor(c), 0x01) << c;
  for (int c : {17, 18, 19, 20}) EXPECT_EQ(secondAddressFor(c), 0x3E) << c;
  for (int c : {22, 37, 52}) EXPECT_EQ(secondAddressFor(c), 0x2D) << c;
  for (int c : {1, 3, 21, 53, 100, 1000}) EXPECT_EQ(secondAddressFor(c), 0x0A) << c;
}

TEST(Frame, RefusesFramesOverTheLimit) {
  // The limit is 1750 bytes for the whole frame, or 3500 hex characters. Ten of those bytes are
  // header and CRC, which leaves 1740 for the body; this one has 1741.
  std::string body(2 * (1750 - 10) + 2, 'A');
  EXPECT_FALSE(appendLengthCrc(body, 3, "00"));
  std::string fits(2 * (1750 - 10), 'A');
  EXPECT_TRUE(appendLengthCrc(fits, 3, "00"));
  EXPECT_EQ(fits.size(), 3500u);
}

TEST(Frame, CrcCheckOfReceivedFrames) {
  std::vector<uint8_t> f(14);
  HexStringToByteArray(f.data(), "000A440A44000000A002830051D0", 28);
  EXPECT_TRUE(frameCrcOk(f.data(), f.size()));
  // Byte 9 lies in the body, so flipping one bit leaves the length right and only the CRC can
  // catch it. The second flip restores the frame for the length checks below.
  f[9] ^= 1;
  EXPECT_FALSE(frameCrcOk(f.data(), f.size()));
  f[9] ^= 1;
  EXPECT_FALSE(frameCrcOk(f.data(), f.size() - 1));  // short of length + 4
  EXPECT_FALSE(frameCrcOk(f.data(), 3));
}

TEST(Ber, Lengths) {
  EXPECT_EQ(lengthToAsn1LengthString(300), "82012C");
  uint8_t out[8];
  ASSERT_EQ(lengthToAsn1Length(300, out), 3);
  EXPECT_EQ(out[0], 0x82);
  EXPECT_EQ(out[1], 0x01);
  EXPECT_EQ(out[2], 0x2C);
  // The binary form writes nothing for a zero length and returns 0, while the string form in the
  // table gives "00". Callers cannot swap one for the other without handling zero.
  EXPECT_EQ(lengthToAsn1Length(0, out), 0);
  // The rows sit on both sides of each change of form: 127 is the last length that fits one byte,
  // 128 needs 81 in front, 256 needs 82, and so on up to four length bytes.
  struct {
    uint32_t length;
    const char* text;
  } const cases[] = {{0, "00"}, {127, "7F"}, {128, "8180"}, {255, "81FF"}, {256, "820100"}, {65535, "82FFFF"},
                     {65536, "83010000"}, {16777216, "8401000000"}};
  for (const auto& c : cases) {
    EXPECT_EQ(lengthToAsn1LengthString(c.length), c.text) << c.length;
    const std::string t = c.text;
    // With true the argument is hex text and the result counts characters, so "8180" gives 4. With
    // false, as below, it is raw bytes and the result counts bytes: 0x82 announces two more, which
    // makes 3.
    EXPECT_EQ(getLengthOfLength(true, t.c_str()), t.size()) << c.length;
  }
  const uint8_t shortForm = 0x05, longForm = 0x82;
  EXPECT_EQ(getLengthOfLength(false, &shortForm), 1u);
  EXPECT_EQ(getLengthOfLength(false, &longForm), 3u);
}

// The scan body is built from the enable flags at the time of the call. With no kind enabled
// element 80 is still sent but empty, and the lengths around it shrink from 05 and 03 to 04 and
// 02.
TEST(Builder, ScanBodyFollowsTheCardKinds) {
  CommandBody b;
  enableDravo = enableMifare = enableTenlo = 0;
  ASSERT_TRUE(buildCommandBody(SCAN_FIELD_FOR_CARD, "", b));
  EXPECT_EQ(b.body, "A004A6028000");
  enableTenlo = 1;
  ASSERT_TRUE(buildCommandBody(SCAN_FIELD_FOR_CARD, "", b));
  EXPECT_EQ(b.body, "A005A603800102");
  // Leaves all three kinds enabled again, since the flags outlive this test.
  enableDravo = enableMifare = 1;
}

// Each body carries a wait selector that replyPollsFor turns into the number of polls a reply may
// take. Reading PACS data gets by far the longest wait, 60000 polls against 600 or 800.
TEST(Builder, WaitSelectors) {
  CommandBody b;
  ASSERT_TRUE(buildCommandBody(READ_PACS_DATA, "", b));
  EXPECT_EQ(replyPollsFor(b.wait), 60000);
  ASSERT_TRUE(buildCommandBody(BT_GET_VERSION, "", b));
  EXPECT_EQ(replyPollsFor(b.wait), 800);
  ASSERT_TRUE(buildCommandBody(REQUEST_SAM_FIRMWARE_VERSION, "", b));
  EXPECT_EQ(replyPollsFor(b.wait), 600);
}

TEST(Builder, ParametersLaidIntoTheirTemplates) {
  // Parameters are hex text cut up by position, and a template may change the width of what it
  // takes. In the LED pattern 000A 01 09 02 02, the single bytes 01 and 09 become the two-byte
  // values 0001 and 0009. READ_DRAVO_DATA goes the other way and shortens the length 0002 to 02.
  // All enclosing lengths are then computed from the result: for the written Dravo data 9 bytes of
  // content give 0009, 000D, 0011 and 0015.
  struct {
    int code;
    const char* parameter;
    const char* body;
  } const cases[] = {
      {SAM_GET_SERIAL_NUMBER, "", "A0029600"},
      {REQUEST_SAM_SERIAL, "", "A0029600"},
      {ACTIVATE_BUZZER, "01", "A605A0038701" "01"},
      {SET_LED_COLOUR_PATTERN, "000A01090202", "A616A114A0128002000A810200018202000983010284010" "2"},
      {ACTIVATE_BUZZER_PATTERN, "0009010200" "01", "A616A114A11280020009810200018202000283010084010" "1"},
      {READ_DRAVO_DATA, "0002ABCD", "A00AA508A606A20480" "02ABCD"},
      {WRITE_DRAVO_DATA, "01AA0002BBCC", "A0820015A5820011A682000DA382000980" "01AA81820002BBCC"},
      {SELECT_DRAVO_CARD_ADV, "02ABCD", "A082000EA582000AA6820006808200" "02ABCD"},
      {SET_DETECTED_CARD_INFO, "0211" "22", "A00CAD0AA008800200158102" "1122"},
      {SAM_SEND_SNMP_MSG, "0001FF", "A08200059482" "0001FF"},
      {CHANGE_BAUD_RATE_ADV, "0001C200" "01" "02" "03", "A513A41180040001C200840101A806800102810103"},
      {BT_DEACTIVATE_MEDIA, "010203040506" "07", "B50DA30B8006010203040506810107"},
      {SAM_COMMAND_SECURE_CHANNEL_INIT_AUTH, "80" "0102030405060708", "A015AF1380010081018082080102030405060708830100"},
      {CARD_API_LOAD_KEY_SECURE_CH, "80" "00112233445566778899AABBCCDDEEFF",
       "A022A520A51E8001018101808210" "00112233445566778899AABBCCDDEEFF" "830180840100"},
      {GET_BIO_CONTENT_DATA, "01AA" "01BB" "0001CC", "A0820010BF4682000B8001AA8101BB82820001CC"},
      {CREATE_BIO_ADF, "01AA" "01BB" "0001CC" "0001DD",
       "A082001DBF4782001880" "01AA8101BB82820001CC83820001DD8401808501018600"},
  };
  for (const auto& c : cases) {
    CommandBody b;
    ASSERT_TRUE(buildCommandBody(c.code, c.parameter, b)) << c.code;
    EXPECT_EQ(b.body, c.body) << c.code;
  }
}

// Walks nested BER elements and checks that every length covers exactly its content.
bool lengthsConsistent(const std::vector<uint8_t>& b, size_t pos, size_t end, int depth) {
  // Each turn takes one element and moves past its header and content. For A0 02 83 00 the outer
  // element spans all four bytes, the inner 83 00 is empty, and both levels end exactly at their
  // limit.
  while (pos < end) {
    if (pos + 2 > end) return false;
    const uint8_t tag = b[pos];
    size_t len = b[pos + 1];
    size_t head = 2;
    if (len == 0x81) {
      len = b[pos + 2];
      head = 3;
    } else if (len == 0x82) {
      len = (static_cast<size_t>(b[pos + 2]) << 8) | b[pos + 3];
      head = 4;
    }
    // An element may not reach past its parent, even if the buffer goes on behind it.
    if (pos + head + len > end) return false;
    // Bit 0x20 of a BER tag marks an element that contains others, so only those are entered. The
    // depth limit stops the recursion at eight levels, and deeper content is then taken as plain
    // bytes.
    const bool constructed = (tag & 0x20) != 0;
    if (constructed && depth < 8 && !lengthsConsistent(b, pos + head, pos + head + len, depth + 1)) return false;
    pos += head + len;
  }
  return pos == end;
}

TEST(Builder, FixedTemplatesHaveConsistentLengths) {
  for (int code : {AUTHENTICATE_DRAVO_CARD, AUTHENTICATE_GDF_DRAVO_CARD, AUTHENTICATE_BIO_ADF_READ,
                   AUTHENTICATE_BIO_ADF_WRITE, AUTHENTICATE_DRAVO_CARD_ES_PROFILE, AUTHENTICATE_GDF_DRAVO_CARD_REF_OID}) {
    CommandBody b;
    ASSERT_TRUE(buildCommandBody(code, "", b)) << code;
    std::vector<uint8_t> bytes(b.body.size() / 2);
    HexStringToByteArray(bytes.data(), b.body.c_str(), b.body.size());
    EXPECT_TRUE(lengthsConsistent(bytes, 0, bytes.size(), 0)) << code << " " << b.body;
  }
  CommandBody b;
  ASSERT_TRUE(buildCommandBody(APPLICATION_MANAGEMENT_REQUEST, "07" "01020304050607" "01" "02", b));
  // Four wrappers follow one another, each with a three-byte header, so every length is 3 less
  // than the one outside it: D5, D2, CF, CC.
  EXPECT_EQ(b.body.substr(0, 18), "A081D5A581D2A681CF");
  EXPECT_EQ(b.body.substr(18, 6), "A481CC");
  EXPECT_EQ(b.body.size() / 2, 3u + 0xD5);
  // The leading count must be 07 here: a value of six bytes is refused even though the count and
  // the data agree.
  EXPECT_FALSE(buildCommandBody(APPLICATION_MANAGEMENT_REQUEST, "06" "010203040506" "01" "02", b));
}

TEST(Builder, RefusesWhatDoesNotFit) {
  CommandBody b;
  const std::string value33(66, 'A');
  EXPECT_FALSE(buildCommandBody(SELECT_DRAVO_CARD_ADV, "21" + value33, b));  // at most 32
  EXPECT_FALSE(buildCommandBody(SET_DETECTED_CARD_INFO, "09" + std::string(18, '1'), b));  // at most 8
  // Only the first value is too long, with 8 bytes. The empty second and third values behind it
  // are well formed, so the refusal can come from nothing else.
  EXPECT_FALSE(buildCommandBody(GET_BIO_CONTENT_DATA, "08" + std::string(16, '1') + "0100000100", b));
  EXPECT_FALSE(buildCommandBody(SET_LED_COLOUR, "", b));  // parameter missing
  EXPECT_FALSE(buildCommandBody(READ_DRAVO_DATA, "0004AB", b));  // value shorter than announced
  EXPECT_FALSE(buildCommandBody(SAM_SEND_SNMP_MSG, "0800" + std::string(2 * 0x800, '0'), b));  // frame over 3500
  // 0x600 is 1536 bytes; with 8 bytes of element headers and 10 of frame this makes 1554, under
  // the limit of 1750. The 2048 bytes in the line above exceed it on their own.
  EXPECT_TRUE(buildCommandBody(SAM_SEND_SNMP_MSG, "0600" + std::string(2 * 0x600, '0'), b));
  for (int noTemplate : {2, 27, 32, 52, 70, 999, -1}) EXPECT_FALSE(buildCommandBody(noTemplate, "", b)) << noTemplate;
  std::string buf;
  EXPECT_EQ(sendMessageReader(buf, CMD_TARSEL_LEN, SWITCH_AUTONOMOUS_MODE, ""), CMD_FAIL_LEN);
}

// The leading 07 is the channel and does not appear in the body; the 32 bytes after it are split
// into two values of 16. The channel reaches the frame through channelNumber, which keeps its
// value between commands.
TEST(Builder, ContinueAuthSetsTheChannelUntilTheNextInit) {
  CommandBody b;
  const std::string parameter = "07" + std::string(64, 'A');
  ASSERT_TRUE(buildCommandBody(SAM_COMMAND_SECURE_CHANNEL_CONTINUE_AUTH, parameter, b));
  EXPECT_EQ(b.body, "A026B0248010" + std::string(32, 'A') + "8110" + std::string(32, 'A'));
  std::string buf;
  // No module: the exchange fails, but the frame went out with channel 07 and it stays.
  sendMessageReader(buf, CMD_TARSEL_LEN, SAM_COMMAND_SECURE_CHANNEL_CONTINUE_AUTH, parameter);
  EXPECT_EQ(channelNumber, "07");
  std::string frame = "A0028300";
  ASSERT_TRUE(appendLengthCrc(frame, SWITCH_AUTONOMOUS_MODE_OFF, channelNumber));
  // Characters 14 and 15 are the eighth header byte, the last one before the body.
  EXPECT_EQ(frame.substr(14, 2), "07");
  sendMessageReader(buf, CMD_TARSEL_LEN, SAM_COMMAND_SECURE_CHANNEL_INIT_AUTH, "80" + std::string(16, '0'));
  EXPECT_EQ(channelNumber, "00");
}

TEST(SecureChannel, OnlyA0BodiesOutsideTheHandshakeAreWrapped) {
  EXPECT_TRUE(inSecureSessionExemptionList(1000));
  EXPECT_TRUE(inSecureSessionExemptionList(1001));
  EXPECT_TRUE(inDecryptExemptionList(1003));
  // Without session support nothing is wrapped.
  EXPECT_FALSE(isUseSecureChannelMessage(SCAN_FIELD_FOR_CARD, "A005A603800102"));
}

// Leaves the bytes as they are and reports four fewer, as a decryption does that has removed its
// padding. The test can then predict every byte of the result.
int identityMinusPadding(uint8_t*, int length) { return length - 4; }

TEST(SecureChannel, DecryptRebuildsTheReply) {
  // BD 81 22 | 8A 20 | 32 bytes of ciphertext | CRC
  std::vector<uint8_t> reply = {0x00, 0x28, 0x0A, 0x44, 0x44, 0x00, 0x00, 0x05, 0xBD, 0x81, 0x22, 0x8A, 0x20};
  for (int i = 0; i < 32; ++i) reply.push_back(static_cast<uint8_t>(i));
  reply.push_back(0);
  reply.push_back(0);
  std::vector<uint8_t> buf(reply);
  // Decryption works in the caller's buffer, and the third argument is that buffer's capacity,
  // which is kept apart from the length of the reply.
  buf.resize(2048);
  const int n = decryptReaderMessage(buf.data(), reply.size(), buf.size(), identityMinusPadding);
  // The outer length was 81 22 and now fits one byte, so the content moves forward: 8 header
  // bytes, BD 1E 8A 1C, 28 bytes of content and 2 of CRC make 42.
  ASSERT_EQ(n, 8 + 1 + 1 + 1 + 1 + 28 + 2);  // a whole frame again, with its length and CRC
  EXPECT_EQ(buf[0] << 8 | buf[1], n - 4);
  EXPECT_TRUE(frameCrcOk(buf.data(), static_cast<size_t>(n)));
  EXPECT_EQ(buf[8], 0xBD);
  EXPECT_EQ(buf[9], 30);  // inner tag, inner length and 28 bytes
  EXPECT_EQ(buf[10], 0x8A);
  EXPECT_EQ(buf[11], 28);
  EXPECT_EQ(buf[12], 0);
  EXPECT_EQ(buf[39], 27);

  // 33 bytes of ciphertext are not whole blocks: no decryption.
  std::vector<uint8_t> odd = {0x00, 0x27, 0x0A, 0x44, 0x44, 0x00, 0x00, 0x05, 0xBE, 0x21};
  odd.resize(10 + 33 + 2, 0);
  bool called = false;
  // The spy captures nothing, so it can be passed where a plain function is expected. Such a
  // lambda can use a static variable but not the local flag itself.
  static bool* calledPtr;
  calledPtr = &called;
  auto spy = [](uint8_t*, int length) {
    *calledPtr = true;
    return length;
  };
  EXPECT_EQ(decryptReaderMessage(odd.data(), odd.size(), 2048, spy), -1);
  EXPECT_FALSE(called);
  // Truncated replies.
  EXPECT_EQ(decryptReaderMessage(odd.data(), 9, 2048, spy), -1);
  EXPECT_EQ(decryptReaderMessage(odd.data(), 0, 2048, spy), -1);
}

TEST(Hex, Conversions) {
  EXPECT_EQ(hexToWord("0aFf"), 0x0AFF);
  EXPECT_EQ(hexToLong("DEADbeef"), 0xDEADBEEFu);
  EXPECT_EQ(hexChToByte("7f"), 0x7F);
  EXPECT_EQ(nibbleToHexCh(11), 'B');
  size_t pos = 1;
  // Reads the single digit at position 1, the C, and moves the position on by one.
  EXPECT_EQ(hexToNibble("0C", &pos), 0x0C);
  EXPECT_EQ(pos, 2u);
  EXPECT_TRUE(IsHexString("09afAF", 6));
  EXPECT_FALSE(IsHexString("09ag", 4));

  // In place, both ways.
  char buf[16] = {};
  const uint8_t bytes[] = {0x01, 0xAB, 0xFF};
  std::memcpy(buf, bytes, 3);
  // Source and destination are the same memory. Expanding from the front would write the second
  // digit of 01 over the byte AB before it had been read.
  ByteArrayToHexString(buf, reinterpret_cast<uint8_t*>(buf), 3);
  EXPECT_STREQ(buf, "01ABFF");
  HexStringToByteArray(reinterpret_cast<uint8_t*>(buf), buf, 6);
  EXPECT_EQ(std::memcmp(buf, bytes, 3), 0);
}

TEST(Utils, RandomAndBytes) {
  uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(RandomMemSet(a, sizeof a));
  ASSERT_TRUE(RandomMemSet(b, sizeof b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  uint8_t x[4] = {1, 2, 3, 4};
  const uint8_t y[4] = {1, 1, 1, 1};
  utils_xor(x, y, 4);
  EXPECT_EQ(x[3], 5);
  uint8_t overlap[6] = {1, 2, 3, 4, 5, 6};
  // The source comes first and the destination second, the reverse of memcpy. The ranges overlap:
  // 1 2 3 4 must arrive whole at offset 2, while a plain copy from the front would repeat 1 2 and
  // leave 2 in the last place.
  utils_copy(overlap, overlap + 2, 4);
  EXPECT_EQ(overlap[5], 4);
  utils_fill(overlap, 6, 0xEE);
  EXPECT_EQ(overlap[0], 0xEE);
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace tarsel
