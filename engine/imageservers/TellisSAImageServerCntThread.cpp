#include "engine/imageservers/TellisSAImageServerCntThread.h"

#include "engine/imageservers/ImageServerCommon.h"

bool TellisSAImageServerCntThread::Initialize() {
  BaseThread::Initialize();
  imageserver::TakeStreamParts(m_pInstance, bsp, dataMgr, appState);
  return true;
}

bool TellisSAImageServerCntThread::cbImageReadySink(IImage* frame, void*) {
  // Frames handed over are ours even when unused.
  delete frame;
  return false;
}
