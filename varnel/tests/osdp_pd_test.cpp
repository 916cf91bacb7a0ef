// The peripheral role in-process: frames go in through the port's frame queue, replies are
// read on the pty's other end. MAC aa:bb:cc:dd:ee:ff, address 0.
#include "osdp_pd.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>

#include "config.h"
#include "mqtt_pd.h"
#include "osdp_test_cp.h"
#include "osdp_uart.h"

namespace READER_UNITY_ID {

using osdptest::Bytes;
using osdptest::hex;
using osdptest::toHex;

namespace {

const Bytes kScbkD = hex("303132333435363738393A3B3C3D3E3F");
const Bytes kRndA = hex("B0B1B2B3B4B5B6B7");

class Peripheral : public ::testing::Test {
 protected:
  void SetUp() override {
    rnd = dir.file("rnd");
    std::ofstream(rnd, std::ios::binary) << std::string("\xA0\xA1\xA2\xA3\xA4\xA5\xA6\xA7", 8);
    setenv("VARNEL_RANDOM_SOURCE", rnd.c_str(), 1);
    unsetenv("VARNEL_INSTALL_MODE");
    unsetenv("VARNEL_SCBK_D");
    Config& cfg = Config::getInstance();
    cfg.macAddress = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    cfg.systemMode = READER;
    cfg.osdpConfig.address = 0;
    cfg.osdpConfig.baudRate = 115200;
    port = std::make_unique<osdptest::PortOnPty>();
    OsdpPd::init();
  }
  void TearDown() override {
    port.reset();
    unsetenv("VARNEL_RANDOM_SOURCE");
  }

  // Sends one frame (from SOM) and returns the reply with its mark, or nothing.
  Bytes exchange(const Bytes& frame, int timeoutMs = 1000) {
    OsdpUart::msgBuffer.emplace_back(frame);
    OsdpPd::handlePacket();
    return port->readFrame(timeoutMs);
  }
  std::string hexOf(const Bytes& frame) { return toHex(exchange(frame)); }
  // Code and data of a plain reply.
  std::string body(const Bytes& frame) {
    const Bytes r = exchange(frame);
    if (r.size() < 8) return "none";
    return toHex(Bytes(r.begin() + 6, r.end() - ((r[5] & 0x04) ? 2 : 1)));
  }
  Bytes chlng(uint8_t seq, uint8_t selector) {
    Bytes c = {0x53, 0x00, 0, 0, static_cast<uint8_t>(0x0C | seq), 0x03, 0x11, selector, 0x76};
    c.insert(c.end(), kRndA.begin(), kRndA.end());
    return osdptest::close(c);
  }
  // The handshake at sequences 1 and 2; returns the session for the following frames.
  osdptest::Session open(const Bytes& key, uint8_t selector) {
    osdptest::Session s(key, kRndA);
    const Bytes cc = exchange(chlng(1, selector));
    EXPECT_EQ(cc.size(), 44u) << toHex(cc);
    if (cc.size() != 44) return s;
    std::memcpy(s.rndB, &cc[18], 8);
    EXPECT_EQ(Bytes(cc.begin() + 26, cc.begin() + 42), s.clientCryptogram());
    Bytes sc = {0x53, 0x00, 0, 0, 0x0E, 0x03, 0x13, selector, 0x77};
    const Bytes crypto = s.serverCryptogram();
    sc.insert(sc.end(), crypto.begin(), crypto.end());
    const Bytes rmac = exchange(osdptest::close(sc));
    s.openWith(crypto);
    EXPECT_EQ(toHex(Bytes(rmac.begin() + 10, rmac.begin() + 26)), toHex(Bytes(s.rmac, s.rmac + 16)));
    return s;
  }
  // A secured exchange; the reply's code and plain data, or "bad" when it does not check.
  std::string secured(osdptest::Session& s, uint8_t seq, uint8_t cmd, const Bytes& data = {}) {
    const Bytes r = exchange(s.secure(0, seq, cmd, data));
    uint8_t code = 0;
    Bytes plain;
    if (r.size() < 2 || !s.open(Bytes(r.begin() + 1, r.end()), code, plain)) return "bad " + toHex(r);
    Bytes out{code};
    out.insert(out.end(), plain.begin(), plain.end());
    return toHex(out);
  }

