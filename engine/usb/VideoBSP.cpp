/*
 * Brings a USB video sensor board of either line from nothing to streaming, and takes it down
 * again. Initialize creates the device object and the components first, then initialises them, has
 * the line's own Open check the sensor, and starts the acquisition thread last. Both versions of
 * Open go through OpenDevice, then a loopback test, the LEDs and the camera window offset.
 * Teardown reverses this: the thread ends before what it may use is freed, and the device goes
 * last. A failed Initialize leaves what it made in place until the next Initialize or the
 * destructor.
 */
#include "engine/usb/VideoBSP.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/runtime/Configuration.h"
#include "engine/usb/ISensorInstance.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/usb_ids.h"
#include "engine/usb/BoardEEPROM.h"
#include "engine/usb/BoardLED.h"
#include "engine/usb/CCyUSBDevice.h"
#include "engine/usb/K70Camera.h"
#include "engine/usb/R70Camera.h"
#include "engine/usb/VDMAThread.h"
#include "engine/usb/VendorRequests.h"

namespace {

// Accepts a null instance, so a board without a provider can still be built.
IXServiceProvider* ProviderOf(ISensorInstance* instance) {
  return instance != nullptr ? instance->GetServiceProvider() : nullptr;
}

}  // namespace

// Only fixes the values that differ by line and touches no hardware. For example, K70 reports
// device type 1025 and answers GetConnectedDeviceInfo with -1, where R70 gives 1024 and 0. m_File
// is the source name passed with the board's log lines.
VideoBSP::VideoBSP(ISensorInstance* instance, Line line)
    : IBSP(instance),
      m_Line(line),
      m_pServiceProvider(ProviderOf(instance)),
      m_DeviceType(line == Line::K70 ? 1025 : 1024),
      m_NoDeviceInfo(line == Line::K70 ? -1 : 0),
      m_File(line == Line::K70 ? "K70BSP.cpp" : "R70BSP.cpp"),
      m_Name(line == Line::K70 ? "K70BSP" : "R70BSP") {}

// The line class's destructor has already run Teardown, so this second call finds null pointers
// and does nothing.
VideoBSP::~VideoBSP() { Teardown(); }

// Can be called repeatedly: pointers are nulled once freed and the started flag is dropped, so a
// later call skips what is gone.
void VideoBSP::Teardown() {
  if (m_pDMAThread != nullptr && m_ThreadStarted) {
    m_pDMAThread->PostQuitMessage();
    m_pDMAThread->WaitForCompletion(0);
  }
  m_ThreadStarted = false;
  delete m_pDMAThread;
  m_pDMAThread = nullptr;
  delete m_pLED;
  m_pLED = nullptr;
  delete m_pCamera;
  m_pCamera = nullptr;
  delete m_pEEPROM;
  m_pEEPROM = nullptr;
  delete m_pGPIO;
  m_pGPIO = nullptr;
  delete m_pVEND;
  m_pVEND = nullptr;
  // Close works on the device object, so it must come before the delete.
  if (m_pUSBDevice != nullptr) {
    Close();
    delete m_pUSBDevice;
    m_pUSBDevice = nullptr;
  }
}

void VideoBSP::Log(uint32_t level, const char* text) { LogThrough(m_pServiceProvider, level, m_File, text); }

// Without a service provider this returns at once, so the pauses in Open vanish.
void VideoBSP::Sleep(uint32_t ms) {
  if (m_pServiceProvider != nullptr) m_pServiceProvider->Sleep(ms);
}

IEEPROM* VideoBSP::GetEEPROM() { return m_pEEPROM; }
IVEND* VideoBSP::GetVEND() { return m_pVEND; }
BaseThread* VideoBSP::GetDMAThread() { return m_pDMAThread; }

