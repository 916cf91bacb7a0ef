/*
 * Repairs a byte skeleton and blanks cells of the cell map where its features are doubtful.
 * filterFeaturePoints drives the first path: endings are re-followed, joined or erased, the
 * crossing numbers are recomputed, and only then are the bifurcations judged on the changed
 * skeleton. The second path works on tiles: detectRidgeNoise gathers direction counts and junction
 * sums, and removeNoiseRidgeRegions turns them into noise values and clears cells, using up the
 * counts. Both paths meet in the cell map, which they change through the context.
 */
#include "engine/matcher/SkeletonCleanup.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/matcher/FingerProcess.h"
#include "engine/matcher/Fingerprint.h"
#include "engine/matcher/GrayImage.h"
#include "engine/matcher/MinutiaUnits.h"
#include "engine/matcher/NumericalConstants.h"

// The offsets run once round the ring in order, so neighbouring hits have neighbouring indices.
// Entries k and k + 12 are opposite and share a class, which makes the class a direction without
// sign.
const RingOffset kNoiseRing[24] = {
    {3, 0, 0},   {3, -1, 7},  {3, -2, 6},  {2, -2, 6},  {2, -3, 5},  {1, -3, 4},
    {0, -3, 4},  {-1, -3, 3}, {-2, -3, 2}, {-2, -2, 2}, {-3, -2, 1}, {-3, -1, 0},
    {-3, 0, 0},  {-3, 1, 7},  {-3, 2, 6},  {-2, 2, 6},  {-2, 3, 5},  {-1, 3, 4},
    {0, 3, 4},   {1, 3, 3},   {2, 3, 2},   {2, 2, 2},   {3, 2, 1},   {3, 1, 0}};

namespace {

// Pixels outside the image read as background, so callers may probe the neighbours of a border
// pixel.
inline int bitAt(const CleanupContext& c, const uint8_t* img, int x, int y) {
  const int w = c.geometry.width, h = c.geometry.height;
  if (x < 0 || y < 0 || x >= w || y >= h) return 0;
  return img[y * w + x] & 1;
}

inline int classAt(const CleanupContext& c, const uint8_t* img, int x, int y) {
  const int w = c.geometry.width, h = c.geometry.height;
  if (x < 0 || y < 0 || x >= w || y >= h) return 0;
  return img[y * w + x] >> 4;
}

// Connectivity number: four-neighbour gaps bridged by the diagonal or the next side.
int connectivity(const CleanupContext& c, const uint8_t* sk, int x, int y) {
  // A result of 0 or 1 means that removing the pixel splits nothing. With only the left and right
  // neighbours set, the gaps above and below each count, giving 2: the pixel holds a line
  // together.
  const int r = bitAt(c, sk, x + 1, y), ur = bitAt(c, sk, x + 1, y - 1);
  const int a = bitAt(c, sk, x, y - 1), ul = bitAt(c, sk, x - 1, y - 1);
  const int l = bitAt(c, sk, x - 1, y), ll = bitAt(c, sk, x - 1, y + 1);
  const int b = bitAt(c, sk, x, y + 1), lr = bitAt(c, sk, x + 1, y + 1);
  return (!r && (ur || a)) + (!a && (ul || l)) + (!l && (ll || b)) + (!b && (lr || r));
}

// Finished points are deleted and the rest move by pointer, in their old order, into a new list.
// Pointers to the old list or to a finished point are invalid afterwards.
void rebuildEndings(VectorArray** endings, const bool* done) {
  VectorArray* old = *endings;
  VectorArray* kept = newFeaturePointList();
  for (int i = 0; i < old->getSize(); ++i) {
    FeaturePoint* p = featurePointAt(old, i);
    if (done[i]) {
      delete p;
    } else {
      kept->add(&p);
    }
  }
  delete old;
  *endings = kept;
}

// Walks a Bresenham line; plot(x, y) for every pixel after the start, with the pixel after
// the minor step as well. Returns false as soon as plot does.
template <typename Plot>
bool walkLine(int x1, int y1, int x2, int y2, bool plotStart, bool fourConnected, Plot plot) {
  const int dx = x2 - x1, dy = y2 - y1;
  const bool xMajor = std::abs(dx) >= std::abs(dy);
  const int major = xMajor ? std::abs(dx) : std::abs(dy);
  const int minor = xMajor ? std::abs(dy) : std::abs(dx);
  const int sx = dx > 0 ? 1 : (dx < 0 ? -1 : 0), sy = dy > 0 ? 1 : (dy < 0 ? -1 : 0);
  // The error term decides when the minor axis steps. From (0, 0) to (4, 2) it starts at 0 and the
  // line visits (1, 0), (2, 1), (3, 1), (4, 2); the four-connected form also visits (2, 0) and (4,
  // 1).
  int x = x1, y = y1, e = 2 * minor - major;
  if (plotStart && !plot(x, y)) return false;
  for (int i = 0; i < major; ++i) {
    if (fourConnected) {
      if (xMajor) x += sx; else y += sy;
      if (!plot(x, y)) return false;
      if (e > 0) {
        if (xMajor) y += sy; else x += sx;
        if (!plot(x, y)) return false;
        e += 2 * (minor - major);
      } else {
        e += 2 * minor;
      }
    } else {
      if (xMajor) x += sx; else y += sy;
      if (e > 0) {
        if (xMajor) y += sy; else x += sx;
        e += 2 * (minor - major);
      } else {
        e += 2 * minor;
      }
      if (!plot(x, y)) return false;
    }
  }
  return true;
}

}  // namespace

