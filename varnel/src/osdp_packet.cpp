/*
 * Builds command frames for the line and decodes replies from it one byte at a time. For sending,
 * the device constructor fills the header, the security block is set by encrypt() or by the
 * caller, and pack() lays out the bytes and adds MAC and check. For receiving, rxByte() runs a
 * state machine that stores each field in the packet itself, and later fields are sized from the
 * earlier ones. The session key and MACs live in the device record, looked up in PDTable at each
 * use, so the device must still exist then.
 */
#include "osdp_packet.h"

#include <stdexcept>

#include "debug.h"
#include "pd_table.h"
#include "libcorvelosdp/crypto/algoCRC16_CCITT.h"
#include "libcorvelosdp/crypto/algoCheckSum.h"

namespace {

// Turns both a failed lookup and an expired record into one exception. The returned shared_ptr
// keeps the record alive while the caller works with it.
std::shared_ptr<PD> deviceAt(uint8_t address) {
  std::shared_ptr<PD> pd;
  try {
    pd = PDTable::getDevice(address).lock();
  } catch (const std::exception&) {
  }
  if (!pd) throw std::runtime_error("Pointer expired");
  return pd;
}

// The command MAC through the device record, which keeps it as its last command MAC.
bool deviceMac(uint8_t address, const std::vector<uint8_t>& bytes, std::array<uint8_t, 16>& mac) {
  std::shared_ptr<PD> pd;
  try {
    pd = PDTable::getDevice(address).lock();
  } catch (const std::exception&) {
    return false;
  }
  if (!pd) return false;
  // decrypt() reads the command MAC back from the same record, so a reply has to be decrypted
  // before the next command to that device is packed.
  mac = pd->computeMac(bytes);
  return true;
}

}  // namespace

// pack() calls through this hook, so a replacement can supply MACs without PDTable; an empty
// function makes packing a secured command throw.
OsdpPacket::MacFunction OsdpPacket::computeMac = deviceMac;

Checksum::Checksum(const uint8_t* data, uint16_t length) : value(0) { algoCheckSum_process(data, length, &value); }

OsdpPacket::OsdpPacket(Timer::NowFn now) : rxTimeout(PACKET_TIMEOUT, now) {}

// Takes a snapshot: a sequence number or session change in the device after this point does not
// reach the packet. With the block bit set, pack() returns 0 until a security block has been
// filled in.
OsdpPacket::OsdpPacket(const PD& device, Timer::NowFn now) : rxTimeout(PACKET_TIMEOUT, now) {
  address = device.getAddress();
  control.value = 0;
  control.set_sequence_number(device.getSequenceNumber());
  control.set_crc(device.useCRC());
  control.set_security_control_block(device.isSecure());
}

void OsdpPacket::encrypt(bool debug) {
  auto pd = deviceAt(address);
  security_block = secBlkType{};
  // The length counts its own byte and the type byte, so 2 means a block without data.
  security_block.len = 2;
  // A command without data has nothing to encrypt: it goes MAC only, as peers of the standard
  // expect (an empty encrypted block cannot be deciphered and is refused with NAK 6).
  if (debug || data.empty()) {
    security_block.scsType = SCS_15;
    return;
  }
  security_block.scsType = SCS_17;
  // Must run before pack(), because the ciphertext's size goes into the length field. Commands use
  // the last reply MAC here and replies use the last command MAC in decrypt(), which ties each
  // message to the one before it.
  data = Aes::encryptData(pd->getReplyMac(), pd->getSessionKey(), data);
}

bool OsdpPacket::decrypt() {
  auto pd = deviceAt(address);
  if (data.size() < 16) return false;
  data = Aes::decryptData(pd->getCommandMac(), pd->getSessionKey(), data);
  return true;
}

