#include "engine/core/MacroCmdThread.h"

#include "engine/core/ICmd.h"
#include "engine/core/IdentificationMgr.h"
#include "engine/core/OpStatus.h"
#include "engine/core/SensorInstance.h"
#include "engine/runtime/AppStateObserver.h"
#include "engine/runtime/IXServiceProvider.h"

namespace {
constexpr uint32_t kNotSupported = 39;  // ERROR_ID_OPERATION_NOT_SUPPORTED
}  // namespace

MacroCmdThread::MacroCmdThread(IXServiceProvider* provider)
    : BaseThread(provider, ThreadType::MacroCommand),
      m_pServiceProvider(provider),
      m_pAppStateObserver(SensorInstance::GetInstance()->GetAppStateObserver()),
      m_pIdentificationMgr(SensorInstance::GetInstance()->GetIdentificationMgr()) {
  // The engine's stop ends every wait of the operation this thread runs.
  if (m_pIdentificationMgr != nullptr) m_pIdentificationMgr->GetFlowCancel().SetStopSource(this);
}

// Ends the thread while this object's members are still there.
MacroCmdThread::~MacroCmdThread() {
  StopThread();
  if (m_pIdentificationMgr != nullptr) m_pIdentificationMgr->GetFlowCancel().ClearStopSource(this);
}

bool MacroCmdThread::Dispatch(ThreadMessage* message) {
  switch (message->type) {
    case CMD_RESET: {
      const bool reset = m_pServiceProvider != nullptr &&
                         m_pServiceProvider->ResetDvc(SensorInstance::GetInstance()->GetConfiguration(),
                                                      GetQueueSemaphore());
      // The reset's post made the application busy: end the operation either way, or every
      // busy-checked command would be refused until a restart.
      if (m_pIdentificationMgr != nullptr) {
        if (reset)
          m_pIdentificationMgr->UpdateSystemStatus(CMD_RESET, OP_COMPLETE, 0, ACQ_DONE, true);
        else
          m_pIdentificationMgr->UpdateSystemStatus(CMD_RESET, OP_ERROR, kNotSupported, ACQ_NOOP, true);
      }
      return true;
    }
    case CMD_ID_CREATE_DB:
      if (m_pIdentificationMgr != nullptr) m_pIdentificationMgr->CreateDB(message);
      return true;
    case CMD_ID_SET_WORKING_DB:
      if (m_pIdentificationMgr != nullptr) m_pIdentificationMgr->SetWorkingDB(message);
      return true;
    case CMD_ID_DELETE_DB:
      if (m_pIdentificationMgr != nullptr) m_pIdentificationMgr->DeleteDB(message);
      return true;
    case CMD_ID_VERIFY_USER_RECORD:
      if (m_pIdentificationMgr != nullptr) m_pIdentificationMgr->Verify(message);
      return true;
    case CMD_ID_ENROLL_USER_RECORD:
      if (m_pIdentificationMgr != nullptr) m_pIdentificationMgr->EnrollUserFinger(message);
      return true;
    case CMD_ID_IDENTIFY_378:
      if (m_pIdentificationMgr != nullptr) m_pIdentificationMgr->Identify378(message);
      return true;
    case CMD_ID_IDENTIFY:
      if (m_pIdentificationMgr != nullptr) m_pIdentificationMgr->Identify(message);
      return true;
    case CMD_VERIFY_378:
      if (m_pIdentificationMgr != nullptr) m_pIdentificationMgr->VerifyTemplate378(message);
      return true;
    case CMD_ID_VERIFY_378:
      if (m_pIdentificationMgr != nullptr) m_pIdentificationMgr->Verify378(message);
      return true;
    case CMD_ID_VERIFY_MANY:
      if (m_pIdentificationMgr != nullptr) m_pIdentificationMgr->VerifyMany(message);
      return true;
    case kThreadMsgQuit:
      return false;
    default:
      return true;
  }
}

bool MacroCmdThread::Run() {
  // Started only once the manager is ready: the boot manager's wait covers its set-up.
  if (m_pIdentificationMgr != nullptr) m_pIdentificationMgr->Initialize();
  BaseThread::Run();
  for (bool running = true; running;) {
    WaitMessage(0);
    if (m_pAppStateObserver != nullptr) m_pAppStateObserver->ReportMacroCmdBrokerState(true);
    ThreadMessage* message = PopMessage();
    if (message != nullptr) {
      running = Dispatch(message);
      if (m_pIdentificationMgr != nullptr) {
        _K600_OP_STATUS status;
        m_pIdentificationMgr->GetSystemStatus(status);
      }
    }
    // Idle before the sender is released: a message without an operation of its own (dropped,
    // or no manager) is complete only once the thread no longer counts as busy. An operation
    // cleared the flag already, together with its final status.
    if (m_pAppStateObserver != nullptr) m_pAppStateObserver->ReportMacroCmdBrokerState(false);
    if (message != nullptr) FinishMessage(message);
  }
  return false;
}