CleanupContext cleanupContext(const Fingerprint& f) {
  CleanupContext c{};
  c.geometry = SkeletonGeometry{f.width, f.height, f.cellMap, f.cellsX,
                                f.settings ? f.settings->ridgeFollowLength : 32};
  // Only pointers are taken, so the context is valid no longer than the extractor's arrays, and
  // clearing a cell changes the extractor's map although f is const.
  c.cells = f.cellMap;
  c.periodMap = f.periodMap;
  c.blocksX = f.blocksX;
  c.wordsX = f.wordsX;
  c.wordsY = f.wordsY;
  return c;
}

void filterFeaturePoints(const CleanupContext& c, VectorArray** endings,
                         VectorArray** bifurcations, uint8_t* skeleton,
                         uint8_t* otherSkeleton, int spurLength, bool noJoin) {
  const int follow = c.geometry.ridgeFollowLength;
  for (int i = (*endings)->getSize() - 1; i >= 0; --i)
    updateFeaturePointInfo(c.geometry, featurePointAt(*endings, i), follow, skeleton);
  // The limit is a squared distance: endings 8 pixels apart in a row (64) may be joined, 9 apart
  // (81) may not. The list behind endings is replaced here, so it must be read again through the
  // pointer afterwards.
  skeletonAlgorithm2(c, endings, 70, spurLength, skeleton, otherSkeleton, noJoin);
  // Joining changes only bit 0 and erasing leaves old crossing numbers on the neighbours. They
  // must be renewed before the bifurcation branches are followed.
  calculatePixelValues(c.geometry, skeleton, false);
  for (int i = (*bifurcations)->getSize() - 1; i >= 0; --i)
    updateFeaturePointInfo(c.geometry, featurePointAt(*bifurcations, i), follow, skeleton);
  skeletonAlgorithmRemoveFalseBifurcations(c, *bifurcations, skeleton);
}

void skeletonAlgorithm2(const CleanupContext& c, VectorArray** endings, int maxDistance2,
                        int spurLength, uint8_t* skeleton, uint8_t* otherSkeleton,
                        bool noJoin) {
  VectorArray* list = *endings;
  const int n = list->getSize();
  std::unique_ptr<bool[]> done(new bool[static_cast<size_t>(n)]());
  for (int i = 0; i < n; ++i) {
    FeaturePoint* p = featurePointAt(list, i);
    // Endings of class 2 are neither joined nor erased on their own turn, but an earlier ending
    // can still pick one as its partner.
    if (done[i] || p->endClass == 2) continue;
    const int j = findBestCandidate(c, list, i, maxDistance2, skeleton, otherSkeleton, done.get());
    const Branch* bi = p->branches[0];
    if (j >= 0 && !noJoin) {
      const FeaturePoint* q = featurePointAt(list, j);
      // At least one side must be longer than 5 steps, so two short fragments are not linked to
      // each other. Such a pair falls through to the spur test, where only point i is judged; j
      // waits for its own turn.
      if (bi->steps > 5 || q->branches[0]->steps > 5) {
        bresenhamLine(c, p->x, p->y, q->x, q->y, skeleton, 1);
        // The cut through the other skeleton is four-connected because an eight-connected line
        // could otherwise slip through it diagonally and cross the new join.
        if (otherSkeleton) bresenham4ConnectedLine(c, p->x, p->y, q->x, q->y, otherSkeleton, 0);
        done[i] = true;
        done[j] = true;
        continue;
      }
    }
    if (bi->steps < spurLength) {
      done[i] = true;
      eraseBranch(c, bi, skeleton);
    }
  }
  rebuildEndings(endings, done.get());
}

