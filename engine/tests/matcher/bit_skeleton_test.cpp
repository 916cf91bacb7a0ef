// Binarisation and thinning on packed bit arrays, on small drawn planes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "engine/matcher/BitSkeleton.h"

namespace READER_UNITY_ID {

namespace {

// A bit plane with its geometry: 16 pixels to a word and one cell for each 4 x 4 pixels, both
// rounded up, so 20 x 12 pixels take 2 words a row and 5 x 3 cells. Cells start as 1; the value 2
// marks a cell outside the zone.
struct Plane {
  int w, h;
  std::vector<uint8_t> cells;
  std::vector<uint16_t> bits;
  BitPlaneGeometry g;
  Plane(int width, int height)
      : w(width), h(height), cells(((width - 1) / 4 + 1) * ((height - 1) / 4 + 1), 1),
        bits(static_cast<size_t>(height) * ((width - 1) / 16 + 1), 0) {
    // The geometry points into this object's own cells, so tests change cell values in place. A
    // copied Plane would still point at the source's cells.
    g = {w, h, (w - 1) / 16 + 1, cells.data(), (w - 1) / 4 + 1};
  }
  int at(int x, int y) const { return getPixelBit(g, bits.data(), x, y); }
  void set(int x, int y, int v = 1) { setPixelBit(g, bits.data(), x, y, v); }
  // Both corners are included, so (8, 5) to (9, 6) is a 2 x 2 block.
  void rect(int x0, int y0, int x1, int y1) {
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) set(x, y);
  }
  int count() const {
    int n = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) n += at(x, y);
    return n;
  }
  int rowCount(int y) const {
    int n = 0;
    for (int x = 0; x < w; ++x) n += at(x, y);
    return n;
  }
};

TEST(BitThinning, ThickHorizontalRidgeThinsToItsMiddleRowTwoShorterEachEnd) {
  Plane p(48, 24);
  p.rect(5, 8, 38, 12);
  // Two layers come off each side: rows 8..12 shrink to row 10 and columns 5..38 to 7..36.
  thinningBits(p.g, p.bits.data(), -1);
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x)
      EXPECT_EQ(p.at(x, y), (y == 10 && x >= 7 && x <= 36) ? 1 : 0) << x << "," << y;
}

TEST(BitThinning, OnePixelLineIsLeftAsItIs) {
  Plane p(40, 20);
  for (int x = 3; x < 37; ++x) p.set(x, 9);
  const std::vector<uint16_t> before = p.bits;
  // The sequential pass spares the line too: an inner pixel has two connections, and an end pixel
  // has a single neighbour.
  EXPECT_EQ(thinningBits(p.g, p.bits.data(), -1), 1);  // nothing changes: one pass
  EXPECT_EQ(p.bits, before);
}

TEST(BitThinning, DiagonalBandThinsToOneDiagonalLine) {
  Plane p(48, 48);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 48; ++x)
      if (x - y >= -2 && x - y <= 2 && y >= 6 && y <= 41) p.set(x, y);
  thinningBits(p.g, p.bits.data(), -1);
  // The band covers rows 6..41; four rows at each end are left out because the ends thin
  // differently from the middle.
  for (int y = 10; y <= 37; ++y) {
    EXPECT_EQ(p.rowCount(y), 1) << y;
    for (int x = 0; x < 48; ++x)
      if (p.at(x, y)) {
        EXPECT_LE(std::abs(x - y), 1) << y;
      }
  }
  for (int y = 0; y + 1 < 48; ++y)  // no 2 x 2 block anywhere
    for (int x = 0; x + 1 < 48; ++x)
      EXPECT_LT(p.at(x, y) + p.at(x + 1, y) + p.at(x, y + 1) + p.at(x + 1, y + 1), 4);
}

