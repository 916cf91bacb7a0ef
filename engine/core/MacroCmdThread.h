// The thread that runs the identification manager's long operations, one posted macro
// message at a time, while the command pipe has already answered the host.
#pragma once

#include "engine/runtime/QNThread.h"

class AppStateObserver;
class IdentificationMgr;

class MacroCmdThread : public BaseThread {
 public:
  explicit MacroCmdThread(IXServiceProvider* provider);
  ~MacroCmdThread() override;

  bool Initialize() override { return BaseThread::Initialize(); }
  bool Run() override;
  bool Close() override { return BaseThread::Close(); }

 private:
  // The identification operations, the device reset and the quit; other types are dropped.
  bool Dispatch(ThreadMessage* message);

  IXServiceProvider* m_pServiceProvider;
  AppStateObserver* m_pAppStateObserver;
  IdentificationMgr* m_pIdentificationMgr;
};
