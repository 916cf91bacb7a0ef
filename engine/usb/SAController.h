// The SA controllers (R50: BSPCypressCtrl, K70 SA: K70NS::BSPCypressCtrl): the sensor's USB
// controller spoken to in 64-byte control packets, the acquisition table upload, and the
// controller state the board support reads. Both lines share one implementation; the few
// differences follow the line.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "engine/runtime/BaseMutex.h"
#include "engine/runtime/QNThread.h"
#include "engine/usb/CCyUSBDevice.h"
#include "engine/usb/EEPROMRecords.h"
#include "engine/usb/SAFrames.h"
#include "engine/usb/SIACallback.h"
#include "engine/usb/VendorRequests.h"

class IXServiceProvider;

enum Ctrl_State : uint32_t {
  CS_INITIALIZING = 1,
  CS_IDLE = 2,
  CS_STOPPED = 3,
  CS_PRESENCE_DETECT = 4,
  CS_ACQUIRING = 5,
  CS_DONE = 6,
  CS_USER_CANCELLED = 8,
  CS_LAST_STEP = 9,
  CS_CLIENT_FINISHED = 10,
  CS_NO_MEMORY = 11,
  CS_TIMEOUT = 12,
  CS_XFER_ERROR = 13,
};

namespace saframes {

// Event code of a controller state.
unsigned short EventOfState(uint32_t state);

template <class Line>
class SACtrlCommon : public BaseThread {
 public:
  static constexpr bool kK70 = Line::kFullWidth == 624;
  static constexpr unsigned kEEPROMLimit = 16384;

  typedef BasicAcquiredFrame<Line> Frame;

  explicit SACtrlCommon(IXServiceProvider* provider);
  ~SACtrlCommon() override;

  // The device the controller speaks to (test seam of the device start); the destructor
  // leaves it to its owner, as it leaves the device open.
  void AttachDevice(CCyUSBDevice* device);
  CCyUSBDevice* GetDevice() const { return m_pDevice; }

  void SetCtrlState(Ctrl_State state);
  Ctrl_State GetCtrlState();
  bool IsSystemIdle() const;
  static bool CS_SUCCESS(Ctrl_State state) { return state == 8 || state == 9 || state == 10; }
  bool Marshal_Callback(ISIACallback* callback, Ctrl_State state);

  bool CtrlEP_Write(const _CONTROL_PACKET_TYPE* packet);
  bool CtrlEP_Read(unsigned char* reply);
  bool EEPROM_Read(unsigned short address, unsigned short length, unsigned char* data);
  bool Device_Ctrl_Get_EEPROM(EEPROM_Complete_Format_Type* image);

  bool Acq_Step_Write(const Acq_Step* step);
  bool UploadSATable(AcqTable table);
  bool Acquire(unsigned int step);
  bool StopStreaming();
  bool Shutdown() { return false; }

  // Device start and close, requests and the streaming loop (controller thread).
  int InitializeDevice(int index = 0);
  bool CloseDevice();
  // Opens device 0 anew on a fresh device object (nothing in the engine calls it).
  bool CloseOpenDevice();
  int GetConnectedDeviceInfo(unsigned short& vendorId, unsigned short& productId);
  // Waits at most kCaptureQueueMs for the thread to take the request. A request whose wait
  // ran out is answered as failed and never runs: the thread drops it when it comes to it.
  bool Capture(ISIACallback* callback);
  bool Stream(ISIACallback* callback);
  bool CancelCapture();
  bool IsCancelAcqRequested();
  bool Run() override;
  uint32_t Perform_Stream(ISIACallback* callback, bool deliver, unsigned short startStep);
  bool FlushTransfers(ISIACallback* callback, int nTimeoutFrames, int startStep);
  bool AllocateSABuffers(unsigned long count, unsigned int width, unsigned int height);
  bool DeallocateSABuffers();
  int GetNextHdlIndex();
  void SendDebugData(ISIACallback* callback, typename Line::Packet* packet);
  // Camera set-up of the device start, and the K70 SA line's preparation before a flush.
  virtual bool InitCamera() { return true; }
  virtual void PrepareFlush() {}

  static constexpr uint32_t kRingPackets = kK70 ? 32 : 16;
  static constexpr uint32_t kXferSize = kK70 ? 360960 : 0x40000;
  static constexpr uint32_t kMsgCapture = 256, kMsgStream = 257;
  static constexpr uint32_t kCaptureQueueMs = 5000;
  static constexpr unsigned short kAcqStartStep = kK70 ? 3 : 5;

  BasicSATable<Line>& Table() { return m_SATable; }
  // Test-only: called on a controller thread with the type of each capture or stream request
  // it has popped, before it takes it; null for none. Shared by both lines.
  static void SetTakeHookForTest(std::function<void(uint32_t type)> hook);
  void SetDebugLevel(uint32_t level) { m_DebugLevel = level; }

 protected:
  bool EEPROM_Transfer(bool write, unsigned short address, unsigned short length, unsigned char* data);

  void Debug(ISIACallback* callback, const char* text, int level);
  bool TimedOut() const;
  // A phase's end: StopStreaming, the state and its event.
  void FailureEnd(ISIACallback* callback, uint32_t result);
  // A capture or stream request is taken: in hand, with no cancel left from an earlier one.
  void BeginRequest();

