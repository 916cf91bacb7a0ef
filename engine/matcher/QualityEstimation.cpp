/*
 * Measures how much of a grey image shows clear line texture, and adds helpers for masks, drawing
 * and rectangles. Gradients are summed in 12-pixel blocks to find the line direction, then
 * projected across it and gathered in 4-pixel cells; a noise estimate from the weaker cells sets
 * the bar that marks a cell good. The constructor runs this chain, each stage needing the results
 * of the one before, and getQuality and getColorQualityImage read the finished cell arrays. The
 * free functions at the end erode the image in place first and then build the estimator on it.
 */
#include "engine/matcher/QualityEstimation.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/matcher/BoxSum5.h"
#include "engine/matcher/ExtractorUnits.h"
#include "engine/matcher/NumericalConstants.h"

// Members are initialised in the order the class declares them, so blockCount and cellCount rely
// on their factors being declared earlier. Sizes round up: 25 pixels make 3 blocks and 7 cells.
// The image is kept by pointer and not deleted by the destructor, so it must outlive later calls
// that read it.
QualityEstimation::QualityEstimation(GrayImage* img, int a, int b, int c, int d)
    : blocksX((img->getWidth() + 11) / 12),
      blocksY((img->getHeight() + 11) / 12),
      blockCount(blocksX * blocksY),
      width(img->getWidth()),
      height(img->getHeight()),
      cellsX((img->getWidth() + 3) / 4),
      cellsY((img->getHeight() + 3) / 4),
      cellCount(cellsX * cellsY),
      image(img),
      settingA(a),
      settingB(b),
      settingC(c),
      settingD(d),
      erodeFactor(2),
      gradientSin2(new int32_t[std::max(blockCount, 1)]()),
      gradientCos2(new int32_t[std::max(blockCount, 1)]()),
      blockDirection(new uint8_t[std::max(blockCount, 1)]()),
      blockVector(new QualityVector[std::max(blockCount, 1)]()),
      cellGood(new uint8_t[std::max(cellCount, 1)]()),
      cellType(new uint8_t[std::max(cellCount, 1)]()) {
  // The stages need 5 x 5 cells; smaller images keep no good cell.
  if (tooSmall()) return;
  calculateOrientations();
  decideBackground3(image, blockVector, 0);
}

QualityEstimation::~QualityEstimation() {
  delete[] gradientSin2;
  delete[] gradientCos2;
  delete[] blockDirection;
  delete[] blockVector;
  delete[] cellGood;
  delete[] cellType;
}

void QualityEstimation::decideBackground3(GrayImage* img, const QualityVector* vectors,
                                          int offset) {
  if (tooSmall() || img->getWidth() != width || img->getHeight() != height) return;
  int32_t* cellQuality = new int32_t[cellCount];
  calculateBlockQuality2(cellQuality, vectors);
  int noise = 0;
  calculateNoiseAndContrast(cellQuality, noise);
  // Comes last because it turns cellQuality into running column sums, which
  // calculateNoiseAndContrast could not read as cell values.
  calculateBlockPixelType(noise, cellQuality, offset);
  delete[] cellQuality;
}

