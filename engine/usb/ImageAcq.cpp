/*
 * Streams fingerprint frames from the sensor through a ring of overlapped bulk reads and hands out
 * the newest accepted one unscrambled. StartImageEvents queues the reads; the caller then waits on
 * GetNextImageEvent and calls AcquireImage, which collects the oldest read, judges it by its size
 * and queues it again; StopImageEvents aborts and drains the rest. Headers found in the stream
 * label reads still in the queue, and a labelled image becomes the current one under m_Lock, where
 * GetImage and GetLEDState read it. The queue itself is used without m_Lock, so start, acquire and
 * stop must not overlap.
 */
#include "engine/usb/ImageAcq.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "engine/runtime/ByteReader.h"
#include "engine/usb/ISensorInstance.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/RuntimeEntryPoints.h"
#include "engine/usb/FrameKeys.h"
#include "engine/usb/FrameKeystream.h"
#include "engine/usb/USBConsole.h"

namespace {

constexpr const char* kSource = "ImageAcq";
constexpr uint32_t kTagBytes = 8;
constexpr uint32_t kHeaderBytes = 16;
// Counted in AcquireImage calls, not images: on K70, where header and image are separate reads, 30
// make about 15 frames.
constexpr int kRekeyInterval = 30;

std::mutex g_FolderLock;
std::string g_DebugFolder;
std::atomic<uint16_t> g_DebugCapacity{VideoImageAcq::kDebugCapacity};

uint32_t WallMs() { return static_cast<uint32_t>(WallClockMs()); }

void SetNone(K70_FrameHdr& hdr) { hdr = K70_FrameHdr{}; }

}  // namespace

void VideoImageAcq::SetDebugStackFolderForTest(const char* folder) {
  std::lock_guard<std::mutex> lk(g_FolderLock);
  g_DebugFolder = folder != nullptr ? folder : "";
}

void VideoImageAcq::SetDebugCapacityForTest(uint16_t capacity) {
  g_DebugCapacity.store(capacity != 0 ? capacity : kDebugCapacity);
}

VideoImageAcq::VideoImageAcq(IBSP* bsp, Line line)
    : m_Line(line),
      m_pBSP(bsp),
      m_pCamera(bsp != nullptr ? bsp->GetCamera() : nullptr),
      m_pDevice(bsp != nullptr ? bsp->GetDeviceHandle() : nullptr),
      m_pServiceProvider(nullptr),
      m_NumXfers(line == Line::K70 ? 16 : 8),
      m_DebugCapacity(g_DebugCapacity.load()) {
  ISensorInstance* instance = bsp != nullptr ? bsp->GetSensorInstance() : nullptr;
  m_pServiceProvider = instance != nullptr ? instance->GetServiceProvider() : nullptr;
  if (m_pServiceProvider == nullptr) m_pServiceProvider = GetServiceProvider();
  if (m_pCamera != nullptr) {
    m_Rows = m_pCamera->GetNumRows();
    m_Cols = m_pCamera->GetNumCols();
  }
  // The product is formed in 64 bits so that large dimensions cannot wrap round and pass the
  // limits. Zeroed dimensions make AcquireImage refuse every image.
  const uint64_t pixels = static_cast<uint64_t>(m_Rows) * m_Cols;
  // An image that cannot carry its stamp, or one beyond any transfer, is never accepted.
  if (pixels < kFrameStampBytes || pixels > 0x10000000u) m_Rows = m_Cols = 0;
  m_DebugRecordSize = m_Rows * m_Cols + kFrameStampBytes;
  m_XORImage = new unsigned char[m_Rows * m_Cols + 4]();
  CCyBulkEndPoint* ep = BulkIn();
  if (ep == nullptr) {
    if (line == Line::R70) m_pFrameBuffer = new unsigned char[m_Rows * m_Cols + 4]();
    m_NumXfers = 0;
    return;
  }
  ILockable* lock = m_pBSP->GetLock();
  if (lock != nullptr) lock->Acquire();
  // With 512-byte packets this is 262,144 bytes a read on K70 and 524,288 on R70.
  m_XferSize = static_cast<uint32_t>(ep->MaxPktSize) * (line == Line::K70 ? 512u : 1024u);
  ep->SetXferSize(m_XferSize);
  if (lock != nullptr) lock->Release();
  m_pXfers = new FrameXferRecord[m_NumXfers];
  for (int i = 0; i < m_NumXfers; ++i) m_pXfers[i].buffer = new unsigned char[m_XferSize + 1]();
  // The R70 frame buffer trades places with the record whose image becomes current, so it
  // has a record buffer's size.
  if (line == Line::R70) {
    // The larger of the two sizes is needed: after a swap this buffer takes a full m_XferSize
    // read, and it must also hold a whole image.
    const uint64_t bytes = std::max<uint64_t>(static_cast<uint64_t>(m_Rows) * m_Cols + 4, uint64_t{m_XferSize} + 1);
    m_pFrameBuffer = new unsigned char[bytes]();
  }
}

