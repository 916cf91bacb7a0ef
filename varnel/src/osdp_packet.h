// OsdpPacket: one OSDP frame of the control-panel role. Commands are filled in and packed
// for the line; replies are decoded byte by byte by the one receiving packet, which says
// when a complete, checked frame is there.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "libcorvelosdp/defines.h"
#include "timer.h"

// Command and reply codes of the OSDP standard.
constexpr uint8_t osdp_POLL = 0x60, osdp_ID = 0x61, osdp_CAP = 0x62, osdp_DIAG = 0x63, osdp_LSTAT = 0x64,
                  osdp_ISTAT = 0x65, osdp_OSTAT = 0x66, osdp_RSTAT = 0x67, osdp_OUT = 0x68, osdp_LED = 0x69,
                  osdp_BUZ = 0x6A, osdp_TEXT = 0x6B, osdp_COMSET = 0x6E, osdp_PROMPT = 0x71, osdp_BIOREAD = 0x73,
                  osdp_BIOMATCH = 0x74, osdp_KEYSET = 0x75, osdp_CHLNG = 0x76, osdp_SCRYPT = 0x77,
                  osdp_BUSY = 0x79, osdp_ABORT = 0x7A, osdp_MAXREPLY = 0x7B, osdp_MFG = 0x80, osdp_XRD = 0xB1;
constexpr uint8_t osdp_ACK = 0x40, osdp_NAK = 0x41, osdp_PDID = 0x45, osdp_PDCAP = 0x46, osdp_LSTATR = 0x48,
                  osdp_ISTATR = 0x49, osdp_OSTATR = 0x4A, osdp_RSTATR = 0x4B, osdp_RAW = 0x50, osdp_FMT = 0x51,
                  osdp_KEYPAD = 0x53, osdp_COM = 0x54, osdp_BIOREADR = 0x57, osdp_BIOMATCHR = 0x58,
                  osdp_CCRYPT = 0x76, osdp_RMAC_I = 0x78, osdp_MFGREP = 0x90;
constexpr uint8_t CONFIG_ADDR = 0x7F;

// Security block types.
constexpr uint8_t SCS_11 = 0x11, SCS_12 = 0x12, SCS_13 = 0x13, SCS_14 = 0x14, SCS_15 = 0x15, SCS_16 = 0x16,
                  SCS_17 = 0x17, SCS_18 = 0x18;

enum RX_STATE {
  RX_SYNC = 0,
  RX_SOM = 1,
  RX_ADDR = 2,
  RX_LEN_LSB = 3,
  RX_LEN_MSB = 4,
  RX_CTRL = 5,
  RX_SEC_BLOCK_LEN = 6,
  RX_SEC_BLOCK_TYPE = 7,
  RX_SEC_BLOCK_DATA = 8,
  RX_CODE = 9,
  RX_DATA = 10,
  RX_MAC = 11,
  RX_CRC = 12,
  RX_CHECKSUM = 13,
};

enum OSDP_PACKET_STATUS {
  PACKET_SUCCESS = 0,
  PACKET_ERROR_LEN = 1,
  PACKET_ERROR_CRC = 5,
  PACKET_ERROR_CHECKSUM = 6,
  PACKET_ERROR_MAC = 7,
  PACKET_ERROR_NAK = 8,
  PACKET_ERROR_SECURITY_TYPE = 9,
  PACKET_INCOMPLETE = 10,
  PACKET_WAITING_FOR_SYNC = 11,
};

enum OSDP_RESULT_CODE {
  OSDP_SUCCESS = 0,
  OSDP_ERROR_LEN = 1,
  OSDP_ERROR_NO_RESP = 2,
  OSDP_ERROR_WRONG_RESPONSE = 3,
  OSDP_ERROR_BUSY = 4,
  OSDP_ERROR_CRC = 5,
  OSDP_ERROR_CHECKSUM = 5,
  OSDP_ERROR_MAC = 6,
  OSDP_ERROR_NAK = 7,
  OSDP_ERROR_ADDR = 8,
  OSDP_ERROR_SEQ = 9,
  OSDP_ERROR_NOT_SUPPORTED = 10,
  OSDP_ERROR_SECURITY = 11,
  OSDP_ERROR_OFFLINE = 12,
  OSDP_ERROR_NAK_SECURITY = 13,
  OSDP_ERROR_EXCEPTION = 14,
  OSDP_ERROR_ADDRESS_IN_USE = 15,
  OSDP_ERROR_UNK = 255,
};

