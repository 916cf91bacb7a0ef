/*
 * Implements the Quenby line's frame and processing handlers on top of VideoImageServer. HandlePD
 * compares successive presence frames until the finger is still, HandleAcquire accepts two
 * exposure frames, and HandleProcessQualify times HandleProcess, which makes the mask, corrected
 * planes, composite and template. The bool handlers return true once their step is complete; on
 * false they have usually armed the camera for another frame. Images pass between the steps in the
 * data manager's slots. The finger history and the retry flag are statics shared by all instances
 * in the process, so they must be reset between captures.
 */
#include "engine/imageservers/QuenbyImageServerCntThread.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/formation/MaskGenerationINT16.h"
#include "engine/imageservers/ImageServerCommon.h"
#include "engine/imageservers/IQuintorProc.h"
#include "engine/runtime/ByteReader.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/usb/BoardSupport.h"
#include "engine/usb/EEPROMRecords.h"

namespace {

// Image slots of the data manager beside the two frames and the presence frame.
constexpr uint32_t kMask = 5, kScaled1 = 8, kScaled2 = 9, kScaledMask = 12, kComposite = 13;

constexpr int kMaskLimit = 210;

// Processing results.
constexpr int kResultDone = 0, kResultPreProcess = 1, kResultExtract = 2, kResultLatent = 5, kResultMask = 6,
              kResultStore = 9;

using imageserver::Print;

}  // namespace

// Presence frames taken since the last reset. While it is 0, the frame 1 slot holds no reference
// to compare with.
int32_t& QuenbyImageServerCntThread::PDCnt() {
  static int32_t value = 0;
  return value;
}
// Metric of the latest presence frame, -1 while there is none.
int32_t& QuenbyImageServerCntThread::LastMMetric() {
  static int32_t value = -1;
  return value;
}
// Metric of the frame before that; both must be known before stillness is judged.
int32_t& QuenbyImageServerCntThread::PrevLastMMetric() {
  static int32_t value = -1;
  return value;
}
// Set when the two exposure frames disagreed in brightness and the capture went back to frame 1.
bool& QuenbyImageServerCntThread::Retry() {
  static bool value = false;
  return value;
}

int QuenbyImageServerCntThread::LedStateOf(unsigned int ledCode) { return imageserver::LedStateOfCode(ledCode); }

QuenbyImageServerCntThread::QuenbyImageServerCntThread(ISensorInstance* instance, IXServiceProvider* provider)
    : Base(instance, provider, 8, provider, instance) {}

QuenbyImageServerCntThread::~QuenbyImageServerCntThread() {
  // The thread runs our handlers: stop it before the members go.
  StopThread();
}

// Forgets the finger history so that the next presence frame counts as the first. Retry is not
// touched here; EnterPD and HandleAcquire clear it.
void QuenbyImageServerCntThread::ClearPDStatics() {
  PDCnt() = 0;
  LastMMetric() = -1;
  PrevLastMMetric() = -1;
}

// Needs proc to be set already, as it is used unchecked. A missing board, EEPROM or record is
// tolerated and leads to the nominal distortion values.
void QuenbyImageServerCntThread::InitializeLine() {
  IEEPROM* eeprom = bsp != nullptr ? bsp->GetEEPROM() : nullptr;
  const EEPROM_Calibration* record = eeprom != nullptr ? eeprom->GetPDSettings() : nullptr;
  int distortion[2] = {0, 0};
  if (record != nullptr) {
    QN::ByteReader words(record->Data, sizeof record->Data);
    // The words are signed 16-bit, little-endian: bytes FE FF at offset 32 read as 0xFFFE, which
    // the cast turns into -2.
    distortion[0] = static_cast<int16_t>(words.Le16At(32));
    distortion[1] = static_cast<int16_t>(words.Le16At(36));
  }
  // An unset word takes the optics' nominal value.
  if (distortion[0] == 0) distortion[0] = -2;
  // Each word is replaced on its own, so a stored 0 cannot serve as a real setting.
  if (distortion[1] == 0) distortion[1] = 1505;
  if (dataMgr != nullptr) {
    const _K600_INTERFACE_CONFIGURATION_TYPE* cfg = dataMgr->GetInterfaceConfiguration();
    proc->Init(QNPROC_OPAL_SENSOR_TYPE::Quenby, cfg->Composite_Image_Size_X, cfg->Composite_Image_Size_Y, distortion,
               0, 0, nullptr, nullptr, nullptr, nullptr);
  }
  pd.PD_Init();
}

