// Placeholder of the colour and distortion correction until it is built: only the second-
// generation partial-mask calls the Quenby spoof pipeline makes. CDInit2 fails (false) and
// nothing is written, so the pipeline stops instead of scoring empty partial masks.
#pragma once

#include "engine/core/QNMemoryBase.h"

template <class T>
struct rect {
  T x0, y0, x1, y1;  // x0, y0 inclusive; x1, y1 exclusive
};

class IQFXCDCorrectionAPI {
 public:
  virtual ~IQFXCDCorrectionAPI() = default;
};

class IQFXCDCorrectionAPI2 : public IQFXCDCorrectionAPI {
 public:
  virtual bool CDInit2(const unsigned char* mask, int Ws, int Hs, int W, int H, const int* rects, int p) = 0;
  virtual void CDRelease2() = 0;
  virtual void CDProcessMask2(const unsigned char* src, int Ws, int Hs, unsigned char* dst, int W, int H,
                              const rect<short>& area) = 0;
  virtual void CDMakePartialMask2(const unsigned char* mask, int W, int H, unsigned char* out, int p) = 0;
  virtual const rect<short>& GetScaledMapProcessArea(unsigned i) = 0;
};

class QFXCDCorrectionAPI : public IQFXCDCorrectionAPI2, public QN::MemoryBase_1 {
 public:
  using QN::MemoryBase_1::operator new;
  using QN::MemoryBase_1::operator delete;
  bool CDInit2(const unsigned char* mask, int Ws, int Hs, int W, int H, const int* rects, int p) override;
  void CDRelease2() override;
  void CDProcessMask2(const unsigned char* src, int Ws, int Hs, unsigned char* dst, int W, int H,
                      const rect<short>& area) override;
  void CDMakePartialMask2(const unsigned char* mask, int W, int H, unsigned char* out, int p) override;
  const rect<short>& GetScaledMapProcessArea(unsigned i) override;

 private:
  rect<short> m_scaledRects[5] = {};
};

IQFXCDCorrectionAPI* GetQFXCDCorrectionAPI();
void DestroyQFXCDCorrectionAPI();
