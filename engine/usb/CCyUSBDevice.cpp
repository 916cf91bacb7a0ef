/*
 * Opens the first sensor found on USB and turns control exchanges and overlapped bulk reads into
 * requests for one worker thread, which both endpoints share. A bulk read goes through
 * BeginDataXfer, the caller's wait on its event and then FinishDataXfer; a control packet does all
 * of this inside Exchange. Bulk reads are refused until Reset sets the streaming flag, and again
 * after Abort clears it. Close keeps the worker and endpoints for a later Open, and the destructor
 * frees them.
 */
#include "engine/usb/CCyUSBDevice.h"

#include <cstring>

#include "engine/runtime/QNSync.h"
#include "engine/runtime/RuntimeEntryPoints.h"
#include "engine/runtime/usb_ids.h"
#include "engine/usb/USBConsole.h"
#include "engine/usb/USBWorkerThread.h"

bool g_bIsStreaming = false;
BaseMutex g_AsyncMutex;

namespace {

constexpr int kPacketLength = 64;
// libusb expects a control transfer's 8-byte setup packet directly ahead of its data.
constexpr int kSetupLength = 8;
constexpr unsigned char kBulkInEndpoint = 0x82;
// The opaque context BeginDataXfer hands out; never dereferenced.
unsigned char* const kXferContext = reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(4096));

}  // namespace

const uint16_t CCyUSBDevice::kProductIds[3] = {usb_ids::kTellisProductId, usb_ids::kQuenbyProductId,
                                               usb_ids::kSAControllerProductId};

// ---------------------------------------------------------------- endpoints

CCyUSBEndPoint::CCyUSBEndPoint(void* w, _USB_ENDPOINT_DESCRIPTOR*)
    : worker(static_cast<USBWorkerThread*>(w)) {}

unsigned char* CCyUSBEndPoint::BeginDirectXfer(unsigned char*, int, _OVERLAPPED*) { return nullptr; }
unsigned char* CCyUSBEndPoint::BeginBufferedXfer(unsigned char*, int, _OVERLAPPED*) { return nullptr; }

void CCyUSBEndPoint::SetXferSize(unsigned int) {}

bool CCyUSBEndPoint::Reset() {
  if (worker == nullptr) return false;
  BaseMutexLock lock(g_AsyncMutex);
  // The worker begins before the flag goes up; the lock hides the step between from BeginDataXfer,
  // which reads the flag under it.
  worker->Begin();
  g_bIsStreaming = true;
  return false;
}

bool CCyUSBEndPoint::Abort() {
  if (worker == nullptr) return false;
  BaseMutexLock lock(g_AsyncMutex);
  worker->Abort();
  g_bIsStreaming = false;
  return false;
}

bool CCyUSBEndPoint::FinishDataXfer(unsigned char*, int& length, _OVERLAPPED*, unsigned char* context,
                                    CCyIsoPktInfo*) {
  if (context == nullptr) return true;
  if (worker == nullptr) return false;
  // Takes the completed read the worker hands over, without matching it to the buffer or
  // _OVERLAPPED passed in, so callers must finish their reads in the order they complete.
  XferRequest* request = worker->GetBulkReadComplete();
  if (request == nullptr) return false;
  length = static_cast<int>(request->length);
  const int status = request->status;
  m_LastXferStatus = status;
  delete request;
  if (status != 0) {
    usbconsole::Out("\nERROR:  FinishDataXfer, error code = %d", status);
    return false;
  }
  return true;
}

CCyControlEndPoint::CCyControlEndPoint(void* w, _USB_ENDPOINT_DESCRIPTOR* d) : CCyUSBEndPoint(w, d) {}

unsigned char* CCyControlEndPoint::BeginDataXfer(unsigned char*, int, _OVERLAPPED*) { return nullptr; }

bool CCyControlEndPoint::Read(unsigned char* packet, int& length) { return Exchange(packet, length, true); }

bool CCyControlEndPoint::Write(unsigned char* packet, int& length) { return Exchange(packet, length, false); }

