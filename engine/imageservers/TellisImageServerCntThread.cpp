#include "engine/imageservers/TellisImageServerCntThread.h"

#include <cstdio>
#include <cstring>

#include "engine/imageservers/ImageServerCommon.h"
#include "engine/imageservers/QuintorProcINT16.h"
#include "engine/runtime/ByteReader.h"
#include "engine/runtime/DataMgr.h"
#include "engine/usb/ISensorInstance.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/usb/BoardSupport.h"

namespace {

constexpr const char* kTag = "TellisImageServerCntThread.cpp";

constexpr uint32_t kImageFrame1 = 1, kImagePD = 6, kImageFrame5 = 7;

}  // namespace

uint32_t& TellisImageServerCntThread::start() {
  static uint32_t value = 0;
  return value;
}

uint32_t& TellisImageServerCntThread::Num_Attempts() {
  static uint32_t value = 0;
  return value;
}

TellisImageServerCntThread::TellisImageServerCntThread(ISensorInstance* instance,
                                                       IXServiceProvider* provider)
    : IImageServerCntThread(provider, ThreadType::ImageServer),
      provider(provider),
      pd(provider),
      m_pInstance(instance) {
  maxFrameAttempts = 15;
  if (instance != nullptr) appState = instance->GetAppStateObserver();
  proc = nullptr;
  std::memset(frameAttempts, 0, sizeof(frameAttempts));
  pd.PD_Init();
  convergenceTarget = 52;
  historyCount = 0;
  historyLength = 32;
  std::memset(readingHistory, 0, sizeof(readingHistory));
  std::memset(exposureHistory, 0, sizeof(exposureHistory));
  quietUserLeds = 0;
  mode = Mode_Idle;
}

TellisImageServerCntThread::~TellisImageServerCntThread() {
  // The thread runs our handlers: stop it before the members go.
  StopThread();
  imageserver::CloseProc(proc);
}

void TellisImageServerCntThread::Log(uint32_t level, const char* text) {
  imageserver::Log(provider, kTag, level, text);
}

unsigned char* TellisImageServerCntThread::Image(uint32_t type) { return imageserver::Image(dataMgr, type); }

void TellisImageServerCntThread::UserLedsOff() {
  ILED* led = bsp != nullptr ? bsp->GetLED() : nullptr;
  if (led == nullptr) return;
  led->User_Green(false);
  led->User_Red(false);
}

bool TellisImageServerCntThread::Initialize() {
  BaseThread::Initialize();
  imageserver::TakeBoardParts(m_pInstance, bsp, camera, appState, dataMgr, provider);
  if (proc == nullptr) proc = new QuintorProcINT16(m_pInstance);
  IEEPROM* eeprom = bsp != nullptr ? bsp->GetEEPROM() : nullptr;
  DSM_EEPROM_Calibration* dsm = eeprom != nullptr ? eeprom->GetDSMSettings() : nullptr;
  if (dsm != nullptr) {
    // Word 17 (byte 34) marks the boards whose user LEDs stay dark during a capture.
    const uint16_t word17 = dsm->DSM_Value_34;
    quietUserLeds = (word17 >= 12 && word17 <= 14) ? 1 : 0;
  }
  if (dataMgr != nullptr) {
    _K600_INTERFACE_CONFIGURATION_TYPE* cfg = dataMgr->GetInterfaceConfiguration();
    uint32_t out1 = 0, out2 = 0;
    proc->Init(QNPROC_OPAL_SENSOR_TYPE::Tellis, cfg->Native_Image_Size_X, cfg->Native_Image_Size_Y,
               nullptr, 3, -1, reinterpret_cast<char*>(dataMgr->GetCalibration()->Data),
               dataMgr->GetWorkBuffer16(), &out1, &out2);
  }
  pd.PD_Init();
  if (dataMgr != nullptr) pd.SetOverrideSource(&dataMgr->GetCMD()->Override_Trigger);
  return true;
}

bool TellisImageServerCntThread::Run() { return imageserver::RunVideoServer(*this); }

bool TellisImageServerCntThread::Close() {
  BaseThread::Close();
  return false;
}

