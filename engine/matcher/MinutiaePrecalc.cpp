// Tables that matching reads, built once per template: neighbour lists and feature vectors,
// the 16-pixel minutiae lookup, the 12-pixel ridge cells, the convex hull; and the small
// comparisons that matching applies to them.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/matcher/MinutiaUnits.h"
#include "engine/matcher/Minutiae.h"
#include "engine/matcher/NumericalConstants.h"
#include "engine/matcher/RidgeBlockCodec.h"
#include "engine/matcher/TemplateContainers.h"

namespace {

// Squares are taken in 64 bits because a 16-bit coordinate difference can reach 65535, whose
// square is already past the 32-bit range.
int64_t sq(int64_t v) { return v * v; }

int64_t squaredDistance(const MinutiaePoint& a, const MinutiaePoint& b) {
  return sq(static_cast<int64_t>(a.x()) - b.x()) + sq(static_cast<int64_t>(a.y()) - b.y());
}

// Direction of the line from neighbour j to minutia i, in 1024 steps.
int directionFrom(const MinutiaePoint& i, const MinutiaePoint& j) {
  return lookupAngle((i.x() - j.x()) * 256, (i.y() - j.y()) * 256);
}

// A plain ridge cell keeps two (ridge, point) index pairs. An extended cell keeps sixteen entries
// of seven int16 fields: x, y, c, s, direction, ridge and point.
constexpr int kRidgeCellSlots = 2;
constexpr int kExtendedEntries = 16;
constexpr int kExtendedFields = 7;

// Cell of a ridge point (1/1024 pixel): x / 12 by the multiply-shift.
int ridgeCell(int64_t q10) {
  // 87382 / 2^20 is slightly more than 1/12, so the product equals x / 12 for pixel values below
  // 131072: 11 * 87382 >> 20 is 0 and 12 * 87382 >> 20 is 1. Negative positions return -1, which
  // callers use to drop the point.
  const int64_t pixels = q10 >> 10;
  if (pixels < 0) return -1;
  return static_cast<int>((pixels * 87382) >> 20);
}

}  // namespace

// Decodes or skips the ridge block at *position, then builds the tables asked for in flags that do
// not exist yet. Returns 0, or -1 at the first failure. In that case *position and precalcMask
// keep their old values, though tables built before the failure stay.
int Minutiae::precalculateInfo(uint32_t flags, const uint8_t* bytes, size_t size, int* position) {
  // Rounds up to whole 12-pixel cells: a width of 12 gives one column, 13 gives two. Both ridge
  // tables are sized from these numbers, so they must be set before those are built.
  gridColumns = (width - 1) / 12 + 1;
  gridRows = (height - 1) / 12 + 1;
  const bool haveBytes = bytes && position && *position >= 0 &&
                         static_cast<uint64_t>(*position) <= size;
  const size_t available = haveBytes ? size - static_cast<size_t>(*position) : 0;
  int advance = 0;
  // Plain ridges are decoded on every request. Extended ridges alone reuse the ridges already
  // present.
  const bool decode = (flags & kRidges) || ((flags & kExtendedRidges) && ridgeCount == 0);
  if (decode) {
    int length = 0;
    if (haveBytes) {
      if (available < 2) return -1;
      length = decodeRidgesForMatching(bytes + *position, available);
      advance = length;
    } else if (ridgeBlock) {
      length = decodeRidgesForMatching(ridgeBlock, static_cast<size_t>(ridgeBlockLength));
    } else if (ridges) {
      // Ridges that exist only in memory are encoded first and then decoded, so matching receives
      // points that went through the same decoder as those from a stored block.
      if (encodeRidgeBlock(2) < 0) return -1;
      length = decodeRidgesForMatching(ridgeBlock, static_cast<size_t>(ridgeBlockLength));
    }
    if (length < 0) return -1;
  } else if (haveBytes && available >= 2) {
    // Nothing is decoded here, but the caller's position must still move past the ridge block; a
    // negative length counts as 0.
    advance = std::max(0, readRidgeInfoLength(bytes + *position, available));
  }
  // The neighbour lists come before the extended vectors, which are built by walking them.
  if ((flags & (kExtendedFeatureVectors | kClosestMinutiae)) && !closestMinutiae &&
      precalculateClosestMinutiae() != 0)
    return -1;
  if ((flags & kFeatureVectors) && !featureVectors && precalculateFeatureVectors() != 0) return -1;
  if ((flags & kExtendedFeatureVectors) && !extendedFeatureVectors &&
      precalculateExtendedFeatureVectors() != 0)
    return -1;
  if ((flags & kConvexHull) && !hull.points && precalculateConvexHullPoints() != 0) return -1;
  if ((flags & kMinutiaeLookup) && !lookupStarts && precalculateMinutiaeLookupTable() != 0)
    return -1;
  if ((flags & kRidges) && !ridgeCells && precalculateRidges() != 0) return -1;
  if ((flags & kExtendedRidges) && !extendedRidgeCells && precalculateExtendedRidges() != 0)
    return -1;
  // The mask is replaced rather than merged, so it holds the flags of the latest successful call,
  // not a union over calls.
  precalcMask = flags;
  if (haveBytes) *position += advance;
  return 0;
}

// Fills one row of neighbour indexes per minutia, nearest first, with 255 marking unused places.
// Rows exist for all count minutiae, but those past storedCount() stay entirely 255. An empty
// template still gets one row, so the pointer is non-null and precalculateInfo does not build the
// table again.
int Minutiae::precalculateClosestMinutiae() {
  delete[] closestMinutiae;
  const int rows = std::max(count, 1);
  closestMinutiae = new uint8_t[static_cast<size_t>(rows) * kClosestWidth];
  std::memset(closestMinutiae, 255, static_cast<size_t>(rows) * kClosestWidth);
  closestWidth = kClosestWidth;
  // Indexes are bytes: only the first 255 minutiae take part.
  const int n = storedCount();
  std::vector<uint32_t> keys;
  for (int i = 0; i < n; ++i) {
    keys.clear();
    for (int j = 0; j < n; ++j) {
      if (j == i) continue;
      // Squared distance and index are packed into one integer, so a plain sort orders by distance
      // and then by index, and the low byte gives the index back. With d2 = 100 and j = 3 the key
      // is 25603. Capping d2 at 65535 keeps the key within 24 bits; neighbours about 256 pixels
      // away or more therefore rank by index alone.
      const int64_t d2 = std::min<int64_t>(squaredDistance(minutiaePoints[i], minutiaePoints[j]), 65535);
      keys.push_back(static_cast<uint32_t>((d2 << 8) + j));
    }
    std::sort(keys.begin(), keys.end());
    uint8_t* row = closestMinutiae + static_cast<size_t>(i) * kClosestWidth;
    for (size_t k = 0; k < keys.size() && k < static_cast<size_t>(kClosestWidth); ++k)
      row[k] = static_cast<uint8_t>(keys[k] & 0xFF);
  }
  return 0;
}

