/*
 * Runs step-table captures over a USB device's control and bulk endpoints, with one template body
 * for two controller lines and kK70 choosing where they differ. Callers queue requests; the worker
 * in Run serves them one at a time through Perform_Stream, which sets up a ring of reads, flushes
 * it, matches packets to the step table and may hand images to the callback. The caller's thread
 * and the worker share the controller state, the cancel flag and the serving flag. A capture needs
 * an initialized device and an uploaded table. R50 board requests follow at the end.
 */
#include "engine/usb/SAController.h"

#include <libusb-1.0/libusb.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "engine/runtime/ByteReader.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/usb_ids.h"
#include "engine/usb/FX2Memory.h"
#include "engine/usb/USBConsole.h"

namespace saframes {

namespace {

constexpr int kPacketBytes = _CONTROL_PACKET_TYPE::kSize;
// Most EEPROM bytes one packet carries; EEPROM_Transfer splits longer requests by it.
constexpr unsigned kChunk = 54;
// Has to match the command XI_Write sends, or the trace in CtrlEP_Write would print the key.
constexpr uint8_t kKeyCommand = 0x34;

// One hook for both lines. The worker reads it without a lock, so set it while no worker runs.
std::function<void(uint32_t)> g_TakeHook;

}  // namespace

// Several states share an event code (2 and 3 both give 10), so a client cannot work back from the
// code to the state. States from 15 up give 128, as 14 does.
unsigned short EventOfState(uint32_t state) {
  static const unsigned short kEvents[15] = {16, 13, 10, 10, 17, 19, 20, 18, 18, 20, 29, 24, 30, 31, 128};
  return state < 15 ? kEvents[state] : 128;
}

template <class Line>
void SACtrlCommon<Line>::SetTakeHookForTest(std::function<void(uint32_t)> hook) {
  g_TakeHook = std::move(hook);
}

template <class Line>
SACtrlCommon<Line>::SACtrlCommon(IXServiceProvider* provider)
    : BaseThread(provider, ThreadType::None), m_pServiceProvider(provider) {}

template <class Line>
SACtrlCommon<Line>::~SACtrlCommon() {
  // The worker uses the ring without a lock, so it has to end before the ring is released.
  StopThread();
  // The device may be gone by now (the destructor leaves it to its owner): only a ring left
  // behind needs the endpoint.
  if (m_pPackets != nullptr) DeallocateSABuffers();
}

template <class Line>
void SACtrlCommon<Line>::AttachDevice(CCyUSBDevice* device) {
  // m_bOwnsDevice is not touched: attach a device while none created here is held, or CloseDevice
  // would delete the caller's object.
  m_pDevice = device;
  m_pBulkEndPoint = device != nullptr ? device->BulkInEndPt : nullptr;
}

template <class Line>
void SACtrlCommon<Line>::SetCtrlState(Ctrl_State state) {
  // IsSystemIdle reads the state without this lock, so the field has to be atomic as well.
  m_StateLock.Acquire();
  m_CtrlState.store(state);
  m_StateLock.Release();
}

template <class Line>
Ctrl_State SACtrlCommon<Line>::GetCtrlState() {
  m_StateLock.Acquire();
  const Ctrl_State s = static_cast<Ctrl_State>(m_CtrlState.load());
  m_StateLock.Release();
  return s;
}

template <class Line>
bool SACtrlCommon<Line>::IsSystemIdle() const {
  // Busy states are 0, 1, 4 and 5. The value is loaded once, so all three tests judge the same
  // state.
  const uint32_t s = m_CtrlState.load();
  return s == 2 || s == 3 || s >= 6;
}

template <class Line>
bool SACtrlCommon<Line>::Marshal_Callback(ISIACallback* callback, Ctrl_State state) {
  if (callback == nullptr) return false;
  return callback->cbEventOccured(EventOfState(state), nullptr);
}

template <class Line>
bool SACtrlCommon<Line>::CtrlEP_Write(const _CONTROL_PACKET_TYPE* packet) {
  if (m_pDevice == nullptr || m_pDevice->ControlEndPt == nullptr || packet == nullptr) return false;
  unsigned char wire[kPacketBytes];
  packet->Encode(wire);
  bool ok = false;
  // Two attempts at most. Each gets a fresh copy and length, since Write may alter both, and a
  // short transfer counts as failed.
  for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
    unsigned char copy[kPacketBytes];
    std::memcpy(copy, wire, sizeof copy);
    int length = kPacketBytes;
    ok = m_pDevice->ControlEndPt->Write(copy, length) && length == kPacketBytes;
    if (!ok && !kK70) usbconsole::Out("\nControl Endpoint Write FAIL.");
  }
  if (kK70 && m_bTrace) {
    // The key packet is traced with its key bytes masked: keys are never printed.
    const bool key = wire[1] == kKeyCommand;
    // Room for the 5-character prefix, 16 bytes at 3 characters each and the terminator: 54 of 57.
    char line[8 + 16 * 3 + 1];
    int at = std::snprintf(line, sizeof line, "\nTX:\t");
    for (int i = 0; i < 16; ++i)
      at += std::snprintf(line + at, sizeof line - at, key && i >= 10 ? " **" : " %02X", wire[i]);
    usbconsole::Out("%s", line);
    std::fflush(stdout);
  }
  return ok;
}

