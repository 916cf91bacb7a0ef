// Elastic matching: the rigid matcher's best hypotheses seed a deformation grid, the grid
// grows along corresponding ridges and is smoothed, and every probe ridge point is scored
// against the gallery's ridges under it. The final model scores the rigid lines and eight
// elastic values. Every call is self-contained.
#include "engine/matcher/ElasticMatching.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/matcher/MinutiaUnits.h"
#include "engine/matcher/MinutiaeNeuralMatcher.h"
#include "engine/matcher/NumericalConstants.h"
#include "engine/matcher/TemplateContainers.h"

// Indexed by the perpendicular distance to the best gallery entry in half pixels, rounded; the
// last entry serves the distances from 7.25 pixels up.
const int32_t MatcherData_probRidgesPhase[16] = {1503,  1024,  -132,  -1290, -1949, -2284, -2413, -2450,
                                                 -2345, -2160, -1825, -1442, -1032, -647,  -326,  115};

const int16_t MatcherData_probRidgeDist1024[50] = {
    1901,  1834,  1727,  1582,  1387,  1171,  936,   692,   456,   214,   -9,    -220,  -424,
    -597,  -754,  -903,  -1036, -1135, -1222, -1321, -1317, -1379, -1459, -1513, -1567, -1628,
    -1664, -1721, -1750, -1788, -1823, -1849, -1897, -1910, -1920, -1947, -1951, -1970, -1982,
    -1963, -1935, -1930, -1922, -1907, -1862, -1821, -1778, -1725, -1670, -187};

namespace {

constexpr int kExtendedEntries = 16;
constexpr int kExtendedFields = 7;
constexpr int32_t kLow = 78643;   // 1.2 in Q16
constexpr int32_t kHigh = 13107;  // 0.2 in Q16

int64_t asr(int64_t v, int s) {
  const int64_t d = int64_t{1} << s;
  return v >= 0 ? v / d : -((-v + d - 1) / d);
}

int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

std::vector<Ridge*> ridgesOf(const Minutiae& t) {
  std::vector<Ridge*> out;
  if (!t.hasRidgeList()) return out;
  for (int i = 0; i < t.getRidgeCount(); ++i) out.push_back(t.getRidge(i));
  return out;
}

size_t pointFlagBytes(const Minutiae& t) {
  int longest = 0;
  for (int i = 0; t.hasRidgeList() && i < t.getRidgeCount(); ++i)
    longest = std::max(longest, t.getRidge(i)->getPointCount());
  return static_cast<size_t>(longest) * static_cast<size_t>(std::max(t.getRidgeCount(), 0));
}

}  // namespace

// Unpacks list keys into point pairs in their order, so out[0] is the first usable hypothesis. The
// low byte is the probe index, the next the gallery index, the third the rotation: 0x402005 is
// probe 5, gallery 32, rotation 64, which becomes angle 256. A negative key ends the list; an
// index beyond either template only skips its entry.
int elastic::hypothesesFromTopList(const Minutiae& probe, const Minutiae& gallery, const IntCouple* top,
                                   int topCount, TranslationRotationParams* out, int capacity) {
  int n = 0;
  for (int i = 0; i < topCount && n < capacity; ++i) {
    if (top[i].x < 0) break;
    const uint32_t key = static_cast<uint32_t>(top[i].x);
    const int p = key & 0xFF, g = (key >> 8) & 0xFF;
    const MinutiaAngle r{static_cast<uint8_t>((key >> 16) & 0xFF)};
    if (p >= probe.getCount() || g >= gallery.getCount()) continue;
    TranslationRotationParams& h = out[n++];
    h.probeX = probe.getMinutia(p).x();
    h.probeY = probe.getMinutia(p).y();
    h.galleryX = gallery.getMinutia(g).x();
    h.galleryY = gallery.getMinutia(g).y();
    h.angle = static_cast<int16_t>(toTurnAngle(r).steps);
    h.unused = 0;
    h.score = top[i].y;
  }
  return n;
}