// Writes 12 bytes per minutia: for each of four neighbours its distance, the direction of the
// connecting line relative to the minutia's angle, and the difference of the two angles. Unlike
// the neighbour lists, it covers all count minutiae, because no index has to fit a byte.
int Minutiae::precalculateFeatureVectors() {
  if (count > 0 && !minutiaePoints) return -1;
  releaseFeatures();
  const int n = count;
  featureVectors = new uint8_t[static_cast<size_t>(std::max(n, 1)) * 12]();
  for (int i = 0; i < n; ++i) {
    const MinutiaePoint& mi = minutiaePoints[i];
    // The four nearest at non-zero distance; a later one joins only when strictly nearer
    // than the fourth, so at equal distances the lower index stays.
    int64_t bestD[4];
    int bestJ[4];
    int found = 0;
    for (int j = 0; j < n; ++j) {
      if (j == i) continue;
      const int64_t d2 = squaredDistance(mi, minutiaePoints[j]);
      // A minutia at the same position has no connecting direction, and a distance of 0 is what an
      // absent neighbour gets below.
      if (d2 == 0) continue;
      if (found == 4 && d2 >= bestD[3]) continue;
      // Insertion into a short sorted list: a new entry starts in the first free slot, or over the
      // fourth when the list is full, and moves forward past strictly larger distances.
      int at = found < 4 ? found : 3;
      while (at > 0 && bestD[at - 1] > d2) {
        if (at < 4) {
          bestD[at] = bestD[at - 1];
          bestJ[at] = bestJ[at - 1];
        }
        --at;
      }
      bestD[at] = d2;
      bestJ[at] = j;
      if (found < 4) ++found;
    }
    for (int k = found; k < 4; ++k) {
      bestD[k] = 0;
      bestJ[k] = i;  // missing neighbours are the minutia itself
    }
    uint8_t* v = featureVectors + static_cast<size_t>(i) * 12;
    for (int k = 0; k < 4; ++k) {
      const MinutiaePoint& mj = minutiaePoints[bestJ[k]];
      // The squared distance can exceed 32 bits for 16-bit coordinates, so it is limited before
      // the narrowing cast. The root is then capped at 127: neighbours 127 and 200 pixels away get
      // the same distance byte.
      const int64_t d2 = std::min<int64_t>(bestD[k], INT32_MAX);
      const int D = directionFrom(mi, mj);
      v[3 * k] = static_cast<uint8_t>(std::min(127, iSqrt(static_cast<int>(d2))));
      // Rounded: user records store these vectors and the fast matcher reads them as stored.
      v[3 * k + 1] = relativeDirection(TurnAngle{D}, MinutiaAngle{mi.angle()}, QuarterSteps::Nearest).steps;
      // The cast wraps the difference to one byte, so angles 10 and 250 give -240, stored as 16.
      v[3 * k + 2] = static_cast<uint8_t>(mi.angle() - mj.angle());
    }
  }
  return 0;
}

// Writes sixteen triples of distance, relative direction and angle difference per minutia, in the
// order of its closestMinutiae row. Triples without a neighbour stay zero, and a zero distance is
// what vectorDiff2Extended takes as the end of a row.
int Minutiae::precalculateExtendedFeatureVectors() {
  if (!closestMinutiae && precalculateClosestMinutiae() != 0) return -1;
  delete[] extendedFeatureVectors;
  const int n = count;
  extendedFeatureVectors = new uint8_t[static_cast<size_t>(std::max(n, 1)) * 48]();
  for (int i = 0; i < n; ++i) {
    const MinutiaePoint& mi = minutiaePoints[i];
    const uint8_t* row = closestMinutiae + static_cast<size_t>(i) * kClosestWidth;
    uint8_t* v = extendedFeatureVectors + static_cast<size_t>(i) * 48;
    for (int k = 0; k < 16 && row[k] != 255; ++k) {
      const MinutiaePoint& mj = minutiaePoints[row[k]];
      // The cap limits the root's argument to 16 bits and its result to 255, so it fits the
      // distance byte.
      const int64_t d2 = std::min<int64_t>(squaredDistance(mi, mj), 65535);
      const int D = directionFrom(mi, mj);
      v[3 * k] = static_cast<uint8_t>(iSqrt65536(static_cast<int>(d2)));
      // Truncated, unlike the 12-byte vectors: the rigid matcher's scores rest on it.
      v[3 * k + 1] = relativeDirection(TurnAngle{D}, MinutiaAngle{mi.angle()}, QuarterSteps::Floor).steps;
      v[3 * k + 2] = static_cast<uint8_t>(mi.angle() - mj.angle());
    }
  }
  return 0;
}

