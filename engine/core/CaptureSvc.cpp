#include "engine/core/CaptureSvc.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/core/IdentificationMgr.h"
#include "engine/core/SensorInstance.h"
#include "engine/runtime/IXServiceProvider.h"

namespace {

constexpr uint32_t kCapturePauseMs = 50;
constexpr uint32_t kLiftPauseMs = 10;
constexpr uint16_t kCaptureExtractor = 3;
// The minutiae count of the first finger view of the template.
constexpr uint32_t kMinutiaeCountOffset = 29;
constexpr uint32_t kLastStatus = ACQ_ERROR_PARAMETER;

constexpr _K600_ACQ_STATUS_TYPE kCaptureFinals[] = {
    ACQ_DONE,           ACQ_TIMEOUT,    ACQ_CANCELLED_BY_USER, ACQ_LATENT_DETECTED, ACQ_SPOOF_DETECTED,
    ACQ_ERROR_MATCH,    ACQ_ERROR_IMAGE, ACQ_ERROR_SYSTEM,     ACQ_ERROR_PARAMETER,
};
constexpr _K600_ACQ_STATUS_TYPE kLiftFinals[] = {
    ACQ_DONE,           ACQ_TIMEOUT,        ACQ_NO_FINGER_PRESENT, ACQ_CANCELLED_BY_USER,
    ACQ_LATENT_DETECTED, ACQ_SPOOF_DETECTED, ACQ_ERROR_MATCH,       ACQ_ERROR_IMAGE,
    ACQ_ERROR_SYSTEM,   ACQ_ERROR_PARAMETER,
};
constexpr int kCaptureFinalCount = sizeof kCaptureFinals / sizeof kCaptureFinals[0];
constexpr int kLiftFinalCount = sizeof kLiftFinals / sizeof kLiftFinals[0];

// The result of a capture's final status; kOk goes on.
uint32_t CaptureResult(_K600_ACQ_STATUS_TYPE status) {
  switch (status) {
    case ACQ_CANCELLED_BY_USER: return CaptureSvc::kCancelled;
    case ACQ_TIMEOUT: return CaptureSvc::kTimeout;
    case ACQ_LATENT_DETECTED: return CaptureSvc::kLatent;
    case ACQ_SPOOF_DETECTED: return CaptureSvc::kSpoof;
    case ACQ_ERROR_PARAMETER: return CaptureSvc::kFailed;
    case ACQ_ERROR_MATCH:
    case ACQ_ERROR_IMAGE:
    case ACQ_ERROR_SYSTEM: return CaptureSvc::kError;
    default: return CaptureSvc::kOk;
  }
}

}  // namespace

CaptureSvc::CaptureSvc(IMsgListener* listener, _K600_COMMAND_SET command, IXServiceProvider* provider)
    : m_pCmdExecutive(SensorInstance::GetInstance()->GetCmdExecutive()),
      m_pDataMgr(SensorInstance::GetInstance()->GetDataMgr()),
      m_pAppStateObserver(SensorInstance::GetInstance()->GetAppStateObserver()),
      m_pListener(listener),
      m_pServiceProvider(provider),
      m_pCancel(SensorInstance::GetInstance()->GetIdentificationMgr() != nullptr
                    ? &SensorInstance::GetInstance()->GetIdentificationMgr()->GetFlowCancel()
                    : nullptr),
      m_Command(command) {}

bool CaptureSvc::CancelRequested() { return m_pCancel != nullptr && m_pCancel->Requested(); }

void CaptureSvc::Report(uint32_t captureIndex, uint32_t acqStatus) {
  m_Status = _K600_OP_STATUS{m_Command, OP_IN_PROGRESS, captureIndex, acqStatus};
  if (m_pListener != nullptr) m_pListener->UpdateSystemStatus(m_Status);
}

_K600_ACQ_STATUS_TYPE CaptureSvc::Follow(_K600_TRIGGER_MODE mode, const _K600_ACQ_STATUS_TYPE* finals,
                                         int finalCount, uint32_t pauseMs, uint32_t captureIndex) {
  // An arm whose wait ran out is still queued: the state reads busy until the server takes it
  // (SetTrigger), so following on waits for this arm's run. One never handed over leaves the
  // last run's final state in place, which is no result of this arm.
  bool unarmed = m_pCmdExecutive->SetTrigger(mode) != 0 && mode != TRIGGER_OFF;
  for (;;) {
    const _K600_ACQ_STATUS_TYPE status = m_pCmdExecutive->GetAcqStatus();
    // Read after the status: a cancel is taken before the server is disarmed, so whatever the
    // disarm made of the capture (a finger-lift wait ends idle), it ends as cancelled.
    if (CancelRequested()) return ACQ_CANCELLED_BY_USER;
    if (static_cast<uint32_t>(status) > kLastStatus) continue;
    for (int i = 0; i < finalCount; ++i)
      if (finals[i] == status) return unarmed ? ACQ_ERROR_SYSTEM : status;
    unarmed = false;
    Report(captureIndex, status);
    if (m_pServiceProvider != nullptr) m_pServiceProvider->Sleep(pauseMs);
  }
}

