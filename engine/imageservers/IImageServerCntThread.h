// The frame every image server shares: its operations after the thread's own, the
// acquisition modes and the progress values it reports.
#pragma once

#include <cstdint>

#include "engine/runtime/AppStateObserver.h"
#include "engine/runtime/QNThread.h"

enum Acquisition_State : uint32_t {
  Mode_Idle = 0,
  Mode_PD = 1,
  Mode_Acq_Frame_1 = 2,
  Mode_Acq_Frame_2 = 3,
  Mode_Acq_Frame_3 = 4,
  Mode_Acq_Frame_4 = 5,
  Mode_Video_On = 6,
  Mode_Video_Off = 7,
  Mode_Processing = 8,
  Mode_Match = 9,
  Mode_Timeout = 10,
  Mode_Cancelled = 11,
  Mode_Latent_Detected = 12,
  Mode_Finger_Lift = 13,
  Mode_Acq_Frame_5 = 14,
  Mode_Reserved_15 = 15,
  Mode_Reserved_16 = 16,
  Mode_Barcode = 17,
  Mode_SA_Triggered = 18,
  Mode_BSP_Error = 19,
  Mode_General_Error = 20,
};

// Progress values the servers report through the observer (the host's acquisition status
// is derived from them by the executive).
namespace appstate {
constexpr ApplicationState kIdle = static_cast<ApplicationState>(0);
constexpr ApplicationState kVideoOn = static_cast<ApplicationState>(3);
constexpr ApplicationState kPresenceDetect = static_cast<ApplicationState>(4);
constexpr ApplicationState kAcquiring = static_cast<ApplicationState>(5);
constexpr ApplicationState kProcessing = static_cast<ApplicationState>(6);
constexpr ApplicationState kCancelled = static_cast<ApplicationState>(7);
constexpr ApplicationState kTimeout = static_cast<ApplicationState>(8);
constexpr ApplicationState kLatent = static_cast<ApplicationState>(9);
constexpr ApplicationState kFingerLift = static_cast<ApplicationState>(11);
constexpr ApplicationState kFingerPresent = static_cast<ApplicationState>(12);
constexpr ApplicationState kMoveLeft = static_cast<ApplicationState>(13);
constexpr ApplicationState kMoveRight = static_cast<ApplicationState>(14);
constexpr ApplicationState kMoveUp = static_cast<ApplicationState>(15);
constexpr ApplicationState kMoveDown = static_cast<ApplicationState>(16);
constexpr ApplicationState kPositionOk = static_cast<ApplicationState>(17);
constexpr ApplicationState kNoFinger = static_cast<ApplicationState>(18);
}  // namespace appstate

// Message types an image server takes.
constexpr uint32_t kImageEventMsg = 0x2000;
constexpr uint32_t kInstructionMsg = 0x2001;
constexpr uint32_t kReissueMsg = 0x2002;
constexpr uint32_t kSensorCallbackMsg = 0x2003;

class IImageServerCntThread : public BaseThread {
 public:
  IImageServerCntThread(IXServiceProvider* provider, ThreadType type) : BaseThread(provider, type) {}
  ~IImageServerCntThread() override = default;

  virtual bool HandleInstruction(unsigned char* payload, int payloadSize) = 0;
  virtual Acquisition_State HandleImageEvent() = 0;
  virtual bool ArmTrigger(unsigned int trigger) = 0;
  virtual bool SetLED(unsigned int ledState) = 0;
  virtual bool SetVidStream(unsigned int videoMode) = 0;
  virtual bool ChangeMode(Acquisition_State mode) = 0;
  virtual bool PerformMatch() = 0;
  virtual bool PerformTest() = 0;
  virtual int Process() = 0;

  // The board's frame stream has ended for good: the capture that waits fails with the
  // system error, and so does every later arm, rather than waiting for frames that never come.
  void MarkFramesLost() { m_bFramesLost = true; }
  bool FramesLost() const { return m_bFramesLost; }

 private:
  bool m_bFramesLost = false;
};