bool VideoBSP::Initialize(Configuration* configuration) {
  char text[128];
  std::snprintf(text, sizeof text, "%s::Initialize <START>", m_Name);
  Log(QNLoggerTrace, text);
  // A second start begins from nothing: the first one's components would otherwise leak.
  Teardown();
  m_pUSBDevice = new CCyUSBDevice(nullptr, _GUID{}, false);

  // Created in this order, each bound to this board; initialised below in another.
  if (m_Line == Line::K70) {
    m_pCamera = new K70Camera(this);
    m_pDMAThread = new K70VDMAThread(this);
    m_pLED = new K70LED(this);
    m_pGPIO = new K70GPIO(this);
    m_pEEPROM = new K70EEPROM(this);
  } else {
    m_pCamera = new R70Camera(this);
    m_pDMAThread = new R70VDMAThread(this);
    m_pLED = new R70LED(this);
    m_pGPIO = new R70GPIO(this);
    m_pEEPROM = new R70EEPROM(this);
  }
  m_pVEND = new K70VEND(this);

  if (!m_pVEND->Init()) {
    Log(QNLoggerError, "Error Initializing m_pVEND");
    return false;
  }
  // The cast relies on m_Line having chosen the same class at creation above; the two choices must
  // stay in step.
  const bool ledOk = m_Line == Line::K70 ? static_cast<K70LED*>(m_pLED)->Init() : static_cast<R70LED*>(m_pLED)->Init();
  if (!ledOk) {
    Log(QNLoggerError, "Error Initializing m_pLED");
    return false;
  }
  // VideoCamera's Init asks the board for its DMA thread, LED and vendor component, which is why
  // they are all created before the first Init runs.
  const bool cameraOk = m_Line == Line::K70 ? static_cast<K70Camera*>(m_pCamera)->Init()
                                            : static_cast<R70Camera*>(m_pCamera)->Init();
  if (!cameraOk) {
    Log(QNLoggerError, "Error Initializing m_pCamera");
    return false;
  }
  if (!static_cast<BoardGPIO*>(m_pGPIO)->Init()) {
    Log(QNLoggerError, "Error Initializing m_pGPIO");
    return false;
  }

  m_SensorID = configuration != nullptr ? configuration->GetSensorUsbIndex() : std::string("0");
  // Text that does not start with a number gives index 0, as does a missing configuration; "2"
  // gives 2.
  m_USBIndex = static_cast<int>(std::strtol(m_SensorID.c_str(), nullptr, 10));
  Log(QNLoggerDebug, ("Sensor ID: " + m_SensorID).c_str());

  const unsigned short product = m_Line == Line::K70 ? usb_ids::kTellisProductId : usb_ids::kQuenbyProductId;
  // Needs m_USBIndex, set just above, and the vendor component, whose loopback test is part of
  // Open.
  if (!Open(usb_ids::kVendorId, product)) {
    Log(QNLoggerError, m_Line == Line::K70 ? "Error Unable to Open USB device" : "Error Invalid Product ID detected");
    return false;
  }
  if (!m_pEEPROM->Init()) {
    Log(QNLoggerError, "Error Initializing EEPROM Communication");
    return false;
  }
  Log(QNLoggerDebug, "m_pEEPROM Initialized");
  std::snprintf(text, sizeof text, "Sensor Serial Number: %d",
                static_cast<int>(m_pEEPROM->GetDSMSettings()->DSM_Serial_Number));
  Log(QNLoggerWarning, text);
  // The stream keys come from the OS random source; the process generator is seeded as the
  // sensor's other users expect, and nothing secret is drawn from it.
  std::srand(static_cast<unsigned>(WallClockNow().tv_sec));
  // Started last, once the sensor has passed its checks; the flag tells Shutdown and Teardown
  // whether there is a thread to wait for.
  m_ThreadStarted = m_pDMAThread->StartThread() != nullptr;
  Log(QNLoggerDebug, "DMA Thread Started");
  std::snprintf(text, sizeof text, "%s::Initialize <END>", m_Name);
  Log(QNLoggerTrace, text);
  return true;
}

bool VideoBSP::Shutdown() {
  // A thread that never started has nothing to stop (waiting on it would never end).
  if (m_pDMAThread != nullptr && m_ThreadStarted) {
    m_pDMAThread->PostQuitMessage();
    m_pDMAThread->WaitForCompletion(0);
  }
  return true;
}

