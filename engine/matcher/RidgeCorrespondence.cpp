// Ridge correspondence: from one grid point with a transformation, the probe ridge through its
// cell is matched to the gallery ridge its image lands on, and both are walked together,
// seeding a grid point at every probe ridge point on the way.
#include <algorithm>
#include <cstdlib>

#include "engine/matcher/ElasticMatching.h"
#include "engine/matcher/MinutiaUnits.h"
#include "engine/matcher/NumericalConstants.h"

namespace {

// An extended cell holds up to 16 entries of 7 fields: x and y in quarter pixels, the tangent's x
// and y parts scaled by 1024, its direction, ridge and point. An x of -1 ends the list.
constexpr int kExtendedEntries = 16;
constexpr int kExtendedFields = 7;
constexpr int kDirectionWeight = 45;

// Divides by 2^s rounding down, for negative values too: -1025 with s = 10 gives -2.
int64_t asr(int64_t v, int s) {
  const int64_t d = int64_t{1} << s;
  return v >= 0 ? v / d : -((-v + d - 1) / d);
}

struct Candidate {
  int ridge, point;
  int expected;   // direction in the gallery
  int own;        // the probe ridge's direction at the point
  int64_t x, y;   // image, 1/1024 pixel, rounded to a quarter pixel
};

}  // namespace

// Directions half a turn apart count as equal, so the result lies in 0 to 256: 10 and 500 differ
// by 490, which becomes 22.
int elastic::undirectedDifference(int a, int b) {
  const int d = angleDistance(TurnAngle{a}, TurnAngle{b});
  return std::min(d, 512 - d);
}

int elastic::halfwayAngle(int theta, int rho) {
  const int lo = std::min(theta & 1023, rho & 1023);
  const int hi = std::max(theta & 1023, rho & 1023);
  const int mid = (lo + hi + 1) >> 1;
  // The plain mean fits only when the shorter arc does not cross 0. For 20 and 1000 it is 510, on
  // the far side; adding half a turn gives 1022.
  return hi - lo < lo + 1024 - hi ? mid : (mid + 512) & 1023;
}