namespace {

inline void sobelVH(const uint8_t* p, int w, int x, int y, int& v, int& h) {
  const uint8_t* u = p + (y - 1) * w + x;
  const uint8_t* m = p + y * w + x;
  const uint8_t* d = p + (y + 1) * w + x;
  v = u[-1] + 2 * u[0] + u[1] - d[-1] - 2 * d[0] - d[1];
  h = u[1] + 2 * m[1] + d[1] - u[-1] - 2 * m[-1] - d[-1];
}

inline int32_t wrapAdd(int32_t a, int32_t b) {
  // Unsigned addition wraps, where a signed overflow would be undefined.
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

void QualityEstimation::calculateBlockGradients() {
  std::memset(gradientSin2, 0, sizeof(int32_t) * blockCount);
  std::memset(gradientCos2, 0, sizeof(int32_t) * blockCount);
  if (height < 3) return;
  const uint8_t* p = image->getImageArray();
  for (int y = 1; y <= height - 2; ++y) {
    for (int x = 1; x <= width - 2; ++x) {
      int v, h;
      sobelVH(p, width, x, y, v, h);
      const int m = v * v + h * h;
      if (m <= 1024) continue;
      int a = m <= 16384 ? h * 128 : h * 512;
      int b = m <= 16384 ? v * 128 : v * 512;
      // One halving for each factor of 4 in m divides by roughly the gradient's length, leaving a
      // vector about 64 to 128 long, or 256 to 512 where m is above 16384, so strong edges weigh
      // more. For h = 100 and v = 0, m is 10000 and 12800 is halved 7 times to 100.
      for (int k = 1; m > k; k *= 4) {
        a >>= 1;
        b >>= 1;
      }
      const int blk = (y / 12) * blocksX + x / 12;
      // These are the sine and cosine of the doubled angle, scaled by the squared length. Doubling
      // makes the opposite gradients on the two sides of a line add up instead of cancelling.
      gradientSin2[blk] = wrapAdd(gradientSin2[blk], 2 * a * b);
      gradientCos2[blk] = wrapAdd(gradientCos2[blk], a * a - b * b);
    }
  }
}

void QualityEstimation::calculateOrientations() {
  calculateBlockGradients();
  for (int by = 0; by < blocksY; ++by) {
    for (int bx = 0; bx < blocksX; ++bx) {
      int32_t s = 0, c = 0;
      for (int j = std::max(by - 1, 0); j <= std::min(by + 1, blocksY - 1); ++j) {
        for (int i = std::max(bx - 1, 0); i <= std::min(bx + 1, blocksX - 1); ++i) {
          s = wrapAdd(s, gradientSin2[j * blocksX + i]);
          c = wrapAdd(c, gradientCos2[j * blocksX + i]);
        }
      }
      const DoubledAngle angle{lookupAngle(-c, s)};
      const int blk = by * blocksX + bx;
      blockDirection[blk] = toOrientationByte(angle).steps;
      int cs, sn;
      lookupCosSin(ridgeDirection(angle).steps, cs, sn);
      blockVector[blk] = QualityVector{static_cast<int16_t>(cs), static_cast<int16_t>(sn)};
    }
  }
}

void QualityEstimation::calculateBlockQuality2(int32_t* q, const QualityVector* vectors) {
  std::memset(q, 0, sizeof(int32_t) * cellCount);
  const uint8_t* p = image->getImageArray();
  for (int y = 1; y <= height - 2; ++y) {
    for (int x = 1; x <= width - 2; ++x) {
      int v, h;
      sobelVH(p, width, x, y, v, h);
      if (std::abs(h) + std::abs(v) <= 64) continue;
      const QualityVector& bv = vectors[(y / 12) * blocksX + x / 12];
      // Projects the gradient across the block's line direction. The cosines are in units of 1024,
      // so >> 14 also divides by 16: cos = 1024, sin = 0 and v = 160 give 10. Negative results
      // count as 0, so just one of a line's two edges contributes.
      const int val = (bv.cos * v + bv.sin * h) >> 14;
      q[(y / 4) * cellsX + x / 4] += std::max(val, 0);
    }
  }
  for (int r = 0; r < cellsY; ++r) boxSum5(q + r * cellsX, cellsX, 1);
  for (int c = 0; c < cellsX; ++c) boxSum5(q + c, cellsY, cellsX);
}

void QualityEstimation::calculateNoiseAndContrast(const int32_t* q, int& noise) {
  const uint8_t* p = image->getImageArray();
  static const int kThresholds[3] = {96, 64, 32};
  // Noise is the mean step between neighbouring pixels in weak cells, from pairs on the same side
  // of 128 so that line edges stay out. Each pass lowers the bar for a strong cell until more than
  // 200 pixel pairs lie in strong cells; if no pass gets there, the value for 32 stands.
  for (int t : kThresholds) {
    int64_t sum = 0;
    int pairs = 0, good = 0;
    for (int y = 0; y < height; ++y) {
      const uint8_t* row = p + y * width;
      const int32_t* cells = q + (y / 4) * cellsX;
      for (int x = 1; x < width - 1; x += 2) {
        if ((cells[x / 4] >> 5) > t) {
          ++good;
          continue;
        }
        const int a = row[x], b = row[x + 1];
        if ((a >= 129 && b >= 129) || (a <= 127 && b <= 127)) {
          sum += std::abs(a - b);
          ++pairs;
        }
      }
    }
    noise = static_cast<int>(sum / std::max(pairs, 1));
    if (good > 200) break;
  }
}

void QualityEstimation::calculateBlockPixelType(int noise, int32_t* q, int offset) {
  std::memset(cellGood, 0, static_cast<size_t>(cellCount));
  std::memset(cellType, 0, static_cast<size_t>(cellCount));
  // With running sums down the columns, row r + 1 minus row r - 2 gives rows r - 1 to r + 1 at two
  // reads per column.
  for (int r = 1; r < cellsY; ++r) {
    for (int c = 0; c < cellsX; ++c) q[r * cellsX + c] += q[(r - 1) * cellsX + c];
  }
  // The bar is set per cell and multiplied by the window's 9 cells. With offset 0, noise 10 gives
  // 350 * 9 = 3150, while noise 4 gives 140, raised to 150, so 1350. Noise above 18 counts as 18.
  const int threshold = 9 * std::max(offset + std::min(noise, 18) * 35, 150);
  for (int r = 2; r <= cellsY - 2; ++r) {
    for (int c = 2; c <= cellsX - 2; ++c) {
      int w = 0;
      for (int k = c - 1; k <= c + 1; ++k) {
        w += q[(r + 1) * cellsX + k] - (r >= 2 ? q[(r - 2) * cellsX + k] : 0);
      }
      const int t = w >> 6;
      // Strengths above 128 are squeezed by 4 to fit a byte: 200 becomes 128 + 18 = 146.
      cellType[r * cellsX + c] = static_cast<uint8_t>(t <= 128 ? t : std::min(255, 128 + (t - 128) / 4));
      cellGood[r * cellsX + c] = w > threshold ? 1 : 0;
    }
  }
}

int QualityEstimation::getQuality() const {
  int n = 0;
  for (int i = 0; i < cellCount; ++i) n += cellGood[i];
  return n * 16;
}

int QualityEstimation::getColorQualityImage(ColorImage* colour, const GrayImage* grey) const {
  if (!colour || !grey || colour->getWidth() != width || colour->getHeight() != height ||
      grey->getWidth() != width || grey->getHeight() != height) {
    return -1;
  }
  const uint8_t* g = grey->getImageArray();
  int green = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t v = g[y * width + x];
      const int t = cellType[(y / 4) * cellsX + x / 4];
      uint32_t c;
      // The tint follows cellType and not cellGood: below 16 the pixel stays grey, 16 to 127 drops
      // the lowest channel, and above 127 keeps green alone and adds to the returned count.
      if (t < 16) {
        c = v | (v << 8) | (v << 16);
      } else if (t > 127) {
        c = v << 8;
        ++green;
      } else {
        c = (v << 8) | (v << 16);
      }
      colour->setPixel(x, y, c);
    }
  }
  return green;
}

