// The coarse minutiae matcher on records built field by field.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/identification/CoarseMatcher.h"
#include "engine/tests/identification/records_test_support.h"

namespace READER_UNITY_ID {

namespace {

using recordstest::AnsiRecord;
using recordstest::Bytes;
using recordstest::GridView;
using recordstest::ViewSpec;
namespace M = MIN_NAMESPACE;

Bytes Grid(uint32_t n, bool longForm = false) { return AnsiRecord({GridView(n)}, longForm); }

ViewSpec Moved(ViewSpec v, int dx, int dy) {
  for (auto& m : v.minutiae) {
    m.x += dx;
    m.y += dy;
  }
  return v;
}

// The raw score of a record against itself is floor(n * 2^20 / 7) from 4 minutiae up, levelling
// off at 7: for 5 it is 748982. The reported score is the raw one shifted right by 3 and capped at
// 100000, so 748982 gives 93622 while 898779 would give 112347 and is cut.
TEST(CoarseMatcher, SelfScoresFollowTheMinutiaCount) {
  struct Case {
    uint32_t n;
    int32_t raw, score;
  } cases[] = {{3, 0, 0}, {4, 599186, 74898}, {5, 748982, 93622}, {6, 898779, 100000}, {7, 1048576, 100000},
               {40, 1048576, 100000}};
  for (const Case& c : cases) {
    const Bytes r = Grid(c.n);
    const M::MinutiaeList list(r.data());
    ASSERT_TRUE(list.valid());
    EXPECT_EQ(list.size(), c.n);
    // The member takes its angle tolerance in steps of 256 a turn, so 128 here equals the
    // matcher's default of 180 degrees. With 100 pairs and range 1 both calls run on the same
    // settings.
    EXPECT_EQ(list.matchMinutiae(list, 128, 100, 1), c.raw) << c.n;
    CoarseMatcher cm;
    // Starts at -1 so that the expected 0 for three minutiae must really have been written.
    int32_t score = -1;
    ASSERT_EQ(cm.MatchWithANSI378(r.data(), r.data(), score), 0);
    EXPECT_EQ(score, c.score) << c.n;
  }
}

TEST(CoarseMatcher, TranslatedCopyScoresAsItselfAndLongFormReadsTheSame) {
  const ViewSpec v = GridView(5);
  const Bytes a = AnsiRecord({v}), moved = AnsiRecord({Moved(v, 40, 30)}), longForm = AnsiRecord({v}, true);
  // The long form leaves the two-byte length field zero, which is how it is told from the short
  // one; its later fields move by 4 bytes, such as the minutiae count from byte 29 to 33.
  ASSERT_EQ(longForm[8] | longForm[9], 0);
  CoarseMatcher cm;
  int32_t self = 0, shifted = 0, mixed = 0;
  ASSERT_EQ(cm.MatchWithANSI378(a.data(), a.data(), self), 0);
  ASSERT_EQ(cm.MatchWithANSI378(a.data(), moved.data(), shifted), 0);
  ASSERT_EQ(cm.MatchWithANSI378(longForm.data(), a.data(), mixed), 0);
  EXPECT_EQ(self, 93622);
  EXPECT_EQ(shifted, self);
  EXPECT_EQ(mixed, self);
  const M::MinutiaeList l(longForm.data()), s(a.data());
  ASSERT_EQ(l.size(), 5u);
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(l.minutia(i).x, s.minutia(i).x);
    EXPECT_EQ(l.minutia(i).direction, s.minutia(i).direction);
    EXPECT_EQ(std::memcmp(l.feature(i), s.feature(i), 3), 0);
  }
}

TEST(CoarseMatcher, MinutiaFieldsAndFeatureVectors) {
  ViewSpec v;
  // Covers the coordinate limit of 16383 and angles at both ends of the range. Each row gives
  // type, x, y and angle, then a last field that this test does not read back.
  v.minutiae = {{2, 100, 50, 0, 0}, {1, 110, 50, 1, 0}, {3, 16383, 16383, 45, 0}, {0, 4000, 3000, 90, 0},
                {0, 4000, 3001, 179, 0}};
  const Bytes r = AnsiRecord({v});
  const M::MinutiaeList list(r.data());
  ASSERT_TRUE(list.valid());
  // Angle bytes count 180 to a turn and directions 256, running the other way: 45 is a quarter
  // turn, 64 steps, so 256 - 64 = 192, and 179 gives 256 - 254.6, rounded to 1.
  const uint8_t types[] = {2, 1, 3, 0, 0}, directions[] = {0, 255, 192, 128, 1};
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(list.minutia(i).type, types[i]);
    EXPECT_EQ(list.minutia(i).direction, directions[i]) << i;
  }
  EXPECT_EQ(list.minutia(2).x, 16383);
  // Minutia 0's neighbour is minutia 1, 10 pixels along +x: the vector from it points along -x.
  const uint8_t* f0 = list.feature(0);
  EXPECT_EQ(f0[0], 10);
  EXPECT_EQ(f0[1], 128);  // (512 - 0 + 2) >> 2
  EXPECT_EQ(f0[2], 1);    // 0 - 255
  // Minutia 2 is farther than 4096 pixels from every other one: no neighbour.
  EXPECT_EQ(std::memcmp(list.feature(2), "\xff\0\0", 3), 0);

