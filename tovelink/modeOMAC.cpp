/*
 * Computes a CMAC tag over a message that may arrive in pieces. A context goes through init, any
 * number of transform calls, one finish and then getResult; modeOMAC_compute does this on a
 * context of its own. chain holds the running CBC value and, after finish, the tag. Once a step
 * fails, failed stays set and the later steps refuse until the next init. The key is kept by
 * pointer, so it must last until finish is done.
 */
#include "tovelink/modeOMAC.h"

#include <cstdio>

#include "tovelink/utils.h"

namespace {

// Doubling in GF(2^b): shift left one bit, reduce with 0x87 (b = 128) or 0x1B (b = 64).
void doubleBlock(u1* block, u1 size)
{
    // The bit shifted out decides on the reduction: 80 00 .. 01 shifts to 00 .. 02, and the XOR
    // with 87 makes the last byte 85.
    u1 carry = static_cast<u1>(block[0] >> 7);
    for (u1 i = 0; i + 1 < size; ++i) {
        block[i] = static_cast<u1>((block[i] << 1) | (block[i + 1] >> 7));
    }
    block[size - 1] = static_cast<u1>(block[size - 1] << 1);
    if (carry) {
        block[size - 1] = static_cast<u1>(block[size - 1] ^ (size == 16 ? 0x87 : 0x1B));
    }
}

bool encryptChain(ModeOMAC_Context* c)
{
    if (!c->cipher(c->key, c->keyLength, c->chain, c->chain, 1)) {
        c->failed = true;
        return false;
    }
    return true;
}

}  // namespace

bool modeOMAC_init(ModeOMAC_Context* context, BlockCipher cipher, u1 blockSize, const u1* key, u2 keyLength)
{
    if (context == nullptr) {
        std::fputs("\n modeOMAC_init(): NULL exception \n", stderr);
        return false;
    }
    context->cipher = cipher;
    context->key = key;
    context->keyLength = keyLength;
    context->blockSize = blockSize;
    utils_fill(context->chain, OMAC_MAX_BLOCK, 0);
    context->room = blockSize;
    context->pending = false;
    context->failed = false;
    if (cipher == nullptr || (blockSize != 16 && blockSize != 8)) {
        std::fputs("\n modeOMAC_init(): block size must be 16 or 8 \n", stderr);
        context->failed = true;
        return false;
    }
    return true;
}

bool modeOMAC_transform(ModeOMAC_Context* context, const u1* data, u4 length)
{
    if (context->failed) {
        return false;
    }
    for (u4 i = 0; i < length; ++i) {
        // Encryption waits for the next byte: the last block must get its subkey first, so a
        // 16-byte message leaves finish a full block.
        if (context->room == 0) {
            // The full block is not the last one: more data follows.
            if (!encryptChain(context)) {
                return false;
            }
            context->room = context->blockSize;
        }
        context->chain[context->blockSize - context->room] ^= data[i];
        --context->room;
        context->pending = true;
    }
    return true;
}

bool modeOMAC_finish(ModeOMAC_Context* context, const u1* data, u4 length)
{
    if (!modeOMAC_transform(context, data, length)) {
        return false;
    }
    const u1 size = context->blockSize;
    u1 k[OMAC_MAX_BLOCK] = {0};
    if (!context->cipher(context->key, context->keyLength, k, k, 1)) {
        context->failed = true;
        return false;
    }
    doubleBlock(k, size);  // K1
    if (context->room != 0 || !context->pending) {
        doubleBlock(k, size);  // K2: the last block is incomplete or the message empty
        // room gives the offset of the first free byte: after 3 bytes of a 16-byte block it is 13,
        // and 80 goes to index 3.
        context->chain[size - context->room] ^= 0x80;
    }
    utils_xor(context->chain, k, size);
    // volatile keeps the compiler from dropping writes to an array that is not read again.
    volatile u1* wipe = k;
    for (u1 i = 0; i < OMAC_MAX_BLOCK; ++i) {
        wipe[i] = 0;
    }
    return encryptChain(context);
}

bool modeOMAC_getResult(ModeOMAC_Context* context, u1* out, u1 count)
{
    if (context->failed || count > context->blockSize) {
        std::fputs("\n modeOMAC_getResult(): no tag \n", stderr);
        return false;
    }
    utils_copy(context->chain, out, count);
    return true;
}

bool modeOMAC_compute(BlockCipher cipher, u1 blockSize, const u1* key, u2 keyLength, const u1* data, u4 length,
                      u1* out, u1 count)
{
    ModeOMAC_Context context;
    return modeOMAC_init(&context, cipher, blockSize, key, keyLength) &&
           modeOMAC_finish(&context, data, length) && modeOMAC_getResult(&context, out, count);
}
