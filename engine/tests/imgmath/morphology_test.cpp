// Byte-image morphology: labelling, reconstruction, hole filling, h-maxima, erosion.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "engine/imgmath/QFXHeap.h"
#include "engine/imgmath/QFXMorph.h"
#include "engine/tests/imgmath/container_test_util.h"

namespace READER_UNITY_ID {

namespace {

using imgmath_test::Real;
using B = QFXMatrix<unsigned char>;

// Without v the pixels stay as Init leaves them, and the tests count on that being zero. A given v
// must not be longer than cols * rows.
B Image(unsigned cols, unsigned rows, const std::vector<unsigned char>& v = {}) {
  B m;
  m.Init(cols, rows, nullptr);
  for (size_t i = 0; i < v.size(); ++i) m.real[i] = v[i];
  return m;
}

TEST(BWLabel, FourConnectedRegionsWithAreas) {
  B src = Image(5, 3, {1, 1, 0, 0, 1,   //
                       0, 1, 0, 1, 0,   //
                       0, 0, 0, 0, 1});
  B labels = Image(5, 3);
  int* areas = nullptr;
  int count = -1;
  ASSERT_TRUE(QFXMorph::BWLabel(&labels, &src, &areas, count));
  ASSERT_EQ(count, 4);  // the diagonal neighbours are separate regions
  // Labels start at 2 and follow the row-by-row order in which regions are first met: the pixel at
  // the end of the top row gets 3, before the one in the second row gets 4. areas[k] belongs to
  // label k + 2, so the three-pixel region comes first.
  EXPECT_EQ(Real(labels), (std::vector<unsigned char>{2, 2, 0, 0, 3, 0, 2, 0, 4, 0, 0, 0, 0, 0, 5}));
  EXPECT_EQ(std::vector<int>(areas, areas + 4), (std::vector<int>{3, 1, 1, 1}));
  QFX::FreeBuffer(areas);
  B none = Image(4, 4);
  B labels4 = Image(4, 4);
  // An image without foreground is still a success with count 0, and the buffer is released in the
  // same way.
  ASSERT_TRUE(QFXMorph::BWLabel(&labels4, &none, &areas, count));
  EXPECT_EQ(count, 0);
  QFX::FreeBuffer(areas);
}

TEST(BWLabel, AtMost254Regions) {
  B src = Image(40, 30);
  // Places 300 single pixels on every second column and row, 20 to a row, so no two of them touch
  // and each is a region of its own.
  for (int k = 0; k < 300; ++k) src.real[(k / 20) * 2 * 40 + (k % 20) * 2] = 1;
  B labels = Image(40, 30);
  int* areas = nullptr;
  int count = 0;
  ASSERT_TRUE(QFXMorph::BWLabel(&labels, &src, &areas, count));
  EXPECT_EQ(count, 254);
  std::vector<int> seen(256, 0);
  for (unsigned i = 0; i < labels.count; ++i) ++seen[labels.real[i]];
  // A byte has room for the labels 2 to 255, which makes 254 regions. The remaining 46 pixels keep
  // their source value 1, so 1 in the output means unlabelled foreground.
  EXPECT_EQ(seen[1], 300 - 254);
  for (int l = 2; l <= 255; ++l) EXPECT_EQ(seen[l], 1) << l;
  for (int k = 0; k < count; ++k) EXPECT_EQ(areas[k], 1);
  QFX::FreeBuffer(areas);
}

TEST(BWLabel, StackOperations) {
  int32_t store[4];
  QFXMorph::Queue q;
  q.xy = store;
  // Capacity counts coordinate pairs, so two entries fill the four integers of the store.
  q.capacity = 2;
  // The fill level lives with the caller and not in the Queue. It starts at 5 to show that
  // ResetQueue sets it to 0.
  int n = 5;
  QFXMorph::ResetQueue(&q, &n);
  EXPECT_EQ(n, 0);
  QFXMorph::EnterQueue(1, 2, &q, &n);
  QFXMorph::EnterQueue(3, 4, &q, &n);
  QFXMorph::EnterQueue(5, 6, &q, &n);  // full: dropped
  int x, y;
  ASSERT_TRUE(QFXMorph::ExitQueue(&x, &y, &q, &n));
  // Despite the name, the entry pushed last comes out first: 3, 4 and then 1, 2. The dropped 5, 6
  // never appears.
  EXPECT_EQ(x, 3);
  ASSERT_TRUE(QFXMorph::ExitQueue(&x, &y, &q, &n));
  EXPECT_EQ(y, 2);
  EXPECT_FALSE(QFXMorph::ExitQueue(&x, &y, &q, &n));
  unsigned char img[4] = {1, 1, 1, 1};
  EXPECT_EQ(QFXMorph::Label(img, 2, 2, 2, 0, 1, 2, &q), 0);  // seed outside
  EXPECT_EQ(QFXMorph::Label(nullptr, 2, 2, 0, 0, 1, 2, &q), 0);
  // Filling ones with the label 1 would leave painted pixels looking unpainted, so the same pixels
  // could be visited again and again.
  EXPECT_EQ(QFXMorph::Label(img, 2, 2, 0, 0, 1, 1, &q), 0);   // would never finish
}

TEST(Morph, ElementWiseHelpers) {
  B labels = Image(3, 1, {255, 0, 3});
  B dst = Image(3, 1);
  // Cut down to a byte, 256 would be 0 and select the background pixel. No pixel can carry this
  // label, so the result must be empty.
  EXPECT_TRUE(QFXMorph::BWLabelSelect(&dst, &labels, 256));
  EXPECT_EQ(Real(dst), (std::vector<unsigned char>{0, 0, 0}));
  EXPECT_TRUE(QFXMorph::BWLabelSelect(&dst, &labels, 255));
  EXPECT_EQ(Real(dst), (std::vector<unsigned char>{1, 0, 0}));
  // The subtraction stops at zero: 255 gives 250, while 0 and 3 give 0 instead of wrapping to 251
  // and 254.
  QFXMorph::loc_imsubtract(&dst, &labels, 5);
  EXPECT_EQ(Real(dst), (std::vector<unsigned char>{250, 0, 0}));
  // Source and destination may be the same image. Each pixel becomes 255 - v, so 3 turns into 252.
  QFXMorph::loc_imcomplement(&labels, &labels);
  EXPECT_EQ(Real(labels), (std::vector<unsigned char>{0, 255, 252}));
}

// Plain iterated geodesic dilation: the definition the fast reconstruction must meet.
B SlowReconstruct(const B& marker, const B& mask, int conn) {
  // The sizes are made signed so that a neighbour index of -1 compares correctly in the bounds
  // test.
  const int R = static_cast<int>(marker.rows), C = static_cast<int>(marker.cols);
  // The sweeps update J in place, so a value may travel many pixels in one pass. The end result is
  // the same as with separate images, because with a marker at or below the mask values only rise
  // and are capped by the mask. That also ends the loop.
  B J(marker);
  for (bool changed = true; changed;) {
    changed = false;
    for (int r = 0; r < R; ++r)
      for (int c = 0; c < C; ++c) {
        unsigned char v = J.real[r * C + c];
        for (int dr = -1; dr <= 1; ++dr)
          for (int dc = -1; dc <= 1; ++dc) {
            // Skips the pixel itself and, for 4-connectivity, the diagonal neighbours.
            if ((dr == 0 && dc == 0) || (conn == 4 && dr != 0 && dc != 0)) continue;
            const int y = r + dr, x = c + dc;
            if (y >= 0 && y < R && x >= 0 && x < C) v = std::max(v, J.real[y * C + x]);
          }
        // The cap is applied after the neighbour maximum. It keeps a bright marker from spreading
        // through a mask pixel of 0.
        v = std::min(v, mask.real[r * C + c]);
        if (v != J.real[r * C + c]) {
          J.real[r * C + c] = v;
          changed = true;
        }
      }
  }
  return J;
}

// A one-pixel-wide serpentine corridor: reconstructing it from its start pushes most of its
// pixels (about half the image) through the propagation FIFO.
B Serpentine(unsigned cols, unsigned rows) {
  B m = Image(cols, rows);
  for (unsigned r = 0; r < rows; r += 2)
    for (unsigned c = 0; c < cols; ++c) m.real[r * cols + c] = 1;
  // Joins the full rows by a single pixel, at the right end for row 1, the left for row 3, and so
  // on. Full rows stay two apart, so the corridor has no short cut even with 8-connectivity.
  for (unsigned r = 1; r < rows; r += 2) m.real[r * cols + ((r / 2) % 2 == 0 ? cols - 1 : 0)] = 1;
  return m;
}

TEST(Reconstruct, MatchesIteratedDilation) {
  std::mt19937 rng(13);
  for (int conn : {4, 8}) {
    for (int trial = 0; trial < 4; ++trial) {
      B mask = Image(23, 17), marker = Image(23, 17), dst = Image(23, 17);
      for (unsigned i = 0; i < mask.count; ++i) {
        mask.real[i] = static_cast<unsigned char>(rng() % 200);
        // About one pixel in four becomes a seed, and the minimum keeps it at or below the mask,
        // as reconstruction expects of a marker.
        marker.real[i] = static_cast<unsigned char>(rng() % 4 == 0 ? std::min<int>(mask.real[i], rng() % 256) : 0);
      }
      QFXMorph::loc_imreconstruct(&dst, &marker, &mask, conn);
      EXPECT_EQ(Real(dst), Real(SlowReconstruct(marker, mask, conn))) << conn;
    }
  }
  // The serpentine needs more FIFO room than 0.3 x rows x columns on a 352 x 544 mask.
  for (int conn : {4, 8}) {
    // The corridor has 176 full rows of 544 pixels and 176 joining pixels, 95920 in all, while 0.3
    // x 352 x 544 is about 57446. A FIFO of that size could not take them if they were queued
    // without reusing slots.
    B mask = Serpentine(544, 352);
    B marker = Image(544, 352), dst = Image(544, 352);
    // One seed at the start of the corridor has to light up the whole of it, so the expected
    // result is the mask itself.
    marker.real[0] = 1;
    QFXMorph::loc_imreconstruct(&dst, &marker, &mask, conn);
    EXPECT_EQ(Real(dst), Real(mask)) << conn;
  }
  // The 9 lies above the mask value 5 on purpose: for an unsupported connectivity the marker is
  // copied as it is, without the cap.
  B mask = Image(3, 1, {5, 5, 5}), marker = Image(3, 1, {0, 9, 0}), dst = Image(3, 1);
  QFXMorph::loc_imreconstruct(&dst, &marker, &mask, 6);  // other connectivity: the marker
  EXPECT_EQ(Real(dst), Real(marker));
}

TEST(Imfillholes, FillsBackgroundNotConnectedToTheBorder) {
  B ring = Image(5, 5, {0, 0, 0, 0, 0,  //
                        0, 1, 1, 1, 0,  //
                        0, 1, 0, 1, 0,  //
                        0, 1, 1, 1, 0,  //
                        0, 0, 0, 0, 0});
  B dst = Image(5, 5);
  ASSERT_TRUE(QFXMorph::Imfillholes(&dst, &ring));
  std::vector<unsigned char> expect = Real(ring);
  // Index 12 is the centre of the 5 x 5 image, the one background pixel shut in by the ring.
  expect[12] = 1;
  EXPECT_EQ(Real(dst), expect);
  // Background reaching the border only diagonally is a hole (4-connected background).
  B diag = Image(4, 4, {1, 1, 1, 0,  //
                        1, 0, 1, 1,  //
                        1, 1, 1, 1,  //
                        1, 1, 1, 1});
  B d2 = Image(4, 4);
  QFXMorph::Imfillholes(&d2, &diag);
  // Pixel 5 has foreground on its four sides and is filled, while pixel 3 is background in the
  // corner itself and stays 0.
  EXPECT_EQ(d2.real[5], 1);
  EXPECT_EQ(d2.real[3], 0);
}

// Hole filling as the reconstruction defines it: the complement of the reconstruction of the
// frame under the complement of the image.
std::vector<unsigned char> FilledByReconstruction(B& src) {
  B mask = Image(src.cols, src.rows), marker = Image(src.cols, src.rows), out = Image(src.cols, src.rows);
  QFXMorph::loc_imcomplement(&mask, &src);
  // The marker is 255 on the frame and 0 inside. Traced for a ring of ones: background has mask
  // 255 and walls 254, so 255 flows around the outside but only 254 gets through the wall into the
  // hole. The complement then gives 0 outside and 1 in the hole. Where the frame itself is not 0,
  // the reconstruction has to hold the marker down to the mask.
  for (unsigned r = 0; r < src.rows; ++r)
    for (unsigned c = 0; c < src.cols; ++c)
      if (r == 0 || r + 1 == src.rows || c == 0 || c + 1 == src.cols) marker.real[r * src.cols + c] = 255;
  QFXMorph::loc_imreconstruct(&out, &marker, &mask, 4);
  QFXMorph::loc_imcomplement(&out, &out);
  return Real(out);
}

TEST(Imfillholes, EqualsTheReconstructionOnBinaryAndGreyImages) {
  std::mt19937 rng(29);
  struct Shape {
    unsigned cols, rows;
    int density;  // percent of ones
  };
  // Thin and wide images, sparse and dense ones (dense ones leave many small holes).
  const Shape shapes[] = {{1, 1, 50}, {1, 9, 40}, {9, 1, 40}, {2, 2, 30}, {17, 13, 45},
                          {64, 48, 55}, {97, 61, 62}, {200, 150, 50}};
  for (const Shape& z : shapes) {
    for (int trial = 0; trial < 3; ++trial) {
      B src = Image(z.cols, z.rows), dst = Image(z.cols, z.rows);
      // Only 0 and 1 occur, with ones in about density percent of the pixels.
      for (unsigned i = 0; i < src.count; ++i) src.real[i] = static_cast<int>(rng() % 100) < z.density ? 1 : 0;
      ASSERT_TRUE(QFXMorph::Imfillholes(&dst, &src));
      EXPECT_EQ(Real(dst), FilledByReconstruction(src)) << z.cols << " x " << z.rows;
    }
  }
  // The serpentine: one background corridor that winds through the whole image.
  B snake = Serpentine(101, 67);
  QFXMorph::loc_imcomplement(&snake, &snake);
  // After the complement, corridor pixels are 254 and the others 255. Mapping 255 to 1 and the
  // rest to 0 gives the inverted binary image, in which the corridor is background.
  for (unsigned i = 0; i < snake.count; ++i) snake.real[i] = snake.real[i] == 255 ? 1 : 0;
  B d = Image(101, 67);
  QFXMorph::Imfillholes(&d, &snake);
  EXPECT_EQ(Real(d), FilledByReconstruction(snake));
  // Grey values: grey-level filling, as the reconstruction gives it.
  B grey = Image(31, 23), g = Image(31, 23);
  // About a quarter of the pixels take an arbitrary byte and the others are 0 or 1, so holes with
  // walls of different heights occur.
  for (unsigned i = 0; i < grey.count; ++i) grey.real[i] = static_cast<unsigned char>(rng() % 4 == 0 ? rng() : rng() % 2);
  QFXMorph::Imfillholes(&g, &grey);
  EXPECT_EQ(Real(g), FilledByReconstruction(grey));
  // In place.
  B ring = Image(5, 5, {0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 1, 0, 1, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0});
  // The expectation is computed first, because the call below overwrites its own source.
  const std::vector<unsigned char> expected = FilledByReconstruction(ring);
  QFXMorph::Imfillholes(&ring, &ring);
  EXPECT_EQ(Real(ring), expected);
}

TEST(Imhmax, FlattensLowMaxima) {
  B src = Image(5, 5);
  for (unsigned i = 0; i < 25; ++i) src.real[i] = 50;
  src.real[12] = 60;
  B dst = Image(5, 5);
  ASSERT_TRUE(QFXMorph::Imhmax(&dst, &src, 0));
  EXPECT_EQ(Real(dst), Real(src));
  // By definition this reconstructs src - h under src. The centre starts at 56 and the plateau at
  // 46; the 56 spreads outwards, capped by the plateau's own 50. The peak loses 4 and the plateau
  // is restored.
  ASSERT_TRUE(QFXMorph::Imhmax(&dst, &src, 4));
  std::vector<unsigned char> expect(25, 50);
  expect[12] = 56;
  EXPECT_EQ(Real(dst), expect);
  // h equals the highest value, so the subtraction leaves zeros and there is nothing to grow back
  // from.
  ASSERT_TRUE(QFXMorph::Imhmax(&dst, &src, 60));
  EXPECT_EQ(Real(dst), std::vector<unsigned char>(25, 0));
  // h-minima is the dual: a pit of 40 in a plateau of 50 rises to 44 with h = 4.
  src.real[12] = 40;
  ASSERT_TRUE(QFXMorph::Imhmin(&dst, &src, 4));
  EXPECT_EQ(dst.real[12], 44);
  EXPECT_EQ(dst.real[0], 50);
}

// Erosion from its definition: outside pixels count as foreground.
B SlowErode(const B& src, const B& se) {
  const int R = static_cast<int>(src.rows), C = static_cast<int>(src.cols);
  const int r = static_cast<int>(se.rows), c = static_cast<int>(se.cols);
  // Origin of the element, rounded toward the upper left for even sizes: 3 gives 1, 15 gives 7, 2
  // gives 0 and 40 gives 19.
  const int cy = (r + 1) / 2 - 1, cx = (c + 1) / 2 - 1;
  B out = Image(src.cols, src.rows);
  for (int y = 0; y < R; ++y)
    for (int x = 0; x < C; ++x) {
      bool all = true;
      for (int i = 0; i < r && all; ++i)
        for (int j = 0; j < c && all; ++j) {
          // Only the value 1 belongs to the element; 0, 2 and 3 are gaps. An element without a
          // single 1 therefore leaves the output entirely 1.
          if (se.real[i * c + j] != 1) continue;
          const int yy = y + i - cy, xx = x + j - cx;
          // Any non-zero source value is foreground, and positions outside the image are skipped,
          // so they cannot clear a pixel.
          if (yy >= 0 && yy < R && xx >= 0 && xx < C && src.real[yy * C + xx] == 0) all = false;
        }
      out.real[y * C + x] = all ? 1 : 0;
    }
  return out;
}

TEST(Imerode, PackedErosionMatchesTheDefinition) {
  std::mt19937 rng(21);
  // The order is image columns, image rows, element rows, element columns. {100, 7, 1, 40} is thus
  // a flat element one row high and 40 columns wide.
  for (auto [cols, rows, sr, sc] : std::vector<std::tuple<unsigned, unsigned, unsigned, unsigned>>{
           {40, 11, 3, 3}, {64, 9, 2, 2}, {71, 13, 5, 7}, {33, 20, 15, 15}, {100, 7, 1, 40}, {5, 5, 4, 1}}) {
    B src = Image(cols, rows), se = Image(sc, sr), dst = Image(cols, rows);
    for (unsigned i = 0; i < src.count; ++i) src.real[i] = static_cast<unsigned char>(rng() % 8 ? 1 + rng() % 3 : 0);
    // About a fifth of the element holds 2, which must be treated as a gap and not as a member.
    for (unsigned i = 0; i < se.count; ++i) se.real[i] = static_cast<unsigned char>(rng() % 5 ? 1 : 2);
    ASSERT_TRUE(QFXMorph::Imerode(&dst, &src, &se));
    EXPECT_EQ(Real(dst), Real(SlowErode(src, se))) << cols << "x" << rows << " se " << sc << "x" << sr;
  }
  // 3 x 3: border foreground is kept where only outside neighbours are missing.
  B full = Image(4, 3, std::vector<unsigned char>(12, 1));
  // Index 5 is row 1, column 1. The 3 x 3 element reaches it from columns 0 to 2 in the three
  // rows, so only the last column survives.
  full.real[5] = 0;
  B se = Image(3, 3, std::vector<unsigned char>(9, 1)), dst = Image(4, 3);
  QFXMorph::Imerode(&dst, &full, &se);
  EXPECT_EQ(Real(dst), (std::vector<unsigned char>{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}));
  // A 2 x 2 element has its origin at the upper left.
  B dot = Image(3, 3, {0, 0, 0, 0, 1, 1, 0, 1, 1});
  B se2 = Image(2, 2, {1, 1, 1, 1}), d2 = Image(3, 3);
  QFXMorph::Imerode(&d2, &dot, &se2);
  // The pixel at row 1, column 1 looks right and down, finds four ones and stays. With the origin
  // at the lower right it would look at the zeros above and to its left and be cleared.
  EXPECT_EQ(Real(d2), (std::vector<unsigned char>{0, 0, 0, 0, 1, 1, 0, 1, 1}));
}

TEST(Imerode, EverySizeAndElementShapeMatchesTheDefinition) {
  std::mt19937 rng(22);
  // Widths around the 32-pixel words, elements with repeated rows (the full rectangle),
  // rows without a 1, and elements wider than the image.
  for (unsigned cols : {1u, 2u, 7u, 31u, 32u, 33u, 63u, 64u, 65u, 97u}) {
    for (unsigned rows : {1u, 3u, 10u}) {
      for (int shape = 0; shape < 5; ++shape) {
        // Shape 4 is fixed at 40 columns by 2 rows: wider than the smaller images and wider than
        // one 32-pixel word. The other shapes draw 1 to 16 in each direction.
        const unsigned sc = shape == 4 ? 40 : 1 + rng() % 16, sr = shape == 4 ? 2 : 1 + rng() % 16;
        B src = Image(cols, rows), se = Image(sc, sr), dst = Image(cols, rows);
        for (unsigned i = 0; i < src.count; ++i)
          src.real[i] = static_cast<unsigned char>(rng() % 9 ? (rng() % 2 ? 1 : 200) : 0);
        for (unsigned i = 0; i < se.count; ++i) {
          if (shape == 0 || shape == 4) se.real[i] = 1;                                       // rectangle
          if (shape == 1) se.real[i] = static_cast<unsigned char>(rng() % 4 ? 1 : 0);         // random
          // Every third row, beginning with the second, holds only 3 and so contributes nothing to
          // the erosion.
          if (shape == 2) se.real[i] = static_cast<unsigned char>((i / sc) % 3 == 1 ? 3 : 1);  // blank rows
          // Alternate rows have the ones in odd and in even columns, so neighbouring rows differ
          // but each pattern comes back.
          if (shape == 3) se.real[i] = static_cast<unsigned char>((i % sc + (i / sc) % 2) % 2);  // two patterns
        }
        ASSERT_TRUE(QFXMorph::Imerode(&dst, &src, &se));
        EXPECT_EQ(Real(dst), Real(SlowErode(src, se))) << cols << "x" << rows << " se " << sc << "x" << sr;
      }
    }
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