// The reply buffer must hold a whole packet, even where the caller wants two bytes of it. It is
// filled after a full-length read and otherwise left alone. Unlike a write, a read is not
// repeated, as its request would have to be sent again.
template <class Line>
bool SACtrlCommon<Line>::CtrlEP_Read(unsigned char* reply) {
  if (m_pDevice == nullptr || m_pDevice->ControlEndPt == nullptr || reply == nullptr) return false;
  unsigned char wire[kPacketBytes] = {};
  int length = kPacketBytes;
  const bool ok = m_pDevice->ControlEndPt->Read(wire, length) && length == kPacketBytes;
  if (ok) std::memcpy(reply, wire, sizeof wire);
  if (kK70 && m_bTrace) {
    char line[8 + 16 * 3 + 1];
    int at = std::snprintf(line, sizeof line, "\nRX:\t");
    for (int i = 0; i < 16; ++i) at += std::snprintf(line + at, sizeof line - at, " %02X", wire[i]);
    usbconsole::Out("%s", line);
    std::fflush(stdout);
  }
  return ok;
}

// Moves a byte range in packet-sized pieces through the shared m_Packet, so two threads must not
// transfer at once. A failure part way leaves the earlier pieces written or read.
template <class Line>
bool SACtrlCommon<Line>::EEPROM_Transfer(bool write, unsigned short address, unsigned short length,
                                         unsigned char* data) {
  m_Packet.Clear();
  // Summed in 32 bits, so a high address plus a long length cannot wrap past the limit.
  if (static_cast<uint32_t>(address) + length > kEEPROMLimit) return false;
  if (data == nullptr && length > 0) return false;
  auto exchange = [&](unsigned n, unsigned at, unsigned pos) {
    m_Packet.command = write ? 0x2D : 0x2E;
    m_Packet.device = 0x51;
    m_Packet.reg = 0;
    m_Packet.address = static_cast<uint16_t>(at);
    m_Packet.length = static_cast<uint8_t>(n);
    if (write) {
      std::memcpy(m_Packet.block, data + pos, n);
      return CtrlEP_Write(&m_Packet);
    }
    // A read takes two transfers: the request goes out as a packet, then the data comes back from
    // the start of the reply.
    if (!CtrlEP_Write(&m_Packet)) return false;
    unsigned char reply[kPacketBytes] = {};
    if (!CtrlEP_Read(reply)) return false;
    std::memcpy(data + pos, reply, n);
    return true;
  };
  unsigned at = address, pos = 0;
  // 128 bytes from address 0 go as 54 at 0, 54 at 54 and 20 at 108. An exact multiple of 54 has no
  // last piece, and length 0 succeeds with nothing sent.
  for (unsigned i = 0; i < length / kChunk; ++i, at += kChunk, pos += kChunk)
    if (!exchange(kChunk, at, pos)) return false;
  const unsigned rest = length % kChunk;
  return rest == 0 || exchange(rest, at, pos);
}

template <class Line>
bool SACtrlCommon<Line>::EEPROM_Read(unsigned short address, unsigned short length, unsigned char* data) {
  return EEPROM_Transfer(false, address, length, data);
}

template <class Line>
bool SACtrlCommon<Line>::Device_Ctrl_Get_EEPROM(EEPROM_Complete_Format_Type* image) {
  if (image == nullptr) return false;
  // Read into a local buffer first, so a failed read cannot leave the caller's image half filled.
  unsigned char bytes[sizeof(EEPROM_Complete_Format_Type)];
  if (!EEPROM_Read(0, sizeof bytes, bytes)) return false;
  std::memcpy(image, bytes, sizeof bytes);
  return true;
}