// Unlike skeletonAlgorithm2, this starts from class 2 endings only, sets no minimum length, erases
// no spurs and leaves otherSkeleton unchanged.
void skeletonAlgorithm1(const CleanupContext& c, VectorArray** endings, int maxDistance2,
                        uint8_t* skeleton, uint8_t* otherSkeleton) {
  VectorArray* list = *endings;
  const int n = list->getSize();
  std::unique_ptr<bool[]> done(new bool[static_cast<size_t>(n)]());
  for (int i = 0; i < n; ++i) {
    FeaturePoint* p = featurePointAt(list, i);
    if (done[i] || p->endClass != 2) continue;
    const int j = findBestCandidate(c, list, i, maxDistance2, skeleton, otherSkeleton, done.get());
    if (j < 0) continue;
    const FeaturePoint* q = featurePointAt(list, j);
    bresenhamLine(c, p->x, p->y, q->x, q->y, skeleton, 1);
    done[i] = true;
    done[j] = true;
  }
  rebuildEndings(endings, done.get());
}

int findBestCandidate(const CleanupContext& c, const VectorArray* endings, int i,
                      int maxDistance2, const uint8_t* skeleton, const uint8_t*,
                      const bool* done) {
  const FeaturePoint* p = featurePointAt(endings, i);
  const int ti = p->angle & 1023;
  int best = 65536, result = -1;
  // Searching only behind i considers each pair once, from its lower index.
  for (int j = i + 1; j < endings->getSize(); ++j) {
    if (done[j]) continue;
    const FeaturePoint* q = featurePointAt(endings, j);
    const int dx = q->x - p->x, dy = q->y - p->y;
    const int d2 = dx * dx + dy * dy;
    if (d2 >= maxDistance2) continue;
    const int tj = q->angle & 1023;
    // The two angles must be opposite to within a quarter turn, unless the points are at most 3
    // pixels apart.
    if (!(angleDistance(TurnAngle{(ti + 512) & 1023}, TurnAngle{tj}) < 256 || d2 <= 9)) continue;
    const int phi = lookupAngle(dx, dy) & 1023;
    // c1 and c2 measure how far each ending is from lying in line with the gap; both must stay
    // below 142 steps, about 50 degrees. With phi = 0, ti = 500 and tj = 20 they are 12 and 20,
    // and the sum 32 competes for the smallest.
    const int c1 = angleDistance(TurnAngle{ti}, TurnAngle{(phi + 512) & 1023});
    const int c2 = angleDistance(TurnAngle{phi}, TurnAngle{tj});
    // A candidate within 3 pixels needs neither the angle limits nor a better sum, so it replaces
    // an earlier choice. The line walk comes last because it costs the most.
    if (((c1 < 142 && c2 < 142 && c1 + c2 < best) || d2 <= 9) &&
        isNonCrossingLine(c, p->x, p->y, q->x, q->y, skeleton)) {
      best = c1 + c2;
      result = j;
    }
  }
  return result;
}

bool isNonCrossingLine(const CleanupContext& c, int x1, int y1, int x2, int y2,
                       const uint8_t* skeleton) {
  if (x1 == x2 && y1 == y2) return false;
  // The start is not tested and the target may be set, since both are ridge pixels. The
  // four-connected walk also tests the corner pixels, so a join cannot pass diagonally between two
  // pixels of another ridge.
  return walkLine(x1, y1, x2, y2, false, true, [&](int x, int y) {
    return (x == x2 && y == y2) || !bitAt(c, skeleton, x, y);
  });
}

void bresenhamLine(const CleanupContext& c, int x1, int y1, int x2, int y2, uint8_t* image,
                   int value) {
  if (x1 == x2 && y1 == y2) return;
  const int w = c.geometry.width, h = c.geometry.height;
  walkLine(x1, y1, x2, y2, true, false, [&](int x, int y) {
    if (x >= 0 && y >= 0 && x < w && y < h) {
      uint8_t& px = image[y * w + x];
      // Only bit 0 is replaced, so value must be 0 or 1. The crossing number in the upper bits
      // stays as it was until calculatePixelValues runs.
      px = static_cast<uint8_t>(value | (px & 0xFE));
    }
    return true;
  });
}

