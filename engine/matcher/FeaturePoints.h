// Endings and bifurcations of a one-pixel skeleton byte image (bit 0 the skeleton bit,
// bits 4 to 7 the crossing number once marked), their branches traced along the skeleton,
// and the line walk of the ridge tracing. Angles are in 1024ths of a turn.
#pragma once

#include <cstdint>

#include "engine/matcher/TemplateContainers.h"

struct SkeletonGeometry {
  int width;
  int height;
  const uint8_t* cellMap;  // one byte per 4 x 4 cell
  int cellsX;
  int ridgeFollowLength;   // the extractor setting bounding the angle point
};

struct Branch {
  Branch(int x, int y, int firstX, int firstY)
      : originX(x), originY(y), firstX(firstX), firstY(firstY) {}
  int32_t originIndex = 0, originX, originY;
  int32_t firstIndex = 0, firstX, firstY;
  int32_t endIndex = 0, endX = 0, endY = 0;
  uint8_t endClass = 0;
  int16_t angle = 0;  // 1024ths of a turn
  int32_t steps = 0;
};

struct FeaturePoint {
  FeaturePoint(int x, int y, Branch** branches, int count)
      : x(x), y(y), branches(branches), branchCount(count) {}
  FeaturePoint(int index, Branch** branches, int count)
      : index(index), branches(branches), branchCount(count) {}
  ~FeaturePoint();
  FeaturePoint(const FeaturePoint&) = delete;
  FeaturePoint& operator=(const FeaturePoint&) = delete;
  int32_t index = 0, x = 0, y = 0;
  uint8_t endClass = 0;
  int16_t angle = 0;
  Branch** branches;
  int32_t branchCount;
  int32_t mainBranch = 0;
};

// A list of FeaturePoint pointers in the extractor's usual shape.
VectorArray* newFeaturePointList();
inline FeaturePoint* featurePointAt(const VectorArray* list, int i) {
  return *reinterpret_cast<FeaturePoint* const*>(list->get(i));
}
void freeFeaturePoints(VectorArray* list);

// Twice the crossing number of a neighbour code (bit 0 upper left, 1 above, 2 upper
// right, 3 left, 4 right, 5 lower left, 6 below, 7 lower right).
int crossingNumber(int code);
// Crossing number at index from bit 0 of the eight neighbours (outside pixels clear).
int calculatePixelValue(const uint8_t* image, int index, int w, int h);
// Marks rows 1..h-2, columns 0..w-3: byte = (byte & 15) | (crossing number << 4).
void calculatePixelValues(const SkeletonGeometry& g, uint8_t* skeleton, bool all);
void getFeaturePoints(const SkeletonGeometry& g, VectorArray* endings,
                      VectorArray* bifurcations, const uint8_t* skeleton);
// As getFeaturePoints with another cell test: loose false wants foreground (& 15 == 1).
void getFP(const SkeletonGeometry& g, VectorArray* endings, VectorArray* bifurcations,
           const uint8_t* skeleton, bool loose);
void updateBranchInfo(const SkeletonGeometry& g, Branch* b, int maxSteps,
                      const uint8_t* skeleton);
void updateFeaturePointInfo(const SkeletonGeometry& g, FeaturePoint* p, int maxSteps,
                            const uint8_t* skeleton);
void updateFeaturePointsInfo(const SkeletonGeometry& g, VectorArray* list, int maxSteps,
                             const uint8_t* skeleton);
// Walks a plain (0/1) skeleton line from start; positions are (y << 16) | x, a previous
// with negative y means none. Returns 2 at an end, 1 at a fork, 0 when maxLength steps
// were walked. path receives at most maxLength entries.
int followRidge(const SkeletonGeometry& g, int previous, int start, const uint8_t* image,
                int maxLength, int* path, int* length);
