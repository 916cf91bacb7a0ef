// Reply building, secured replies and the check of secured commands.
#include <cstring>

#include "libcorvelosdp/crypto/algoCRC16_CCITT.h"
#include "libcorvelosdp/crypto/algoCheckSum.h"
#include "libcorvelosdp/libcorvelosdp.h"

// Example: 17 with multiple 16 gives 32, while 32 stays 32. A multiple of 0 returns the number
// unchanged, and the rounded result must fit in 16 bits.
uint16_t roundUp(uint16_t number, uint8_t multiple) {
  if (multiple == 0) return number;
  const uint32_t rest = number % multiple;
  if (rest == 0) return number;
  return static_cast<uint16_t>(number + multiple - rest);
}

namespace {

// Bit 7 marks a reply: address 0x05 becomes 0x85, and broadcast 0x7F becomes 0xFF. Reading the
// broadcast flag also clears it, so call this once per frame.
uint8_t addressByte(osdpContextT* c) {
  if (c->use_broadcast_address) {
    c->use_broadcast_address = false;
    return 0xFF;
  }
  return static_cast<uint8_t>(c->address | 0x80);
}

// Example: sequence 2 with CRC and a security block gives 0x02 | 0x04 | 0x08 = 0x0E.
uint8_t controlByte(const osdpContextT* c, bool block) {
  uint8_t v = c->sequence & 0x03;
  if (c->check_type == USE_CRC) v |= 0x04;
  if (block) v |= 0x08;
  return v;
}

uint16_t checkSize(const osdpContextT* c) { return c->check_type == USE_CRC ? 2 : 1; }

// SOM, address, length and control byte of a reply frame that starts at f.
void writeHeader(osdpContextT* c, uint8_t* f, uint32_t len, bool block) {
  f[0] = C_SOM;
  f[1] = addressByte(c);
  f[2] = static_cast<uint8_t>(len & 0xFF);
  f[3] = static_cast<uint8_t>(len >> 8);
  f[4] = controlByte(c, block);
}

// Appends the check over f[0..n) at f[n].
void appendCheck(const osdpContextT* c, uint8_t* f, uint16_t n) {
  // Writes one or two bytes past n; the builders have already counted them through checkSize.
  if (c->check_type == USE_CRC) {
    uint16_t crc = 0;
    algoCRC16_CCITT_process(CRC_CCIT_INITIAL_OSDP, f, n, &crc);
    f[n] = static_cast<uint8_t>(crc & 0xFF);
    f[n + 1] = static_cast<uint8_t>(crc >> 8);
  } else {
    algoCheckSum_process(f, n, &f[n]);
  }
}

// Does not test the callback, so callers must have checked fpAes128CBC first.
void encryptBlock(const osdpContextT* c, const uint8_t* key, const uint8_t* iv, const uint8_t* in, uint8_t* out) {
  c->fpAes128CBC(true, key, iv, in, out, 16);
}

// The OSDP MAC over n bytes: every 16-byte block but the last chained under S-MAC1
// (RMAC_I follows each), the last (padded with 0x80 and zeros when short) under S-MAC2.
void computeMac(osdpContextT* c, const uint8_t* p, uint16_t n, uint8_t out[16]) {
  // Strictly greater, so a full final block is left for S-MAC2. 40 bytes chain two blocks here and
  // pad the last 8; 32 bytes chain one and need no padding. The loop overwrites RMAC_I, so an IV
  // based on the old value must be taken before the call.
  while (n > 16) {
    encryptBlock(c, c->S_MAC1, c->RMAC_I, p, c->RMAC_I);
    p += 16;
    n = static_cast<uint16_t>(n - 16);
  }
  uint8_t last[16] = {0};
  std::memcpy(last, p, n);
  if (n < 16) last[n] = 0x80;
  encryptBlock(c, c->S_MAC2, c->RMAC_I, last, out);
}

// Looks at all n bytes without an early exit, so the time taken does not show where the first
// difference lies.
bool equalConstantTime(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

void complement(const uint8_t in[16], uint8_t out[16]) {
  for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(~in[i]);
}

}  // namespace

// Builds a plain frame from txBuffer[1] on; byte 0 is left for the mark that send_message writes.
// The reported length leaves the mark out.
RETURN_STATUS osdp_build_message(osdpContextT* c, uint16_t* length, uint8_t command, uint16_t data_length,
                                 const uint8_t* data) {
  const uint32_t len = 6u + data_length + checkSize(c);
  // The size test comes before writeHeader, so a reply that does not fit writes nothing and keeps
  // the broadcast flag.
  if (!c->txBuffer || len + 1 > c->txBufferSize || (data_length && !data)) return RET_MSG_TOO_BIG;
  uint8_t* f = c->txBuffer + 1;
  writeHeader(c, f, len, false);
  f[5] = command;
  if (data_length) std::memcpy(f + 6, data, data_length);
  appendCheck(c, f, static_cast<uint16_t>(6 + data_length));
  *length = static_cast<uint16_t>(len);
  return RET_OK;
}

// Builds a frame with a security block in a fixed order: pad, encrypt, MAC, check. The MAC covers
// the encrypted bytes, and the check covers the MAC.
RETURN_STATUS osdp_build_secure_message(osdpContextT* c, uint16_t* length, uint8_t command, uint16_t data_length,
                                        const uint8_t* data, const secBlockT* block) {
  if (!block || block->sec_blk_len < 2 || (block->sec_blk_len > 2 && !block->sec_blk_data)) return RET_BAD_PARAMETER;
  const uint8_t type = block->sec_blk_type;
  const bool encrypted = type == OSDP_SEC_SCS_18;
  const bool withMac = type == OSDP_SEC_SCS_16 || type == OSDP_SEC_SCS_18;
  if ((encrypted || withMac) && !c->fpAes128CBC) return RET_CALLBACK_NOT_SET;
  // Encrypted data is always padded: a whole block of padding when it is aligned.
  const uint32_t padded = encrypted ? (data_length / 16u + 1u) * 16u : data_length;
  const uint32_t s = block->sec_blk_len;
  // Example: 5 data bytes under type 0x18 with CRC are padded to 16, so the length is 6 + 2 + 16 +
  // 4 + 2 = 30. The header carries this full length before the MAC is computed over it.
  const uint32_t len = 6u + s + padded + (withMac ? 4u : 0u) + checkSize(c);
  if (!c->txBuffer || len + 1 > c->txBufferSize || (data_length && !data)) return RET_MSG_TOO_BIG;

  uint8_t* f = c->txBuffer + 1;
  writeHeader(c, f, len, true);
  f[5] = block->sec_blk_len;
  f[6] = type;
  if (s > 2) std::memcpy(f + 7, block->sec_blk_data, s - 2);
  f[5 + s] = command;
  uint8_t* d = f + 6 + s;
  if (data_length) std::memcpy(d, data, data_length);
  if (encrypted) {
    d[data_length] = 0x80;
    std::memset(d + data_length + 1, 0, padded - data_length - 1);
    uint8_t iv[16];
    // Taken before computeMac, which changes RMAC_I.
    complement(c->RMAC_I, iv);
    c->fpAes128CBC(true, c->S_ENC, iv, d, d, static_cast<int>(padded));
  }
  uint32_t n = 6 + s + padded;
  if (withMac) {
    uint8_t out[16];
    computeMac(c, f, static_cast<uint16_t>(n), out);
    // Only four bytes travel, but all 16 are kept, since the next command's MAC and IV start from
    // them.
    std::memcpy(f + n, out, 4);
    std::memcpy(c->RMAC_I, out, 16);
    n += 4;
  }
  appendCheck(c, f, static_cast<uint16_t>(n));
  *length = static_cast<uint16_t>(len);
  return RET_OK;
}

// Builds a reply and sets txBufferOffset to its size, mark included; a plain ACK with checksum is
// 7 bytes and gives 8. A caller's block is used as given. Without one, the state of the session
// picks a plain or a secured frame.
RETURN_STATUS send_message(osdpContextT* c, uint8_t command, uint16_t data_length, const uint8_t* data,
                           const secBlockT* block) {
  if (!c->txBuffer || c->txBufferSize < 1) return RET_MSG_TOO_BIG;
  c->txBuffer[0] = C_OSDP_MARK;
  uint16_t len = 0;
  RETURN_STATUS r;
  if (!block && !c->is_secure_complete) {
    r = osdp_build_message(c, &len, command, data_length, data);
  } else if (!block) {
    // A reply without data has nothing to encrypt and carries a MAC only.
    const secBlockT reply{2, data_length ? OSDP_SEC_SCS_18 : OSDP_SEC_SCS_16, nullptr};
    r = osdp_build_secure_message(c, &len, command, data_length, data, &reply);
  } else {
    r = osdp_build_secure_message(c, &len, command, data_length, data, block);
  }
  // A failed build leaves no reply on hand, so nothing stale can go out.
  c->txBufferOffset = r == RET_OK ? static_cast<uint16_t>(len + 1) : 0;
  return r;
}

RETURN_STATUS set_ack(osdpContextT* c) { return send_message(c, OSDP_ACK, 0, nullptr, nullptr); }

// The address of the parameter is good enough here, because the builders copy the data before
// returning.
RETURN_STATUS set_nak(osdpContextT* c, uint8_t reason) { return send_message(c, OSDP_NAK, 1, &reason, nullptr); }

// Checks the MAC of a secured command, then decrypts its data in place and shortens data_length to
// the real content. It needs a message that parse_message accepted.
RETURN_STATUS decode_message(osdpContextT* c, osdpMsgT* m) {
  const uint8_t type = m->sec_blk_type;
  // These are the types accepted for commands; replies use 0x16 and 0x18. parse_message gives both
  // a MAC, so mac_offset is valid below.
  if (type != OSDP_SEC_SCS_15 && type != OSDP_SEC_SCS_17) return RET_BAD_MAC;
  if (!c->fpAes128CBC) return RET_CALLBACK_NOT_SET;
  const uint16_t macAt = m->mac_offset;
  uint8_t received[4];
  std::memcpy(received, m->ptr + macAt, 4);
  uint8_t iv[16];
  // Must come before computeMac, which overwrites RMAC_I for a frame of more than 16 bytes.
  complement(c->RMAC_I, iv);  // the MAC of our last reply
  uint8_t out[16];
  computeMac(c, m->ptr, macAt, out);
  if (type == OSDP_SEC_SCS_17) std::memcpy(c->RMAC_I, out, 16);
  if (!equalConstantTime(out, received, 4)) return RET_BAD_MAC;
  std::memcpy(c->RMAC_I, out, 16);
  if (type == OSDP_SEC_SCS_17) {
    // Encrypted data comes in whole padded blocks; anything else is not a valid command.
    if (m->data_length == 0 || m->data_length % 16 != 0) return RET_BAD_MAC;
    // Decryption overwrites the received bytes, so it has to wait until the MAC over them has been
    // computed.
    c->fpAes128CBC(false, c->S_ENC, iv, m->data_payload, m->data_payload, m->data_length);
    // Cut at the 0x80 that starts the padding (a whole padding block included); data
    // without valid padding is left whole.
    uint16_t i = m->data_length;
    while (i > 0 && m->data_payload[i - 1] == 0) --i;
    // Example: 5 data bytes, 0x80 and ten zeros stop the scan at i = 6, which leaves a length of
    // 5.
    if (i > 0 && m->data_payload[i - 1] == 0x80) m->data_length = static_cast<uint16_t>(i - 1);
    // Keeps the rule that an empty payload is a null pointer.
    if (m->data_length == 0) m->data_payload = nullptr;
  }
  return RET_OK;
}
