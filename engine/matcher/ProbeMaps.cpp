// The probe maps of the fast record search, the neighbour offset patterns and the short
// feature-vector distances.
#include "engine/matcher/ProbeMaps.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <tuple>
#include <vector>

#include "engine/matcher/MinutiaUnits.h"
#include "engine/matcher/NumericalConstants.h"

namespace {

// Quarter-cell distance from point f (0..3) to cell k of width 4.
int quarterDistance(int f, int k) {
  // Cell k covers quarter steps 4k to 4k + 3, so the result is 0 inside it and otherwise the steps
  // to its nearer edge. With f = 1, cell 1 gives 4 - 1 = 3 and cell -1 gives 1 - (-1) = 2.
  if (f >= 4 * k && f <= 4 * k + 3) return 0;
  return f < 4 * k ? 4 * k - f : f - (4 * k + 3);
}

NeighborOffsetTable buildNeighborOffsets() {
  NeighborOffsetTable t{};
  int at = 0;
  for (int pattern = 0; pattern < 16; ++pattern) {
    const int fd = pattern >> 2;
    const int fa = pattern & 3;
    std::vector<std::array<int, 3>> triples;
    // Beyond these ranges the cost exceeds 14 on its own.
    for (int dc = -8; dc <= 8; ++dc)
      for (int dr = -12; dr <= 12; ++dr) {
        const int cost = neighborCostD1(quarterDistance(fd, dc)) + neighborCostD2(quarterDistance(fa, dr));
        if (cost <= 14) triples.push_back({cost, dc, dr});
      }
    // Ascending cost lets fillMinutiaeFeatureMap2 stop at the first triple that costs too much; in
    // any other order it would miss cheaper ones further on.
    std::sort(triples.begin(), triples.end());
    t.neighbor_offsets[pattern] = at;
    for (const auto& tr : triples) {
      if (at + 3 > 6480) break;  // the rule gives exactly 6,480
      t.neighbor_offset_values[at++] = tr[0];
      t.neighbor_offset_values[at++] = tr[1];
      t.neighbor_offset_values[at++] = tr[2];
    }
  }
  t.neighbor_offsets[16] = at;
  return t;
}

// Turns a cost into a term of 7 to 15, so three pairs add up to 21 to 45. Cost 0 gives 7, cost 8
// gives 23 >> 1 = 11, and from 15 on the term is 15, so the limits 15 and 16 give the same
// results.
inline int termMap(int x, int limit) { return x < limit ? (x + 15) >> 1 : 15; }

// A pair's 6-bit codes, both bytes truncated to 64 steps, and the fraction of the bits they
// drop: as the feature map's cells and patterns are made.
struct PairCodes {
  int A, B, F;
};
PairCodes pairCodes(const uint8_t* pair) {
  const MinutiaAngle p{pair[0]}, q{pair[1]};
  return PairCodes{toCoarseAngle(p, QuarterSteps::Floor).steps, toCoarseAngle(q, QuarterSteps::Floor).steps,
                   quartersDropped(p) * 4 + quartersDropped(q)};
}

// Triples of the 12-byte reference each pair may use: pair 0 -> 0, 1; 1 -> 0, 1, 2; 2 -> 1, 2, 3.
constexpr int kFirstTriple[3] = {0, 0, 1};
constexpr int kLastTriple[3] = {1, 2, 3};

}  // namespace

// Both step functions expect x of 0 or more. D1 climbs by about two thirds a step (1, 2, 3, 4 give
// 0, 1, 1, 2) and D2 by about two fifths (3 gives 39 >> 5 = 1), so an error in direction costs
// more than one in angle difference.
int neighborCostD1(int x) { return x == 0 ? 0 : (2 * x - 1) / 3; }
int neighborCostD2(int x) { return (13 * x) >> 5; }

const NeighborOffsetTable& neighborOffsetTable() {
  static const NeighborOffsetTable table = buildNeighborOffsets();
  return table;
}

