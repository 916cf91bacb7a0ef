/*
 * Finds the cores and deltas of a fingerprint from its block orientation map, and separately
 * derives a score and a class from curves traced along that map. The core and delta search
 * compares windows with templates in four rotations: a coarse pass marks blocks, connected marks
 * become zones, a fine pass keeps the best match of each zone, and mergeCoreCandidates drops
 * doubles before the rest goes to the result. The curvature part traces curves with followCurve,
 * types them with getCurveType and feeds their statistics to svmPredict. Both halves read the same
 * OrientationContext.
 */
#include "engine/matcher/CoresDeltas.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/matcher/Fingerprint.h"
#include "engine/matcher/NumericalConstants.h"

namespace {

constexpr int kNoCandidate = kNoCoreCandidate;
constexpr int kCandidates = 256;
constexpr int kCoreCoarse = 850, kDeltaCoarse = 800;

using Candidate = CoreCandidate;

// Sum of the circular differences of a 7 x 6 window at (bx, by) of a W-wide map to
// template f; cut drops the differences below it.
int templateDistance(const uint8_t* map, int W, int bx, int by, int f, int cut) {
  // A template takes 42 bytes, 6 rows of 7. The coarse pass cuts at 8, so a difference of 7 adds
  // nothing and one of 8 adds 8; the fine pass cuts at 0 and adds them all.
  const uint8_t* t = coreFilters + 42 * f;
  int sum = 0;
  for (int j = 0; j < 6; ++j) {
    const uint8_t* w = map + (by + j) * W + bx;
    for (int i = 0; i < 7; ++i) {
      const int d = angleDistance(OrientationByte{w[i]}, OrientationByte{t[7 * j + i]});
      if (d >= cut) sum += d;
    }
  }
  return sum;
}

struct Rotation {
  std::vector<uint8_t> map;
  int W, H;
};

// Whether the window's cell rectangle, in the unrotated cell grid, holds an outside-zone
// cell at one of its tested positions (every second column of every second row).
bool touchesOutside(const OrientationContext& c, int r, int bx, int by) {
  // A block is 12 pixels or 3 cells, so the rectangle runs between the centres of the outer
  // blocks: 18 cells by 15. For bx = 2 it starts at (24 + 6) / 4 = 7. The cases turn the rectangle
  // back, so the cell map needs no rotated copies.
  const int c0 = (12 * bx + 6) / 4, r0 = (12 * by + 6) / 4;
  const int BX3 = 3 * c.blocksX, BY3 = 3 * c.blocksY;
  int x0, x1, y0, y1;
  switch (r) {
    case 0: x0 = c0, x1 = c0 + 18, y0 = r0, y1 = r0 + 15; break;
    case 1: x0 = BX3 - r0 - 15, x1 = BX3 - r0, y0 = c0, y1 = c0 + 18; break;
    case 2: x0 = BX3 - c0 - 18, x1 = BX3 - c0, y0 = BY3 - r0 - 15, y1 = BY3 - r0; break;
    default: x0 = r0, x1 = r0 + 15, y0 = BY3 - c0 - 18, y1 = BY3 - c0; break;
  }
  x0 = std::max(x0, 0), y0 = std::max(y0, 0);
  x1 = std::min(x1, c.cellsX), y1 = std::min(y1, c.cellsY);
  for (int y = y0; y < y1; y += 2)
    for (int x = x0; x < x1; x += 2)
      if (c.cellMap[y * c.cellsX + x] == 2) return true;
  return false;
}

// Gives the original block under the middle (bx + 3, by + 3) of a window in rotated map r. It must
// undo the index mapping that fills rot[1] to rot[3]: with 20 blocks across, by = 5 in rotation 1
// gives column 20 - 4 - 5 = 11.
void windowCentre(const OrientationContext& c, int r, int bx, int by, int& cx, int& cy) {
  switch (r) {
    case 0: cx = bx + 3, cy = by + 3; break;
    case 1: cx = c.blocksX - 4 - by, cy = bx + 3; break;
    case 2: cx = c.blocksX - 4 - bx, cy = c.blocksY - 4 - by; break;
    default: cx = by + 3, cy = c.blocksY - 4 - bx; break;
  }
}

// A position and direction found in rotation r, in the unrotated frame.
void unrotate(const OrientationContext& c, int r, int x, int y, int direction, Candidate& out) {
  const int X = 12 * c.blocksX, Y = 12 * c.blocksY;
  switch (r) {
    case 0: out.x = x, out.y = y; break;
    case 1: out.x = X - y, out.y = x; break;
    case 2: out.x = X - x, out.y = Y - y; break;
    default: out.x = y, out.y = Y - x; break;
  }
  // Directions have 256 steps a turn, so each rotation adds 64 and the mask wraps: 230 found in
  // rotation 1 becomes 294 & 255 = 38.
  out.direction = (direction + 64 * r) & 255;
}

}  // namespace