int elastic::seedGrid(const Minutiae& probe, GridApprox& grid, const TranslationRotationParams* h, int count) {
  (void)probe;
  if (count <= 0) return 0;
  const TranslationRotationParams& first = h[0];
  const int64_t tx0 = int64_t{first.galleryX} - first.probeX, ty0 = int64_t{first.galleryY} - first.probeY;
  int seeded = 0;
  // Running backwards writes h[0] last: where two hypotheses fall into one cell, the earlier in
  // the list wins, since setInterpolation overwrites.
  for (int i = std::min(count - 1, kMaxSeedHypotheses - 1); i >= 0; --i) {
    const TranslationRotationParams& e = h[i];
    // A hypothesis's angle is four times its rotation byte, so truncating loses nothing.
    if (angleDistance(toMinutiaAngle(TurnAngle{e.angle}, QuarterSteps::Floor),
                      toMinutiaAngle(TurnAngle{first.angle}, QuarterSteps::Floor)) > kSeedRotationTolerance)
      continue;
    const int64_t dx = int64_t{e.galleryX} - e.probeX - tx0, dy = int64_t{e.galleryY} - e.probeY - ty0;
    if (dx * dx + dy * dy >= kSeedTranslationLimit) continue;
    SimpleTransformation T;
    T.setTransformationParameters(TurnAngle{e.angle & 1023}, e.probeX, e.probeY, e.galleryX, e.galleryY);
    const int cx = e.probeX / kCellSize, cy = e.probeY / kCellSize;
    const int centreX = kCellSize * cx + kCellSize / 2, centreY = kCellSize * cy + kCellSize / 2;
    int X = 0, Y = 0;
    T.getPreciseCoordinates(centreX, centreY, X, Y);
    // A point beyond the grid seeds the nearest border cell, with its own unclamped centre as the
    // source; the rigid motion is the same wherever it is evaluated.
    grid.setInterpolation(std::clamp(cx, 0, std::max(grid.getColumns() - 1, 0)),
                          std::clamp(cy, 0, std::max(grid.getRows() - 1, 0)), centreX * 1024, centreY * 1024, X, Y,
                          TurnAngle{e.angle & 1023});
    ++seeded;
  }
  return seeded;
}

// Turns the sums of findRidgeSimilarityFast2 into the model's eight inputs, each lowered by 1.2 or
// 0.2 in Q16. N is at least 1 so that safeDiv does not get 0 as its last argument.
void elastic::elasticValues(const RidgeSimilarity& s, int32_t* v) {
  const int64_t N = std::max<int64_t>(s.near, 1);
  const int n32 = static_cast<int>(std::min<int64_t>(N, INT_MAX));
  const int m32 = static_cast<int>(std::min<int64_t>(s.runs, INT_MAX));
  v[0] = low32(int64_t{safeDiv(n32, 14, 75)} - kLow);
  v[1] = low32(int64_t{safeDiv(m32, 17, n32)} - kLow);
  v[2] = low32(asr(s.distanceSum + 8, 4) - kLow);
  // The mean is truncated before it is scaled by 12.8: a sum of 250 over 100 points gives 2, then
  // 25, and the value is 25 - 78643 = -78618.
  v[3] = low32((s.deformationSum / std::max<int64_t>(s.deformationCount, 1)) * 128 / 10 - kLow);
  v[4] = low32(asr(s.phaseSum, 4) - kHigh);
  v[5] = low32(asr(s.phasePositive, 3) - kLow);
  v[6] = low32(asr(s.combinedSum, 5) - kHigh);
  v[7] = low32(asr(s.combinedPositive, 4) - kLow);
}

int elastic::ridgeSimilarityResult(int64_t combinedSum) {
  // Sums from 348872 up give 0 or more; 1000000 gives 150410643 >> 16 = 2295. A sum of 0 gives
  // -1230, so the result can be negative, and only -1 is turned into 0.
  const int r = low32(asr(combinedSum * 231 - 80589357, 16));
  return r == -1 ? 0 : r;
}

