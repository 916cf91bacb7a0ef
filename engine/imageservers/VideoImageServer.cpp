/*
 * Runs the capture state machine shared by the Quenby and Tellis video servers. Triggers and image
 * events move `mode`, and ChangeMode does the work of entering a mode: progress, lights, timers
 * and camera requests. HandleImageEvent gives a frame to the handler of the current mode, and
 * NextMode picks the successor once that handler is done. Steps that differ per line go through
 * Self(), while Server's constants supply the frame plan, LED states and slot limits. Processing
 * and matching run inside ChangeMode, so that call returns only after their result has been
 * handled. Initialize must run first, as it fetches the camera, data manager and provider.
 */
#include "engine/imageservers/VideoImageServer.h"

#include <cstdio>
#include <cstring>

#include "engine/imageservers/ImageServerCommon.h"
#include "engine/imageservers/QuenbyImageServerCntThread.h"
#include "engine/imageservers/QuintorProcINT16.h"
#include "engine/imageservers/TellisImageServerCntThread.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/usb/BoardSupport.h"
#include "engine/usb/ISensorInstance.h"

namespace {

// Smallest payload accepted for a reissue: it has to hold the buffer address that is copied out of
// it.
constexpr uint32_t kReissueSize = 8;
// Processing result: the data manager refused to store a result.
constexpr int kResultStore = 9;

}  // namespace

template <class Server, class PD, size_t N>
VideoImageServer<Server, PD, N>::~VideoImageServer() { imageserver::CloseProc(proc); }

// Board timer value taken when frame 1 is triggered and read again on entering processing. Being a
// function static, there is one per template instantiation, shared by all server objects of that
// line.
template <class Server, class PD, size_t N>
uint32_t& VideoImageServer<Server, PD, N>::start() {
  static uint32_t value = 0;
  return value;
}

template <class Server, class PD, size_t N>
bool VideoImageServer<Server, PD, N>::Initialize() {
  BaseThread::Initialize();
  if (m_pInstance != nullptr) {
    bsp = m_pInstance->GetBSP();
    camera = bsp != nullptr ? bsp->GetCamera() : nullptr;
    appState = m_pInstance->GetAppStateObserver();
    dataMgr = m_pInstance->GetDataMgr();
    // A provider set earlier stays in place when the instance has none to offer.
    if (m_pInstance->GetServiceProvider() != nullptr) provider = m_pInstance->GetServiceProvider();
  }
  // Created only if nothing has set a processing object yet, and released through CloseProc in the
  // destructor. InitializeLine comes last, so the line's own setup finds the handles and proc
  // already filled in.
  if (proc == nullptr) proc = new QuintorProcINT16(m_pInstance);
  Self().InitializeLine();
  return true;
}

template <class Server, class PD, size_t N>
bool VideoImageServer<Server, PD, N>::Run() {
  BaseThread::Run();
  // The loop gets two callbacks: one for reissue messages, one for the end of the frame stream.
  return imageserver::RunMessageLoop(*this, [this](ThreadMessage* m) { ReissueRequest(m); },
                                     [this] { ReportFramesLost(); });
}

template <class Server, class PD, size_t N>
bool VideoImageServer<Server, PD, N>::Close() {
  BaseThread::Close();
  return false;
}

template <class Server, class PD, size_t N>
bool VideoImageServer<Server, PD, N>::HandleInstruction(unsigned char* payload, int payloadSize) {
  imageserver::DispatchInstruction(*this, payload, payloadSize, Server::kHasProcess);
  return true;
}

template <class Server, class PD, size_t N>
bool VideoImageServer<Server, PD, N>::ArmTrigger(unsigned int trigger) {
  // Once the frame stream has ended every arm but a cancel reports it again.
  if (FramesLost() && trigger != 0) {
    ReportFramesLost();
    return true;
  }
  // Starts as the current mode, and ChangeMode is called only when the trigger maps to a mode; any
  // other trigger leaves the capture as it is, yet still returns true.
  Acquisition_State next = mode;
  if (imageserver::ModeOfTrigger(trigger, mode, Mode_PD, next)) ChangeMode(next);
  return true;
}

