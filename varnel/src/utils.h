// Conversions between bytes, hexadecimal text and numbers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace utils {

// Two lower-case hexadecimal digits per byte, no separators.
std::string toHex(uint8_t data);
std::string toHex(std::vector<uint8_t> data);

// Each pair of characters is one byte, digits of either case. Odd length, or a pair that is not
// two hexadecimal digits, throws std::invalid_argument (a malformed key must never become a weak one).
std::vector<uint8_t> fromHex(const std::string& in);

// The `length` bytes from `start_index`, the first the most significant (bigEndian) or the least.
// A range beyond the vector throws std::out_of_range; more than 4 bytes keep the last 4.
uint32_t toLong(const std::vector<uint8_t>& ba, uint8_t start_index, uint8_t length, bool bigEndian);
uint32_t toLong(const std::vector<uint8_t>& ba, uint8_t length, bool bigEndian);

}  // namespace utils
