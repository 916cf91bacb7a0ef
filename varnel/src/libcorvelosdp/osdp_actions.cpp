// Command handlers of the peripheral engine: status replies, reader commands and the
// secure-channel handshake.
#include <cstring>

#include "libcorvelosdp/libcorvelosdp.h"

// One pending change is reported per poll, in the order tamper or power, inputs, outputs, card
// data; an ACK goes out when nothing waits. With tamper and input changes both set, the first poll
// gets LSTATR, the second ISTATR and the third the ACK.
RETURN_STATUS action_osdp_POLL(osdpContextT* c, osdpMsgT*) {
  if (c->tamperChanged || c->powerChanged) {
    c->tamperChanged = false;
    c->powerChanged = false;
    const uint8_t d[2] = {c->isTampered, c->isPowerFailure};
    return send_message(c, OSDP_LSTATR, 2, d, nullptr);
  }
  if (c->hasInputChanged) {
    c->hasInputChanged = false;
    return send_message(c, OSDP_ISTATR, 2, c->inputState, nullptr);
  }
  if (c->hasOutputChanged) {
    c->hasOutputChanged = false;
    return send_message(c, OSDP_OSTATR, 1, &c->outputState, nullptr);
  }
  if (c->hasRawCardRead) {
    // dataBufferOffset is passed as the payload length, so it has to stay in step with what
    // dataBuffer holds.
    const RETURN_STATUS r = send_message(c, OSDP_RAW, c->dataBufferOffset, c->dataBuffer, nullptr);
    c->hasRawCardRead = false;
    return r;
  }
  return set_ack(c);
}

// The 12 reply bytes are vendor code at 0-2, model at 3, version at 4, serial number at 5-8 and
// firmware version at 9-11.
RETURN_STATUS action_osdp_ID(osdpContextT* c, osdpMsgT*) {
  uint8_t d[12];
  std::memcpy(d, c->vendor_code, 3);
  d[3] = c->model;
  d[4] = c->version;
  std::memcpy(d + 5, c->serial_number, 4);
  std::memcpy(d + 9, c->fw_version, 3);
  return send_message(c, OSDP_PDID, sizeof d, d, nullptr);
}

RETURN_STATUS action_osdp_CAP(osdpContextT* c, osdpMsgT*) {
  return send_message(c, OSDP_PDCAP, c->capabilitiesBufferSize, c->capabilitiesBuffer, nullptr);
}

// The local status is reported as it stands; only its setters change it.
RETURN_STATUS action_osdp_LSTAT(osdpContextT* c, osdpMsgT*) {
  const uint8_t d[2] = {c->isTampered, c->isPowerFailure};
  return send_message(c, OSDP_LSTATR, 2, d, nullptr);
}

RETURN_STATUS action_osdp_ISTAT(osdpContextT* c, osdpMsgT*) {
  // A direct answer counts as the report, so the next poll does not send the same input state
  // again.
  c->hasInputChanged = false;
  return send_message(c, OSDP_ISTATR, 2, c->inputState, nullptr);
}

RETURN_STATUS action_osdp_OSTAT(osdpContextT* c, osdpMsgT*) {
  c->hasOutputChanged = false;
  return send_message(c, OSDP_OSTATR, 1, &c->outputState, nullptr);
}

// The callback's own result is handed back; without a callback nothing is sent from here.
RETURN_STATUS action_general_data(osdpContextT* c, osdpMsgT* m) {
  if (!c->fpOsdpGeneral) return RET_CALLBACK_NOT_SET;
  return c->fpOsdpGeneral(c, m->msg_cmd, m->data_payload, m->data_length);
}

namespace {

// AES-128-ECB(key, p0 p1 RND.A[0..5] 00*8): the session key derivation of the standard.
void deriveKey(osdpContextT* c, const uint8_t* key, uint8_t p0, uint8_t p1, uint8_t out[16]) {
  uint8_t in[16] = {0};
  in[0] = p0;
  in[1] = p1;
  std::memcpy(in + 2, c->RND_A, 6);
  c->fpAes128ECB(true, key, in, out, 16);
}

// Encrypts the two halves as one block under S_ENC, which must be derived first. The order of a
// and b matters: swapping them yields the other side's cryptogram.
void cryptogram(osdpContextT* c, const uint8_t a[8], const uint8_t b[8], uint8_t out[16]) {
  uint8_t in[16];
  std::memcpy(in, a, 8);
  std::memcpy(in + 8, b, 8);
  c->fpAes128ECB(true, c->S_ENC, in, out, 16);
}

void wipe(void* p, size_t n) {
  // Writing through a volatile pointer keeps the compiler from dropping stores to memory that is
  // not read again.
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
}

}  // namespace

