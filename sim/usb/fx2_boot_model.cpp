/*
 * Plays a controller that takes its firmware through load requests. control logs each well-formed
 * load request, checks it against the address limits and the fault hooks, then reads memory,
 * stores bytes or changes the CPU state. A write that moves the CPU from held to running makes the
 * boot device leave the bus and schedules the run device. m_Lock guards the state that changes,
 * but is not held during calls to the bus.
 */
#include "sim/usb/fx2_boot_model.h"

#include "engine/usb/FX2Memory.h"

namespace usbsim {

Fx2BootModel::Fx2BootModel(uint16_t vendor, uint16_t product, Options options)
    : m_Vendor(vendor), m_Product(product), m_Options(std::move(options)), m_Memory(0x10000, 0) {}

// The object must be owned by a shared_ptr, or shared_from_this throws. Memory, CPU state and the
// request log carry over if it is plugged again.
int Fx2BootModel::plug() {
  const int id = usbsim::plug(m_Vendor, m_Product, shared_from_this());
  std::lock_guard<std::mutex> lk(m_Lock);
  m_BootDevice = id;
  return id;
}

ControlReply Fx2BootModel::control(int device, const Setup& setup, const std::vector<uint8_t>& out) {
  bool release = false;
  ControlReply reply;
  {
    std::lock_guard<std::mutex> lk(m_Lock);
    const bool write = setup.requestType == 0x40;
    if (setup.request != kLoadRequest || (!write && setup.requestType != 0xC0)) return ControlReply::stall();
    LoadRequest req;
    req.write = write;
    req.address = setup.value;
    req.length = setup.length;
    if (write) req.data = out;
    // Logged before the checks below, so requests that stall for their range or a hook appear too,
    // with the data as sent rather than as altered.
    m_Requests.push_back(req);
    const uint32_t begin = setup.value;
    // Kept in 32 bits so the sum cannot wrap: address 0xFFFF with length 2 ends at 0x10001 and
    // stalls.
    const uint32_t end = begin + setup.length;
    if (end > m_Memory.size()) return ControlReply::stall();
    if (!write) {
      std::vector<uint8_t> data(m_Memory.begin() + begin, m_Memory.begin() + end);
      // The CPU byte is answered from m_CpuHeld, because writes to it never reach m_Memory.
      if (begin <= kCpuControl && kCpuControl < end) data[kCpuControl - begin] = m_CpuHeld ? 1 : 0;
      return ControlReply::reply(std::move(data));
    }
    const bool touchesCpu = begin <= kCpuControl && kCpuControl < end;
    // Outside program memory only the CPU control byte itself is loadable.
    if (end > fx2::kProgramMemoryEnd && !(touchesCpu && setup.length == 1)) return ControlReply::stall();
    // A refused write stores nothing, even when just one of its bytes covers the address. The test
    // on -1 comes first because the cast would turn it into a huge address.
    if (m_RefuseWriteAt >= 0 && begin <= static_cast<uint32_t>(m_RefuseWriteAt) &&
        static_cast<uint32_t>(m_RefuseWriteAt) < end) {
      return ControlReply::stall();
    }
    if (touchesCpu) {
      const bool hold = (out[kCpuControl - begin] & 1) != 0;
      if (hold && m_RefuseHold) return ControlReply::stall();
      // Only the change from held to running counts. The CPU starts out held, so a first write of
      // 0 releases it, and a second 0 does nothing.
      release = m_CpuHeld && !hold;
      m_CpuHeld = hold;
    } else {
      for (uint32_t a = begin; a < end; ++a) {
        uint8_t v = out[a - begin];
        // With mask 0x01, a sent 0x12 is stored and read back as 0x13.
        if (static_cast<int>(a) == m_AlterAt) v ^= m_AlterMask;
        m_Memory[a] = v;
      }
    }
  }
  // Done after the lock's scope ends, since a bus call that came back into this model would block
  // on m_Lock. m_Options and m_Product are read without it because they do not change after
  // construction.
  if (release) {
    // The firmware starts: the boot device leaves the bus and the run device comes later.
    usbsim::unplug(device);
    // Any negative runProduct selects the boot id plus one, such as 0x1001 after 0x1000.
    const uint16_t run = m_Options.runProduct >= 0 ? static_cast<uint16_t>(m_Options.runProduct)
                                                    : static_cast<uint16_t>(m_Product + 1);
    const int id = usbsim::plugAfter(m_Options.reenumerateDelayMs, m_Vendor, run, m_Options.runModel);
    std::lock_guard<std::mutex> lk(m_Lock);
    m_RunDevice = id;
  }
  return reply;
}

void Fx2BootModel::refuseWriteAt(uint16_t address) {
  std::lock_guard<std::mutex> lk(m_Lock);
  m_RefuseWriteAt = address;
}

void Fx2BootModel::refuseHold(bool refuse) {
  std::lock_guard<std::mutex> lk(m_Lock);
  m_RefuseHold = refuse;
}

void Fx2BootModel::alterByte(uint16_t address, uint8_t xorMask) {
  std::lock_guard<std::mutex> lk(m_Lock);
  m_AlterAt = address;
  m_AlterMask = xorMask;
}

std::vector<uint8_t> Fx2BootModel::memory() const {
  std::lock_guard<std::mutex> lk(m_Lock);
  return m_Memory;
}

bool Fx2BootModel::cpuHeld() const {
  std::lock_guard<std::mutex> lk(m_Lock);
  return m_CpuHeld;
}

std::vector<Fx2BootModel::LoadRequest> Fx2BootModel::requests() const {
  std::lock_guard<std::mutex> lk(m_Lock);
  return m_Requests;
}

int Fx2BootModel::bootDevice() const {
  std::lock_guard<std::mutex> lk(m_Lock);
  return m_BootDevice;
}

int Fx2BootModel::runDevice() const {
  std::lock_guard<std::mutex> lk(m_Lock);
  return m_RunDevice;
}

}  // namespace usbsim
