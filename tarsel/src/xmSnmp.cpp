// SNMPv3 exchanges with the module's secure access module, the BLE settings they reach,
// and the phone-credential check over the module's Bluetooth bridge.
#include <cstdio>
#include <cstring>
#include <vector>

#include "xmSnmp.h"
#include "card_data.h"
#include "encryption/aes.h"
#include "key_settings.h"
#include "reader_commands.h"
#include "tovelink/snmpV3.h"
#include "utils.h"

namespace tarsel {

BleSettings downloadBleSettings;
BleSettings eventBleSettings;

const uint8_t OID_CORE_SERIAL_NUMBER[5] = {0x03, 0x01, 0x07, 0x01, 0x09};
const uint8_t OID_BLE_TX_POWER[6] = {0x03, 0x01, 0x07, 0x03, 0x0A, 0x10};
const uint8_t OID_BLE_CONFIG[6] = {0x03, 0x01, 0x07, 0x03, 0x0A, 0x03};
const uint8_t OID_CONFIG_CHANGE_COUNTER[6] = {0x03, 0x01, 0x07, 0x03, 0x0A, 0x1E};

namespace {

uint8_t oem_engineId[4] = {0x03, 0x01, 0x07, 0x05};
uint8_t oem_username[4] = {0x03, 0x01, 0x07, 0x04};
constexpr size_t kBleConfigLength = 30;
constexpr size_t kValueBuffer = 256;

// Makes the next checkBle send the version request instead of looking for a credential.
bool g_bleFirstCall = true;

// Engine and user records over the keys of the key file; keys wiped on destruction.
struct SnmpContext {
  // engine points at user inside the same object, so a copied context would still refer to the
  // original's user. Users must test ok before relying on the keys.
  settings::SnmpKeys keys;
  EngineId engine{};
  Username user{};
  bool ok = false;
  SnmpContext() {
    ok = settings::loadSnmpKeys(keys);
    snmp_createEngineId(&engine, oem_engineId, sizeof oem_engineId);
    snmp_addUsername(&user, &engine, oem_username, sizeof oem_username, keys.privKey, keys.authKey);
    engine.usernameList = &user;
  }
  ~SnmpContext() { AesWipe(&keys, sizeof keys); }
};

// Sends one message in command 53; the reply message bytes, or empty.
std::vector<uint8_t> exchange(const uint8_t* msg, size_t length) {
  // An empty result stands for every failure: a message too short, a refused command or a
  // truncated reply.
  if (length <= 10) return {};
  char head[8];
  // The message is preceded by its length as four digits, so 138 bytes start with "008A".
  std::snprintf(head, sizeof head, "%04X", static_cast<unsigned>(length));
  if (sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, SAM_SEND_SNMP_MSG, head + bytesToHex(msg, length)) != CMD_OK) return {};
  const std::vector<uint8_t> body = replyBodyBytes(cmdTarsel);
  if (body.size() < 6) return {};
  // Byte 5 is the length of the message that starts at byte 6. With 0x50 there, the body must hold
  // at least 86 bytes.
  const size_t n = body[5];
  if (6 + n > body.size()) return {};
  return std::vector<uint8_t>(body.begin() + 6, body.begin() + 6 + static_cast<long>(n));
}

// One Get or Set; 1 with the reply's value.
int transact(const uint8_t* oid, size_t oidLength, const uint8_t* value, size_t valueLength, int requestType,
             uint8_t* out, size_t outCapacity, size_t& outLength) {
  // The same ids go to the builder and the decoder, which ties the reply to this request.
  // outLength is written only once a reply reaches decodeSNMP, so callers look at it only after a
  // return of 1.
  uint8_t msg[SNMP_MTU];
  size_t length = 0;
  SnmpRequestIds ids;
  if (createSnmpOem(oid, oidLength, value, valueLength, msg, length, requestType, ids) != 1) return 0;
  const std::vector<uint8_t> reply = exchange(msg, length);
  if (reply.empty()) return 0;
  return decodeSNMP(bytesToHex(reply.data(), reply.size()), reply.size(), ids, out, outCapacity, outLength);
}

// The value in the reply is dropped, but the reply still has to decode for the Set to count as
// done.
int setObject(const uint8_t* oid, size_t oidLength, const uint8_t* value, size_t valueLength) {
  uint8_t out[kValueBuffer];
  size_t n = 0;
  return transact(oid, oidLength, value, valueLength, 0, out, sizeof out, n);
}

// The byte is two's complement: 0xF4 is -12.
int signedDbm(uint8_t b) { return static_cast<int>(static_cast<int8_t>(b)); }

std::string dbmText(uint8_t b) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%02X ==> %ddBm", b, signedDbm(b));
  return text;
}

