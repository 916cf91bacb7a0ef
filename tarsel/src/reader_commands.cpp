/*
 * Turns a command code and hex parameter text into a framed message for the reader module, and the
 * answer back into hex text. sendMessageReader drives the path: buildCommandBody fills a BER
 * template, encryptReaderMessage wraps it when the secure channel applies, appendLengthCrc frames
 * it, and decryptReaderMessage restores a plain frame from the reply. Lengths count bytes while
 * the strings hold two characters per byte, hence the halving and doubling. channelNumber and
 * useExtendedTime are plain globals shared by successive calls, so two threads must not send at
 * once.
 */
#include "reader_commands.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "events.h"
#include "reader_frame.h"
#include "reader_state.h"
#include "secureSession.h"
#include "serial_port.h"
#include "utils.h"

namespace tarsel {

std::string cmdTarsel;
std::string parmTarsel;
// Two hex digits for the next frame. It changes only once a frame is built, so a refused command
// leaves the earlier channel in force.
std::string channelNumber = "00";
// Wait class (0, 1 or 2) of the command under way. It returns to 0 when a reply fits the caller's
// buffer and keeps its value after a missing or undecryptable one.
int useExtendedTime = 0;

namespace {

// Reads a parameter text left to right; every read is checked against the end.
class ParamReader {
 public:
  explicit ParamReader(const std::string& text) : text_(text) {}
  bool ok() const { return ok_; }
  // A one-byte (2 digits) or two-byte (4 digits) number.
  unsigned byte() { return number(2); }
  unsigned word() { return number(4); }
  uint32_t longWord() { return number(8); }
  // `bytes` bytes of value as text.
  std::string value(size_t bytes) {
    // pos_ never passes the end, so the subtraction cannot wrap. The first short read clears ok_
    // for good and later reads yield empty text or 0, so callers may test ok() once after several
    // reads.
    if (!ok_ || text_.size() - pos_ < 2 * bytes) {
      ok_ = false;
      return std::string();
    }
    std::string v = text_.substr(pos_, 2 * bytes);
    pos_ += 2 * bytes;
    return v;
  }

