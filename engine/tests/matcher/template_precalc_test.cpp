/*
 * Checks the data Minutiae derives from its minutiae and ridges: closest rows, feature vectors,
 * lookup grid, convex hull and ridge cells, along with the static comparisons that use such data.
 * Tests add minutiae or build a template, call precalculateInfo with a mask of the parts wanted,
 * and then read the getters, which depend on that call. Small hand-placed layouts give exact
 * expected values. For the neighbour comparison and the suitability order, the tests compute the
 * answer a second, plainer way. Angles use 256 steps per turn, and ridge points and hull distances
 * 1/1024 pixel.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/matcher/Minutiae.h"
#include "engine/matcher/NumericalConstants.h"
#include "template_test_support.h"

namespace READER_UNITY_ID {

using templatetest::hex;

namespace {

// Minutia 1 lies 10 pixels from minutia 0 and minutia 2 lies 20 pixels from it, with angles 0, 64
// and 128, so distances and angle differences can be worked out by hand.
std::unique_ptr<Minutiae> threeMinutiae() {
  std::unique_ptr<Minutiae> t(new Minutiae(388, 374, 10));
  t->addMinutiae(100, 100, 0, true, 50);
  t->addMinutiae(110, 100, 64, false, 50);
  t->addMinutiae(100, 120, 128, true, 50);
  return t;
}

TEST(TemplatePrecalc, ClosestRowsAndFeatureVectorsOfThreeMinutiae) {
  auto t = threeMinutiae();
  ASSERT_EQ(t->precalculateInfo(Minutiae::kFeatureVectors | Minutiae::kClosestMinutiae), 0);
  const uint8_t* row = t->getClosestMinutiae();
  EXPECT_EQ(row[0], 1);
  EXPECT_EQ(row[1], 2);
  // A closest row has 20 places, and unused ones hold 255.
  for (int k = 2; k < 20; ++k) EXPECT_EQ(row[k], 255) << k;
  // A neighbour takes three bytes: distance, direction of the line from it relative to the own
  // angle, and angle difference. For neighbour 1 these are 10, 128 and 0 - 64 = 192 (C0).
  // Neighbour 2 gives 20 (14), C0 and 0 - 128 = 128 (80).
  EXPECT_EQ(hex(t->getFeatureVectors(), 12), "0A 80 C0 14 C0 80 00 00 00 00 00 00");
  // Minutia 1 has angle 64. Its distance to minutia 2 is the root of 500, cut to 22 = 16 hex.
  // Empty slots keep distance 0 but still get a direction, 0 - 64 = C0, so the distance byte is
  // the one that marks a slot as empty.
  EXPECT_EQ(hex(t->getFeatureVectors() + 12, 12), "0A C0 40 16 93 C0 00 C0 00 00 C0 00");
  EXPECT_EQ(t->getPrecalculationMask(), 65u);
  // Grid cells are 12 pixels wide and partial cells count: 388 / 12 gives 33 columns and 374 / 12
  // gives 32 rows.
  EXPECT_EQ(t->getGridColumns(), 33);
  EXPECT_EQ(t->getGridRows(), 32);
}

TEST(TemplatePrecalc, OneMinutiaDescribesItself) {
  Minutiae t(512, 400, 4);
  t.addMinutiae(600, 50, 32, true, 10);
  ASSERT_EQ(t.precalculateInfo(1 | 4 | 16 | 64), 0);
  for (int k = 0; k < 20; ++k) EXPECT_EQ(t.getClosestMinutiae()[k], 255);
  // The direction byte is left out of the check because an empty slot derives it from the
  // minutia's own angle, 32 here, so it need not be zero.
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(t.getFeatureVectors()[3 * k], 0) << k;
    EXPECT_EQ(t.getFeatureVectors()[3 * k + 2], 0) << k;
  }
  for (int k = 0; k < 48; ++k) EXPECT_EQ(t.getExtendedFeatureVectors()[k], 0);
  // The lookup keeps to the declared image: the minutia outside it is in no cell.
  EXPECT_EQ(t.getWidth(), 512);
  EXPECT_EQ(t.getLookupColumns(), 32);
  const int cells = t.getLookupColumns() * t.getLookupRows();
  EXPECT_EQ(t.getLookupStarts()[cells], 0);
}

TEST(TemplatePrecalc, TheLookupGridIsBoundedByTheDeclaredImage) {
  // Coordinates far outside a small image: the grid stays the image's own (16-pixel cells).
  Minutiae t(100, 80, 4);
  t.addMinutiae(40, 40, 0, true, 10);
  t.addMinutiae(50, 40, 0, true, 10);
  t.addMinutiae(16000, 16000, 0, true, 10);
  ASSERT_EQ(t.precalculateInfo(Minutiae::kMinutiaeLookup), 0);
  EXPECT_EQ(t.getWidth(), 100);
  EXPECT_EQ(t.getHeight(), 80);
  EXPECT_EQ(t.getLookupColumns(), 7);
  EXPECT_EQ(t.getLookupRows(), 5);
  // Minutia 1 in its own cell and the eight around it; minutia 0 is never listed.
  const int cells = t.getLookupColumns() * t.getLookupRows();
  // A listed minutia is entered in nine cells, and a 0 closes the slice of each, giving 9 * 2 =
  // 18. Using 0 as the end mark is the reason minutia 0 cannot be listed.
  EXPECT_EQ(t.getLookupStarts()[cells], 18);
  // Cells are stored row by row: (50, 40) falls in column 3 of row 2, so the cell is 2 * 7 + 3 =
  // 17.
  const int cell = (40 >> 4) * t.getLookupColumns() + (50 >> 4);
  EXPECT_EQ(t.getLookupList()[t.getLookupStarts()[cell]], 1);
}

TEST(TemplatePrecalc, EqualDistancesPutTheLowerIndexFirst) {
  Minutiae t(300, 300, 6);
  t.addMinutiae(100, 100, 0, true, 1);
  t.addMinutiae(120, 100, 0, true, 1);  // 20 to the right
  t.addMinutiae(80, 100, 0, true, 1);   // 20 to the left
  t.addMinutiae(100, 80, 0, true, 1);   // 20 above
  t.addMinutiae(100, 100, 0, true, 1);  // on minutia 0: no feature-vector neighbour
  ASSERT_EQ(t.precalculateInfo(1 | 4 | 64), 0);
  const uint8_t* row = t.getClosestMinutiae();
  // Minutia 4 comes first at distance 0, then the three at distance 20 in index order. The feature
  // vectors below skip minutia 4, so their first slot is neighbour 1.
  EXPECT_EQ(hex(row, 5), "04 01 02 03 FF");
  const uint8_t* v = t.getFeatureVectors();
  EXPECT_EQ(v[0], 20);
  EXPECT_EQ(v[1], 128);  // neighbour 1 lies along +x: the line from it points at -x
  EXPECT_EQ(v[3], 20);
  EXPECT_EQ(v[4], 0);    // neighbour 2
  EXPECT_EQ(v[6], 20);
  // Each slice lists its minutiae in increasing index order, never minutia 0.
  const uint16_t* starts = t.getLookupStarts();
  const int cell = (100 >> 4) * t.getLookupColumns() + (100 >> 4);
  std::vector<int> listed;
  for (int k = starts[cell]; k < starts[cell + 1] && t.getLookupList()[k] != 0; ++k)
    listed.push_back(t.getLookupList()[k]);
  EXPECT_EQ(listed, (std::vector<int>{1, 2, 3, 4}));
}

TEST(TemplatePrecalc, FingerPositionCompatibility) {
  struct Case {
    int a, b;
    bool compatible;
  };
  // Plain codes match when equal or when one is 0. A code with bit 7 stands for a set, and a plain
  // position may be compared with it from either side: both (1, 0x85) and (0x85, 1) match.
  const Case cases[] = {
      {2, 0, true},       {0, 9, true},      {2, 7, false},     {2, 2, true},
      {2, 0x85, false},   {1, 0x85, true},   {6, 0x85, false},  {0x85, 1, true},
      {6, 0x86, true},    {6, 0x84, true},   {6, 0x87, false},  {1, 0x05, false},
      {0x85, 0x85, true}, {0x85, 0x86, false}, {0x85, 0x89, false}, {0x84, 0x15, true},
      {0x15, 0x85, false},  // a first set without bit 7 matches nothing
  };
  for (const Case& c : cases)
    EXPECT_EQ(Minutiae::isCompatiblePosition(c.a, c.b), c.compatible) << std::hex << c.a << " " << c.b;
}

TEST(TemplatePrecalc, HullOfASquare) {
  Minutiae t(300, 300, 4);
  for (auto p : {std::pair<int, int>{0, 0}, {100, 0}, {100, 100}, {0, 100}}) t.addMinutiae(p.first, p.second, 0, true, 1);
  ASSERT_EQ(t.precalculateInfo(Minutiae::kConvexHull), 0);
  EXPECT_EQ(t.getConvexHull().count, 4);
  EXPECT_EQ(t.getConvexHull().centerX, 50);
  // The inverse edge length is 65536 / 100, cut to 655. The rounding shows in the quick distance:
  // 50 pixels come out as 50 * 100 * 655 / 64 = 51171, where the precise version gives 50 * 1024 =
  // 51200.
  EXPECT_EQ(t.getConvexHull().inverseLengths[0], 655);
  struct Case {
    int x, y, distance;
    bool inside;
  };
  // The sign tells the side: positive inside, negative outside. A point on the border has distance
  // 0 and counts as inside.
  const Case cases[] = {{50, 50, 51171, true}, {0, 0, 0, true}, {150, 50, -51171, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(t.convexHullDistance(c.x, c.y, 256), c.distance) << c.x << "," << c.y;
    EXPECT_EQ(t.isInsideConvexHull(c.x, c.y, 256), c.inside) << c.x << "," << c.y;
  }
  EXPECT_EQ(t.convexHullDistancePrecise(50, 50, 256), 50 << 10);
  EXPECT_EQ(t.convexHullDistancePrecise(150, 50, 256), -(50 << 10));
  // Scaled about the centre: (75, 50) at half scale lands on (62, 50).
  EXPECT_EQ(t.convexHullDistancePrecise(75, 50, 128), 38 << 10);
  EXPECT_FALSE(t.isInsideConvexHull(250, 50, 256));
  // The scale is in 1/256. At 64 the point moves to a quarter of its offset from the centre, 50 +
  // 200 / 4 = 100, which is on the edge and so inside.
  EXPECT_TRUE(t.isInsideConvexHull(250, 50, 64));
}

// Beyond an edge's span the perpendicular starts at 1024 pixels; the squared comparison
// with the vertex distance runs in 64 bits, so far points keep that bound instead of the
// wrapped product picking the vertex distance.
TEST(TemplatePrecalc, FarPointsCompareIn64Bits) {
  Minutiae t(4000, 4000, 3);
  for (auto p : {std::pair<int, int>{0, 0}, {40, 0}, {0, 40}}) t.addMinutiae(p.first, p.second, 0, true, 1);
  ASSERT_EQ(t.precalculateInfo(Minutiae::kConvexHull), 0);
  // (100, -100): nearest vertex (40, 0), sqrt(13600) pixels.
  EXPECT_EQ(t.convexHullDistance(100, -100, 256), -(iSqrt(16 * 13600) << 8));
  // The nearest vertex is farther than 1024 pixels for these points; for x = 1100 it is about
  // 1527. The result stays at the bound, 1024 * 1024 = 0x100000, with a minus sign for outside.
  for (int x : {1100, 1500, 3000}) EXPECT_EQ(t.convexHullDistance(x, -x, 256), -0x100000) << x;
}

TEST(TemplatePrecalc, HullOfCollinearPointsIsTheStartPoint) {
  Minutiae t(300, 300, 3);
  for (int k = 0; k < 3; ++k) t.addMinutiae(10 + 10 * k, 20 + 10 * k, 0, true, 1);
  ASSERT_EQ(t.precalculateConvexHullPoints(), 0);
  // Points on one line enclose no area, so a single point remains. The distance is then 1 on that
  // point and 0 beside it.
  EXPECT_EQ(t.getConvexHull().count, 1);
  EXPECT_EQ(t.convexHullDistance(10, 20, 256), 1);
  EXPECT_EQ(t.convexHullDistance(11, 20, 256), 0);
}

TEST(TemplatePrecalc, ComparisonsOfAVectorWithItself) {
  templatetest::Spec spec;
  spec.minutiae = 30;
  auto t = templatetest::makeTemplate(spec);
  ASSERT_EQ(t->precalculateInfo(1 | 16), 0);
  const uint8_t* v = t->getFeatureVectors();
  EXPECT_EQ(Minutiae::vectorDiff(v, v), 7);
  EXPECT_EQ(Minutiae::vectorDiff2(v, v), 21);
  const uint8_t* e = t->getExtendedFeatureVectors();
  int8_t sim[12] = {};
  Minutiae::vectorDiff2Extended(e, e, sim, 6);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(sim[i], 20) << i;
  int8_t untouched[12] = {-3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Minutiae::vectorDiff2Extended(e, e, untouched, 0);
  // A count of 0 returns before the step that raises negative entries to 0, so the -3 stays.
  EXPECT_EQ(untouched[0], -3);
  uint8_t a[80], b[80];
  std::memset(a, 0, 80);
  std::memset(b, 0, 80);
  EXPECT_EQ(Minutiae::descriptorDiff(a, b), 0);
  // The comparison works on half bytes: 0x31 against 0 differs by 1 and 3 and yields 2. With every
  // bit set the result is 127, the largest value of a signed byte.
  b[0] = 0x31;  // differences 1 and 3
  EXPECT_EQ(Minutiae::descriptorDiff(a, b), 2);
  std::memset(b, 0xFF, 80);
  EXPECT_EQ(Minutiae::descriptorDiff(a, b), 127);
}

// The neighbour-similarity rule written plainly, entry by entry.
void plainSimilarities(const uint8_t* a, const uint8_t* b, int8_t* sim, int c) {
  // Rows hold up to 16 entries of three bytes, ended by a distance of 0. Entries 0 to 5 of sim
  // collect the best similarity for the first c entries of a, and 6 to 11 the same for b. Existing
  // values are raised, not replaced, and an early return leaves them as they were.
  if (c < 1 || a[0] == 0) return;
  c = std::min(c, 6);
  auto circ = [](int x, int y) {
    // Angles wrap, so 250 and 10 differ by 16, not 240.
    const int d = std::abs(x - y) & 255;
    return std::min(d, 256 - d);
  };
  auto similarity = [&](const uint8_t* x, const uint8_t* y) {
    // Identical entries give 20. Distances 30 and 32 with both angles 10 apart cost 2 + 6 + 4,
    // which leaves 8.
    return std::max(0, 20 - (std::abs(x[0] - y[0]) + ((circ(x[1], y[1]) * 168) >> 8) + ((circ(x[2], y[2]) * 104) >> 8)));
  };
  auto raise = [](int8_t& byte, int v) {
    if (v > byte) byte = static_cast<int8_t>(v);
  };
  for (int k = 0; k < c && a[3 * k] != 0; ++k)
    for (int j = 0; j < 16; ++j) {
      // The scan of b stops at the first entry 20 or more beyond a's distance. In a sorted row
      // later entries could not score above 0. In an unsorted row a nearer entry may follow and is
      // still ignored, so this stop is part of the rule.
      if (b[3 * j] == 0 || b[3 * j] - a[3 * k] > 19) break;
      const int s = similarity(a + 3 * k, b + 3 * j);
      raise(sim[k], s);
      if (j < c) raise(sim[6 + j], s);
    }
  // Entries of a beyond the first c can still raise the values kept for b. This pass has no
  // distance cut-off.
  for (int k = c; k < 16 && a[3 * k] != 0; ++k)
    for (int j = 0; j < c && b[3 * j] != 0; ++j) raise(sim[6 + j], similarity(a + 3 * k, b + 3 * j));
  for (int i = 0; i < 12; ++i)
    if (sim[i] < 0) sim[i] = 0;
}

// Random rows, sorted and not, with early ends, near and far distances and every count:
// the comparison gives the plain rule's bytes.
TEST(TemplatePrecalc, NeighbourSimilaritiesFollowThePlainRule) {
  // The fixed seed makes the sequence repeatable, so a reported round number leads back to the
  // same rows.
  uint32_t seed = 12345;
  auto next = [&]() {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int round = 0; round < 20000; ++round) {
    uint8_t a[48], b[48];
    const bool sorted = round % 3 != 0;
    for (uint8_t* row : {a, b}) {
      const int length = static_cast<int>(next() % 17);
      int distance = 1 + static_cast<int>(next() % 40);
      for (int j = 0; j < 16; ++j) {
        // Distances stay between 1 and 255, because a 0 would end the row early. Zeros are written
        // just from the chosen length onwards.
        distance = sorted ? std::min(255, distance + static_cast<int>(next() % 12)) : 1 + static_cast<int>(next() % 255);
        row[3 * j] = j < length ? static_cast<uint8_t>(distance) : 0;
        row[3 * j + 1] = static_cast<uint8_t>(next());
        // Every fifth round keeps the angle-difference bytes below 8, so pairs score above 0 more
        // often than with random bytes.
        row[3 * j + 2] = static_cast<uint8_t>(round % 5 == 0 ? next() % 8 : next());
      }
    }
    if (round % 7 == 0) std::memcpy(b, a, 48);  // identical rows
    const int c = static_cast<int>(next() % 9) - 1;  // -1 .. 7
    int8_t got[12], want[12];
    // Both arrays start from the same values between -4 and 19. That covers negative entries to be
    // lifted to 0 as well as high ones that a weaker similarity must not lower.
    for (int i = 0; i < 12; ++i) got[i] = want[i] = static_cast<int8_t>(static_cast<int>(next() % 24) - 4);
    Minutiae::vectorDiff2Extended(a, b, got, c);
    plainSimilarities(a, b, want, c);
    for (int i = 0; i < 12; ++i) ASSERT_EQ(got[i], want[i]) << "round " << round << " byte " << i;
  }
}

TEST(TemplatePrecalc, SuitabilityOrderPlacesEveryMinutiaOnce) {
  templatetest::Spec spec;
  spec.minutiae = 25;
  auto t = templatetest::makeTemplate(spec);
  ASSERT_EQ(t->precalculateInfo(1), 0);
  std::vector<int> order(25, -1);
  Minutiae::sortByLocalMatchingSuitability(order.data(), 25, t->getMinutiaePoints(),
                                           t->getFeatureVectors(), nullptr);
  std::vector<int> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < 25; ++i) EXPECT_EQ(sorted[i], i);
  // The first pick is the minutia nearest the centre among those with the least penalty.
  int64_t sx = 0, sy = 0;
  for (int i = 0; i < 25; ++i) {
    sx += t->getMinutia(i).x();
    sy += t->getMinutia(i).y();
  }
  int best = -1;
  int64_t bestKey = INT64_MAX;
  for (int i = 0; i < 25; ++i) {
    const uint8_t* v = t->getFeatureVectors() + 12 * i;
    // Byte 0 is the distance to the first neighbour and byte 9 that to the fourth. Crowded
    // minutiae pay more: the penalty is 700 or 300, less 300 when the fourth neighbour is beyond
    // 44 pixels.
    int penalty = v[0] > 17 ? 300 : 700;
    if (v[9] > 44) penalty -= 300;
    const int64_t dx = t->getMinutia(i).x() - sx / 25, dy = t->getMinutia(i).y() - sy / 25;
    // Penalty and rounded distance from the centre are added, and the factor 256 leaves room for
    // the index as a tie-break. Penalty 0, distance 12 and index 3 give 12 * 256 + 3 = 3075.
    const int64_t key = (penalty + std::llround(std::sqrt(static_cast<double>(dx * dx + dy * dy)))) * 256 + i;
    if (key < bestKey) {
      bestKey = key;
      best = i;
    }
  }
  EXPECT_EQ(order[0], best);
}

TEST(TemplatePrecalc, RidgeCellsFromDecodedRidges) {
  templatetest::Spec spec;
  spec.ridges = 20;
  auto t = templatetest::makeTemplate(spec);
  ASSERT_EQ(t->precalculateInfo(2 | 128), 0);
  ASSERT_GT(t->getRidgeCount(), 0);
  EXPECT_EQ(t->getRidge(0)->getSpacing(), 10);
  // The first point of ridge 0 is in its cell, first or second slot, and in the extended
  // cells of its own cell with its quarter-pixel position.
  const IntCouple p = t->getRidge(0)->getPoints()[0];
  // The shift by 10 turns the point into whole pixels, and 12 is the cell size. An x of 41000 is
  // pixel 40 and falls in column 3.
  const int cx = (p.x >> 10) / 12, cy = (p.y >> 10) / 12;
  // A cell has two slots of two numbers, one for the ridge and one for the point. Another point
  // may have taken the first slot, so either is accepted.
  const uint16_t* cell = t->getRidgeCells() + (cy * t->getGridColumns() + cx) * 4;
  EXPECT_TRUE((cell[0] == 0 && cell[1] == 0) || (cell[2] == 0 && cell[3] == 0));
  const int16_t* ext = t->getExtendedRidgeCells() + (cy * t->getGridColumns() + cx) * 16 * 7;
  bool found = false;
  // A cell has up to 16 entries of seven numbers, and -1 in the first number ends the list.
  // Numbers 5 and 6 identify the ridge and the point, both 0 here.
  for (int e = 0; e < 16 && ext[7 * e] != -1; ++e)
    if (ext[7 * e + 5] == 0 && ext[7 * e + 6] == 0) {
      found = true;
      EXPECT_EQ(ext[7 * e], (p.x + 128) >> 8);
      EXPECT_EQ(ext[7 * e + 4], t->getRidge(0)->getLocalAngle(0));
    }
  EXPECT_TRUE(found);
}

}  // namespace

}  // namespace READER_UNITY_ID
