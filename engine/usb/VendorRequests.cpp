/*
 * Turns peripheral accesses into fixed 64-byte control packets and, where an answer is expected,
 * reads a 64-byte reply. Public requests fill a packet, directly or through a shared helper, and
 * pass it to Phy_Write and Phy_Read, which need the device handle fetched by Init. Those two take
 * no lock themselves; the request around them holds the board lock, which keeps a write and its
 * reply together and guards the shared m_Reply buffer. A false result means that a request was
 * refused, a transfer failed or was short, or a loopback comparison did not match.
 */
#include "engine/usb/VendorRequests.h"

#include <cstring>

#include "engine/runtime/BaseMutex.h"
#include "engine/runtime/ByteReader.h"
#include "engine/usb/ISensorInstance.h"
#include "engine/usb/CCyUSBDevice.h"

namespace {

// The board lock of the instance's board (the instance of the board these requests belong
// to), held for one whole request; no board, no lock.
class BoardLock {
 public:
  explicit BoardLock(IBSP* own) {
    ISensorInstance* instance = own != nullptr ? own->GetSensorInstance() : nullptr;
    IBSP* bsp = instance != nullptr ? instance->GetBSP() : nullptr;
    m_pLock = bsp != nullptr ? bsp->GetLock() : nullptr;
    // Held until the destructor runs, so every early return in a request releases it too.
    if (m_pLock != nullptr) m_pLock->Acquire();
  }
  ~BoardLock() {
    if (m_pLock != nullptr) m_pLock->Release();
  }
  BoardLock(const BoardLock&) = delete;
  BoardLock& operator=(const BoardLock&) = delete;

 private:
  ILockable* m_pLock;
};

}  // namespace

void _CONTROL_PACKET_TYPE::Encode(unsigned char* out) const {
  out[0] = reserved;
  out[1] = command;
  out[2] = device;
  out[3] = reg;
  // The address goes high byte first: 0x1234 becomes 0x12 in byte 4 and 0x34 in byte 5.
  out[4] = static_cast<unsigned char>(address >> 8);
  out[5] = static_cast<unsigned char>(address & 0xFF);
  out[6] = length;
  out[7] = data;
  out[8] = dataLow;
  out[9] = width;
  // The ten header bytes plus the 54 of the block make up the 64, so out must have room for kSize
  // bytes.
  std::memcpy(out + 10, block, sizeof block);
}

// Has to run before any request: until m_pDevice is set, Phy_Write and Phy_Read fail. It returns
// true even when no device was found, so the lack of one shows only at the first request.
bool K70VEND::Init() {
  m_pDevice = m_pBSP != nullptr ? m_pBSP->GetDeviceHandle() : nullptr;
  std::memset(m_Reply, 0, sizeof m_Reply);
  return true;
}

bool K70VEND::Phy_Write(_CONTROL_PACKET_TYPE* packet) {
  if (m_pDevice == nullptr || m_pDevice->ControlEndPt == nullptr || packet == nullptr) return false;
  unsigned char wire[_CONTROL_PACKET_TYPE::kSize];
  packet->Encode(wire);
  int length = _CONTROL_PACKET_TYPE::kSize;
  // The endpoint writes the transferred count back into length; anything but the full 64 bytes
  // counts as failure.
  return m_pDevice->ControlEndPt->Write(wire, length) && length == _CONTROL_PACKET_TYPE::kSize;
}

// The buffer must hold 64 bytes, and it is left untouched on failure.
bool K70VEND::Phy_Read(unsigned char* buffer) {
  if (m_pDevice == nullptr || m_pDevice->ControlEndPt == nullptr || buffer == nullptr) return false;
  // Read into a scratch block so a short or failed reply never leaves half a packet behind.
  unsigned char wire[_CONTROL_PACKET_TYPE::kSize] = {};
  int length = _CONTROL_PACKET_TYPE::kSize;
  if (!m_pDevice->ControlEndPt->Read(wire, length) || length != _CONTROL_PACKET_TYPE::kSize) return false;
  std::memcpy(buffer, wire, sizeof wire);
  return true;
}

bool K70VEND::I2C_Write(unsigned char device, unsigned short reg, unsigned short value, unsigned char width) {
  BoardLock lock(m_pBSP);
  if (width != 1 && width != 2) return false;
  _CONTROL_PACKET_TYPE p;
  p.command = 0x2B;
  p.device = device;
  p.reg = static_cast<uint8_t>(reg & 0xFF);
  p.length = 0x40;
  p.width = width;
  // For a value of 0x1234, width 2 sends 0x12 in data and 0x34 in dataLow, while width 1 sends
  // only 0x34. Of the register number only the low byte is sent in either case.
  if (width == 1) {
    p.data = static_cast<uint8_t>(value & 0xFF);
  } else {
    p.data = static_cast<uint8_t>(value >> 8);
    p.dataLow = static_cast<uint8_t>(value & 0xFF);
  }
  return Phy_Write(&p);
}