bool QuenbyImageServerCntThread::Close() {
  Base::Close();
  Print("\nQuenbyImageServerCntThread Closed.");
  return false;
}

bool QuenbyImageServerCntThread::SetLED(unsigned int ledCode) {
  const int state = LedStateOf(ledCode);
  // Refused codes must stop here: the -1 would otherwise be cast to a huge unsigned LED state.
  if (state < 0) return false;
  SetLEDAroundVideo(static_cast<unsigned int>(state));
  return true;
}

bool QuenbyImageServerCntThread::SetVidStream(unsigned int videoMode) {
  if (videoMode > 1) return false;
  ChangeMode(videoMode == 1 ? Mode_Video_On : Mode_Video_Off);
  return true;
}

int QuenbyImageServerCntThread::Process() { return 0; }

void QuenbyImageServerCntThread::EnterPD() {
  Print("\n\n\nPD Started\n------------------\n");
  // A capture cancelled after a failed comparison must not pass the next one unchecked.
  Retry() = false;
}

void QuenbyImageServerCntThread::ArmBarcode() {
  Notify(appstate::kAcquiring);
  // The snapshot goes to the frame 1 slot because HandleBarcode searches there first.
  if (camera != nullptr) camera->SnapShot(Image(kFrame1));
}

void QuenbyImageServerCntThread::AfterProcessing(int result) {
  if (result == kResultLatent) {
    ChangeMode(Mode_Latent_Detected);
  } else if (result == kResultMask) {
    // Without a mask the capture has no image: report it and stand idle, so the host
    // does not read "processing" for ever. The lights are off already.
    Notify(kErrorImage);
    mode = Mode_Idle;
  }
  // any other result leaves the mode at Mode_Processing
}

// Returns true when acquisition may begin. Stillness needs three metrics, and the first frame has
// none, so the fourth frame is the earliest: frame 1 only becomes the reference, frames 2 and 3
// give m2 and m3, and frame 4 compares m2, m3 and m4.
bool QuenbyImageServerCntThread::HandlePD() {
  unsigned char* frame = Image(kPD);
  const bool present = pd.Finger_Presence_Detect(frame);
  LogImage(kPD);
  char text[64];
  std::snprintf(text, sizeof(text), "HandlePD Called, using image %p", static_cast<void*>(frame));
  Log(QNLoggerDebug, text);
  // The host's override starts the acquisition even when no finger was detected.
  if (dataMgr != nullptr && dataMgr->GetCMD()->Override_Trigger != 0) {
    ClearPDStatics();
    return true;
  }
  // Restarts the count and asks for a new frame in the same buffer. A failed metric is handled
  // like an absent finger, so the stable frames have to follow one another without a gap.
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
    // The frame 1 slot holds the previous presence frame here, copied there below.
    if (GetMMetricINT16(Image(kFrame1), frame, w, h, &metric) == 0) return noFinger();
    if (LastMMetric() != -1 && PrevLastMMetric() != -1 && CheckFingerStable(PrevLastMMetric(), LastMMetric(), metric)) {
      ClearPDStatics();
      return true;  // the finger is still: acquisition begins
    }
  }
  // The older value has to move first, or both would end up holding the new metric.
  PrevLastMMetric() = LastMMetric();
  LastMMetric() = metric;
  ++PDCnt();
  unsigned char* reference = Image(kFrame1);
  const size_t bytes = static_cast<size_t>(w) * h;
  // The copy must precede Config_DMA, which hands this same buffer back for the next frame.
  if (reference != nullptr && frame != nullptr && bytes <= dataMgr->GetNativeImageSize())
    std::memcpy(reference, frame, bytes);
  if (camera != nullptr) camera->Config_DMA(frame, 0);
  return false;
}

// Checks the frame of the current mode and returns true when it is accepted. In any mode other
// than the two acquisition modes it does nothing and returns false.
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
  // The old count is compared, so with maxFrameAttempts at 3 the calls with n = 0 to 3 check the
  // statistics, and the fifth, with n = 4, accepts the frame unchecked. This keeps a poor image
  // from holding the capture for ever.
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
      // The same slot is filled again, so the rejected image is overwritten and the mode stays as
      // it is.
      camera->EnableAECAGC(true, 32, false);
      camera->Config_DMA(Image(slot), 0);
    }
    return false;
  }
  uint16_t exposure = 0, second = 0;
  if (index == 0) {
    Log(QNLoggerDebug, "HandleAcquire Frame 1 done");
    Log(QNLoggerTrace, "HandleAcquire Frame 1: Get_Exposure");
    // If the exposure cannot be read, the configuration keeps its earlier values; the frame is
    // accepted either way.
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
  // A disagreement sends the capture back only once. The first sets Retry and returns to frame 1;
  // when frame 2 comes round again it passes whatever the check says, and Retry is cleared for the
  // next capture.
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
  // Arms the same slot again after each frame and never reports completion, so the stream runs
  // until the mode is changed elsewhere.
  if (camera != nullptr) camera->Config_DMA(Image(kPD), 0);
  return false;
}