void QualityEstimation::fillSmallGaps(uint8_t* mask, int w, int h, int threshold, uint8_t* work) {
  GrayImage::dilateArray(mask, w, h, threshold, work);
}

int QualityEstimation::fastFill(uint8_t* buf, int w, int h, int start, uint8_t oldValue,
                                uint8_t newValue) {
  const int n = w * h;
  if (start < 0 || start >= n || oldValue == newValue) return 0;
  // Two sweeps do the filling: the forward one spreads to the right and down, the backward one to
  // the left and up, so a part that needs a further turn to reach keeps oldValue. The start pixel
  // is overwritten and counted whatever it held, and pixels already holding newValue spread too.
  buf[start] = newValue;
  int count = 1;
  int lastMet = start, i = start + 1;
  // A sweep ends once 2 * w pixels have gone by without a filled one, as no filled neighbour is
  // then left to spread from.
  for (; i < n && i - lastMet <= 2 * w; ++i) {
    if (buf[i] == newValue) {
      lastMet = i;
    } else if (buf[i] == oldValue &&
               ((i % w > 0 && buf[i - 1] == newValue) || (i >= w && buf[i - w] == newValue))) {
      buf[i] = newValue;
      ++count;
      lastMet = i;
    }
  }
  lastMet = std::min(i, n - 1);
  for (int j = std::min(i, n - 1); j >= 0 && lastMet - j <= 2 * w; --j) {
    if (buf[j] == newValue) {
      lastMet = j;
    } else if (buf[j] == oldValue && ((j % w < w - 1 && j + 1 < n && buf[j + 1] == newValue) ||
                                      (j + w < n && buf[j + w] == newValue))) {
      buf[j] = newValue;
      ++count;
      lastMet = j;
    }
  }
  return count;
}

