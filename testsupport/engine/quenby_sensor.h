// The R70 sensor on the simulated bus for whole-engine runs: imager, LED port expander, the
// sensor-head record (placement centre 216, 262; distortion words 0) and a frame stream
// whose picture follows the LEDs: presence frames in turn under the presence illumination,
// the first and second exposure frame under lighting states 1 and 2, black when off. While
// it is there the engine runs on its time (simulated_sensor_time.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "testsupport/engine/simulated_sensor_time.h"
#include "sim/multispectral/r70_devices.h"
#include "sim/usb/board_devices.h"
#include "sim/usb/sensor_firmware.h"
#include "sim/usb/usb_sim.h"

namespace quenbysim {

using Bytes = std::vector<unsigned char>;
constexpr uint32_t kW = 528, kH = 416;

class QuenbySensor {
 public:
  QuenbySensor(std::vector<Bytes> presence, const Bytes& planes)
      : m_Frame1(Share(Bytes(planes.begin(), planes.begin() + kW * kH))),
        m_Frame2(Share(Bytes(planes.begin() + kW * kH, planes.begin() + 2 * kW * kH))),
        m_Dark(Share(Bytes(kW * kH, 0))) {
    for (Bytes& p : presence) m_Presence.push_back(Share(std::move(p)));
    usbsim::resetBus();
    m_R70 = msim::PlugR70(4242);
    m_Stream =
        std::make_unique<usbsim::FrameStream>(m_R70.device, m_R70.firmware, usbsim::FrameStream::Line::R70, kH, kW);
    simsensor::RunOnSensorTime(m_R70.device, *m_Stream);
    m_Stream->setLedSource([this] {
      const uint16_t code = usbsim::R70LedCode(m_R70.expander->reg(1));
      switch (code) {
        case 1:
          m_Stream->setImage(m_Presence[m_Next++ % m_Presence.size()]);
          ++presenceFrames;
          break;
        case 2:
          m_Stream->setImage(m_Frame1);
          ++exposureFrames;
          break;
        case 3:
          m_Stream->setImage(m_Frame2);
          ++exposureFrames;
          break;
        default: m_Stream->setImage(m_Dark); break;
      }
      ++frames;
      return code;
    });
    m_Stream->setPeriodMs(kPeriodMs);
    m_Stream->start();
  }
  ~QuenbySensor() {
    m_Stream->stop();
    usbsim::unplug(m_R70.device);
  }
  // While stalled the sensor sends no frame at all.
  void Stall(bool on) { m_Stream->setStalled(on); }
  static constexpr unsigned kPeriodMs = 5;
  // The engine's clock while the sensor is there; the frames move it, a test may step it.
  enginetest::SteppedClock clock;
  std::atomic<int> frames{0}, presenceFrames{0}, exposureFrames{0};

 private:
  // The stream sends the pictures as they are, so they are shared rather than copied a frame.
  using Picture = std::shared_ptr<const Bytes>;
  static Picture Share(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }
  std::vector<Picture> m_Presence;
  Picture m_Frame1, m_Frame2, m_Dark;
  size_t m_Next = 0;
  msim::R70Devices m_R70;
  std::unique_ptr<usbsim::FrameStream> m_Stream;
};

}  // namespace quenbysim
