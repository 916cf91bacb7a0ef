// Ridge tracing: lines followed end to end, cut by the cell map and at turns, resampled
// every 13 pixels into the template's caller coordinates.
#include <gtest/gtest.h>

#include <vector>

#include "engine/matcher/RidgeTracing.h"
#include "engine/tests/matcher/extractor_test_support.h"

namespace READER_UNITY_ID {

namespace {

// Holds a hand-drawn skeleton and what tracing it needs. The constructor leaves the skeleton
// blank, the cell map all 1 and the template empty, so a test draws first and then runs the
// tracing once: the count returned is the template's total, not that of the last run.
struct Tracer {
  std::unique_ptr<Fingerprint> f;
  std::vector<uint8_t> sk;
  std::vector<int32_t> path;
  Tracer(int w, int h, FingerprintBorders* borders = nullptr)
      : f(extractortest::prepared(extractortest::uniform(w, h, 128), borders)),
        sk(static_cast<size_t>(w) * h, 0), path(kRidgePathInts + 16, 0) {
    std::fill(f->cellMap, f->cellMap + f->cellCount, 1);
    // The template covers the image less its borders: with 10 on the left and 60 on the right, a
    // 160-pixel image leaves a width of 90.
    f->minutiae = new Minutiae(w - f->borders->getLeftBorder() - f->borders->getRightBorder(),
                               h - f->borders->getTopBorder() - f->borders->getBottomBorder(),
                               255);
  }
  void line(int x0, int y0, int dx, int dy, int n) {
    for (int i = 0; i < n; ++i) sk[(y0 + i * dy) * f->width + x0 + i * dx] = 1;
  }
  // Both ends are inclusive and whole 4-pixel cells are set: 20 to 49 fills cells 5 to 12, which
  // reach pixel 51.
  void cells(int x0, int x1, int y, uint8_t v) {
    for (int x = x0; x <= x1; ++x) f->cellMap[(y / 4) * f->cellsX + x / 4] = v;
  }
  int run() {
    detectRidges(*f, sk.data(), path.data());
    return f->minutiae->getRidgeCount();
  }
  // Neighbour codes of the drawn pixels, for the neighbour-image form.
  int runNeighbour() {
    const int w = f->width, h = f->height;
    std::vector<uint8_t> codes(sk.size(), 0);
    // Bits run row by row from the top left and skip the centre, so a pixel inside a horizontal
    // line has its left and right neighbours in bits 3 and 4: code 8 + 16 = 24.
    static const int dx[8] = {-1, 0, 1, -1, 1, -1, 0, 1}, dy[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
    // The outermost pixels are left at code 0, since their neighbours would be read outside the
    // image.
    for (int y = 1; y < h - 1; ++y)
      for (int x = 1; x < w - 1; ++x) {
        if (!sk[y * w + x]) continue;
        int code = 0;
        for (int b = 0; b < 8; ++b)
          if (sk[(y + dy[b]) * w + x + dx[b]]) code |= 1 << b;
        codes[y * w + x] = static_cast<uint8_t>(code);
      }
    detectRidges_neighborImage(*f, codes.data(), path.data());
    return f->minutiae->getRidgeCount();
  }
};

TEST(RidgeTracingTest, AStraightLineIsResampledEvery13PixelsThenAtItsLastPixel) {
  Tracer t(160, 64);
  t.line(20, 30, 1, 0, 100);
  ASSERT_EQ(t.run(), 1);
  const Ridge* r = t.f->minutiae->getRidge(0);
  // The line covers x 20 to 119. Regular points fall at 20, 33 and so on to 111; the next would be
  // 124, so the ninth point is the last pixel, only 8 further on.
  ASSERT_EQ(r->getPointCount(), 9);
  EXPECT_EQ(r->getSpacing(), 13);
  EXPECT_EQ(r->getInverseSpacing(), 5041);
  for (int k = 0; k < 9; ++k) {
    EXPECT_EQ(r->getPoints()[k].x, (k < 8 ? 20 + 13 * k : 119) * 1024) << k;
    EXPECT_EQ(r->getPoints()[k].y, 30 * 1024);
  }
}

TEST(RidgeTracingTest, LinesAreCutByTheCellMap) {
  struct Case {
    const char* what;
    int length;
    int cellFrom, cellTo;
    uint8_t cellValue;
    int ridges;
  } cases[] = {
      {"20 points", 20, 0, -1, 1, 0},
      {"21 points", 21, 0, -1, 1, 1},
      {"outside zone in the middle", 100, 64, 67, 2, 2},
      {"30 in background", 30, 20, 49, 0, 0},
      {"30 in the foreground", 30, 0, -1, 1, 1},
      {"30 near the outside", 30, 20, 49, 3, 0},
  };
  for (const Case& k : cases) {
    Tracer t(160, 64);
    t.line(20, 30, 1, 0, k.length);
    // A cellTo below cellFrom leaves the map all 1. In the row that expects two ridges, the marked
    // cell 64 to 67 splits x 20 to 119 into pieces of 44 and 52 pixels, both above the shortest
    // kept length of 21.
    if (k.cellTo >= k.cellFrom) t.cells(k.cellFrom, k.cellTo, 30, k.cellValue);
    EXPECT_EQ(t.run(), k.ridges) << k.what;
  }
}

TEST(RidgeTracingTest, ATurnBackWithin16PixelsLosesThe17PointsRoundIt) {
  Tracer t(96, 32);
  std::vector<int32_t> path;
  for (int i = 0; i < 30; ++i) path.push_back((10 << 16) | (10 + i));
  for (int i = 0; i < 30; ++i) path.push_back((11 << 16) | (39 - i));
  path.push_back(0);
  processRidge(*t.f, path.data(), static_cast<int>(path.size()), t.f->cellMap);
  // Entries hold y in the high half and x in the low half, and 0 marks a removed point. The path
  // turns between entries 29 and 30, so the loss is uneven: 12 entries before the turn and 5 after
  // it.
  for (int i = 0; i < 60; ++i) EXPECT_EQ(path[i] == 0, i >= 18 && i <= 34) << i;
}

TEST(RidgeTracingTest, ARingIsOpenedByTheSecondPassButNotByTheNeighbourForm) {
  for (bool neighbour : {false, true}) {
    // An octagon whose every pixel has two neighbours (square corners would read as
    // junctions).
    Tracer t(96, 80);
    t.line(30, 20, 1, 0, 20);
    t.line(50, 21, 1, 1, 5);
    t.line(55, 26, 0, 1, 20);
    t.line(54, 46, -1, 1, 5);
    t.line(49, 51, -1, 0, 20);
    t.line(29, 50, -1, -1, 5);
    t.line(24, 45, 0, -1, 20);
    t.line(25, 25, 1, -1, 5);
    // The eight sides meet without overlap and give a closed loop of 100 pixels, so there is no
    // end pixel to start from.
    const int n = neighbour ? t.runNeighbour() : t.run();
    EXPECT_EQ(n, neighbour ? 0 : 1);
  }
}

TEST(RidgeTracingTest, ClampedPointsCutTheRidgeFromItsNearerEnd) {
  // Left border 10, a 90-pixel wide template: image columns 10..99 are inside.
  struct Case {
    int from, count, start;
  } cases[] = {
      {5, 7, 1},    // the first point lies left of the template, the last right of it
      {10, 7, 0},   // points 7 and 8 lie beyond the right edge: they go
  };
  for (const Case& k : cases) {
    FingerprintBorders* b = new FingerprintBorders(160, 64);
    b->setBorders(0, 0, 10, 60);
    Tracer t(160, 64, b);
    t.line(k.from, 30, 1, 0, 100);
    ASSERT_EQ(t.run(), 1) << k.from;
    const Ridge* r = t.f->minutiae->getRidge(0);
    ASSERT_EQ(r->getPointCount(), k.count) << k.from;
    // Template x counts from the left border. For the line from 5, the points are 5, 18 and so on
    // to 96, then 104; 5 and 104 drop out, and the first one kept is 18 - 10 = 8.
    EXPECT_EQ(r->getPoints()[0].x, (k.from + 13 * k.start - 10) * 1024) << k.from;
  }
}

TEST(RidgeTracingTest, JunctionsTakeASquareWithThem) {
  Tracer t(64, 64);
  t.line(10, 30, 1, 0, 40);
  t.line(30, 10, 0, 1, 20);  // T junction at (30, 29) .. (30, 30)
  clearBifurcations(*t.f, t.sk.data(), 3);
  // A reach of 3 round both junction pixels gives rows 29 - 3 to 30 + 3 and columns 30 - 3 to 30 +
  // 3. The two pixels checked afterwards lie on the arms outside that square and must survive.
  for (int y = 26; y <= 33; ++y)
    for (int x = 27; x <= 33; ++x) EXPECT_EQ(t.sk[y * 64 + x], 0) << x << " " << y;
  EXPECT_EQ(t.sk[30 * 64 + 20], 1);
  EXPECT_EQ(t.sk[15 * 64 + 30], 1);
}

}  // namespace

}  // namespace READER_UNITY_ID