void QualityEstimation::drawColorLine(int x0, int y0, int x1, int y1, uint32_t* pixels,
                                      uint32_t colour, int w, int h) {
  if (x0 == x1 && y0 == y1) return;
  const int dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
  const int sx = x1 < x0 ? -1 : 1, sy = y1 < y0 ? -1 : 1;
  const bool steep = dy > dx;
  int x = x0, y = y0;
  // The Bresenham error term: when it is above 0 the shorter axis moves as well. From (0, 0) to
  // (4, 2) it runs 0, 4, 0, 4 and the line takes y = 0, 0, 1, 1, 2.
  int e = steep ? 2 * dx - dy : 2 * dy - dx;
  const int steps = steep ? dy : dx;
  for (int s = 0; s <= steps; ++s) {
    for (int k = -2; k <= 2; ++k) {
      const int px = steep ? x + k : x, py = steep ? y : y + k;
      if (px >= 0 && px < w && py >= 0 && py < h) pixels[py * w + px] = colour;
    }
    if (steep) {
      y += sy;
      if (e > 0) {
        x += sx;
        e += 2 * (dx - dy);
      } else {
        e += 2 * dx;
      }
    } else {
      x += sx;
      if (e > 0) {
        y += sy;
        e += 2 * (dy - dx);
      } else {
        e += 2 * dy;
      }
    }
  }
}

void QualityEstimation::extractImage(const uint8_t* src, int sw, int sh, int x0, int y0, int w,
                                     int h, int cx, int cy, int angle, int limitX, int limitY,
                                     uint8_t* target, int tw, int th, uint8_t fill) {
  std::memset(target, fill, static_cast<size_t>(tw) * static_cast<size_t>(th));
  int cs, sn;
  lookupCosSin(angle, cs, sn);
  const int ox = (tw - w) / 2, oy = (th - h) / 2;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int sxp = x0 + x, syp = y0 + y, tx = ox + x, ty = oy + y;
      if (sxp < 0 || syp < 0 || sxp >= sw || syp >= sh || tx < 0 || ty < 0 || tx >= tw ||
          ty >= th) {
        continue;
      }
      // The copied picture is not turned; the angle just selects which pixels are kept. (cx, cy)
      // is a corner and not the centre of the turned limitX by limitY window, since u and v count
      // from 0.
      const int rx = sxp - cx, ry = syp - cy;
      const int u = (rx * cs + ry * sn + 512) >> 10;
      const int v = (ry * cs - rx * sn + 512) >> 10;
      if (u >= 0 && u < limitX && v >= 0 && v < limitY) target[ty * tw + tx] = src[syp * sw + sxp];
    }
  }
}

