/*
 * Converts bytes to hexadecimal text and back, and joins bytes into a number. The serial packets
 * use the text functions for their frames. Bad input ends in an exception, never in a partial
 * result.
 */
#include "utils.h"

#include <stdexcept>

namespace utils {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The one-element vector selects the other overload, which does the work.
std::string toHex(uint8_t data) { return toHex(std::vector<uint8_t>{data}); }

std::string toHex(std::vector<uint8_t> data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    // High half first: 0xCE becomes "ce".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

std::vector<uint8_t> fromHex(const std::string& in) {
  if (in.size() % 2 != 0) throw std::invalid_argument("In needs to even length");
  std::vector<uint8_t> out;
  out.reserve(in.size() / 2);
  for (size_t i = 0; i < in.size(); i += 2) {
    int hi = hexValue(in[i]);
    int lo = hexValue(in[i + 1]);
    // hexValue gives -1 for a character that is no digit, so one bad half rejects the whole text.
    if (hi < 0 || lo < 0) throw std::invalid_argument("In needs to be hexadecimal");
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

uint32_t toLong(const std::vector<uint8_t>& ba, uint8_t start_index, uint8_t length, bool bigEndian) {
  // The check admits a range that ends exactly at the last byte; a length of 0 passes and gives 0.
  if (static_cast<uint64_t>(start_index) + length > ba.size()) throw std::out_of_range("toLong: range beyond data");
  uint32_t value = 0;
  for (uint8_t i = 0; i < length; ++i) {
    // Least-first data is read from its end: bytes 2C 01 are taken as 01, then 2C, giving 0x012C =
    // 300.
    size_t at = bigEndian ? static_cast<size_t>(start_index) + i : static_cast<size_t>(start_index) + length - 1 - i;
    value = (value << 8) | ba.at(at);
  }
  return value;
}

uint32_t toLong(const std::vector<uint8_t>& ba, uint8_t length, bool bigEndian) {
  return toLong(ba, 0, length, bigEndian);
}

}  // namespace utils
