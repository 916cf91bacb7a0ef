/*
 * Turns Intel HEX text into a list of address-and-bytes records, refusing the whole input at the
 * first fault. Parse and ParseText only supply a character source; ParseWith pulls lines from it
 * through ReadLine, decodes and checks each one, and stops at the end record. On failure the list
 * may still hold the records read before the fault, so callers must go by the result alone.
 */
#include "engine/usb/FirmwareHex.h"

#include "engine/runtime/ByteReader.h"
#include "engine/usb/FX2Memory.h"

namespace fwhex {

namespace {

// ':' + count, address, type and checksum (10 digits) + 255 data bytes.
constexpr size_t kMaxLine = 11 + 2 * 255;

int HexDigit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool Fail(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
  return false;
}

// Reads one line without its terminator; false at the end of the input. `ok` is false when
// the line is longer than any record or ends in a lone CR.
template <typename Next>
bool ReadLine(Next next, std::string& line, bool& ok) {
  line.clear();
  ok = true;
  int c = next();
  if (c == EOF) return false;
  while (c != EOF && c != '\n') {
    if (c == '\r') {
      c = next();
      if (c != '\n') ok = false;
      return true;
    }
    // Growth stops at 522 characters, one past the limit, which is enough for the caller to refuse
    // the line without storing all of it.
    if (line.size() > kMaxLine) {
      ok = false;
    } else {
      line.push_back(static_cast<char>(c));
    }
    c = next();
  }
  return true;
}

template <typename Next>
bool ParseWith(Next next, std::vector<Record>& records, std::string* why) {
  records.clear();
  std::string line;
  bool ok = true;
  for (int number = 1; ReadLine(next, line, ok); ++number) {
    const std::string at = "line " + std::to_string(number) + ": ";
    if (!ok || line.size() > kMaxLine) return Fail(why, at + "longer than any record");
    if (line.size() < 11 || line[0] != ':' || (line.size() - 1) % 2 != 0) {
      return Fail(why, at + "not a record");
    }
    std::vector<uint8_t> bytes;
    for (size_t i = 1; i < line.size(); i += 2) {
      const int hi = HexDigit(static_cast<unsigned char>(line[i]));
      const int lo = HexDigit(static_cast<unsigned char>(line[i + 1]));
      if (hi < 0 || lo < 0) return Fail(why, at + "not hexadecimal");
      bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    const size_t count = bytes[0];
    // The five are count, two address bytes, type and checksum: a count of 16 needs 21 bytes, or
    // 43 characters with the colon.
    if (bytes.size() != 5 + count) return Fail(why, at + "length does not match its count");
    unsigned sum = 0;
    for (uint8_t b : bytes) sum += b;
    // The end record :00000001FF sums to 0x01 + 0xFF = 0x100, whose low byte is 0.
    if ((sum & 0xFF) != 0) return Fail(why, at + "checksum");
    const uint32_t address = QN::ByteReader(bytes.data(), bytes.size()).Be16At(1);
    const uint8_t type = bytes[3];
    if (type == 0x01) {
      if (count != 0) return Fail(why, at + "end record with data");
      return true;
    }
    if (type != 0x00) return Fail(why, at + "record type " + std::to_string(type) + " not loadable");
    if (count == 0) return Fail(why, at + "data record without data");
    // In 32 bits the sum cannot wrap past 0xFFFF. Address 0x3FF0 with 16 bytes ends at 0x4000 and
    // passes; 17 bytes fail.
    const uint32_t end = address + static_cast<uint32_t>(count);
    if (end > fx2::kProgramMemoryEnd || (address <= fx2::kCpuControlRegister && fx2::kCpuControlRegister < end)) {
      return Fail(why, at + "outside program memory");
    }
    Record r;
    r.address = static_cast<uint16_t>(address);
    r.data.assign(bytes.begin() + 4, bytes.begin() + 4 + static_cast<std::ptrdiff_t>(count));
    records.push_back(std::move(r));
  }
  // Input that runs out before an end record is refused, so a truncated file is not loaded.
  return Fail(why, "no end record");
}

}  // namespace

bool Parse(std::FILE* file, std::vector<Record>& records, std::string* why) {
  if (file == nullptr) return Fail(why, "no file");
  return ParseWith([file] { return std::fgetc(file); }, records, why);
}

bool ParseText(const std::string& text, std::vector<Record>& records, std::string* why) {
  size_t pos = 0;
  // The cast keeps a 0xFF byte at 255, distinct from the negative EOF.
  return ParseWith([&] { return pos < text.size() ? static_cast<unsigned char>(text[pos++]) : EOF; },
                   records, why);
}

}  // namespace fwhex