VideoImageAcq::~VideoImageAcq() {
  StopImageEvents();
  // Stop waited until no read on the records can still complete; only now do they go.
  for (int i = 0; i < m_NumXfers; ++i) delete[] m_pXfers[i].buffer;
  delete[] m_pXfers;
  delete[] m_XORImage;
  delete[] m_pFrameBuffer;
  if (m_ppDebugFrames != nullptr) {
    for (int i = 0; i < m_DebugCapacity; ++i) delete[] m_ppDebugFrames[i];
    delete[] m_ppDebugFrames;
  }
}

CCyBulkEndPoint* VideoImageAcq::BulkIn() const { return m_pDevice != nullptr ? m_pDevice->BulkInEndPt : nullptr; }

void VideoImageAcq::Log(uint32_t level, const char* text) { LogThrough(m_pServiceProvider, level, kSource, text); }

void VideoImageAcq::SendKey(const char* text) {
  Log(QNLoggerTrace, text);
  if (m_pBSP != nullptr) m_pBSP->SendKey(m_Key);
}

// The first key goes out last, when the reads are already waiting for data. The board lock is
// taken around each endpoint call, not across the method; StopImageEvents, called from here, takes
// it itself.
bool VideoImageAcq::StartImageEvents(bool debugStack) {
  CCyBulkEndPoint* ep = BulkIn();
  if (ep == nullptr || m_pXfers == nullptr) {
    Log(QNLoggerFatal, "Cant Start Image Events! Bulk Endpoint is NULL!");
    return false;
  }
  ILockable* lock = m_pBSP->GetLock();
  // A second start without a stop first winds the first one down.
  if (m_AcqCount != -1) StopImageEvents();
  // The debug stack (up to 250 MB) is made ready before any read is queued, so no queued
  // read runs into its time-out meanwhile.
  if (debugStack) {
    if (m_ppDebugFrames == nullptr) {
      m_ppDebugFrames = new unsigned char*[m_DebugCapacity];
      for (int i = 0; i < m_DebugCapacity; ++i) m_ppDebugFrames[i] = new unsigned char[m_DebugRecordSize];
    }
    for (int i = 0; i < m_DebugCapacity; ++i) std::memset(m_ppDebugFrames[i], 0, m_DebugRecordSize);
  }
  if (m_Line == Line::K70) {
    ClearXferDataQ();
    if (lock != nullptr) lock->Acquire();
    ep->Reset();
    if (lock != nullptr) lock->Release();
  } else {
    if (lock != nullptr) lock->Acquire();
    ep->Reset();
    if (lock != nullptr) lock->Release();
    ClearXferDataQ();
  }
  for (int i = 0; i < m_NumXfers; ++i) {
    FrameXferRecord& r = m_pXfers[i];
    r.event = new BaseEvent(m_pServiceProvider);
    r.event->InitializeEvent(false, false);
    r.overlapped = _OVERLAPPED{};
    r.overlapped.hEvent = r.event->GetSystemEventHandle();
    // No clear of the buffer: only the bytes a transfer delivers (its count) are ever read.
    SetNone(r.hdr);
    if (lock != nullptr) lock->Acquire();
    // Buffer, overlapped block and token belong to this read until the matching FinishDataXfer, or
    // until the stop has drained the endpoint.
    r.token = ep->BeginDataXfer(r.buffer, static_cast<int>(m_XferSize), &r.overlapped);
    if (lock != nullptr) lock->Release();
    m_XferQueue.push_back(&r);
  }
  {
    BaseMutexLock hold(m_Lock);
    SetNone(m_CurHdr);
    m_pCurImage = nullptr;
  }
  m_DebugStack = debugStack;
  m_AcqCount = 0;
  m_FrameStart = 0;
  m_FailedInARow = 0;
  m_DebugCount = 0;
  // This key is short-lived: the first AcquireImage sees a count of 0, a multiple of 30, and sends
  // a random one.
  m_Key = m_Line == Line::K70 ? framekeys::K70StartKey() : framekeys::RandomKey();
  SendKey("StartImageEvents: Send Key");
  return true;
}

