/*
 * Turns board calls into controller calls and controller results into status codes.
 * InitializeDevice creates the controller, opens the device, reads the EEPROM and applies the
 * boresight stored there; until then m_pCtrl is null and Idle is false. Calls such as Capture,
 * SetAcqTable and SetEEPROM reach the controller only while it is idle. The two OpenDevice
 * functions return a board that has passed all of this, or null.
 */
#include "engine/usb/StreamBSP.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/runtime/ByteReader.h"
#include "engine/runtime/Configuration.h"
#include "engine/usb/ISensorInstance.h"
#include "engine/runtime/IXServiceProvider.h"

namespace saframes {

namespace {

// Works on a byte copy, so a word can be read at any offset regardless of the struct's fields.
uint16_t Word(const EEPROM_Complete_Format_Type& image, size_t at) {
  unsigned char bytes[sizeof(EEPROM_Complete_Format_Type)];
  std::memcpy(bytes, &image, sizeof bytes);
  return QN::ByteReader(bytes, sizeof bytes).Le16At(at);  // 0 past the image
}

}  // namespace

// The state is the index into the table: state 4 gives 9, and 15 or more gives 6. A new controller
// state needs its entry at the matching position.
uint32_t CaptureStatusOf(uint32_t state) {
  static const uint32_t kStatus[15] = {6, 1, 10, 10, 9, 8, 11, 12, 12, 11, 12, 3, 15, 14, 6};
  return state < 15 ? kStatus[state] : 6;
}

template <class Ctrl>
BasicStreamBSP<Ctrl>::BasicStreamBSP(IXServiceProvider* provider) : m_pServiceProvider(provider) {
  // GetEEPROM hands out this member at any time, so it reads as zeros until a device has been
  // read.
  std::memset(&m_EEPROM, 0, sizeof m_EEPROM);
}

template <class Ctrl>
BasicStreamBSP<Ctrl>::~BasicStreamBSP() {
  CloseBSP();
  delete m_pCtrl;
}

// The level is also kept here, because InitializeDevice passes it on to each controller it
// creates.
template <class Ctrl>
bool BasicStreamBSP<Ctrl>::SetDebugLevel(int level) {
  m_DebugLevel = level;
  if (m_pCtrl != nullptr) m_pCtrl->SetDebugLevel(static_cast<uint32_t>(level));
  return true;
}

template <class Ctrl>
uint32_t BasicStreamBSP<Ctrl>::GetCaptureStatus() {
  return CaptureStatusOf(m_pCtrl != nullptr ? static_cast<uint32_t>(m_pCtrl->GetCtrlState()) : 0u);
}

// Returns 0 when the capture starts and 6 when the controller refuses. A busy controller is not
// disturbed: its state is translated instead, so state 5 returns 8. Without a controller the
// answer is 6.
template <class Ctrl>
uint32_t BasicStreamBSP<Ctrl>::Capture(ISIACallback* callback) {
  if (!Idle()) return GetCaptureStatus();
  return m_pCtrl->Capture(callback) ? 0 : 6;
}

template <class Ctrl>
uint32_t BasicStreamBSP<Ctrl>::StreamVideo(ISIACallback* callback, bool on) {
  // Off starts nothing: it stops a running stream as a cancel does.
  if (!on) return CancelCapture();
  if (!Idle()) return GetCaptureStatus();
  return m_pCtrl->Stream(callback) ? 0 : 6;
}

// Having no controller counts as success, so a cancel may come before the device is open.
template <class Ctrl>
uint32_t BasicStreamBSP<Ctrl>::CancelCapture() {
  return m_pCtrl == nullptr || m_pCtrl->CancelCapture() ? 0 : 6;
}

template <class Ctrl>
uint32_t BasicStreamBSP<Ctrl>::CloseBSP() {
  return m_pCtrl == nullptr || m_pCtrl->CloseDevice() ? 0 : 3;
}

template <class Ctrl>
bool BasicStreamBSP<Ctrl>::CloseCypress() {
  return m_pCtrl == nullptr || m_pCtrl->CloseDevice();
}

template <class Ctrl>
uint32_t BasicStreamBSP<Ctrl>::GetConnectedDeviceInfo(unsigned short& vendorId, unsigned short& productId) {
  if (!Idle()) return GetCaptureStatus();
  return m_pCtrl->GetConnectedDeviceInfo(vendorId, productId) >= 1 ? 0 : 1;
}

// Zero covers the K70 line, a controller that is busy or absent, and a failed read alike.
template <class Ctrl>
uint32_t BasicStreamBSP<Ctrl>::GetRevision() {
  if (Ctrl::kK70 || !Idle()) return 0;
  unsigned int revision = 0;
  return m_pCtrl->GetRevision(revision) ? revision : 0;
}

template <class Ctrl>
uint32_t BasicStreamBSP<Ctrl>::GetDeviceConfig(unsigned int& a, unsigned int& b) {
  a = 0;
  b = 0;
  return 255;
}

// Null while the controller is busy or absent, so callers must check. The table comes from the
// controller and must not be used after InitializeDevice has replaced it.
template <class Ctrl>
ISIATable* BasicStreamBSP<Ctrl>::GetSIAStack() {
  return Idle() ? &m_pCtrl->Table() : nullptr;
}

// A busy or absent controller gives a fixed 8 here, not the translated state; a refused upload
// gives 4.
template <class Ctrl>
uint32_t BasicStreamBSP<Ctrl>::SetAcqTable(AcqTable table) {
  if (!Idle()) return 8;
  return m_pCtrl->UploadSATable(table) ? 0 : 4;
}

template <class Ctrl>
uint32_t BasicStreamBSP<Ctrl>::SetLED(unsigned char state) {
  if (!Idle()) return GetCaptureStatus();
  m_pCtrl->SetLED(state);
  return 0;
}

template <class Ctrl>
uint32_t BasicStreamBSP<Ctrl>::SetEEPROM(const EEPROM_Complete_Format_Type& image) {
  if (!Idle()) return 10;
  EEPROM_Complete_Format_Type copy;
  std::memcpy(&copy, &image, sizeof copy);
  // The device is written first and m_EEPROM follows only on success, so the kept image doesn't
  // run ahead of the device.
  if (!m_pCtrl->Device_Ctrl_Set_EEPROM(&copy)) return 5;  // the earlier image stays
  std::memcpy(&m_EEPROM, &copy, sizeof copy);
  return 0;
}

template <class Ctrl>
uint32_t BasicStreamBSP<Ctrl>::SetBoresight(unsigned short x, unsigned short y) {
  return m_pCtrl != nullptr && m_pCtrl->SetBoresight(x, y) ? 0 : 4;
}

// Here 1 means success and 0 failure, the reverse of Capture or SetLED.
template <class Ctrl>
uint32_t BasicStreamBSP<Ctrl>::RebootDevice() {
  return m_pCtrl != nullptr && m_pCtrl->RebootDevice() ? 1 : 0;
}

// The clock comes from the sensor instance's provider, not from m_pServiceProvider; without an
// instance or provider the result is 0.
template <class Ctrl>
uint32_t BasicStreamBSP<Ctrl>::Timer_Start() {
  IXServiceProvider* p = m_pSensorInstance != nullptr ? m_pSensorInstance->GetServiceProvider() : nullptr;
  return p != nullptr ? p->GetTime() : 0;
}

template <class Ctrl>
uint32_t BasicStreamBSP<Ctrl>::Timer_Stop(unsigned int start) {
  IXServiceProvider* p = m_pSensorInstance != nullptr ? m_pSensorInstance->GetServiceProvider() : nullptr;
  return p != nullptr ? p->GetDurationMS(start) : 0;
}

// Returns 0 on success, the controller's own code when opening fails, 5 for an unreadable EEPROM
// and 4 for a refused boresight. An existing controller is closed and replaced, so pointers from
// Controller become invalid.
template <class Ctrl>
uint32_t BasicStreamBSP<Ctrl>::InitializeDevice(int index) {
  if (m_pCtrl != nullptr) {
    m_pCtrl->CloseDevice();
    delete m_pCtrl;
  }
  m_pCtrl = new Ctrl(m_pServiceProvider);
  m_pCtrl->SetDebugLevel(static_cast<uint32_t>(m_DebugLevel));
  const int r = m_pCtrl->InitializeDevice(index);
  if (r != 0) return static_cast<uint32_t>(r);
  if (!m_pCtrl->Device_Ctrl_Get_EEPROM(&m_EEPROM)) return 5;
  // Two neighbouring 16-bit words hold x and y: bytes 24 and 26 on the K70 line, 304 and 306 on
  // the R50.
  const size_t at = Ctrl::kK70 ? 24 : 304;
  const uint16_t x = Word(m_EEPROM, at), y = Word(m_EEPROM, at + 2);
  // A coordinate of 0 or 0xFFFF counts as not set. The device then keeps its boresight and opening
  // still succeeds.
  if (x == 0 || x == 0xFFFF || y == 0 || y == 0xFFFF) return 0;
  return m_pCtrl->SetBoresight(x, y) ? 0 : 4;
}

template class BasicStreamBSP<BSPCypressCtrl>;
template class BasicStreamBSP<K70NS::BSPCypressCtrl>;

}  // namespace saframes

IR50BSP* IR50BSP::OpenDevice(IXServiceProvider* provider, ISensorInstance* instance) {
  IR50BSP* bsp = new IR50BSP(provider);
  // Set before InitializeDevice so that the board already knows its instance while it opens. A
  // configured index without leading digits is read as 0 by atoi.
  bsp->m_pSensorInstance = instance;
  Configuration* config = instance != nullptr ? instance->GetConfiguration() : nullptr;
  const std::string text = config != nullptr ? config->GetSensorUsbIndex() : std::string("0");
  const int index = std::atoi(text.c_str());
  if (bsp->InitializeDevice(index) != 0) {
    // The destructor closes and deletes the controller that the failed opening left behind.
    delete bsp;
    return nullptr;
  }
  return bsp;
}

IK70BSP::IK70BSP(IXServiceProvider* provider, ISensorInstance* instance) : BasicStreamBSP(provider) {
  m_pSensorInstance = instance;
}

IK70BSP* IK70BSP::OpenDevice(IXServiceProvider* provider, ISensorInstance* instance) {
  IK70BSP* bsp = new IK70BSP(provider, instance);
  if (bsp->InitializeDevice(0) != 0) {
    delete bsp;
    return nullptr;
  }
  return bsp;
}