// D1 and D2 of the circular difference min(|d|, 64 - |d|), d = index - 63.
const int32_t hlp_dst1[127] = {
    0, 1, 1, 2, 3, 3, 4, 5, 5, 6, 7, 7, 8, 9, 9, 10,
    11, 11, 12, 13, 13, 14, 15, 15, 16, 17, 17, 18, 19, 19, 20, 21,
    20, 19, 19, 18, 17, 17, 16, 15, 15, 14, 13, 13, 12, 11, 11, 10,
    9, 9, 8, 7, 7, 6, 5, 5, 4, 3, 3, 2, 1, 1, 0, 0,
    0, 1, 1, 2, 3, 3, 4, 5, 5, 6, 7, 7, 8, 9, 9, 10,
    11, 11, 12, 13, 13, 14, 15, 15, 16, 17, 17, 18, 19, 19, 20, 21,
    20, 19, 19, 18, 17, 17, 16, 15, 15, 14, 13, 13, 12, 11, 11, 10,
    9, 9, 8, 7, 7, 6, 5, 5, 4, 3, 3, 2, 1, 1, 0,
};
const int32_t hlp_dst2[127] = {
    0, 0, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4, 5, 5, 6, 6,
    6, 7, 7, 8, 8, 8, 9, 9, 10, 10, 10, 11, 11, 12, 12, 13,
    12, 12, 11, 11, 10, 10, 10, 9, 9, 8, 8, 8, 7, 7, 6, 6,
    6, 5, 5, 4, 4, 4, 3, 3, 2, 2, 2, 1, 1, 0, 0, 0,
    0, 0, 1, 1, 2, 2, 2, 3, 3, 4, 4, 4, 5, 5, 6, 6,
    6, 7, 7, 8, 8, 8, 9, 9, 10, 10, 10, 11, 11, 12, 12, 13,
    12, 12, 11, 11, 10, 10, 10, 9, 9, 8, 8, 8, 7, 7, 6, 6,
    6, 5, 5, 4, 4, 4, 3, 3, 2, 2, 2, 1, 1, 0, 0,
};
const int32_t hlp_abs[31] = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                             1,  2,  3,  4,  5,  6,  7, 8, 9, 10, 11, 12, 13, 14, 15};

// ---- Minutiae map ----

// Nearer (lower code) entry low; the old low moves up and the old high is dropped.
void enterMinutiaeMapCell(uint32_t& cell, uint32_t entry) {
  const uint32_t low = cell & 0xFFFF;
  const uint32_t high = cell >> 16;
  const uint32_t code = entry >> 8;
  if (low == 0) {
    cell = entry;
  } else if (code < (low >> 8)) {
    cell = (low << 16) | entry;
  } else if (high == 0 || code < (high >> 8)) {
    cell = (entry << 16) | low;
  }
}

// Better (lower cost) entry high; an earlier entry of equal cost stays ahead.
void enterFeatureMapCell(uint32_t& cell, uint32_t entry) {
  const uint32_t high = cell >> 16;
  const uint32_t low = cell & 0xFFFF;
  const uint32_t cost = (entry >> 3) & 15;
  if (high == 0) {
    cell = entry << 16;
  } else if (low == 0) {
    if (cost < ((high >> 3) & 15))
      cell = (entry << 16) | high;
    else
      cell = (high << 16) | entry;
  } else if (cost < ((low >> 3) & 15)) {
    // The entry beats the low one, which is dropped; the high one stays first unless it is beaten
    // too. An entry that does not beat the low one leaves a full cell unchanged.
    if (cost < ((high >> 3) & 15))
      cell = (entry << 16) | high;
    else
      cell = (high << 16) | entry;
  }
}