// Writes `mode` directly instead of calling ChangeMode, so no mode entry work runs. An image event
// that still arrives in this mode falls to the default case of HandleImageEvent and changes
// nothing.
template <class Server, class PD, size_t N>
void VideoImageServer<Server, PD, N>::ReportFramesLost() {
  // No frame comes any more: whatever waited for one ends, and the host reads the system error.
  mode = Mode_BSP_Error;
  Notify(kErrorSystem);
  Log(QNLoggerTrace, "Mode_BSP_Error: Set Led off");
  Self().LightsOff();
}

template <class Server, class PD, size_t N>
bool VideoImageServer<Server, PD, N>::ReissueRequest(ThreadMessage* message) {
  if (message == nullptr || message->payload == nullptr || message->payloadSize < kReissueSize) return false;
  void* buffer = nullptr;
  // Copied bytewise because the payload need not be aligned for a pointer.
  std::memcpy(&buffer, message->payload, sizeof(buffer));
  char text[80];
  std::snprintf(text, sizeof(text), "Reissue Image Request, buffer %p", buffer);
  Log(QNLoggerInfo, text);
  if (bsp == nullptr) return false;
  // The address comes from a message: only one of our own slots is re-armed.
  bool ours = false;
  for (uint32_t t = 1; t <= Server::kLastImage && !ours; ++t) ours = buffer != nullptr && Image(t) == buffer;
  if (!ours) return false;
  if (camera != nullptr) camera->Config_DMA(buffer, 0);
  return true;
}

template <class Server, class PD, size_t N>
bool VideoImageServer<Server, PD, N>::PerformMatch() {
  // Entering Mode_Match runs the match at once and then moves on to Mode_Idle, so the match is
  // over when this returns. The return value does not tell whether it succeeded; the score is left
  // in the data manager.
  ChangeMode(Mode_Match);
  return true;
}

template <class Server, class PD, size_t N>
bool VideoImageServer<Server, PD, N>::HandleMatch() {
  if (dataMgr == nullptr || proc == nullptr) return false;
  uint32_t score = 0;
  const bool ok = imageserver::MatchStored(dataMgr, proc, score);
  // A failed match leaves the previous score standing.
  if (ok) dataMgr->LastMatchScore() = score;
  return ok;
}

// Compares the time since the mode was entered with the command's limit, and itself switches to
// Mode_Timeout when that is exceeded. Callers must therefore return at once on true, since `mode`
// has changed under them. With a limit of 10 seconds, 10000 ms is still in time and 10001 ms is
// not.
template <class Server, class PD, size_t N>
bool VideoImageServer<Server, PD, N>::TimedOut(bool boardTimer) {
  // Zero means no limit, which is also what CommandTimeOut gives without a data manager.
  if (timeOutSeconds == 0) return false;
  uint32_t elapsed = 0;
  if (boardTimer && bsp != nullptr) {
    elapsed = bsp->Timer_Stop(modeStart);
  } else if (provider != nullptr) {
    elapsed = provider->GetDurationMS(modeStart);
  } else {
    return false;
  }
  if (elapsed <= timeOutSeconds * 1000u) return false;
  ChangeMode(Mode_Timeout);
  return true;
}

template <class Server, class PD, size_t N>
void VideoImageServer<Server, PD, N>::Log(uint32_t level, const char* text) { LogThrough(provider, level, Server::kTag, text); }

template <class Server, class PD, size_t N>
unsigned char* VideoImageServer<Server, PD, N>::Image(uint32_t type) { return imageserver::Image(dataMgr, type); }

template <class Server, class PD, size_t N>
void VideoImageServer<Server, PD, N>::LogImage(uint32_t type) {
  IQNLogger* logger = provider != nullptr ? provider->GetLogger() : nullptr;
  unsigned char* image = Image(type);
  if (logger == nullptr || image == nullptr) return;
  const _K600_INTERFACE_CONFIGURATION_TYPE* cfg = dataMgr->GetInterfaceConfiguration();
  // Slots up to kLastFrameSlot hold frames in the sensor's native size; the later ones are logged
  // with the composite size.
  const bool native = type <= Server::kLastFrameSlot;
  const int16_t w = static_cast<int16_t>(native ? cfg->Native_Image_Size_X : cfg->Composite_Image_Size_X);
  const int16_t h = static_cast<int16_t>(native ? cfg->Native_Image_Size_Y : cfg->Composite_Image_Size_Y);
  logger->Log_Image(QNLoggerDebug, Server::kTag, static_cast<Image_Type>(type), image, w, h);
}