bool TellisImageServerCntThread::HandleInstruction(unsigned char* payload, int payloadSize) {
  imageserver::DispatchInstruction(*this, payload, payloadSize, true);
  return true;
}

bool TellisImageServerCntThread::ArmTrigger(unsigned int trigger) { return imageserver::ArmVideoTrigger(*this, trigger); }

void TellisImageServerCntThread::ReportFramesLost() {
  // No frame comes any more: whatever waited for one ends, and the host reads the system error.
  mode = Mode_BSP_Error;
  if (appState != nullptr) appState->NotifyEvent(static_cast<ApplicationState>(19));
  Log(QNLoggerTrace, "Mode_BSP_Error: Set Led off");
  SetLED(SENSOR_LED_OFF);
  UserLedsOff();
}

bool TellisImageServerCntThread::SetLED(unsigned int ledState) {
  if (ledState == SENSOR_LED_NONE) return false;
  imageserver::SetLEDAroundVideo(*this, mode, bsp, ledState, provider, kTag);
  return true;
}

bool TellisImageServerCntThread::SetVidStream(unsigned int videoMode) {
  switch (videoMode) {
    case 0:
      SetLED(SENSOR_LED_OFF);
      ChangeMode(Mode_Video_Off);
      return true;
    case 1:
      SetLED(SENSOR_LED_PD);
      ChangeMode(Mode_Video_On);
      return true;
    case 3:
    case 4101:
      return SetLED(SENSOR_LED_PD), true;
    case 4096:
      return SetLED(SENSOR_LED_STATE_1), true;
    case 4097:
      return SetLED(SENSOR_LED_STATE_2), true;
    case 4098:
      return SetLED(SENSOR_LED_STATE_3), true;
    case 4099:
      return SetLED(SENSOR_LED_TIR), true;
    case 4100:
      return SetLED(SENSOR_LED_OFF), true;
    default:
      return false;
  }
}

bool TellisImageServerCntThread::ReissueRequest(ThreadMessage* message) {
  return imageserver::ReissueIntoOwnBuffer(message, provider, kTag, bsp, camera, dataMgr, kImageFrame5);
}

bool TellisImageServerCntThread::PerformMatch() {
  ChangeMode(Mode_Match);
  return true;
}

bool TellisImageServerCntThread::PerformTest() { return true; }

bool TellisImageServerCntThread::TimedOut() {
  if (!imageserver::ModeExpired(timeOutSeconds, modeStart, provider, nullptr)) return false;
  ChangeMode(Mode_Timeout);
  return true;
}

Acquisition_State TellisImageServerCntThread::HandleImageEvent() {
  bool done = false;
  switch (mode) {
    case Mode_Idle:
      done = HandleIdle();
      break;
    case Mode_PD: {
      if (TimedOut()) return mode;
      if (appState != nullptr) appState->NotifyEvent(appstate::kPresenceDetect);
      const uint32_t timer = bsp != nullptr ? bsp->Timer_Start() : 0;
      done = HandlePD();
      char text[48];
      std::snprintf(text, sizeof(text), "PD Complete %d ms",
                    static_cast<int>(bsp != nullptr ? bsp->Timer_Stop(timer) : 0));
      Log(QNLoggerDebug, text);
      break;
    }
    case Mode_Acq_Frame_1:
    case Mode_Acq_Frame_2:
    case Mode_Acq_Frame_3:
    case Mode_Acq_Frame_4:
    case Mode_Acq_Frame_5:
      if (appState != nullptr) appState->NotifyEvent(appstate::kAcquiring);
      done = HandleAcquire();
      break;
    case Mode_Video_On:
      if (appState != nullptr) appState->NotifyEvent(appstate::kVideoOn);
      done = HandleVideo();
      break;
    case Mode_Finger_Lift:
      if (TimedOut()) return mode;
      done = HandleFingerLift();
      break;
    case Mode_Barcode:
      if (TimedOut()) return mode;
      done = HandleBarcode();
      if (appState != nullptr) appState->NotifyEvent(appstate::kPresenceDetect);
      break;
    default:
      return mode;
  }
  if (!done) return mode;
  Acquisition_State next = Mode_Idle;
  switch (mode) {
    case Mode_PD:
      std::memset(frameAttempts, 0, sizeof(frameAttempts));
      next = Mode_Acq_Frame_3;
      break;
    case Mode_Acq_Frame_3:
      next = Mode_Acq_Frame_1;
      break;
    case Mode_Acq_Frame_1:
      next = Mode_Acq_Frame_2;
      break;
    case Mode_Acq_Frame_2:
      next = Mode_Acq_Frame_4;
      break;
    case Mode_Acq_Frame_4:
      next = Mode_Acq_Frame_5;
      break;
    case Mode_Acq_Frame_5:
      std::memset(frameAttempts, 0, sizeof(frameAttempts));
      next = Mode_Processing;
      break;
    default:
      break;
  }
  ChangeMode(next);
  return mode;
}

