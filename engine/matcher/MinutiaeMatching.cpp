// Rigid minutiae matching: seed pairs with alike neighbourhoods become rotation-and-
// translation hypotheses, each is paired and scored by the hypothesis network, and the best
// one's lines feed the final model. Every call is self-contained; the pair cache is shared
// by the seed search and all hypotheses of the call, so each neighbourhood comparison runs
// at most once.
#include "engine/matcher/MinutiaeMatching.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/matcher/MinutiaUnits.h"
#include "engine/matcher/NumericalConstants.h"

namespace {

using matching::kCacheBytes;
using matching::kMaxPairRecords;
using matching::kOutsideNeighbourhood;

// One per thread, so an observer sees only the matches run on the thread that set it.
thread_local MatchObserver* gObserver = nullptr;

constexpr int32_t kOffset = 13107;  // features enter the networks shifted by -0.2

int64_t sq(int64_t v) { return v * v; }

// In 64 bits, because coordinates far apart would overflow an int when squared.
int64_t squaredDistance(int x0, int y0, int x1, int y1) {
  return sq(int64_t{x0} - x1) + sq(int64_t{y0} - y1);
}

// Keeps the low 32 bits, so an oversized value wraps instead of saturating. The unsigned steps
// make that wrap well defined.
int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// 12 neighbour-similarity bytes of (p, g), computed once with `neighbours` entries; the
// gallery vectors also as columns (Minutiae::vectorColumns), 48 bytes per minutia.
int8_t* cacheEntry(int8_t* cache, int probeCount, int p, int g, const uint8_t* probeVectors,
                   const uint8_t* galleryVectors, const uint8_t* galleryColumns, int neighbours) {
  int8_t* e = cache + (static_cast<size_t>(p) + static_cast<size_t>(probeCount) * g) * kCacheBytes;
  // A negative first byte means not computed yet, the state in which matchMinutiae creates the
  // cache. The first caller decides the depth: an entry the seed search made with 6 neighbours is
  // reused as it is when pairing asks for 4.
  if (e[0] >= 0) return e;
  const uint8_t* a = probeVectors + static_cast<size_t>(p) * 48;
  const uint8_t* b = galleryVectors + static_cast<size_t>(g) * 48;
  if (galleryColumns)
    Minutiae::vectorDiff2Extended(a, b, galleryColumns + static_cast<size_t>(g) * 48, e, neighbours);
  else
    Minutiae::vectorDiff2Extended(a, b, e, neighbours);
  return e;
}

// Without type data no minutia counts as an ending, so two such templates compare as alike.
bool endingBit(const uint8_t* types, int i) { return types && ((types[i >> 3] >> (i & 7)) & 1); }

// 1 for two endings, 0 for two that are not, 2 for a mixed pair. The score terms and the relation
// counters are indexed by these values.
int typeRelation(bool a, bool b) {
  if (a && b) return 1;
  if (!a && !b) return 0;
  return 2;
}

// Rounds to the nearest whole unit of 1024: 1536 gives 2 and 511 gives 0.
int hullPixels(const Minutiae& t, int x, int y) {
  return static_cast<int>((int64_t{t.convexHullDistance(x, y, 256)} + 512) >> 10);
}

// These tables must have been computed before matching. Only the gallery needs the lookup grid,
// because pairing searches the gallery by cell and walks the probe in order.
bool hasMatchingTables(const Minutiae& t, bool gallery) {
  if (!t.getMinutiaePoints() || !t.getExtendedFeatureVectors() || !t.getClosestMinutiae()) return false;
  if (!t.getConvexHull().points || !t.getConvexHull().inverseLengths) return false;
  if (gallery && (!t.getLookupStarts() || !t.getLookupList())) return false;
  return true;
}

// Sums over the pairs of one group, widened to 64 bits for the products of the global line.
struct GroupTotals {
  int64_t count = 0, score = 0, distance = 0, missing = 0;
  int64_t similarity[4] = {0, 0, 0, 0};
};

}  // namespace

void setMatchObserverForTesting(MatchObserver* observer) { gObserver = observer; }

MatchObserver* matchObserver() { return gObserver; }

// Turns a pair record into the network's fixed-point inputs, where 65536 is 1.0. A record fills
// either slots 0 to 6 or 7 to 13 of first and leaves the others 0, so adding the two halves picks
// the group in use. A score of 400 gives (400 * 73 >> 1) - 13107 = 1493.
void matching::localLine(const PairRecord& r, int32_t* v) {
  const int16_t* f = r.first;
  const int16_t* e = r.second;
  v[0] = ((int64_t{f[0] + f[7]} * 73) >> 1) - kOffset;
  v[1] = ((int64_t{f[1] + f[8]} * 13107) >> 1) - kOffset;
  v[2] = low32(int64_t{f[2] + f[9]} * 32768) - kOffset;
  for (int n = 0; n < 4; ++n) v[3 + n] = ((int64_t{f[3 + n] + f[10 + n]} * 5243) >> 2) - kOffset;
  const int64_t seed = (int64_t{f[14]} * 5243) >> 3;
  // Caps the distance from the seed at 1.5 before the shift. A stored distance of 149 gives 97650
  // and is kept, while 150 gives 98306 and is capped.
  v[7] = seed >= 98305 ? 85197 : low32(seed - kOffset);
  // The relation flags of both groups are merged: 52429 for the relation that holds, -13107 for
  // the other two.
  for (int n = 0; n < 3; ++n) v[8 + n] = low32(int64_t{e[n] + e[3 + n]} * 65536 - kOffset);
  const int16_t near[4] = {e[6], e[7], e[10], e[11]};
  for (int n = 0; n < 4; ++n) v[11 + n] = near[n] * 819 - kOffset;
  for (int n = 0; n < 8; ++n) v[15 + n] = ((e[12 + n] * 392) >> 1) - kOffset;
}

