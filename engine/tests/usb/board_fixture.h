// The K70/R70 sensor on the simulated bus for the vendor-request and stream tests: the
// controller firmware model, a small test board behind IBSP (lock, key, device, camera
// geometry, vendor requests), and a stand-in sensor instance that hands out that board, a
// provider with a recording log and a thread registry.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/runtime/BaseMutex.h"
#include "engine/usb/ISensorInstance.h"
#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/QNThread.h"
#include "engine/tests/quiet_logger.h"
#include "engine/tests/usb/usb_fixture.h"
#include "engine/usb/BoardSupport.h"
#include "engine/usb/FrameKeys.h"
#include "engine/usb/VendorRequests.h"
#include "sim/usb/sensor_firmware.h"
#include "testsupport/wait.h"

namespace boardtest {

// Keeps each line with its level in memory. One mutex guards the list, since lines may come from
// other threads than the one checking them.
class RecordingLogger : public QuietLogger {
 public:
  // The middle argument is dropped. The text is copied, so the caller's buffer may go away
  // afterwards, but it must not be null.
  void Log_String(QNLoggerLevel level, const char*, const char* text) override {
    std::lock_guard<std::mutex> lk(m_Lock);
    m_Lines.push_back({level, text});
  }

  struct Line {
    QNLoggerLevel level;
    std::string text;
  };
  // Returns a copy, so a test can walk through it while other threads go on logging.
  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> lk(m_Lock);
    return m_Lines;
  }
  // Counts the lines that contain the text anywhere; a line that has it twice counts once.
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lk(m_Lock);
    return static_cast<int>(std::count_if(m_Lines.begin(), m_Lines.end(),
                                          [&](const Line& l) { return l.text.find(text) != std::string::npos; }));
  }
  // Lines logged before the call count as well, so clear the log first when a new one is wanted.
  // The lock is taken anew for each look and not held between them, which lets the awaited thread
  // log.
  bool WaitFor(const std::string& text, int n = 1, int timeoutMs = 5000) {
    return testsupport::waitUntil([&] { return Count(text) >= n; }, timeoutMs);
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(m_Lock);
    m_Lines.clear();
  }

 private:
  std::mutex m_Lock;
  std::vector<Line> m_Lines;
};

// Replaces the logger alone; everything else comes from the POSIX provider. The logger is a
// member, so callers must not delete the pointer they get.
class TestProvider : public POSIXServiceProvider {
 public:
  IQNLogger* GetLogger() override { return &logger; }
  RecordingLogger logger;
};

// Answers with the geometry it was built with and refuses or ignores everything else.
class TestCamera : public ICamera {
 public:
  TestCamera(uint32_t rows, uint32_t cols) : m_Rows(rows), m_Cols(cols) {}
  bool Test(unsigned char*) override { return false; }
  bool Acquire(unsigned char*, int) override { return false; }
  bool Get_Image(unsigned char*) override { return false; }
  bool Get_Exposure(unsigned short*, unsigned short*, unsigned short*) override { return false; }
  bool AEC_Control(bool) override { return false; }
  bool EnableAECAGC(bool, int, bool) override { return false; }
  bool EnableAEC(bool, int, int) override { return false; }
  bool Manual_Control(unsigned short, unsigned short) override { return false; }
  uint32_t GetNumRows() const override { return m_Rows; }
  uint32_t GetNumCols() const override { return m_Cols; }
  bool SnapShot(unsigned char*) override { return false; }
  bool Config_DMA(void*, int) override { return false; }
  void Video_Off() override {}
  void Video_On(unsigned char**, int) override {}
  bool Set_Boresight(unsigned short, unsigned short) override { return false; }
  bool Get_Boresight(unsigned short*, unsigned short*) override { return false; }
  bool Config_Imager() override { return false; }
  bool Set_Raw(unsigned short, unsigned short, unsigned short) override { return false; }
  bool Get_Raw(unsigned short*, unsigned short*, unsigned short*) override { return false; }
  uint32_t GetValidBuffer() override { return 0; }
  // The index is not kept: GetValidBuffer still returns 0 afterwards.
  void SetValidBuffer(uint32_t) override {}
  bool Camera_Detect() override { return false; }
  bool Power(bool) override { return false; }

 private:
  uint32_t m_Rows, m_Cols;
};

// The board lock, counting how often it was taken.
class CountingLock : public ILockable {
 public:
  bool Acquire() override {
    // Counted before the mutex is tried, so a caller still waiting is included. Release doesn't
    // lower the number: it is a running total, not the current depth.
    ++m_Holds;
    return m_Mutex.Acquire();
  }
  bool Release() override { return m_Mutex.Release(); }
  int Holds() const { return m_Holds.load(); }

 private:
  BaseMutex m_Mutex;
  // Atomic because a test may read it while another thread is taking the lock.
  std::atomic<int> m_Holds{0};
};