// Call only when no read is pending, since a pending one could still signal its event. Records
// without an event are skipped, so a repeated call does nothing.
void VideoImageAcq::FreeEvents() {
  for (int i = 0; i < m_NumXfers; ++i) {
    FrameXferRecord& r = m_pXfers[i];
    if (r.event == nullptr) continue;
    r.event->CloseHandle();
    delete r.event;
    r.event = nullptr;
    r.overlapped = _OVERLAPPED{};
    r.token = nullptr;
  }
}

// Also works on an object that was not started, as the destructor needs. The order matters: abort,
// wait for the reads to end, and only then free the events and empty the queue. The board lock is
// held throughout.
bool VideoImageAcq::StopImageEvents() {
  ILockable* lock = m_pBSP != nullptr ? m_pBSP->GetLock() : nullptr;
  if (lock != nullptr) lock->Acquire();
  CCyBulkEndPoint* ep = BulkIn();
  bool anyEvent = false;
  for (int i = 0; i < m_NumXfers; ++i) anyEvent = anyEvent || m_pXfers[i].event != nullptr;
  if (ep != nullptr && anyEvent) {
    ep->Abort();
    // No read may complete into a buffer or signal an event once they go.
    if (!ep->WaitIdle()) {
      for (int i = 0; i < m_NumXfers; ++i) {
        if (m_pXfers[i].event != nullptr) m_pXfers[i].event->PendEvent(200);
      }
    }
  }
  FreeEvents();
  ClearXferDataQ();
  if (m_DebugCount > 0 && m_DebugStack) WriteDebugStack();
  {
    BaseMutexLock hold(m_Lock);
    SetNone(m_CurHdr);
    m_pCurImage = nullptr;
  }
  m_AcqCount = -1;
  m_DebugCount = -1;
  if (lock != nullptr) lock->Release();
  return true;
}

// The event belongs to the oldest read. AcquireImage moves that read to the back, so fetch the
// event again before each wait, and do not keep it past a stop.
IEvent* VideoImageAcq::GetNextImageEvent() { return m_XferQueue.empty() ? nullptr : m_XferQueue.front()->event; }

bool VideoImageAcq::CheckHdr(const K70_FrameHdr& hdr) { return hdr.FrameNum != kNone && hdr.CryptState != kNone; }

// K70 accepts codes 0 to 5, R70 only 0 to 3: code 5 gives SENSOR_LED_TIR on K70 and is refused on
// R70. On refusal the state is left unchanged.
bool VideoImageAcq::MapLEDCode(Line line, uint16_t code, _SENSOR_LED_TYPE& state) {
  static const _SENSOR_LED_TYPE kMap[6] = {SENSOR_LED_NONE,    SENSOR_LED_PD,      SENSOR_LED_STATE_1,
                                           SENSOR_LED_STATE_2, SENSOR_LED_STATE_3, SENSOR_LED_TIR};
  const uint16_t limit = line == Line::K70 ? 6 : 4;
  if (code >= limit) return false;
  state = kMap[code];
  return true;
}

bool VideoImageAcq::CheckAndExtractHdr(unsigned char* header) {
  if (std::memcmp(header, "SOFTAG<>", kTagBytes) != 0) return false;
  ExtractHdrInfo(header);
  return true;
}

