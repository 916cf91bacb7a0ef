// Extractor settings, working storage and the driver's small-image and angle-unit rules.
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>
#include <vector>

#include "engine/matcher/Fingerprint.h"
#include "engine/tests/matcher/extractor_test_support.h"

namespace READER_UNITY_ID {

namespace {

using extractortest::uniform;

TEST(FingerProcessTest, DefaultsAndOptionFlagColumns) {
  FingerProcess d;
  EXPECT_EQ(d.mixWeight, 80);
  EXPECT_EQ(d.gaborOffset, 88);
  EXPECT_EQ(d.gaborShift1, 6);
  EXPECT_EQ(d.gaborShift2, 7);
  EXPECT_EQ(d.fftMix, 151);
  EXPECT_EQ(d.noiseRegionThreshold, 131);
  EXPECT_EQ(d.maxMinutiae, 255);
  EXPECT_EQ(d.fftPrefilter, 1);
  EXPECT_EQ(d.shiftImage, 1);
  EXPECT_EQ(d.normVariance, 5500);
  EXPECT_EQ(d.periodKernelRows[2], Constants_lp3);
  EXPECT_EQ(d.periodKernelRows[1], Constants_lp2);
  EXPECT_EQ(d.neighborDX, Constants_DX_1);

  struct Case {
    int flags, mix, offset, shift1, shift2, fftMix, noise, fft;
  };
  // The 0x6 row equals the 0x2 row: with both bits set, 0x2 decides and 0x4 changes nothing. The
  // last three checks have no column because they hold for every row.
  for (const Case& c : {Case{0x4, 250, 119, 5, 11, 151, 150, 0},
                        Case{0x6, 100, 136, 7, 6, 170, 30, 1},
                        Case{0x2, 100, 136, 7, 6, 170, 30, 1}}) {
    FingerProcess s;
    s.applyOptionFlags(c.flags);
    EXPECT_EQ(s.mixWeight, c.mix) << c.flags;
    EXPECT_EQ(s.gaborOffset, c.offset) << c.flags;
    EXPECT_EQ(s.gaborShift1, c.shift1) << c.flags;
    EXPECT_EQ(s.gaborShift2, c.shift2) << c.flags;
    EXPECT_EQ(s.fftMix, c.fftMix) << c.flags;
    EXPECT_EQ(s.noiseRegionThreshold, c.noise) << c.flags;
    EXPECT_EQ(s.fftPrefilter, c.fft) << c.flags;
    EXPECT_EQ(s.simpleBackground, 1);
    EXPECT_EQ(s.darkThreshold, 92);
    EXPECT_EQ(s.sortMinutiae, 0);
  }
}

TEST(FingerprintStorageTest, BlockDimensionsAndTempDataSizes) {
  int bx = 0, by = 0;
  FingerProcess::getBlockDimensions(388, 374, &bx, &by);
  EXPECT_EQ(bx, 33);
  EXPECT_EQ(by, 32);
  FingerProcess::getBlockDimensions(388, 374, nullptr, nullptr);
  struct Case {
    int w, h, bytes, ints;
  };
  for (const Case& c : {Case{436, 424, 19548, 23108}, Case{17, 17, 52, 5121}}) {
    int bytes = 0, ints = 0;
    Fingerprint::getTempDataSize(c.w, c.h, &bytes, &ints);
    EXPECT_EQ(bytes, c.bytes) << c.w;
    EXPECT_EQ(ints, c.ints) << c.w;
  }
  Fingerprint::getTempDataSize(436, 424, nullptr, nullptr);
}

TEST(FingerprintStorageTest, NeighbourOffsetsAndOwnership) {
  auto f = extractortest::prepared(uniform(40, 40, 100));
  // The eight neighbours run counter-clockwise from the right in a 40-pixel row: 1, then 1 - 40 =
  // -39 up and right, -40 straight up, and so on to 41. The first two repeat at 8 and 9, so code
  // at direction k can read k + 1 and k + 2 without wrapping the index.
  const int expect[10] = {1, 1 - 40, -40, -41, -1, 39, 40, 41, 1, 1 - 40};
  for (int k = 0; k < 10; ++k) EXPECT_EQ(f->neighborOffsets[k], expect[k]) << k;
  EXPECT_EQ(f->ridgeBytes, f->workImage->getImageArray());
  EXPECT_EQ(f->wordCount, 3 * 3);
  // Replacing the settings deletes the old ones with their caller arrays (the sanitizer
  // build sees a leak otherwise).
  FingerProcess* s = new FingerProcess();
  s->cellMask = new uint8_t[4]();
  s->presetMinutiae = new uint16_t[8]();
  f->setFingerProcess(s);
  // This second replacement is what deletes s and both arrays, so s must not be used after it.
  f->setFingerProcess(new FingerProcess());
  f->deleteTempData();
  EXPECT_EQ(f->workImage, nullptr);
}

// Images with a cell map under 5 x 5 cells (under 17 pixels a side) run no stage.
TEST(FingerprintDriverTest, SmallImageWithoutBorderLeavesAnEmptyTemplate) {
  for (int side : {16, 4}) {
    Fingerprint f(uniform(side, side, 90), new FingerprintBorders(side, side));
    FingerProcess* s = new FingerProcess();
    s->applyOptionFlags(0x4);
    uint8_t binary[16 * 16];
    std::memset(binary, 7, sizeof binary);
    // The buffer is on the stack and goes out of scope before f, so the settings must not free
    // outBinaryImage, unlike the cellMask and presetMinutiae arrays.
    s->outBinaryImage = binary;
    f.setFingerProcess(s);
    f.analyzeFingerprint();
    ASSERT_NE(f.getMinutiae(), nullptr);
    EXPECT_EQ(f.getMinutiae()->getCount(), 0);
    EXPECT_EQ(f.getMinutiae()->getCoreDeltaCount(), 0);
    EXPECT_EQ(f.getMinutiae()->getFingerQuality(), 0);
    EXPECT_EQ(f.getStatus(), 2);
    EXPECT_EQ(binary[0], 7);  // no export ran
  }
}

TEST(FingerprintDriverTest, AngleUnitsAreDistinctTypes) {
  // A doubled angle has 1024 steps and an orientation byte 256, both covering 180 degrees of ridge
  // direction, so the conversion divides by 4: 256 gives 64, which is 45 degrees. 1023 / 4 =
  // 255.75 has to truncate, since rounding up gives 256, one past a byte.
  EXPECT_EQ(toOrientationByte(DoubledAngle{256}).steps, 64);
  EXPECT_EQ(toGaborClass(OrientationByte{64}).index, 4);
  EXPECT_EQ(toOrientationByte(DoubledAngle{1023}).steps, 255);
  // Ridges at 45 degrees: doubled angle 256 in the orientation estimate.
  auto f = extractortest::prepared(extractortest::grating(120, 120, 45, 9, 0.3));
  f->calculateOrientations(f->image, f->intBuffer, 1);
  const int b = 4 * f->blocksX + 4;
  EXPECT_LE(extractortest::byteDistance(f->orientationMap[b], 64), 2);
  EXPECT_EQ(toGaborClass(OrientationByte{f->orientationMap[b]}).index, 4);
}

TEST(FingerprintUtilitiesTest, AngleMeanCellCoordinatesAndMod) {
  EXPECT_EQ(Fingerprint::angleMean1024(100, 200), 150);
  // The inputs lie 960 apart, more than half of 1024, so the short way round passes through 0. The
  // plain mean, 1041 >> 1 = 520, is on the far side; adding 512 gives 1032, and the mask brings it
  // to 8.
  EXPECT_EQ(Fingerprint::angleMean1024(1000, 40), (((1040 + 1) >> 1) + 512) & 1023);
  int u = 0, v = 0;
  // 6144 is the origin of both inputs, leaving offsets of -10 and -20. At angle 0, u is the second
  // offset and v the negated first.
  Fingerprint::getCellCoordinates(6144 - 10, 6144 - 20, 0, u, v);  // cos 1024, sin 0
  EXPECT_EQ(u, -20);
  EXPECT_EQ(v, 10);
  // A negative input wraps up into the range, -1.5 + 4 = 2.5, where std::fmod would return -1.5.
  EXPECT_DOUBLE_EQ(Fingerprint::mod(-1.5, 4.0), 2.5);
  EXPECT_DOUBLE_EQ(Fingerprint::mod(9.0, 4.0), 1.0);
}

// The fill counts the 4-connected region and stops at the image edge (the region here
// touches all four edges).
TEST(FingerprintUtilitiesTest, FillStopsAtTheImageEdge) {
  const int w = 8, h = 6;
  auto f = extractortest::prepared(uniform(w, h, 0));
  std::vector<uint8_t> px(w * h, 10);
  for (int x = 0; x < w; ++x) px[3 * w + x] = 50;  // a wall splitting rows 0-2 from 4-5
  std::vector<int> links(w * h, 0);
  // The fill starts at pixel 0, turns 10 into 200 and returns the pixels changed, 3 x 8 = 24. Rows
  // 4 and 5 also hold 10 but lie behind the wall, so they must keep it.
  EXPECT_EQ(f->fill2(px.data(), links.data(), 0, 10, 200), 3 * w);
  for (int i = 0; i < w * h; ++i) {
    const int row = i / w;
    EXPECT_EQ(px[i], row < 3 ? 200 : row == 3 ? 50 : 10) << i;
  }
}

// The result is the template model itself; the extractor keeps no template class of its own.
static_assert(std::is_same<decltype(std::declval<Fingerprint&>().getMinutiae()), Minutiae*>::value,
              "the extractor fills the template model");

TEST(FingerprintUtilitiesTest, UncalledOrientationAndBackgroundHelpers) {
  auto f = extractortest::prepared(extractortest::grating(160, 160, 60, 9, 0.5));
  f->calculateOrientations(f->image, f->intBuffer, 2);
  // A copy is needed because the assisted call below writes to the same orientationMap. That call
  // gets the image as both inputs, so the two results may differ by one step at most.
  const std::vector<uint8_t> own(f->orientationMap, f->orientationMap + f->blockCount);
  f->calculateAssistedOrientations(f->image, f->image, 1);
  for (int b = 0; b < f->blockCount; ++b) {
    EXPECT_LE(extractortest::byteDistance(f->orientationMap[b], own[b]), 1) << b;
  }
  f->borders->setBorders(0, 0, 27, 24);  // (27 & ~3) / 4 = 6 cells left, 24 / 4 = 6 right
  std::memset(f->cellMap, 1, f->cellCount);
  f->clearBackgroundInfo();
  for (int c = 0; c < f->cellsX; ++c) {
    EXPECT_EQ(f->cellMap[7 * f->cellsX + c], c < 6 || c >= f->cellsX - 6 ? 0 : 1) << c;
  }
}

TEST(FingerprintUtilitiesTest, PatternMatchOfARawProfile) {
  int32_t profile[33];
  // The samples run 0 1 2 3 4 3 2 1 and repeat, so 33 of them give 32 steps, four up and four
  // down, one for each bit of a table word.
  for (int i = 0; i <= 32; ++i) profile[i] = std::abs((i + 4) % 8 - 4);  // rises on 4 of 8
  static const uint32_t table[68 * 2] = {4, 0xCCCCCCCC, 8, 0xF0F0F0F0, 8, 0x0F0F0F0F};
  EXPECT_EQ(Fingerprint::caracterizeX_correlation(profile, 32, table), 64);
}

}  // namespace

}  // namespace READER_UNITY_ID
