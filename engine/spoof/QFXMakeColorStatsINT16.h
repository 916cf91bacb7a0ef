// Colour statistics of one Tellis capture: the four raw Bayer planes (one per illumination
// state), the finger mask and five partial masks become two vectors of 180 statistics, one
// in white-balanced normalised RGB and one in YCbCr, plus nine calibration features in each
// space from the sensor's colour calibration.
//
// Vector layout (c state 0..3, p channel 0..2, r region 0..4):
//   9c + 3p + 0..2           mean, deviation, skewness inside the half-size finger mask
//   36 + 30c + 10p + 2r + 0,1 mean and deviation inside half-size partial mask r
//   156 + 6c + 2p + 0,1      spread (largest minus smallest) of the five regional means,
//                            deviations
// Results: 0; 3 for missing input (planes, masks, calibration, exposures), a zero exposure
// or an odd raw size; 4 for a failed rescale, sub-sampling, conversion or mask step; 1 when
// a container cannot be allocated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/imgmath/QFXCube.h"
#include "engine/imgmath/QFXMatrix.h"
#include "engine/imgmath/QFXQuad.h"
#include "engine/imgmath/QFXVector.h"
#include "engine/runtime/QNMemoryBase.h"

class QFXMakeColorStatsINT16 : public QN::MemoryBase_1 {
 public:
  static constexpr unsigned kStates = 4;
  static constexpr unsigned kRegions = 5;
  static constexpr unsigned kStats = 180;
  static constexpr unsigned kCalFeatures = 9;

  uint32_t width = 0;   // raw size on entry, the half size after Process
  uint32_t height = 0;
  QFXVector<int>* exposureVector = nullptr;
  QFXMatrix<unsigned char>* rawMaskMatrix = nullptr;
  QFXMatrix<unsigned char>* halfMask = nullptr;
  QFXCube<unsigned char>* rawPartialMasks = nullptr;
  QFXCube<unsigned char>* halfPartialMasks = nullptr;
  QFXCube<unsigned char>* rawPlaneCube = nullptr;
  QFXQuad<int>* rgbQuad = nullptr;  // per state R, G, B, later normalised r, g, b (Q16)
  QFXQuad<int>* yccQuad = nullptr;  // per state Y, Cb, Cr (Q20)
  QFXVector<float>* rgbStats = nullptr;
  QFXVector<float>* yccStats = nullptr;
  float rgbCalFeatures[kCalFeatures] = {};
  float yccCalFeatures[kCalFeatures] = {};

  QFXMakeColorStatsINT16() = default;
  QFXMakeColorStatsINT16(const QFXMakeColorStatsINT16&) = delete;
  QFXMakeColorStatsINT16& operator=(const QFXMakeColorStatsINT16&) = delete;
  ~QFXMakeColorStatsINT16();

  // Four raw planes of width x height are always read; planeCount is not used.
  // calibration: 12 bytes, per state 0..2 {B, G, G, R}; exposures: four values.
  uint32_t Process(const unsigned char* rawPlanes, const unsigned char* rawMask, const unsigned char* rawPartial,
                   uint32_t width, uint32_t height, uint32_t planeCount, const unsigned char* calibration,
                   const int32_t* exposures);
  // The same vectors for the fixed 624 x 400 raw size in one pass over the half-size
  // pixels, with double sums everywhere and (0, 0) for an empty region. Nothing calls it.
  uint32_t Process_arm(const unsigned char* rawPlanes, const unsigned char* rawMask, const unsigned char* rawPartial,
                       const unsigned char* calibration, const int32_t* exposures);

  uint32_t GetFeatureSize() const;
  uint32_t GetColorStats(float** rgb, float** ycc) const;
  uint32_t GetColorCalFeatures(float** rgb, float** ycc);

  // Steps of Process, usable on their own.
  uint32_t ConvertRawToRGB();
  // One raw plane into cube `out` (R, G, B planes of the half size); 4 when sub-sampling
  // fails.
  static uint32_t Bayer2RGB(QFXMatrix<unsigned char>* raw, QFXCube<int>* out);
  // In place; t = (R factor, G factor, B factor); planes get qshift 16.
  static bool RGB2NormalizedRGB(QFXCube<int>* rgb, const int32_t t[3]);
  // quad of four states x three channels; out: 180 values.
  static void GetAllMoments(QFXQuad<int>* quad, QFXMatrix<unsigned char>* mask, QFXCube<unsigned char>* partial,
                            float* out);
  static void GetAllMoments_double(QFXQuad<int>* quad, QFXMatrix<unsigned char>* mask,
                                   QFXCube<unsigned char>* partial, float* out);
  // The regional part of both: out[36 ..] and the spreads at out[156 ..].
  static void RegionalMoments(QFXQuad<int>* quad, QFXCube<unsigned char>* partial, uint32_t n, float* out);
  // out[j] = largest minus smallest of values[r k + j], r < n; the largest starts at 0 and
  // the smallest at the largest f32, and NaN changes neither.
  static void GetMinMaxDiffAcrossRegions(const float* values, float* out, unsigned k, unsigned n);
  // Divides the Y entries of each state by its exposure.
  static void Normalize(float* ycc, const int32_t* exposures);
  void MakeColorCalFeatures(const unsigned char* calibration);

 private:
  // The element buffers of rgbQuad and yccQuad, left uninitialised (and reused from an
  // earlier capture of the thread): the conversions write every element before anything
  // reads one.
  int* rgbValues_ = nullptr;
  int* yccValues_ = nullptr;
  size_t planeValues_ = 0;  // elements of each

  void Release();
  uint32_t Prepare(const unsigned char* rawPlanes, const unsigned char* rawMask, const unsigned char* rawPartial,
                   uint32_t width, uint32_t height, const unsigned char* calibration, const int32_t* exposures);
  uint32_t BuildPlanes(const unsigned char* calibration);
};

// Integer RGB cube (any shift, values in grey levels) into a float YCbCr cube with the
// BT.601 studio-range coefficients. Three planes of one count each; nothing calls it.
bool RGB2YCbCr(QFXCube<int>* in, QFXCube<float>* out);
