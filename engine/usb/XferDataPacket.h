// One bulk transfer of an SA stream (R50: XferDataPacket; K70 SA: K70NS::XferDataPacket),
// classified by its byte count alone: a frame header, an image, or an image followed by the
// next frame's header. Also the frame header records of every line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/runtime/ByteReader.h"
#include "engine/runtime/QNSync.h"
#include "engine/usb/CCyUSBDevice.h"

class IXServiceProvider;

namespace saxfer {
// The transfer mechanics the two packet classes share.
template <class Packet>
struct Transfer;
}  // namespace saxfer

enum XferType : uint16_t {
  XFER_NONE = 0,
  XFER_HEADER = 1,
  XFER_IMAGE = 2,
  XFER_IMAGE_AND_HEADER = 3,
};

// Host-order copy of an SA frame header, kept as the 40 (K70 SA: 41) bytes of the wire form
// with each field converted in place (little-endian host order, written field by field).
template <size_t N>
struct SAFrameHdrBytes {
  uint8_t bytes[N] = {};
  uint32_t U32(size_t at) const { return QN::ByteReader(bytes, N).Le32At(at); }
  uint16_t U16(size_t at) const { return QN::ByteReader(bytes, N).Le16At(at); }
  uint32_t LEDState() const { return U32(8); }
  uint8_t ACQ_Step() const { return bytes[26]; }
};
struct R70_SA_FrameHdr : SAFrameHdrBytes<40> {
  uint32_t SOF() const { return U32(0); }
  uint32_t Fn() const { return U32(4); }
};
struct K89_FrameHdr : SAFrameHdrBytes<41> {
  uint32_t Fn() const { return U32(0); }
};

// The tagged header of the K70 and R70 lines as the host keeps it; all-ones is "not set".
struct K70_FrameHdr {
  uint32_t FrameNum = 0xFFFFFFFFu;
  uint32_t CryptState = 0xFFFFFFFFu;
  uint16_t LEDState = 0xFFFF;
};
typedef K70_FrameHdr R70_FrameHdr;

constexpr uint32_t kR50SOF = 0x12345678u;
constexpr uint32_t kR50SOFAlt = 0x00050000u;

// Converts one R50 header (40 wire bytes of the size at src); false (and only the SOF in dst)
// for a bad SOF, and false with dst cleared when fewer bytes are there.
bool R50_SA_FrameHdrEndianSwap(R70_SA_FrameHdr& dst, const uint8_t* src, size_t size);
// Converts one K70 SA header (41 wire bytes); refused (dst cleared) only when fewer are there.
bool K70_SA_FrameHdrEndianSwap(K89_FrameHdr& dst, const uint8_t* src, size_t size);

class XferDataPacket {
 public:
  static constexpr uint32_t kCapacity = 0x40000;
  static constexpr uint32_t kHeaderBytes = 40;

  XferDataPacket(IXServiceProvider* provider, CCyUSBEndPoint* endpoint, uint32_t width, uint32_t height);
  virtual ~XferDataPacket();
  XferDataPacket(const XferDataPacket&) = delete;
  XferDataPacket& operator=(const XferDataPacket&) = delete;

  virtual unsigned char* GetImageBuffer() { return m_pImageBuffer; }
  virtual uint32_t GetImageBufferSize() { return m_Width * m_Height; }
  virtual uint32_t GetWidth() { return m_Width; }
  virtual uint32_t GetHeight() { return m_Height; }
  virtual uint32_t GetNumBytes() { return m_NumBytes; }
  virtual unsigned char* GetDataBuffer();
  virtual uint16_t GetXferStatus() { return m_XferType; }
  virtual uint8_t GetAcqStep() { return m_Header.ACQ_Step(); }
  virtual uint32_t GetLEDState() { return m_Header.LEDState(); }
  virtual uint16_t GetXferType() { return m_XferType; }

