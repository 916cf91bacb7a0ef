/*
 * Drives a capture from trigger to stored template or match as a state machine fed by a message
 * queue. ChangeMode is the hub: it records the mode and its start time, tells the host, and does
 * the work of the new state, which may lead straight on to another. StartSA sets the board going;
 * its callbacks judge finger placement and post messages, which Run hands to HandleBSPcbEvent.
 * That waits for the sequence to end, has PostSA move the frames into the data manager, checks for
 * movement and enters processing. Initialize must succeed first, as it supplies the board, data
 * manager and processor used throughout.
 */
#include "engine/imageservers/QuenbySAImageServerCntThread.h"

#include <cstdio>
#include <cstring>

#include "engine/imageservers/ImageServerCommon.h"
#include "engine/imageservers/QuintorProcINT16.h"
#include "engine/imageservers/SAFrameWork.h"
#include "engine/runtime/ByteReader.h"
#include "engine/runtime/DataMgr.h"
#include "engine/usb/ISensorInstance.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/usb/BoardSupport.h"
#include "engine/usb/EEPROMRecords.h"

namespace {

constexpr const char* kTag = "QuenbySAImageServerCntThread.cpp";

// An instruction with this code carries a board state as its argument and is handled as if the
// board had reported it.
constexpr uint16_t kCmdSensorEvent = 0;
// Two little-endian 64-bit words: the tagged event number, then the state to enter.
constexpr uint32_t kCallbackPayload = 16;
constexpr uint64_t kCallbackTag = 0x40000;

// Data manager image slots.
constexpr uint32_t kFrame1 = 1, kFrame2 = 2, kMask = 5, kPD = 6, kDark = 7, kScaled = 8, kScaledMask = 12,
                   kComposite = 13;
// Board step of the movement comparison frame.
constexpr uint32_t kMovementStep = 12;
constexpr int kMaskLimit = 210;
// Cancels tried at quit, each waiting up to 300 ms for the board: well over the longest the
// board takes to leave a sequence (a read's 1 s time-out).
constexpr int kQuitCancels = 20;

// HandleProcess and HandleMatch return these numbers, and ChangeMode switches on the literal
// values, so a changed number must be changed there as well.
constexpr int kResultDone = 0, kResultPreProcess = 1, kResultExtract = 2, kResultMask = 6, kResultStore = 9,
              kResultMatchFailed = 4;

// Distortion words of the EEPROM image (bytes 310 and 314).
constexpr size_t kDistortionFirst = 8, kDistortionSecond = 10;

// A step frame that holds at least a full frame of the given size, or null.
const unsigned char* FramePixels(ISIATable* table, uint32_t step, uint32_t width, uint32_t height) {
  IImage* frame = table != nullptr ? table->Get_Acq_Frame(step) : nullptr;
  if (frame == nullptr || frame->GetImage() == nullptr) return nullptr;
  // Height may exceed the request, since extra rows are simply not read, but the width must be
  // equal: with longer rows each computed pixel offset after the first row would be wrong.
  if (frame->GetWidth() < width || frame->GetHeight() < height ||
      frame->GetWidth() != width)  // the arithmetic assumes the line's row length
    return nullptr;
  return frame->GetImage();
}

}  // namespace

int QuenbySAImageServerCntThread::LedStateOf(unsigned int ledCode) { return imageserver::LedStateOfCode(ledCode); }

QuenbySAImageServerCntThread::QuenbySAImageServerCntThread(ISensorInstance* instance, IXServiceProvider* provider)
    : IImageServerCntThread(provider, ThreadType::ImageServer), provider(provider), pd(provider),
      m_pInstance(instance) {}

QuenbySAImageServerCntThread::~QuenbySAImageServerCntThread() {
  // The thread runs our handlers: stop it before the members go.
  StopThread();
  // The processor was created in Initialize and is released only now, when no handler can still be
  // using it.
  imageserver::CloseProc(proc);
}

void QuenbySAImageServerCntThread::Log(uint32_t level, const char* text) {
  imageserver::Log(provider, kTag, level, text);
}

unsigned char* QuenbySAImageServerCntThread::Image(uint32_t type) { return imageserver::Image(dataMgr, type); }

