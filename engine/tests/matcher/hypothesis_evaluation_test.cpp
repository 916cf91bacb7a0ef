// Hypothesis evaluation on small hand-placed templates under the identity: the distance
// tolerance and its neighbourhood term, the direction limit, ties in a lookup cell, the
// type relation, the seed distance, the global values of few pairs, the quality features
// and publication only above the best score.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/matcher/MinutiaeMatching.h"

namespace READER_UNITY_ID {

namespace {

struct M {
  int x, y, angle;
  bool ending;
};

std::unique_ptr<Minutiae> build(const std::vector<M>& ms, uint32_t flags, int quality = 50) {
  auto t = std::make_unique<Minutiae>(400, 400, 255);
  for (const M& m : ms) t->addMinutiae(m.x, m.y, static_cast<uint8_t>(m.angle), m.ending, 60);
  t->setFingerQuality(static_cast<uint8_t>(quality));
  EXPECT_EQ(t->precalculateInfo(flags), 0);
  return t;
}

// Probe minutia 0 is the seed at (100, 100); minutia 1 is the one under test. The gallery
// holds the seed's partner at index 1 (index 0 is never in a lookup list) and candidates
// from index 2. Far minutiae make up the counts.
struct Bench {
  std::unique_ptr<Minutiae> probe, gallery;
  int np = 0, ng = 0;
  std::vector<int16_t> probeHull, galleryHull, pairTable;
  std::vector<uint16_t> marks;
  std::vector<int8_t> cache;
  BestHypothesis best;
  HypothesisWork w{};
  SimpleTransformation T{0, 0, 0, 0, 0};
  int pairCount = -7, rotation = -7, tx = -7, ty = -7;
  MatchOutputs out;

