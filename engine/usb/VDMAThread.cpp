/*
 * Runs the bulk image stream of one line on its own thread and hands finished frames to the image
 * server. Callers mostly queue messages or set atomics, which the loop in Run picks up between
 * frame waits; it alone starts and stops the stream and fills or clears the pending capture. A
 * frame goes out only when a capture is pending, its LED state matches and the skip count has run
 * down. Two frame waits timing out in a row, or a full ring of failed transfers, end the thread
 * for good, after which m_Ended makes stream switches fail.
 */
#include "engine/usb/VDMAThread.h"

#include <cstring>

#include "engine/runtime/Configuration.h"
#include "engine/usb/ISensorInstance.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/ProviderDeadline.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/RuntimeEntryPoints.h"

namespace {

// A free function because the base class constructor needs the provider before any member is set.
// A null at any step of the chain falls back to the global provider.
IXServiceProvider* ProviderOf(IBSP* bsp) {
  ISensorInstance* instance = bsp != nullptr ? bsp->GetSensorInstance() : nullptr;
  IXServiceProvider* provider = instance != nullptr ? instance->GetServiceProvider() : nullptr;
  return provider != nullptr ? provider : GetServiceProvider();
}

IThreadObserver* ObserverOf(IBSP* bsp) {
  ISensorInstance* instance = bsp != nullptr ? bsp->GetSensorInstance() : nullptr;
  IThreadObserver* observer = instance != nullptr ? instance->GetThreadObserver() : nullptr;
  return observer != nullptr ? observer : IThreadObserver::GetThreadObserver();
}

}  // namespace

uint32_t VDMAThread::ImageWaitMs() const {
  ISensorInstance* instance = m_pBSP != nullptr ? m_pBSP->GetSensorInstance() : nullptr;
  Configuration* configuration = instance != nullptr ? instance->GetConfiguration() : nullptr;
  return configuration != nullptr ? configuration->GetFrameWaitMs() : kImageWaitMs;
}

VDMAThread::VDMAThread(IBSP* bsp, VideoImageAcq::Line line)
    : BaseThread(ProviderOf(bsp), ThreadType::VDMA),
      m_Line(line),
      m_pBSP(bsp),
      m_pThreadObserver(ObserverOf(bsp)),
      m_Name(line == VideoImageAcq::Line::K70 ? "K70VDMAThread" : "R70VDMAThread") {}

VDMAThread::~VDMAThread() {
  // Must come before the delete: Run keeps using its raw pointer to the acquisition until it
  // returns.
  StopThread();
  delete m_pImageAcq.exchange(nullptr);
}

void VDMAThread::Log(uint32_t level, const char* text) { LogThrough(GetServiceProvider(), level, m_Name, text); }

