// What the Tellis server does with frames outside the five-frame acquisition (presence,
// finger lift, barcode) and with a complete capture (processing, matching, and the host's
// reprocessing of the stored frames with its own calibration).

#include <cstdio>
#include <cstring>

#include "engine/imageservers/IQuintorProc.h"
#include "engine/imageservers/ImageServerCommon.h"
#include "engine/imageservers/TellisImageServerCntThread.h"
#include "engine/imageservers/TellisProcessSeam.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/usb/BoardSupport.h"

namespace {

// Slot numbers passed to Image(). Slot 7 is the lift mask here and the buffer of frame 5 in
// TellisImageServerCntThread.cpp, so the two uses must not overlap in time.
constexpr uint32_t kFrame4 = 4, kFingerMask = 5, kLive = 6, kLiftMask = 7;
constexpr uint32_t kCorrected = 8, kProcessed = 13;
// Bounds both the clearing of the probe and the template size HandleProcess keeps: 2048 is
// accepted, 2049 ends with result 9.
constexpr uint32_t kTemplateBytes = 2048;
constexpr uint32_t kBarcodeBytes = 8192;
constexpr uint32_t kFeatureCount = 887;
// After the four corrected planes of the capture stack: the scaled mask, then a work image.
constexpr uint32_t kScaledMaskPlane = 4, kWorkPlane = 5;

using imageserver::Print;

}  // namespace

// A function static, so all instances in the process share one count. HandlePD moves it between 0
// and 1 to remember a hit from one call to the next.
uint32_t& TellisImageServerCntThread::HitCnt() {
  static uint32_t value = 0;
  return value;
}

// Returns 0 without calling Init when the data manager or the processor is missing. Init receives
// the calibration data and the native size, so it has to be run again whenever those records
// change, as Process does.
int TellisImageServerCntThread::InitProcessing() {
  if (dataMgr == nullptr || proc == nullptr) return 0;
  _K600_INTERFACE_CONFIGURATION_TYPE* cfg = dataMgr->GetInterfaceConfiguration();
  uint32_t out1 = 0, out2 = 0;
  return proc->Init(QNPROC_OPAL_SENSOR_TYPE::Tellis, cfg->Native_Image_Size_X,
                    cfg->Native_Image_Size_Y, nullptr, 3, -1,
                    reinterpret_cast<char*>(dataMgr->GetCalibration()->Data),
                    dataMgr->GetWorkBuffer16(), &out1, &out2);
}

// A frame counts as a finger when mask, position, metrics and presence test all pass, or when the
// override is set. The result is true only on the second hit in a row. Each false return past the
// null check saves the live frame as the previous one and hands the live buffer to the camera
// again; the true return does neither, so both images stay as they were compared.
bool TellisImageServerCntThread::HandlePD() {
  Log(QNLoggerTrace, "HandlePD --<START>---");
  if (dataMgr == nullptr) return false;
  _K600_INTERFACE_CONFIGURATION_TYPE* cfg = dataMgr->GetInterfaceConfiguration();
  _K600_INTERFACE_COMMAND_TYPE* cmd = dataMgr->GetCMD();
  const uint32_t X = cfg->Native_Image_Size_X, Y = cfg->Native_Image_Size_Y;
  uint16_t first = 0, second = 0, third = 0;
  if (camera != nullptr) camera->Get_Exposure(&first, &second, &third);
  cmd->PAD_4 = first;
  cmd->PAD_5 = second;

  unsigned char* live = Image(kLive);
  unsigned char* mask = Image(kFingerMask);
  unsigned char* previous = Image(kFrame1);
  bool finger = false;
  // The second argument for Config_DMA after a miss: 5 stands when the mask fails or the position
  // is not OK, 0 replaces it when the metrics fail, and 3 when only the presence test fails.
  int skip = 5;
  ApplicationState position = appstate::kNoFinger;
  const bool masked = pd.Create_Dynamic_Mask_Blue(proc, live, mask, X, Y, false, position);
  if (masked && position == appstate::kPositionOk) {
    int count = 0, saturated = 0;
    if (!pd.Finger_Metrics(live, mask, X, Y, count, saturated, 10, 50)) {
      skip = 0;
    } else {
      finger = pd.Finger_Presence_Detect(live, previous, mask, X, Y);
      if (!finger) skip = 3;
    }
  }
  if (masked && appState != nullptr) appState->SetAppState(position);
  LogImage(kLive);
  char text[80];
  std::snprintf(text, sizeof text, "HandlePD Called, using image %p", static_cast<void*>(live));
  Log(QNLoggerDebug, text);
  // The override replaces the detection, not the count: two calls are still needed before the
  // result is true.
  if (cmd->Override_Trigger != 0) finger = true;

  const size_t frameBytes = static_cast<size_t>(X) * Y;
  if (!finger) {
    HitCnt() = 0;
    // The copy must come before the live buffer goes back to the camera. It gives the next call
    // the frame to compare with.
    if (previous != nullptr && live != nullptr) std::memcpy(previous, live, frameBytes);
    if (camera != nullptr) camera->Config_DMA(live, skip);
    return false;
  }
  // From 0, the first hit raises the count to 1 and returns false. The next hit finds 1, passes
  // this branch, resets the count and returns true. A miss in between sets it to 0 and the
  // sequence starts over.
  if (HitCnt() != 1) {
    ++HitCnt();
    if (previous != nullptr && live != nullptr) std::memcpy(previous, live, frameBytes);
    if (camera != nullptr) camera->Config_DMA(live, 0);
    std::snprintf(text, sizeof text, "\n Finger Detected - %d, %d", static_cast<int>(HitCnt()),
                  static_cast<int>(WallClockMs()));
    Print(text);
    return false;
  }
  HitCnt() = 0;
  return true;
}

