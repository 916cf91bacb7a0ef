// Grey-level normalisation of GrayImage to a requested mean and contrast. Gains are 8.8.
#include <algorithm>
#include <vector>

#include "engine/matcher/GrayImage.h"

namespace {

constexpr int kMaxMargin = 132;

inline size_t at(int x, int y, int stride) {
  return static_cast<size_t>(y) * static_cast<size_t>(stride) + static_cast<size_t>(x);
}

// 32-bit product that wraps instead of overflowing, as the 32-bit kernels do.
inline int32_t mul32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// Maps p around reference r with gain g (8.8) onto target, clamped to 0..255.
inline uint8_t mapPixel(int p, int r, int g, int target) {
  if (p > r) return static_cast<uint8_t>(std::min(255, target + (mul32(p - r, g) >> 8)));
  return static_cast<uint8_t>(std::max(0, target - (mul32(r - p, g) >> 8)));
}

// Sum of squares in two parts: a low part below 65536 and the count of 65536s carried out.
struct SquareSum {
  uint32_t low = 0;
  uint32_t carries = 0;
  void add(uint32_t square) {
    low += square;
    carries += low >> 16;
    low &= 0xFFFF;
  }
  // low / n + ((carries * 1024) / n) * 64, in the callers' 32-bit arithmetic.
  int32_t meanOfSquares(uint32_t n, uint32_t carryMask) const {
    return static_cast<int32_t>(low / n + (((carries & carryMask) * 1024u) / n) * 64u);
  }
};

// Gain (variance * 256) / var of the counted pixels' statistics; 256 when var <= 0.
int gainFor(int variance, int32_t mean, int32_t meanOfSquares) {
  const int32_t var = meanOfSquares - mul32(mean, mean);
  return var > 0 ? mul32(variance, 256) / var : 256;
}

inline int clampMargin(int m) { return std::min(std::max(m, 0), kMaxMargin); }

bool sameSize(const GrayImage* a, const GrayImage* b) {
  return b && a->getWidth() == b->getWidth() && a->getHeight() == b->getHeight();
}

}  // namespace

int GrayImage::normalizeGlobaly(GrayImage* target, int mean, int variance, int minGain,
                                int maxGain, int marginX, int marginY) {
  if (!sameSize(this, target)) return -1;
  marginX = clampMargin(marginX);
  marginY = clampMargin(marginY);
  int32_t m = 0;
  int gain = 256;
  if (marginY < height - marginY) {
    uint32_t sum = 0, n = 0;
    SquareSum squares;
    for (int y = marginY; y < height - marginY; ++y) {
      if (marginX >= width - marginX) continue;
      for (int x = marginX; x < width - marginX; ++x) {
        const uint32_t p = pixels[at(x, y, width)];
        sum += p;
        squares.add(p * p);
      }
      n += static_cast<uint32_t>(width - 2 * marginX);
    }
    if (n != 0) {
      m = static_cast<int32_t>(sum / n);
      gain = gainFor(variance, m, squares.meanOfSquares(n, 0x3FFFFF));
    }
  }
  gain = std::min(maxGain, std::max(minGain, gain));
  const size_t count = static_cast<size_t>(std::max(width, 0)) * std::max(height, 0);
  uint8_t* out = target->pixels;
  for (size_t i = 0; i < count; ++i) out[i] = mapPixel(pixels[i], m, gain, mean);
  return 0;
}

int GrayImage::normalize(GrayImage* target, int mean, int variance, int minGain, int maxGain,
                         int marginX, int marginY) {
  return normalizeBlocks(target, mean, variance, 5, minGain, maxGain, marginX, marginY);
}

int GrayImage::normalize2(GrayImage* target, int mean, int variance, int k, int minGain,
                          int maxGain, int marginX, int marginY) {
  if (k < 1 || k > 15) return -1;
  return normalizeBlocks(target, mean, variance, k, minGain, maxGain, marginX, marginY);
}