  Bench(const std::vector<M>& p, const std::vector<M>& g, int probeQuality = 50, int galleryQuality = 50) {
    probe = build(p, matching::kProbeFlags, probeQuality);
    gallery = build(g, matching::kGalleryFlags, galleryQuality);
    np = probe->getCount();
    ng = gallery->getCount();
    probeHull.assign(static_cast<size_t>(np), 10);
    galleryHull.assign(static_cast<size_t>(ng), 10);
    pairTable.assign(static_cast<size_t>(np) * 4, 0);
    marks.assign(static_cast<size_t>(ng), 0);
    cache.assign(static_cast<size_t>(np) * ng * 12, -1);
    w.gallery = gallery.get();
    w.probeSeed = 0;
    w.gallerySeed = 1;
    w.probeCount = np;
    w.galleryCount = ng;
    w.probeNeighbourhood = np;
    w.galleryNeighbourhood = ng;
    w.probeHull = probeHull.data();
    w.galleryHull = galleryHull.data();
    w.cache = cache.data();
    w.rotation = 0;
    w.pairTable = reinterpret_cast<int16_t(*)[4]>(pairTable.data());
    w.galleryMarks = marks.data();
    out.pairCount = &pairCount;
    out.rotation = &rotation;
    out.translationX = &tx;
    out.translationY = &ty;
  }
  // Fills the cache entry of (p, g): probe bytes 0..3 and gallery bytes 6..9.
  void similarity(int p, int g, int probeBytes, int galleryBytes) {
    int8_t* e = cache.data() + (static_cast<size_t>(p) + static_cast<size_t>(np) * g) * 12;
    for (int i = 0; i < 6; ++i) {
      e[i] = static_cast<int8_t>(i < 4 ? probeBytes : 0);
      e[6 + i] = static_cast<int8_t>(i < 4 ? galleryBytes : 0);
    }
  }
  int run(int bestScore = matching::kStartScore) {
    GenericTransformation g(&T);
    int score = 0, pairs = 0;
    probe->evaluateTransformation(g, g, w, &best, &out, nullptr, &pairs, &bestScore, &score);
    return pairs;
  }
  int partner(int k) const { return pairTable[static_cast<size_t>(k) * 4]; }
  int pairScore(int k) const { return pairTable[static_cast<size_t>(k) * 4 + 3]; }
};

// Far minutiae that make up the counts; the gallery's lie elsewhere, so they never pair.
std::vector<M> withFar(std::vector<M> head, int side) {
  const std::vector<M> far[2] = {{{300, 300, 10, true}, {330, 40, 90, false}, {40, 340, 200, true}, {350, 350, 0, false}},
                                 {{260, 340, 10, true}, {370, 80, 90, false}, {80, 300, 200, true}, {330, 270, 0, false}}};
  head.insert(head.end(), far[side].begin(), far[side].end());
  return head;
}

TEST(HypothesisEvaluation, TolerancePastTwelvePixelsNeedsAGoodNeighbourhood) {
  // Probe minutia 1 at (200, 200); gallery candidate 2 at d2 = 160 or 200. The neighbourhood
  // term L = min(((S 72 + 127) >> 8) - 19, 32) + ((6 - a - b) 18 + 7) >> 4.
  struct Case {
    int dx, dy;
    int probeBytes;       // S = 4 x this
    bool probeNeighbours; // present (hull >= -16): a = 4 when their bytes are 0
    int galleryPresent;   // gallery neighbours present: b
    bool pairs;
  } cases[] = {
      {12, 4, 0, true, 0, true},    // L = -19 + 0 + 2 = -17, d2 = 160
      {14, 2, 0, true, 0, false},   // the same at d2 = 200
      {12, 4, 0, true, 1, false},   // b = 1: L = -18
      {14, 2, 3, false, 0, true},   // S = 12, a = b = 0: L = -19 + 3 + 7 = -9
      {14, 2, 2, false, 0, false},  // S = 8: L = -10
  };
  for (const Case& c : cases) {
    Bench b(withFar({{100, 100, 0, true}, {200, 200, 40, true}}, 0),
            withFar({{5, 5, 0, true}, {100, 100, 0, true}, {200 + c.dx, 200 + c.dy, 40, true}}, 1));
    std::fill(b.probeHull.begin(), b.probeHull.end(), static_cast<int16_t>(c.probeNeighbours ? 10 : -100));
    b.probeHull[1] = 10;
    std::fill(b.galleryHull.begin(), b.galleryHull.end(), int16_t{-100});
    const uint8_t* row = b.gallery->getClosestMinutiae() + 2 * Minutiae::kClosestWidth;
    for (int n = 0; n < c.galleryPresent; ++n) b.galleryHull[row[n]] = 0;
    b.similarity(1, 2, c.probeBytes, 0);
    b.run();
    ASSERT_EQ(b.partner(1) == 2, c.pairs) << c.dx << "," << c.dy << " bytes " << c.probeBytes;
    if (c.pairs) {
      // Scored as 12 pixels away: the record's distance of group A or B.
      bool found = false;
      for (int q = 0; q < b.best.recordCount; ++q) {
        const PairRecord& r = b.best.records[q];
        if (r.first[0] + r.first[7] == b.pairScore(1)) found = r.first[1] + r.first[8] == 12;
      }
      EXPECT_TRUE(found);
    }
  }
}

TEST(HypothesisEvaluation, DirectionLimitTiesAndTypeRelation) {
  for (int delta : {17, 18}) {
    Bench b(withFar({{100, 100, 0, true}, {200, 200, 40, true}}, 0),
            withFar({{5, 5, 0, true}, {100, 100, 0, true}, {200, 200, (40 + delta) & 255, true}}, 1));
    b.similarity(1, 2, 5, 5);
    b.run();
    EXPECT_EQ(b.partner(1) == 2, delta == 17) << delta;
  }
  {
    // Two candidates at the same distance and direction: the earlier in the cell list wins.
    Bench b(withFar({{100, 100, 0, true}, {200, 200, 40, true}}, 0),
            withFar({{5, 5, 0, true}, {100, 100, 0, true}, {203, 200, 40, true}, {197, 200, 40, true}}, 1));
    b.similarity(1, 2, 5, 5);
    b.similarity(1, 3, 5, 5);
    b.run();
    EXPECT_EQ(b.partner(1), 2);
  }
  // Two endings score 1 less than two bifurcations (20 against 21), a mixed pair 90 less.
  int scores[3];
  const bool types[3][2] = {{true, true}, {false, false}, {true, false}};
  for (int i = 0; i < 3; ++i) {
    Bench b(withFar({{100, 100, 0, true}, {200, 200, 40, types[i][0]}}, 0),
            withFar({{5, 5, 0, true}, {100, 100, 0, true}, {200, 200, 40, types[i][1]}}, 1));
    b.similarity(1, 2, 5, 5);
    b.run();
    ASSERT_EQ(b.partner(1), 2);
    scores[i] = b.pairScore(1);
  }
  EXPECT_EQ(scores[1] - scores[0], 1);
  EXPECT_EQ(scores[1] - scores[2], 90);
}

TEST(HypothesisEvaluation, SeedDistanceSaturatesAt256) {
  // 260 pixels below the seed, inside the neighbourhood ellipse.
  Bench b(withFar({{100, 60, 0, true}, {100, 320, 40, true}}, 0),
          withFar({{5, 5, 0, true}, {100, 60, 0, true}, {100, 320, 40, true}}, 1));
  b.similarity(1, 2, 5, 5);
  b.run();
  ASSERT_EQ(b.partner(1), 2);
  bool found = false;
  for (int q = 0; q < b.best.recordCount; ++q)
    if (b.best.records[q].first[14] == 256) found = true;
  EXPECT_TRUE(found);
}

TEST(HypothesisEvaluation, FewPairsQualitiesAndPublication) {
  // One pair only; the gallery's unpaired minutiae lie in its hull but are not charged.
  Bench b(withFar({{100, 100, 0, true}, {200, 200, 40, true}}, 0),
          withFar({{5, 5, 0, true}, {100, 100, 0, true}, {200, 200, 40, true}, {150, 150, 7, true}}, 1), 1, 0);
  std::fill(b.probeHull.begin() + 2, b.probeHull.end(), int16_t{matching::kOutsideNeighbourhood});
  b.probeHull[0] = matching::kOutsideNeighbourhood;
  b.similarity(1, 2, 5, 5);
  // Seeds relative to the centroids: dx = 10, dy = -40; values 0 and 1 use 5543, 3 and 4 5243.
  b.w.probeCentroidX = 90;
  b.w.probeCentroidY = 100;
  b.w.galleryCentroidX = 100;
  b.w.galleryCentroidY = 60;
  EXPECT_EQ(b.run(), 1);
  EXPECT_EQ(b.best.global[0], ((10 * 5543) >> 3) - 13107);
  EXPECT_EQ(b.best.global[1], ((-40 * 5543) >> 3) - 13107);
  EXPECT_EQ(b.best.global[3], ((10 * 5243) >> 3) - 13107);
  EXPECT_EQ(b.best.global[4], ((-40 * 5243) >> 3) - 13107);
  for (int i = 6; i <= 10; ++i) EXPECT_EQ(b.best.global[i], -13107) << i;
  EXPECT_EQ(b.best.global[37], -13113);  // gallery quality 0
  EXPECT_EQ(b.best.global[38], 83559);   // probe quality 1
  EXPECT_EQ(b.pairCount, 1);
  EXPECT_EQ(b.rotation, 0);

  // Without a network every hypothesis scores 100: an equal best changes nothing.
  Bench again(withFar({{100, 100, 0, true}, {200, 200, 40, true}}, 0),
              withFar({{5, 5, 0, true}, {100, 100, 0, true}, {200, 200, 40, true}}, 1));
  again.similarity(1, 2, 5, 5);
  again.run(100);
  EXPECT_EQ(again.pairCount, -7);
  EXPECT_EQ(again.rotation, -7);
  EXPECT_EQ(again.best.recordCount, 0);
  const int pairs = again.run(99);
  EXPECT_GE(pairs, 1);
  EXPECT_EQ(again.pairCount, pairs);
  EXPECT_EQ(again.tx, 0);
}

}  // namespace

}  // namespace READER_UNITY_ID
