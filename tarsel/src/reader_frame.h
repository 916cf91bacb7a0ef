// The reader-module frame, as bytes on the line and as the hex text the service keeps:
//   0-1 length L (header and body bytes, big-endian), 2 first address, 3 second address,
//   4 0x44, 5-6 0x00, 7 channel, 8.. body (one BER-TLV element),
//   L+2, L+3 CRC-16/KERMIT over bytes 0..L+1, low byte first.
// Pure codec: no port, no state beyond what the caller passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarsel {

constexpr size_t READER_MESSAGE_HEADER_BYTE_LENGTH = 8;
constexpr size_t READER_MESSAGE_CRC_BYTE_LENGTH = 2;
constexpr size_t MAX_COMMAND_FRAME_TEXT = 3500;  // characters of a whole command frame

constexpr size_t MESSAGE_STATUS_INDEX = 8;
constexpr size_t ERROR_CODE_INDEX = 12;
constexpr size_t ERROR_CODE_STRING_INDEX = 24;
constexpr size_t STATUS_WORD_INDEX = 15;
constexpr size_t STATUS_WORD_STRING_INDEX = 30;
constexpr size_t ERROR_MESSAGE_LENGTH = 19;
constexpr size_t MIN_READER_MSG_REPLY = 34;

constexpr const char* ISO_EXCEPTION = "06";
constexpr const char* SECCHAN_ERROR_WRONG_LENGTH = "64F0";
constexpr const char* SECCHAN_ERROR_INVALID_MAC = "64F1";
constexpr const char* SECCHAN_ERROR_INVALID_CRYPTOGRAM = "64F2";
constexpr const char* SECCHAN_ERROR_INVALID_PADDING = "64F3";
constexpr const char* SECCHAN_ERROR_INVALID_STATE = "64F4";

// CRC-16/KERMIT from `initial`; *out receives it byte-swapped, so that "%04X" of it
// writes the low byte first.
void algoCRC16_process(uint16_t initial, const uint8_t* bytes, size_t length, uint16_t* out);
uint16_t crc16Kermit(const uint8_t* bytes, size_t length);

// The frame's second address for a command code.
uint8_t secondAddressFor(int command);

// Turns a body text into the whole frame text in place; false (text unchanged) when the
// frame would exceed MAX_COMMAND_FRAME_TEXT or the body is not whole bytes.
bool appendLengthCrc(std::string& text, int command, const std::string& channelNumber);

// BER definite length; returns the bytes / characters written (0 writes nothing).
int lengthToAsn1Length(uint32_t length, uint8_t* out);
int lengthToAsn1LengthString(uint32_t length, char* out);
std::string lengthToAsn1LengthString(uint32_t length);
// Size of a BER length field starting at p: in text characters or in bytes.
size_t getLengthOfLength(bool isString, const void* p);

// True when `frame` is one whole frame (L + 4 bytes) whose CRC is right.
bool frameCrcOk(const uint8_t* frame, size_t count);

// The two characters at text index 24 and the four at 30 of a reply text (empty when short).
void getErrorCode(const std::string& replyText, std::string& errorCode, std::string& statusWord);

}  // namespace tarsel
