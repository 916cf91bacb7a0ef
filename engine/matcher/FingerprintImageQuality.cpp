// The finger quality from the foreground share and the block histogram counters, and the
// four parts of the 21-byte template histogram.
#include <algorithm>
#include <cstring>

#include "engine/matcher/Fingerprint.h"
#include "engine/matcher/NumericalConstants.h"

// Weights 0 to 19 belong to the counters c[0] to c[19], the last one to the foreground share. A
// larger sum q ends in a lower quality, so a negative weight raises the quality as its input
// grows.
const int32_t imQualityWeights[21] = {227, 295, 231, 308, 309, 181, -294, -752, -2535, -3100,
                                      -60, -17, -31, -39, -2,  35,  153,  309,  278,  224,
                                      -172002};

int Fingerprint::calculateImageQuality(const uint8_t* map, const uint16_t* c) {
  // Scales counts down to a grid of 14385 cells (3682560 = 14385 * 256), with s in 256ths. Smaller
  // grids keep s = 256 and are not scaled up.
  const int s = cellCount < 14386 ? 256 : 3682560 / cellCount;
  int n = 0;
  for (int i = 0; i < cellCount; ++i) n += (map[i] & 15) == 1;
  const int a = cellCount < 1 ? -32750 : (((n * s) >> 14) - 50) * 655;
  int32_t q = 0;
  for (int i = 0; i < 20; ++i) q += imQualityWeights[i] * ((c[i] * s) >> 8);
  q += iMul16_16(a, imQualityWeights[20]);
  int t;
  if (q < -210566) {
    t = 0;
  } else if (q >= 291627) {
    t = 262144;
  } else {
    int lo, hi, k;
    if (q < -110676) {
      lo = -210567, hi = -110677, k = 1;
    } else if (q < 45605) {
      lo = -110677, hi = 45604, k = 2;
    } else if (q < 200094) {
      lo = 45604, hi = 200093, k = 3;
    } else {
      lo = 200093, hi = 291627, k = 4;
    }
    // Interpolates in 16.16 from k - 1 at lo to k at hi, so t climbs from 0 to 4 over the four
    // pieces. For q = 0, k is 2 and t about 1.708; a quarter of it taken from 1 leaves 0.573, a
    // quality of 57.
    t = iDiv16_16((q - lo) * (k + 1) + (hi - q) * k, hi - lo) - 65536;
  }
  const int u = 65536 - iMul16_16(t, 16384);
  return std::clamp(static_cast<int>((static_cast<int64_t>(u) * 100) >> 16), 0, 100);
}

namespace {

// Blocks are 12 pixels wide and cells 4, so bx = 2 gives 30 / 4 = 7, the middle one of cells 6 to
// 8.
inline int centreCell(const uint8_t* map, int cellsX, int bx, int by) {
  return map[((12 * by + 6) / 4) * cellsX + (12 * bx + 6) / 4];
}

}  // namespace

void Fingerprint::histogramPeriods(uint8_t* hist) {
  std::memset(hist + 1, 0, 8);
  if (blocksX <= 6 || blocksY <= 6) return;
  int count[8] = {};
  for (int by = 0; by < blocksY - 6; ++by) {
    for (int bx = 0; bx < blocksX - 6; ++bx) {
      if ((centreCell(cellMap, cellsX, bx, by) & 15) != 1) continue;
      // Rounds to units of eight: 83 gives 87 >> 3 = 10, bin 3. Values beyond 7 to 14 fall into
      // the end bins.
      ++count[std::clamp((periodMap[by * blocksX + bx] + 4) >> 3, 7, 14) - 7];
    }
  }
  int total = 0;
  for (int v : count) total += v;
  if (total == 0) total = 1;
  for (int i = 0; i < 8; ++i) hist[1 + i] = static_cast<uint8_t>(std::min(count[i] * 256 / total, 255));
}