// Reference level: half the central area's mean plus half a local mean interpolated
// between the means of 2^k x 2^k blocks.
int GrayImage::normalizeBlocks(GrayImage* target, int mean, int variance, int k, int minGain,
                               int maxGain, int marginX, int marginY) {
  if (!sameSize(this, target) || width < 1 || height < 1) return -1;
  marginX = clampMargin(marginX);
  marginY = clampMargin(marginY);
  const int B = 1 << k, half = B / 2;
  const int bw = (width - 1) / B + 3, bh = (height - 1) / B + 3;
  std::vector<int64_t> blocks(static_cast<size_t>(bw) * static_cast<size_t>(bh), 0);
  auto block = [&](int col, int row) -> int64_t& { return blocks[at(col, row, bw)]; };

  uint32_t sum = 0, n = 0;
  // The squares' total in 64 bits: the split sum's parts are its low 16 bits and the rest.
  uint64_t squareTotal = 0;
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = pixels + at(0, y, width);
    const bool rowCounted = marginY <= y && y < height - marginY;
    // Only complete runs of B pixels count; a row's partial last run is left out.
    for (int x0 = 0; x0 + B <= width; x0 += B) {
      uint32_t runSum = 0;
      for (int x = x0; x < x0 + B; ++x) {
        runSum += row[x];
      }
      block(x0 / B + 1, y / B + 1) += runSum;
      const int last = x0 + B - 1;
      if (rowCounted && marginX <= last && last < width - marginX) {
        sum += runSum;
        uint64_t runSquares = 0;
        for (int x = x0; x < x0 + B; ++x) runSquares += uint32_t{row[x]} * row[x];
        squareTotal += runSquares;
        n += static_cast<uint32_t>(B);
      }
    }
  }
  SquareSum squares;
  squares.low = static_cast<uint32_t>(squareTotal & 0xFFFFu);
  squares.carries = static_cast<uint32_t>(squareTotal >> 16);
  for (int64_t& b : blocks) b >>= 2 * k;

  int32_t m = 0;
  int gain = 256;
  if (n != 0) {
    m = static_cast<int32_t>(sum / n);
    gain = gainFor(variance, m, squares.meanOfSquares(n, 0xFFFFFFFFu));
  }
  gain = std::max(minGain, std::min(gain, maxGain));

  // Padding: the outer columns and rows repeat their inner neighbours, and so do the last
  // column and row holding image pixels.
  for (int r = 0; r < bh; ++r) {
    block(0, r) = block(1, r);
    block(bw - 2, r) = block(bw - 3, r);
    block(bw - 1, r) = block(bw - 3, r);
  }
  for (int c = 0; c < bw; ++c) {
    block(c, 0) = block(c, 1);
    block(c, bh - 2) = block(c, bh - 3);
    block(c, bh - 1) = block(c, bh - 3);
  }

  uint8_t* out = target->pixels;
  // Per row the blocks' vertical interpolation, per column of blocks once (positions are
  // non-negative: shifts and masks are the divisions).
  std::vector<int64_t> column(static_cast<size_t>(bw));
  for (int y = 0; y < height; ++y) {
    const int u = (y + half) >> k, fy = (y + half) & (B - 1);
    for (int l = 0; l < bw; ++l) column[l] = block(l, u + 1) * fy + block(l, u) * (B - fy);
    const uint8_t* in = pixels + at(0, y, width);
    uint8_t* o = out + at(0, y, width);
    for (int x = 0; x < width; ++x) {
      const int l = (x + half) >> k, fx = (x + half) & (B - 1);
      const int64_t local = (column[l + 1] * fx + column[l] * (B - fx)) >> (2 * k);
      const int reference = static_cast<int>((m + local) >> 1);
      o[x] = mapPixel(in[x], reference, gain, mean);
    }
  }
  return 0;
}

void GrayImage::countArraySumMeanAndVariance(int* sums, int* squares, int cellsX,
                                             int cellsY) const {
  const size_t cells = static_cast<size_t>(cellsX) * static_cast<size_t>(cellsY);
  std::fill(sums, sums + cells, 0);
  std::fill(squares, squares + cells, 0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) sums[at(x / 4, y / 4, cellsX)] += pixels[at(x, y, width)];
  for (size_t i = 0; i < cells; ++i) {
    // Always divided by 16, also for cells cut by the image edge.
    sums[i] >>= 4;
    squares[i] = sums[i] * sums[i];
  }
  for (size_t i = static_cast<size_t>(cellsX); i < cells; ++i) {
    sums[i] += sums[i - cellsX];
    squares[i] += squares[i - cellsX];
  }
}

// Each 4 x 4 cell is normalised to mean 128 with the statistics of the cell means in an
// 8 x 8-cell window around it (clamped inside the grid; column 0 never in a window).
int GrayImage::normalizeLocaly(int* work) {
  // The window needs 9 cells a side.
  if (!work || width < 33 || height < 33) return -1;
  const int cellsX = ((width - 1) >> 2) + 1, cellsY = ((height - 1) >> 2) + 1;
  int* sums = work;
  int* squares = work + static_cast<size_t>(cellsX) * cellsY;
  countArraySumMeanAndVariance(sums, squares, cellsX, cellsY);
  // Column total of rows r0..r0+7 from the running sums.
  auto columnTotal = [&](const int* a, int cx, int r0) {
    const int below = a[at(cx, r0 + 7, cellsX)];
    return r0 > 0 ? below - a[at(cx, r0 - 1, cellsX)] : below;
  };
  for (int cy = 0; cy < cellsY; ++cy) {
    const int r0 = std::min(std::max(cy - 3, 0), cellsY - 8);
    // Running sum along the row of windows.
    int windowSum = 0, windowSquares = 0, c0 = 1;
    for (int c = c0; c < c0 + 8; ++c) {
      windowSum += columnTotal(sums, c, r0);
      windowSquares += columnTotal(squares, c, r0);
    }
    for (int cx = 0; cx < cellsX; ++cx) {
      const int first = std::min(std::max(cx - 3, 1), cellsX - 8);
      while (c0 < first) {
        windowSum += columnTotal(sums, c0 + 8, r0) - columnTotal(sums, c0, r0);
        windowSquares += columnTotal(squares, c0 + 8, r0) - columnTotal(squares, c0, r0);
        ++c0;
      }
      const int m = windowSum >> 6;
      const int var = (windowSquares >> 6) - m * m;
      int gain = 1536;
      if (var > 0 && 1024000 / var <= 2048) gain = 1024000 / var;
      const int yEnd = std::min(cy * 4 + 4, height), xEnd = std::min(cx * 4 + 4, width);
      for (int y = cy * 4; y < yEnd; ++y)
        for (int x = cx * 4; x < xEnd; ++x)
          pixels[at(x, y, width)] = mapPixel(pixels[at(x, y, width)], m, gain, 128);
    }
  }
  return 0;
}