// Builds a compact grid of 16-pixel cells in three passes: count the entries of each cell, turn
// the counts into start offsets, then fill. The minutiae of cell c lie in lookupList from
// lookupStarts[c] up to lookupStarts[c + 1].
int Minutiae::precalculateMinutiaeLookupTable() {
  delete[] lookupStarts;
  delete[] lookupList;
  lookupStarts = nullptr;
  lookupList = nullptr;
  const int n = storedCount();
  // The grid covers the template's declared image (at most kMaxStoredSize a side), never
  // its minutiae: coordinates reach 16 bits, so a few kilobytes of template could otherwise
  // ask for a table of millions of cells. A minutia outside the image is in no cell.
  lookupColumns = width > 0 ? ((width - 1) >> 4) + 1 : 0;
  // The last partial cell counts as a whole one: height 16 gives one row, 17 gives two. A size of
  // 0 gives no cells at all.
  lookupRows = height > 0 ? ((height - 1) >> 4) + 1 : 0;
  const size_t cells = static_cast<size_t>(lookupColumns) * lookupRows;
  std::vector<uint32_t> counts(cells, 0);
  auto forEachCell = [&](const MinutiaePoint& m, auto&& visit) {
    const int x = m.x();
    const int y = m.y();
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    const int cx = x >> 4;
    const int cy = y >> 4;
    // A minutia is entered in its own cell and the eight around it, so a reader needs to look at
    // just one cell to find every listed minutia within 16 pixels. A query at x = 20 falls in
    // column 1, whose lists cover x from 0 to 47.
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const int gx = cx + dx;
        const int gy = cy + dy;
        if (gx < 0 || gy < 0 || gx >= lookupColumns || gy >= lookupRows) continue;
        visit(static_cast<size_t>(gy) * lookupColumns + gx);
      }
  };
  // Minutia 0 is counted here but not filled in below, which leaves the spare zero byte in the
  // cells it touches. Both passes must visit cells by the same rule, or a slice would be too short
  // for its entries.
  for (int i = 0; i < n; ++i) forEachCell(minutiaePoints[i], [&](size_t c) { ++counts[c]; });
  lookupStarts = new uint16_t[cells + 1];
  uint32_t sum = 0;
  for (size_t c = 0; c < cells; ++c) {
    // With at most 255 minutiae in nine cells each, the offsets reach at most 2295 and fit 16
    // bits.
    lookupStarts[c] = static_cast<uint16_t>(sum);
    sum += counts[c];
  }
  lookupStarts[cells] = static_cast<uint16_t>(sum);
  lookupList = new uint8_t[std::max<uint32_t>(sum, 1)]();
  // Minutia 0 is never listed: a zero byte ends a slice.
  for (int i = 1; i < n; ++i) {
    forEachCell(minutiaePoints[i], [&](size_t c) {
      // The list starts out zeroed, so the first zero byte of the slice is the next free place.
      // Indexes within a cell end up in ascending order.
      for (uint32_t k = lookupStarts[c]; k < lookupStarts[c + 1]; ++k) {
        if (lookupList[k] == 0) {
          lookupList[k] = static_cast<uint8_t>(i);
          break;
        }
      }
    });
  }
  return 0;
}

// Maps each 12-pixel cell to the first two ridge points that fall into it, in ridge and then point
// order; later points are dropped. Both slots may hold points of the same ridge. A ridge field of
// 0xFFFF marks a free slot.
int Minutiae::precalculateRidges() {
  delete[] ridgeCells;
  const size_t cells = static_cast<size_t>(std::max(gridColumns, 0)) * std::max(gridRows, 0);
  ridgeCells = new uint16_t[std::max<size_t>(cells, 1) * kRidgeCellSlots * 2];
  std::fill(ridgeCells, ridgeCells + std::max<size_t>(cells, 1) * kRidgeCellSlots * 2, 0xFFFF);
  for (int r = 0; r < ridgeCount; ++r) {
    const Ridge* ridge = ridges[r];
    for (int k = 0; k < ridge->getPointCount(); ++k) {
      const int cx = ridgeCell(ridge->getPoints()[k].x);
      const int cy = ridgeCell(ridge->getPoints()[k].y);
      if (cx < 0 || cy < 0 || cx >= gridColumns || cy >= gridRows) continue;
      uint16_t* cell = ridgeCells + (static_cast<size_t>(cy) * gridColumns + cx) * kRidgeCellSlots * 2;
      for (int s = 0; s < kRidgeCellSlots; ++s) {
        if (cell[2 * s] == 0xFFFF) {
          cell[2 * s] = static_cast<uint16_t>(r);
          cell[2 * s + 1] = static_cast<uint16_t>(k);
          break;
        }
      }
    }
  }
  return 0;
}

// Like the plain ridge table, but a point also goes into the four cells sharing an edge with its
// own, and its position and direction are stored beside the indexes. A reader can thus find points
// just across a cell border without visiting other cells. Once a cell has sixteen entries, further
// points are dropped.
int Minutiae::precalculateExtendedRidges() {
  delete[] extendedRidgeCells;
  const size_t cells = static_cast<size_t>(std::max(gridColumns, 0)) * std::max(gridRows, 0);
  const size_t values = std::max<size_t>(cells, 1) * kExtendedEntries * kExtendedFields;
  extendedRidgeCells = new int16_t[values]();
  // Only the first field of an entry marks it as free. A real entry cannot be mistaken for one,
  // since points with a negative coordinate are skipped below and stored x values are therefore at
  // least 0.
  for (size_t e = 0; e < values; e += kExtendedFields) extendedRidgeCells[e] = -1;
  static const int kNeighbours[5][2] = {{0, 0}, {-1, 0}, {1, 0}, {0, -1}, {0, 1}};
  for (int r = 0; r < ridgeCount; ++r) {
    const Ridge* ridge = ridges[r];
    for (int k = 0; k < ridge->getPointCount(); ++k) {
      const IntCouple p = ridge->getPoints()[k];
      const int cx = ridgeCell(p.x);
      const int cy = ridgeCell(p.y);
      // The upper bounds are not tested yet: a point one cell beyond the right or lower border
      // still belongs in the neighbouring cell inside the grid.
      if (cx < 0 || cy < 0) continue;
      const int direction = ridge->getLocalAngle(k);
      int c = 0;
      int s = 0;
      lookupCosSin(direction, c, s);
      for (const auto& d : kNeighbours) {
        const int gx = cx + d[0];
        const int gy = cy + d[1];
        if (gx < 0 || gy < 0 || gx >= gridColumns || gy >= gridRows) continue;
        int16_t* cell = extendedRidgeCells +
                        (static_cast<size_t>(gy) * gridColumns + gx) * kExtendedEntries * kExtendedFields;
        for (int e = 0; e < kExtendedEntries; ++e) {
          int16_t* entry = cell + e * kExtendedFields;
          if (entry[0] != -1) continue;
          // Converts 1/1024 pixel to quarter pixels with rounding: 10300, about 10.06 pixels,
          // becomes 10428 >> 8 = 40. The coarser unit lets the position fit an int16.
          entry[0] = static_cast<int16_t>((p.x + 128) >> 8);
          entry[1] = static_cast<int16_t>((p.y + 128) >> 8);
          entry[2] = static_cast<int16_t>(c);
          entry[3] = static_cast<int16_t>(s);
          entry[4] = static_cast<int16_t>(direction);
          entry[5] = static_cast<int16_t>(r);
          entry[6] = static_cast<int16_t>(k);
          break;
        }
      }
    }
  }
  return 0;
}

