// The Quenby-line spoof score: 48 means of |re| + |im| over the finger, one per image and
// orientation of the level-2 and level-3 sub-bands of a composite run, a linear model and a
// piecewise-linear transform. Stateless; the composite driver calls it per capture.
//
// levelBands is the run's three-slot sub-band list: slot 0 (level 1) unused, slot 1 level 2
// (samples every 4 mask pixels), slot 2 level 3 (every 8). Results: 0, or 3 with score -1
// for a missing list, slot or mask, a set that is not 4 cubes of 6 equally sized complex
// planes, a mask smaller than a set's grid times its step, an empty plane or a plane with
// no sample on the finger.
#pragma once

#include <cstdint>

#include "engine/imgmath/QFXCube.h"
#include "engine/imgmath/QFXMatrix.h"
#include "engine/imgmath/QFXQuad.h"

class QFXSpoofVeskINT16 {
 public:
  static constexpr unsigned kFeatures = 48;
  static constexpr unsigned kTablePoints = 98;
  static const float PT[kFeatures];
  static const float Scores[kTablePoints];
  static const float TransformedScores[kTablePoints];

  static uint32_t GetSpoofDetails(QFXQuad<short>** levelBands, QFXMatrix<unsigned char>* mask, int& score);
  static uint32_t GetSpoofFeatures(QFXQuad<short>** levelBands, QFXMatrix<unsigned char>* mask, int& score);
  static uint32_t GetSpoofScore(const float* features, float& raw);
  static void locate(float x, const float* table, int n, int& lo, int& hi);
  // Per plane pair of two cubes of Q10 phases: mean and sample deviation of |b - a| wrapped
  // into -pi..pi, as stored values (mantissa / 2^shift), at out[2p], out[2p + 1]. 3 for
  // unequal or missing planes, 0 otherwise. Nothing calls it.
  static uint32_t GetPhaseDiffStats(QFXCube<short>* a, QFXCube<short>* b, float* out);
};

int GetTransformedScore(float raw);
