/*
 * Turns a thinned ridge image into the stored ridges of a template. Branch points are cleared
 * first, so that simple lines remain; each line found is then traced into a path, cut where it is
 * unusable, and resampled to 13-pixel steps. One set of functions works on a pixel mask, the other
 * on codes of neighbour bits, and both share the steps after tracing. Paths hold y << 16 | x per
 * entry, with 0 as the separator between pieces.
 */
#include "engine/matcher/RidgeTracing.h"

#include <algorithm>
#include <cstdint>

#include "engine/matcher/FeaturePoints.h"
#include "engine/matcher/FingerProcess.h"
#include "engine/matcher/Fingerprint.h"
#include "engine/matcher/NeighborImage.h"
#include "engine/matcher/NumericalConstants.h"

namespace {

constexpr int kMaxPath = 4096;
constexpr int kMaxPoints = 512;

int neighbourSum(const uint8_t* sk, int w, int x, int y) {
  int n = 0;
  for (int k = 0; k < 8; ++k) n += sk[(y + Constants_DY_1[k]) * w + x + Constants_DX_1[k]];
  return n;
}

int popcount8(int v) {
  int n = 0;
  for (; v; v &= v - 1) ++n;
  return n;
}

void storePath(const Fingerprint& f, Minutiae* result, int32_t* path, int length) {
  // The closing zero ends the last run for both steps. The points are built in the same buffer
  // behind it, so path needs room for length + 1 + 1024 entries, two for each of up to 512 points.
  path[length] = 0;
  processRidge(f, path, length + 1, f.cellMap);
  resampleAndStoreRidge(f, path, length + 1, result, path + length + 1);
}

}  // namespace

void detectRidges(const Fingerprint& f, uint8_t* skeleton, int32_t* path) {
  clearBifurcations(f, skeleton, 3);
  addRidges(f, f.minutiae, skeleton, path);
}

void detectRidges_neighborImage(const Fingerprint& f, uint8_t* image, int32_t* path) {
  clearBifurcations_neighborImage(f, image, 3);
  addRidges_neighborImage(f, f.minutiae, image, path);
}

void clearBifurcations(const Fingerprint& f, uint8_t* sk, int r) {
  const int w = f.width, h = f.height;
  if (h < 3 || w < 3) return;
  for (int y = 1; y <= h - 2; ++y)
    for (int x = 1; x <= w - 2; ++x) {
      if (!sk[y * w + x] || neighbourSum(sk, w, x, y) <= 2) continue;
      // The window shrinks evenly to stay in the image: with r = 3 and y = 1 it covers rows 0 to
      // 2. Clearing happens in place, so later pixels are judged by what is left.
      const int ry = std::min({r, y, h - 1 - y}), rx = std::min({r, x, w - 1 - x});
      for (int yy = y - ry; yy <= y + ry; ++yy)
        std::fill(sk + yy * w + x - rx, sk + yy * w + x + rx + 1, 0);
    }
}