  bool BeginXfer();
  bool FinishXfer();
  bool ReQueue();
  bool PreAnalyzeData();
  const R70_SA_FrameHdr& Header() const { return m_Header; }
  BaseEvent& Event() { return m_XferEvent; }
  // Test seam: the byte count a transfer received, then classified.
  void SetReceivedForTest(uint32_t numBytes);

 private:
  template <class Packet>
  friend struct saxfer::Transfer;

  uint32_t m_NumBytes = 0;
  unsigned char* m_XferToken = nullptr;
  BaseEvent m_XferEvent;
  _OVERLAPPED m_Overlapped;
  R70_SA_FrameHdr m_Header;
  CCyUSBEndPoint* m_pEndPoint;
  unsigned char* m_DataBuffer;
  uint32_t m_Width, m_Height;
  uint16_t m_XferType = XFER_NONE;
  unsigned char* m_pImageBuffer = nullptr;
  [[maybe_unused]] IXServiceProvider* m_pServiceProvider;
  // The receive buffer's zeros are made lazily (saxfer::Transfer): it reads as its first
  // m_Valid bytes and zeros after them; bytes from m_Dirty on are zero already.
  uint32_t m_Valid = 0;
  uint32_t m_Dirty = 0;
  bool m_InFlight = false;
};

namespace K70NS {

class XferDataPacket {
 public:
  static constexpr uint32_t kCapacity = 360960;
  static constexpr uint32_t kHeaderBytes = 41;

  XferDataPacket(IXServiceProvider* provider, CCyUSBEndPoint* endpoint, uint32_t width, uint32_t height);
  virtual ~XferDataPacket();
  XferDataPacket(const XferDataPacket&) = delete;
  XferDataPacket& operator=(const XferDataPacket&) = delete;

  virtual unsigned char* GetImageBuffer() { return m_pImageBuffer; }
  virtual uint32_t GetImageBufferSize() { return m_Width * m_Height; }
  virtual uint32_t GetWidth() { return m_Width; }
  virtual uint32_t GetHeight() { return m_Height; }
  virtual uint32_t GetNumBytes() { return m_NumBytes; }
  virtual unsigned char* GetDataBuffer();
  virtual uint16_t GetXferStatus() { return m_XferType; }
  virtual uint8_t GetAcqStep() { return m_Header.ACQ_Step(); }
  virtual uint32_t GetLEDState() { return m_Header.LEDState(); }
  virtual uint16_t GetXferType() { return m_XferType; }

  bool BeginXfer();
  bool FinishXfer();
  bool ReQueue();
  bool PreAnalyzeData();
  const K89_FrameHdr& Header() const { return m_Header; }
  BaseEvent& Event() { return m_XferEvent; }
  void SetReceivedForTest(uint32_t numBytes);

  // Class-wide keystream of the line's fixed stream key.
  static bool GenerateXORImage(uint16_t key, int count);
  static bool XORImage(unsigned char* image, uint16_t key);

 private:
  void Descramble();
  template <class Packet>
  friend struct saxfer::Transfer;

  static uint32_t m_Pixels;
  static unsigned char m_XORImage[kCapacity];
  static int32_t m_XORLastState;  // -1: no key recorded
  static uint32_t m_XORGenerated;  // keystream bytes valid for m_XORLastState

  uint32_t m_NumBytes = 0;
  unsigned char* m_XferToken = nullptr;
  BaseEvent m_XferEvent;
  _OVERLAPPED m_Overlapped;
  K89_FrameHdr m_Header;
  CCyUSBEndPoint* m_pEndPoint;
  unsigned char* m_DataBuffer;
  uint32_t m_Width, m_Height;
  uint16_t m_XferType = XFER_NONE;
  unsigned char* m_pImageBuffer = nullptr;
  [[maybe_unused]] IXServiceProvider* m_pServiceProvider;
  // The receive buffer's zeros are made lazily (saxfer::Transfer): it reads as its first
  // m_Valid bytes and zeros after them; bytes from m_Dirty on are zero already.
  uint32_t m_Valid = 0;
  uint32_t m_Dirty = 0;
  bool m_InFlight = false;
};

}  // namespace K70NS
