#include "engine/imageservers/QuenbyImageServerCntThread.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/formation/MaskGenerationINT16.h"
#include "engine/imageservers/ImageServerCommon.h"
#include "engine/imageservers/QuintorProcINT16.h"
#include "engine/runtime/ByteReader.h"
#include "engine/runtime/DataMgr.h"
#include "engine/usb/ISensorInstance.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/usb/BoardSupport.h"
#include "engine/usb/EEPROMRecords.h"

namespace {

constexpr const char* kTag = "QuenbyImageServerCntThread.cpp";

// Image slots of the data manager.
constexpr uint32_t kFrame1 = 1, kFrame2 = 2, kMask = 5, kPD = 6, kScaled1 = 8, kScaled2 = 9, kScaledMask = 12,
                   kComposite = 13;

constexpr int kMaskLimit = 210;

// Processing results.
constexpr int kResultDone = 0, kResultPreProcess = 1, kResultExtract = 2, kResultLatent = 5, kResultMask = 6,
              kResultStore = 9;

void Print(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

}  // namespace

int32_t& QuenbyImageServerCntThread::PDCnt() {
  static int32_t value = 0;
  return value;
}
int32_t& QuenbyImageServerCntThread::LastMMetric() {
  static int32_t value = -1;
  return value;
}
int32_t& QuenbyImageServerCntThread::PrevLastMMetric() {
  static int32_t value = -1;
  return value;
}
bool& QuenbyImageServerCntThread::Retry() {
  static bool value = false;
  return value;
}
uint32_t& QuenbyImageServerCntThread::start() {
  static uint32_t value = 0;
  return value;
}

int QuenbyImageServerCntThread::LedStateOf(unsigned int ledCode) { return imageserver::LedStateOfCode(ledCode); }

QuenbyImageServerCntThread::QuenbyImageServerCntThread(ISensorInstance* instance, IXServiceProvider* provider)
    : IImageServerCntThread(provider, ThreadType::ImageServer),
      provider(provider),
      pd(provider, instance),
      m_pInstance(instance) {
  proc = nullptr;
  std::memset(frameAttempts, 0, sizeof(frameAttempts));
  maxFrameAttempts = 8;
  mode = Mode_Idle;
}

QuenbyImageServerCntThread::~QuenbyImageServerCntThread() {
  // The thread runs our handlers: stop it before the members go.
  StopThread();
  imageserver::CloseProc(proc);
}

void QuenbyImageServerCntThread::Log(uint32_t level, const char* text) {
  imageserver::Log(provider, kTag, level, text);
}

unsigned char* QuenbyImageServerCntThread::Image(uint32_t type) { return imageserver::Image(dataMgr, type); }

void QuenbyImageServerCntThread::LogImage(uint32_t type) {
  IQNLogger* logger = provider != nullptr ? provider->GetLogger() : nullptr;
  unsigned char* image = Image(type);
  if (logger == nullptr || image == nullptr) return;
  const _K600_INTERFACE_CONFIGURATION_TYPE* cfg = dataMgr->GetInterfaceConfiguration();
  const bool native = type <= kPD;
  const int16_t w = static_cast<int16_t>(native ? cfg->Native_Image_Size_X : cfg->Composite_Image_Size_X);
  const int16_t h = static_cast<int16_t>(native ? cfg->Native_Image_Size_Y : cfg->Composite_Image_Size_Y);
  logger->Log_Image(QNLoggerDebug, kTag, static_cast<Image_Type>(type), image, w, h);
}

void QuenbyImageServerCntThread::Notify(ApplicationState state) {
  if (appState != nullptr) appState->NotifyEvent(state);
}

void QuenbyImageServerCntThread::ClearPDStatics() {
  PDCnt() = 0;
  LastMMetric() = -1;
  PrevLastMMetric() = -1;
}

bool QuenbyImageServerCntThread::Initialize() {
  BaseThread::Initialize();
  imageserver::TakeBoardParts(m_pInstance, bsp, camera, appState, dataMgr, provider);
  if (proc == nullptr) proc = new QuintorProcINT16(m_pInstance);
  IEEPROM* eeprom = bsp != nullptr ? bsp->GetEEPROM() : nullptr;
  const EEPROM_Calibration* record = eeprom != nullptr ? eeprom->GetPDSettings() : nullptr;
  int distortion[2] = {0, 0};
  if (record != nullptr) {
    QN::ByteReader words(record->Data, sizeof record->Data);
    distortion[0] = static_cast<int16_t>(words.Le16At(32));
    distortion[1] = static_cast<int16_t>(words.Le16At(36));
  }
  // An unset word takes the optics' nominal value.
  if (distortion[0] == 0) distortion[0] = -2;
  if (distortion[1] == 0) distortion[1] = 1505;
  if (dataMgr != nullptr) {
    const _K600_INTERFACE_CONFIGURATION_TYPE* cfg = dataMgr->GetInterfaceConfiguration();
    proc->Init(QNPROC_OPAL_SENSOR_TYPE::Quenby, cfg->Composite_Image_Size_X, cfg->Composite_Image_Size_Y, distortion,
               0, 0, nullptr, nullptr, nullptr, nullptr);
  }
  pd.PD_Init();
  return true;
}

bool QuenbyImageServerCntThread::Run() { return imageserver::RunVideoServer(*this); }

bool QuenbyImageServerCntThread::Close() {
  BaseThread::Close();
  Print("\nQuenbyImageServerCntThread Closed.");
  return false;
}

bool QuenbyImageServerCntThread::HandleInstruction(unsigned char* payload, int payloadSize) {
  // 87 is not among them: this line has no atomic process.
  imageserver::DispatchInstruction(*this, payload, payloadSize, false);
  return true;
}

bool QuenbyImageServerCntThread::ArmTrigger(unsigned int trigger) { return imageserver::ArmVideoTrigger(*this, trigger); }

void QuenbyImageServerCntThread::ReportFramesLost() {
  // No frame comes any more: whatever waited for one ends, and the host reads the system error.
  mode = Mode_BSP_Error;
  Notify(kErrorSystem);
  Log(QNLoggerTrace, "Mode_BSP_Error: Set Led off");
  SetLED(kLedOff);
}

bool QuenbyImageServerCntThread::SetLED(unsigned int ledCode) {
  const int state = LedStateOf(ledCode);
  if (state < 0) return false;
  imageserver::SetLEDAroundVideo(*this, mode, bsp, static_cast<unsigned int>(state), provider, kTag);
  return true;
}

bool QuenbyImageServerCntThread::SetVidStream(unsigned int videoMode) {
  switch (videoMode) {
    case 0:
      ChangeMode(Mode_Video_Off);
      return true;
    case 1:
      ChangeMode(Mode_Video_On);
      return true;
    default:
      return false;
  }
}

bool QuenbyImageServerCntThread::ReissueRequest(ThreadMessage* message) {
  return imageserver::ReissueIntoOwnBuffer(message, provider, kTag, bsp, camera, dataMgr, kComposite);
}

bool QuenbyImageServerCntThread::PerformMatch() {
  ChangeMode(Mode_Match);
  return true;
}

bool QuenbyImageServerCntThread::PerformTest() { return true; }

int QuenbyImageServerCntThread::Process() { return 0; }

bool QuenbyImageServerCntThread::TimedOut(bool boardTimer) {
  if (!imageserver::ModeExpired(timeOutSeconds, modeStart, provider, boardTimer ? bsp : nullptr)) return false;
  ChangeMode(Mode_Timeout);
  return true;
}

Acquisition_State QuenbyImageServerCntThread::HandleImageEvent() {
  bool done = false;
  switch (mode) {
    case Mode_Idle:
      done = HandleIdle();
      break;
    case Mode_PD:
      if (TimedOut(false)) return mode;
      Notify(appstate::kPresenceDetect);
      done = HandlePD();
      break;
    case Mode_Acq_Frame_1:
    case Mode_Acq_Frame_2:
      Notify(appstate::kAcquiring);
      done = HandleAcquire();
      break;
    case Mode_Video_On:
      Notify(appstate::kVideoOn);
      done = HandleVideo();
      break;
    case Mode_Finger_Lift:
      if (TimedOut(false)) return mode;
      done = HandleFingerLift();
      break;
    case Mode_Barcode:
      if (TimedOut(true)) return mode;
      done = HandleBarcode();
      Notify(appstate::kPresenceDetect);
      break;
    default:
      return mode;
  }
  if (!done) return mode;
  Acquisition_State next = Mode_Idle;
  switch (mode) {
    case Mode_PD:
      std::memset(frameAttempts, 0, sizeof(frameAttempts));
      next = Mode_Acq_Frame_1;
      break;
    case Mode_Acq_Frame_1:
      next = Mode_Acq_Frame_2;
      break;
    case Mode_Acq_Frame_2:
      std::memset(frameAttempts, 0, sizeof(frameAttempts));
      next = Mode_Processing;
      break;
    default:
      break;
  }
  ChangeMode(next);
  return mode;
}

bool QuenbyImageServerCntThread::ChangeMode(Acquisition_State newMode) {
  mode = newMode;
  modeStart = provider != nullptr ? provider->GetTime() : 0;
  if (newMode > Mode_Barcode) return true;
  ILED* led = bsp != nullptr ? bsp->GetLED() : nullptr;
  auto commandTimeOut = [this]() -> uint32_t { return dataMgr != nullptr ? dataMgr->GetCMD()->TimeOut : 0; };
  switch (newMode) {
    case Mode_Idle:
      Notify(appstate::kIdle);
      Log(QNLoggerTrace, "Mode Idle: Set Led off");
      SetLED(kLedOff);
      break;
    case Mode_PD:
      Log(QNLoggerInfo, "Triggered PD");
      Print("\n\n\nPD Started\n------------------\n");
      timeOutSeconds = commandTimeOut();
      // A capture cancelled after a failed comparison must not pass the next one unchecked.
      Retry() = false;
      if (dataMgr != nullptr) dataMgr->ClearLastBioData();
      Log(QNLoggerTrace, "Mode_PD: Called Acquire");
      Notify(appstate::kPresenceDetect);
      if (camera != nullptr) camera->Acquire(Image(kPD), 1);
      break;
    case Mode_Acq_Frame_1:
      Log(QNLoggerInfo, "Acq Frame 1 started");
      Notify(appstate::kAcquiring);
      Log(QNLoggerTrace, "Acq Frame 1: Called Snapshot");
      start() = bsp != nullptr ? bsp->Timer_Start() : 0;
      if (camera != nullptr) camera->SnapShot(Image(kFrame1));
      break;
    case Mode_Acq_Frame_2:
      Log(QNLoggerInfo, "Acq Frame 2 started");
      Log(QNLoggerInfo, "Acq Frame 2: Set Led 2");
      SetLED(kLedFrame2);
      Log(QNLoggerInfo, "Acq Frame 2: Trigger Image");
      if (camera != nullptr) camera->Config_DMA(Image(kFrame2), 1);
      Log(QNLoggerInfo, "Acq Frame 2: Done");
      break;
    case Mode_Video_On:
      Notify(appstate::kVideoOn);
      imageserver::VideoOn(camera, Image(kPD), provider, kTag);
      break;
    case Mode_Video_Off:
      Notify(appstate::kIdle);
      imageserver::VideoOff(camera, provider, kTag);
      break;
    case Mode_Processing: {
      Notify(appstate::kProcessing);
      imageserver::StoreAcquisitionTime(dataMgr, bsp != nullptr ? bsp->Timer_Stop(start()) : 0, provider, kTag);
      Log(QNLoggerTrace, "Mode Processing: Set Led off");
      SetLED(kLedOff);
      const int result = HandleProcessQualify();
      if ((result >= 0 && result <= 4) || result == kResultStore) {
        ChangeMode(Mode_Idle);
      } else if (result == kResultLatent) {
        ChangeMode(Mode_Latent_Detected);
      } else if (result == kResultMask) {
        // Without a mask the capture has no image: report it and stand idle, so the host
        // does not read "processing" for ever. The lights are off already.
        Notify(kErrorImage);
        mode = Mode_Idle;
      }
      break;  // any other result leaves the mode at Mode_Processing
    }
    case Mode_Match:
      Notify(appstate::kProcessing);
      HandleMatch();
      ChangeMode(Mode_Idle);
      break;
    case Mode_Timeout:
      Log(QNLoggerTrace, "Mode Timeout: Set Led off");
      SetLED(kLedOff);
      Notify(appstate::kTimeout);
      break;
    case Mode_Cancelled:
      Notify(appstate::kCancelled);
      Log(QNLoggerTrace, "Mode Cancelled: Set Led off");
      SetLED(kLedOff);
      break;
    case Mode_Latent_Detected:
      Notify(appstate::kLatent);
      Log(QNLoggerTrace, "Mode Latent Detected: Set Led off");
      SetLED(kLedOff);
      break;
    case Mode_Finger_Lift:
      timeOutSeconds = commandTimeOut();
      Notify(appstate::kFingerLift);
      Log(QNLoggerTrace, "Fingerlift mode: Called Acquire ");
      if (camera != nullptr) camera->Acquire(Image(kPD), 13);
      break;
    case Mode_Barcode:
      timeOutSeconds = commandTimeOut();
      if (led != nullptr) led->User_Green(true);
      Log(QNLoggerTrace, "Mode_Barcode: Called Acquire");
      Notify(appstate::kAcquiring);
      if (camera != nullptr) camera->SnapShot(Image(kFrame1));
      break;
    default:  // frames 3 to 5, 15 and 16
      break;
  }
  return true;
}

bool QuenbyImageServerCntThread::HandlePD() {
  unsigned char* frame = Image(kPD);
  const bool present = pd.Finger_Presence_Detect(frame);
  LogImage(kPD);
  char text[64];
  std::snprintf(text, sizeof(text), "HandlePD Called, using image %p", static_cast<void*>(frame));
  Log(QNLoggerDebug, text);
  if (dataMgr != nullptr && dataMgr->GetCMD()->Override_Trigger != 0) {
    ClearPDStatics();
    return true;
  }
  auto noFinger = [this, frame]() {
    ClearPDStatics();
    if (camera != nullptr) camera->Config_DMA(frame, 1);
    return false;
  };
  if (!present) return noFinger();
  const _K600_INTERFACE_CONFIGURATION_TYPE* cfg = dataMgr != nullptr ? dataMgr->GetInterfaceConfiguration() : nullptr;
  const uint32_t w = cfg != nullptr ? cfg->Native_Image_Size_X : 0;
  const uint32_t h = cfg != nullptr ? cfg->Native_Image_Size_Y : 0;
  int metric = -1;
  if (PDCnt() >= 1) {
    if (GetMMetricINT16(Image(kFrame1), frame, w, h, &metric) == 0) return noFinger();
    if (LastMMetric() != -1 && PrevLastMMetric() != -1 && CheckFingerStable(PrevLastMMetric(), LastMMetric(), metric)) {
      ClearPDStatics();
      return true;  // the finger is still: acquisition begins
    }
  }
  PrevLastMMetric() = LastMMetric();
  LastMMetric() = metric;
  ++PDCnt();
  unsigned char* reference = Image(kFrame1);
  const size_t bytes = static_cast<size_t>(w) * h;
  if (reference != nullptr && frame != nullptr && bytes <= dataMgr->GetNativeImageSize())
    std::memcpy(reference, frame, bytes);
  if (camera != nullptr) camera->Config_DMA(frame, 0);
  return false;
}

bool QuenbyImageServerCntThread::HandleAcquire() {
  int index = 0;
  if (mode == Mode_Acq_Frame_1) {
    index = 0;
  } else if (mode == Mode_Acq_Frame_2) {
    index = 1;
  } else {
    return false;
  }
  const int frame = index + 1;
  const uint32_t slot = index == 0 ? kFrame1 : kFrame2;
  Image_Stats_Type* stats = index == 0 ? &pd.frameStats1 : &pd.frameStats2;
  _K600_INTERFACE_CONFIGURATION_TYPE* cfg = dataMgr != nullptr ? dataMgr->GetInterfaceConfiguration() : nullptr;
  char text[96];
  std::snprintf(text, sizeof(text), "HandleAcquire Frame %d", frame);
  Log(QNLoggerDebug, text);
  const uint32_t n = frameAttempts[index]++;
  if (n > maxFrameAttempts) {
    std::snprintf(text, sizeof(text), "*** FRAME %d CONVERGENCE TIMEOUT OCCURED", frame);
    std::printf("\n%s", text);
    std::fflush(stdout);
    Log(QNLoggerWarning, text);
  } else if (!pd.Get_Image_Stats(Image(slot), stats)) {
    std::snprintf(text, sizeof(text), "HandleAcquire Frame %d -- Image quality failed", frame);
    Log(QNLoggerDebug, text);
    std::snprintf(text, sizeof(text), "HandleAcquire Frame %d: EnableAECAGC", frame);
    Log(QNLoggerTrace, text);
    if (camera != nullptr) {
      camera->EnableAECAGC(true, 32, false);
      camera->Config_DMA(Image(slot), 0);
    }
    return false;
  }
  uint16_t exposure = 0, second = 0;
  if (index == 0) {
    Log(QNLoggerDebug, "HandleAcquire Frame 1 done");
    Log(QNLoggerTrace, "HandleAcquire Frame 1: Get_Exposure");
    if (camera != nullptr && camera->Get_Exposure(&exposure, &second, nullptr) && cfg != nullptr) {
      cfg->State1_Exposure = exposure;
      cfg->State1_Dark_Exposure = second;
    }
    LogImage(kFrame1);
    return true;
  }
  Log(QNLoggerDebug, "HandleAcquire Frame 2 done");
  LogImage(kFrame2);
  uint16_t bdiff = 0;
  const bool agree = pd.Check_Brightness(Image(kFrame1), Image(kFrame2), &bdiff);
  if (agree || Retry()) {
    Log(QNLoggerDebug, "HandleAcquire Frame -- Brightness check passed");
    Retry() = false;
    Log(QNLoggerTrace, "HandleAcquire Frame 2: EnableAECAGC");
    if (camera != nullptr) camera->EnableAECAGC(true, 4, false);
    Log(QNLoggerTrace, "HandleAcquire Frame 2: Get_Exposure");
    if (camera != nullptr && camera->Get_Exposure(&exposure, &second, nullptr) && cfg != nullptr) {
      cfg->State2_Exposure = exposure;
      cfg->State2_Dark_Exposure = second;
    }
    return true;
  }
  Log(QNLoggerDebug, "HandleAcquire Frame 2 -- Brightness check failed");
  mode = Mode_Acq_Frame_1;  // straight back, without the entry action
  Log(QNLoggerTrace, "HandleAcquire Frame 2: Called Snapshot changing mode to Acq 1");
  if (camera != nullptr) camera->SnapShot(Image(kFrame1));
  Retry() = true;
  return false;
}

bool QuenbyImageServerCntThread::HandleVideo() {
  Log(QNLoggerTrace, "HandleVideo: EnableAECAGC");
  if (camera != nullptr) camera->Config_DMA(Image(kPD), 0);
  return false;
}

bool QuenbyImageServerCntThread::HandleFingerLift() {
  unsigned char* frame = Image(kPD);
  const bool present = pd.Finger_Presence_Detect(frame);
  char text[64];
  std::snprintf(text, sizeof(text), "HandleFingerLift Called, using image %p", static_cast<void*>(frame));
  Log(QNLoggerDebug, text);
  Notify(present ? appstate::kFingerPresent : appstate::kNoFinger);
  if (camera != nullptr) camera->Config_DMA(frame, 0);
  return false;
}

bool QuenbyImageServerCntThread::HandleBarcode() {
  Print("\nHandleBarcode - START");
  Print("\nHandleBarcode - Try to Detect the Barcode");
  const _K600_INTERFACE_CONFIGURATION_TYPE* cfg = dataMgr != nullptr ? dataMgr->GetInterfaceConfiguration() : nullptr;
  const uint32_t w = cfg != nullptr ? cfg->Native_Image_Size_X : 0;
  const uint32_t h = cfg != nullptr ? cfg->Native_Image_Size_Y : 0;
  std::unique_ptr<unsigned char[]> result(new unsigned char[DataMgr::kBarcodeSize]());
  uint32_t size = 0;
  const bool found = proc != nullptr &&
                     proc->DetectBarcode(Image(kFrame1), Image(kPD), Image(kFrame2), Image(kMask), w, h, result.get(),
                                         &size) != 0;
  if (size > DataMgr::kBarcodeSize) size = 0;
  if (dataMgr != nullptr) dataMgr->SetBarcodeDetails(result.get(), size);
  LogImage(kFrame1);
  Log(QNLoggerDebug, "HandleBarcode Called, using image 1");
  if (!found) {
    unsigned char* frame1 = Image(kFrame1);
    unsigned char* pdFrame = Image(kPD);
    const size_t bytes = static_cast<size_t>(w) * h;
    if (frame1 != nullptr && pdFrame != nullptr && bytes <= dataMgr->GetNativeImageSize())
      std::memcpy(pdFrame, frame1, bytes);
    if (camera != nullptr) camera->Config_DMA(frame1, 5);
    Print("\n NO Barcode Detected - skip = 5");
  }
  return found;
}

int QuenbyImageServerCntThread::HandleProcess() {
  if (dataMgr == nullptr || proc == nullptr) return kResultMask;
  const _K600_INTERFACE_CONFIGURATION_TYPE* cfg = dataMgr->GetInterfaceConfiguration();
  const _K600_INTERFACE_COMMAND_TYPE* cmd = dataMgr->GetCMD();
  const uint32_t w = cfg->Native_Image_Size_X, h = cfg->Native_Image_Size_Y;
  const uint32_t sw = cfg->Composite_Image_Size_X, sh = cfg->Composite_Image_Size_Y;
  unsigned char* raw = dataMgr->GetRecordData();
  unsigned char* scaled = Image(kScaled1);
  // The glue writes two pairs of corrected planes: the store must hold them.
  if (raw == nullptr || scaled == nullptr || dataMgr->GetRecordDataSize() < 2 * size_t(w) * h + 4 * size_t(sw) * sh)
    return kResultMask;
  if (proc->CreateMask(raw, Image(kPD), Image(kMask), w, h, kMaskLimit) == 0) return kResultMask;
  if (dataMgr->LatentDetection() != 0 && proc->IsLatent(raw, w, h, Image(kMask)) != 0) return kResultLatent;
  proc->ScaleAndCorrectImages(raw, w, h, scaled, nullptr, sw, sh, 0, nullptr);
  proc->CreateScaledMask(Image(kMask), Image(kScaledMask), w, h, sw, sh);
  LogImage(kMask);
  LogImage(kScaled1);
  LogImage(kScaled2);
  if (cmd->Select_PreProc == 0) return kResultDone;
  uint32_t probeSize = 0;
  unsigned char* probe = dataMgr->GetProbeTemplate(&probeSize);
  if (probe != nullptr) std::memset(probe, 0, DataMgr::kTemplateSize);
  dataMgr->GetProbeTemplateSize() = 0;
  int score = 0;
  if (proc->PreProcess(scaled, Image(kScaledMask), sw, sh, cfg->Number_Image_Planes, Image(kComposite), &score, 1) ==
      0)
    return kResultPreProcess;
  dataMgr->LastSpoofScore() = score;
  if (!dataMgr->SetCapturedImageData(CAPTURE_IMAGE, Image(kComposite), sw * sh) ||
      !dataMgr->SetCapturedSpoofScore(CAPTURE_IMAGE, score))
    return kResultStore;
  LogImage(kComposite);
  if (cmd->Select_Extractor == 0) return kResultDone;
  uint32_t& size = dataMgr->GetProbeTemplateSize();
  if (probe == nullptr || proc->ExtractTemplate(Image(kComposite), sw, sh, Image(kScaledMask), probe, size) == 0)
    return kResultExtract;
  // The extractor's record never exceeds the store's slot.
  if (size > DataMgr::kTemplateSize) {
    size = 0;
    return kResultExtract;
  }
  if (!dataMgr->SetCapturedTemplateData(CAPTURE_IMAGE, probe, size)) return kResultStore;
  return kResultDone;
}

int QuenbyImageServerCntThread::HandleProcessQualify() {
  Log(QNLoggerInfo, "Processing started");
  const uint64_t started = WorkClockMs();
  const int result = HandleProcess();
  imageserver::StoreProcessingTime(dataMgr, static_cast<uint32_t>(WorkClockMs() - started), provider,
                                   kTag);
  return result;
}

bool QuenbyImageServerCntThread::HandleMatch() { return imageserver::MatchKeepingScore(dataMgr, proc); }

int QuenbyImageServerCntThread::SleepAcq(int* lastFrameTime, bool flag) {
  if (provider == nullptr || lastFrameTime == nullptr) return 1;
  if (*lastFrameTime <= 0) {
    *lastFrameTime = static_cast<int>(provider->GetTime());
    return 1;
  }
  const int elapsed = static_cast<int>(provider->GetDurationMS(static_cast<uint32_t>(*lastFrameTime)));
  *lastFrameTime = static_cast<int>(provider->GetTime());
  // The pacing word lives in the command record's spare word PAD_3, as on the Tellis line.
  const uint16_t pacing = dataMgr != nullptr ? dataMgr->GetCMD()->PAD_3 : 0;
  const int wait = 75 - elapsed;
  if (wait > 0 && (pacing == 1 || (pacing == 3 && !flag))) provider->Sleep(static_cast<uint32_t>(wait));
  return 1;
}