// Scanline fill of the 4-connected area of ones around (x, row); returns the number of cells
// recoloured. Colour 1 is refused because filled cells would still look unfilled and the loop
// would not end.
int elastic::fill_area(uint8_t* image, int x, int row, int rowOffset, uint8_t colour, int width, int height) {
  if (!image || width <= 0 || height <= 0 || rowOffset < width || colour == 1) return 0;
  auto cell = [&](int cx, int cy) -> uint8_t& { return image[static_cast<size_t>(cy) * rowOffset + cx]; };
  if (x < 0 || row < 0 || x >= width || row >= height || cell(x, row) != 1) return 0;
  // An explicit stack of seeds: a large area never runs out of call stack.
  std::vector<std::pair<int, int>> seeds{{x, row}};
  int filled = 0;
  while (!seeds.empty()) {
    const auto [sx, sy] = seeds.back();
    seeds.pop_back();
    if (cell(sx, sy) != 1) continue;
    int left = sx, right = sx;
    while (left > 0 && cell(left - 1, sy) == 1) --left;
    while (right + 1 < width && cell(right + 1, sy) == 1) ++right;
    for (int i = left; i <= right; ++i) cell(i, sy) = colour;
    filled += right - left + 1;
    for (int ny : {sy - 1, sy + 1}) {
      if (ny < 0 || ny >= height) continue;
      // One seed for each run of ones in the neighbour row: beside a span of 4 cells, 1 1 0 1
      // gives seeds at the first and the fourth. A run reaching past the span is widened when its
      // seed is popped.
      for (int i = left; i <= right; ++i)
        if (cell(i, ny) == 1 && (i == left || cell(i - 1, ny) != 1)) seeds.emplace_back(i, ny);
    }
  }
  return filled;
}

int Minutiae::elasticMatch(Minutiae* gallery, int maxRotation, int mode, int* tx, int* ty, int* rot) {
  return elasticMatch(gallery, maxRotation, mode, tx, ty, rot, 8);
}

int Minutiae::elasticMatch(Minutiae* gallery, int maxRotation, int mode, int* tx, int* ty, int* rot,
                           int candidateCount) {
  GridApprox grid(gridColumns, gridRows, elastic::kCellSize);
  return elasticMatch_Fnc(gallery, maxRotation, mode, tx, ty, rot, candidateCount, &grid, false);
}

