/*
 * Holds a ridge as a polyline and converts between arc positions along it and points in the plane.
 * Filling the points also computes the cached length, and the queries rely on both. An arc
 * position selects a segment through the nominal spacing and is then interpolated; the reverse
 * conversion finds the nearest point and projects onto the segments beside it. Directions come
 * from the difference of two points, stored or interpolated.
 */
#include "engine/matcher/Ridge.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/matcher/MinutiaUnits.h"
#include "engine/matcher/NumericalConstants.h"
#include "engine/matcher/TemplateContainers.h"

namespace {

constexpr int kMargin = 8192;  // 8 pixels

}  // namespace

Ridge::Ridge(int n_, const IntCouple* pts, int spacing_, int inverseSpacing_)
    : n(0), spacing(0), inverseSpacing(0), length(0), ownsPoints(false), points(nullptr) {
  initializeData(n_, pts, spacing_, inverseSpacing_, nullptr);
}

Ridge::~Ridge() {
  if (ownsPoints) delete[] points;
}

int Ridge::initializeData(int n_, const IntCouple* pts, int spacing_, int inverseSpacing_,
                          IntCouple* buffer) {
  // An owned array is released before pts is read, so pts must not point into it.
  if (ownsPoints) delete[] points;
  n = n_ > 0 ? n_ : 0;
  spacing = spacing_;
  inverseSpacing = inverseSpacing_;
  if (buffer) {
    points = buffer;
    ownsPoints = false;
  } else {
    points = n > 0 ? new IntCouple[static_cast<size_t>(n)] : nullptr;
    ownsPoints = true;
  }
  if (n > 0 && pts != points) std::memmove(points, pts, sizeof(IntCouple) * static_cast<size_t>(n));
  computeLength();
  return length;
}

void Ridge::computeLength() {
  const int64_t full = static_cast<int64_t>(n - 2) * spacing * 1024;
  if (n < 2) {
    length = static_cast<int32_t>(full);
    return;
  }
  const int64_t dx = static_cast<int64_t>(points[n - 1].x) - points[n - 2].x;
  const int64_t dy = static_cast<int64_t>(points[n - 1].y) - points[n - 2].y;
  // Only the last segment is measured; the others count as one spacing each. Three points at
  // spacing 13 with a last segment of 5 pixels give 13312 + 5120 = 18432.
  length = static_cast<int32_t>(full + roundSqrt64(dx * dx + dy * dy));
}

int Ridge::getCoordinate(int i) const {
  if (i == n - 1) return length;
  return static_cast<int>(static_cast<int64_t>(i) * spacing * 1024);
}

int Ridge::getPoint(int* x, int* y, int d) const {
  if (d < -kMargin || static_cast<int64_t>(d) > static_cast<int64_t>(length) + kMargin) return -1;
  if (n < 1) return -1;
  if (n == 1) {
    *x = points[0].x;
    *y = points[0].y;
    return 0;
  }
  // The shift by 16 completes a division by the spacing. At spacing 13, d = 20000 is 19 whole
  // pixels, 19 * 5041 >> 16 = 1, so segment 1 with base 13312 is used. The clamp below lets the
  // outer segments carry positions beyond the ends.
  int64_t s = ((static_cast<int64_t>(d >> 10) * inverseSpacing) >> 16);
  s = std::max<int64_t>(0, std::min<int64_t>(s, n - 2));
  const int64_t base = s * spacing * 1024;
  int64_t f;
  if (s < n - 2) {
    f = ((d - base) * inverseSpacing + 32768) >> 16;
  } else {
    // The last segment may be short, so its fraction is taken over its real length; a length of 0
    // would divide by zero and returns the segment's start.
    const int64_t last = length - base;
    if (last == 0) {
      *x = points[s].x;
      *y = points[s].y;
      return 0;
    }
    f = ((d - base) * 1024) / last;
  }
  const IntCouple a = points[s];
  const IntCouple b = points[s + 1];
  *x = static_cast<int>(a.x + ((static_cast<int64_t>(b.x - a.x) * f + 512) >> 10));
  *y = static_cast<int>(a.y + ((static_cast<int64_t>(b.y - a.y) * f + 512) >> 10));
  return 0;
}

int Ridge::segmentAngle(int k) const {
  if (n < 2) return 0;
  if (k >= n - 1) k = n - 2;
  return lookupAngle(points[k + 1].x - points[k].x, points[k + 1].y - points[k].y);
}

IntCouple Ridge::pointOrOrigin(int d) const {
  IntCouple p{0, 0};
  if (getPoint(&p.x, &p.y, d) != 0) p = IntCouple{0, 0};
  return p;
}

int Ridge::getLocalAngle(int i) const {
  if (n < 2) return 0;
  if (i <= 0) return segmentAngle(0);
  if (i >= n - 1) return segmentAngle(n - 2);
  // The segment after the second-last point may be short, so a chord from 3 pixels before to 3
  // pixels after replaces the neighbouring points, which could lie at unequal distances.
  if (i == n - 2) {
    const int64_t c = static_cast<int64_t>(i) * spacing * 1024;
    int64_t from = c - 3072;
    int64_t to = c + 3072;
    if (from < 0) {
      from = -1024;
      to = -512;
    } else if (to > length) {
      from = static_cast<int64_t>(length) + 512;
      to = static_cast<int64_t>(length) + 1024;
    }
    const IntCouple a = pointOrOrigin(static_cast<int>(from));
    const IntCouple b = pointOrOrigin(static_cast<int>(to));
    return lookupAngle(b.x - a.x, b.y - a.y);
  }
  return lookupAngle(points[i + 1].x - points[i - 1].x, points[i + 1].y - points[i - 1].y);
}