void QualityEstimation::detectMinProfileRectangle(const uint32_t* points, int count, int range,
                                                  int* corners, int& across, int& along,
                                                  int& angle) {
  // Angles go in steps of 16, with 1024 to a full turn; the 2 extra profiles at each end feed the
  // smoothing. A range of 16 gives inner 4, outer 6, 13 profiles and a search from -64 to 64.
  const int inner = range / 4, outer = inner + 2, n = 2 * outer + 1;
  std::vector<int64_t> extent(n), lo(n), hi(n);
  auto project = [&](int a, int64_t& mn, int64_t& mx) {
    int c, s;
    lookupCosSin(a, c, s);
    mn = INT64_MAX;
    mx = INT64_MIN;
    for (int k = 0; k < count; ++k) {
      const int x = static_cast<int>(points[k] & 0xFFFF), y = static_cast<int>(points[k] >> 16);
      const int64_t p = static_cast<int64_t>(x) * c + static_cast<int64_t>(y) * s;
      mn = std::min(mn, p);
      mx = std::max(mx, p);
    }
    if (count <= 0) mn = mx = 0;
  };
  for (int i = 0; i < n; ++i) {
    project((i - outer) * 16, lo[i], hi[i]);
    extent[i] = hi[i] - lo[i];
  }
  int best = outer + inner;
  // The smoothing weights add up to 10 and extents are in 1024ths of a pixel, so an angle is taken
  // when its weighted mean extent is below about 102 pixels; failing that, the last angle searched
  // stays. The first of equal values wins.
  int64_t bestValue = 1048576;
  for (int i = outer - inner; i <= outer + inner; ++i) {
    auto e = [&](int j) { return extent[std::clamp(j, 0, n - 1)]; };
    const int64_t sm = e(i - 2) + 2 * e(i - 1) + 4 * e(i) + 2 * e(i + 1) + e(i + 2);
    if (sm < bestValue) {
      bestValue = sm;
      best = i;
    }
  }
  angle = (best - outer) * 16;
  int64_t alo, ahi, clo, chi;
  project(angle, alo, ahi);
  project(angle + 256, clo, chi);
  along = static_cast<int>((ahi - alo + 512) >> 10);
  across = static_cast<int>((chi - clo + 512) >> 10);
  int c, s;
  lookupCosSin(angle, c, s);
  const int64_t us[4] = {alo, ahi, ahi, alo}, vs[4] = {clo, clo, chi, chi};
  for (int k = 0; k < 4; ++k) {
    // (u, v) in Q10 along (c, s) and (-s, c): back to pixels, rounded.
    corners[2 * k] = static_cast<int>((us[k] * c - vs[k] * s + (1 << 19)) >> 20);
    corners[2 * k + 1] = static_cast<int>((us[k] * s + vs[k] * c + (1 << 19)) >> 20);
  }
}

namespace {

// Runs of set pixels counted downwards (v) and rightwards (h), capped at 250.
void countRuns(const uint8_t* mask, int w, int h, std::vector<int>& v, std::vector<int>& hr) {
  v.assign(static_cast<size_t>(w) * h, 0);
  hr.assign(static_cast<size_t>(w) * h, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int i = y * w + x;
      if (!mask[i]) continue;
      v[i] = std::min(250, (y ? v[i - w] : 0) + 1);
      hr[i] = std::min(250, (x ? hr[i - 1] : 0) + 1);
    }
  }
}

// Clears thin bands across the first axis; `along` steps along the band, `across` across it.
void cutBands(uint8_t* mask, int w, int h, int maxThick, int minRun, bool horizontalBands) {
  std::vector<int> v, hr;
  // Counted once before any clearing, so cuts made in this pass do not shorten the runs that later
  // pixels are tested on. Counts stop at 250, so a minRun of 250 or more cuts nothing.
  countRuns(mask, w, h, v, hr);
  const std::vector<int>& runAlong = horizontalBands ? hr : v;
  const std::vector<int>& runAcross = horizontalBands ? v : hr;
  const int stepAlong = horizontalBands ? 1 : w, stepAcross = horizontalBands ? w : 1;
  const int nAlong = horizontalBands ? w : h, nAcross = horizontalBands ? h : w;
  for (int a = maxThick; a < nAcross - maxThick; ++a) {
    for (int b = minRun + 1; b < nAlong - minRun; ++b) {
      const int i = a * stepAcross + b * stepAlong;
      if (!mask[i]) continue;
      // An unbroken run would read exactly maxThick more at maxThick pixels further on, so a
      // smaller difference shows that the band ends in between. With maxThick = 5 and a run of 2,
      // a reading of 7 there keeps the pixel and 0 lets it be cut.
      if (runAlong[i] > minRun && runAlong[i + minRun * stepAlong] > minRun &&
          runAcross[i] < maxThick && runAcross[i + maxThick * stepAcross] - runAcross[i] < maxThick) {
        for (int k = a; k >= 0 && mask[k * stepAcross + b * stepAlong]; --k) mask[k * stepAcross + b * stepAlong] = 0;
        for (int k = a + 1; k < nAcross && mask[k * stepAcross + b * stepAlong]; ++k) {
          mask[k * stepAcross + b * stepAlong] = 0;
        }
      }
    }
  }
}

}  // namespace

