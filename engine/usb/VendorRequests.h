// Vendor control requests of the K70 and R70 boards: every peripheral access is one or more
// 64-byte packets written with request 0x70 and, where an answer is expected, a 64-byte
// reply read with request 0x71. Each request holds the board lock for all its packets.
#pragma once

#include <cstdint>

#include "engine/usb/BoardSupport.h"

class CCyUSBDevice;

// One request or reply packet; multi-byte request fields are big-endian on the wire.
struct _CONTROL_PACKET_TYPE {
  uint8_t reserved = 0;
  uint8_t command = 0;
  uint8_t device = 0;
  uint8_t reg = 0;
  uint16_t address = 0;
  uint8_t length = 0;
  uint8_t data = 0;
  uint8_t dataLow = 0;
  uint8_t width = 0;
  uint8_t block[54] = {};

  static constexpr int kSize = 64;
  static constexpr int kBlockSize = 54;
  void Clear() { *this = _CONTROL_PACKET_TYPE{}; }
  // The 64 wire bytes, field by field.
  void Encode(unsigned char* out) const;
};

class K70VEND : public IVEND {
 public:
  explicit K70VEND(IBSP* bsp) : m_pBSP(bsp) {}
  ~K70VEND() override = default;

  bool Init();
  bool Phy_Write(_CONTROL_PACKET_TYPE* packet);
  bool Phy_Read(unsigned char* buffer);

  bool I2C_Write(unsigned char device, unsigned short reg, unsigned short value, unsigned char width) override;
  bool I2C_Read(unsigned char device, unsigned short reg, unsigned short& value, unsigned char width) override;
  bool I2C_Block_Write(unsigned char, unsigned short, unsigned short, unsigned char*) override;
  bool I2C_Block_Read(unsigned char, unsigned short, unsigned short, unsigned char*) override;
  bool TWI_Write(unsigned char device, unsigned char reg, unsigned char value) override;
  bool TWI_Read(unsigned char device, unsigned char reg, unsigned char& value) override;
  bool EEPROM_CH_Read(void* buffer) override;
  bool PORT_Config(unsigned char value) override;
  bool PORTD_Write(unsigned char value) override;
  bool PORTD_Read(unsigned char& value) override;
  bool PORTA_Write(unsigned char value) override;
  bool PORTA_Read(unsigned char& value) override;
  bool EEPROM_Write(unsigned short address, unsigned short length, unsigned char* data) override;
  bool EEPROM_Read(unsigned short address, unsigned short length, unsigned char* data) override;
  bool LoopBack(int count) override;
  bool JTAG_Init() override;
  bool JTAG_Stop() override;
  bool JTAG_Send_Cmd() override;
  bool JTAG_Write(unsigned char* data, unsigned short length) override;
  bool JTAG_Read(unsigned char* data, unsigned short length) override;
  bool JTAG_Status(unsigned char& status) override;
  bool XI_Write(unsigned char length, unsigned char* data) override;
  bool XI_LED_Write(unsigned char length, unsigned char* data) override;
  bool Get_SPT_Revision(unsigned int* revision) override;

  static constexpr unsigned kEEPROMDevice = 0x51;
  static constexpr unsigned kMaxEEPROMLength = 8192;
  static constexpr unsigned kHeadEEPROMDevice = 0xA0;
  static constexpr unsigned kHeadEEPROMBytes = 72;

 private:
  bool SendOnly(uint8_t command, uint8_t data);
  bool PortRead(uint8_t command, unsigned char& value);
  // Chunks of 54 bytes; eeprom carries device 0x51 and the EEPROM address, else the offset.
  bool BlockTransfer(uint8_t command, bool eeprom, uint16_t address, unsigned length, unsigned char* data,
                     bool read);
  bool BlockWrite(uint8_t command, unsigned char length, unsigned char* data);

  unsigned char m_Reply[64] = {};
  CCyUSBDevice* m_pDevice = nullptr;
  IBSP* m_pBSP;
};

// The R70 board speaks the same requests.
typedef K70VEND R70VEND;