bool K70VEND::I2C_Read(unsigned char device, unsigned short reg, unsigned short& value, unsigned char width) {
  BoardLock lock(m_pBSP);
  std::memset(m_Reply, 0, sizeof m_Reply);
  _CONTROL_PACKET_TYPE p;
  p.command = 0x2C;
  p.device = device;
  p.reg = static_cast<uint8_t>(reg & 0xFF);
  p.width = width;
  if (!Phy_Write(&p) || !Phy_Read(m_Reply)) return false;
  // Any width other than 1 is taken as two bytes, high byte first: 0x12 and 0x34 give 0x1234. On
  // failure value keeps what the caller had in it.
  value = width == 1 ? m_Reply[0] : static_cast<unsigned short>(m_Reply[0] * 256 + m_Reply[1]);
  return true;
}

// Block access over I2C is not offered here: it returns false without sending a packet, and so
// does the read below.
bool K70VEND::I2C_Block_Write(unsigned char, unsigned short, unsigned short, unsigned char*) {
  BoardLock lock(m_pBSP);
  return false;
}

bool K70VEND::I2C_Block_Read(unsigned char, unsigned short, unsigned short, unsigned char*) {
  BoardLock lock(m_pBSP);
  return false;
}

bool K70VEND::TWI_Write(unsigned char device, unsigned char reg, unsigned char value) {
  BoardLock lock(m_pBSP);
  _CONTROL_PACKET_TYPE p;
  p.command = 0x2F;
  p.device = device;
  p.reg = reg;
  p.length = 0x40;
  p.data = value;
  p.width = 1;
  return Phy_Write(&p);
}

bool K70VEND::TWI_Read(unsigned char device, unsigned char reg, unsigned char& value) {
  BoardLock lock(m_pBSP);
  std::memset(m_Reply, 0, sizeof m_Reply);
  _CONTROL_PACKET_TYPE p;
  p.command = 0x30;
  p.device = device;
  p.reg = reg;
  if (!Phy_Write(&p) || !Phy_Read(m_Reply)) return false;
  value = m_Reply[0];
  return true;
}

// The buffer must hold kHeadEEPROMBytes (72) bytes. Each byte is a TWI_Read with its own hold of
// the board lock, so other requests may run between two bytes.
bool K70VEND::EEPROM_CH_Read(void* buffer) {
  if (buffer == nullptr) return false;
  unsigned char* out = static_cast<unsigned char*>(buffer);
  // A silent head EEPROM must be seen by the callers: false at the first failed byte, the
  // bytes read so far kept.
  for (unsigned reg = 0; reg < kHeadEEPROMBytes; ++reg) {
    unsigned char byte = 0;
    if (!TWI_Read(static_cast<unsigned char>(kHeadEEPROMDevice), static_cast<unsigned char>(reg), byte)) return false;
    out[reg] = byte;
  }
  return true;
}

// For commands without a reply: true says that the packet was transferred, not that the board
// acted on it.
bool K70VEND::SendOnly(uint8_t command, uint8_t data) {
  BoardLock lock(m_pBSP);
  _CONTROL_PACKET_TYPE p;
  p.command = command;
  p.data = data;
  return Phy_Write(&p);
}

bool K70VEND::PortRead(uint8_t command, unsigned char& value) {
  BoardLock lock(m_pBSP);
  _CONTROL_PACKET_TYPE p;
  p.command = command;
  // The value is an input as well: what the caller passes in goes out with the request, so it must
  // be initialized.
  p.data = value;
  if (!Phy_Write(&p) || !Phy_Read(m_Reply)) return false;
  value = m_Reply[0];
  return true;
}

bool K70VEND::PORT_Config(unsigned char value) { return SendOnly(0x33, value); }
bool K70VEND::PORTD_Write(unsigned char value) { return SendOnly(0x29, value); }
bool K70VEND::PORTA_Write(unsigned char value) { return SendOnly(0x27, value); }
bool K70VEND::PORTD_Read(unsigned char& value) { return PortRead(0x2A, value); }
bool K70VEND::PORTA_Read(unsigned char& value) { return PortRead(0x28, value); }