// Pairs the probe's minutiae with the gallery under one transformation, scores the result and
// keeps it if it beats *bestScore. It relies on the hull distances and neighbourhood sizes already
// set in w for this seed pair. The return value is 0 in every case; results come back through the
// pointers.
int Minutiae::evaluateTransformation(const GenericTransformation& T, const GenericTransformation& inverse,
                                     HypothesisWork& w, BestHypothesis* best, MatchOutputs* out,
                                     MinutiaeNeuralMatcher* network, int* pairCountOut, int* bestScore,
                                     int* scoreOut) {
  (void)inverse;  // pairing maps probe minutiae only; the caller made the gallery's hull distances
  const Minutiae& gallery = *w.gallery;
  const MinutiaePoint* pp = getMinutiaePoints();
  const MinutiaePoint* gp = gallery.getMinutiaePoints();
  const uint8_t* pv = getExtendedFeatureVectors();
  const uint8_t* gv = gallery.getExtendedFeatureVectors();
  const uint8_t* pc = getClosestMinutiae();
  const uint8_t* gc = gallery.getClosestMinutiae();
  const uint8_t* ptypes = getMinutiaeTypes();
  const uint8_t* gtypes = gallery.getMinutiaeTypes();
  const uint16_t* starts = gallery.getLookupStarts();
  const uint8_t* list = gallery.getLookupList();
  const int columns = gallery.getLookupColumns();
  const int rows = gallery.getLookupRows();
  const int r = w.rotation & 255;
  const MinutiaePoint& seed = pp[w.probeSeed];

  // The tables in w are shared by all hypotheses, so the last one's pairs have to be wiped first.
  for (int k = 0; k < w.probeCount; ++k) std::fill(w.pairTable[k], w.pairTable[k] + 4, int16_t{-1});
  std::fill(w.galleryMarks, w.galleryMarks + w.galleryCount, uint16_t{0});

  GroupTotals groups[2];
  int64_t relations[6] = {0, 0, 0, 0, 0, 0};
  int64_t pairs = 0, unpaired = 0, penalty = 0, scoreSum = 0, shiftedSum = 0;
  PairRecord records[kMaxPairRecords];
  int recordCount = 0;

  // Pairing is greedy in stored order: a gallery minutia taken by an earlier k is not given up to
  // a later one that fits better.
  for (int k = 0; k < w.probeCount; ++k) {
    if (w.probeHull[k] == kOutsideNeighbourhood) continue;
    const MinutiaePoint& m = pp[k];
    int X, Y;
    T.getCoordinates(m.x(), m.y(), X, Y);
    const int seedDistance = iSqrt65536(static_cast<int>(
        std::min<int64_t>(squaredDistance(m.x(), m.y(), seed.x(), seed.y()), INT32_MAX)));
    const uint8_t* vk = pv + static_cast<size_t>(k) * 48;
    // Cells are 16 pixels wide. A point less than a cell outside the grid is moved to the border
    // cell: X = -5 gives cell -1 and then 0. X = -20 gives cell -2, stays outside and finds no
    // partner.
    int cx = X >> 4, cy = Y >> 4;
    if (cx == -1) cx = 0;
    if (cy == -1) cy = 0;
    if (cx == columns) cx = columns - 1;
    if (cy == rows) cy = rows - 1;
    int bestG = -1, bestS = 0, bestDist = 0, bestMissing = 0;
    int8_t* bestEntry = nullptr;
    bool bestEnding = false;
    if (cx >= 0 && cy >= 0 && cx < columns && cy < rows) {
      const size_t cell = static_cast<size_t>(cy) * columns + cx;
      for (uint32_t at = starts[cell]; at < starts[cell + 1] && list[at] != 0; ++at) {
        const int g = list[at];
        if (g >= w.galleryCount || w.galleryMarks[g] != 0) continue;
        const MinutiaePoint& gm = gp[g];
        int64_t d2 = squaredDistance(gm.x(), gm.y(), X, Y);
        // More than 18 pixels away.
        if (d2 > 324) continue;
        // Asked for only after the distance test, so that far pairs cost no vector comparison.
        int8_t* e = cacheEntry(w.cache, w.probeCount, k, g, pv, gv, w.galleryColumns, 4);
        const int S = e[0] + e[1] + e[2] + e[3] + e[6] + e[7] + e[8] + e[9];
        // The similarity sum is scaled and capped at 32. A sum of 100 gives (7327 >> 8) - 19 = 9.
        int L = std::min(((S * 72 + 127) >> 8) - 19, 32);
        int a = 0, b = 0;
        const uint8_t* ck = pc + static_cast<size_t>(k) * kClosestWidth;
        const uint8_t* cg = gc + static_cast<size_t>(g) * kClosestWidth;
        for (int n = 0; n < 4; ++n) {
          // Counts a near neighbour as missing when it has no similarity although it should have
          // been seen. Those with a hull distance below -16 are left out, as the other print may
          // simply not reach there.
          if (ck[n] < 255 && ck[n] < w.probeCount && e[n] <= 0 && w.probeHull[ck[n]] >= -16) ++a;
          if (cg[n] < 255 && cg[n] < w.galleryCount && e[6 + n] <= 0 && w.galleryHull[cg[n]] >= -16) ++b;
        }
        // No missing neighbour adds 7, six add nothing and all eight take off 2.
        L += ((6 - a - b) * 18 + 7) >> 4;
        // Between 12 and 18 pixels a pair needs good neighbourhoods: L of at least -9, or -17 up
        // to 13 pixels. It is then scored as if it were 12 pixels away.
        if (d2 >= 145) {
          if (L >= -9 || (d2 <= 169 && L >= -17))
            d2 = 144;
          else
            continue;
        }
        // The gallery angle is turned back by the rotation, wrapping at 256. A difference of 18 or
        // more, about 25 degrees, excludes the pair.
        const int delta = angleDistance(MinutiaAngle{static_cast<uint8_t>(gm.angle() - r)}, MinutiaAngle{m.angle()});
        if (delta >= 18) continue;
        const bool ending = endingBit(ptypes, k);
        const int t = typeRelation(ending, endingBit(gtypes, g));
        const int dist = iSqrt256(static_cast<int>(d2));
        // With L = 16, an angle difference of 4, dist 0, vk[9] = 60 and two bifurcations the score
        // is 688 + 906 - 56 + 170 + 21 = 1729. A mixed pair loses 69 instead.
        const int s = 43 * L + 906 - 14 * delta - 25 * dist + (vk[9] > 54 ? 170 : 94) +
                      (t == 0 ? 21 : (t == 1 ? 20 : -69));
        if (s <= -1024) continue;
        // A tie keeps the candidate that comes first in the cell's list.
        if (bestG < 0 || s > bestS) {
          bestG = g;
          bestS = s;
          bestDist = dist;
          bestMissing = a + b;
          bestEntry = e;
          bestEnding = ending;
        }
      }
    }
    if (bestG < 0) {
      // Only a minutia on or inside the gallery's hull is held against the match. The penalty is
      // 53 or 20 by vk[9], and 12 more from 40 pixels inwards.
      if (w.probeHull[k] >= 0) {
        ++unpaired;
        penalty += (vk[9] > 36 ? 53 : 20) + (w.probeHull[k] >= 40 ? 12 : 0);
      }
      continue;
    }
    const int g = bestG;
    const int s = bestS;
    const uint8_t* vg = gv + static_cast<size_t>(g) * 48;
    const int t = typeRelation(bestEnding, endingBit(gtypes, g));
    w.pairTable[k][0] = static_cast<int16_t>(g);
    w.pairTable[k][1] = static_cast<int16_t>(X);
    w.pairTable[k][2] = static_cast<int16_t>(Y);
    w.pairTable[k][3] = static_cast<int16_t>(s);
    // Steps of 32 up to 31, with 1 for a negative score. The class is packed above k + 1, which
    // needs 9 bits for k = 255; the + 1 keeps the mark of probe 0 from looking unpaired. A score
    // of 200 for k = 9 gives 6 * 512 + 10 = 3082.
    const int pairClass = s >= 0 ? std::min(s >> 5, 31) : 1;
    w.galleryMarks[g] = static_cast<uint16_t>((pairClass << 9) + k + 1);
    // Splits the pairs by the sum of two vector bytes from each side. The networks get separate
    // totals for the two groups.
    const int group = (vk[0] + vk[3] + vg[0] + vg[3] <= 139) ? 0 : 1;
    GroupTotals& G = groups[group];
    int sims[4];
    for (int n = 0; n < 4; ++n) sims[n] = 2 * (bestEntry[n] + bestEntry[n + 6]);
    ++G.count;
    G.score += s;
    G.distance += bestDist;
    G.missing += bestMissing;
    for (int n = 0; n < 4; ++n) G.similarity[n] += sims[n];
    ++relations[t + 3 * group];
    ++pairs;
    scoreSum += s;
    shiftedSum += s - 94;

    PairRecord rec;
    // The slots of the other group must be zero, because localLine adds both halves.
    std::memset(&rec, 0, sizeof rec);
    const int base = group == 0 ? 0 : 7;
    rec.first[base] = static_cast<int16_t>(s);
    rec.first[base + 1] = static_cast<int16_t>(bestDist);
    rec.first[base + 2] = static_cast<int16_t>(bestMissing);
    for (int n = 0; n < 4; ++n) rec.first[base + 3 + n] = static_cast<int16_t>(sims[n]);
    rec.first[14] = static_cast<int16_t>(seedDistance);
    rec.second[t + 3 * group] = 1;
    rec.second[6] = vk[0];
    rec.second[7] = vk[3];
    rec.second[8] = m.quality();
    rec.second[9] = gp[g].quality();
    rec.second[10] = vg[0];
    rec.second[11] = vg[3];
    for (int n = 12; n < 20; ++n) rec.second[n] = 256;
    if (recordCount < kMaxPairRecords) {
      records[recordCount++] = rec;
    } else {
      // With the table full, the new pair replaces the weakest one if it scores higher. The score
      // is in slot 0 or 7 depending on the group and the other slot is 0, hence the max.
      int lowest = 0;
      for (int q = 1; q < kMaxPairRecords; ++q)
        if (std::max(records[q].first[0], records[q].first[7]) <
            std::max(records[lowest].first[0], records[lowest].first[7]))
          lowest = q;
      if (std::max(records[lowest].first[0], records[lowest].first[7]) < s) records[lowest] = rec;
    }
  }

  // Gallery minutiae left over count only from three pairs on, the same threshold below which Q
  // and Q2 are set to 0.
  if (pairs >= 3) {
    for (int g = 0; g < w.galleryCount; ++g) {
      if (w.galleryMarks[g] != 0 || w.galleryHull[g] < 0) continue;
      ++unpaired;
      penalty += (gv[static_cast<size_t>(g) * 48 + 9] < 37 ? 20 : 53) + (w.galleryHull[g] >= 40 ? 12 : 0);
    }
  }

  // Global line: 64-bit products, truncating divisions, 0 for a zero divisor.
  int32_t global[neural::kGlobalLine];
  {
    const int64_t P = pairs, U = unpaired;
    const int64_t N = w.probeNeighbourhood + w.galleryNeighbourhood;
    const int64_t Q = pairs < 3 ? 0 : scoreSum - penalty;
    const int64_t Q2 = pairs < 3 ? 0 : shiftedSum;
    // Weighted size of the comparison, used as a divisor. With 8 unpaired, 10 pairs and a
    // neighbourhood sum of 40 it is 120 + 300 + 1400 = 1820.
    const int64_t W = 15 * U + 30 * P + 35 * N;
    const MinutiaePoint& gs = gp[w.gallerySeed];
    // How differently the seed lies from its centroid in the two prints.
    const int64_t dx = (int64_t{seed.x()} - w.probeCentroidX) - (int64_t{gs.x()} - w.galleryCentroidX);
    const int64_t dy = (int64_t{seed.y()} - w.probeCentroidY) - (int64_t{gs.y()} - w.galleryCentroidY);
    auto div = [](int64_t a, int64_t b) { return b == 0 ? int64_t{0} : a / b; };
    auto put = [&](int i, int64_t v) { global[i] = low32(v - kOffset); };
    put(0, (dx * 5543) >> 3);  // 5543 here, 5243 in value 3: the trained tables use both
    put(1, (dy * 5543) >> 3);
    put(2, int64_t{rotationMagnitude(MinutiaAngle{static_cast<uint8_t>(r)})} << 9);
    put(3, (dx * 5243) >> 3);
    put(4, (dy * 5243) >> 3);
    put(5, N * 546);
    put(6, (U * 13107) >> 2);
    put(7, div(Q * 74273, W) >> 1);
    put(8, div(Q2 * 74273, W) >> 1);
    put(9, div(Q * 11883, N) >> 4);
    put(10, div(Q2 * 11883, N) >> 4);
    put(11, (P * 13107) >> 2);
    put(12, P * 164 * P);
    static const int64_t kModelRatio[8] = {26214, 26, 5243, 13107, 524, 524, 524, 524};
    for (int gidx = 0; gidx < 2; ++gidx) {
      // Each group fills eight values, 13 to 20 and 21 to 28, and the six relation counters follow
      // at 29. The order must match what the network was trained with.
      const GroupTotals& G = groups[gidx];
      const int at = 13 + 8 * gidx;
      const int64_t totals[8] = {G.count, G.score, G.distance, G.missing,
                                 G.similarity[0], G.similarity[1], G.similarity[2], G.similarity[3]};
      for (int n = 0; n < 8; ++n) put(at + n, (totals[n] * kModelRatio[n]) >> 2);
    }
    for (int n = 0; n < 6; ++n) put(29 + n, (relations[n] * 13107) >> 1);
    put(35, (int64_t{w.probeCount} * 4369) >> 2);
    put(36, (int64_t{w.galleryCount} * 4369) >> 2);
    // A higher quality gives a lower input: 40 gives 85197 - 65540 = 19657. Quality 0 or less gets
    // a fixed value instead.
    auto quality = [](int q) { return q > 0 ? 85197 - ((q * 3277) >> 1) : -13113; };
    global[37] = quality(gallery.getFingerQuality());
    global[38] = quality(getFingerQuality());
  }

  // Stays the score when no network is given.
  int score = 100;
  const int usedRecords = std::min(recordCount, kMaxPairRecords);
  if (network) {
    int32_t line[neural::kPairLine];
    for (int q = 0; q < usedRecords; ++q) {
      matching::localLine(records[q], line);
      // The pair lines go in before the global line, whose call returns the score.
      network->addLocalLine(line);
    }
    score = network->addGlobalLine(global);
  }
  // The observer's return value replaces the score, so a test can steer which hypothesis wins.
  if (gObserver)
    score = gObserver->onHypothesis(w.probeSeed, w.gallerySeed, r, static_cast<int>(pairs), records,
                                    usedRecords, global, *T.get(), score);
  // Set before the comparison, because the caller's top list also takes hypotheses that do not
  // become the best.
  if (pairCountOut) *pairCountOut = static_cast<int>(pairs);
  if (scoreOut) *scoreOut = score;
  // An equal score does not replace the best, so the order in which hypotheses are tried decides
  // ties.
  if (score <= *bestScore) return 0;
  *bestScore = score;
  if (out && out->wanted) {
    if (out->pairCount) {
      int n = 0;
      for (int g = 0; g < w.galleryCount; ++g) {
        const uint16_t mark = w.galleryMarks[g];
        if (!mark) continue;
        // Undoes the packing of the marks: the low 9 bits less one are the probe index, the bits
        // above are the class. Pairs are listed by rising gallery index.
        if (out->probeIndexes) out->probeIndexes[n] = static_cast<uint8_t>((mark - 1) & 0xFF);
        if (out->galleryIndexes) out->galleryIndexes[n] = static_cast<uint8_t>(g);
        if (out->pairClasses) out->pairClasses[n] = static_cast<uint8_t>(mark >> 9);
        ++n;
      }
      *out->pairCount = n;
    }
    if (out->rotation) *out->rotation = r;
    int c, s, ox, oy;
    T.getTransformationParameters(c, s, ox, oy);
    // Rounds from 1024ths to the nearest pixel.
    if (out->translationX) *out->translationX = low32(int64_t{ox} + 512) >> 10;
    if (out->translationY) *out->translationY = low32(int64_t{oy} + 512) >> 10;
  }
  if (best) {
    best->rotation = r & 255;
    best->probeSeedX = seed.x();
    best->probeSeedY = seed.y();
    best->gallerySeedX = gp[w.gallerySeed].x();
    best->gallerySeedY = gp[w.gallerySeed].y();
    // All rows are reset, including those past probeCount, so that no pair of an earlier best
    // remains. The copy is needed because w is overwritten by the next hypothesis.
    for (int k = 0; k < matching::kMaxMinutiae; ++k)
      std::fill(best->pairTable[k], best->pairTable[k] + 4, int16_t{-1});
    for (int k = 0; k < w.probeCount; ++k) std::copy(w.pairTable[k], w.pairTable[k] + 4, best->pairTable[k]);
    best->recordCount = usedRecords;
    std::copy(records, records + usedRecords, best->records);
    std::copy(global, global + neural::kGlobalLine, best->global);
  }
  return 0;
}

