// The deformation grid. Means and products are 64-bit; values are stored as their low 32 or
// 16 bits. Right shifts of negative values are arithmetic (floor), written through division
// by a power of two rounded downwards so that no shift of a negative value is needed.
#include "engine/matcher/DeformationGrid.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/matcher/NumericalConstants.h"

namespace {

int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
int16_t low16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(v))); }

// v >> s with the sign kept (floor division by 2^s).
int64_t asr(int64_t v, int s) {
  const int64_t d = int64_t{1} << s;
  // Adding d - 1 before dividing the magnitude rounds it up, which is the floor for a negative
  // value: asr(-5, 1) gives -((5 + 1) / 2) = -3, where -5 / 2 would give -2.
  return v >= 0 ? v / d : -((-v + d - 1) / d);
}

int64_t abs64(int64_t v) { return v < 0 ? -v : v; }

// Points of the ring under construction carry kGrowing and are excluded, so a new point's mean
// draws only on points known before the ring began.
bool approximated(const GridPoint& p) { return p.state != 0 && p.state != GridApprox::kGrowing; }

// Mean with the growth rule: one value copied, else ((sum << shift) / n) >> shift.
int64_t growthMean(int64_t sum, int n, int shift) {
  // The division truncates but the final shift floors, so a fractional negative mean moves down:
  // sum -3 over n = 2 with shift 8 gives -768 / 2 = -384, then -2.
  return asr((sum * (int64_t{1} << shift)) / n, shift);
}

// Right, up, left, down.
constexpr int kFour[4][2] = {{1, 0}, {0, -1}, {-1, 0}, {0, 1}};
// Right, upper right, up, upper left, left, lower left, down, lower right.
constexpr int kEight[8][2] = {{1, 0}, {1, -1}, {0, -1}, {-1, -1}, {-1, 0}, {-1, 1}, {0, 1}, {1, 1}};

}  // namespace

// Sizes are clamped before anything is allocated, and each array has at least one element. The
// points are left uninitialised, so resetActiveRectangle must run before a state is read or a seed
// is set.
GridApprox::GridApprox(int c, int r, int size)
    : columns(std::clamp(c, 0, 256)), rows(std::clamp(r, 0, 256)), cellSize(size > 0 ? size : 12) {
  const size_t n = static_cast<size_t>(columns) * static_cast<size_t>(rows);
  points = new GridPoint[std::max<size_t>(n, 1)];
  active = new uint16_t[std::max<size_t>(n, 1)];
  growth = new uint16_t[std::max<size_t>(n, 1)];
  smoothing = new int32_t[static_cast<size_t>(std::max(columns, 1)) * 10];
  activeCount = 0;
  growthCount = 0;
}

GridApprox::~GridApprox() {
  delete[] points;
  delete[] active;
  delete[] growth;
  delete[] smoothing;
}

GridApprox* GridApprox::clone() const {
  GridApprox* g = new GridApprox(columns, rows, cellSize);
  const size_t n = static_cast<size_t>(columns) * static_cast<size_t>(rows);
  std::copy(points, points + n, g->points);
  std::copy(active, active + n, g->active);
  std::copy(growth, growth + n, g->growth);
  std::copy(smoothing, smoothing + static_cast<size_t>(std::max(columns, 1)) * 10, g->smoothing);
  g->activeCount = activeCount;
  g->growthCount = growthCount;
  return g;
}

void GridApprox::resetActiveRectangle() {
  const size_t n = static_cast<size_t>(columns) * static_cast<size_t>(rows);
  std::memset(static_cast<void*>(points), 0, n * sizeof(GridPoint));
  activeCount = 0;
  growthCount = 0;
}

// Rotation is about the origin, and the offset is what remains to reach the target: offset =
// target - R * source. With cosine 1024 and sine 0 it is target - source. A later seed in the same
// cell replaces the earlier transformation entirely.
void GridApprox::setInterpolation(int gx, int gy, int sx, int sy, int tx, int ty, TurnAngle angle) {
  if (!contains(gx, gy)) return;
  int c = 0, s = 0;
  lookupCosSin(angle.steps, c, s);
  GridPoint& p = at(gx, gy);
  p.cosine = static_cast<int16_t>(c);
  p.sine = static_cast<int16_t>(s);
  p.angle = static_cast<int16_t>(angle.steps & 1023);
  p.offsetX = low32(int64_t{tx} - asr(int64_t{c} * sx - int64_t{s} * sy, 10));
  p.offsetY = low32(int64_t{ty} - asr(int64_t{c} * sy + int64_t{s} * sx, 10));
  // Entering the list only from state 0 keeps its codes unique. Stopping at kMaxSeeds keeps the
  // count from reaching 64, which would read as kGrowing and drop the point out of the growth
  // means.
  if (p.state == 0) {
    if (activeCount < columns * rows) active[activeCount++] = cellCode(gx, gy);
    p.state = 1;
  } else if (p.state < kMaxSeeds) {
    ++p.state;
  }
}

