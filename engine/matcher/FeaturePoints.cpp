/*
 * Finds ridge endings and bifurcations on a skeleton image and measures the branches that leave
 * them. Bit 0 of a skeleton byte marks a ridge pixel and the upper four bits hold its class, the
 * crossing count that calculatePixelValues writes. Collecting points and following branches both
 * read that class, so it must be filled in first; followRidge needs only bit 0. Points enter the
 * caller's lists with their branches unmeasured, and updateFeaturePointsInfo then fills in ends,
 * steps and angles.
 */
#include "engine/matcher/FeaturePoints.h"

#include <cstdlib>

#include "engine/matcher/FingerProcess.h"
#include "engine/matcher/MinutiaUnits.h"
#include "engine/matcher/NumericalConstants.h"

namespace {

// Outside the image counts as background, so ring tests work at the border too.
inline int bit0(const uint8_t* img, int w, int h, int x, int y) {
  if (x < 0 || y < 0 || x >= w || y >= h) return 0;
  return img[y * w + x] & 1;
}

// Ring order upper left, above, upper right, right, lower right, below, lower left, left.
const int kRingDX[8] = {-1, 0, 1, 1, 1, 0, -1, -1};
const int kRingDY[8] = {-1, -1, -1, 0, 1, 1, 1, 0};

// Each separate run of set neighbours makes two changes round the ring, so half of them is the
// number of runs: above, upper right and below set give 4 / 2 = 2. None or all eight set give 0.
int crossingAt(const uint8_t* img, int w, int h, int x, int y) {
  int changes = 0;
  for (int i = 0; i < 8; ++i)
    changes += bit0(img, w, h, x + kRingDX[i], y + kRingDY[i]) !=
               bit0(img, w, h, x + kRingDX[(i + 1) & 7], y + kRingDY[(i + 1) & 7]);
  return changes / 2;
}

inline int classAt(const uint8_t* img, int w, int h, int x, int y) {
  if (x < 0 || y < 0 || x >= w || y >= h) return 0;
  return img[y * w + x] >> 4;
}

void collect(const SkeletonGeometry& g, VectorArray* endings, VectorArray* bifurcations,
             const uint8_t* sk, int cellTest) {
  const int w = g.width, h = g.height;
  if (h < 5 || w <= 4) return;
  // The margin of two keeps every neighbour inside the image, so the skeleton reads below need no
  // bounds check.
  for (int y = 2; y <= h - 3; ++y) {
    for (int x = 2; x <= w - 3; ++x) {
      const int idx = y * w + x;
      if (!(sk[idx] & 1)) continue;
      const uint8_t cell = g.cellMap[(y / 4) * g.cellsX + x / 4];
      // Tests 0 and 2 drop cells of value 2; test 1 keeps only cells whose low four bits are 1. A
      // cell covers 4 x 4 pixels.
      if (cellTest == 0 ? cell == 2 : cellTest == 1 ? (cell & 15) != 1 : cell == 2) continue;
      const int c = sk[idx] >> 4;
      // A null list switches its kind off. Class 4 counts as a bifurcation too, and the first
      // three set neighbours in direction order become its branches.
      const int want = (c == 1 && endings) ? 1 : ((c == 3 || c == 4) && bifurcations) ? 3 : 0;
      if (!want) continue;
      Branch** branches = new Branch*[want];
      int n = 0;
      for (int k = 0; k < 8 && n < want; ++k) {
        const int nx = x + Constants_DX_1[k], ny = y + Constants_DY_1[k];
        if (!(sk[ny * w + nx] & 1)) continue;
        Branch* b = new Branch(x, y, nx, ny);
        b->originIndex = idx;
        b->firstIndex = ny * w + nx;
        branches[n++] = b;
      }
      if (n < want) {  // a marked ending with no set neighbour yields nothing
        for (int i = 0; i < n; ++i) delete branches[i];
        delete[] branches;
        continue;
      }
      // The point takes over the array and its branches, which its destructor deletes.
      FeaturePoint* p = new FeaturePoint(x, y, branches, want);
      p->index = idx;
      (want == 1 ? endings : bifurcations)->add(&p);
    }
  }
}

}  // namespace

FeaturePoint::~FeaturePoint() {
  for (int i = 0; i < branchCount; ++i) delete branches[i];
  delete[] branches;
}

VectorArray* newFeaturePointList() {
  return new VectorArray(150, 100, static_cast<int>(sizeof(FeaturePoint*)));
}

// Deletes the points along with the list, so no pointer taken from it may be used afterwards.
void freeFeaturePoints(VectorArray* list) {
  if (!list) return;
  for (int i = 0; i < list->getSize(); ++i) delete featurePointAt(list, i);
  delete list;
}

