// The SA controllers (R50: BSPCypressCtrl, K70 SA: K70NS::BSPCypressCtrl): the sensor's USB
// controller spoken to in 64-byte control packets, the acquisition table upload, and the
// controller state the board support reads. Both lines share one implementation; the few
// differences follow the line.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/core/BaseMutex.h"
#include "engine/core/QNThread.h"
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

  BasicSATable<Line>& Table() { return m_SATable; }
  void SetDebugLevel(uint32_t level) { m_DebugLevel = level; }
  uint32_t GetDebugLevel() const { return m_DebugLevel; }

 protected:
  bool EEPROM_Transfer(bool write, unsigned short address, unsigned short length, unsigned char* data);

  CCyUSBDevice* m_pDevice = nullptr;
  CCyUSBEndPoint* m_pBulkEndPoint = nullptr;
  _CONTROL_PACKET_TYPE m_Packet;
  IXServiceProvider* m_pServiceProvider;
  uint32_t m_DebugLevel = 0;
  bool m_bCancelRequested = false;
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
  ~BSPCypressCtrl() override = default;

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

  // Test-only: the waits of RebootDevice (milliseconds); null restores the default.
  static void SetSleepForTest(void (*sleep)(unsigned));
};

namespace K70NS {

class BSPCypressCtrl : public saframes::SACtrlCommon<saframes::K70SALine> {
 public:
  explicit BSPCypressCtrl(IXServiceProvider* provider) : SACtrlCommon(provider) {}
  ~BSPCypressCtrl() override = default;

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
};

}  // namespace K70NS
