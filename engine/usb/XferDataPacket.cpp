#include "engine/usb/XferDataPacket.h"

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/runtime/ByteReader.h"
#include "engine/usb/FrameKeys.h"
#include "engine/usb/FrameKeystream.h"

namespace {

// Offsets 8 to 38 are the same in both SA headers: big-endian on the wire, little-endian here.
void ConvertCommon(QN::ByteWriter& dst, QN::ByteReader& src) {
  dst.Le32At(8, src.Be32At(8));
  for (size_t i = 0; i < 7; ++i) dst.Le16At(12 + 2 * i, src.Be16At(12 + 2 * i));
  dst.U8At(26, src.U8At(26)).Le16At(27, src.Be16At(27)).Le16At(29, src.Be16At(29));
  dst.Le32At(31, src.Be32At(31));
  for (size_t i = 35; i < 39; ++i) dst.U8At(i, src.U8At(i));
  dst.U8At(39, 0);
}

// The R50 header converted whatever its SOF says; false when src is shorter than a header.
bool ConvertR50(R70_SA_FrameHdr& dst, const uint8_t* src, size_t size) {
  dst = R70_SA_FrameHdr{};
  QN::ByteReader in(src, size);
  if (in.Size() < sizeof dst.bytes) return false;
  QN::ByteWriter out(dst.bytes, sizeof dst.bytes);
  out.Le32At(0, in.Be32At(0)).Le32At(4, in.Be32At(4));
  ConvertCommon(out, in);
  return true;
}

std::mutex g_KeystreamLock;

}  // namespace

namespace saxfer {

// The bulk-read mechanics both packet kinds share: the wait event bound to the overlapped
// record, a read into the whole buffer, a received count held to the buffer and then
// classified by the packet's own PreAnalyzeData.
//
// A packet's buffer reads as zeroed at construction and after ReQueue, and after a read as
// what it received followed by zeros. Only the packet's own classification reads it
// otherwise, and that stays within the bytes received; so the zeros are made only where the
// buffer can be seen whole (handed out by GetDataBuffer, the test seam, a packet that is not
// queued), and only over the stale bytes. The buffers outlive their packets in a small pool,
// so a stream's ring is not allocated and faulted in anew for every capture.
template <class Packet>
struct Transfer {
  static constexpr uint32_t kCapacity = Packet::kCapacity;
  // At most one ring of buffers is kept (32: the larger ring of the two lines).
  static constexpr size_t kPoolKeep = 32;

  struct Pool {
    std::mutex lock;
    std::vector<std::pair<unsigned char*, uint32_t>> free;  // buffer, its dirty extent
  };
  // Never destroyed: a packet may go after the pool's static would have.
  static Pool& ThePool() {
    static Pool* const pool = new Pool;
    return *pool;
  }
  static void TakeBuffer(Packet& p) {
    p.m_Valid = 0;
    Pool& pool = ThePool();
    {
      std::lock_guard<std::mutex> lk(pool.lock);
      if (!pool.free.empty()) {
        p.m_DataBuffer = pool.free.back().first;
        p.m_Dirty = pool.free.back().second;
        pool.free.pop_back();
        return;
      }
    }
    p.m_DataBuffer = new unsigned char[kCapacity];
    p.m_Dirty = kCapacity;
  }
  static void GiveBuffer(Packet& p) {
    // A read never collected may have written anywhere.
    const uint32_t dirty = p.m_InFlight ? kCapacity : p.m_Dirty;
    Pool& pool = ThePool();
    {
      std::lock_guard<std::mutex> lk(pool.lock);
      if (pool.free.size() < kPoolKeep) {
        pool.free.emplace_back(p.m_DataBuffer, dirty);
        p.m_DataBuffer = nullptr;
        return;
      }
    }
    delete[] p.m_DataBuffer;
    p.m_DataBuffer = nullptr;
  }
  // Clears the stale bytes after the valid ones (never while a read owns the buffer).
  static void Settle(Packet& p) {
    if (p.m_InFlight || p.m_Dirty <= p.m_Valid) return;
    std::memset(p.m_DataBuffer + p.m_Valid, 0, p.m_Dirty - p.m_Valid);
    p.m_Dirty = p.m_Valid;
  }

