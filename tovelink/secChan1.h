// Mutually authenticated AES-128 channel between a client and a server sharing a master key:
// a three-message handshake derives session keys and starts two MAC chains; afterwards each
// message is padded, encrypted in CBC mode and followed by a chained CBC-MAC.
#pragma once
#include "tovelink/types.h"

#define SECCHAN_STATE_NOT_ESTABLISHED 0x01
#define SECCHAN_STATE_CLIENT 0x10
#define SECCHAN_MESSAGE2_LENGTH 32
#define SECCHAN_MESSAGE3_LENGTH 32
#define SECCHAN_MAC_LENGTH 16

struct SecChan_Context {
    u1 deviceId[8];
    u1 ownRandom[8];
    u1 baseKey[16];    // client: the master key; server: the key derived from it and deviceId
    u1 workBlock[16];  // handshake cryptograms, then the server-to-client MAC chain
    u1 macChain[16];   // handshake MAC, then the client-to-server MAC chain
    u1 macKey1[16];
    u1 macKey2[16];
    u1 encKey[16];
    u1* macTarget;     // the chain the next MAC computation advances
    u1 state;          // bit 0: not established or broken; bit 4: client side
};

// Clears keys, chains and cryptograms and draws a new ownRandom from the operating system's
// random source; false (channel not established, ownRandom zero) when there is none.
bool secChan_reset(SecChan_Context* context);
bool secChan_initClient(SecChan_Context* context, const u1* masterKey);
bool secChan_initServer(SecChan_Context* context, const u1* masterKey, const u1* deviceId);

// Server: message 1 (the client's 8-byte random) in buffer[0..8) becomes message 2 (32 bytes).
void secChan_ReceiveClientNonce(SecChan_Context* context, u1* buffer);
// Client: checks message 2 and turns it into message 3; establishes the client side.
void secChan_ReceiveServerReply(SecChan_Context* context, u1* buffer);
// Server: checks message 3; establishes the server side.
void secChan_ReceiveClientReply(SecChan_Context* context, const u1* buffer);

// Protects n plain bytes in place; the buffer holds n rounded down to 16, plus 32 bytes.
// Returns the protected length, or 0 when the channel is not established.
u2 secChan_wrap(SecChan_Context* context, u1* buffer, u2 length);
// Checks and opens a protected message in place; returns the plain length, or 0. A length
// below 16 or not a multiple of 16 gives 0.
u2 secChan_unwrap(SecChan_Context* context, u1* buffer, u2 length);

// Session keys from key and the two random bytes.
void secChan_computeSessionKeys(SecChan_Context* context, const u1* random2, const u1* key);
// Advances the chain macTarget names over length bytes (a multiple of 16).
void ComputeMAC(SecChan_Context* context, const u1* data, u2 length);
