/*
 * Computes SHA-1 in two ways, and HMAC on top of the first. The streaming way is start, any number
 * of updates, then finish, with a context that holds the byte count and the unfinished block. The
 * other way passes the count of bytes already hashed with each call and needs no context. In both,
 * the caller's digest buffer holds the running state between blocks, so it must stay in place and
 * unmodified until the last step, when it contains the result.
 */
#include "tovelink/algoSHA1.h"

#include <cstdio>

#include "tovelink/utils.h"

namespace {

const u4 kInitialState[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

// The padding block: 0x80 and 63 zero bytes.
const u1 kPadding[SHA1_BLOCK_SIZE] = {0x80};

// Meant for n from 1 to 31; n = 0 would shift by 32, which is undefined for a 32-bit value.
u4 rotl(u4 v, unsigned n)
{
    return (v << n) | (v >> (32u - n));
}

// Works on state words alone; callers move them to and from the digest bytes with loadState and
// storeState.
void compressState(u4 state[5], const u1* block)
{
    u4 w[80];
    for (int t = 0; t < 16; ++t) {
        w[t] = utils_getU4(block + 4 * t);
    }
    for (int t = 16; t < 80; ++t) {
        // Each further word mixes four earlier ones, so the 16 words of the block stretch to 80.
        w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    }
    u4 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int t = 0; t < 80; ++t) {
        u4 f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        u4 temp = rotl(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = temp;
    }
    // Adding the old state back keeps the 80 rounds from being simply run backwards.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void loadState(const u1* digest, u4 state[5])
{
    for (int i = 0; i < 5; ++i) {
        state[i] = utils_getU4(digest + 4 * i);
    }
}

void storeState(const u4 state[5], u1* digest)
{
    for (int i = 0; i < 5; ++i) {
        utils_setU4(digest + 4 * i, state[i]);
    }
}

// Keeps a 64-bit byte count in two words, low word first. A sum smaller than before means the low
// word wrapped: 0xFFFFFFF0 + 0x20 leaves 0x10 and carries one.
void addCount(AlgoSHA1_Context* context, u4 n)
{
    u4 before = context->count[0];
    context->count[0] += n;
    if (context->count[0] < before) {
        ++context->count[1];
    }
}

}  // namespace

void algoSHA1_init() {}

void algoSHA1_start(AlgoSHA1_Context* context, u1* digest)
{
    context->digest = digest;
    algoSHA1_starts(context);
}

// Restarts a hash into the digest buffer already set in the context, so algoSHA1_start must have
// run on it before.
void algoSHA1_starts(AlgoSHA1_Context* context)
{
    storeState(kInitialState, context->digest);
    context->count[0] = 0;
    context->count[1] = 0;
    utils_fill(context->buffer, SHA1_BLOCK_SIZE, 0);
}

void algoSHA1_compress(AlgoSHA1_Context* context, const u1* block)
{
    u4 state[5];
    loadState(context->digest, state);
    compressState(state, block);
    storeState(state, context->digest);
}

void algoSHA1_update(AlgoSHA1_Context* context, const u1* data, u4 length, u1 copy)
{
    (void)copy;
    // The fill level of the buffer is not stored but follows from the count, so it has to be read
    // before addCount changes it.
    u4 used = context->count[0] % SHA1_BLOCK_SIZE;
    addCount(context, length);
    if (used != 0) {
        u4 take = SHA1_BLOCK_SIZE - used;
        if (take > length) {
            take = length;
        }
        utils_copy(data, context->buffer + used, static_cast<u2>(take));
        data += take;
        length -= take;
        // Still short of a full block: the bytes wait in the buffer for the next call.
        if (used + take < SHA1_BLOCK_SIZE) {
            return;
        }
        algoSHA1_compress(context, context->buffer);
    }
    // Whole blocks are hashed straight from the caller's data without passing through the buffer.
    while (length >= SHA1_BLOCK_SIZE) {
        algoSHA1_compress(context, data);
        data += SHA1_BLOCK_SIZE;
        length -= SHA1_BLOCK_SIZE;
    }
    // The rest is under 64 bytes and starts at the front of the buffer, which is empty at this
    // point.
    utils_copy(data, context->buffer, static_cast<u2>(length));
}

void algoSHA1_finish(AlgoSHA1_Context* context)
{
    // The message length in bits must be taken before the padding goes through algoSHA1_update,
    // which counts those bytes too. Multiplying by 8 moves the top three bits of the low word into
    // the high one.
    u4 high = (context->count[1] << 3) | (context->count[0] >> 29);
    u4 low = context->count[0] << 3;
    u1 bits[8];
    utils_setU4(bits, high);
    utils_setU4(bits + 4, low);
    u4 used = context->count[0] % SHA1_BLOCK_SIZE;
    // Pads up to byte 56 of a block, leaving eight for the length. With 55 bytes used one padding
    // byte is enough; with 56 it takes 64 and spills into another block.
    u4 pad = used < 56 ? 56 - used : 120 - used;
    algoSHA1_update(context, kPadding, pad, 0);
    algoSHA1_update(context, bits, 8, 0);
}

// Hashes one full block. A done of 0 marks the first block and loads the initial state, so later
// calls must pass the number of bytes hashed before.
void algoSHA1_transformBlock(const u1* block, u4 done, u1* digest, u1 copy)
{
    (void)copy;
    u4 state[5];
    if (done == 0) {
        storeState(kInitialState, digest);
    }
    loadState(digest, state);
    compressState(state, block);
    storeState(state, digest);
}

// Ends the message with its last 0 to 63 bytes; done is the byte count of the full blocks before
// them. A longer piece is refused and leaves the digest as it was.
void algoSHA1_transformFinalBlock(const u1* data, u1 length, u4 done, u1* digest)
{
    if (length >= SHA1_BLOCK_SIZE) {
        std::fputs("\n algoSHA1_transformFinalBlock(): last piece must be shorter than a block \n", stderr);
        return;
    }
    if (done == 0) {
        storeState(kInitialState, digest);
    }
    u4 state[5];
    loadState(digest, state);
    u1 block[2 * SHA1_BLOCK_SIZE] = {0};
    utils_copy(data, block, length);
    block[length] = 0x80;
    // The 0x80 byte and the eight length bytes need nine bytes, so up to 55 data bytes fit in one
    // block and 56 or more take two.
    u4 blocks = length < 56 ? 1 : 2;
    // Total bit count as 64 bits; done and length are bytes.
    uint64_t bits = (static_cast<uint64_t>(done) + length) * 8u;
    u1* tail = block + blocks * SHA1_BLOCK_SIZE - 8;
    utils_setU4(tail, static_cast<u4>(bits >> 32));
    utils_setU4(tail + 4, static_cast<u4>(bits));
    for (u4 i = 0; i < blocks; ++i) {
        compressState(state, block + i * SHA1_BLOCK_SIZE);
    }
    storeState(state, digest);
}

// One-shot hash. The final call is made even when no bytes remain, because a message of whole
// blocks, or an empty one, still needs its padding block.
void algoSHA1_transform(const u1* data, u4 length, u1* digest, u1 copy)
{
    u4 done = 0;
    while (length - done >= SHA1_BLOCK_SIZE) {
        algoSHA1_transformBlock(data + done, done, digest, copy);
        done += SHA1_BLOCK_SIZE;
    }
    algoSHA1_transformFinalBlock(data + done, static_cast<u1>(length - done), done, digest);
}

namespace {

// SHA-1 of (key XOR pad byte, padded with it to a block) followed by the data.
void padHash(u1 padByte, const u1* key, u2 keyLength, const u1* data, u4 dataLength, u1* out)
{
    u1 pad[SHA1_BLOCK_SIZE];
    AlgoSHA1_Context context;
    utils_fill(pad, SHA1_BLOCK_SIZE, padByte);
    // Bytes beyond the key keep the plain pad value, the same as a key filled up with zeros. The
    // key must not exceed 64 bytes, which modeSMAC_compute checks.
    utils_xor(pad, key, keyLength);
    algoSHA1_start(&context, out);
    algoSHA1_update(&context, pad, SHA1_BLOCK_SIZE, 0);
    algoSHA1_update(&context, data, dataLength, 0);
    algoSHA1_finish(&context);
    // Key-derived bytes do not outlive the call.
    volatile u1* wipe = pad;
    for (u2 i = 0; i < SHA1_BLOCK_SIZE; ++i) {
        wipe[i] = 0;
    }
    volatile u1* block = context.buffer;
    for (u2 i = 0; i < SHA1_BLOCK_SIZE; ++i) {
        block[i] = 0;
    }
}

}  // namespace

// HMAC-SHA1: the inner hash covers the data, the outer one the inner digest, each behind its own
// padded key. Keys over 64 bytes are rejected rather than hashed down first, and out is then left
// unwritten.
bool modeSMAC_compute(const u1* key, u2 keyLength, const u1* data, u4 dataLength, u1* out)
{
    if (keyLength > HMAC_SHA1_MAX_KEY) {
        std::fputs("\n modeSMAC_compute(): key longer than 64 bytes \n", stderr);
        return false;
    }
    u1 inner[SHA1_DIGEST_SIZE];
    padHash(0x36, key, keyLength, data, dataLength, inner);
    padHash(0x5C, key, keyLength, inner, SHA1_DIGEST_SIZE, out);
    return true;
}
