/*
 * Runs libusb's event loop on its own thread and carries control and bulk reads and writes through
 * lists. Submit puts a transfer on a pending list, its callback moves it to the completed list and
 * signals the caller's event, and a Get...Complete call frees the transfer and hands the request
 * back. Bulk transfers that outlast Abort wait on a dropped list for their completion. m_ListMutex
 * guards the lists together with their counters. For teardown, Shutdown cancels what is in flight
 * and the destructor ends the thread.
 */
#include "engine/usb/USBWorkerThread.h"

#include <sys/time.h>

#include <climits>
#include <utility>

#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/ProviderDeadline.h"
#include "engine/runtime/QNSync.h"
#include "engine/usb/CCyUSBDevice.h"
#include "engine/usb/USBConsole.h"

namespace {

// Called after each poll in Abort with the number of polls so far, which lets a test act between
// them.
std::function<void(int)> g_AbortPollHook;

// Bit 7 is USB's direction bit, set for device to host; the low bits select endpoint 2.
constexpr unsigned char kBulkInEndpoint = 0x82;

}  // namespace

void USBWorkerThread::SetAbortPollHookForTest(std::function<void(int)> hook) {
  g_AbortPollHook = std::move(hook);
}

USBWorkerThread::USBWorkerThread(IXServiceProvider* provider, libusb_context* context,
                                 libusb_device_handle* handle)
    : BaseThread(provider, ThreadType::None), m_pContext(context), m_hDevice(handle) {}

USBWorkerThread::~USBWorkerThread() {
  // Run uses this object's members: the thread ends before they go.
  if (!IsQuitRequested()) PostQuitMessage();
  // Run may be waiting inside libusb. The quit request has to be posted before this, or Run would
  // wake, find nothing to do and wait again.
  Wake();
  StopThread();
  ClearBulkQueues();
  BaseMutexLock lock(m_ListMutex);
  for (List* done : {&m_CompletedCtrlRead, &m_CompletedCtrlWrit}) {
    // Only the transfer is freed: a control request stays with its caller. Completed bulk requests
    // were deleted along with their transfers by ClearBulkQueues.
    for (const Entry& e : *done) FreeEntry(e, false);
    done->clear();
  }
  // Whatever is still pending or dropped outlived the bounded teardown wait: libusb may yet
  // write it, so it is left to libusb rather than freed under it.
}

// Each round waits at most about a second, so a quit request is noticed even without Wake.
bool USBWorkerThread::Run() {
  for (;;) {
    timeval tv{1, 0};
    libusb_handle_events_timeout_completed(m_pContext, &tv, nullptr);
    if (IsQuitRequested()) return true;
  }
}

void USBWorkerThread::Wake() {
  if (m_pContext != nullptr) libusb_interrupt_event_handler(m_pContext);
}

// Returns null for a code not listed, so the result needs a check before it is printed.
const char* USBWorkerThread::RcToString(int code) {
  switch (code) {
    case 0: return "LIBUSB_SUCCESS";
    case -1: return "LIBUSB_ERROR_IO";
    case -2: return "LIBUSB_ERROR_INVALID_PARAM";
    case -3: return "LIBUSB_ERROR_ACCESS";
    case -4: return "LIBUSB_ERROR_NO_DEVICE";
    case -5: return "LIBUSB_ERROR_NOT_FOUND";
    case -6: return "LIBUSB_ERROR_BUSY";
    case -7: return "LIBUSB_ERROR_TIMEOUT";
    case -8: return "LIBUSB_ERROR_OVERFLOW";
    case -9: return "LIBUSB_ERROR_PIPE";
    case -10: return "LIBUSB_ERROR_INTERRUPTED";
    case -11: return "LIBUSB_ERROR_NO_MEM";
    case -12: return "LIBUSB_ERROR_NOT_SUPPORTED";
    default: return nullptr;
  }
}

// The caller must hold m_ListMutex, and the iterator is good only as long as the lock is kept.
USBWorkerThread::List::iterator USBWorkerThread::FindTransfer(List& list, libusb_transfer* transfer) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->transfer == transfer) return it;
  }
  return list.end();
}

