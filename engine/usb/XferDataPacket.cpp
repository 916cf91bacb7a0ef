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

// The bulk-read mechanics both packet kinds share: the wait event bound to the overlapped record,
// a read into the whole buffer, and a received count held to the buffer.
void BindEvent(BaseEvent& event, _OVERLAPPED& overlapped) {
  event.InitializeEvent(false, false);
  overlapped.hEvent = event.GetSystemEventHandle();
}

unsigned char* BeginRead(CCyUSBEndPoint* endpoint, unsigned char* buffer, uint32_t capacity, _OVERLAPPED* overlapped) {
  return endpoint == nullptr ? nullptr : endpoint->BeginDataXfer(buffer, static_cast<int>(capacity), overlapped);
}

bool FinishRead(CCyUSBEndPoint* endpoint, unsigned char* buffer, uint32_t capacity, _OVERLAPPED* overlapped,
                unsigned char* token, uint32_t& numBytes) {
  int length = 0;
  if (endpoint == nullptr || !endpoint->FinishDataXfer(buffer, length, overlapped, token, nullptr)) return false;
  numBytes = length > 0 && static_cast<uint32_t>(length) <= capacity ? static_cast<uint32_t>(length) : 0;
  return true;
}

uint32_t HeldToCapacity(uint32_t numBytes, uint32_t capacity) { return numBytes <= capacity ? numBytes : 0; }

}  // namespace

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
  BindEvent(m_XferEvent, m_Overlapped);
}

XferDataPacket::~XferDataPacket() {
  m_XferEvent.CloseHandle();
  delete[] m_DataBuffer;
}

bool XferDataPacket::BeginXfer() {
  m_XferToken = BeginRead(m_pEndPoint, m_DataBuffer, kCapacity, &m_Overlapped);
  return m_XferToken != nullptr;
}

bool XferDataPacket::FinishXfer() {
  if (!FinishRead(m_pEndPoint, m_DataBuffer, kCapacity, &m_Overlapped, m_XferToken, m_NumBytes)) return false;
  return PreAnalyzeData();
}

bool XferDataPacket::ReQueue() {
  m_NumBytes = 0;
  m_XferToken = nullptr;
  m_XferType = XFER_NONE;
  m_pImageBuffer = nullptr;
  std::memset(m_DataBuffer, 0, kCapacity);
  return BeginXfer();
}

void XferDataPacket::SetReceivedForTest(uint32_t numBytes) {
  m_NumBytes = HeldToCapacity(numBytes, kCapacity);
  PreAnalyzeData();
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
  BindEvent(m_XferEvent, m_Overlapped);
  std::lock_guard<std::mutex> lk(g_KeystreamLock);
  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  m_Pixels = pixels <= kCapacity ? static_cast<uint32_t>(pixels) : kCapacity;
}

XferDataPacket::~XferDataPacket() {
  m_XferEvent.CloseHandle();
  delete[] m_DataBuffer;
}

bool XferDataPacket::BeginXfer() {
  m_XferToken = BeginRead(m_pEndPoint, m_DataBuffer, kCapacity, &m_Overlapped);
  return m_XferToken != nullptr;
}

bool XferDataPacket::FinishXfer() {
  if (!FinishRead(m_pEndPoint, m_DataBuffer, kCapacity, &m_Overlapped, m_XferToken, m_NumBytes)) return false;
  return PreAnalyzeData();
}

bool XferDataPacket::ReQueue() {
  m_NumBytes = 0;
  m_XferToken = nullptr;
  m_XferType = XFER_NONE;
  m_pImageBuffer = nullptr;
  std::memset(m_DataBuffer, 0, kCapacity);
  return BeginXfer();
}

void XferDataPacket::SetReceivedForTest(uint32_t numBytes) {
  m_NumBytes = HeldToCapacity(numBytes, kCapacity);
  PreAnalyzeData();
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