bool CCyControlEndPoint::Exchange(unsigned char* packet, int& length, bool read) {
  if (length != kPacketLength || packet == nullptr) return false;
  if (worker == nullptr) return false;
  unsigned char buffer[kSetupLength + kPacketLength];
  std::memcpy(buffer + kSetupLength, packet, kPacketLength);

  BaseMutex* ctrl = worker->GetCtrlMutex();
  // Held until return, so that exchanges on this worker run one at a time and the completion
  // fetched below belongs to this request.
  BaseMutexLock hold(*ctrl);
  BaseEvent event(worker->GetServiceProvider());
  if (!event.InitializeEvent(false, false) || event.GetSystemEventHandle() == nullptr) return false;
  _OVERLAPPED ov;
  ov.hEvent = event.GetSystemEventHandle();
  // The request, its buffer and the event live in this stack frame, so the method must not return
  // while the worker can still use them.
  XferRequest request;
  request.buffer = buffer;
  request.length = kPacketLength;
  request.overlapped = &ov;
  if (read) {
    worker->CtrlReadRequest(&request);
  } else {
    worker->CtrlWritRequest(&request);
  }
  // Every exchange ends: by its completion, its 1000 ms transfer time-out, or a failed submit.
  event.PendEvent(0);
  int status = 0;
  int64_t actual = 0;
  if (read) {
    worker->GetCtrlReadComplete();
    status = request.status;
    actual = request.length;
  } else {
    XferRequest* done = worker->GetCtrlWritComplete();
    if (done == nullptr) {
      usbconsole::Err("CCyControlEndPoint::Write() libusb transfer error pXferRequest == NULL\n");
      return false;
    }
    status = done->status;
    actual = done->length;
  }
  const char* name = read ? "Read()" : "Write()";
  if (status != 0) {
    usbconsole::Err("CCyControlEndPoint::%s libusb transfer error status %d\n", name, status);
    return false;
  }
  if (actual != kPacketLength) {
    usbconsole::Err("CCyControlEndPoint::%s invalid size %d\n", name, static_cast<int>(actual));
    return false;
  }
  // Reached only after a full 64-byte transfer, so a failed exchange leaves the caller's packet as
  // it was.
  std::memcpy(packet, buffer + kSetupLength, kPacketLength);
  return true;
}

CCyBulkEndPoint::CCyBulkEndPoint(void* w, _USB_ENDPOINT_DESCRIPTOR* d) : CCyUSBEndPoint(w, d) {}

unsigned char* CCyBulkEndPoint::BeginDataXfer(unsigned char* buffer, int length, _OVERLAPPED* ov) {
  if (worker == nullptr) return nullptr;
  // Testing the flag and queuing the read share one lock with Abort, so no read can slip in
  // between the worker's abort and the clearing of the flag.
  BaseMutexLock lock(g_AsyncMutex);
  if (!g_bIsStreaming) {
    usbconsole::Err("CCyBulkEndPoint::BeginDataXfer: NOT IN STREAMING MODE - dropping\n");
    return nullptr;
  }
  // Passes to the worker, and FinishDataXfer deletes it once completed. The buffer and ov stay the
  // caller's and must outlive the transfer.
  auto* request = new XferRequest;
  request->buffer = buffer;
  request->length = length;
  request->overlapped = ov;
  worker->BulkReadRequest(request);
  return kXferContext;
}

bool CCyBulkEndPoint::WaitIdle(uint32_t timeoutMs) { return worker == nullptr || worker->WaitBulkIdle(timeoutMs); }

// ---------------------------------------------------------------- device

CCyUSBDevice::CCyUSBDevice(void*, _GUID, bool) : m_pServiceProvider(GetServiceProvider()) {
  if (libusb_init(&m_pContext) != LIBUSB_SUCCESS) m_pContext = nullptr;
}