struct secBlkType {
  uint8_t len = 0;
  uint8_t scsType = 0;
  std::vector<uint8_t> data;  // len - 2 bytes
};

// The 8-bit checksum of OSDP: two's complement of the byte sum.
class Checksum {
 public:
  Checksum(const uint8_t* data, uint16_t length);
  uint8_t value;
};

class PD;

class OsdpPacket {
 public:
  static constexpr uint8_t SOM = 0x53;
  static constexpr uint16_t HEADER_LENGTH = 6;
  static constexpr uint16_t CRC_INITIAL = CRC_CCIT_INITIAL_OSDP;
  static constexpr uint32_t PACKET_TIMEOUT = 1500;  // ms from a frame's mark to its last byte
  // The largest frame received, as in the peripheral role: a longer length field is noise, and
  // taken as a frame it would swallow the replies behind it.
  static constexpr uint16_t MAX_LENGTH = OSDP_MAX_FRAME;

  // The command MAC of a secured command (types 0x15 and 0x17): computed over SOM through
  // the last data byte by the device's secure channel, which records it as the device's
  // last command MAC. False when the device record cannot be had.
  using MacFunction = std::function<bool(uint8_t address, const std::vector<uint8_t>& bytes, std::array<uint8_t, 16>& mac)>;
  static MacFunction computeMac;

  // An empty packet, for receiving or to be filled. The clock is for tests.
  explicit OsdpPacket(Timer::NowFn now = &TimeSource::now);
  // A command to that device: its address, sequence number and check mode, and the security
  // block bit while it has a secure session.
  explicit OsdpPacket(const PD& device, Timer::NowFn now = &TimeSource::now);

  uint16_t size() const;
  // Writes lead-in, mark and frame into `out` (cleared first); the bytes written, or 0 (out
  // unchanged) for an invalid security block. Throws "Pointer expired" when a secured
  // command's device cannot be had.
  uint16_t pack(std::vector<uint8_t>& out);
  OSDP_PACKET_STATUS rxByte(uint8_t byte);
  void ResetRx();
  // Gives up the frame being received after a false start: the hunt then takes the next start
  // byte whether or not a mark comes before it, so a frame right behind the false one is found.
  void RescanRx();
  // Between a frame's start byte and its end: every byte since the start byte belongs to it.
  bool receiving() const { return rx_state >= RX_ADDR; }
  // A frame is being received and its frame timer has run out.
  bool frameTimedOut() const { return receiving() && rxTimeout.isExpired(); }
  bool hasMac() const;
  std::vector<uint8_t> rawRxData() const { return raw; }
  OSDP_RESULT_CODE StatusToResultCode() const;
  // Secures a command of the device at `address`: block type 0x17 with the data padded and
  // encrypted under its session key; 0x15 (MAC only) for a command without data, or with
  // `debug` for any command, the data then left in clear. Throws "Pointer expired" when the
  // device record cannot be had.
  void encrypt(bool debug);
  // Deciphers a reply's data under the device's session key; false (data untouched) for
  // less than one block. Throws "Pointer expired" as encrypt does.
  bool decrypt();
  void print() const;

  RX_STATE rx_state = RX_SYNC;
  Timer rxTimeout;
  bool received = false;
  std::vector<uint8_t> raw;
  std::array<uint8_t, 16> mac{};
  OSDP_PACKET_STATUS status = PACKET_INCOMPLETE;
  uint8_t address = CONFIG_ADDR;
  uint16_t length = 0;
  control_byte control;
  secBlkType security_block;
  uint8_t code = 0;
  std::vector<uint8_t> data;

  // Receiver counters: bytes left in the current field (or the MAC index), the running
  // byte sum and the received CRC.
  uint16_t temp_length = 0;
  uint8_t localChecksum = 0;
  uint16_t localCRC = 0;

 private:
  void resetState();
  void beginFrame();
  void toCheck();
  void afterData();

  bool rescan_ = false;  // the next start byte needs no mark before it
};
