// SNMPv3 messages to the module's secure access module, the BLE settings they reach and
// the phone-credential check, against the simulated module (whose secure access module is
// written from the message layout, independently of the library).
#include "xmSnmp.h"

#include <fstream>

#include "key_settings.h"
#include "secure_link_fixture.h"
#include "tovelink/snmpV3.h"

namespace tarsel {
namespace READER_UNITY_ID {
namespace {

// Builds SNMPv3 Get and Set messages, reads and writes the BLE settings and checks phone
// credentials against the simulated module, comparing bytes, return codes and the frames the
// module recorded. The fixture gives both ends the same two keys, the library through a key file
// and the module through setKeys, so changing one side alone produces the failure cases. Some
// tests hand a built message straight to the module's sam(), others go through the library calls
// that exchange frames. After a reset, the phone check takes two calls of checkBle.
const std::string kAuth = "00112233445566778899AABBCCDDEEFF";
const std::string kPriv = "FFEEDDCCBBAA99887766554433221100";

class BleSnmp : public SecureLink {
 protected:
  void SetUp() override {
    SecureLink::SetUp();
    // The key text goes to the library's file and the same bytes to the module. A Set needs both
    // keys to match, a Get only the privacy key.
    writeSnmpKeys(kAuth, kPriv);
    module_->sam().setKeys(fromHex(kAuth), fromHex(kPriv));
    resetBleForTest();
  }
  Json bleReport() {
    Json result = Json::array();
    requestBleSettings(Json::array(), result);
    return result;
  }
};

TEST_F(BleSnmp, GetCarriesFlags2AndSetFlags3WithTheValue) {
  uint8_t msg[SNMP_MTU];
  size_t n = 0;
  SnmpRequestIds get, set;
  // The seventh argument chooses the kind: 1 builds a Get without a value, 0 a Set. In the SNMPv3
  // flags byte, bit 0 means authenticated and bit 1 encrypted, so the Get's 2 is encrypted only
  // and the Set's 3 is both.
  ASSERT_EQ(createSnmpOem(OID_BLE_TX_POWER, 6, nullptr, 0, msg, n, 1, get), 1);
  const std::string getText = bytesToHex(msg, n);
  EXPECT_NE(getText.find("020202F4040102"), std::string::npos) << getText;  // msgMaxSize 756, flags 2
  EXPECT_NE(getText.find("04000408"), std::string::npos) << getText;        // no auth parameter, an 8-byte salt
  EXPECT_LT(get.msgId[0], 0x80);
  EXPECT_FALSE(module_->sam().handle(std::vector<uint8_t>(msg, msg + n)).empty());

  const uint8_t level = 0xB0;
  ASSERT_EQ(createSnmpOem(OID_BLE_TX_POWER, 6, &level, 1, msg, n, 0, set), 1);
  const std::string setText = bytesToHex(msg, n);
  EXPECT_NE(setText.find("020202F4040103"), std::string::npos) << setText;
  EXPECT_NE(setText.find("040C"), std::string::npos) << setText;  // 12-byte CMAC
  EXPECT_FALSE(module_->sam().handle(std::vector<uint8_t>(msg, msg + n)).empty());
  EXPECT_EQ(module_->sam().object(std::vector<uint8_t>(OID_BLE_TX_POWER, OID_BLE_TX_POWER + 6)), std::vector<uint8_t>{0xB0});
  EXPECT_NE(std::vector<uint8_t>(get.msgId, get.msgId + 4), std::vector<uint8_t>(set.msgId, set.msgId + 4));
}

// A peer that reads msgID as a number writes it back in its shortest form: a leading zero byte
// would make every reply to that request look like someone else's.
TEST_F(BleSnmp, MsgIdIsAPositiveIntegerWithoutALeadingZeroByte) {
  uint8_t msg[SNMP_MTU];
  size_t n = 0;
  // A first byte drawn evenly from 0 to 127 would be zero about 16 times in 2000 messages, so this
  // many rounds make a broken rule show up.
  for (int i = 0; i < 2000; ++i) {
    SnmpRequestIds ids;
    ASSERT_EQ(createSnmpOem(OID_BLE_TX_POWER, 6, nullptr, 0, msg, n, 1, ids), 1);
    ASSERT_GT(ids.msgId[0], 0) << "draw " << i;
    ASSERT_LT(ids.msgId[0], 0x80) << "draw " << i;
  }
}

// The request-id is an Integer32: with bit 31 set it would go out as an INTEGER of five content
// bytes, outside the request-id's range, which a strict agent drops. Bit 7 stays cleared, as the
// module expects; every other bit is drawn.
TEST(SnmpRequestId, StaysInsideInteger32OverManyRequests) {
  uint32_t drawnBits = 0;
  for (int i = 0; i < 100000; ++i) {
    // Starts with every bit set, so a call that returned true without writing the id would fail
    // both masks.
    uint32_t id = 0xFFFFFFFFu;
    ASSERT_TRUE(drawRequestId(id));
    ASSERT_EQ(id & 0x80000000u, 0u) << "request " << i << ": " << std::hex << id;
    ASSERT_EQ(id & 0x80u, 0u) << "request " << i << ": " << std::hex << id;
    drawnBits |= id;
  }
  // The OR of all draws: 0xFFFFFFFF without bits 31 and 7 is 0x7FFFFF7F. A bit stuck at zero would
  // be missing here, which the masks on single draws cannot show.
  EXPECT_EQ(drawnBits, 0x7FFFFF7Fu);
}

TEST_F(BleSnmp, EveryRequestGoesWithARequestIdInRange) {
  uint8_t msg[SNMP_MTU];
  size_t n = 0;
  for (int i = 0; i < 200; ++i) {
    SnmpRequestIds ids;
    ASSERT_EQ(createSnmpOem(OID_BLE_TX_POWER, 6, nullptr, 0, msg, n, 1, ids), 1) << "request " << i;
    ASSERT_EQ(ids.requestId & 0x80000080u, 0u) << "request " << i << ": " << std::hex << ids.requestId;
  }
}

TEST_F(BleSnmp, TwoPacksInTheSameSecondUseDifferentSaltsAndBothOpen) {
  uint8_t a[SNMP_MTU], b[SNMP_MTU];
  size_t na = 0, nb = 0;
  SnmpRequestIds ia, ib;
  ASSERT_EQ(createSnmpOem(OID_CORE_SERIAL_NUMBER, 5, nullptr, 0, a, na, 1, ia), 1);
  ASSERT_EQ(createSnmpOem(OID_CORE_SERIAL_NUMBER, 5, nullptr, 0, b, nb, 1, ib), 1);
  const std::string ta = bytesToHex(a, na), tb = bytesToHex(b, nb);
  const size_t sa = ta.find("04000408"), sb = tb.find("04000408");
  ASSERT_NE(sa, std::string::npos);
  // The match 04000408 is 8 hex digits long, and the 16 digits after it are the 8 salt bytes.
  EXPECT_NE(ta.substr(sa + 8, 16), tb.substr(sb + 8, 16));
  EXPECT_FALSE(module_->sam().handle(std::vector<uint8_t>(a, a + na)).empty());
  EXPECT_FALSE(module_->sam().handle(std::vector<uint8_t>(b, b + nb)).empty());
}

TEST_F(BleSnmp, OversizeIdentifierOrValueIsRefusedUnsent) {
  uint8_t msg[SNMP_MTU], big[65] = {0x03};
  size_t n = 0;
  SnmpRequestIds ids;
  // 65 bytes are too many for an identifier or a value. The refusal comes before any exchange,
  // which the frame count of 0 confirms at the end.
  EXPECT_EQ(createSnmpOem(big, 65, nullptr, 0, msg, n, 1, ids), 0);
  EXPECT_EQ(createSnmpOem(OID_BLE_TX_POWER, 6, big, 65, msg, n, 0, ids), 0);
  size_t got = 0;
  EXPECT_EQ(readOidValue(big, 65, msg, sizeof msg, got), 0);
  EXPECT_EQ(module_->frameCount(), 0u);
}

TEST_F(BleSnmp, CoreSerialNumberIsReadThroughCommand53) {
  uint8_t value[256];
  size_t n = 0;
  ASSERT_EQ(readOidValue(OID_CORE_SERIAL_NUMBER, 5, value, sizeof value, n), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(value), n), "SIMCORE-000123");
  ASSERT_EQ(module_->frameCount(), 1u);
  EXPECT_EQ(module_->plainBodies()[0].substr(0, 2), "A0");
}

TEST_F(BleSnmp, RepliesThatDoNotAnswerThisRequestAreRefused) {
  uint8_t value[256];
  size_t n = 0;
  module_->sam().spoilNextMsgId();
  EXPECT_EQ(readOidValue(OID_CORE_SERIAL_NUMBER, 5, value, sizeof value, n), 0);
  // Keys the module does not hold: it cannot open the request.
  writeSnmpKeys(std::string(32, '9'), kPriv);
  EXPECT_EQ(readOidValue(OID_CORE_SERIAL_NUMBER, 5, value, sizeof value, n), 1);  // a Get is not authenticated
  writeSnmpKeys(kAuth, std::string(32, '9'));
  EXPECT_EQ(readOidValue(OID_CORE_SERIAL_NUMBER, 5, value, sizeof value, n), 0);
  // No key file, or one others can read: nothing is built.
  unsetenv("TARSEL_SNMP_KEY_FILE");
  const size_t before = module_->frameCount();
  EXPECT_EQ(readOidValue(OID_CORE_SERIAL_NUMBER, 5, value, sizeof value, n), 0);
  writeSnmpKeys(kAuth, kPriv);
  // writeSnmpKeys has set the path again, otherwise getenv would return null here. Mode 0644 lets
  // group and others read the file, which is enough for its keys to be refused.
  chmod(getenv("TARSEL_SNMP_KEY_FILE"), 0644);
  EXPECT_EQ(readOidValue(OID_CORE_SERIAL_NUMBER, 5, value, sizeof value, n), 0);
  EXPECT_EQ(module_->frameCount(), before);
}

TEST_F(BleSnmp, KeyFileWithBytesAfterTheObjectIsNotUsed) {
  using namespace std::string_literals;
  const std::string keys = "{\"authKey\":\"" + kAuth + "\",\"privKey\":\"" + kPriv + "\"}";
  // The s suffix keeps the NUL and what follows it. As a plain literal the added text would end at
  // the NUL, and the case would hold just the valid keys.
  const struct {
    std::string text;
    bool used;
  } cases[] = {
      {keys + " junk", false},
      {keys + "\0junk"s, false},  // the JSON library alone stops at the NUL
      {keys + "\0"s, false},
      {keys + "\n", true},
  };
  const std::string path = getenv("TARSEL_SNMP_KEY_FILE");
  for (const auto& c : cases) {
    // Truncating keeps the existing file's mode, so a case is decided by content and not by
    // permissions. The unnamed stream is closed at the end of this statement, so the text is
    // written out before loadSnmpKeys reads it.
    std::ofstream(path, std::ios::trunc) << c.text;
    settings::SnmpKeys read;
    EXPECT_EQ(settings::loadSnmpKeys(read), c.used) << c.text;
  }
}

TEST_F(BleSnmp, SettingsReportShowsSignedDbmAndTheMode) {
  Json r = bleReport();
  ASSERT_EQ(r.size(), 1u);
  // The byte is read as signed: 0xC4 is 196, and 196 - 256 = -60; likewise 0xBA gives -70 and 0xB0
  // gives -80. Comparing the dumped text also fixes the order of the members.
  EXPECT_EQ(r[0].dump(), R"({"TX Power":"0xC4 ==> -60dBm","Enabled":"PivotPass Only","Tap Range":"0xBA ==> -70dBm",)"
                         R"("PivotPass Range":"0xB0 ==> -80dBm"})");
  module_->sam().setObject(std::vector<uint8_t>(OID_BLE_TX_POWER, OID_BLE_TX_POWER + 6), {0x80});
  EXPECT_EQ(bleReport()[0]["TX Power"], "0x80 ==> -128dBm");
  writeSnmpKeys(kAuth, std::string(32, '7'));
  EXPECT_EQ(bleReport()[0].dump(), R"({"TX Power":"failed to read","Enabled":"failed to read",)"
                                   R"("Tap Range":"failed to read","PivotPass Range":"failed to read"})");
}

TEST_F(BleSnmp, ConfigReadFillsTheCopiesOrLeavesThem) {
  BleSettings s;
  ASSERT_EQ(readBleConfig(s), 1);
  EXPECT_EQ(s.txPower, 0xC4);
  EXPECT_EQ(s.tapIn, 0);
  EXPECT_EQ(s.pivotPass, 1);
  EXPECT_EQ(s.tapInRange, 0xBA);
  EXPECT_EQ(s.pivotPassRange, 0xB0);
  module_->sam().setKeys(fromHex(kAuth), std::vector<uint8_t>(16, 0x01));  // the module can no longer answer
  // The failing read gets the same struct again. Its earlier values must survive, so that a caller
  // can keep using them after a 0.
  BleSettings kept = s;
  EXPECT_EQ(readBleConfig(s), 0);
  EXPECT_EQ(s.txPower, kept.txPower);
  EXPECT_EQ(s.pivotPass, kept.pivotPass);
}

TEST_F(BleSnmp, WritesReachTheModule) {
  EXPECT_TRUE(setBleTxPower(0xC0));
  EXPECT_EQ(module_->sam().object(std::vector<uint8_t>(OID_BLE_TX_POWER, OID_BLE_TX_POWER + 6)), std::vector<uint8_t>{0xC0});
  ASSERT_EQ(uploadBleSettings(1, 1, 0xB5, 0xAB), 1);
  const auto record = module_->sam().object(std::vector<uint8_t>(OID_BLE_CONFIG, OID_BLE_CONFIG + 6));
  ASSERT_EQ(record.size(), 30u);
  // Both mode switches were 1 and share one byte, giving 3; the two ranges follow in the next
  // bytes.
  EXPECT_EQ(record[12], 3);
  EXPECT_EQ(record[13], 0xB5);
  EXPECT_EQ(record[14], 0xAB);
  const auto counter =
      module_->sam().object(std::vector<uint8_t>(OID_CONFIG_CHANGE_COUNTER, OID_CONFIG_CHANGE_COUNTER + 6));
  EXPECT_EQ(counter[3], 1);
  EXPECT_EQ(counter[16], 1);
  EXPECT_EQ(module_->plainBodies().back(), "A5028200");  // core reset
  module_->sam().setKeys(std::vector<uint8_t>(16, 0x01), fromHex(kPriv));  // Sets no longer authenticate
  EXPECT_FALSE(setBleTxPower(0xC0));
  EXPECT_EQ(uploadBleSettings(1, 0, 0, 0), 0);
}

// check presents a phone with the given PACS elements, calls checkBle twice and returns the second
// result. It relies on a fresh BLE state, so a test that uses it repeatedly has to call
// resetBleForTest in between.
class PhoneCheck : public BleSnmp {
 protected:
  BleCredential check(const std::vector<uint8_t>& pacs) {
    sim::SimPhone p;
    p.pacsElements = pacs;
    module_->presentPhone(p);
    EXPECT_FALSE(checkBle().found);  // the first call only asks the bridge's version
    return checkBle();
  }
};

TEST_F(PhoneCheck, PacsOf26BitsIsReportedAndTheMediaReleasedWith01) {
  const BleCredential c = check({0x80, 0x05, 0x06, 0xBD, 0x88, 0xEB, 0x80});
  ASSERT_TRUE(c.found);
  // Of the five content bytes the first, 06, counts unused bits, leaving 4 * 8 - 6 = 26.
  // 0xBD88EB80 shifted right by 6 is 0x02F623AE.
  EXPECT_EQ(c.bits, 26);
  EXPECT_EQ(c.pacs, "02F623AE");
  EXPECT_EQ(c.number, 0x02F623AEu);
  EXPECT_EQ(module_->deactivations(), std::vector<uint8_t>{0x01});
  EXPECT_EQ(countBodies("A012AD10A00E80020015810810203040506070"), 1u);  // the phone's serial number
}

TEST_F(PhoneCheck, PacsOf28Bits) {
  const BleCredential c = check({0x80, 0x05, 0x04, 0xAB, 0xCD, 0xEF, 0x10});
  ASSERT_TRUE(c.found);
  EXPECT_EQ(c.bits, 28);
  EXPECT_EQ(c.pacs, "0ABCDEF1");
  EXPECT_EQ(c.number, 0x0ABCDEF1u);
}

TEST_F(PhoneCheck, OtherLayoutsReleaseWith02AndReportNothing) {
  const std::vector<std::vector<uint8_t>> layouts = {
      {0x81, 0x05, 0x06, 0xBD, 0x88, 0xEB, 0x80},                                      // not an 80 element
      {0x80, 0x0A, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9},                                   // 9 bytes: more than 64 bits
      {0x80, 0x02, 0x08, 0xFF},                                                        // more unused bits than a byte
      {0x80, 0x30, 0x00},                                                              // longer than the reply
  };
  for (const auto& l : layouts) {
    // Puts the BLE state back to before the version query, which check expects of its first call.
    resetBleForTest();
    module_->clearFrames();
    // The list of releases grows over the loop, so each layout is compared with the count just
    // before it: one more release, and that one with 02.
    const size_t before = module_->deactivations().size();
    EXPECT_FALSE(check(l).found);
    ASSERT_EQ(module_->deactivations().size(), before + 1);
    EXPECT_EQ(module_->deactivations().back(), 0x02);
  }
}

TEST_F(PhoneCheck, NoPhoneEndsAfterTheStatus) {
  EXPECT_FALSE(checkBle().found);
  module_->clearFrames();
  EXPECT_FALSE(checkBle().found);
  ASSERT_EQ(module_->plainBodies().size(), 1u);
  EXPECT_EQ(module_->plainBodies()[0], "B5028100");
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace tarsel

namespace tarsel {
namespace READER_UNITY_ID {
namespace {

TEST_F(BleSnmp, ReadsAndPhoneCheckWorkInsideTheSession) {
  startSession();
  uint8_t value[256];
  size_t n = 0;
  ASSERT_EQ(readOidValue(OID_CORE_SERIAL_NUMBER, 5, value, sizeof value, n), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(value), n), "SIMCORE-000123");
  BleSettings s;
  EXPECT_EQ(readBleConfig(s), 1);
  sim::SimPhone p;
  p.pacsElements = {0x80, 0x05, 0x06, 0xBD, 0x88, 0xEB, 0x80};
  module_->presentPhone(p);
  checkBle();
  const BleCredential c = checkBle();
  EXPECT_TRUE(c.found) << cmdTarsel;
  // Without this check the test would pass even if the requests had gone out unprotected.
  EXPECT_GT(module_->protectedFrames(), 0u);
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace tarsel