bool TellisImageServerCntThread::ChangeMode(Acquisition_State newMode) {
  mode = newMode;
  modeStart = provider != nullptr ? provider->GetTime() : 0;
  if (newMode > Mode_Barcode) return true;
  ILED* led = bsp != nullptr ? bsp->GetLED() : nullptr;
  auto notify = [this](ApplicationState s) {
    if (appState != nullptr) appState->NotifyEvent(s);
  };
  auto commonEnding = [this]() {
    SetLED(SENSOR_LED_OFF);
    UserLedsOff();
    Num_Attempts() = 0;
  };
  auto commandTimeOut = [this]() -> uint32_t {
    return dataMgr != nullptr ? dataMgr->GetCMD()->TimeOut : 0;
  };
  switch (newMode) {
    case Mode_Idle:
      notify(appstate::kIdle);
      Log(QNLoggerTrace, "Mode Idle: Set Led off");
      commonEnding();
      break;
    case Mode_PD:
      Log(QNLoggerInfo, "Triggered PD");
      timeOutSeconds = commandTimeOut();
      if (dataMgr != nullptr) dataMgr->ClearLastBioData();
      if (led != nullptr) {
        if (quietUserLeds) {
          led->User_Green(false);
          led->User_Red(false);
        } else {
          led->User_Green(true);
        }
      }
      Log(QNLoggerTrace, "Mode_PD: Called Acquire");
      notify(appstate::kPresenceDetect);
      if (camera != nullptr) camera->Acquire(Image(kImagePD), 1);
      break;
    case Mode_Acq_Frame_1:
      Log(QNLoggerInfo, "Acq Frame 1 started");
      notify(appstate::kAcquiring);
      Log(QNLoggerTrace, "Acq Frame 1: Called Snapshot");
      start() = bsp != nullptr ? bsp->Timer_Start() : 0;
      if (camera != nullptr) camera->SnapShot(Image(kImageFrame1));
      break;
    case Mode_Acq_Frame_2:
      Log(QNLoggerInfo, "Acq Frame 2 started");
      Log(QNLoggerInfo, "Acq Frame 2: Set Led 2");
      SetLED(SENSOR_LED_STATE_2);
      Log(QNLoggerInfo, "Acq Frame 2: Trigger Image");
      if (camera != nullptr) camera->Config_DMA(Image(2), 1);
      Log(QNLoggerInfo, "Acq Frame 2: Done");
      break;
    case Mode_Acq_Frame_3:
      Log(QNLoggerInfo, "Acq Frame 3 started");
      Log(QNLoggerInfo, "Acq Frame 3: Set Led 3");
      if (camera != nullptr) camera->EnableAEC(true, 40, 400);
      SetLED(SENSOR_LED_STATE_3);
      Log(QNLoggerInfo, "Acq Frame 3: Trigger Image");
      if (camera != nullptr) camera->Config_DMA(Image(3), 1);
      Log(QNLoggerInfo, "Acq Frame 3: Done");
      break;
    case Mode_Acq_Frame_4:
      Log(QNLoggerInfo, "Acq Frame 4 started");
      Log(QNLoggerInfo, "Acq Frame 4: Set Led 4");
      if (camera != nullptr) camera->EnableAEC(true, 40, 800);
      SetLED(SENSOR_LED_TIR);
      Log(QNLoggerInfo, "Acq Frame 4: Trigger Image");
      if (camera != nullptr) camera->Config_DMA(Image(4), 4);
      Log(QNLoggerInfo, "Acq Frame 4: Done");
      break;
    case Mode_Acq_Frame_5: {
      Log(QNLoggerInfo, "Acq Frame 5 started");
      Log(QNLoggerInfo, "Acq Frame 5: Trigger Image");
      if (camera != nullptr) camera->EnableAEC(true, 40, 400);
      SetLED(SENSOR_LED_STATE_1);
      if (camera != nullptr && dataMgr != nullptr) {
        const _K600_INTERFACE_CONFIGURATION_TYPE* cfg = dataMgr->GetInterfaceConfiguration();
        camera->Manual_Control(cfg->State1_Exposure, cfg->State1_Dark_Exposure);
      }
      if (camera != nullptr) camera->Config_DMA(Image(kImageFrame5), 5);
      Log(QNLoggerInfo, "Acq Frame 5: Done");
      break;
    }
    case Mode_Video_On:
      notify(appstate::kVideoOn);
      imageserver::VideoOn(camera, Image(kImagePD), provider, kTag);
      break;
    case Mode_Video_Off:
      notify(appstate::kIdle);
      imageserver::VideoOff(camera, provider, kTag);
      break;
    case Mode_Processing: {
      notify(appstate::kProcessing);
      imageserver::StoreAcquisitionTime(dataMgr, bsp != nullptr ? bsp->Timer_Stop(start()) : 0, provider, kTag);
      Log(QNLoggerTrace, "Mode Processing: Set Led off");
      SetLED(SENSOR_LED_OFF);
      UserLedsOff();
      const int result = HandleProcessQualify();
      if ((result >= 0 && result <= 4) || result == 9) {
        ChangeMode(Mode_Idle);
      } else if (result == 5) {
        if (led != nullptr) {
          if (quietUserLeds) {
            led->User_Green(false);
            led->User_Red(false);
          } else {
            led->User_Red(true);
          }
        }
        ++Num_Attempts();
        ChangeMode(Num_Attempts() < 5 ? Mode_PD : Mode_Latent_Detected);
      }
      break;  // any other result leaves the mode at Mode_Processing
    }
    case Mode_Match:
      notify(appstate::kProcessing);
      HandleMatch();
      ChangeMode(Mode_Idle);
      break;
    case Mode_Timeout:
      Log(QNLoggerTrace, "Mode Timeout: Set Led off");
      SetLED(SENSOR_LED_OFF);
      notify(appstate::kTimeout);
      break;
    case Mode_Cancelled:
      notify(appstate::kCancelled);
      Log(QNLoggerTrace, "Mode Cancelled: Set Led off");
      commonEnding();
      break;
    case Mode_Latent_Detected:
      notify(appstate::kLatent);
      Log(QNLoggerTrace, "Mode Latent Detected: Set Led off");
      commonEnding();
      break;
    case Mode_Finger_Lift:
      timeOutSeconds = commandTimeOut();
      notify(appstate::kFingerLift);
      Log(QNLoggerTrace, "Fingerlift mode: Called Acquire ");
      if (camera != nullptr) camera->Acquire(Image(kImagePD), 4);
      break;
    case Mode_Barcode:
      timeOutSeconds = commandTimeOut();
      if (camera != nullptr) camera->EnableAEC(true, 16, 400);
      if (led != nullptr) led->User_Green(true);
      Log(QNLoggerTrace, "Mode_Barcode: Called Acquire");
      if (camera != nullptr) camera->Acquire(Image(kImagePD), 1);
      break;
    default:  // 15 and 16
      break;
  }
  return true;
}