// ---------------------------------------------------------------- convex hull

int compareAnglesFunction(const IntCouple& a, const IntCouple& b) {
  // Orders offsets by direction through the sign of the cross product, without computing angles: a
  // = (1, 0) and b = (0, 1) give 1, so a comes first. This is a consistent order only when the
  // offsets span less than a full half turn, which the choice of start point in the hull code
  // ensures.
  const int64_t cross = static_cast<int64_t>(a.x) * b.y - static_cast<int64_t>(a.y) * b.x;
  if (cross > 0) return -1;
  if (cross < 0) return 1;
  // Within one direction the nearer point sorts first, which puts the farthest at the end of its
  // run, where the hull code picks it up.
  const int64_t da = sq(a.x) + sq(a.y);
  const int64_t db = sq(b.x) + sq(b.y);
  return da < db ? -1 : (da > db ? 1 : 0);
}

void Minutiae::freeConvexHullPoints() {
  delete[] hull.points;
  delete[] hull.inverseLengths;
  hull = ConvexHull();
}

int Minutiae::precalculateConvexHullPoints() {
  std::vector<int16_t> pts(static_cast<size_t>(std::max(count, 0)) * 2);
  for (int i = 0; i < count; ++i) {
    pts[2 * i] = minutiaePoints[i].x();
    pts[2 * i + 1] = minutiaePoints[i].y();
  }
  return precalculateConvexHullPoints(count, pts.data(), true);
}

// Builds the hull by a Graham scan: pick an extreme start point, sort the others by direction
// around it, then drop every point that does not make a strict left turn. Any earlier hull is
// released first.
int Minutiae::precalculateConvexHullPoints(int n, const int16_t* pts, bool withEdgeLengths) {
  freeConvexHullPoints();
  if (n <= 0 || !pts) {
    // Empty input still gets an allocated point array, so precalculateInfo sees the hull as built
    // and does not repeat the work.
    hull.points = new int16_t[2]();
    return 0;
  }
  int start = 0;
  for (int i = 1; i < n; ++i) {
    const int16_t x = pts[2 * i];
    const int16_t y = pts[2 * i + 1];
    // The smallest y wins, then the smallest x. Every other offset then has y > 0, or y = 0 and x
    // > 0, which is the range compareAnglesFunction needs.
    if (y < pts[2 * start + 1] || (y == pts[2 * start + 1] && x < pts[2 * start])) start = i;
  }
  const int sx = pts[2 * start];
  const int sy = pts[2 * start + 1];
  std::vector<IntCouple> offsets;
  for (int i = 0; i < n; ++i) {
    const IntCouple o{pts[2 * i] - sx, pts[2 * i + 1] - sy};
    if (o.x == 0 && o.y == 0) continue;
    // Catches only immediate repeats. Other duplicates meet after the sort, where their cross
    // product of 0 leaves just one.
    if (!offsets.empty() && offsets.back().x == o.x && offsets.back().y == o.y) continue;
    offsets.push_back(o);
  }
  std::sort(offsets.begin(), offsets.end(), [](const IntCouple& a, const IntCouple& b) {
    return compareAnglesFunction(a, b) < 0;
  });
  // Of points in one direction only the farthest (the last of its run) stays.
  std::vector<IntCouple> kept;
  for (size_t i = 0; i < offsets.size(); ++i) {
    const bool sameAsNext =
        i + 1 < offsets.size() &&
        static_cast<int64_t>(offsets[i].x) * offsets[i + 1].y -
                static_cast<int64_t>(offsets[i].y) * offsets[i + 1].x == 0;
    if (!sameAsNext) kept.push_back(offsets[i]);
  }
  std::vector<IntCouple> stack{IntCouple{0, 0}};
  // When all points lie on one line through the start, a single direction remains and the hull is
  // the start point alone, which the queries handle as their own case.
  if (kept.size() > 1) {
    for (const IntCouple& p : kept) {
      while (stack.size() >= 2) {
        const IntCouple& top = stack[stack.size() - 1];
        const IntCouple& second = stack[stack.size() - 2];
        const int64_t cross = static_cast<int64_t>(top.x - second.x) * (p.y - top.y) -
                              static_cast<int64_t>(top.y - second.y) * (p.x - top.x);
        // A positive value is a left turn and keeps the top point; zero or less removes it. For
        // (10, 0), (5, 5), (0, 10) the value is -5 * 5 - 5 * -5 = 0, so the middle point of a
        // straight edge goes. The start is not popped, because the loop needs two points.
        if (cross > 0) break;
        stack.pop_back();
      }
      stack.push_back(p);
    }
  }
  hull.count = static_cast<int32_t>(stack.size());
  hull.points = new int16_t[stack.size() * 2];
  int64_t cx = 0;
  int64_t cy = 0;
  for (size_t i = 0; i < stack.size(); ++i) {
    hull.points[2 * i] = static_cast<int16_t>(stack[i].x + sx);
    hull.points[2 * i + 1] = static_cast<int16_t>(stack[i].y + sy);
    cx += hull.points[2 * i];
    cy += hull.points[2 * i + 1];
  }
  // The centre is the truncated mean of the corners, not the centroid of the area. Scaled queries
  // move about it.
  hull.centerX = static_cast<int32_t>(cx / hull.count);
  hull.centerY = static_cast<int32_t>(cy / hull.count);
  if (withEdgeLengths) {
    hull.inverseLengths = new int32_t[stack.size()];
    for (int i = 0; i < hull.count; ++i) {
      const int j = (i + 1) % hull.count;
      const int64_t ex = hull.points[2 * j] - hull.points[2 * i];
      const int64_t ey = hull.points[2 * j + 1] - hull.points[2 * i + 1];
      // A Q16 reciprocal lets the distance query multiply instead of divide: an edge of 50 pixels
      // stores 1310. The minimum of 1 covers the one-point hull, whose only edge leads back to
      // itself.
      hull.inverseLengths[i] = static_cast<int32_t>(65536 / std::max<int64_t>(1, roundSqrt64(sq(ex) + sq(ey))));
    }
  }
  return 0;
}

