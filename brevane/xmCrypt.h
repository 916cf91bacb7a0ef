// Spare block cipher and key-agreement routines. Nothing in the service calls
// them; the key agreement is weak by construction (an untested random modulus,
// and key B uses an exponent that is never set, so it is always 1) and must not
// protect anything.
#pragma once

#include <cstdint>

namespace brevane {

// The AES-128 key schedule (11 round keys, FIPS 197 byte order).
void expandKey(uint8_t roundKeys[176], const uint8_t key[16]);
// AES-128 on one 16-byte block, in place, through libcrypto; a block the cipher could not
// process comes back zeroed.
void aesEncrypt(uint8_t block[16], const uint8_t key[16]);
void aesDecrypt(uint8_t block[16], const uint8_t key[16]);

// 128-bit numbers are 8 16-bit words, least significant word first.
void assign(uint16_t* dst, const uint16_t* src, int words);
void setZero(uint16_t* number, int words);
int isOne(const uint16_t number[8]);
void inc2(uint16_t number[8]);
void dec(uint16_t number[8]);
// acc (16 words, the low 8 hold the multiplicand) = acc[0..7] * multiplier.
void mulAcc(uint16_t acc[16], const uint16_t multiplier[8]);
// value (16 words) = value mod modulus.
void modAcc(uint16_t value[16], const uint16_t modulus[8]);
void modExp(const uint16_t base[8], const uint16_t exponent[8], const uint16_t modulus[8], uint16_t out[8]);
void makeSmallerThan(uint16_t value[8], const uint16_t limit[8]);

// Key agreement over the module's state.
void initialiseCrypt();
void createGenerator(uint16_t generator[8], uint16_t modulus[8]);
void createSenderInterKey(uint16_t publicValue[8]);
void createEncryptionKeyA(const uint16_t received[8], uint16_t key[8]);
void createEncryptionKeyB(const uint16_t received[8], uint16_t key[8]);

}  // namespace brevane
