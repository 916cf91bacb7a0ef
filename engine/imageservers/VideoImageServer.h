// What the Quenby and Tellis servers share: servers fed frame by frame by the board's frame
// transfer, with the same members, message loop, trigger, mode entries and frame dispatch.
// Server is the line's class. It names its log tag (kTag), its LED codes for lights off and
// for frame 2 (kLedOff, kLedFrame2), its last image slot (kLastImage) and the last one of
// frame size (kLastFrameSlot), the frames skipped before a finger-lift frame (kLiftSkip), its
// frames in the order taken (kFramePlan), whether it runs the atomic process (kHasProcess)
// and whether its barcode time-out is on the board's timer (kBarcodeOnBoardTimer). It defines
// InitializeLine, HandleAcquire, HandleVideo, ArmBarcode and AfterProcessing, and may define
// any step under "Steps of the line" in place of the shared one; it names those it defines in
// kOwnSteps. These are plain calls, bound when the template is built: no virtual call is added
// on the way of a frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "engine/imageservers/IImageServerCntThread.h"

class DataMgr;
class IBSP;
class ICamera;
class IQuintorProc;
class ISensorInstance;
class IXServiceProvider;

// The steps a line may define in place of the shared ones. A line's own step hides the shared
// one by its name alone, so a misspelt name would leave the shared step running unnoticed: the
// line names its own steps in kOwnSteps, and a named step it does not define under that name,
// or one it defines without naming it, fails the build.
namespace videostep {

enum : unsigned {
  kNone = 0,
  kDetectPresence = 1u << 0,
  kEnterPD = 1u << 1,
  kEnterFrame = 1u << 2,
  kPrepareBarcode = 1u << 3,
  kLightsOff = 1u << 4,
  kEndCapture = 1u << 5,
  kAll = (1u << 6) - 1,
};

// Whether a member function pointer is a member of Line itself (not one it inherits).
template <class Line, class Member>
struct DefinedIn : std::false_type {};
template <class Line, class R, class... A>
struct DefinedIn<Line, R (Line::*)(A...)> : std::true_type {};
template <class Line, class R, class... A>
struct DefinedIn<Line, R (Line::*)(A...) const> : std::true_type {};
template <class Line, class R, class... A>
struct DefinedIn<Line, R (Line::*)(A...) noexcept> : std::true_type {};
template <class Line, class R, class... A>
struct DefinedIn<Line, R (Line::*)(A...) const noexcept> : std::true_type {};

}  // namespace videostep

template <class Server, class PD, size_t kFrameCounters>
class VideoImageServer : public IImageServerCntThread {
 public:
  ~VideoImageServer() override;

  bool Initialize() override;
  bool Run() override;
  bool Close() override;

  bool HandleInstruction(unsigned char* payload, int payloadSize) override;
  Acquisition_State HandleImageEvent() override;
  bool ArmTrigger(unsigned int trigger) override;
  bool ChangeMode(Acquisition_State mode) override;
  bool PerformMatch() override;
  bool PerformTest() override { return true; }

  bool ReissueRequest(ThreadMessage* message);
  // The frame stream has ended: the system error now and at every later arm.
  void ReportFramesLost();
  // Paces frames to 75 ms; nothing calls it.
  int SleepAcq(int& lastFrameTime, bool flag);

  // Process-wide, touched only by the server thread: the board timer when frame 1 began.
  static uint32_t& start();

  Acquisition_State GetMode() const { return mode; }

  // Progress value of a capture that cannot go on (the host's ACQ_ERROR_SYSTEM).
  static constexpr ApplicationState kErrorSystem = static_cast<ApplicationState>(19);

 protected:
  // Image slots of the data manager that both lines use alike: the first two frames and the
  // presence-detection (and live) frame.
  static constexpr uint32_t kFrame1 = 1, kFrame2 = 2, kPD = 6;

  template <class... PDArgs>
  VideoImageServer(ISensorInstance* instance, IXServiceProvider* provider, uint32_t frameAttemptLimit,
                   PDArgs&&... pdArgs)
      : IImageServerCntThread(provider, ThreadType::ImageServer),
        provider(provider),
        pd(std::forward<PDArgs>(pdArgs)...),
        maxFrameAttempts(frameAttemptLimit),
        m_pInstance(instance) {
    CheckSteps();
  }

