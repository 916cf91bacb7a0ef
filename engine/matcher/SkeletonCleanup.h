// Clean-up of one skeleton between the feature-point collection and the finalisation:
// facing endings are joined, short spurs erased, doubtful bifurcations and noisy 16 x 16
// tiles taken out of the cell map. Skeletons are byte images (bit 0 the pixel, bits 4 to
// 7 its crossing number); angles are in 1024ths of a turn.
#pragma once

#include <cstdint>

#include "engine/matcher/FeaturePoints.h"
#include "engine/matcher/TemplateContainers.h"

class Fingerprint;

// What the clean-up reads and changes of the extractor.
struct CleanupContext {
  SkeletonGeometry geometry;  // cellMap here is the extractor's (written through cells)
  uint8_t* cells;             // the cell map, cleared where points are dropped
  const uint8_t* periodMap;   // per 12 x 12 block, eighths of a pixel
  int blocksX;
  int wordsX;  // tiles of 16 x 16 pixels
  int wordsY;
};
CleanupContext cleanupContext(const Fingerprint& f);

// The whole clean-up of one skeleton; *endings may be replaced.
void filterFeaturePoints(const CleanupContext& c, VectorArray** endings,
                         VectorArray** bifurcations, uint8_t* skeleton,
                         uint8_t* otherSkeleton, int spurLength, bool noJoin);
void skeletonAlgorithm2(const CleanupContext& c, VectorArray** endings, int maxDistance2,
                        int spurLength, uint8_t* skeleton, uint8_t* otherSkeleton,
                        bool noJoin);
// Older joining form (endings of end class 2 only); nothing in the extractor calls it.
void skeletonAlgorithm1(const CleanupContext& c, VectorArray** endings, int maxDistance2,
                        uint8_t* skeleton, uint8_t* otherSkeleton);
int findBestCandidate(const CleanupContext& c, const VectorArray* endings, int i,
                      int maxDistance2, const uint8_t* skeleton, const uint8_t* otherSkeleton,
                      const bool* done);
bool isNonCrossingLine(const CleanupContext& c, int x1, int y1, int x2, int y2,
                       const uint8_t* skeleton);
void bresenhamLine(const CleanupContext& c, int x1, int y1, int x2, int y2, uint8_t* image,
                   int value);
void bresenham4ConnectedLine(const CleanupContext& c, int x1, int y1, int x2, int y2,
                             uint8_t* image, int value);
// Clears the feature point and its branch; a pixel index or -1 (not used by the callers).
int eraseBranch(const CleanupContext& c, const Branch* branch, uint8_t* skeleton);
void skeletonAlgorithmRemoveFalseBifurcations(const CleanupContext& c,
                                              VectorArray* bifurcations, uint8_t* skeleton);
// Per-tile direction counts (8 a tile) and junction sums.
void detectRidgeNoise(const CleanupContext& c, const uint8_t* skeleton,
                      uint8_t* directionCounts, uint8_t* noise, bool reset);
// Noise values 0..255 per tile; foreground cells of noisy tiles become 0. Returns how many.
int removeNoiseRidgeRegions(const CleanupContext& c, uint8_t* directionCounts,
                            uint8_t* noise, int threshold);
// Older spur and bridge removal; nothing in the extractor calls it.
void removeShortEndings(const CleanupContext& c, uint8_t* skeleton, int endingSteps,
                        int junctionSteps);

// The ring of radius 3 round a skeleton pixel, with the direction class of each offset.
struct RingOffset {
  int8_t dx, dy, directionClass;
};
extern const RingOffset kNoiseRing[24];
