// Context set-up, frame check and command acceptance of the peripheral engine.
#include "libcorvelosdp/libcorvelosdp.h"

#include <cstring>

#include "libcorvelosdp/crypto/algoCRC16_CCITT.h"
#include "libcorvelosdp/crypto/algoCheckSum.h"

// Gives the start state: no session, install mode on, the standard default key and null callbacks.
// Call it before the set_cnx_ functions and before assigning callbacks, since it overwrites what
// they store. The check type set here lasts until pdMessage copies that of a received frame.
void initContext(osdpContextT* c) {
  c->isTampered = false;
  c->tamperChanged = false;
  c->isPowerFailure = false;
  c->powerChanged = false;
  c->hasRawCardRead = false;
  c->hasInputChanged = false;
  c->hasOutputChanged = false;
  c->inputState[0] = c->inputState[1] = 0;
  c->outputState = 0;
  std::memset(c->vendor_code, 0, sizeof c->vendor_code);
  c->model = 0;
  c->version = 0;
  std::memset(c->serial_number, 0, sizeof c->serial_number);
  std::memset(c->fw_version, 0, sizeof c->fw_version);
  c->sequence = 0;
  c->address = 0;
  c->dataBuffer = nullptr;
  c->dataBufferSize = 0;
  c->dataBufferOffset = 0;
  c->capabilitiesBuffer = nullptr;
  c->capabilitiesBufferSize = 0;
  c->is_secure = false;
  c->is_secure_complete = false;
  c->challenge_pending = false;
  c->install_mode = true;
  std::memcpy(c->scbk_d, OSDP_DEFAULT_SCBK, sizeof c->scbk_d);
  c->use_broadcast_address = false;
  c->fpOsdpGeneral = nullptr;
  c->fpGetKeySet = nullptr;
  c->fpOsdpCCrypt = nullptr;
  c->fpAes128ECB = nullptr;
  c->fpAes128CBC = nullptr;
  c->check_type = USE_CHECKSUM;
}

void set_cnx_address(osdpContextT* c, uint8_t address) { c->address = address; }
void set_cnx_check_type(osdpContextT* c, checkT type) { c->check_type = type; }
void set_cnx_broadcast(osdpContextT* c, bool broadcast) { c->use_broadcast_address = broadcast; }

// Offset 0 means that no reply is on hand, so sequenceCheck answers a repeated sequence number
// with a NAK instead of a replay.
void set_cnx_tx_buffer(osdpContextT* c, uint8_t* buffer, uint16_t size) {
  c->txBuffer = buffer;
  c->txBufferSize = buffer ? size : 0;
  c->txBufferOffset = 0;
}

void set_cnx_data_buffer(osdpContextT* c, uint8_t* buffer, uint16_t size) {
  c->dataBuffer = buffer;
  c->dataBufferSize = buffer ? size : 0;
  c->dataBufferOffset = 0;
}

void set_cnx_pdcap_buffer(osdpContextT* c, const uint8_t* buffer, uint16_t size) {
  c->capabilitiesBuffer = buffer;
  c->capabilitiesBufferSize = buffer ? size : 0;
}

void set_cnx_versions(osdpContextT* c, const uint8_t vendor_code[3], uint8_t model, uint8_t version,
                      const uint8_t serial_number[4], const uint8_t fw_version[3]) {
  std::memcpy(c->vendor_code, vendor_code, 3);
  c->model = model;
  c->version = version;
  std::memcpy(c->serial_number, serial_number, 4);
  std::memcpy(c->fw_version, fw_version, 3);
}

void set_cnx_default_key(osdpContextT* c, const uint8_t key[16]) { std::memcpy(c->scbk_d, key, 16); }
void set_cnx_install_mode(osdpContextT* c, bool on) { c->install_mode = on; }

// The changed flag goes up on each call, even when state repeats the old value; setPowerFailure
// does the same.
void setTampered(osdpContextT* c, bool state) {
  c->isTampered = state;
  c->tamperChanged = true;
}

void setPowerFailure(osdpContextT* c, bool state) {
  c->isPowerFailure = state;
  c->powerChanged = true;
}