namespace {

// The query point moved about the hull centre by scale / 256.
void scaled(const ConvexHull& h, int& x, int& y, int scale) {
  // The query moves instead of the hull, so a scale above 256 acts like a smaller hull. With
  // centre 100, x = 140 and scale 320 the offset becomes 40 * 320 >> 8 = 50, and x becomes 150.
  if (scale == 256) return;
  x = static_cast<int>(h.centerX + ((static_cast<int64_t>(x - h.centerX) * scale) >> 8));
  y = static_cast<int>(h.centerY + ((static_cast<int64_t>(y - h.centerY) * scale) >> 8));
}

// The cross product divided by the edge length is the signed distance to the edge's line, not
// negative on the inner side for the hull's point order. The dot product lies between 0 and
// length2 exactly when the foot of the perpendicular falls on the edge itself.
struct EdgeGeometry {
  int64_t ex, ey, vx, vy;
  int64_t cross() const { return ex * vy - ey * vx; }
  int64_t dot() const { return ex * vx + ey * vy; }
  int64_t length2() const { return ex * ex + ey * ey; }
};

// Edge i (0 <= i < count) from its start to the next point, and the query point from that
// start. Inlined into the per-edge loops, which run for every pair tried in a match.
[[gnu::always_inline]] inline EdgeGeometry edge(const ConvexHull& h, int i, int x, int y) {
  const int j = i + 1 < h.count ? i + 1 : 0;
  return EdgeGeometry{static_cast<int64_t>(h.points[2 * j]) - h.points[2 * i],
                      static_cast<int64_t>(h.points[2 * j + 1]) - h.points[2 * i + 1],
                      static_cast<int64_t>(x) - h.points[2 * i],
                      static_cast<int64_t>(y) - h.points[2 * i + 1]};
}

}  // namespace

// The hull is convex and its points run in one sense, so a point is inside when no edge has it on
// the negative side. Border points count as inside. For the edge (0, 0) to (10, 0), the point (5,
// 3) gives 30 and (5, -1) gives -10.
bool Minutiae::isInsideConvexHull(int x, int y, int scale) const {
  if (hull.count == 0) return false;
  scaled(hull, x, y, scale);
  if (hull.count == 1) return x == hull.points[0] && y == hull.points[1];
  for (int i = 0; i < hull.count; ++i)
    if (edge(hull, i, x, y).cross() < 0) return false;
  return true;
}

// Returns the distance to the hull's border in 1/1024 pixel, negative outside. It uses the stored
// reciprocals and returns 0 without them. For a one-point hull the result is only a flag: 1 on the
// point and 0 elsewhere.
int Minutiae::convexHullDistance(int x, int y, int scale) const {
  if (hull.count == 0 || !hull.inverseLengths) return 0;
  scaled(hull, x, y, scale);
  if (hull.count == 1) return x == hull.points[0] && y == hull.points[1] ? 1 : 0;
  int64_t perpendicular = 0x100000;
  int64_t vertex = INT64_MAX;
  bool outside = false;
  for (int i = 0; i < hull.count; ++i) {
    const EdgeGeometry g = edge(hull, i, x, y);
    const int64_t cross = g.cross();
    if (cross < 0) outside = true;
    const int64_t dot = g.dot();
    if (dot >= 0 && dot <= g.length2()) {
      // Q16 shifted down by 6 leaves 1/1024 pixel: a cross product of 500 on an edge of 50 pixels
      // gives 500 * 1310 >> 6 = 10234, close to 10 * 1024.
      const int64_t d = (std::min<int64_t>(std::llabs(cross), 32767) * hull.inverseLengths[i]) >> 6;
      perpendicular = std::min(perpendicular, d);
    }
    vertex = std::min(vertex, sq(g.vx) + sq(g.vy));
  }
  // Compared in 64 bits: the product passes 2^31 for points far from the hull.
  int64_t result = perpendicular;
  // Takes the nearest corner when it is closer than the best perpendicular, as happens where no
  // foot falls on an edge. Shifted by 5 the perpendicular is in 1/32 pixel, so its square compares
  // with the squared pixels times 1024. A corner 5 pixels away gives the root of 400, 20, and 20
  // << 8 = 5 * 1024.
  if (sq(perpendicular >> 5) > vertex * 1024) result = roundSqrt64(16 * vertex) << 8;
  result = std::min<int64_t>(result, INT32_MAX);
  return static_cast<int>(outside ? -result : result);
}

// Gives the same signed 1/1024 pixel distance as convexHullDistance, but divides by the true edge
// length and does not clamp the cross product. The 500 over 50 case gives exactly 10240 here. It
// does not need inverseLengths.
int Minutiae::convexHullDistancePrecise(int x, int y, int scale) const {
  if (hull.count == 0) return 0;
  scaled(hull, x, y, scale);
  if (hull.count == 1) return x == hull.points[0] && y == hull.points[1] ? 1 : 0;
  int64_t best = 0x40000000;
  bool outside = false;
  for (int i = 0; i < hull.count; ++i) {
    const EdgeGeometry g = edge(hull, i, x, y);
    const int64_t cross = g.cross();
    if (cross < 0) outside = true;
    best = std::min(best, roundSqrt64((sq(g.vx) + sq(g.vy)) << 20));
    const int64_t dot = g.dot();
    const int64_t len = roundSqrt64(g.length2());
    if (len > 0 && dot >= 0 && dot <= g.length2())
      best = std::min<int64_t>(best, (std::llabs(cross) << 10) / len);
  }
  return static_cast<int>(outside ? -best : best);
}

// ---------------------------------------------------------------- comparisons

namespace {

// Called for every pair of neighbour entries of every minutiae pair: inlined into its loops.
[[gnu::always_inline]] inline int entryDiff(const uint8_t* a, const uint8_t* b) {
  // The distance difference counts in full, a step of the first angle about 0.66 and a step of the
  // second about 0.41. Distances 30 and 27 with angles 16 and 8 steps apart give 3 + 10 + 3 = 16.
  // The SSE2 code must truncate each term in the same way to stay equal to this.
  return std::abs(a[0] - b[0]) + ((angleDistance(MinutiaAngle{a[1]}, MinutiaAngle{b[1]}) * 168) >> 8) +
         ((angleDistance(MinutiaAngle{a[2]}, MinutiaAngle{b[2]}) * 104) >> 8);
}

// Compresses the difference into 7 .. 15: 0 gives 7, 4 gives 9, and anything from 15 up gives 15.
int shortDiff(const uint8_t* a, const uint8_t* b) { return (std::min(entryDiff(a, b), 15) + 15) >> 1; }

}  // namespace

