/*
 * Computes the CRC a byte at a time from a table built at compile time, so a data byte costs one
 * lookup instead of eight shifts.
 */
#include "libcorvelosdp/crypto/algoCRC16_CCITT.h"

#include <array>

namespace {

// Entry i: the register after shifting i << 8 through the polynomial eight times.
constexpr std::array<uint16_t, 256> makeTable() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t r = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) r = static_cast<uint16_t>((r & 0x8000) ? (r << 1) ^ 0x1021 : (r << 1));
    t[i] = r;
  }
  return t;
}

constexpr std::array<uint16_t, 256> crc_table = makeTable();

}  // namespace

// Length 0 yields initial unchanged, and a result passed back as initial continues the CRC.
void algoCRC16_CCITT_process(uint16_t initial, const uint8_t* data, uint32_t length, uint16_t* result) {
  uint16_t r = initial;
  for (uint32_t i = 0; i < length; ++i)
    r = static_cast<uint16_t>((r << 8) ^ crc_table[((r >> 8) ^ data[i]) & 0xFF]);
  *result = r;
}