bool TellisImageServerCntThread::HandleFingerLift() {
  if (dataMgr == nullptr) return false;
  _K600_INTERFACE_CONFIGURATION_TYPE* cfg = dataMgr->GetInterfaceConfiguration();
  const uint32_t X = cfg->Native_Image_Size_X, Y = cfg->Native_Image_Size_Y;
  unsigned char* live = Image(kLive);
  unsigned char* mask = Image(kLiftMask);
  ApplicationState position = appstate::kNoFinger;
  // A failed mask sends its own no-finger event, and the event after the presence test still
  // follows, so one call can send two.
  if (!pd.Create_Dynamic_Mask_Blue(proc, live, mask, X, Y, false, position) && appState != nullptr)
    appState->NotifyEvent(appstate::kNoFinger);
  // The live frame as both frames: the stability test always passes here.
  const bool present = pd.Finger_Presence_Detect(live, live, mask, X, Y);
  char text[80];
  std::snprintf(text, sizeof text, "HandleFingerLift Called, using image %p",
                static_cast<void*>(live));
  Log(QNLoggerDebug, text);
  if (appState != nullptr)
    appState->NotifyEvent(present ? appstate::kFingerPresent : appstate::kNoFinger);
  unsigned char* previous = Image(kFrame1);
  if (previous != nullptr && live != nullptr)
    std::memcpy(previous, live, static_cast<size_t>(X) * Y);
  if (camera != nullptr) camera->Config_DMA(live, 0);
  return false;  // ends only by the host or the time-out
}

// True only when the processor reports a barcode. Without a processor the result counts as not
// found, and the camera is armed for another frame.
bool TellisImageServerCntThread::HandleBarcode() {
  Print("\nHandleBarcode - START");
  Print("\nHandleBarcode - Try to Detect the Barcode");
  if (dataMgr == nullptr) return false;
  _K600_INTERFACE_CONFIGURATION_TYPE* cfg = dataMgr->GetInterfaceConfiguration();
  const uint32_t X = cfg->Native_Image_Size_X, Y = cfg->Native_Image_Size_Y;
  unsigned char* nativeMask = Image(kFingerMask);
  pd.Create_Static_Mask(nativeMask, X, Y);
  unsigned char details[kBarcodeBytes];
  uint32_t size = 0;
  unsigned char* corrected = Image(kCorrected);
  const size_t C = dataMgr->GetCompositeImageSize();
  // The work image lies behind the four corrected planes and the scaled mask: with C = 1000 it
  // begins at byte 5000. No offset is added to a null stack.
  unsigned char* work = corrected != nullptr ? corrected + kWorkPlane * C : nullptr;
  const int found = proc != nullptr ? proc->DetectBarcode(work, Image(kFrame1), Image(2), nativeMask,
                                                          X, Y, details, &size)
                                    : 0;
  // The size comes from the detector, and SetBarcodeDetails must not be given a length beyond the
  // local array.
  if (size > kBarcodeBytes) size = kBarcodeBytes;
  // Stored before the result is looked at, so an unsuccessful pass also replaces the details of
  // the last one.
  dataMgr->SetBarcodeDetails(details, size);
  unsigned char* live = Image(kLive);
  LogImage(kLive);
  char text[80];
  std::snprintf(text, sizeof text, "HandleBarcode Called, using image %p", static_cast<void*>(live));
  Log(QNLoggerDebug, text);
  if (found != 0) return true;
  unsigned char* previous = Image(kFrame1);
  if (previous != nullptr && live != nullptr)
    std::memcpy(previous, live, static_cast<size_t>(X) * Y);
  if (camera != nullptr) camera->Config_DMA(live, 5);
  Print("\n NO Barcode Detected - skip = 5");
  return false;
}

