// The imagers behind the sensor firmware's buses: the K70's 16-bit register imager on I2C
// (written at 0xB8, read at 0xB8 or 0xB9) and the R70's 8-bit imager on TWI at 0x42. Each
// keeps a time-stamped record of the accesses and can refuse a chosen access.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/usb/sensor_firmware.h"

namespace usbsim {

// Made with std::make_shared: the bus ports share it.
class ImagerModel : public std::enable_shared_from_this<ImagerModel> {
 public:
  struct Access {
    bool write;
    uint8_t address;  // the bus address the request named
    uint8_t reg;
    uint16_t value;   // written, or read (0 when refused)
    bool ok;
    std::chrono::steady_clock::time_point at;
  };

  virtual ~ImagerModel() = default;
  // Attaches the imager at its bus address(es) of the firmware.
  virtual void attach(SensorFirmwareModel& firmware) = 0;

  std::vector<Access> accesses() const;
  std::vector<Access> writes() const;  // writes only
  std::vector<Access> reads() const;   // reads only
  void clearAccesses();
  uint16_t reg(uint8_t r) const;
  // Sets a register as the test wants it, read-only ones included; not recorded.
  void set(uint8_t r, uint16_t value);
  // Refuses the n-th (1 = the next) write, or read, of register r from now on, or every
  // one when n is 0.
  void failWrite(uint8_t r, int n = 1);
  void failRead(uint8_t r, int n = 1);
  // Reads of r report this value whatever is stored (a register that does not keep its value).
  void overrideRead(uint8_t r, uint16_t value);

  bool access(bool write, uint8_t address, uint8_t r, uint16_t& value);

 protected:
  // Whether a write changes the register; false for read-only ones.
  virtual bool writable(uint8_t) const { return true; }
  // After a stored write (the lock held), e.g. a reset.
  virtual void written(uint8_t, uint16_t) {}

  mutable std::mutex m_Lock;
  std::map<uint8_t, uint16_t> m_Regs;

 private:
  bool Refused(std::map<uint8_t, int>& rules, uint8_t r);

  std::vector<Access> m_Log;
  std::map<uint8_t, int> m_FailWrite, m_FailRead;
  std::map<uint8_t, int> m_WriteCount, m_ReadCount;
  std::map<uint8_t, uint16_t> m_Override;
};

// Chip version at 0x00 (0x1311 unless set); 0xBA, 0xBB, 0xBC are read only (set by the test).
class K70ImagerModel : public ImagerModel {
 public:
  K70ImagerModel();
  void attach(SensorFirmwareModel& firmware) override;

 protected:
  bool writable(uint8_t r) const override { return r != 0x00 && r != 0xBA && r != 0xBB && r != 0xBC; }
};

// Product id 0x0A (0x77) and version 0x0B (0x21); a write of 0x12 with bit 7 set restores the
// reset values (every register 0 in this model apart from the identification, which stays).
class R70ImagerModel : public ImagerModel {
 public:
  R70ImagerModel();
  void attach(SensorFirmwareModel& firmware) override;

 protected:
  bool writable(uint8_t r) const override { return r != 0x0A && r != 0x0B; }
  void written(uint8_t r, uint16_t value) override;
};

}  // namespace usbsim
