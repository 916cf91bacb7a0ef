// A K70 or R70 sensor with its imager on the simulated bus and a small board around a real
// camera: vendor requests, the video DMA thread and a recording LED component that hands
// its state on as the line's LED component does (the K70's off code stops the stream, the
// R70's turns the video off through the camera).
#pragma once

#include <memory>
#include <vector>

#include "engine/tests/usb/board_fixture.h"
#include "engine/usb/K70Camera.h"
#include "engine/usb/R70Camera.h"
#include "engine/usb/VDMAThread.h"
#include "sim/quintor-sim/SimImageServer.h"
#include "sim/usb/imagers.h"
#include "testsupport/engine/simulated_sensor_time.h"

namespace cameratest {

class RecordingLED : public ILED {
 public:
  RecordingLED(IBSP* bsp, bool r70) : m_pBSP(bsp), m_R70(r70) {}
  bool Test() override { return false; }
  bool Camera_Power_On() override { return false; }
  bool Camera_Power_Off() override { return false; }
  bool Camera_Reset() override { return false; }
  bool Off() override { return true; }
  bool PD_Enable() override { return true; }
  bool State_1_Enable() override { return true; }
  bool State_2_Enable() override { return true; }
  bool State_3_Enable() override { return true; }
  bool TIR() override { return true; }
  bool User_LED(int, bool) override { return false; }
  bool User_Red(bool) override { return false; }
  bool User_Green(bool) override { return false; }
  bool PCA9554_Detect() override { return false; }
  bool LED_Control(unsigned int code) override {
    codes.push_back(code);
    _SENSOR_LED_TYPE state = SENSOR_LED_NONE;
    switch (code) {
      case 0: case 10: state = SENSOR_LED_STATE_1; break;
      case 3: state = SENSOR_LED_PD; break;
      case 4:
        if (m_R70) {
          m_pBSP->GetCamera()->Video_Off();
        } else if (auto* t = dynamic_cast<VDMAThread*>(m_pBSP->GetDMAThread())) {
          t->Enable_Video_Stream(false);
        }
        break;
      default: return false;
    }
    if (auto* t = dynamic_cast<VDMAThread*>(m_pBSP->GetDMAThread())) t->Set_LED_State(state);
    return true;
  }
  std::vector<unsigned int> codes;

 private:
  IBSP* m_pBSP;
  bool m_R70;
};

class CameraBoard : public boardtest::TestBoard {
 public:
  CameraBoard(ISensorInstance* instance, bool r70)
      : TestBoard(instance, r70 ? 416 : 400, r70 ? 528 : 624, r70 ? 1024 : 1025), m_R70(r70) {}
  // The thread ends before the vendor requests it uses go.
  ~CameraBoard() override { m_pThread.reset(); }
  bool Initialize(Configuration* configuration) override {
    if (m_R70) {
      m_pThread = std::make_unique<R70VDMAThread>(this);
      m_pCam = std::make_unique<R70Camera>(this);
    } else {
      m_pThread = std::make_unique<K70VDMAThread>(this);
      m_pCam = std::make_unique<K70Camera>(this);
    }
    led = std::make_unique<RecordingLED>(this, m_R70);
    if (!TestBoard::Initialize(configuration)) return false;
    return m_R70 ? static_cast<R70Camera*>(m_pCam.get())->Init() : static_cast<K70Camera*>(m_pCam.get())->Init();
  }
  ICamera* GetCamera() override { return m_pCam.get(); }
  ILED* GetLED() override { return led.get(); }
  BaseThread* GetDMAThread() override { return m_pThread.get(); }
  VDMAThread& Thread() { return *m_pThread; }

  std::unique_ptr<RecordingLED> led;