int TellisImageServerCntThread::HandleProcessQualify() {
  Log(QNLoggerInfo, "Processing started");
  // On the clock its stages are timed on, so that no stage outlasts the whole.
  tellisproc::Seam& seam = tellisproc::Current();
  const uint64_t started = seam.NowMs();
  const int result = HandleProcess();
  // Stored whatever the result, so failed and latent runs leave a time as well.
  imageserver::StoreProcessingTime(dataMgr, static_cast<uint32_t>(seam.NowMs() - started), provider, kTag);
  return result;
}

// Runs latent check, scaling, preprocessing and extraction in that order, each on the output of
// the one before. Returns 0 when the selected stages are done, 1 for a missing buffer or object or
// a failed scaling or preprocessing, 2 for a failed extraction, 5 for a latent print and 9 when a
// size or a store is refused.
int TellisImageServerCntThread::HandleProcess() {
  if (dataMgr == nullptr || proc == nullptr) return 1;
  _K600_INTERFACE_CONFIGURATION_TYPE* cfg = dataMgr->GetInterfaceConfiguration();
  _K600_INTERFACE_COMMAND_TYPE* cmd = dataMgr->GetCMD();
  const uint32_t planes = cfg->Number_Image_Planes;
  const uint32_t X = cfg->Native_Image_Size_X, Y = cfg->Native_Image_Size_Y;
  const uint32_t CX = cfg->Composite_Image_Size_X, CY = cfg->Composite_Image_Size_Y;
  unsigned char* nativeMask = Image(kFingerMask);
  // The override is tested last, so the latent check still runs with it set and only its verdict
  // is dropped. A latent print returns before Update_Latent.
  if (dataMgr->LatentDetection() != 0 &&
      pd.Check_For_Latent(Image(kFrame4), nativeMask, X, Y) && cmd->Override_Trigger == 0)
    return 5;
  pd.Update_Latent();

  unsigned char* raw = Image(kFrame1);
  unsigned char* corrected = Image(kCorrected);
  // C is the distance between planes in the corrected stack and the limit for one composite. The
  // comparison below multiplies in 64 bits, because 65536 x 65536 would be 0 in 32 bits and pass.
  const size_t C = dataMgr->GetCompositeImageSize();
  if (raw == nullptr || corrected == nullptr || nativeMask == nullptr) return 1;
  // A composite larger than the store's image would be scaled and processed past the buffers
  // before the store refused it; refuse it first, with the store's result.
  if (uint64_t{CX} * CY > C) return 9;
  unsigned char* scaledMask = corrected + kScaledMaskPlane * C;
  // A failed scaling would hand stale planes to the spoof pipeline and the extractor.
  if (!proc->ScaleAndCorrectImages(raw, X, Y, corrected, nativeMask, CX, CY, cfg->Native_DPI,
                                   scaledMask, dataMgr->GetSpoofMetrics(),
                                   dataMgr->GetWorkBuffer16()))
    return 1;
  IQNLogger* logger = provider != nullptr ? provider->GetLogger() : nullptr;
  if (logger != nullptr) {
    logger->Log_Image(QNLoggerDebug, kTag, static_cast<Image_Type>(kFingerMask), nativeMask,
                      static_cast<int16_t>(X), static_cast<int16_t>(Y));
    logger->Log_Image(QNLoggerDebug, kTag, static_cast<Image_Type>(8), corrected,
                      static_cast<int16_t>(CX), static_cast<int16_t>(CY));
    logger->Log_Image(QNLoggerDebug, kTag, static_cast<Image_Type>(9), corrected + C,
                      static_cast<int16_t>(CX), static_cast<int16_t>(CY));
  }
  // Ends with the corrected planes only. The probe template, its size and the spoof score keep the
  // values of an earlier run.
  if (cmd->Select_PreProc == 0) return 0;

  uint32_t probeSize = 0;
  unsigned char* probe = dataMgr->GetProbeTemplate(&probeSize);
  if (probe != nullptr) std::memset(probe, 0, kTemplateBytes);
  // Emptied before the stages that can fail, so an early return does not leave the former
  // template's size beside the new capture.
  dataMgr->GetProbeTemplateSize() = 0;
  int score = 0;
  unsigned char* processed = Image(kProcessed);
  if (!proc->PreProcess(raw, nativeMask, X, Y, corrected, scaledMask, CX, CY, planes, processed,
                        score, cmd->Select_Spoof_Model, dataMgr->GetCalibration(), cfg,
                        const_cast<unsigned char*>(dataMgr->GetSpoofModel()),
                        reinterpret_cast<unsigned char*>(dataMgr->GetSpoofFeatureVectors()),
                        static_cast<int>(dataMgr->GetSizeOfSpoofModel())))
    return 1;
  dataMgr->LastSpoofScore() = score;
  dataMgr->GetSpoofFeatureVectorsSize() = kFeatureCount;
  // The score is stored only after the image was accepted; a refused image skips the second call.
  if (!dataMgr->SetCapturedImageData(CAPTURE_IMAGE, processed, static_cast<uint32_t>(CX * CY)) ||
      !dataMgr->SetCapturedSpoofScore(CAPTURE_IMAGE, score))
    return 9;
  if (logger != nullptr)
    logger->Log_Image(QNLoggerDebug, kTag, static_cast<Image_Type>(kProcessed), processed,
                      static_cast<int16_t>(CX), static_cast<int16_t>(CY));
  // Without an extractor the run still succeeds, with a stored image and score and a probe size of
  // 0.
  if (cmd->Select_Extractor == 0) return 0;
  uint32_t size = 0;
  if (!proc->ExtractTemplate(processed, CX, CY, scaledMask, probe, size)) return 2;
  // A size beyond the probe's buffer is never kept (the probe stays empty): a later match
  // or template read would run past it.
  if (size > kTemplateBytes) return 9;
  // Set only once the size has passed the bound, replacing the 0 written before preprocessing.
  dataMgr->GetProbeTemplateSize() = size;
  if (!dataMgr->SetCapturedTemplateData(CAPTURE_IMAGE, probe, size)) return 9;
  return 0;
}