void bresenham4ConnectedLine(const CleanupContext& c, int x1, int y1, int x2, int y2,
                             uint8_t* image, int value) {
  if (x1 == x2 && y1 == y2) return;
  const int w = c.geometry.width, h = c.geometry.height;
  walkLine(x1, y1, x2, y2, true, true, [&](int x, int y) {
    if (x >= 0 && y >= 0 && x < w && y < h) {
      uint8_t& px = image[y * w + x];
      px = static_cast<uint8_t>(value | (px & 0xFE));
    }
    return true;
  });
}

int eraseBranch(const CleanupContext& c, const Branch* branch, uint8_t* sk) {
  const int w = c.geometry.width;
  // An origin that is already cleared means the branch was dealt with before, and nothing more is
  // touched.
  if (!(sk[branch->originIndex] & 1)) return -1;
  sk[branch->originIndex] = 0;
  auto finalCheck = [&](int x, int y, int result) {
    // The last pixel goes only if nothing hangs together through it; otherwise a ridge that the
    // branch ran into would be cut.
    if (connectivity(c, sk, x, y) <= 1) {
      sk[y * w + x] = 0;
      return y * w + x;
    }
    return result;
  };
  int cx = branch->firstX, cy = branch->firstY;
  // There is nothing to walk along when the first pixel is gone, is not a plain line pixel or is
  // the whole branch, so only that pixel is examined.
  if (!bitAt(c, sk, cx, cy) || classAt(c, sk, cx, cy) != 2 || branch->steps <= 1)
    return finalCheck(cx, cy, -1);
  int px = branch->originX, py = branch->originY;
  bool first = true;
  int count = 1;
  for (;;) {
    sk[cy * w + cx] = 0;
    int best = -1, bx = 0, by = 0;
    for (int k = 0; k < 8; ++k) {
      const int nx = cx + Constants_DX_1[k], ny = cy + Constants_DY_1[k];
      if (!bitAt(c, sk, nx, ny) || (nx == px && ny == py)) continue;
      // On the first step the neighbours of the origin are passed over as well, so the walk leads
      // away from it instead of round it.
      if (first && std::abs(nx - px) <= 1 && std::abs(ny - py) <= 1) continue;
      const int cl = classAt(c, sk, nx, ny);
      // The highest crossing number wins, so a junction beside the path is noticed and ends the
      // walk rather than being passed by.
      if (cl >= best) best = cl, bx = nx, by = ny;  // ties go to the later direction
    }
    first = false;
    if (best < 0) return finalCheck(cx, cy, cy * w + cx);
    if (best > 2) return finalCheck(bx, by, cy * w + cx);
    px = cx, py = cy, cx = bx, cy = by;
    ++count;
    // The walk never goes beyond the recorded length. With 3 steps, the origin and the next two
    // pixels are cleared, and the third goes only if finalCheck allows it.
    if (count >= branch->steps) return finalCheck(cx, cy, py * w + px);
  }
}

void skeletonAlgorithmRemoveFalseBifurcations(const CleanupContext& c,
                                              VectorArray* bifurcations, uint8_t* sk) {
  for (int i = 0; i < bifurcations->getSize(); ++i) {
    FeaturePoint* p = featurePointAt(bifurcations, i);
    if (!(sk[p->index] & 1)) continue;
    bool changed = false;
    for (int k = 0; k < p->branchCount; ++k)
      if (!(sk[p->branches[k]->endIndex] & 1)) changed = true;
    // Once a branch end has been erased, the recorded lengths no longer describe the skeleton, so
    // the point is left alone.
    if (changed) continue;
    // The ridge period is rounded from eighths to whole pixels: 68 gives 72 >> 3 = 9.
    const int lambda = (c.periodMap[(p->y / 12) * c.blocksX + p->x / 12] + 4) >> 3;
    int shortCount = 0, m = 1000;
    for (int k = 0; k < p->branchCount; ++k) {
      const int s = p->branches[k]->steps;
      if (2 * s <= 3 * lambda) ++shortCount;
      m = std::min(m, s);
    }
    uint8_t& cell = c.cells[(p->y / 4) * c.geometry.cellsX + p->x / 4];
    // For a period of 9, a branch counts as short up to 13 steps. Two short branches, or a single
    // one of at most 6 steps, discredit the point; its cell is cleared while the skeleton stays.
    if (shortCount >= 2 || 4 * m <= 3 * lambda) {
      cell = 0;
      continue;
    }
    if (p->branchCount < 3) continue;
    // All branches are followed again to the length of the shortest, so that the distances between
    // their ends can be compared. This overwrites the stored branch data.
    for (int k = 0; k < p->branchCount; ++k) updateBranchInfo(c.geometry, p->branches[k], m, sk);
    auto d2 = [&](int a, int b) {
      const int dx = p->branches[a]->endX - p->branches[b]->endX;
      const int dy = p->branches[a]->endY - p->branches[b]->endY;
      return dx * dx + dy * dy;
    };
    const int64_t dmin = std::min({d2(0, 1), d2(0, 2), d2(1, 2)});
    // The point is dropped when even the two closest ends are more than 1.25 m apart, as a real
    // fork has two branches running side by side. For m = 20 the limit is 25 pixels: 16 * 625 = 25
    // * 400.
    if (16 * dmin > 25 * static_cast<int64_t>(m) * m) cell = 0;
  }
}