// Reports the finger state for each frame and returns false even once the finger is gone; the wait
// ends through a mode change such as trigger 0.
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
  // Zero-filled, so a search that writes nothing stores no stray bytes.
  std::unique_ptr<unsigned char[]> result(new unsigned char[DataMgr::kBarcodeSize]());
  uint32_t size = 0;
  const bool found = proc != nullptr &&
                     proc->DetectBarcode(Image(kFrame1), Image(kPD), Image(kFrame2), Image(kMask), w, h, result.get(),
                                         &size) != 0;
  // A size beyond the buffer cannot be right and is treated as no data, which keeps the next call
  // from reading past the array.
  if (size > DataMgr::kBarcodeSize) size = 0;
  if (dataMgr != nullptr) dataMgr->SetBarcodeDetails(result.get(), size);
  LogImage(kFrame1);
  Log(QNLoggerDebug, "HandleBarcode Called, using image 1");
  if (!found) {
    // Keeps this frame in the presence slot before its own buffer is armed again, so the next
    // search receives the new frame together with the previous one.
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

// Runs the image chain and returns a kResult code; AfterProcessing acts on the latent and mask
// codes. Each stage reads what the earlier ones left in the slots, so their order is fixed.
int QuenbyImageServerCntThread::HandleProcess() {
  if (dataMgr == nullptr || proc == nullptr) return kResultMask;
  const _K600_INTERFACE_CONFIGURATION_TYPE* cfg = dataMgr->GetInterfaceConfiguration();
  const _K600_INTERFACE_COMMAND_TYPE* cmd = dataMgr->GetCMD();
  const uint32_t w = cfg->Native_Image_Size_X, h = cfg->Native_Image_Size_Y;
  const uint32_t sw = cfg->Composite_Image_Size_X, sh = cfg->Composite_Image_Size_Y;
  // The size test below asks for two native frames plus four planes of composite size: with 100 x
  // 100 native and 50 x 50 composite that is 20000 + 10000 = 30000 bytes.
  unsigned char* raw = dataMgr->GetRecordData();
  unsigned char* scaled = Image(kScaled1);
  // The glue writes two pairs of corrected planes: the store must hold them.
  if (raw == nullptr || scaled == nullptr || dataMgr->GetRecordDataSize() < 2 * size_t(w) * h + 4 * size_t(sw) * sh)
    return kResultMask;
  if (proc->CreateMask(raw, Image(kPD), Image(kMask), w, h, kMaskLimit) == 0) return kResultMask;
  // The latent check takes the mask just made, and a hit ends the work before any correction or
  // extraction.
  if (dataMgr->LatentDetection() != 0 && proc->IsLatent(raw, w, h, Image(kMask)) != 0) return kResultLatent;
  proc->ScaleAndCorrectImages(raw, w, h, scaled, nullptr, sw, sh, 0, nullptr);
  proc->CreateScaledMask(Image(kMask), Image(kScaledMask), w, h, sw, sh);
  LogImage(kMask);
  LogImage(kScaled1);
  LogImage(kScaled2);
  // Without preprocessing the capture still counts as done, with the mask and corrected planes as
  // its output.
  if (cmd->Select_PreProc == 0) return kResultDone;
  uint32_t probeSize = 0;
  unsigned char* probe = dataMgr->GetProbeTemplate(&probeSize);
  // Cleared before the stages that can fail, so a failure in them does not leave the previous
  // capture's template to be matched.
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
  // A reference to the data manager's own field: resetting it below also marks the stored probe as
  // empty.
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
  // The time is taken around the whole of HandleProcess and stored before the result is returned,
  // so failed runs are recorded as well.
  const uint64_t started = WorkClockMs();
  const int result = HandleProcess();
  imageserver::StoreProcessingTime(dataMgr, static_cast<uint32_t>(WorkClockMs() - started), provider,
                                   kTag);
  return result;
}

int QuenbyImageServerCntThread::SleepAcq(int* lastFrameTime, bool flag) {
  // Without a stored frame time there is nothing to pace against, so it returns at once.
  if (lastFrameTime == nullptr) return 1;
  return Base::SleepAcq(*lastFrameTime, flag);
}
