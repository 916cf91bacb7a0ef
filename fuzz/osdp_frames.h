// OSDP frame closing and secure-channel MACs for the two OSDP fuzz targets, so that their
// inputs reach the code behind the frame checks: the fuzzer writes a frame's fields, the
// target adds length, MAC and check as a peer with the session keys would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "aes.h"
#include "libcorvelosdp/crypto/algoCRC16_CCITT.h"
#include "libcorvelosdp/defines.h"

namespace fuzzosdp {

using Bytes = std::vector<uint8_t>;

// The session keys of one secure channel and the MAC chain's last value.
struct Session {
  Aes::key_t sEnc{}, sMac1{}, sMac2{};
  Aes::dataBlock chain{};

  void derive(const Aes::key_t& base, const Aes::rnd_t& rndA) {
    sEnc = Aes::generateSessionKey(base, rndA);
    sMac1 = Aes::generateSessionMac1(base, rndA);
    sMac2 = Aes::generateSessionMac2(base, rndA);
  }
  Aes::dataBlock mac(const Bytes& frame, size_t count) {
    return Aes::calculateMac(chain, sMac1, sMac2, Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(count)));
  }
};

// A frame from SOM: `fields` are address, control, the security block when the control byte
// announces one, code and data. The length, the MAC (for block types 0x15 to 0x18, chained in
// `session`, data encrypted whole-block for 0x17 and 0x18 when `encrypt`) and the check are
// added. Empty when the fields are too short to name a code.
inline Bytes closeFrame(const Bytes& fields, Session* session, bool encrypt) {
  if (fields.size() < 3) return {};
  const uint8_t control = fields[1];
  size_t at = 2;
  uint8_t type = 0;
  if (control & 0x08) {
    const uint8_t blockLength = fields[at];
    if (blockLength < 2 || at + blockLength >= fields.size()) return {};
    type = fields[at + 1];
    at += blockLength;
  }
  Bytes f = {0x53, fields[0], 0, 0};
  f.insert(f.end(), fields.begin() + 1, fields.begin() + static_cast<std::ptrdiff_t>(at) + 1);  // control .. code
  Bytes data(fields.begin() + static_cast<std::ptrdiff_t>(at) + 1, fields.end());
  const bool macced = session != nullptr && (control & 0x08) && type >= 0x15 && type <= 0x18;
  if (macced && encrypt && (type == 0x17 || type == 0x18) && !data.empty()) {
    // Whole blocks as given: the padding the receiver checks is the fuzzer's.
    data.resize((data.size() + 15) / 16 * 16, 0);
    Aes::dataBlock iv;
    for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<uint8_t>(~session->chain[i]);
    Aes::cbc128(true, session->sEnc.data(), iv.data(), data.data(), data.data(), data.size());
  }
  f.insert(f.end(), data.begin(), data.end());
  const bool crc = (control & 0x04) != 0;
  const size_t length = f.size() + (macced ? 4 : 0) + (crc ? 2 : 1);
  if (length > 0xFFFF) return {};
  f[2] = static_cast<uint8_t>(length & 0xFF);
  f[3] = static_cast<uint8_t>(length >> 8);
  if (macced) {
    session->chain = session->mac(f, f.size());
    f.insert(f.end(), session->chain.begin(), session->chain.begin() + 4);
  }
  if (crc) {
    uint16_t c = 0;
    algoCRC16_CCITT_process(CRC_CCIT_INITIAL_OSDP, f.data(), static_cast<uint32_t>(f.size()), &c);
    f.push_back(static_cast<uint8_t>(c & 0xFF));
    f.push_back(static_cast<uint8_t>(c >> 8));
  } else {
    uint8_t sum = 0;
    for (uint8_t b : f) sum = static_cast<uint8_t>(sum + b);
    f.push_back(static_cast<uint8_t>(0x100 - sum));
  }
  return f;
}

}  // namespace fuzzosdp