  testsupport::TempDir dir;
  std::string rnd;
  std::unique_ptr<osdptest::PortOnPty> port;
};

TEST_F(Peripheral, CapabilitiesAndIdentity) {
  EXPECT_EQ(hexOf(osdptest::command(0, 0, 0x60)), "FF 53 80 08 00 04 40 59 AC");
  EXPECT_EQ(hexOf(osdptest::command(0, 1, 0x62, {0})),
            "FF 53 80 23 00 05 46 01 03 02 02 03 01 03 01 00 04 04 01 05 02 01 06 00 00 07 02 00 08 01 00 09 01 01 "
            "05 75");
  const Bytes id = exchange(osdptest::command(0, 2, 0x61, {0}));
  ASSERT_EQ(id.size(), 21u);
  EXPECT_EQ(id[6], 0x45);
  EXPECT_EQ(toHex(Bytes(id.begin() + 7, id.begin() + 10)), "5C 26 0A");
  EXPECT_EQ(toHex(Bytes(id.begin() + 10, id.begin() + 19)), "41 01 CC DD EE FF 00 03 20");
}

TEST_F(Peripheral, SerialAndClientIdComeFromTheMac) {
  Config::getInstance().macAddress = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  OsdpPd::init();
  const Bytes id = exchange(osdptest::command(0, 0, 0x61, {0}));
  ASSERT_EQ(id.size(), 21u);
  EXPECT_EQ(toHex(Bytes(id.begin() + 12, id.begin() + 16)), "22 33 44 55");
  const Bytes cc = exchange(chlng(1, 0));
  ASSERT_EQ(cc.size(), 44u);
  EXPECT_EQ(toHex(Bytes(cc.begin() + 10, cc.begin() + 18)), "5C 26 0A 41 01 55 44 33");
}

TEST_F(Peripheral, CardRoad) {
  EXPECT_EQ(hexOf(hex("53 00 08 00 04 60 EB AA")), "FF 53 80 08 00 04 40 59 AC");
  OsdpPd::setCard(26, "02ABCDEF");
  const std::string raw = "FF 53 80 10 00 05 50 00 00 1A 00 AA F3 7B C0 F0 EF";
  EXPECT_EQ(hexOf(hex("53 00 08 00 05 60 DA 99")), raw);
  EXPECT_EQ(hexOf(hex("53 00 08 00 05 60 DA 99")), raw);  // a lost reply is sent again
  EXPECT_EQ(hexOf(osdptest::command(0, 2, 0x60)), "FF 53 80 08 00 06 40 3B CA");
}

// A frame that fails its check is not answered and changes nothing: the reply to the last command
// stays on hand, so the panel's repeat of that command still gets its card (in a session with the
// MAC chain that reply closed), and the repeat of the damaged one is answered as the command it is.
TEST_F(Peripheral, AFrameThatFailsItsCheckLeavesTheLastReplyForARepeat) {
  OsdpPd::setCard(26, "02ABCDEF");
  const std::string raw = "FF 53 80 10 00 05 50 00 00 1A 00 AA F3 7B C0 F0 EF";
  EXPECT_EQ(hexOf(hex("53 00 08 00 05 60 DA 99")), raw);
  Bytes badCrc = osdptest::command(0, 2, 0x60);
  badCrc.back() ^= 0xFF;
  EXPECT_TRUE(exchange(badCrc, 200).empty());
  EXPECT_EQ(hexOf(hex("53 00 08 00 05 60 DA 99")), raw) << "the card again";
  EXPECT_EQ(hexOf(osdptest::command(0, 2, 0x60)), "FF 53 80 08 00 06 40 3B CA");

  EXPECT_EQ(body(osdptest::command(0, 0, 0x60)), "40");
  osdptest::Session s = open(kScbkD, 0);
  OsdpPd::setCard(26, "02ABCDEF");
  const Bytes poll = s.secure(0, 3, 0x60);
  const Bytes card = exchange(poll);
  EXPECT_TRUE(exchange(badCrc, 200).empty());
  EXPECT_EQ(exchange(poll), card) << "the card again";
  uint8_t code = 0;
  Bytes plain;
  ASSERT_TRUE(s.open(Bytes(card.begin() + 1, card.end()), code, plain));
  EXPECT_EQ(code, 0x50);
  EXPECT_EQ(secured(s, 1, 0x60), "40") << "the session goes on";
  EXPECT_TRUE(OsdpPd::sessionOpen());
}

TEST_F(Peripheral, CardCases) {
  OsdpPd::setCard(32, "0A0B0C0D");
  EXPECT_EQ(body(osdptest::command(0, 0, 0x60)), "50 00 00 20 00 0A 0B 0C 0D");
  OsdpPd::setCard(26, "02ABCDEF");
  OsdpPd::setCard(8, "5A");
  EXPECT_EQ(body(osdptest::command(0, 0, 0x60)), "50 00 00 08 00 5A");
  EXPECT_EQ(body(osdptest::command(0, 0, 0x60)), "40");
  OsdpPd::setCard(26, "02ABCDEF");
  OsdpPd::setTamper(true);
  EXPECT_EQ(body(osdptest::command(0, 0, 0x60)), "48 01 00");
  EXPECT_EQ(body(osdptest::command(0, 0, 0x60)), "50 00 00 1A 00 AA F3 7B C0");
  // Nothing stored for: odd digits, a bad digit, 0 bits, no data, more than 32 bytes, a
  // bit count the data does not hold.
  const std::pair<int, std::string> bad[] = {{26, "2ABCDEF"}, {26, "02ABCDEG"}, {0, "02ABCDEF"}, {26, ""},
                                             {264, std::string(66, 'A')}, {24, "01020304"}, {40, "01020304"},
                                             {-1, "01"}};
  for (const auto& b : bad) {
    OsdpPd::setCard(b.first, b.second);
    EXPECT_EQ(body(osdptest::command(0, 0, 0x60)), "40") << b.first << " " << b.second;
  }
  OsdpPd::setCard(256, std::string(64, 'F'));  // 32 bytes is the most
  EXPECT_EQ(body(osdptest::command(0, 0, 0x60)).substr(0, 14), "50 00 00 00 01");
}

TEST_F(Peripheral, StatusReports) {
  OsdpPd::setInput(0, 16);
  OsdpPd::setInput(2, 1);  // no such input
  EXPECT_EQ(body(osdptest::command(0, 0, 0x60)), "49 10 00");
  OsdpPd::setOutputState(1);
  EXPECT_EQ(body(osdptest::command(0, 0, 0x60)), "4A 01");
  OsdpPd::setPowerFail(true);
  EXPECT_EQ(body(osdptest::command(0, 0, 0x60)), "48 00 01");
  EXPECT_EQ(body(osdptest::command(0, 0, 0x64)), "48 00 01");
  EXPECT_EQ(body(osdptest::command(0, 0, 0x64)), "48 00 01");  // reading it clears nothing
  EXPECT_EQ(body(osdptest::command(0, 0, 0x60)), "40");
}

TEST_F(Peripheral, FrameFaultsAndOtherAddresses) {
  EXPECT_EQ(hexOf(osdptest::command(0, 0, 0x60)), "FF 53 80 08 00 04 40 59 AC");
  EXPECT_EQ(hexOf(osdptest::command(0, 1, 0x60)).substr(0, 20), "FF 53 80 08 00 05 40");
  // A wrong CRC, or a frame shorter than its length: no answer, and nothing taken from it.
  Bytes badCrc = osdptest::command(0, 2, 0x60);
  badCrc.back() ^= 0xFF;
  EXPECT_TRUE(exchange(badCrc, 200).empty());
  const Bytes cut(badCrc.begin(), badCrc.end() - 1);
  EXPECT_TRUE(exchange(cut, 200).empty());
  EXPECT_EQ(hexOf(osdptest::command(0, 3, 0x60)), "FF 53 80 09 00 07 41 04 D2 AD");
  Bytes otherBad = osdptest::command(5, 1, 0x60);
  otherBad.back() ^= 0xFF;
  EXPECT_TRUE(exchange(otherBad, 200).empty());
  EXPECT_TRUE(exchange(osdptest::command(5, 1, 0x60), 200).empty());
  EXPECT_TRUE(exchange(osdptest::close(hex("53 00 00 00 0C 09 11 00")), 200).empty());
  EXPECT_EQ(hexOf(osdptest::command(0, 0, 0x60)), "FF 53 80 08 00 04 40 59 AC");
  EXPECT_EQ(hexOf(osdptest::command(0, 1, 0x67)), "FF 53 80 09 00 05 41 03 55 B3");
}

TEST_F(Peripheral, ReaderCommandChecks) {
  const struct {
    const char* name;
    uint8_t cmd;
    Bytes data;
    const char* reply;
  } cases[] = {
      {"led", 0x69, hex("00 00 02 05 05 01 00 1E 00 00 00 00 00 00"), "40"},
      {"two leds", 0x69, hex("00 00 02 05 05 01 00 1E 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 02 00"), "40"},
      {"led 1", 0x69, hex("00 00 02 05 05 01 00 1E 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 02 00"), "41 09"},
      {"led short", 0x69, hex("00 00 02 05"), "41 09"},
      {"led none", 0x69, {}, "41 02"},
      {"out", 0x68, hex("00 05 1E 00"), "40"},
      {"out 1", 0x68, hex("01 05 1E 00"), "41 09"},
      {"out code 7", 0x68, hex("00 07 1E 00"), "41 09"},
      {"out short", 0x68, hex("00 05 1E"), "41 02"},
      {"buz", 0x6A, hex("00 02 02 03 04"), "40"},
      {"buz short", 0x6A, hex("00 02 02 03"), "41 02"},
      {"text", 0x6B, hex("00 01 05 00 02 04 41 42 43 44"), "40"},
      {"text past its data", 0x6B, hex("00 01 05 00 02 05 41 42 43 44"), "41 02"},
      {"comset short", 0x6E, hex("00 80 25 00"), "41 02"},
      {"comset 57600", 0x6E, hex("00 00 E1 00 00"), "41 09"},
      {"comset address 7F", 0x6E, hex("7F 80 25 00 00"), "41 09"},
      {"keyset in clear", 0x75, hex("01 10 00112233445566778899AABBCCDDEEFF"), "41 06"},
      {"bioread", 0x73, hex("00 00 00 00"), "41 03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body(osdptest::command(0, 0, c.cmd, c.data)), c.reply);
  }
  EXPECT_EQ(Config::getInstance().osdpConfig.baudRate.load(), 115200u);
  EXPECT_EQ(Config::getInstance().osdpConfig.address.load(), 0u);
}

TEST_F(Peripheral, ComsetAppliesAfterItsReply) {
  EXPECT_EQ(hexOf(hex("53 7F 0D 00 04 6E 00 80 25 00 00 6E 38")), "FF 53 FF 0D 00 04 54 00 80 25 00 00 D4 75");
  EXPECT_EQ(Config::getInstance().osdpConfig.baudRate.load(), 9600u);
  EXPECT_EQ(port->slaveSpeed(), B9600);
  // A new address: the reply leaves from the old one, then only the new one is answered.
  EXPECT_EQ(body(osdptest::command(0, 0, 0x6E, hex("05 80 25 00 00"))), "54 05 80 25 00 00");
  EXPECT_TRUE(exchange(osdptest::command(0, 0, 0x60), 200).empty());
  const Bytes r = exchange(osdptest::command(5, 0, 0x60));
  ASSERT_GE(r.size(), 3u);
  EXPECT_EQ(r[2], 0x85);
  OsdpPd::setAddress(0);
  EXPECT_EQ(body(osdptest::command(0, 0, 0x60)), "40");
}

TEST_F(Peripheral, PublishedSecureChannelVectors) {
  const Bytes cc = exchange(hex("53 00 13 00 0D 03 11 00 76 B0 B1 B2 B3 B4 B5 B6 B7 31 77"));
  ASSERT_EQ(cc.size(), 44u);
  EXPECT_EQ(toHex(Bytes(cc.begin() + 5, cc.begin() + 10)), "0D 03 12 00 76");
  EXPECT_EQ(toHex(Bytes(cc.begin() + 10, cc.begin() + 42)),
            toHex(hex("5C260A 41 01 FF EE DD A0A1A2A3A4A5A6A7 FDE5D2F428EC16312471EA3C02BD7796")));
  const Bytes rmac = exchange(hex("53 00 1B 00 0E 03 13 00 77 26D3356E07762D262801FC8E6665A891 40 B4"));
  ASSERT_EQ(rmac.size(), 28u);
  EXPECT_EQ(toHex(Bytes(rmac.begin() + 5, rmac.begin() + 10)), "0E 03 14 01 78");
  EXPECT_EQ(toHex(Bytes(rmac.begin() + 10, rmac.begin() + 26)), toHex(hex("B2A30057EB98BA2229EC1F875662B524")));
  EXPECT_EQ(hexOf(hex("53 00 0E 00 0F 02 15 60 69 BD C6 54 E1 36")), "FF 53 80 0E 00 0F 02 16 40 F9 BA FF 9D 78 CD");
  EXPECT_TRUE(OsdpPd::sessionOpen());
}

TEST_F(Peripheral, SessionCommandsAndAWrongMac) {
  osdptest::Session s = open(kScbkD, 0);
  EXPECT_EQ(secured(s, 3, 0x69, hex("00 00 02 05 05 01 00 1E 00 00 00 00 00 00")), "40");
  OsdpPd::setCard(96, "0102030405060708090A0B0C");  // 16 bytes of reply data
  const Bytes r = exchange(s.secure(0, 1, 0x60));
  ASSERT_GE(r.size(), 8u);
  EXPECT_EQ(r[7], 0x18);
  EXPECT_EQ(r.size(), 1u + 8 + 32 + 4 + 2);
  uint8_t code = 0;
  Bytes plain;
  ASSERT_TRUE(s.open(Bytes(r.begin() + 1, r.end()), code, plain));
  EXPECT_EQ(toHex(plain), "00 00 60 00 01 02 03 04 05 06 07 08 09 0A 0B 0C");
  // A wrong MAC: plain NAK 6, nothing acted on, the session is over.
  const Bytes nak = exchange(s.secure(0, 2, 0x68, hex("00 05 1E 00"), true, true));
  EXPECT_EQ(toHex(nak), "FF " + toHex(osdptest::close(hex("53 80 00 00 06 41 06"))));
  EXPECT_FALSE(OsdpPd::sessionOpen());
  EXPECT_EQ(body(osdptest::command(0, 3, 0x60)), "40");
  open(kScbkD, 0);
  EXPECT_TRUE(OsdpPd::sessionOpen());
}

TEST_F(Peripheral, KeysAndInstallMode) {
  EXPECT_TRUE(OsdpPd::installMode());
  EXPECT_EQ(body(chlng(0, 1)), "41 06");  // selector 1 before any key
  EXPECT_EQ(body(chlng(0, 2)), "41 05");
  osdptest::Session s = open(kScbkD, 0);
  const Bytes key = hex("00112233445566778899AABBCCDDEEFF");
  Bytes keyset = {0x01, 0x10};
  keyset.insert(keyset.end(), key.begin(), key.end());
  EXPECT_EQ(secured(s, 3, 0x75, Bytes{0x01, 0x0F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}), "41 09");
  EXPECT_EQ(secured(s, 1, 0x75, keyset), "40");
  EXPECT_FALSE(OsdpPd::installMode());
  EXPECT_EQ(body(chlng(0, 0)), "41 06");  // the default key no longer opens a session
  open(key, 1);
  EXPECT_TRUE(OsdpPd::sessionOpen());
  EXPECT_EQ(body(osdptest::command(0, 3, 0x75, keyset)), "41 06");
}

TEST_F(Peripheral, BrokerKeys) {
  OsdpPd::setKey("00112233445566778899aabbccddee");  // 15 bytes: refused
  EXPECT_TRUE(OsdpPd::installMode());
  EXPECT_EQ(body(chlng(0, 1)), "41 06");
  OsdpPd::setKey("00112233445566778899aabbccddeeff");
  EXPECT_FALSE(OsdpPd::installMode());
  open(hex("00112233445566778899AABBCCDDEEFF"), 1);
  EXPECT_TRUE(OsdpPd::sessionOpen());
}

TEST_F(Peripheral, DefaultKeyAndInstallModeAreSettings) {
  setenv("VARNEL_SCBK_D", "000102030405060708090a0b0c0d0e0f", 1);
  setenv("VARNEL_INSTALL_MODE", "on", 1);
  OsdpPd::init();
  unsetenv("VARNEL_SCBK_D");
  unsetenv("VARNEL_INSTALL_MODE");
  open(hex("000102030405060708090A0B0C0D0E0F"), 0);
  EXPECT_TRUE(OsdpPd::sessionOpen());
  OsdpPd::setKey("00112233445566778899aabbccddeeff");
  EXPECT_FALSE(OsdpPd::installMode());  // a key of our own ends install mode
}

TEST_F(Peripheral, NoRandomNumberNoHandshake) {
  setenv("VARNEL_RANDOM_SOURCE", dir.file("missing").c_str(), 1);
  OsdpPd::init();
  EXPECT_EQ(body(chlng(0, 0)), "41 09");
  EXPECT_FALSE(OsdpPd::sessionOpen());
}

// The inbound broker messages, seen through what the next poll reports.
TEST_F(Peripheral, InboundMessages) {
  const auto handle = [](const char* text) {
    json_object* m = json_tokener_parse(text);
    const bool r = MqttPd::EventHandler(m);
    json_object_put(m);
    return r;
  };
  EXPECT_TRUE(handle(R"({"type":"request","name":"PACS_NOTIFICATION","attributes":{"rawBits":26,"rawPacsData":"02ABCDEF"}})"));
  EXPECT_EQ(body(osdptest::command(0, 0, 0x60)), "50 00 00 1A 00 AA F3 7B C0");
  EXPECT_TRUE(handle(R"({"type":"request","name":"PACS_NOTIFICATION","attributes":{"rawBits":26}})"));
  EXPECT_FALSE(handle(R"({"type":"event","name":"EVENT_OUTPUT","attributes":{}})"));
  EXPECT_FALSE(handle(R"({"type":"event","name":"UNKNOWN","attributes":{}})"));
  EXPECT_TRUE(handle(R"({"type":"event","name":"EVENT_OUTPUT","attributes":{"output":1}})"));
  EXPECT_EQ(body(osdptest::command(0, 0, 0x60)), "4A 01");
  EXPECT_TRUE(handle(R"({"type":"event","event":{"name":"anti_tamper","value":"LOW","subType":"x"}})"));
  EXPECT_EQ(body(osdptest::command(0, 0, 0x60)), "48 01 00");
  EXPECT_TRUE(handle(R"({"type":"event","event":{"name":"anti_tamper","value":"HIGH","subType":"x"}})"));
  EXPECT_EQ(body(osdptest::command(0, 0, 0x60)), "48 00 00");
  EXPECT_TRUE(handle(R"({"type":"event","event":{"name":"relay_1","value":"OFF","subType":"x"}})"));
  EXPECT_EQ(body(osdptest::command(0, 0, 0x60)), "4A 00");
  EXPECT_TRUE(handle(R"({"type":"event","event":{"name":"relay_1","value":"ON"}})"));  // incomplete: no change
  EXPECT_EQ(body(osdptest::command(0, 0, 0x60)), "40");
  // Table lookup wins over the event form.
  EXPECT_FALSE(handle(R"({"type":"event","name":"X","attributes":{},"event":{"name":"anti_tamper","value":"LOW","subType":"x"}})"));
  EXPECT_TRUE(handle(R"({"type":"event","name":"EVENT_KEYSET","attributes":{"key":"00112233445566778899aabbccddeeff"}})"));
  EXPECT_FALSE(OsdpPd::installMode());
  Config::getInstance().systemMode = CONTR;
  EXPECT_FALSE(handle(R"({"type":"request","name":"PACS_NOTIFICATION","attributes":{"rawBits":26,"rawPacsData":"02ABCDEF"}})"));
  Config::getInstance().systemMode = READER;
  EXPECT_EQ(body(osdptest::command(0, 0, 0x60)), "40");
}

// The receive routine queues a frame, then raises the signal; the handler may take the frame
// between the two. The signal left behind must not keep the descriptor ready with nothing queued
// (the event loop would start the handler again and again), and a frame queued with its signal
// is still answered.
TEST_F(Peripheral, AFrameSignalledAfterItWasTakenLeavesNoSignalRaised) {
  const auto raise = [] {
    const uint64_t one = 1;
    return write(OsdpUart::rx_fd(), &one, sizeof one) == static_cast<ssize_t>(sizeof one);
  };
  const auto raised = [] {
    pollfd p{OsdpUart::rx_fd(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  };
  OsdpUart::clearRxSignal();
  OsdpUart::msgBuffer.emplace_back(osdptest::command(0, 0, 0x60));
  OsdpPd::handlePacket();  // a run started by an earlier signal takes the frame
  EXPECT_EQ(toHex(port->readFrame()), "FF 53 80 08 00 04 40 59 AC");
  ASSERT_TRUE(raise());  // the frame's own signal comes after
  ASSERT_TRUE(raised());
  OsdpPd::handlePacket();  // the run it starts finds nothing
  EXPECT_FALSE(raised()) << "the descriptor stays ready with nothing queued";
  EXPECT_TRUE(port->readFrame(50).empty());

  OsdpUart::msgBuffer.emplace_back(osdptest::command(0, 1, 0x60));
  ASSERT_TRUE(raise());
  OsdpPd::handlePacket();
  const Bytes ack = port->readFrame();
  ASSERT_EQ(ack.size(), 9u) << toHex(ack);
  EXPECT_EQ(ack[5], 0x05) << "sequence 1";
  EXPECT_EQ(ack[6], 0x40);
  EXPECT_FALSE(raised());
}

}  // namespace

}  // namespace READER_UNITY_ID
