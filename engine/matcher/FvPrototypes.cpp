// Nearest prototype of a neighbour descriptor (a, b, c): rings of b groups, nearest first.
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/matcher/MinutiaUnits.h"
#include "engine/matcher/ProbeMaps.h"

namespace {

constexpr int kLastRing = 128;

// Rounds down, so rings 0 and 1 cost nothing, ring 2 costs 1 and ring 128 costs 84. The result
// never falls as r grows, and both searches rely on that to stop early.
inline int ringPenalty(int r) { return (r * 168) >> 8; }

inline int withinGroupDistance(const uint8_t* q, const uint8_t* p) {
  const int c = angleDistance(MinutiaAngle{p[2]}, MinutiaAngle{q[2]});
  return std::abs(p[0] - q[0]) + ((c * 104) >> 8);
}

// Groups of ring r in search order; one group at rings 0 and 128.
inline int ringGroups(int b, int r, int* groups) {
  // The mask wraps around the 256 groups: b = 10 with r = 20 gives 246 and 30. At rings 0 and 128
  // both sides meet, and returning 1 keeps that group from being scanned twice.
  groups[0] = (b - r) & 255;
  groups[1] = (b + r) & 255;
  return groups[0] == groups[1] ? 1 : 2;
}

}  // namespace

FvPrototypes::FvPrototypes() : cache(nullptr) {}

FvPrototypes::~FvPrototypes() { delete[] cache; }

FvPrototypes* FvPrototypes::initialize() {
  // Entries start at zero, which closestPrototype reads as not looked up yet.
  uint16_t* block = new (std::nothrow) uint16_t[kCacheEntries]();
  if (!block) return nullptr;
  FvPrototypes* p = new (std::nothrow) FvPrototypes();
  if (!p) {
    delete[] block;
    return nullptr;
  }
  p->cache = block;
  return p;
}

int FvPrototypes::prototypeDistance(const uint8_t* q, int p) {
  const uint8_t* proto = prototypes[p];
  const int r = angleDistance(MinutiaAngle{proto[1]}, MinutiaAngle{q[1]});
  return withinGroupDistance(q, proto) + ringPenalty(r);
}

int FvPrototypes::findClosestPrototype(const uint8_t* q, int* distance) {
  int best = -1;
  int bestDistance = 0;
  for (int r = 0; r <= kLastRing; ++r) {
    int groups[2];
    const int n = ringGroups(q[1], r, groups);
    const int penalty = ringPenalty(r);
    for (int g = 0; g < n; ++g) {
      for (int p = FvPrototypes_prototypeIndexes[groups[g]]; p < FvPrototypes_prototypeIndexes[groups[g] + 1];
           ++p) {
        const int d = withinGroupDistance(q, prototypes[p]) + penalty;
        if (best < 0 || d < bestDistance) {
          best = p;
          bestDistance = d;
        }
      }
    }
    // Later rings cost at least ringPenalty(r + 1) before the in-group part is added, and ties
    // keep the earlier find. With a best of 5 the search ends after ring 7, because ring 8 alone
    // costs 5.
    if (best >= 0 && bestDistance <= ringPenalty(r + 1)) break;
  }
  if (distance) *distance = bestDistance;
  return best;
}

int FvPrototypes::closestPrototype(const uint8_t* q) {
  if (!cache) return findClosestPrototype(q);
  const size_t at = static_cast<size_t>(q[2]) * 256 + static_cast<size_t>(q[1]) * 65536 + q[0];
  if (cache[at] != 0) return cache[at];
  const int p = findClosestPrototype(q);
  // Zero marks an empty slot, so prototype 0 and the failure value -1 are not stored and are
  // searched for again on each call.
  if (p > 0) cache[at] = static_cast<uint16_t>(p);
  return p;
}

// Writes (index, distance) pairs in ring order, not sorted by distance; out needs room for 2 *
// count ints.
int FvPrototypes::findClosestPrototypes(const uint8_t* q, int limit, int count, int* out) {
  int found = 0;
  if (count <= 0 || !out) return 0;
  for (int r = 0; r <= kLastRing && ringPenalty(r) < limit; ++r) {
    int groups[2];
    const int n = ringGroups(q[1], r, groups);
    const int penalty = ringPenalty(r);
    for (int g = 0; g < n; ++g) {
      for (int p = FvPrototypes_prototypeIndexes[groups[g]]; p < FvPrototypes_prototypeIndexes[groups[g] + 1];
           ++p) {
        const int d = withinGroupDistance(q, prototypes[p]) + penalty;
        if (d >= limit) continue;
        out[2 * found] = p;
        out[2 * found + 1] = d;
        if (++found == count) return found;
      }
    }
  }
  return found;
}