  ViewSpec lone;
  lone.minutiae = {{1, 10, 10, 30, 0}};
  const Bytes one = AnsiRecord({lone});
  // The temporary list lives until the end of the full expression, so the feature pointer is still
  // valid during the comparison.
  EXPECT_EQ(std::memcmp(M::MinutiaeList(one.data()).feature(0), "\xff\0\0", 3), 0);

  // Angles differ the short way round the 256-step circle: 250 to 5 is 11 and not 245, and 3 to
  // 200 is 59 and not 197.
  const uint8_t f[] = {10, 250, 3}, g[] = {20, 5, 200};
  // 10 + floor(11 * 107 / 256) + floor(59 * 107 / 256)
  EXPECT_EQ(M::MinutiaeList::vectorDiff(f, g), 10 + 4 + 24);
}

TEST(CoarseMatcher, AngleUnitsAndIntegerHelpers) {
  // These angles have 1024 steps to a turn, so (256, 256) is an eighth, 128. Integer arithmetic
  // leaves short vectors on an axis a step off, such as 255 for (0, 1) where the exact value is
  // 256.
  struct AngleCase {
    int32_t x, y, angle;
  } angles[] = {{0, 0, 0}, {1, 0, 1}, {0, 1, 255}, {-1, 0, 511}, {0, -1, 769}, {256, 256, 128}, {-256, -256, 640}};
  for (const AngleCase& c : angles) EXPECT_EQ(M::lookupAngle(c.x, c.y).steps, c.angle) << c.x << "," << c.y;
  // Roots round to the nearest integer: 12 has root 3.46 and gives 3, 13 has root 3.61 and gives
  // 4. The last pair checks that the largest int32 does not overflow on the way.
  struct Pair {
    int32_t in, out;
  } roots[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {12, 3}, {13, 4}, {49, 7}, {2147483647, 46341}};
  for (const Pair& p : roots) EXPECT_EQ(M::iSqrt(p.in), p.out) << p.in;
  // The record's angle byte becomes a direction with the sense reversed.
  const Pair ansi[] = {{0, 0}, {1, 255}, {45, 192}, {90, 128}, {179, 1}};
  ViewSpec angled;
  for (const Pair& p : ansi)
    angled.minutiae.push_back({1, uint32_t(20 + 30 * angled.minutiae.size()), 40, uint32_t(p.in), 50});
  const Bytes record = AnsiRecord({angled});
  const M::MinutiaeList read(record.data());
  ASSERT_EQ(read.size(), 5u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(read.minutia(i).direction, ansi[i].out) << ansi[i].in;
  EXPECT_EQ(stepsFromDegrees(Degrees{180}, DegreeSteps::TowardZero), 128);
  EXPECT_EQ(stepsFromDegrees(Degrees{45}, DegreeSteps::TowardZero), 32);
  // From 256 to 1024 steps a turn is a factor of 4, so 3 becomes 12.
  EXPECT_EQ(toTurnAngle(MinutiaAngle{3}).steps, 12);
  int32_t c = 0, s = 0;
  // 256 is a quarter turn, and cosine and sine come scaled by 1024.
  M::lookupCosSin({256}, c, s);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(s, 1024);
}

TEST(CoarseMatcher, AngleTableFollowsItsRule) {
  const int32_t pinned[][2] = {{0, 28}, {55, 62}, {242, 128}, {243, 1}, {384, 22}};
  for (const auto& p : pinned) EXPECT_EQ(M::NumericalConstants_precalculateAngle[p[0]], p[1]);
  const double scale = 1024 / (2 * std::acos(-1.0));
  for (int k = 0; k < 469; ++k) {
    // The table has two parts. Entries 0 to 242 cover ratios up to about a half in steps of 1/512;
    // the 226 after them cover ratios below about 0.028 in steps of 1/8192, where the curve is too
    // steep for the coarse step. Entry 0 is ratio 14.5/512, whose arcsine of the root is 27.56
    // steps, rounded to 28.
    const double ratio = k < 243 ? (k + 14.5) / 512 : (k - 243 + 0.5) / 8192;
    long expected = std::lround(scale * std::asin(std::sqrt(ratio)));
    // Exact values just below a half, held one up.
    if (k == 55 || k == 384 || k == 426 || k == 457) ++expected;
    EXPECT_EQ(M::NumericalConstants_precalculateAngle[k], expected) << k;
  }
}

TEST(CoarseMatcher, ParametersKeepThePairListBounded) {
  CoarseMatcher cm;
  EXPECT_EQ(cm.AngleTolerance(), 180u);
  EXPECT_EQ(cm.PairCount(), 100u);
  EXPECT_EQ(cm.RotationRange(), 1u);
  // Asking for 500 pairs succeeds, but the count stays at 100.
  EXPECT_TRUE(cm.SetParameters(180, 500, 1));
  EXPECT_EQ(cm.PairCount(), 100u);
  EXPECT_TRUE(cm.SetParameters(45, 10, 0));
  EXPECT_EQ(cm.AngleTolerance(), 45u);
  EXPECT_EQ(cm.PairCount(), 10u);
  EXPECT_EQ(cm.RotationRange(), 0u);
  const Bytes r = Grid(12);
  int32_t score = 0;
  EXPECT_EQ(cm.MatchWithANSI378(r.data(), r.data(), score), 0);
  // Twelve minutiae matched with themselves still reach the cap with only 10 pairs and no rotation
  // tried.
  EXPECT_EQ(score, 100000);
}

// Exactly the stated bytes on the heap, so a read past them trips the address sanitizer.
std::unique_ptr<unsigned char[]> Exact(const Bytes& b) {
  std::unique_ptr<unsigned char[]> p(new unsigned char[b.size()]);
  std::memcpy(p.get(), b.data(), b.size());
  return p;
}

TEST(CoarseMatcher, RecordsAreReadWithinTheirStatedLength) {
  const Bytes good = Grid(8);
  Bytes overCount = good;
  overCount[29] = 9;  // one more minutia than the length holds
  Bytes shortLength = good;
  shortLength[9] = uint8_t(shortLength[9] - 3);  // two bytes short of the minutiae
  Bytes noMagic = good;
  noMagic[3] = 1;
  Bytes longOver = Grid(8, true);
  longOver[33] = 200;
  CoarseMatcher cm;
  // Every damaged record is tried on both sides, since probe and template each have to be
  // validated. The score keeps its -7, so a refusal comes before any result is written.
  for (const Bytes* bad : {&overCount, &shortLength, &noMagic, &longOver}) {
    auto p = Exact(*bad);
    int32_t score = -7;
    EXPECT_EQ(cm.MatchWithANSI378(p.get(), good.data(), score), 3);
    EXPECT_EQ(cm.MatchWithANSI378(good.data(), p.get(), score), 3);
    EXPECT_EQ(score, -7);
    EXPECT_FALSE(M::MinutiaeList(p.get()).valid());
  }
  // A slot limit below the stated length refuses the record too.
  cm.SetRecordLimit(good.size() - 1);
  int32_t score = 0;
  EXPECT_EQ(cm.MatchWithANSI378(good.data(), good.data(), score), 3);
  EXPECT_EQ(cm.MatchWithANSI378(nullptr, good.data(), score), 3);
}

struct Gallery {
  std::vector<Bytes> records;
  std::vector<const unsigned char*> pointers;
  void Add(const Bytes& r) {
    records.push_back(r);
    // Growing the vector can move the records, so all pointers are rebuilt on each Add instead of
    // appending one.
    pointers.clear();
    for (const Bytes& b : records) pointers.push_back(b.data());
  }
};

TEST(CoarseMatcher, GalleryRanksBestFirstAndTiesByHigherPosition) {
  const ViewSpec probe = GridView(12);
  Gallery g;
  g.Add(Grid(3));
  g.Add(AnsiRecord({probe}));
  g.Add(Grid(5));
  g.Add(AnsiRecord({Moved(probe, 40, 30)}));
  const Bytes p = AnsiRecord({probe});
  CoarseMatcher cm;
  int32_t scores[6];
  // The count goes in as the room in the arrays and comes back as the number of results, so it
  // must be set again before every call.
  uint32_t positions[6], count = 6;
  ASSERT_EQ(cm.MatchWithGallery(p.data(), g.pointers.data(), 4, count, scores, positions), 0);
  ASSERT_EQ(count, 4u);
  EXPECT_EQ(positions[0], 3u);  // equal scores: the higher position first
  EXPECT_EQ(positions[1], 1u);
  EXPECT_EQ(scores[0], 100000);
  EXPECT_EQ(scores[1], 100000);
  EXPECT_EQ(positions[3], 0u);
  EXPECT_EQ(scores[3], 0);

  count = 2;
  // 50 percent of 4 gives floor((4 * 50 + 50) / 100) = 2, so only slots 3 and 1 reach the second
  // pass, in that order.
  ASSERT_EQ(cm.GetFinalMatchFromGallery(p.data(), g.pointers.data(), 4, 50, count, scores, positions), 0);
  ASSERT_EQ(count, 2u);
  // The second pass ranks the first pass's order, so its tie puts first-pass position 1 first.
  EXPECT_EQ(positions[0], 1u);
  EXPECT_EQ(positions[1], 3u);
}

TEST(CoarseMatcher, TwoPassShares) {
  const ViewSpec probe = GridView(10);
  const Bytes p = AnsiRecord({probe});
  Gallery g;
  // Three-minutiae records score 0, so only slots 20 and 70 can stand out.
  for (int i = 0; i < 150; ++i) g.Add(i == 70 || i == 20 ? p : Grid(3));
  CoarseMatcher cm;
  int32_t scores[4] = {-1, -1, -1, -1};
  uint32_t positions[4] = {9, 9, 9, 9}, count = 2;
  // First = max(floor((150 + 50) / 100), 2) = 2: the two genuine copies (70, 20), whose tie the
  // second pass turns round.
  ASSERT_EQ(cm.GetFinalMatchFromGallery(p.data(), g.pointers.data(), 150, 1, count, scores, positions), 0);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(positions[0], 20u);
  EXPECT_EQ(positions[1], 70u);
  EXPECT_EQ(scores[0], 100000);

  // The internal form over 10: First = max(floor(60 / 100), 1) = 1, so one result.
  std::vector<int32_t> all(10);
  std::vector<uint32_t> allPositions(10);
  count = 2;
  // The gallery passed in begins at slot 15, and positions are relative to it. The first pass may
  // keep fewer than the caller asked for here, so the count drops from 2 to 1.
  ASSERT_EQ(cm.GetFinalMatchFromGalleryInternal(p.data(), g.pointers.data() + 15, 10, 1, all.data(),
                                                allPositions.data(), count, scores, positions),
            0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(positions[0], 5u);  // slot 20 of the whole gallery
  EXPECT_EQ(allPositions[0], 5u);
  EXPECT_EQ(all[0], 100000);
  EXPECT_EQ(allPositions[1], 9u);  // the zero scores follow, highest position first
  EXPECT_EQ(all[9], 0);
}

TEST(CoarseMatcher, GalleryArgumentsAreCheckedBeforeAnyResult) {
  const Bytes p = Grid(8);
  Gallery g;
  for (int i = 0; i < 3; ++i) g.Add(Grid(6));
  Bytes noMagic = Grid(6);
  noMagic[0] = 'X';
  // The copied pointers still refer to g's records until the first Add on the copy rebuilds them.
  Gallery bad = g;
  bad.Add(noMagic);
  bad.Add(Grid(6));
  CoarseMatcher cm;
  int32_t scores[8], all[8];
  uint32_t positions[8], allPositions[8];
  // In order: no templates, one above the limit of 16384, a share above 100 percent, a damaged
  // record inside the gallery, a damaged probe, a null probe and a null gallery. The second case
  // passes only three real pointers, so the count has to be refused before the gallery is read.
  struct Case {
    const unsigned char* probe;
    const unsigned char* const* templates;
    uint32_t n, keep;
  } cases[] = {{p.data(), g.pointers.data(), 0, 10},
               {p.data(), g.pointers.data(), 16385, 10},
               {p.data(), g.pointers.data(), 3, 101},
               {p.data(), bad.pointers.data(), 5, 10},
               {noMagic.data(), g.pointers.data(), 3, 10},
               {nullptr, g.pointers.data(), 3, 10},
               {p.data(), nullptr, 3, 10}};
  for (const Case& c : cases) {
    std::fill(std::begin(scores), std::end(scores), -5);
    uint32_t count = 2;
    EXPECT_EQ(cm.GetFinalMatchFromGallery(c.probe, c.templates, c.n, c.keep, count, scores, positions), 3);
    EXPECT_EQ(cm.GetFinalMatchFromGalleryInternal(c.probe, c.templates, c.n, c.keep, all, allPositions, count,
                                                  scores, positions),
              3);
    // This call takes no share, so the case with 101 percent would be valid for it.
    if (c.keep <= 100) {
      EXPECT_EQ(cm.MatchWithGallery(c.probe, c.templates, c.n, count, scores, positions), 3) << c.n;
    }
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(scores[0], -5);
  }
  uint32_t count = 2;
  EXPECT_EQ(cm.GetFinalMatchFromGallery(p.data(), g.pointers.data(), 3, 10, count, nullptr, positions), 3);
  EXPECT_EQ(cm.GetFinalMatchFromGalleryInternal(p.data(), g.pointers.data(), 3, 10, nullptr, allPositions, count,
                                                scores, positions),
            3);
}

// Rotation offsets are steps of 2 of 256 a turn, so 64 either side try every rotation. A range
// above that (security word 5 is taken as given) is refused by every operation with 3 before
// any result, instead of running (2R + 1) hypotheses each for up to 2^33 rotations.
TEST(CoarseMatcher, RotationRangeBeyondAFullTurnIsRefused) {
  ViewSpec turned = GridView(9);
  // Only the directions turn, by 37 of 180 units or 74 degrees, while the positions keep their
  // pattern. The modulo keeps each angle within its range.
  for (auto& m : turned.minutiae) m.angle = (m.angle + 37) % 180;
  const Bytes p = Grid(9), q = AnsiRecord({Moved(turned, 3, -2)});
  Gallery g;
  g.Add(q);
  g.Add(p);
  const M::MinutiaeList lp(p.data()), lq(q.data());
  // The member scores any larger range as the full turn.
  const int32_t full = lp.matchMinutiae(lq, 128, 10, 64);
  EXPECT_EQ(lp.matchMinutiae(lq, 128, 10, 65), full);
  EXPECT_EQ(lp.matchMinutiae(lq, 128, 10, UINT32_MAX), full);

  for (uint32_t range : {64u, 65u, 1000u, UINT32_MAX}) {
    SCOPED_TRACE(range);
    const int32_t want = range <= 64 ? 0 : 3;
    CoarseMatcher cm;
    // Any range is stored and reported as given; the refusal happens when a match is started.
    EXPECT_TRUE(cm.SetParameters(180, 10, range));
    EXPECT_EQ(cm.RotationRange(), range);
    int32_t score = -5, scores[2] = {-5, -5}, all[2] = {-5, -5};
    uint32_t positions[2] = {9, 9}, allPositions[2] = {9, 9}, count = 2;
    EXPECT_EQ(cm.MatchWithANSI378(p.data(), q.data(), score), want);
    EXPECT_EQ(score, want == 0 ? full >> 3 : -5);
    EXPECT_EQ(cm.MatchWithGallery(p.data(), g.pointers.data(), 2, count, scores, positions), want);
    // The gallery also holds the probe itself, so the best score of an accepted run is the cap.
    EXPECT_EQ(scores[0], want == 0 ? 100000 : -5);
    count = 2;
    EXPECT_EQ(cm.GetFinalMatchFromGallery(p.data(), g.pointers.data(), 2, 100, count, scores, positions), want);
    count = 2;
    // Put back because the previous accepted call left 100000 here, which would let the next check
    // pass without a write.
    scores[0] = -5;
    EXPECT_EQ(cm.GetFinalMatchFromGalleryInternal(p.data(), g.pointers.data(), 2, 100, all, allPositions, count,
                                                  scores, positions),
              want);
    EXPECT_EQ(scores[0], want == 0 ? 100000 : -5);
    EXPECT_EQ(all[0], want == 0 ? 100000 : -5);
    const M::MinutiaeList* lists[2] = {&lq, &lp};
    scores[0] = -5;
    // Unlike the member function, which treats a larger range as a full turn, this one refuses it.
    EXPECT_EQ(MinMatch(lp, lists, 2, 2, 180, 10, range, scores, positions), want);
    EXPECT_EQ(scores[0], want == 0 ? 100000 : -5);
  }
}

TEST(CoarseMatcher, FullGalleryRuns) {
  const Bytes p = Grid(8), small = Grid(3);
  std::vector<const unsigned char*> pointers(CoarseMatcher::nMaxTemplates, small.data());
  // The one real match sits in the last allowed slot, so the scan must reach the end. A share of 0
  // percent still keeps as many as the requested count, 2, and the second is the highest-placed of
  // the zero scores.
  pointers[16383] = p.data();
  CoarseMatcher cm;
  int32_t scores[2];
  uint32_t positions[2], count = 2;
  ASSERT_EQ(cm.GetFinalMatchFromGallery(p.data(), pointers.data(), 16384, 0, count, scores, positions), 0);
  EXPECT_EQ(positions[0], 16383u);
  EXPECT_EQ(scores[0], 100000);
  EXPECT_EQ(positions[1], 16382u);
}

}  // namespace

}  // namespace READER_UNITY_ID