// Logs with the native image size, so it suits only slots that hold a native-size image. The
// height is passed before the width.
void QuenbySAImageServerCntThread::LogImage(uint32_t type) {
  IQNLogger* logger = provider != nullptr ? provider->GetLogger() : nullptr;
  unsigned char* image = Image(type);
  if (logger == nullptr || image == nullptr) return;
  const _K600_INTERFACE_CONFIGURATION_TYPE* cfg = dataMgr->GetInterfaceConfiguration();
  logger->Log_Image(QNLoggerDebug, kTag, static_cast<Image_Type>(type), image,
                    static_cast<int16_t>(cfg->Native_Image_Size_Y), static_cast<int16_t>(cfg->Native_Image_Size_X));
}

void QuenbySAImageServerCntThread::Notify(uint32_t state) {
  if (appState != nullptr) appState->NotifyEvent(static_cast<ApplicationState>(state));
}

void QuenbySAImageServerCntThread::MarkBoardError() {
  if (dataMgr == nullptr) return;
  // Works on a copy of the status and writes it back whole, so the flag is added without losing
  // the other fields or flags already set.
  _K600_INTERFACE_STATUS_TYPE status = dataMgr->GetStatus();
  status.Board_Error_Flags |= kBoardErrorFlag;
  dataMgr->SetStatus(status);
}

// The order matters: the board and data manager come from the instance, the calibration from the
// board's EEPROM, and the processor and acquisition table are set up from that calibration. A
// false return can leave the earlier steps done.
bool QuenbySAImageServerCntThread::Initialize() {
  BaseThread::Initialize();
  imageserver::TakeStreamParts(m_pInstance, bsp, dataMgr, appState);
  EEPROM_Complete_Format_Type* image = bsp != nullptr ? bsp->GetEEPROM() : nullptr;
  if (image == nullptr || dataMgr == nullptr) return false;
  distortion[0] = static_cast<int16_t>(image->Device_Settings[kDistortionFirst]);
  distortion[1] = static_cast<int16_t>(image->Device_Settings[kDistortionSecond]);
  // An unset word takes the optics' nominal value.
  if (distortion[0] == 0) distortion[0] = -2;
  if (distortion[1] == 0) distortion[1] = 1505;
  const EEPROM_SA_Cal_Format_Type& cal = image->SA_Cal;
  // A processor left by an earlier call is used again, also when its Init failed then, so repeated
  // calls do not leak one.
  if (proc == nullptr) proc = new QuintorProcINT16(m_pInstance);
  _K600_INTERFACE_CONFIGURATION_TYPE* cfg = dataMgr->GetInterfaceConfiguration();
  uint32_t version = 0;
  if (proc->Init(QNPROC_OPAL_SENSOR_TYPE::QuenbySA, cfg->Composite_Image_Size_X, cfg->Composite_Image_Size_Y,
                 distortion, &cal, const_cast<unsigned char*>(dataMgr->GetSpoofModel()),
                 dataMgr->GetSizeOfSpoofModel(), version) == 0)
    return false;
  cfg->Spoof_Rev = static_cast<uint16_t>(version);
  pd.Initialize(&cal);
  // The calibrated gains have to be in the table before SetAcqTable uploads it, or the board would
  // capture with the old ones.
  if (!sia.Update_AcqTable_Gains(cal.Gain_Codes[0], cal.Gain_Codes[1], cal.Gain_Codes[2])) return false;
  if (bsp->SetAcqTable(sia.Steps()) != 0) {
    Log(QNLoggerError, "Initialize:: Unable to upload Acq table.");
    return false;
  }
  return true;
}