RETURN_STATUS action_osdp_CHLNG(osdpContextT* c, osdpMsgT* m) {
  // A new challenge cancels the previous one, even if it is itself refused further down.
  c->challenge_pending = false;
  // The block length counts its own length and type bytes, so 3 is the least that still holds the
  // key selector read below.
  if (!m->control.security_control_block() || m->sec_blk_type != OSDP_SEC_SCS_11 || m->sec_blk_len < 3)
    return RET_BAD_SCB;
  if (m->data_length < 8) {
    set_nak(c, OO_NAK_CMD_LENGTH);
    return RET_BAD_PARAMETER;
  }
  const uint8_t selector = m->sec_blk_data[0];
  if (selector != OSDP_KEY_SCBK_D && selector != OSDP_KEY_SCBK) return RET_BAD_SCB;
  // The default key opens a session only while the reader is in install mode.
  if (selector == OSDP_KEY_SCBK_D && !c->install_mode) {
    set_nak(c, OO_NAK_SEC_CONDITIONS_NOT_MET);
    return RET_SECURITY_REQUIRED;
  }
  const uint8_t* key = c->scbk_d;
  if (selector == OSDP_KEY_SCBK) {
    if (!c->fpGetKeySet) return RET_CALLBACK_NOT_SET;
    const osdpKeysetT ks = c->fpGetKeySet();
    // A missing or short key is refused here, before the cipher reads from it.
    if (!ks.data || ks.key_length < OSDP_KEY_BYTES) return RET_SCB_KEY_NOT_SET;
    key = ks.data;
  }
  if (!c->fpAes128ECB || !c->fpOsdpCCrypt) return RET_CALLBACK_NOT_SET;
  // RND_A must be stored before the first deriveKey call, which mixes its first six bytes into the
  // key.
  std::memcpy(c->RND_A, m->data_payload, 8);
  c->scbk_key_selected = selector;

  deriveKey(c, key, 0x01, 0x82, c->S_ENC);
  osdpCcryptT occ;
  std::memset(&occ, 0, sizeof occ);
  if (!c->fpOsdpCCrypt(c, &occ)) {
    // No random number, no handshake.
    wipe(c->S_ENC, sizeof c->S_ENC);
    set_nak(c, OO_NAK_CMD_REC);
    return RET_BAD_PARAMETER;
  }
  std::memcpy(c->RND_B, occ.random_number, 8);
  cryptogram(c, c->RND_A, c->RND_B, c->CLIENT_CRYPTO);
  // SERVER_CRYPTO stays here and is not sent; action_osdp_SCRYPT compares the host's answer with
  // it.
  cryptogram(c, c->RND_B, c->RND_A, c->SERVER_CRYPTO);
  deriveKey(c, key, 0x01, 0x01, c->S_MAC1);
  deriveKey(c, key, 0x01, 0x02, c->S_MAC2);
  std::memcpy(occ.cryptogram, c->CLIENT_CRYPTO, 16);

  uint8_t reply[32];
  std::memcpy(reply, occ.client_id, 8);
  std::memcpy(reply + 8, occ.random_number, 8);
  std::memcpy(reply + 16, occ.cryptogram, 16);
  // The challenge's block length and data are returned unchanged, so the reply names the same key
  // selector.
  const secBlockT block{m->sec_blk_len, OSDP_SEC_SCS_12, m->sec_blk_data};
  const RETURN_STATUS r = send_message(c, OSDP_CCRYPT, sizeof reply, reply, &block);
  // An answer is accepted only if the reply to the challenge was sent.
  c->challenge_pending = r == RET_OK;
  return r;
}

RETURN_STATUS action_osdp_SCRYPT(osdpContextT* c, osdpMsgT* m) {
  // One answer per challenge: a session opens only on the cryptogram that follows it.
  const bool pending = c->challenge_pending;
  // Cleared ahead of the checks, so a wrong or short answer uses up the challenge too.
  c->challenge_pending = false;
  if (!m->control.security_control_block()) return RET_BAD_SCB;
  if (m->data_length < 16) {
    set_nak(c, OO_NAK_CMD_LENGTH);
    return RET_BAD_PARAMETER;
  }
  if (!pending) return RET_BAD_SCB;
  if (!c->fpAes128ECB) return RET_CALLBACK_NOT_SET;
  uint8_t diff = 0;
  // Differences are gathered over all 16 bytes, so the time taken does not show where the first
  // mismatch lies.
  for (int i = 0; i < 16; ++i) diff = static_cast<uint8_t>(diff | (m->data_payload[i] ^ c->SERVER_CRYPTO[i]));
  if (diff != 0) return RET_BAD_SCB;
  uint8_t tmp[16];
  // The initial RMAC is the host's cryptogram encrypted under S_MAC1 and then under S_MAC2.
  c->fpAes128ECB(true, c->S_MAC1, m->data_payload, tmp, 16);
  c->fpAes128ECB(true, c->S_MAC2, tmp, c->RMAC_I, 16);
  wipe(tmp, sizeof tmp);
  const uint8_t one = 0x01;
  const secBlockT block{3, OSDP_SEC_SCS_14, &one};
  const RETURN_STATUS r = send_message(c, OSDP_RMAC_I, 16, c->RMAC_I, &block);
  if (r != RET_OK) return r;
  // Set after the reply has gone out; a failed send returns earlier and leaves both flags as they
  // were.
  c->is_secure_complete = true;
  c->is_secure = true;
  return RET_OK;
}