// Removes double finds of one core between the two lists; pairs within one list are not compared.
// Of two candidates that lie near and point alike, the one with the larger distance goes, on a tie
// the one from map0. A dropped candidate is skipped from then on, so it cannot remove others.
void mergeCoreCandidates(CoreCandidate* map0, int n0, CoreCandidate* map1, int n1) {
  for (int i = 0; i < n0; ++i)
    for (int j = 0; j < n1; ++j) {
      CoreCandidate& a = map0[i];
      CoreCandidate& b = map1[j];
      if (a.score >= kNoCandidate || b.score >= kNoCandidate) continue;
      const int dx = a.x - b.x, dy = a.y - b.y;
      // Directions a quarter turn off the template's, which a distance does not see.
      const int turn = angleDistance(MinutiaAngle{static_cast<uint8_t>(a.direction)},
                                     MinutiaAngle{static_cast<uint8_t>(b.direction)});
      // 2025 is 45 squared: an offset of (27, 36) gives 729 + 1296 = 2025 and keeps both.
      if (dx * dx + dy * dy >= 2025 || turn >= 81) continue;
      (a.score >= b.score ? a : b).score = kNoCandidate;
    }
}

// Copies pointers and sizes, not the maps, so the fingerprint's arrays must outlive the context.
OrientationContext orientationContext(const Fingerprint& f) {
  OrientationContext c{};
  c.orientationMap = f.orientationMap;
  c.blocksX = f.blocksX;
  c.blocksY = f.blocksY;
  c.cellMap = f.cellMap;
  c.cellsX = f.cellsX;
  c.cellsY = f.cellsY;
  c.borders = f.borders;
  return c;
}

// Labels the nonzero cells in place by 8-connected zone, numbered from 1 in raster order, and
// returns the number of zones. The first pass gives provisional labels and records in eq which of
// them meet; the second replaces them with final numbers. counts needs 256 entries: counts[z]
// becomes the size of zone z and counts[0] stays 0.
int detectConnectedZones(uint8_t* map, int width, int height, int* counts) {
  std::memset(counts, 0, sizeof(int) * 256);
  int eq[256];
  for (int i = 0; i < 256; ++i) eq[i] = i;
  auto find = [&](int a) {
    while (eq[a] != a) a = eq[a] = eq[eq[a]];
    return a;
  };
  int next = 2;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t& v = map[y * width + x];
      if (!v) continue;
      int best = 0;
      int seen[4], n = 0;
      // These four neighbours come earlier in raster order, so they already hold labels; the other
      // four look back at this cell in their turn.
      const int nx[4] = {x - 1, x - 1, x, x + 1}, ny[4] = {y, y - 1, y - 1, y - 1};
      for (int k = 0; k < 4; ++k) {
        if (nx[k] < 0 || ny[k] < 0 || nx[k] >= width) continue;
        const int l = map[ny[k] * width + nx[k]];
        if (!l) continue;
        const int root = find(l);
        seen[n++] = root;
        if (!best || root < best) best = root;
      }
      if (!best) {
        // Labels run out at 255, which takes every later zone.
        v = static_cast<uint8_t>(next);
        if (next < 255) ++next;
        continue;
      }
      // Joins the zones that meet here under the smallest root. Links therefore never point to a
      // larger label, which keeps eq free of cycles and lets find end.
      for (int k = 0; k < n; ++k) eq[find(seen[k])] = best;
      v = static_cast<uint8_t>(best);
    }
  int final[256] = {};
  int zones = 0;
  for (int i = 0; i < width * height; ++i) {
    if (!map[i]) continue;
    const int root = find(map[i]);
    if (!final[root]) final[root] = ++zones;
    map[i] = static_cast<uint8_t>(final[root]);
    ++counts[final[root]];
  }
  return zones;
}