// The header's 6 bytes already include the command code. A command without data and with CRC gives
// 6 + 2 = 8; with a two-byte block of type 0x15 it gives 6 + 2 + 4 + 2 = 14. Lead-in and mark are
// not counted.
uint16_t OsdpPacket::size() const {
  uint32_t n = HEADER_LENGTH;
  if (control.security_control_block()) {
    n += security_block.len;
    if (security_block.scsType >= SCS_15 && security_block.scsType <= SCS_18) n += 4;
  }
  n += static_cast<uint32_t>(data.size());
  n += control.crc() ? 2 : 1;
  return static_cast<uint16_t>(n);
}

uint16_t OsdpPacket::pack(std::vector<uint8_t>& out) {
  const bool block = control.security_control_block();
  // Guards the iterator range copied below: a block of length 3 needs at least one byte in
  // security_block.data.
  if (block && (security_block.len < 2 || (security_block.len > 2 && security_block.data.size() < security_block.len - 2u)))
    return 0;
  // Fixed before the MAC exists, since the length field is itself covered by the MAC and the
  // check; size() counts the MAC's 4 bytes in advance.
  const uint16_t len = size();
  out.clear();
  out.reserve(len + 2u);
  out.push_back(SOM);
  out.push_back(address);
  out.push_back(static_cast<uint8_t>(len & 0xFF));
  out.push_back(static_cast<uint8_t>(len >> 8));
  out.push_back(control.value);
  if (block) {
    out.push_back(security_block.len);
    out.push_back(security_block.scsType);
    out.insert(out.end(), security_block.data.begin(), security_block.data.begin() + (security_block.len - 2));
  }
  out.push_back(code);
  out.insert(out.end(), data.begin(), data.end());
  // The MAC covers everything from SOM to the last data byte, so it comes after the data and
  // before the CRC or checksum, which covers the MAC too. Only the first 4 of its 16 bytes are
  // sent.
  if (block && (security_block.scsType == SCS_15 || security_block.scsType == SCS_17)) {
    if (!computeMac || !computeMac(address, out, mac)) throw std::runtime_error("Pointer expired");
    out.insert(out.end(), mac.begin(), mac.begin() + 4);
  }
  if (control.crc()) {
    uint16_t crc = 0;
    algoCRC16_CCITT_process(CRC_INITIAL, out.data(), static_cast<uint32_t>(out.size()), &crc);
    out.push_back(static_cast<uint8_t>(crc & 0xFF));
    out.push_back(static_cast<uint8_t>(crc >> 8));
  } else {
    out.push_back(Checksum(out.data(), static_cast<uint16_t>(out.size())).value);
  }
  // Added last so that neither byte enters the MAC or the check. The mark goes in first and the
  // lead-in then lands ahead of it.
  out.insert(out.begin(), C_OSDP_MARK);
  out.insert(out.begin(), C_485_LEAD_IN);
  return static_cast<uint16_t>(out.size());
}

void OsdpPacket::resetState() {
  rx_state = RX_SYNC;
  status = PACKET_WAITING_FOR_SYNC;
  security_block.scsType = 0;
  security_block.data.clear();
}

void OsdpPacket::ResetRx() {
  resetState();
  rescan_ = false;
}

void OsdpPacket::RescanRx() {
  resetState();
  rescan_ = true;
}

// Fields of the previous frame stay readable until a new one begins, so a finished frame has to be
// used before more bytes are fed in.
void OsdpPacket::beginFrame() {
  raw.clear();
  localChecksum = 0;
  security_block = secBlkType{};
  rxTimeout.start();
  rx_state = RX_SOM;
}

// Without a security block the type stays 0, so this is false for plain frames as well as for the
// handshake types 0x11 to 0x14.
bool OsdpPacket::hasMac() const { return security_block.scsType > SCS_14; }

void OsdpPacket::toCheck() {
  if (control.crc()) {
    rx_state = RX_CRC;
    temp_length = 2;
  } else {
    rx_state = RX_CHECKSUM;
  }
}

void OsdpPacket::afterData() {
  if (hasMac()) {
    rx_state = RX_MAC;
    temp_length = 0;
  } else {
    toCheck();
  }
}