bool TellisImageServerCntThread::CheckImageConvergence(uint16_t reading, uint16_t exposure) {
  const uint32_t len = historyLength <= 32 ? historyLength : 32;
  for (uint32_t i = len; i-- > 1;) {
    readingHistory[i] = readingHistory[i - 1];
    exposureHistory[i] = exposureHistory[i - 1];
  }
  readingHistory[0] = reading;
  exposureHistory[0] = exposure;
  ++historyCount;
  if (historyCount < 2) return false;
  const int target = 52;
  const int dev = std::abs(static_cast<int>(readingHistory[1]) - target) +
                  std::abs(static_cast<int>(reading) - target);
  return dev <= 2;
}

int TellisImageServerCntThread::ClearImageConvergence() {
  std::memset(readingHistory, 0, sizeof(readingHistory));
  std::memset(exposureHistory, 0, sizeof(exposureHistory));
  historyCount = 0;
  return 0;
}

int TellisImageServerCntThread::EmbedConvergenceHistory(unsigned char* buffer) {
  if (buffer == nullptr) return 1;
  // Little-endian whatever the host: the count, then the two histories.
  QN::ByteWriter out(buffer, kConvergenceHistoryBytes);
  out.Le32(static_cast<uint32_t>(historyCount));
  for (int i = 0; i < 32; ++i) out.Le16(static_cast<uint16_t>(readingHistory[i]));
  for (int i = 0; i < 32; ++i) out.Le16(static_cast<uint16_t>(exposureHistory[i]));
  return 1;
}