uint32_t CaptureSvc::Capture(unsigned char* tmpl, uint32_t& size, uint32_t captureIndex, bool fingerLift) {
  if (m_pCmdExecutive == nullptr || m_pDataMgr == nullptr || tmpl == nullptr) return kFailed;
  _K600_INTERFACE_COMMAND_TYPE* cmd = m_pDataMgr->GetCMD();
  const uint16_t keptExtractor = cmd->Select_Extractor;
  if (m_pCmdExecutive->GetAcqStatus() == ACQ_CANCELLED_BY_USER || CancelRequested()) return kCancelled;
  cmd->Select_Extractor = kCaptureExtractor;
  uint32_t attempt = 1;
  std::printf("\nSetTrigger(TRIGGER_ON) for nCounter = %d", 0);
  for (;;) {
    const _K600_ACQ_STATUS_TYPE last =
        Follow(TRIGGER_ON, kCaptureFinals, kCaptureFinalCount, kCapturePauseMs, captureIndex);
    cmd->Select_Extractor = keptExtractor;
    const uint32_t result = CaptureResult(last);
    if (result != kOk) return result;
    if (fingerLift && m_pDataMgr->ForceFingerLift() != 0) {
      std::printf("\nCaptureSvc::Capture()  SetTrigger(TRIGGER_FINGER_DETECT)");
      const _K600_ACQ_STATUS_TYPE lifted =
          Follow(TRIGGER_FINGER_DETECT, kLiftFinals, kLiftFinalCount, kLiftPauseMs, captureIndex);
      if (lifted == ACQ_CANCELLED_BY_USER) return kCancelled;
      if (lifted == ACQ_TIMEOUT) return kTimeout;
      // A board that fails while the finger is lifted fails the capture: its template is not
      // taken as good.
      if (lifted == ACQ_ERROR_MATCH || lifted == ACQ_ERROR_IMAGE || lifted == ACQ_ERROR_SYSTEM) return kError;
      const _K600_ACQ_STATUS_TYPE off =
          Follow(TRIGGER_OFF, kCaptureFinals, kCaptureFinalCount, kCapturePauseMs, captureIndex);
      if (off == ACQ_CANCELLED_BY_USER) return kCancelled;
    }
    Report(captureIndex, ACQ_NOOP);
    uint32_t probeSize = 0;
    const unsigned char* probe = m_pDataMgr->GetProbeTemplate(&probeSize);
    // Without minutiae the capture is repeated, for as long as it takes. A failed extraction
    // (too few minutiae) leaves the probe cleared and its size 0: repeated too, not a failure.
    if (probe != nullptr && probe[kMinutiaeCountOffset] == 0) {
      std::printf("\nCaptureSvc::Capture() pProbeTemplate[29] == 0, curAcqStatus = %x",
                  static_cast<unsigned>(last));
      cmd->Select_Extractor = kCaptureExtractor;
      std::printf("\nSetTrigger(TRIGGER_ON) for nCounter = %d", static_cast<int>(attempt));
      ++attempt;
      continue;
    }
    size = probe != nullptr ? probeSize : 0;
    if (size == 0 || size > DataMgr::kTemplateSize) {
      size = 0;
      return kFailed;
    }
    std::memcpy(tmpl, probe, size);
    return kOk;
  }
}

uint32_t CaptureSvc::CapturePrint(uint32_t count, uint32_t, unsigned char** templates,
                                  uint32_t** sizes, bool fingerLift) {
  if (count < 1 || count > kMaxPrints || templates == nullptr || sizes == nullptr) return kFailed;
  unsigned char* slots = new (std::nothrow) unsigned char[count * kSlotSize]();
  uint32_t* lengths = new (std::nothrow) uint32_t[count]();
  if (slots == nullptr || lengths == nullptr) {
    delete[] slots;
    delete[] lengths;
    return kFailed;
  }
  *templates = slots;
  *sizes = lengths;
  for (uint32_t i = 0; i < count; ++i) {
    std::printf("\nCalling Capture from CaptureSvc::CapturePrint()");
    const uint32_t result = Capture(slots + i * kSlotSize, lengths[i], i, fingerLift);
    if (result != kOk) {
      delete[] slots;
      delete[] lengths;
      *templates = nullptr;
      *sizes = nullptr;
      return result;
    }
  }
  return kOk;
}

uint32_t CaptureSvc::AddEnrollment(_K600_CAPTURE_TYPE type) {
  if (m_pDataMgr == nullptr) return kFailed;
  const _K600_INTERFACE_CONFIGURATION_TYPE* k = m_pDataMgr->GetInterfaceConfiguration();
  const uint64_t imageSize = uint64_t(k->Composite_Image_Size_X) * k->Composite_Image_Size_Y;
  const unsigned char* composite = m_pDataMgr->GetImage(static_cast<_K600_IMAGE_TYPE>(13));
  uint32_t templateSize = 0;
  const unsigned char* probe = m_pDataMgr->GetProbeTemplate(&templateSize);
  // The composite buffer bounds what is read from it.
  if (composite == nullptr || imageSize > m_pDataMgr->GetCompositeImageSize() ||
      !m_pDataMgr->SetCapturedImageData(type, composite, static_cast<uint32_t>(imageSize)))
    return kFailed;
  if (!m_pDataMgr->SetCapturedTemplateData(type, probe, templateSize)) return kFailed;
  if (!m_pDataMgr->SetCapturedSpoofScore(type, m_pDataMgr->LastSpoofScore())) return kFailed;
  return kOk;
}
