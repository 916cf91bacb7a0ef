#include "engine/usb/XferDataPacket.h"

#include <cstring>
#include <mutex>

#include "engine/usb/FrameKeys.h"
#include "engine/usb/FrameKeystream.h"

namespace {

uint32_t BE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void Swap16(uint8_t* dst, const uint8_t* src) { PutLE16(dst, static_cast<uint16_t>((src[0] << 8) | src[1])); }

// Offsets 8 to 38 are the same in both SA headers.
void ConvertCommon(uint8_t* dst, const uint8_t* src) {
  PutLE32(dst + 8, BE32(src + 8));
  for (int i = 0; i < 7; ++i) Swap16(dst + 12 + 2 * i, src + 12 + 2 * i);
  dst[26] = src[26];
  Swap16(dst + 27, src + 27);
  Swap16(dst + 29, src + 29);
  PutLE32(dst + 31, BE32(src + 31));
  std::memcpy(dst + 35, src + 35, 4);
  dst[39] = 0;
}

std::mutex g_KeystreamLock;

}  // namespace

namespace saxfer {

// The bulk-read mechanics both packet kinds share: the wait event bound to the overlapped
// record, a read into the whole buffer, a received count held to the buffer and then
// classified by the packet's own PreAnalyzeData.
template <class Packet>
struct Transfer {
  static constexpr uint32_t kCapacity = Packet::kCapacity;

  static void BindEvent(Packet& p) {
    p.m_XferEvent.InitializeEvent(false, false);
    p.m_Overlapped.hEvent = p.m_XferEvent.GetSystemEventHandle();
  }
  static void Release(Packet& p) {
    p.m_XferEvent.CloseHandle();
    delete[] p.m_DataBuffer;
  }
  static bool Begin(Packet& p) {
    p.m_XferToken = p.m_pEndPoint == nullptr
                        ? nullptr
                        : p.m_pEndPoint->BeginDataXfer(p.m_DataBuffer, static_cast<int>(kCapacity), &p.m_Overlapped);
    return p.m_XferToken != nullptr;
  }
  static bool Finish(Packet& p) {
    int length = 0;
    if (p.m_pEndPoint == nullptr ||
        !p.m_pEndPoint->FinishDataXfer(p.m_DataBuffer, length, &p.m_Overlapped, p.m_XferToken, nullptr))
      return false;
    p.m_NumBytes = length > 0 && static_cast<uint32_t>(length) <= kCapacity ? static_cast<uint32_t>(length) : 0;
    return p.PreAnalyzeData();
  }
  static bool ReQueue(Packet& p) {
    p.m_NumBytes = 0;
    p.m_XferToken = nullptr;
    p.m_XferType = XFER_NONE;
    p.m_pImageBuffer = nullptr;
    std::memset(p.m_DataBuffer, 0, kCapacity);
    return Begin(p);
  }
  static void SetReceived(Packet& p, uint32_t numBytes) {
    p.m_NumBytes = numBytes <= kCapacity ? numBytes : 0;
    p.PreAnalyzeData();
  }
};

}  // namespace saxfer

bool R50_SA_FrameHdrEndianSwap(R70_SA_FrameHdr& dst, const uint8_t* src) {
  dst = R70_SA_FrameHdr{};
  const uint32_t sof = BE32(src);
  PutLE32(dst.bytes, sof);
  if (sof != kR50SOF && sof != kR50SOFAlt) return false;
  PutLE32(dst.bytes + 4, BE32(src + 4));
  ConvertCommon(dst.bytes, src);
  return true;
}

bool K70_SA_FrameHdrEndianSwap(K89_FrameHdr& dst, const uint8_t* src) {
  dst = K89_FrameHdr{};
  PutLE32(dst.bytes, BE32(src));
  ConvertCommon(dst.bytes, src);
  dst.bytes[39] = src[40];
  dst.bytes[40] = 0;
  return true;
}

// ---------------------------------------------------------------- R50

XferDataPacket::XferDataPacket(IXServiceProvider* provider, CCyUSBEndPoint* endpoint, uint32_t width, uint32_t height)
    : m_XferEvent(provider),
      m_pEndPoint(endpoint),
      m_DataBuffer(new unsigned char[kCapacity]()),
      m_Width(width),
      m_Height(height),
      m_pServiceProvider(provider) {
  saxfer::Transfer<XferDataPacket>::BindEvent(*this);
}