BaseMutex* USBWorkerThread::GetCtrlMutex() { return &m_CtrlMutex; }

// A request without an overlapped record or event is accepted; its owner simply gets no signal.
void USBWorkerThread::Signal(XferRequest* request) {
  if (request == nullptr || request->overlapped == nullptr) return;
  if (auto* event = static_cast<POSIXEvent*>(request->overlapped->hEvent)) event->Signal();
}

// freeRequest is true where nobody will collect the request any more. Either pointer of the entry
// may be null.
void USBWorkerThread::FreeEntry(const Entry& e, bool freeRequest) {
  if (e.transfer != nullptr) libusb_free_transfer(e.transfer);
  if (freeRequest) delete e.request;
}

// ---------------------------------------------------------------- requests

void USBWorkerThread::CtrlReadRequest(XferRequest* request) { Submit(request, Kind::CtrlRead); }
void USBWorkerThread::CtrlWritRequest(XferRequest* request) { Submit(request, Kind::CtrlWrit); }
void USBWorkerThread::BulkReadRequest(XferRequest* request) { Submit(request, Kind::BulkRead); }

// Nothing in the system has an isochronous endpoint, and a transfer submitted for one would
// not point back at its request, so the reader would wait for a completion that never comes:
// the request ends at once, failed.
void USBWorkerThread::IsoReadRequest(XferRequest* request) {
  if (request == nullptr) return;
  request->worker = this;
  request->length = 0;
  request->status = LIBUSB_TRANSFER_ERROR;
  Signal(request);
}

// Queues a request, and ends it through FailAtOnce when it can't be queued, so that failures reach
// the caller by the same event and completed list as real completions.
void USBWorkerThread::Submit(XferRequest* request, Kind kind) {
  if (request == nullptr) return;
  // The libusb callbacks get only the request and find this object through it, so this must be set
  // before the submission.
  request->worker = this;
  // Read once, so that a detach on another thread can't change the handle between filling the
  // transfer and submitting it.
  libusb_device_handle* handle = m_hDevice.load();
  libusb_transfer* transfer = libusb_alloc_transfer(0);
  if (transfer == nullptr) {
    usbconsole::Err("libusb_alloc_transfer: failed!");
    FailAtOnce(kind, nullptr, request, handle != nullptr ? LIBUSB_TRANSFER_ERROR : LIBUSB_TRANSFER_NO_DEVICE);
    return;
  }
  const bool control = kind != Kind::BulkRead;
  // The length field of a control setup packet has 16 bits, while a bulk length is an int. Larger
  // values would be cut silently by the casts below.
  const int64_t limit = control ? 0xFFFF : INT_MAX;
  if (request->buffer == nullptr || request->length < 0 || request->length > limit) {
    libusb_free_transfer(transfer);
    FailAtOnce(kind, nullptr, request, LIBUSB_TRANSFER_ERROR);
    return;
  }
  if (control) {
    const bool read = kind == Kind::CtrlRead;
    // The setup packet takes the first 8 bytes of the buffer and the data follows. The buffer must
    // therefore hold 8 bytes more than length: 72 for a length of 64.
    libusb_fill_control_setup(request->buffer, read ? 0x80 : 0x40, read ? 0x71 : 0x70, 0, 0,
                              static_cast<uint16_t>(request->length));
    libusb_fill_control_transfer(transfer, handle, request->buffer,
                                 read ? ctrl_read_callback : ctrl_writ_callback, request,
                                 kTransferTimeoutMs);
  } else {
    libusb_fill_bulk_transfer(transfer, handle, kBulkInEndpoint, request->buffer,
                              static_cast<int>(request->length), bulk_read_callback, request,
                              kTransferTimeoutMs);
  }
  {
    // The entry is listed before the submission because the callback can run on the event thread
    // before libusb_submit_transfer returns. It would otherwise not find its transfer.
    BaseMutexLock lock(m_ListMutex);
    switch (kind) {
      case Kind::CtrlRead: m_PendingCtrlRead.push_back({transfer, request}); ++m_nPendingCtrlRead; break;
      case Kind::CtrlWrit: m_PendingCtrlWrit.push_back({transfer, request}); ++m_nPendingCtrlWrit; break;
      case Kind::BulkRead: m_PendingBulk.push_back({transfer, request}); ++m_nPendingBulk; break;
    }
  }
  // After a detach the handle is null; nothing is submitted and the request fails as for a missing
  // device.
  const int rc = handle != nullptr ? libusb_submit_transfer(transfer) : LIBUSB_ERROR_NO_DEVICE;
  if (rc == 0) return;
  switch (kind) {
    case Kind::CtrlRead:
      usbconsole::Err("USBWorkerThread::CtrlReadRequest: libusb_submit_transfer returned: %d\n", rc);
      break;
    case Kind::CtrlWrit:
      usbconsole::Err("USBWorkerThread::CtrlWritRequest: libusb_submit_transfer returned: %s\n",
                      libusb_error_name(rc));
      break;
    case Kind::BulkRead:
      usbconsole::Err("USBWorkerThread::BulkReadRequest: libusb_submit_transfer returned: %d\n", rc);
      break;
  }
  // The caller waits for its event: the request ends now instead of never.
  FailAtOnce(kind, transfer, request,
             rc == LIBUSB_ERROR_NO_DEVICE ? LIBUSB_TRANSFER_NO_DEVICE : LIBUSB_TRANSFER_ERROR);
}