bool GridApprox::canApproximateGridPoint(int gx, int gy) const {
  return contains(gx, gy) && point(gx, gy).state != 0;
}

int GridApprox::cellOf(int v) {
  if (v < 0) return -1;
  // 87382 is 2^20 / 12 rounded up, so exact multiples do not fall into the cell below: pixel 12
  // gives 1048584 >> 20 = 1, while 87381 would give 0. The divisor is fixed and does not follow
  // cellSize.
  return static_cast<int>((int64_t{v >> 10} * 87382) >> 20);
}

bool GridApprox::canApproximate(int x, int y) const { return canApproximateGridPoint(cellOf(x), cellOf(y)); }

TurnAngle GridApprox::getGridPointRotationAngle1024(int gx, int gy) const {
  return TurnAngle{contains(gx, gy) ? point(gx, gy).angle : 0};
}

int GridApprox::getInterpolation(int gx, int gy, int x, int y, int* X, int* Y) const {
  if (!canApproximateGridPoint(gx, gy)) return 0;
  const GridPoint& p = point(gx, gy);
  const int64_t mx = asr(int64_t{p.cosine} * x - int64_t{p.sine} * y, 10) + p.offsetX;
  const int64_t my = asr(int64_t{p.sine} * x + int64_t{p.cosine} * y, 10) + p.offsetY;
  if (X) *X = low32(mx);
  if (Y) *Y = low32(my);
  return 1;
}

int GridApprox::getInterpolation(int x, int y, int* X, int* Y) const {
  return getInterpolation(cellOf(x), cellOf(y), x, y, X, Y);
}

int GridApprox::getGridPointInterpolation(int gx, int gy, int* X, int* Y) const {
  const int64_t cx = (int64_t{gx} * cellSize + cellSize / 2) * 1024;
  const int64_t cy = (int64_t{gy} * cellSize + cellSize / 2) * 1024;
  return getInterpolation(gx, gy, low32(cx), low32(cy), X, Y);
}

// New points stay kGrowing until the whole ring is done, so their values do not depend on the
// order of the active list. When nothing is added the active list ends empty and later calls
// return 0 until a new seed enters, which is what ends the callers' growth loops.
int GridApprox::growApproximationRegion() {
  growthCount = 0;
  for (int i = 0; i < activeCount; ++i) {
    const int ax = active[i] & 0xFF, ay = active[i] >> 8;
    for (const auto& d : kFour) {
      const int nx = ax + d[0], ny = ay + d[1];
      if (!contains(nx, ny) || at(nx, ny).state != 0) continue;
      GridPoint& p = at(nx, ny);
      p.state = kGrowing;
      growth[growthCount++] = cellCode(nx, ny);
      int n = 0;
      const GridPoint* only = nullptr;
      int64_t ox = 0, oy = 0, c = 0, s = 0;
      for (const auto& e : kFour) {
        const int mx = nx + e[0], my = ny + e[1];
        if (!contains(mx, my) || !approximated(at(mx, my))) continue;
        const GridPoint& q = at(mx, my);
        only = &q;
        ++n;
        ox += q.offsetX;
        oy += q.offsetY;
        c += q.cosine;
        s += q.sine;
      }
      if (n == 1) {
        p.offsetX = only->offsetX;
        p.offsetY = only->offsetY;
        p.cosine = only->cosine;
        p.sine = only->sine;
        p.angle = only->angle;
      } else if (n > 1) {
        p.offsetX = low32(growthMean(ox, n, 8));
        p.offsetY = low32(growthMean(oy, n, 8));
        // The mean vector is not brought back to unit length: (1024, 0) and (0, 1024) give (512,
        // 512), length about 724, and such a point also shrinks what it maps. Multiplying by 64
        // turns Q10 into Q16 for lookupAngle.
        p.cosine = low16(growthMean(c, n, 16));
        p.sine = low16(growthMean(s, n, 16));
        p.angle = static_cast<int16_t>(lookupAngle(p.cosine * 64, p.sine * 64));
      }
    }
  }
  std::swap(active, growth);
  activeCount = growthCount;
  growthCount = 0;
  for (int i = 0; i < activeCount; ++i) at(active[i] & 0xFF, active[i] >> 8).state = 1;
  return activeCount;
}

