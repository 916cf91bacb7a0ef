// The streaming board support of the SA lines: IR50BSP (sensor type 1028) and IK70BSP
// (1031), thin fronts over their controller that keep the EEPROM image and turn controller
// results and states into the status codes of IStreamBSP.
#pragma once

#include <cstdint>

#include "engine/usb/BoardSupport.h"
#include "engine/usb/EEPROMRecords.h"
#include "engine/usb/SAController.h"

class IXServiceProvider;
class ISensorInstance;

namespace saframes {

// Capture status of a controller state.
uint32_t CaptureStatusOf(uint32_t state);

template <class Ctrl>
class BasicStreamBSP : public IStreamBSP {
 public:
  explicit BasicStreamBSP(IXServiceProvider* provider);
  ~BasicStreamBSP() override;
  BasicStreamBSP(const BasicStreamBSP&) = delete;
  BasicStreamBSP& operator=(const BasicStreamBSP&) = delete;

  bool SetDebugLevel(int level) override;
  bool Initialize(Configuration*) override { return true; }
  uint32_t Capture(ISIACallback* callback) override;
  uint32_t CloseBSP() override;
  uint32_t GetConnectedDeviceInfo(unsigned short& vendorId, unsigned short& productId) override;
  ISensorInstance* GetSensorInstance() override { return m_pSensorInstance; }
  uint32_t GetRevision() override;
  uint32_t GetDeviceConfig(unsigned int& a, unsigned int& b) override;
  EEPROM_Complete_Format_Type* GetEEPROM() override { return &m_EEPROM; }
  uint32_t StreamVideo(ISIACallback* callback, bool on) override;
  uint32_t CancelCapture() override;
  uint32_t GetCaptureStatus() override;
  uint32_t GetDeviceStatus() override { return 255; }
  ISIATable* GetSIAStack() override;
  uint32_t GetVersion(unsigned short&, unsigned short&, unsigned int&) override { return 255; }
  uint32_t SetAcqTable(AcqTable table) override;
  uint32_t SetLED(unsigned char state) override;
  uint32_t SetEEPROM(const EEPROM_Complete_Format_Type& image) override;
  uint32_t SetBoresight(unsigned short x, unsigned short y) override;
  uint32_t RebootDevice() override;
  uint32_t QueryDeviceStatus() override { return GetCaptureStatus(); }
  uint32_t Timer_Start() override;
  uint32_t Timer_Stop(unsigned int start) override;

  uint32_t InitializeDevice(int index);
  bool CloseCypress();
  Ctrl* Controller() const { return m_pCtrl; }

 protected:
  bool Idle() const { return m_pCtrl != nullptr && m_pCtrl->IsSystemIdle(); }

  EEPROM_Complete_Format_Type m_EEPROM;
  Ctrl* m_pCtrl = nullptr;
  int m_DebugLevel = 0;
  ISensorInstance* m_pSensorInstance = nullptr;
  IXServiceProvider* m_pServiceProvider;
};

extern template class BasicStreamBSP<BSPCypressCtrl>;
extern template class BasicStreamBSP<K70NS::BSPCypressCtrl>;

}  // namespace saframes

class IR50BSP : public saframes::BasicStreamBSP<BSPCypressCtrl> {
 public:
  explicit IR50BSP(IXServiceProvider* provider) : BasicStreamBSP(provider) {}
  // Null when the device does not open as an R50; the USB index comes from the instance's
  // configuration ("0" without one).
  static IR50BSP* OpenDevice(IXServiceProvider* provider, ISensorInstance* instance);
};

class IK70BSP : public saframes::BasicStreamBSP<K70NS::BSPCypressCtrl> {
 public:
  IK70BSP(IXServiceProvider* provider, ISensorInstance* instance);
  // Device index 0; the board belongs to the given instance (may be null).
  static IK70BSP* OpenDevice(IXServiceProvider* provider, ISensorInstance* instance);
};
