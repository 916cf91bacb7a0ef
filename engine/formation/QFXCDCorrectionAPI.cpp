#include "engine/formation/QFXCDCorrectionAPI.h"

namespace {
QFXCDCorrectionAPI* g_pCDCorrection = nullptr;
}

IQFXCDCorrectionAPI* GetQFXCDCorrectionAPI() {
  if (g_pCDCorrection == nullptr) g_pCDCorrection = new QFXCDCorrectionAPI();
  return g_pCDCorrection;
}

void DestroyQFXCDCorrectionAPI() {
  delete g_pCDCorrection;
  g_pCDCorrection = nullptr;
}

bool QFXCDCorrectionAPI::CDInit2(const unsigned char*, int, int, int, int, const int*, int) { return false; }
void QFXCDCorrectionAPI::CDRelease2() {}
void QFXCDCorrectionAPI::CDProcessMask2(const unsigned char*, int, int, unsigned char*, int, int, const rect<short>&) {}
void QFXCDCorrectionAPI::CDMakePartialMask2(const unsigned char*, int, int, unsigned char*, int) {}
const rect<short>& QFXCDCorrectionAPI::GetScaledMapProcessArea(unsigned i) { return m_scaledRects[i < 5 ? i : 0]; }
