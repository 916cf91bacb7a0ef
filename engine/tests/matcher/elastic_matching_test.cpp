// Elastic matching: the early exits, the seeding of the grid from hypotheses, the ridge
// similarity walk (ellipse, run history, near points, the likelihood tables), the eight
// elastic values, the outputs of the first hypothesis, the constant tables, and the one
// transformation class and cos/sin table of the engine library.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "elastic_test_support.h"
#include "engine/matcher/MinutiaeNeuralMatcher.h"
#include "engine/tests/matcher/matcher_test_support.h"
#include "engine/tests/matcher/template_test_support.h"
#include "testsupport/testdata.h"
#include "tools/gen/fingers/SyntheticFingers.h"

namespace READER_UNITY_ID {

namespace {

using elastictest::line;
using elastictest::ridged;

// A file that cannot be opened gives an empty vector and no error here, so the failure shows up
// only where the bytes are used.
std::vector<uint8_t> annex() {
  std::ifstream f(testsupport::testdataPath("vectors/ansi378-2004-annexB2-example.fmr"), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// A template saved and read back as the verification operations read it.
std::unique_ptr<Minutiae> loaded(const std::vector<uint8_t>& bytes, bool probe) {
  // The flags decide which derived data is prepared, so a template loaded for one role should not
  // be used in the other. The caller owns the result.
  return std::unique_ptr<Minutiae>(Minutiae::loadFromMemory(
      bytes.data(), bytes.size(), static_cast<int>(probe ? elastic::kProbeFlags : elastic::kGalleryFlags), 1));
}

// The quarter turn (x, y) -> (300 - y, x + 50), directions + 64, of a template's minutiae.
std::unique_ptr<Minutiae> quarterTurn(const Minutiae& t) {
  // Directions have 256 steps per turn and the cast wraps them: 200 + 64 becomes 8. Only minutiae
  // and finger quality are carried over, no ridges, and the derived data is prepared for the
  // gallery role.
  auto out = std::make_unique<Minutiae>(512, 512, 255);
  for (int i = 0; i < t.getCount(); ++i) {
    const MinutiaePoint& m = t.getMinutia(i);
    out->addMinutiae(300 - m.y(), m.x() + 50, static_cast<uint8_t>(m.angle() + 64), t.isEnding(i), m.quality());
  }
  out->setFingerQuality(t.getFingerQuality());
  EXPECT_EQ(out->precalculateInfo(elastic::kGalleryFlags), 0);
  return out;
}

// Runs the ridge walk by itself on a grid that leaves positions where they are, so a test controls
// every distance through the ridge points it places. The gallery must have been built with its
// extended ridge cells.
RidgeSimilarity walk(Minutiae& probe, Minutiae& gallery, int meanX, int meanY) {
  GridApprox grid(probe.getGridColumns(), probe.getGridRows(), 12);
  elastictest::identity(grid);
  RidgeSimilarity s;
  probe.findRidgeSimilarityFast2(meanX, meanY, &gallery, &grid, gallery.getExtendedRidgeCells(), &s,
                                 elastic::kEllipseLimit, true, nullptr);
  return s;
}

// A ridge of a single point; the step does not matter with a count of one.
std::vector<IntCouple> at(int x, int y) { return line(x, y, 0, 0, 1); }

TEST(ElasticMatching, FewMinutiaeGiveZeroAndClearedOutputs) {
  auto full = synth::loadAnsiView(annex(), 29, elastic::kGalleryFlags);
  auto five = std::make_unique<Minutiae>(512, 512, 255);
  for (int i = 0; i < 5; ++i) five->addMinutiae(full->getMinutia(i).x(), full->getMinutia(i).y(), 0, true, 50);
  ASSERT_EQ(five->precalculateInfo(elastic::kProbeFlags), 0);
  // The short template is tried as gallery and then as probe, since either side alone must end the
  // comparison.
  for (int order = 0; order < 2; ++order) {
    // Starting from -1 shows that the early exit writes zeros and does not merely leave the
    // outputs alone.
    int tx = -1, ty = -1, rot = -1;
    Minutiae* p = order ? full.get() : five.get();
    Minutiae* g = order ? five.get() : full.get();
    EXPECT_EQ(p->elasticMatch(g, 128, 0, &tx, &ty, &rot), 0);
    EXPECT_EQ(tx, 0);
    EXPECT_EQ(ty, 0);
    EXPECT_EQ(rot, 0);
  }
  // The early exit must also cope with callers that want no outputs.
  EXPECT_EQ(five->elasticMatch(full.get(), 128, 0, nullptr, nullptr, nullptr), 0);
}

TEST(ElasticMatching, QuarterTurnOutputsAndGridAngle) {
  auto probe = synth::loadAnsiView(annex(), 29, elastic::kProbeFlags);
  ASSERT_TRUE(probe);
  auto turned = quarterTurn(*probe);
  int tx = 0, ty = 0, rot = 0;
  probe->elasticMatch(turned.get(), 128, 0, &tx, &ty, &rot);
  // The outputs are the turn that was applied: 64 direction steps, and the point (0, 0) lands on
  // (300, 50).
  EXPECT_EQ(rot, 64);
  EXPECT_EQ(tx, 300);
  EXPECT_EQ(ty, 50);
  // Rotation byte 64 is grid angle 256 at the seeded point.
  IntCouple top[15];
  int topCount = 0, pairs = 0;
  uint8_t pi[256], gi[256];
  MinutiaeNeuralMatcher3 model;
  // From here the first steps of the comparison are run one at a time: the matcher fills the list
  // of best pairs, the pairs become hypotheses, and these seed the grid.
  probe->matchMinutiae(turned.get(), 128, 0, 8, nullptr, nullptr, nullptr, &pairs, pi, gi, nullptr, top, 15, &topCount,
                       &model);
  TranslationRotationParams h[15];
  const int n = elastic::hypothesesFromTopList(*probe, *turned, top, topCount, h, 15);
  ASSERT_GT(n, 0);
  EXPECT_EQ(h[0].angle, 256);
  GridApprox grid(probe->getGridColumns(), probe->getGridRows(), 12);
  grid.resetActiveRectangle();
  // Only the first hypothesis is seeded, so no other one can overwrite the cell that is read next.
  // Its cell is the probe position in pixels divided by the cell size of 12.
  elastic::seedGrid(*probe, grid, h, 1);
  EXPECT_EQ(grid.getGridPointRotationAngle1024(h[0].probeX / 12, h[0].probeY / 12).steps, 256);
}

TEST(ElasticMatching, ModeFourRejectsWeakBestHypotheses) {
  const MinutiaeNeuralMatcher network;
  // These two lines tie the raw scores used below to the limit: 5808 normalizes to 9 and 5809 to
  // 10, and mode 4 goes on from 10. If the normalization changes, the cases have to change with
  // it.
  EXPECT_EQ(network.transformToNormalizedScore(5808) / 100, 9);
  EXPECT_EQ(network.transformToNormalizedScore(5809) / 100, 10);
  auto probe = synth::loadAnsiView(annex(), 29, elastic::kProbeFlags);
  auto turned = quarterTurn(*probe);
  struct Case {
    int score;
    int rotation;  // the outputs are set only when the comparison goes on
  } cases[] = {{5808, 0}, {5809, 64}, {-5, 0}};
  for (const Case& c : cases) {
    // The object is not used by name; it acts through its lifetime, so it must exist before the
    // comparison starts and last until it ends.
    elastictest::FixedScores scores(c.score);
    int tx = -1, ty = -1, rot = -1;
    const int s = probe->elasticMatch(turned.get(), 128, 4, &tx, &ty, &rot);
    // For a hypothesis that passes, the final score is left open; the rotation of 64 is what shows
    // that the comparison went on.
    if (c.rotation == 0) {
      EXPECT_EQ(s, 0) << c.score;
    }
    EXPECT_EQ(rot, c.rotation) << c.score;
  }
}

TEST(ElasticMatching, SeedingTakesHypothesesCloseToTheBest) {
  auto probe = ridged(400, 400, {}, true);
  GridApprox grid(probe->getGridColumns(), probe->getGridRows(), 12);
  // The best hypothesis moves its point by (30, -10) at angle 400. The second ones start from the
  // same translation, and each case changes either the angle or the translation. Grid angles have
  // 1024 steps per turn and rotation units 256, so 100 steps are 25 units. Both limits are
  // inclusive.
  const TranslationRotationParams best{100, 100, 130, 90, 400, 0, 0};
  struct Case {
    TranslationRotationParams second;
    int seeded;
  } cases[] = {
      {{200, 200, 230, 190, 400 + 100, 0, 0}, 2},  // 25 rotation units away
      {{200, 200, 230, 190, 400 + 104, 0, 0}, 1},  // 26
      {{200, 200, 230, 190, 400 - 100, 0, 0}, 2},
      {{200, 200, 230 + 30, 190, 400, 0, 0}, 2},  // translation 30 further: 900
      {{200, 200, 230 + 30, 191, 400, 0, 0}, 1},  // 901
      {{200, 200, 230 + 18, 190 + 24, 400, 0, 0}, 2},  // 324 + 576 = 900
  };
  grid.resetActiveRectangle();
  EXPECT_EQ(elastic::seedGrid(*probe, grid, &best, 1), 1);
  EXPECT_EQ(grid.getActiveCount(), 1);
  for (const Case& c : cases) {
    const TranslationRotationParams h[2] = {best, c.second};
    grid.resetActiveRectangle();
    EXPECT_EQ(elastic::seedGrid(*probe, grid, h, 2), c.seeded) << c.second.angle << " " << c.second.galleryX;
    // The points fall in cells 8 and 16, so every accepted hypothesis adds an entry of its own to
    // the active list.
    EXPECT_EQ(grid.getActiveCount(), c.seeded);
  }
  // Only the first ten are looked at, the best one last (it overwrites a shared cell).
  std::vector<TranslationRotationParams> many(12, best);
  // The angles run from 400 to 444, at most 11 rotation units from the best, so all twelve are
  // close enough and only the limit of ten leaves two out.
  for (size_t i = 0; i < many.size(); ++i) many[i].angle = static_cast<int16_t>(400 + 4 * static_cast<int>(i));
  grid.resetActiveRectangle();
  EXPECT_EQ(elastic::seedGrid(*probe, grid, many.data(), 12), 10);
  EXPECT_EQ(grid.point(8, 8).state, 10);
  // The shared cell was seeded ten times and ends with angle 400, that of the first hypothesis,
  // because it is written last.
  EXPECT_EQ(grid.point(8, 8).angle, 400);
  // A first probe seed outside the probe image: 0.
  MinutiaeNeuralMatcher3 model;
  // In an image 400 wide, x = 400 is the first column outside. The valid second hypothesis does
  // not save the comparison.
  const TranslationRotationParams outside[2] = {{400, 10, 10, 10, 0, 0, 0}, best};
  EXPECT_EQ(probe->elasticMatch_Fnc_getSimilarity(probe.get(), 128, 2, 0, 0, outside, &grid, 0, &model), 0);
  const TranslationRotationParams negative[1] = {{-1, 10, 10, 10, 0, 0, 0}};
  EXPECT_EQ(probe->elasticMatch_Fnc_getSimilarity(probe.get(), 128, 1, 0, 0, negative, &grid, 0, &model), 0);
}

TEST(ElasticMatching, EightValuesOfAProbeWithoutRidges) {
  int32_t v[8];
  // With nothing scanned the values fall back to their fixed offsets. The first is 218 higher,
  // which is (1 << 14) / 75, as if one near point had been counted.
  elastic::elasticValues(RidgeSimilarity{}, v);
  EXPECT_EQ(std::vector<int32_t>(v, v + 8),
            (std::vector<int32_t>{-78425, -78643, -78643, -78643, -13107, -78643, -13107, -78643}));
  auto bare = ridged(400, 400, {}, true);
  auto gallery = ridged(400, 400, {line(40, 100, 13, 0, 10)}, false);
  // The gallery does have a ridge, but the walk goes over the probe's points, so without any there
  // is nothing to scan.
  const RidgeSimilarity s = walk(*bare, *gallery, 200, 200);
  EXPECT_EQ(s.scanned, 0);
  EXPECT_EQ(s.near, 0);
  // Negative sums shift arithmetically; N scales the run value.
  RidgeSimilarity t;
  t.near = 75;
  t.runs = 75;
  t.phaseSum = -17;
  t.combinedSum = -33;
  t.deformationSum = 30;
  t.deformationCount = 4;
  elastic::elasticValues(t, v);
  EXPECT_EQ(v[0], (75 << 14) / 75 - 78643);
  EXPECT_EQ(v[1], (75 << 17) / 75 - 78643);
  // The mean deformation is truncated before it is scaled: 30 / 4 is 7, and 7 * 128 / 10 is 89.
  // Keeping the 7.5 would have given 96.
  EXPECT_EQ(v[3], (7 << 7) / 10 - 78643);
  // A right shift of a negative number rounds down, so -17 >> 4 and -33 >> 5 both give -2, where
  // dividing by 16 and 32 would give -1.
  EXPECT_EQ(v[4], -2 - 13107);
  EXPECT_EQ(v[6], -2 - 13107);
}

TEST(ElasticMatching, EllipseAroundThePairedCentre) {
  // Each pair of cases sits on both sides of the border along one axis: 349 pixels in x is inside
  // and 350 is out, 435 in y is inside and 436 is out. The centre may lie outside the image, as
  // with -55.
  struct Case {
    int x, y, meanX, meanY;
    bool compared;
  } cases[] = {{380, 200, 31, 200, true}, {380, 200, 30, 200, false}, {200, 380, 200, -55, true},
               {200, 380, 200, -56, false}};
  for (const Case& c : cases) {
    auto probe = ridged(400, 400, {at(c.x, c.y)}, true);
    auto gallery = ridged(400, 400, {at(c.x, c.y)}, false);
    const RidgeSimilarity s = walk(*probe, *gallery, c.meanX, c.meanY);
    EXPECT_EQ(s.scanned, c.compared ? 1 : 0) << c.x << " " << c.meanX << " " << c.meanY;
    EXPECT_EQ(s.near, c.compared ? 1 : 0);
  }
}

TEST(ElasticMatching, RunHistoryBridgesSingleGaps) {
  // Probe points along y = 200 from x = 100, 13 pixels apart; a gallery point where matched.
  // 'x' is a point outside the ellipse, 'o' one that maps outside the gallery's grid.
  struct Case {
    // A single unmatched point between two matches counts towards the run, so MUM gives 3 and
    // MUMUM gives 5. Two in a row break it, and a leading one has no match before it to bridge
    // from. The point outside the ellipse acts as a second miss, while the one outside the
    // gallery's grid leaves the history as it was.
    const char* pattern;
    int runs;
  } cases[] = {{"MUMUM", 5}, {"MUUM", 2}, {"MUM", 3}, {"MUxM", 2}, {"MUoM", 3}, {"UMM", 2}};
  for (const Case& c : cases) {
    std::vector<std::vector<IntCouple>> probeRidges, galleryRidges;
    int x = 100;
    int matched = 0;
    for (const char* p = c.pattern; *p; ++p) {
      if (*p == 'x') {
        // This point is 440 pixels below the centre, just beyond the ellipse, yet still inside the
        // probe image of 700 rows.
        probeRidges.push_back(at(200, 200 + 440));
      } else if (*p == 'o') {
        // Here x is 250 from the centre, well inside the ellipse, but past the right edge of the
        // 400 pixel gallery.
        probeRidges.push_back(at(450, 200));
      } else {
        // Every point becomes a ridge of its own, so the expected runs also show that the history
        // carries on from one ridge to the next.
        probeRidges.push_back(at(x, 200));
        if (*p == 'M') {
          galleryRidges.push_back(at(x, 200));
          ++matched;
        }
        // Only the points on the line move x on, so the two special kinds leave the 13 pixel
        // spacing unchanged.
        x += 13;
      }
    }
    auto probe = ridged(600, 700, probeRidges, true);
    auto gallery = ridged(400, 400, galleryRidges, false);
    const RidgeSimilarity s = walk(*probe, *gallery, 200, 200);
    EXPECT_EQ(s.runs, c.runs) << c.pattern;
    EXPECT_EQ(s.matched, matched) << c.pattern;
  }
}

TEST(ElasticMatching, PointOnAGalleryRidgeAddsTheFirstEntries) {
  auto probe = ridged(400, 400, {line(100, 200, 13, 0, 2)}, true);
  auto gallery = ridged(400, 400, {line(100, 200, 13, 0, 2)}, false);
  const RidgeSimilarity s = walk(*probe, *gallery, 200, 200);
  EXPECT_EQ(s.matched, 2);
  EXPECT_EQ(s.near, 2);
  // At distance 0 both points take the entry at index 0 of each table: 1503 for the phase, 2598
  // combined and 1901 for the distance.
  EXPECT_EQ(s.phaseSum, 2 * 1503);
  EXPECT_EQ(s.phasePositive, 2 * 1503);
  EXPECT_EQ(s.combinedSum, 2 * 2598);
  EXPECT_EQ(s.distanceSum, 2 * 1901);
  // All cells carry the same transformation, so no point sees a local deformation.
  EXPECT_EQ(s.deformationSum, 0);
  // Four pixels off: near but not close; half pixels 8 and 1/8 pixels 32.
  auto off = ridged(400, 400, {line(100, 204, 13, 0, 2)}, true);
  const RidgeSimilarity f = walk(*off, *gallery, 200, 200);
  EXPECT_EQ(f.matched, 0);
  EXPECT_EQ(f.near, 2);
  EXPECT_EQ(f.phaseSum, 2 * MatcherData_probRidgesPhase[8]);
  // The phase and combined tables are indexed in half pixels and the distance table in 1/8 pixels,
  // so 4 pixels are index 8 in the first two and 32 in the third.
  EXPECT_EQ(f.combinedSum, 2 * MatcherData_probRidgesCombi[8][0]);
  EXPECT_EQ(f.distanceSum, 2 * MatcherData_probRidgeDist1024[32]);
}

TEST(ElasticMatching, RidgesPastTheImageEndNormally) {
  // Probe ridges run past the image and off the grid; the walk and the sweep skip them.
  auto probe = ridged(200, 200, {line(150, 100, 13, 0, 12), line(100, 150, 0, 13, 12)}, true);
  auto gallery = ridged(400, 400, {line(150, 100, 13, 0, 12), line(100, 150, 0, 13, 12)}, false);
  GridApprox grid(probe->getGridColumns(), probe->getGridRows(), 12);
  grid.resetActiveRectangle();
  // The seed maps (150, 100) onto itself in its own cell, 150 / 12 = 12 and 100 / 12 = 8. It is
  // the only known point, so the other cells get their transformation by growth.
  grid.setInterpolation(12, 8, 150 << 10, 100 << 10, 150 << 10, 100 << 10, TurnAngle{0});
  std::vector<uint8_t> flags = elastictest::pointFlags(*probe);
  EXPECT_EQ(probe->alignRidges(gallery.get(), &grid, flags.data()), 0);
  RidgeSimilarity s;
  probe->findRidgeSimilarityFast2(100, 100, gallery.get(), &grid, gallery->getExtendedRidgeCells(), &s,
                                  elastic::kEllipseLimit, true, nullptr);
  // The last scanned point of each ridge, at 202, is already outside the 200 pixel image but still
  // in the last of the 17 cells; the next one, at 215, is off the grid.
  EXPECT_EQ(s.scanned, 10);  // x 150 .. 202 and y 150 .. 202: the grid reaches 203
  EXPECT_EQ(s.matched, 10);
  // Without growth, a point whose cell has no transformation is skipped.
  GridApprox bare(probe->getGridColumns(), probe->getGridRows(), 12);
  bare.resetActiveRectangle();
  // One byte for each of the probe's 17 by 17 grid cells.
  uint8_t map[17 * 17] = {};
  probe->findRidgeSimilarityFast2(100, 100, gallery.get(), &bare, gallery->getExtendedRidgeCells(), &s,
                                  elastic::kEllipseLimit, false, map);
  // The result still held 10 from the walk before, so the 0 also shows that each walk starts its
  // counts afresh.
  EXPECT_EQ(s.scanned, 0);
}

TEST(ElasticMatching, SparseGeneratedTemplateAgainstItself) {
  templatetest::Spec spec;
  spec.minutiae = 40;
  spec.ridges = 12;
  spec.seed = 43;
  auto made = templatetest::makeTemplate(spec);
  const std::vector<uint8_t> bytes = templatetest::saved(*made);
  auto probe = loaded(bytes, true);
  auto gallery = loaded(bytes, false);
  ASSERT_TRUE(probe && gallery);
  const int16_t* cells = gallery->getExtendedRidgeCells();
  const size_t cellCount = static_cast<size_t>(gallery->getGridColumns()) * gallery->getGridRows();
  // A cell has 16 entries of 7 values, and -1 as the first value marks an unused entry. A free
  // last entry means that no cell is full, so the final check can expect every ridge point to be
  // found.
  for (size_t c = 0; c < cellCount; ++c) ASSERT_EQ(cells[(c * 16 + 15) * 7], -1) << "full cell " << c;
  int tx = -1, ty = -1, rot = -1;
  const int score = probe->elasticMatch(gallery.get(), 128, 0, &tx, &ty, &rot);
  EXPECT_EQ(rot, 0);
  EXPECT_EQ(tx, 0);
  EXPECT_EQ(ty, 0);
  // The second run uses the same two objects, so a comparison must not leave anything behind in
  // them that changes the next score.
  EXPECT_EQ(probe->elasticMatch(gallery.get(), 128, 0, &tx, &ty, &rot), score);  // the same on every run

  // The steps of the comparison: every scanned ridge point lands on its own.
  IntCouple top[15];
  int topCount = 0, pairs = 0;
  uint8_t pi[256], gi[256];
  MinutiaeNeuralMatcher3 model;
  probe->matchMinutiae(gallery.get(), 128, 0, 8, nullptr, nullptr, nullptr, &pairs, pi, gi, nullptr, top, 15, &topCount,
                       &model);
  TranslationRotationParams h[15];
  const int n = elastic::hypothesesFromTopList(*probe, *gallery, top, topCount, h, 15);
  GridApprox grid(probe->getGridColumns(), probe->getGridRows(), 12);
  grid.resetActiveRectangle();
  // All hypotheses are offered, and the seeding itself picks those close to the best. Without at
  // least one seed the later steps would have nothing to work from.
  ASSERT_GT(elastic::seedGrid(*probe, grid, h, n), 0);
  std::vector<uint8_t> flags = elastictest::pointFlags(*probe);
  probe->alignRidges(gallery.get(), &grid, flags.data());
  RidgeSimilarity s;
  // The image centre stands in for the paired centre here, which is enough to place the ellipse.
  probe->findRidgeSimilarityFast2(spec.width / 2, spec.height / 2, gallery.get(), &grid, cells, &s,
                                  elastic::kEllipseLimit, true, nullptr);
  // The lower bound keeps the next check from passing on an empty walk, where 0 equals 0.
  EXPECT_GT(s.scanned, 40);
  EXPECT_EQ(s.matched, s.scanned);
}

TEST(ElasticMatching, GivenTableValuesAndTheRidgeSimilarityResult) {
  const int32_t row0[6] = {2598, 2077, 864, -77, -823, -1401};
  const int32_t row15[6] = {1228, 1021, 561, 133, -230, -604};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(MatcherData_probRidgesCombi[0][i], row0[i]);
    EXPECT_EQ(MatcherData_probRidgesCombi[15][i], row15[i]);
  }
  for (const auto& row : MatcherData_probRidgesCombi)
    for (int32_t v : row) {
      // The upper bound is the entry at [0][0], so no other combination scores higher than a point
      // lying exactly on a gallery ridge.
      EXPECT_LE(v, 2598);
      EXPECT_GE(v, -3200);
    }
  const int32_t phase[16] = {1503,  1024,  -132,  -1290, -1949, -2284, -2413, -2450,
                             -2345, -2160, -1825, -1442, -1032, -647,  -326,  115};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(MatcherData_probRidgesPhase[i], phase[i]);
  struct At {
    // The picks surround the places where the values turn: the sign changes between index 9 and
    // 10, about 1.25 pixels, and the last step jumps from -1670 to -187.
    int index, value;
  } dist[] = {{0, 1901}, {1, 1834}, {9, 214}, {10, -9}, {20, -1317}, {38, -1982}, {39, -1963}, {48, -1670}, {49, -187}};
  for (const At& a : dist) EXPECT_EQ(MatcherData_probRidgeDist1024[a.index], a.value);
  // ((combined x 231 - 80589357) >> 16), -1 as 0.
  struct Result {
    int64_t combined;
    // The cases sit on the rounding edges. 348588 * 231 is 65529 below the constant and shifts to
    // -1, reported as 0, while 348587 is 65760 below and gives -2. On the other side 349155 is
    // 65448 above, still 0, and 349156 is 65679 above, which gives 1.
    int result;
  } results[] = {{348871, 0}, {348588, 0}, {348587, -2}, {349155, 0}, {349156, 1}, {0, -1230}};
  for (const Result& r : results) EXPECT_EQ(elastic::ridgeSimilarityResult(r.combined), r.result) << r.combined;
}

TEST(ElasticMatching, FillAreaFloodsConnectedRuns) {
  // 1s in a U shape, a separate 1 in the corner.
  uint8_t image[4][6] = {{1, 0, 0, 1, 0, 1}, {1, 0, 0, 1, 0, 0}, {1, 1, 1, 1, 0, 0}, {0, 0, 0, 0, 0, 0}};
  // The U has two arms of three and two cells joining them at the bottom, eight in all. The right
  // arm can be reached only through the bottom row, so the fill has to follow runs downwards and
  // up again.
  EXPECT_EQ(elastic::fill_area(&image[0][0], 0, 0, 6, 7, 6, 4), 8);
  EXPECT_EQ(image[0][3], 7);
  EXPECT_EQ(image[0][5], 1);
  EXPECT_EQ(elastic::fill_area(&image[0][0], 1, 0, 6, 7, 6, 4), 0);   // not a 1
  EXPECT_EQ(elastic::fill_area(&image[0][0], 5, 9, 6, 7, 6, 4), 0);   // outside
  EXPECT_EQ(elastic::fill_area(&image[0][0], 5, 0, 6, 1, 6, 4), 0);   // colour 1 would never end
  // The corner cell is still 1 after the refused calls, and it fills as an area of one.
  EXPECT_EQ(elastic::fill_area(&image[0][0], 5, 0, 6, 9, 6, 4), 1);
}

}  // namespace

namespace {

// One transformation class and one cos/sin table in the engine library: the grid and the
// hypotheses use the rigid matcher's SimpleTransformation and the matcher's one table.
TEST(ElasticMatching, OneTransformationClassAndOneCosSinTable) {
  int status = -1;
  // The listing holds only symbols the library defines, with demangled names, so calls into other
  // libraries are not counted. A failing command stops the test, since an empty listing would make
  // the last check pass for nothing.
  const std::string symbols =
      matchertest::run("nm -C --defined-only " + matchertest::quoted(QUINTOR_STATIC_LIBRARY), &status);
  ASSERT_EQ(status, 0);
  auto count = [&](const std::string& what) {
    int n = 0;
    // Counts plain substrings, so a pattern also matches inside a longer name; the leading space
    // or type letter narrows it.
    for (size_t at = symbols.find(what); at != std::string::npos; at = symbols.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(" T SimpleTransformation::setTransformationParameters(int, int, int, int, int)"), 1);
  // Without the type letter and the start of the name, this also finds any other class whose name
  // ends in Transformation, so a count of 1 rules out a second one with this method.
  EXPECT_EQ(count("Transformation::setTransformationParameters(int, int, int, int, int)"), 1);
  EXPECT_EQ(count(" T lookupCosSin(int, int&, int&)"), 1);
  EXPECT_EQ(count(" NumericalConstants_precalculateCosSin2"), 1);
  EXPECT_EQ(count("GridApprox::cosSin"), 0);
}

}  // namespace

}  // namespace READER_UNITY_ID
