/*
 * Validates a raw Wiegand value against its format and splits the data field into facility and
 * user code. extractCardNumber tests in a fixed order: length and facility width, then stray high
 * bits, then parity; extractCode writes the outputs only after all three pass. The range test has
 * to come first because the parity rules ignore bits above the length. A table gives the supported
 * lengths and data positions, while checkParity has its own switch over the same lengths, so a new
 * format needs both.
 */
#include "wiegand.h"

namespace tarsel {
namespace {

struct Format {
  int length;
  int dataLow;  // lowest raw bit of the data field
  int width;    // data width W, also the largest facility width
};

// Bits outside the data field are check bits: bits 0 and 25 at length 26, the low nibble at length
// 44.
const Format kFormats[] = {{26, 1, 24}, {32, 0, 32}, {35, 1, 32}, {37, 1, 35}, {40, 0, 40}, {44, 4, 40}, {48, 1, 45}};

const Format* formatFor(int length) {
  for (const auto& f : kFormats)
    if (f.length == length) return &f;
  return nullptr;
}

// Set bits among raw bits lo..hi (inclusive).
int onesIn(uint64_t raw, int lo, int hi) {
  int n = 0;
  for (int b = lo; b <= hi; ++b) n += static_cast<int>((raw >> b) & 1u);
  return n;
}

bool odd(int n) { return (n & 1) != 0; }

// The interleaved pair checks of the 35- and 48-bit formats: `pairs` groups of three.
bool interleavedParity(uint64_t raw, int length, int pairs) {
  if (!odd(onesIn(raw, 0, length - 1))) return false;
  int oddGroup = static_cast<int>(raw & 1u);  // bit 0 and bits 3k+2, 3k+3
  int evenGroup = static_cast<int>((raw >> (length - 2)) & 1u);  // bits 3k+1, 3k+2 and bit L-2
  // With 11 pairs the odd group is bits 0, 2, 3, 5, 6 up to 32, 33, and the even group is bits 1,
  // 2, 4, 5 up to 31, 32, plus bit 33.
  for (int k = 0; k < pairs; ++k) {
    oddGroup += static_cast<int>(((raw >> (3 * k + 2)) & 1u) + ((raw >> (3 * k + 3)) & 1u));
    evenGroup += static_cast<int>(((raw >> (3 * k + 1)) & 1u) + ((raw >> (3 * k + 2)) & 1u));
  }
  return odd(oddGroup) && !odd(evenGroup);
}

}  // namespace

bool bitsSupported(int length, int facilityBits) {
  const Format* f = formatFor(length);
  return f != nullptr && facilityBits >= 0 && facilityBits <= f->width;
}

bool rangeCheckOk(uint64_t raw, int length) {
  // Shifting a 64-bit value by 64 or more is undefined, so such lengths are answered before the
  // shift.
  if (length >= 64) return true;
  if (length <= 0) return raw == 0;
  return (raw >> length) == 0;
}

bool checkParity26(uint64_t raw) { return odd(onesIn(raw, 0, 12)) && !odd(onesIn(raw, 13, 25)); }
bool checkParity32(uint64_t) { return true; }
bool checkParity35(uint64_t raw) { return interleavedParity(raw, 35, 11); }
// The halves overlap: the middle bit, 18, counts in both.
bool checkParity37(uint64_t raw) { return odd(onesIn(raw, 0, 18)) && !odd(onesIn(raw, 18, 36)); }
bool checkParity40(uint64_t) { return true; }
bool checkParity44(uint64_t raw) {
  uint64_t x = 0;
  for (int g = 0; g < 11; ++g) x ^= (raw >> (4 * g)) & 0xFu;
  return x == 0;
}
bool checkParity48(uint64_t raw) { return interleavedParity(raw, 48, 15); }

bool checkParity(uint64_t raw, int length) {
  switch (length) {
    case 26: return checkParity26(raw);
    case 32: return checkParity32(raw);
    case 35: return checkParity35(raw);
    case 37: return checkParity37(raw);
    case 40: return checkParity40(raw);
    case 44: return checkParity44(raw);
    case 48: return checkParity48(raw);
    default: return false;
  }
}

void extractCode(uint64_t raw, int length, int facilityBits, uint64_t* userCode, uint64_t* facilityCode) {
  const Format* f = formatFor(length);
  if (f == nullptr || facilityBits < 0 || facilityBits > f->width) return;
  const uint64_t mask = f->width >= 64 ? ~0ull : ((1ull << f->width) - 1);
  const uint64_t data = (raw >> f->dataLow) & mask;
  // At length 26 with 8 facility bits, userBits is 16 and data 0x7B1234 gives facility 0x7B and
  // user 0x1234.
  const int userBits = f->width - facilityBits;
  *facilityCode = userBits >= 64 ? 0 : (data >> userBits);
  *userCode = userBits >= 64 ? data : (data & ((1ull << userBits) - 1));
}

int extractCardNumber(uint64_t raw, int length, int facilityBits, uint64_t* userCode, uint64_t* facilityCode) {
  if (!bitsSupported(length, facilityBits)) return ERROR_BITS_NOT_SUPPORTED;
  if (!rangeCheckOk(raw, length)) return ERROR_OUT_OF_RANGE;
  if (!checkParity(raw, length)) return ERROR_PARITY;
  extractCode(raw, length, facilityBits, userCode, facilityCode);
  return WIEGAND_OK;
}

}  // namespace tarsel