  static void BindEvent(Packet& p) {
    p.m_XferEvent.InitializeEvent(false, false);
    p.m_Overlapped.hEvent = p.m_XferEvent.GetSystemEventHandle();
  }
  static void Release(Packet& p) {
    p.m_XferEvent.CloseHandle();
    GiveBuffer(p);
  }
  static unsigned char* DataBuffer(Packet& p) {
    Settle(p);
    // The caller may write anywhere in it: all of it counts from now on.
    if (!p.m_InFlight) p.m_Valid = p.m_Dirty = kCapacity;
    return p.m_DataBuffer;
  }
  static bool Begin(Packet& p) {
    p.m_XferToken = p.m_pEndPoint == nullptr
                        ? nullptr
                        : p.m_pEndPoint->BeginDataXfer(p.m_DataBuffer, static_cast<int>(kCapacity), &p.m_Overlapped);
    p.m_InFlight = p.m_XferToken != nullptr;
    // Not queued: the buffer can be read whole at once.
    Settle(p);
    return p.m_XferToken != nullptr;
  }
  static bool Finish(Packet& p) {
    int length = 0;
    if (p.m_pEndPoint == nullptr) return false;
    const bool done = p.m_pEndPoint->FinishDataXfer(p.m_DataBuffer, length, &p.m_Overlapped, p.m_XferToken, nullptr);
    if (p.m_InFlight) {
      // The read wrote its first `length` bytes; a failed one may have written more.
      const uint32_t written =
          length > 0 ? (static_cast<uint32_t>(length) <= kCapacity ? static_cast<uint32_t>(length) : kCapacity) : 0;
      p.m_InFlight = false;
      p.m_Valid = written;
      if (written > p.m_Dirty) p.m_Dirty = written;
      if (!done) p.m_Dirty = kCapacity;
    }
    if (!done) return false;
    p.m_NumBytes = length > 0 && static_cast<uint32_t>(length) <= kCapacity ? static_cast<uint32_t>(length) : 0;
    return p.PreAnalyzeData();
  }
  static bool ReQueue(Packet& p) {
    p.m_NumBytes = 0;
    p.m_XferToken = nullptr;
    p.m_XferType = XFER_NONE;
    p.m_pImageBuffer = nullptr;
    p.m_Valid = 0;
    return Begin(p);
  }
  static void SetReceived(Packet& p, uint32_t numBytes) {
    Settle(p);
    p.m_NumBytes = numBytes <= kCapacity ? numBytes : 0;
    p.PreAnalyzeData();
  }
};

}  // namespace saxfer

bool R50_SA_FrameHdrEndianSwap(R70_SA_FrameHdr& dst, const uint8_t* src, size_t size) {
  if (!ConvertR50(dst, src, size)) return false;
  const uint32_t sof = dst.SOF();
  if (sof == kR50SOF || sof == kR50SOFAlt) return true;
  dst = R70_SA_FrameHdr{};
  QN::ByteWriter(dst.bytes, sizeof dst.bytes).Le32At(0, sof);
  return false;
}

bool K70_SA_FrameHdrEndianSwap(K89_FrameHdr& dst, const uint8_t* src, size_t size) {
  dst = K89_FrameHdr{};
  QN::ByteReader in(src, size);
  if (in.Size() < sizeof dst.bytes) return false;
  QN::ByteWriter out(dst.bytes, sizeof dst.bytes);
  out.Le32At(0, in.Be32At(0));
  ConvertCommon(out, in);
  out.U8At(39, in.U8At(40)).U8At(40, 0);
  return true;
}

// ---------------------------------------------------------------- R50

XferDataPacket::XferDataPacket(IXServiceProvider* provider, CCyUSBEndPoint* endpoint, uint32_t width, uint32_t height)
    : m_XferEvent(provider),
      m_pEndPoint(endpoint),
      m_DataBuffer(nullptr),
      m_Width(width),
      m_Height(height),
      m_pServiceProvider(provider) {
  saxfer::Transfer<XferDataPacket>::BindEvent(*this);
  saxfer::Transfer<XferDataPacket>::TakeBuffer(*this);
}

XferDataPacket::~XferDataPacket() { saxfer::Transfer<XferDataPacket>::Release(*this); }
bool XferDataPacket::BeginXfer() { return saxfer::Transfer<XferDataPacket>::Begin(*this); }
bool XferDataPacket::FinishXfer() { return saxfer::Transfer<XferDataPacket>::Finish(*this); }
bool XferDataPacket::ReQueue() { return saxfer::Transfer<XferDataPacket>::ReQueue(*this); }
unsigned char* XferDataPacket::GetDataBuffer() { return saxfer::Transfer<XferDataPacket>::DataBuffer(*this); }
void XferDataPacket::SetReceivedForTest(uint32_t numBytes) {
  saxfer::Transfer<XferDataPacket>::SetReceived(*this, numBytes);
}

bool XferDataPacket::PreAnalyzeData() {
  m_XferType = XFER_NONE;
  m_pImageBuffer = nullptr;
  m_Header = R70_SA_FrameHdr{};
  const uint64_t image = static_cast<uint64_t>(m_Width) * m_Height;
  if (m_NumBytes == kHeaderBytes) {
    if (R50_SA_FrameHdrEndianSwap(m_Header, m_DataBuffer, kHeaderBytes)) m_XferType = XFER_HEADER;
  } else if (m_NumBytes == image) {
    m_pImageBuffer = m_DataBuffer;
    m_XferType = XFER_IMAGE;
  } else if (m_NumBytes == image + kHeaderBytes) {
    // The trailing header is taken whatever its SOF says.
    ConvertR50(m_Header, m_DataBuffer + image, kHeaderBytes);
    m_pImageBuffer = m_DataBuffer;
    m_XferType = XFER_IMAGE_AND_HEADER;
  }
  return true;
}