// Passes a header's values to the reads that follow. The collected read is already off the queue,
// so entry 0 is the frame this header starts. On K70, headers and images alternate: if header 7
// comes first, its image at entry 0 stays unlabelled while entries 1 and 2 expect 8. Header 8 then
// finds its image expecting 8 and fills in crypt and LED state, and that image is accepted. On R70
// the header trails the previous image, so labelling entry 1 is enough.
void VideoImageAcq::ExtractHdrInfo(unsigned char* header) {
  // The tag, then the frame number, crypt state and LED state of the frame it starts.
  QN::ByteReader in(header, kTagBytes + 8);
  const uint32_t rx = in.Le32At(8);
  const uint32_t c = in.Le16At(12);
  const uint16_t l = in.Le16At(14);
  FrameXferRecord* n1 = !m_XferQueue.empty() ? m_XferQueue[0] : nullptr;
  FrameXferRecord* n2 = m_XferQueue.size() > 1 ? m_XferQueue[1] : nullptr;
  FrameXferRecord* n3 = m_XferQueue.size() > 2 ? m_XferQueue[2] : nullptr;
  const uint32_t exp = n1 != nullptr ? n1->hdr.FrameNum : kNone;
  char text[200];
  auto both = [&](bool second) {
    std::snprintf(text, sizeof text, "Error::ExtractHdrInfo: Expected Frame = %d, Recieved Frame = %d",
                  static_cast<int>(exp), static_cast<int>(rx));
    Log(QNLoggerWarning, text);
    if (!second) return;
    std::snprintf(text, sizeof text,
                  "Error::ExtractHdrInfo: Found a frame with frame number less than current frame. ExpFrame = %d, "
                  "RecFrame = %d",
                  static_cast<int>(exp), static_cast<int>(rx));
    Log(QNLoggerWarning, text);
  };
  if (m_Line == Line::K70) {
    if (exp != kNone && exp <= rx) {
      n1->hdr.CryptState = c;
      n1->hdr.LEDState = l;
      if (n2 != nullptr) n2->hdr.FrameNum = rx + 1;
      if (n3 != nullptr) n3->hdr.FrameNum = rx + 1;
    } else if (exp == kNone) {
      if (n2 != nullptr) n2->hdr.FrameNum = rx + 1;
      if (n3 != nullptr) n3->hdr.FrameNum = rx + 1;
    } else {
      // The number went backwards: the expectation is carried on to later reads, and the image
      // next in line gets no crypt state, so CheckHdr refuses it.
      both(true);
      if (n2 != nullptr) n2->hdr.FrameNum = exp;
      if (n3 != nullptr) n3->hdr.FrameNum = exp;
    }
  } else {
    if (exp != kNone && rx == exp) {
      n1->hdr.LEDState = l;
      n1->hdr.CryptState = c;
      if (n2 != nullptr) {
        n2->hdr.FrameNum = rx + 1;
        n2->hdr.CryptState = c;
      }
    } else if (exp == kNone) {
      if (n2 != nullptr) {
        n2->hdr.FrameNum = rx + 1;
        n2->hdr.CryptState = c;
      }
    } else if (rx < exp) {
      both(true);
      if (n2 != nullptr) {
        n2->hdr.FrameNum = exp;
        n2->hdr.CryptState = n1->hdr.CryptState;
      }
    } else {
      both(false);
      if (n2 != nullptr) {
        n2->hdr.FrameNum = rx + 1;
        n2->hdr.CryptState = c;
      }
    }
  }
  // Reads are queued again without clearing their buffers, so the tag is wiped to keep an old
  // header from matching twice.
  std::memset(header, 0, kTagBytes);
  ++m_FrameStart;
}

// Writes 18 bytes (4 + 4 + 4 + 2 + 4) from m_CurHdr, which must be set first. On the current image
// they replace the first pixels.
unsigned char* VideoImageAcq::CopyHdr(unsigned char* at, uint32_t count) {
  QN::ByteWriter stamp(at, kFrameStampBytes);
  stamp.Le32(count).Le32(m_CurHdr.FrameNum).Le32(m_CurHdr.CryptState).Le16(m_CurHdr.LEDState).Le32(WallMs());
  return at + kFrameStampBytes;
}