// The code packs the eight neighbours row by row, leaving out the centre. The changes are not
// halved here: above and below set (0x42) give 4, where crossingAt gives 2.
int crossingNumber(int code) {
  static const int kRingBit[8] = {0, 1, 2, 4, 7, 6, 5, 3};  // round the ring from upper left
  int changes = 0;
  for (int i = 0; i < 8; ++i)
    changes += ((code >> kRingBit[i]) & 1) != ((code >> kRingBit[(i + 1) & 7]) & 1);
  return changes;
}

int calculatePixelValue(const uint8_t* image, int index, int w, int h) {
  return crossingAt(image, w, h, index % w, index / w);
}

// Works in place: crossingAt reads only bit 0 and the write keeps the low four bits, so classes
// already written do not disturb later pixels. With all set, background pixels are classed too.
void calculatePixelValues(const SkeletonGeometry& g, uint8_t* sk, bool all) {
  const int w = g.width, h = g.height;
  for (int y = 1; y <= h - 2; ++y)
    for (int x = 0; x <= w - 3; ++x) {
      uint8_t& p = sk[y * w + x];
      if (all || (p & 1)) p = static_cast<uint8_t>((p & 15) | (crossingAt(sk, w, h, x, y) << 4));
    }
}

void getFeaturePoints(const SkeletonGeometry& g, VectorArray* endings,
                      VectorArray* bifurcations, const uint8_t* skeleton) {
  collect(g, endings, bifurcations, skeleton, 0);
}

void getFP(const SkeletonGeometry& g, VectorArray* endings, VectorArray* bifurcations,
           const uint8_t* skeleton, bool loose) {
  collect(g, endings, bifurcations, skeleton, loose ? 2 : 1);
}

// Walks from the branch's first pixel while the class stays 2. Steps count from 1, so a walk cut
// off by the limit ends with maxSteps + 1. A first pixel of another class ends the branch at once,
// and the angle then runs from the origin to that pixel.
void updateBranchInfo(const SkeletonGeometry& g, Branch* b, int maxSteps,
                      const uint8_t* sk) {
  const int w = g.width, h = g.height;
  int cx = b->firstX, cy = b->firstY, ax = cx, ay = cy, ex = cx, ey = cy;
  int steps = 1;
  if (bit0(sk, w, h, cx, cy) && classAt(sk, w, h, cx, cy) == 2 && maxSteps >= 1) {
    int px = b->originX, py = b->originY;
    bool first = true;
    for (;;) {
      // The angle's far point stops moving after ridgeFollowLength pixels, so on a long ridge the
      // angle describes only its start.
      if (steps <= g.ridgeFollowLength) ax = cx, ay = cy;
      int best = -1, bx = 0, by = 0;
      for (int k = 0; k < 8; ++k) {
        const int nx = cx + Constants_DX_1[k], ny = cy + Constants_DY_1[k];
        if (!bit0(sk, w, h, nx, ny) || (nx == px && ny == py)) continue;
        // On the first step, neighbours that also touch the origin are skipped, or the walk could
        // slip onto another branch of the same point.
        if (first && std::abs(nx - px) <= 1 && std::abs(ny - py) <= 1) continue;
        // The highest class wins, so a junction next to the ridge is taken before a plain ridge
        // pixel.
        const int c = classAt(sk, w, h, nx, ny);
        if (c >= best) best = c, bx = nx, by = ny;  // ties go to the later direction
      }
      first = false;
      if (best <= 0) {
        ex = cx, ey = cy;
        break;
      }
      px = cx, py = cy, cx = bx, cy = by;
      ++steps;
      if (classAt(sk, w, h, cx, cy) != 2 || steps > maxSteps) {
        ex = cx, ey = cy;
        break;
      }
    }
  }
  b->endX = ex, b->endY = ey, b->endIndex = ey * w + ex;
  b->steps = steps;
  b->endClass = static_cast<uint8_t>(classAt(sk, w, h, ex, ey));
  b->angle = static_cast<int16_t>(lookupAngle(ax - b->originX, ay - b->originY));
}

