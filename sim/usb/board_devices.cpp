/*
 * Models the small bus devices around the sensor and builds EEPROM images for them. Reads and
 * writes of the port expander, and reads of the head EEPROM, first pass Refuse under m_Lock, which
 * counts the request and applies the fault set by failAt; only then do they touch registers or
 * records. The image builders and LED code functions are stateless.
 */
#include "sim/usb/board_devices.h"

#include <cstring>

namespace usbsim {

namespace {

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v & 0xFF);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

// Turns the relative n into an absolute request number. After 5 requests, failAt(2) stores 7: the
// 6th passes and the 7th is refused, with andAfter also those that follow. An n of 0 or less
// clears the fault.
void FaultyBusDevice::failAt(int n, bool andAfter) {
  std::lock_guard<std::mutex> lk(m_Lock);
  m_FailAt = n > 0 ? m_Count + n : 0;
  m_AndAfter = andAfter;
}

bool FaultyBusDevice::Refuse() {
  // Counts even while no fault is set, since failAt builds on this number.
  ++m_Count;
  if (m_FailAt == 0) return false;
  return m_AndAfter ? m_Count >= m_FailAt : m_Count == m_FailAt;
}

bool PortExpanderModel::write(uint8_t reg, uint16_t value, uint8_t) {
  std::lock_guard<std::mutex> lk(m_Lock);
  // Refuse comes first, so a request for a register above 3 still counts towards the fault.
  if (Refuse() || reg > 3) return false;
  if (recording()) m_Writes.emplace_back(reg, static_cast<uint8_t>(value));
  // The input port is read only: a write is taken and changes nothing.
  if (reg != 0) m_Regs[reg] = static_cast<uint8_t>(value);
  return true;
}

bool PortExpanderModel::read(uint8_t reg, uint8_t, uint16_t& value) {
  std::lock_guard<std::mutex> lk(m_Lock);
  if (Refuse() || reg > 3) return false;
  if (recording()) m_Reads.push_back(reg);
  uint8_t v = m_Regs[reg];
  if (reg == 0) {
    // Output pins read their driven level, input pins the outside one; polarity inverts.
    const uint8_t config = m_Regs[3];
    // With output 0x05, configuration 0xF0, outside levels 0xA0 and polarity 0x01, the pins give
    // 0x05 | 0xA0 = 0xA5, which reads as 0xA4.
    v = static_cast<uint8_t>(((m_Regs[1] & ~config) | (m_Inputs & config)) ^ m_Regs[2]);
  }
  // Compares the value about to be answered, so for register 0 that is the computed pin level. The
  // register itself keeps its value, and m_MisReg at -1 matches no register.
  if (static_cast<int>(reg) == m_MisReg && v == m_MisStored) v = m_MisReported;
  value = v;
  return true;
}

// Looks at the stored byte without counting as a bus request. Register 0 gives its stored 0 here,
// not the pin levels.
uint8_t PortExpanderModel::reg(uint8_t r) {
  std::lock_guard<std::mutex> lk(m_Lock);
  return r <= 3 ? m_Regs[r] : 0;
}

void PortExpanderModel::setInputs(uint8_t levels) {
  std::lock_guard<std::mutex> lk(m_Lock);
  m_Inputs = levels;
}

void PortExpanderModel::misread(uint8_t r, uint8_t stored, uint8_t reported) {
  std::lock_guard<std::mutex> lk(m_Lock);
  m_MisReg = r;
  m_MisStored = stored;
  m_MisReported = reported;
}

std::vector<std::pair<uint8_t, uint8_t>> PortExpanderModel::writes() {
  std::lock_guard<std::mutex> lk(m_Lock);
  return m_Writes;
}

std::vector<uint8_t> PortExpanderModel::reads() {
  std::lock_guard<std::mutex> lk(m_Lock);
  return m_Reads;
}

HeadEEPROMModel::HeadEEPROMModel(std::vector<uint8_t> contents) : m_Bytes(std::move(contents)) {
  // Pads short contents with 0xFF and cuts long ones, so any 8-bit register is a valid index.
  m_Bytes.resize(256, 0xFF);
}

bool HeadEEPROMModel::read(uint8_t reg, uint8_t, uint16_t& value) {
  std::lock_guard<std::mutex> lk(m_Lock);
  if (Refuse()) return false;
  ++m_Reads;
  value = m_Bytes[reg];
  return true;
}

int HeadEEPROMModel::readCount() {
  std::lock_guard<std::mutex> lk(m_Lock);
  return m_Reads;
}

uint16_t K70LedCode(uint8_t reg) {
  // Only the low three bits count: 0x0A is taken as 2 and gives 4.
  switch (reg & 0x07) {
    case 0: return 5;
    case 1: return 2;
    case 2: return 4;
    case 3: return 3;
    case 4: return 1;
    default: return 0;
  }
}

uint16_t R70LedCode(uint8_t output) {
  switch (output) {
    case 0x9C: return 1;
    case 0x89: return 2;
    case 0x8A: return 3;
    default: return 0;
  }
}

std::vector<uint8_t> DsmImage(const DsmImageSpec& spec) {
  std::vector<uint8_t> b(1812, 0);
  b[0] = spec.first;
  // Low byte first: serial 0x12345678 is stored as 78 56 34 12 at 8..11.
  for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<uint8_t>(spec.serial >> (8 * i));
  Put16(b, 20, spec.productId);
  Put16(b, 24, spec.boresightFirst);
  Put16(b, 26, spec.boresightSecond);
  if (spec.colorCal) {
    std::memcpy(b.data() + 1364, "COLORCAL", 8);
    // The words 1000..1015 follow the eight-byte mark directly, at 1372..1403.
    for (int i = 0; i < 16; ++i) Put16(b, 1372 + 2 * static_cast<size_t>(i), static_cast<uint16_t>(1000 + i));
  }
  return b;
}

std::vector<uint8_t> HeadRecord(uint16_t imagerId, uint16_t boresightFirst, uint16_t boresightSecond) {
  std::vector<uint8_t> b(72, 0);
  const uint16_t words[][2] = {{0, 768}, {8, 65}, {18, 0}, {20, 33}, {22, 127}, {24, 162},
                               {40, 216}, {42, 262}, {44, 128}, {46, 110}, {48, 2}, {52, 116}};
  for (const auto& w : words) Put16(b, w[0], w[1]);
  // Must come after the table loop, which puts 0 in word 18.
  Put16(b, 18, imagerId);
  Put16(b, 26, boresightFirst);
  Put16(b, 28, boresightSecond);
  return b;
}

}  // namespace usbsim