void calculateCoresAndDeltas2(const OrientationContext& c, const GrayImage* /*image*/,
                              Minutiae* result) {
  const int bX = c.blocksX, bY = c.blocksY, n = bX * bY;
  const uint8_t* o = c.orientationMap;
  Rotation rot[4];
  rot[0] = {std::vector<uint8_t>(o, o + n), bX, bY};
  rot[1] = {std::vector<uint8_t>(n), bY, bX};
  rot[2] = {std::vector<uint8_t>(n), bX, bY};
  rot[3] = {std::vector<uint8_t>(n), bY, bX};
  for (int by = 0; by < bY; ++by)
    for (int bx = 0; bx < bX; ++bx) {
      const uint8_t v = o[by * bX + bx];
      // Orientation bytes cover half a turn in 256 steps, so a quarter turn shifts them by 128,
      // the same byte either way: 100 becomes 228. A half turn leaves the value alone, as in
      // rot[2].
      rot[1].map[(bX - 1 - bx) * bY + by] = static_cast<uint8_t>(v - 128);
      rot[2].map[(bY - 1 - by) * bX + (bX - 1 - bx)] = v;
      rot[3].map[bx * bY + (bY - 1 - by)] = static_cast<uint8_t>(v - 128);
    }
  // Detection maps: 0 cores of rotations 0 and 1, 1 cores of 2 and 3, 2 deltas. The third
  // kind of the bank marks a fourth map that no output reads; it is left out.
  std::vector<uint8_t> maps[3];
  for (auto& m : maps) m.assign(n, 0);
  for (int r = 0; r < 4; ++r) {
    const Rotation& R = rot[r];
    for (int by = 0; by + 7 <= R.H; ++by)
      for (int bx = 0; bx + 8 <= R.W; ++bx) {
        if (touchesOutside(c, r, bx, by)) continue;
        int cx, cy;
        windowCentre(c, r, bx, by, cx, cy);
        uint8_t& core = maps[r < 2 ? 0 : 1][cy * bX + cx];
        // One hit is enough to mark the block, so the search stops there. It tries every eighth
        // template up to 248, while the fine pass goes through 0 to 511.
        for (int f = 0; f < 256 && !core; f += 8)
          if (templateDistance(R.map.data(), R.W, bx, by, f, 8) < kCoreCoarse) core = 1;
        if (r != 0) continue;
        uint8_t& delta = maps[2][cy * bX + cx];
        for (int f = 512; f <= 848 && !delta; f += 8)
          if (templateDistance(R.map.data(), R.W, bx, by, f, 8) < kDeltaCoarse) delta = 1;
      }
  }
  int first[4] = {0, 0, 0, 0};
  int counts[256];
  for (int m = 0; m < 3; ++m) {
    // Dilating before labelling lets close hits run together into one zone with one candidate, and
    // opens the blocks around a hit to the fine pass.
    GrayImage::dilateArray3(maps[m].data(), bX, bY, 1);
    // first[m] is the slot of map m's first zone: with 3, 2 and 1 zones it reads 0, 3, 5, 6, and
    // label 2 of map 1 gets slot 3 + 2 - 1 = 4.
    first[m + 1] = first[m] + detectConnectedZones(maps[m].data(), bX, bY, counts);
  }
  // Each map can label 254 zones; candidates past the 256th slot are not kept.
  Candidate cand[kCandidates];
  // The empty marker is also the score to beat, so a zone without a match below it stays empty and
  // is skipped on output.
  for (Candidate& k : cand) k = Candidate{kNoCandidate, 0, 0, 0};
  auto slot = [&](int m, int label) -> Candidate* {
    const int i = first[m] + label - 1;
    return i < kCandidates ? &cand[i] : nullptr;
  };
  for (int r = 0; r < 4; ++r) {
    const Rotation& R = rot[r];
    for (int by = 0; by + 7 <= R.H; ++by)
      for (int bx = 0; bx + 8 <= R.W; ++bx) {
        int cx, cy;
        windowCentre(c, r, bx, by, cx, cy);
        const int at = cy * bX + cx;
        int m, f0, f1;
        // A block marked in several maps counts for the first one only. Core zones take matches
        // from all four rotations, delta zones from the unrotated map alone.
        if (maps[0][at]) m = 0, f0 = 0, f1 = 512;
        else if (maps[1][at]) m = 1, f0 = 0, f1 = 512;
        else if (maps[2][at] && r == 0) m = 2, f0 = 512, f1 = 852;
        else continue;
        Candidate* z = slot(m, maps[m][at]);
        if (!z) continue;
        for (int f = f0; f < f1; ++f) {
          const int d = templateDistance(R.map.data(), R.W, bx, by, f, 0);
          if (d >= z->score) continue;
          z->score = d;
          unrotate(c, r, coreOffsets[2 * f] + 12 * bx, coreOffsets[2 * f + 1] + 12 * by,
                   filterAngles[f], *z);
        }
      }
  }
  // Zones can outnumber the slots, so both ends are held at 256 to keep the merge inside cand.
  // Deltas take no part in it.
  const int end0 = std::min(first[1], kCandidates), end1 = std::min(first[2], kCandidates);
  mergeCoreCandidates(cand + first[0], end0 - first[0], cand + end0, end1 - end0);
  result->clearCoresDeltas();
  for (int i = 0; i < std::min(first[3], kCandidates); ++i) {
    if (cand[i].score >= kNoCandidate) continue;
    int X = cand[i].x, Y = cand[i].y;
    if (c.borders) c.borders->translatePosition(cand[i].x, cand[i].y, X, Y);
    // The stored direction lies a quarter turn behind the candidate's, and the cast wraps it: 10
    // becomes 202.
    result->addCoreDelta(X, Y, i < first[2] ? 1 : 2, static_cast<uint8_t>(cand[i].direction - 64));
  }
}

