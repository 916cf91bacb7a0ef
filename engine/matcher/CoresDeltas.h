// Cores and deltas: patches of the block orientation map (256 steps a half turn) matched
// against a bank of orientation templates in four rotations; and the curvature analysis
// with its support-vector classifier (pattern class and placement score).
#pragma once

#include <cstdint>

#include "engine/matcher/FingerprintBorders.h"
#include "engine/matcher/GrayImage.h"
#include "engine/matcher/Minutiae.h"

class Fingerprint;

// The template bank: 980 templates of 7 x 6 orientation bytes, row-major, the singular
// point's place (dx, dy) in the 84 x 72-pixel window and its direction (256 a turn).
// 0..511 cores, 512..851 deltas, 852..979 a third kind that is never output.
constexpr int kCoreTemplateCount = 980;
extern const uint8_t coreFilters[kCoreTemplateCount * 42];
extern const uint8_t coreOffsets[kCoreTemplateCount * 2];
extern const uint8_t filterAngles[kCoreTemplateCount];

struct SVMModel {
  int32_t count;   // support vectors
  int32_t dim;     // features
  int32_t kernel;  // 2 radial basis, 0 linear
  int32_t gamma;   // 16.16
  int32_t rho;     // 16.16
  const int32_t* vectors;       // count x dim, 16.16
  const int32_t* coefficients;  // count, 16.16
};
extern const SVMModel SVMModel_nfp;

// What the detection reads of the extractor.
struct OrientationContext {
  const uint8_t* orientationMap;  // blocksX x blocksY
  int blocksX;
  int blocksY;
  uint8_t* cellMap;  // cellsX x cellsY; 2 marks the outside zone
  int cellsX;
  int cellsY;
  const FingerprintBorders* borders = nullptr;  // null: positions kept as they are
};
OrientationContext orientationContext(const Fingerprint& f);

// Replaces the template's core and delta list; image is not read.
void calculateCoresAndDeltas2(const OrientationContext& c, const GrayImage* image,
                              Minutiae* result);
// 8-connected labelling of the non-zero entries, zones 1, 2, ... in raster order of their
// first entry; counts[256] gets the entries per label. Returns the zone count.
int detectConnectedZones(uint8_t* map, int width, int height, int* counts);

// Placement score 0..10000 and pattern class 0..4 (either output may be null). scratch
// holds at least 2 x cellsX x cellsY int32. The cell map is restored on return.
void curvatureAnalysis(const OrientationContext& c, int32_t* scratch, int level,
                       int* score, int* fingerClass);
// Decision value of a model, 16.16.
int svmPredict(const SVMModel& model, const int32_t* features);