bool VDMAThread::Run() {
  BaseThread::Run();
  Log(QNLoggerDebug, m_Line == VideoImageAcq::Line::K70 ? "K70VDMAThread::Run Started" : "R70VDMAThread::Run Started");
  // Created here and not in the constructor, so m_pImageAcq stays null, and CaptureImage returns
  // false, until the thread runs.
  VideoImageAcq* acq = m_Line == VideoImageAcq::Line::K70 ? static_cast<VideoImageAcq*>(new K70ImageAcq(m_pBSP))
                                                           : static_cast<VideoImageAcq*>(new R70ImageAcq(m_pBSP));
  {
    BaseMutexLock hold(m_Lock);
    m_pImageAcq.store(acq);
  }
  bool lastTimedOut = false;
  for (;;) {
    if (m_Streaming.load()) {
      IEvent* event = acq->GetNextImageEvent();
      bool ready = false;
      if (event != nullptr) {
        ready = event->PendEvent(ImageWaitMs());
      } else {
        // Nothing queued to wait on (not reached while a start succeeded): wait all the same.
        GetServiceProvider()->Sleep(ImageWaitMs());
      }
      // A whole ring of failed collections (a sensor gone from the bus fails every read at
      // once) ends the thread like two time-outs, instead of spinning on the failures.
      if ((!ready && lastTimedOut) || acq->FailedInARow() >= acq->NumXfers()) {
        // Reached on the second time-out in a row; a frame in between sets lastTimedOut back to
        // false.
        Log(QNLoggerFatal,
            "Maximum timeouts reached while trying to acquire images. Sending shutdown message to Service Thread "
            "directly so quintor can restart.");
        ThreadMessage* shutdown = new ThreadMessage;
        shutdown->type = kSvcRstShutdown;
        // The observer owns a message only once it has accepted it, so a refused or undeliverable
        // one is freed here.
        if (m_pThreadObserver == nullptr || !m_pThreadObserver->SendThreadMessage(ThreadType::SvcRst, shutdown)) {
          FreeMessage(shutdown);
        }
        ThreadMessage* lost = new ThreadMessage;
        lost->type = kFramesLostMsg;
        if (m_pThreadObserver == nullptr || !m_pThreadObserver->SendThreadMessage(ThreadType::ImageServer, lost)) {
          FreeMessage(lost);
        }
        // m_Streaming is left as it was; callers learn from m_Ended that the thread no longer
        // serves anything.
        m_pCaptureBuffer = nullptr;
        m_Ended.store(true);
        return true;
      }
      lastTimedOut = !ready;
      // Queued requests are drained before the frame is touched. One of them may switch the stream
      // off, which is why m_Streaming is tested again before acquiring.
      while (HandleControlMessage()) {
      }
      if (ready && m_Streaming.load() && acq->AcquireImage()) HandleNewImageAvailable();
    } else {
      // With the stream off there is no frame to wait for, so messages pace the loop, one per pass
      // with a quit check after each.
      WaitMessage(0);
      HandleControlMessage();
    }
    if (IsQuitRequested()) {
      m_pCaptureBuffer = nullptr;
      m_Ended.store(true);
      return true;
    }
  }
}

bool VDMAThread::HandleControlMessage() {
  // Returning false on an empty queue is what ends the drain loop in Run.
  ThreadMessage* message = PopMessage();
  if (message == nullptr) return false;
  Handle(message);
  FinishMessage(message);
  return true;
}

void VDMAThread::Handle(ThreadMessage* message) {
  VideoImageAcq* acq = m_pImageAcq.load();
  const unsigned char first = message->payload != nullptr && message->payloadSize >= 1 ? message->payload[0] : 0;
  switch (message->type) {
    case kVDMAMsgCapture:
      // The payload holds the address of the caller's buffer, not image data. While a capture is
      // pending a further request is ignored and the first buffer stays in place.
      if (m_pCaptureBuffer.load() == nullptr && message->payload != nullptr && message->payloadSize >= sizeof(void*)) {
        unsigned char* buffer = nullptr;
        std::memcpy(&buffer, message->payload, sizeof buffer);
        m_pCaptureBuffer.store(buffer);
      }
      break;
    case kVDMAMsgStreamOn:
      if (!m_Streaming.load() && acq != nullptr) {
        // A start that failed leaves the stream off, so nobody waits on a stream that is not there.
        if (acq->StartImageEvents(m_DebugStack.load())) m_Streaming.store(true);
      }
      break;
    case kVDMAMsgStreamOff:
      if (m_Streaming.load() && acq != nullptr) {
        acq->StopImageEvents();
        m_pCaptureBuffer = nullptr;
        // Cleared last, so that a caller polling in Enable_Video_Stream sees the stream off only
        // after the transfers were stopped and the pending capture was dropped.
        m_Streaming.store(false);
      }
      break;
    case kVDMAMsgDebugStack:
      // The sense is inverted: a zero byte sets the flag, any other clears it. It takes effect at
      // the next stream start, which passes it to StartImageEvents.
      if (message->payload != nullptr && message->payloadSize >= 1) m_DebugStack.store(first == 0);
      break;
    default:
      break;
  }
}