void QualityEstimation::cut(uint8_t* mask, int width, int height, int maxHeight, int maxWidth,
                            int maxHeight2, int minRun) {
  if (width <= 0 || height <= 0 || minRun < 0) return;
  // Each pass recounts the runs, so the third one works on the mask as the vertical cuts left it.
  // A thickness of 0 or 1 cuts nothing, as a set pixel's own run is at least 1.
  cutBands(mask, width, height, std::max(maxHeight, 0), minRun, true);
  cutBands(mask, width, height, std::max(maxWidth, 0), minRun, false);
  cutBands(mask, width, height, std::max(maxHeight2, 0), minRun, true);
}

void erodeArraySimple(uint8_t* p, int width, int height) {
  if (width < 3 || height < 3) return;
  // Rows go from the bottom up because each result is written in place from the two rows above,
  // which must still hold their old values. Taking the brightest of those six pixels thins dark
  // lines; rows 0 and 1 and the outer columns keep their values.
  for (int y = height - 1; y >= 2; --y) {
    for (int x = 1; x <= width - 2; ++x) {
      int m = 0;
      for (int dy = 1; dy <= 2; ++dy) {
        const uint8_t* row = p + (y - dy) * width;
        m = std::max({m, static_cast<int>(row[x - 1]), static_cast<int>(row[x]),
                      static_cast<int>(row[x + 1])});
      }
      p[y * width + x] = static_cast<uint8_t>(m);
    }
  }
}

int normalizeQuality(int area, int width, int height) {
  // The factor 125 makes an area of 80 percent of the clamped size score 100. An area of 60000 at
  // 300 x 400 gives 7500000 / 300 / 400 = 62. Smaller images are measured against at least 260 x
  // 300, which holds their score down.
  const int64_t q = static_cast<int64_t>(area) * 125 / std::max(std::min(width, 350), 260) /
                    std::max(std::min(height, 450), 300);
  return static_cast<int>(std::min<int64_t>(100, q));
}

int getFingerprintQuality(GrayImage* image) {
  const int w = image->getWidth(), h = image->getHeight();
  if (w < 17 || h < 17) return 0;
  // This changes the caller's image, so a second call on the same image measures pixels that are
  // already eroded.
  erodeArraySimple(image->getImageArray(), w, h);
  QualityEstimation q(image, 0, 0, 0, 0);
  return normalizeQuality(q.getQuality(), w, h);
}

int getFingerprintQualityInfo(GrayImage* image, uint8_t* bmp, int64_t capacity, int* quality) {
  const int w = image->getWidth(), h = image->getHeight();
  // A buffer too short for the colour BMP is refused before anything is written.
  if (bmp && capacity < ColorImage::getBMPLength(w, h)) return -1;
  // At 17 pixels a side reaches 5 cells, (17 + 3) / 4. Smaller images report quality 0 and leave
  // bmp unwritten.
  if (w < 17 || h < 17) {
    if (quality) *quality = 0;
    return 0;
  }
  GrayImage before(w, h, image->getImageArray(), true);
  erodeArraySimple(image->getImageArray(), w, h);
  QualityEstimation q(image, 0, 0, 0, 0);
  int green = 0;
  if (bmp) {
    ColorImage colour(w, h);
    green = q.getColorQualityImage(&colour, &before);
    colour.saveAsBMPToMemory(bmp);
  }
  // This is the good area in pixels and not the 0 to 100 score that getFingerprintQuality returns.
  if (quality) *quality = q.getQuality();
  return green;
}