void updateFeaturePointInfo(const SkeletonGeometry& g, FeaturePoint* p, int maxSteps,
                            const uint8_t* skeleton) {
  for (int i = 0; i < p->branchCount; ++i) updateBranchInfo(g, p->branches[i], maxSteps, skeleton);
  p->mainBranch = 0;
  if (p->branchCount == 1) {
    p->endClass = p->branches[0]->endClass;
    p->angle = p->branches[0]->angle;
    return;
  }
  if (p->branchCount == 0) {
    p->angle = static_cast<int16_t>(lookupAngle(0, 0));
    return;
  }
  // Summing cosines and sines averages correctly across the wrap: 10 and 1014 give about 0, not
  // 512.
  int sc = 0, ss = 0;
  for (int i = 0; i < p->branchCount; ++i) {
    int c, s;
    lookupCosSin(p->branches[i]->angle, c, s);
    sc += c, ss += s;
  }
  const int m = lookupAngle(sc, ss);
  int nearest = 0, farthest = 0, dMin = 2048, dMax = -1;
  for (int i = 0; i < p->branchCount; ++i) {
    // Branches at 40, 984 and 512 have a mean near 0, so 512 is the farthest; left out below, it
    // leaves a point angle near 0.
    const int d = angleDistance(TurnAngle{p->branches[i]->angle}, TurnAngle{m});
    if (d < dMin) dMin = d, nearest = i;
    if (d > dMax) dMax = d, farthest = i;
  }
  p->mainBranch = nearest;
  // The mean of the others: for a bifurcation, the two branches of the fork.
  sc = 0, ss = 0;
  for (int i = 0; i < p->branchCount; ++i) {
    if (i == farthest) continue;
    int c, s;
    lookupCosSin(p->branches[i]->angle, c, s);
    sc += c, ss += s;
  }
  p->angle = static_cast<int16_t>(lookupAngle(sc, ss));
}

void updateFeaturePointsInfo(const SkeletonGeometry& g, VectorArray* list, int maxSteps,
                             const uint8_t* skeleton) {
  for (int i = list->getSize() - 1; i >= 0; --i)
    updateFeaturePointInfo(g, featurePointAt(list, i), maxSteps, skeleton);
}

// Points are packed as y << 16 | x, and a negative previous means no predecessor. Returns 0 once
// maxLength pixels are stored, 2 at a dead end and 1 where several ways go on. The path needs
// maxLength entries, as each new round starts with at least one free.
int followRidge(const SkeletonGeometry& g, int previous, int start, const uint8_t* image,
                int maxLength, int* path, int* length) {
  const int w = g.width, h = g.height;
  *length = 0;
  if (maxLength < 1) return 0;
  int x = start & 0xFFFF, y = start >> 16;
  bool hasPrev = (previous >> 16) >= 0;
  int px = previous & 0xFFFF, py = previous >> 16;
  for (;;) {
    // Ring positions UL, U, UR, R, LR, D, LL, L as bits 0..7.
    int kept = 0;
    for (int i = 0; i < 8; ++i)
      if (bit0(image, w, h, x + kRingDX[i], y + kRingDY[i])) kept |= 1 << i;
    if (hasPrev) {
      const int dx = px - x, dy = py - y;
      // Drops the predecessor and the neighbours beside it, which would lead back. Arrivals from
      // above or below keep only the three opposite pixels, the others five.
      static const int kKeep[3][3] = {
          // [dy + 1][dx + 1]: the candidates kept for that arrival
          {0x10 | 0x08 | 0x40 | 0x20 | 0x04 /*UL*/, 0x40 | 0x20 | 0x10 /*U*/,
           0x01 | 0x80 | 0x40 | 0x20 | 0x10 /*UR*/},
          {0x02 | 0x04 | 0x08 | 0x20 | 0x10 /*L*/, 0xFF, 0x01 | 0x02 | 0x80 | 0x40 | 0x20 /*R*/},
          {0x01 | 0x02 | 0x04 | 0x08 | 0x10 /*LL*/, 0x01 | 0x02 | 0x04 /*D*/,
           0x01 | 0x02 | 0x04 | 0x80 | 0x40 /*LR*/}};
      if (dx >= -1 && dx <= 1 && dy >= -1 && dy <= 1) kept &= kKeep[dy + 1][dx + 1];
    }
    const int here = (y << 16) | x;
    if (kept == 0) {
      path[(*length)++] = here;
      return 2;
    }
    // Exactly one bit is set, so the way on is unique.
    if ((kept & (kept - 1)) == 0) {
      path[(*length)++] = here;
      int i = 0;
      while (!((kept >> i) & 1)) ++i;
      px = x, py = y, hasPrev = true;
      x += kRingDX[i], y += kRingDY[i];
      // This limit is also what ends the walk on a closed loop.
      if (*length >= maxLength) return 0;
      continue;
    }
    int changes = 0;
    for (int i = 0; i < 8; ++i) changes += ((kept >> i) & 1) != ((kept >> ((i + 1) & 7)) & 1);
    // All candidates lie in one run, such as right and lower right.
    if (changes / 2 == 1) {
      path[(*length)++] = here;
      return 1;
    }
    const int four[4] = {(kept >> 1) & 1, (kept >> 3) & 1, (kept >> 5) & 1, (kept >> 7) & 1};
    // With separate runs the pixel is stored only if its set direct neighbours form one run: above
    // and right store it, above and below do not. After a result of 1, the last path entry may
    // therefore be the pixel before the branching.
    if (four[0] + four[1] + four[2] + four[3] < 2) return 1;
    int c4 = 0;
    for (int i = 0; i < 4; ++i) c4 += four[i] != four[(i + 1) & 3];
    if (c4 / 2 == 1) path[(*length)++] = here;
    return 1;
  }
}
