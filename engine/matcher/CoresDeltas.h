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
// The generator's own template 0, kept beside the given one to check their closeness.
extern const uint8_t coreGeneratedTemplate0[42];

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

// A candidate singular point of the fine pass; score 2^30 means none.
struct CoreCandidate {
  int32_t score, x, y, direction;  // direction 256 a turn
};
constexpr int32_t kNoCoreCandidate = 1 << 30;
// Of two cores from the two core maps closer than 45 pixels and 81 direction steps, the
// one with the larger score (on equal scores the first map's) is dropped.
void mergeCoreCandidates(CoreCandidate* map0, int n0, CoreCandidate* map1, int n1);

// Replaces the template's core and delta list; image is not read.
void calculateCoresAndDeltas2(const OrientationContext& c, const GrayImage* image,
                              Minutiae* result);
// 8-connected labelling of the non-zero entries, zones 1, 2, ... in raster order of their
// first entry; counts[256] gets the entries per label. Returns the zone count.
int detectConnectedZones(uint8_t* map, int width, int height, int* counts);

// Placement score 0..10000 and pattern class 0..4 (either output may be null). The cell map
// is restored on return. scratch is not written: the caller's buffer still holds the
// ridge bits when the classification runs.
void curvatureAnalysis(const OrientationContext& c, int32_t* scratch, int level,
                       int* score, int* fingerClass);
// One step direction of the orientation field at (x, y) pixels, 1024ths of a turn, the
// half turn nearer to `previous` (-1: none): cosines and sines of the doubled block angles
// interpolated bilinearly between the four block centres around the point.
int followOrientationCurve(const OrientationContext& c, int x, int y, int previous);
// Traces a curve along the field through (x, y) both ways, at most 79 steps of 6 pixels
// each way, inside the foreground mask (one byte per cell, non-zero inside). Points
// (y << 16) | x into curve (room for 159); returns their count.
int followCurve(const OrientationContext& c, const uint8_t* mask, int x, int y,
                uint32_t* curve);
// Curve type from the turning along the curve: -1 fewer than 8 points, 0 flat, 1 a loop
// opening to the left of the image, 2 one opening to the right, 3 a sharp tent, 4 a whorl.
int getCurveType(const uint32_t* curve, int n);
// The curvature profiles applied along a curve from its sharpest point.
extern const int32_t arc[3][22];
// Decision value of a model, 16.16.
int svmPredict(const SVMModel& model, const int32_t* features);