template <class Server, class PD, size_t N>
void VideoImageServer<Server, PD, N>::Notify(ApplicationState state) {
  if (appState != nullptr) appState->NotifyEvent(state);
}

template <class Server, class PD, size_t N>
void VideoImageServer<Server, PD, N>::SetLEDAroundVideo(unsigned int ledState) {
  // Remembered up front because the ChangeMode calls below overwrite `mode`. Video is stopped, the
  // LED set and video started again, so the host sees the idle and video-on progress once more and
  // modeStart begins anew.
  const bool video = mode == Mode_Video_On;
  if (video) {
    Log(QNLoggerInfo, "SetLED: Video mode is on, turn off");
    ChangeMode(Mode_Video_Off);
  }
  char text[64];
  std::snprintf(text, sizeof(text), "SetLED: Setting LED to state: %d", static_cast<int>(ledState));
  Log(QNLoggerInfo, text);
  ILED* led = bsp != nullptr ? bsp->GetLED() : nullptr;
  if (led != nullptr) led->LED_Control(ledState);
  if (video) {
    Log(QNLoggerInfo, "SetLED: Video mode is on before setting LED, turn back on");
    ChangeMode(Mode_Video_On);
  }
}

// Common entry for a frame taken under its own LED. The order matters: exposure control first,
// then the light, and the DMA request last, so that the frame is asked for after its lighting has
// been commanded. The frame number doubles as the image slot, so frame 2 lands in Image(2).
template <class Server, class PD, size_t N>
void VideoImageServer<Server, PD, N>::EnterLitFrame(int frame, unsigned int led, int aecLines, int skip) {
  char text[48];
  std::snprintf(text, sizeof(text), "Acq Frame %d started", frame);
  Log(QNLoggerInfo, text);
  std::snprintf(text, sizeof(text), "Acq Frame %d: Set Led %d", frame, frame);
  Log(QNLoggerInfo, text);
  // Zero lines leaves the exposure control as it is.
  if (aecLines != 0 && camera != nullptr) camera->EnableAEC(true, 40, aecLines);
  SetLED(led);
  std::snprintf(text, sizeof(text), "Acq Frame %d: Trigger Image", frame);
  Log(QNLoggerInfo, text);
  if (camera != nullptr) camera->Config_DMA(Image(static_cast<uint32_t>(frame)), skip);
  std::snprintf(text, sizeof(text), "Acq Frame %d: Done", frame);
  Log(QNLoggerInfo, text);
}

template <class Server, class PD, size_t N>
void VideoImageServer<Server, PD, N>::ReportConvergenceTimeout(int frame) {
  char text[64];
  std::snprintf(text, sizeof(text), "*** FRAME %d CONVERGENCE TIMEOUT OCCURED", frame);
  std::printf("\n%s", text);
  std::fflush(stdout);
  Log(QNLoggerWarning, text);
}

template <class Server, class PD, size_t N>
void VideoImageServer<Server, PD, N>::UserLedsOff() {
  ILED* led = bsp != nullptr ? bsp->GetLED() : nullptr;
  if (led == nullptr) return;
  led->User_Green(false);
  led->User_Red(false);
}

template <class Server, class PD, size_t N>
uint32_t VideoImageServer<Server, PD, N>::CommandTimeOut() const { return dataMgr != nullptr ? dataMgr->GetCMD()->TimeOut : 0; }

template <class Server, class PD, size_t N>
bool VideoImageServer<Server, PD, N>::Planned(Acquisition_State frame) {
  for (Acquisition_State planned : Server::kFramePlan)
    if (planned == frame) return true;
  return false;
}

// Walks the line's frame plan: presence detect leads to the first planned frame, each frame to the
// one after it, and the last to processing. With a plan of frames 1 and 2 that gives PD, 1, 2,
// Processing. Any other mode, such as video, finger lift or barcode, ends in idle. The attempt
// counters are cleared on both entering and leaving the plan, so a new capture starts from zero.
template <class Server, class PD, size_t N>
Acquisition_State VideoImageServer<Server, PD, N>::NextMode(Acquisition_State current) {
  constexpr size_t kFrames = sizeof(Server::kFramePlan) / sizeof(Server::kFramePlan[0]);
  if (current == Mode_PD) {
    std::memset(frameAttempts, 0, sizeof(frameAttempts));
    return Server::kFramePlan[0];
  }
  for (size_t i = 0; i + 1 < kFrames; ++i)
    if (Server::kFramePlan[i] == current) return Server::kFramePlan[i + 1];
  if (current == Server::kFramePlan[kFrames - 1]) {
    std::memset(frameAttempts, 0, sizeof(frameAttempts));
    return Mode_Processing;
  }
  return Mode_Idle;
}

