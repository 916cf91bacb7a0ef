/*
 * Runs a three-message handshake and then protects messages with AES. The server calls
 * secChan_initServer, secChan_ReceiveClientNonce and secChan_ReceiveClientReply in this order; the
 * client calls secChan_initClient, sends its ownRandom and calls secChan_ReceiveServerReply.
 * Afterwards secChan_wrap and secChan_unwrap work on two MAC chains, one for each direction, which
 * both sides must advance in step. A failed check sets the not-established bit, after which both
 * return 0.
 */
#include "tovelink/secChan1.h"

#include <cstddef>
#include <cstdio>

#include "tovelink/algoAES.h"
#include "tovelink/algoRandom.h"
#include "tovelink/secureUtils.h"
#include "tovelink/utils.h"

namespace {

const u2 kBlock = 16;

void aes(const u1* key, const u1* in, u1* out)
{
    algoAES_process(key, 16, in, out, AES_MODE_ENCRYPT);
}

// AES-128 under key of the block a (8 bytes) || b (8 bytes).
void aesPair(const u1* key, const u1* a, const u1* b, u1* out)
{
    u1 block[16];
    utils_copy(a, block, 8);
    utils_copy(b, block + 8, 8);
    aes(key, block, out);
}

// A device's key is AES under the master key of deviceId followed by its complement, so a client
// holding the master key can work it out from the deviceId it receives.
void serverKey(const u1* masterKey, const u1* deviceId, u1* out)
{
    u1 inverse[8];
    for (int i = 0; i < 8; ++i) {
        inverse[i] = static_cast<u1>(~deviceId[i]);
    }
    aesPair(masterKey, deviceId, inverse, out);
}

bool isClient(const SecChan_Context* c)
{
    return (c->state & SECCHAN_STATE_CLIENT) != 0;
}

bool established(const SecChan_Context* c)
{
    return (c->state & SECCHAN_STATE_NOT_ESTABLISHED) == 0;
}

void broken(SecChan_Context* c, const char* text)
{
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
    c->state = static_cast<u1>(c->state | SECCHAN_STATE_NOT_ESTABLISHED);
}

void complement(const u1* in, u1* out)
{
    for (u2 i = 0; i < kBlock; ++i) {
        out[i] = static_cast<u1>(~in[i]);
    }
}

}  // namespace

bool secChan_reset(SecChan_Context* context)
{
    u1* from = context->workBlock;
    u1* to = reinterpret_cast<u1*>(&context->macTarget);
    // One fill clears workBlock up to encKey, 80 bytes, and so depends on the order of the fields;
    // deviceId, ownRandom and baseKey lie before it and are kept.
    utils_fill(from, static_cast<u2>(to - from), 0);
    context->macTarget = context->macChain;
    context->state = SECCHAN_STATE_NOT_ESTABLISHED;
    if (!secureRandom_fill(context->ownRandom, sizeof context->ownRandom)) {
        utils_fill(context->ownRandom, sizeof context->ownRandom, 0);
        return false;
    }
    return true;
}

bool secChan_initClient(SecChan_Context* context, const u1* masterKey)
{
    bool ok = secChan_reset(context);
    utils_copy(masterKey, context->baseKey, 16);
    // Set after the reset, which drops the client bit.
    context->state = SECCHAN_STATE_CLIENT | SECCHAN_STATE_NOT_ESTABLISHED;
    return ok;
}

bool secChan_initServer(SecChan_Context* context, const u1* masterKey, const u1* deviceId)
{
    bool ok = secChan_reset(context);
    utils_copy(deviceId, context->deviceId, 8);
    serverKey(masterKey, context->deviceId, context->baseKey);
    context->state = SECCHAN_STATE_NOT_ESTABLISHED;
    return ok;
}

void secChan_computeSessionKeys(SecChan_Context* context, const u1* random2, const u1* key)
{
    u1 block[16] = {0x01, 0x00, random2[0], random2[1]};
    // The three blocks differ only in this byte, which is enough to give three different keys.
    block[1] = 0x01;
    aes(key, block, context->macKey1);
    block[1] = 0x02;
    aes(key, block, context->macKey2);
    block[1] = 0x82;
    aes(key, block, context->encKey);
}

void ComputeMAC(SecChan_Context* context, const u1* data, u2 length)
{
    u1* v = context->macTarget;
    // An empty message still moves the chain on, by one block of padding; data is not read.
    if (length == 0) {
        v[0] = static_cast<u1>(v[0] ^ 0x80);
        aes(context->macKey2, v, v);
        return;
    }
    for (u2 off = 0; off < length; off = static_cast<u2>(off + kBlock)) {
        utils_xor(v, data + off, kBlock);
        // The last block goes under macKey2, those before it under macKey1: 32 bytes use both
        // keys, 16 bytes only macKey2.
        aes(off + kBlock >= length ? context->macKey2 : context->macKey1, v, v);
    }
}

void secChan_ReceiveClientNonce(SecChan_Context* context, u1* buffer)
{
    u1 clientRandom[8];
    // Saved first, since the reply is written over the same buffer.
    utils_copy(buffer, clientRandom, 8);
    secChan_computeSessionKeys(context, context->ownRandom, context->baseKey);
    u1 serverCryptogram[16];
    aesPair(context->encKey, clientRandom, context->ownRandom, serverCryptogram);
    // The same randoms in the other order give the cryptogram expected from the client; it waits
    // in workBlock for secChan_ReceiveClientReply.
    aesPair(context->encKey, context->ownRandom, clientRandom, context->workBlock);
    utils_copy(context->deviceId, buffer, 8);
    utils_copy(context->ownRandom, buffer + 8, 8);
    utils_copy(serverCryptogram, buffer + 16, 16);
}