// ---- Curvature analysis ----

const int32_t arc[3][22] = {
    {27, 25, 25, 25, 25, 24, 24, 24, 24, 19, 19, 17, 17, 14, 14, 11, 11, 11, 8, 8, 5, 4},
    {15, 16, 16, 15, 15, 15, 15, 15, 12, 12, 9, 9, 9, 8, 8, 8, 8, 6, 6, 4, 4, 4},
    {22, 22, 22, 22, 22, 22, 20, 20, 20, 18, 18, 17, 17, 13, 13, 13, 9, 9, 8, 8, 8, 8},
};

namespace {

// Bounds a curve to 79 steps each way from its seed, so at most 2 * 79 + 1 = 159 points; the curve
// and turn buffers are sized by this.
constexpr int kCurveSteps = 79;
constexpr int kStepPixels = 6;
const int32_t kFeatureScales[18] = {327,  850,  4137, 3921, 3476, 3613, 19,   38,   41,
                                    29,   33,   71,   55,   3060, 4064, 1409, 4300, 4554};

// Takes the short way round: from angle 1000 to 20 the difference is -980, which becomes a turn of
// 44.
inline int wrapTurn(int a) {  // to -512..511
  return ((a + 512) & 1023) - 512;
}

// Adds as unsigned because signed overflow is undefined, while the fixed-point sums here may wrap.
inline int32_t wrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Best match of an arc profile along the turns from the peak, either way.
int arcMatch(const int* turns, int k, int peak, const int32_t* profile) {
  // profile[0] weighs the peak itself and later entries the turns further off. A walk that meets
  // the end of the curve keeps its partial sum, and the better of the two ways counts.
  int best = 0;
  for (int way = -1; way <= 1; way += 2) {
    int sum = 0;
    for (int i = 0; i < 22; ++i) {
      const int at = peak + way * i;
      if (at < 0 || at >= k) break;
      sum += profile[i] * (turns[at] < 0 ? -turns[at] : turns[at]);
    }
    best = std::max(best, sum);
  }
  return best;
}

// Turns between successive segments of a curve, 1024ths of a turn.
int curveTurns(const uint32_t* curve, int n, int* turns) {
  // n points give n - 1 segments and n - 2 turns, so turns[k] belongs to point k + 1. prev stays
  // -1 until a first segment exists.
  int prev = -1, k = 0;
  for (int i = 1; i < n; ++i) {
    const int dx = static_cast<int>(curve[i] & 0xFFFF) - static_cast<int>(curve[i - 1] & 0xFFFF);
    const int dy = static_cast<int>(curve[i] >> 16) - static_cast<int>(curve[i - 1] >> 16);
    const int a = lookupAngle(dx, dy);
    if (prev >= 0) turns[k++] = wrapTurn(a - prev);
    prev = a;
  }
  return k;
}

// Index of the sharpest three-turn window and its turning (absolute).
int sharpestTurn(const int* turns, int k, int* peak) {
  int best = 0;
  *peak = 0;
  for (int i = 0; i < k; ++i) {
    // The three turns are added with their signs, so jitter cancels: 60, -50, 40 count as 50, not
    // 150.
    int s = turns[i];
    if (i > 0) s += turns[i - 1];
    if (i + 1 < k) s += turns[i + 1];
    s = s < 0 ? -s : s;
    if (s > best) best = s, *peak = i;
  }
  return best;
}

}  // namespace