// Only what the acquisition and the thread use of a board: lock, key, device and geometry;
// every other operation is a stub.
class TestBoard : public IBSP {
 public:
  // Stores the numbers only; the device, camera and vendor-request object are null until
  // Initialize.
  TestBoard(ISensorInstance* instance, uint32_t rows, uint32_t cols, uint32_t type)
      : IBSP(instance), m_Rows(rows), m_Cols(cols), m_Type(type) {}
  // The vendor-request object was built on this board and goes first, while the device it can
  // reach through the board still exists. Deleting null is harmless, so a board whose Initialize
  // stopped halfway can be destroyed too.
  ~TestBoard() override {
    delete m_pVend;
    delete m_pCamera;
    delete m_pDevice;
  }
  // The device must be open before the vendor-request object is initialised over it. On failure,
  // whatever was created stays for the destructor. Call it once per board, since a second call
  // would overwrite the pointers without deleting the old objects. The configuration is not used,
  // so null will do.
  bool Initialize(Configuration*) override {
    m_pDevice = new CCyUSBDevice(nullptr, _GUID{}, false);
    if (!m_pDevice->Open(0)) return false;
    m_pCamera = new TestCamera(m_Rows, m_Cols);
    m_pVend = new K70VEND(this);
    return m_pVend->Init();
  }
  bool Shutdown() override { return true; }
  int GetConnectedDeviceInfo(unsigned short&, unsigned short&) override { return -1; }
  IGPIO* GetGPIO() override { return nullptr; }
  ICamera* GetCamera() override { return m_pCamera; }
  ILED* GetLED() override { return nullptr; }
  IEEPROM* GetEEPROM() override { return nullptr; }
  IVEND* GetVEND() override { return m_pVend; }
  CCyUSBDevice* GetDeviceHandle() override { return m_pDevice; }
  bool Reboot() override { return false; }
  uint32_t Get_Revision() override { return 0; }
  void* Get_DMA_Manager_Hdl() override { return nullptr; }
  void* Get_DCM_Manager_Hdl() override { return nullptr; }
  bool Low_Speed() override { return false; }
  bool Hi_Speed() override { return false; }
  bool Read_Clocks(unsigned int*, unsigned int*) override { return false; }
  bool SendKey(unsigned short key) override {
    // A zero byte, then the key with its high byte first: 0x1234 is sent as 00 12 34.
    unsigned char block[3] = {0, static_cast<unsigned char>(key >> 8), static_cast<unsigned char>(key & 0xFF)};
    // Before Initialize there is nothing to send through, and the key is reported as not sent.
    return m_pVend != nullptr && m_pVend->XI_Write(3, block);
  }
  // Hands out the same lock each time, so LockHolds() covers all who take it through the board.
  ILockable* GetLock() override { return &m_Lock; }
  bool Set_Acq_Sequence(Acq_Step*, int) override { return false; }
  bool Set_Imp_Sequence(Imp_Step*, int) override { return false; }
  bool Acquire(unsigned char) override { return false; }
  uint32_t GetDeviceType() override { return m_Type; }
  bool Acq_Sequence_Supported() override { return false; }
  bool Imp_Sequence_Supported() override { return false; }
  BaseThread* GetDMAThread() override { return nullptr; }

  K70VEND* Vend() { return m_pVend; }
  int LockHolds() const { return m_Lock.Holds(); }

 private:
  uint32_t m_Rows, m_Cols, m_Type;
  CountingLock m_Lock;
  // These three are owned by the board and deleted in its destructor; the getters lend them out.
  CCyUSBDevice* m_pDevice = nullptr;
  TestCamera* m_pCamera = nullptr;
  K70VEND* m_pVend = nullptr;
};

// The sensor instance the boards are built with: our provider, board and registry; nothing
// else.
class FakeInstance : public ISensorInstance {
 public:
  bool Initialize(IXServiceProvider*, Configuration*) override { return false; }
  DataMgr* GetDataMgr() override { return nullptr; }
  AppStateObserver* GetAppStateObserver() override { return nullptr; }
  // Null until a fixture sets the pointer, and again after the fixture clears it.
  IBSP* GetBSP() override { return board; }
  IStreamBSP* GetStreamBSP() override { return nullptr; }
  IThreadObserver* GetThreadObserver() override { return &registry; }
  Configuration* GetConfiguration() override { return nullptr; }
  IXServiceProvider* GetServiceProvider() override { return &provider; }

  TestProvider provider;
  ThreadMessageBroker registry;
  // Not owned: whoever sets it must clear it before destroying the board.
  IBSP* board = nullptr;
};

// A K70 (400 x 624) or R70 (416 x 528) sensor plugged in and its test board opened.
class BoardTest : public UsbTest {
 protected:
  void SetUp() override {
    UsbTest::SetUp();
    // Reset here and again in TearDown, so that a key source set by one test can't carry over into
    // another.
    framekeys::SetRandomKeySourceForTest(nullptr);
  }
  void TearDown() override {
    // Cleared first, so the instance never hands out a board that is already deleted. The board
    // then goes before the base class cleans up.
    instance.board = nullptr;
    board.reset();
    framekeys::SetRandomKeySourceForTest(nullptr);
    UsbTest::TearDown();
  }
  void Open(bool r70 = false) {
    // The fixture keeps its own share of the model, so a test can still drive or inspect it once
    // it is plugged in.
    firmware = std::make_shared<usbsim::SensorFirmwareModel>();
    // Plugged in before the board is initialised, because Initialize opens device 0 and fails if
    // there is none.
    device = usbsim::plug(usb_ids::kVendorId, r70 ? usb_ids::kQuenbyProductId : usb_ids::kTellisProductId, firmware);
    // The arguments are rows, columns and device type: 416, 528 and 1024 for the R70, 400, 624 and
    // 1025 for the K70.
    board = std::make_unique<TestBoard>(&instance, r70 ? 416 : 400, r70 ? 528 : 624, r70 ? 1024 : 1025);
    instance.board = board.get();
    // A failure here returns from Open but not from the test that called it.
    ASSERT_TRUE(board->Initialize(nullptr));
  }
  // Valid only after Open has succeeded; before that there is no board to ask.
  K70VEND& vend() { return *board->Vend(); }
  RecordingLogger& log() { return instance.provider.logger; }

  // Declared before the board and therefore destroyed after it, since the board keeps a pointer to
  // the instance.
  FakeInstance instance;
  std::shared_ptr<usbsim::SensorFirmwareModel> firmware;
  std::unique_ptr<TestBoard> board;
  int device = -1;
};

}  // namespace boardtest