// Handles one message at a time, so a long capture poll or processing run holds up those queued
// behind it, a quit included.
bool QuenbySAImageServerCntThread::Run() {
  BaseThread::Run();
  for (;;) {
    WaitMessage(0);
    ThreadMessage* m = PopMessage();
    // A wake-up with nothing in the queue is not an error; the loop just waits again.
    if (m == nullptr) continue;
    const bool quit = m->type == kThreadMsgQuit;
    if (m->type == kInstructionMsg) {
      HandleInstruction(m->payload, static_cast<int>(m->payloadSize));
    } else if (m->type == kSensorCallbackMsg) {
      QN::ByteReader in(m->payload, m->payloadSize);
      const uint64_t word = in.Le64At(8);
      // A payload that is too short or could not be read is dropped without changing the mode. The
      // state is the second word, at byte 8.
      if (m->payloadSize >= kCallbackPayload && in.Ok())
        HandleBSPcbEvent(static_cast<Acquisition_State>(static_cast<uint32_t>(word)));
    } else if (quit && bsp != nullptr) {
      // The board calls this object back until its request has ended, and the object may go
      // once this thread is done: wait for that end, for a bounded number of cancels.
      for (int i = 0; i < kQuitCancels && bsp->CancelCapture() != 0; ++i) {
      }
    }
    // Reached for every message popped, whether its type was known or not, and it comes after the
    // last use of the payload.
    FinishMessage(m);
    if (quit) return true;
  }
}

bool QuenbySAImageServerCntThread::HandleInstruction(unsigned char* payload, int payloadSize) {
  uint16_t code = 0;
  uint32_t arg = 0;
  // An instruction that cannot be decoded is ignored, and the caller still gets true.
  if (!imageserver::DecodeInstruction(payload, payloadSize, code, arg)) return true;
  if (code == kCmdSensorEvent) {
    HandleBSPcbEvent(static_cast<Acquisition_State>(arg));
    return true;
  }
  imageserver::DispatchInstruction(*this, payload, payloadSize, false);
  return true;
}

Acquisition_State QuenbySAImageServerCntThread::HandleImageEvent() { return GetMode(); }

bool QuenbySAImageServerCntThread::ArmTrigger(unsigned int trigger) {
  Acquisition_State next = GetMode();
  // A trigger that ModeOfTrigger does not accept leaves the mode alone, though the method returns
  // true either way. An accepted one takes effect at once: entering Mode_SA_Triggered starts the
  // capture before this call returns.
  if (imageserver::ModeOfTrigger(trigger, GetMode(), Mode_SA_Triggered, next)) ChangeMode(next);
  return true;
}

bool QuenbySAImageServerCntThread::SetLED(unsigned int ledCode) {
  const int state = LedStateOf(ledCode);
  // A negative state means the code has no LED state, and nothing is sent to the board.
  if (state < 0) return false;
  char text[64];
  std::snprintf(text, sizeof(text), "SetLED: Setting LED to state: %d", state);
  Log(QNLoggerInfo, text);
  return bsp != nullptr && bsp->SetLED(static_cast<unsigned char>(state)) == 0;
}

bool QuenbySAImageServerCntThread::SetVidStream(unsigned int) { return false; }

// The match runs inside ChangeMode, so it has finished by the time this returns. The outcome
// reaches the host through the notification, not the return value.
bool QuenbySAImageServerCntThread::PerformMatch() {
  ChangeMode(Mode_Match);
  return true;
}

bool QuenbySAImageServerCntThread::PerformTest() { return true; }

int QuenbySAImageServerCntThread::cbErrorOccured(int code) { return code; }

void QuenbySAImageServerCntThread::SendDebugString(std::string text, int level) {
  Log(0x600u + static_cast<uint32_t>(level), text.c_str());
}