int Minutiae::vectorDiff(const uint8_t* a, const uint8_t* b) { return shortDiff(a, b); }

// Matches the first three neighbours of a against the best of all four of b, so one neighbour
// missing or extra in b shifts the order without spoiling the match. The result runs from 21 to
// 45, depends on which side is a, and may use one neighbour of b more than once.
int Minutiae::vectorDiff2(const uint8_t* a, const uint8_t* b) {
  int sum = 0;
  for (int k = 0; k < 3; ++k) {
    int best = INT32_MAX;
    for (int j = 0; j < 4; ++j) best = std::min(best, shortDiff(a + 3 * k, b + 3 * j));
    sum += best;
  }
  return sum;
}

namespace {

#if defined(__SSE2__)

// All sixteen entries of one side at once, as bytes: similarity = 20 - entryDiff saturated at
// 0; the angle terms by 16-bit high products (c * 168 * 256 >> 16 is (c * 168) >> 8).
struct EntryColumns {
  __m128i distance, first, second;
};

inline EntryColumns columnsAt(const uint8_t* columns48) {
  return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(columns48)),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(columns48 + 16)),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(columns48 + 32))};
}

inline __m128i angleTerm(__m128i x, __m128i y, uint16_t weight256) {
  // Byte subtraction wraps, so the smaller of d and -d is the distance around the circle: 10 and
  // 250 give 16 and 240, hence 16. It is at most 128, so the weighted terms stay at or below 84
  // and the final pack loses nothing.
  const __m128i d = _mm_sub_epi8(x, y);
  const __m128i c = _mm_min_epu8(d, _mm_sub_epi8(_mm_setzero_si128(), d));
  const __m128i zero = _mm_setzero_si128();
  // An unsigned multiplier: the lanes hold its bit pattern.
  const __m128i w = _mm_set1_epi16(static_cast<short>(weight256));
  const __m128i lo = _mm_mulhi_epu16(_mm_unpacklo_epi8(c, zero), w);
  const __m128i hi = _mm_mulhi_epu16(_mm_unpackhi_epi8(c, zero), w);
  return _mm_packus_epi16(lo, hi);
}

// x0, x1, x2: one entry's distance and angles in every lane (or one entry's in each half).
inline __m128i similarities(__m128i x0, __m128i x1, __m128i x2, const EntryColumns& b) {
  // One of the two saturating differences is 0, so their OR is the absolute difference.
  const __m128i d0 = _mm_or_si128(_mm_subs_epu8(x0, b.distance), _mm_subs_epu8(b.distance, x0));
  const __m128i t1 = angleTerm(x1, b.first, 168 * 256);
  const __m128i t2 = angleTerm(x2, b.second, 104 * 256);
  // The sums must saturate: differences of 120, 84 and 52 add up to 256, which would wrap to 0 and
  // look like a perfect match.
  const __m128i total = _mm_adds_epu8(_mm_adds_epu8(d0, t1), t2);
  return _mm_subs_epu8(_mm_set1_epi8(20), total);
}

inline __m128i broadcast(uint8_t v) { return _mm_set1_epi8(static_cast<char>(v)); }

// lo in the low eight lanes, hi in the high eight.
inline __m128i broadcastPair(uint8_t lo, uint8_t hi) {
  // Each unpack doubles the run of equal bytes, from one to two, four and finally eight copies of
  // lo followed by eight of hi.
  __m128i v = _mm_cvtsi32_si128(lo | hi << 8);
  v = _mm_unpacklo_epi8(v, v);
  v = _mm_unpacklo_epi16(v, v);
  return _mm_unpacklo_epi32(v, v);
}

// The first eight lanes, in both halves.
inline __m128i lowTwice(__m128i v) { return _mm_unpacklo_epi64(v, v); }

// Lanes below n (0 .. 16) set.
alignas(16) constexpr uint8_t kLanesBelow[32] = {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                                                 255, 255, 255, 255, 255};
// Reads a window that slides over sixteen 255 bytes followed by sixteen zeros. For n = 5 it starts
// at byte 11 and picks up five set lanes.
inline __m128i lanesBelow(int n) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLanesBelow + 16 - n)); }

// Both helpers return 16 when no lane qualifies: the extra bit 16 here, and the complement's set
// upper bits below, also keep the argument of the bit count from being 0.
inline int firstSet(__m128i mask) { return __builtin_ctz(static_cast<unsigned>(_mm_movemask_epi8(mask)) | 0x10000u); }
inline int firstClear(__m128i mask) { return __builtin_ctz(~static_cast<unsigned>(_mm_movemask_epi8(mask))); }

// The largest lane of each of the six rows, in bytes 0 .. 5 (6 to 15 zero).
inline __m128i rowMaxima(const __m128i* r) {
  // Interleaves rows pairwise and takes the larger of the two halves, so each round halves the
  // candidates per row while the rows stay apart. The fourth maximum, on the shifted register,
  // leaves one byte per row.
  const __m128i zero = _mm_setzero_si128();
  const __m128i m01 = _mm_max_epu8(_mm_unpacklo_epi8(r[0], r[1]), _mm_unpackhi_epi8(r[0], r[1]));
  const __m128i m23 = _mm_max_epu8(_mm_unpacklo_epi8(r[2], r[3]), _mm_unpackhi_epi8(r[2], r[3]));
  const __m128i m45 = _mm_max_epu8(_mm_unpacklo_epi8(r[4], r[5]), _mm_unpackhi_epi8(r[4], r[5]));
  const __m128i n0 = _mm_max_epu8(_mm_unpacklo_epi16(m01, m23), _mm_unpackhi_epi16(m01, m23));
  const __m128i n1 = _mm_max_epu8(_mm_unpacklo_epi16(m45, zero), _mm_unpackhi_epi16(m45, zero));
  const __m128i o = _mm_max_epu8(_mm_unpacklo_epi32(n0, n1), _mm_unpackhi_epi32(n0, n1));
  return _mm_move_epi64(_mm_max_epu8(o, _mm_srli_si128(o, 8)));
}

#endif

}  // namespace

