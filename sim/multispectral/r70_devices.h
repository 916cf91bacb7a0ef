// The R70 sensor's devices on the simulated bus: the firmware with the 8-bit imager, the DSM
// EEPROM of a serial, the LED port expander and the sensor-head record (imager 119, boresight
// 22, 50), plugged as the Quenby product. The owner makes the frame stream and unplugs.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/runtime/usb_ids.h"
#include "sim/usb/board_devices.h"
#include "sim/usb/imagers.h"
#include "sim/usb/sensor_firmware.h"
#include "sim/usb/usb_sim.h"

namespace msim {

struct R70Devices {
  std::shared_ptr<usbsim::SensorFirmwareModel> firmware;
  std::shared_ptr<usbsim::ImagerModel> imager;
  std::shared_ptr<usbsim::PortExpanderModel> expander;
  int device = -1;
};

inline R70Devices PlugR70(uint32_t serial) {
  R70Devices d;
  d.firmware = std::make_shared<usbsim::SensorFirmwareModel>();
  d.imager = std::make_shared<usbsim::R70ImagerModel>();
  d.imager->attach(*d.firmware);
  usbsim::DsmImageSpec dsm;
  dsm.productId = usb_ids::kQuenbyProductId;
  dsm.serial = serial;
  d.firmware->setEEPROM(0, usbsim::DsmImage(dsm));
  d.expander = std::make_shared<usbsim::PortExpanderModel>();
  d.firmware->attachTWI(usbsim::PortExpanderModel::kAddress, d.expander);
  d.firmware->attachTWI(usbsim::HeadEEPROMModel::kAddress,
                        std::make_shared<usbsim::HeadEEPROMModel>(usbsim::HeadRecord(119, 22, 50)));
  d.device = usbsim::plug(usb_ids::kVendorId, usb_ids::kQuenbyProductId, d.firmware);
  return d;
}

}  // namespace msim
