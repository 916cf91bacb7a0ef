// Minutiae of the neighbour image: line following with its erase modes, spur removal,
// the compact feature-point tables, tile noise and the written minutiae.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/matcher/BitSkeleton.h"
#include "engine/matcher/FeaturePoints.h"
#include "engine/matcher/Fingerprint.h"
#include "engine/matcher/NeighborImage.h"
#include "engine/tests/matcher/extractor_test_support.h"

namespace READER_UNITY_ID {

namespace {

// A drawn skeleton on a foreground cell map, turned into neighbour codes.
struct Drawing {
  int w, h, wordsX, cellsX, cellsY;
  std::vector<uint16_t> bits;
  std::vector<uint8_t> cells;
  std::vector<uint8_t> image;  // neighbour codes
  Drawing(int width, int height)
      : w(width), h(height), wordsX((width - 1) / 16 + 1), cellsX((width - 1) / 4 + 1),
        cellsY((height - 1) / 4 + 1), bits(static_cast<size_t>(height) * wordsX),
        cells(static_cast<size_t>(cellsX) * cellsY, 1), image(static_cast<size_t>(w) * h) {}
  void set(int x, int y) { bits[y * wordsX + x / 16] |= static_cast<uint16_t>(1u << (x & 15)); }
  void line(int x0, int y0, int dx, int dy, int n) {  // n pixels from (x0, y0)
    for (int i = 0; i < n; ++i) set(x0 + i * dx, y0 + i * dy);
  }
  uint8_t* codes() {
    GrayImage img(w, h, image.data(), false);
    img.unpackBitNeighborArray(bits.data());
    return image.data();
  }
  int at(int x, int y) const { return image[y * w + x]; }
  int count() const {
    int n = 0;
    for (uint8_t v : image) n += v != 0;
    return n;
  }
  NeighborImageContext context(Minutiae* m = nullptr) {
    NeighborImageContext c{};
    c.width = w, c.height = h, c.wordsX = wordsX, c.wordsY = (h - 1) / 16 + 1;
    c.cellMap = cells.data(), c.cellsX = cellsX, c.cellsY = cellsY;
    c.minutiae = m;
    c.sortMinutiae = false;
    return c;
  }
};

inline int packed(int x, int y) { return (y << 16) | x; }

TEST(NeighborImageTest, FollowingStopsAtEndsLimitsAndLoopsAndErasesByMode) {
  struct Case {
    bool ring;
    int maxLength, mode, result, length, left;
  } cases[] = {
      // A segment of 6 pixels from one end: the end pixel is not stored, the one before
      // it twice; erasing leaves the far end.
      {false, 32, 0, 2, 6, 6},
      {false, 32, 1, 2, 6, 1},
      {false, 32, 2, 2, 6, 1},
      // The length limit erases only in mode 2.
      {false, 3, 1, 0, 3, 6},
      {false, 3, 2, 0, 3, 3},
      // A diamond of 16 pixels comes back to its start: 16 entries, erased only in mode 2.
      {true, 32, 1, 0, 16, 16},
      {true, 32, 2, 0, 16, 0},
  };
  for (const Case& k : cases) {
    Drawing d(40, 30);
    int start;
    if (k.ring) {
      for (int i = 0; i < 4; ++i) {
        d.line(24 - i, 12 + i, 0, 0, 1), d.line(20 - i, 16 - i, 0, 0, 1);
        d.line(20 + i, 8 + i, 0, 0, 1), d.line(16 + i, 12 - i, 0, 0, 1);
      }
      start = packed(24, 12);
    } else {
      d.line(10, 10, 1, 0, 6);
      start = packed(10, 10);
    }
    uint8_t* img = d.codes();
    std::vector<int> path(k.maxLength);
    int length = -1;
    NeighborImageContext c = d.context();
    EXPECT_EQ(followRidge_neighborImage(c, -1, start, img, k.maxLength, path.data(), &length, k.mode),
              k.result)
        << k.ring << " " << k.mode;
    EXPECT_EQ(length, k.length) << k.ring << " " << k.mode;
    EXPECT_EQ(d.count(), k.left) << k.ring << " " << k.mode;
    if (!k.ring && k.left == 1) {
      EXPECT_NE(d.at(15, 10), 0);
    }
    if (!k.ring && k.result == 2) {
      EXPECT_EQ(path[4], path[5]);  // stored twice
    }
  }
}

TEST(NeighborImageTest, SpursGoWithTheFirstOrSecondRemovalUnlessShortEndingsAreKept) {
  struct Case {
    int spur;
    bool keep;
    bool gone;
  } cases[] = {{3, false, true}, {3, true, true}, {8, false, true}, {8, true, false}};
  for (const Case& k : cases) {
    Drawing d(80, 40);
    d.line(5, 20, 1, 0, 56);         // a line through the junction at (30, 20)
    d.line(30, 21, 0, 1, k.spur);    // the spur below it
    uint8_t* img = d.codes();
    ASSERT_EQ(d.at(30, 20), 0x08 | 0x10 | 0x40);
    Minutiae m(80, 40, 255);
    NeighborImageContext c = d.context(&m);
    c.keepShortEndings = k.keep;
    std::vector<uint8_t> scratch(neighborImageScratchBytes(c));
    extractMinutiae_neighborImage(c, img, d.bits.data(), scratch.data());
    EXPECT_EQ(d.at(30, 20 + k.spur) == 0, k.gone) << k.spur << " " << k.keep;
    EXPECT_NE(d.at(6, 20), 0);  // the long line stays
    if (k.gone) {
      EXPECT_EQ(d.at(30, 20), 0x08 | 0x10);  // the junction loses its spur bit
    }
  }
  // The first removal alone (length 5) leaves the 8-pixel spur.
  Drawing d(80, 40);
  d.line(5, 20, 1, 0, 56);
  d.line(30, 21, 0, 1, 8);
  uint8_t* img = d.codes();
  removeShortEndings_neighborImage(d.context(), img, 5);
  EXPECT_NE(d.at(30, 28), 0);
  removeShortEndings_neighborImage(d.context(), img, 10);
  EXPECT_EQ(d.at(30, 28), 0);
}

// A Y junction at (40, 30): stem down, forks up-left and up-right.
void drawY(Drawing& d, int stem, int left, int right) {
  d.set(40, 30);
  d.line(40, 31, 0, 1, stem);
  d.line(39, 29, -1, -1, left);
  d.line(41, 29, 1, -1, right);
}

TEST(NeighborImageTest, JunctionsWithLongBranchesAreWrittenTypedByTheRidgeBit) {
  struct Case {
    int shortest;    // length of the stem
    bool onRidge;    // ridge bit at the junction
    int written;
  } cases[] = {{10, true, 1}, {10, false, 1}, {9, true, 0}};
  for (const Case& k : cases) {
    Drawing d(80, 64);
    drawY(d, k.shortest, 14, 14);
    uint8_t* img = d.codes();
    std::vector<uint16_t> ridgeBits(d.bits.size(), 0);
    if (k.onRidge) ridgeBits[30 * d.wordsX + 40 / 16] |= 1u << (40 & 15);
    d.cells[(30 / 4) * d.cellsX + 40 / 4] = 0xA1;  // quality 10
    Minutiae m(80, 64, 255);
    FingerprintBorders borders(80, 64);
    borders.setBorders(4, 4, 8, 8);
    NeighborImageContext c = d.context(&m);
    c.borders = &borders;
    std::vector<FPoint> points(kFPointCapacity + 1);
    std::vector<BranchInfo> branches(kBranchInfoCapacity);
    detectFeaturePoints_neighborImage(c, points.data(), branches.data(), img, d.cells.data());
    // Three endings and the junction, in raster order.
    int junction = -1, n = 0;
    for (; points[n].count != 0; ++n)
      if (points[n].count == 3) junction = n;
    ASSERT_EQ(n, 4);
    ASSERT_GE(junction, 0);
    EXPECT_EQ(points[junction].x, 40);
    EXPECT_EQ(points[junction].angle, 192);  // the fork mean, upwards; not the stem
    EXPECT_EQ(branches[points[junction].firstBranch + 2].length, k.shortest);  // stem last
    EXPECT_EQ(branches[points[junction].firstBranch + 2].angle, 256);
    finalizeMinutiaePoints(c, points.data(), branches.data(), d.cells.data(), ridgeBits.data(), 0);
    ASSERT_EQ(m.getCount(), k.written);
    if (k.written) {
      EXPECT_EQ(m.getMinutia(0).x(), 32);
      EXPECT_EQ(m.getMinutia(0).y(), 26);
      EXPECT_EQ(m.getMinutia(0).angle(), 192);
      EXPECT_EQ(m.getMinutia(0).quality(), 10);
      EXPECT_EQ(m.isEnding(0), !k.onRidge);
    }
  }
}

TEST(NeighborImageTest, TileNoiseIsSmoothedAndGradesOrRemovesCells) {
  // 96 x 96 pixels: 6 x 6 tiles, 24 x 24 cells.
  Drawing d(96, 96);
  NeighborImageContext c = d.context();
  std::vector<uint16_t> noise(36, 0);
  noise[2 * 6 + 2] = 1000;  // an inner tile
  noise[0] = 1000;          // a corner tile: the edge repeats it
  d.cells[0 * 24 + 9] = 3;  // only cells of value 1 change
  removeNoiseRegions(c, noise.data(), 131);
  EXPECT_EQ(noise[2 * 6 + 2], (36 * 1000 + 8) >> 4);
  EXPECT_EQ(noise[2 * 6 + 3], (18 * 1000 + 8) >> 4);
  EXPECT_EQ(noise[3 * 6 + 3], (9 * 1000 + 8) >> 4);
  EXPECT_EQ(noise[0], (81 * 1000 + 8) >> 4);
  auto cell = [&](int tx, int ty) { return d.cells[(4 * ty + 1) * 24 + 4 * tx + 2]; };
  EXPECT_EQ(cell(2, 2), 0);          // s = 140 > 131: removed
  EXPECT_EQ(cell(0, 0), 0);
  EXPECT_EQ(cell(3, 2), (7 << 4) | 1);   // s = 70
  EXPECT_EQ(cell(3, 3), (11 << 4) | 1);  // s = 35
  EXPECT_EQ(cell(5, 5), (15 << 4) | 1);  // no penalties: 15
  EXPECT_EQ(d.cells[9], 3);
  // Threshold 0: a quiet tile's cells stay foreground with quality 0 stored as 1.
  Drawing q(32, 32);
  std::vector<uint16_t> none(4, 0);
  removeNoiseRegions(q.context(), none.data(), 0);
  EXPECT_EQ(q.cells[0], 1);
}

TEST(NeighborImageTest, PenaltiesCountShortBranchesEndingsThreeTimes) {
  Drawing d(64, 64);
  NeighborImageContext c = d.context();
  FPoint points[3] = {{20, 20, 0, 1, 0}, {40, 20, 1, 3, 0}, {0, 0, 0, 0, 0}};
  BranchInfo branches[4] = {{10, 0}, {30, 0}, {32, 0}, {40, 0}};
  std::vector<uint16_t> noise(16, 7);
  detectMinutiaeNoise2(c, noise.data(), true, points, branches);
  EXPECT_EQ(noise[1 * 4 + 1], 3 * 22);
  EXPECT_EQ(noise[1 * 4 + 2], 2);
  EXPECT_EQ(noise[0], 0);
  detectMinutiaeNoise2(c, noise.data(), false, points, branches);
  EXPECT_EQ(noise[1 * 4 + 1], 6 * 22);

  // The list form takes the traced steps of FeaturePoint records.
  VectorArray* endings = newFeaturePointList();
  VectorArray* bifurcations = newFeaturePointList();
  Branch** one = new Branch*[1]{new Branch(20, 20, 21, 20)};
  one[0]->steps = 10;
  FeaturePoint* e = new FeaturePoint(20, 20, one, 1);
  endings->add(&e);
  std::vector<uint16_t> listNoise(16, 0);
  detectMinutiaeNoise(c, listNoise.data(), true, endings, bifurcations);
  EXPECT_EQ(listNoise[1 * 4 + 1], 3 * 22);
  freeFeaturePoints(endings);
  freeFeaturePoints(bifurcations);
}

TEST(NeighborImageTest, TablesStopAtTheirRoom) {
  // 1,200 separate two-pixel dashes: every one is an ending, the table takes 999.
  Drawing d(400, 100);
  for (int y = 2; y < 98; y += 4)
    for (int x = 2; x < 398; x += 8) d.line(x, y, 1, 0, 4);
  uint8_t* img = d.codes();
  NeighborImageContext c = d.context();
  std::vector<FPoint> points(kFPointCapacity + 1);
  std::vector<BranchInfo> branches(kBranchInfoCapacity);
  detectFeaturePoints_neighborImage(c, points.data(), branches.data(), img, d.cells.data());
  int n = 0;
  while (points[n].count != 0) ++n;
  EXPECT_EQ(n, kFPointCapacity);
}

TEST(NeighborImageTest, ByteImageFormFindsTheSameJunction) {
  Drawing d(80, 64);
  drawY(d, 14, 14, 14);
  d.set(10, 50);  // an isolated pixel
  d.line(60, 50, 1, 0, 3);  // a short dash
  std::vector<uint8_t> sk(static_cast<size_t>(d.w) * d.h);
  for (int y = 0; y < d.h; ++y)
    for (int x = 0; x < d.w; ++x) sk[y * d.w + x] = (d.bits[y * d.wordsX + x / 16] >> (x & 15)) & 1;
  Minutiae m(80, 64, 255);
  NeighborImageContext c = d.context(&m);
  std::vector<uint8_t> scratch(neighborImageScratchBytes(c));
  extractMinutiae(c, sk.data(), d.bits.data(), scratch.data());
  EXPECT_EQ(sk[50 * d.w + 10], 0);
  EXPECT_EQ(sk[50 * d.w + 60], 0);
  ASSERT_EQ(m.getCount(), 1);
  EXPECT_EQ(m.getMinutia(0).x(), 40);
  EXPECT_EQ(m.getMinutia(0).y(), 30);
  EXPECT_EQ(m.getMinutia(0).angle(), 192);
  EXPECT_FALSE(m.isEnding(0));  // on a ridge pixel
}

TEST(NeighborImageTest, RealFingersGiveTypedMinutiaeInsideTheImage) {
  for (const char* name : {"101_1.tif", "106_4.tif"}) {
    FingerprintBorders* borders = nullptr;
    GrayImage* img = extractortest::adaptedFixture(name, borders);
    ASSERT_NE(img, nullptr) << name;
    Fingerprint f(img, borders);
    f.setFingerProcess(new FingerProcess());
    f.analyzeToSecondGabor();
    f.minutiae = f.minutiae ? f.minutiae : new Minutiae(f.width, f.height, 255);
    const BitPlaneGeometry g{f.width, f.height, f.wordsX, f.cellMap, f.cellsX};
    std::vector<uint16_t> ridges(static_cast<size_t>(f.height) * f.wordsX);
    std::vector<uint16_t> valleys(ridges.size());
    f.image->binarizeAndPackToBitArray(ridges.data());  // the twice-filtered image
    fillDoubleGapsMedianBits(g, ridges.data());
    binarizeNegImageBits(g, ridges.data(), valleys.data());
    thinningBits(g, valleys.data(), 1);
    GrayImage neighbours(f.width, f.height);
    neighbours.unpackBitNeighborArray(valleys.data());
    NeighborImageContext c = neighborImageContext(f);
    std::vector<uint8_t> scratch(neighborImageScratchBytes(c));
    extractMinutiae_neighborImage(c, neighbours.getImageArray(), ridges.data(), scratch.data());
    const Minutiae* m = f.minutiae;
    EXPECT_GE(m->getCount(), 15) << name;
    EXPECT_LE(m->getCount(), 255) << name;
    int endings = 0;
    for (int i = 0; i < m->getCount(); ++i) {
      endings += m->isEnding(i);
      EXPECT_GE(m->getMinutia(i).quality(), 1);
      EXPECT_LE(m->getMinutia(i).quality(), 15);
      EXPECT_LT(m->getMinutia(i).x(), m->getWidth());
      EXPECT_LT(m->getMinutia(i).y(), m->getHeight());
    }
    EXPECT_GT(endings, 0) << name;
    EXPECT_LT(endings, m->getCount()) << name;
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
