// Cores and deltas against the template bank, zone labelling, the curvature classifier.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/matcher/CoresDeltas.h"
#include "engine/matcher/Fingerprint.h"
#include "engine/matcher/NumericalConstants.h"
#include "engine/tests/matcher/extractor_test_support.h"

namespace READER_UNITY_ID {

namespace {

const double kPi = 3.14159265358979323846;

// An orientation map (256 steps a half turn) with its cell map, all foreground.
struct Field {
  int bx, by, cx, cy;
  std::vector<uint8_t> map, cells;
  Field(int blocksX, int blocksY)
      : bx(blocksX), by(blocksY), cx(3 * blocksX), cy(3 * blocksY),
        map(static_cast<size_t>(blocksX) * blocksY, 0), cells(static_cast<size_t>(cx) * cy, 1) {}
  // kind 1 core, 2 delta, 3 whorl, 0 parallel; a in steps of 256 a turn.
  Field& draw(int kind, double x0, double y0, int a) {
    for (int j = 0; j < by; ++j)
      for (int i = 0; i < bx; ++i) {
        const double arg = std::atan2(12 * j + 6 - y0, 12 * i + 6 - x0) * 128 / kPi;
        const double v = kind == 1 ? arg + a : kind == 2 ? -arg + 3 * a : kind == 3 ? 2 * arg + 128 : a;
        map[j * bx + i] = static_cast<uint8_t>(static_cast<int>(std::floor(v + 0.5)) & 255);
      }
    return *this;
  }
  OrientationContext context() {
    return OrientationContext{map.data(), bx, by, cells.data(), cx, cy, nullptr};
  }
};

int distanceCut8(const uint8_t* a, const uint8_t* b) {
  int s = 0;
  for (int i = 0; i < 42; ++i) {
    const int d = std::min((a[i] - b[i]) & 255, (b[i] - a[i]) & 255);
    if (d >= 8) s += d;
  }
  return s;
}

TEST(CoresDeltasTest, BankHoldsTheGivenTemplateAndTheKindsDirectionsAndOffsets) {
  const uint8_t given[42] = {203, 221, 238, 2,   16,  22,  27,  188, 208, 233, 5,   22, 28, 32,
                             166, 185, 218, 10,  28,  33,  37,  145, 151, 173, 15,  38, 42, 44,
                             126, 123, 113, 64,  51,  51,  52,  110, 105, 95,  75,  63, 63, 64};
  EXPECT_TRUE(std::equal(given, given + 42, coreFilters));
  EXPECT_LT(distanceCut8(coreGeneratedTemplate0, coreFilters), 850);
  struct Range {
    int first, last, direction0, perDirection;
  } ranges[] = {{0, 255, 96, 4}, {256, 511, 96, 4}, {512, 851, 86, 4}, {852, 979, 96, 2}};
  for (const Range& r : ranges)
    for (int f = r.first; f <= r.last; ++f) {
      EXPECT_EQ(filterAngles[f], r.direction0 + (f - r.first) / r.perDirection) << f;
      EXPECT_TRUE(coreOffsets[2 * f] == 42 || coreOffsets[2 * f] == 48) << f;
      EXPECT_TRUE(coreOffsets[2 * f + 1] == 42 || coreOffsets[2 * f + 1] == 48 ||
                  coreOffsets[2 * f + 1] == 54)
          << f;
    }
  EXPECT_EQ(filterAngles[851], 170);
  EXPECT_EQ(coreOffsets[0], 42);
  EXPECT_EQ(coreOffsets[1], 42);
  EXPECT_EQ(SVMModel_nfp.count, 41);
  EXPECT_EQ(SVMModel_nfp.dim, 18);
  EXPECT_EQ(SVMModel_nfp.kernel, 2);
  EXPECT_EQ(SVMModel_nfp.gamma, 655);
  EXPECT_EQ(SVMModel_nfp.rho, -1380904);
}

TEST(CoresDeltasTest, SupportVectorDecisionByKernel) {
  const int32_t sv[2] = {65536, 0};
  const int32_t coef[1] = {2 * 65536};
  const int32_t x[2] = {0, 0};
  const int32_t same[2] = {65536, 0};
  struct Case {
    int kernel, count;
    const int32_t* features;
    int32_t want;
  } cases[] = {
      {2, 1, same, 2 * 65536 + 1000},                                   // exp(0) = 1
      {2, 1, x, iMul16_16(2 * 65536, iExp16_16(-65536)) + 1000},        // |x - sv|^2 = 1
      {0, 1, same, 2 * 65536 + 1000},                                   // dot product 1
      {0, 1, x, 1000},
      {2, 0, x, 1000},  // no vectors: -rho
      {1, 1, same, 0},  // unknown kernel
  };
  for (const Case& k : cases) {
    const SVMModel m{k.count, 2, k.kernel, 65536, -1000, sv, coef};
    EXPECT_EQ(svmPredict(m, k.features), k.want) << k.kernel << " " << k.count;
  }
}

TEST(CoresDeltasTest, ZonesAreLabelledInRasterOrderWithEightNeighbours) {
  // Two zones: a U whose arms meet only at the bottom, and a diagonal pair.
  uint8_t map[5 * 6] = {
      1, 0, 1, 0, 0, 0,  //
      1, 0, 1, 0, 0, 0,  //
      1, 1, 1, 0, 0, 1,  //
      0, 0, 0, 0, 1, 0,  //
      0, 0, 0, 0, 0, 0,
  };
  int counts[256];
  EXPECT_EQ(detectConnectedZones(map, 6, 5, counts), 2);
  EXPECT_EQ(map[2], 1);
  EXPECT_EQ(map[2 * 6 + 5], 2);
  EXPECT_EQ(map[3 * 6 + 4], 2);
  EXPECT_EQ(counts[1], 7);
  EXPECT_EQ(counts[2], 2);
  // 300 lone entries: labels run out, the 254th zone takes every later entry.
  std::vector<uint8_t> dots(600 * 2, 0);
  for (int i = 0; i < 300; ++i) dots[2 * i] = 1;
  EXPECT_EQ(detectConnectedZones(dots.data(), 600, 2, counts), 254);
  EXPECT_EQ(counts[1], 1);
  EXPECT_EQ(counts[254], 300 - 253);
  EXPECT_EQ(dots[2 * 299], 254);
}

TEST(CoresDeltasTest, ModelCoresAndDeltasAreFoundWithinTwelvePixels) {
  struct Case {
    int kind, a;
  } cases[] = {{1, 0}, {1, 30}, {1, 64}, {1, 100}, {1, 150}, {1, 192}, {1, 240},
               {2, 0}, {2, 22}, {2, 50}, {2, 90}, {2, 200}};
  for (const Case& k : cases) {
    Field f(24, 22);
    f.draw(k.kind, 137, 127, k.a);
    Minutiae m(288, 264, 255);
    calculateCoresAndDeltas2(f.context(), nullptr, &m);
    int hits = 0;
    for (int i = 0; i < m.getCoreDeltaCount(); ++i) {
      const CoreDelta& p = m.getCoresDeltas()[i];
      EXPECT_EQ(p.kind, k.kind) << k.kind << " " << k.a << " at " << p.x << "," << p.y;
      if (std::hypot(p.x - 137, p.y - 127) > 12) continue;
      ++hits;
      if (k.kind == 1) {
        EXPECT_LE(std::min((p.angle - k.a) & 255, (k.a - p.angle) & 255), 8) << k.a;
      } else {
        // Deltas come from the unrotated map: directions 86..170 less 64, a third of a
        // turn apart from the drawn one at most.
        EXPECT_GE(p.angle, 22);
        EXPECT_LE(p.angle, 106);
        const double period = 256.0 / 3;
        const double off = std::fmod(p.angle - k.a + 10 * period, period);
        EXPECT_LE(std::min(off, period - off), 8) << k.a << " got " << int(p.angle);
      }
    }
    EXPECT_EQ(hits, 1) << k.kind << " " << k.a;
  }
}

TEST(CoresDeltasTest, SmallMapsAndOutsideCellsGiveNoWindow) {
  // 8 x 7 blocks hold one window of the unrotated map (its rotations none); a core at
  // the first core template's place in it.
  struct Case {
    int w, h, outsideCol, outsideRow, found;
  } cases[] = {
      {8, 7, -1, -1, 1}, {7, 7, -1, -1, 0}, {8, 6, -1, -1, 0},
      {8, 7, 3, 5, 0},   // a tested cell (every second column and row from (1, 1))
      {8, 7, 2, 5, 1},   // an untested one
      {8, 7, 20, 5, 1},  // outside the window's cells
  };
  for (const Case& k : cases) {
    Field f(k.w, k.h);
    f.draw(1, 42, 42, 32);
    if (k.outsideCol >= 0) f.cells[k.outsideRow * f.cx + k.outsideCol] = 2;
    Minutiae m(96, 84, 255);
    m.addCoreDelta(1, 1, 2, 0);  // replaced as a whole
    calculateCoresAndDeltas2(f.context(), nullptr, &m);
    EXPECT_EQ(m.getCoreDeltaCount(), k.found) << k.w << "x" << k.h << " " << k.outsideCol;
    if (k.found) {
      EXPECT_EQ(m.getCoresDeltas()[0].kind, 1);
    }
  }
}

TEST(CoresDeltasTest, AWindowEqualToTemplateZeroGivesItsPlaceAndDirection) {
  Field f(8, 7);
  for (int j = 0; j < 7; ++j)
    for (int i = 0; i < 8; ++i) f.map[j * 8 + i] = coreFilters[7 * std::min(j, 5) + std::min(i, 6)];
  FingerprintBorders borders(96, 84);
  borders.setBorders(5, 0, 10, 0);
  OrientationContext c = f.context();
  c.borders = &borders;
  Minutiae m(86, 79, 255);
  calculateCoresAndDeltas2(c, nullptr, &m);
  ASSERT_EQ(m.getCoreDeltaCount(), 1);
  const CoreDelta& p = m.getCoresDeltas()[0];
  EXPECT_EQ(p.kind, 1);
  EXPECT_EQ(p.x, 42 - 10);
  EXPECT_EQ(p.y, 42 - 5);
  EXPECT_EQ(p.angle, 96 - 64);  // the candidate's direction less a quarter turn
}

TEST(CoresDeltasTest, CoresOfTheTwoCoreMapsMergeWhenCloseInPlaceAndDirection) {
  struct Case {
    int dx, dir, score0, score1;
    bool keep0, keep1;
  } cases[] = {
      {44, 80, 100, 200, true, false},   // the worse goes
      {44, 80, 200, 100, false, true},
      {44, 80, 150, 150, false, true},   // equal: the first map's goes
      {45, 80, 100, 200, true, true},    // 45 pixels apart
      {44, 81, 100, 200, true, true},    // 81 steps apart
      {44, 176, 100, 200, true, false},  // 80 steps the other way round
      {44, 175, 100, 200, true, true},
  };
  for (const Case& k : cases) {
    CoreCandidate a[2] = {{k.score0, 100, 100, 10}, {300, 100 + k.dx, 100, 10 + k.dir}};
    CoreCandidate b[1] = {{k.score1, 100 + k.dx, 100, (10 + k.dir) & 255}};
    mergeCoreCandidates(a, 1, b, 1);
    EXPECT_EQ(a[0].score < kNoCoreCandidate, k.keep0) << k.dx << " " << k.dir;
    EXPECT_EQ(b[0].score < kNoCoreCandidate, k.keep1) << k.dx << " " << k.dir;
    // Two of one map are never compared with each other.
    mergeCoreCandidates(a, 2, b, 0);
    EXPECT_EQ(a[1].score, 300);
  }
}

TEST(CoresDeltasTest, ZonesPastTheCandidateRoomAreDropped) {
  // Three bands of tiled templates, every 7 x 6 blocks: template 0 upright (core map 0),
  // template 0 turned half a turn (core map 1) and delta template 512: some 360 zones.
  Field f(126, 120);
  for (int j = 0; j < f.by; ++j)
    for (int i = 0; i < f.bx; ++i) {
      const int band = i / 42;
      const uint8_t* t = coreFilters + (band == 2 ? 42 * 512 : 0);
      f.map[j * f.bx + i] = band == 1 ? t[7 * (5 - j % 6) + 6 - i % 7] : t[7 * (j % 6) + i % 7];
    }
  Minutiae m(1512, 1440, 255);
  calculateCoresAndDeltas2(f.context(), nullptr, &m);
  int cores = 0, deltas = 0;
  for (int i = 0; i < m.getCoreDeltaCount(); ++i) {
    const CoreDelta& p = m.getCoresDeltas()[i];
    (p.kind == 1 ? cores : deltas) += 1;
    EXPECT_LT(p.x, 1512);
    EXPECT_LT(p.y, 1440);
  }
  EXPECT_GT(cores, 150);
  EXPECT_EQ(deltas, 0);  // the delta zones are numbered past the 256th
  EXPECT_LE(m.getCoreDeltaCount(), 256);
}

// Points every 6 pixels along a polyline of headings (degrees, y down), from (200, 200).
std::vector<uint32_t> polyline(const std::vector<double>& headings) {
  std::vector<uint32_t> pts;
  double x = 200, y = 200;
  pts.push_back((200u << 16) | 200u);
  for (double h : headings) {
    x += 6 * std::cos(h * kPi / 180), y += 6 * std::sin(h * kPi / 180);
    pts.push_back((static_cast<uint32_t>(std::lround(y)) << 16) | static_cast<uint32_t>(std::lround(x)));
  }
  return pts;
}

std::vector<double> turning(double from, double by, int steps) {
  std::vector<double> h;
  for (int i = 0; i < steps; ++i) h.push_back(from + by * i / (steps - 1));
  return h;
}

TEST(CoresDeltasTest, CurveTypesFollowTheTurning) {
  std::vector<double> tent = turning(-45, 0, 8), down = turning(45, 0, 8);
  tent.insert(tent.end(), down.begin(), down.end());  // a 90-degree bend at one point
  struct Case {
    std::vector<double> headings;
    int type;
  } cases[] = {
      {turning(10, 0, 20), 0},
      {turning(10, 20, 20), 0},
      {turning(0, 180, 24), 1},     // right, down and back left: opens to the left
      {turning(180, -180, 24), 2},  // left, down and back right: opens to the right
      {turning(0, 300, 40), 4},
      {tent, 3},
      {turning(0, 180, 5), -1},     // 6 points
  };
  for (const Case& k : cases) {
    const std::vector<uint32_t> c = polyline(k.headings);
    EXPECT_EQ(getCurveType(c.data(), static_cast<int>(c.size())), k.type) << k.headings.size();
  }
  // The field's direction keeps the half turn nearer the previous step.
  Field f(10, 10);
  f.draw(0, 0, 0, 64);  // 45 degrees everywhere
  EXPECT_EQ(followOrientationCurve(f.context(), 60, 60, -1), 128);
  EXPECT_EQ(followOrientationCurve(f.context(), 60, 60, 600), 640);
  EXPECT_EQ(followOrientationCurve(f.context(), 60, 60, 200), 128);
}

TEST(CoresDeltasTest, CurvatureClassesOfModelFieldsAndScoreRange) {
  struct Case {
    int kind, a, cls;
  } cases[] = {
      {3, 0, 4},    // whorl
      {0, 40, 0},   // parallel ridges: no curve turns
      {1, 94, 1},   // a loop opening down and to the left, and its mirror
      {1, 34, 2},
  };
  for (const Case& k : cases) {
    Field f(32, 32);
    f.draw(k.kind, 190, 150, k.a);
    for (size_t i = 0; i < f.cells.size(); ++i) f.cells[i] = static_cast<uint8_t>(i % 7 == 0 ? 0x31 : 1);
    const std::vector<uint8_t> before = f.cells;
    int score = -1, cls = -1;
    curvatureAnalysis(f.context(), nullptr, 0, &score, &cls);
    EXPECT_EQ(cls, k.cls) << k.kind << " " << k.a;
    EXPECT_GE(score, 0);
    EXPECT_LE(score, 10000);
    EXPECT_EQ(f.cells, before);
  }
  // Fewer than 16 foreground cells after erosion: both outputs 0.
  Field f(32, 32);
  f.draw(3, 190, 150, 0);
  int score = -1, cls = -1;
  curvatureAnalysis(f.context(), nullptr, 17, &score, &cls);
  EXPECT_EQ(score, 0);
  EXPECT_EQ(cls, 0);
}

TEST(CoresDeltasTest, RealFingersGiveFewCoresAndDeltasInsideTheImage) {
  int withCore = 0;
  const char* names[] = {"101_1.tif", "102_2.tif", "104_3.tif", "106_4.tif", "110_8.tif"};
  for (const char* name : names) {
    FingerprintBorders* borders = nullptr;
    GrayImage* img = extractortest::adaptedFixture(name, borders);
    ASSERT_NE(img, nullptr) << name;
    Fingerprint f(img, borders);
    f.setFingerProcess(new FingerProcess());
    f.analyzeToSecondGabor();
    Minutiae* m = f.minutiae;
    calculateCoresAndDeltas2(orientationContext(f), f.image, m);
    int cores = 0, deltas = 0;
    for (int i = 0; i < m->getCoreDeltaCount(); ++i) {
      const CoreDelta& p = m->getCoresDeltas()[i];
      (p.kind == 1 ? cores : deltas) += 1;
      EXPECT_GE(p.x, 0);
      EXPECT_GE(p.y, 0);
      EXPECT_LT(p.x, m->getWidth());
      EXPECT_LT(p.y, m->getHeight());
    }
    EXPECT_LE(cores, 4) << name;
    EXPECT_LE(deltas, 4) << name;
    withCore += cores > 0;
    int score = -1, cls = -1;
    curvatureAnalysis(orientationContext(f), f.intBuffer, 1, &score, &cls);
    EXPECT_GE(score, 0);
    EXPECT_LE(score, 10000);
    EXPECT_GE(cls, 0);
    EXPECT_LE(cls, 4);
  }
  EXPECT_GE(withCore, 3);
}

}  // namespace

}  // namespace READER_UNITY_ID
