/*
 * Simulates imager registers behind the sensor firmware's buses. attach registers one ImagerPort
 * per bus address, and each port passes its requests to the shared ImagerModel::access. That
 * applies the refusal rules first, then the register map or the read override, and logs the result
 * under m_Lock. The concrete imagers supply their starting values, read-only registers and reset
 * behaviour.
 */
#include "sim/usb/imagers.h"

#include <utility>

namespace usbsim {

namespace {

// One bus address of an imager: the firmware's device at that address.
class ImagerPort : public BusDevice {
 public:
  ImagerPort(std::shared_ptr<ImagerModel> imager, uint8_t address) : m_pImager(std::move(imager)), m_Address(address) {}
  bool write(uint8_t reg, uint16_t value, uint8_t) override { return m_pImager->access(true, m_Address, reg, value); }
  bool read(uint8_t reg, uint8_t, uint16_t& value) override { return m_pImager->access(false, m_Address, reg, value); }

 private:
  // Shared ownership keeps the imager alive for as long as a port to it exists.
  std::shared_ptr<ImagerModel> m_pImager;
  uint8_t m_Address;
};

}  // namespace

std::vector<ImagerModel::Access> ImagerModel::accesses() const {
  std::lock_guard<std::mutex> lk(m_Lock);
  return m_Log;
}

std::vector<ImagerModel::Access> ImagerModel::writes() const {
  std::vector<Access> out;
  // Works on the copy from accesses, which has released m_Lock again; locking here as well would
  // block, as the mutex is not recursive.
  for (const auto& a : accesses())
    if (a.write) out.push_back(a);
  return out;
}

std::vector<ImagerModel::Access> ImagerModel::reads() const {
  std::vector<Access> out;
  for (const auto& a : accesses())
    if (!a.write) out.push_back(a);
  return out;
}

void ImagerModel::clearAccesses() {
  std::lock_guard<std::mutex> lk(m_Lock);
  m_Log.clear();
}

// Shows the stored value, 0 for a register never set, and ignores overrideRead.
uint16_t ImagerModel::reg(uint8_t r) const {
  std::lock_guard<std::mutex> lk(m_Lock);
  auto it = m_Regs.find(r);
  return it == m_Regs.end() ? 0 : it->second;
}

void ImagerModel::set(uint8_t r, uint16_t value) {
  std::lock_guard<std::mutex> lk(m_Lock);
  m_Regs[r] = value;
}

void ImagerModel::failWrite(uint8_t r, int n) {
  std::lock_guard<std::mutex> lk(m_Lock);
  m_FailWrite[r] = n;
  // Restarting the count makes n relative to this call, and a new rule for r replaces the old one.
  m_WriteCount[r] = 0;
}

void ImagerModel::failRead(uint8_t r, int n) {
  std::lock_guard<std::mutex> lk(m_Lock);
  m_FailRead[r] = n;
  m_ReadCount[r] = 0;
}

void ImagerModel::overrideRead(uint8_t r, uint16_t value) {
  std::lock_guard<std::mutex> lk(m_Lock);
  m_Override[r] = value;
}

bool ImagerModel::Refused(std::map<uint8_t, int>& rules, uint8_t r) {
  auto it = rules.find(r);
  if (it == rules.end()) return false;
  // Picks the counters by the identity of rules, so callers must pass the member map itself, not a
  // copy.
  auto& counts = &rules == &m_FailWrite ? m_WriteCount : m_ReadCount;
  const int seen = ++counts[r];
  // With n = 2 the first access passes, the second is refused and the third passes again; n = 0
  // refuses each one.
  return it->second == 0 || seen == it->second;
}

bool ImagerModel::access(bool write, uint8_t address, uint8_t r, uint16_t& value) {
  std::lock_guard<std::mutex> lk(m_Lock);
  Access a{write, address, r, 0, true, std::chrono::steady_clock::now()};
  // Refusal goes before the override, and a refused read leaves the caller's value untouched.
  if (Refused(write ? m_FailWrite : m_FailRead, r)) {
    a.ok = false;
    a.value = write ? value : 0;
    if (recording()) m_Log.push_back(a);
    return false;
  }
  if (write) {
    a.value = value;
    // A write to a read-only register is still logged as ok and reported as done; it just changes
    // nothing.
    if (writable(r)) {
      m_Regs[r] = value;
      // Runs with m_Lock held, so overrides must use m_Regs directly: set or reg would block.
      written(r, value);
    }
  } else {
    auto o = m_Override.find(r);
    auto it = m_Regs.find(r);
    value = o != m_Override.end() ? o->second : it == m_Regs.end() ? 0 : it->second;
    a.value = value;
  }
  if (recording()) m_Log.push_back(a);
  return true;
}

K70ImagerModel::K70ImagerModel() { m_Regs[0x00] = 0x1311; }

void K70ImagerModel::attach(SensorFirmwareModel& firmware) {
  // Both ports reach the same registers, and the log tells them apart by address.
  firmware.attachI2C(0xB8, std::make_shared<ImagerPort>(shared_from_this(), 0xB8));
  firmware.attachI2C(0xB9, std::make_shared<ImagerPort>(shared_from_this(), 0xB9));
}

R70ImagerModel::R70ImagerModel() {
  // Written straight to the map, as a bus write to these registers has no effect.
  m_Regs[0x0A] = 0x77;
  m_Regs[0x0B] = 0x21;
}

void R70ImagerModel::attach(SensorFirmwareModel& firmware) {
  firmware.attachTWI(0x42, std::make_shared<ImagerPort>(shared_from_this(), 0x42));
}

// Writing 0x80 to 0x12 is stored first and then wiped with the rest, so 0x12 reads 0 afterwards;
// 0x04 is simply kept. The identification is carried over as it stands, including values changed
// through set. Refusal rules and overrides survive the reset.
void R70ImagerModel::written(uint8_t r, uint16_t value) {
  if (r != 0x12 || (value & 0x80) == 0) return;
  const uint16_t pid = m_Regs[0x0A], ver = m_Regs[0x0B];
  m_Regs.clear();
  m_Regs[0x0A] = pid;
  m_Regs[0x0B] = ver;
}

}  // namespace usbsim