// Interpolates the direction at a pixel between the four nearest block centres. Centres lie at 12
// * b + 6, hence the 6 taken off: x = 20 gives block 1 and weight 2 * 1024 / 12 = 170 for block 2.
// The mean is taken over cosines and sines of doubled angles, because orientations just above 0
// and just below half a turn are nearly equal and must not average to a quarter turn.
int followOrientationCurve(const OrientationContext& c, int x, int y, int previous) {
  const int gx = std::max(x - 6, 0), gy = std::max(y - 6, 0);
  const int bx0 = std::min(gx / 12, c.blocksX - 1), by0 = std::min(gy / 12, c.blocksY - 1);
  const int bx1 = std::min(bx0 + 1, c.blocksX - 1), by1 = std::min(by0 + 1, c.blocksY - 1);
  const int wx = std::min((gx - 12 * bx0) * 1024 / 12, 1024);
  const int wy = std::min((gy - 12 * by0) * 1024 / 12, 1024);
  const int bxs[4] = {bx0, bx1, bx0, bx1}, bys[4] = {by0, by0, by1, by1};
  const int ws[4] = {(1024 - wx) * (1024 - wy) >> 10, wx * (1024 - wy) >> 10,
                     (1024 - wx) * wy >> 10, wx * wy >> 10};
  int C = 0, S = 0;
  for (int k = 0; k < 4; ++k) {
    int co, si;
    const OrientationByte o{c.orientationMap[bys[k] * c.blocksX + bxs[k]]};
    lookupCosSin(toDoubledAngle(o).steps, co, si);
    C += ws[k] * co, S += ws[k] * si;
  }
  int a = ridgeDirection(DoubledAngle{lookupAngle(C >> 10, S >> 10)}).steps;
  // A ridge has no forward end, so a result more than a quarter turn from the previous step is
  // flipped by half a turn; otherwise a trace could run back on itself.
  if (previous >= 0 && angleDistance(TurnAngle{a}, TurnAngle{previous}) > 256) a = (a + 512) & 1023;
  return a;
}