int Minutiae::precalculateMinutiaeMap() {
  freeMinutiaeMap();
  if (width < 0 || height < 0 || (count > 0 && !minutiaePoints)) return -1;
  const int W = minutiaeMapWidth(width);
  const int H = minutiaeMapHeight(height);
  const size_t cells = static_cast<size_t>(W) * static_cast<size_t>(H);
  minutiaeMap = new (std::nothrow) uint8_t[cells * 4]();
  if (!minutiaeMap) return -1;
  minutiaeMapColumns = W;
  minutiaeMapRows = H;
  uint32_t* map = reinterpret_cast<uint32_t*>(minutiaeMap);
  // Entries carry the index in 8 bits: only the first 255 minutiae take part.
  const int n = storedCount();
  for (int i = 0; i < n; ++i) {
    const int x = minutiaePoints[i].x();
    const int y = minutiaePoints[i].y();
    // In shifted coordinates the minutia sits at x + 8, so x - 4 to x + 20 is 12 pixels to either
    // side. The upper limit width + 15 halves to column W - 1, which keeps the writes inside the
    // map.
    const int sx = x < 4 ? 0 : x - 4;
    const int sy = y < 4 ? 0 : y - 4;
    const int ex = std::min(x + 20, width + 15);
    const int ey = std::min(y + 20, height + 15);
    for (int v = sy; v <= ey; v += 2) {
      const int dy = y + 8 - v;
      for (int u = sx; u <= ex; u += 2) {
        const int dx = x + 8 - u;
        const int d2 = dx * dx + dy * dy;
        // Below 170 the root is at most 13 and the code at most 156, which fits the upper 8 bits
        // of an entry.
        if (d2 >= 170) continue;
        const int root = iSqrt(d2);
        // An exact hit gets code 1 and not 0, since an all-zero entry for minutia 0 would look
        // like an empty cell.
        const uint32_t code = root == 0 ? 1u : static_cast<uint32_t>(12 * root);
        enterMinutiaeMapCell(map[static_cast<size_t>(v >> 1) * W + (u >> 1)],
                          (code << 8) | static_cast<uint32_t>(i));
      }
    }
  }
  // Cleared after the entries are in, so the outermost ring is empty even where a minutia's disc
  // reaches it.
  for (int u = 0; u < W; ++u) {
    map[u] = 0;
    map[static_cast<size_t>(H - 1) * W + u] = 0;
  }
  for (int v = 0; v < H; ++v) {
    map[static_cast<size_t>(v) * W] = 0;
    map[static_cast<size_t>(v) * W + W - 1] = 0;
  }
  return 0;
}

void Minutiae::freeMinutiaeMap() {
  delete[] minutiaeMap;
  minutiaeMap = nullptr;
  minutiaeMapColumns = 0;
  minutiaeMapRows = 0;
}

int Minutiae::precalculateMinutiaeFeatureMap2(int view, uint8_t* buffer) {
  if (prepareMinutiaeFeatureMap2(view, buffer) != 0) return -1;
  fillMinutiaeFeatureMap2(0, 1);
  return 0;
}

// Picks the storage but does not clear it: the planes hold leftover bytes until
// fillMinutiaeFeatureMap2 has run for each slice. A caller's buffer must hold view + 1 blocks of
// kFeatureMapBytes. A -1 over the view or the vectors leaves the earlier map attached; a failed
// allocation leaves none.
int Minutiae::prepareMinutiaeFeatureMap2(int view, uint8_t* buffer) {
  if (view < 0) return -1;
  if (!extendedFeatureVectors && precalculateExtendedFeatureVectors() != 0) return -1;
  if (ownsFeatureMap) delete[] featureMap;
  featureMap = nullptr;
  ownsFeatureMap = false;
  uint8_t* block;
  if (buffer) {
    block = buffer + static_cast<size_t>(view) * kFeatureMapBytes;
  } else {
    block = new (std::nothrow) uint8_t[kFeatureMapBytes];
    if (!block) return -1;
    ownsFeatureMap = true;
  }
  featureMap = block;
  return 0;
}