// Runs the rigid matcher, unpacks its hypotheses and scores the elastic alignment, in both
// directions if symmetric is set. The outputs are cleared first, so an early return leaves zeros.
// Later they describe the first hypothesis's rigid motion, not the deformation.
int Minutiae::elasticMatch_Fnc(Minutiae* gallery, int maxRotation, int mode, int* tx, int* ty, int* rot,
                               int candidateCount, GridApprox* grid, bool symmetric) {
  if (tx) *tx = 0;
  if (ty) *ty = 0;
  if (rot) *rot = 0;
  if (!gallery || count < 6 || gallery->count < 6) return 0;
  std::unique_ptr<GridApprox> own;
  if (!grid) {
    own = std::make_unique<GridApprox>(gridColumns, gridRows, elastic::kCellSize);
    grid = own.get();
  }
  MinutiaeNeuralMatcher3 model;
  IntCouple top[elastic::kTopList];
  int topCount = 0, pairs = 0;
  uint8_t probeIndexes[matching::kMaxMinutiae] = {}, galleryIndexes[matching::kMaxMinutiae] = {};
  matchMinutiae(gallery, maxRotation, mode, candidateCount, nullptr, nullptr, nullptr, &pairs, probeIndexes,
                galleryIndexes, nullptr, top, elastic::kTopList, &topCount, &model);
  if (mode == 4) {
    if (topCount == 0 || top[0].x < 0) return 0;
    const MinutiaeNeuralMatcher hypothesisNetwork;
    // Integer division makes 1000 the lowest score that goes on: 999 / 100 is 9 and stops here,
    // before any grid work.
    if (hypothesisNetwork.transformToNormalizedScore(top[0].y) / 100 <= 9) return 0;
  }
  pairs = std::clamp(pairs, 0, matching::kMaxMinutiae);
  int64_t sx = 0, sy = 0, gsx = 0, gsy = 0;
  for (int i = 0; i < pairs; ++i) {
    if (probeIndexes[i] < count) {
      sx += minutiaePoints[probeIndexes[i]].x();
      sy += minutiaePoints[probeIndexes[i]].y();
    }
    if (galleryIndexes[i] < gallery->count) {
      gsx += gallery->minutiaePoints[galleryIndexes[i]].x();
      gsy += gallery->minutiaePoints[galleryIndexes[i]].y();
    }
  }
  const int divisor = std::max(pairs, 1);
  const int meanX = static_cast<int>(sx / divisor), meanY = static_cast<int>(sy / divisor);
  TranslationRotationParams h[elastic::kTopList];
  const int n = elastic::hypothesesFromTopList(*this, *gallery, top, topCount, h, elastic::kTopList);
  if (n == 0) return 0;
  {
    int c = 0, s = 0;
    lookupCosSin(h[0].angle, c, s);
    const int64_t px = h[0].probeX, py = h[0].probeY;
    // Gallery point minus rotated probe point, with 512 added to round to whole pixels. With
    // cosine 1024 and sine 0, gallery 100 and probe 40 give (102400 - 40960 + 512) >> 10 = 60.
    if (tx) *tx = low32(asr(int64_t{h[0].galleryX} * 1024 - px * c + py * s + 512, 10));
    if (ty) *ty = low32(asr(int64_t{h[0].galleryY} * 1024 - px * s - py * c + 512, 10));
    if (rot) *rot = toMinutiaAngle(TurnAngle{h[0].angle}, QuarterSteps::Floor).steps;  // its rotation byte
  }
  const int first = elasticMatch_Fnc_getSimilarity(gallery, maxRotation, n, meanX, meanY, h, grid, mode, &model);
  if (!symmetric) return first;
  TranslationRotationParams reversed[elastic::kTopList];
  for (int i = 0; i < n; ++i) {
    reversed[i] = h[i];
    reversed[i].probeX = h[i].galleryX;
    reversed[i].probeY = h[i].galleryY;
    reversed[i].galleryX = h[i].probeX;
    reversed[i].galleryY = h[i].probeY;
    reversed[i].angle = static_cast<int16_t>(inverseTurnAngle(TurnAngle{h[i].angle}).steps);
  }
  // The reverse pass maps gallery points, so its grid has the gallery's size and its centre is
  // taken from the gallery's matched points.
  GridApprox second(gallery->gridColumns, gallery->gridRows, elastic::kCellSize);
  const int back = gallery->elasticMatch_Fnc_getSimilarity(this, maxRotation, n, static_cast<int>(gsx / divisor),
                                                           static_cast<int>(gsy / divisor), reversed, &second, mode,
                                                           &model);
  // Both scores are at least 0, so adding 1 rounds a half up: 100 and 103 give 102.
  return (first + back + 1) >> 1;
}

// Alternates between looking for ridge correspondences at the active points and growing one ring,
// then smooths. It ends when the active list is empty or when a sweep after the third finds
// nothing; without flags or gallery ridges that means four rings at most. The return value is 0 in
// either case.
int Minutiae::alignRidges(Minutiae* gallery, GridApprox* grid, uint8_t* flags) {
  if (!gallery || !grid) return 0;
  std::vector<Ridge*> galleryRidges = ridgesOf(*gallery);
  const int16_t* cells = gallery->getExtendedRidgeCells();
  grid->growApproximationRegion();
  std::vector<uint16_t> sweep;
  for (int sweeps = 1; grid->getActiveCount() > 0; ++sweeps) {
    // The points active when the sweep starts; those it seeds wait for the next growth.
    sweep.assign(grid->getActiveList(), grid->getActiveList() + grid->getActiveCount());
    bool found = false;
    if (flags && !galleryRidges.empty()) {
      for (uint16_t code : sweep) {
        const int gx = code & 0xFF, gy = code >> 8;
        if (!grid->contains(gx, gy)) continue;
        if (findRidgeCorrespondenceFast3(gx, gy, gallery, grid, galleryRidges.data(), cells, flags,
                                         elastic::kAngleTolerance, elastic::kScoreLimit, elastic::kFollowTolerance))
          found = true;
      }
    }
    if (sweeps > 3 && !found) break;
    grid->growApproximationRegion();
  }
  grid->regularize();
  return 0;
}