// Smooths the known points over their 3 x 3 block. Reading from a copy keeps points already
// smoothed from feeding into their neighbours. The stored angle is left alone, so
// getGridPointRotationAngle1024 still returns the value from before smoothing.
void GridApprox::regularize() {
  const size_t n = static_cast<size_t>(columns) * static_cast<size_t>(rows);
  const std::vector<GridPoint> old(points, points + n);
  auto before = [&](int x, int y) -> const GridPoint& { return old[static_cast<size_t>(y) * columns + x]; };
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < columns; ++x) {
      const GridPoint& own = before(x, y);
      if (own.state == 0) continue;
      int count = 0;
      int64_t ox = 0, oy = 0, c = 0, s = 0;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          if (!contains(x + dx, y + dy)) continue;
          const GridPoint& q = before(x + dx, y + dy);
          if (q.state == 0) continue;
          ++count;
          ox += q.offsetX;
          oy += q.offsetY;
          c += q.cosine;
          s += q.sine;
        }
      }
      if (count < 2) continue;
      GridPoint& p = at(x, y);
      // With the full block known, the point itself is left out and its eight neighbours are
      // averaged by a flooring shift. Otherwise the point counts in the mean and the division
      // truncates towards zero.
      if (count == 9) {
        p.offsetX = low32(asr(ox - own.offsetX, 3));
        p.offsetY = low32(asr(oy - own.offsetY, 3));
        p.cosine = low16(asr(c - own.cosine, 3));
        p.sine = low16(asr(s - own.sine, 3));
      } else {
        p.offsetX = low32(ox / count);
        p.offsetY = low32(oy / count);
        p.cosine = low16(c / count);
        p.sine = low16(s / count);
      }
    }
  }
}

int GridApprox::getLocalDeformation(int gx, int gy) const {
  if (!canApproximateGridPoint(gx, gy)) return 0;
  const GridPoint& own = point(gx, gy);
  int n = 0;
  int64_t D = 0, A = 0;
  for (const auto& d : kEight) {
    const int x = gx + d[0], y = gy + d[1];
    if (!contains(x, y) || point(x, y).state == 0) continue;
    const GridPoint& q = point(x, y);
    ++n;
    D += (abs64(int64_t{q.offsetX} - own.offsetX) >> 8) + (abs64(int64_t{q.offsetY} - own.offsetY) >> 8);
    A += abs64(int64_t{q.cosine} - own.cosine) + abs64(int64_t{q.sine} - own.sine);
  }
  if (n == 0) return 0;
  // Offset differences were reduced to quarter pixels, while cosine and sine differences stay in
  // Q10. One neighbour whose offsetX differs by 2048 (2 pixels), with the same rotation, gives D =
  // 8 and (32 * 8) >> 2 = 64.
  return low32((32 * D / n + 90 * (A / n)) >> 2);
}

// Blends the images of (x, y) under the four cells whose centres surround it, which evens out the
// jumps getInterpolation has at cell borders. It may grow the grid to make the four known, so it
// is not const.
int GridApprox::getAccurateInterpolation(int x, int y, int* X, int* Y) {
  const int cx = cellOf(x), cy = cellOf(y);
  if (cx < 0 || cy < 0) return 0;
  const int64_t px = x >> 10, py = y >> 10;
  const int half = cellSize / 2;
  // In the first half of a cell the surrounding centres start one cell earlier. With 12-pixel
  // cells, pixel 20 lies 8 into cell 1, so c0 stays 1; pixel 14 lies 2 into it, so c0 is 0.
  const int c0 = (px - int64_t{cx} * cellSize) < half ? cx - 1 : cx;
  const int r0 = (py - int64_t{cy} * cellSize) < half ? cy - 1 : cy;
  if (!contains(c0, r0) || !contains(c0 + 1, r0 + 1)) return getInterpolation(cx, cy, x, y, X, Y);
  auto allKnown = [&] {
    return canApproximateGridPoint(c0, r0) && canApproximateGridPoint(c0 + 1, r0) &&
           canApproximateGridPoint(c0, r0 + 1) && canApproximateGridPoint(c0 + 1, r0 + 1);
  };
  // Growth stops once a ring adds nothing: an empty grid never gets the four.
  while (!allKnown() && growApproximationRegion() > 0) {
  }
  if (!allKnown()) return getInterpolation(cx, cy, x, y, X, Y);
  // 22369792 is 87382 * 256, so a distance in pixels becomes a weight in 256ths of 12 pixels: 2
  // pixels past the centre gives 42, leaving 214 for the other column.
  const int64_t wx = ((px - (int64_t{c0} * cellSize + half)) * 22369792) >> 20;
  const int64_t wy = ((py - (int64_t{r0} * cellSize + half)) * 22369792) >> 20;
  const int64_t weightX[2] = {256 - wx, wx}, weightY[2] = {256 - wy, wy};
  int64_t sx = 0, sy = 0;
  for (int j = 0; j < 2; ++j) {
    for (int i = 0; i < 2; ++i) {
      int mx = 0, my = 0;
      getInterpolation(c0 + i, r0 + j, x, y, &mx, &my);
      sx += asr(mx, 8) * weightX[i] * weightY[j];
      sy += asr(my, 8) * weightX[i] * weightY[j];
    }
  }
  if (X) *X = low32(asr(sx, 8));
  if (Y) *Y = low32(asr(sy, 8));
  return 1;
}

