// The thread that carries out every USB transfer of one open device asynchronously on
// libusb-1.0: endpoints hand it requests from their callers' threads, it submits them, runs
// libusb's event handling and moves each completed transfer from a pending to a completed list,
// signalling the caller's event. Lock order: control mutex, then list mutex.
#pragma once

#include <libusb-1.0/libusb.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>

#include "engine/runtime/BaseMutex.h"
#include "engine/runtime/QNThread.h"

struct _OVERLAPPED;
class USBWorkerThread;

struct XferRequest {
  unsigned char* buffer = nullptr;  // control: 8 setup bytes, then the data
  int64_t length = 0;               // in: data length; out: length transferred
  _OVERLAPPED* overlapped = nullptr;
  USBWorkerThread* worker = nullptr;
  int32_t status = 0;               // libusb transfer status
};

class USBWorkerThread : public BaseThread {
 public:
  // Every transfer's libusb time-out.
  static constexpr unsigned kTransferTimeoutMs = 1000;
  // How long teardown waits for cancelled transfers (each ends by its own time-out anyway).
  static constexpr uint32_t kCancelWaitMs = 1500;

  USBWorkerThread(IXServiceProvider* provider, libusb_context* context, libusb_device_handle* handle);
  ~USBWorkerThread() override;

  bool Run() override;

  virtual void Begin();
  virtual void Abort();
  virtual void CtrlReadRequest(XferRequest* request);
  virtual void CtrlWritRequest(XferRequest* request);
  virtual void BulkReadRequest(XferRequest* request);
  virtual void IsoReadRequest(XferRequest* request);
  virtual XferRequest* GetCtrlReadComplete();
  virtual XferRequest* GetCtrlWritComplete();
  virtual XferRequest* GetBulkReadComplete();
  virtual BaseMutex* GetCtrlMutex();
  virtual void CtrlReadComplete(libusb_transfer* transfer);
  virtual void CtrlWritComplete(libusb_transfer* transfer);
  virtual void BulkReadComplete(libusb_transfer* transfer);
  virtual void ClearBulkQueues();

  struct Entry {
    libusb_transfer* transfer;
    XferRequest* request;  // a request completed without a transfer carries its own result
  };
  using List = std::list<Entry>;
  List::iterator FindTransfer(List& list, libusb_transfer* transfer);
  static const char* RcToString(int code);

  // Wakes the event loop at once (after a quit request).
  void Wake();
  // True once no bulk read of this worker can still complete, pending or given up by Abort:
  // from then on no transfer writes into a reader's buffer. Waits up to timeoutMs.
  bool WaitBulkIdle(uint32_t timeoutMs);
  // Cancels every transfer in flight and waits (bounded) for the cancellations; then, with
  // detach, forgets the device handle (later requests fail at once with NO_DEVICE).
  void CancelAll(bool detach);
  // Teardown: from now on bulk completions are freed at once (their owners are gone); then
  // CancelAll with detach.
  void Shutdown();
  // Takes a newly opened handle (the device object reuses its worker after Close).
  void Attach(libusb_device_handle* handle);

  // Test-only: called with each poll number of Abort, after its sleep.
  static void SetAbortPollHookForTest(std::function<void(int)> hook);

 private:
  enum class Kind { CtrlRead, CtrlWrit, BulkRead };
  // The pending and completed lists of a kind, with their counts.
  struct Lists {
    List* pending;
    int* nPending;
    List* done;
    int* nDone;
  };
  Lists ListsOf(Kind kind);
  void Submit(XferRequest* request, Kind kind);
  // Completes a request that never reached libusb: off the pending list, with a status.
  void FailAtOnce(Kind kind, libusb_transfer* transfer, XferRequest* request, int status);
  void Complete(libusb_transfer* transfer, Kind kind);
  int CountInFlight();
  static void Signal(XferRequest* request);
  void FreeEntry(const Entry& e, bool freeRequest);

  libusb_context* m_pContext;
  std::atomic<libusb_device_handle*> m_hDevice;
  BaseMutex m_CtrlMutex;
  BaseMutex m_ListMutex;
  List m_PendingBulk;
  int m_nPendingBulk = 0;
  List m_CompletedBulk;
  int m_nCompletedBulk = 0;
  List m_PendingCtrlRead;
  int m_nPendingCtrlRead = 0;
  List m_CompletedCtrlRead;
  int m_nCompletedCtrlRead = 0;
  List m_PendingCtrlWrit;
  int m_nPendingCtrlWrit = 0;
  List m_CompletedCtrlWrit;
  int m_nCompletedCtrlWrit = 0;
  // Bulk reads Abort gave up on: still libusb's until they complete, then freed.
  List m_DroppedBulk;
  // Set by teardown: bulk completions are freed at once, their owners are gone.
  bool m_bTearingDown = false;
};

void ctrl_read_callback(libusb_transfer* transfer);
void ctrl_writ_callback(libusb_transfer* transfer);
void bulk_read_callback(libusb_transfer* transfer);