// Returns the mode in force afterwards, which may already be several steps on: finishing the last
// planned frame runs the whole processing stage before this returns.
template <class Server, class PD, size_t N>
Acquisition_State VideoImageServer<Server, PD, N>::HandleImageEvent() {
  Server& self = Self();
  bool done = false;
  switch (mode) {
    case Mode_Idle:
      done = HandleIdle();
      break;
    case Mode_PD:
      // TimedOut has already moved to Mode_Timeout, so the frame must not reach the presence
      // check.
      if (TimedOut()) return mode;
      Notify(appstate::kPresenceDetect);
      done = self.DetectPresence();
      break;
    case Mode_Acq_Frame_1:
    case Mode_Acq_Frame_2:
    case Mode_Acq_Frame_3:
    case Mode_Acq_Frame_4:
    case Mode_Acq_Frame_5:
      if (!Planned(mode)) return mode;  // a frame this line does not take
      Notify(appstate::kAcquiring);
      done = self.HandleAcquire();
      break;
    case Mode_Video_On:
      Notify(appstate::kVideoOn);
      done = self.HandleVideo();
      break;
    case Mode_Finger_Lift:
      if (TimedOut()) return mode;
      done = HandleFingerLift();
      break;
    case Mode_Barcode:
      if (TimedOut(Server::kBarcodeOnBoardTimer)) return mode;
      done = HandleBarcode();
      Notify(appstate::kPresenceDetect);
      break;
    default:
      return mode;
  }
  // The next mode follows from the mode the handler left.
  if (done) ChangeMode(NextMode(mode));
  return mode;
}

