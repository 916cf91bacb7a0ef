// Colour and distortion correction of the Quenby lines: one process-wide object maps every
// interior pixel of the transposed composite grid to a Q10 position in the native frame
// (radial model kr, linear scale ks) and resamples through it: the two colour-site lattices
// of the mosaic planes, the finger mask, and per capture the five partial masks through a
// table of offsets and fractions.
//
// Maps and table hold one entry per interior output pixel, column by column:
// e(c, r) = (c - 1)(H - 2) + (r - 1). The output border is never written. The resampling
// operations write nothing when the maps (or, for the windowed form, the table) are
// missing, when W and H are not those given to CDInit, when a size is below 3 (sources
// below 2) or a source is 65536 or more wide, or when an output lies over the input (the
// callers pass separate buffers); no read leaves the source frame.
#pragma once

#include <cstdint>

#include "engine/runtime/QNMemoryBase.h"

template <class T>
struct rect {
  T x0, y0, x1, y1;  // x0, y0 inclusive; x1, y1 exclusive
};

template <class T>
struct size {
  T width, height;
};

struct BarrelLutEntry {
  uint32_t offset;  // yi * Ws + xi of the upper-left sample
  uint16_t fx;      // Q10 column fraction
  uint16_t fy;      // Q10 row fraction
};
static_assert(sizeof(BarrelLutEntry) == 8, "table entries are 8 bytes");

class IQFXCDCorrectionAPI {
 public:
  virtual int CDInit(int W, int H, int* k) = 0;
  virtual int CDProcess(unsigned char* in, int Ws, int Hs, int n, unsigned char* outSiteA, unsigned char* outSiteB,
                        int W, int H) = 0;
  virtual int CDProcessMask(unsigned char* mask, int Ws, int Hs, unsigned char* out, int W, int H) = 0;
  virtual int CDGetColorPlanes(unsigned char*, int, int, int, unsigned char*, unsigned char*, unsigned char*) = 0;
  virtual int CDMakePartialMask(unsigned char* mask, int W, int H, void* out, int p) = 0;
  virtual ~IQFXCDCorrectionAPI() = default;
};

class IQFXCDCorrectionAPI2 : public IQFXCDCorrectionAPI {
 public:
  virtual bool CDInit2(const unsigned char* mask, int Ws, int Hs, int W, int H, const int* rects, int p) = 0;
  virtual void CDRelease2() = 0;
  virtual void CDMakePartialMaskRects(const unsigned char* mask, const size<short>& frame, int p,
                                      rect<short> (&rects)[5]) = 0;
  virtual void CalculateBarrelCorrectionScaledRects(const size<short>& source, const size<short>& output,
                                                    const rect<short> (&in)[5], rect<short> (&out)[5]) = 0;
  virtual void CDProcessMask2(const unsigned char* src, int Ws, int Hs, unsigned char* dst, int W, int H,
                              const rect<short>& area) = 0;
  virtual void ApplyBarrelCorrection2(const unsigned char* src, int Ws, int Hs, unsigned char* dst, int W, int H,
                                      rect<short> area) = 0;
  virtual void CDMakePartialMask2(const unsigned char* mask, int W, int H, unsigned char* out, int p) = 0;
  virtual const rect<short>& GetNonEmptyPartialMaskArea(unsigned i) = 0;
  virtual const rect<short>& GetScaledMapProcessArea(unsigned i) = 0;
};

class QFXCDCorrectionAPI : public IQFXCDCorrectionAPI2, public QN::MemoryBase_1 {
 public:
  using QN::MemoryBase_1::operator new;
  using QN::MemoryBase_1::operator delete;
  QFXCDCorrectionAPI() = default;
  QFXCDCorrectionAPI(const QFXCDCorrectionAPI&) = delete;
  QFXCDCorrectionAPI& operator=(const QFXCDCorrectionAPI&) = delete;

  int CDInit(int W, int H, int* k) override;
  int CDProcess(unsigned char* in, int Ws, int Hs, int n, unsigned char* outSiteA, unsigned char* outSiteB, int W,
                int H) override;
  int CDProcessMask(unsigned char* mask, int Ws, int Hs, unsigned char* out, int W, int H) override;
  int CDGetColorPlanes(unsigned char*, int, int, int, unsigned char*, unsigned char*, unsigned char*) override;
  int CDMakePartialMask(unsigned char* mask, int W, int H, void* out, int p) override;
  ~QFXCDCorrectionAPI() override;

  bool CDInit2(const unsigned char* mask, int Ws, int Hs, int W, int H, const int* rects, int p) override;
  void CDRelease2() override;
  void CDMakePartialMaskRects(const unsigned char* mask, const size<short>& frame, int p,
                              rect<short> (&rects)[5]) override;
  void CalculateBarrelCorrectionScaledRects(const size<short>& source, const size<short>& output,
                                            const rect<short> (&in)[5], rect<short> (&out)[5]) override;
  void CDProcessMask2(const unsigned char* src, int Ws, int Hs, unsigned char* dst, int W, int H,
                      const rect<short>& area) override;
  void ApplyBarrelCorrection2(const unsigned char* src, int Ws, int Hs, unsigned char* dst, int W, int H,
                              rect<short> area) override;
  void CDMakePartialMask2(const unsigned char* mask, int W, int H, unsigned char* out, int p) override;
  const rect<short>& GetNonEmptyPartialMaskArea(unsigned i) override;
  const rect<short>& GetScaledMapProcessArea(unsigned i) override;

  int* m_mapX = nullptr;
  int* m_mapY = nullptr;
  BarrelLutEntry* m_lut = nullptr;
  rect<short> m_maskRects[5] = {};
  rect<short> m_scaledRects[5] = {};

 private:
  bool MapsFit(int Ws, int Hs, int W, int H) const;
  int m_W = 0, m_H = 0;       // the grid of the maps
  int m_lutWs = 0, m_lutHs = 0;  // the source the table was built for
};

// What CDProcess and CDProcessMask answer when the input lies under an output: samples
// would read outputs already written, so nothing is written.
constexpr int kCDBuffersOverlap = -1;

// Q10 source position of the map entry (mx, my) on a Ws x Hs source, clamped to
// [1024, (Ws - 1) * 1024] and [1024, (Hs - 1) * 1024].
void CDSourcePosition(int mx, int my, int Ws, int Hs, int* X, int* Y);

// Rows of width bytes: type 1 clears [0, split) and copies [split, width); type 0 copies
// [0, split) and clears the rest. rows <= 0 does nothing.
template <int copy_erase_type>
void CopyErase(unsigned char* dst, const unsigned char* src, short width, short rows, short split);

IQFXCDCorrectionAPI* GetQFXCDCorrectionAPI();
void DestroyQFXCDCorrectionAPI();
extern QFXCDCorrectionAPI* g_pCDCorrection;

namespace cdtesting {
// Called with the plane index by every quadrant task of CDMakePartialMask2 (null: none).
void SetQuadrantTaskHook(void (*hook)(int plane));
}  // namespace cdtesting