// Stores the state only; hasInputChanged is raised separately through set_has_osdp_input.
void set_osdp_input(osdpContextT* c, uint8_t input1, uint8_t input2) {
  c->inputState[0] = input1;
  c->inputState[1] = input2;
}

void set_osdp_output(osdpContextT* c, uint8_t state) { c->outputState = state; }

RETURN_STATUS set_osdp_raw(osdpContextT* c, uint8_t reader, uint8_t format, uint8_t bits_lsb, uint8_t bits_msb,
                           const uint8_t* data, uint16_t length) {
  // The four header bytes count towards the size, so four data bytes need a buffer of at least 8.
  // Passing this check also means the offset below fits in 16 bits.
  if (!c->dataBuffer || uint32_t{length} + 4 > c->dataBufferSize || (length && !data)) return RET_BAD_PARAMETER;
  c->dataBuffer[0] = reader;
  c->dataBuffer[1] = format;
  c->dataBuffer[2] = bits_lsb;
  c->dataBuffer[3] = bits_msb;
  if (length) std::memcpy(c->dataBuffer + 4, data, length);
  c->dataBufferOffset = static_cast<uint16_t>(length + 4);
  return RET_OK;
}

void set_has_osdp_raw(osdpContextT* c, bool flag) { c->hasRawCardRead = flag; }
void set_has_osdp_input(osdpContextT* c, bool flag) { c->hasInputChanged = flag; }
void set_has_osdp_output(osdpContextT* c, bool flag) { c->hasOutputChanged = flag; }

// Clears what an earlier frame left behind. The receiver must then count the bytes it stores in
// lth, because parse_message looks no further than that.
void set_msg_rx_buffer(osdpMsgT* m, uint8_t* buffer, uint16_t size) {
  *m = osdpMsgT{};
  m->buffer = buffer;
  m->ptr = buffer;
  m->bufferSize = size;
  m->lth = 0;
}

namespace {

bool hasMacType(uint8_t type) { return type >= OSDP_SEC_SCS_15 && type <= OSDP_SEC_SCS_18; }

}  // namespace

// Checks the frame at the front of the buffer and records where its parts lie, without copying or
// removing bytes. Only RET_OK makes the fields fit for process_osdp_message.
RETURN_STATUS parse_message(osdpMsgT* m) {
  if (!m || !m->buffer) return RET_BAD_SOM;
  // Caps the count at the buffer size, which bounds the reads below.
  const uint16_t held = m->lth < m->bufferSize ? m->lth : m->bufferSize;
  uint16_t skip = 0;
  while (skip < held && m->buffer[skip] == C_OSDP_MARK) ++skip;
  m->ptr = m->buffer + skip;
  const uint32_t remaining = held - skip;
  const uint8_t* f = m->ptr;
  if (remaining == 0 || f[0] != C_SOM) return RET_BAD_SOM;
  if (remaining < 4) return RET_MSG_TOO_SMALL;
  // The length is sent low byte first and counts from SOM through the check bytes, not the
  // lead-in.
  const uint32_t len = f[2] | (uint32_t{f[3]} << 8);
  if (remaining < len) return RET_MSG_TOO_SMALL;
  if (len > OSDP_MAX_FRAME) return RET_MSG_TOO_BIG;
  if (len < 6) return RET_HEADER_TOO_SMALL;

  control_byte ctrl{f[4]};
  const uint32_t checkSize = ctrl.crc() ? 2 : 1;
  // The shortest frame is 7 bytes with a checksum and 8 with a CRC. This also guarantees that f[5]
  // and f[6] exist for the security block test.
  if (len < 6 + checkSize) return RET_HEADER_TOO_SMALL;

  if (ctrl.crc()) {
    uint16_t crc = 0;
    algoCRC16_CCITT_process(CRC_CCIT_INITIAL_OSDP, f, len - 2, &crc);
    // The CRC is sent low byte first, as appendCheck writes it.
    if (crc != (f[len - 2] | (f[len - 1] << 8))) return RET_BAD_CHECKSUM;
  } else {
    uint8_t sum = 0;
    algoCheckSum_process(f, len - 1, &sum);
    if (sum != f[len - 1]) return RET_BAD_CHECKSUM;
  }

  uint32_t cmdIndex = 5;
  uint32_t macSize = 0;
  m->sec_blk_len = 0;
  m->sec_blk_type = 0;
  m->sec_blk_data = nullptr;
  if (ctrl.security_control_block()) {
    const uint32_t s = f[5];
    // The block, the command byte and the check must all lie inside the frame.
    if (s < 2 || 6 + s + checkSize > len) return RET_HEADER_TOO_SMALL;
    m->sec_blk_len = static_cast<uint8_t>(s);
    m->sec_blk_type = f[6];
    m->sec_blk_data = s > 2 ? m->ptr + 7 : nullptr;
    if (hasMacType(m->sec_blk_type)) macSize = 4;
    // Tested again because the MAC takes four more bytes; without this the data length below could
    // go under zero.
    if (6 + s + macSize + checkSize > len) return RET_HEADER_TOO_SMALL;
    cmdIndex = 5 + s;
  }
  m->frame_length = static_cast<uint16_t>(len);
  m->address = f[1];
  m->control = ctrl;
  m->check_type = ctrl.crc() ? USE_CRC : USE_CHECKSUM;
  m->msg_cmd = f[cmdIndex];
  m->mac_offset = macSize ? static_cast<uint16_t>(len - checkSize - 4) : 0;
  // Example: a 30-byte frame with CRC and a 2-byte block of type 0x17 has its command at 7 and its
  // MAC at 24, which leaves 30 - 8 - 4 - 2 = 16 data bytes.
  m->data_length = static_cast<uint16_t>(len - (cmdIndex + 1) - macSize - checkSize);
  m->data_payload = m->data_length ? m->ptr + cmdIndex + 1 : nullptr;
  return RET_OK;
}