  CCyUSBDevice* m_pDevice = nullptr;
  bool m_bOwnsDevice = false;
  uint32_t m_NumBuffers = 0;
  typename Line::Packet** m_pPackets = nullptr;
  POSIXEvent** m_pEventHandles = nullptr;
  int32_t m_CurrentIndex = -1;
  char m_DebugText[1024] = {};
  CCyUSBEndPoint* m_pBulkEndPoint = nullptr;
  _CONTROL_PACKET_TYPE m_Packet;
  IXServiceProvider* m_pServiceProvider;
  std::atomic<uint32_t> m_DebugLevel{0};
  std::atomic<bool> m_bCancelRequested{false};
  // A capture or stream request is in hand, from its pick-up to its last callback.
  std::atomic<bool> m_bServing{false};
  std::atomic<uint32_t> m_CtrlState{CS_INITIALIZING};
  BasicSATable<Line> m_SATable;
  BaseMutex m_StateLock;
  BaseMutex m_CancelLock;
  bool m_bTrace = kK70;
};

extern template class SACtrlCommon<R50Line>;
extern template class SACtrlCommon<K70SALine>;

}  // namespace saframes

class BSPCypressCtrl : public saframes::SACtrlCommon<saframes::R50Line> {
 public:
  explicit BSPCypressCtrl(IXServiceProvider* provider) : SACtrlCommon(provider) {}
  // The thread calls this line's operations: it ends before they go.
  ~BSPCypressCtrl() override { StopThread(); }

  bool EEPROM_Write(unsigned short address, unsigned short length, unsigned char* data);
  bool Device_Ctrl_Set_EEPROM(const EEPROM_Complete_Format_Type* image);
  bool GetRevision(unsigned int& revision);
  bool RebootDevice();
  bool SetLED(unsigned char state);
  bool CameraPower(bool on);
  bool SetBoresight(unsigned short x, unsigned short y);
  bool Camera_PORT_Write(unsigned char command, unsigned char value);
  bool Camera_TX_Ctrl_Packet(unsigned char reg, unsigned char value);
  bool Camera_RX_Ctrl_Packet() { return false; }
  bool InitCamera() override;
};

namespace K70NS {

class BSPCypressCtrl : public saframes::SACtrlCommon<saframes::K70SALine> {
 public:
  explicit BSPCypressCtrl(IXServiceProvider* provider) : SACtrlCommon(provider) {}
  // The thread calls this line's operations: it ends before they go.
  ~BSPCypressCtrl() override { StopThread(); }

  // Operations the line does not have.
  bool Camera_PORT_Write(unsigned char, unsigned char) { return false; }
  bool Camera_TX_Ctrl_Packet(unsigned char, unsigned char) { return false; }
  bool Camera_RX_Ctrl_Packet() { return false; }
  bool EEPROM_Write(unsigned short, unsigned short, unsigned char*) { return false; }
  bool CameraPower(bool) { return false; }
  bool SetLED(unsigned char) { return false; }
  bool GetRevision(unsigned int&) { return false; }
  bool RebootDevice() { return true; }

  void SetTrace(bool on) { m_bTrace = on; }

  bool InitCamera() override;
  void PrepareFlush() override;
  bool Cam_Power(bool on);
  bool PORT_Config(unsigned char value) { return Port(0x33, value); }
  bool PORTA_Write(unsigned char value) { return Port(0x27, value); }
  bool PORTD_Write(unsigned char value) { return Port(0x29, value); }
  bool I2C_Write(unsigned char device, unsigned short reg, unsigned short value, unsigned char width);
  bool I2C_Read(unsigned char device, unsigned short reg, unsigned short& value, unsigned char width);
  bool XI_Write(unsigned char length, unsigned char* data);
  bool SendKey(unsigned short key);
  bool Manual_Control(unsigned short exposure, unsigned short gain);
  bool EnableAECAGC(bool enable, int maxGain, bool flag);
  bool Set_ImageSize(unsigned int rows, unsigned int columns);
  bool SetBoresight(unsigned short x, unsigned short y);
  bool Set_Boresight(unsigned short x, unsigned short y) { return SetBoresight(x, y); }
  bool LoopBack(int count);
  bool Device_Ctrl_Set_EEPROM(const EEPROM_Complete_Format_Type*) { return false; }
  uint16_t Key() const { return m_Key; }

 private:
  bool Port(unsigned char command, unsigned char value);
  bool Imager(unsigned short reg, unsigned short value) { return I2C_Write(m_ImagerAddress, reg, value, 2); }
  bool WriteWindow();
  void Log(uint32_t level, const char* text);

  uint16_t m_Key = 0;
  unsigned char m_Reply[64] = {};
  unsigned char m_DSM[1812] = {};
  uint32_t m_Rows = 400, m_Columns = 624, m_MaxRows = 480, m_MaxColumns = 752;
  uint8_t m_ImagerAddress = 0xB8, m_ManualGain = 84, m_ManualExposure = 1;
  uint8_t m_WindowRowOffset = 4, m_WindowColumnOffset = 1;
  uint16_t m_WindowWidth = 320, m_WindowHeight = 192;
};

}  // namespace K70NS