TEST(BitThinning, TwoByTwoBlockKeepsTwoPixelsOfOneRow) {
  Plane p(20, 12);
  p.rect(8, 5, 9, 6);
  // In raster order, (8, 5) goes first, having two neighbours and one connection, and (9, 5)
  // follows for the same reason. The two pixels of row 6 then have one neighbour each and stay.
  // The check below accepts either row.
  thinningBits(p.g, p.bits.data(), -1);
  EXPECT_EQ(p.count(), 2);
  EXPECT_TRUE((p.at(8, 5) && p.at(9, 5)) || (p.at(8, 6) && p.at(9, 6)));
}

TEST(BitThinning, ModeMinusOneStopsAfterAnUnchangingPassThenRunsTheSequentialPass) {
  // No template matches a lone 2 x 2 block; only the sequential pass thins it.
  Plane p(20, 12);
  p.rect(8, 5, 9, 6);
  EXPECT_EQ(thinningBits(p.g, p.bits.data(), -1), 1);
  EXPECT_EQ(p.count(), 2);
}

TEST(BitThinning, ModeOneAddsRidgeLinesMidwayBetweenValleyLines) {
  Plane p(48, 40);
  const int lines[] = {5, 14, 23, 32, 41};
  for (int x : lines)
    for (int y = 1; y < 39; ++y) p.set(x, y);
  thinningBits(p.g, p.bits.data(), 1);
  for (int x : lines)  // the valley lines stay
    for (int y = 4; y < 36; ++y) EXPECT_TRUE(p.at(x, y)) << x << "," << y;
  for (int i = 0; i + 1 < 5; ++i) {
    const int mid = (lines[i] + lines[i + 1]) / 2;
    for (int y = 10; y < 30; ++y) {
      int n = 0, where = -1;
      for (int x = lines[i] + 1; x < lines[i + 1]; ++x)
        if (p.at(x, y)) ++n, where = x;
      EXPECT_EQ(n, 1) << "between " << lines[i] << " row " << y;
      EXPECT_LE(std::abs(where - mid), 1);
    }
  }
}

TEST(BitThinning, FillStepSkipsOutsideZoneCells) {
  Plane p(48, 40);
  std::fill(p.cells.begin(), p.cells.end(), 2);
  // Mode 0 fills after the first pass. On an empty plane that would set pixels, but here each cell
  // is outside the zone.
  thinningBits(p.g, p.bits.data(), 0);
  EXPECT_EQ(p.count(), 0);
}

TEST(BitThinning, TooFewRowsGetNoTemplatePassOrMajorityStep) {
  Plane p(32, 4);
  p.rect(2, 0, 29, 3);
  std::vector<uint16_t> before = p.bits;
  fillDoubleGapsMedianBits(p.g, p.bits.data());
  // Four rows: only row 1 is a centre; the full block stays full.
  EXPECT_EQ(p.bits, before);
  // Centre rows run from 1 to height - 3, so a height of 3 leaves none and even a fully surrounded
  // gap stays. The copy shares the plane's cells and row width.
  BitPlaneGeometry g3 = p.g;
  g3.height = 3;
  p.set(10, 1, 0);  // a gap with eight set neighbours, in a 3-row image
  before = p.bits;
  fillDoubleGapsMedianBits(g3, p.bits.data());
  EXPECT_EQ(p.bits, before);
  // Four rows: the template pass reports no change, so only one pass runs.
  EXPECT_EQ(thinningBits(p.g, p.bits.data(), -1), 1);
}

TEST(BitMajority, LonePixelGoesAndSurroundedGapFills) {
  Plane p(32, 16);
  p.set(5, 5);
  p.set(6, 5);           // exactly one ridge neighbour each: both go
  p.rect(15, 5, 17, 7);  // a 3 x 3 block with a gap at its centre
  // Clearing the centre leaves eight set neighbours; the next two calls take that down to six,
  // which is still enough to fill it.
  p.set(16, 6, 0);
  p.set(16, 7, 0);
  p.set(17, 7, 0);  // the gap at (16, 6) keeps exactly six set neighbours
  p.set(25, 3);     // alone
  fillDoubleGapsMedianBits(p.g, p.bits.data());
  EXPECT_EQ(p.at(5, 5), 0);
  EXPECT_EQ(p.at(6, 5), 0);
  EXPECT_EQ(p.at(16, 6), 1);
  EXPECT_EQ(p.at(25, 3), 0);
}