void detectRidgeNoise(const CleanupContext& c, const uint8_t* sk, uint8_t* counts,
                      uint8_t* noise, bool reset) {
  const int w = c.geometry.width, h = c.geometry.height;
  const int tiles = c.wordsX * c.wordsY;
  // Without a reset the sums continue from the previous call, so several skeletons can be gathered
  // into one set. Each sum stops at 255 instead of wrapping.
  if (reset) {
    std::fill(counts, counts + 8 * tiles, 0);
    std::fill(noise, noise + tiles, 0);
  }
  for (int ty = 0; ty < c.wordsY; ++ty) {
    for (int tx = 0; tx < c.wordsX; ++tx) {
      int cls[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      int junctions = 0;
      // The margin of 4 keeps the radius 3 ring inside the image, so the ring reads need no bounds
      // test.
      const int y0 = std::max(16 * ty, 4), y1 = std::min(16 * ty + 16, h - 4);
      const int x0 = std::max(16 * tx, 4), x1 = std::min(16 * tx + 16, w - 4);
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          if (!sk[y * w + x]) continue;
          int crossings = 0, s = -100;
          for (int k = 0; k < 24; ++k) {
            const RingOffset& o = kNoiseRing[k];
            if (!sk[(y + o.dy) * w + x + o.dx]) continue;
            ++cls[o.directionClass];
            if (k - s > 1) {
              ++crossings;
              s = k;
            }
          }
          // A line passing through meets the ring twice and an ending once, so only pixels with
          // three or more crossings add to the junction sum.
          if (crossings >= 3) junctions += crossings;
        }
      }
      const int t = ty * c.wordsX + tx;
      for (int k = 0; k < 8; ++k)
        counts[8 * t + k] = static_cast<uint8_t>(std::min(255, counts[8 * t + k] + cls[k]));
      noise[t] = static_cast<uint8_t>(std::min(255, noise[t] + junctions));
    }
  }
}