int Ridge::getLocalAngle2(int i) const { return segmentAngle(i); }

int Ridge::getCoordinateLocalAngle(int d) const {
  int64_t from = static_cast<int64_t>(d) - 3072;
  int64_t to = static_cast<int64_t>(d) + 3072;
  // Beyond an end, both positions lie on the extension of the outer segment and yield its
  // direction. Inside, 3 pixels either way stays within the margin that getPoint accepts.
  if (d > length) {
    from = static_cast<int64_t>(length) + 512;
    to = static_cast<int64_t>(length) + 1024;
  } else if (d < 0) {
    from = -1024;
    to = -512;
  }
  const IntCouple a = pointOrOrigin(static_cast<int>(from));
  const IntCouple b = pointOrOrigin(static_cast<int>(to));
  return lookupAngle(b.x - a.x, b.y - a.y);
}

// Unsigned circular differences: the turning at a point, whichever way it turns.
int Ridge::getLocalCurvature(int i) const {
  if (n < 2 || i < 0 || i >= n) return 0;
  const int ai = segmentAngle(i);
  const int before = i > 0 ? segmentAngle(i - 1) : ai;
  if (i == n - 1) return angleDistance(TurnAngle{ai}, TurnAngle{before});
  const int after = segmentAngle(i + 1);
  // With segment directions 0, 40 and 60 around the point this is 60 + 20 = 80. At the second-last
  // point the segment after is clamped to the current one, so the second term is 0.
  return angleDistance(TurnAngle{after}, TurnAngle{before}) + angleDistance(TurnAngle{ai}, TurnAngle{after});
}

int Ridge::getLocalCoordinates(int x, int y, int* along, int* across) const {
  return getLocalCoordinates(x, y, along, across, 0, n - 1);
}

int Ridge::getLocalCoordinates(int x, int y, int* along, int* across, int first, int last) const {
  first = std::max(first, 0);
  last = std::min(last, n - 1);
  if (n < 1 || first > last) return -1;
  int k = first;
  int64_t best = INT64_MAX;
  for (int i = first; i <= last; ++i) {
    const int64_t dx = static_cast<int64_t>(x) - points[i].x;
    const int64_t dy = static_cast<int64_t>(y) - points[i].y;
    const int64_t d2 = dx * dx + dy * dy;
    if (d2 < best) {
      best = d2;
      k = i;
    }
  }
  // Projections on the segment before and after the nearest point. The ridge's outer
  // segments extend beyond its ends.
  bool found = false;
  int64_t bestAlong = getCoordinate(k);
  int64_t bestAcross = 0;
  int64_t cornerAcross = INT64_MAX;
  // first and last limit only the search above; a segment tested here may reach one point outside
  // them.
  for (int s = k - 1; s <= k; ++s) {
    if (s < 0 || s > n - 2) continue;
    const IntCouple a = points[s];
    const IntCouple b = points[s + 1];
    const int64_t ex = static_cast<int64_t>(b.x) - a.x;
    const int64_t ey = static_cast<int64_t>(b.y) - a.y;
    const int64_t segLen = roundSqrt64(ex * ex + ey * ey);
    if (segLen == 0) continue;
    const int64_t px = static_cast<int64_t>(x) - a.x;
    const int64_t py = static_cast<int64_t>(y) - a.y;
    // t is the distance along the segment and c the signed distance from its line, both in 1/1024
    // pixel. For a segment along +x, c is positive towards larger y.
    const int64_t t = (px * ex + py * ey) / segLen;
    const int64_t c = (ex * py - ey * px) / segLen;
    const int64_t arcLen = static_cast<int64_t>(getCoordinate(s + 1)) - getCoordinate(s);
    const bool inside = (t >= 0 || s == 0) && (t <= segLen || s == n - 2);
    if (!inside) {
      if (std::llabs(c) < std::llabs(cornerAcross)) cornerAcross = c;
      continue;
    }
    if (!found || std::llabs(c) < std::llabs(bestAcross)) {
      found = true;
      bestAcross = c;
      // t is scaled from the measured to the nominal segment length, so that positions agree with
      // getCoordinate.
      bestAlong = getCoordinate(s) + t * arcLen / segLen;
    }
  }
  if (!found) {
    // On the outer side of a bend the point projects past both segments; it then gets the corner's
    // position and the smaller of the two offsets.
    bestAlong = getCoordinate(k);
    bestAcross = cornerAcross == INT64_MAX ? 0 : cornerAcross;
  }
  if (bestAlong < -kMargin || bestAlong > static_cast<int64_t>(length) + kMargin) return -1;
  *along = static_cast<int>(bestAlong);
  *across = static_cast<int>(bestAcross);
  return 0;
}
