// OMAC1 / CMAC (NIST SP 800-38B; RFC 4493 for AES-128) over any block-cipher callback.
#pragma once
#include "tovelink/types.h"

// (key, key length, input block, output block, mode): mode 1 encrypts. algoAES_process and
// algoDES_process have this form.
typedef bool (*BlockCipher)(const u1* key, u2 keyLength, const u1* input, u1* output, u1 mode);

#define OMAC_MAX_BLOCK 16

struct ModeOMAC_Context {
    BlockCipher cipher;
    const u1* key;
    u2 keyLength;
    u1 blockSize;   // 16 or 8
    u1 chain[OMAC_MAX_BLOCK];
    u1 room;        // bytes left in the pending block
    bool pending;   // the pending block holds data (or nothing was absorbed yet)
    bool failed;    // a cipher call or the set-up failed: no tag is given
};

// Block sizes other than 16 and 8 are refused.
bool modeOMAC_init(ModeOMAC_Context* context, BlockCipher cipher, u1 blockSize, const u1* key, u2 keyLength);
// Absorbs a piece of the message; the last block, full or not, stays pending.
bool modeOMAC_transform(ModeOMAC_Context* context, const u1* data, u4 length);
// Absorbs the last piece and computes the tag.
bool modeOMAC_finish(ModeOMAC_Context* context, const u1* data, u4 length);
// The first count bytes of the tag (count at most the block size).
bool modeOMAC_getResult(ModeOMAC_Context* context, u1* out, u1 count);
bool modeOMAC_compute(BlockCipher cipher, u1 blockSize, const u1* key, u2 keyLength, const u1* data, u4 length,
                      u1* out, u1 count);