// Maps each probe ridge point near the matched centre through its grid cell and compares it with
// the gallery entries of the cell it lands in. out receives the sums, zeros if an input is
// missing. With growGrid set the grid is extended on demand, so the call can change it.
int Minutiae::findRidgeSimilarityFast2(int meanX, int meanY, Minutiae* gallery, GridApprox* grid,
                                       const int16_t* cells, RidgeSimilarity* out, int64_t ellipseLimit,
                                       bool growGrid, uint8_t* matchedMap) {
  RidgeSimilarity s;
  if (gallery && grid && cells && hasRidgeList()) {
    const int gColumns = gallery->getGridColumns(), gRows = gallery->getGridRows();
    // The history carries on from ridge to ridge; a point outside the ellipse clears it, while
    // points skipped for other reasons leave it as it was.
    unsigned history = 0;  // bit 0 the last scanned point matched, bit 1 the one before
    for (int r = 0; r < ridgeCount; ++r) {
      const Ridge& ridge = *ridges[r];
      for (int k = 0; k < ridge.getPointCount(); ++k) {
        const IntCouple p = ridge.getPoints()[k];
        const int64_t dx = asr(p.x, 10) - meanX, dy = asr(p.y, 10) - meanY;
        // The factor 165 / 256 weakens the vertical distance, so the area is taller than wide: 100
        // pixels up or down count 6445, like about 80 pixels sideways.
        if (dx * dx + asr(dy * dy * 165, 8) >= ellipseLimit) {
          history = 0;
          continue;
        }
        const int cx = GridApprox::cellOf(p.x), cy = GridApprox::cellOf(p.y);
        // A point in no cell of the grid can never get a transformation: skipped like a point
        // that maps outside the gallery.
        if (!grid->contains(cx, cy)) continue;
        if (!grid->canApproximateGridPoint(cx, cy)) {
          if (!growGrid) continue;
          while (!grid->canApproximateGridPoint(cx, cy) && grid->growApproximationRegion() > 0) {
          }
          if (!grid->canApproximateGridPoint(cx, cy)) continue;
        }
        int gx = 0, gy = 0;
        grid->getInterpolation(cx, cy, p.x, p.y, &gx, &gy);
        const int expected = (ridge.getLocalAngle(k) + grid->getGridPointRotationAngle1024(cx, cy).steps) & 1023;
        const int gcx = GridApprox::cellOf(gx), gcy = GridApprox::cellOf(gy);
        if (gcx < 0 || gcy < 0 || gcx >= gColumns || gcy >= gRows) continue;
        const int16_t* cell = cells + (static_cast<size_t>(gcy) * gColumns + gcx) * kExtendedEntries * kExtendedFields;
        ++s.scanned;
        bool near = false, matched = false;
        int64_t bestPerp = 1048576;
        int bestDelta = 1024;
        for (int e = 0; e < kExtendedEntries; ++e) {
          const int16_t* entry = cell + e * kExtendedFields;
          if (entry[0] == -1) break;
          // Entry positions are in quarter pixels; 256 brings them to the 1/1024 pixel of gx and
          // gy.
          const int64_t ex = int64_t{gx} - int64_t{entry[0]} * 256, ey = int64_t{gy} - int64_t{entry[1]} * 256;
          const int64_t along = asr(ex * entry[2] + ey * entry[3], 10);
          int64_t perp = 1048576;
          // An entry counts only from 2 pixels behind its position to 12 ahead along its
          // direction. Otherwise perp keeps the starting value of bestPerp, and the entry can
          // neither win nor match.
          if (along >= -2048 && along <= 12288) perp = std::llabs(asr(ex * entry[3] - ey * entry[2], 10));
          const int delta = elastic::undirectedDifference(entry[4], expected);
          if (perp < 5632) near = true;
          // A nearer entry wins; within 2.5 pixels a smaller angle difference also wins from
          // further away, so 500 with delta 100 gives way to 2000 with delta 30. The choice can
          // depend on the order of the entries.
          if (perp < bestPerp || (perp < 2560 && delta < bestDelta)) {
            bestPerp = perp;
            bestDelta = delta;
          }
          // On a match the two best values are this entry's own: an earlier one at least as near
          // must have had a delta of 28 or more, or the search would have stopped there.
          if (perp < 2048 && delta < 28) {
            matched = true;
            break;
          }
        }
        if (bestDelta < 1024) {
          // Distances round to half pixels and angles to 8 steps: perp 1000 and delta 20 give 1256
          // >> 9 = 2 and 24 >> 3 = 3, so the phase added is -132.
          const int phaseIndex = static_cast<int>(std::min<int64_t>((bestPerp + 256) >> 9, 15));
          const int angleIndex = std::min((bestDelta + 4) >> 3, 31);
          const int32_t phase = MatcherData_probRidgesPhase[phaseIndex];
          const int32_t combined = MatcherData_probRidgesCombi[phaseIndex][angleIndex];
          s.phaseSum += phase;
          if (phase > 0) s.phasePositive += phase;
          s.combinedSum += combined;
          if (combined > 0) s.combinedPositive += combined;
        }
        if (matched) {
          ++s.matched;
          // A match after a single miss that itself followed a match counts 2, making up for the
          // gap: match, miss, match adds 3 in all.
          s.runs += ((history & 2) && !(history & 1)) ? 2 : 1;
          if (matchedMap) matchedMap[static_cast<size_t>(cy) * grid->getColumns() + cx] = 1;
        }
        history = ((history << 1) | (matched ? 1u : 0u)) & 3u;
        // Near asks only for a distance below 5.5 pixels, whatever the angle. bestPerp is then
        // below 5632 too, which keeps the distance table's index at 43 or less.
        if (near) {
          s.deformationSum += grid->getLocalDeformation(cx, cy);
          ++s.deformationCount;
          ++s.near;
          s.distanceSum += MatcherData_probRidgeDist1024[std::min<int64_t>(bestPerp >> 7, 49)];
        }
      }
    }
  }
  s.meanDeformation = s.deformationSum / std::max<int64_t>(s.deformationCount, 1);
  if (out) *out = s;
  return elastic::ridgeSimilarityResult(s.combinedSum);
}

