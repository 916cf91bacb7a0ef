// The one device object through which all traffic to a sensor's USB controller goes: 64-byte
// vendor packets on the control endpoint and image data on the bulk-in endpoint, in the shape
// of an overlapped USB class library (begin with a buffer and an _OVERLAPPED, finish later),
// carried out by a USBWorkerThread on libusb-1.0.
#pragma once

#include <libusb-1.0/libusb.h>

#include <cstdint>

#include "engine/runtime/BaseMutex.h"

class USBWorkerThread;
class IXServiceProvider;

// Four 64-bit words; only hEvent is used: the POSIXEvent (a BaseEvent's system handle) that
// the worker signals when the transfer completes.
struct _OVERLAPPED {
  uint64_t Internal = 0;
  uint64_t InternalHigh = 0;
  uint64_t Offset = 0;
  void* hEvent = nullptr;
};
static_assert(sizeof(_OVERLAPPED) == 32, "four 64-bit words");

// Interface identifier taken by the device constructor; ignored.
struct _GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};
};

// Last argument of FinishDataXfer; ignored (there is no isochronous endpoint).
struct CCyIsoPktInfo {
  int32_t Status = 0;
  int32_t Length = 0;
};

// Second argument of the endpoint constructors; ignored (callers pass null).
struct _USB_ENDPOINT_DESCRIPTOR {
  uint8_t bLength = 0;
  uint8_t bDescriptorType = 0;
  uint8_t bEndpointAddress = 0;
  uint8_t bmAttributes = 0;
  uint16_t wMaxPacketSize = 0;
  uint8_t bInterval = 0;
};

// Bulk reads may be begun only while set; guarded, with the bulk begin, reset and abort of
// every endpoint of the process, by g_AsyncMutex.
extern bool g_bIsStreaming;
extern BaseMutex g_AsyncMutex;

class CCyUSBEndPoint {
 public:
  CCyUSBEndPoint(void* worker, _USB_ENDPOINT_DESCRIPTOR* descriptor);
  virtual unsigned char* BeginDirectXfer(unsigned char* buffer, int length, _OVERLAPPED* ov);
  virtual unsigned char* BeginBufferedXfer(unsigned char* buffer, int length, _OVERLAPPED* ov);
  virtual unsigned char* BeginDataXfer(unsigned char* buffer, int length, _OVERLAPPED* ov) = 0;
  virtual bool FinishDataXfer(unsigned char* buffer, int& length, _OVERLAPPED* ov,
                              unsigned char* context, CCyIsoPktInfo* packets);

  void SetXferSize(unsigned int size);
  // libusb status of the last transfer FinishDataXfer took (0: completed).
  int LastXferStatus() const { return m_LastXferStatus; }
  bool Reset();
  bool Abort();

 protected:
  ~CCyUSBEndPoint() = default;
  USBWorkerThread* worker;
  int m_LastXferStatus = 0;
};

class CCyControlEndPoint final : public CCyUSBEndPoint {
 public:
  CCyControlEndPoint(void* worker, _USB_ENDPOINT_DESCRIPTOR* descriptor);
  ~CCyControlEndPoint() = default;
  unsigned char* BeginDataXfer(unsigned char* buffer, int length, _OVERLAPPED* ov) override;
  // One 64-byte vendor packet out (Write) or in (Read).
  bool Read(unsigned char* packet, int& length);
  bool Write(unsigned char* packet, int& length);

 private:
  bool Exchange(unsigned char* packet, int& length, bool read);
};

class CCyBulkEndPoint final : public CCyUSBEndPoint {
 public:
  // How long an owner waits in WaitIdle: every transfer ends by its own 1000 ms time-out.
  static constexpr uint32_t kIdleWaitMs = 1500;

  CCyBulkEndPoint(void* worker, _USB_ENDPOINT_DESCRIPTOR* descriptor);
  ~CCyBulkEndPoint() = default;
  unsigned char* BeginDataXfer(unsigned char* buffer, int length, _OVERLAPPED* ov) override;
  // True once no bulk read begun here can still complete (pending, or given up by Abort), so
  // their buffers and events may be freed; owners call it after Abort and before freeing.
  bool WaitIdle(uint32_t timeoutMs = kIdleWaitMs);

  uint16_t MaxPktSize = 0;
};

class CCyUSBDevice {
 public:
  CCyUSBDevice(void* handle, _GUID guid, bool open);
  ~CCyUSBDevice();
  CCyUSBDevice(const CCyUSBDevice&) = delete;
  CCyUSBDevice& operator=(const CCyUSBDevice&) = delete;

  bool Open(unsigned char index);
  int DeviceCount();
  void Close();
  bool ReConnect();

  CCyBulkEndPoint* BulkInEndPt = nullptr;
  CCyControlEndPoint* ControlEndPt = nullptr;
  void* EndPoints[6] = {};  // further slots, never used
  uint16_t VendorID = 0;
  uint16_t ProductID = 0;

  // The fixed order in which Open tries the family's product ids: K70, R70, SA controllers.
  static const uint16_t kProductIds[3];

  USBWorkerThread* Worker() const { return m_pWorker; }
  // The open handle, for the controller's synchronous vendor requests (processor reset).
  libusb_device_handle* Handle() const { return m_hDevice; }

 private:
  libusb_context* m_pContext = nullptr;
  libusb_device_handle* m_hDevice = nullptr;
  USBWorkerThread* m_pWorker = nullptr;
  IXServiceProvider* m_pServiceProvider = nullptr;
};