OSDP_PACKET_STATUS OsdpPacket::rxByte(uint8_t b) {
  received = true;
  // The late byte is not lost: after the reset it is examined below as a possible start of a new
  // frame.
  if (rxTimeout.isExpired()) {
    resetState();  // a rescan goes on
    rxTimeout.start();
  }
  if (rx_state == RX_SYNC && rescan_ && b == SOM) beginFrame();  // as though a mark came first
  // Judged by the state before this byte is handled. raw thus holds SOM through the last data or
  // MAC byte, without the mark or the check bytes, which is the range the CRC is computed over.
  const bool inFrame = (rx_state == RX_SOM && b == SOM) || (rx_state >= RX_ADDR && rx_state <= RX_MAC);
  if (inFrame) raw.push_back(b);
  if (inFrame || rx_state == RX_CRC || rx_state == RX_CHECKSUM) localChecksum = static_cast<uint8_t>(localChecksum + b);

  status = PACKET_INCOMPLETE;
  switch (rx_state) {
    case RX_SYNC:
      if (b == C_OSDP_MARK) {
        debug::print("Rx SYNC byte\n");
        beginFrame();
      } else {
        status = PACKET_WAITING_FOR_SYNC;
      }
      break;
    case RX_SOM:
      if (b == SOM) {
        // A repeated mark keeps the state at RX_SOM, so several marks in a row still lead into a
        // frame.
        rx_state = RX_ADDR;
        rescan_ = false;
      } else if (b != C_OSDP_MARK) {
        rx_state = RX_SYNC;
      }
      break;
    case RX_ADDR:
      // Drops the top bit, the reply flag: 0x81 becomes address 1. raw keeps the byte as received.
      address = b & 0x7F;
      length = 0;
      rx_state = RX_LEN_LSB;
      break;
    case RX_LEN_LSB:
      length = b;
      rx_state = RX_LEN_MSB;
      break;
    case RX_LEN_MSB:
      length = static_cast<uint16_t>(length + b * 256);
      // A rejected length leaves the status at PACKET_INCOMPLETE; the caller sees the drop only by
      // receiving() turning false.
      rx_state = length <= HEADER_LENGTH || length > MAX_LENGTH ? RX_SYNC : RX_CTRL;
      break;
    case RX_CTRL:
      control.value = b;
      rx_state = control.security_control_block() ? RX_SEC_BLOCK_LEN : RX_CODE;
      break;
    case RX_SEC_BLOCK_LEN:
      security_block.len = b;
      temp_length = static_cast<uint16_t>(b >= 2 ? b - 2 : 0);
      rx_state = RX_SEC_BLOCK_TYPE;
      break;
    case RX_SEC_BLOCK_TYPE:
      security_block.scsType = b;
      if (b < SCS_11 || b > SCS_18) {
        rx_state = RX_SYNC;
        status = PACKET_ERROR_SECURITY_TYPE;
      } else {
        rx_state = security_block.len > 2 ? RX_SEC_BLOCK_DATA : RX_CODE;
      }
      break;
    case RX_SEC_BLOCK_DATA:
      security_block.data.push_back(b);
      if (--temp_length == 0) rx_state = RX_CODE;
      break;
    case RX_CODE: {
      code = b;
      data.clear();
      // What remains for data once the other fields are taken off. Length 30 with CRC, a two-byte
      // block and a MAC gives 30 - 6 - 2 - 2 - 4 = 16. The signed type lets a length that is too
      // short show up as negative.
      const int32_t count = int32_t{length} - HEADER_LENGTH - (control.crc() ? 2 : 1) -
                            (control.security_control_block() ? security_block.len : 0) - (hasMac() ? 4 : 0);
      if (count < 0) {
        // The length cannot hold the fields the frame announces: no frame.
        rx_state = RX_SYNC;
      } else if (count > 0) {
        temp_length = static_cast<uint16_t>(count);
        rx_state = RX_DATA;
      } else {
        afterData();
      }
      break;
    }
    case RX_DATA:
      data.push_back(b);
      if (--temp_length == 0) afterData();
      break;
    case RX_MAC:
      // Here temp_length counts up as an index, set to 0 by afterData(), while in the other fields
      // it counts down. The MAC is only stored: PACKET_SUCCESS says the check matched, not the
      // MAC.
      mac[temp_length++] = b;
      if (temp_length == 4) toCheck();
      break;
    case RX_CRC:
      // The value 2 marks the low byte, which comes first: 0x34 then 0x12 gives 0x1234.
      if (temp_length == 2) {
        localCRC = b;
        temp_length = 1;
      } else {
        localCRC = static_cast<uint16_t>(localCRC + b * 256);
        uint16_t crc = 0;
        algoCRC16_CCITT_process(CRC_INITIAL, raw.data(), static_cast<uint32_t>(raw.size()), &crc);
        rx_state = RX_SYNC;
        if (crc == localCRC) {
          status = PACKET_SUCCESS;
        } else {
          print();
          status = PACKET_ERROR_CRC;
        }
      }
      break;
    case RX_CHECKSUM:
      rx_state = RX_SYNC;
      // The running sum includes the checksum byte, the two's complement of the rest, so an intact
      // frame adds up to 0 modulo 256.
      status = localChecksum == 0 ? PACKET_SUCCESS : PACKET_ERROR_CRC;
      break;
    default:
      rx_state = RX_SYNC;
      break;
  }
  return status;
}