// Mode byte 12 to the two flags; false for a value of no meaning.
bool modeFlags(uint8_t mode, uint8_t& tapIn, uint8_t& pivotPass) {
  // Bit 0 is tapIn and bit 1 pivotPass, so 2 gives 0 and 1. Values above 3 leave both flags
  // untouched.
  if (mode > 3) return false;
  tapIn = mode & 1;
  pivotPass = (mode >> 1) & 1;
  return true;
}

}  // namespace

void resetBleForTest() { g_bleFirstCall = true; }

bool drawRequestId(uint32_t& id) {
  uint8_t b[4];
  if (!secureRandom_fill(b, sizeof b)) return false;
  const uint32_t drawn = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                         static_cast<uint32_t>(b[2]) << 8 | b[3];
  // A draw of 0xFFFFFFFF becomes 0x7FFFFF7F.
  id = drawn & ~(0x80000000u | 0x80u);
  return true;
}

int createSnmpOem(const uint8_t* oid, size_t oidLength, const uint8_t* value, size_t valueLength, uint8_t* msg,
                  size_t& msgLength, int requestType, SnmpRequestIds& ids) {
  // Cleared first, so that every failure leaves a length of 0.
  msgLength = 0;
  if (oid == nullptr || oidLength == 0 || oidLength > MAX_LEN_OID_VAL || valueLength > MAX_LEN_OID_VAL ||
      (valueLength > 0 && value == nullptr))
    return 0;
  SnmpContext ctx;
  if (!ctx.ok) return 0;
  // info points into these copies and into ctx, so they have to live until snmpV3_pack has run.
  // The length checks above keep the copies within their arrays.
  uint8_t oidCopy[MAX_LEN_OID_VAL] = {}, valueCopy[MAX_LEN_OID_VAL] = {};
  std::memcpy(oidCopy, oid, oidLength);
  if (valueLength > 0) std::memcpy(valueCopy, value, valueLength);
  if (!secureRandom_fill(ids.msgId, sizeof ids.msgId) || !drawRequestId(ids.requestId)) return 0;
  // A positive INTEGER in its shortest form: a peer that reads msgID as a number answers
  // without a leading zero byte, and such a reply would not match.
  ids.msgId[0] &= 0x7F;
  // The first byte thus ends up in 1..127: 0x80 is masked to 0 and becomes 1, while 0xFF becomes
  // 0x7F.
  if (ids.msgId[0] == 0) ids.msgId[0] = 1;
  // Kept with the ids because decodeSNMP demands an authenticated reply only for a Set.
  ids.isSet = requestType == 0;

  SnmpV3_MessageInfo info{};
  info.engineId = &ctx.engine;
  info.username = &ctx.user;
  info.msgId = ids.msgId;
  info.msgIdLength = sizeof ids.msgId;
  info.requestId = ids.requestId;
  info.engineBoots = 0;
  info.engineTime = 0;
  info.securityModel = SECURITY_MODEL;
  info.requestType = ids.isSet ? SNMP_SET_REQUEST : SNMP_GET_REQUEST;
  info.protocolFlags = ids.isSet ? (SNMP_AUTH_FLAG | SNMP_PRIV_FLAG) : SNMP_PRIV_FLAG;
  info.responseOid = oidCopy;
  info.responseOidLength = static_cast<u2>(oidLength);
  info.responseValue = valueCopy;
  // A Get carries no value, even if the caller passed one.
  info.responseValueLength = ids.isSet ? static_cast<u2>(valueLength) : 0;
  info.responseTag = ASN1_TAG_OCTETSTRING;
  const u2 n = snmpV3_pack(&info, msg, SNMP_MSG_MAX_SIZE);
  if (n == 0) return 0;
  msgLength = n;
  return 1;
}

// hexText must hold 2 * count digits and bytes must have room for count.
size_t to_byte_array(const char* hexText, size_t count, uint8_t* bytes) {
  HexStringToByteArray(bytes, hexText, 2 * count);
  return count;
}

