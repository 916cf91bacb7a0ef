/*
 * Turns skeletons into the minutiae of a template and refines them on the grey image.
 * finalizeMinutiae takes endings and bifurcations from one skeleton; finalizeDoubleMinutiae takes
 * bifurcations from a ridge and a valley skeleton, and may first clear noisy cells and collect
 * again. Both pass their points through writeFeaturePoint, which maps them into template
 * coordinates. adjustMinutiaePositions works on a template already filled: it shifts points
 * towards nearby line ends in the image, may change their type, and then removes near-duplicates.
 * Positions are in three grids: pixels, cells of 4 x 4 pixels and tiles of 4 x 4 cells.
 */
#include "engine/matcher/MinutiaeFinalisation.h"

#include <algorithm>
#include <vector>

#include "engine/matcher/FeaturePoints.h"
#include "engine/matcher/Fingerprint.h"
#include "engine/matcher/MinutiaUnits.h"
#include "engine/matcher/SimpleTransformation.h"

namespace {

SkeletonGeometry geometryOf(const Fingerprint& f) {
  return SkeletonGeometry{f.width, f.height, f.cellMap, f.cellsX, f.settings->ridgeFollowLength};
}

// Passes no list for endings: with both skeletons at hand, the bifurcations of one stand for the
// endings of the other.
void collectBifurcations(const Fingerprint& f, VectorArray* list, uint8_t* skeleton) {
  const SkeletonGeometry g = geometryOf(f);
  getFP(g, nullptr, list, skeleton, false);
  updateFeaturePointsInfo(g, list, f.settings->finalBranchLength, skeleton);
}

// Pixel (40, 20) lies in tile column 2, row 1, the same tile that its cell (10, 5) reaches through
// cx / 4 and cy / 4.
inline int tileOf(const Fingerprint& f, int x, int y) { return (y / 16) * f.wordsX + x / 16; }

}  // namespace

// Tries rising noise limits and returns the first at which the rejected tiles hold clearly denser
// points than the kept ones, a sign of false minutiae. mask then marks the kept tiles with 1. On
// -1 no limit fitted and mask only holds the last attempt. n must be the sum of tilePoints.
int findNoisyAreaThreshold(const uint8_t* noise, const int* tileForeground,
                           const int* tilePoints, int tilesX, int tilesY, int n,
                           uint8_t* mask) {
  const int tiles = tilesX * tilesY;
  int total = 0;
  for (int i = 0; i < tiles; ++i) total += tileForeground[i];
  // Makes the density test easier as points grow in number: 0 at n = 97, 27 at n = 150, 50 from n
  // = 196 on.
  const int extra = n < 198 ? (n - 96) >> 1 : 50;
  for (int t = n < 129 ? 60 : 50; t <= 109; t += 10) {
    for (int i = 0; i < tiles; ++i) mask[i] = noise[i] < t ? 1 : 0;
    // Eroding before dilating drops small islands of kept tiles, while larger areas grow back.
    GrayImage::erodeArray3(mask, tilesX, tilesY, 8);
    GrayImage::dilateArray3(mask, tilesX, tilesY, 1);
    GrayImage::dilateArray3(mask, tilesX, tilesY, 1);
    int good = 0, fgood = total;
    for (int i = 0; i < tiles; ++i) {
      if (mask[i]) {
        good += tilePoints[i];
      } else {
        fgood -= tileForeground[i];
      }
    }
    const int fbad = total - fgood;
    // At least 40 % of the points must survive and at least 1000 foreground cells must go; the
    // second condition also keeps fbad from being zero in the division below.
    if (good * 100 / std::max(n, 1) > 39 && fbad > 999) {
      const int densityBad = ((n - good) * 1024) / fbad;
      const int densityGood = std::max((good * 1024) / std::max(fgood, 1), 11);
      // Densities are points per 1024 foreground cells. With n = 150, 90 points on 3000 kept cells
      // and 60 on 1000 rejected ones, they are 30 and 61, so r = 203, and 203 + 27 passes 180.
      const int r = densityBad * 100 / densityGood;
      if (r + (n < 97 ? 0 : extra) > 180) return t;
    }
  }
  return -1;
}