CCyUSBDevice::~CCyUSBDevice() {
  if (m_pWorker != nullptr) {
    // Nothing of the worker's may still be libusb's when it goes (bounded wait).
    m_pWorker->Shutdown();
    m_pWorker->PostQuitMessage();
    m_pWorker->Wake();
    // The thread must have ended before delete frees the object it runs on.
    m_pWorker->WaitForCompletion(0);
    delete m_pWorker;
    m_pWorker = nullptr;
  }
  delete ControlEndPt;
  delete BulkInEndPt;
  ControlEndPt = nullptr;
  BulkInEndPt = nullptr;
  // m_pWorker is already null, so Close skips CancelAll and just gives back the handle, which must
  // happen before libusb_exit.
  Close();
  if (m_pContext != nullptr) libusb_exit(m_pContext);
  m_pContext = nullptr;
}

bool CCyUSBDevice::Open(unsigned char) {
  if (m_pContext == nullptr) return false;
  if (m_hDevice != nullptr) return true;
  libusb_device_handle* handle = nullptr;
  uint16_t product = 0;
  for (uint16_t id : kProductIds) {
    handle = libusb_open_device_with_vid_pid(m_pContext, usb_ids::kVendorId, id);
    if (handle != nullptr) {
      product = id;
      break;
    }
  }
  if (handle == nullptr) {
    usbconsole::Err("libusb_open_device_with_vid_pid failed\n");
    return false;
  }
  // Stored before the checks that follow, because Close does nothing without m_hDevice and would
  // leave the handle open.
  m_hDevice = handle;
  VendorID = usb_ids::kVendorId;
  ProductID = product;
  // The first call gives 1 for an attached kernel driver and a negative code on error; both refuse
  // the device, and only 0 goes on to the claim.
  if (libusb_kernel_driver_active(handle, 0) != 0 || libusb_claim_interface(handle, 0) != 0) {
    Close();
    return false;
  }
  const int maxPacket = libusb_get_max_packet_size(libusb_get_device(handle), kBulkInEndpoint);
  if (maxPacket < 0) {
    usbconsole::Err("libusb_get_max_packet_size: (%s)\n", libusb_error_name(maxPacket));
    Close();
    return false;
  }
  if (m_pWorker != nullptr) {
    // Opened again after Close: the worker and endpoints of the first open carry on.
    m_pWorker->Attach(handle);
  } else {
    m_pWorker = new USBWorkerThread(m_pServiceProvider, m_pContext, handle);
    if (m_pWorker == nullptr || m_pWorker->StartThread() == nullptr) {
      delete m_pWorker;
      // Cleared before Close, which would otherwise call CancelAll on the deleted worker.
      m_pWorker = nullptr;
      Close();
      return false;
    }
    ControlEndPt = new CCyControlEndPoint(m_pWorker, nullptr);
    BulkInEndPt = new CCyBulkEndPoint(m_pWorker, nullptr);
  }
  BulkInEndPt->MaxPktSize = static_cast<uint16_t>(maxPacket);
  return true;
}

int CCyUSBDevice::DeviceCount() {
  if (m_pContext == nullptr) return 0;
  // The claimed device counts without a new probe. The result is at most 1, as probing stops at
  // the first id that opens.
  if (m_hDevice != nullptr) return 1;
  for (uint16_t id : kProductIds) {
    if (libusb_device_handle* handle = libusb_open_device_with_vid_pid(m_pContext, usb_ids::kVendorId, id)) {
      libusb_close(handle);
      return 1;
    }
  }
  return 0;
}

void CCyUSBDevice::Close() {
  if (m_pContext == nullptr || m_hDevice == nullptr) return;
  // Transfers in flight on a closed handle would never complete: they end first, and later
  // requests fail at once until the next Open.
  if (m_pWorker != nullptr) m_pWorker->CancelAll(true);
  libusb_release_interface(m_hDevice, 0);
  libusb_close(m_hDevice);
  // A null handle makes a second Close return early and lets Open search again.
  m_hDevice = nullptr;
  VendorID = 0;
  ProductID = 0;
}

bool CCyUSBDevice::ReConnect() { return false; }
