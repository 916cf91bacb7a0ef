// Bayer-to-grey conversion, line rasterisation and the mask-region splits.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/formation/QFXColorOperationINT16.h"
#include "engine/formation/QFXPreProcAPI.h"
#include "engine/imgmath/QFXMorph.h"

namespace READER_UNITY_ID {

namespace {

using MB = QFXMatrix<unsigned char>;
using MU = QFXMatrix<unsigned short>;
using CO = QFXColorOperationINT16;

// A byte image whose matrix m works directly on the storage of px: what a function writes through
// m is read back from px, so px must keep its size.
struct Image {
  std::vector<unsigned char> px;
  MB m;
  Image(unsigned rows, unsigned cols, unsigned char fill = 0) : px(size_t{rows} * cols, fill) {
    // Init takes columns before rows, the reverse of this constructor.
    m.Init(cols, rows, px.data());
  }
  unsigned char at(unsigned r, unsigned c) const { return px[size_t{r} * m.cols + c]; }
};

// A uniform source keeps its value under any averaging, so the expected output is exact and the
// test pins down only where the image, its frame and the margins lie.
TEST(BayerToGrey, UniformAndBinarySources) {
  // Transposed onto 30 x 22 from 40 x 70 (grid 20 rows x 30 columns), and upright.
  for (unsigned char v : {255, 1}) {
    Image src(40, 70, v), dst(30, 22, 9);
    ASSERT_TRUE(CO::ColorBalanceRescaleRotateAndFlip(&src.m, 20, 30, &dst.m));
    // The image is 30 rows x 20 columns at (0, 1); its own frame and the margins are 0.
    for (unsigned r = 0; r < 30; ++r)
      for (unsigned c = 0; c < 22; ++c) {
        // The 20 image columns sit in 22 with a margin of 1, at columns 1 to 20; dropping the
        // one-pixel frame leaves columns 2 to 19 and rows 1 to 28.
        const bool interior = r >= 1 && r <= 28 && c >= 2 && c <= 19;
        ASSERT_EQ(dst.at(r, c), interior ? v : 0) << int(v) << " at " << r << "," << c;
      }
    Image up(25, 36, 9);
    // Both conversions take the columns of the resulting image first, then its rows: 30, 20 gives
    // 20 rows x 30 columns here, and 20, 30 gave 30 x 20 above.
    ASSERT_TRUE(CO::ColorBalanceAndRescale(&src.m, 30, 20, &up.m));
    for (unsigned r = 0; r < 25; ++r)
      for (unsigned c = 0; c < 36; ++c) {
        // 20 x 30 at (2, 3): the extra margin row and column come after the image.
        const bool interior = r >= 3 && r <= 20 && c >= 4 && c <= 31;
        ASSERT_EQ(up.at(r, c), interior ? v : 0) << int(v) << " at " << r << "," << c;
      }
  }
  // A 0/1 mask stays a 0/1 mask.
  Image mask(100, 160);
  // A disc of radius 40. The unsigned differences wrap for r < 50 or c < 80, but their squares
  // come out right modulo 2^32: r = 0 gives 2500.
  for (unsigned r = 0; r < 100; ++r)
    for (unsigned c = 0; c < 160; ++c) mask.px[r * 160 + c] = (r - 50) * (r - 50) + (c - 80) * (c - 80) < 1600;
  Image out(130, 84, 7);
  ASSERT_TRUE(CO::ColorBalanceRescaleRotateAndFlip(&mask.m, 83, 132 - 2, &out.m));
  unsigned ones = 0;
  for (unsigned char p : out.px) {
    ASSERT_LE(p, 1);
    ones += p;
  }
  // An all-zero output would also pass the check above. The disc has about 5030 pixels and shrinks
  // by 0.83 and 0.81, so some 3400 ones are expected, well clear of this limit.
  EXPECT_GT(ones, 1000u);
}

TEST(BayerToGrey, RefusalsAndOrientation) {
  struct Case {
    unsigned rows, cols, gridRows, gridCols, dstRows, dstCols;
  };
  // Each case breaks one limit and keeps the others. In the last, 262144 rows lie between 70000
  // and four times that, 5 columns lie between 3 and 12, and the 3 x 70000 image just fits, which
  // leaves only the positions to refuse.
  const Case refused[] = {
      {80, 70, 20, 30, 40, 40},  // rows exactly four times the grid
      {20, 70, 20, 30, 40, 40},  // rows not larger than the grid
      {40, 30, 20, 30, 40, 40},  // columns not larger
      {40, 70, 20, 30, 29, 40},  // destination too short for 30 image rows
      {40, 70, 20, 30, 40, 19},  // destination too narrow for 20 image columns
      {1u << 18, 5, 70000, 3, 3, 70000},  // positions beyond 32 bits
  };
  for (const Case& c : refused) {
    Image src(c.rows, c.cols, 100), dst(c.dstRows, c.dstCols, 42);
    EXPECT_FALSE(CO::ColorBalanceRescaleRotateAndFlip(&src.m, c.gridRows, c.gridCols, &dst.m));
    for (unsigned char p : dst.px) ASSERT_EQ(p, 42);
  }
  // The upright form has the same limit: 80 rows are four times the 20 image rows, while the
  // destination has room to spare.
  Image src(80, 70, 100), dst(30, 30, 42);
  EXPECT_FALSE(CO::ColorBalanceAndRescale(&src.m, 30, 20, &dst.m));
  for (unsigned char p : dst.px) ASSERT_EQ(p, 42);

  // Bright first source rows become bright first destination columns.
  Image bright(60, 80, 10);
  for (unsigned r = 0; r < 20; ++r)
    for (unsigned c = 0; c < 80; ++c) bright.px[r * 80 + c] = 200;
  Image t(40, 30);
  // The scale is 2 both ways and the image fills the destination, so source rows 0 to 19 land in
  // columns 0 to 9: column 2 is bright and column 25 dark. The loop leaves out rows 0 and 39,
  // which belong to the zero frame.
  ASSERT_TRUE(CO::ColorBalanceRescaleRotateAndFlip(&bright.m, 30, 40, &t.m));
  for (unsigned r = 1; r < 39; ++r) {
    EXPECT_EQ(t.at(r, 2), 200);
    EXPECT_EQ(t.at(r, 25), 10);
  }
}

std::vector<unsigned> Points(const MU& m) { return std::vector<unsigned>(m.real, m.real + m.count); }

TEST(MaskRegions, BresenhamAndFindRow) {
  MU rows, cols;
  // Both ends are included, giving max(3, 9) + 1 = 10 points, one per column, because the columns
  // are the longer axis.
  ASSERT_TRUE(QFXMorph::BresenhamLine<unsigned short>(&rows, &cols, 5, 0, 2, 9));
  EXPECT_EQ(Points(rows), (std::vector<unsigned>{5, 5, 4, 4, 4, 3, 3, 3, 2, 2}));
  EXPECT_EQ(Points(cols), (std::vector<unsigned>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  MU rrows, rcols;
  // Swapping the ends gives the same pixels in reverse order, so a split line does not depend on
  // the direction it is drawn in.
  ASSERT_TRUE(QFXMorph::BresenhamLine<unsigned short>(&rrows, &rcols, 2, 9, 5, 0));
  EXPECT_EQ(Points(rrows), (std::vector<unsigned>{2, 2, 3, 3, 3, 4, 4, 4, 5, 5}));
  EXPECT_EQ(Points(rcols), (std::vector<unsigned>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
  // The run of row 4 is columns 2..4: its middle; a row never reached gives 0.
  EXPECT_EQ(QFXPreProcAPI::FindRow(&cols, &rows, 4), 3);
  EXPECT_EQ(QFXPreProcAPI::FindRow(&cols, &rows, 7), 0);
  // Vertical, horizontal and one point.
  ASSERT_TRUE(QFXMorph::BresenhamLine<unsigned short>(&rows, &cols, 3, 4, 0, 4));
  EXPECT_EQ(Points(rows), (std::vector<unsigned>{3, 2, 1, 0}));
  EXPECT_EQ(Points(cols), (std::vector<unsigned>{4, 4, 4, 4}));
  ASSERT_TRUE(QFXMorph::BresenhamLine<unsigned short>(&rows, &cols, 1, 1, 1, 1));
  EXPECT_EQ(rows.count, 1u);
  // A steep line steps along the rows.
  ASSERT_TRUE(QFXMorph::BresenhamLine<unsigned short>(&rows, &cols, 0, 0, 6, 2));
  EXPECT_EQ(Points(rows), (std::vector<unsigned>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Points(cols).front(), 0u);
  EXPECT_EQ(Points(cols).back(), 2u);
}

// Sets a block of h rows and w columns from (r0, c0) to ones; the block must lie inside the mask.
Image Filled(unsigned rows, unsigned cols, unsigned r0, unsigned c0, unsigned h, unsigned w) {
  Image m(rows, cols);
  for (unsigned r = r0; r < r0 + h; ++r)
    for (unsigned c = c0; c < c0 + w; ++c) m.px[r * cols + c] = 1;
  return m;
}

// Nine pixels are too few for an orientation and give 1, while sixteen are enough. The start
// values 777 and 5 are not expected results, so they show which outputs were written: a refusal
// leaves the centre alone but still sets the slope to 0.
TEST(MaskRegions, OrientationCases) {
  struct Case {
    const char* name;
    Image mask;
    int result;
    float slope;
  };
  Image nine = Filled(20, 20, 5, 5, 3, 3);
  Case cases[] = {
      {"nine pixels", nine, 1, 0.f},
      {"odd square", Filled(20, 20, 3, 4, 7, 7), 0, 0.f},
      {"4 x 4 square", Filled(20, 20, 2, 2, 4, 4), 0, -1.f},
      {"tall narrow", Filled(60, 20, 5, 9, 50, 2), 0, 1000.f},
  };
  for (Case& c : cases) {
    unsigned cr = 777, cc = 777;
    float slope = 5;
    EXPECT_EQ(QFXPreProcAPI::CalcOrientation(&cr, &cc, &slope, &c.mask.m), c.result) << c.name;
    EXPECT_FLOAT_EQ(slope, c.slope) << c.name;
    if (c.result == 1) {
      EXPECT_EQ(cr, 777u) << c.name;
    }
  }
  // Too few pixels: the splits leave labels zero and give 1.
  QFXPreProcAPI api;
  Image labels(20, 20, 0);
  EXPECT_EQ(api.PreProc_GetMaskLabels(&labels.m, &nine.m), 1);
  for (unsigned char p : labels.px) ASSERT_EQ(p, 0);
  // Out-of-order splits write nothing.
  Image mask = Filled(4, 10, 0, 0, 4, 10);
  EXPECT_EQ(QFXPreProcAPI::Label3Col(&labels.m, &mask.m, 0, 5, 0, 4, 1, 10, 2), 1);
  // The fill of 9 differs from every label, so a column left unwritten would show.
  Image small(4, 10, 9);
  // The limits 2, 5 and 10 cut row 1 into columns 0 to 1, 2 to 4 and 5 to 9, labelled 1, 2 and 3.
  EXPECT_EQ(QFXPreProcAPI::Label3Col(&small.m, &mask.m, 1, 2, 0, 5, 1, 10, 2), 0);
  EXPECT_EQ(std::vector<unsigned char>(small.px.begin() + 10, small.px.begin() + 20),
            (std::vector<unsigned char>{1, 1, 2, 2, 2, 3, 3, 3, 3, 3}));
  // Here the last limit, 4, lies before the second, 5, so the row is refused.
  EXPECT_EQ(QFXPreProcAPI::Label3Col(&small.m, &mask.m, 2, 2, 0, 5, 1, 4, 2), 1);
}

// An ellipse of semi-axes 100 and 60 in a 312 x 200 half-size mask, upright and turned.
TEST(MaskRegions, EllipseSplitsIntoFourBalancedRegions) {
  // The shift is kept outside the api objects and outlives this test, so the old value is put back
  // after the loop.
  const short saved = PreProc_GetQShift();
  PreProc_SetQShift(12);
  for (double degrees : {0.0, 30.0, -30.0}) {
    const double a = degrees * M_PI / 180, ca = std::cos(a), sa = std::sin(a);
    Image mask(200, 312);
    unsigned total = 0;
    for (unsigned r = 0; r < 200; ++r)
      for (unsigned c = 0; c < 312; ++c) {
        // Pixel offsets from the mask's centre, (312 - 1) / 2 and (200 - 1) / 2, are turned by the
        // angle and divided by the semi-axes, so the ellipse is where u * u + v * v is at most 1.
        const double x = c - 155.5, y = r - 99.5, u = (x * ca - y * sa) / 100, v = (x * sa + y * ca) / 60;
        mask.px[r * 312 + c] = u * u + v * v <= 1;
        total += mask.px[r * 312 + c];
      }
    QFXPreProcAPI api;
    // Only the odd rows and columns of the full-size mask are set: half-size pixel (0, 0) goes to
    // (1, 1). The labels can match the half-size mask below only if PreProc_Init samples these
    // positions.
    std::vector<unsigned char> mask2(size_t{400} * 624, 0);
    for (unsigned r = 0; r < 200; ++r)
      for (unsigned c = 0; c < 312; ++c) mask2[(2 * r + 1) * 624 + 2 * c + 1] = mask.px[r * 312 + c];
    ASSERT_EQ(api.PreProc_Init(624, 400, mask2.data(), 4, 603, 500, 3), 0) << degrees;
    const MB* labels = api.Labels();
    const QFXCube<unsigned char>* quads = api.Quadrants();
    unsigned count[5] = {};
    for (unsigned i = 0; i < labels->count; ++i) {
      // This must come before the count, as the label is used as an index into five entries, 0
      // being the background.
      ASSERT_LE(labels->real[i], 4);
      ASSERT_EQ(labels->real[i] != 0, mask.px[i] != 0);
      ++count[labels->real[i]];
      for (unsigned q = 0; q < 4; ++q)
        ASSERT_EQ(quads->planes[q]->real[i], labels->real[i] == q + 1 ? mask.px[i] : 0) << degrees << " q " << q;
    }
    for (int l = 1; l <= 4; ++l) {
      // The ellipse covers about pi * 100 * 60 = 18850 pixels, so each region may hold roughly
      // 4150 to 5280 around the even share of 4710.
      EXPECT_GT(count[l], 0.22 * total) << degrees << " label " << l;
      EXPECT_LT(count[l], 0.28 * total) << degrees << " label " << l;
    }
  }
  PreProc_SetQShift(saved);
}

}  // namespace

}  // namespace READER_UNITY_ID