// Calls itself for follow-up states, so the mode left at the end can differ from the one asked
// for: a successful Mode_Processing ends in Mode_Idle. Code after a nested call must not assume
// that the mode is still its own.
bool QuenbySAImageServerCntThread::ChangeMode(Acquisition_State next) {
  mode = static_cast<uint32_t>(next);
  // Restarts the period that cbImageReadySink measures for the time-out, so each new capture
  // attempt gets the full time again.
  modeStart = provider != nullptr ? provider->GetTime() : 0;
  switch (next) {
    case Mode_Idle:
      Log(QNLoggerTrace, "Mode Idle: CancelSA");
      // The host is told 0 only after the board has confirmed the cancel. If it does not, CancelSA
      // has already set the board error flag when 19 goes out.
      Notify(CancelSA() ? 0 : 19);
      SetLED(kLedOff);
      break;
    case Mode_Processing: {
      Notify(6);
      Log(QNLoggerTrace, "Mode Processing started");
      // The host has been told 6 before this long call. Its result then picks the next state.
      const int r = HandleProcessQualify();
      switch (r) {
        case 0:
          ChangeMode(Mode_Idle);
          break;
        case 1:
        case 2:
        case 6:
          // Mode_General_Error sends no notification of its own, so the specific failure is
          // announced before entering it, here and in the cases below.
          Notify(20);
          ChangeMode(Mode_General_Error);
          break;
        case 3:
        case 5:
          ChangeMode(Mode_Latent_Detected);
          break;
        case 4:
          Notify(21);
          ChangeMode(Mode_General_Error);
          break;
        case 8:
          Notify(23);
          ChangeMode(Mode_General_Error);
          break;
        case 9:
          Notify(22);
          ChangeMode(Mode_General_Error);
          break;
        default:
          break;
      }
      break;
    }
    case Mode_Match:
      Notify(6);
      // The host gets 21 for a failed match and 0 for a completed one. The mode entered next only
      // switches the LED off, so this stays the last state announced.
      Notify(HandleMatch() != 0 ? 21 : 0);
      ChangeMode(Mode_General_Error);
      break;
    case Mode_Timeout:
      Log(QNLoggerTrace, "Mode Timeout: CancelSA");
      Notify(CancelSA() ? 8 : 19);
      SetLED(kLedOff);
      break;
    case Mode_Cancelled:
      Log(QNLoggerTrace, "Mode Cancelled: CancelSA");
      Notify(CancelSA() ? 7 : 19);
      SetLED(kLedOff);
      break;
    case Mode_Latent_Detected:
      Notify(9);
      Log(QNLoggerTrace, "Mode Latent Detected: Set Led off");
      SetLED(kLedOff);
      break;
    // Needs a running sequence, because the placement of the finger is judged from the frames that
    // reach cbImageReadySink in this mode.
    case Mode_Finger_Lift:
      Notify(11);
      Log(QNLoggerInfo, "Mode_Finger_Lift: called StartSA");
      StartSA();
      break;
    case Mode_SA_Triggered:
      // What a state announces holds before it is announced: the last capture's data is gone
      // when the host sees the trigger, the board error set when it sees the system error.
      if (dataMgr != nullptr) dataMgr->ClearLastBioData();
      Notify(4);
      Log(QNLoggerInfo, "Triggered SA");
      StartSA();
      break;
    case Mode_BSP_Error:
      MarkBoardError();
      Notify(19);
      Log(QNLoggerTrace, "Mode_BSP_Error: Set Led off");
      SetLED(kLedOff);
      break;
    case Mode_General_Error:
      Log(QNLoggerTrace, "Mode General Error: Set Led off");
      SetLED(kLedOff);
      break;
    default:  // 1 to 7, 14 to 17, and anything above 20
      break;
  }
  return true;
}

bool QuenbySAImageServerCntThread::StartSA() {
  // Discards the photodiode frames of the previous sequence, so that an earlier finger cannot
  // trigger the new capture.
  sia.Invalidate_PD_Stack();
  if (bsp == nullptr || bsp->Capture(this) != 0) {
    Log(QNLoggerError, "StartSA:: BSP->Captured returned error.");
    // With no sequence running the host must not read "busy".
    ChangeMode(Mode_BSP_Error);
    return false;
  }
  return true;
}

// Returns true only if the board accepted the cancel; a missing board counts as a failure and is
// flagged as a board error.
bool QuenbySAImageServerCntThread::CancelSA() {
  // While this is held, cbEventOccured gives up at once instead of waiting, so events raised
  // during the cancel are dropped.
  std::lock_guard<std::mutex> lock(cbMutex);
  const uint32_t result = bsp != nullptr ? bsp->CancelCapture() : 1;
  // A trigger posted just before the cancel would otherwise be handled later and restart work for
  // a capture already ended. The lock is still held, so cbEventOccured cannot add another between
  // the cancel and this purge.
  ClearMessageFromQueue(kSensorCallbackMsg);
  if (result != 0) MarkBoardError();
  return result == 0;
}