// Lends the host's resolution, calibration and four exposures to the shared records, runs the
// processing mode on the stored frames, then puts the former values back. Save, replace, Init,
// run, restore and Init again must stay in this order. The result is 1 in every case, so it tells
// nothing about the outcome of the processing.
int TellisImageServerCntThread::Process() {
  if (dataMgr == nullptr) return 1;
  _K600_INTERFACE_CONFIGURATION_TYPE* cfg = dataMgr->GetInterfaceConfiguration();
  _K600_INTERFACE_COMMAND_TYPE* cmd = dataMgr->GetCMD();
  _K600_INTERFACE_CALIBRATION_TYPE* cal = dataMgr->GetCalibration();
  const _K600_PROCESS_IMAGES_AND_SPOOF_WITH_FLAT_FIELDING* record = dataMgr->GetProcessData();
  constexpr int kCalDpiWord = 5;

  // Only while the poster waits on this instruction do the shared records hold the
  // replacement values.
  const uint16_t savedOverride = cmd->Override_Trigger;
  // While this is nonzero HandleProcess cannot end with the latent result, which would send
  // AfterProcessing back to presence detection instead of finishing the stored frames.
  cmd->Override_Trigger = 1;
  const uint16_t savedExposure[4] = {cfg->State1_Exposure, cfg->State2_Exposure,
                                     cfg->State3_Exposure, cfg->State4_Exposure};
  // A copy of the whole record, since both a header word and the data block are overwritten below.
  const _K600_INTERFACE_CALIBRATION_TYPE savedCal = *cal;
  const uint16_t savedDpi = cfg->Native_DPI;

  cfg->Native_DPI = record->Native_DPI;
  cal->Header[kCalDpiWord] = record->Native_DPI;
  std::memcpy(cal->Data, record->Calibration_Data, sizeof cal->Data);
  cfg->State1_Exposure = record->State_Exposure[0];
  cfg->State2_Exposure = record->State_Exposure[1];
  cfg->State3_Exposure = record->State_Exposure[2];
  cfg->State4_Exposure = record->State_Exposure[3];
  // Has to follow the replacements, because Init is given the calibration data and must see the
  // host's.
  InitProcessing();
  ChangeMode(Mode_Processing);

  cmd->Override_Trigger = savedOverride;
  cfg->Native_DPI = savedDpi;
  *cal = savedCal;  // the header's resolution word with it
  cfg->State1_Exposure = savedExposure[0];
  cfg->State2_Exposure = savedExposure[1];
  cfg->State3_Exposure = savedExposure[2];
  cfg->State4_Exposure = savedExposure[3];
  // Without this second run the processor would stay initialised from the host's calibration after
  // the records are restored.
  InitProcessing();
  return 1;
}