void VDMAThread::HandleNewImageAvailable() {
  VideoImageAcq* acq = m_pImageAcq.load();
  unsigned char* buffer = m_pCaptureBuffer.load();
  if (buffer == nullptr || acq == nullptr) return;
  _SENSOR_LED_TYPE state = SENSOR_LED_NONE;
  // Frames with another LED state are dropped before the skip count is looked at. With a skip of
  // 2, two matching frames are discarded and the third is delivered, however many others lie
  // between.
  if (!acq->GetLEDState(state) || static_cast<uint32_t>(state) != m_LEDState.load()) return;
  if (m_SkipCount.load() > 0) {
    Log(QNLoggerDebug, "HandleNewImageAvailable: Skipped Frame");
    m_SkipCount.fetch_sub(1);
    return;
  }
  Log(QNLoggerDebug, "HandleNewImageAvailable: Image Accepted");
  bool got;
  {
    // CaptureImage may call GetImage on the same acquisition from another thread, so both hold
    // m_Lock.
    BaseMutexLock hold(m_Lock);
    got = acq->GetImage(buffer);
  }
  // A failed descramble is no image: nothing is sent and the capture stays pending.
  if (!got) return;
  ThreadMessage* event = new ThreadMessage;
  event->type = kVDMAMsgCapture;
  event->payload = new unsigned char[sizeof(void*)];
  std::memcpy(event->payload, &buffer, sizeof(void*));
  event->payloadSize = sizeof(void*);
  if (m_pThreadObserver == nullptr || !m_pThreadObserver->SendThreadMessage(ThreadType::ImageServer, event)) {
    FreeMessage(event);
  }
  // Cleared even if the message could not be sent. A capture posted in the meantime is not lost,
  // since this same thread takes it from the queue only later.
  m_pCaptureBuffer = nullptr;
}

bool VDMAThread::PostByte(uint32_t type, unsigned char value) {
  ThreadMessage* message = new ThreadMessage;
  message->type = type;
  message->payload = new unsigned char[1];
  message->payload[0] = value;
  message->payloadSize = 1;
  // Ownership passes to the queue only on success; otherwise the message is still ours to free.
  if (!QueueMessage(message)) {
    FreeMessage(message);
    return false;
  }
  return true;
}

bool VDMAThread::Enable_Video_Stream(bool on) {
  // A thread that has ended switches nothing, whatever state it left behind.
  if (m_Ended.load()) return false;
  if (m_Streaming.load() == on) return true;
  m_SkipCount.store(0);
  if (!PostByte(on ? kVDMAMsgStreamOn : kVDMAMsgStreamOff, 0)) return false;
  // Bounded: a thread that has ended or cannot start the stream never makes the switch.
  const ProviderDeadline deadline(GetServiceProvider(), kEnableWaitMs);
  // Only Handle, on the video thread, changes m_Streaming, so this must be called from another
  // thread. A failed start is not reported separately: the caller then waits out the full
  // kEnableWaitMs and gets false.
  while (m_Streaming.load() != on) {
    if (m_Ended.load() || deadline.Passed()) return false;
    GetServiceProvider()->Sleep(1);
  }
  return true;
}

// True means only that the request was queued. The buffer must stay valid until the image arrives
// or the capture is dropped. The skip count is stored directly, so it already applies to frames
// handled before the message is.
bool VDMAThread::IssueCapture(unsigned char* buffer, uint32_t skip) {
  m_SkipCount.store(skip);
  ThreadMessage* message = new ThreadMessage;
  message->type = kVDMAMsgCapture;
  message->payload = new unsigned char[sizeof(void*)];
  std::memcpy(message->payload, &buffer, sizeof(void*));
  message->payloadSize = sizeof(void*);
  if (!QueueMessage(message)) {
    FreeMessage(message);
    return false;
  }
  return true;
}

bool VDMAThread::Set_LED_State(_SENSOR_LED_TYPE state) {
  m_LEDState.store(state);
  return true;
}

bool VDMAThread::Enable_LED_State(_SENSOR_LED_TYPE) {
  m_SkipCount.store(0);
  PostByte(kVDMAMsgLEDState, 0);
  return true;
}

// Copies an image on the caller's thread, with no regard to LED state, skip count or pending
// capture.
bool VDMAThread::CaptureImage(unsigned char* buffer) {
  BaseMutexLock hold(m_Lock);
  VideoImageAcq* acq = m_pImageAcq.load();
  if (acq == nullptr) return false;
  return acq->GetImage(buffer);
}
