/*
 * Connects a line's camera to its board and passes capture requests on to that line's DMA thread.
 * Init must run first: until it has bound the thread, Config_DMA and Get_Image return false.
 */
#include "engine/usb/VideoCamera.h"

#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/usb/ISensorInstance.h"
#include "engine/usb/K70Camera.h"
#include "engine/usb/R70Camera.h"
#include "engine/usb/VDMAThread.h"

template <class Camera, class DMAThread>
bool VideoCamera<Camera, DMAThread>::Init() {
  if (m_pBSP == nullptr) return true;
  // The cast gives null when the board has no thread or one of another class; Init still succeeds,
  // and the capture calls then refuse.
  m_pDMAThread = dynamic_cast<DMAThread*>(m_pBSP->GetDMAThread());
  m_pLED = m_pBSP->GetLED();
  m_pVEND = m_pBSP->GetVEND();
  ISensorInstance* instance = m_pBSP->GetSensorInstance();
  m_pServiceProvider = instance != nullptr ? instance->GetServiceProvider() : nullptr;
  return true;
}

template <class Camera, class DMAThread>
void VideoCamera<Camera, DMAThread>::Log(uint32_t level, const char* text) {
  LogThrough(m_pServiceProvider, level, Camera::kLogFile, text);
}

template <class Camera, class DMAThread>
bool VideoCamera<Camera, DMAThread>::Config_DMA(void* buffer, int skip) {
  // No buffer or a negative skip would queue a capture that can never be delivered.
  if (m_pDMAThread == nullptr || buffer == nullptr || skip < 0) return false;
  return m_pDMAThread->IssueCapture(static_cast<unsigned char*>(buffer), static_cast<uint32_t>(skip));
}

template <class Camera, class DMAThread>
bool VideoCamera<Camera, DMAThread>::Get_Image(unsigned char* buffer) {
  // The copy's own result: false when there is no frame to copy.
  return m_pDMAThread != nullptr && buffer != nullptr && m_pDMAThread->CaptureImage(buffer);
}

// The member bodies live in this source file, so a further line needs its own instantiation here
// or its camera will not link.
template class VideoCamera<K70Camera, K70VDMAThread>;
template class VideoCamera<R70Camera, R70VDMAThread>;