// The order is fixed: the grid is cleared, seeded, aligned and only then scored, each step reading
// what the one before left in it.
int Minutiae::elasticMatch_Fnc_getSimilarity(Minutiae* gallery, int maxRotation, int hypothesisCount, int meanX,
                                             int meanY, const TranslationRotationParams* h, GridApprox* grid, int mode,
                                             MinutiaeNeuralMatcher3* model) {
  (void)maxRotation, (void)mode;
  if (hypothesisCount <= 0 || !h || !gallery || !grid || !model) return 0;
  // The unsigned comparison covers both ends: -1 becomes 4294967295 and fails like a value past
  // the width.
  if (static_cast<uint32_t>(static_cast<int32_t>(h[0].probeX)) >= static_cast<uint32_t>(width) ||
      static_cast<uint32_t>(static_cast<int32_t>(h[0].probeY)) >= static_cast<uint32_t>(height))
    return 0;
  grid->resetActiveRectangle();
  elastic::seedGrid(*this, *grid, h, hypothesisCount);
  // At least one byte is allocated so that data() is not null, which alignRidges would take as
  // having no flags and skip the correspondences.
  std::vector<uint8_t> flags(std::max<size_t>(pointFlagBytes(*this), 1), 0);
  alignRidges(gallery, grid, flags.data());
  RidgeSimilarity s;
  findRidgeSimilarityFast2(meanX, meanY, gallery, grid, gallery->getExtendedRidgeCells(), &s,
                           elastic::kEllipseLimit, true, nullptr);
  int32_t values[8];
  elastic::elasticValues(s, values);
  if (MatchObserver* observer = matchObserver()) observer->onElasticValues(values);
  model->addGlobalLine_part2(values, "fv2.txt", "fv.txt", "fv_rt.txt");
  return std::max(model->getNormalizedScore(), 0);
}