bool TellisImageServerCntThread::HandleAcquire() {
  uint16_t exposure = 0, second = 0, reading = 0;
  if (camera != nullptr) camera->Get_Exposure(&exposure, &second, &reading);
  _K600_INTERFACE_CONFIGURATION_TYPE* cfg =
      dataMgr != nullptr ? dataMgr->GetInterfaceConfiguration() : nullptr;
  const uint32_t w = cfg != nullptr ? cfg->Native_Image_Size_X : 0;
  const uint32_t h = cfg != nullptr ? cfg->Native_Image_Size_Y : 0;
  auto timeoutText = [this](int frame) {
    char text[64];
    std::snprintf(text, sizeof(text), "*** FRAME %d CONVERGENCE TIMEOUT OCCURED", frame);
    std::printf("\n%s", text);
    std::fflush(stdout);
    Log(QNLoggerWarning, text);
  };
  int frame = 0;
  switch (mode) {
    case Mode_Acq_Frame_1: frame = 1; break;
    case Mode_Acq_Frame_2: frame = 2; break;
    case Mode_Acq_Frame_3: frame = 3; break;
    case Mode_Acq_Frame_4: frame = 4; break;
    case Mode_Acq_Frame_5: frame = 5; break;
    default: return false;
  }
  char text[80];
  if (frame <= 3) {
    uint16_t* fields[3][2] = {};
    if (cfg != nullptr) {
      uint16_t* f[3][2] = {{&cfg->State1_Exposure, &cfg->State1_Dark_Exposure},
                           {&cfg->State2_Exposure, &cfg->State2_Dark_Exposure},
                           {&cfg->State3_Exposure, &cfg->State3_Dark_Exposure}};
      std::memcpy(fields, f, sizeof(fields));
    }
    auto store = [&]() {
      if (fields[frame - 1][0] == nullptr) return;
      *fields[frame - 1][0] = exposure;
      *fields[frame - 1][1] = second;
    };
    std::snprintf(text, sizeof(text), "HandleAcquire Frame %d -- start", frame);
    Log(QNLoggerDebug, text);
    store();
    const uint32_t attempts = frameAttempts[frame - 1]++;
    unsigned char* buffer = Image(static_cast<uint32_t>(frame));
    if (attempts <= maxFrameAttempts) {
      if (!CheckImageConvergence(reading, exposure)) {
        if (camera != nullptr) camera->Config_DMA(buffer, 0);
        return false;
      }
    } else {
      timeoutText(frame);
    }
    EmbedConvergenceHistory(buffer);
    ClearImageConvergence();
    std::snprintf(text, sizeof(text), "HandleAcquire Frame %d -- done", frame);
    Log(QNLoggerDebug, text);
    std::snprintf(text, sizeof(text), "HandleAcquire Frame %d: Get_Exposure", frame);
    Log(QNLoggerTrace, text);
    if (frame == 1) store();
    IQNLogger* logger = provider != nullptr ? provider->GetLogger() : nullptr;
    if (logger != nullptr && buffer != nullptr)
      logger->Log_Image(QNLoggerDebug, kTag, static_cast<Image_Type>(frame), buffer,
                        static_cast<int16_t>(w), static_cast<int16_t>(h));
    return true;
  }
  if (frame == 4) {
    Log(QNLoggerDebug, "HandleAcquire Frame 4 -- start");
    if (cfg != nullptr) {
      cfg->State4_Exposure = exposure;
      cfg->State4_Dark_Exposure = second;
    }
    if (frameAttempts[3]++ <= maxFrameAttempts)
      Log(QNLoggerDebug, "HandleAcquire Frame 4 -- done");
    else
      timeoutText(4);
    return true;
  }
  Log(QNLoggerDebug, "HandleAcquire Frame 5 -- start");
  std::snprintf(text, sizeof(text), "HandleAcquire Frame 5 - %d, %d", exposure, second);
  std::printf("\n%s", text);
  std::fflush(stdout);
  Log(QNLoggerDebug, text);
  Log(QNLoggerDebug, "HandleAcquire Frame 5 -- done");
  unsigned char* frame5 = Image(kImageFrame5);
  IQNLogger* logger = provider != nullptr ? provider->GetLogger() : nullptr;
  if (logger != nullptr && frame5 != nullptr)
    logger->Log_Image(QNLoggerDebug, kTag, static_cast<Image_Type>(kImageFrame5), frame5,
                      static_cast<int16_t>(w), static_cast<int16_t>(h));
  const bool quality = pd.Finger_Quality(Image(kImageFrame1), frame5, w, h);
  const bool overridden = dataMgr != nullptr && dataMgr->GetCMD()->Override_Trigger != 0;
  if (quality || overridden) {
    Log(QNLoggerDebug, "HandleAcquire Frame 5-- Finger Quality check passed");
    return true;
  }
  Log(QNLoggerDebug, "HandleAcquire Frame 5 -- Finger Quality check failed");
  mode = Mode_PD;  // straight back, without the entry action
  const char* back = "HandleAcquire Frame 5: Called Snapshot changing mode to Acq PD";
  std::printf("\n%s", back);
  std::fflush(stdout);
  Log(QNLoggerTrace, back);
  if (camera != nullptr) camera->Acquire(Image(kImagePD), 1);
  ILED* led = bsp != nullptr ? bsp->GetLED() : nullptr;
  if (led != nullptr) {
    if (quietUserLeds) {
      led->User_Green(false);
      led->User_Red(false);
    } else {
      led->User_Red(true);
    }
  }
  return false;
}

