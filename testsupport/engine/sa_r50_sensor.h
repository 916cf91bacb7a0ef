// The R50 on the simulated bus for whole-engine SA runs: its EEPROM image carries the
// calibration block made for the print, and its stream sends the frames synthesised from that
// print for each step of the uploaded table: presence steps 0-3 the four presence planes,
// steps 6 and 12 the first capture light, 8 the second, 10 the dark frame; the rest stay
// black. A script moves the finger, empties the platen, fails an image read or stalls the
// stream at a step.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/usb_ids.h"
#include "engine/usb/EEPROMRecords.h"
#include "sim/multispectral/quenbysa.h"
#include "sim/usb/board_devices.h"
#include "sim/usb/sa_firmware.h"
#include "sim/usb/sa_stream.h"
#include "sim/usb/usb_sim.h"

namespace sar50 {

constexpr size_t kFull = 528 * 416, kBinned = 264 * 208;

class R50Sensor {
 public:
  explicit R50Sensor(const msim::QuenbySACapture& capture) : m_Capture(capture) {
    usbsim::resetBus();
    m_Sim = std::make_shared<usbsim::SAFirmwareModel>(usbsim::SAFirmwareModel::Line::R50);
    m_Sim->base().attachTWI(0x42, std::make_shared<usbsim::RegisterDevice>());
    m_Sim->base().attachI2C(0xB8, std::make_shared<usbsim::RegisterDevice>());
    m_Sim->base().attachI2C(0x72, std::make_shared<usbsim::RegisterDevice>());
    EEPROM_Complete_Format_Type image;
    std::memset(&image, 0, sizeof image);
    ok = msim::MakeQuenbySACalibration(capture.binnedMask, &image.SA_Cal, &error);
    const auto* p = reinterpret_cast<const uint8_t*>(&image);
    m_Sim->base().setEEPROM(0, std::vector<uint8_t>(p, p + sizeof image));
    m_Id = usbsim::plug(usb_ids::kVendorId, usb_ids::kSAControllerProductId, m_Sim);
    stream = std::make_unique<usbsim::SAStream>(m_Id, m_Sim);
    stream->setImageSource([this](int step, uint32_t, std::vector<uint8_t>& img) { return Fill(step, img); });
  }
  ~R50Sensor() {
    stream.reset();
    usbsim::unplug(m_Id);
  }
  R50Sensor(const R50Sensor&) = delete;
  R50Sensor& operator=(const R50Sensor&) = delete;

  // Script: step 12 of the next sequence from a moved finger; presence planes of an empty
  // platen; an image read failing at a step; the stream stalling after a step's image (the
  // board's read then times out).
  std::atomic<const msim::QuenbySACapture*> moved{nullptr};
  std::atomic<const msim::QuenbySACapture*> presence{nullptr};
  std::atomic<int> failAt{-1};
  std::atomic<int> stallAt{-1};
  std::atomic<int> lastSteps{0};  // step-12 images sent
  std::atomic<int> images{0};     // images sent
  std::unique_ptr<usbsim::SAStream> stream;
  bool ok = false;
  std::string error;

 private:
  bool Fill(int step, std::vector<uint8_t>& img) {
    ++images;
    const uint8_t* from = nullptr;
    size_t n = kFull;
    if (step == failAt.load()) {
      failAt.store(-1);
      stream->failNextImage();
    }
    if (step == stallAt.load()) {
      stallAt.store(-1);
      stream->setStalled(true);
    }
    if (step >= 0 && step < 4) {
      const msim::QuenbySACapture* pd = presence.load();
      from = (pd != nullptr ? pd : &m_Capture)->pdStack.data() + step * kBinned;
      n = kBinned;
    } else if (step == 6) {
      from = m_Capture.fullPlane(0);
    } else if (step == 8) {
      from = m_Capture.fullPlane(1);
    } else if (step == 10) {
      from = m_Capture.fullPlane(2);
    } else if (step == 12) {
      const msim::QuenbySACapture* m = moved.exchange(nullptr);
      from = (m != nullptr ? m : &m_Capture)->fullPlane(0);
      ++lastSteps;
    }
    if (from == nullptr || img.size() != n) {
      std::fill(img.begin(), img.end(), 0);
      return true;
    }
    std::memcpy(img.data(), from, n);
    return true;
  }
  const msim::QuenbySACapture& m_Capture;
  std::shared_ptr<usbsim::SAFirmwareModel> m_Sim;
  int m_Id = -1;
};

}  // namespace sar50