void clearBifurcations_neighborImage(const Fingerprint& f, uint8_t* img, int r) {
  const int w = f.width, h = f.height;
  if (h < 3 || w < 3) return;
  // Neighbour bits: 0 upper left, 1 above, 2 upper right, 3 left, 4 right, 5 lower left,
  // 6 below, 7 lower right.
  static const int kDX[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
  static const int kDY[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
  for (int y = 1; y <= h - 2; ++y)
    for (int x = 1; x <= w - 2; ++x) {
      if (popcount8(img[y * w + x]) < 3) continue;
      // One less than in the pixel version, so that the frame around the window, whose codes are
      // updated below, is still inside the image.
      const int ry = std::min({r, y - 1, h - 2 - y}), rx = std::min({r, x - 1, w - 2 - x});
      const int x0 = x - rx, x1 = x + rx, y0 = y - ry, y1 = y + ry;
      for (int yy = y0; yy <= y1; ++yy) std::fill(img + yy * w + x0, img + yy * w + x1 + 1, 0);
      // The frame's codes lose exactly the bits that point into the window.
      for (int yy = y0 - 1; yy <= y1 + 1; ++yy)
        for (int xx = x0 - 1; xx <= x1 + 1; ++xx) {
          if (yy >= y0 && yy <= y1 && xx >= x0 && xx <= x1) continue;
          uint8_t& code = img[yy * w + xx];
          if (!code) continue;
          for (int b = 0; b < 8; ++b) {
            const int tx = xx + kDX[b], ty = yy + kDY[b];
            if (tx >= x0 && tx <= x1 && ty >= y0 && ty <= y1) code &= static_cast<uint8_t>(~(1 << b));
          }
        }
    }
}

void addRidges(const Fingerprint& f, Minutiae* result, uint8_t* sk, int32_t* path) {
  const int w = f.width, h = f.height;
  result->freeRidges();
  result->createRidgeList();
  const SkeletonGeometry g{w, h, f.cellMap, f.cellsX, f.settings->ridgeFollowLength};
  for (int pass = 0; pass < 2; ++pass) {
    for (int y = 1; y <= h - 2; ++y) {
      for (int x = 1; x <= w - 2; ++x) {
        uint8_t& p = sk[y * w + x];
        if (!p) continue;
        int n = neighbourSum(sk, w, x, y);
        if (n == 0) {
          p = 0;
          continue;
        }
        if (pass == 1) {
          // Only closed lines and lines running into the outermost rows or columns are
          // left: open each at its first pixel.
          for (int k = 0; k < 8; ++k) {
            uint8_t& q = sk[(y + Constants_DY_1[k]) * w + x + Constants_DX_1[k]];
            if (q == 1) {
              q = 0;
              // A pixel of a closed line has two neighbours; removing one turns it into a line
              // end, which the test below accepts.
              --n;
              break;
            }
          }
        }
        if (n != 1) continue;
        int length = 0;
        followRidge(g, -1, (y << 16) | x, sk, kMaxPath, path, &length);
        if (length == 0) break;
        // Erasing the traced line keeps its other end, or the second pass, from storing it again.
        for (int i = 0; i < length; ++i) sk[(path[i] >> 16) * w + (path[i] & 0xFFFF)] = 0;
        storePath(f, result, path, length);
      }
    }
  }
}

void addRidges_neighborImage(const Fingerprint& f, Minutiae* result, uint8_t* img,
                             int32_t* path) {
  const int w = f.width, h = f.height;
  result->freeRidges();
  result->createRidgeList();
  const NeighborImageContext c = neighborImageContext(f);
  for (int y = 1; y <= h - 2; ++y)
    for (int x = 1; x <= w - 2; ++x) {
      // A trace starts only at a code with one bit. Nothing here opens closed lines, whose codes
      // have two.
      if (popcount8(img[y * w + x]) != 1) continue;
      int length = 0;
      followRidge_neighborImage(c, -1, (y << 16) | x, img, kMaxPath, path, &length, 2);
      if (length == 0) break;
      storePath(f, result, path, length);
    }
}

// Cuts the path by writing zeros into it. run counts the entries since the last zero, poor the
// latest consecutive ones in cells of value 0 or 3.
void processRidge(const Fingerprint& f, int32_t* path, int count, const uint8_t* cellMap) {
  int run = 0, poor = 0;
  for (int i = 0; i < count - 1; ++i) {
    if (path[i] == 0) {
      run = poor = 0;
      continue;
    }
    ++run;
    // A run above 16 ensures that entries i - 16 to i are all nonzero. The check falls at run 19,
    // 27, 35 and so on.
    if (run > 16 && run % 8 == 3) {
      const int ax = path[i - 16] & 0xFFFF, ay = path[i - 16] >> 16;
      const int bx = path[i - 8] & 0xFFFF, by = path[i - 8] >> 16;
      const int cx = path[i] & 0xFFFF, cy = path[i] >> 16;
      // A negative dot product means the two 8-step chords differ by more than a quarter turn, as
      // (8, 0) and (-3, 7) do with -24; all 17 entries are dropped.
      if ((bx - ax) * (cx - bx) + (by - ay) * (cy - by) < 0) {
        std::fill(path + i - 16, path + i + 1, 0);
        run = poor = 0;
        continue;
      }
    }
    const int x = path[i] & 0xFFFF, y = path[i] >> 16;
    const int v = cellMap[(y / 4) * f.cellsX + x / 4] & 15;
    if (v == 2) {
      path[i] = 0;
      run = poor = 0;
    } else if (v == 0 || v == 3) {
      // Value 2 cuts at once, these values only at the eighth in a row, and only that entry is
      // zeroed; the seven before it stay.
      if (++poor == 8) {
        path[i] = 0;
        run = poor = 0;
      }
    } else {
      poor = 0;
    }
  }
}

void resampleAndStoreRidge(const Fingerprint& f, const int32_t* path, int count,
                           Minutiae* result, int32_t* scratch) {
  IntCouple* pts = reinterpret_cast<IntCouple*>(scratch);
  const int left = f.borders->getLeftBorder(), top = f.borders->getTopBorder();
  const int wc = f.width - left - f.borders->getRightBorder();
  const int hc = f.height - top - f.borders->getBottomBorder();
  const int minPoints = f.settings->minRidgePoints;
  int i = 0;
  while (i < count) {
    if (path[i] == 0) {
      ++i;
      continue;
    }
    int end = i;
    while (end < count && path[end] != 0) ++end;
    const int length = end - i;
    // The setting is compared with the number of path pixels, not of resampled points.
    if (length > minPoints) {
      int n = 1;
      pts[0] = {(path[i] & 0xFFFF) * 1024, (path[i] >> 16) * 1024};
      for (int k = i + 1; k < end && n < kMaxPoints; ++k) {
        const IntCouple q = pts[n - 1];
        const int dx = (path[k] & 0xFFFF) * 1024 - q.x, dy = (path[k] >> 16) * 1024 - q.y;
        const int ex = (dx + 16) >> 5, ey = (dy + 16) >> 5;
        const int dist = iSqrt(ex * ex + ey * ey);
        // Distances are in 1/32 pixel, so 13 pixels are 416. The new point is set 13 pixels from
        // the last one towards this pixel: dx = 14336, dy = 0 gives dist 448 and a step of 13312.
        if (dist > 415) {
          pts[n++] = {q.x + static_cast<int>((static_cast<int64_t>(dx) * 13312 / dist + 16) >> 5),
                      q.y + static_cast<int>((static_cast<int64_t>(dy) * 13312 / dist + 16) >> 5)};
        } else if (k == end - 1 && dist >= 128) {
          // The end pixel is added only from 4 pixels away, which makes the last segment the one
          // that may be shorter.
          pts[n++] = {(path[k] & 0xFFFF) * 1024, (path[k] >> 16) * 1024};
        }
      }
      int start = 0, kept = n;
      for (int k = 0; k < kept; ++k) {
        int x = pts[k].x - left * 1024, y = pts[k].y - top * 1024;
        const bool clamped = x < 0 || (x >> 10) >= wc || y < 0 || (y >> 10) >= hc;
        x = std::clamp(x, 0, std::max(wc - 1, 0) * 1024);
        y = std::clamp(y, 0, std::max(hc - 1, 0) * 1024);
        pts[k] = {x, y};
        if (clamped) {
          // A point outside the cropped area cuts off everything on its side of the middle. Of 10
          // points with 0, 1 and 8 outside, points 2 to 7 are kept.
          if (k < kept / 2) {
            start = k + 1;
          } else {
            kept = k;
          }
        }
      }
      // Everything cut away leaves nothing to store.
      if (kept > start && result->getRidgeCount() < Minutiae::kMaxRidges) {
        // 5041 is 65536 / 13 rounded down. Ridge copies the points, so the buffer can be reused
        // for the next run. Once the list is full, further ridges are dropped.
        result->addRidge(new Ridge(kept - start, pts + start, 13, 5041));
      }
    }
    i = end;
  }
}
