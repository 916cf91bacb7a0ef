// QFXQualityMap: one byte per 8 x 8 block of a composite, high where the ridge flow is
// locally consistent and the band-pass contrast is high. Built from a composite run's
// Details_V1INT16 on the level-3 grid: a direction map (a unit phasor per block from the
// six oriented magnitudes), a regularity map (agreement of the 5 x 5 phasors around a
// block) and a contrast map (band-pass energy over brightness, smoothed).
//
// Results: 0; 1 (null output, or the direction map cannot be had); 3 (a magnitude quad
// of another layout, an empty quad or a record without its maps); 4 (a summing, phasor or
// box-filter step refused). Nothing is written to the output unless the result is 0.
#pragma once

#include <cstdint>

#include "engine/formation/CompositeRecords.h"
#include "engine/imgmath/QFXCube.h"
#include "engine/imgmath/QFXMatrix.h"
#include "engine/imgmath/QFXQuad.h"

class QFXQualityMap {
 public:
  QFXMatrix<unsigned char>* blockMask = nullptr;
  float regularityWeight = 0.75f;
  uint32_t mapWidth = 0;
  uint32_t mapHeight = 0;
  uint32_t bandPlaneCount = 0;
  uint32_t windowRadius = 2;
  uint32_t reserved0 = 2;
  uint32_t reserved1 = 2;
  uint32_t qualityScale = 1024;

  QFXQualityMap();
  ~QFXQualityMap();
  QFXQualityMap(const QFXQualityMap&) = delete;
  QFXQualityMap& operator=(const QFXQualityMap&) = delete;

  // The mask reduced to one byte per block (block (r, c) from pixel (8r + 4, 8c + 4)).
  unsigned Init(QFXMatrix<unsigned char>* mask);
  // mapWidth x mapHeight bytes into out.
  unsigned GetQualityMap(unsigned char* out, Details_V1INT16* details);

  unsigned CalcDirMap(QFXMatrix<short>* dir, QFXQuad<short>* magnitudes);
  unsigned CalcRegularityMap(QFXMatrix<float>* out, QFXMatrix<short>* dir);
  // Sums the first three planes, or those present when there are fewer.
  unsigned CalcContrastMap(QFXMatrix<short>* out, QFXCube<short>* energy, QFXCube<short>* low);

  // Single-precision twins.
  unsigned CalcDirMap(QFXMatrix<float>* dirReal, QFXMatrix<float>* dirImag, QFXQuad<short>* magnitudes);
  unsigned CalcRegularityMap(QFXMatrix<float>* out, QFXMatrix<float>* dirReal, QFXMatrix<float>* dirImag);
  unsigned CalcContrastMap(QFXMatrix<float>* out, QFXCube<short>* energy, QFXCube<short>* low);

 private:
  bool InMask(uint32_t i) const;
  unsigned CheckMagnitudes(QFXQuad<short>* magnitudes);
  unsigned ContrastPlanes(QFXCube<short>* energy, QFXCube<short>* low, uint32_t& planes);
  // The planes' energy over low-pass ratios of the mask's cells into out (zeroed first), each
  // through add(cell, energy, low-pass, the planes' scale); 0, or what the checks give.
  template <class T, class Add>
  unsigned SumContrast(QFXMatrix<T>* out, QFXCube<short>* energy, QFXCube<short>* low, Add add);
};