void VideoImageAcq::ProcessAndCopyXfer(FrameXferRecord* record, uint32_t count) {
  const uint32_t pixels = m_Rows * m_Cols;
  BaseMutexLock hold(m_Lock);
  if (m_Line == Line::K70) {
    // The image stays in the record's buffer, which AcquireImage queues again right away; it lasts
    // until the 15 reads ahead of it have been filled.
    m_pCurImage = record->buffer;
  } else {
    // The collected buffer becomes the frame buffer and the old frame buffer goes back on
    // the ring in its place: the image stays put until the next one, without a copy.
    std::swap(m_pFrameBuffer, record->buffer);
    m_pCurImage = m_pFrameBuffer;
  }
  m_CurHdr = record->hdr;
  CopyHdr(m_pCurImage, count);
  if (m_DebugStack && m_ppDebugFrames != nullptr && m_DebugCount >= 0 && m_DebugCount < m_DebugCapacity) {
    unsigned char* frame = m_ppDebugFrames[m_DebugCount];
    CopyHdr(frame, count);
    std::memcpy(frame + kFrameStampBytes, m_pCurImage, pixels);
    ++m_DebugCount;
  }
}

// True means an accepted image, or a read that timed out or came back empty; a K70 header gives
// false even when it is taken in.
bool VideoImageAcq::AcquireImage() {
  CCyBulkEndPoint* ep = BulkIn();
  if (ep == nullptr || m_XferQueue.empty()) return false;
  if (m_AcqCount >= 0 && m_AcqCount % kRekeyInterval == 0) {
    m_Key = framekeys::RandomKey();
    SendKey("AcquireImage: Send Key");
  }
  FrameXferRecord* record = m_XferQueue.front();
  m_XferQueue.pop_front();
  ILockable* lock = m_pBSP->GetLock();
  int length = 0;
  if (lock != nullptr) lock->Acquire();
  const bool collected = ep->FinishDataXfer(record->buffer, length, &record->overlapped, record->token, nullptr);
  if (lock != nullptr) lock->Release();
  const uint32_t pixels = m_Rows * m_Cols;
  const uint32_t count = length > 0 && static_cast<uint32_t>(length) <= m_XferSize ? static_cast<uint32_t>(length) : 0;
  bool result = false;
  const char* reason = nullptr;
  m_FailedInARow = collected ? 0 : m_FailedInARow + 1;
  if (!collected) {
    Log(QNLoggerWarning, "FinishDataXFer timed-out");
    result = true;
  } else if (count == 0) {
    result = true;
  } else if (m_Line == Line::K70 && count == kHeaderBytes) {
    if (!CheckAndExtractHdr(record->buffer)) reason = "Expected Header but didn't find";
  } else if (m_Line == Line::K70 && pixels != 0 && count == pixels) {
    if (CheckHdr(record->hdr)) {
      ProcessAndCopyXfer(record, count);
      result = true;
    } else {
      reason = "Invalid Header";
    }
  } else if (m_Line == Line::R70 && pixels != 0 && count == pixels + kHeaderBytes) {
    // The trailing header labels the next frame, so it is taken in whether or not this read's own
    // image is accepted.
    if (!CheckAndExtractHdr(record->buffer + pixels)) {
      reason = "Expected Header but didn't find";
    } else if (!CheckHdr(record->hdr)) {
      reason = "Invalid Header";
    } else {
      ProcessAndCopyXfer(record, count);
      result = true;
    }
  } else {
    reason = "Invalid Frame Size";
  }
  // Refusals are reported only after a second tag: K70's first image has no label yet and is
  // dropped silently.
  if (reason != nullptr && m_FrameStart > 1) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "Rx Frame Sync Error! Reason: %s, Frame size(%d), LEDState = %d, FrameNum = %d, CryptState = %d, "
                  "framestart =%d",
                  reason, static_cast<int>(count), static_cast<int>(record->hdr.LEDState),
                  static_cast<int>(record->hdr.FrameNum), static_cast<int>(record->hdr.CryptState), m_FrameStart);
    Log(QNLoggerWarning, text);
  }
  // K70 records start over unlabelled. R70 keeps number and crypt state but loses the LED state,
  // as 0xFFFF is a code MapLEDCode refuses.
  if (m_Line == Line::K70) {
    SetNone(record->hdr);
  } else {
    // The buffer is not cleared: every count tested above lies within what the transfer
    // wrote, and stale bytes past it are never read.
    record->hdr.LEDState = 0xFFFF;
  }
  if (lock != nullptr) lock->Acquire();
  // Queued again after a failure too, so the ring keeps its depth; adding at the back keeps queue
  // order equal to submission order.
  record->token = ep->BeginDataXfer(record->buffer, static_cast<int>(m_XferSize), &record->overlapped);
  if (lock != nullptr) lock->Release();
  m_XferQueue.push_back(record);
  ++m_AcqCount;
  return result;
}

