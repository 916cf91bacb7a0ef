/*
 * Converts between bytes and hex text and wraps a few file, random and memory calls. Decoding
 * rests on hexChToNibble, which rejects nothing, so a caller that needs real digits has to check
 * with IsHexString first. Encoding rests on nibbleToHexCh and gives upper case.
 */
#include "utils.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace tarsel {

uint8_t hexChToNibble(char ch) {
  const auto c = static_cast<uint8_t>(ch);
  // Bit 0x40 marks a letter: 'A' (0x41) and 'a' (0x61) give 1 + 9 = 10, while '7' (0x37) gives 7.
  return static_cast<uint8_t>(((c & 0x0F) + ((c & 0x40) ? 9 : 0)) & 0x0F);
}

uint8_t hexToNibble(const char* str, size_t* pos) {
  if (pos == nullptr) return hexChToNibble(str[0]);
  return hexChToNibble(str[(*pos)++]);
}

uint8_t HexCharToNibble(const char* str, size_t* pos) { return hexToNibble(str, pos); }

uint8_t hexChToByte(const char* str) {
  return static_cast<uint8_t>((hexChToNibble(str[0]) << 4) | hexChToNibble(str[1]));
}
uint8_t hexToByte(const char* str) { return hexChToByte(str); }
uint8_t HexStringToByte(const char* str) { return hexChToByte(str); }

// Most significant digits come first: "12AB" gives 0x12AB. Four characters are read without
// looking for a terminator.
uint16_t hexToWord(const char* str) {
  return static_cast<uint16_t>((hexChToByte(str) << 8) | hexChToByte(str + 2));
}

uint32_t hexToLong(const char* str) {
  return (static_cast<uint32_t>(hexToWord(str)) << 16) | hexToWord(str + 4);
}

char nibbleToHexCh(uint8_t n) { return "0123456789ABCDEF"[n & 0x0F]; }

void hexToByteArray(uint8_t* bytes, const char* hexStr) {
  // An odd last digit is dropped: "ABC" writes the single byte 0xAB.
  HexStringToByteArray(bytes, hexStr, std::strlen(hexStr));
}

void HexStringToByteArray(uint8_t* bytes, const char* hexString, size_t hexStringLength) {
  // Forward order is safe in place: byte i is written after digits 2i and 2i+1 are read.
  for (size_t i = 0; i < hexStringLength / 2; ++i) bytes[i] = hexChToByte(hexString + 2 * i);
}

void ByteArrayToHexString(char* hexString, const uint8_t* bytes, size_t n) {
  hexString[2 * n] = '\0';
  // Going backwards lets the text overwrite its own input: byte i lands at 2i and 2i+1, never
  // below i, so unread bytes survive. The buffer needs 2n + 1 characters.
  for (size_t i = n; i-- > 0;) {
    const uint8_t b = bytes[i];
    hexString[2 * i] = nibbleToHexCh(static_cast<uint8_t>(b >> 4));
    hexString[2 * i + 1] = nibbleToHexCh(b);
  }
}

bool IsHexString(const char* str, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const char c = str[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    if (!hex) return false;
  }
  return true;
}

bool FileExists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

bool MakeDirIfNotExists(const std::string& path) {
  if (FileExists(path)) return true;
  return mkdir(path.c_str(), 0700) == 0;
}

bool RandomMemSet(uint8_t* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    // getrandom may deliver fewer bytes than asked, so the loop continues after what has arrived.
    // On false the buffer may be partly filled.
    const ssize_t got = getrandom(buf + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

void utils_xor(uint8_t* inOut, const uint8_t* buf, size_t n) {
  for (size_t i = 0; i < n; ++i) inOut[i] ^= buf[i];
}

// memmove allows the two ranges to overlap.
void utils_copy(const uint8_t* src, uint8_t* dst, size_t n) { std::memmove(dst, src, n); }

void utils_fill(uint8_t* dst, size_t n, uint8_t pattern) { std::memset(dst, pattern, n); }

std::string bytesToHex(const uint8_t* bytes, size_t n) {
  // The extra character takes the terminator that ByteArrayToHexString writes; the resize then
  // removes it.
  std::string out(2 * n + 1, '\0');
  ByteArrayToHexString(out.data(), bytes, n);
  out.resize(2 * n);
  return out;
}

std::string bytesToHex(const std::string& bytes) {
  return bytesToHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace tarsel
