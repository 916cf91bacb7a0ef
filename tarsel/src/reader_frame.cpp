/*
 * Builds and checks the frames exchanged with the reader module, and writes and measures BER
 * length fields. appendLengthCrc wraps a body text in header and CRC on the way out, while
 * frameCrcOk tests received bytes and getErrorCode picks two fields from a reply text. Both
 * directions use algoCRC16_process, whose result is byte-swapped for printing; crc16Kermit swaps
 * it back to the plain value.
 */
#include "reader_frame.h"

#include <cstdio>
#include <cstring>

#include "utils.h"

namespace tarsel {

// Bitwise CRC with the reflected polynomial 0x8408, low bit first. For the ASCII text 123456789
// from 0 the CRC is 0x2189, and *out gets 0x8921, which prints low byte first.
void algoCRC16_process(uint16_t initial, const uint8_t* bytes, size_t length, uint16_t* out) {
  uint16_t crc = initial;
  for (size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
  }
  *out = static_cast<uint16_t>((crc << 8) | (crc >> 8));
}

uint16_t crc16Kermit(const uint8_t* bytes, size_t length) {
  uint16_t swapped = 0;
  algoCRC16_process(0, bytes, length, &swapped);
  return static_cast<uint16_t>((swapped << 8) | (swapped >> 8));
}

// The cases are ReaderCommand values written as numbers, so renumbering that enum means changing
// them here as well.
uint8_t secondAddressFor(int command) {
  switch (command) {
    case 11: case 16: case 58: case 60: case 68: return 0x01;
    case 17: case 18: case 19: case 20: return 0x3E;
    default: break;
  }
  if (command >= 22 && command <= 52) return 0x2D;
  return 0x0A;
}

bool appendLengthCrc(std::string& text, int command, const std::string& channelNumber) {
  if (text.size() % 2 != 0 || channelNumber.size() != 2) return false;
  const size_t bodyBytes = text.size() / 2;
  const size_t frameChars = 2 * (READER_MESSAGE_HEADER_BYTE_LENGTH + bodyBytes + READER_MESSAGE_CRC_BYTE_LENGTH);
  if (frameChars > MAX_COMMAND_FRAME_TEXT) return false;
  char head[32];
  // L counts the six header bytes after itself plus the body: a 2-byte body gives 0008 and a frame
  // of 12 bytes, CRC included.
  std::snprintf(head, sizeof head, "%04X44%02X440000", static_cast<unsigned>(bodyBytes + 6),
                static_cast<unsigned>(secondAddressFor(command)));
  std::string frame = std::string(head) + channelNumber + text;
  std::vector<uint8_t> bytes(frame.size() / 2);
  HexStringToByteArray(bytes.data(), frame.c_str(), frame.size());
  uint16_t swapped = 0;
  algoCRC16_process(0, bytes.data(), bytes.size(), &swapped);
  char crc[8];
  std::snprintf(crc, sizeof crc, "%04X", static_cast<unsigned>(swapped));
  text = frame + crc;
  return true;
}

// Zero writes nothing here, while the text form below gives 00. 300 (0x12C) becomes 82 01 2C.
int lengthToAsn1Length(uint32_t length, uint8_t* out) {
  if (length == 0) return 0;
  if (length < 128) {
    out[0] = static_cast<uint8_t>(length);
    return 1;
  }
  int n = length <= 0xFF ? 1 : length <= 0xFFFF ? 2 : length <= 0xFFFFFF ? 3 : 4;
  out[0] = static_cast<uint8_t>(0x80 | n);
  for (int i = 0; i < n; ++i) out[1 + i] = static_cast<uint8_t>(length >> (8 * (n - 1 - i)));
  return n + 1;
}

int lengthToAsn1LengthString(uint32_t length, char* out) {
  if (length < 128) return std::sprintf(out, "%02X", static_cast<unsigned>(length));
  if (length <= 0xFF) return std::sprintf(out, "81%02X", static_cast<unsigned>(length));
  if (length <= 0xFFFF) return std::sprintf(out, "82%04X", static_cast<unsigned>(length));
  if (length <= 0xFFFFFF) return std::sprintf(out, "83%06X", static_cast<unsigned>(length));
  return std::sprintf(out, "84%08X", static_cast<unsigned>(length));
}

std::string lengthToAsn1LengthString(uint32_t length) {
  char buf[16];
  const int n = lengthToAsn1LengthString(length, buf);
  return std::string(buf, static_cast<size_t>(n));
}

// A first byte of 82 means two length bytes follow, so the field takes 2 * (2 + 1) = 6 characters
// as text and 3 as bytes.
size_t getLengthOfLength(bool isString, const void* p) {
  if (isString) {
    const char* s = static_cast<const char*>(p);
    if (s[0] != '8') return 2;
    return 2 * (static_cast<size_t>(hexChToNibble(s[1])) + 1);
  }
  const uint8_t b = *static_cast<const uint8_t*>(p);
  if ((b & 0x80) == 0) return 1;
  return static_cast<size_t>(b & 0x0F) + 1;
}

bool frameCrcOk(const uint8_t* frame, size_t count) {
  if (count < READER_MESSAGE_HEADER_BYTE_LENGTH + READER_MESSAGE_CRC_BYTE_LENGTH) return false;
  const size_t length = (static_cast<size_t>(frame[0]) << 8) | frame[1];
  // Tested before the CRC, so that the reads at length + 2 and length + 3 stay inside the buffer.
  if (length + 4 != count) return false;
  const uint16_t crc = crc16Kermit(frame, length + 2);
  return frame[length + 2] == (crc & 0xFF) && frame[length + 3] == (crc >> 8);
}

void getErrorCode(const std::string& replyText, std::string& errorCode, std::string& statusWord) {
  errorCode = replyText.size() >= ERROR_CODE_STRING_INDEX + 2 ? replyText.substr(ERROR_CODE_STRING_INDEX, 2) : "";
  statusWord = replyText.size() >= STATUS_WORD_STRING_INDEX + 4 ? replyText.substr(STATUS_WORD_STRING_INDEX, 4) : "";
}

}  // namespace tarsel
