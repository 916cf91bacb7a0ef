// Lookup structures of the fast record search, built once on a probe view, and the
// nearest-prototype search over the fixed table of neighbour descriptors.
//
// The minutiae map and the feature map are members of Minutiae (precalculateMinutiaeMap,
// precalculateMinutiaeFeatureMap2 and their free functions); this header holds their
// layout constants, the neighbour offset patterns that fill the feature map, the prototype
// table and the short feature-vector distances.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/matcher/Minutiae.h"

// Minutiae map: one u32 cell per 2 x 2 pixels, the image shifted 8 pixels right and down.
// A cell holds two 16-bit entries (minutia index, distance code << 8), the nearer low.
inline int minutiaeMapWidth(int width) { return ((width + 15) >> 1) + 1; }
inline int minutiaeMapHeight(int height) { return ((height + 15) >> 1) + 1; }

// The entering rules of the two maps' cells: the nearer minutiae-map entry (lower code,
// bits 8..15) low, the better feature-map entry (lower cost, bits 3..6) high; a later entry
// of equal rank stays behind.
void enterMinutiaeMapCell(uint32_t& cell, uint32_t entry);
void enterFeatureMapCell(uint32_t& cell, uint32_t entry);

// Feature map: 128 distance planes of 64 x 64 cells (angle difference >> 2 rows,
// direction >> 2 columns); two 16-bit entries i * 128 + cost * 8 + 1, the better high.
constexpr int kFeatureMapPlanes = 128;
constexpr int kFeatureMapCells = kFeatureMapPlanes * 64 * 64;
constexpr size_t kFeatureMapBytes = static_cast<size_t>(kFeatureMapCells) * 4;  // 2 MiB

// The 16 patterns of (extra cost, column offset, row offset) triples a feature-map entry
// spreads over, chosen by the two bits of direction and angle difference that the cell
// drops. Built once from the cost rule.
struct NeighborOffsetTable {
  int32_t neighbor_offsets[17];
  int32_t neighbor_offset_values[6480];
};
const NeighborOffsetTable& neighborOffsetTable();

// Step functions of the offset patterns: D1(x) = (2x - 1) / 3 (0 at 0), D2(x) = 13x / 32.
int neighborCostD1(int x);
int neighborCostD2(int x);

// Indexed by the difference of two 6-bit codes + 63 (circular), and |index - 15|.
extern const int32_t hlp_dst1[127];
extern const int32_t hlp_dst2[127];
extern const int32_t hlp_abs[31];

// Distances of a 6-byte feature vector (three pairs) to a reference; each 21..45.
// fVectorDist, fVectorDist2: 12-byte reference of four (F, A, B) triples.
// fVectorFeatureDist: 65,536-byte table. fVectorMapDist: 432-byte map.
int fVectorDist(const uint8_t* vector, const uint8_t* reference);
int fVectorDist2(const uint8_t* vector, const uint8_t* reference);
int fVectorFeatureDist(const uint8_t* vector, const uint8_t* table);
int fVectorMapDist(const uint8_t* vector, const uint8_t* map);

// Prototype table: 16,384 (a, b, c) descriptors grouped by b, c ascending within a group.
// Fast records store prototype numbers, so the table is versioned and frozen.
constexpr int kFvPrototypeCount = 16384;
extern const int32_t kFvPrototypesVersion;
extern const int32_t FvPrototypes_prototypeIndexes[257];

class FvPrototypes {
 public:
  static const uint8_t prototypes[kFvPrototypeCount][3];
  static constexpr size_t kCacheEntries = 16777216;  // one per (a, b, c)

  FvPrototypes();
  ~FvPrototypes();
  FvPrototypes(const FvPrototypes&) = delete;
  FvPrototypes& operator=(const FvPrototypes&) = delete;

  // A new object owning a zeroed 32 MiB cache; null when it cannot be allocated.
  static FvPrototypes* initialize();
  // Nearest prototype through the cache (a cached 0 is searched again).
  int closestPrototype(const uint8_t* descriptor);
  // Nearest prototype without the cache; the first found wins ties; -1 when none.
  static int findClosestPrototype(const uint8_t* descriptor, int* distance = nullptr);
  // Every prototype nearer than limit, rings nearest first, up to count pairs of
  // (number, distance) in out; the number of pairs.
  static int findClosestPrototypes(const uint8_t* descriptor, int limit, int count, int* out);
  // Distance of prototype p from a descriptor, ring penalty included.
  static int prototypeDistance(const uint8_t* descriptor, int p);

  const uint16_t* getCache() const { return cache; }

 private:
  uint16_t* cache;
};
