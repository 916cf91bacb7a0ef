// CRC-16 with polynomial 0x1021, most significant bit first, no final inversion.
// With the initial value 0x1D0F it is the OSDP frame CRC (CRC-16/AUG-CCITT).
#pragma once

#include <cstdint>

void algoCRC16_CCITT_process(uint16_t initial, const uint8_t* data, uint32_t length, uint16_t* result);