// Closes the handle but keeps the object, which Teardown frees. No device counts as closed.
bool VideoBSP::Close() {
  if (m_pUSBDevice == nullptr) return true;
  if (m_Line == Line::R70) Log(QNLoggerDebug, "Closing R70BSP Handle");
  m_pUSBDevice->Close();
  return true;
}

bool VideoBSP::SendKey(unsigned short key) {
  // High byte first: key 0x1234 goes out as 00 12 34.
  unsigned char block[3] = {0, static_cast<unsigned char>(key >> 8), static_cast<unsigned char>(key & 0xFF)};
  if (m_pVEND == nullptr || !m_pVEND->XI_Write(3, block)) return false;
  m_StreamKey.store(key);
  return true;
}

bool VideoBSP::OpenDevice(unsigned short vendorId, unsigned short productId, const char* prefix) {
  char text[96];
  if (m_pUSBDevice == nullptr) {
    std::snprintf(text, sizeof text, "%s -- Handle is NULL!", prefix);
    Log(QNLoggerError, text);
    return false;
  }
  m_pUSBDevice->DeviceCount();
  // Only the low byte of the index is used, so 258 would open device 2.
  if (!m_pUSBDevice->Open(static_cast<unsigned char>(m_USBIndex & 0xFF))) {
    std::snprintf(text, sizeof text, "%s -- Could not open handle!", prefix);
    Log(QNLoggerError, text);
    return false;
  }
  // The ids are stored before the comparison, so after a mismatch they describe the device
  // actually found, and that device is still open.
  m_VendorID = m_pUSBDevice->VendorID;
  m_ProductID = m_pUSBDevice->ProductID;
  if (m_VendorID != vendorId || m_ProductID != productId) {
    std::snprintf(text, sizeof text, "%s -- Wrong VID or PID!", prefix);
    Log(QNLoggerError, text);
    return false;
  }
  return true;
}

bool VideoBSP::DownloadHexWithIndex(const char* path, unsigned short vendorId, unsigned short bootProductId) {
  // Uses the index Initialize parsed; before that it is 0.
  return FWDL_8051::DownloadHex(m_USBIndex, path, vendorId, bootProductId, m_pServiceProvider);
}

// ---- K70

bool K70BSP::Open(unsigned short vendorId, unsigned short productId) {
  if (!OpenDevice(vendorId, productId, "K70BSP::Open")) return false;
  if (!m_pVEND->LoopBack(128)) {
    Log(QNLoggerError, "K70BSP::Open -- Failed Loopback Test!");
    return false;
  }
  m_pCamera->Power(true);
  m_pLED->Off();
  std::memset(m_EEPROMImage, 0, sizeof m_EEPROMImage);
  if (!m_pVEND->EEPROM_Read(0, static_cast<unsigned short>(sizeof m_EEPROMImage), m_EEPROMImage)) return false;
  // An unprogrammed EEPROM gives the default window offset.
  if (m_EEPROMImage[0] != 0xC0) {
    // The defaults go into the copy in memory only, as two little-endian words: 38, 0 reads back
    // as 38 and 8, 0 as 8, so Set_Boresight gets (38, 8).
    m_EEPROMImage[24] = 38;
    m_EEPROMImage[25] = 0;
    m_EEPROMImage[26] = 8;
    m_EEPROMImage[27] = 0;
  }
  // A visible LED sweep: six steps of 30 ms, three times over, adds about 540 ms to the opening.
  for (int i = 0; i < 3; ++i) {
    m_pLED->State_1_Enable();
    Sleep(30);
    m_pLED->State_2_Enable();
    Sleep(30);
    m_pLED->State_3_Enable();
    Sleep(30);
    m_pLED->TIR();
    Sleep(30);
    m_pLED->PD_Enable();
    Sleep(30);
    m_pLED->Off();
    Sleep(30);
  }
  // On this line a missing camera fails the whole opening, unlike R70.
  if (!m_pCamera->Camera_Detect()) return false;
  QN::ByteReader image(m_EEPROMImage, sizeof m_EEPROMImage);
  const unsigned short first = image.Le16At(24), second = image.Le16At(26);
  return m_pCamera->Set_Boresight(first, second);
}

