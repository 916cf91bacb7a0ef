// The wavelet spoof statistics of both sensor lines: phase, magnitude fraction, energy,
// relative magnitude along the dominant direction, relative energy and the edge
// statistic with its 7x7 filters. The Tellis class QFXWaveletFeatureAlgosINT16 and the
// Quenby class QFXWaveletFeatureAlgosMINT16 are the same algorithms except where noted.
//
// Inputs share one geometry: every plane has the finger mask's element count. Cube i of a
// quad (and plane i of the image cube) is image i of the capture, plane o of a cube is
// orientation o of six. Results: 0, or 1 when a work buffer cannot be had or an input
// does not fit (a record naming a missing image, a plane of another size); a failing
// statistic writes nothing.
#pragma once

#include <array>
#include <cstdint>

#include "engine/imgmath/QFXCube.h"
#include "engine/imgmath/QFXMatrix.h"
#include "engine/imgmath/QFXQuad.h"
#include "engine/spoof/SpoofMoments.h"

// Which statistics run and where they write (one record per statistic).
struct WFEParameter {
  uint32_t nCount = 0;
  uint32_t* pIndex = nullptr;  // owned by the extractor that fills the record
  uint32_t reserved = 0;
  uint32_t nMaskStats = 0;
  SpoofMomentFn pfnMaskStats = nullptr;
  uint32_t nRegionStats = 0;
  SpoofMomentFn pfnRegionStats = nullptr;
  bool bEnabled = false;
  uint32_t nFeatures = 0;
};

namespace spoofwavelet {

constexpr unsigned kOrientations = 6;
constexpr unsigned kEdgeTaps = 49;
constexpr unsigned kEdgeFilterValues = kOrientations * kEdgeTaps;

using OrthoTable = std::array<std::array<uint32_t, 3>, kOrientations>;
using EdgeFilters = std::array<int32_t, kEdgeFilterValues>;
using EdgeFiltersF = std::array<float, kEdgeFilterValues>;

// The scales of the edge statistic: the qshift range and the largest magnitude of the
// first O planes of every image; k = bits / 2 extra fraction bits for small magnitudes.
struct EdgeScale {
  int minQ = 100, maxQ = 0;
  int32_t maxVal = 0;
  int bits = 0, k = 0, shiftA = 0;
};

// One pixel's ratio of the edge statistic: the magnitude shifted by sL (+ k when it is
// below 2^k, with shift entry 0; else entry k), divided with rounding by the divisor (0
// for a zero divisor). False when the shift count lies outside 0..63.
bool EdgeRatioPixel(int32_t num, int32_t den, int sL, int k, int32_t& ratio, unsigned char& shift);

// The statistics of one line; Quenby selects the edge differences and the LH moments.
template <bool Quenby>
struct Algos {
  using QS = QFXQuad<short>;
  using CS = QFXCube<short>;
  using MB = QFXMatrix<unsigned char>;
  using CB = QFXCube<unsigned char>;

  static uint32_t GetPhaseStats(QS* coef, MB* mask, CB* regions, WFEParameter* rec, float* out);
  static uint32_t GetPhaseStats_arm(QS* coef, MB* mask, CB* regions, WFEParameter* rec, float* out);
  static uint32_t PhasePair(uint32_t k, QS* coef, MB* mask, CB* regions, WFEParameter* rec, float* out,
                            bool componentTest);
  static uint32_t GetMagFracStats(QS* frac, MB* mask, CB* regions, WFEParameter* rec, float* outA, float* outB);
  static uint32_t MagFracEntry(uint32_t k, QS* frac, MB* mask, CB* regions, WFEParameter* rec, float* outA,
                               float* outB);
  static uint32_t GetEnergyStats(QS* coef, MB* mask, CB* regions, WFEParameter* rec, float* out);
  static uint32_t GetRelDirMagStats(QS* mag, QS* frac, CS* images, MB* mask, CB* regions, WFEParameter* rec,
                                    float* out);
  static uint32_t GetRelEngStats(QS* mag, QS* frac, CS* images, MB* mask, CB* regions, WFEParameter* rec,
                                 float* outA, float* outB);
  // The scales over planes 0..O-1 of every image of the magnitude quad.
  static void GetEdgeScale(QS* mag, unsigned O, EdgeScale& s);
  // The record is not read (the extractors pass the relative-energy record).
  static uint32_t GetEdgeStats(QS* mag, CS* images, MB* mask, WFEParameter* rec, float* out);
  // Filters image (rows x cols, in place) with a 7x7 filter centred on each pixel, zero
  // outside; each value is first shifted left by its shift-map entry (Tellis: then kept to
  // its low 29 bits), the sum rounded half away from zero by qshift + k. False, image
  // unchanged, when a padding buffer cannot be had or the rounding shift is outside 1..63.
  static bool Conv2D7X7(int32_t* image, uint32_t rows, uint32_t cols, const int32_t* filter, uint32_t qshift,
                        const unsigned char* shiftMap, uint32_t k);
  static bool Conv2D7X7(int32_t* image, uint32_t rows, uint32_t cols, const int32_t* filter, uint32_t qshift);
};

extern template struct Algos<false>;
extern template struct Algos<true>;

}  // namespace spoofwavelet

class QFXWaveletFeatureAlgosINT16 : private spoofwavelet::Algos<false> {
  using Base = spoofwavelet::Algos<false>;

 public:
  // Row d: the orientations d+2, d+3, d+4 (mod 6), ascending.
  static const spoofwavelet::OrthoTable nOrthoDirs;
  static const spoofwavelet::EdgeFilters nEdgeFlt;
  static constexpr uint32_t nEdgeFltQShift = 32;
  // Float copy of nEdgeFlt (coefficient / 2^32); nothing reads it.
  static const spoofwavelet::EdgeFiltersF fEdgeFlt;

  using Base::Conv2D7X7;
  using Base::GetEdgeScale;
  using Base::GetEdgeStats;
  using Base::GetEnergyStats;
  using Base::GetMagFracStats;
  using Base::GetPhaseStats;
  using Base::GetPhaseStats_arm;
  using Base::GetRelDirMagStats;
  using Base::GetRelEngStats;
};

class QFXWaveletFeatureAlgosMINT16 : private spoofwavelet::Algos<true> {
  using Base = spoofwavelet::Algos<true>;

 public:
  static const spoofwavelet::OrthoTable nOrthoDirs;
  static const spoofwavelet::EdgeFilters nEdgeFlt;
  static constexpr uint32_t nEdgeFltQShift = 32;
  static const spoofwavelet::EdgeFiltersF fEdgeFlt;

  // One pair (phase) or one list entry (magnitude fraction) at the positions the whole-list
  // call writes it, so the items can run side by side.
  static uint32_t GetPhaseStats_par(uint32_t k, QS* coef, MB* mask, CB* regions, WFEParameter* rec, float* out) {
    return Base::PhasePair(k, coef, mask, regions, rec, out, false);
  }
  static uint32_t GetMagFracStats_par(uint32_t k, QS* frac, MB* mask, CB* regions, WFEParameter* rec, float* outA,
                                      float* outB) {
    return Base::MagFracEntry(k, frac, mask, regions, rec, outA, outB);
  }

  using Base::Conv2D7X7;
  using Base::GetEdgeScale;
  using Base::GetEdgeStats;
  using Base::GetEnergyStats;
  using Base::GetMagFracStats;
  using Base::GetPhaseStats;
  using Base::GetPhaseStats_arm;
  using Base::GetRelDirMagStats;
  using Base::GetRelEngStats;
};