namespace {

using matching::Candidate;
using matching::kEmptyCost;
using matching::kEmptyKey;

}  // namespace

// Makes seeds dearer the closer their rotation D comes to the limit R. For R = 64 the cost is 12
// above 4, 24 above 8, 48 above 16 and 72 above 32. With an R above 127 the rotation counts
// double, and a half turn costs 12 more.
int matching::rotationPenalty(int D, int R) {
  int cost = 0;
  if (R > 127) {
    if (D == 128) cost += 12;
    D *= 2;
  }
  // The rungs in 64 bits: a caller's limit may lie within 8 of the largest int.
  const int64_t r = R;
  if (D > (r >> 1)) return cost + 72;
  if (D > ((r + 2) >> 2)) return cost + 48;
  if (D > ((r + 4) >> 3)) return cost + 24;
  if (D > ((r + 8) >> 4)) return cost + 12;
  return cost;
}

void matching::insertCandidate(Candidate* list, int regular, uint32_t key, int32_t cost) {
  // The list is sorted by rising cost and starts full of empty entries, so its last entry is the
  // one to beat. Slot list[regular], which matchMinutiae uses for something else, is not touched.
  if (regular <= 0 || cost >= list[regular - 1].cost) return;
  int at = regular - 1;
  while (at > 0 && list[at - 1].cost > cost) {
    list[at] = list[at - 1];
    --at;
  }
  list[at] = Candidate{key, cost};
}