// ---- R70

uint32_t R70BSP::Get_Serial() {
  // Casting a null pointer keeps it null, so before Initialize or after Teardown the serial reads
  // 0.
  auto* eeprom = static_cast<R70EEPROM*>(m_pEEPROM);
  return eeprom != nullptr ? eeprom->Get_Serial() : 0;
}

bool R70BSP::Open(unsigned short vendorId, unsigned short productId) {
  char text[96];
  if (!OpenDevice(vendorId, productId, "R70BSP::Open")) return false;
  if (!m_pVEND->LoopBack(128)) {
    Log(QNLoggerError, "R70BSP::Open -- Failed Loopback Test!");
    return false;
  }
  m_pVEND->PORT_Config(0x7F);
  m_pVEND->PORTA_Write(0xC2);
  Sleep(50);
  // The position is the register number: register 0 gets 0x01 and register 1 gets 0x80. The log
  // counts from 1, so a failure at register 0 reads "TWI_Write 1".
  const uint8_t setup[4] = {0x01, 0x80, 0x00, 0x00};
  for (uint8_t reg = 0; reg < 4; ++reg) {
    if (!m_pVEND->TWI_Write(R70LED::kExpander, reg, setup[reg])) {
      std::snprintf(text, sizeof text, "R70BSP::Open -- TWI_Write %d Failed!", reg + 1);
      Log(QNLoggerError, text);
      return false;
    }
  }
  // The expander's polarity register carries a walking bit and must give each one back.
  for (int i = 1; i <= 7; ++i) {
    // Runs from 0x02 to 0x80, leaving bit 0 untested; the last round leaves 0x80 in the register.
    const unsigned char value = static_cast<unsigned char>(1u << i);
    if (!m_pVEND->TWI_Write(R70LED::kExpander, 2, value)) {
      std::snprintf(text, sizeof text, "R70BSP::Open -- TWI_Write 5 (ittration %d) Failed!", i);
      Log(QNLoggerError, text);
      return false;
    }
    Sleep(50);
    unsigned char back = 0;
    if (!m_pVEND->TWI_Read(R70LED::kExpander, 2, back)) {
      std::snprintf(text, sizeof text, "R70BSP::Open -- TWI_Read (ittration %d) Failed!", i);
      Log(QNLoggerError, text);
      return false;
    }
    if (back != value) {
      std::snprintf(text, sizeof text, "R70BSP::Open -- loopback test (ittration %d) Failed!", i);
      Log(QNLoggerError, text);
      return false;
    }
  }
  Sleep(50);
  unsigned char record[pd::kHeadBytes] = {};
  // Read before the camera is looked for, because the window offset comes from this record.
  if (!m_pVEND->EEPROM_CH_Read(record)) {
    Log(QNLoggerError, "R70BSP::Open -- Sensor Head EEPROM Read failed!");
    return false;
  }
  for (int i = 0; i < 3; ++i) {
    m_pLED->State_1_Enable();
    Sleep(30);
    m_pLED->State_2_Enable();
    Sleep(30);
    m_pLED->PD_Enable();
    Sleep(30);
    m_pLED->Off();
    Sleep(30);
  }
  // No camera is only a warning here: the offset is skipped, Open still succeeds and Initialize
  // carries on.
  if (!m_pCamera->Camera_Detect()) {
    Log(QNLoggerWarning, "R70BSP::Open -- Camera Detect returned false!");
    return true;
  }
  QN::ByteReader head(record, sizeof record);
  // Little-endian words, two bytes further in than on K70: bytes 0x10, 0x01 at 26 give 0x0110, or
  // 272.
  const unsigned short first = head.Le16At(26), second = head.Le16At(28);
  if (!m_pCamera->Set_Boresight(first, second)) {
    Log(QNLoggerError, "R70BSP::Open -- Setting Boresight Values Failed!");
    return false;
  }
  return true;
}
