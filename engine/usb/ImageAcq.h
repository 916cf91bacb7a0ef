// Image acquisition of the K70 and R70 lines: a ring of bulk reads kept queued on the
// sensor's stream, the tagged frame headers and their sequence, the current image with its
// frame stamp, descrambling on request and the debug stack. Both lines share one body; where
// the R70 line differs, the line flag decides.
#pragma once

#include <cstdint>
#include <deque>

#include "engine/runtime/BaseMutex.h"
#include "engine/runtime/QNSync.h"
#include "engine/usb/BoardSupport.h"
#include "engine/usb/VideoLine.h"
#include "engine/usb/CCyUSBDevice.h"
#include "engine/usb/XferDataPacket.h"

class IXServiceProvider;

struct FrameXferRecord {
  unsigned char* token = nullptr;
  unsigned char* buffer = nullptr;
  _OVERLAPPED overlapped;
  BaseEvent* event = nullptr;
  K70_FrameHdr hdr;
};

// 18 bytes, little-endian, ahead of every frame of the debug stack and over the first bytes
// of the current image.
constexpr uint32_t kFrameStampBytes = 18;

class VideoImageAcq {
 public:
  using Line = VideoLine;
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  static constexpr uint16_t kDebugCapacity = 1000;

  VideoImageAcq(IBSP* bsp, Line line);
  virtual ~VideoImageAcq();
  VideoImageAcq(const VideoImageAcq&) = delete;
  VideoImageAcq& operator=(const VideoImageAcq&) = delete;

  bool StartImageEvents(bool debugStack);
  bool StopImageEvents();
  bool AcquireImage();
  IEvent* GetNextImageEvent();
  bool GetImage(unsigned char* buffer);
  bool GetLEDState(_SENSOR_LED_TYPE& state);
  static bool CheckHdr(const K70_FrameHdr& hdr);
  // The header code's LED state of each line; false where the code has none.
  static bool MapLEDCode(Line line, uint16_t code, _SENSOR_LED_TYPE& state);

  uint32_t Rows() const { return m_Rows; }
  uint32_t XferSize() const { return m_XferSize; }
  int NumXfers() const { return m_NumXfers; }
  int DebugCount() const { return m_DebugCount; }
  // Collections in a row that failed (reset by any collection that did not).
  int FailedInARow() const { return m_FailedInARow; }

  // Test-only: where the debug stack file goes (null or empty: the working directory).
  static void SetDebugStackFolderForTest(const char* folder);
  // Test-only: the debug stack's capacity (1000 by default).
  static void SetDebugCapacityForTest(uint16_t capacity);

 private:
  bool CheckAndExtractHdr(unsigned char* header);
  void ExtractHdrInfo(unsigned char* header);
  void ProcessAndCopyXfer(FrameXferRecord* record, uint32_t count);
  unsigned char* CopyHdr(unsigned char* at, uint32_t count);
  void ClearXferDataQ() { m_XferQueue.clear(); }
  bool WriteDebugStack();
  void GenerateXORImage(uint16_t key, uint32_t count);
  void XORImage(const unsigned char* src, unsigned char* dst, uint32_t count, uint16_t key);
  void Log(uint32_t level, const char* text);
  void SendKey(const char* text);
  void FreeEvents();
  CCyBulkEndPoint* BulkIn() const;

  Line m_Line;
  IBSP* m_pBSP;
  ICamera* m_pCamera;
  CCyUSBDevice* m_pDevice;
  IXServiceProvider* m_pServiceProvider;
  unsigned char* m_XORImage = nullptr;
  int32_t m_XORLastState = -1;
  uint32_t m_XORGenerated = 0;
  int m_NumXfers;
  uint32_t m_Rows = 0, m_Cols = 0;
  int m_AcqCount = -1;
  int m_FrameStart = 0;
  int m_FailedInARow = 0;
  BaseMutex m_Lock;
  std::deque<FrameXferRecord*> m_XferQueue;
  FrameXferRecord* m_pXfers = nullptr;
  K70_FrameHdr m_CurHdr;
  unsigned char* m_pCurImage = nullptr;
  uint16_t m_Key = 0;
  uint32_t m_XferSize = 0;
  int m_DebugCount = -1;
  uint16_t m_DebugCapacity;
  unsigned char** m_ppDebugFrames = nullptr;
  uint32_t m_DebugRecordSize = 0;
  bool m_DebugStack = false;
  unsigned char* m_pFrameBuffer = nullptr;
};

class K70ImageAcq : public VideoImageAcq {
 public:
  explicit K70ImageAcq(IBSP* bsp) : VideoImageAcq(bsp, Line::K70) {}
};

class R70ImageAcq : public VideoImageAcq {
 public:
  explicit R70ImageAcq(IBSP* bsp) : VideoImageAcq(bsp, Line::R70) {}
};
