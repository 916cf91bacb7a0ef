// The Quenby SA placement check on crafted presence stacks (each threshold at its edge), the
// vectorised sums against the scalar ones, calibration blocks at and past the stack's edge,
// and the synthesised presence rounds of a placed, an absent and an off-centre print.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/imageservers/R66_PD.h"
#include "engine/imageservers/veskSAPD.h"
#include "sim/multispectral/quenbysa.h"

namespace READER_UNITY_ID {

namespace {

// A stack is four such planes in a row, 219648 bytes: planes 0 and 2 are lit, 1 and 3 dark, one
// pair for each round.
constexpr uint32_t kW = 264, kH = 208, kPlane = kW * kH;

// Rows and columns are counted in 2x2 quads, so centreRow 50 is pixel row 100 and centreCol 60 is
// pixel column 120. The defaults lie within the limits that the block test below lists, so a test
// can change one field and keep the rest valid.
struct Block {
  uint8_t centreRow = 50, centreCol = 60, sideCol = 100, topRow = 10, bottomRow = 90, edgeCol = 30, checkCol = 20;
  // The row weight applies below t = 160, where t is pixel row + 1 + origin; an origin of 1000
  // keeps t above that on every row.
  float rowOrigin = 1000.0f;  // no row weighted

  EEPROM_SA_Cal_Format_Type Record() const {
    EEPROM_SA_Cal_Format_Type c;
    // The filler makes bytes that are not set below non-zero, so they cannot pass for a cleared
    // record.
    std::memset(&c, 0xA5, sizeof c);
    auto* b = reinterpret_cast<uint8_t*>(&c);
    b[r66pd::kCentreRow] = centreRow;
    b[r66pd::kCentreCol] = centreCol;
    b[r66pd::kSideCol] = sideCol;
    b[r66pd::kTopRow] = topRow;
    b[r66pd::kBottomRow] = bottomRow;
    b[r66pd::kEdgeCol] = edgeCol;
    b[r66pd::kCheckCol] = checkCol;
    // Copied bytewise, so the float's offset need not be aligned.
    std::memcpy(b + r66pd::kRowOrigin, &rowOrigin, sizeof rowOrigin);
    return c;
  }
};

// A stack on which D (lit minus dark, both rounds) is set pixel by pixel.
struct Stack {
  std::vector<unsigned char> p = std::vector<unsigned char>(4 * kPlane, 0);
  // Planes follow each other without gaps: at(2, 100, 120) is byte 2 * 54912 + 100 * 264 + 120 =
  // 136344.
  unsigned char& at(int plane, int r, int c) { return p[static_cast<size_t>(plane) * kPlane + r * kW + c]; }
  // D(r, 2j) = v, carried by the first lit plane (or the first dark one for v < 0).
  void SetD(int r, int j, int v) { at(v >= 0 ? 0 : 1, r, 2 * j) = static_cast<unsigned char>(std::abs(v)); }
  // Fills count neighbouring quads, one pixel in each. A pixel holds at most 255, so larger sums
  // are spread over columns: 10 quads of 240 make 2400.
  void Row(int r, int j0, int count, int v) {
    for (int j = j0; j < j0 + count; ++j) SetD(r, j, v);
  }
};

// The detector is one global object, and its intermediate sums and flags stay readable after a
// run. The tests use this to check each threshold by itself, even when the overall result is false
// for another reason.
class PlacementTest : public ::testing::Test {
 protected:
  // The global detector outlives the fixture and would otherwise keep pointing at its block.
  void TearDown() override { g_R66_PD.params = nullptr; }
  // Runs the detector on the stack with the block; gives the result, present as it came.
  bool Run(const Block& b, Stack& s, bool* presentOut = nullptr) {
    const EEPROM_SA_Cal_Format_Type rec = b.Record();
    // Only the first kCopiedBytes come from the record; the rest of the block keeps its zeros.
    std::memcpy(block, &rec, r66pd::kCopiedBytes);
    g_R66_PD.params = block;
    // Starts true, so a detector that fails to write its answer is noticed on an empty stack.
    bool present = true;
    const bool r = g_R66_PD.IsFingerPlacedWell(s.p.data(), present);
    EXPECT_EQ(present, g_R66_PD.present);
    if (presentOut) *presentOut = present;
    return r;
  }
  unsigned char block[r66pd::kBlockBytes] = {};
};

// Middle band pixel rows of the test block (centreRow 50): 94, 96, 98, 100, 102.
constexpr int kMid = 100, kMid2 = 98, kTop = 50, kBottom = 138;

TEST_F(PlacementTest, EmptySensorIsNotPresent) {
  Stack s;
  bool present = true;
  EXPECT_FALSE(Run(Block(), s, &present));
  EXPECT_FALSE(present);
  EXPECT_EQ(g_R66_PD.centreSum, 0);
  EXPECT_EQ(g_R66_PD.sideSum, 0);
  // The centre row value has a floor of 800, so it is not 0 even without any light.
  EXPECT_FLOAT_EQ(g_R66_PD.rowCentre, 800.0f);
  // Without signal the ratio is 0 over 0, which is not a number and fails the comparison.
  EXPECT_TRUE(std::isnan(g_R66_PD.textureRatio));
  EXPECT_FALSE(g_R66_PD.textureOk);
}

TEST_F(PlacementTest, PresenceNeedsMoreThan2400AndHalfTheCentreAtTheSide) {
  struct Case {
    int centreExtra, sideExtra;
    // The first case stops at a centre of exactly 2400. With 2401 a side of 1201 is more than half
    // and passes, while 1200 falls short.
    bool present;
  } cases[] = {{0, 1, false}, {1, 1, true}, {1, 0, false}};
  for (const Case& c : cases) {
    Stack s;
    s.Row(kMid, 52, 10, 240);  // 2400 in the centre window
    // Quad column 62 is the next one after the ten filled from 52, so the extra count stays inside
    // the centre window.
    if (c.centreExtra) s.SetD(kMid, 62, c.centreExtra);
    s.Row(kMid, 89, 5, 240);  // 1200 in the side window
    if (c.sideExtra) s.SetD(kMid, 94, c.sideExtra);
    bool present = false;
    Run(Block(), s, &present);
    EXPECT_EQ(g_R66_PD.centreSum, 2400 + c.centreExtra);
    EXPECT_EQ(g_R66_PD.sideSum, 1200 + c.sideExtra);
    EXPECT_EQ(present, c.present) << c.centreExtra << " " << c.sideExtra;
  }
}

TEST_F(PlacementTest, EdgeThresholdFollowsTheCentreSum) {
  struct Case {
    int centreExtra, edge;
    bool band;
  } cases[] = {{0, 20, false}, {0, 21, true}, {1, 75, false}, {1, 76, true}};
  for (const Case& c : cases) {
    Stack s;
    // 15 quads of 250 give 3750, and the 13 on the second row give 3250, together 7000.
    s.Row(kMid, 52, 15, 250);
    s.Row(kMid2, 52, 13, 250);  // 7000
    if (c.centreExtra) s.SetD(kMid2, 65, 1);
    // 3750 is more than half of 7001, so the finger counts as present in every case and only the
    // edge decides the band.
    s.Row(kMid, 89, 15, 250);  // side 3750
    s.SetD(kMid, 37, c.edge);
    Run(Block(), s);
    EXPECT_TRUE(g_R66_PD.present);
    EXPECT_EQ(g_R66_PD.centreSum, 7000 + c.centreExtra);
    EXPECT_EQ(g_R66_PD.edgeSum, static_cast<uint32_t>(c.edge));
    EXPECT_EQ(g_R66_PD.bandOk, c.band) << c.centreExtra << " " << c.edge;
  }
}

TEST_F(PlacementTest, CheckWindowsNeedMoreThan60) {
  for (int v : {60, 61}) {
    Stack s;
    // One pixel in each of the middle, top and bottom bands feeds sums A, B and C separately, so
    // each limit is tested without help from the others.
    s.SetD(kMid, 13, v);
    s.SetD(kTop, 14, v);
    s.SetD(kBottom, 17, v);
    Run(Block(), s);
    EXPECT_EQ(g_R66_PD.checkSumA, static_cast<uint32_t>(v));
    EXPECT_EQ(g_R66_PD.checkSumB, static_cast<uint32_t>(v));
    EXPECT_EQ(g_R66_PD.checkSumC, static_cast<uint32_t>(v));
    EXPECT_EQ(g_R66_PD.checkAOk, v > 60);
    EXPECT_EQ(g_R66_PD.checkBOk, v > 60);
    EXPECT_EQ(g_R66_PD.checkCOk, v > 60);
  }
}

TEST_F(PlacementTest, RowsAreWeightedBelowT160AndTheCentreKeeps800) {
  // Quad row 13 (pixel row 26) opens the upper near window of top row 10; t = 27 + origin.
  for (float origin : {133.0f, 132.0f}) {
    Stack s;
    s.Row(26, 57, 5, 60);  // s = 300
    Block b;
    // Origin 133 gives t = 160 and weight 1, leaving 300. Origin 132 gives t = 159 and weight 320
    // / 159 - 1, about 1.0126, so roughly 303.8.
    b.rowOrigin = origin;
    Run(b, s);
    const float t = 27.0f + origin;
    const float expected = t >= 160.0f ? 300.0f : 300.0f * (320.0f / t - 1.0f);
    EXPECT_EQ(g_R66_PD.rowUpperNear, expected) << origin;
    EXPECT_EQ(g_R66_PD.rowCentre, 800.0f);
  }
  // Confirms that the two expected values differ as floats; if they rounded to the same number,
  // the loop could not tell a weighted row from an unweighted one.
  EXPECT_NE(300.0f * (320.0f / 159.0f - 1.0f), 300.0f);
  // A strong centre passes 800 through unchanged (weights 1).
  Stack s;
  // Five quads of 200 on quad row 50 sum to 1000, above the floor of 800, so the sum itself comes
  // through.
  s.Row(2 * 50, 57, 5, 200);
  Run(Block(), s);
  EXPECT_EQ(g_R66_PD.rowCentre, 1000.0f);
}

TEST_F(PlacementTest, RowsTestComparesTheCentreWithTheReferenceRows) {
  // Upper near 300 (quad row 13), lower near 100 (row 81), lower far 100 or 250 (row 72).
  for (int far : {100, 250}) {
    Stack s;
    s.Row(26, 57, 5, 60);
    s.Row(162, 57, 5, 20);
    // far / 5 is 20 or 50 per quad. Nothing lights the centre, which stays at its floor, so this
    // row alone flips the result between the two passes.
    s.Row(144, 57, 5, far / 5);
    Run(Block(), s);
    EXPECT_EQ(g_R66_PD.rowCentre, 800.0f);
    EXPECT_EQ(g_R66_PD.rowUpperNear, 300.0f);
    EXPECT_EQ(g_R66_PD.rowLowerNear, 100.0f);
    EXPECT_EQ(g_R66_PD.rowLowerFar, static_cast<float>(far));
    EXPECT_EQ(g_R66_PD.rowUpperFar, 0.0f);
    EXPECT_EQ(g_R66_PD.rowsOk, far == 250) << far;
  }
}

TEST_F(PlacementTest, TextureRatioInfinityPassesNotANumberFails) {
  Stack s;
  // Both lit planes alike, both dark planes 0, inside the texture region: S 50, T 0.
  s.at(0, kMid, 120) = 50;
  // The same value in both rounds leaves no difference between them, so T stays 0 while S is
  // positive. Pixel column 120 is quad column 60, the block's centreCol.
  s.at(2, kMid, 120) = 50;
  Run(Block(), s);
  EXPECT_TRUE(std::isinf(g_R66_PD.textureRatio));
  EXPECT_GT(g_R66_PD.textureRatio, 0.0f);
  EXPECT_TRUE(g_R66_PD.textureOk);
  // Negative S over T 0: minus infinity fails.
  Stack n;
  // Light in the dark planes only makes lit minus dark negative in both rounds.
  n.at(1, kMid, 120) = 50;
  n.at(3, kMid, 120) = 50;
  Run(Block(), n);
  EXPECT_TRUE(std::isinf(g_R66_PD.textureRatio));
  EXPECT_FALSE(g_R66_PD.textureOk);
  Stack empty;
  Run(Block(), empty);
  EXPECT_TRUE(std::isnan(g_R66_PD.textureRatio));
  EXPECT_FALSE(g_R66_PD.textureOk);
}

TEST(PlacementSums, VectorisedSumsEqualTheScalarOnes) {
  std::mt19937 rng(59);
  std::vector<unsigned char> stack(4 * kPlane);
  for (auto& v : stack) v = static_cast<unsigned char>(rng());
  // Saturated lit and black dark planes in one corner: the 16-bit sums wrap alike.
  for (int r = 0; r < 60; ++r)
    for (int c = 0; c < 80; ++c) {
      // Each pixel here adds 255 from both rounds, 510 in all, so a sum over more than 64 of them
      // passes 32767, the top of a signed 16-bit value.
      stack[r * kW + c] = stack[2 * kPlane + r * kW + c] = 255;
      stack[kPlane + r * kW + c] = stack[3 * kPlane + r * kW + c] = 0;
    }
  // 25 and 80 are the outermost centre rows a block may hold, so the vector code is also compared
  // at both ends of its range.
  for (uint32_t centreRow : {25u, 50u, 80u}) {
    // One entry for each quad column: 264 / 2 = 132.
    int16_t t1[132], m1[132], b1[132], t2[132], m2[132], b2[132];
    r66pd::BandProfilesScalar(stack.data(), kW, kH, centreRow, t1, m1, b1);
    r66pd::BandProfiles(stack.data(), kW, kH, centreRow, t2, m2, b2);
    EXPECT_EQ(std::memcmp(t1, t2, sizeof t1), 0) << centreRow;
    EXPECT_EQ(std::memcmp(m1, m2, sizeof m1), 0) << centreRow;
    EXPECT_EQ(std::memcmp(b1, b2, sizeof b1), 0) << centreRow;
    // 9 and 124 are likewise the limits of centreCol.
    for (uint32_t centreCol : {9u, 60u, 124u}) {
      int32_t s1, s2, u1, u2;
      r66pd::TextureSumsScalar(stack.data(), kW, kH, centreRow, centreCol, &s1, &u1);
      r66pd::TextureSums(stack.data(), kW, kH, centreRow, centreCol, &s2, &u2);
      EXPECT_EQ(s1, s2) << centreRow << " " << centreCol;
      EXPECT_EQ(u1, u2) << centreRow << " " << centreCol;
    }
  }
}

TEST(PlacementBlock, WindowsOutsideTheStackAreRefusedAndNothingIsRead) {
  // lo and hi are the outermost values whose windows still fit. For sideCol the window runs from
  // 11 quads left to 3 right, so 11 reaches column 0 and 128 reaches column 131, the last one.
  struct Field {
    uint32_t offset;
    int lo, hi;
  } fields[] = {{r66pd::kCentreRow, 25, 80}, {r66pd::kCentreCol, 9, 124}, {r66pd::kSideCol, 11, 128},
                {r66pd::kTopRow, 0, 87},     {r66pd::kBottomRow, 18, 108}, {r66pd::kEdgeCol, 0, 120},
                {r66pd::kCheckCol, 7, 134}};
  std::mt19937 rng(7);
  // Exactly the stack's bytes on the heap, so a read past it is caught by the sanitizer.
  std::unique_ptr<unsigned char[]> stack(new unsigned char[4 * kPlane]);
  for (uint32_t i = 0; i < 4 * kPlane; ++i) stack[i] = static_cast<unsigned char>(rng());
  // A single byte stands in for the stack when a block is refused: reading past it would be a heap
  // overrun that the sanitizer reports.
  std::unique_ptr<unsigned char[]> tiny(new unsigned char[1]());
  for (const Field& f : fields) {
    for (int v : {f.lo - 1, f.lo, f.hi, f.hi + 1}) {
      // A lower limit of 0 has no value below it that fits in the unsigned byte.
      if (v < 0) continue;
      SCOPED_TRACE(std::to_string(f.offset) + " = " + std::to_string(v));
      // Starts from a valid record each time, so the one changed field alone decides whether the
      // block is accepted.
      EEPROM_SA_Cal_Format_Type rec = Block().Record();
      reinterpret_cast<uint8_t*>(&rec)[f.offset] = static_cast<uint8_t>(v);
      const bool fits = v >= f.lo && v <= f.hi;
      veskSAPD pd;
      unsigned char* block = pd.Initialize(&rec);
      EXPECT_EQ(block != nullptr, fits);
      EXPECT_EQ(g_R66_PD.params, block);
      if (fits) {
        EXPECT_EQ(std::memcmp(block, &rec, r66pd::kCopiedBytes), 0);
        // The verdict on random pixels means nothing and is ignored; this call only has to stay
        // inside the allocation.
        pd.CheckFingerPlacedWell(stack.get());
      } else {
        EXPECT_FALSE(pd.CheckFingerPlacedWell(tiny.get()));
        EXPECT_FALSE(g_R66_PD.present);
      }
    }
  }
  // Each wrapper was destroyed at the end of its pass and took its block out of the detector.
  EXPECT_EQ(g_R66_PD.params, nullptr);
}

TEST(PlacementBlock, WrapperOwnsTheBlockAndTheDetectorForgetsIt) {
  const EEPROM_SA_Cal_Format_Type rec = Block().Record();
  {
    veskSAPD pd;
    EXPECT_EQ(pd.Initialize(nullptr), nullptr);
    unsigned char* first = pd.Initialize(&rec);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(g_R66_PD.params, first);
    unsigned char* second = pd.Initialize(&rec);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(g_R66_PD.params, second);
    // A refused block takes the earlier one with it.
    EEPROM_SA_Cal_Format_Type bad = rec;
    // 81 is one past the highest centre row that fits.
    reinterpret_cast<uint8_t*>(&bad)[r66pd::kCentreRow] = 81;
    EXPECT_EQ(pd.Initialize(&bad), nullptr);
    EXPECT_EQ(g_R66_PD.params, nullptr);
    // A wrapper can be initialised again after a refusal; this also leaves a live block for the
    // destructor to withdraw at the closing brace.
    EXPECT_NE(pd.Initialize(&rec), nullptr);
  }
  EXPECT_EQ(g_R66_PD.params, nullptr);
  bool present = true;
  std::unique_ptr<unsigned char[]> tiny(new unsigned char[1]());
  // Without a block the detector must answer false and clear present before it touches the pixels,
  // of which there is only one.
  EXPECT_FALSE(g_R66_PD.IsFingerPlacedWell(tiny.get(), present));
  EXPECT_FALSE(present);
}

msim::Gray Source(const char* name) {
  msim::Gray g;
  std::string error;
  EXPECT_TRUE(msim::LoadTiff(msim::FpdataPath(name), &g, &error)) << error;
  return g;
}

TEST(PlacementSynthesised, PlacedPrintPassesEmptyAndOffCentreFail) {
  const msim::Gray src = Source("101_1.tif");
  msim::QuenbySAOptions o;
  o.seed = 3;
  msim::QuenbySACapture placed;
  std::string error;
  ASSERT_TRUE(msim::MakeQuenbySACapture(src, o, &placed, &error)) << error;
  EEPROM_SA_Cal_Format_Type cal;
  // The calibration is derived from the placed print's own mask, and the same block then judges
  // all three scenes.
  ASSERT_TRUE(msim::MakeQuenbySACalibration(placed.binnedMask, &cal, &error)) << error;
  veskSAPD pd;
  ASSERT_NE(pd.Initialize(&cal), nullptr);

  EXPECT_TRUE(pd.CheckFingerPlacedWell(placed.pdStack.data()))
      << "centre " << g_R66_PD.centreSum << " side " << g_R66_PD.sideSum << " rows " << g_R66_PD.rowsOk << " ("
      << g_R66_PD.rowCentre << " " << g_R66_PD.rowUpperNear << " " << g_R66_PD.rowLowerNear << ") band "
      << g_R66_PD.bandOk << " edge " << g_R66_PD.edgeSum << " checks " << g_R66_PD.checkSumA << " "
      << g_R66_PD.checkSumB << " " << g_R66_PD.checkSumC << " texture " << g_R66_PD.textureRatio;
  EXPECT_TRUE(g_R66_PD.present);

  // Copies the options with their seed, so the scene is the only change.
  msim::QuenbySAOptions e = o;
  e.scene = msim::QuenbySAScene::Empty;
  msim::QuenbySACapture empty;
  ASSERT_TRUE(msim::MakeQuenbySACapture(src, e, &empty, &error)) << error;
  EXPECT_FALSE(pd.CheckFingerPlacedWell(empty.pdStack.data()));
  EXPECT_FALSE(g_R66_PD.present);

  msim::QuenbySAOptions off = o;
  off.shiftRows = 160;
  msim::QuenbySACapture moved;
  ASSERT_TRUE(msim::MakeQuenbySACapture(src, off, &moved, &error)) << error;
  EXPECT_FALSE(pd.CheckFingerPlacedWell(moved.pdStack.data()))
      << "centre " << g_R66_PD.centreSum << " side " << g_R66_PD.sideSum;
}

}  // namespace

}  // namespace READER_UNITY_ID