// Gives Complete and FailAtOnce one code path for the three kinds. It returns pointers only, so
// m_ListMutex must be held before they are followed.
USBWorkerThread::Lists USBWorkerThread::ListsOf(Kind kind) {
  switch (kind) {
    case Kind::CtrlRead:
      return {&m_PendingCtrlRead, &m_nPendingCtrlRead, &m_CompletedCtrlRead, &m_nCompletedCtrlRead};
    case Kind::CtrlWrit:
      return {&m_PendingCtrlWrit, &m_nPendingCtrlWrit, &m_CompletedCtrlWrit, &m_nCompletedCtrlWrit};
    default:
      return {&m_PendingBulk, &m_nPendingBulk, &m_CompletedBulk, &m_nCompletedBulk};
  }
}

// Ends a request that libusb will not complete. transfer is null if the request was never listed
// as pending; otherwise its pending entry is removed first.
void USBWorkerThread::FailAtOnce(Kind kind, libusb_transfer* transfer, XferRequest* request, int status) {
  const auto [pending, nPending, done, nDone] = ListsOf(kind);
  m_ListMutex.Acquire();
  if (transfer != nullptr) {
    auto it = FindTransfer(*pending, transfer);
    if (it != pending->end()) {
      pending->erase(it);
      --*nPending;
    } else {
      auto dropped = FindTransfer(m_DroppedBulk, transfer);
      if (dropped != m_DroppedBulk.end()) {
        // Abort gave up on it meanwhile: nobody waits for it.
        m_DroppedBulk.erase(dropped);
        m_ListMutex.Release();
        FreeEntry({transfer, request}, true);
        return;
      }
    }
    // The result goes into the transfer because TakeFront later copies it from there over the
    // request's fields. Without a transfer it is written to the request directly, and TakeFront
    // leaves it alone.
    transfer->status = static_cast<libusb_transfer_status>(status);
    transfer->actual_length = 0;
  } else {
    request->length = 0;
    request->status = status;
  }
  if (kind == Kind::BulkRead && m_bTearingDown) {
    m_ListMutex.Release();
    FreeEntry({transfer, request}, true);
    return;
  }
  done->push_back({transfer, request});
  ++*nDone;
  m_ListMutex.Release();
  Signal(request);
}

// ---------------------------------------------------------------- completions

void USBWorkerThread::CtrlReadComplete(libusb_transfer* transfer) { Complete(transfer, Kind::CtrlRead); }
void USBWorkerThread::CtrlWritComplete(libusb_transfer* transfer) { Complete(transfer, Kind::CtrlWrit); }
void USBWorkerThread::BulkReadComplete(libusb_transfer* transfer) { Complete(transfer, Kind::BulkRead); }

