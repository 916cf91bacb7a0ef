// Board support of the K70 and R70 lines (the twins that stream video over the bulk
// endpoint): owns the USB device and the six components, brings the sensor up in a fixed
// order and hands the components out. Each line's own part is its Open.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/runtime/BaseMutex.h"
#include "engine/usb/BoardSupport.h"
#include "engine/usb/VideoLine.h"
#include "engine/usb/FWDL_8051.h"

class IXServiceProvider;
class VDMAThread;
class BoardEEPROM;
class K70VEND;

class VideoBSP : public IBSP, public FWDL_8051 {
 public:
  ~VideoBSP() override;

  bool Initialize(Configuration* configuration) override;
  // Stops the acquisition thread; the thread object and the device stay.
  bool Shutdown() override;
  // Not offered by these lines: nothing written.
  int GetConnectedDeviceInfo(unsigned short&, unsigned short&) override { return m_NoDeviceInfo; }
  IGPIO* GetGPIO() override { return m_pGPIO; }
  ICamera* GetCamera() override { return m_pCamera; }
  ILED* GetLED() override { return m_pLED; }
  IEEPROM* GetEEPROM() override;
  IVEND* GetVEND() override;
  CCyUSBDevice* GetDeviceHandle() override { return m_pUSBDevice; }
  bool Reboot() override { return false; }
  uint32_t Get_Revision() override { return 0; }
  void* Get_DMA_Manager_Hdl() override { return nullptr; }
  void* Get_DCM_Manager_Hdl() override { return nullptr; }
  bool Low_Speed() override { return false; }
  bool Hi_Speed() override { return false; }
  bool Read_Clocks(unsigned int*, unsigned int*) override { return false; }
  // XI register 3 <- 00, key high, key low; the key is kept only when the sensor took it.
  bool SendKey(unsigned short key) override;
  ILockable* GetLock() override { return &m_Lock; }
  bool Set_Acq_Sequence(Acq_Step*, int) override { return false; }
  bool Set_Imp_Sequence(Imp_Step*, int) override { return false; }
  bool Acquire(unsigned char) override { return false; }
  uint32_t GetDeviceType() override { return m_DeviceType; }
  bool Acq_Sequence_Supported() override { return false; }
  bool Imp_Sequence_Supported() override { return false; }
  BaseThread* GetDMAThread() override;

  uint16_t StreamKey() const { return m_StreamKey.load(); }
  int USBIndex() const { return m_USBIndex; }

 protected:
  using Line = VideoLine;
  VideoBSP(ISensorInstance* instance, Line line);

  // The line's check of the opened sensor.
  virtual bool Open(unsigned short vendorId, unsigned short productId) = 0;
  bool Close();
  // Opens the USB device and checks its ids: the first three steps of both lines' Open.
  bool OpenDevice(unsigned short vendorId, unsigned short productId, const char* prefix);
  void Log(uint32_t level, const char* text);
  void Sleep(uint32_t ms);
  bool DownloadHexWithIndex(const char* path, unsigned short vendorId, unsigned short bootProductId);
  // Stops the thread and frees the components and the device. The line classes call it
  // first in their destructors: the thread calls the board's virtual operations, so it
  // must end before this object's type changes back to VideoBSP.
  void Teardown();

  Line m_Line;
  IXServiceProvider* m_pServiceProvider;
  ILED* m_pLED = nullptr;
  ICamera* m_pCamera = nullptr;
  BoardEEPROM* m_pEEPROM = nullptr;
  IGPIO* m_pGPIO = nullptr;
  K70VEND* m_pVEND = nullptr;
  VDMAThread* m_pDMAThread = nullptr;
  uint32_t m_VendorID = 0, m_ProductID = 0;
  BaseMutex m_Lock;
  CCyUSBDevice* m_pUSBDevice = nullptr;
  std::atomic<uint16_t> m_StreamKey{0};
  std::string m_SensorID;
  int m_USBIndex = 0;

 private:
  uint32_t m_DeviceType;
  int m_NoDeviceInfo;
  const char* m_File;
  const char* m_Name;
  bool m_ThreadStarted = false;
};

class K70BSP final : public VideoBSP {
 public:
  explicit K70BSP(ISensorInstance* instance) : VideoBSP(instance, Line::K70) {}
  ~K70BSP() override { Teardown(); }
  virtual bool DownloadHex(const char* path, unsigned short vendorId, unsigned short bootProductId) {
    return DownloadHexWithIndex(path, vendorId, bootProductId);
  }
  static constexpr std::size_t kEEPROMImageBytes = 1812;

 protected:
  bool Open(unsigned short vendorId, unsigned short productId) override;

 private:
  unsigned char m_EEPROMImage[kEEPROMImageBytes] = {};
};

class R70BSP final : public VideoBSP {
 public:
  explicit R70BSP(ISensorInstance* instance) : VideoBSP(instance, Line::R70) {}
  ~R70BSP() override { Teardown(); }
  virtual uint32_t Get_Serial();
  virtual uint32_t GetVendorID() { return m_VendorID; }
  virtual uint32_t GetProductID() { return m_ProductID; }
  virtual bool DownloadHex(const char* path, unsigned short vendorId, unsigned short bootProductId) {
    return DownloadHexWithIndex(path, vendorId, bootProductId);
  }

 protected:
  bool Open(unsigned short vendorId, unsigned short productId) override;
};
