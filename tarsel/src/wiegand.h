// Wiegand formats: supported lengths, parity rules, range check and the split of the
// data field into facility and user code. Pure functions.
//
// The raw value holds the bit string right-aligned: bit 0 is its last bit, bit L-1 its first.
#pragma once

#include <cstdint>

namespace tarsel {

constexpr int WIEGAND_OK = 0;
constexpr int ERROR_BITS_NOT_SUPPORTED = -1;
constexpr int ERROR_OUT_OF_RANGE = -2;
constexpr int ERROR_PARITY = -3;

int extractCardNumber(uint64_t raw, int length, int facilityBits, uint64_t* userCode, uint64_t* facilityCode);
bool bitsSupported(int length, int facilityBits);
bool rangeCheckOk(uint64_t raw, int length);
bool checkParity(uint64_t raw, int length);
bool checkParity26(uint64_t raw);
bool checkParity32(uint64_t raw);
bool checkParity35(uint64_t raw);
bool checkParity37(uint64_t raw);
bool checkParity40(uint64_t raw);
bool checkParity44(uint64_t raw);
bool checkParity48(uint64_t raw);
void extractCode(uint64_t raw, int length, int facilityBits, uint64_t* userCode, uint64_t* facilityCode);

}  // namespace tarsel