template <class Line>
bool SACtrlCommon<Line>::Acq_Step_Write(const Acq_Step* step) {
  if (step == nullptr) return false;
  _CONTROL_PACKET_TYPE p;
  p.command = 0x72;
  p.length = 16;
  // Big-endian on the wire, field by field.
  QN::ByteWriter out(p.block, sizeof p.block);
  // Four 16-bit fields, one 32-bit field and four bytes make the 16 announced in length.
  out.Be16(step->StepIndex).Be16(step->Gain).Be16(step->Param1).Be16(step->Param2);
  out.Be32(step->LEDState).U8(step->Option1).U8(step->Option2).U8(step->HalfSize).U8(step->Option3);
  if (!CtrlEP_Write(&p)) return false;
  // The R50 line fetches a reply after each step. Its arrival counts; its content is not examined.
  if (kK70) return true;
  unsigned char reply[kPacketBytes];
  return CtrlEP_Read(reply);
}

template <class Line>
bool SACtrlCommon<Line>::UploadSATable(AcqTable table) {
  // The closing kAcqLastStep entry is what ends Perform_Stream normally; without it a capture
  // would run until a cancel, the client or an error stopped it.
  if (table.empty() || table.back().LEDState != kAcqLastStep) return false;
  for (const Acq_Step& s : table)
    if (!Acq_Step_Write(&s)) return false;
  // The local table is replaced after the device has taken all steps. If a step fails, the old
  // table stays here while the device may already hold some new steps.
  m_SATable.Set_Acq_Sequence(table);
  if (!kK70) StopStreaming();
  return true;
}

template <class Line>
bool SACtrlCommon<Line>::Acquire(unsigned int step) {
  _CONTROL_PACKET_TYPE p;
  p.command = 0x73;
  p.block[0] = static_cast<uint8_t>(step);
  return CtrlEP_Write(&p);
}

template <class Line>
bool SACtrlCommon<Line>::StopStreaming() {
  // Stopping means jumping to the table's last step: with 12 steps that is step 11. With no table
  // 0xFF is sent.
  const uint32_t n = m_SATable.GetNumberOfSteps();
  return Acquire(n == 0 ? 0xFF : n - 1);
}

// ---------------------------------------------------------------- device start and thread

template <class Line>
void SACtrlCommon<Line>::Debug(ISIACallback* callback, const char* text, int level) {
  if (callback != nullptr) callback->SendDebugString(text, level);
}

// Returns 0 on success, 1 when no device is found or it does not open, 2 for a wrong device and 4
// when the camera setup fails. After 2 or 4 the device object is still held, until CloseDevice or
// the next call.
template <class Line>
int SACtrlCommon<Line>::InitializeDevice(int index) {
  SetCtrlState(CS_INITIALIZING);
  if (m_pDevice != nullptr) CloseDevice();
  m_pDevice = new CCyUSBDevice(nullptr, _GUID{}, false);
  m_bOwnsDevice = true;
  if (m_pDevice->DeviceCount() == 0 && m_pDevice->DeviceCount() == 0) {
    CloseDevice();
    return 1;
  }
  if (!m_pDevice->Open(static_cast<unsigned char>(index))) {
    CloseDevice();
    return 1;
  }
  unsigned short vendor = 0, product = 0;
  if (GetConnectedDeviceInfo(vendor, product) == 0) return 2;
  if (vendor != usb_ids::kVendorId || product != usb_ids::kSAControllerProductId) return 2;
  m_pBulkEndPoint = m_pDevice->BulkInEndPt;
  if (!InitCamera()) return 4;
  m_pBulkEndPoint = m_pDevice->BulkInEndPt;
  StartThread();
  // Idle is set once the worker has started, so a caller who sees it has a thread to serve the
  // request.
  WaitThreadStarted(0xFFFFFFFFu);
  SetCtrlState(CS_IDLE);
  return 0;
}

// Ends the worker before the device goes, because a capture reads through it. If the worker does
// not finish within 1000 ms the result is false and the device stays in place. With no device
// there is nothing to do and the result is true.
template <class Line>
bool SACtrlCommon<Line>::CloseDevice() {
  if (m_pDevice == nullptr) return true;
  if (GetSystemThreadHandle() != nullptr) {
    CancelCapture();
    PostQuitMessage();
    if (!WaitForCompletion(1000)) return false;
  }
  m_pDevice->Close();
  if (m_bOwnsDevice) delete m_pDevice;
  m_pDevice = nullptr;
  m_pBulkEndPoint = nullptr;
  m_bOwnsDevice = false;
  return true;
}