 private:
  bool m_R70;
  std::unique_ptr<VDMAThread> m_pThread;
  std::unique_ptr<ICamera> m_pCam;
};

class CameraTest : public UsbTest {
 protected:
  void SetUp() override {
    UsbTest::SetUp();
    framekeys::SetRandomKeySourceForTest(nullptr);
  }
  void TearDown() override {
    if (stream) stream->stop();
    // The DMA thread's frame wait then ends on the monotonic clock, so the board can stop it.
    clock.reset();
    board.reset();
    instance.board = nullptr;
    stream.reset();
    if (server) {
      instance.registry.Unsubscribe(server.get());
      server.reset();
    }
    framekeys::SetRandomKeySourceForTest(nullptr);
    usbconsole::TakeErrForTest();
    usbconsole::TakeOutForTest();
    UsbTest::TearDown();
  }
  // Plugs the sensor with its imager (none when absent) and opens the board.
  void Open(bool r70, bool imagerPresent = true) {
    m_R70 = r70;
    if (device >= 0) {  // a fresh sensor in place of the last one
      instance.board = nullptr;
      board.reset();
      usbsim::unplug(device);
    }
    log().Clear();
    firmware = std::make_shared<usbsim::SensorFirmwareModel>();
    if (r70) {
      imager = std::make_shared<usbsim::R70ImagerModel>();
    } else {
      imager = std::make_shared<usbsim::K70ImagerModel>();
    }
    if (imagerPresent) imager->attach(*firmware);
    device = usbsim::plug(usb_ids::kVendorId, r70 ? usb_ids::kQuenbyProductId : usb_ids::kTellisProductId, firmware);
    board = std::make_unique<CameraBoard>(&instance, r70);
    instance.board = board.get();
    ASSERT_TRUE(board->Initialize(nullptr));
  }
  // Detected, with the accesses so far forgotten.
  void Detected(bool r70) {
    Open(r70);
    ASSERT_TRUE(cam().Camera_Detect());
    imager->clearAccesses();
    firmware->clearWrites();
    log().Clear();
  }
  // The DMA thread running, a recording image server and the frame stream (frames sent one
  // at a time by the test). The board runs on the sensor's time from here on: a frame stream
  // starved for two of the thread's 200 ms frame waits would otherwise end the video on a
  // loaded machine.
  void StartVideo() {
    if (!clock) clock = std::make_unique<enginetest::SteppedClock>();
    server = std::make_unique<simserver::SimImageServer>(&instance.provider);
    ASSERT_TRUE(instance.registry.Subscribe(server.get(), ThreadType::ImageServer));
    server->StartThread();
    ASSERT_TRUE(server->WaitThreadStarted(5000));
    board->Thread().StartThread();
    ASSERT_TRUE(board->Thread().WaitThreadStarted(5000));
    ASSERT_TRUE(testsupport::waitUntil([&] { return board->Thread().ImageAcq() != nullptr; }, 5000));
    stream = std::make_unique<usbsim::FrameStream>(device, firmware,
                                                   m_R70 ? usbsim::FrameStream::Line::R70 : usbsim::FrameStream::Line::K70,
                                                   m_R70 ? 416 : 400, m_R70 ? 528 : 624);
    simsensor::RunOnSensorTime(device, *stream);
  }
  ICamera& cam() { return *board->GetCamera(); }
  boardtest::RecordingLogger& log() { return instance.provider.logger; }
  // Register and value of each write the imager saw, in order.
  std::vector<std::pair<int, int>> Written() const {
    std::vector<std::pair<int, int>> out;
    for (const auto& a : imager->writes()) out.emplace_back(a.reg, a.value);
    return out;
  }

  boardtest::FakeInstance instance;
  std::shared_ptr<usbsim::SensorFirmwareModel> firmware;
  std::shared_ptr<usbsim::ImagerModel> imager;
  std::unique_ptr<CameraBoard> board;
  std::unique_ptr<simserver::SimImageServer> server;
  std::unique_ptr<usbsim::FrameStream> stream;
  std::unique_ptr<enginetest::SteppedClock> clock;
  int device = -1;
  bool m_R70 = false;
};

}  // namespace cameratest
