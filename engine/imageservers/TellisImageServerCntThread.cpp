/*
 * Supplies the Tellis-specific steps of a capture: LEDs, video modes, presence timing, the five
 * acquisition frames and the reaction to a latent print. Frames 1 to 3 are retaken until the
 * exposure reading settles or the attempts run out, frame 4 is taken as it comes, and frame 5 is
 * checked against frame 1 for finger quality. The handlers share the mode, the image slots, the
 * attempt counters and one convergence history, which has to be cleared between frames. Handlers
 * return true when their step is complete and false when it needs another frame.
 */
#include "engine/imageservers/TellisImageServerCntThread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/imageservers/IQuintorProc.h"
#include "engine/runtime/ByteReader.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/usb/ISensorInstance.h"

namespace {

constexpr uint32_t kImageFrame5 = 7;

// Processing result of a latent print.
constexpr int kResultLatent = 5;
// Presence detections after latent results before the capture ends as latent.
constexpr uint32_t kLatentRestarts = 4;

}  // namespace

// Shared by all instances in the process. AfterProcessing raises it for each latent result and
// EndCapture clears it.
uint32_t& TellisImageServerCntThread::Num_Attempts() {
  static uint32_t value = 0;
  return value;
}

TellisImageServerCntThread::TellisImageServerCntThread(ISensorInstance* instance, IXServiceProvider* provider)
    : Base(instance, provider, 15, provider) {
  if (instance != nullptr) appState = instance->GetAppStateObserver();
  pd.PD_Init();
}

TellisImageServerCntThread::~TellisImageServerCntThread() {
  // The thread runs our handlers: stop it before the members go.
  StopThread();
}

void TellisImageServerCntThread::InitializeLine() {
  IEEPROM* eeprom = bsp != nullptr ? bsp->GetEEPROM() : nullptr;
  DSM_EEPROM_Calibration* dsm = eeprom != nullptr ? eeprom->GetDSMSettings() : nullptr;
  if (dsm != nullptr) {
    // Word 17 (byte 34) marks the boards whose user LEDs stay dark during a capture.
    const uint16_t word17 = dsm->DSM_Value_34;
    // 12, 13 and 14 make the LEDs quiet, 11 and 15 do not. Without the settings record the member
    // keeps its value.
    quietUserLeds = (word17 >= 12 && word17 <= 14) ? 1 : 0;
  }
  InitProcessing();
  pd.PD_Init();
  // Passes the address, not the value, so the detector can follow later changes such as the one
  // Process makes. The data manager's command record must outlive that use.
  if (dataMgr != nullptr) pd.SetOverrideSource(&dataMgr->GetCMD()->Override_Trigger);
}

bool TellisImageServerCntThread::SetLED(unsigned int ledState) {
  if (ledState == SENSOR_LED_NONE) return false;
  SetLEDAroundVideo(ledState);
  return true;
}

// Only 0 and 1 also change the mode, after the LED is set; the other known values switch light
// alone. The comma expressions drop SetLED's result, so a known value gives true, and an unknown
// one gives false with nothing changed.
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

bool TellisImageServerCntThread::DetectPresence() {
  const uint32_t timer = bsp != nullptr ? bsp->Timer_Start() : 0;
  const bool found = HandlePD();
  char text[48];
  std::snprintf(text, sizeof(text), "PD Complete %d ms", static_cast<int>(bsp != nullptr ? bsp->Timer_Stop(timer) : 0));
  Log(QNLoggerDebug, text);
  return found;
}

// Quiet boards get both LEDs switched off whatever colour is asked for. On other boards one colour
// is switched on and the other is left as it is.
void TellisImageServerCntThread::ShowUserLed(bool red) {
  ILED* led = bsp != nullptr ? bsp->GetLED() : nullptr;
  if (led == nullptr) return;
  if (quietUserLeds) {
    led->User_Green(false);
    led->User_Red(false);
  } else if (red) {
    led->User_Red(true);
  } else {
    led->User_Green(true);
  }
}

void TellisImageServerCntThread::EnterPD() { ShowUserLed(false); }

void TellisImageServerCntThread::EnterFrame(Acquisition_State frame) {
  switch (frame) {
    case Mode_Acq_Frame_3:
      EnterLitFrame(3, SENSOR_LED_STATE_3, 400, 1);
      break;
    case Mode_Acq_Frame_4:
      EnterLitFrame(4, SENSOR_LED_TIR, 800, 4);
      break;
    case Mode_Acq_Frame_5:
      Log(QNLoggerInfo, "Acq Frame 5 started");
      Log(QNLoggerInfo, "Acq Frame 5: Trigger Image");
      if (camera != nullptr) camera->EnableAEC(true, 40, 400);
      SetLED(SENSOR_LED_STATE_1);
      if (camera != nullptr && dataMgr != nullptr) {
        // Frame 5 repeats the light and the exposures that HandleAcquire stored for frame 1, so
        // that Finger_Quality compares two frames taken alike.
        const _K600_INTERFACE_CONFIGURATION_TYPE* cfg = dataMgr->GetInterfaceConfiguration();
        camera->Manual_Control(cfg->State1_Exposure, cfg->State1_Dark_Exposure);
      }
      if (camera != nullptr) camera->Config_DMA(Image(kImageFrame5), 5);
      Log(QNLoggerInfo, "Acq Frame 5: Done");
      break;
    default:  // 15 and 16
      break;
  }
}

