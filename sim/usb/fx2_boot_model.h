// A USB controller of the EZ-USB FX2 class without firmware, after its published description:
// it enumerates under a boot product id; its built-in firmware-load vendor request 0xA0
// (type 0x40 writes, 0xC0 reads; value = address, index 0) works on its memory at any time,
// also while the CPU is held; bit 0 of the CPU control register 0xE600 holds (1) or releases
// (0) the 8051. On release the device disconnects and, after a set delay (or never),
// enumerates under the run product id with the firmware's device model.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/usb/usb_sim.h"

namespace usbsim {

class Fx2BootModel : public DeviceModel, public std::enable_shared_from_this<Fx2BootModel> {
 public:
  static constexpr uint8_t kLoadRequest = 0xA0;
  static constexpr uint16_t kCpuControl = 0xE600;

  struct Options {
    int reenumerateDelayMs = 0;                // negative: never comes back
    std::shared_ptr<DeviceModel> runModel;     // what answers after re-enumeration
    int runProduct = -1;                       // product id after release; -1: boot id + 1
  };

  // One firmware-load request as the controller saw it.
  struct LoadRequest {
    bool write = false;
    uint16_t address = 0;
    uint16_t length = 0;
    std::vector<uint8_t> data;  // writes
  };

  Fx2BootModel(uint16_t vendor, uint16_t product, Options options);
  // Enumerates the controller under its product id; returns the device id.
  int plug();

  ControlReply control(int device, const Setup& setup, const std::vector<uint8_t>& out) override;

  // Hooks.
  void refuseWriteAt(uint16_t address);  // a write covering it stalls
  void refuseHold(bool refuse);          // 0xE600 <- 1 stalls
  void alterByte(uint16_t address, uint8_t xorMask);  // stored altered

  std::vector<uint8_t> memory() const;   // 64 KiB
  bool cpuHeld() const;
  std::vector<LoadRequest> requests() const;
  int bootDevice() const;
  int runDevice() const;  // the re-enumerated device, -1 before

 private:
  mutable std::mutex m_Lock;
  uint16_t m_Vendor;
  uint16_t m_Product;
  Options m_Options;
  std::vector<uint8_t> m_Memory;
  bool m_CpuHeld = true;  // a controller booted without firmware keeps its CPU in reset
  int m_RefuseWriteAt = -1;
  bool m_RefuseHold = false;
  int m_AlterAt = -1;
  uint8_t m_AlterMask = 0;
  std::vector<LoadRequest> m_Requests;
  int m_BootDevice = -1;
  int m_RunDevice = -1;
};

}  // namespace usbsim