// The two enums number their errors differently (a MAC error is 7 as a status and 6 as a result),
// so a cast would not do. A frame still unfinished counts as no response.
OSDP_RESULT_CODE OsdpPacket::StatusToResultCode() const {
  switch (status) {
    case PACKET_SUCCESS:
      return OSDP_SUCCESS;
    case PACKET_ERROR_LEN:
      return OSDP_ERROR_LEN;
    case PACKET_ERROR_CRC:
    case PACKET_ERROR_CHECKSUM:
      return OSDP_ERROR_CRC;
    case PACKET_ERROR_MAC:
      return OSDP_ERROR_MAC;
    case PACKET_ERROR_NAK:
      return OSDP_ERROR_NAK;
    case PACKET_ERROR_SECURITY_TYPE:
      return OSDP_ERROR_SECURITY;
    case PACKET_INCOMPLETE:
    case PACKET_WAITING_FOR_SYNC:
      return OSDP_ERROR_NO_RESP;
  }
  return OSDP_ERROR_UNK;
}

void OsdpPacket::print() const {
  debug::print("==%sX Frame==\n", received ? "R" : "T");
  if (address == CONFIG_ADDR) debug::print("Config Address\n");
  else debug::print("Address: %u\n", address);
  debug::print("Sequence: %u\n", control.sequence_number());
  debug::print("Checksum: %u\n", control.crc() ? 1u : 0u);
  debug::print("SCB: %u\n", control.security_control_block() ? 1u : 0u);
  if (security_block.len != 0) {
    debug::print("Security Block Type: 0x%02X\n", security_block.scsType);
    if (!security_block.data.empty()) {
      debug::print("Security Block: 0x");
      for (uint8_t b : security_block.data) debug::print("%02X", b);
      debug::print("\n");
    }
  }
  debug::print("%s0x%02X\n", received ? "Reply: " : "Command: ", code);
  // A key set's data is the key itself: never shown.
  if (!data.empty() && !(code == osdp_KEYSET && !received)) {
    debug::print("Data Block: 0x");
    for (uint8_t b : data) debug::print("%02X", b);
    debug::print("\n");
  }
  if (hasMac()) {
    debug::print("MAC: 0x");
    // Prints all 16 bytes; for a received frame only the first 4 come from the line.
    for (uint8_t b : mac) debug::print("%02X", b);
    debug::print("\n");
  }
  debug::print("===============\n");
}