// Subtracts the entry one row up, which takes a single cell's value out of sums running down each
// column; the top row has nothing above it and is used as it is.
int cellQuality(const Fingerprint& f, int x, int y) {
  const int c = (y / 4) * f.cellsX + x / 4;
  return y / 4 > 0 ? f.cellInts[c] - f.cellInts[c - f.cellsX] : f.cellInts[c];
}

// Type 0 is an ending and 1 a bifurcation. Points that land in the outer two rows or columns of
// the template, or beyond, are dropped silently, so the template may get fewer points than the
// lists hold.
void writeFeaturePoint(Fingerprint& f, int x, int y, int angle, int type, int quality) {
  int X = 0, Y = 0;
  f.borders->translatePosition(x, y, X, Y);
  Minutiae* m = f.minutiae;
  if (X > 1 && X < m->getWidth() - 2 && Y > 1 && Y < m->getHeight() - 2) {
    // To the nearest step, as every stored template has it.
    const MinutiaAngle direction = toMinutiaAngle(TurnAngle{angle}, QuarterSteps::Nearest);
    m->addMinutiae(X, Y, direction.steps, endingFlagFromExtractorType(type), static_cast<uint8_t>(quality));
  }
}

void finalizeMinutiae(Fingerprint& f, uint8_t* ridgeSkeleton, uint8_t*) {
  const SkeletonGeometry g = geometryOf(f);
  VectorArray* endings = newFeaturePointList();
  VectorArray* bifurcations = newFeaturePointList();
  getFP(g, endings, bifurcations, ridgeSkeleton, false);
  updateFeaturePointsInfo(g, bifurcations, f.settings->finalBranchLength, ridgeSkeleton);
  updateFeaturePointsInfo(g, endings, f.settings->finalBranchLength, ridgeSkeleton);
  for (int type = 0; type < 2; ++type) {
    VectorArray* list = type == 0 ? endings : bifurcations;
    for (int i = 0; i < list->getSize(); ++i) {
      const FeaturePoint* p = featurePointAt(list, i);
      // A cell value of 1000 gives 21000 >> 8 = 82. finalizeDoubleMinutiae shifts by 9 and stops
      // at 100, so the same cell gives 41 there.
      const int q = std::clamp((cellQuality(f, p->x, p->y) * 21) >> 8, 0, 255);
      writeFeaturePoint(f, p->x, p->y, p->angle, type, q);
    }
  }
  freeFeaturePoints(endings);
  freeFeaturePoints(bifurcations);
  if (f.settings->sortMinutiae) f.minutiae->sortMinutiae(3);
}

void finalizeDoubleMinutiae(Fingerprint& f, uint8_t* ridgeSkeleton, uint8_t* valleySkeleton,
                            uint8_t* cellMap, const uint8_t* noise) {
  VectorArray* ridge = newFeaturePointList();
  VectorArray* valley = newFeaturePointList();
  collectBifurcations(f, ridge, ridgeSkeleton);
  collectBifurcations(f, valley, valleySkeleton);
  const int n = ridge->getSize() + valley->getSize();

  const int tiles = f.wordsX * f.wordsY;
  std::vector<int> tileForeground(static_cast<size_t>(tiles), 0);
  for (int cy = 0; cy < f.cellsY; ++cy)
    for (int cx = 0; cx < f.cellsX; ++cx)
      if ((cellMap[cy * f.cellsX + cx] & 15) == 1)
        ++tileForeground[static_cast<size_t>((cy / 4) * f.wordsX + cx / 4)];

  std::vector<int> tilePoints(static_cast<size_t>(tiles), 0);
  for (VectorArray* list : {ridge, valley})
    for (int i = 0; i < list->getSize(); ++i) {
      const FeaturePoint* p = featurePointAt(list, i);
      ++tilePoints[static_cast<size_t>(tileOf(f, p->x, p->y))];
    }
  std::vector<uint8_t> mask(static_cast<size_t>(tiles));
  // The thresholds are 50 or more and failure is -1, so the sign alone tells whether mask may be
  // used.
  const bool found = findNoisyAreaThreshold(noise, tileForeground.data(), tilePoints.data(),
                                            f.wordsX, f.wordsY, n, mask.data()) > 0;
  if (found) {
    for (int cy = 0; cy < f.cellsY; ++cy)
      for (int cx = 0; cx < f.cellsX; ++cx) {
        uint8_t& cell = cellMap[cy * f.cellsX + cx];
        // Only foreground cells in rejected tiles are cleared. The new collection reads f.cellMap
        // through geometryOf, so cellMap has to be that same map for the clearing to take effect.
        if ((cell & 15) == 1 && !mask[static_cast<size_t>((cy / 4) * f.wordsX + cx / 4)]) cell = 0;
      }
    // The old lists still hold points from the cleared cells, so both are freed and collected
    // afresh from the same skeletons.
    freeFeaturePoints(ridge);
    freeFeaturePoints(valley);
    ridge = newFeaturePointList();
    valley = newFeaturePointList();
    collectBifurcations(f, ridge, ridgeSkeleton);
    collectBifurcations(f, valley, valleySkeleton);
  }
  // A bifurcation of the valley skeleton is a ridge ending.
  for (int type = 1; type >= 0; --type) {
    VectorArray* list = type == 1 ? ridge : valley;
    for (int i = 0; i < list->getSize(); ++i) {
      const FeaturePoint* p = featurePointAt(list, i);
      const int q = std::clamp((cellQuality(f, p->x, p->y) * 21) >> 9, 0, 100);
      writeFeaturePoint(f, p->x, p->y, p->angle, type, q);
    }
  }
  if (f.settings->sortMinutiae) f.minutiae->sortMinutiae(3);
  freeFeaturePoints(ridge);
  freeFeaturePoints(valley);
}