void Minutiae::vectorColumns(const uint8_t* b, uint8_t* columns48) {
  // Turns sixteen triples into three runs of sixteen bytes, which load straight into registers. A
  // caller comparing one b with many a can prepare this once and use the overload that takes the
  // columns.
  for (int j = 0; j < 16; ++j) {
    columns48[j] = b[3 * j];
    columns48[16 + j] = b[3 * j + 1];
    columns48[32 + j] = b[3 * j + 2];
  }
}

void Minutiae::vectorDiff2Extended(const uint8_t* a, const uint8_t* b, int8_t* sim, int c) {
  uint8_t columns[48];
  vectorColumns(b, columns);
  vectorDiff2Extended(a, b, columns, sim, c);
}

// Raising a byte to 0 is what the final clamp does anyway, so entries past a row's end may
// take part as 0 as long as no positive similarity of theirs is let in.
void Minutiae::vectorDiff2Extended(const uint8_t* a, [[maybe_unused]] const uint8_t* b,
                                   [[maybe_unused]] const uint8_t* bColumns, int8_t* sim, int c) {
  // Bytes 0 .. 5 of sim take the best similarity of a's first c entries, bytes 6 .. 11 that of b's
  // first c entries. Values already in sim are only raised, so results can build up over several
  // calls. On this early return sim is untouched, negative bytes included.
  if (c < 1 || a[0] == 0) return;
  c = std::min(c, 6);  // the similarity bytes hold six entries of each side
#if defined(__SSE2__)
  const EntryColumns cols = columnsAt(bColumns);
  const __m128i zero = _mm_setzero_si128();
  const __m128i endOfRow = _mm_cmpeq_epi8(cols.distance, zero);
  __m128i columnMax = zero;
  __m128i rows[6] = {zero, zero, zero, zero, zero, zero};
  for (int k = 0; k < c && a[3 * k] != 0; ++k) {
    const uint8_t* ak = a + 3 * k;
    const __m128i x0 = broadcast(ak[0]);
    // The row stops at its end or at the first entry more than 19 farther than ak.
    const __m128i near = _mm_cmpeq_epi8(_mm_subs_epu8(_mm_subs_epu8(cols.distance, x0), _mm_set1_epi8(19)), zero);
    // For ak at distance 8 and b at 5, 12, 30 the stop is 2, since 30 is 22 farther. Lanes from
    // there on are masked to 0, as the scalar loop never reaches them.
    const int stop = firstClear(_mm_andnot_si128(endOfRow, near));
    rows[k] = _mm_and_si128(similarities(x0, broadcast(ak[1]), broadcast(ak[2]), cols), lanesBelow(stop));
    columnMax = _mm_max_epu8(columnMax, rows[k]);
  }
  // Rows from c on reach only the first c (at most six) columns: two rows at once, each on
  // the first eight columns, the second in the high half (the first again after the last).
  const EntryColumns low = {lowTwice(cols.distance), lowTwice(cols.first), lowTwice(cols.second)};
  // Absent entries need masking because their zeros can look similar: (0, 0, 0) against (5, 0, 0)
  // would score 15. Far entries need no stop here, since a distance difference of 20 or more
  // already gives 0.
  const __m128i present = lowTwice(lanesBelow(firstSet(endOfRow)));
  __m128i pairMax = zero;
  for (int k = c; k < 16 && a[3 * k] != 0; k += 2) {
    const uint8_t* ak = a + 3 * k;
    const bool second = k + 1 < 16 && ak[3] != 0;
    const uint8_t* ak1 = second ? ak + 3 : ak;
    const __m128i s = similarities(broadcastPair(ak[0], ak1[0]), broadcastPair(ak[1], ak1[1]),
                                   broadcastPair(ak[2], ak1[2]), low);
    pairMax = _mm_max_epu8(pairMax, _mm_and_si128(s, present));
    if (!second) break;
  }
  // The upper half of pairMax belongs to the second row of each pair, so both halves are folded
  // together before joining the column maxima.
  columnMax = _mm_max_epu8(columnMax, _mm_max_epu8(pairMax, _mm_srli_si128(pairMax, 8)));
  // Bytes 0 .. 5 the rows' best (rows from c on are 0), 6 .. 11 the first c columns' best.
  const __m128i best =
      _mm_or_si128(rowMaxima(rows), _mm_slli_si128(_mm_and_si128(columnMax, lanesBelow(c)), 6));
  // Every byte raised to its best and to 0 at once (the clamp below then changes nothing).
  int32_t tail;
  // sim holds twelve bytes, so it is read and written as eight plus four; a full register would
  // run past its end.
  std::memcpy(&tail, sim + 8, 4);
  __m128i bytes = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sim)), _mm_cvtsi32_si128(tail));
  // Negative bytes must become 0 before the unsigned maximum, which would otherwise take -1 as
  // 255.
  bytes = _mm_max_epu8(_mm_andnot_si128(_mm_cmpgt_epi8(zero, bytes), bytes), best);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(sim), bytes);
  tail = _mm_cvtsi128_si32(_mm_srli_si128(bytes, 8));
  std::memcpy(sim + 8, &tail, 4);
#else
  auto raise = [](int8_t& byte, int v) {
    if (v > byte) byte = static_cast<int8_t>(v);
  };
  auto similarity = [](const uint8_t* x, const uint8_t* y) { return std::max(0, 20 - entryDiff(x, y)); };
  for (int k = 0; k < c && a[3 * k] != 0; ++k) {
    const uint8_t* ak = a + 3 * k;
    for (int j = 0; j < 16; ++j) {
      const uint8_t* bj = b + 3 * j;
      // b's distances ascend, so once one is 20 or more beyond ak, neither it nor a later one can
      // have a positive similarity.
      if (bj[0] == 0 || bj[0] - ak[0] > 19) break;
      const int s = similarity(ak, bj);
      raise(sim[k], s);
      if (j < c) raise(sim[6 + j], s);
    }
  }
  for (int k = c; k < 16 && a[3 * k] != 0; ++k) {
    // Entries of a from c on have no byte of their own in sim and can only improve the bytes of
    // b's first c entries.
    for (int j = 0; j < c && b[3 * j] != 0; ++j) raise(sim[6 + j], similarity(a + 3 * k, b + 3 * j));
  }
  for (int i = 0; i < 12; ++i)
    if (sim[i] < 0) sim[i] = 0;