// A slice clears and fills just the planes p with p % slices == slice, so slices do not touch one
// another's cells, and running all of them in any order gives the map of a single pass. A missing
// map or a slice out of range returns without reporting it.
void Minutiae::fillMinutiaeFeatureMap2(int slice, int slices) {
  if (!featureMap || slices < 1 || slice < 0 || slice >= slices) return;
  constexpr size_t kPlaneCells = 64 * 64;
  uint32_t* map = reinterpret_cast<uint32_t*>(featureMap);
  for (int p = slice; p < kFeatureMapPlanes; p += slices)
    std::memset(map + static_cast<size_t>(p) * kPlaneCells, 0, kPlaneCells * 4);
  const NeighborOffsetTable& offsets = neighborOffsetTable();
  const int n = storedCount();
  const int K = std::min(n - 1, 6);
  for (int i = 0; i < n; ++i) {
    const MinutiaePoint& mi = minutiaePoints[i];
    const uint8_t* row = closestMinutiae + static_cast<size_t>(i) * closestWidth;
    const uint8_t* vectors = extendedFeatureVectors + static_cast<size_t>(i) * 48;
    for (int k = 0; k < K && row[k] != 255; ++k) {
      const MinutiaePoint& mj = minutiaePoints[row[k]];
      const TurnAngle toward{lookupAngle((mi.x() - mj.x()) * 256, (mi.y() - mj.y()) * 256)};
      // Rounded, as the gallery's 12-byte feature vectors that address this map.
      const MinutiaAngle direction = relativeDirection(toward, MinutiaAngle{mi.angle()}, QuarterSteps::Nearest);
      int d = vectors[3 * k];
      const MinutiaAngle r{vectors[3 * k + 2]};
      // The cell's axes are both angles truncated to 64 steps, as the gallery side reads them;
      // the bits dropped pick the pattern that spreads the entry about that cell.
      const int pattern = quartersDropped(direction) * 4 + quartersDropped(r);
      const int rowCode = toCoarseAngle(r, QuarterSteps::Floor).steps;
      const int columnCode = toCoarseAngle(direction, QuarterSteps::Floor).steps;
      int first;
      int last;
      if (d > 127) {
        d = 127;
        first = 112;
        last = 127;
      } else {
        first = std::max(d - 15, 0);
        last = std::min(d + 15, 127);
      }
      const int32_t* t = offsets.neighbor_offset_values + offsets.neighbor_offsets[pattern];
      const int32_t* end = offsets.neighbor_offset_values + offsets.neighbor_offsets[pattern + 1];
      // Only this slice's planes; each cell sees its entries in the same order as in one pass.
      for (int p = first + ((slice - first % slices) + slices) % slices; p <= last; p += slices) {
        const int delta = std::abs(d - p);
        for (const int32_t* e = t; e < end && delta + e[0] < 14; e += 3) {
          // The sum is 0 to 13 here, so the cost is 7 to 14: it fits its 4 bits and is on the same
          // scale as termMap.
          const uint32_t cost = static_cast<uint32_t>((delta + e[0] + 15) >> 1);
          const uint32_t entry = static_cast<uint32_t>(i) * 128 + cost * 8 + 1;
          // Both axes are circular, so & 63 wraps the offsets round: column 62 with offset 3 lands
          // in column 1, and column 0 with offset -1 in column 63.
          const size_t cell = static_cast<size_t>(p) * 4096 + static_cast<size_t>((rowCode + e[2]) & 63) * 64 +
                              static_cast<size_t>((columnCode + e[1]) & 63);
          enterFeatureMapCell(map[cell], entry);
        }
      }
    }
  }
}