void secChan_ReceiveServerReply(SecChan_Context* context, u1* buffer)
{
    const u1* deviceId = buffer;
    const u1* serverRandom = buffer + 8;
    u1 key[16];
    serverKey(context->baseKey, deviceId, key);
    secChan_computeSessionKeys(context, serverRandom, key);
    utils_fill(key, 16, 0);
    u1 expected[16];
    aesPair(context->encKey, context->ownRandom, serverRandom, expected);
    if (!secureUtils_compare(expected, buffer + 16, 16)) {
        broken(context, "Server cryptogram does not match!");
        return;
    }
    // Made in a local block, as serverRandom still points into the buffer that is overwritten
    // next.
    u1 clientCryptogram[16];
    aesPair(context->encKey, serverRandom, context->ownRandom, clientCryptogram);
    utils_copy(clientCryptogram, buffer, 16);
    context->macTarget = context->macChain;
    // Both sides must enter this MAC with the same chain; the zeros from secChan_reset provide it.
    ComputeMAC(context, clientCryptogram, 16);
    utils_copy(context->macChain, buffer + 16, 16);
    utils_fill(context->workBlock, 16, 0);
    context->state = static_cast<u1>(context->state & ~SECCHAN_STATE_NOT_ESTABLISHED);
}

void secChan_ReceiveClientReply(SecChan_Context* context, const u1* buffer)
{
    context->macTarget = context->macChain;
    ComputeMAC(context, buffer, 16);
    if (!secureUtils_compare(context->macChain, buffer + 16, 16)) {
        broken(context, "MAC computation does not match!");
        return;
    }
    if (!secureUtils_compare(context->workBlock, buffer, 16)) {
        broken(context, "Client cryptogram does not match!");
        return;
    }
    utils_fill(context->workBlock, 16, 0);
    context->state = static_cast<u1>(context->state & ~SECCHAN_STATE_NOT_ESTABLISHED);
}

u2 secChan_wrap(SecChan_Context* context, u1* buffer, u2 length)
{
    if (!established(context)) {
        return 0;
    }
    // At least one byte is added: 15 bytes become 16, and 16 become 32.
    u4 padded = (static_cast<u4>(length) / kBlock) * kBlock + kBlock;
    if (padded + SECCHAN_MAC_LENGTH > 0xFFFF) {
        std::fputs("secChan_wrap: message too long\n", stderr);
        return 0;
    }
    buffer[length] = 0x80;
    utils_fill(buffer + length + 1, static_cast<u2>(padded - length - 1), 0);

    // Client to server runs on macChain, the other way on workBlock; secChan_unwrap makes the
    // opposite choice.
    context->macTarget = isClient(context) ? context->macChain : context->workBlock;
    u1 chain[16];
    // The IV is the complement of the previous MAC in this direction and must be taken before
    // ComputeMAC moves the chain.
    complement(context->macTarget, chain);
    for (u4 off = 0; off < padded; off += kBlock) {
        utils_xor(buffer + off, chain, kBlock);
        aes(context->encKey, buffer + off, buffer + off);
        utils_copy(buffer + off, chain, kBlock);
    }
    ComputeMAC(context, buffer, static_cast<u2>(padded));
    utils_copy(context->macTarget, buffer + padded, SECCHAN_MAC_LENGTH);
    return static_cast<u2>(padded + SECCHAN_MAC_LENGTH);
}

u2 secChan_unwrap(SecChan_Context* context, u1* buffer, u2 length)
{
    if (!established(context) || length < SECCHAN_MAC_LENGTH || length % kBlock != 0) {
        return 0;
    }
    context->macTarget = isClient(context) ? context->workBlock : context->macChain;
    u1 chain[16];
    complement(context->macTarget, chain);
    const u2 cipherLength = static_cast<u2>(length - SECCHAN_MAC_LENGTH);
    // The MAC covers the ciphertext and is checked before decryption. The chain has moved even
    // when the check fails, and a lost or reordered message ends the channel.
    ComputeMAC(context, buffer, cipherLength);
    if (!secureUtils_compare(context->macTarget, buffer + cipherLength, SECCHAN_MAC_LENGTH)) {
        broken(context, "Message MAC mismatch!");
        return 0;
    }
    if (cipherLength == 0) {
        return 0;
    }
    u1 saved[16];
    for (u2 off = 0; off < cipherLength; off = static_cast<u2>(off + kBlock)) {
        // Decryption in place destroys the ciphertext block that the next one needs for its XOR.
        utils_copy(buffer + off, saved, kBlock);
        algoAES_process(context->encKey, 16, buffer + off, buffer + off, AES_MODE_DECRYPT);
        utils_xor(buffer + off, chain, kBlock);
        utils_copy(saved, chain, kBlock);
    }
    u2 end = cipherLength;
    // Three plain bytes are followed by 80 and twelve zeros: end stops at 4 and 3 is returned. An
    // empty message gives 0 too, like a refusal.
    while (end > 0 && buffer[end - 1] == 0) {
        --end;
    }
    if (end == 0 || buffer[end - 1] != 0x80) {
        broken(context, "Invalid padding!");
        return 0;
    }
    return static_cast<u2>(end - 1);
}