template <class Line>
bool SACtrlCommon<Line>::CloseOpenDevice() {
  // A running capture reads through the device object: it is not replaced under it.
  if (!IsSystemIdle() && GetSystemThreadHandle() != nullptr) return false;
  if (m_pDevice != nullptr) {
    m_pDevice->Close();
    if (m_bOwnsDevice) delete m_pDevice;
  }
  m_pBulkEndPoint = nullptr;
  m_pDevice = new CCyUSBDevice(nullptr, _GUID{}, false);
  m_bOwnsDevice = true;
  if ((m_pDevice->DeviceCount() != 0 || m_pDevice->DeviceCount() != 0) && m_pDevice->Open(0) &&
      m_pDevice->BulkInEndPt != nullptr) {
    m_pBulkEndPoint = m_pDevice->BulkInEndPt;
    m_pBulkEndPoint->SetXferSize(kXferSize);
    return true;
  }
  // CloseDevice also stops the worker if one is running, so a failed reopen leaves more than the
  // device closed.
  CloseDevice();
  return false;
}

// Returns the device count, or -1 without a device object. On the K70 line the ids are filled in
// when exactly one device is present; otherwise the caller's values stay, so InitializeDevice sees
// its zeros and returns 2.
template <class Line>
int SACtrlCommon<Line>::GetConnectedDeviceInfo(unsigned short& vendorId, unsigned short& productId) {
  if (m_pDevice == nullptr) return -1;
  const int count = m_pDevice->DeviceCount();
  if (!kK70 || count == 1) {
    vendorId = m_pDevice->VendorID;
    productId = m_pDevice->ProductID;
  }
  return count;
}

template <class Line>
bool SACtrlCommon<Line>::Capture(ISIACallback* callback) {
  if (!IsSystemIdle() || IsCompleted()) return false;
  ThreadMessage* m = new ThreadMessage;
  m->type = kMsgCapture;
  // The callback travels as a bare pointer, so the client has to stay alive until CancelCapture
  // returns true or the request has ended.
  m->data = reinterpret_cast<uint64_t>(callback);
  // Bounded: after the thread has ended nothing would ever take the request. One whose wait
  // runs out the thread drops unhandled when it comes to it.
  return QueueMessageBlock(m, kCaptureQueueMs);
}

// Returns as soon as the request is queued, while Capture waits for the worker to take it. A
// message that could not be queued is still ours and is deleted here.
template <class Line>
bool SACtrlCommon<Line>::Stream(ISIACallback* callback) {
  if (!IsSystemIdle() || IsCompleted()) return false;
  ThreadMessage* m = new ThreadMessage;
  m->type = kMsgStream;
  m->data = reinterpret_cast<uint64_t>(callback);
  if (QueueMessage(m)) return true;
  delete m;
  return false;
}

template <class Line>
bool SACtrlCommon<Line>::CancelCapture() {
  // Idle here also means the request's last callback has returned: after a true result
  // this thread calls its client no more, so the client may go.
  if (IsSystemIdle() && !m_bServing.load()) return true;
  m_CancelLock.Acquire();
  m_bCancelRequested.store(true);
  m_CancelLock.Release();
  // Up to 60 checks with 59 pauses of 5 ms, about 295 ms in all. The worker may be waiting up to
  // 1000 ms for a packet, so false can mean that the cancel is still pending; the flag stays set
  // for it.
  for (int i = 0; i < 60; ++i) {
    if (IsSystemIdle() && !m_bServing.load()) return true;
    if (i == 59) break;
    m_pServiceProvider->Sleep(5);
  }
  return IsSystemIdle() && !m_bServing.load();
}

template <class Line>
bool SACtrlCommon<Line>::IsCancelAcqRequested() {
  // The plain load spares the lock on the usual path, once per packet. The exchange then consumes
  // the request, so one cancel is acted on once.
  if (!m_bCancelRequested.load()) return false;
  m_CancelLock.Acquire();
  const bool was = m_bCancelRequested.exchange(false);
  m_CancelLock.Release();
  return was;
}

template <class Line>
void SACtrlCommon<Line>::FailureEnd(ISIACallback* callback, uint32_t result) {
  // The stop goes out before the state changes, since callers may take the new state as idle and
  // send the next request.
  StopStreaming();
  SetCtrlState(static_cast<Ctrl_State>(result));
  Marshal_Callback(callback, static_cast<Ctrl_State>(result));
}

template <class Line>
void SACtrlCommon<Line>::BeginRequest() {
  // Set before the state leaves idle, so CancelCapture cannot report the worker finished in
  // between.
  m_bServing.store(true);
  // A cancel left over from an earlier request must not end this one.
  m_CancelLock.Acquire();
  m_bCancelRequested.store(false);
  m_CancelLock.Release();
}