void Minutiae::freeMinutiaeFeatureMap2(const uint8_t* external) {
  if (external && !ownsFeatureMap) {
    // The caller's buffer: only forget it.
    featureMap = nullptr;
    return;
  }
  // An owned map survives a call that names an external buffer; passing null is what releases it.
  if (external) return;
  if (ownsFeatureMap) delete[] featureMap;
  featureMap = nullptr;
  ownsFeatureMap = false;
}

void Minutiae::freeCoresMinutiaeMap() {
  delete[] coresMap;
  coresMap = nullptr;
  coresMapCount = 0;
}

// ---- Feature-vector distances ----

int fVectorDist(const uint8_t* v, const uint8_t* ref) {
  int total = 0;
  for (int k = 0; k < 3; ++k) {
    const auto [A, B, F] = pairCodes(v + 2 * k);
    int best = -1;
    for (int t = kFirstTriple[k]; t <= kLastTriple[k]; ++t) {
      const uint8_t* r = ref + 3 * t;
      const int d1 = hlp_dst1[A - (r[1] & 63) + 63];
      // termMap gives 15 for a best of 4 or more, so a further triple whose d1 alone reaches 4
      // could not lower the term. The first triple is scored regardless, so best does not stay at
      // -1.
      if (t != kFirstTriple[k] && d1 >= 4) continue;
      const int D = d1 + hlp_dst2[B - (r[2] & 63) + 63] + hlp_abs[F - (r[0] & 15) + 15];
      if (best < 0 || D < best) best = D;
    }
    total += termMap(4 * best, 16);
  }
  return total;
}

int fVectorDist2(const uint8_t* v, const uint8_t* ref) {
  int total = 0;
  for (int k = 0; k < 3; ++k) {
    const auto [A, B, F] = pairCodes(v + 2 * k);
    int bestF = -1;
    int bestA = -1;
    int bestB = -1;
    for (int t = kFirstTriple[k]; t <= kLastTriple[k]; ++t) {
      const uint8_t* r = ref + 3 * t;
      // The three minima below are taken separately and may come from different triples, so this
      // test matters to the result: a further triple whose A is 7 or more steps away must not lend
      // its F or B.
      if (t != kFirstTriple[k] && hlp_dst1[A - (r[1] & 63) + 63] >= 4) continue;
      const int f = std::min(4 * std::abs(F - (r[0] & 15)), 15);
      const int a = angleDistance(CoarseAngle{static_cast<uint8_t>(A)}, CoarseAngle{r[1]});
      const int b = angleDistance(CoarseAngle{static_cast<uint8_t>(B)}, CoarseAngle{r[2]});
      if (bestF < 0 || f < bestF) bestF = f;
      if (bestA < 0 || a < bestA) bestA = a;
      if (bestB < 0 || b < bestB) bestB = b;
    }
    // The weights are 672 / 256 = 2.625 per step of A and 416 / 256 = 1.625 per step of B. F cost
    // 4, A 2 and B 1 give 4 + 5 + 1 = 10, a term of 12.
    total += termMap(bestF + ((bestA * 672) >> 8) + ((bestB * 416) >> 8), 16);
  }
  return total;
}

int fVectorFeatureDist(const uint8_t* v, const uint8_t* table) {
  int total = 0;
  // The pair's first byte is the low half of the index, so the table holds one cost for each pair
  // of byte values. A cost of 4 or more gives the full 15.
  for (int k = 0; k < 3; ++k) total += termMap(4 * table[v[2 * k] + 256 * v[2 * k + 1]], 15);
  return total;
}

int fVectorMapDist(const uint8_t* v, const uint8_t* map) {
  int total = 0;
  for (int k = 0; k < 3; ++k) {
    // Each pair has 144 bytes: costs of A at even and of B at odd places in the first 128, then 16
    // costs for F. The sum uses these ready-made costs, so no triples are compared.
    const uint8_t* block = map + 144 * k;
    const auto [A, B, F] = pairCodes(v + 2 * k);
    total += termMap(block[2 * A] + block[2 * B + 1] + block[128 + F], 15);
  }
  return total;
}
