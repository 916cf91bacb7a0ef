// DES and triple DES (FIPS 46-3, SP 800-67), one 8-byte block per call.
#pragma once
#include "tovelink/types.h"

#define DES_BLOCK_SIZE 8
#define DES_MODE_ENCRYPT 1

// Round keys of the three passes of encrypt-decrypt-encrypt: 48 bits per round, as two
// 24-bit words, 16 rounds, 3 passes: 96 words each way.
struct AlgoDES_KeySchedule {
    u4 encrypt[96];
    u4 decrypt[96];
};

// Single DES: the same key in all three passes.
void algoDES_Setkey(AlgoDES_KeySchedule* schedule, const u1* key);
// Two-key triple DES: K1, K2, K1.
void algoDES_Set2keys(AlgoDES_KeySchedule* schedule, const u1* key1, const u1* key2);
// Three-key triple DES: K1, K2, K3.
void algoDES_Set3keys(AlgoDES_KeySchedule* schedule, const u1* key1, const u1* key2, const u1* key3);

// Mode 1 encrypts, any other value decrypts; the key length (8, 16 or 24) picks the schedule.
bool algoDES_process(const u1* key, u2 keyLength, const u1* input, u1* output, u1 mode);
