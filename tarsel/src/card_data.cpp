/*
 * Reads template data from a card and writes it back by exchanging commands with the reader
 * module. send() leaves the reply as hex text in cmdTarsel, where the next exchange replaces it,
 * so a reply is decoded first: replyBodyBytes() cuts out the body and the element walkers find the
 * values. Reading tries the site-code path, then the data objects from C0 on, counting bytes in
 * file-level variables. Writing fetches the diversifier and algorithm bytes, runs createNewAdf()
 * and sends the template in pieces.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "card_data.h"
#include "reader_commands.h"
#include "reader_frame.h"
#include "reader_settings.h"
#include "reader_state.h"
#include "timers.h"
#include "utils.h"

namespace tarsel {
namespace {

// Counts of the template read in progress (C0 starts them).
size_t g_announcedLength = 0;
// Template bytes received so far, without C0's two length bytes; C0 sets it afresh and later
// objects add to it.
size_t g_bytesRead = 0;
// Set once the plain general-data authentication has worked on a card.
bool Reference_Oid_Found = false;

// Character offsets into bioData, two per byte: 2 * 510 = 1020, then 2 * 512 = 1024 more for each
// further object.
constexpr size_t kSlotChars[4] = {0, 1020, 2044, 3068};
constexpr size_t kSlotBytes[4] = {510, 512, 512, 512};

std::string hex2(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02X", v & 0xFFu);
  return b;
}

bool send(int command, const std::string& parameter = "") {
  return sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, command, parameter) == CMD_OK;
}

// The outcome is ignored, so a failure here does not change the result of a card operation.
void restoreIdleColour() { send(SET_LED_COLOUR, hex2(static_cast<unsigned>(defaultLedIdleColour))); }

// Header of the element at pos: value position and length; false past the end.
bool readHeader(const std::vector<uint8_t>& b, size_t pos, size_t& valuePos, size_t& valueLength) {
  if (pos + 2 > b.size()) return false;
  const uint8_t l = b[pos + 1];
  if (l < 0x80) {
    valuePos = pos + 2;
    valueLength = l;
  } else if (l == 0x81) {
    if (pos + 3 > b.size()) return false;
    valuePos = pos + 3;
    valueLength = b[pos + 2];
  } else if (l == 0x82) {
    if (pos + 4 > b.size()) return false;
    valuePos = pos + 4;
    valueLength = static_cast<size_t>(b[pos + 2]) << 8 | b[pos + 3];
  } else {
    return false;
  }
  // The whole value must lie inside b, so callers can copy it without a bounds check of their own.
  return valuePos + valueLength <= b.size();
}

// Reads a length field (short, or 0x8N and N big-endian bytes) at pos.
bool readLength(const std::vector<uint8_t>& b, size_t& pos, size_t& length) {
  if (pos >= b.size()) return false;
  const uint8_t first = b[pos++];
  if (first < 0x80) {
    length = first;
    return true;
  }
  // The low four bits count the length bytes: 82 02 00 gives n = 2 and a length of 512.
  const size_t n = first & 0x0F;
  if (n == 0 || n > 2 || pos + n > b.size()) return false;
  length = 0;
  for (size_t i = 0; i < n; ++i) length = length << 8 | b[pos++];
  return true;
}

// Waits up to 5 s for a card in the field.
void waitForCard() {
  // There is no result: if no card came, the caller learns it from its next command.
  writeCardTimer = T_5000_MS;
  while (writeCardTimer != 0) {
    if (send(SCAN_FIELD_FOR_CARD)) break;
    msDelay(20);
    timersPump();
  }
  writeCardTimer = 0;
}

}  // namespace

void resetCardDataForTest() { Reference_Oid_Found = false; }

// A reply too short for header and CRC gives an empty vector, which the parsers' length checks
// turn into a failure.
std::vector<uint8_t> replyBodyBytes(const std::string& replyText) {
  const size_t bytes = replyText.size() / 2;
  if (bytes < READER_MESSAGE_HEADER_BYTE_LENGTH + READER_MESSAGE_CRC_BYTE_LENGTH) return {};
  const size_t n = bytes - READER_MESSAGE_HEADER_BYTE_LENGTH - READER_MESSAGE_CRC_BYTE_LENGTH;
  std::vector<uint8_t> body(n);
  HexStringToByteArray(body.data(), replyText.c_str() + 2 * READER_MESSAGE_HEADER_BYTE_LENGTH, 2 * n);
  return body;
}

// Moves from the element at pos to the next header. It steps behind the current header; if the
// byte there has neither 0x80 nor 0x20 set, it also skips keptLength, the length of the element
// found last. In A0 06 80 02 11 22 81 00, position 0 leads to 2; from there the 11 at 4 is stepped
// over by 2, to 6. Outputs change only on success.
bool getNextTag(const std::vector<uint8_t>& b, size_t pos, size_t& next, size_t& valueLength, size_t& valuePos,
                size_t& keptLength) {
  size_t vp = 0, vl = 0;
  if (pos + 2 > b.size()) return false;
  const uint8_t l = b[pos + 1];
  size_t candidate = pos + 2 + (l == 0x81 ? 1 : l == 0x82 ? 2 : 0);
  if (candidate >= b.size()) return false;
  if ((b[candidate] & 0xA0) == 0) candidate += keptLength;  // inside a primitive value: step over it
  if (!readHeader(b, candidate, vp, vl)) return false;
  keptLength = vl;
  next = candidate;
  valueLength = vl;
  valuePos = vp;
  return true;
}

// The outermost element is not counted: in the example above n = 1 finds 80 and n = 2 finds 81.
bool walkToElement(const std::vector<uint8_t>& b, int n, size_t& valuePos, size_t& valueLength) {
  size_t pos = 0, kept = 0;
  for (int i = 0; i < n; ++i)
    if (!getNextTag(b, pos, pos, valueLength, valuePos, kept)) return false;
  return n > 0;
}

// Returns the bytes stored, 0 on failure. Read C0 first, as it sets the total that later calls
// count against. Test done before the count: a C0 announcing length 0 sets done and returns 0.
size_t readDataObject(const std::string& tag, size_t at, bool& done) {
  done = false;
  if (!send(READ_DRAVO_DATA, "0001" + tag)) return 0;
  const std::vector<uint8_t> b = replyBodyBytes(cmdTarsel);
  size_t pos = 1, outer = 0, count = 0;
  if (!readLength(b, pos, outer) || pos >= b.size()) return 0;
  ++pos;  // inner tag
  if (!readLength(b, pos, count) || pos + count > b.size()) return 0;
  size_t slot = 0;
  while (slot < 4 && kSlotChars[slot] != at) ++slot;
  if (slot == 4) return 0;
  if (tag == "C0") {
    if (count < 2) return 0;
    // Big-endian: 02 58 announces 600 bytes, so C0 brings 510, C1 the other 90, and done is set.
    g_announcedLength = static_cast<size_t>(b[pos]) << 8 | b[pos + 1];
    if (g_announcedLength > MAX_BYTES_PER_ADF) g_announcedLength = MAX_BYTES_PER_ADF;
    pos += 2;
    count -= 2;
    g_bytesRead = count;
  } else {
    g_bytesRead += count;
  }
  if (count > kSlotBytes[slot]) return 0;
  if (g_bytesRead >= g_announcedLength) done = true;
  // Characters of a longer earlier read stay behind the new ones, so only the byte count tells
  // what is current.
  if (bioData.size() < BIO_DATA_LEN) bioData.resize(BIO_DATA_LEN, '0');
  const std::string text = bytesToHex(b.data() + pos, count);
  bioData.replace(at, text.size(), text);
  return count;
}

// On the site-code path the templates are filled and bioDataLen stays NO_DATA. Otherwise the data
// is in bioData and bioDataLen holds its byte count, or INCOMPLETE_READ if an object after C0
// failed.
CardTemplates readDravoBio() {
  CardTemplates t;
  t.bioDataLen = NO_DATA;
  if (!sitecodeStr.empty() && send(AUTHENTICATE_BIO_ADF_READ) && readBioADF(t.template1, t.template2) == 1) return t;
  t.template1.clear();
  t.template2.clear();
  if (!send(SELECT_DRAVO_CARD)) return t;
  if (!send(adfProfile == ES_PROFILE_ADF ? AUTHENTICATE_DRAVO_CARD_ES_PROFILE : AUTHENTICATE_DRAVO_CARD)) return t;
  bool done = false;
  const size_t c0 = readDataObject("C0", kSlotChars[0], done);
  if (done) {
    t.bioDataLen = static_cast<int>(g_bytesRead);
    return t;
  }
  if (c0 == 0) return t;
  const char* const tags[] = {"C1", "C2", "C3"};
  // Totals after a full C0, C1 and C2; any other total means the last object came short, so no
  // further one is requested.
  const size_t full[] = {510, 1022, 1534};
  for (int i = 0; i < 3; ++i) {
    if (g_bytesRead != full[i]) break;
    const size_t n = readDataObject(tags[i], kSlotChars[i + 1], done);
    if (done) {
      t.bioDataLen = static_cast<int>(g_bytesRead);
      return t;
    }
    if (n == 0) {
      t.bioDataLen = INCOMPLETE_READ;
      return t;
    }
  }
  t.bioDataLen = static_cast<int>(g_bytesRead);
  return t;
}

// Returns 1 with both templates, or 0 with both empty, as they are assigned only once both are
// found.
int readBioADF(std::string& template1, std::string& template2) {
  template1.clear();
  template2.clear();
  if (!send(GET_LAST_DIVERSIFIER)) return 0;
  std::vector<uint8_t> b = replyBodyBytes(cmdTarsel);
  size_t vp = 0, vl = 0;
  if (!walkToElement(b, 1, vp, vl) || vl > MAX_BIO_DIVERSIFIER_BYTES) return 0;
  const std::string diversifier = bytesToHex(b.data() + vp, vl);
  const size_t diversifierLength = vl;

  if (!send(READ_DRAVO_DATA, "0002FF00")) return 0;
  b = replyBodyBytes(cmdTarsel);
  if (!walkToElement(b, 1, vp, vl) || vl > MAX_BIO_CONTENT_BYTES) return 0;
  const std::string content = bytesToHex(b.data() + vp, vl);
  const size_t contentLength = vl;

  char head[8];
  // Each part follows its length, two bytes for the content and one for the others: 7 bytes give
  // 07, 256 bytes of content 0100.
  std::string parameter;
  std::snprintf(head, sizeof head, "%02X", static_cast<unsigned>(diversifierLength));
  parameter = head + diversifier;
  std::snprintf(head, sizeof head, "%02X", static_cast<unsigned>(sitecodeStr.size()));
  parameter += head + bytesToHex(sitecodeStr);
  std::snprintf(head, sizeof head, "%04X", static_cast<unsigned>(contentLength));
  parameter += head + content;
  if (!send(GET_BIO_CONTENT_DATA, parameter)) return 0;
  b = replyBodyBytes(cmdTarsel);
  size_t p1 = 0, l1 = 0, p2 = 0, l2 = 0;
  if (!walkToElement(b, 6, p1, l1) || !walkToElement(b, 8, p2, l2) || l1 > MAX_BIO_TEMPLATE_BYTES ||
      l2 > MAX_BIO_TEMPLATE_BYTES)
    return 0;
  template1 = bytesToHex(b.data() + p1, l1);
  template2 = bytesToHex(b.data() + p2, l2);
  return 1;
}

int getDiversifier(std::string& diversifier) {
  diversifier.clear();
  waitForCard();
  if (!send(READ_PACS_DATA) || !send(GET_LAST_DIVERSIFIER)) return FAIL_FIND_DIVERSIFIER;
  const std::vector<uint8_t> b = replyBodyBytes(cmdTarsel);
  size_t vp = 0, vl = 0;
  if (!walkToElement(b, 1, vp, vl) || vl > MAX_DIVERSIFIER_BYTES) return FAIL_FIND_DIVERSIFIER;
  diversifier = bytesToHex(b.data() + vp, vl);
  return FOUND_DIVERSIFIER;
}

// Success leaves the card selected and authenticated, which writeCardData() relies on when it
// sends its pieces straight after.
int createNewAdf(uint8_t cipherAlgorithm, uint8_t hashAlgorithm) {
  waitForCard();
  if (!send(SELECT_DRAVO_CARD)) return FAIL_CREATE_ADF;
  if (adfProfile != CUSTOM_PROFILE_ADF) return send(AUTHENTICATE_DRAVO_CARD_ES_PROFILE) ? PASS_CREATE_ADF : FAIL_CREATE_ADF;
  // The reference authentication is tried first until the plain one has worked; a failure of the
  // plain one clears the flag, so the next attempt starts with the reference again.
  if (Reference_Oid_Found || !send(AUTHENTICATE_GDF_DRAVO_CARD_REF_OID)) {
    if (!send(AUTHENTICATE_GDF_DRAVO_CARD)) {
      Reference_Oid_Found = false;
      return FAIL_CREATE_ADF;
    }
    Reference_Oid_Found = true;
  }
  if (!send(GET_LAST_DIVERSIFIER)) return FAIL_CREATE_ADF;
  const std::vector<uint8_t> b = replyBodyBytes(cmdTarsel);
  // Byte 3 holds the length and the diversifier starts at byte 4.
  if (b.size() < 4) return FAIL_CREATE_ADF;
  const size_t L = b[3];
  if (L > MAX_DIVERSIFIER_BYTES || 4 + L > b.size()) return FAIL_CREATE_ADF;
  const std::string parameter = hex2(static_cast<unsigned>(L)) + bytesToHex(b.data() + 4, L) + hex2(cipherAlgorithm) +
                                hex2(hashAlgorithm);
  if (!send(APPLICATION_MANAGEMENT_REQUEST, parameter)) return FAIL_CREATE_ADF;
  waitForCard();
  if (!send(SELECT_DRAVO_CARD) || !send(AUTHENTICATE_DRAVO_CARD)) return FAIL_CREATE_ADF;
  return PASS_CREATE_ADF;
}

// Sets result to 40 if the diversifier, the algorithm query, the text or a write fails, and to 20
// if creation fails or data is missing. On success it leaves result as the caller set it.
void writeCardData(const Json& params, Json& ret) {
  triggerAvTemplate(enrollmentMode);
  std::string diversifier;
  const int found = getDiversifier(diversifier);
  if (!send(GET_ALGO_INFO) || found != FOUND_DIVERSIFIER) {
    ret["result"] = 40;
    restoreIdleColour();
    return;
  }
  const std::vector<uint8_t> b = replyBodyBytes(cmdTarsel);
  size_t p3 = 0, l3 = 0, p4 = 0, l4 = 0;
  uint8_t cipher = 0, hash = 0;
  if (walkToElement(b, 3, p3, l3) && l3 > 0) cipher = b[p3];
  if (walkToElement(b, 4, p4, l4) && l4 > 0) hash = b[p4];
  int attempt = 0;
  bool created = false;
  while (attempt < MAX_CREATE_ADF_ATTEMPTS && !created) {
    ++attempt;
    created = createNewAdf(cipher, hash) == PASS_CREATE_ADF;
  }
  ret["isCardUpgrade"] = created && attempt > 1;

  const Json* args = params.is_array() && !params.empty() ? &params[0] : nullptr;
  if (args == nullptr || !created) {
    ret["result"] = 20;
    restoreIdleColour();
    return;
  }
  // The template as hex text; anything else is an invalid argument.
  const Json* data = args->is_object() && args->contains("data") ? &(*args)["data"] : nullptr;
  if (data == nullptr) {
    ret["result"] = 20;
    restoreIdleColour();
    return;
  }
  const std::string* text = data->is_string() ? data->get_ptr<const std::string*>() : nullptr;
  if (text == nullptr || text->size() % 2 != 0 || !IsHexString(text->c_str(), text->size()) ||
      text->size() / 2 + 2 > MAX_BYTES_PER_ADF) {
    ret["result"] = 40;
    restoreIdleColour();
    return;
  }
  char head[8];
  // The byte count goes in front, where readDataObject() expects it in C0: 600 bytes give 0258.
  std::snprintf(head, sizeof head, "%04X", static_cast<unsigned>(text->size() / 2));
  const std::string image = head + *text;
  const size_t pieceChars = 2 * MAX_BYTES_PER_DATA_OBJECT;
  for (size_t k = 0; k * pieceChars < image.size(); ++k) {
    const std::string piece = image.substr(k * pieceChars, pieceChars);
    char parameter[16];
    // k picks the tag: a second piece of 90 bytes gives 01C1005A.
    std::snprintf(parameter, sizeof parameter, "01C%X%04X", static_cast<unsigned>(k), static_cast<unsigned>(piece.size() / 2));
    if (!send(WRITE_DRAVO_DATA, parameter + piece)) {
      ret["result"] = 40;
      restoreIdleColour();
      return;
    }
  }
  restoreIdleColour();
}

// Keeps the length: zeros enter in front and the last n bits drop out, so BD88EB80 by 6 becomes
// 02F623AE. On false the text is unchanged.
bool shiftArrayRight(std::string& text, int n) {
  if ((text.size() % 256) % 2 != 0 || n < 0 || n > 7 || !IsHexString(text.c_str(), text.size())) return false;
  if (n == 0) return true;
  std::vector<uint8_t> b(text.size() / 2);
  HexStringToByteArray(b.data(), text.c_str(), text.size());
  // Runs from the last byte down, because each byte takes its upper bits from the one before,
  // which must still be unshifted.
  for (size_t i = b.size(); i-- > 1;)
    b[i] = static_cast<uint8_t>(((b[i - 1] << (8 - n)) | (b[i] >> n)) & 0xFF);
  if (!b.empty()) b[0] = static_cast<uint8_t>(b[0] >> n);
  text = bytesToHex(b.data(), b.size());
  return true;
}

}  // namespace tarsel
