// Ridge period per block: a grey profile across the ridges, its sign pattern matched to
// square waves of known period, smoothed over 5 x 5 blocks.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/matcher/Fingerprint.h"
#include "engine/matcher/NumericalConstants.h"

namespace {

// (period, pattern) pairs; bit i stands for a rise from sample i to i + 1.
const uint32_t kMask[68 * 2] = {
    4,  0xCCCCCCCC, 4,  0x99999999,
    5,  0xE6398E63, 5,  0x731CC731, 5,  0x398E6398,
    6,  0xE38E38E3, 6,  0x71C71C71, 6,  0x38E38E38,
    7,  0xF1C3C71E, 7,  0x78E1E38F, 7,  0x3C70F1C7, 7,  0x1E3878E3,
    8,  0xF0F0F0F0, 8,  0x78787878, 8,  0x3C3C3C3C, 8,  0x1E1E1E1E,
    9,  0xF8783E1F, 9,  0x7C3C1F0F, 9,  0x3E1E0F87, 9,  0x1F0F07C3, 9,  0x0F8783E1,
    10, 0xF83E0F83, 10, 0x7C1F07C1, 10, 0x3E0F83E0, 10, 0x1F07C1F0, 10, 0x0F83E0F8,
    11, 0xFC1F03F0, 11, 0x7E0F81F8, 11, 0x3F07C0FC, 11, 0x1F83E07E, 11, 0x0FC1F03F,
    11, 0x07E0F81F,
    12, 0xFC0FC0FC, 12, 0x7E07E07E, 12, 0x3F03F03F, 12, 0x1F81F81F, 12, 0x0FC0FC0F,
    12, 0x07E07E07,
    13, 0xFE07E03F, 13, 0x7F03F01F, 13, 0x3F81F80F, 13, 0x1FC0FC07, 13, 0x0FE07E03,
    13, 0x07F03F01, 13, 0x03F81F80,
    14, 0xFE03F80F, 14, 0x7F01FC07, 14, 0x3F80FE03, 14, 0x1FC07F01, 14, 0x0FE03F80,
    14, 0x07F01FC0, 14, 0x03F80FE0,
    15, 0xFF01FC03, 15, 0x7F80FE01, 15, 0x3FC07F00, 15, 0x1FE03F80, 15, 0x0FF01FC0,
    15, 0x07F80FE0, 15, 0x03FC07F0, 15, 0x01FE03F8,
    16, 0xFF00FF00, 16, 0x7F807F80, 16, 0x3FC03FC0, 16, 0x1FE01FE0, 16, 0x0FF00FF0,
    16, 0x07F807F8, 16, 0x03FC03FC, 16, 0x00FF00FF,
};

// Sign pattern of the profile's rises (bit i - 1 for a rise into sample i), matched to the
// table; the first entry of the smallest distance wins.
int matchPattern(const int32_t* q, int n, const uint32_t* table) {
  uint32_t pattern = 0;
  for (int i = 1; i <= n && i <= 32; ++i) {
    // Widened to 64 bits so that the difference cannot overflow. Equal neighbours count as no
    // rise; with n below 32 the upper bits stay 0 but are still compared.
    if (static_cast<int64_t>(q[i]) - q[i - 1] > 0) pattern |= 1u << (i - 1);
  }
  int best = 33, period = 0;
  for (int e = 0; e < 68; ++e) {
    const int d = ics_bitcount(pattern ^ table[2 * e + 1]);
    // A pattern with rises and falls swapped matches equally well: 0x33333333 differs from
    // 0xCCCCCCCC in all 32 bits, so its distance is 0 and the period 4. No distance exceeds 16, so
    // even a flat profile gets a period.
    const int dist = std::min(d, 32 - d);
    if (dist < best) {
      best = dist;
      period = static_cast<int>(table[2 * e]);
    }
  }
  // Periods 4 to 16 become 32 to 128, which fits the byte maps and cannot be confused with 0, the
  // mark of an unmeasured block.
  return 8 * period;
}

// The pixels of bresenhamLineStats' line as offsets from its start: the steps depend only on
// (dx, dy), so the parallel lines of a block share them.
class LinePath {
 public:
  explicit LinePath(int stride) : stride(stride) {}
  int sum(int x0, int y0, int x1, int y1, const uint8_t* p) {
    const int dx = x1 - x0, dy = y1 - y0;
    if (dx == 0 && dy == 0) return 0;
    // Clamping at the image edge can change (dx, dy) between parallel lines, which rebuilds the
    // path. Offsets are not checked against the image, so both ends must lie inside it.
    if (dx != pdx || dy != pdy) make(dx, dy);
    const uint8_t* s = p + y0 * stride + x0;
    int total = 0;
    for (int o : offsets) total += s[o];
    return total;
  }

 private:
  void make(int dx, int dy) {
    pdx = dx;
    pdy = dy;
    offsets.clear();
    const int adx = std::abs(dx), ady = std::abs(dy);
    const int sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
    int x = 0, y = 0;
    offsets.push_back(0);
    if (ady > adx) {
      int e = 2 * adx - ady;
      while (y != dy) {
        y += sy;
        if (e > 0) x += sx;
        offsets.push_back(y * stride + x);
        e += e <= 0 ? 2 * adx : 2 * (adx - ady);
      }
    } else {
      // The sign of e decides whether y steps too, and the update tests the same e to match that
      // step. For (dx, dy) = (3, 1), e runs -1, 1, -3 and the pixels are (0, 0), (1, 0), (2, 1),
      // (3, 1).
      int e = 2 * ady - adx;
      while (x != dx) {
        x += sx;
        if (e > 0) y += sy;
        offsets.push_back(y * stride + x);
        e += e <= 0 ? 2 * ady : 2 * (ady - adx);
      }
    }
  }
  int stride;
  int pdx = 0, pdy = 0;  // (0, 0) never made: such a line sums to 0
  std::vector<int> offsets;
};

}  // namespace

