// Single-block AES (FIPS 197); block modes are built by the callers.
#pragma once
#include "tovelink/types.h"

#define AES_BLOCK_SIZE 16
#define AES_MODE_ENCRYPT 1
#define AES_MODE_DECRYPT 0

struct AlgoAES_Context {
    u1 rounds;
    u1 keyWords;
    u1 state[16];
    u1 roundKey[240];
};
static_assert(sizeof(AlgoAES_Context) == 258, "AES context layout");

// Takes a context from the heap (null when memory is short); algoAES_close wipes and frees it.
AlgoAES_Context* algoAES_init();
void algoAES_close(AlgoAES_Context* context);

// One 16-byte block; mode 1 encrypts, any other value decrypts. Keys of 16, 24 or 32 bytes.
bool algoAES_processWithContext(AlgoAES_Context* context, const u1* key, u2 keyLength, const u1* input, u1* output,
                                u1 mode);
bool algoAES_process(const u1* key, u2 keyLength, const u1* input, u1* output, u1 mode);