// Moves a finished transfer from pending to completed, whatever its status; cancelled and failed
// ones take the same way, and the caller reads the status from the request.
void USBWorkerThread::Complete(libusb_transfer* transfer, Kind kind) {
  const auto [pending, nPending, done, nDone] = ListsOf(kind);
  m_ListMutex.Acquire();
  auto it = FindTransfer(*pending, transfer);
  if (it == pending->end()) {
    // Control transfers are never put on the dropped list, so there is nowhere else to look for an
    // unlisted one.
    if (kind != Kind::BulkRead) {
      m_ListMutex.Release();
      return;
    }
    usbconsole::Err("\nLOST A TRANSFER\n");
    auto dropped = FindTransfer(m_DroppedBulk, transfer);
    if (dropped == m_DroppedBulk.end()) {
      m_ListMutex.Release();  // not ours: left alone
      return;
    }
    // Given up by Abort: its owner has moved on, so its record and transfer go now.
    const Entry e = *dropped;
    m_DroppedBulk.erase(dropped);
    m_ListMutex.Release();
    FreeEntry(e, true);
    return;
  }
  // Copied out first, since erasing the list node destroys the entry.
  const Entry e = *it;
  pending->erase(it);
  --*nPending;
  if (kind == Kind::BulkRead) {
    // Once teardown has begun, bulk results are no longer collected, so the transfer and its
    // request are freed here.
    if (m_bTearingDown) {
      m_ListMutex.Release();
      FreeEntry(e, true);
      return;
    }
    done->push_back(e);
    ++*nDone;
    // Signalled while the lock is held: once it is released, ClearBulkQueues on another thread
    // could delete the request before its event is read.
    Signal(e.request);
    m_ListMutex.Release();
    return;
  }
  done->push_back(e);
  ++*nDone;
  m_ListMutex.Release();
  Signal(e.request);
}

// libusb calls plain functions, so the request travels in user_data and leads back to its worker.
void ctrl_read_callback(libusb_transfer* transfer) {
  auto* request = static_cast<XferRequest*>(transfer->user_data);
  if (request != nullptr && request->worker != nullptr) request->worker->CtrlReadComplete(transfer);
}

void ctrl_writ_callback(libusb_transfer* transfer) {
  auto* request = static_cast<XferRequest*>(transfer->user_data);
  if (request != nullptr && request->worker != nullptr) request->worker->CtrlWritComplete(transfer);
}

void bulk_read_callback(libusb_transfer* transfer) {
  auto* request = static_cast<XferRequest*>(transfer->user_data);
  if (request != nullptr && request->worker != nullptr) request->worker->BulkReadComplete(transfer);
}

// ---------------------------------------------------------------- collection

namespace {

// Takes the oldest completed entry, or returns null if there is none. The request then belongs to
// the caller, and its length has changed from the size asked for to the size received: a request
// for 512 bytes that got 100 comes back with 100.
XferRequest* TakeFront(BaseMutex& mutex, std::list<USBWorkerThread::Entry>& list, int& count) {
  USBWorkerThread::Entry e{nullptr, nullptr};
  {
    BaseMutexLock lock(mutex);
    if (list.empty()) return nullptr;
    e = list.front();
    list.pop_front();
    --count;
    if (e.transfer != nullptr && e.request != nullptr) {
      e.request->length = e.transfer->actual_length;
      e.request->status = e.transfer->status;
    }
  }
  if (e.transfer != nullptr) libusb_free_transfer(e.transfer);
  return e.request;
}

}  // namespace

XferRequest* USBWorkerThread::GetCtrlReadComplete() {
  return TakeFront(m_ListMutex, m_CompletedCtrlRead, m_nCompletedCtrlRead);
}

XferRequest* USBWorkerThread::GetCtrlWritComplete() {
  return TakeFront(m_ListMutex, m_CompletedCtrlWrit, m_nCompletedCtrlWrit);
}

XferRequest* USBWorkerThread::GetBulkReadComplete() {
  return TakeFront(m_ListMutex, m_CompletedBulk, m_nCompletedBulk);
}

// The list is swapped out under the lock and freed after it, so completions aren't held up.
// Requests are deleted too, so nobody may still hold one from this list. Pending transfers are
// untouched.
void USBWorkerThread::ClearBulkQueues() {
  List cleared;
  {
    BaseMutexLock lock(m_ListMutex);
    cleared.swap(m_CompletedBulk);
    m_nCompletedBulk = 0;
  }
  for (const Entry& e : cleared) FreeEntry(e, true);
}