// Walks the same pixels as LinePath in absolute coordinates, without its cache, so the sums agree
// only while the stepping and the zero-length case stay alike in both.
int Fingerprint::bresenhamLineStats(int x0, int y0, int x1, int y1, const uint8_t* p,
                                    int stride) {
  if (x0 == x1 && y0 == y1) return 0;
  const int dx = x1 - x0, dy = y1 - y0;
  const int adx = std::abs(dx), ady = std::abs(dy);
  const int sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
  int x = x0, y = y0;
  int sum = p[y * stride + x];
  if (ady > adx) {
    int e = 2 * adx - ady;
    while (y != y1) {
      y += sy;
      if (e > 0) x += sx;
      sum += p[y * stride + x];
      e += e <= 0 ? 2 * adx : 2 * (adx - ady);
    }
  } else {
    int e = 2 * ady - adx;
    while (x != x1) {
      x += sx;
      if (e > 0) y += sy;
      sum += p[y * stride + x];
      e += e <= 0 ? 2 * ady : 2 * (ady - adx);
    }
  }
  return sum;
}

int Fingerprint::caracterizeX_correlation(const int32_t* profile, int n, const uint32_t* table) {
  return matchPattern(profile, n, table);
}

void Fingerprint::calculateFrequency(const uint8_t* p, uint8_t* periods, uint8_t* raw,
                                     int /*mode*/) {
  const int n = std::max<int>(settings->profileLength, 0);
  const int h = n >> 1;
  std::memset(raw, 0, static_cast<size_t>(blockCount));
  int32_t* profile = new int32_t[2 * (n + 1)];
  int32_t* q = profile + n + 1;
  LinePath path(width);
  if (blocksY > 2) {
    for (int by = 1; by <= blocksY - 2; ++by) {
      const bool checker = settings->checkerboardPeriod != 0;
      // In checkerboard mode odd rows start at column 1 and even rows at 0; the skipped blocks
      // keep raw 0 and get their period from measured neighbours in the smoothing window.
      const int first = checker ? (by & 1 ? 1 : 0) : 1;
      const int step = checker ? 2 : 1;
      for (int bx = first; bx < blocksX - 1; bx += step) {
        const int cx = 12 * bx + 6, cy = 12 * by + 6;
        const OVect2D v = orientationVectors[by * blocksX + bx];
        // For a direction along an axis this is 1024 >> 7 = 8 pixels each way, so one sample sums
        // 17 pixels along the ridge.
        const int ex = v.x >> 7, ey = v.y >> 7;
        for (int t = -h; t <= h; ++t) {
          // (v.y, -v.x) is perpendicular to the ridge, so t moves the line across it. With v =
          // (-1024, 0) and t = 3, ox = 0 and oy = -3, which is 3 rows below the centre.
          const int ox = (t * v.y + 512) >> 10, oy = (t * v.x + 512) >> 10;
          const int x0 = std::clamp(cx - ex + ox, 0, width - 1);
          const int y0 = std::clamp(cy - ey - oy, 0, height - 1);
          const int x1 = std::clamp(cx + ex + ox, 0, width - 1);
          const int y1 = std::clamp(cy + ey - oy, 0, height - 1);
          profile[t + h] = path.sum(x0, y0, x1, y1, p);
        }
        for (int i = 0; i <= n; ++i) {
          // The weights 1, 2, 4, 2, 1 add up to 10, so the unsmoothed ends are multiplied by 10;
          // on another scale the joins would show false rises or falls.
          if (i >= 2 && i <= n - 2) {
            q[i] = profile[i - 2] + 2 * profile[i - 1] + 4 * profile[i] + 2 * profile[i + 1] +
                   profile[i + 2];
          } else {
            q[i] = 10 * profile[i];
          }
        }
        raw[by * blocksX + bx] = static_cast<uint8_t>(matchPattern(q, n, kMask));
      }
    }
  }
  delete[] profile;
  // Kernel rows hold five entries: the window stays within 5 x 5.
  const int r = std::min(settings->periodWindow >> 1, 2);
  // raw and periods must be separate arrays, or blocks already smoothed would feed into later
  // windows.
  for (int by = 0; by < blocksY; ++by) {
    for (int bx = 0; bx < blocksX; ++bx) {
      int sw = 0, swr = 0;
      for (int i = -r; i <= r; ++i) {
        for (int j = -r; j <= r; ++j) {
          const int x = bx + i, y = by + j;
          if (x < 0 || y < 0 || x >= blocksX || y >= blocksY) continue;
          const int v = raw[y * blocksX + x];
          if (!v) continue;
          const int w = settings->periodKernelRows[r + i][r + j];
          sw += w;
          swr += w * v;
        }
      }
      // With no measured block in the window the period is 72, 9 pixels, and no division by 0
      // occurs. Values 64 and 80 with weights 4 and 2 give 416 / 6 = 69.
      periods[by * blocksX + bx] =
          static_cast<uint8_t>(sw == 0 ? 72 : std::clamp(swr / sw, 32, 128));
    }
  }
}
