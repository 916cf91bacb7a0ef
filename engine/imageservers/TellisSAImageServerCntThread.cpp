#include "engine/imageservers/TellisSAImageServerCntThread.h"

#include "engine/core/SensorInstance.h"

bool TellisSAImageServerCntThread::Initialize() {
  BaseThread::Initialize();
  ISensorInstance* instance = m_pInstance != nullptr ? m_pInstance : ISensorInstance::GetInstance();
  if (instance != nullptr) {
    bsp = instance->GetStreamBSP();
    dataMgr = instance->GetDataMgr();
    appState = instance->GetAppStateObserver();
  }
  return true;
}

bool TellisSAImageServerCntThread::cbImageReadySink(IImage* frame, void*) {
  // Frames handed over are ours even when unused.
  delete frame;
  return false;
}