// Discards results left from earlier reads, so the next one collected belongs to the new run.
void USBWorkerThread::Begin() { ClearBulkQueues(); }

// Cancels the pending bulk reads, waits a bounded time for them to end and gives up on the rest.
// Cancelling only asks: the completions arrive through Run, so the worker thread must be running
// for the count to fall.
void USBWorkerThread::Abort() {
  {
    BaseMutexLock lock(m_ListMutex);
    for (const Entry& e : m_PendingBulk) libusb_cancel_transfer(e.transfer);
  }
  int polls = 0;
  int pending = 0;
  do {
    ++polls;
    {
      // Held only to read the counter, because Complete needs the same lock to bring it down.
      BaseMutexLock lock(m_ListMutex);
      pending = m_nPendingBulk;
    }
    GetServiceProvider()->Sleep(1);
    if (g_AbortPollHook) g_AbortPollHook(polls);
  } while (pending != 0 && polls < 100);
  // More than 50 polls are reported even if all transfers ended. Finishing at poll 60 prints a
  // size of 0 and moves nothing; reaching poll 100 with two left prints 2 and moves both to the
  // dropped list.
  if (polls > 50) {
    int dropped = 0;
    {
      BaseMutexLock lock(m_ListMutex);
      dropped = m_nPendingBulk;
      // Still libusb's: kept until their completions come, then freed (not here).
      m_DroppedBulk.splice(m_DroppedBulk.end(), m_PendingBulk);
      m_nPendingBulk = 0;
    }
    usbconsole::Out("\nSleeps per cancel:\t%d, size = %d", polls, dropped);
  }
  // The cancelled reads that did end are now on the completed list, and their requests go with
  // them.
  ClearBulkQueues();
}

// ---------------------------------------------------------------- teardown

int USBWorkerThread::CountInFlight() {
  BaseMutexLock lock(m_ListMutex);
  return m_nPendingBulk + static_cast<int>(m_DroppedBulk.size()) + m_nPendingCtrlRead +
         m_nPendingCtrlWrit;
}

// Waits without cancelling. The lists are checked before the deadline, so a timeout of 0 still
// gives a true answer when nothing is in flight.
bool USBWorkerThread::WaitBulkIdle(uint32_t timeoutMs) {
  const ProviderDeadline deadline(GetServiceProvider(), timeoutMs);
  for (;;) {
    {
      BaseMutexLock lock(m_ListMutex);
      if (m_nPendingBulk == 0 && m_DroppedBulk.empty()) return true;
    }
    if (deadline.Passed()) return false;
    GetServiceProvider()->Sleep(1);
  }
}

// Cancels all four kinds of outstanding entries and waits up to kCancelWaitMs for their
// completions. It can return with some still in flight. An entry that has just finished is no
// problem, as libusb merely reports that there was nothing to cancel.
void USBWorkerThread::CancelAll(bool detach) {
  {
    BaseMutexLock lock(m_ListMutex);
    for (List* l : {&m_PendingBulk, &m_DroppedBulk, &m_PendingCtrlRead, &m_PendingCtrlWrit}) {
      for (const Entry& e : *l) libusb_cancel_transfer(e.transfer);
    }
  }
  const ProviderDeadline deadline(GetServiceProvider(), kCancelWaitMs);
  while (CountInFlight() != 0 && !deadline.Passed()) {
    GetServiceProvider()->Sleep(1);
  }
  // From here on Submit fails new requests with a missing device status until Attach sets another
  // handle.
  if (detach) m_hDevice.store(nullptr);
}

// Affects later submissions only; a transfer already filled keeps the handle it was given.
void USBWorkerThread::Attach(libusb_device_handle* handle) { m_hDevice.store(handle); }

void USBWorkerThread::Shutdown() {
  {
    BaseMutexLock lock(m_ListMutex);
    // Set before the cancel, so that the bulk completions it causes free themselves in Complete
    // and don't pile up on the completed list.
    m_bTearingDown = true;
  }
  CancelAll(true);
}