// Keeps the list sorted by falling score with one entry for each seed pair, whose indexes are the
// low 16 bits of the key. Another rotation of the same seeds replaces its entry only when it
// scores higher, and then moves up.
void matching::updateTopList(IntCouple* list, int capacity, int* count, uint32_t key, int score) {
  if (capacity <= 0) return;
  const uint32_t seeds = key & 0xFFFF;
  for (int i = 0; i < *count; ++i) {
    if ((static_cast<uint32_t>(list[i].x) & 0xFFFF) != seeds) continue;
    if (score <= list[i].y) return;
    list[i].x = static_cast<int32_t>(key);
    list[i].y = score;
    for (int j = i; j > 0 && list[j - 1].y < list[j].y; --j) std::swap(list[j - 1], list[j]);
    return;
  }
  if (*count > 0 && score <= list[*count - 1].y) return;
  int at = 0;
  while (at < *count && list[at].y >= score) ++at;
  // In a full list the shift starts at the last slot, so the lowest entry drops out.
  const int last = std::min(*count, capacity - 1);
  for (int j = last; j > at; --j) list[j] = list[j - 1];
  if (at < capacity) list[at] = IntCouple{static_cast<int32_t>(key), score};
  if (*count < capacity) ++*count;
}

namespace {

// A non-match line of minutia m of `own`, whose image in `other` is (X, Y).
void nonMatchLine(const Minutiae& own, int ownCount, int m, const Minutiae& other, int otherCount, int X, int Y,
                  bool ownIsProbe, const int16_t (*pairTable)[4], const int32_t* galleryMarks, int32_t* line) {
  // The marks here are those matchMinutiae builds for the final step, score << 5 plus 1, and not
  // the packed class and index used while pairing. Nonzero means paired, and the shift gives the
  // score back.
  auto pairScore = [&](bool probeSide, int i, bool& paired) {
    if (probeSide) {
      paired = pairTable[i][0] >= 0;
      return paired ? galleryMarks[pairTable[i][0]] >> 5 : 0;
    }
    paired = galleryMarks[i] != 0;
    return galleryMarks[i] >> 5;
  };
  // Order: near paired, near unpaired, far paired, far unpaired for the minutia's own print, then
  // the same four around its image in the other print. Near is under 18 pixels, far under 36.
  int64_t counts[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int64_t sums[4] = {0, 0, 0, 0};
  const MinutiaePoint* op = own.getMinutiaePoints();
  const uint8_t* row = own.getClosestMinutiae() + static_cast<size_t>(m) * Minutiae::kClosestWidth;
  for (int n = 0; n < 16; ++n) {
    const int nb = row[n];
    if (nb == 255) break;
    const int64_t d2 = squaredDistance(op[m].x(), op[m].y(), op[nb].x(), op[nb].y());
    // Stopping here, rather than skipping, depends on each row of closest minutiae running from
    // the nearest outwards.
    if (d2 >= 1296) break;
    if (nb >= ownCount) continue;
    bool paired;
    const int s = pairScore(ownIsProbe, nb, paired);
    const int far = d2 < 324 ? 0 : 1;
    if (paired) {
      ++counts[2 * far];
      sums[far] += s;
    } else {
      ++counts[2 * far + 1];
    }
  }
  const MinutiaePoint* xp = other.getMinutiaePoints();
  for (int o = 0; o < otherCount; ++o) {
    const int64_t d2 = squaredDistance(xp[o].x(), xp[o].y(), X, Y);
    if (d2 >= 1296) continue;
    bool paired;
    const int s = pairScore(!ownIsProbe, o, paired);
    const int far = d2 < 324 ? 0 : 1;
    if (paired) {
      ++counts[4 + 2 * far];
      sums[2 + far] += s;
    } else {
      ++counts[5 + 2 * far];
    }
  }
  // Each minutia counted adds about 13107, which is 0.2 in the network's scale.
  for (int i = 0; i < 8; ++i) line[i] = low32((counts[i] * 52429) >> 2);
  const uint8_t* v = own.getExtendedFeatureVectors() + static_cast<size_t>(m) * 48;
  line[8] = ((v[0] + v[3]) * 5243) >> 2;
  for (int i = 9; i < 13; ++i) line[i] = 50176;
  for (int i = 0; i < 4; ++i) line[13 + i] = low32((sums[i] * 21) >> 4);
}

}  // namespace

// Compares this template, the probe, with gallery. Seed pairs are ranked by cost, the best of them
// are evaluated as hypotheses, and the winner's pairs and unpaired minutiae feed the final model.
// Returns the score divided by 100, or 0 when no comparison was possible.
int Minutiae::matchMinutiae(Minutiae* gallery, int maxRotation, int mode, int candidateCount, int* translationX,
                            int* translationY, int* rotation, int* pairCount, uint8_t* probeIndexes,
                            uint8_t* galleryIndexes, uint8_t* pairClasses, IntCouple* topList, int topCapacity,
                            int* topCount, MinutiaeNeuralMatcher3* finalModel) {
  // Cleared before the early returns, so the caller's list reads as empty after each of them.
  if (topCount) *topCount = 0;
  if (!gallery) return 0;
  // Only the first 256 of a larger template take part: the seed indexes and tables hold 256.
  const int np = std::min(count, matching::kMaxMinutiae);
  const int ng = std::min(gallery->count, matching::kMaxMinutiae);
  if (np < 6 || ng < 6) return 0;
  if (!hasMatchingTables(*this, false) || !hasMatchingTables(*gallery, true)) return 0;
  const MinutiaePoint* pp = minutiaePoints;
  const MinutiaePoint* gp = gallery->minutiaePoints;
  const uint8_t* pv = extendedFeatureVectors;
  const uint8_t* gv = gallery->extendedFeatureVectors;

  auto centroid = [](const MinutiaePoint* p, int n, int& cx, int& cy) {
    uint32_t sx = 0, sy = 0;  // 32-bit sums, as stored templates were scored
    for (int i = 0; i < n; ++i) {
      sx += static_cast<uint32_t>(static_cast<int32_t>(p[i].x()));
      sy += static_cast<uint32_t>(static_cast<int32_t>(p[i].y()));
    }
    cx = static_cast<int32_t>(sx) / n;
    cy = static_cast<int32_t>(sy) / n;
  };
  int pcx, pcy, gcx, gcy;
  centroid(pp, np, pcx, pcy);
  centroid(gp, ng, gcx, gcy);

  // Filled with -1, which cacheEntry takes as not computed. At most 256 * 256 entries.
  std::vector<int8_t> cache(static_cast<size_t>(np) * ng * kCacheBytes, int8_t{-1});
  std::vector<uint8_t> galleryColumns(static_cast<size_t>(ng) * 48);
  for (int j = 0; j < ng; ++j)
    Minutiae::vectorColumns(gv + static_cast<size_t>(j) * 48, galleryColumns.data() + static_cast<size_t>(j) * 48);
  // A negative count gives no candidates. The vector has one slot more, which mode 4 uses to
  // remember the seed pair to refine.
  const int regular = std::max(candidateCount, 0);
  std::vector<Candidate> candidates(static_cast<size_t>(regular) + 1, Candidate{kEmptyKey, kEmptyCost});

  const int R = maxRotation;
  // The direction matters: insertCandidate keeps the earlier of two equal costs, so ties go to the
  // higher indexes. Turning a loop round could change scores.
  for (int i = np - 1; i >= 0; --i) {
    for (int j = ng - 1; j >= 0; --j) {
      const int D = angleDistance(MinutiaAngle{gp[j].angle()}, MinutiaAngle{pp[i].angle()});
      // Tested before the cache is filled, so seeds rotated too far cost no vector comparison.
      if (D > R) continue;
      const int8_t* e = cacheEntry(cache.data(), np, i, j, pv, gv, galleryColumns.data(), 6);
      // Lower is better. Similarity bytes that sum to 300, with a rotation of 20 under a limit of
      // 64, cost 1024 - 300 + 48 = 772.
      int cost = 1024;
      for (int b = 0; b < kCacheBytes; ++b) cost -= e[b];
      cost += matching::rotationPenalty(D, R);
      // Both indexes fit a byte because np and ng are at most 256.
      matching::insertCandidate(candidates.data(), regular, static_cast<uint32_t>(i) | (static_cast<uint32_t>(j) << 8),
                                cost);
    }
  }

  std::vector<int16_t> probeHull(static_cast<size_t>(np)), galleryHull(static_cast<size_t>(ng));
  std::vector<int16_t> pairStore(static_cast<size_t>(np) * 4);
  std::vector<uint16_t> marks(static_cast<size_t>(ng));
  auto best = std::make_unique<BestHypothesis>();
  MinutiaeNeuralMatcher network;
  MatchOutputs outputs;
  outputs.translationX = translationX;
  outputs.translationY = translationY;
  outputs.rotation = rotation;
  outputs.pairCount = pairCount;
  // Without a pair count the caller could not tell how many entries were written, so the index
  // arrays are then left alone.
  if (pairCount) {
    outputs.probeIndexes = probeIndexes;
    outputs.galleryIndexes = galleryIndexes;
    outputs.pairClasses = pairClasses;
  }
  const bool keepTop = topList && topCount;
  int bestScore = matching::kStartScore;
  bool evaluated = false;

  SimpleTransformation forward, backward;
  HypothesisWork w{};
  w.gallery = gallery;
  w.probeCount = np;
  w.galleryCount = ng;
  w.probeHull = probeHull.data();
  w.galleryHull = galleryHull.data();
  w.cache = cache.data();
  w.galleryColumns = galleryColumns.data();
  w.pairTable = reinterpret_cast<int16_t(*)[4]>(pairStore.data());
  w.galleryMarks = marks.data();
  w.probeCentroidX = pcx;
  w.probeCentroidY = pcy;
  w.galleryCentroidX = gcx;
  w.galleryCentroidY = gcy;

  // Sets up everything that depends on the seed pair: neighbourhoods, their sizes and each
  // member's distance to the other print's hull. It uses the seeds' own angle difference d, and
  // evaluateAt reuses the values for d - 2 and d + 2.
  auto prepareSeed = [&](int i, int j) {
    const int d = (gp[j].angle() - pp[i].angle()) & 255;
    forward.setTransformationParameters(toTurnAngle(MinutiaAngle{static_cast<uint8_t>(d)}),
                                        pp[i].x(), pp[i].y(), gp[j].x(), gp[j].y());
    backward.setTransformationParameters(inverseTurnAngle(MinutiaAngle{static_cast<uint8_t>(d)}),
                                         gp[j].x(), gp[j].y(), pp[i].x(), pp[i].y());
    int sizeP = 0, sizeG = 0;
    for (int k = 0; k < np; ++k) {
      const int64_t dx = int64_t{pp[k].x()} - pp[i].x(), dy = int64_t{pp[k].y()} - pp[i].y();
      // An ellipse around the seed, just under 230 pixels sideways and about 286 up and down. The
      // seed itself always lies inside, so neither size is 0.
      if (dx * dx + ((dy * dy * 165) >> 8) <= 52899) {
        int X, Y;
        forward.getCoordinates(pp[k].x(), pp[k].y(), X, Y);
        probeHull[k] = static_cast<int16_t>(std::clamp(hullPixels(*gallery, X, Y), -1023, 32767));
        ++sizeP;
      } else {
        probeHull[k] = kOutsideNeighbourhood;
      }
    }
    for (int k = 0; k < ng; ++k) {
      const int64_t dx = int64_t{gp[k].x()} - gp[j].x(), dy = int64_t{gp[k].y()} - gp[j].y();
      if (dx * dx + ((dy * dy * 165) >> 8) <= 52899) {
        int X, Y;
        backward.getCoordinates(gp[k].x(), gp[k].y(), X, Y);
        galleryHull[k] = static_cast<int16_t>(std::clamp(hullPixels(*this, X, Y), -1023, 32767));
        ++sizeG;
      } else {
        galleryHull[k] = kOutsideNeighbourhood;
      }
    }
    w.probeSeed = i;
    w.gallerySeed = j;
    w.probeNeighbourhood = sizeP;
    w.galleryNeighbourhood = sizeG;
    return d;
  };

  // Evaluates the prepared seed pair at one rotation and tells whether it became the new best.
  // prepareSeed must have run for the same i and j.
  auto evaluateAt = [&](int i, int j, int d, int offset) {
    const int rot = (d + offset) & 255;
    const MinutiaAngle hr{static_cast<uint8_t>(rot)};
    forward.setTransformationParameters(toTurnAngle(hr), pp[i].x(), pp[i].y(), gp[j].x(), gp[j].y());
    backward.setTransformationParameters(inverseTurnAngle(hr), gp[j].x(), gp[j].y(), pp[i].x(),
                                         pp[i].y());
    w.rotation = rot;
    int pairs = 0, score = 0;
    const int before = bestScore;
    evaluateTransformation(GenericTransformation(&forward), GenericTransformation(&backward), w, best.get(),
                           &outputs, &network, &pairs, &bestScore, &score);
    evaluated = true;
    if (keepTop) {
      // Probe index, gallery index, rotation and pair count, one byte each. The count stops at 127
      // so that the key stays positive as a signed number.
      const uint32_t key = static_cast<uint32_t>(i) | (static_cast<uint32_t>(j) << 8) |
                           (static_cast<uint32_t>(rot) << 16) | (static_cast<uint32_t>(std::min(pairs, 127)) << 24);
      matching::updateTopList(topList, topCapacity, topCount, key, score);
    }
    return bestScore > before;
  };

  if (candidateCount >= 0 && (candidateCount > 0 || mode == 4)) {
    Candidate& refinement = candidates[regular];
    for (int c = 0; c < regular; ++c) {
      const Candidate entry = candidates[c];
      // The list is sorted, so the first empty entry ends it.
      if (entry.key == kEmptyKey) break;
      const int i = entry.key & 0xFF, j = (entry.key >> 8) & 0xFF;
      const int d = prepareSeed(i, j);
      // Mode 4 tries each candidate at one rotation and afterwards turns only the last one that
      // improved the best: 10 candidates take at most 12 evaluations. Other modes try three
      // rotations each, so 30.
      if (mode == 4) {
        if (evaluateAt(i, j, d, 0)) refinement = entry;
      } else {
        for (int offset : {-2, 0, 2}) evaluateAt(i, j, d, offset);
      }
    }
    if (mode == 4 && refinement.key != kEmptyKey) {
      const int i = refinement.key & 0xFF, j = (refinement.key >> 8) & 0xFF;
      // Needed again, since w still holds the neighbourhoods of the last candidate tried.
      const int d = prepareSeed(i, j);
      for (int offset : {-2, 2}) evaluateAt(i, j, d, offset);
    }
  }
  if (!evaluated) return 0;

  // Final verdict on the best hypothesis.
  std::unique_ptr<MinutiaeNeuralMatcher2> own;
  if (!finalModel) own = std::make_unique<MinutiaeNeuralMatcher2>();
  auto addLocal = [&](const int32_t* line) {
    if (gObserver) gObserver->onFinalLine(0, line);
    if (own) own->addLocalLine(line); else finalModel->addLocalLine(line);
  };
  auto addNonMatch = [&](const int32_t* line) {
    if (gObserver) gObserver->onFinalLine(1, line);
    if (own) own->addLocalNonMatchLine(line); else finalModel->addLocalNonMatchLine(line);
  };
  int32_t line[neural::kPairLine];
  for (int q = 0; q < std::min(best->recordCount, kMaxPairRecords); ++q) {
    matching::localLine(best->records[q], line);
    addLocal(line);
  }
  const MinutiaAngle hr{static_cast<uint8_t>(best->rotation)};
  // The transformations still belong to the last hypothesis evaluated, so they are rebuilt from
  // the best one's rotation and seeds.
  forward.setTransformationParameters(toTurnAngle(hr), best->probeSeedX, best->probeSeedY,
                                      best->gallerySeedX, best->gallerySeedY);
  backward.setTransformationParameters(inverseTurnAngle(hr), best->gallerySeedX, best->gallerySeedY,
                                       best->probeSeedX, best->probeSeedY);
  int32_t galleryMark[matching::kMaxMinutiae] = {};
  for (int k = 0; k < np; ++k) {
    const int g = best->pairTable[k][0];
    // The + 1 keeps a pair whose score is 0 or negative marked as paired. A score of 1729 is
    // stored as 55329, and 55329 >> 5 is 1729 again.
    if (g >= 0 && g < ng) galleryMark[g] = (std::max<int>(best->pairTable[k][3], 0) << 5) + 1;
  }
  int32_t nm[neural::kNonMatchLine];
  for (int k = 0; k < np; ++k) {
    if (best->pairTable[k][0] >= 0) continue;
    int X, Y;
    forward.getCoordinates(pp[k].x(), pp[k].y(), X, Y);
    // Leaves out minutiae whose image is not inside the other print's hull by at least half a
    // pixel: where the prints do not overlap, a missing partner says nothing.
    if (int64_t{gallery->convexHullDistance(X, Y, 256)} + 512 <= 1023) continue;
    nonMatchLine(*this, np, k, *gallery, ng, X, Y, true, best->pairTable, galleryMark, nm);
    addNonMatch(nm);
  }
  // The same for the gallery's unpaired minutiae, mapped the other way into the probe.
  for (int g = 0; g < ng; ++g) {
    if (galleryMark[g] != 0) continue;
    int X, Y;
    backward.getCoordinates(gp[g].x(), gp[g].y(), X, Y);
    if (int64_t{convexHullDistance(X, Y, 256)} + 512 <= 1023) continue;
    nonMatchLine(*gallery, ng, g, *this, np, X, Y, false, best->pairTable, galleryMark, nm);
    addNonMatch(nm);
  }
  if (gObserver) gObserver->onFinalLine(2, best->global);
  int finalScore;
  if (own) {
    own->addGlobalLineWithDebug(best->global, "fv2.txt", "fv.txt", "fv_rt.txt");
    finalScore = own->svmPredict(getFingerPosition(), gallery->getFingerPosition());
  } else {
    // A model passed in only receives the lines here. The value returned is then based on the best
    // hypothesis score instead of a final prediction.
    finalModel->addGlobalLine_part1(best->global);
    finalScore = bestScore;
  }
  // 5678 gives 56, and a negative score is returned as 0.
  return std::max(finalScore / 100, 0);
}