// Splits a transfer into blocks under one hold of the lock. For 120 bytes the chunks are 54, 54
// and 12; an EEPROM transfer from 0x100 addresses them as 0x100, 0x136 and 0x16C, any other as
// offsets 0, 54 and 108. A failure midway returns false, with the earlier chunks already written
// or copied to data.
bool K70VEND::BlockTransfer(uint8_t command, bool eeprom, uint16_t address, unsigned length, unsigned char* data,
                            bool read) {
  BoardLock lock(m_pBSP);
  // The limit holds for EEPROM transfers only, and is tested before an empty transfer is accepted
  // as a success.
  if (eeprom && length > kMaxEEPROMLength) return false;
  if (length == 0) return true;
  if (data == nullptr) return false;
  const unsigned chunk = _CONTROL_PACKET_TYPE::kBlockSize;
  _CONTROL_PACKET_TYPE p;
  p.command = command;
  if (eeprom) p.device = kEEPROMDevice;
  unsigned done = 0;
  uint16_t at = address;
  while (done < length) {
    const unsigned n = length - done < chunk ? length - done : chunk;
    p.address = eeprom ? at : static_cast<uint16_t>(done);
    p.length = static_cast<uint8_t>(n);
    if (read) {
      if (!Phy_Write(&p)) return false;
      if (eeprom) std::memset(m_Reply, 0, sizeof m_Reply);
      if (!Phy_Read(m_Reply)) return false;
      // Reply data starts at byte 0 of the packet, unlike written data, which travels in the block
      // at byte 10. Only n bytes are copied, so a short last chunk cannot overrun the caller's
      // buffer.
      std::memcpy(data + done, m_Reply, n);
    } else {
      // The packet is reused, so after a short last chunk the rest of the block still holds bytes
      // of the chunk before; length says how many count.
      std::memcpy(p.block, data + done, n);
      if (!Phy_Write(&p)) return false;
    }
    done += n;
    at = static_cast<uint16_t>(at + n);
  }
  return true;
}

bool K70VEND::EEPROM_Write(unsigned short address, unsigned short length, unsigned char* data) {
  return BlockTransfer(0x2D, true, address, length, data, false);
}

bool K70VEND::EEPROM_Read(unsigned short address, unsigned short length, unsigned char* data) {
  return BlockTransfer(0x2E, true, address, length, data, true);
}

bool K70VEND::JTAG_Write(unsigned char* data, unsigned short length) {
  return BlockTransfer(0x24, false, 0, length, data, false);
}

bool K70VEND::JTAG_Read(unsigned char* data, unsigned short length) {
  return BlockTransfer(0x25, false, 0, length, data, true);
}

// Sends count packets and expects each block echoed at the same place, byte 10 onwards. The lock
// is held for all rounds, so a large count keeps other requests waiting. A count of zero or less
// succeeds without any transfer.
bool K70VEND::LoopBack(int count) {
  BoardLock lock(m_pBSP);
  _CONTROL_PACKET_TYPE p;
  for (int i = 0; i < count; ++i) {
    p.Clear();
    // The fill byte changes each round and runs from 0 to 254: round 254 uses 254, round 255
    // starts again at 0.
    std::memset(p.block, i % 255, sizeof p.block);
    p.command = 0x20;
    p.length = _CONTROL_PACKET_TYPE::kBlockSize;
    if (!Phy_Write(&p)) return false;
    std::memset(m_Reply, 0, sizeof m_Reply);
    if (!Phy_Read(m_Reply)) return false;
    if (std::memcmp(m_Reply + 10, p.block, sizeof p.block) != 0) return false;
  }
  return true;
}

bool K70VEND::JTAG_Init() { return SendOnly(0x22, 0); }
bool K70VEND::JTAG_Stop() { return SendOnly(0x26, 0); }
bool K70VEND::JTAG_Send_Cmd() { return SendOnly(0x23, 0); }

// Sends no request of its own, only reads a reply. The status byte counts only between its two
// markers: 0xAA, 0x05, 0xBB gives 5. Without them status becomes 0xFF and the result is still
// true, so callers must look at both.
bool K70VEND::JTAG_Status(unsigned char& status) {
  BoardLock lock(m_pBSP);
  if (!Phy_Read(m_Reply)) return false;
  status = (m_Reply[0] == 0xAA && m_Reply[2] == 0xBB) ? m_Reply[1] : 0xFF;
  return true;
}

bool K70VEND::BlockWrite(uint8_t command, unsigned char length, unsigned char* data) {
  BoardLock lock(m_pBSP);
  // More than one block would overrun the packet: refused, nothing sent.
  if (length > _CONTROL_PACKET_TYPE::kBlockSize) return false;
  if (length > 0 && data == nullptr) return false;
  _CONTROL_PACKET_TYPE p;
  p.command = command;
  // The rest of the block stays zero, as the packet is new for each call.
  if (length > 0) std::memcpy(p.block, data, length);
  return Phy_Write(&p);
}

bool K70VEND::XI_Write(unsigned char length, unsigned char* data) { return BlockWrite(0x34, length, data); }
bool K70VEND::XI_LED_Write(unsigned char length, unsigned char* data) { return BlockWrite(0x35, length, data); }

bool K70VEND::Get_SPT_Revision(unsigned int* revision) {
  BoardLock lock(m_pBSP);
  _CONTROL_PACKET_TYPE p;
  p.command = 0x36;
  if (!Phy_Write(&p) || !Phy_Read(m_Reply)) return false;
  // A null revision still performs the whole exchange, so the call can serve to see whether the
  // board answers. Otherwise the first four reply bytes are read high byte first: 1, 2, 3, 4 give
  // 0x01020304.
  if (revision != nullptr) {
    *revision = QN::ByteReader(m_Reply, sizeof m_Reply).Be32At(0);
  }
  return true;
}