// Returns the board's final status, or kPollLimit if there is no board or it takes too long.
uint32_t QuenbySAImageServerCntThread::PollForCaptureCompletion() {
  if (bsp == nullptr) return kPollLimit;
  const uint32_t start = provider != nullptr ? provider->GetTime() : 0;
  // A board that never finishes must not hold this thread: the clock's limit, and as many
  // reads as the limit has pauses in case the clock does not move.
  for (uint32_t reads = 0;; ++reads) {
    const uint32_t status = bsp->GetCaptureStatus();
    // These three values mean that the sequence is still running; anything else ends the wait and
    // is left for the caller to judge.
    if (status != 7 && status != 8 && status != 9) return status;
    // Counts pauses as well as time: with a limit of 1000 ms and a pause of 10 ms, for example, it
    // would give up after 100 pauses even if the clock stood still.
    if (reads >= kPollLimitMs / kPollPauseMs) return kPollLimit;
    if (provider != nullptr && provider->GetDurationMS(start) >= kPollLimitMs) return kPollLimit;
    if (provider != nullptr) provider->Sleep(kPollPauseMs);
  }
}

// Lets a callback ask for a mode change without making it itself: the change happens when Run
// takes the message. True is returned even if no queue took it.
bool QuenbySAImageServerCntThread::CreateAndPostImgSrvMessage(uint32_t event, Acquisition_State state) {
  ThreadMessage* m = new ThreadMessage;
  m->type = kSensorCallbackMsg;
  m->payload = new unsigned char[kCallbackPayload];
  m->payloadSize = kCallbackPayload;
  // The event fills the low 16 bits and the tag sits above them, so event 20 gives 0x40014.
  const uint64_t word0 = kCallbackTag | (event & 0xFFFF);
  const uint64_t word1 = static_cast<uint64_t>(state);
  QN::ByteWriter(m->payload, m->payloadSize).Le64(word0).Le64(word1);
  IThreadObserver* observer = IThreadObserver::GetThreadObserver();
  // With an observer the message is routed by thread type; without one it goes straight into this
  // object's own queue.
  const bool sent = observer != nullptr ? observer->SendThreadMessage(ThreadType::ImageServer, m) : QueueMessage(m);
  // Not taken by a queue: still ours.
  if (!sent) FreeMessage(m);
  return true;
}

void QuenbySAImageServerCntThread::HandleBSPcbEvent(Acquisition_State state) {
  char text[48];
  std::snprintf(text, sizeof(text), "HandleBSPcbEvent mode %d", static_cast<int>(state));
  Log(QNLoggerDebug, text);
  switch (state) {
    case Mode_Idle:
    case Mode_Timeout:
    case Mode_BSP_Error:
      ChangeMode(state);
      break;
    case Mode_SA_Triggered: {
      // The trigger event can arrive while the board is still capturing, and PostSA must not read
      // the frames before the sequence is over.
      const uint32_t status = PollForCaptureCompletion();
      if (status == kStatusCancelled || status == kStatusError || status == kStatusTimeout ||
          status == kPollLimit) {
        ChangeMode(Mode_BSP_Error);
        break;
      }
      if (!PostSA()) {
        Log(QNLoggerWarning, "*** PostSA FAILED");
        // A failed copy or a moving finger leads to a fresh capture, not to an error. ChangeMode
        // returns once the board has been started, and the next attempt comes back as a new
        // message.
        ChangeMode(Mode_SA_Triggered);
        break;
      }
      // With the override set, the movement check is skipped altogether.
      if (dataMgr != nullptr && dataMgr->GetCMD()->Override_Trigger != 0) {
        ChangeMode(Mode_Processing);
      } else if (CheckMovementMetric()) {
        ChangeMode(Mode_Processing);
      } else {
        Log(QNLoggerDebug, "*** Movement metric failed");
        ChangeMode(Mode_SA_Triggered);
      }
      break;
    }
    default:
      break;
  }
}

bool QuenbySAImageServerCntThread::cbEventOccured(unsigned short event, void*) {
  // Never waits for the mutex. CancelSA holds it across the call into the board, so a callback
  // that blocked here could stall the very cancel it is waiting on.
  std::unique_lock<std::mutex> lock(cbMutex, std::try_to_lock);
  if (!lock.owns_lock()) return true;
  char text[64];
  switch (event) {
    case 20:
      Notify(5);
      // Only posts the state; polling and frame work are left to the message loop so that the
      // callback stays short.
      return CreateAndPostImgSrvMessage(event, Mode_SA_Triggered);
    case 17:
      Notify(4);
      return true;
    case 18:
    case 29:
      return true;
    case 19:
      Notify(PositionOkState());
      return true;
    case 13:
    case 24:
    case 30:
    case 31:
    case 128:
      std::snprintf(text, sizeof(text), "cbEventOccured:: CB event err %d", event);
      std::printf("%s\n", text);
      std::fflush(stdout);
      Log(QNLoggerInfo, text);
      // Reported through the queue, so the mode, error flag and LED change in HandleBSPcbEvent and
      // not in the callback.
      CreateAndPostImgSrvMessage(event, Mode_BSP_Error);
      return true;
    default:
      std::snprintf(text, sizeof(text), "cbEventOccured:: SIA event %d", event);
      Log(QNLoggerDebug, text);
      return true;
  }
}