template <class Line>
bool SACtrlCommon<Line>::Run() {
  BaseThread::Run();
  for (;;) {
    if (IsQuitRequested()) {
      SetCtrlState(CS_STOPPED);
      return true;
    }
    WaitMessage(0xFFFFFFFFu);
    ThreadMessage* m = PopMessage();
    // Waking without a message leads back to the quit test at the top.
    if (m == nullptr) continue;
    ISIACallback* cb = reinterpret_cast<ISIACallback*>(m->data);
    const uint32_t type = m->type;
    if ((type == kMsgCapture || type == kMsgStream) && g_TakeHook) g_TakeHook(type);
    if (type == kMsgCapture) {
      // Dropped when its sender's wait ran out, else busy in the same step as the sender is
      // released. That capture was answered as failed: run now, its callbacks would drive the
      // image server into a capture nobody asked for, and the next one would find us busy.
      if (!TakeUnlessSenderGaveUp(m, [this] {
            BeginRequest();
            SetCtrlState(CS_PRESENCE_DETECT);
          })) {
        FreeMessage(m);
        continue;
      }
      Marshal_Callback(cb, CS_PRESENCE_DETECT);
      if (!kK70) Debug(cb, "Before PD...", 0);
      m_SATable.BeginCapture();
      // First phase: streams from step 0 and delivers each matched image, so the client can end it
      // by its answer.
      uint32_t r = Perform_Stream(cb, true, 0);
      if (!kK70) Debug(cb, "After PD...", 0);
      // Cancel is tested by name, so it ends the capture whichever way CS_SUCCESS counts it.
      if (r == CS_USER_CANCELLED || !CS_SUCCESS(static_cast<Ctrl_State>(r))) {
        if (!kK70) Debug(cb, r == CS_USER_CANCELLED ? "PD Indicated User Cancelled." : "PD Indicated Error.", 0);
        FailureEnd(cb, r);
      } else {
        SetCtrlState(CS_ACQUIRING);
        Marshal_Callback(cb, CS_ACQUIRING);
        // Second phase: nothing is delivered while it runs. The images stay in the step table, and
        // Reconcile decides afterwards whether the set is good.
        r = Perform_Stream(cb, false, kAcqStartStep);
        if (r == CS_USER_CANCELLED || !CS_SUCCESS(static_cast<Ctrl_State>(r))) {
          if (!kK70) Debug(cb, r == CS_USER_CANCELLED ? "ACQ Indicated User Cancelled." : "ACQ Indicated Error.", 0);
          FailureEnd(cb, r);
        } else if (m_SATable.Reconcile()) {
          if (!kK70) Debug(cb, "ACQ SUCCESS:   Setting Ctrl State to Done.", 0);
          SetCtrlState(CS_DONE);
          Marshal_Callback(cb, CS_DONE);
        } else {
          if (!kK70) Debug(cb, "ACQ ERROR:   Unable to reconcile frames.", 0);
          StopStreaming();
          SetCtrlState(CS_XFER_ERROR);
          Marshal_Callback(cb, CS_XFER_ERROR);
        }
      }
    } else if (type == kMsgStream) {
      BeginRequest();
      SetCtrlState(CS_ACQUIRING);
      Marshal_Callback(cb, CS_ACQUIRING);
      CompleteMessage(m);
      m_SATable.BeginCapture();
      // A stream is a single delivering phase, with no second phase and no Reconcile.
      const uint32_t r = Perform_Stream(cb, true, 0);
      if (r == CS_USER_CANCELLED || !CS_SUCCESS(static_cast<Ctrl_State>(r))) {
        FailureEnd(cb, r);
      } else {
        // A failed stop is reported as event 25 with a text, and the request still ends in
        // CS_DONE.
        if (!StopStreaming() && cb != nullptr) {
          static char text[] = "Stop Streaming failed.";
          cb->cbEventOccured(25, text);
        }
        SetCtrlState(CS_DONE);
        Marshal_Callback(cb, CS_DONE);
      }
    }
    // Cleared after the request's last callback has returned, which is what CancelCapture waits
    // for before the client may go.
    m_bServing.store(false);
    FinishMessage(m);
  }
}

// ---------------------------------------------------------------- streaming loop