XferDataPacket::~XferDataPacket() { saxfer::Transfer<XferDataPacket>::Release(*this); }
bool XferDataPacket::BeginXfer() { return saxfer::Transfer<XferDataPacket>::Begin(*this); }
bool XferDataPacket::FinishXfer() { return saxfer::Transfer<XferDataPacket>::Finish(*this); }
bool XferDataPacket::ReQueue() { return saxfer::Transfer<XferDataPacket>::ReQueue(*this); }
void XferDataPacket::SetReceivedForTest(uint32_t numBytes) {
  saxfer::Transfer<XferDataPacket>::SetReceived(*this, numBytes);
}

bool XferDataPacket::PreAnalyzeData() {
  m_XferType = XFER_NONE;
  m_pImageBuffer = nullptr;
  m_Header = R70_SA_FrameHdr{};
  const uint64_t image = static_cast<uint64_t>(m_Width) * m_Height;
  if (m_NumBytes == kHeaderBytes) {
    if (R50_SA_FrameHdrEndianSwap(m_Header, m_DataBuffer)) m_XferType = XFER_HEADER;
  } else if (m_NumBytes == image) {
    m_pImageBuffer = m_DataBuffer;
    m_XferType = XFER_IMAGE;
  } else if (m_NumBytes == image + kHeaderBytes) {
    R50_SA_FrameHdrEndianSwap(m_Header, m_DataBuffer + image);
    // The trailing header is taken whatever its SOF says.
    if (m_Header.SOF() != kR50SOF && m_Header.SOF() != kR50SOFAlt) {
      R70_SA_FrameHdr raw;
      PutLE32(raw.bytes, BE32(m_DataBuffer + image));
      PutLE32(raw.bytes + 4, BE32(m_DataBuffer + image + 4));
      ConvertCommon(raw.bytes, m_DataBuffer + image);
      m_Header = raw;
    }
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
      m_DataBuffer(new unsigned char[kCapacity]()),
      m_Width(width),
      m_Height(height),
      m_pServiceProvider(provider) {
  saxfer::Transfer<XferDataPacket>::BindEvent(*this);
  std::lock_guard<std::mutex> lk(g_KeystreamLock);
  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  m_Pixels = pixels <= kCapacity ? static_cast<uint32_t>(pixels) : kCapacity;
}

XferDataPacket::~XferDataPacket() { saxfer::Transfer<XferDataPacket>::Release(*this); }
bool XferDataPacket::BeginXfer() { return saxfer::Transfer<XferDataPacket>::Begin(*this); }
bool XferDataPacket::FinishXfer() { return saxfer::Transfer<XferDataPacket>::Finish(*this); }
bool XferDataPacket::ReQueue() { return saxfer::Transfer<XferDataPacket>::ReQueue(*this); }
void XferDataPacket::SetReceivedForTest(uint32_t numBytes) {
  saxfer::Transfer<XferDataPacket>::SetReceived(*this, numBytes);
}

bool XferDataPacket::PreAnalyzeData() {
  m_XferType = XFER_NONE;
  m_pImageBuffer = nullptr;
  m_Header = K89_FrameHdr{};
  const uint64_t image = static_cast<uint64_t>(m_Width) * m_Height;
  if (m_NumBytes == kHeaderBytes) {
    K70_SA_FrameHdrEndianSwap(m_Header, m_DataBuffer);
    m_XferType = XFER_HEADER;
  } else if (m_NumBytes == image) {
    m_pImageBuffer = m_DataBuffer;
    XORImage(m_pImageBuffer, framekeys::K70SAStreamKey());
    m_XferType = XFER_IMAGE;
  } else if (m_NumBytes == image + kHeaderBytes) {
    K70_SA_FrameHdrEndianSwap(m_Header, m_DataBuffer + image);
    m_pImageBuffer = m_DataBuffer;
    XORImage(m_pImageBuffer, framekeys::K70SAStreamKey());
    m_XferType = XFER_IMAGE_AND_HEADER;
  }
  return true;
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
