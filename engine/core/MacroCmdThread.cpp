#include "engine/core/MacroCmdThread.h"

#include "engine/core/AppStateObserver.h"
#include "engine/core/ICmd.h"
#include "engine/core/IXServiceProvider.h"
#include "engine/core/IdentificationMgr.h"
#include "engine/core/OpStatus.h"
#include "engine/core/SensorInstance.h"

MacroCmdThread::MacroCmdThread(IXServiceProvider* provider)
    : BaseThread(provider, ThreadType::MacroCommand),
      m_pServiceProvider(provider),
      m_pAppStateObserver(ISensorInstance::GetInstance()->GetAppStateObserver()),
      m_pIdentificationMgr(ISensorInstance::GetInstance()->GetIdentificationMgr()) {}

// Ends the thread while this object's members are still there.
MacroCmdThread::~MacroCmdThread() { StopThread(); }

bool MacroCmdThread::Dispatch(ThreadMessage* message) {
  switch (message->type) {
    case CMD_RESET:
      if (m_pServiceProvider != nullptr)
        m_pServiceProvider->ResetDvc(ISensorInstance::GetInstance()->GetConfiguration(),
                                     GetQueueSemaphore());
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
      FinishMessage(message);
      if (m_pIdentificationMgr != nullptr) {
        _K600_OP_STATUS status;
        m_pIdentificationMgr->GetSystemStatus(status);
      }
    }
    if (m_pAppStateObserver != nullptr) m_pAppStateObserver->ReportMacroCmdBrokerState(false);
  }
  return false;
}