// Runs a parsed frame if it is for our address or the broadcast address, then removes it from the
// buffer whatever the result. A frame for another address is dropped too, so parsing can go on
// with what follows.
RETURN_STATUS process_osdp_message(osdpContextT* c, osdpMsgT* m) {
  RETURN_STATUS result;
  if (m->address == OSDP_BROADCAST_ADDRESS) {
    c->use_broadcast_address = true;
    result = pdMessage(c, m);
  } else if (m->address == c->address) {
    // A stale broadcast flag never redirects the reply to a frame sent to us.
    c->use_broadcast_address = false;
    result = pdMessage(c, m);
  } else {
    result = RET_BAD_ADDRESS;
  }
  // Take the skipped lead-in and the frame off the front of the buffer.
  const uint32_t consumed = static_cast<uint32_t>(m->ptr - m->buffer) + m->frame_length;
  const uint32_t held = m->lth < m->bufferSize ? m->lth : m->bufferSize;
  if (consumed >= held) {
    m->lth = 0;
  } else {
    // The ranges may overlap, hence memmove. With 2 lead-in bytes, an 8-byte frame and 15 bytes
    // held, 10 are consumed and 5 move to the front.
    std::memmove(m->buffer, m->buffer + consumed, held - consumed);
    m->lth = static_cast<uint16_t>(held - consumed);
  }
  // The frame's bytes may be overwritten by now, so pointers into it are dropped; call
  // parse_message again for the next frame.
  m->ptr = m->buffer;
  m->data_payload = nullptr;
  m->sec_blk_data = nullptr;
  return result;
}