// Needs hist[1..8] from histogramPeriods. The result is twice the fullest bin (the lowest on a
// tie), moved by one towards a clearly closer neighbour: bin 3 with 120, left 100 and right 60 has
// 3 * 20 < 2 * 60 and gives 5. A missing neighbour counts as 0 and cannot pull, which keeps the
// result in 0 to 14.
void Fingerprint::histogramDominantPeriod(uint8_t* hist) {
  const uint8_t* bins = hist + 1;
  int b = 0;
  for (int i = 1; i < 8; ++i) {
    if (bins[i] > bins[b]) b = i;
  }
  const int m = bins[b];
  const int l = b == 0 ? 0 : bins[b - 1];
  const int r = b == 7 ? 0 : bins[b + 1];
  hist[0] = static_cast<uint8_t>(2 * b - (3 * (m - l) < 2 * (m - r) ? 1 : 0) +
                                 (3 * (m - r) < 2 * (m - l) ? 1 : 0));
}

void Fingerprint::histogramSmoothness(uint8_t* hist) {
  std::memset(hist + 9, 0, 4);
  if (blocksX <= 6 || blocksY <= 6) return;
  uint16_t* d = new uint16_t[blockCount]();
  for (int by = 0; by < blocksY - 6; ++by) {
    for (int bx = 0; bx < blocksX - 6; ++bx) {
      if (centreCell(cellMap, cellsX, bx, by) != 1) continue;
      const OrientationByte o{orientationMap[by * blocksX + bx]};
      uint16_t sum = 0;
      for (int j = std::max(by - 2, 0); j <= std::min(by + 2, blocksY - 1); ++j) {
        for (int i = std::max(bx - 2, 0); i <= std::min(bx + 2, blocksX - 1); ++i) {
          if ((i == bx && j == by) || (centreCell(cellMap, cellsX, i, j) & 15) != 1) continue;
          const OrientationByte o2{orientationMap[j * blocksX + i]};
          sum = static_cast<uint16_t>(sum + angleDistance(o, o2));
        }
      }
      d[by * blocksX + bx] = sum;
    }
  }
  int count[8] = {};
  for (int by = 0; by < blocksY - 6; ++by) {
    for (int bx = 0; bx < blocksX - 6; ++bx) {
      if ((centreCell(cellMap, cellsX, bx, by) & 15) != 1) continue;
      ++count[std::min((3 * d[by * blocksX + bx]) >> 4, 255) >> 5];
    }
  }
  delete[] d;
  int total = 0;
  for (int v : count) total += v;
  if (total == 0) total = 1;
  // Only the four smoothest bins are stored, but total covers all eight, so rough blocks lower the
  // stored shares. A bin saturates at 255 once it holds half of the blocks.
  for (int i = 0; i < 4; ++i) hist[9 + i] = static_cast<uint8_t>(std::min(count[i] * 512 / total, 255));
}

void Fingerprint::histogramMinutiaePairs(uint8_t* hist) {
  int count[8] = {};
  const int n = minutiae ? minutiae->getCount() : 0;
  for (int i = 0; i < n; ++i) {
    const MinutiaePoint& a = minutiae->getMinutia(i);
    for (int j = 0; j < n; ++j) {
      if (i == j) continue;
      const MinutiaePoint& b = minutiae->getMinutia(j);
      const int dx = b.x() - a.x(), dy = b.y() - a.y();
      // Keeps pairs up to 160 pixels apart (160 * 160 = 25600). Each pair is seen from both ends,
      // as (i, j) and (j, i).
      if (dx * dx + dy * dy >= 25601) continue;
      const TurnAngle toward{lookupAngle((a.x() - b.x()) * 256, (a.y() - b.y()) * 256)};
      const int ta = a.angle(), tb = b.angle();
      // The neighbour's direction rounded to the nearest step, as in the feature vectors, then
      // an eighth of a turn a bin.
      const int sector = relativeDirection(toward, MinutiaAngle{a.angle()}, QuarterSteps::Nearest).steps >> 5;
      // Two sectors share a bin, and the angle difference modulo 256 picks the half: sector 5 with
      // angles 10 and 200 gives a difference of 66 and bin 2; with the angles swapped it is 190
      // and bin 6.
      const int bin = (sector + (((ta - tb) & 255) >= 128 ? 8 : 0)) >> 1;
      ++count[bin];
    }
  }
  int total = 0;
  for (int v : count) total += v;
  total = total ? 3 * total : 1;
  for (int i = 0; i < 8; ++i) hist[13 + i] = static_cast<uint8_t>(std::min(count[i] * 4096 / total, 255));
}
