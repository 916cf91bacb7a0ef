// The elastic matcher's deformation model: the probe image cut into square cells, each cell
// (grid point) able to carry its own rotation and translation into the gallery. Points are
// seeded from rigid hypotheses and followed ridges, grown outwards ring by ring, smoothed,
// and then map probe points into the gallery.
//
// Coordinates are 1/1024 pixel, angles 1024 steps a turn (TurnAngle), cosines and sines Q10
// from the matcher's one cos/sin table. Products of cosines with coordinates and the shifted
// sums of the means are formed in 64 bits (3,000 pixels times 1024 already pass 2^31); the
// stored results are their low 32 (or 16) bits. No virtual operations; plain new and delete.
#pragma once

#include <cstdint>

#include "engine/matcher/MinutiaUnits.h"

// One grid point, 16 bytes.
struct GridPoint {
  int32_t offsetX;
  int32_t offsetY;
  int16_t cosine;
  int16_t sine;
  int16_t angle;
  uint8_t state;  // 0 none, 1..63 approximated (seeds counted), 64 being grown
  uint8_t spare;
};
static_assert(sizeof(GridPoint) == 16, "16-byte grid points");

class GridApprox {
 public:
  static constexpr uint8_t kMaxSeeds = 63;
  static constexpr uint8_t kGrowing = 64;

  // Columns and rows are kept within 0..256 so that cell codes x + (y << 8) stay 16-bit.
  GridApprox(int columns, int rows, int cellSize);
  ~GridApprox();
  GridApprox(const GridApprox&) = delete;
  GridApprox& operator=(const GridApprox&) = delete;
  GridApprox* clone() const;

  int getColumns() const { return columns; }
  int getRows() const { return rows; }
  int getCellSize() const { return cellSize; }
  int getActiveCount() const { return activeCount; }
  const uint16_t* getActiveList() const { return active; }
  bool contains(int gx, int gy) const { return gx >= 0 && gy >= 0 && gx < columns && gy < rows; }
  // The point (gx, gy), which must lie inside the grid.
  const GridPoint& point(int gx, int gy) const { return points[gy * columns + gx]; }
  static uint16_t cellCode(int gx, int gy) { return static_cast<uint16_t>(gx + (gy << 8)); }
  // Tests set points directly; the matcher never does.
  void setGridPointForTesting(int gx, int gy, const GridPoint& p) {
    if (contains(gx, gy)) at(gx, gy) = p;
  }

  void resetActiveRectangle();
  // Seeds (gx, gy) with the rotation by `angle` that carries source (probe) onto target
  // (gallery). A first seed enters the active list; the state counts seeds up to 63.
  // Points outside the grid are not touched.
  void setInterpolation(int gx, int gy, int sourceX, int sourceY, int targetX, int targetY,
                        TurnAngle angle);

  bool canApproximateGridPoint(int gx, int gy) const;
  bool canApproximate(int x, int y) const;
  TurnAngle getGridPointRotationAngle1024(int gx, int gy) const;
  // 1 with the image of (x, y); 0 (outputs untouched) for a point without transformation
  // or outside the grid.
  int getInterpolation(int gx, int gy, int x, int y, int* X, int* Y) const;
  int getInterpolation(int x, int y, int* X, int* Y) const;
  int getGridPointInterpolation(int gx, int gy, int* X, int* Y) const;
  // Cell of a probe coordinate (1/1024 pixel): whole pixels / 12 by the multiply-shift;
  // negative coordinates give -1.
  static int cellOf(int v);

  // One ring around the active list; the new ring becomes the active list. Returns the
  // number of points added.
  int growApproximationRegion();
  void regularize();
  int getLocalDeformation(int gx, int gy) const;

  // Further operations of the grid, not used by the matcher.
  int getAccurateInterpolation(int x, int y, int* X, int* Y);
  void regularize(int weight);
  void regularizeEmpty();

 private:
  GridPoint& at(int gx, int gy) { return points[gy * columns + gx]; }

  int32_t columns;
  int32_t rows;
  int32_t cellSize;
  GridPoint* points;
  uint16_t* active;
  uint16_t* growth;
  int32_t activeCount;
  int32_t growthCount;
  int32_t* smoothing;  // 10 per column
};
