// The video DMA thread of the K70 and R70 lines: owns the line's image acquisition, keeps
// the bulk stream running while video is on, and serves one capture at a time, delivering
// the image to the image server with a thread message.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/runtime/BaseMutex.h"
#include "engine/runtime/Configuration.h"
#include "engine/runtime/QNThread.h"
#include "engine/usb/BoardSupport.h"
#include "engine/usb/ImageAcq.h"

constexpr uint32_t kVDMAMsgCapture = 0x2000;
constexpr uint32_t kVDMAMsgStreamOn = 0x2001;
constexpr uint32_t kVDMAMsgStreamOff = 0x2002;
constexpr uint32_t kVDMAMsgLEDState = 0x2004;
constexpr uint32_t kVDMAMsgDebugStack = 0x2008;
constexpr uint32_t kSvcRstShutdown = 16;
// Sent to the image server when the thread ends for want of frames: nothing restarts the
// stream, so a capture waiting for frames ends only through this.
constexpr uint32_t kFramesLostMsg = 0x2004;

class VDMAThread : public BaseThread {
 public:
  VDMAThread(IBSP* bsp, VideoImageAcq::Line line);
  ~VDMAThread() override;

  bool Initialize() override { return true; }
  bool Run() override;

  bool Enable_Video_Stream(bool on);
  bool IssueCapture(unsigned char* buffer, uint32_t skip);
  bool Set_LED_State(_SENSOR_LED_TYPE state);
  bool Enable_LED_State(_SENSOR_LED_TYPE state);
  bool CaptureImage(unsigned char* buffer);

  bool Streaming() const { return m_Streaming.load(); }
  uint32_t SkipCount() const { return m_SkipCount.load(); }
  // The LED state the next captured frames must carry.
  uint32_t LEDState() const { return m_LEDState.load(); }
  bool DebugStack() const { return m_DebugStack.load(); }
  bool CapturePending() const { return m_pCaptureBuffer.load() != nullptr; }
  bool Ended() const { return m_Ended.load(); }
  VideoImageAcq* ImageAcq() { return m_pImageAcq.load(); }
  // How long Enable_Video_Stream waits for the thread at most.
  static constexpr uint32_t kEnableWaitMs = 2000;
  // Each wait for a frame, unless the line's configuration gives another (its frame wait).
  static constexpr uint32_t kImageWaitMs = kSensorFrameWaitMs;

 private:
  bool HandleControlMessage();
  void Handle(ThreadMessage* message);
  void HandleNewImageAvailable();
  void Log(uint32_t level, const char* text);
  bool PostByte(uint32_t type, unsigned char value);
  // The line configuration's frame wait, read at each wait; kImageWaitMs without one.
  uint32_t ImageWaitMs() const;

  VideoImageAcq::Line m_Line;
  IBSP* m_pBSP;
  BaseMutex m_Lock;
  std::atomic<VideoImageAcq*> m_pImageAcq{nullptr};
  std::atomic<uint32_t> m_LEDState{SENSOR_LED_NONE};
  std::atomic<uint32_t> m_SkipCount{0};
  // Written by the thread only; atomic so callers may see whether a capture is pending.
  std::atomic<unsigned char*> m_pCaptureBuffer{nullptr};
  std::atomic<bool> m_Streaming{false};
  std::atomic<bool> m_DebugStack{false};
  std::atomic<bool> m_Ended{false};
  IThreadObserver* m_pThreadObserver;
  const char* m_Name;
};

class K70VDMAThread : public VDMAThread {
 public:
  explicit K70VDMAThread(IBSP* bsp) : VDMAThread(bsp, VideoImageAcq::Line::K70) {}
};

class R70VDMAThread : public VDMAThread {
 public:
  explicit R70VDMAThread(IBSP* bsp) : VDMAThread(bsp, VideoImageAcq::Line::R70) {}
};
