// Working records and steps of the elastic matcher (Minutiae::elasticMatch and its ridge
// correspondence), exposed for its tests, the trainer and the verification operations.
//
// Angle units stay apart: grid, ridge and transformation angles are TurnAngle (1024 a turn),
// hypothesis and output rotations bytes of 256 a turn (angle 4 r, r = angle >> 2), and the
// interface's rotation limits degrees, converted by rotationLimitFromDegrees.
#pragma once

#include <cstdint>

#include "engine/matcher/DeformationGrid.h"
#include "engine/matcher/Minutiae.h"
#include "engine/matcher/MinutiaeMatching.h"
#include "engine/matcher/SimpleTransformation.h"

// One rigid hypothesis: seeds in pixels, the rotation angle in 1024 steps, one unused value,
// and a score the comparison does not read.
struct TranslationRotationParams {
  int16_t probeX;
  int16_t probeY;
  int16_t galleryX;
  int16_t galleryY;
  int16_t angle;
  int16_t unused;
  int32_t score;
};
static_assert(sizeof(TranslationRotationParams) == 16, "eight 16-bit values");

// Accumulators of the ridge-similarity walk.
struct RidgeSimilarity {
  int64_t near = 0;  // N
  int64_t runs = 0;  // M
  int64_t scanned = 0;  // points compared with the gallery's ridges
  int64_t matched = 0;
  int64_t distanceSum = 0;
  int64_t deformationSum = 0;
  int64_t deformationCount = 0;
  int64_t phaseSum = 0;
  int64_t phasePositive = 0;
  int64_t combinedSum = 0;
  int64_t combinedPositive = 0;
  int64_t meanDeformation = 0;
};

// Likelihood tables of a ridge point against the best gallery ridge (1/1024).
extern const int32_t MatcherData_probRidgesPhase[16];
extern const int32_t MatcherData_probRidgesCombi[16][32];
extern const int16_t MatcherData_probRidgeDist1024[50];

namespace elastic {
constexpr int kCellSize = 12;
constexpr int kTopList = 15;
constexpr int kMaxSeedHypotheses = 10;
constexpr int kSeedRotationTolerance = 25;     // 1/256 turn
constexpr int64_t kSeedTranslationLimit = 901;  // squared pixels: less than 30 pixels
constexpr int kAngleTolerance = 35;
constexpr int kScoreLimit = 3200;
constexpr int kFollowTolerance = 45;
constexpr int64_t kEllipseLimit = 122500;  // skipped at or above
// Verification precalculation: probe ridge cells, extended vectors and hull (50); gallery
// lookup, extended vectors, hull and extended ridge cells (180).
constexpr uint32_t kProbeFlags = Minutiae::kRidges | Minutiae::kExtendedFeatureVectors | Minutiae::kConvexHull;
constexpr uint32_t kGalleryFlags = Minutiae::kMinutiaeLookup | Minutiae::kExtendedFeatureVectors |
                                   Minutiae::kConvexHull | Minutiae::kExtendedRidges;

// Undirected difference of two directions (1024 a turn): d = their angleDistance (0..512),
// min(d, 512 - d).
int undirectedDifference(int a, int b);
// The angle halfway between two directions, the short way round.
int halfwayAngle(int theta, int rho);
// The hypotheses of a top list, in order until a negative key, at most `capacity`.
int hypothesesFromTopList(const Minutiae& probe, const Minutiae& gallery, const IntCouple* top, int topCount,
                          TranslationRotationParams* out, int capacity);
// Seeds the grid from hypotheses min(count - 1, 9) down to 0; the number seeded.
int seedGrid(const Minutiae& probe, GridApprox& grid, const TranslationRotationParams* h, int count);
// The eight Q16 elastic values of the walk's accumulators.
void elasticValues(const RidgeSimilarity& s, int32_t* values8);
// ((combined sum x 231 - 80589357) >> 16), -1 returned as 0.
int ridgeSimilarityResult(int64_t combinedSum);
// Flood fill of the cells of value 1 through (x, row) in a byte image of `width` columns
// (rowOffset bytes a row), with the given colour; the number of cells filled.
int fill_area(uint8_t* image, int x, int row, int rowOffset, uint8_t colour, int width, int height);
}  // namespace elastic
