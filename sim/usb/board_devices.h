// The K70/R70 board's other bus devices and EEPROM contents for the sensor sim: the LED
// port expander on the sensor head's two-wire bus (its kind's register map: 0 input port,
// 1 output port, 2 polarity inversion, 3 configuration), the sensor-head EEPROM, the LED
// codes the frame headers carry, and DSM and head EEPROM images to load.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "sim/usb/sensor_firmware.h"

namespace usbsim {

// A bus device that can refuse its n-th request (1 = the next) from now on, or every one
// from then on.
class FaultyBusDevice : public BusDevice {
 public:
  void failAt(int n, bool andAfter = false);

 protected:
  // Counts the request; true when it is to fail. The caller holds m_Lock.
  bool Refuse();
  std::mutex m_Lock;

 private:
  int m_FailAt = 0;
  bool m_AndAfter = false;
  int m_Count = 0;
};

class PortExpanderModel : public FaultyBusDevice {
 public:
  static constexpr uint8_t kAddress = 0x70;
  bool write(uint8_t reg, uint16_t value, uint8_t width) override;
  bool read(uint8_t reg, uint8_t width, uint16_t& value) override;

  uint8_t reg(uint8_t r);
  // Pins configured as inputs read these levels (pulled up: all ones).
  void setInputs(uint8_t levels);
  // Reads of register r that holds `stored` answer `reported` (a faulty pin).
  void misread(uint8_t r, uint8_t stored, uint8_t reported);
  // Register and value of every write, in order.
  std::vector<std::pair<uint8_t, uint8_t>> writes();
  // Register of every read, in order.
  std::vector<uint8_t> reads();

 private:
  uint8_t m_Regs[4] = {0x00, 0xFF, 0x00, 0xFF};  // power-on values
  uint8_t m_Inputs = 0xFF;
  int m_MisReg = -1;
  uint8_t m_MisStored = 0, m_MisReported = 0;
  std::vector<std::pair<uint8_t, uint8_t>> m_Writes;
  std::vector<uint8_t> m_Reads;
};

// 256 bytes read one register at a time; writes are refused.
class HeadEEPROMModel : public FaultyBusDevice {
 public:
  static constexpr uint8_t kAddress = 0xA0;
  explicit HeadEEPROMModel(std::vector<uint8_t> contents = {});
  bool write(uint8_t, uint16_t, uint8_t) override { return false; }
  bool read(uint8_t reg, uint8_t width, uint16_t& value) override;
  int readCount();

 private:
  std::vector<uint8_t> m_Bytes;
  int m_Reads = 0;
};

// Header LED codes: the K70 LED register's illumination bits (TIR 5, state 1 2, state 3 4,
// state 2 3, presence 1, off 0) and the R70 expander's output port (off 0, presence 1,
// state 1 2, state 2 3); anything else reads as off.
uint16_t K70LedCode(uint8_t ledRegister);
uint16_t R70LedCode(uint8_t expanderOutput);

// A DSM EEPROM image (1812 bytes, little-endian fields).
struct DsmImageSpec {
  uint8_t first = 0xC0;
  uint16_t productId = 0;
  uint32_t serial = 0;
  uint16_t boresightFirst = 0, boresightSecond = 0;
  bool colorCal = true;  // "COLORCAL" and sixteen words at 1364
};
std::vector<uint8_t> DsmImage(const DsmImageSpec& spec);

// A sensor-head record (72 bytes): the R70 defaults with the imager id and the boresight
// words at 26 and 28.
std::vector<uint8_t> HeadRecord(uint16_t imagerId, uint16_t boresightFirst, uint16_t boresightSecond);

}  // namespace usbsim
