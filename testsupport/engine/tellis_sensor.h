// The K70 sensor on the simulated bus for whole-engine Tellis runs: imager readings that
// converge at once (exposure 300, dark exposure 20, level 52), a DSM EEPROM image carrying
// the synthesiser's calibration block and the sensor's 603 dpi (no colour calibration: the
// board's defaults add it), and a frame stream whose picture follows the LED register: the
// presence form of a print under the presence light, the raw capture's four planes under
// lighting states 1, 2, 3 and the TIR light, an empty platen when off. While it is there the
// engine runs on its time (simulated_sensor_time.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/runtime/usb_ids.h"
#include "testsupport/engine/simulated_sensor_time.h"
#include "sim/multispectral/tellis.h"
#include "sim/multispectral/tellis_presence.h"
#include "sim/usb/board_devices.h"
#include "sim/usb/imagers.h"
#include "sim/usb/sensor_firmware.h"
#include "sim/usb/usb_sim.h"

namespace tellissim {

using Bytes = std::vector<unsigned char>;
constexpr uint32_t kRows = 400, kCols = 624;

class TellisSensor {
 public:
  static constexpr uint32_t kPeriodMs = 2;

  // False from ok() when the print could not be made into frames.
  explicit TellisSensor(const std::string& print) {
    msim::Gray source;
    std::string error;
    msim::PresenceOptions empty;
    empty.scene = msim::PresenceScene::EmptyPlaten;
    msim::TellisCapture capture;
    m_Ok = msim::LoadTiff(msim::FpdataPath(print), &source, &error) &&
           msim::MakeTellisPresenceFrame(source, msim::PresenceOptions{}, &m_Presence, &error) &&
           msim::MakeTellisPresenceFrame(source, empty, &m_Dark, &error) &&
           msim::MakeTellisCapture(source, msim::TellisOptions{}, &capture, &error);
    if (!m_Ok) return;
    for (int k = 0; k < 4; ++k) m_Planes[k].assign(capture.plane(k), capture.plane(k) + kRows * kCols);
    usbsim::resetBus();
    m_Firmware = std::make_shared<usbsim::SensorFirmwareModel>();
    m_Imager = std::make_shared<usbsim::K70ImagerModel>();
    m_Imager->attach(*m_Firmware);
    m_Imager->set(187, 300);
    m_Imager->set(186, 20);
    m_Imager->set(188, 52);
    usbsim::DsmImageSpec spec;
    spec.productId = usb_ids::kTellisProductId;
    spec.serial = 12345;
    spec.boresightFirst = 38;
    spec.boresightSecond = 8;
    spec.colorCal = false;
    Bytes dsm = usbsim::DsmImage(spec);
    std::memcpy(dsm.data() + 36, capture.calibration.block.data(), capture.calibration.block.size());
    dsm[32] = static_cast<unsigned char>(msim::kTellisRawDpi & 0xFF);
    dsm[33] = static_cast<unsigned char>(msim::kTellisRawDpi >> 8);
    m_Firmware->setEEPROM(0, dsm);
    m_Device = usbsim::plug(usb_ids::kVendorId, usb_ids::kTellisProductId, m_Firmware);
    m_Stream = std::make_unique<usbsim::FrameStream>(m_Device, m_Firmware, usbsim::FrameStream::Line::K70, kRows,
                                                     kCols);
    simsensor::RunOnSensorTime(m_Device, *m_Stream);
    m_Stream->setLedSource([this] { return Light(usbsim::K70LedCode(m_Firmware->ledRegister())); });
    m_Stream->setPeriodMs(kPeriodMs);
    m_Stream->start();
  }
  ~TellisSensor() {
    if (m_Stream) m_Stream->stop();
    m_Stream.reset();
    if (m_Device >= 0) usbsim::unplug(m_Device);
  }
  TellisSensor(const TellisSensor&) = delete;
  TellisSensor& operator=(const TellisSensor&) = delete;

  bool ok() const { return m_Ok; }
  // The engine's clock while the sensor is there; the frames move it, a test may step it.
  enginetest::SteppedClock clock;
  std::atomic<int> frames{0};

 private:
  uint16_t Light(uint16_t code) {
    ++frames;
    std::lock_guard<std::mutex> lock(m_Lock);
    if (code == m_Last) return code;
    m_Last = code;
    switch (code) {
      case 1: m_Stream->setImage(m_Presence); break;
      case 2: m_Stream->setImage(m_Planes[0]); break;
      case 3: m_Stream->setImage(m_Planes[1]); break;
      case 4: m_Stream->setImage(m_Planes[2]); break;
      case 5: m_Stream->setImage(m_Planes[3]); break;
      default: m_Stream->setImage(m_Dark); break;
    }
    return code;
  }

  bool m_Ok = false;
  Bytes m_Presence, m_Dark, m_Planes[4];
  std::shared_ptr<usbsim::SensorFirmwareModel> m_Firmware;
  std::shared_ptr<usbsim::ImagerModel> m_Imager;
  std::unique_ptr<usbsim::FrameStream> m_Stream;
  int m_Device = -1;
  std::mutex m_Lock;
  uint16_t m_Last = 0xFFFF;
};

}  // namespace tellissim