// Takes ownership of the frame and deletes it on each path. Returns true only when a finger is
// well placed, or the override stands in for one, outside Mode_Finger_Lift.
bool QuenbySAImageServerCntThread::cbImageReadySink(IImage* frame, void*) {
  const _K600_INTERFACE_COMMAND_TYPE* cmd = dataMgr != nullptr ? dataMgr->GetCMD() : nullptr;
  const uint32_t timeOut = cmd != nullptr ? cmd->TimeOut : 0;
  // The limit is given in seconds and 0 turns it off: with TimeOut 5, a frame arriving 5001 ms
  // after the mode began ends the wait, while one at exactly 5000 ms does not.
  if (timeOut != 0 && provider != nullptr && provider->GetDurationMS(modeStart) > timeOut * 1000u) {
    CreateAndPostImgSrvMessage(0, Mode_Timeout);
    delete frame;
    return false;
  }
  if (!sia.Set_SA_Image(frame)) Log(QNLoggerError, "cbImageReadySink:: Set_SA_Image returned false .");
  delete frame;
  // Placement is not judged until enough of the sequence has arrived to fill the photodiode stack.
  if (!sia.HasValidPDStack() || !sia.Ready()) return false;
  uint32_t size = 0;
  const bool placed = pd.CheckFingerPlacedWell(sia.Get_SA_PD_Stack(size));
  const bool override = cmd != nullptr && cmd->Override_Trigger != 0;
  if (GetMode() == Mode_Finger_Lift) {
    // The host gets 12 only while the finger is still down and a lift is being enforced. Otherwise
    // it gets 18, so without enforcement a resting finger does not hold it up.
    Notify(placed && dataMgr != nullptr && dataMgr->ForceFingerLift() != 0 ? 12 : 18);
    return false;
  }
  if (!placed && !override) return false;
  Notify(5);
  return true;
}

// ---- frame work after a sequence

bool QuenbySAImageServerCntThread::PostSA() {
  Notify(5);
  ISIATable* table = bsp != nullptr ? bsp->GetSIAStack() : nullptr;
  const unsigned char* pdFrame =
      FramePixels(table, sia.Get_SA_Index(static_cast<_K600_IMAGE_TYPE>(kPD)), saframe::kPDWidth, saframe::kPDHeight);
  unsigned char* pdSlot = Image(kPD);
  if (pdFrame == nullptr || pdSlot == nullptr) {
    Log(QNLoggerError, "PostSA:: PD  buffers have NULL pointers.");
    return false;
  }
  // The photodiode frame is smaller than the camera frames and is enlarged into its slot, which is
  // logged and later handed to CreateMask at native size.
  saframe::UpScalePDFrame(pdFrame, pdSlot);
  LogImage(kPD);
  const uint32_t step1 = sia.Get_SA_Index(static_cast<_K600_IMAGE_TYPE>(kFrame1));
  const uint32_t step2 = sia.Get_SA_Index(static_cast<_K600_IMAGE_TYPE>(kFrame2));
  const unsigned char* f1 = FramePixels(table, step1, saframe::kWidth, saframe::kHeight);
  const unsigned char* f2 = FramePixels(table, step2, saframe::kWidth, saframe::kHeight);
  const unsigned char* dark =
      FramePixels(table, sia.Get_SA_Index(static_cast<_K600_IMAGE_TYPE>(kDark)), saframe::kWidth, saframe::kHeight);
  unsigned char* slot1 = Image(kFrame1);
  unsigned char* slot2 = Image(kFrame2);
  if (f1 == nullptr || f2 == nullptr || dark == nullptr || slot1 == nullptr || slot2 == nullptr) {
    Log(QNLoggerError, "PostSA:: Native  buffers have NULL pointers.");
    return false;
  }
  // The same dark frame is taken off both images, and the results go to the slots, so the board's
  // frames stay unchanged for CheckMovementMetric.
  saframe::SubtractDarkFrame(f1, dark, slot1);
  saframe::SubtractDarkFrame(f2, dark, slot2);
  LogImage(kFrame1);
  LogImage(kFrame2);
  const AcqTable& steps = sia.Steps();
  _K600_INTERFACE_CONFIGURATION_TYPE* cfg = dataMgr->GetInterfaceConfiguration();
  // An index outside the table means there is no such step, and the exposure values already in the
  // configuration are kept.
  if (step1 < steps.size()) {
    cfg->State1_Exposure = steps[step1].Param1;
    cfg->State1_Dark_Exposure = steps[step1].Gain;
  }
  if (step2 < steps.size()) {
    cfg->State2_Exposure = steps[step2].Param1;
    cfg->State2_Dark_Exposure = steps[step2].Gain;
  }
  return true;
}