// The best pairing of a probe point and a gallery entry fixes a linear relation between the two
// arc positions, and the walk applies it to the other points. Returns 1 when a grid point was
// seeded, otherwise 0. flags is indexed by ridge + point * ridgeCount; a marked point is not taken
// as a start again.
int Minutiae::findRidgeCorrespondenceFast3(int gx, int gy, Minutiae* gallery, GridApprox* grid,
                                           Ridge** galleryRidges, const int16_t* cells, uint8_t* flags,
                                           int angleTolerance, int scoreLimit, int followTolerance) {
  if (!gallery || !grid || !galleryRidges || !cells || !flags || !ridgeCells || !ridges) return 0;
  if (!grid->canApproximateGridPoint(gx, gy)) return 0;
  if (gx >= gridColumns || gy >= gridRows) return 0;
  const int theta = grid->getGridPointRotationAngle1024(gx, gy).steps & 1023;
  int Cx = 0, Cy = 0;
  if (!grid->getGridPointInterpolation(gx, gy, &Cx, &Cy)) return 0;
  if (Cx < 0 || Cy < 0 || (Cx >> 10) >= gallery->getWidth() || (Cy >> 10) >= gallery->getHeight()) return 0;
  const int ccx = GridApprox::cellOf(Cx), ccy = GridApprox::cellOf(Cy);
  if (ccx < 0 || ccy < 0 || ccx >= gallery->getGridColumns() || ccy >= gallery->getGridRows()) return 0;
  const int16_t* cell =
      cells + (static_cast<size_t>(ccy) * gallery->getGridColumns() + ccx) * kExtendedEntries * kExtendedFields;
  if (cell[0] == -1) return 0;

  // Candidates: the cell's two slots, unflagged.
  Candidate cand[2];
  int nc = 0;
  const uint16_t* slots = ridgeCells + (static_cast<size_t>(gy) * gridColumns + gx) * 4;
  for (int s = 0; s < 2; ++s) {
    const int r = slots[2 * s], k = slots[2 * s + 1];
    if (r == 0xFFFF || r >= ridgeCount || k >= ridges[r]->getPointCount()) continue;
    if (flags[r + static_cast<size_t>(k) * ridgeCount] != 0) continue;
    const IntCouple p = ridges[r]->getPoints()[k];
    int X = 0, Y = 0;
    grid->getInterpolation(gx, gy, p.x, p.y, &X, &Y);
    Candidate& c = cand[nc++];
    c.ridge = r;
    c.point = k;
    c.own = ridges[r]->getLocalAngle(k);
    c.expected = (c.own + theta) & 1023;
    // Rounding to multiples of 256 matches the quarter-pixel entries: 1000 becomes 1024.
    c.x = (int64_t{X} + 128) & ~int64_t{255};
    c.y = (int64_t{Y} + 128) & ~int64_t{255};
  }
  if (nc == 0) return 0;

  // Best pair by distance from the entry's tangent plus 45 per unit of direction difference.
  int best = -1, bestCandidate = -1;
  // Starting at the limit means a pair must score strictly below it; on a tie the earlier pair is
  // kept.
  int64_t bestScore = scoreLimit;
  for (int e = 0; e < kExtendedEntries; ++e) {
    const int16_t* entry = cell + e * kExtendedFields;
    if (entry[0] == -1) break;
    for (int c = 0; c < nc; ++c) {
      const int delta = elastic::undirectedDifference(entry[4], cand[c].expected);
      if (delta >= angleTolerance) continue;
      const int64_t dx = int64_t{entry[0]} * 256 - cand[c].x;
      const int64_t dy = int64_t{entry[1]} * 256 - cand[c].y;
      // Only the offset across the tangent counts; a shift along the ridge costs nothing and is
      // taken up by the arc offset below.
      const int64_t p = std::llabs(asr(dx * entry[3] - dy * entry[2], 10));
      const int64_t score = p + int64_t{kDirectionWeight} * delta;
      if (score < bestScore) {
        bestScore = score;
        best = e;
        bestCandidate = c;
      }
    }
  }
  if (best < 0) return 0;

  const int16_t* entry = cell + best * kExtendedFields;
  const Candidate& c = cand[bestCandidate];
  const int gr = entry[5], gk = entry[6];
  if (gr < 0 || gr >= gallery->getRidgeCount() || !galleryRidges[gr]) return 0;
  const Ridge& gRidge = *galleryRidges[gr];
  const Ridge& pRidge = *ridges[c.ridge];
  if (gk < 0 || gk >= gRidge.getPointCount()) return 0;
  const bool sameWay = angleDistance(TurnAngle{entry[4]}, TurnAngle{c.expected}) < 256;
  const int64_t along =
      asr(int64_t{entry[2]} * (int64_t{entry[0]} * 256 - c.x) + int64_t{entry[3]} * (int64_t{entry[1]} * 256 - c.y), 10);
  const int64_t own = pRidge.getCoordinate(c.point);
  // Chosen so that gallery position = probe position + offset, with the probe position negated
  // when the ridges run opposite ways. With gk at 50000, along 1000 and own 20000, offset is 29000
  // or 69000, and both put the start at 49000.
  const int64_t offset = gRidge.getCoordinate(gk) - along - (sameWay ? own : -own);
  const int sense = sameWay ? 0 : 512;
  const uint8_t flag = sameWay ? 1 : 2;
  int result = 0;

  // Returns false where the ridges bend apart.
  auto follow = [&](int k) {
    const int64_t a = pRidge.getCoordinate(k);
    const int64_t b = (sameWay ? a : -a) + offset;
    // Off the end of the gallery ridge the point is skipped, but the walk goes on.
    if (b < 0 || b > gRidge.getLength()) return true;
    int X = 0, Y = 0;
    if (gRidge.getPoint(&X, &Y, static_cast<int>(b)) != 0) return true;
    const int lp = pRidge.getCoordinateLocalAngle(static_cast<int>(a));
    const int lg = gRidge.getCoordinateLocalAngle(static_cast<int>(b));
    // Each side is the turning since the starting pair, so a constant rotation or an opposite
    // sense cancels out.
    if (angleDistance(TurnAngle{entry[4] - lg}, TurnAngle{c.own - lp}) > followTolerance) return false;
    const IntCouple p = pRidge.getPoints()[k];
    const int cx = GridApprox::cellOf(p.x), cy = GridApprox::cellOf(p.y);
    // A ridge running past the image has points in no cell: nothing to seed there.
    if (!grid->contains(cx, cy)) return true;
    // Local rotation from probe to gallery: with opposite sense, lg 700 and lp 100 give 1112,
    // which wraps to 88. The seed takes the angle halfway between this and the starting rotation.
    const int rho = (sense + lg - lp) & 1023;
    grid->setInterpolation(cx, cy, p.x, p.y, X, Y, TurnAngle{elastic::halfwayAngle(theta, rho)});
    flags[c.ridge + static_cast<size_t>(k) * ridgeCount] = flag;
    result = 1;
    return true;
  };
  for (int k = c.point; k < pRidge.getPointCount(); ++k)
    if (!follow(k)) break;
  for (int k = c.point - 1; k >= 0; --k)
    if (!follow(k)) break;
  return result;
}