 private:
  uint32_t number(size_t digits) {
    if (!ok_ || text_.size() - pos_ < digits) {
      ok_ = false;
      return 0;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < digits; ++i) v = (v << 4) | hexChToNibble(text_[pos_ + i]);
    pos_ += digits;
    return v;
  }
  const std::string& text_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Keeps the low byte only: 0x105 would come out as "05", so a length must be bounded before it
// gets here.
std::string hex2(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02X", v & 0xFFu);
  return b;
}
std::string hex4(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v & 0xFFFFu);
  return b;
}

// One element with a short-form length (content below 128 bytes) or the two-byte
// long form "82LLLL".
std::string tlv(const std::string& tag, const std::string& content) {
  // The content is hex text, so its size is halved: tag "30" with "80010A" gives "300380010A".
  return tag + hex2(static_cast<unsigned>(content.size() / 2)) + content;
}
std::string tlvLong(const std::string& tag, const std::string& content) {
  return tag + "82" + hex4(static_cast<unsigned>(content.size() / 2)) + content;
}

// Identifiers under the private-enterprise arc 1.3.6.1.4.1.99999, padded with further
// arcs to the length each template slot holds.
std::string oid(size_t bytes, unsigned leaf) {
  std::string v = "2B06010401868D1F";  // 1.3.6.1.4.1.99999
  // Padding arcs count up from 1 until one byte is left for the leaf. For 19 bytes the 8-byte
  // prefix gets ten arcs, 01 to 0A, and then the leaf.
  unsigned arc = 1;
  while (v.size() / 2 + 1 < bytes) v += hex2(arc++ & 0x7F);
  v += hex2(leaf & 0x7F);
  return v;
}

std::string asciiHex(const char* text) {
  return bytesToHex(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

const char* const kApplicationId = "TARSEL-BIO-APP-01";  // 17 characters

// Fixed authentication templates: A0 { A5 { A6 { A1 { 30 { 80 .. 84 } } } } }.
std::string authTemplate(const std::string& e80, const std::string& e81, const std::string& e82,
                         const std::string& e83, const std::string& e84) {
  // Built from the inside out, since each length needs finished content. In templateA the five
  // elements take 19 + 21 + 21 + 20 + 5 = 86 bytes and the wrappers hold 88, 90, 92 and 94, within
  // the short form's 127.
  const std::string seq = tlv("30", tlv("80", e80) + tlv("81", e81) + tlv("82", e82) + tlv("83", e83) + tlv("84", e84));
  return tlv("A0", tlv("A5", tlv("A6", tlv("A1", seq))));
}

std::string templateA() { return authTemplate(asciiHex(kApplicationId), oid(19, 1), oid(19, 2), oid(18, 3), "020000"); }
std::string templateB() { return authTemplate("", oid(19, 4), oid(19, 5), oid(18, 6), "090008"); }
std::string templateC(const char* option) {
  return authTemplate(oid(17, 7), oid(19, 8), oid(19, 9), oid(18, 10), option);
}
std::string templateD() {
  const std::string seq = tlvLong("30", tlvLong("80", oid(13, 11)) + tlvLong("81", "030501") + tlvLong("82", "030502") +
                                            tlvLong("83", "030503") + tlvLong("84", "01"));
  return tlvLong("A0", tlvLong("A5", tlvLong("A6", tlvLong("A1", seq))));
}

// Application management (code 55); n must be 7 for the fixed outer lengths to hold.
std::string applicationManagement(const std::string& value, unsigned x, unsigned y) {
  const std::string keys = "80010081020085" + tlv("82", oid(19, 12)) + tlv("83", oid(19, 13));
  const std::string a6 = tlv("A6", tlv("30", keys));
  const std::string seq1 = tlv("30", "800101" + std::string("81020084") + tlv("82", oid(18, 14)));
  const std::string seq2 = tlv("30", "800102" + std::string("81020084") + tlv("82", oid(18, 15)));
  const std::string a7 = tlv("A7", seq1 + seq2);
  const std::string a4content = "8001" + hex2(x) + "8101" + hex2(y) + tlv("82", asciiHex(kApplicationId)) +
                                tlv("83", value) + "841DDF6E0102DF6F0102C0020102C1020102C2020102C3020102DF00020102" +
                                "8518DF6F0102DF6E0102C00102C10102C20102C30102DF000102" + a6 + a7;
  // Lengths from 128 to 255 take "81" and one byte, so each level adds 3 bytes. With a 7-byte
  // value the content is 204 bytes and the levels above hold 207, 210 and 213.
  auto wrap81 = [](const std::string& tag, const std::string& content) {
    return tag + "81" + hex2(static_cast<unsigned>(content.size() / 2)) + content;
  };
  return wrap81("A0", wrap81("A5", wrap81("A6", wrap81("A4", a4content))));
}

// The fields of the biometric application commands: a (one-byte length, at most 7),
// b (one-byte, at most 15), then one or two values with two-byte lengths of at most 999,
// laid out as 80 a, 81 b, 82 82 c [, 83 82 d].
struct BioFields {
  // Pairs of byte count and hex text. elements() indexes the first two unchecked, so call it only
  // after readBioFields has succeeded.
  std::vector<std::pair<unsigned, std::string>> f;
  unsigned sum() const {
    unsigned s = 0;
    for (const auto& e : f) s += e.first;
    return s;
  }
  std::string elements() const {
    std::string out = "80" + hex2(f[0].first) + f[0].second + "81" + hex2(f[1].first) + f[1].second;
    // The index doubles as the tag's low digit, and the second "82" announces a two-byte length: a
    // 16-byte value at index 2 begins "82820010".
    for (size_t i = 2; i < f.size(); ++i) out += "8" + std::to_string(i) + "82" + hex4(f[i].first) + f[i].second;
    return out;
  }
};

bool readBioFields(ParamReader& p, int wordFields, BioFields& out) {
  const unsigned a = p.byte();
  if (!p.ok() || a > 7) return false;
  out.f.emplace_back(a, p.value(a));
  const unsigned b = p.byte();
  if (!p.ok() || b > 15) return false;
  out.f.emplace_back(b, p.value(b));
  for (int i = 0; i < wordFields; ++i) {
    const unsigned n = p.word();
    if (!p.ok() || n > 999) return false;
    out.f.emplace_back(n, p.value(n));
  }
  return p.ok();
}

// One-byte lengths in these templates are short-form BER: at most 127.
constexpr unsigned kShortMax = 0x7F;
constexpr unsigned kLongMax = 0xFFFF;

}  // namespace

int replyPollsFor(int v) { return v == 1 ? 800 : v == 2 ? 60000 : 600; }

// False for an unknown code, a parameter that is too short or out of range, or a body too long for
// a frame; `out` may then be half filled. Surplus characters after the parameters a command reads
// are ignored.
bool buildCommandBody(int command, const std::string& parameterData, CommandBody& out) {
  ParamReader p(parameterData);
  std::string& b = out.body;
  b.clear();
  out.wait = 0;
  switch (command) {
    case REQUEST_SAM_FIRMWARE_VERSION: b = "A0028200"; break;
    case SCAN_FIELD_FOR_CARD: {
      // With one of the options on, the body is "A005A603800102"; otherwise the element stays
      // empty, "A004A6028000".
      const std::string param = (enableDravo || enableMifare || enableTenlo) ? "02" : "";
      const unsigned n = static_cast<unsigned>(param.size() / 2);
      b = "A0" + hex2(n + 4) + "A6" + hex2(n + 2) + "80" + hex2(n) + param;
      break;
    }
    case SELECT_DRAVO_CARD: b = "A006A504A6028000"; break;
    case AUTHENTICATE_DRAVO_CARD: b = templateA(); out.wait = 2; break;
    case READ_DRAVO_DATA: {
      const unsigned t = p.word();
      // The wrappers add 2 bytes each, which leaves at most 119 for the tag. A 3-byte tag gives
      // lengths 3, 5, 7, 9 and 11 from the inside out.
      if (!p.ok() || t + 8 > kShortMax) return false;
      const std::string tag = p.value(t);
      b = "A0" + hex2(t + 8) + "A5" + hex2(t + 6) + "A6" + hex2(t + 4) + "A2" + hex2(t + 2) + "80" + hex2(t) + tag;
      out.wait = 2;
      break;
    }
    case WRITE_DRAVO_DATA: {
      const unsigned t = p.byte();
      if (!p.ok() || t > kShortMax) return false;
      const std::string tag = p.value(t);
      const unsigned d = p.word();
      if (!p.ok() || t + d + 18 > kLongMax) return false;
      const std::string data = p.value(d);
      // A3 holds 2 + t and 4 + d bytes, and each further level adds a tag and a three-byte length
      // field. For t = 3 and d = 16 the lengths are 25, 29, 33 and 37.
      b = "A082" + hex4(t + d + 18) + "A582" + hex4(t + d + 14) + "A682" + hex4(t + d + 10) + "A382" + hex4(t + d + 6) +
          "80" + hex2(t) + tag + "8182" + hex4(d) + data;
      out.wait = 2;
      break;
    }
    case TURN_OFF_RF_FIELD: b = "A0028E00"; break;
    case READ_PACS_DATA: b = "A008BE06800104890100"; out.wait = 2; break;
    case SCAN_PROCESS_MEDIA_CARDS: b = "A0028700"; break;
    case CHANGE_BAUD_RATE: b = "A507A405800301C200"; break;
    case SWITCH_AUTONOMOUS_MODE_OFF: b = "A0028300"; break;
    case RESUME_AUTONOMOUS_MODE: b = "A0028400"; break;
    case SELECT_DRAVO_CARD_ADV: {
      const unsigned n = p.byte();
      if (!p.ok() || n > 32) return false;
      const std::string v = p.value(n);
      b = "A082" + hex4(n + 12) + "A582" + hex4(n + 8) + "A682" + hex4(n + 4) + "8082" + hex4(n) + v;
      out.wait = 2;
      break;
    }
    case AUTHENTICATE_DRAVO_CARD_ADV: {
      std::string fields;
      unsigned sum = 0;
      for (int i = 0; i < 5; ++i) {
        const unsigned n = p.byte();
        if (!p.ok() || n > (i < 4 ? 32u : 8u)) return false;
        const std::string v = p.value(n);
        fields += "8" + std::to_string(i) + "82" + hex4(n) + v;
        sum += n;
      }
      if (!p.ok()) return false;
      // Five field headers of 4 bytes make the 20, and each enclosing level adds 4 more.
      b = "A082" + hex4(sum + 36) + "A582" + hex4(sum + 32) + "A682" + hex4(sum + 28) + "A182" + hex4(sum + 24) +
          "3082" + hex4(sum + 20) + fields;
      out.wait = 2;
      break;
    }
    case CHANGE_BAUD_RATE_ADV: {
      const uint32_t speed = p.longWord();
      // Declarators are evaluated left to right, so x, y and z follow the order of the text. Calls
      // placed directly in an argument list would have no fixed order.
      const unsigned x = p.byte(), y = p.byte(), z = p.byte();
      if (!p.ok()) return false;
      char text[80];
      // The zero-padded widths keep the fixed lengths true: 6 + 3 + 8 = 17 bytes (hex 11) under A4
      // and 19 (hex 13) under A5.
      std::snprintf(text, sizeof text, "A513A4118004%08X8401%02XA8068001%02X8101%02X", static_cast<unsigned>(speed), x, y, z);
      b = text;
      break;
    }
    case SET_LED_COLOUR:
    case ACTIVATE_BUZZER: {
      const unsigned v = p.byte();
      if (!p.ok()) return false;
      b = std::string(command == SET_LED_COLOUR ? "A605A0038601" : "A605A0038701") + hex2(v);
      break;
    }
    case SET_LED_COLOUR_PATTERN:
    case ACTIVATE_BUZZER_PATTERN: {
      const unsigned total = p.word();
      const unsigned alternate = p.byte(), initial = p.byte(), alternateState = p.byte(), initialState = p.byte();
      if (!p.ok()) return false;
      // `alternate` and `initial` are read as one byte but sent as two, so 05 becomes 0005. The
      // elements then take 4 + 4 + 4 + 3 + 3 = 18 bytes, the 12 in the prefix.
      b = std::string(command == SET_LED_COLOUR_PATTERN ? "A616A114A0128002" : "A616A114A1128002") + hex4(total) +
          "8102" + hex4(alternate) + "8202" + hex4(initial) + "8301" + hex2(alternateState) + "8401" + hex2(initialState);
      break;
    }
    case SET_DETECTED_CARD_INFO: {
      const unsigned n = p.byte();
      if (!p.ok() || n > 8) return false;
      const std::string v = p.value(n);
      b = "A0" + hex2(n + 10) + "AD" + hex2(n + 8) + "A0" + hex2(n + 6) + "8002001581" + hex2(n) + v;
      break;
    }
    case BT_GET_VERSION: b = "B5028000"; out.wait = 1; break;
    case BT_GET_STATUS: b = "B5028100"; out.wait = 1; break;
    case BT_TRANSCEIVE: {
      const unsigned n = p.word();
      if (!p.ok() || n + 4 > kLongMax) return false;
      const std::string data = p.value(n);
      b = "B582" + hex4(n + 4) + "A282" + hex4(n) + "80" + data;
      break;
    }
    case BT_DEACTIVATE_MEDIA: {
      const std::string six = p.value(6);
      const unsigned one = p.byte();
      if (!p.ok()) return false;
      b = "B50DA30B8006" + six + "8101" + hex2(one);
      out.wait = 2;
      break;
    }
    case BT_GET_PROPERTIES: b = "B5028400"; break;
    case BT_INIT_WRITE: b = "B5028600"; break;
    case BT_WRITE_DATA: {
      const unsigned n = p.word();
      if (!p.ok() || n + 4 > kLongMax) return false;
      const std::string data = p.value(n);
      b = "B582" + hex4(n + 4) + "8782" + hex4(n) + data;
      break;
    }
    case BT_FINALIZE_WRITE: b = "B5028800"; break;
    case BT_INIT_BOOTLOAD: b = "B5028A00"; break;
    case BT_ACTIVATE_ADMIN_MODE: b = "B5028D00"; break;
    case BT_DEACTIVATE_ADMIN_MODE: b = "B5028E00"; break;
    case BT_GET_ADMIN_MODE_OPERATION_REQUEST: b = "B5028F00"; break;
    case SAM_SEND_SNMP_MSG: {
      const unsigned n = p.word();
      if (!p.ok() || n + 4 > kLongMax) return false;
      const std::string msg = p.value(n);
      b = "A082" + hex4(n + 4) + "9482" + hex4(n) + msg;
      out.wait = 2;
      break;
    }
    case PERFORM_ANTICOLLISION: b = "A006B70480020405"; break;
    case APPLICATION_MANAGEMENT_REQUEST: {
      const unsigned n = p.byte();
      if (!p.ok() || n != 7) return false;
      const std::string v = p.value(n);
      const unsigned x = p.byte(), y = p.byte();
      if (!p.ok()) return false;
      b = applicationManagement(v, x, y);
      out.wait = 1;
      break;
    }
    case AUTHENTICATE_GDF_DRAVO_CARD: b = templateB(); out.wait = 1; break;
    case GET_LAST_DIVERSIFIER: b = "A006A504A6028500"; break;
    case REQUEST_CORE_FIRMWARE_VERSION: b = "A5028600"; break;
    case AUTHENTICATE_DRAVO_CARD_ES_PROFILE: b = templateD(); out.wait = 1; break;
    case GET_TAMPER_STATE_CORE: b = "A5028700"; break;
    case SCAN_AND_PROCESS_MEDIA: b = "A0028700"; break;
    case SAM_GET_SERIAL_NUMBER: b = "A0029600"; break;
    case AUTHENTICATE_BIO_ADF_READ: b = templateC("01"); break;
    case GET_BIO_CONTENT_DATA: {
      BioFields f;
      if (!readBioFields(p, 1, f)) return false;
      const unsigned s = f.sum();
      // The element headers take 2 + 2 + 4 = 8 bytes beyond the values, and the two-byte tag BF46
      // with its length field adds 5.
      b = "A082" + hex4(s + 13) + "BF4682" + hex4(s + 8) + f.elements();
      out.wait = 2;
      break;
    }
    case CREATE_BIO_ADF: {
      BioFields f;
      if (!readBioFields(p, 2, f)) return false;
      const unsigned s = f.sum();
      // The second long value adds 4 header bytes and the fixed tail 8, hence 20.
      b = "A082" + hex4(s + 25) + "BF4782" + hex4(s + 20) + f.elements() + "8401808501018600";
      out.wait = 2;
      break;
    }
    case AUTHENTICATE_BIO_ADF_WRITE: b = templateC("02"); break;
    case GET_ALGO_INFO: b = "A006A504A6028900"; break;
    case RESET_CORE: b = "A5028200"; break;
    case AUTHENTICATE_GDF_DRAVO_CARD_REF_OID:
      b = "A01EA51CA61AA118301680008103030601820303060283030306038403090008";
      out.wait = 1;
      break;
    case REQUEST_SAM_SERIAL: b = "A0029600"; break;
    case SAM_COMMAND_SECURE_CHANNEL_INIT_AUTH: {
      const std::string keyRef = p.value(1);
      const std::string challenge = p.value(8);
      if (!p.ok()) return false;
      b = "A015AF138001008101" + keyRef + "8208" + challenge + "830100";
      break;
    }
    case SAM_COMMAND_SECURE_CHANNEL_CONTINUE_AUTH: {
      // Read only to step over it: the body does not carry the channel, and sendMessageReader
      // takes it from the same two characters for the frame.
      const std::string channel = p.value(1);
      const std::string first = p.value(16);
      const std::string second = p.value(16);
      if (!p.ok()) return false;
      b = "A026B0248010" + first + "8110" + second;
      break;
    }
    case CARD_API_LOAD_KEY_SECURE_CH: {
      const std::string keyRef = p.value(1);
      const std::string key = p.value(16);
      if (!p.ok()) return false;
      b = "A022A520A51E800101" + std::string("8101") + keyRef + "8210" + key + "830180" + "840100";
      out.wait = 2;
      break;
    }
    case CARD_API_SECURE_CH_TERMINATE: b = "A0029100"; out.wait = 2; break;
    default:
      return false;  // no template: nothing is sent
  }
  // The limit counts characters, two for each header and CRC byte. ok() also catches a last value
  // cut short in the cases that do not test it themselves.
  return p.ok() && 2 * (READER_MESSAGE_HEADER_BYTE_LENGTH + READER_MESSAGE_CRC_BYTE_LENGTH) + b.size() <= MAX_COMMAND_FRAME_TEXT;
}

// These two must go out in clear: sendMessageReader refuses an encrypted command while no session
// is active, so a session could not be set up through them.
bool inSecureSessionExemptionList(int command) {
  return command == SAM_COMMAND_SECURE_CHANNEL_INIT_AUTH || command == SAM_COMMAND_SECURE_CHANNEL_CONTINUE_AUTH;
}

// The command itself is still encrypted; its reply is taken as it arrives.
bool inDecryptExemptionList(int command) { return command == CARD_API_SECURE_CH_TERMINATE; }

// Only bodies under tag A0 qualify, so those starting with A5, A6 or B5 go out in clear even
// during a session.
bool isUseSecureChannelMessage(int command, const std::string& body) {
  return body.compare(0, 2, "A0") == 0 && !inSecureSessionExemptionList(command) && SecureSession_IsSupported();
}

// Encrypts the content, keeps the outer tag readable and writes a new length. For "A0028200" the
// encrypted part is the two bytes 82 00. `body` changes only on success.
bool encryptReaderMessage(std::string& body) {
  if (body.size() < 4) return false;
  const std::string tag = body.substr(0, 2);
  const size_t lengthChars = getLengthOfLength(true, body.c_str() + 2);
  if (2 + lengthChars > body.size()) return false;
  const std::string content = body.substr(2 + lengthChars);
  const size_t contentBytes = content.size() / 2;
  // Room for the padding block and the MAC.
  if (contentBytes + 2 * AES_BLOCK_SIZE > MAX_ENCRYPTED_MESSAGE_LENGTH) return false;
  // Sized to the maximum because the encrypted result overwrites the input and may be longer.
  std::vector<uint8_t> bytes(MAX_ENCRYPTED_MESSAGE_LENGTH);
  HexStringToByteArray(bytes.data(), content.c_str(), content.size());
  const int n = SecureSession_EncryptMessage(bytes.data(), static_cast<int>(contentBytes));
  if (n < 0 || static_cast<size_t>(n) > MAX_ENCRYPTED_MESSAGE_LENGTH) return false;
  body = tag + lengthToAsn1LengthString(static_cast<uint32_t>(n)) + bytesToHex(bytes.data(), static_cast<size_t>(n));
  return true;
}

// Works on copies and writes to `bytes` only at the end, so after -1 the caller still has the
// reply as received. On success the result is the new frame length, CRC included.
int decryptReaderMessage(uint8_t* bytes, size_t count, size_t capacity, DecryptFn decrypt) {
  const size_t end = count >= READER_MESSAGE_CRC_BYTE_LENGTH ? count - READER_MESSAGE_CRC_BYTE_LENGTH : 0;
  size_t pos = READER_MESSAGE_HEADER_BYTE_LENGTH;
  if (pos + 2 > end) return -1;
  const uint8_t outerTag = bytes[pos];
  pos += 1 + getLengthOfLength(false, bytes + pos + 1);
  uint8_t innerTag = 0;
  // Under BD the ciphertext sits one level deeper, behind a second tag that must be kept for the
  // rebuilt frame.
  if (outerTag == 0xBD) {
    if (pos + 2 > end) return -1;
    innerTag = bytes[pos];
    pos += 1 + getLengthOfLength(false, bytes + pos + 1);
  }
  if (pos >= end) return -1;
  const size_t cipherLength = end - pos;
  if (cipherLength % AES_BLOCK_SIZE != 0 || cipherLength > MAX_ENCRYPTED_MESSAGE_LENGTH) return -1;
  std::vector<uint8_t> work(MAX_ENCRYPTED_MESSAGE_LENGTH);
  std::memcpy(work.data(), bytes + pos, cipherLength);
  const int plain = decrypt(work.data(), static_cast<int>(cipherLength));
  // Only the first cipherLength bytes of `work` came from the reply, so a longer result is
  // refused.
  if (plain < 0 || static_cast<size_t>(plain) >= capacity || static_cast<size_t>(plain) > cipherLength) return -1;
  auto berLength = [](uint32_t n, std::vector<uint8_t>& out) {
    uint8_t tmp[8];
    int k = lengthToAsn1Length(n, tmp);
    if (k == 0) tmp[k++] = 0;  // an empty value still needs its length byte
    out.insert(out.end(), tmp, tmp + k);
  };
  std::vector<uint8_t> rebuilt(bytes, bytes + READER_MESSAGE_HEADER_BYTE_LENGTH);
  rebuilt.push_back(outerTag);
  if (outerTag == 0xBD) {
    // The inner length field is encoded first because its own size counts in the outer length: for
    // 5 plain bytes it takes one byte, so BD holds 1 + 1 + 5 = 7.
    std::vector<uint8_t> inner;
    berLength(static_cast<uint32_t>(plain), inner);
    berLength(static_cast<uint32_t>(1 + inner.size() + plain), rebuilt);
    rebuilt.push_back(innerTag);
    rebuilt.insert(rebuilt.end(), inner.begin(), inner.end());
  } else {
    berLength(static_cast<uint32_t>(plain), rebuilt);
  }
  rebuilt.insert(rebuilt.end(), work.begin(), work.begin() + plain);
  // A whole frame again (length and CRC), so that readers of reply positions find the body
  // where a plain reply has it.
  const size_t frameLength = rebuilt.size() - 2;
  // The length leaves out its own two bytes and the CRC, which is not yet appended: 20 bytes so
  // far are stored as 00 12, high byte first.
  rebuilt[0] = static_cast<uint8_t>(frameLength >> 8);
  rebuilt[1] = static_cast<uint8_t>(frameLength);
  // Must come after the length bytes, which it covers. Unlike the length, the CRC is stored low
  // byte first.
  const uint16_t crc = crc16Kermit(rebuilt.data(), rebuilt.size());
  rebuilt.push_back(static_cast<uint8_t>(crc & 0xFF));
  rebuilt.push_back(static_cast<uint8_t>(crc >> 8));
  if (rebuilt.size() > capacity) return -1;
  std::memcpy(bytes, rebuilt.data(), rebuilt.size());
  return static_cast<int>(rebuilt.size());
}

// Restarts the session when ISO_EXCEPTION comes with one of the five listed status words; other
// errors leave it alone. The active flag is cleared before the new start, whose outcome is posted.
void handleSecureSessionErrorCode(const std::string& errorCode, const std::string& statusWord) {
  if (errorCode != ISO_EXCEPTION) return;
  const char* const secureErrors[] = {SECCHAN_ERROR_WRONG_LENGTH, SECCHAN_ERROR_INVALID_MAC, SECCHAN_ERROR_INVALID_CRYPTOGRAM,
                                      SECCHAN_ERROR_INVALID_PADDING, SECCHAN_ERROR_INVALID_STATE};
  for (const char* e : secureErrors) {
    if (statusWord != e) continue;
    SecureSession_ClearActiveFlag();
    postSecureSessionStatus(SecureSession_Start(nullptr));
    return;
  }
}

int sendMessageReader(std::string& buf, size_t bufLen, int command, const std::string& parameterData) {
  // Cleared before the parameters are read, so `parameterData` must not be the same string as
  // `buf`.
  buf.clear();
  useExtendedTime = 0;
  CommandBody built;
  if (!buildCommandBody(command, parameterData, built)) return CMD_FAIL_LEN;
  useExtendedTime = built.wait;
  std::string frame = built.body;

  const bool secure = isUseSecureChannelMessage(command, frame);
  if (secure) {
    // No session is started here; the command fails before anything is sent.
    if (!SecureSession_IsActive()) return CMD_FAIL_SECURITY;
    if (!encryptReaderMessage(frame)) return CMD_FAIL_LEN;
  }
  std::string channel = channelNumber;
  if (command == SAM_COMMAND_SECURE_CHANNEL_INIT_AUTH) channel = "00";
  // The builder has already required 33 bytes of parameter text, so these two characters exist.
  if (command == SAM_COMMAND_SECURE_CHANNEL_CONTINUE_AUTH) channel = parameterData.substr(0, 2);
  if (!appendLengthCrc(frame, command, channel)) return CMD_FAIL_LEN;
  channelNumber = channel;

  const uint8_t sentAddress2 = 0x44;
  const uint8_t sentAddress3 = secondAddressFor(command);
  std::vector<uint8_t> reply(bufLen);
  size_t count = sendMessageTarsel(frame, reply.data(), reply.size(), replyPollsFor(useExtendedTime));
  const bool crcOk = frameCrcOk(reply.data(), count);

  if (crcOk && secure && SecureSession_IsActive() && !inDecryptExemptionList(command)) {
    const int n = decryptReaderMessage(reply.data(), count, reply.size(), SecureSession_DecryptMessage);
    if (n < 0) {
      // The reply is still as received, so an error the module sent in clear can be read here.
      if (count >= ERROR_MESSAGE_LENGTH) {
        std::string errorCode, statusWord;
        getErrorCode(bytesToHex(reply.data(), count), errorCode, statusWord);
        handleSecureSessionErrorCode(errorCode, statusWord);
      }
      if (SecureSession_ReplyCheckFailed()) {
        // A reply that fails the session's check is treated as a secure-channel error.
        SecureSession_ClearActiveFlag();
        postSecureSessionStatus(SecureSession_Start(nullptr));
      }
      // The command is not repeated, even when a new session was started above; that is left to
      // the caller.
      return CMD_FAIL_RESP;
    }
    count = static_cast<size_t>(n);
  }

  // The hex text and a terminator must fit bufLen: 512 allows 255 reply bytes.
  if (count > 0 && 2 * count + 1 <= bufLen) {
    // Filled before the checks below, so after CMD_FAIL_RESP `buf` may hold the module's error
    // reply.
    buf = bytesToHex(reply.data(), count);
    useExtendedTime = 0;
    // Success needs a good CRC, tag BD and the request's two address bytes in swapped places.
    if (crcOk && count > MESSAGE_STATUS_INDEX && reply[MESSAGE_STATUS_INDEX] == 0xBD && reply[2] == sentAddress3 &&
        reply[3] == sentAddress2)
      return CMD_OK;
  }
  return CMD_FAIL_RESP;
}

}  // namespace tarsel