// ---------------------------------------------------------------- K70 SA

namespace K70NS {

uint32_t XferDataPacket::m_Pixels = 0;
unsigned char XferDataPacket::m_XORImage[XferDataPacket::kCapacity];
int32_t XferDataPacket::m_XORLastState = -1;
uint32_t XferDataPacket::m_XORGenerated = 0;

XferDataPacket::XferDataPacket(IXServiceProvider* provider, CCyUSBEndPoint* endpoint, uint32_t width, uint32_t height)
    : m_XferEvent(provider),
      m_pEndPoint(endpoint),
      m_DataBuffer(nullptr),
      m_Width(width),
      m_Height(height),
      m_pServiceProvider(provider) {
  saxfer::Transfer<XferDataPacket>::BindEvent(*this);
  saxfer::Transfer<XferDataPacket>::TakeBuffer(*this);
  std::lock_guard<std::mutex> lk(g_KeystreamLock);
  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  m_Pixels = pixels <= kCapacity ? static_cast<uint32_t>(pixels) : kCapacity;
}

XferDataPacket::~XferDataPacket() { saxfer::Transfer<XferDataPacket>::Release(*this); }
bool XferDataPacket::BeginXfer() { return saxfer::Transfer<XferDataPacket>::Begin(*this); }
bool XferDataPacket::FinishXfer() { return saxfer::Transfer<XferDataPacket>::Finish(*this); }
bool XferDataPacket::ReQueue() { return saxfer::Transfer<XferDataPacket>::ReQueue(*this); }
unsigned char* XferDataPacket::GetDataBuffer() { return saxfer::Transfer<XferDataPacket>::DataBuffer(*this); }
void XferDataPacket::SetReceivedForTest(uint32_t numBytes) {
  saxfer::Transfer<XferDataPacket>::SetReceived(*this, numBytes);
}

bool XferDataPacket::PreAnalyzeData() {
  m_XferType = XFER_NONE;
  m_pImageBuffer = nullptr;
  m_Header = K89_FrameHdr{};
  const uint64_t image = static_cast<uint64_t>(m_Width) * m_Height;
  if (m_NumBytes == kHeaderBytes) {
    K70_SA_FrameHdrEndianSwap(m_Header, m_DataBuffer, kHeaderBytes);
    m_XferType = XFER_HEADER;
  } else if (m_NumBytes == image) {
    m_pImageBuffer = m_DataBuffer;
    Descramble();
    m_XferType = XFER_IMAGE;
  } else if (m_NumBytes == image + kHeaderBytes) {
    K70_SA_FrameHdrEndianSwap(m_Header, m_DataBuffer + image, kHeaderBytes);
    m_pImageBuffer = m_DataBuffer;
    Descramble();
    m_XferType = XFER_IMAGE_AND_HEADER;
  }
  return true;
}

// The in-place descramble covers the class-wide pixel count, which may reach past the bytes
// received when a packet of another size was made since: those bytes must be the zeros they
// read as first, and count as written after.
void XferDataPacket::Descramble() {
  uint32_t pixels;
  {
    std::lock_guard<std::mutex> lk(g_KeystreamLock);
    pixels = m_Pixels;
  }
  if (pixels > m_Valid) {
    saxfer::Transfer<XferDataPacket>::Settle(*this);
    m_Valid = pixels;
    if (pixels > m_Dirty) m_Dirty = pixels;
  }
  XORImage(m_pImageBuffer, framekeys::K70SAStreamKey());
}

bool XferDataPacket::GenerateXORImage(uint16_t key, int count) {
  if (count < 1) return true;
  const uint32_t n = static_cast<uint32_t>(count) <= kCapacity ? static_cast<uint32_t>(count) : kCapacity;
  framecrypt::GenerateKeystream(key, m_XORImage, n);
  m_XORLastState = key;
  m_XORGenerated = n;
  return true;
}

bool XferDataPacket::XORImage(unsigned char* image, uint16_t key) {
  if (image == nullptr) return false;
  std::lock_guard<std::mutex> lk(g_KeystreamLock);
  // Also regenerate when more pixels are needed than were generated for this key, so a
  // full-size image after smaller ones is descrambled in full.
  if (m_XORLastState != key || m_Pixels > m_XORGenerated) GenerateXORImage(key, static_cast<int>(m_Pixels));
  framecrypt::XorWords(image, image, m_XORImage, m_Pixels);
  return true;
}

}  // namespace K70NS