int removeNoiseRidgeRegions(const CleanupContext& c, uint8_t* counts, uint8_t* noise,
                            int threshold) {
  const int tw = c.wordsX, th = c.wordsY;
  for (int ty = 0; ty < th; ++ty) {
    for (int tx = 0; tx < tw; ++tx) {
      const int t = ty * tw + tx;
      int S[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      for (int ny = ty - 1; ny <= ty + 1; ++ny)
        for (int nx = tx - 1; nx <= tx + 1; ++nx) {
          if (nx < 0 || ny < 0 || nx >= tw || ny >= th) continue;
          // The tile itself weighs as much as four of its neighbours, which steadies the dominant
          // direction where the tile has few counts.
          const int weight = (nx == tx && ny == ty) ? 4 : 1;
          for (int k = 0; k < 8; ++k) S[k] += weight * counts[8 * (ny * tw + nx) + k];
        }
      int d = 0;
      for (int k = 1; k < 8; ++k)
        if (S[k] > S[d]) d = k;
      // Classes are circular, so the neighbours of class 0 are 7 and 1.
      const int dom = S[d], near = S[(d + 7) & 7] + S[(d + 1) & 7];
      int far = 0, own = 0;
      for (int k = 0; k < 8; ++k) {
        if (k != d && k != ((d + 7) & 7) && k != ((d + 1) & 7)) far += S[k];
        own += counts[8 * t + k];
      }
      // Each tile reads only its own junction sum, so the value is written in place.
      int v = 255;
      // Noise is the share of counts far from the dominant direction plus a junction term. With
      // dom 300, near 100, far 100 and junction sum 10 it is 51 + 1 + 22 = 74. Tiles with at most
      // 5 counts keep 255, which the cap of 254 reserves for them; the test also keeps the divisor
      // above zero.
      if (own > 5) v = std::min(far * 256 / (dom + near + far) + 1 + ((noise[t] * 588) >> 8), 254);
      noise[t] = static_cast<uint8_t>(v);
    }
  }
  uint8_t* mask = counts;  // the counts are no longer needed
  for (int t = 0; t < tw * th; ++t) mask[t] = noise[t] < threshold ? 1 : 0;
  GrayImage::erodeArray3(mask, tw, th, 8);
  GrayImage::dilateArray3(mask, tw, th, 1);
  GrayImage::dilateArray3(mask, tw, th, 1);
  int removed = 0;
  const int cellsX = c.geometry.cellsX;
  const int cellsY = (c.geometry.height - 1) / 4 + 1;
  for (int cy = 0; cy < cellsY; ++cy)
    for (int cx = 0; cx < cellsX; ++cx) {
      uint8_t& cell = c.cells[cy * cellsX + cx];
      // A tile spans 4 x 4 cells, so cell (9, 5) belongs to tile (2, 1). Cells with a value other
      // than 1 are neither changed nor counted.
      if (cell == 1 && mask[(cy / 4) * tw + cx / 4] == 0) {
        cell = 0;
        ++removed;
      }
    }
  return removed;
}

void removeShortEndings(const CleanupContext& c, uint8_t* sk, int endingSteps,
                        int junctionSteps) {
  const int w = c.geometry.width, h = c.geometry.height;
  // The crossing numbers around a removal are recomputed over the whole image: simple, and
  // this form has no caller whose speed matters.
  for (int y = 2; y <= h - 3; ++y) {
    // The margin of 2 keeps the eight neighbours inside the image, so they are read without bounds
    // tests.
    for (int x = 2; x <= w - 3; ++x) {
      const int idx = y * w + x;
      if (!(sk[idx] & 1)) continue;
      const int cl = sk[idx] >> 4;
      // A negative step limit switches this half off; the junction half below works the same way.
      if (cl == 1 && endingSteps >= 0) {
        for (int k = 0; k < 8; ++k) {
          const int nx = x + Constants_DX_1[k], ny = y + Constants_DY_1[k];
          if (!(sk[ny * w + nx] & 1)) continue;
          Branch b(x, y, nx, ny);
          // The indices are filled in by hand because eraseBranch clears the origin through
          // originIndex.
          b.originIndex = idx;
          b.firstIndex = ny * w + nx;
          updateBranchInfo(c.geometry, &b, endingSteps, sk);
          // A class other than 2 means the branch came to an ending or a junction within the
          // limit, so it is a short spur or fragment. A branch still on a plain line at the limit
          // is long enough to stay.
          if (b.endClass != 2) {
            if (b.steps <= 1) {
              sk[idx] = 0;
            } else {
              eraseBranch(c, &b, sk);
            }
            // The scan goes on reading crossing numbers, so they must match the skeleton after
            // each removal.
            calculatePixelValues(c.geometry, sk, false);
          }
          // Only the first set neighbour is followed, since an ending has a single branch.
          break;
        }
      } else if (cl >= 3 && junctionSteps >= 0) {
        for (int k = 0; k < 8; ++k) {
          const int nx = x + Constants_DX_1[k], ny = y + Constants_DY_1[k];
          if (!(sk[ny * w + nx] & 1)) continue;
          Branch b(x, y, nx, ny);
          b.originIndex = idx;
          b.firstIndex = ny * w + nx;
          updateBranchInfo(c.geometry, &b, junctionSteps, sk);
          // A branch reaching another junction within the limit is a bridge. Erasing it clears the
          // origin pixel too, so the search round this pixel stops; directly adjoining junction
          // pixels are left as they are.
          if (b.endClass > 2) {
            if (b.steps > 1) {
              eraseBranch(c, &b, sk);
              calculatePixelValues(c.geometry, sk, false);
            }
            break;
          }
        }
      }
    }
  }
}