template <class Line>
bool SACtrlCommon<Line>::AllocateSABuffers(unsigned long count, unsigned int width, unsigned int height) {
  // A ring left by an earlier failure is released first, never leaked.
  DeallocateSABuffers();
  if (m_pBulkEndPoint == nullptr || count == 0) return false;
  // The empty parentheses zero the pointers. If either array is missing, m_NumBuffers is still 0,
  // so the clean-up frees the arrays without visiting packets.
  m_pPackets = new (std::nothrow) typename Line::Packet*[count]();
  m_pEventHandles = new (std::nothrow) POSIXEvent*[count]();
  if (m_pPackets == nullptr || m_pEventHandles == nullptr) {
    DeallocateSABuffers();
    return false;
  }
  m_NumBuffers = static_cast<uint32_t>(count);
  m_pBulkEndPoint->Reset();
  m_pBulkEndPoint->SetXferSize(kXferSize);
  for (uint32_t i = 0; i < m_NumBuffers; ++i) {
    m_pPackets[i] = new typename Line::Packet(m_pServiceProvider, m_pBulkEndPoint, width, height);
    // All reads are started up front, so the device finds another buffer waiting when one fills.
    // The event array runs parallel to the packets: slot i waits for packet i.
    m_pPackets[i]->BeginXfer();
    m_pEventHandles[i] = m_pPackets[i]->Event().GetSystemEventHandle();
  }
  m_CurrentIndex = 0;
  return true;
}

template <class Line>
bool SACtrlCommon<Line>::DeallocateSABuffers() {
  // Order matters: abort the reads, wait until none is in flight, then delete the packets whose
  // buffers they fill.
  if (m_pBulkEndPoint != nullptr) {
    m_pBulkEndPoint->Abort();
    // Packets are freed only once no read on them can still complete.
    if (auto* bulk = dynamic_cast<CCyBulkEndPoint*>(m_pBulkEndPoint)) bulk->WaitIdle();
  }
  if (m_pPackets != nullptr) {
    for (uint32_t i = 0; i < m_NumBuffers; ++i) delete m_pPackets[i];
  }
  delete[] m_pPackets;
  // Frees the array alone; the events came from the packets.
  delete[] m_pEventHandles;
  m_pPackets = nullptr;
  m_pEventHandles = nullptr;
  m_NumBuffers = 0;
  m_CurrentIndex = -1;
  return true;
}

// Steps through the ring in the order the reads were queued: with three packets 0, 1, 2, 0. This
// holds as long as each packet is requeued before the next one is.
template <class Line>
int SACtrlCommon<Line>::GetNextHdlIndex() {
  int next = m_CurrentIndex + 1;
  if (next == static_cast<int>(m_NumBuffers)) next = 0;
  m_CurrentIndex = next;
  return next;
}

template <class Line>
void SACtrlCommon<Line>::SendDebugData(ISIACallback* callback, typename Line::Packet* packet) {
  if (m_DebugLevel.load() <= 1 || packet == nullptr || callback == nullptr) return;
  const unsigned char* d = packet->GetDataBuffer();
  std::snprintf(m_DebugText, sizeof m_DebugText,
                "%06d: AS(%2d) LED(0x%04x) XT(%2d) RX(%6d),[0x%02hhx 0x%02hhx 0x%02hhx 0x%02hhx]",
                static_cast<int>(packet->Header().Fn()), packet->GetAcqStep(), packet->GetLEDState(),
                packet->GetXferType(), static_cast<int>(packet->GetNumBytes()), d[0], d[1], d[2], d[3]);
  callback->SendDebugString(m_DebugText, 0);
}

template <class Line>
bool SACtrlCommon<Line>::TimedOut() const {
  return m_pBulkEndPoint != nullptr && m_pBulkEndPoint->LastXferStatus() == LIBUSB_TRANSFER_TIMED_OUT;
}

// Throws packets away until a second one with the 2 bit in its transfer type arrives, so that
// streaming does not begin inside a partial frame. The K70 line starts the stream once and allows
// nTimeoutFrames packets; the R50 line sends Acquire before each packet and allows 1000. After a
// failure the caller releases the ring.
template <class Line>
bool SACtrlCommon<Line>::FlushTransfers(ISIACallback* callback, int nTimeoutFrames, int startStep) {
  const int limit = kK70 ? nTimeoutFrames : 1000;
  if (kK70) {
    PrepareFlush();
    if (!Acquire(static_cast<unsigned>(startStep))) {
      Debug(callback, "ERROR:\tFailed call to Acquire - exiting FlushTransfers.", 2);
      return false;
    }
  }
  bool seen = false;
  for (int count = 0; count < limit; ++count) {
    if (!kK70 && !Acquire(static_cast<unsigned>(startStep))) {
      Debug(callback, "ERROR:\tFailed call to Acquire - exiting FlushTransfers.", 2);
      return false;
    }
    if (!m_pServiceProvider->PendEventHandle(m_pEventHandles[m_CurrentIndex], 1000)) {
      Debug(callback, "ERROR: PendEventHandle Timed Out", 2);
      return false;
    }
    typename Line::Packet* p = m_pPackets[m_CurrentIndex];
    // The index moves on before the packet is examined; p still refers to the one that completed.
    GetNextHdlIndex();
    if (!p->FinishXfer()) {
      SendDebugData(callback, p);
      Debug(callback, TimedOut() ? "ERROR: PendEventHandle Timed Out" : "ERROR: FinishXfer() failed", 2);
      return false;
    }
    SendDebugData(callback, p);
    if ((p->GetXferType() & 2) != 0) {
      if (seen) {
        // The closing packet is queued again too, so Perform_Stream starts with the whole ring
        // reading.
        p->ReQueue();
        SendDebugData(callback, p);
        if (!kK70) {
          char text[64];
          std::snprintf(text, sizeof text, "SUCCESS:   %d frames flushed.", count);
          Debug(callback, text, 2);
        }
        return true;
      }
      seen = true;
    }
    p->ReQueue();
  }
  Debug(callback, "ERROR: Failed to flush partial frames, nTimeoutFrames exceeded.", 2);
  return false;
}