  // The handlers of the modes (virtual: tests stand in for them).
  virtual bool HandleIdle() { return false; }
  virtual bool HandlePD() = 0;
  virtual bool HandleFingerLift() = 0;
  virtual bool HandleBarcode() = 0;
  virtual int HandleProcessQualify() = 0;
  // Matches the stored probe against the stored gallery template, keeping the score.
  virtual bool HandleMatch();

  // Time-out check of the timed modes: true when it moved the server to Mode_Timeout.
  bool TimedOut(bool boardTimer = false);
  void Log(uint32_t level, const char* text);
  unsigned char* Image(uint32_t type);
  // Logs an image slot at the frame size, or at the processed size past the line's frames.
  void LogImage(uint32_t type);
  void Notify(ApplicationState state);
  // Sets an LED state, switching a running video stream off around it.
  void SetLEDAroundVideo(unsigned int ledState);
  // Entry of a frame under one lighting: automatic exposure up to aecLines first (0: as it
  // is), then the frame armed after `skip` frames.
  void EnterLitFrame(int frame, unsigned int led, int aecLines, int skip);
  // Prints the time-out of a frame's convergence and logs it; the frame is taken as it is.
  void ReportConvergenceTimeout(int frame);
  void UserLedsOff();

  // Steps of the line, with what they do unless the line has its own (named in kOwnSteps).
  // A presence-detection frame's handling.
  bool DetectPresence() { return HandlePD(); }
  // Before presence detection's first frame is armed.
  void EnterPD() {}
  // Entry of a mode only this line has (frames 3 to 5) and of 15 and 16.
  void EnterFrame(Acquisition_State) {}
  // Before the barcode's user LED.
  void PrepareBarcode() {}
  void LightsOff() { SetLED(Server::kLedOff); }
  // Idle, cancelled or latent.
  void EndCapture() { Self().LightsOff(); }

 public:
  IXServiceProvider* provider;
  IBSP* bsp = nullptr;
  ICamera* camera = nullptr;
  AppStateObserver* appState = nullptr;
  PD pd;
  DataMgr* dataMgr = nullptr;
  IQuintorProc* proc = nullptr;
  Acquisition_State mode = Mode_Idle;
  uint32_t frameAttempts[kFrameCounters] = {};
  uint32_t maxFrameAttempts;
  uint32_t modeStart = 0;
  uint32_t timeOutSeconds = 0;

 private:
  Server& Self() { return static_cast<Server&>(*this); }
  // Compile-time only: the line's kOwnSteps against the steps it defines. A template, so that
  // it is checked where a line is built and no code of it is left in the library.
  template <class Line = Server>
  static constexpr void CheckSteps();
  uint32_t CommandTimeOut() const;
  // The mode after `current` once its frame was taken.
  Acquisition_State NextMode(Acquisition_State current);
  static bool Planned(Acquisition_State frame);

  ISensorInstance* m_pInstance;
};

// A step found from the line is the line's own exactly when kOwnSteps names it.
#define VIDEO_IMAGE_SERVER_CHECK_STEP(Step)                                                            \
  static_assert(!(Line::kOwnSteps & videostep::k##Step) ||                                             \
                    videostep::DefinedIn<Line, decltype(&Line::Step)>::value,                          \
                "the line names " #Step " in kOwnSteps but defines no step of that name (misspelt?)"); \
  static_assert((Line::kOwnSteps & videostep::k##Step) ||                                              \
                    !videostep::DefinedIn<Line, decltype(&Line::Step)>::value,                         \
                "the line defines " #Step " in place of the shared step: name it in kOwnSteps")

template <class Server, class PD, size_t N>
template <class Line>
constexpr void VideoImageServer<Server, PD, N>::CheckSteps() {
  static_assert((Line::kOwnSteps & ~videostep::kAll) == 0, "kOwnSteps names a step the server does not have");
  VIDEO_IMAGE_SERVER_CHECK_STEP(DetectPresence);
  VIDEO_IMAGE_SERVER_CHECK_STEP(EnterPD);
  VIDEO_IMAGE_SERVER_CHECK_STEP(EnterFrame);
  VIDEO_IMAGE_SERVER_CHECK_STEP(PrepareBarcode);
  VIDEO_IMAGE_SERVER_CHECK_STEP(LightsOff);
  VIDEO_IMAGE_SERVER_CHECK_STEP(EndCapture);
}

#undef VIDEO_IMAGE_SERVER_CHECK_STEP