// Traces both ways from the seed until a step leaves the mask or 79 steps are done, and returns
// the number of points. curve needs room for 159 of them, each packed as y in the high and x in
// the low 16 bits. The seed is stored unchecked, so the result is at least 1.
int followCurve(const OrientationContext& c, const uint8_t* mask, int x, int y, uint32_t* curve) {
  const int W = 12 * c.blocksX, H = 12 * c.blocksY;
  auto inside = [&](int px, int py) {
    if (px < 0 || py < 0 || px >= W || py >= H) return false;
    const int cx = px >> 2, cy = py >> 2;
    return cx < c.cellsX && cy < c.cellsY && mask[cy * c.cellsX + cx] != 0;
  };
  uint32_t back[kCurveSteps];
  int nBack = 0, n = 0;
  const int start = followOrientationCurve(c, x, y, -1);
  for (int side = 0; side < 2; ++side) {
    int px = x << 10, py = y << 10;
    int dir = side == 0 ? (start + 512) & 1023 : start;
    for (int s = 0; s < kCurveSteps; ++s) {
      dir = followOrientationCurve(c, px >> 10, py >> 10, dir);
      int co, si;
      lookupCosSin(dir, co, si);
      px += kStepPixels * co, py += kStepPixels * si;
      if (px < 0 || py < 0 || !inside(px >> 10, py >> 10)) break;
      const uint32_t p = (static_cast<uint32_t>(py >> 10) << 16) | static_cast<uint32_t>(px >> 10);
      if (side == 0) back[nBack++] = p;
      else curve[n++] = p;
    }
    if (side == 0) {
      // The backward half was collected from the seed outwards; reversing it makes the whole curve
      // run one way, so turns keep one sign convention across the seed.
      for (int i = 0; i < nBack; ++i) curve[i] = back[nBack - 1 - i];
      n = nBack;
      curve[n++] = (static_cast<uint32_t>(y) << 16) | static_cast<uint32_t>(x);
    }
  }
  return n;
}

int getCurveType(const uint32_t* curve, int n) {
  if (n < 8) return -1;
  int turns[2 * kCurveSteps + 1];
  const int k = curveTurns(curve, n, turns);
  int total = 0;
  // Signed turns cancel, so an S-shaped curve ends near 0 however much it bends.
  for (int i = 0; i < k; ++i) total += turns[i];
  int peak;
  const int sharp = sharpestTurn(turns, k, &peak);
  const int absTotal = total < 0 ? -total : total;
  // Our rules: a whorl turns three quarters of a turn or more; a loop more than a third,
  // typed by the side its opening faces (from the point farthest from the middle of the
  // two ends towards that middle); a tent bends sharply (a quarter turn within three
  // steps) without turning back.
  if (absTotal >= 768) return 4;
  if (absTotal >= 352) {
    // Middle and points are kept doubled to avoid halves: ends at x 100 and 105 give 205. A
    // farthest point to the right of the middle means an opening to the left, type 1.
    const int midX2 = static_cast<int>(curve[0] & 0xFFFF) + static_cast<int>(curve[n - 1] & 0xFFFF);
    const int midY2 = static_cast<int>(curve[0] >> 16) + static_cast<int>(curve[n - 1] >> 16);
    int apexX2 = midX2, far = -1;
    for (int i = 0; i < n; ++i) {
      const int dx = 2 * static_cast<int>(curve[i] & 0xFFFF) - midX2;
      const int dy = 2 * static_cast<int>(curve[i] >> 16) - midY2;
      if (dx * dx + dy * dy > far) far = dx * dx + dy * dy, apexX2 = 2 * static_cast<int>(curve[i] & 0xFFFF);
    }
    return midX2 < apexX2 ? 1 : 2;
  }
  // In degrees the limits are 67.5 for the three-turn window and 45 for the whole curve; a kink of
  // 200 undone by -150 leaves 50 and falls to type 0.
  if (sharp >= 192 && absTotal >= 128) return 3;
  return 0;
}