int decodeSNMP(const std::string& hexText, size_t count, const SnmpRequestIds& ids, uint8_t* value, size_t valueCapacity,
               size_t& valueLength) {
  valueLength = 0;
  // The conversion reads 2 * count characters without looking at the text's length, so a shorter
  // text is refused here.
  if (count == 0 || count > SNMP_MTU || hexText.size() < 2 * count) return 0;
  std::vector<uint8_t> message(count);
  to_byte_array(hexText.c_str(), count, message.data());
  SnmpContext ctx;
  if (!ctx.ok) return 0;
  SnmpV3_MessageInfo info{};
  info.engineId = &ctx.engine;
  uint8_t msgId[4];
  std::memcpy(msgId, ids.msgId, sizeof msgId);
  // The ids of the request are handed to the unpacker along with the engine and user records.
  info.msgId = msgId;
  info.msgIdLength = sizeof msgId;
  info.requestId = ids.requestId;
  if (!snmpV3_unpack(message.data(), static_cast<u2>(count), &info)) return 0;
  // The reply to an encrypted request is encrypted; a Set's reply is also authenticated.
  if (!(info.protocolFlags & SNMP_PRIV_FLAG) || (ids.isSet && !(info.protocolFlags & SNMP_AUTH_FLAG))) return 0;
  if (info.responseValue == nullptr || info.responseValueLength > valueCapacity) return 0;
  const uint8_t* begin = message.data();
  // The value must lie wholly inside message, since it is copied from there. The copy has to be
  // made before returning, because message is freed then.
  if (info.responseValue < begin || info.responseValue + info.responseValueLength > begin + message.size()) return 0;
  std::memcpy(value, info.responseValue, info.responseValueLength);
  valueLength = info.responseValueLength;
  return 1;
}

int readOidValue(const uint8_t* oid, size_t oidLength, uint8_t* value, size_t valueCapacity, size_t& valueLength) {
  // Request type 1 makes this a Get, which needs no value.
  return transact(oid, oidLength, nullptr, 0, 1, value, valueCapacity, valueLength);
}

bool setBleTxPower(uint8_t level) { return setObject(OID_BLE_TX_POWER, sizeof OID_BLE_TX_POWER, &level, 1) == 1; }

int uploadBleSettings(uint8_t tapIn, uint8_t pivotPass, uint8_t tapInRange, uint8_t pivotPassRange) {
  // The bytes after the twelve listed start as zero. Bytes 12 to 14 are filled in below and 15 to
  // 29 stay zero.
  uint8_t record[kBleConfigLength] = {0x0E, 0x05, 0x08, 'S', 'I', 'M', 'B', 0x07, 0xFF, 0x2E, 0x01, 0x13};
  // The reverse of modeFlags: both flags set give 3, pivotPass alone gives 2.
  record[12] = static_cast<uint8_t>((tapIn ? 1 : 0) | (pivotPass ? 2 : 0));
  record[13] = tapInRange;
  record[14] = pivotPassRange;
  if (setObject(OID_BLE_CONFIG, sizeof OID_BLE_CONFIG, record, sizeof record) != 1) return 0;
  uint8_t counter[kValueBuffer] = {};
  size_t n = 0;
  // The read is capped at MAX_LEN_OID_VAL because createSnmpOem refuses a longer value when it is
  // written back. At least 17 bytes are needed since byte 16 is changed.
  if (readOidValue(OID_CONFIG_CHANGE_COUNTER, sizeof OID_CONFIG_CHANGE_COUNTER, counter, MAX_LEN_OID_VAL, n) != 1 || n < 17)
    return 0;
  // Both bytes go up by one without a carry, so 0xFF wraps to 0. The other bytes are written back
  // as read.
  counter[3] = static_cast<uint8_t>(counter[3] + 1);
  counter[16] = static_cast<uint8_t>(counter[16] + 1);
  if (setObject(OID_CONFIG_CHANGE_COUNTER, sizeof OID_CONFIG_CHANGE_COUNTER, counter, n) != 1) return 0;
  // The reset comes last, after both writes have been confirmed. Its own outcome does not change
  // the return value.
  sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, RESET_CORE, "");
  return 1;
}

int readBleConfig(BleSettings& out) {
  uint8_t value[kValueBuffer] = {};
  size_t n = 0;
  if (readOidValue(OID_BLE_TX_POWER, sizeof OID_BLE_TX_POWER, value, sizeof value, n) != 1 || n < 1) return 0;
  // Works on a copy, so that a failure of the second read leaves out untouched although the power
  // was already read.
  BleSettings read = out;
  read.txPower = value[0];
  std::memset(value, 0, sizeof value);
  if (readOidValue(OID_BLE_CONFIG, sizeof OID_BLE_CONFIG, value, sizeof value, n) != 1 || n < 15) return 0;
  // A mode above 3 keeps the flags that out had, and the call still succeeds with the new ranges.
  modeFlags(value[12], read.tapIn, read.pivotPass);
  read.tapInRange = value[13];
  read.pivotPassRange = value[14];
  out = read;
  return 1;
}

