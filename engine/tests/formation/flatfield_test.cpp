// Flat-field calibration view and scale images.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/formation/FlatFieldingINT16.h"
#include "engine/formation/QFXPreProcAPI.h"
#include "sim/multispectral/tellis.h"

namespace READER_UNITY_ID {

namespace {

using FF = FlatFieldCoefficientsINT16;

// Restores the class-wide flat-field shift after a test.
class QScaleScope {
 public:
  QScaleScope() : saved_(PreProc_GetQShift()) {}
  // Runs also when a failed ASSERT leaves the test early, so a shift of -1 set by one test does
  // not reach the next.
  ~QScaleScope() { PreProc_SetQShift(saved_); }

 private:
  short saved_;
};

// Stores the low byte first in two's complement, as the block's 16-bit fields are read: -100
// becomes 0x9C, 0xFF.
void Put16(std::vector<uint8_t>& b, size_t at, int v) {
  b[at] = static_cast<uint8_t>(v & 0xFF);
  b[at + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}

// A block of three sets with every weight zero: set s, colour c is a0 + a1 x + a2 y with
// the shifts (qw, qc, ql) of every colour.
struct Affine {
  int a0 = 0, a1 = 0, a2 = 0;
};
// The 1260 bytes are a 16-byte header, 41 column and 41 row centres of 82 bytes each, and four
// colour arrays of 270 bytes from offset 180. With every weight zero the centres have no
// influence, and the surface is a plane that can be worked out by hand.
std::vector<uint8_t> AffineBlock(Affine a, int qw = 20, int qc = 4, int ql = 10, int x0 = 0, int y0 = 0) {
  std::vector<uint8_t> b(1260, 0);
  // Just the low byte of header words 0 and 1 is written, so x0 and y0 must lie between 0 and 255.
  b[0] = static_cast<uint8_t>(x0);
  b[4] = static_cast<uint8_t>(y0);
  for (int k = 0; k < 41; ++k) {
    // The column centres run from -100 to 180 in steps of 7, the row centres from -50 to 70 in
    // steps of 3.
    Put16(b, 16 + 2 * k, 7 * k - 100);
    Put16(b, 98 + 2 * k, 3 * k - 50);
  }
  for (int c = 0; c < 4; ++c) {
    const size_t arr = 180 + 270 * c;
    for (int s = 0; s < 3; ++s) {
      // A set is 44 values: 41 weights, then a0, a1 and a2. For colour 1 and the third set, a0
      // lands at 450 + 2 * 129 = 708.
      Put16(b, arr + 2 * (44 * s + 41), a.a0);
      Put16(b, arr + 2 * (44 * s + 42), a.a1);
      Put16(b, arr + 2 * (44 * s + 43), a.a2);
    }
    // The three shifts follow the sets, at 3 * 44 * 2 = 264 bytes into the colour array, and are
    // shared by all three sets of that colour.
    Put16(b, arr + 264, qw);
    Put16(b, arr + 266, qc);
    Put16(b, arr + 268, ql);
  }
  return b;
}

struct Planes {
  std::vector<uint16_t> data;
  QFXCube<short> cube;
  // The cube works directly in the memory of data, so data must not be resized afterwards. The
  // fill marks the values that a call leaves alone.
  Planes(unsigned w, unsigned h, unsigned planes, uint16_t fill = 0x7777) : data(size_t{w} * h * planes, fill) {
    cube.Init(w, h, planes, reinterpret_cast<short*>(data.data()));
  }
  // Planes are stored one after another, each row by row. In a 624 x 400 cube, plane 1, row 2,
  // column 3 is value (400 + 2) * 624 + 3 = 250851.
  uint16_t at(unsigned p, unsigned r, unsigned c) const { return data[(size_t{p} * cube.rows + r) * cube.cols + c]; }
};

TEST(FlatFieldBlock, ViewLayoutAndSizes) {
  EXPECT_EQ(FF::GetDataSize(3), 1260);
  EXPECT_EQ(FF::GetNumberOfCoefficients(), 44);
  std::vector<uint8_t> b(1260, 0);
  for (int k = 0; k < 4; ++k) b[4 * k] = static_cast<uint8_t>(10 + k);
  char* base = reinterpret_cast<char*>(b.data());
  FF view;
  // The view points into the caller's bytes, as the address comparisons below show, so the block
  // must outlive it.
  view.initialize(base, 1260);
  EXPECT_EQ(view.getNumberOfSets(), 3u);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(view.getHeaderWord(k), 10u + k);
  EXPECT_EQ(reinterpret_cast<const char*>(view.getXCoordinates()), base + 16);
  EXPECT_EQ(reinterpret_cast<const char*>(view.getYCoordinates()), base + 98);
  for (int c = 0; c < 4; ++c) {
    const auto colour = static_cast<FF::BayerColor>(c);
    const char* arr = base + 180 + 270 * c;
    // Sets are counted from 1, while colours are counted from 0.
    EXPECT_EQ(reinterpret_cast<const char*>(view.getFlatFieldCoefficients(colour, 1)), arr);
    EXPECT_EQ(reinterpret_cast<const char*>(view.getFlatFieldCoefficients(colour, 2)), arr + 2 * 44);
    EXPECT_EQ(reinterpret_cast<const char*>(view.getFlatFieldCoefQshift(colour)), arr + 2 * 132);
  }
  // Colour 4 is one past the last, and the accessors answer with null instead of an address behind
  // the block.
  EXPECT_EQ(view.getFlatFieldCoefficients(static_cast<FF::BayerColor>(4), 1), nullptr);
  EXPECT_EQ(view.getFlatFieldCoefQshift(static_cast<FF::BayerColor>(4)), nullptr);
}

// The fitted block of the synthesiser, evaluated in Q6 and against its own splines.
TEST(FlatFieldScale, SurfacesMatchTheBlockAndPeaksGet4096) {
  const msim::TellisCalibration cal = msim::MakeTellisCalibration(5);
  std::vector<uint8_t> block = cal.block;
  FF view;
  view.initialize(reinterpret_cast<char*>(block.data()), 1260);
  Planes s(624, 400, 3);
  uint32_t top[3][4];
  ASSERT_TRUE(FlatFieldingINT16::EvaluateSurfaces(&s.cube, view, top));
  double worst = 0, peakLo = 1e9, peakHi = 0;
  for (unsigned p = 0; p < 3; ++p) {
    EXPECT_EQ(s.cube.planes[p]->qshift, 12);
    for (int c = 0; c < 4; ++c) {
      double peak = 0;
      for (unsigned j = 0; j < 200; ++j)
        for (unsigned i = 0; i < 312; ++i) {
          // Each 2 x 2 cell holds the four colours: colour c sits at row 2 * j + (c >> 1), column
          // 2 * i + (c & 1). The surface is evaluated per cell, so 624 x 400 pixels give 312 x 200
          // cells, and plane p uses set p + 1.
          const double f = msim::BlockSurface(block.data(), p + 1, c, i, j);
          // The stored surface has 6 fraction bits, hence the division by 64.
          const double stored = static_cast<int16_t>(s.at(p, 2 * j + (c >> 1), 2 * i + (c & 1))) / 64.0;
          worst = std::max(worst, std::fabs(stored - f));
          peak = std::max(peak, f);
        }
      peakLo = std::min(peakLo, peak);
      peakHi = std::max(peakHi, peak);
      // The peaks are kept with 18 fraction bits (262144 = 2^18), much finer than the stored
      // samples.
      EXPECT_NEAR(top[p][c] / 262144.0, peak, 0.3);
    }
  }
  EXPECT_LT(worst, 0.3);
  EXPECT_GE(peakLo, 150);
  EXPECT_LE(peakHi, 220);

  // The gains: the brightest cell of every plane and colour gets 4096, the corners twice.
  QScaleScope keep;
  // Starting from -1 proves that the 12 found afterwards was set by the call.
  PreProc_SetQShift(-1);
  std::vector<uint16_t> gains(3 * 624 * 400, 1);
  std::vector<uint8_t> record = cal.record;
  unsigned a = 0, b = 0;
  // The block begins 80 bytes into the record.
  ASSERT_EQ(PreProc_CreateScaleImages(624, 400, 3, -1, reinterpret_cast<char*>(record.data()) + 80, gains.data(), &a,
                                      &b),
            0);
  EXPECT_EQ(a, 544u);
  EXPECT_EQ(b, 352u);
  EXPECT_EQ(PreProc_GetQShift(), 12);
  for (unsigned p = 0; p < 3; ++p)
    for (int c = 0; c < 4; ++c) {
      uint16_t least = 65535, corner = gains[(size_t{p} * 400 + (c >> 1)) * 624 + (c & 1)];
      for (unsigned j = 0; j < 200; ++j)
        for (unsigned i = 0; i < 312; ++i)
          least = std::min(least, gains[(size_t{p} * 400 + 2 * j + (c >> 1)) * 624 + 2 * i + (c & 1)]);
      EXPECT_EQ(least, 4096) << "plane " << p << " colour " << c;
      // The corner gain is allowed between about 1.6 and 2.6 times 4096, a range around the factor
      // of two.
      EXPECT_GT(corner, 6500);
      EXPECT_LT(corner, 10500);
    }
}

TEST(FlatFieldScale, GainEdges) {
  // A constant surface of 100 (Q6 6400): 4096 everywhere.
  {
    // The constant carries 4 fraction bits (qc is 4), so 100 * 16 stands for 100.
    std::vector<uint8_t> b = AffineBlock({100 * 16, 0, 0});
    FF view;
    view.initialize(reinterpret_cast<char*>(b.data()), 1260);
    Planes s(40, 20, 3);
    ASSERT_TRUE(FlatFieldingINT16::MakeScaleImages(&s.cube, view));
    for (uint16_t g : s.data) EXPECT_EQ(g, 4096);
  }
  // F = i over 101 cells and an odd width: F 0 gives 65535, half the maximum 8192, the
  // brightest cell 4096, and the last column is left alone.
  {
    // With ql at 10, a slope of 1 << 10 adds exactly 1 per cell. The gain is 4096 * maximum / F:
    // cell 100 holds the maximum and gets 4096, cell 50 gets 4096 * 100 / 50 = 8192, and cell 0
    // would divide by zero and takes the 16-bit ceiling.
    std::vector<uint8_t> b = AffineBlock({0, 1 << 10, 0});
    FF view;
    view.initialize(reinterpret_cast<char*>(b.data()), 1260);
    Planes s(203, 6, 3);
    ASSERT_TRUE(FlatFieldingINT16::MakeScaleImages(&s.cube, view));
    for (unsigned p = 0; p < 3; ++p)
      for (unsigned r = 0; r < 6; ++r) {
        EXPECT_EQ(s.at(p, r, 0), 65535);
        EXPECT_EQ(s.at(p, r, 2 * 50), 8192);
        EXPECT_EQ(s.at(p, r, 2 * 100 + 1), 4096);
        // Column 202 has no partner to complete a cell, so it must still show the fill value.
        EXPECT_EQ(s.at(p, r, 202), 0x7777);
      }
  }
}

TEST(FlatFieldScale, CellOnACentreAndUnusedHeaderWords) {
  // One weight, at centre 0 (column -100, row -50): the cell on it keeps a0 exactly while
  // its neighbour takes the kernel.
  std::vector<uint8_t> b = AffineBlock({50 * 16, 0, 0}, 20, 4, 10, 110, 60);
  // Sets the weight of centre 0 in the first set, for all four colours. The header origin is
  // subtracted from the cell: (10 - 110, 10 - 60) is (-100, -50), exactly that centre.
  for (int c = 0; c < 4; ++c) Put16(b, 180 + 270 * c, 30000);
  FF view;
  view.initialize(reinterpret_cast<char*>(b.data()), 1260);
  Planes s(40, 30, 3);
  uint32_t top[3][4];
  ASSERT_TRUE(FlatFieldingINT16::EvaluateSurfaces(&s.cube, view, top));
  EXPECT_EQ(s.at(0, 2 * 10, 2 * 10), 50 * 64);  // cell (10, 10) is on the centre
  // The kernel has to lift this cell by more than 1.0, which is 64 in the stored format.
  EXPECT_GT(s.at(0, 2 * 12, 2 * 15), 50 * 64 + 64);
  EXPECT_NEAR(static_cast<int16_t>(s.at(0, 2 * 12, 2 * 15)) / 64.0, msim::BlockSurface(b.data(), 1, 0, 15, 12), 0.05);

  // Words 8 and 12 change nothing.
  std::vector<uint8_t> other = b;
  for (int k = 8; k < 16; ++k) other[k] = 0xA5;
  FF view2;
  view2.initialize(reinterpret_cast<char*>(other.data()), 1260);
  Planes s1(40, 30, 3), s2(40, 30, 3);
  ASSERT_TRUE(FlatFieldingINT16::MakeScaleImages(&s1.cube, view));
  ASSERT_TRUE(FlatFieldingINT16::MakeScaleImages(&s2.cube, view2));
  EXPECT_EQ(s1.data, s2.data);
}

// A refused call must leave the gains and the class-wide shift untouched. The two size outputs are
// the exception: they are filled with 544 and 352 even when the call returns -1.
TEST(FlatFieldScale, RefusedBlocksWriteNothing) {
  QScaleScope keep;
  const msim::TellisCalibration cal = msim::MakeTellisCalibration(2);
  struct Case {
    const char* name;
    std::vector<uint8_t> block;
    uint64_t size;
  };
  std::vector<uint8_t> negative = cal.block;
  for (int c = 0; c < 4; ++c) Put16(negative, 180 + 270 * c + 268, 3);  // q_l 3: s_c < 0
  std::vector<Case> cases = {
      {"one byte short", cal.block, 1259},
      {"negative store shift", negative, 1260},
      {"null block", {}, 1260},
  };
  for (Case& c : cases) {
    PreProc_SetQShift(-1);
    std::vector<uint16_t> gains(3 * 624 * 400, 0x5A5A);
    unsigned a = 0, b = 0;
    // An empty vector may return a non-null data pointer, so null is passed explicitly. The size
    // stays 1260, which leaves the pointer as the reason for the refusal.
    char* data = c.block.empty() ? nullptr : reinterpret_cast<char*>(c.block.data());
    EXPECT_EQ(QFXPreProcAPI::PreProc_CreateScaleImages(624, 400, 3, -1, data, c.size, gains.data(), &a, &b), -1)
        << c.name;
    EXPECT_EQ(a, 544u);
    EXPECT_EQ(b, 352u);
    EXPECT_EQ(PreProc_GetQShift(), -1) << c.name;
    for (uint16_t g : gains) ASSERT_EQ(g, 0x5A5A) << c.name;
  }
}

TEST(FlatFieldScale, DropLastGivesTwoPlanesFromSetsOneAndTwo) {
  QScaleScope keep;
  const msim::TellisCalibration cal = msim::MakeTellisCalibration(3);
  std::vector<uint8_t> record = cal.record;
  char* block = reinterpret_cast<char*>(record.data()) + 80;
  // The second buffer has room for three planes although two are expected, so a write into the
  // third would hit the marker values.
  std::vector<uint16_t> three(3 * 624 * 400), two(3 * 624 * 400, 0x1234);
  unsigned a, b;
  ASSERT_EQ(PreProc_CreateScaleImages(624, 400, 3, -1, block, three.data(), &a, &b), 0);
  // The fourth argument is the difference: -1 keeps all planes, 1 drops the last. The two that
  // remain must be identical to those of the full run.
  ASSERT_EQ(PreProc_CreateScaleImages(624, 400, 3, 1, block, two.data(), &a, &b), 0);
  const size_t plane = 624 * 400;
  EXPECT_TRUE(std::equal(two.begin(), two.begin() + 2 * plane, three.begin()));
  for (size_t i = 2 * plane; i < 3 * plane; ++i) ASSERT_EQ(two[i], 0x1234);
}

}  // namespace

}  // namespace READER_UNITY_ID