// Evaluates the model in 16.16 fixed point: kernel 2 weighs exp(-gamma * squared distance) to each
// support vector, kernel 0 a dot product, and any other kernel returns 0. Additions wrap, so the
// direction of the loops does not affect the sums.
int svmPredict(const SVMModel& model, const int32_t* x) {
  int32_t sum = 0;
  if (model.kernel == 2) {
    for (int i = 0; i < model.count; ++i) {
      const int32_t* sv = model.vectors + i * model.dim;
      int32_t inner = 0;
      for (int j = model.dim - 1; j >= 0; --j) {
        const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(x[j]) - static_cast<uint32_t>(sv[j]));
        inner = wrapAdd(inner, iMul16_16(d, d));
      }
      sum = wrapAdd(sum, iMul16_16(model.coefficients[i], iExp16_16(iMul16_16(-model.gamma, inner))));
    }
  } else if (model.kernel == 0) {
    for (int i = model.count - 1; i >= 0; --i) {
      const int32_t* sv = model.vectors + i * model.dim;
      int32_t dot = 0;
      for (int j = 0; j < model.dim; ++j) dot = wrapAdd(dot, iMul16_16(x[j], sv[j]));
      sum = wrapAdd(sum, iMul16_16(model.coefficients[i], dot));
    }
  } else {
    return 0;
  }
  return static_cast<int32_t>(static_cast<uint32_t>(sum) - static_cast<uint32_t>(model.rho));
}