void TellisImageServerCntThread::PrepareBarcode() {
  if (camera != nullptr) camera->EnableAEC(true, 16, 400);
}

void TellisImageServerCntThread::ArmBarcode() {
  if (camera != nullptr) camera->Acquire(Image(kPD), 1);
}

void TellisImageServerCntThread::LightsOff() {
  Base::LightsOff();
  UserLedsOff();
}

void TellisImageServerCntThread::EndCapture() {
  LightsOff();
  // Gives the next capture its full number of latent restarts.
  Num_Attempts() = 0;
}

void TellisImageServerCntThread::AfterProcessing(int result) {
  if (result != kResultLatent) return;  // the mode stays at Mode_Processing
  ShowUserLed(true);
  ++Num_Attempts();
  // The count is raised first: latent results 1 to 4 go back to presence detection, and the fifth
  // ends the capture as latent.
  ChangeMode(Num_Attempts() <= kLatentRestarts ? Mode_PD : Mode_Latent_Detected);
}

bool TellisImageServerCntThread::CheckImageConvergence(uint16_t reading, uint16_t exposure) {
  const uint32_t len = historyLength <= 32 ? historyLength : 32;
  // Moves entries from the old end down so that none is overwritten before it is copied. A length
  // of 4 handles 3, 2 and 1, leaving slot 0 for the new pair; a length of 0 moves nothing.
  for (uint32_t i = len; i-- > 1;) {
    readingHistory[i] = readingHistory[i - 1];
    exposureHistory[i] = exposureHistory[i - 1];
  }
  readingHistory[0] = reading;
  exposureHistory[0] = exposure;
  ++historyCount;
  if (historyCount < 2) return false;
  const int target = 52;
  // The last two readings together may be off by 2: 51 and 53 pass (1 + 1), 50 and 53 do not (2 +
  // 1). One reading alone is refused above, so a frame needs at least two.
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

// Writes 4 + 64 + 64 = 132 bytes over the start of the frame's pixels. It must run before
// ClearImageConvergence, which would leave only zeros to write. The result is 1 even for a null
// buffer.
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
    // Stays all null without a configuration, which is what store() tests before writing.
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
    // Counted after the read, so the limit is inclusive: with a maximum of 10, calls 1 to 11 test
    // convergence and call 12 reports the time-out. The frame is then accepted unconverged, so
    // acquisition cannot wait forever.
    const uint32_t attempts = frameAttempts[frame - 1]++;
    unsigned char* buffer = Image(static_cast<uint32_t>(frame));
    if (attempts <= maxFrameAttempts) {
      if (!CheckImageConvergence(reading, exposure)) {
        // Not settled yet: the same slot is armed again and the next image replaces this one.
        if (camera != nullptr) camera->Config_DMA(buffer, 0);
        return false;
      }
    } else {
      ReportConvergenceTimeout(frame);
    }
    EmbedConvergenceHistory(buffer);
    // Without this the next frame would count the old readings and could pass on its first image.
    ClearImageConvergence();
    std::snprintf(text, sizeof(text), "HandleAcquire Frame %d -- done", frame);
    Log(QNLoggerDebug, text);
    std::snprintf(text, sizeof(text), "HandleAcquire Frame %d: Get_Exposure", frame);
    Log(QNLoggerTrace, text);
    if (frame == 1) store();
    LogImage(static_cast<uint32_t>(frame));
    return true;
  }
  if (frame == 4) {
    Log(QNLoggerDebug, "HandleAcquire Frame 4 -- start");
    if (cfg != nullptr) {
      cfg->State4_Exposure = exposure;
      cfg->State4_Dark_Exposure = second;
    }
    // The counter only chooses between the log line and the time-out report; frame 4 is complete
    // after one call either way.
    if (frameAttempts[3]++ <= maxFrameAttempts)
      Log(QNLoggerDebug, "HandleAcquire Frame 4 -- done");
    else
      ReportConvergenceTimeout(4);
    return true;
  }
  Log(QNLoggerDebug, "HandleAcquire Frame 5 -- start");
  std::snprintf(text, sizeof(text), "HandleAcquire Frame 5 - %d, %d", exposure, second);
  std::printf("\n%s", text);
  std::fflush(stdout);
  Log(QNLoggerDebug, text);
  Log(QNLoggerDebug, "HandleAcquire Frame 5 -- done");
  LogImage(kImageFrame5);
  // Runs even when the override is set, which then only outweighs a failed verdict.
  const bool quality = pd.Finger_Quality(Image(kFrame1), Image(kImageFrame5), w, h);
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
  // The entry action was bypassed, so the camera is armed here by hand, and the user LED shows red
  // where EnterPD would show green.
  if (camera != nullptr) camera->Acquire(Image(kPD), 1);
  ShowUserLed(true);
  return false;
}

bool TellisImageServerCntThread::HandleVideo() {
  Log(QNLoggerTrace, "HandleVideo: EnableAECAGC");
  if (camera == nullptr) return false;
  camera->Config_DMA(Image(kPD), 0);
  uint16_t exposure = 0, second = 0, reading = 0;
  // Keeps the first state's exposure in step with the video while the dark exposure stays
  // untouched. The handler returns false on each path, so it does not end the video by itself.
  if (camera->Get_Exposure(&exposure, &second, &reading) && dataMgr != nullptr)
    dataMgr->GetInterfaceConfiguration()->State1_Exposure = exposure;
  return false;
}