// Compares the first image with a later frame of the same sequence, each with the dark frame, to
// see whether the finger moved. It reads the board's frames, so it must run before another capture
// replaces them. A missing frame counts as movement.
bool QuenbySAImageServerCntThread::CheckMovementMetric() {
  ISIATable* table = bsp != nullptr ? bsp->GetSIAStack() : nullptr;
  const unsigned char* a =
      FramePixels(table, sia.Get_SA_Index(static_cast<_K600_IMAGE_TYPE>(kFrame1)), saframe::kWidth, saframe::kHeight);
  const unsigned char* b = FramePixels(table, kMovementStep, saframe::kWidth, saframe::kHeight);
  const unsigned char* d =
      FramePixels(table, sia.Get_SA_Index(static_cast<_K600_IMAGE_TYPE>(kDark)), saframe::kWidth, saframe::kHeight);
  if (a == nullptr || b == nullptr || d == nullptr) return false;
  const float r = saframe::MovementCorrelation(a, b, d);
  // A constant grid gives no number and passes.
  return !(r < saframe::kMovementLimit);
}

int QuenbySAImageServerCntThread::HandleProcessQualify() {
  Log(QNLoggerInfo, "Processing started");
  const uint64_t start = WorkClockMs();
  const int result = HandleProcess();
  const uint32_t elapsed = static_cast<uint32_t>(WorkClockMs() - start);
  char text[80];
  std::snprintf(text, sizeof(text), "%3dms:\t\"Handle Process Complete\" Duration", static_cast<int>(elapsed));
  Log(QNLoggerDebug, text);
  // The time is stored for failed runs too.
  imageserver::StoreProcessingTime(dataMgr, elapsed, provider, kTag);
  return result;
}

