// Writes SNMPv3 messages the way a peer would, independently of the library's packer, with
// OpenSSL doing the cryptography.
#pragma once
#include "test_util.h"

namespace tovelink_test {

Bytes tlv(uint8_t tag, const Bytes& content);
Bytes cat(std::initializer_list<Bytes> parts);

struct PeerMessage {
    Bytes version{3};
    Bytes msgId = hex("11223344");
    Bytes maxSize = hex("02F4");
    uint8_t flags = 0;
    // The msgFlags content sent in place of the one flags byte when set.
    Bytes flagsOctets;
    Bytes model = hex("0101");
    Bytes engine = hex("03010705");
    Bytes boots{0};
    Bytes time{0};
    Bytes user = hex("03010704");
    Bytes salt = hex("0102030405060708");
    uint8_t pduTag = 0xA2;
    Bytes requestId = hex("01020304");
    Bytes errorStatus{0};
    Bytes errorIndex{0};
    // Content of the VarBindList.
    Bytes varBinds = cat({tlv(0x30, cat({tlv(0x06, hex("0301070109")), tlv(0x04, hex("cafe"))}))});
    // Bytes after the PDU inside the scoped PDU.
    Bytes scopedTrailer;
    // Overrides the computed length of the PDU element when set.
    int pduLengthOverride = -1;
    Bytes authKey = hex("2b7e151628aed2a6abf7158809cf4f3c");
    Bytes privKey = hex("000102030405060708090a0b0c0d0e0f");

    Bytes scopedPdu() const;
    // The whole message: encrypted (AES-CBC or two-key triple-DES CBC by model) and
    // authenticated (AES-CMAC-96 or HMAC-SHA1-96) as the flags say.
    Bytes build() const;
};

bool isModel257(const Bytes& model);
Bytes opensslCbc(const char* cipher, const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt);
Bytes opensslCmacAes(const Bytes& key, const Bytes& data);
Bytes opensslHmacSha1(const Bytes& key, const Bytes& data);

}  // namespace tovelink_test
