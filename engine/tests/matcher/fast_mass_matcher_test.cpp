#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/matcher/FastMassMatcher.h"
#include "engine/matcher/Minutiae.h"
#include "engine/matcher/NumericalConstants.h"
#include "engine/matcher/ProbeMaps.h"
#include "template_test_support.h"

namespace READER_UNITY_ID {

// A probe with both maps, from a generated template of n minutiae.
std::unique_ptr<Minutiae> probeOf(int n, uint32_t seed = 38) {
  templatetest::Spec spec;
  spec.minutiae = n;
  spec.seed = seed;
  auto t = templatetest::makeTemplate(spec);
  EXPECT_EQ(t->precalculateMinutiaeMap(), 0);
  EXPECT_EQ(t->precalculateMinutiaeFeatureMap2(0, nullptr), 0);
  return t;
}

// The same minutiae turned by `turn` (1/256 turn) about the image centre.
std::unique_ptr<Minutiae> turned(const Minutiae& t, int turn) {
  std::unique_ptr<Minutiae> g(new Minutiae(t.getWidth(), t.getHeight(), t.getCount()));
  int c;
  int s;
  lookupCosSin(turn * 4, c, s);
  const int cx = t.getWidth() / 2;
  const int cy = t.getHeight() / 2;
  for (int i = 0; i < t.getCount(); ++i) {
    const MinutiaePoint& m = t.getMinutia(i);
    const int dx = m.x() - cx;
    const int dy = m.y() - cy;
    g->addMinutiae(cx + (c * dx - s * dy + 512) / 1024, cy + (s * dx + c * dy + 512) / 1024,
                   static_cast<uint8_t>(m.angle() + turn), true, 50);
  }
  EXPECT_EQ(g->precalculateFeatureVectors(), 0);
  return g;
}

FastGalleryView galleryOf(Minutiae& t) {
  if (!t.getFeatureVectors()) {
    EXPECT_EQ(t.precalculateFeatureVectors(), 0);
  }
  return FastGalleryView{t.getMinutiaePoints(), t.getCount(), t.getFeatureVectors()};
}

uint32_t featureEntry(int index, int cost) { return static_cast<uint32_t>(index * 128 + cost * 8 + 1); }

// A crafted probe side: n minutiae and an empty feature map the test fills.
struct CraftedProbe {
  std::vector<MinutiaePoint> points;
  std::vector<uint32_t> featureMap = std::vector<uint32_t>(kFeatureMapCells, 0);
  std::vector<uint32_t> minutiaeMap = std::vector<uint32_t>(4, 0);
  explicit CraftedProbe(int n) : points(n) {
    for (int i = 0; i < n; ++i) points[i].set(10 * i, 10 * i, 0, 50);
  }
  FastProbeView view() const {
    return FastProbeView{points.data(), static_cast<int>(points.size()), minutiaeMap.data(), 2, 2,
                         featureMap.data()};
  }
};

// One gallery minutia whose four neighbour entries address cells 0..3 of plane 10, row 0.
struct CraftedGallery {
  std::vector<MinutiaePoint> points = std::vector<MinutiaePoint>(6);
  std::vector<uint8_t> vectors = std::vector<uint8_t>(6 * 12, 0);
  CraftedGallery() {
    for (int k = 0; k < 4; ++k) {
      vectors[3 * k] = 10;
      vectors[3 * k + 1] = static_cast<uint8_t>(4 * k);  // column k
    }
    for (int i = 1; i < 6; ++i) vectors[12 * i] = 100;  // the others address empty cells
  }
  FastGalleryView view() const { return FastGalleryView{points.data(), 6, vectors.data()}; }
};

uint32_t& cellK(CraftedProbe& p, int k) { return p.featureMap[10 * 4096 + k]; }

TEST(FastMassMatcher, CopiesScoreAndSmallViewsDoNot) {
  for (int n : {5, 6, 40}) {
    auto probe = probeOf(n);
    auto copy = turned(*probe, 0);
    std::vector<uint16_t> scratch(256);
    const int score = fastMassMatch(galleryOf(*copy), fastProbeView(*probe), RotationSteps{42}, scratch.data(), 4, 0);
    if (n < 6) {
      EXPECT_EQ(score, 0) << n;
    } else {
      EXPECT_GE(score, 125) << n;
    }
  }
  // A different finger scores below its own copy.
  auto probe = probeOf(40);
  auto other = probeOf(40, 77);
  std::vector<uint16_t> scratch(256);
  const int self = fastMassMatch(galleryOf(*turned(*probe, 0)), fastProbeView(*probe), RotationSteps{42},
                                 scratch.data(), 4, 0);
  const int impostor = fastMassMatch(galleryOf(*other), fastProbeView(*probe), RotationSteps{42}, scratch.data(), 4, 0);
  EXPECT_LT(impostor, self);
  auto copy = turned(*probe, 0);
  EXPECT_EQ(copy->massIdentifyAuxFnc_MinutiaeMatchFastVersion3_no_sse(probe.get(), 42, scratch.data(), 4, 0), self);
}

TEST(FastMassMatcher, RotationLimitInDegrees) {
  EXPECT_EQ(rotationStepsFromDegrees(60).steps, 42);
  EXPECT_EQ(rotationStepsFromDegrees(45).steps, 32);
  auto probe = probeOf(40);
  auto gallery = turned(*probe, 40);
  std::vector<uint16_t> scratch(256);
  // Speed 5: four seeds, no offsets.
  EXPECT_GE(fastMassMatch(galleryOf(*gallery), fastProbeView(*probe), rotationStepsFromDegrees(60), scratch.data(), 4, 0),
            125);
  EXPECT_EQ(fastMassMatch(galleryOf(*gallery), fastProbeView(*probe), rotationStepsFromDegrees(45), scratch.data(), 4, 0),
            0);
}

TEST(FastMassMatcher, VotingPairsAndSeeds) {
  struct Case {
    const char* name;
    uint32_t cells[4];
    uint16_t scratch;  // of gallery minutia 0
    int seedDistance;  // 255: not a seed
  };
  const uint32_t e9 = featureEntry(3, 9);    // weight 56: distance 41
  const uint32_t e10 = featureEntry(3, 10);  // weight 48: distance 42
  const uint32_t e7 = featureEntry(2, 7);    // weight 72
  const Case cases[] = {
      {"lone cost 9 pairs", {e9 << 16, 0, 0, 0}, 3 + 256 * 41, 41},
      {"lone cost 10 does not", {e10 << 16, 0, 0, 0}, kFastNoPair, 255},
      {"empty first cell", {0, e7 << 16, e7 << 16, e7 << 16}, kFastNoPair, 255},
      // 72 + 4 x 72 + 32 = 392: distance -1 ranks first, the scratch byte holds 0.
      {"vote above 388",
       {e7 << 16, (e7 << 16) | e7, (e7 << 16) | e7, featureEntry(2, 12) << 16},
       2,
       -1},
      // B (the low entry) wins at an equal distance.
      {"B on a tie", {(e9 << 16) | featureEntry(0, 9), 0, 0, 0}, 0 + 256 * 41, 41},
      // Probe minutia 0 gains nothing from empty entries.
      {"empty entries add nothing", {featureEntry(0, 10) << 16, 0, 0, 0}, kFastNoPair, 255},
  };
  for (const Case& c : cases) {
    CraftedProbe probe(8);
    CraftedGallery gallery;
    for (int k = 0; k < 4; ++k) cellK(probe, k) = c.cells[k];
    std::vector<uint16_t> scratch(256, 0x1234);
    FastSeeds seeds;
    fastMassVote(gallery.view(), probe.view(), scratch.data(), 4, &seeds);
    EXPECT_EQ(scratch[0], c.scratch) << c.name;
    for (int i = 1; i < 6; ++i) EXPECT_EQ(scratch[i], kFastNoPair) << c.name;
    EXPECT_EQ(seeds.distance[0], c.seedDistance) << c.name;
    EXPECT_EQ(seeds.gallery[0], c.seedDistance == 255 ? kFastNoSeed : 0) << c.name;
  }
}

TEST(FastMassMatcher, SeedOrderKeepsEarlierOnTiesAndNegativesFirst) {
  CraftedProbe probe(8);
  CraftedGallery gallery;
  // Minutia 0 on columns 0..3 (distance 41), minutiae 1..5 on the 392 vote via columns 8..11
  // for 3 and 5, the rest on column 0 and empty cells.
  cellK(probe, 0) = featureEntry(3, 9) << 16;
  const uint32_t e7 = featureEntry(2, 7);
  cellK(probe, 8) = e7 << 16;
  cellK(probe, 9) = (e7 << 16) | e7;
  cellK(probe, 10) = (e7 << 16) | e7;
  cellK(probe, 11) = featureEntry(2, 12) << 16;
  for (int i = 1; i < 6; ++i) {
    for (int k = 0; k < 4; ++k) {
      gallery.vectors[12 * i + 3 * k] = 10;
      const int column = (i == 3 || i == 5) ? 8 + k : (k == 0 ? 0 : 20);
      gallery.vectors[12 * i + 3 * k + 1] = static_cast<uint8_t>(4 * column);
    }
  }
  std::vector<uint16_t> scratch(256);
  FastSeeds seeds;
  fastMassVote(gallery.view(), probe.view(), scratch.data(), 3, &seeds);
  EXPECT_EQ(seeds.gallery[0], 3);
  EXPECT_EQ(seeds.gallery[1], 5);
  EXPECT_EQ(seeds.gallery[2], 0);  // the earliest of the distance-41 pairs
  EXPECT_EQ(seeds.distance[0], -1);
  EXPECT_EQ(seeds.distance[2], 41);
  EXPECT_EQ(seeds.gallery[3], kFastNoSeed);  // beyond the three asked for
  // A stored distance byte above 127 reads plane 127, never past the map.
  gallery.vectors[0] = 200;
  fastMassVote(gallery.view(), probe.view(), scratch.data(), 3, &seeds);
  EXPECT_EQ(scratch[0], kFastNoPair);
}

TEST(FastMassMatcher, AlignmentCountsAndBonus) {
  auto probe = probeOf(6);
  FastProbeView pv = fastProbeView(*probe);
  auto copy = turned(*probe, 0);
  FastGalleryView gv = galleryOf(*copy);
  const int F = iSqrt(7 * 7);
  ASSERT_EQ(F, 7);
  // Every minutia paired with itself at distance byte 24 (bonus 0) or 0 (bonus 696).
  std::vector<uint16_t> neutral(256);
  std::vector<uint16_t> strongest(256);
  for (int i = 0; i < 6; ++i) {
    neutral[i] = static_cast<uint16_t>(i + 256 * 24);
    strongest[i] = static_cast<uint16_t>(i);
  }
  const int base = fastMassSeedScore(gv, pv, neutral.data(), 0, 0, F);
  const int six = fastMassSeedScore(gv, pv, strongest.data(), 0, 0, F);
  ASSERT_GT(base, 0);
  // Six counted recordings (multiplier 32749): the strongest pairs add 6 x 696 before it.
  EXPECT_NEAR(six - base, (6 * 696 * 32749) >> 15, 1);
  // A wrapped byte of 255 would charge 29 x (24 - 255) each instead.
  std::vector<uint16_t> wrapped(neutral);
  for (int i = 0; i < 6; ++i) wrapped[i] = static_cast<uint16_t>(i + 256 * 255);
  EXPECT_LT(fastMassSeedScore(gv, pv, wrapped.data(), 0, 0, F), base);

  // Turn two minutiae away: five recordings, four counted, so the seed scores 0.
  std::unique_ptr<Minutiae> bent(new Minutiae(388, 374, 6));
  for (int i = 0; i < 6; ++i) {
    const MinutiaePoint& m = probe->getMinutia(i);
    const int x = i == 5 ? 2000 : m.x();
    const uint8_t angle = static_cast<uint8_t>(m.angle() + (i == 4 ? 64 : 0));
    bent->addMinutiae(x, m.y(), angle, true, 50);
  }
  FastGalleryView bv = galleryOf(*bent);
  EXPECT_EQ(fastMassSeedScore(bv, pv, neutral.data(), 0, 0, F), 0);
}

TEST(FastMassMatcher, ResultNeverBetween1And124) {
  EXPECT_EQ(fastMassResult(0, 7), 0);
  EXPECT_EQ(fastMassResult(1, 7), 0);   // q = 0
  EXPECT_EQ(fastMassResult(2, 7), 125);  // q = 1
  EXPECT_EQ(fastMassResult(700, 7), ((((700 * 1024 / 7) >> 8) - 1) * 1080 >> 10) + 125);
  for (int F : {7, 8, 20, 60}) {
    for (int best = -100; best < 5000; ++best) {
      const int s = fastMassResult(best, F);
      ASSERT_TRUE(s == 0 || s >= 125) << best << " " << F;
    }
  }
}

}  // namespace READER_UNITY_ID