#endif
}

int Minutiae::descriptorDiff(const uint8_t* a, const uint8_t* b) {
  // Compares 80 bytes as 160 four-bit values, sums the absolute differences, halves with rounding
  // up and caps at 127. Bytes 0x3A and 0x1C add 2 for the low and 2 for the high half.
  int sum = 0;
  for (int i = 0; i < 80; ++i)
    sum += std::abs((a[i] & 15) - (b[i] & 15)) + std::abs((a[i] >> 4) - (b[i] >> 4));
  return std::min((sum + 1) >> 1, 127);
}

// Writes a permutation of 0 .. n - 1 to out, best starting points first. Five lists rank the
// minutiae around the overall mean and the means of four half-planes, and the output takes from
// them in turn, so that even a short prefix is spread over the print.
void Minutiae::sortByLocalMatchingSuitability(int* out, int n, const MinutiaePoint* points,
                                              const uint8_t* vectors, const uint8_t* /*unused*/) {
  if (n <= 0) return;
  struct Anchor {
    int64_t x, y;
  };
  int64_t sx = 0;
  int64_t sy = 0;
  for (int i = 0; i < n; ++i) {
    sx += points[i].x();
    sy += points[i].y();
  }
  const Anchor centre{sx / n, sy / n};
  auto groupCentre = [&](auto&& inGroup) {
    int64_t gx = 0;
    int64_t gy = 0;
    int64_t k = 0;
    for (int i = 0; i < n; ++i)
      if (inGroup(points[i])) {
        gx += points[i].x();
        gy += points[i].y();
        ++k;
      }
    // A group can be empty, for instance the y < centre.y one when all minutiae share the same y.
    // The overall centre then stands in and the division by 0 is avoided.
    return k ? Anchor{gx / k, gy / k} : centre;
  };
  const Anchor anchors[5] = {
      centre,
      groupCentre([&](const MinutiaePoint& m) { return m.y() < centre.y; }),
      groupCentre([&](const MinutiaePoint& m) { return m.y() >= centre.y; }),
      groupCentre([&](const MinutiaePoint& m) { return m.x() < centre.x; }),
      groupCentre([&](const MinutiaePoint& m) { return m.x() >= centre.x; }),
  };
  // Keys compare as (penalty + distance, index): the packed form with the index in the
  // low byte, without its wrap beyond 256 minutiae.
  std::vector<std::vector<std::pair<int64_t, int>>> lists(5);
  for (int a = 0; a < 5; ++a) {
    for (int i = 0; i < n; ++i) {
      const uint8_t* v = vectors + static_cast<size_t>(i) * 12;
      // Minutiae with room around them rank earlier: v[0] is the nearest neighbour's distance and
      // v[9] the fourth's. Distances 20 and 50 give penalty 0, 10 and 30 give 700. A minutia with
      // penalty 0 at 250 pixels from the anchor thus precedes one with penalty 300 at 40.
      int penalty = v[0] > 17 ? 300 : 700;
      if (v[9] > 44) penalty -= 300;
      const int64_t d = roundSqrt64(sq(points[i].x() - anchors[a].x) + sq(points[i].y() - anchors[a].y));
      lists[a].emplace_back(penalty + d, i);
    }
    std::sort(lists[a].begin(), lists[a].end());
  }
  std::vector<bool> placed(static_cast<size_t>(n), false);
  std::vector<size_t> next(5, 0);
  int written = 0;
  // Each list contains all n minutiae, so while fewer than n are written the current list still
  // has an unplaced one and the loop ends.
  for (int a = 0; written < n; a = (a + 1) % 5) {
    auto& list = lists[a];
    while (next[a] < list.size() && placed[list[next[a]].second]) ++next[a];
    if (next[a] == list.size()) continue;
    const int i = list[next[a]++].second;
    placed[i] = true;
    out[written++] = i;
  }
}

namespace {

// Codes 1 .. 10 are single fingers: the first five have hand 1, the rest hand 2, and finger 0 .. 4
// within the hand. Larger codes are sets, with the hand in bits 0 and 1, one bit per finger in
// bits 2 .. 6, and 0x80 as the marker.
bool isSet(int p) { return p > 10; }
int handOf(int single) { return single <= 5 ? 1 : 2; }
int fingerOf(int single) { return (single - 1) % 5; }

bool singleAgainstSet(int single, int set) {
  // Set 0x89 has hand 1 and the bit of finger 1, so it accepts single code 2 but not 7, which has
  // the same finger on hand 2. Hand 0 in a set accepts either hand, and hand 3 accepts none.
  if (!(set & 0x80)) return false;
  const int hand = set & 3;
  if (hand == 3) return false;
  if (hand != 0 && hand != handOf(single)) return false;
  return ((set >> (2 + fingerOf(single))) & 1) != 0;
}

}  // namespace

bool Minutiae::isCompatiblePosition(int a, int b) {
  // Position 0 is compatible with everything. Two single codes must be equal, a single code must
  // belong to the set, and two sets must share a finger bit and have hands that agree.
  if (a == 0 || b == 0) return true;
  if (!isSet(a) && !isSet(b)) return a == b;
  if (!isSet(a)) return singleAgainstSet(a, b);
  if (!isSet(b)) return singleAgainstSet(b, a);
  if (!(a & 0x80)) return false;
  if ((((a >> 2) & 31) & ((b >> 2) & 31)) == 0) return false;
  const int ha = a & 3;
  const int hb = b & 3;
  // Hand 1 goes with 0 or 1, hand 2 with 0 or 2, and hand 0 with anything but 3.
  switch (ha) {
    case 1: return hb != 2 && hb != 3;
    case 2: return hb != 1 && hb != 3;
    case 0: return hb != 3;
    default: return false;
  }
}

int compareCoupleIDFunction(const void* a, const void* b) {
  // The key is the second int32 of each record. Comparing rather than subtracting keeps the sign
  // right when the difference would overflow.
  const int32_t va = static_cast<const int32_t*>(a)[1];
  const int32_t vb = static_cast<const int32_t*>(b)[1];
  return va < vb ? -1 : (va > vb ? 1 : 0);
}

// Swapping the arguments gives descending order, with equal keys still comparing as 0.
int compareCoupleIDFunctionDown(const void* a, const void* b) { return compareCoupleIDFunction(b, a); }
