/*
 * Negates the byte sum modulo 256: 0x53 and 0x01 give 0xAC.
 */
#include "libcorvelosdp/crypto/algoCheckSum.h"

void algoCheckSum_process(const uint8_t* data, uint32_t length, uint8_t* result) {
  uint8_t sum = 0;
  for (uint32_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  *result = static_cast<uint8_t>(0x100 - sum);
}
