/*
 * Checks the lookup structures that a probe template prepares for matching, and the constant
 * tables behind them. Small templates with hand-placed minutiae give cells whose contents can be
 * worked out by hand; generated templates and pseudo-random bytes then test general rules, such as
 * value ranges or agreement between two ways to the same result. A map must be precalculated, or
 * prepared and then filled, before it is read, and releasing it leaves a null pointer. Both maps
 * keep two 16-bit entries per cell: the minutiae map has the best in the low half, the feature map
 * in the high half.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "engine/matcher/Minutiae.h"
#include "engine/matcher/ProbeMaps.h"
#include "template_test_support.h"

namespace READER_UNITY_ID {

// Builds a 388 by 374 template from (x, y, angle) triples. A minutia's index is its place in the
// list, which the expected map entries rely on.
std::unique_ptr<Minutiae> withMinutiae(std::initializer_list<std::tuple<int, int, int>> points) {
  std::unique_ptr<Minutiae> t(new Minutiae(388, 374, 64));
  for (const auto& p : points)
    t->addMinutiae(std::get<0>(p), std::get<1>(p), static_cast<uint8_t>(std::get<2>(p)), true, 50);
  return t;
}

// A plane has 64 rows of 64 columns, so plane 30, row 0, column 32 is cell 30 * 4096 + 32 =
// 122912.
uint32_t featureCell(const Minutiae& t, int plane, int row, int column) {
  return t.getFeatureMap()[plane * 4096 + row * 64 + column];
}

struct SplitMix {
  uint64_t s;
  uint32_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
  }
};

TEST(NeighborOffsets, FollowTheCostRule) {
  const NeighborOffsetTable& t = neighborOffsetTable();
  // Pattern p owns the values from neighbor_offsets[p] up to neighbor_offsets[p + 1], in triples
  // of cost, dc and dr. Pattern 0 thus has 405 / 3 = 135 triples, and the seventeenth offset
  // closes pattern 15 at 6480, which makes 2160 triples in total.
  const int expected[17] = {0,    405,  807,  1209, 1614, 2019, 2427, 2835, 3240,
                            3645, 4053, 4461, 4866, 5271, 5673, 6075, 6480};
  for (int i = 0; i < 17; ++i) EXPECT_EQ(t.neighbor_offsets[i], expected[i]) << i;
  const int start[7][3] = {{0, -1, -1}, {0, -1, 0}, {0, 0, -1}, {0, 0, 0},
                           {1, -1, 1},  {1, 0, 1},  {2, -1, -2}};
  for (int k = 0; k < 7; ++k)
    for (int f = 0; f < 3; ++f) EXPECT_EQ(t.neighbor_offset_values[3 * k + f], start[k][f]) << k;
  for (int pattern : {1, 2, 13, 14})
    EXPECT_EQ((t.neighbor_offsets[pattern + 1] - t.neighbor_offsets[pattern]) / 3, 134) << pattern;
  int lo[3] = {99, 99, 99};
  int hi[3] = {-99, -99, -99};
  for (int pattern = 0; pattern < 16; ++pattern) {
    for (int at = t.neighbor_offsets[pattern]; at < t.neighbor_offsets[pattern + 1]; at += 3) {
      const int32_t* e = t.neighbor_offset_values + at;
      for (int f = 0; f < 3; ++f) {
        lo[f] = std::min(lo[f], e[f]);
        hi[f] = std::max(hi[f], e[f]);
      }
      if (at > t.neighbor_offsets[pattern]) {  // sorted by cost, dc, dr
        EXPECT_TRUE(std::lexicographical_compare(e - 3, e, e, e + 3)) << pattern << " " << at;
      }
    }
  }
  EXPECT_EQ(lo[0], 0);
  EXPECT_EQ(hi[0], 14);
  EXPECT_EQ(lo[1], -6);
  EXPECT_EQ(hi[1], 6);
  EXPECT_EQ(lo[2], -9);
  EXPECT_EQ(hi[2], 9);
}

TEST(FeatureVectorDistances, TablesAndRanges) {
  // Index 63 stands for equal 6-bit codes and 63 + d for a difference of d. The codes run in a
  // circle of 64, so 32 is the farthest apart and 33 is as far as 64 - 33 = 31.
  EXPECT_EQ(hlp_dst1[63], 0);
  EXPECT_EQ(hlp_dst2[63], 0);
  EXPECT_EQ(hlp_dst1[63 + 32], 21);
  EXPECT_EQ(hlp_dst2[63 + 32], 13);
  EXPECT_EQ(hlp_dst1[63 - 32], 21);
  EXPECT_EQ(hlp_dst1[63 + 33], hlp_dst1[63 + 31]);  // circular
  EXPECT_EQ(hlp_abs[0], 15);
  EXPECT_EQ(hlp_abs[15], 0);
  EXPECT_EQ(hlp_abs[30], 15);

  SplitMix rng{44};
  std::vector<uint8_t> table(65536);
  std::vector<uint8_t> map(432);
  for (int round = 0; round < 500; ++round) {
    uint8_t v[6];
    uint8_t ref[12];
    for (auto& b : v) b = static_cast<uint8_t>(rng.next());
    // A reference of the vector's own (F, A, B) codes: every pair finds itself.
    for (int k = 0; k < 3; ++k) {
      // A vector byte holds a 6-bit code above 2 low bits; a reference triple joins the low bits
      // of a byte pair and then lists both codes. Bytes 27 and 14 give 3 * 4 + 2 = 14, then 6 and
      // 3.
      ref[3 * k] = static_cast<uint8_t>((v[2 * k] & 3) * 4 + (v[2 * k + 1] & 3));
      ref[3 * k + 1] = static_cast<uint8_t>(v[2 * k] >> 2);
      ref[3 * k + 2] = static_cast<uint8_t>(v[2 * k + 1] >> 2);
    }
    ref[9] = ref[10] = ref[11] = 0;
    EXPECT_EQ(fVectorDist(v, ref), 21);
    EXPECT_EQ(fVectorDist2(v, ref), 21);
    for (auto& b : ref) b = static_cast<uint8_t>(rng.next());
    for (int k = 0; k < 4; ++k) ref[3 * k] &= 15, ref[3 * k + 1] &= 63, ref[3 * k + 2] &= 63;
    for (size_t i = 0; i < 64; ++i) table[rng.next() & 65535] = static_cast<uint8_t>(rng.next());
    for (auto& b : map) b = static_cast<uint8_t>(rng.next() & 15);
    for (int d : {fVectorDist(v, ref), fVectorDist2(v, ref), fVectorFeatureDist(v, table.data()),
                  fVectorMapDist(v, map.data())}) {
      EXPECT_GE(d, 21);
      EXPECT_LE(d, 45);
    }
  }
}

TEST(MinutiaeMap, SizeCellsAndClearedBorder) {
  auto t = withMinutiae({{100, 100, 0}});
  ASSERT_EQ(t->precalculateMinutiaeMap(), 0);
  // Cells are 2 pixels wide, with 8 more cells in each dimension: 388 / 2 + 8 = 202 and 374 / 2 +
  // 8 = 195. The origin lies 4 cells in, so pixel 100 falls in cell 100 / 2 + 4 = 54.
  ASSERT_EQ(t->getMinutiaeMapWidth(), 202);
  ASSERT_EQ(t->getMinutiaeMapHeight(), 195);
  const uint32_t* m = t->getMinutiaeMap();
  const int W = 202;
  // An entry is a distance code times 256 plus the minutia index. The code is 1, not 0, at the
  // minutia itself, so an entry of minutia 0 differs from an empty cell.
  EXPECT_EQ(m[54 * W + 54], 0x00000100u);
  EXPECT_EQ(m[54 * W + 55], 0x00001800u);  // 2 pixels off: code 24
  // Within about 13 pixels only: d^2 = 144 enters (code 144), d^2 = 196 does not.
  EXPECT_EQ(m[54 * W + 60], 0x00009000u);
  EXPECT_EQ(m[54 * W + 61], 0u);
  int filled = 0;
  for (int i = 0; i < W * 195; ++i) filled += m[i] != 0;
  EXPECT_GT(filled, 100);
  t->freeMinutiaeMap();
  EXPECT_EQ(t->getMinutiaeMap(), nullptr);

  auto corner = withMinutiae({{0, 0, 0}});
  ASSERT_EQ(corner->precalculateMinutiaeMap(), 0);
  const uint32_t* c = corner->getMinutiaeMap();
  // A minutia reaches about six cells, past the margin of four, so without the clearing row 0 and
  // column 0 would hold entries here.
  EXPECT_EQ(c[4 * W + 4], 0x00000100u);
  for (int u = 0; u < W; ++u) EXPECT_EQ(c[u], 0u) << u;
  for (int v = 0; v < 195; ++v) EXPECT_EQ(c[v * W], 0u) << v;
  EXPECT_NE(c[1 * W + 1], 0u);  // cells next to the cleared border keep their entries
}

TEST(MinutiaeMap, EnteringRuleKeepsTheTwoNearest) {
  struct Case {
    std::vector<uint32_t> entries;
    uint32_t cell;
  };
  // Entries compare by the code in their upper byte. In the third case 0x18 takes the high half
  // behind 0x01; then 0x0C is nearer than 0x18 but not than 0x01, so it replaces only the high
  // half.
  const Case cases[] = {
      {{0x1800}, 0x00001800},
      {{0x1800, 0x0101}, 0x18000101},                // nearer goes low, old low up
      {{0x0101, 0x1802, 0x0C03}, 0x0C030101},        // below the high code replaces it
      {{0x0101, 0x0C03, 0x1802}, 0x0C030101},        // not below either: unchanged
      {{0x0C01, 0x0C02}, 0x0C020C01},                // equal code: the first stays low
      {{0x0C01, 0x1802, 0x0103}, 0x0C010103},        // new low drops the old high
  };
  for (const Case& c : cases) {
    uint32_t cell = 0;
    for (uint32_t e : c.entries) enterMinutiaeMapCell(cell, e);
    EXPECT_EQ(cell, c.cell) << std::hex << c.entries[0];
  }
  // Two minutiae 2 pixels apart share cell (55, 54): the one on it low.
  auto t = withMinutiae({{100, 100, 0}, {102, 100, 0}});
  ASSERT_EQ(t->precalculateMinutiaeMap(), 0);
  EXPECT_EQ(t->getMinutiaeMap()[54 * 202 + 55], 0x18000101u);
}

TEST(FeatureMap, EnteringRuleKeepsTheTwoCheapest) {
  // The trailing 1 makes an entry nonzero whatever its index and cost, so zero can mean an empty
  // half. entry(2, 8) is 256 + 64 + 1 = 321.
  auto entry = [](int index, int cost) { return static_cast<uint32_t>(index * 128 + cost * 8 + 1); };
  struct Case {
    std::vector<std::pair<int, int>> entries;  // (index, cost)
    uint32_t high;
    uint32_t low;
  };
  // A tie keeps the earlier entry: with costs 9, 8, 9 the second moves the first into the low
  // half, and the third, equal to that 9, is dropped.
  const Case cases[] = {
      {{{1, 9}, {2, 8}, {3, 9}}, entry(2, 8), entry(1, 9)},
      {{{1, 9}}, entry(1, 9), 0},
      {{{1, 9}, {2, 11}}, entry(1, 9), entry(2, 11)},
      {{{1, 9}, {2, 11}, {3, 10}}, entry(1, 9), entry(3, 10)},
      {{{1, 9}, {2, 11}, {3, 7}}, entry(3, 7), entry(1, 9)},
      {{{1, 9}, {2, 9}, {3, 9}}, entry(1, 9), entry(2, 9)},
  };
  for (const Case& c : cases) {
    uint32_t cell = 0;
    for (auto& e : c.entries) enterFeatureMapCell(cell, entry(e.first, e.second));
    EXPECT_EQ(cell >> 16, c.high);
    EXPECT_EQ(cell & 0xFFFF, c.low);
  }
}

TEST(FeatureMap, EntriesOfAPair) {
  // Minutia 1 lies 30 pixels right of minutia 0, both at angle 0: seen from 1, minutia 0 is
  // at half a turn (direction 128), seen from 0, minutia 1 at 0; angle difference 0.
  auto t = withMinutiae({{100, 100, 0}, {130, 100, 0}});
  ASSERT_EQ(t->precalculateMinutiaeFeatureMap2(0, nullptr), 0);
  const uint32_t first = 0 * 128 + 7 * 8 + 1;
  // The plane is the distance, 30. The column is the direction divided by 4, 128 / 4 = 32, and row
  // 0 stands for an angle difference of 0.
  EXPECT_EQ(featureCell(*t, 30, 0, 32) >> 16, first);
  EXPECT_EQ(featureCell(*t, 30, 63, 31) >> 16, first);  // (-1, -1) wraps the row
  EXPECT_EQ(featureCell(*t, 30, 0, 0) >> 16, 1u * 128 + 7 * 8 + 1);
  EXPECT_EQ(featureCell(*t, 30, 0, 63) >> 16, 1u * 128 + 7 * 8 + 1);  // the column wraps
  // 13 planes away only the cost-0 triples still enter, at cost 14.
  EXPECT_EQ(featureCell(*t, 43, 0, 32) >> 16, 0u * 128 + 14 * 8 + 1);
  // Planes 44 and 16 both lie 14 away from the pair's distance of 30, one step beyond the reach on
  // either side.
  EXPECT_EQ(featureCell(*t, 44, 0, 32), 0u);
  EXPECT_EQ(featureCell(*t, 16, 0, 32), 0u);
  t->freeMinutiaeFeatureMap2(nullptr);
  EXPECT_EQ(t->getFeatureMap(), nullptr);
}

TEST(FeatureMap, FarNeighbourLoneMinutiaAndCallerBuffer) {
  // 200 pixels apart fills the planes as 127 does: the same map as 127 pixels apart.
  auto far = withMinutiae({{50, 100, 0}, {250, 100, 0}});
  auto at127 = withMinutiae({{50, 100, 0}, {177, 100, 0}});
  ASSERT_EQ(far->precalculateMinutiaeFeatureMap2(0, nullptr), 0);
  ASSERT_EQ(at127->precalculateMinutiaeFeatureMap2(0, nullptr), 0);
  EXPECT_EQ(std::memcmp(far->getFeatureMap(), at127->getFeatureMap(), kFeatureMapBytes), 0);
  for (int plane = 0; plane < 128; ++plane) {
    bool any = false;
    for (int c = 0; c < 4096 && !any; ++c) any = far->getFeatureMap()[plane * 4096 + c] != 0;
    EXPECT_EQ(any, plane >= 114) << plane;  // |127 - p| < 14
  }

  // One minutia has no neighbours; the map in a caller's buffer is cleared first.
  std::vector<uint8_t> buffer(2 * kFeatureMapBytes, 0xAB);
  auto lone = withMinutiae({{100, 100, 0}});
  // The first argument picks the second map of the buffer. The 0xAB filling tells cleared bytes
  // from untouched ones, so the checks below also show that the first map was left alone.
  ASSERT_EQ(lone->precalculateMinutiaeFeatureMap2(1, buffer.data()), 0);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(lone->getFeatureMap()), buffer.data() + kFeatureMapBytes);
  EXPECT_TRUE(std::all_of(buffer.begin() + kFeatureMapBytes, buffer.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + kFeatureMapBytes, [](uint8_t b) { return b == 0xAB; }));
  lone->freeMinutiaeFeatureMap2(buffer.data());  // the buffer stays the caller's
  EXPECT_EQ(lone->getFeatureMap(), nullptr);

  // A generated template: every entry's cost is 7..14 and its index a minutia.
  templatetest::Spec spec;
  auto g = templatetest::makeTemplate(spec);
  ASSERT_EQ(g->precalculateMinutiaeFeatureMap2(0, nullptr), 0);
  for (int c = 0; c < kFeatureMapCells; ++c) {
    for (uint32_t e : {g->getFeatureMap()[c] >> 16, g->getFeatureMap()[c] & 0xFFFF}) {
      if (!e) continue;
      ASSERT_EQ(e & 7, 1u);
      ASSERT_GE((e >> 3) & 15, 7u);
      ASSERT_LE((e >> 3) & 15, 14u);
      ASSERT_LT(static_cast<int>(e >> 7), g->getCount());
    }
  }
}

TEST(FeatureMap, FillingSharedBySlicesMatchesOnePass) {
  // The search's workers each fill a share of the planes; the map must not depend on how
  // many share it or in which order they finish. Dense templates give cells many entries.
  for (const int minutiae : {12, 40, 90}) {
    templatetest::Spec spec;
    spec.minutiae = minutiae;
    spec.seed = 500 + static_cast<uint32_t>(minutiae);
    auto whole = templatetest::makeTemplate(spec);
    auto sliced = templatetest::makeTemplate(spec);
    ASSERT_EQ(whole->precalculateMinutiaeFeatureMap2(0, nullptr), 0);
    // 3 and 7 do not divide the 128 planes evenly, 128 equals their number, and 200 leaves some
    // slices without a plane of their own.
    for (const int slices : {1, 2, 3, 4, 7, 8, 128, 200}) {
      // A caller's buffer left dirty: each slice clears its own planes.
      std::vector<uint8_t> buffer(kFeatureMapBytes, 0xAB);
      ASSERT_EQ(sliced->prepareMinutiaeFeatureMap2(0, buffer.data()), 0);
      for (int k = slices - 1; k >= 0; --k) sliced->fillMinutiaeFeatureMap2(k, slices);
      EXPECT_EQ(std::memcmp(buffer.data(), whole->getFeatureMap(), kFeatureMapBytes), 0)
          << minutiae << " minutiae, " << slices << " slices";
      sliced->freeMinutiaeFeatureMap2(buffer.data());
    }
    // Out-of-range slices write nothing.
    std::vector<uint8_t> buffer(kFeatureMapBytes, 0xAB);
    // Preparing must leave the bytes at 0xAB too: clearing belongs to the filling of valid slices,
    // which are numbered 0 to slices - 1.
    ASSERT_EQ(sliced->prepareMinutiaeFeatureMap2(0, buffer.data()), 0);
    sliced->fillMinutiaeFeatureMap2(4, 4);
    sliced->fillMinutiaeFeatureMap2(-1, 4);
    sliced->fillMinutiaeFeatureMap2(0, 0);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xAB; }));
    sliced->freeMinutiaeFeatureMap2(buffer.data());
  }
}

TEST(FvPrototypes, TableFormAndGivenRows) {
  const uint8_t given[5][3] = {{139, 0, 4}, {38, 0, 8}, {156, 0, 14}, {88, 0, 15}, {77, 255, 255}};
  const int at[5] = {0, 1, 2, 3, kFvPrototypeCount - 1};
  for (int k = 0; k < 5; ++k)
    EXPECT_EQ(std::memcmp(FvPrototypes::prototypes[at[k]], given[k], 3), 0) << k;
  EXPECT_EQ(FvPrototypes_prototypeIndexes[0], 0);
  EXPECT_EQ(FvPrototypes_prototypeIndexes[256], kFvPrototypeCount);
  for (int b = 0; b < 256; ++b) {
    // Rows are grouped by their middle byte b, from index entry b up to entry b + 1, and ordered
    // by their third byte within a group. Where both index entries are equal the group is empty
    // and the loop does nothing.
    for (int p = FvPrototypes_prototypeIndexes[b]; p < FvPrototypes_prototypeIndexes[b + 1]; ++p) {
      ASSERT_EQ(FvPrototypes::prototypes[p][1], b);
      ASSERT_GE(FvPrototypes::prototypes[p][0], 3);
      if (p > FvPrototypes_prototypeIndexes[b]) {
        ASSERT_LE(FvPrototypes::prototypes[p - 1][2], FvPrototypes::prototypes[p][2]);
      }
    }
  }
}

TEST(FvPrototypes, NearestAgreesWithAFullScanAndTheCache) {
  for (int p : {0, 1, 3, 5000, kFvPrototypeCount - 1}) {
    int distance = -1;
    const int found = FvPrototypes::findClosestPrototype(FvPrototypes::prototypes[p], &distance);
    EXPECT_EQ(distance, 0) << p;
    EXPECT_EQ(std::memcmp(FvPrototypes::prototypes[found], FvPrototypes::prototypes[p], 3), 0);
    EXPECT_LE(found, p);  // the first found wins ties
  }
  std::unique_ptr<FvPrototypes> cache(FvPrototypes::initialize());
  ASSERT_TRUE(cache);
  SplitMix rng{45};
  for (int round = 0; round < 200; ++round) {
    const uint8_t q[3] = {static_cast<uint8_t>(rng.next()), static_cast<uint8_t>(rng.next()),
                          static_cast<uint8_t>(rng.next())};
    int distance = -1;
    const int found = FvPrototypes::findClosestPrototype(q, &distance);
    int best = 1 << 30;
    for (int p = 0; p < kFvPrototypeCount; ++p) best = std::min(best, FvPrototypes::prototypeDistance(q, p));
    EXPECT_EQ(distance, best);
    EXPECT_EQ(FvPrototypes::prototypeDistance(q, found), best);
    // The first lookup leaves its result in the cache, and the repeated one below must agree with
    // it.
    const int first = cache->closestPrototype(q);
    EXPECT_EQ(first, found);
    // The middle byte is the most significant part of the slot, then the third, then the first:
    // (5, 1, 2) gives 65536 + 512 + 5 = 66053.
    const size_t slot = static_cast<size_t>(q[2]) * 256 + static_cast<size_t>(q[1]) * 65536 + q[0];
    if (found > 0) {
      EXPECT_EQ(cache->getCache()[slot], found);
    }
    EXPECT_EQ(cache->closestPrototype(q), first);

    // All within a limit: exactly the full scan's set while the count limit is not reached.
    int pairs[2 * 64];
    // Results are pairs of index and distance, so 64 matches need 128 ints. The distance limit of
    // 12 is exclusive.
    const int n = FvPrototypes::findClosestPrototypes(q, 12, 64, pairs);
    int expected = 0;
    for (int p = 0; p < kFvPrototypeCount; ++p) expected += FvPrototypes::prototypeDistance(q, p) < 12;
    EXPECT_EQ(n, std::min(expected, 64));
    for (int k = 0; k < n; ++k) {
      EXPECT_LT(pairs[2 * k + 1], 12);
      EXPECT_EQ(pairs[2 * k + 1], FvPrototypes::prototypeDistance(q, pairs[2 * k]));
    }
    // With the wider distance limit of 40 the count limit decides, and exactly 3 pairs must come
    // back.
    EXPECT_EQ(FvPrototypes::findClosestPrototypes(q, 40, 3, pairs), 3);
  }
}

}  // namespace READER_UNITY_ID