namespace {

// Decides whether a frame is new, a repeat or out of order. It leaves c->sequence alone for a new
// frame, which pdMessage records afterwards.
RETURN_STATUS sequenceCheck(osdpContextT* c, const osdpMsgT* m) {
  const uint8_t q = m->control.sequence_number();
  const uint8_t p = c->sequence;
  if (q == 0) return RET_OK;  // the control panel restarts its count
  if (q == p) {
    // The panel repeated its frame, so the stored reply goes out again and the command is not run
    // twice.
    if (c->txBufferOffset != 0) return RET_OK_REPLAY_LAST;
    set_nak(c, OO_NAK_UNK_SEQ);
    return RET_BAD_SEQ;
  }
  // The count runs 1, 2, 3, 1, since 0 is kept for a restart. After 3 comes 1; a 2 after 3 gives
  // -1 here and is refused.
  const bool inOrder = (q == 1) ? (p == 0 || p == 3) : (q - p == 1);
  if (!inOrder) {
    // Set before the NAK is built, as controlByte takes the reply's number from here.
    c->sequence = q;
    set_nak(c, OO_NAK_UNK_SEQ);
    return RET_BAD_SEQ;
  }
  return RET_OK;
}

RETURN_STATUS refuse(osdpContextT* c) {
  set_nak(c, OO_NAK_SEC_CONDITIONS_NOT_MET);
  return RET_SECURITY_REQUIRED;
}

bool isReaderCommand(uint8_t cmd) {
  return cmd == OSDP_OUT || cmd == OSDP_LED || cmd == OSDP_BUZ || cmd == OSDP_TEXT || cmd == OSDP_COMSET ||
         cmd == OSDP_KEYSET;
}

}  // namespace

// Takes a frame through the sequence check, the session rules and then its handler. A refusal
// builds its NAK in the transmit buffer, and the status is returned beside it.
RETURN_STATUS pdMessage(osdpContextT* c, osdpMsgT* m) {
  // Every reply built for this frame, a sequence NAK included, goes in its check form. A replay
  // sends the stored reply as it stands.
  c->check_type = m->check_type;
  RETURN_STATUS r = sequenceCheck(c, m);
  if (r != RET_OK) return r;
  // Recorded before the session rules, so a refusal built there already carries this frame's
  // number.
  c->sequence = m->control.sequence_number();

  const bool secured = m->control.security_control_block();
  const uint8_t cmd = m->msg_cmd;
  // A new challenge drops the running session. It and osdp_SCRYPT skip the rules below, because
  // they are the commands that set a session up.
  if (cmd == OSDP_CHLNG) c->is_secure = false;

  if (cmd != OSDP_CHLNG && cmd != OSDP_SCRYPT) {
    if (c->is_secure) {
      if (secured) {
        r = decode_message(c, m);
        if (r != RET_OK) {
          // Cleared before the NAK is built, so that send_message sends it in clear and not under
          // the failed session.
          c->is_secure_complete = false;
          if (r == RET_BAD_MAC) set_nak(c, OO_NAK_SEC_CONDITIONS_NOT_MET);
          return r;
        }
      } else {
        // A command in clear ends the session; it is then served as before any session.
        c->is_secure = false;
        c->is_secure_complete = false;
      }
    }
    if (!c->is_secure) {
      // No session: a secured command cannot be checked, and keys never travel in clear.
      if (secured || cmd == OSDP_KEYSET) return refuse(c);
    } else if (!c->is_secure_complete) {
      return refuse(c);  // the session broke: only a new challenge restores it
    }
  }

  switch (cmd) {
    case OSDP_POLL:
      return action_osdp_POLL(c, m);
    case OSDP_ID:
      return action_osdp_ID(c, m);
    case OSDP_CAP:
      return action_osdp_CAP(c, m);
    case OSDP_LSTAT:
      return action_osdp_LSTAT(c, m);
    case OSDP_ISTAT:
      return action_osdp_ISTAT(c, m);
    case OSDP_OSTAT:
      return action_osdp_OSTAT(c, m);
    case OSDP_CHLNG:
      // Until this flag is set again, send_message builds a plain frame for a reply given without
      // a block.
      c->is_secure_complete = false;
      return action_osdp_CHLNG(c, m);
    case OSDP_SCRYPT:
      c->is_secure_complete = false;
      return action_osdp_SCRYPT(c, m);
    default:
      break;
  }
  if (isReaderCommand(cmd)) {
    // Tested after decode_message, which can cut the data to nothing when a secured command holds
    // only padding.
    if (m->data_length == 0) {
      // Without its record the command cannot be acted on; never resend the previous reply.
      set_nak(c, OO_NAK_CMD_LENGTH);
      return RET_BAD_PARAMETER;
    }
    return action_general_data(c, m);
  }
  // RET_OK comes back even though the reply is a NAK, so the status does not show that the command
  // was unknown.
  set_nak(c, OO_NAK_UNK_CMD);
  return RET_OK;
}
