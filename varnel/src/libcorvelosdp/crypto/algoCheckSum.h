// The OSDP 8-bit checksum: two's complement of the byte sum.
#pragma once

#include <cstdint>

void algoCheckSum_process(const uint8_t* data, uint32_t length, uint8_t* result);
