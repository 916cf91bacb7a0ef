// The SA sensor's controller firmware on the simulated bus: the vendor packets of the K70/R70
// firmware (SensorFirmwareModel) plus the SA requests: 0x72 stores an acquisition step in
// arrival order, step index 0 beginning a new table (the R50 answers a reply), 0x73 starts the sequence at a step, 0x80 ends the R50 camera set-up,
// 0x36 answers the R50's revision text; and the processor reset (vendor request 0xA0 at
// 0xE600) that a reboot sends.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/usb/sensor_firmware.h"

namespace usbsim {

class SAFirmwareModel : public DeviceModel {
 public:
  enum class Line { R50, K70SA };
  struct Step {
    uint16_t index = 0, gain = 0, param1 = 0, param2 = 0;
    uint32_t led = 0;
    uint8_t option1 = 0, option2 = 0, halfSize = 0, option3 = 0;
  };

  explicit SAFirmwareModel(Line line);
  ControlReply control(int device, const Setup& setup, const std::vector<uint8_t>& out) override;

  // Everything the K70/R70 firmware answers (EEPROM, I2C/TWI devices, ports, key...).
  SensorFirmwareModel& base() { return *m_Base; }
  Line line() const { return m_Line; }

  std::vector<Step> steps() const;
  std::vector<int> starts() const;  // the step byte of every 0x73, in order
  bool cameraSetUp() const;
  // The R50 revision reply, up to 64 bytes as sent (no terminator when it fills them).
  void setRevisionText(const std::string& text);
  // Processor-reset bytes written at 0xE600, in order; refuse: the next ones stall.
  std::vector<uint8_t> cpuWrites() const;
  void setRefuseCpuWrites(bool refuse);
  // Called (outside the model's lock) with the step byte of every 0x73.
  void setAcquireListener(std::function<void(int)> listener);

 private:
  Line m_Line;
  std::shared_ptr<SensorFirmwareModel> m_Base = std::make_shared<SensorFirmwareModel>();
  mutable std::mutex m_Lock;
  std::vector<Step> m_Steps;
  std::vector<int> m_Starts;
  bool m_CameraSetUp = false;
  std::string m_Revision = "REV 1234";
  std::vector<uint8_t> m_Reply;
  bool m_HasReply = false;
  std::vector<uint8_t> m_Cpu;
  bool m_RefuseCpu = false;
  std::function<void(int)> m_Listener;
};

}  // namespace usbsim
