// One traced ridge of a template: a polyline whose points lie a fixed spacing apart, in
// 1/1024 pixel. All segments but the last are one spacing long; the last may be shorter.
// Arc positions are distances from the first point, in 1/1024 pixel. Angles are in 1024
// steps a turn. No virtual operations; plain new and delete.
#pragma once

#include <cstdint>

struct IntCouple {
  int32_t x;
  int32_t y;
};

class Ridge {
 public:
  // Copies the points into an owned array. Spacing 13 has inverse 5041, spacing 10 6554.
  Ridge(int n, const IntCouple* points, int spacing, int inverseSpacing);
  ~Ridge();
  Ridge(const Ridge&) = delete;
  Ridge& operator=(const Ridge&) = delete;

  // The same on an existing ridge; with a buffer the points go there and are not owned.
  // Returns the length.
  int initializeData(int n, const IntCouple* points, int spacing, int inverseSpacing,
                     IntCouple* buffer);

  int getPointCount() const { return n; }
  int getSpacing() const { return spacing; }
  int getInverseSpacing() const { return inverseSpacing; }
  const IntCouple* getPoints() const { return points; }
  int getLength() const { return length; }
  // Arc position of point i; the length for the last point.
  int getCoordinate(int i) const;
  // The point at arc position d, extrapolated up to 8 pixels beyond either end: 0, or -1
  // outside that margin (outputs unchanged).
  int getPoint(int* x, int* y, int d) const;
  int getLocalAngle(int i) const;
  int getLocalAngle2(int i) const;
  int getCoordinateLocalAngle(int d) const;
  int getLocalCurvature(int i) const;
  // Position of (x, y) (1/1024 pixel) along and across the ridge near its points first to
  // last: 0, or -1 for an empty range or a projection more than 8 pixels beyond an end.
  int getLocalCoordinates(int x, int y, int* along, int* across, int first, int last) const;
  int getLocalCoordinates(int x, int y, int* along, int* across) const;

 private:
  void computeLength();
  // Direction of segment k (k to k + 1); the last segment's for the last point.
  int segmentAngle(int k) const;
  // Point at d, or (0, 0) outside the margins.
  IntCouple pointOrOrigin(int d) const;

  int32_t n;
  int32_t spacing;
  int32_t inverseSpacing;
  int32_t length;
  bool ownsPoints;
  IntCouple* points;
};
