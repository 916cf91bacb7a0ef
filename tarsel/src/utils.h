// Byte and hexadecimal helpers shared by every part of the service.
//
// Hex digits convert without validation, as the module code always has: a character's
// value is its low four bits, plus 9 when bit 6 is set. "0"-"9", "A"-"F" and "a"-"f"
// come out right; anything else gives an arbitrary nibble. Text written is upper case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarsel {

uint8_t hexChToNibble(char ch);
// The digit at str[*pos]; advances *pos when pos is given (else reads str[0]).
uint8_t hexToNibble(const char* str, size_t* pos);
uint8_t HexCharToNibble(const char* str, size_t* pos);
uint8_t hexChToByte(const char* str);
uint8_t hexToByte(const char* str);
uint8_t HexStringToByte(const char* str);
uint16_t hexToWord(const char* str);
uint32_t hexToLong(const char* str);
char nibbleToHexCh(uint8_t n);
// Half as many bytes as hexStr has characters.
void hexToByteArray(uint8_t* bytes, const char* hexStr);
// hexStringLength / 2 bytes; bytes may be the same memory as hexString.
void HexStringToByteArray(uint8_t* bytes, const char* hexString, size_t hexStringLength);
// 2n upper-case digits and a terminator, written from the last byte back so that
// hexString may be the same memory as bytes (it needs 2n + 1 bytes).
void ByteArrayToHexString(char* hexString, const uint8_t* bytes, size_t n);
bool IsHexString(const char* str, size_t n);
bool FileExists(const std::string& path);
// Creates the folder for the owner only (0700) when it is missing.
bool MakeDirIfNotExists(const std::string& path);
// Fills buf from the system's cryptographic random source; false when it cannot.
bool RandomMemSet(uint8_t* buf, size_t n);
void utils_xor(uint8_t* inOut, const uint8_t* buf, size_t n);
void utils_copy(const uint8_t* src, uint8_t* dst, size_t n);
void utils_fill(uint8_t* dst, size_t n, uint8_t pattern);

// std::string forms of the two conversions above.
std::string bytesToHex(const uint8_t* bytes, size_t n);
std::string bytesToHex(const std::string& bytes);

}  // namespace tarsel