void VideoImageAcq::GenerateXORImage(uint16_t key, uint32_t count) {
  framecrypt::GenerateKeystream(key, m_XORImage, count);
  m_XORLastState = key;
  m_XORGenerated = count;
}

void VideoImageAcq::XORImage(const unsigned char* src, unsigned char* dst, uint32_t count, uint16_t key) {
  // The keystream is kept between frames, as one key covers many of them; a shorter count can use
  // the start of a longer run.
  if (m_XORLastState != key || count > m_XORGenerated) GenerateXORImage(key, count);
  framecrypt::XorWords(src, dst, m_XORImage, count);
}

// The lock is held for the whole pass, so the current image cannot be replaced midway, and it
// covers the cached keystream too. The buffer needs rows x cols bytes.
bool VideoImageAcq::GetImage(unsigned char* buffer) {
  if (buffer == nullptr) return false;
  BaseMutexLock hold(m_Lock);
  if (!CheckHdr(m_CurHdr) || m_pCurImage == nullptr) return false;
  // The key comes from the frame's own header, not m_Key, so frames sent before a key change still
  // come out right.
  XORImage(m_pCurImage, buffer, m_Rows * m_Cols, static_cast<uint16_t>(m_CurHdr.CryptState));
  return true;
}

bool VideoImageAcq::GetLEDState(_SENSOR_LED_TYPE& state) {
  BaseMutexLock hold(m_Lock);
  if (!CheckHdr(m_CurHdr)) return false;
  return MapLEDCode(m_Line, m_CurHdr.LEDState, state);
}

// Writes the frame count as four little-endian bytes, then the stamped records. On a write error
// the partial file stays.
bool VideoImageAcq::WriteDebugStack() {
  char name[128];
  std::snprintf(name, sizeof name, "%s\\Capture_TC%d_NFs%d.bin", "..\\dat", static_cast<int>(WallMs()), m_DebugCount);
  std::string path;
  {
    std::lock_guard<std::mutex> lk(g_FolderLock);
    path = g_DebugFolder.empty() ? std::string(name) : g_DebugFolder + "/" + name;
  }
  // Raw fingerprint frames: a new private file, never through a link or over another file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  FILE* file = fd >= 0 ? fdopen(fd, "w+b") : nullptr;
  if (file == nullptr) {
    // Saved first, as close may change errno.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    usbconsole::Out("\nERROR: Cannot open %s\nError: %d", name, error);
    return false;
  }
  unsigned char count[4];
  QN::ByteWriter(count, sizeof count).Le32(static_cast<uint32_t>(m_DebugCount));
  bool ok = std::fwrite(count, 1, sizeof count, file) == sizeof count;
  for (int i = 0; ok && i < m_DebugCount; ++i) {
    ok = std::fwrite(m_ppDebugFrames[i], 1, m_DebugRecordSize, file) == m_DebugRecordSize;
  }
  // fclose flushes what is still buffered, so its failure counts as a failed write. It also closes
  // fd, which fdopen took over.
  if (std::fclose(file) != 0) ok = false;
  return ok;
}