void adjustMinutiaePositions(const Fingerprint& f, const GrayImage* image, Minutiae* result) {
  const int w = image->getWidth(), h = image->getHeight();
  const uint8_t* px = image->getImageArray();
  const FingerprintBorders* borders = f.borders;
  uint8_t raw[24][24];
  int value[24][24];
  int label[24][24];
  SimpleTransformation st;
  const int count = result->getMinutiaeCount();
  for (int i = 0; i < count; ++i) {
    const MinutiaePoint m = result->getMinutia(i);
    int X = 0, Y = 0;
    borders->translatePosition_back(m.x(), m.y(), X, Y);
    // Centres a 24 x 24 patch on the minutia and turns it to the minutia's direction, so that the
    // search below can work on plain rows and columns.
    st.setTransformationParameters(toTurnAngle(MinutiaAngle{m.angle()}), 12, 12, X, Y);
    for (int v = 0; v < 24; ++v)
      for (int u = 0; u < 24; ++u) {
        int XP = 0, YP = 0;
        st.getPreciseCoordinates(u, v, XP, YP);
        // The coordinates have 10 fraction bits. Interpolation also reads the pixel to the right
        // and the row below, hence the limits w - 1 and h - 1. The four weights add up to 1 << 20,
        // which the shift takes out again.
        if (XP > 0 && XP / 1024 < w - 1 && YP > 0 && YP / 1024 < h - 1) {
          const int ix = XP >> 10, iy = YP >> 10, fx = XP & 1023, fy = YP & 1023;
          const uint8_t* p = px + iy * w + ix;
          const int64_t s = static_cast<int64_t>(p[0]) * (1024 - fx) * (1024 - fy) +
                            static_cast<int64_t>(p[w]) * (1024 - fx) * fy +
                            static_cast<int64_t>(p[w + 1]) * fx * fy +
                            static_cast<int64_t>(p[1]) * fx * (1024 - fy);
          raw[v][u] = static_cast<uint8_t>(s >> 20);
        } else {
          raw[v][u] = 128;
        }
      }
    for (int v = 0; v < 24; ++v)
      for (int u = 0; u < 24; ++u) {
        int s = raw[v][u];
        // Smooths along the row with weights 1, 2, 4, 2, 1 (sum 10); the two outer columns on each
        // side lack neighbours and stay raw. The result is then cut to dark (0) or light (255).
        if (u >= 2 && u <= 21)
          s = (raw[v][u - 2] + 2 * raw[v][u - 1] + 4 * raw[v][u] + 2 * raw[v][u + 1] +
               raw[v][u + 2]) / 10;
        value[v][u] = s < 128 ? 0 : 255;
      }
    for (int u = 0; u < 24; ++u) {
      label[0][u] = value[0][u] ? 1 : -1;
      for (int v = 1; v < 24; ++v) {
        const int step = value[v][u] ? 1 : -1;
        // Counts the run of equal colour down the column, positive for light and negative for
        // dark, so a label gives both the colour and the run length up to that row.
        label[v][u] = value[v][u] == value[v - 1][u] ? label[v - 1][u] + step : step;
      }
    }
    int best = 65535, bu = 0, bv = 0, btype = 0;
    auto offer = [&](int u, int v, int type) {
      // Squared distance from the patch centre; on a tie the first candidate stays.
      const int d = (u - 12) * (u - 12) + (v - 12) * (v - 12);
      if (d < best) best = d, bu = u, bv = v, btype = type;
    };
    for (int r = 0; r <= 22; ++r)
      for (int c = 1; c <= 22; ++c) {
        const int L = label[r][c];
        if (L > 0) {
          // Looks for a dark run in a neighbouring column that ends at row r beside a longer light
          // run, which is where a dark line stops. A dark run over rows 9 to 13 has label -5 and
          // gives row 13 - 2 = 11, its middle. The branch below does the same with the colours
          // swapped and offers type 0.
          for (int side : {c - 1, c + 1})
            if (label[r + 1][side] > 0 && label[r][side] < 0 && L > -label[r][side])
              offer(c, r - ((-label[r][side]) >> 1), 1);
        } else if (L < 0) {
          for (int side : {c + 1, c - 1})
            if (label[r + 1][side] < 0 && label[r][side] > 0 && -L > label[r][side])
              offer(c, r - (label[r][side] >> 1), 0);
        }
      }
    // Accepts a candidate at most 7 patch steps away (49 < 50); otherwise the minutia stays
    // unchanged.
    if (best < 50) {
      int x = m.x(), y = m.y();
      int X2 = 0, Y2 = 0;
      st.getCoordinates(bu, bv, X2, Y2);
      if (X2 >= 0 && X2 < w && Y2 >= 0 && Y2 < h) {
        int X3 = 0, Y3 = 0;
        borders->translatePosition(X2, Y2, X3, Y3);
        // Moves about 61 % of the way: from x = 100 towards 104 gives (16224 + 10000) >> 8 = 102.
        // If the candidate falls outside the image, the position stays but the type is still
        // replaced.
        x = (X3 * 156 + x * 100) >> 8;
        y = (Y3 * 156 + y * 100) >> 8;
      }
      result->setMinutiae(i, x, y, m.angle(), endingFlagFromExtractorType(btype), m.quality());
    }
  }
  // Near-duplicates go to (0, 0), then the others move to the front in their order.
  std::vector<MinutiaePoint> pts(result->getMinutiaePoints(), result->getMinutiaePoints() + count);
  std::vector<char> ending(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) ending[static_cast<size_t>(i)] = result->isEnding(i);
  for (int i = 0; i < count; ++i) {
    if (pts[i].x() == 0 && pts[i].y() == 0) continue;
    for (int j = i + 1; j < count; ++j) {
      if (pts[j].x() < 0) continue;
      const int dx = pts[i].x() - pts[j].x(), dy = pts[i].y() - pts[j].y();
      const bool same = dx == 0 && dy == 0;
      const int da = angleDistance(MinutiaAngle{pts[j].angle()}, MinutiaAngle{pts[i].angle()});
      // Within 5 pixels, the later point goes if the directions differ by less than 32 of 256
      // steps (45 degrees), or in any case at the same position. (50, 60) and (53, 64) are 9 + 16
      // = 25 apart squared, so they qualify.
      if (dx * dx + dy * dy < 26 && (same || da < 32)) {
        pts[j].setX(0);
        pts[j].setY(0);
      }
    }
  }
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    if (pts[i].x() == 0 && pts[i].y() == 0) continue;
    // Points and flags come from the copies made above, so overwriting the front of the template
    // can't disturb entries still to be read.
    result->setMinutiae(kept++, pts[i].x(), pts[i].y(), pts[i].angle(), ending[static_cast<size_t>(i)] != 0,
                        pts[i].quality());
  }
  result->setMinutiaeCount(kept);
}
