// AES-128 pieces the simulated module needs: its own secure-session side and its secure
// access module's SNMP security, on OpenSSL, independent of the service's code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

Bytes aesBlock(const uint8_t* key, const Bytes& block);
// CBC without padding over whole blocks.
Bytes aesCbc(const uint8_t* key, const Bytes& iv, const Bytes& data, bool encrypt);
// AES-CMAC (RFC 4493), full 16 bytes.
Bytes aesCmac(const uint8_t* key, const Bytes& data);
// The session's MAC: CBC chain from `chain`, every block under k1, the last under k2;
// data not whole blocks (or empty) is padded 80 00 .. first.
Bytes sessionMac(const Bytes& chain, const uint8_t* k1, const uint8_t* k2, const Bytes& data);
Bytes randomBytes(size_t n);

}  // namespace sim
