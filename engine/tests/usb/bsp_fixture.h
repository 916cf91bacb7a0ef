// The K70 and R70 board bring-up on the sensor sim: the sensor's buses with imager, LED
// port expander, sensor-head EEPROM and DSM EEPROM image; a component board for the LED,
// GPIO and EEPROM objects alone; and helpers over the firmware's request record.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/Configuration.h"
#include "engine/tests/usb/board_fixture.h"
#include "engine/usb/VDMAThread.h"
#include "sim/usb/board_devices.h"
#include "sim/usb/imagers.h"

namespace bsptest {

// The camera a component board hands out: detection answer chosen, Video_Off counted.
class CountingCamera : public boardtest::TestCamera {
 public:
  CountingCamera() : TestCamera(400, 624) {}
  bool Camera_Detect() override {
    ++detects;
    return detectResult;
  }
  void Video_Off() override { ++videoOffs; }
  bool detectResult = true;
  int detects = 0;
  int videoOffs = 0;
};

// The test board with a video DMA thread that is never started (it keeps the LED state and
// answers a stream stop at once) and a counting camera.
class ComponentBoard : public boardtest::TestBoard {
 public:
  ComponentBoard(ISensorInstance* instance, bool r70)
      : TestBoard(instance, r70 ? 416 : 400, r70 ? 528 : 624, r70 ? 1024 : 1025) {
    if (r70) {
      m_pThread = std::make_unique<R70VDMAThread>(this);
    } else {
      m_pThread = std::make_unique<K70VDMAThread>(this);
    }
  }
  ICamera* GetCamera() override { return &camera; }
  BaseThread* GetDMAThread() override { return m_pThread.get(); }
  VDMAThread& Thread() { return *m_pThread; }
  CountingCamera camera;

 private:
  std::unique_ptr<VDMAThread> m_pThread;
};

// A configuration that only carries the USB index text.
class IndexConfiguration : public Configuration {
 public:
  explicit IndexConfiguration(const char* index) { StoreTexts("", "", index, ""); }
  SensorType GetSensorType() override { return SensorType::Tellis; }
  bool Initialize(const char*, const char*, const char*, const char*) override { return true; }
  void CreateDefaultConfiguration() override {}
};

// Commands of the packets the firmware saw (byte 1), and the packets of one command.
inline std::vector<int> Commands(const std::vector<std::vector<uint8_t>>& writes) {
  std::vector<int> out;
  for (const auto& w : writes) out.push_back(w.size() > 1 ? w[1] : -1);
  return out;
}
inline std::vector<std::vector<uint8_t>> OfCommand(const std::vector<std::vector<uint8_t>>& writes, int command) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& w : writes)
    if (w.size() > 1 && w[1] == command) out.push_back(w);
  return out;
}
// Block byte 0 of each XI LED write (command 0x35), in order.
inline std::vector<int> LedBytes(const std::vector<std::vector<uint8_t>>& writes) {
  std::vector<int> out;
  for (const auto& w : OfCommand(writes, 0x35)) out.push_back(w[10]);
  return out;
}
// Register and value of each TWI write (command 0x2F) to a device.
inline std::vector<std::pair<int, int>> TwiWrites(const std::vector<std::vector<uint8_t>>& writes, int device) {
  std::vector<std::pair<int, int>> out;
  for (const auto& w : OfCommand(writes, 0x2F))
    if (w[2] == device) out.emplace_back(w[3], w[7]);
  return out;
}

// The sensor's buses: the imager of the line, for R70 the expander and head EEPROM, and a
// DSM image in the EEPROM.
struct SensorRig {
  std::shared_ptr<usbsim::SensorFirmwareModel> firmware = std::make_shared<usbsim::SensorFirmwareModel>();
  std::shared_ptr<usbsim::ImagerModel> imager;
  std::shared_ptr<usbsim::PortExpanderModel> expander = std::make_shared<usbsim::PortExpanderModel>();
  std::shared_ptr<usbsim::HeadEEPROMModel> head;

  explicit SensorRig(bool r70, bool withImager = true) {
    if (r70) {
      imager = std::make_shared<usbsim::R70ImagerModel>();
    } else {
      imager = std::make_shared<usbsim::K70ImagerModel>();
    }
    if (withImager) imager->attach(*firmware);
    firmware->attachTWI(usbsim::PortExpanderModel::kAddress, expander);
  }
  void SetHead(std::vector<uint8_t> record) {
    head = std::make_shared<usbsim::HeadEEPROMModel>(std::move(record));
    firmware->attachTWI(usbsim::HeadEEPROMModel::kAddress, head);
  }
  void SetDsm(const usbsim::DsmImageSpec& spec) { firmware->setEEPROM(0, usbsim::DsmImage(spec)); }
};

// A sensor rig on the bus and a component board over it; the components are the test's.
class ComponentTest : public UsbTest {
 protected:
  void SetUp() override {
    UsbTest::SetUp();
    framekeys::SetRandomKeySourceForTest(nullptr);
  }
  void TearDown() override {
    instance.board = nullptr;
    board.reset();
    usbconsole::TakeErrForTest();
    usbconsole::TakeOutForTest();
    UsbTest::TearDown();
  }
  void OpenBoard(bool r70) {
    rig = std::make_unique<SensorRig>(r70);
    device = usbsim::plug(usb_ids::kVendorId, r70 ? usb_ids::kQuenbyProductId : usb_ids::kTellisProductId,
                          rig->firmware);
    board = std::make_unique<ComponentBoard>(&instance, r70);
    instance.board = board.get();
    ASSERT_TRUE(board->Initialize(nullptr));
  }
  // The packets the firmware saw since the last call.
  std::vector<std::vector<uint8_t>> Take() {
    auto w = rig->firmware->writes();
    rig->firmware->clearWrites();
    return w;
  }
  boardtest::RecordingLogger& log() { return instance.provider.logger; }

  boardtest::FakeInstance instance;
  std::unique_ptr<SensorRig> rig;
  std::unique_ptr<ComponentBoard> board;
  int device = -1;
};

}  // namespace bsptest