// Our statistics of the traced curves (raw features 0..17, before the scales):
//  0 foreground blocks; 1 row of the sharpest point less the mean foreground row, + 640;
//  2..4 the best match of arc rows 0..2 along a curve from its sharpest point;
//  5 twice the largest total turn; 6..10 curves of types 0..4; 11 classified curves;
//  12 curves too short to classify; 13 four times the mean total turn; 14 half the
//  foreground cells; 15 four times the sharpest three-step turn; 16 the sum of the total
//  turns / 8; 17 the curve points traced / 4. Turns are in 1024ths of a turn.
void curvatureAnalysis(const OrientationContext& c, int32_t* /*scratch*/, int level,
                       int* score, int* fingerClass) {
  // Set before any early return, so a print with too little foreground reports 0 for both. Either
  // pointer may be null.
  if (score) *score = 0;
  if (fingerClass) *fingerClass = 0;
  const int cells = c.cellsX * c.cellsY;
  // Our own mask: the cell map stays as it is.
  std::vector<uint8_t> mask(static_cast<size_t>(cells));
  // Only the low four bits decide: 0x11 counts as foreground, 2 does not.
  for (int i = 0; i < cells; ++i) mask[i] = (c.cellMap[i] & 15) == 1;
  // Each level takes one block (three cells) off the foreground's edge.
  for (int i = 0; i < 3 * level; ++i) GrayImage::erodeArray3(mask.data(), c.cellsX, c.cellsY, 9);
  int fg = 0;
  int64_t sumCol = 0, sumRow = 0;
  for (int i = 0; i < cells; ++i)
    if (mask[i]) ++fg, sumCol += i % c.cellsX, sumRow += i / c.cellsX;
  // Also keeps the divisions by fg below from meeting 0.
  if (fg < 16) return;
  // Cell index to the pixel at the cell's middle: column 10 gives 42.
  const int meanColPx = static_cast<int>(4 * (sumCol / fg) + 2);
  const int meanRowPx = static_cast<int>(4 * (sumRow / fg) + 2);

  const int W = 12 * c.blocksX, H = 12 * c.blocksY;
  auto onMask = [&](int x, int y) {
    const int cx = x >> 2, cy = y >> 2;
    return x >= 0 && y >= 0 && x < W && y < H && cx < c.cellsX && cy < c.cellsY &&
           mask[cy * c.cellsX + cx] != 0;
  };
  std::vector<uint8_t> visited(static_cast<size_t>(c.blocksX * c.blocksY), 0);
  int64_t raw[18] = {};
  int types[5] = {}, classified = 0, shortCurves = 0, bestSharp = -1;
  int64_t points = 0, sumTurn = 0;
  uint32_t curve[2 * kCurveSteps + 1];
  int turns[2 * kCurveSteps + 1];
  // Traces one curve, marks the blocks it crosses as visited and folds its figures into raw.
  // Curves too short to classify still mark blocks and count their points, but add nothing to the
  // turn features.
  auto trace = [&](int x, int y) {
    const int n = followCurve(c, mask.data(), x, y, curve);
    points += n;
    for (int i = 0; i < n; ++i)
      visited[std::min(static_cast<int>(curve[i] >> 16) / 12, c.blocksY - 1) * c.blocksX +
              std::min(static_cast<int>(curve[i] & 0xFFFF) / 12, c.blocksX - 1)] = 1;
    const int type = getCurveType(curve, n);
    if (type < 0) {
      ++shortCurves;
      return;
    }
    ++types[type];
    ++classified;
    const int k = curveTurns(curve, n, turns);
    int total = 0;
    for (int i = 0; i < k; ++i) total += turns[i];
    total = total < 0 ? -total : total;
    sumTurn += total;
    raw[5] = std::max<int64_t>(raw[5], 2 * total);
    int peak;
    const int sharp = sharpestTurn(turns, k, &peak);
    if (sharp > bestSharp) {
      bestSharp = sharp;
      // The turn at index peak sits at point peak + 1. Only the sharpest curve so far sets this
      // row.
      raw[1] = static_cast<int>(curve[peak + 1] >> 16) - meanRowPx + 640;
    }
    for (int r = 0; r < 3; ++r) raw[2 + r] = std::max<int64_t>(raw[2 + r], arcMatch(turns, k, peak, arc[r]) / 4);
  };
  // The column through the foreground's middle is seeded every 10 pixels, visited or not. The
  // block loop comes after it, so that it starts curves only in blocks that no earlier curve has
  // crossed.
  for (int y = 2; y < H; y += 10)
    if (onMask(meanColPx, y)) trace(meanColPx, y);
  for (int by = 0; by < c.blocksY; ++by)
    for (int bx = 0; bx < c.blocksX; ++bx) {
      const int x = 12 * bx + 6, y = 12 * by + 6;
      if (!onMask(x, y)) continue;
      ++raw[0];
      if (!visited[by * c.blocksX + bx]) trace(x, y);
    }
  if (bestSharp < 0) raw[1] = 640;
  for (int t = 0; t < 5; ++t) raw[6 + t] = types[t];
  raw[11] = classified;
  raw[12] = shortCurves;
  raw[13] = classified ? 4 * sumTurn / classified : 0;
  raw[14] = fg / 2;
  raw[15] = 4 * std::max(bestSharp, 0);
  raw[16] = sumTurn / 8;
  raw[17] = points / 4;

  if (score) {
    int32_t features[18];
    // Maps 0 to the scale onto -1 to 1 in 16.16 and clamps beyond: 109 foreground blocks against
    // 327 give 43690 - 65536 = -21846, about -1/3.
    for (int i = 0; i < 18; ++i)
      features[i] = static_cast<int32_t>(std::clamp<int64_t>(raw[i] * 131072 / kFeatureScales[i] - 65536, -65536, 65536));
    // A decision value of 1.0 is 65536, and 65536 >> 7 = 512, so it scores 5512; 0 scores 5000.
    const int d = svmPredict(SVMModel_nfp, features);
    *score = std::clamp((d >> 7) + 5000, 0, 10000);
  }
  // Two whorl curves settle class 4. Otherwise a loop side needs at least two curves and more than
  // the other side; 3 against 3 is a tie and leaves the choice between 3, with two tents or more,
  // and 0.
  if (fingerClass) {
    const int c7 = types[1], c8 = types[2], c9 = types[3], c10 = types[4];
    if (c10 > 1) *fingerClass = 4;
    else if (c7 > 1 && c8 < c7) *fingerClass = 1;
    else if (c8 < 2 || c8 <= c7) *fingerClass = c9 < 2 ? 0 : 3;
    else *fingerClass = 2;
  }
}