// Runs one phase from ring set-up to release and returns why it ended. The image size comes from
// the frame of the start step, so each phase builds its own ring. With deliver false, matched
// images stay in the step table.
template <class Line>
uint32_t SACtrlCommon<Line>::Perform_Stream(ISIACallback* callback, bool deliver, unsigned short startStep) {
  Frame* start = m_SATable.FrameAt(startStep);
  if (start == nullptr) {
    // No frame to take the phase's image size from: nothing to stream.
    Debug(callback, "ERROR:\tNo acquisition step to start at.", 2);
    return CS_XFER_ERROR;
  }
  if (!AllocateSABuffers(kRingPackets, start->GetWidth(), start->GetHeight())) {
    Debug(callback, "ERROR:\tSystem cannot allocate memory.", 2);
    return CS_NO_MEMORY;
  }
  Debug(callback, "Flush Transfers:  Begin.", 2);
  if (!FlushTransfers(callback, static_cast<int>(kRingPackets), startStep)) {
    DeallocateSABuffers();
    Debug(callback, "ERROR:\tSystem cannot flush partial frames.", 2);
    return CS_TIMEOUT;
  }
  Debug(callback, "Flush Transfers:  End.", 2);
  uint32_t result = 0;
  // 0 means carry on, so an end reason has to be non-zero.
  while (result == 0) {
    if (!m_pServiceProvider->PendEventHandle(m_pEventHandles[m_CurrentIndex], 1000)) {
      Debug(callback, "ERROR:\tPendEventHandle Timed Out.", 0);
      result = CS_TIMEOUT;
      break;
    }
    typename Line::Packet* p = m_pPackets[m_CurrentIndex];
    GetNextHdlIndex();
    if (!p->FinishXfer()) {
      // A read that ended by its own 1000 ms time-out is the same as no transfer in 1000 ms.
      const bool timedOut = TimedOut();
      Debug(callback, timedOut ? "ERROR:\tPendEventHandle Timed Out." : "ERROR:\tFinishXfer failed.", 0);
      result = timedOut ? CS_TIMEOUT : CS_XFER_ERROR;
      break;
    }
    SendDebugData(callback, p);
    // The packet is matched before the last-step test below, so the closing packet's image still
    // counts. 0xFFFFFFFF means there is no frame to deliver.
    const uint32_t index = m_SATable.Homologate(p);
    if (index != 0xFFFFFFFFu && deliver && callback != nullptr) {
      Frame* f = m_SATable.FrameAt(index);
      // The client receives a heap copy that nothing here deletes, so freeing it falls to the
      // client. Answering true ends the phase.
      if (f != nullptr && callback->cbImageReadySink(new Frame(*f), nullptr)) {
        Debug(callback, "Client indicated capture is finished.", 0);
        result = CS_CLIENT_FINISHED;
        break;
      }
    }
    if (p->GetLEDState() == kAcqLastStep) {
      Debug(callback, "Acq is done - at last AcqStep", 0);
      result = CS_LAST_STEP;
      break;
    }
    // Requeue after the packet's data and LED state have been used: from here on the next read may
    // overwrite its buffer.
    p->ReQueue();
    if (IsCancelAcqRequested()) {
      Debug(callback, "Cancel Acq Requested.", 0);
      result = CS_USER_CANCELLED;
    }
  }
  Debug(callback, "DeallocateSABuffers()...", 0);
  // The loop's exits all lead here, so no read stays queued between phases.
  DeallocateSABuffers();
  Debug(callback, "Exiting PerformStream()...", 0);
  return result;
}

