// The fast mass matcher of the record search's first pass: one stored gallery view, read in
// place, against a probe view through the probe's two maps. Integer only; allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/matcher/Minutiae.h"

extern const int32_t scoreModifier[20];
extern const int32_t scoreMultiplier[5];

// A gallery view in place: count, 6-byte minutiae and 12-byte feature vectors (four
// neighbour entries of distance, direction, angle difference).
struct FastGalleryView {
  const MinutiaePoint* points;
  int count;
  const uint8_t* featureVectors;
};

// The probe's side: its minutiae and its two maps (built by precalculateMinutiaeMap and
// precalculateMinutiaeFeatureMap2).
struct FastProbeView {
  const MinutiaePoint* points;
  int count;
  const uint32_t* minutiaeMap;
  int mapWidth;
  int mapHeight;
  const uint32_t* featureMap;
};
FastProbeView fastProbeView(const Minutiae& probe);

// Rotation limit of the fast matcher in 1/256 turn, from interface degrees.
struct RotationSteps {
  int steps;
};
inline RotationSteps rotationStepsFromDegrees(int degrees) { return RotationSteps{rotationLimitFromDegrees(degrees)}; }

constexpr int kFastMaxSeeds = 7;
constexpr uint16_t kFastNoPair = 0x2DFF;
constexpr uint16_t kFastNoSeed = 0xFFFF;

struct FastSeeds {
  int distance[kFastMaxSeeds];  // signed: a vote above 388 ranks ahead of every other
  uint16_t gallery[kFastMaxSeeds];
};

// Voting phase: scratch[i] = probe index + 256 x max(distance, 0), or 0x2DFF; the seeds best
// first. seeds is 2..7.
void fastMassVote(const FastGalleryView& gallery, const FastProbeView& probe, uint16_t* scratch, int seeds,
                  FastSeeds* out);
// Alignment score of one seed at alignment angle a (1/256 turn), before normalisation.
int fastMassSeedScore(const FastGalleryView& gallery, const FastProbeView& probe, const uint16_t* scratch,
                      int seedGallery, int alignment, int F);
// The whole matcher: 0 or at least 125. spread is 0 or 2.
int fastMassMatch(const FastGalleryView& gallery, const FastProbeView& probe, RotationSteps maxRotation,
                  uint16_t* scratch, int seeds, int spread);
// The score from the best seed score and F.
int fastMassResult(int best, int F);
