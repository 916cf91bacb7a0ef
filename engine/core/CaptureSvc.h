// Runs one finger capture to its end for the identification manager: arms the trigger,
// follows the acquisition status and reports it to a listener, captures again while the
// template has no minutiae, and hands the template back. Also stores an enrolment capture in
// the data manager's slots.
#pragma once

#include <cstdint>

#include "engine/core/CmdExecutive.h"
#include "engine/core/ICmd.h"
#include "engine/core/OpStatus.h"
#include "engine/runtime/DataMgr.h"

class AppStateObserver;
class FlowCancel;
class IMsgListener;
class IXServiceProvider;

class CaptureSvc {
 public:
  // Results of Capture, CapturePrint and AddEnrollment.
  enum Result : uint32_t {
    kOk = 0,
    kTimeout = 1,
    kLatent = 2,
    kCancelled = 3,
    kFailed = 5,
    kSpoof = 6,
    kError = 7,
  };
  static constexpr uint32_t kSlotSize = 2048;
  static constexpr uint32_t kMaxPrints = 3;

  CaptureSvc(IMsgListener* listener, _K600_COMMAND_SET command, IXServiceProvider* provider);
  CaptureSvc(const CaptureSvc&) = delete;
  CaptureSvc& operator=(const CaptureSvc&) = delete;

  // The buffer holds DataMgr::kTemplateSize bytes.
  uint32_t Capture(unsigned char* tmpl, uint32_t& size, uint32_t captureIndex, bool fingerLift);
  // count × 2048 template bytes and count sizes, both freed by the caller with delete[].
  uint32_t CapturePrint(uint32_t count, uint32_t unused, unsigned char** templates,
                        uint32_t** sizes, bool fingerLift);
  uint32_t AddEnrollment(_K600_CAPTURE_TYPE type);

 private:
  // Arms with the mode and reads the status until one of the final ones; reports the rest. A
  // cancel taken by the operation, or the engine's stop, ends it as cancelled; an arm that never
  // reached the image server, as a system error.
  _K600_ACQ_STATUS_TYPE Follow(_K600_TRIGGER_MODE mode, const _K600_ACQ_STATUS_TYPE* finals,
                               int finalCount, uint32_t pauseMs, uint32_t captureIndex);
  void Report(uint32_t captureIndex, uint32_t acqStatus);
  bool CancelRequested();

  CmdExecutive* m_pCmdExecutive;
  DataMgr* m_pDataMgr;
  AppStateObserver* m_pAppStateObserver;
  IMsgListener* m_pListener;
  IXServiceProvider* m_pServiceProvider;
  FlowCancel* m_pCancel;
  _K600_COMMAND_SET m_Command;
  _K600_OP_STATUS m_Status{};
};
