// YCg colour statistics of one Quenby capture: the finger mask and its five partial masks
// are halved, every raw Bayer frame becomes half-size colour planes (QFXColorTransformINT16)
// and per frame and channel the moments over the finger and the mean and deviation inside
// each partial mask are taken, once in YCgCb and once in the white-calibrated YCgCr space.
//
// Vector layout (P frames, i frame, c channel, j partial mask), 45 P values each:
//   9i + 3c + 0..2          mean / scale, deviation / scale, skewness over the half mask
//   9P + 30i + 10c + 2j + 0,1 mean / scale, deviation / scale inside partial mask j
//   39P + 6i + 2c + 0,1     spread of the five scaled means, deviations
// Scales: capture factor i (YCgCb); 255 x capture factor i / calibration factor i (YCgCr).
// Mask sizes: non-zero bytes of the half mask, then of half partial masks 0..4.
//
// Every stage runs as tasks on the worker pool; results do not depend on its size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/imgmath/QFXCube.h"
#include "engine/imgmath/QFXMatrix.h"
#include "engine/imgmath/QFXQuad.h"
#include "engine/imgmath/QFXVector.h"
#include "engine/runtime/QNMemoryBase.h"

class QFXMakeYCgColorStatsINT16 : public QN::MemoryBase_1 {
 public:
  static constexpr unsigned kRegions = 5;
  static constexpr unsigned kMaskSizes = 6;
  static constexpr unsigned kStatsPerFrame = 45;

  QFXVector<float>* ycgcrStats = nullptr;
  QFXVector<float>* ycgcbStats = nullptr;
  QFXQuad<unsigned short>* rgbPlanes = nullptr;
  QFXQuad<int>* ycgcbPlanes = nullptr;
  QFXQuad<int>* ycgcrPlanes = nullptr;
  QFXMatrix<unsigned char>* halfMask = nullptr;
  QFXCube<unsigned char>* halfPartialMasks = nullptr;
  QFXCube<unsigned char>* bayerFrames = nullptr;     // adopts the caller's frames
  QFXMatrix<unsigned char>* mask = nullptr;          // adopts the caller's mask
  QFXCube<unsigned char>* partialMasks = nullptr;    // adopts the caller's partial masks
  QFXVector<float>* maskSizes = nullptr;

  QFXMakeYCgColorStatsINT16() = default;
  QFXMakeYCgColorStatsINT16(const QFXMakeYCgColorStatsINT16&) = delete;
  QFXMakeYCgColorStatsINT16& operator=(const QFXMakeYCgColorStatsINT16&) = delete;
  ~QFXMakeYCgColorStatsINT16();

  void ReleaseMembers();
  // 0; 3 for missing frames or factors, a zero factor, no frame or a failed colour
  // conversion (odd frame size, frames without calibration); 1 when a container or a
  // moment task's buffer cannot be allocated. A null mask or partial-mask buffer stands for
  // an empty one.
  uint32_t Process(const unsigned char* frames, const unsigned char* fingerMask, const unsigned char* partial,
                   uint32_t width, uint32_t height, uint32_t frameCount, const float* calibrationFactors,
                   const float* captureFactors);

  uint32_t GetNumOfFeatures() const;
  uint32_t GetNumOfMaskSizes() const;
  uint32_t GetYCgColorStats(float** ycgcb, float** ycgcr, float** sizes) const;
  uint32_t GetColorTranforms(QFXQuad<unsigned short>** rgb, QFXQuad<int>** ycgcb, QFXQuad<int>** ycgcr,
                             QFXMatrix<unsigned char>** half, QFXCube<unsigned char>** halfPartial) const;

  // Frame i of quad into out (45 P values), mean and deviation divided by scales[i].
  uint32_t GetAllMoments_par(unsigned i, QFXQuad<int>* quad, QFXMatrix<unsigned char>* half,
                             QFXCube<unsigned char>* halfPartial, QFXVector<float>* out, const float* scales);
  static void GetMinMaxDiffAcrossRegions(const float* values, float* out, unsigned n, unsigned m);

 private:
  unsigned frames_ = 0;
  // The element buffers of the three plane quads, left uninitialised (and reused from an
  // earlier capture of the thread): the conversion writes every element before anything
  // reads one.
  unsigned short* rgbValues_ = nullptr;
  int* ycgcbValues_ = nullptr;
  int* ycgcrValues_ = nullptr;
  size_t planeValues_ = 0;  // elements of each
};