// The member definitions live in this source file, so another line needs its own instantiation
// here or its users will not link.
template class SACtrlCommon<R50Line>;
template class SACtrlCommon<K70SALine>;

}  // namespace saframes

// ---------------------------------------------------------------- R50

bool BSPCypressCtrl::EEPROM_Write(unsigned short address, unsigned short length, unsigned char* data) {
  return EEPROM_Transfer(true, address, length, data);
}

bool BSPCypressCtrl::Device_Ctrl_Set_EEPROM(const EEPROM_Complete_Format_Type* image) {
  if (image == nullptr) return false;
  unsigned char bytes[sizeof(EEPROM_Complete_Format_Type)];
  // Copied because the write path takes a non-const buffer. The image goes to address 0 in its
  // in-memory layout, so changing the struct changes the EEPROM format.
  std::memcpy(bytes, image, sizeof bytes);
  return EEPROM_Write(0, sizeof bytes, bytes);
}

bool BSPCypressCtrl::GetRevision(unsigned int& revision) {
  _CONTROL_PACKET_TYPE p;
  p.command = 0x36;
  unsigned char reply[64] = {};
  if (!CtrlEP_Write(&p) || !CtrlEP_Read(reply)) return false;
  // The reply has no terminator of its own: parse a terminated copy.
  char text[65];
  std::memcpy(text, reply, 64);
  text[64] = '\0';
  unsigned value = 0;
  // Skips the first word and parses the number after it: "Rev 12" gives 12. Without a number the
  // caller's revision is unchanged.
  if (std::sscanf(text, "%*s %u", &value) != 1) return false;
  revision = value;
  return true;
}

// Holds the processor in reset by writing 1 to its control register, waits, and releases it with
// 0. The handle is fetched once up front and must not be used after ReConnect. If the release
// fails, the processor may still be held in reset.
bool BSPCypressCtrl::RebootDevice() {
  libusb_device_handle* h = m_pDevice != nullptr ? m_pDevice->Handle() : nullptr;
  auto cpu = [&](unsigned char value) {
    return h != nullptr && libusb_control_transfer(h, fx2::kFirmwareLoadWriteType, fx2::kFirmwareLoadRequest,
                                                   fx2::kCpuControlRegister, 0, &value, 1, 1000) == 1;
  };
  if (!cpu(1)) {
    usbconsole::Err("Reset Processor: ControlEndPt::Write failed\n");
    return false;
  }
  if (m_pServiceProvider != nullptr) m_pServiceProvider->Sleep(100);
  if (!cpu(0)) {
    usbconsole::Err("Release from Reset: ControlEndPt::Write failed\n");
    return false;
  }
  m_pDevice->ReConnect();
  if (m_pServiceProvider != nullptr) m_pServiceProvider->Sleep(100);
  return true;
}

bool BSPCypressCtrl::Camera_PORT_Write(unsigned char command, unsigned char value) {
  _CONTROL_PACKET_TYPE p;
  p.command = command;
  p.data = value;
  return CtrlEP_Write(&p);
}

bool BSPCypressCtrl::Camera_TX_Ctrl_Packet(unsigned char reg, unsigned char value) {
  // Cleared first, because m_Packet may still hold fields of an earlier EEPROM transfer.
  m_Packet.Clear();
  m_Packet.command = 0x2F;
  m_Packet.device = 0x42;
  m_Packet.reg = reg;
  m_Packet.length = 0x40;
  m_Packet.data = value;
  m_Packet.width = 1;
  return CtrlEP_Write(&m_Packet);
}

bool BSPCypressCtrl::SetLED(unsigned char state) {
  // Whole port values, one for each LED state from 0 to 5. CameraPower writes the same port, so
  // each of the two calls replaces what the other set: state 4 writes 0x80, just as power on does.
  static const unsigned char kPortD[6] = {0x89, 0x8A, 0x8A, 0x8C, 0x80, 0xA8};
  if (state > 5) return false;
  return Camera_PORT_Write(0x29, kPortD[state]);
}

bool BSPCypressCtrl::CameraPower(bool on) { return Camera_PORT_Write(0x29, on ? 0x80 : 0xC0); }

// Each coordinate is cut to 8 bits, so 300 would be sent as 44. If the y write fails, x is not
// sent.
bool BSPCypressCtrl::SetBoresight(unsigned short x, unsigned short y) {
  return Camera_TX_Ctrl_Packet(0x17, static_cast<unsigned char>(y)) &&
         Camera_TX_Ctrl_Packet(0x19, static_cast<unsigned char>(x));
}
