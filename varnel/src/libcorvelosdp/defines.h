// Constants of the OSDP peripheral engine: framing, codes, NAK reasons, security blocks.
#pragma once

#include <cstdint>

constexpr uint8_t C_OSDP_MARK = 0xFF;
constexpr uint8_t C_485_LEAD_IN = 0xFF;
constexpr uint8_t C_SOM = 0x53;
constexpr uint8_t OSDP_DEST_CP = 0x00;
constexpr uint8_t OSDP_BROADCAST_ADDRESS = 0x7F;
constexpr uint16_t OSDP_MAX_FRAME = 1440;

constexpr uint8_t OSDP_KEY_SCBK_D = 0;
constexpr uint8_t OSDP_KEY_SCBK = 1;
constexpr uint16_t OSDP_KEY_SIZE = 128;  // bits
constexpr uint16_t OSDP_KEY_BYTES = OSDP_KEY_SIZE / 8;

constexpr uint8_t OSDP_SEC_SCS_11 = 0x11;
constexpr uint8_t OSDP_SEC_SCS_12 = 0x12;
constexpr uint8_t OSDP_SEC_SCS_13 = 0x13;
constexpr uint8_t OSDP_SEC_SCS_14 = 0x14;
constexpr uint8_t OSDP_SEC_SCS_15 = 0x15;
constexpr uint8_t OSDP_SEC_SCS_16 = 0x16;
constexpr uint8_t OSDP_SEC_SCS_17 = 0x17;
constexpr uint8_t OSDP_SEC_SCS_18 = 0x18;

constexpr uint16_t CRC_CCIT_INITIAL_OSDP = 0x1D0F;

// The OSDP standard's default secure channel base key SCBK-D (the default of the
// peripheral's setting; the engine takes the key it is given).
constexpr uint8_t OSDP_DEFAULT_SCBK[16] = {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,
                                           0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F};

// Commands.
constexpr uint8_t OSDP_POLL = 0x60;
constexpr uint8_t OSDP_ID = 0x61;
constexpr uint8_t OSDP_CAP = 0x62;
constexpr uint8_t OSDP_DIAG = 0x63;
constexpr uint8_t OSDP_LSTAT = 0x64;
constexpr uint8_t OSDP_ISTAT = 0x65;
constexpr uint8_t OSDP_OSTAT = 0x66;
constexpr uint8_t OSDP_RSTAT = 0x67;
constexpr uint8_t OSDP_OUT = 0x68;
constexpr uint8_t OSDP_LED = 0x69;
constexpr uint8_t OSDP_BUZ = 0x6A;
constexpr uint8_t OSDP_TEXT = 0x6B;
constexpr uint8_t OSDP_COMSET = 0x6E;
constexpr uint8_t OSDP_BIOREAD = 0x73;
constexpr uint8_t OSDP_BIOMATCH = 0x74;
constexpr uint8_t OSDP_KEYSET = 0x75;
constexpr uint8_t OSDP_CHLNG = 0x76;
constexpr uint8_t OSDP_SCRYPT = 0x77;

// Replies.
constexpr uint8_t OSDP_ACK = 0x40;
constexpr uint8_t OSDP_NAK = 0x41;
constexpr uint8_t OSDP_PDID = 0x45;
constexpr uint8_t OSDP_PDCAP = 0x46;
constexpr uint8_t OSDP_LSTATR = 0x48;
constexpr uint8_t OSDP_ISTATR = 0x49;
constexpr uint8_t OSDP_OSTATR = 0x4A;
constexpr uint8_t OSDP_RAW = 0x50;
constexpr uint8_t OSDP_COM = 0x54;
constexpr uint8_t OSDP_CCRYPT = 0x76;
constexpr uint8_t OSDP_RMAC_I = 0x78;

// NAK reasons.
constexpr uint8_t OO_NAK_BAD_CRC = 1;
constexpr uint8_t OO_NAK_CMD_LENGTH = 2;
constexpr uint8_t OO_NAK_UNK_CMD = 3;
constexpr uint8_t OO_NAK_UNK_SEQ = 4;
constexpr uint8_t OO_NAK_SEC_BLOCK_UNSUPPORTED = 5;
constexpr uint8_t OO_NAK_SEC_CONDITIONS_NOT_MET = 6;
constexpr uint8_t OO_NAK_CMD_REC = 9;

// The control byte: bits 0-1 sequence, bit 2 CRC (else checksum), bit 3 security block,
// bits 4-7 zero. Read and written as a byte, never through a bit-field layout.
struct control_byte {
  uint8_t value = 0;
  uint8_t sequence_number() const { return value & 0x03; }
  bool crc() const { return (value & 0x04) != 0; }
  bool security_control_block() const { return (value & 0x08) != 0; }
  void set_sequence_number(uint8_t seq) { value = static_cast<uint8_t>((value & ~0x03) | (seq & 0x03)); }
  void set_crc(bool on) { value = static_cast<uint8_t>(on ? (value | 0x04) : (value & ~0x04)); }
  void set_security_control_block(bool on) { value = static_cast<uint8_t>(on ? (value | 0x08) : (value & ~0x08)); }
};