bool TellisImageServerCntThread::HandleVideo() {
  Log(QNLoggerTrace, "HandleVideo: EnableAECAGC");
  if (camera == nullptr) return false;
  camera->Config_DMA(Image(kImagePD), 0);
  uint16_t exposure = 0, second = 0, reading = 0;
  if (camera->Get_Exposure(&exposure, &second, &reading) && dataMgr != nullptr)
    dataMgr->GetInterfaceConfiguration()->State1_Exposure = exposure;
  return false;
}

int TellisImageServerCntThread::SleepAcq(int& lastFrameTime, bool flag) {
  if (provider == nullptr) return 1;
  if (lastFrameTime <= 0) {
    lastFrameTime = static_cast<int>(provider->GetTime());
    return 1;
  }
  const int elapsed = static_cast<int>(provider->GetDurationMS(static_cast<uint32_t>(lastFrameTime)));
  lastFrameTime = static_cast<int>(provider->GetTime());
  // The pacing word lives in the command record's spare word PAD_3, which nothing else uses.
  const uint16_t pacing = dataMgr != nullptr ? dataMgr->GetCMD()->PAD_3 : 0;
  const int wait = 75 - elapsed;
  if (wait > 0 && (pacing == 1 || (pacing == 3 && !flag)))
    provider->Sleep(static_cast<uint32_t>(wait));
  return 1;
}