TEST(BitMajority, RowHMinusTwoIsNeverACentre) {
  Plane p(32, 10);
  // On a centre row this pixel would be cleared, as the lone pixel at (25, 3) is in the test
  // above.
  p.set(7, 8);  // alone on row h - 2
  p.set(7, 7, 0);
  fillDoubleGapsMedianBits(p.g, p.bits.data());
  EXPECT_EQ(p.at(7, 8), 1);
}

TEST(BitValleys, DiagonalRidgeConnectionClosesTheValleyLeak) {
  Plane p(20, 8);
  p.set(5, 3);
  p.set(6, 4);
  std::vector<uint16_t> out(p.bits.size());
  // The output is the complement, except where two ridge pixels touch only at a corner. Left
  // alone, valley pixels (6, 3) and (5, 4) would join across the ridge, so the upper one is
  // cleared.
  binarizeNegImageBits(p.g, p.bits.data(), out.data());
  EXPECT_EQ(getPixelBit(p.g, out.data(), 6, 3), 0);
  EXPECT_EQ(getPixelBit(p.g, out.data(), 5, 4), 1);
  EXPECT_EQ(getPixelBit(p.g, out.data(), 5, 3), 0);
  EXPECT_EQ(getPixelBit(p.g, out.data(), 0, 0), 1);
  // The anti-diagonal case clears (x, r).
  Plane q(20, 8);
  q.set(11, 3);
  q.set(10, 4);
  binarizeNegImageBits(q.g, q.bits.data(), out.data());
  EXPECT_EQ(getPixelBit(q.g, out.data(), 10, 3), 0);
}

TEST(BitValleys, VShapeTogglesItsValleyPixelTwiceAndKeepsIt) {
  Plane p(20, 8);
  p.set(4, 2);
  p.set(6, 2);
  p.set(5, 3);
  std::vector<uint16_t> out(p.bits.size());
  // The pair (4, 2), (5, 3) flips (5, 2) from 1 to 0, then the pair (6, 2), (5, 3) flips it back
  // to 1. Clearing instead of flipping would lose the pixel.
  binarizeNegImageBits(p.g, p.bits.data(), out.data());
  EXPECT_EQ(getPixelBit(p.g, out.data(), 5, 2), 1);
}

TEST(BitMasks, BackgroundMaskSkeletonRemovalAndByteBinarisation) {
  Plane p(24, 8);
  p.rect(0, 0, 23, 7);
  p.cells[1] = 2;               // cell (1, 0): pixels 4..7 of rows 0..3
  p.cells[p.g.cellsX + 5] = 2;  // cell (5, 1): pixels 20..23 of rows 4..7
  applyBackgroundMaskBits(p.g, p.bits.data());
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 24; ++x) {
      const bool out = (y < 4 && x >= 4 && x < 8) || (y >= 4 && x >= 20);
      EXPECT_EQ(p.at(x, y), out ? 0 : 1) << x << "," << y;
    }
  std::vector<uint8_t> nb(24 * 8, 7);
  // Bytes survive only where the plane's bit is set: (3, 0) keeps its 7, while (5, 0) and (23, 7)
  // lie in the masked cells and become 0.
  removeOneSkeletonBits(p.g, nb.data(), p.bits.data());
  EXPECT_EQ(nb[0 * 24 + 5], 0);
  EXPECT_EQ(nb[0 * 24 + 3], 7);
  EXPECT_EQ(nb[7 * 24 + 23], 0);
  uint8_t px[] = {0, 127, 128, 255};
  // Works in place: values from 128 up become 1, lower ones 0.
  binarizeBytes(px, 4);
  EXPECT_EQ(std::vector<uint8_t>(px, px + 4), (std::vector<uint8_t>{0, 0, 1, 1}));
}

}  // namespace

}  // namespace READER_UNITY_ID
