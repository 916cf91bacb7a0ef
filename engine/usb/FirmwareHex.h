// Strict reader of the Intel HEX firmware images that the controller's loader takes. The whole
// file is checked before a byte goes to the device: a fault anywhere means nothing is loaded.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace fwhex {

struct Record {
  uint16_t address = 0;
  std::vector<uint8_t> data;  // 1 to 255 bytes
};

// Reads data (type 00) records up to the end record (type 01); what follows it is not read.
// Every line: ':' then hexadecimal digits only, exactly 11 + 2 x count characters before its
// LF or CR LF, a checksum that brings the byte sum to 0 mod 256. Data records hold 1 to 255
// bytes inside the controller's program memory (never over the CPU control register); the end
// record holds none. False, with the reason in `why`, for anything else, a missing end record
// included.
bool Parse(std::FILE* file, std::vector<Record>& records, std::string* why = nullptr);
bool ParseText(const std::string& text, std::vector<Record>& records, std::string* why = nullptr);

}  // namespace fwhex