// Runs mask, scaling, spoof scoring and extraction in that order, each using the output of the one
// before. The command can end it early with success: after scaling if Select_PreProc is 0, after
// scoring if Select_Extractor is 0.
int QuenbySAImageServerCntThread::HandleProcess() {
  if (dataMgr == nullptr || proc == nullptr) return kResultMask;
  _K600_INTERFACE_CONFIGURATION_TYPE* cfg = dataMgr->GetInterfaceConfiguration();
  const _K600_INTERFACE_COMMAND_TYPE* cmd = dataMgr->GetCMD();
  const uint32_t w = cfg->Native_Image_Size_X, h = cfg->Native_Image_Size_Y;
  const uint32_t W = cfg->Composite_Image_Size_X, H = cfg->Composite_Image_Size_Y;
  const uint32_t n = cfg->Number_Image_Planes;
  unsigned char* raw = dataMgr->GetRecordData();
  unsigned char* scaled = Image(kScaled);
  if (raw == nullptr || scaled == nullptr || Image(kMask) == nullptr || Image(kScaledMask) == nullptr ||
      Image(kComposite) == nullptr)
    return kResultMask;
  const uint32_t start = provider != nullptr ? provider->GetTime() : 0;
  char text[80];
  auto stage = [&](const char* name) {
    // Measured from the start of processing, so the logged times add up: 40 ms for the mask and 70
    // ms for scaling means that scaling itself took about 30 ms.
    const uint32_t ms = provider != nullptr ? provider->GetDurationMS(start) : 0;
    std::snprintf(text, sizeof(text), "%3dms:\t\"%s\" Duration", static_cast<int>(ms), name);
    Log(QNLoggerDebug, text);
  };
  const bool override = cmd->Override_Trigger != 0;
  // With the override there may be no finger on the sensor, and the static mask needs neither the
  // captured images nor the photodiode slot.
  const int masked = override ? proc->CreateStaticMask(Image(kMask), w, h)
                              : proc->CreateMask(raw, Image(kPD), Image(kMask), w, h, kMaskLimit);
  if (masked == 0) return kResultMask;
  stage("Create Mask");
  proc->ScaleAndCorrectImages(raw, w, h, scaled, nullptr, W, H, 0, nullptr);
  proc->CreateScaledMask(Image(kMask), Image(kScaledMask), w, h, W, H);
  stage("Scale and Correct");
  if (cmd->Select_PreProc == 0) return kResultDone;
  uint32_t probeSize = 0;
  unsigned char* probe = dataMgr->GetProbeTemplate(&probeSize);
  // The old template and its size go before anything can fail, so a failed run does not leave the
  // previous finger's template to be matched.
  if (probe != nullptr) std::memset(probe, 0, DataMgr::kTemplateSize);
  dataMgr->GetProbeTemplateSize() = 0;
  const uint16_t selector = override ? 0 : cmd->Select_Spoof_Model;
  // Goes in as the capacity of the feature buffer and is stored afterwards as the size in use.
  uint32_t features = DataMgr::kFeatureCapacity;
  float rawScore = 0.0f;
  int score = 0;
  // The scaled buffer holds twice as many planes as the capture: 2 native planes give 4 scaled
  // ones.
  if (proc->PreProcess(raw, Image(kMask), w, h, n, scaled, Image(kScaledMask), W, H, 2 * n, Image(kComposite),
                       selector, cfg, reinterpret_cast<unsigned char*>(dataMgr->GetSpoofFeatureVectors()), features,
                       &rawScore, &score) == 0)
    return kResultPreProcess;
  stage("PreProcess");
  // Written only after PreProcess has succeeded, so a failed run does not replace the last score.
  dataMgr->LastSpoofScore() = score;
  dataMgr->GetSpoofFeatureVectorsSize() = features;
  if (!dataMgr->SetCapturedImageData(CAPTURE_IMAGE, Image(kComposite), W * H) ||
      !dataMgr->SetCapturedSpoofScore(CAPTURE_IMAGE, score))
    return kResultStore;
  if (cmd->Select_Extractor == 0) return kResultDone;
  // A reference into the data manager: the extractor writes the stored size directly, which is why
  // an oversized result has to be set back to 0 below.
  uint32_t& size = dataMgr->GetProbeTemplateSize();
  if (probe == nullptr || proc->ExtractTemplate(Image(kComposite), W, H, Image(kScaledMask), probe, size) == 0)
    return kResultExtract;
  // The extractor's record never exceeds the store's slot.
  if (size > DataMgr::kTemplateSize) {
    size = 0;
    return kResultExtract;
  }
  stage("ExtractTemplate");
  if (!dataMgr->SetCapturedTemplateData(CAPTURE_IMAGE, probe, size)) return kResultStore;
  return kResultDone;
}

// Returns 0 when the comparison was carried out, whatever the score; a low score is not a failure.
// If it could not be carried out, the last match score keeps its earlier value.
int QuenbySAImageServerCntThread::HandleMatch() {
  if (dataMgr == nullptr || proc == nullptr) return kResultMatchFailed;
  const uint32_t start = provider != nullptr ? provider->GetTime() : 0;
  uint32_t score = 0;
  if (!imageserver::MatchStored(dataMgr, proc, score)) return kResultMatchFailed;
  char text[80];
  std::snprintf(text, sizeof(text), "%3dms:\t\"Handle Match Complete\" Duration",
                static_cast<int>(provider != nullptr ? provider->GetDurationMS(start) : 0));
  Log(QNLoggerDebug, text);
  dataMgr->LastMatchScore() = score;
  return 0;
}