void GridApprox::regularize(int weight) {
  const int w = std::clamp(weight, 0, 128);
  const size_t n = static_cast<size_t>(columns) * static_cast<size_t>(rows);
  const std::vector<GridPoint> old(points, points + n);
  auto before = [&](int x, int y) -> const GridPoint& { return old[static_cast<size_t>(y) * columns + x]; };
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < columns; ++x) {
      const GridPoint& own = before(x, y);
      if (own.state == 0) continue;
      int count = 0;
      int64_t ox = 0, oy = 0, c = 0, s = 0;
      for (const auto& d : kEight) {
        if (!contains(x + d[0], y + d[1])) continue;
        const GridPoint& q = before(x + d[0], y + d[1]);
        if (q.state == 0) continue;
        ++count;
        ox += q.offsetX;
        oy += q.offsetY;
        c += q.cosine;
        s += q.sine;
      }
      if (count == 0) continue;
      // Weight 128 keeps the point's own value and 0 replaces it by the neighbours' mean: weight
      // 64 with 100 and 50 gives 9600 >> 7 = 75.
      auto blend = [&](int64_t mine, int64_t mean) { return asr(w * mine + (128 - w) * mean, 7); };
      auto meanOf = [&](int64_t sum, int shift) {
        return asr((sum * (int64_t{1} << shift)) / count + (int64_t{1} << (shift - 1)), shift);
      };
      GridPoint& p = at(x, y);
      p.offsetX = low32(blend(own.offsetX, meanOf(ox, 8)));
      p.offsetY = low32(blend(own.offsetY, meanOf(oy, 8)));
      p.cosine = low16(blend(own.cosine, meanOf(c, 16)));
      p.sine = low16(blend(own.sine, meanOf(s, 16)));
      p.angle = static_cast<int16_t>(lookupAngle(p.cosine * 64, p.sine * 64));
    }
  }
}

// Fills points without a transformation with the mean of the known points in the smallest
// sufficient square around them. The tables are built before any filling, so filled points do not
// influence one another. They do not enter the active list either, so growth does not start from
// them.
void GridApprox::regularizeEmpty() {
  // Summed-area tables of the grid as it was: counts and the four sums.
  const int W = columns + 1;
  const size_t cells = static_cast<size_t>(W) * (rows + 1);
  std::vector<int64_t> sum[5];
  for (auto& v : sum) v.assign(cells, 0);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < columns; ++x) {
      const GridPoint& q = point(x, y);
      const bool known = q.state != 0;
      const int64_t v[5] = {known ? 1 : 0, known ? q.offsetX : 0, known ? q.offsetY : 0, known ? q.cosine : 0,
                            known ? q.sine : 0};
      const size_t i = static_cast<size_t>(y + 1) * W + (x + 1);
      for (int k = 0; k < 5; ++k)
        sum[k][i] = v[k] + sum[k][i - 1] + sum[k][i - W] - sum[k][i - W - 1];
    }
  }
  auto box = [&](int k, int x0, int y0, int x1, int y1) {  // inclusive, clipped
    x0 = std::max(x0, 0), y0 = std::max(y0, 0), x1 = std::min(x1, columns - 1), y1 = std::min(y1, rows - 1);
    const auto& s = sum[k];
    return s[static_cast<size_t>(y1 + 1) * W + (x1 + 1)] - s[static_cast<size_t>(y0) * W + (x1 + 1)] -
           s[static_cast<size_t>(y1 + 1) * W + x0] + s[static_cast<size_t>(y0) * W + x0];
  };
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < columns; ++x) {
      if (point(x, y).state != 0) continue;
      for (int h = 5; h <= 14; ++h) {
        const int64_t n = box(0, x - h, y - h, x + h, y + h);
        // The demand rises with the square: more than 15 known points at half-width 5, more than
        // 42 at 14. It also keeps n above zero for the divisions. Points that fail at each size
        // stay empty.
        if (n <= 15 + 3 * (h - 5)) continue;
        GridPoint& p = at(x, y);
        p.offsetX = low32(box(1, x - h, y - h, x + h, y + h) / n);
        p.offsetY = low32(box(2, x - h, y - h, x + h, y + h) / n);
        p.cosine = low16(box(3, x - h, y - h, x + h, y + h) / n);
        p.sine = low16(box(4, x - h, y - h, x + h, y + h) / n);
        p.angle = static_cast<int16_t>(lookupAngle(p.cosine * 64, p.sine * 64));
        p.state = 1;
        break;
      }
    }
  }
}
