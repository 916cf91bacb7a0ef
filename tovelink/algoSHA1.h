// SHA-1 (FIPS 180-4) with an incremental and a block-by-block interface, and HMAC-SHA1 (RFC 2104).
#pragma once
#include "tovelink/types.h"

#define SHA1_DIGEST_SIZE 20
#define SHA1_BLOCK_SIZE 64
#define HMAC_SHA1_MAX_KEY 64

struct AlgoSHA1_Context {
    u1* digest;      // caller's 20 bytes; holds the five state words, high byte first, while hashing
    u4 count[2];     // bytes hashed: low word, then the carry
    u1 buffer[SHA1_BLOCK_SIZE];
};

void algoSHA1_init();
void algoSHA1_start(AlgoSHA1_Context* context, u1* digest);
void algoSHA1_starts(AlgoSHA1_Context* context);
// copy is accepted for interface compatibility: input is always read byte by byte.
void algoSHA1_update(AlgoSHA1_Context* context, const u1* data, u4 length, u1 copy);
void algoSHA1_finish(AlgoSHA1_Context* context);
void algoSHA1_compress(AlgoSHA1_Context* context, const u1* block);

// A hash split over calls with only the digest area kept between them: whole 64-byte blocks
// after `done` bytes (done 0 starts a new hash), then a last piece of fewer than 64 bytes.
void algoSHA1_transformBlock(const u1* block, u4 done, u1* digest, u1 copy);
void algoSHA1_transformFinalBlock(const u1* data, u1 length, u4 done, u1* digest);
void algoSHA1_transform(const u1* data, u4 length, u1* digest, u1 copy);

// 20-byte HMAC-SHA1 into out; keys of more than 64 bytes are refused.
bool modeSMAC_compute(const u1* key, u2 keyLength, const u1* data, u4 dataLength, u1* out);