template <class Server, class PD, size_t N>
bool VideoImageServer<Server, PD, N>::ChangeMode(Acquisition_State newMode) {
  mode = newMode;
  // Restarted on every mode change, so a timeout counts from entry into the current mode and not
  // from the start of the capture.
  modeStart = provider != nullptr ? provider->GetTime() : 0;
  // Modes placed after Mode_Barcode in the enumeration are only recorded, with no progress report
  // and no hardware action.
  if (newMode > Mode_Barcode) return true;
  Server& self = Self();
  // Idle, cancelled and latent: the progress, then the lights off.
  const auto endCapture = [this, &self](ApplicationState state, const char* text) {
    Notify(state);
    Log(QNLoggerTrace, text);
    self.EndCapture();
  };
  switch (newMode) {
    case Mode_Idle:
      endCapture(appstate::kIdle, "Mode Idle: Set Led off");
      break;
    case Mode_PD:
      Log(QNLoggerInfo, "Triggered PD");
      timeOutSeconds = CommandTimeOut();
      // Results of the previous capture are dropped before the new one asks for its first image.
      if (dataMgr != nullptr) dataMgr->ClearLastBioData();
      self.EnterPD();
      Log(QNLoggerTrace, "Mode_PD: Called Acquire");
      Notify(appstate::kPresenceDetect);
      if (camera != nullptr) camera->Acquire(Image(kPD), 1);
      break;
    case Mode_Acq_Frame_1:
      Log(QNLoggerInfo, "Acq Frame 1 started");
      Notify(appstate::kAcquiring);
      Log(QNLoggerTrace, "Acq Frame 1: Called Snapshot");
      // Timing starts just before the snapshot, so the acquisition time covers all planned frames
      // but not the wait for a finger.
      start() = bsp != nullptr ? bsp->Timer_Start() : 0;
      if (camera != nullptr) camera->SnapShot(Image(kFrame1));
      break;
    case Mode_Acq_Frame_2:
      EnterLitFrame(2, Server::kLedFrame2, 0, 1);
      break;
    case Mode_Video_On: {
      Notify(appstate::kVideoOn);
      Log(QNLoggerInfo, "Mode_Video_On: Video on");
      // Video uses the presence-detect slot, as finger lift does, so starting any of these
      // overwrites the image the others left there.
      unsigned char* buffers[1] = {Image(kPD)};
      if (camera != nullptr) camera->Video_On(buffers, 1);
      break;
    }
    case Mode_Video_Off:
      Notify(appstate::kIdle);
      Log(QNLoggerInfo, "Mode_Video_Off: Video off");
      if (camera != nullptr) camera->Video_Off();
      break;
    case Mode_Processing: {
      Notify(appstate::kProcessing);
      const uint32_t elapsed = bsp != nullptr ? bsp->Timer_Stop(start()) : 0;
      if (dataMgr != nullptr) dataMgr->GetDiag()->Acquisition_Time_MS = static_cast<int16_t>(elapsed);
      char text[48];
      std::snprintf(text, sizeof(text), "Acq Complete %d ms", static_cast<int>(elapsed));
      Log(QNLoggerInfo, text);
      Log(QNLoggerTrace, "Mode Processing: Set Led off");
      // The lights go off before the processing call, which runs to its end on this thread.
      self.LightsOff();
      const int result = HandleProcessQualify();
      // Results 0 to 4 and a refused store end the capture here, through a nested ChangeMode that
      // leaves `mode` idle. Everything else, for example 5 or a negative value, is left to the
      // line's AfterProcessing, which then decides how the capture goes on.
      if ((result >= 0 && result <= 4) || result == kResultStore) {
        ChangeMode(Mode_Idle);
      } else {
        self.AfterProcessing(result);
      }
      break;
    }
    case Mode_Match:
      Notify(appstate::kProcessing);
      HandleMatch();
      ChangeMode(Mode_Idle);
      break;
    case Mode_Timeout:
      Log(QNLoggerTrace, "Mode Timeout: Set Led off");
      SetLED(Server::kLedOff);
      Notify(appstate::kTimeout);
      break;
    case Mode_Cancelled:
      endCapture(appstate::kCancelled, "Mode Cancelled: Set Led off");
      break;
    case Mode_Latent_Detected:
      endCapture(appstate::kLatent, "Mode Latent Detected: Set Led off");
      break;
    case Mode_Finger_Lift:
      timeOutSeconds = CommandTimeOut();
      Notify(appstate::kFingerLift);
      Log(QNLoggerTrace, "Fingerlift mode: Called Acquire ");
      if (camera != nullptr) camera->Acquire(Image(kPD), Server::kLiftSkip);
      break;
    case Mode_Barcode: {
      timeOutSeconds = CommandTimeOut();
      self.PrepareBarcode();
      ILED* led = bsp != nullptr ? bsp->GetLED() : nullptr;
      if (led != nullptr) led->User_Green(true);
      Log(QNLoggerTrace, "Mode_Barcode: Called Acquire");
      self.ArmBarcode();
      break;
    }
    default:
      // Acquisition frames 3 to 5 have no case above, so their lighting and camera setup belongs
      // to the line.
      self.EnterFrame(newMode);
      break;
  }
  return true;
}

// Paces the frames towards one every 75 ms. The first call, with lastFrameTime at zero or below,
// only takes the time. Later calls sleep for what remains: 30 ms elapsed gives a 45 ms sleep, 80
// ms gives none.
template <class Server, class PD, size_t N>
int VideoImageServer<Server, PD, N>::SleepAcq(int& lastFrameTime, bool flag) {
  if (provider == nullptr) return 1;
  if (lastFrameTime <= 0) {
    lastFrameTime = static_cast<int>(provider->GetTime());
    return 1;
  }
  const int elapsed = static_cast<int>(provider->GetDurationMS(static_cast<uint32_t>(lastFrameTime)));
  // Taken before the sleep, so the next call's elapsed time includes the time slept here.
  lastFrameTime = static_cast<int>(provider->GetTime());
  // The pacing word lives in the command record's spare word PAD_3, which nothing else uses.
  const uint16_t pacing = dataMgr != nullptr ? dataMgr->GetCMD()->PAD_3 : 0;
  const int wait = 75 - elapsed;
  // Pacing 1 sleeps regardless of the flag, 3 only while the flag is false, and other values turn
  // the sleep off.
  if (wait > 0 && (pacing == 1 || (pacing == 3 && !flag))) provider->Sleep(static_cast<uint32_t>(wait));
  return 1;
}

// The member bodies live in this source file, so a further line needs its own instantiation here
// or its server will not link.
template class VideoImageServer<QuenbyImageServerCntThread, veskPD, 2>;
template class VideoImageServer<TellisImageServerCntThread, TellisPD, 4>;