// A failed read is not reported; eventBleSettings then keeps its earlier values.
void readBleConfig() { readBleConfig(eventBleSettings); }

void requestBleSettings(const Json&, Json& result) {
  const char* const failed = "failed to read";
  uint8_t power[kValueBuffer] = {}, config[kValueBuffer] = {};
  size_t np = 0, nc = 0;
  // The two reads are independent, so when one fails the report still shows the values of the
  // other.
  const bool havePower = readOidValue(OID_BLE_TX_POWER, sizeof OID_BLE_TX_POWER, power, sizeof power, np) == 1 && np >= 1;
  const bool haveConfig = readOidValue(OID_BLE_CONFIG, sizeof OID_BLE_CONFIG, config, sizeof config, nc) == 1 && nc >= 15;
  const char* const modes[] = {"Both Off", "Tap Only", "PivotPass Only", "Both On"};
  Json o = Json::object();
  o["TX Power"] = havePower ? dbmText(power[0]) : failed;
  // The bound on byte 12 keeps the index inside modes, whose order follows the bits of modeFlags.
  o["Enabled"] = haveConfig && config[12] <= 3 ? modes[config[12]] : failed;
  o["Tap Range"] = haveConfig ? dbmText(config[13]) : failed;
  o["PivotPass Range"] = haveConfig ? dbmText(config[14]) : failed;
  result.push_back(o);
}

// Looks for a phone in the bridge's status, presents its identifier to the module as a detected
// card, reads the PACS data and then deactivates the media. Returns at any step leave found false,
// as does the first call.
BleCredential checkBle() {
  BleCredential c;
  if (g_bleFirstCall) {
    sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, BT_GET_VERSION, "");
    g_bleFirstCall = false;
    return c;
  }
  if (sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, BT_GET_STATUS, "") != CMD_OK) return c;
  std::vector<uint8_t> b = replyBodyBytes(cmdTarsel);
  if (b.size() < 10 || b[0] != 0xBD || b[4] != 0xB6 || b[8] != 0xA1) return c;
  size_t count = b[9];
  // A length byte of 0x80 to 0x8F is followed by the length in two bytes: 01 10 means 272. The
  // count only tells whether there is an entry; the identifier is read at a fixed offset.
  if ((b[9] & 0xF0) == 0x80) {
    if (b.size() < 12) return c;
    count = static_cast<size_t>(b[10]) << 8 | b[11];
  }
  // The identifier fills bytes 22 to 29, hence the minimum of 30.
  if (count <= 3 || b.size() < 30) return c;
  const std::string csn = bytesToHex(b.data() + 22, 8);
  if (sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, SET_DETECTED_CARD_INFO, "08" + csn) != CMD_OK ||
      sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, READ_PACS_DATA, "") != CMD_OK)
    return c;
  b = replyBodyBytes(cmdTarsel);
  const std::string media = csn.substr(0, 12);
  bool ours = b.size() >= 9 && b[0] == 0xBD && b[2] == 0xB3 && b[4] == 0xA0 && b[6] == 0x80;
  size_t L = 0;
  unsigned U = 0;
  if (ours) {
    // L counts the padding byte U as well as the data, so the data is L - 1 bytes from byte 9.
    L = b[7];
    U = b[8];
    // Another layout: PACS bytes past the reply, more than the 64-bit number holds, more
    // padding than a byte or than the data.
    ours = L >= 1 && 8 + L <= b.size() && L - 1 <= 8 && U <= 7 && (L - 1) * 8 >= U;
  }
  if (ours) {
    std::string text = bytesToHex(b.data() + 9, L - 1);
    ours = text.size() <= 2 * 31 && shiftArrayRight(text, static_cast<int>(U));
    if (ours) {
      // Built from the raw bytes, because text has already been shifted. With L 5, U 6 and data 12
      // 34 56 40, bits is 32 - 6 = 26 and number is 0x12345640 >> 6 = 0x48D159.
      uint64_t number = 0;
      for (size_t i = 0; i + 1 < L; ++i) number = number << 8 | b[9 + i];
      c.found = true;
      c.bits = static_cast<int>((L - 1) * 8 - U);
      c.pacs = text;
      c.number = number >> U;
    }
  }
  // Sent whether or not the data was accepted, ending in 01 for a credential found and 02
  // otherwise. media is the first six bytes of the identifier.
  sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, BT_DEACTIVATE_MEDIA, media + (c.found ? "01" : "02"));
  return c;
}

}  // namespace tarsel
