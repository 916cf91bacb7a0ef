// Tellis presence detection: the static mask, frame metrics, the frame comparison and the
// refusal of frames of another size.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/imageservers/TellisPD.h"

namespace READER_UNITY_ID {

namespace {

// Drives a TellisPD detector directly with 624 x 400 byte frames built in memory. The fixture runs
// PD_Init before each test, and the tests then hand raw frame and mask buffers to the detector and
// compare its return values and output arguments. The inputs sit on either side of each limit, so
// a passing value and the nearest failing one are checked together. The last test passes other
// dimensions and expects fixed failure results.
constexpr uint32_t kW = 624, kH = 400, kN = kW * kH;

// The seed makes a frame repeatable within a build. Both ends of the range are included, so a
// maximum of 200 leaves room to add 51 without wrapping a byte.
std::vector<unsigned char> Noise(uint32_t seed, int maxValue) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> d(0, maxValue);
  std::vector<unsigned char> f(kN);
  for (auto& b : f) b = static_cast<unsigned char>(d(gen));
  return f;
}

class TellisPDTest : public ::testing::Test {
 protected:
  void SetUp() override { pd.PD_Init(); }
  TellisPD pd{nullptr};
};

TEST_F(TellisPDTest, StaticMaskIsTheEllipseInBlocks) {
  // Starts at 7, a value the mask may not hold, so a byte left unwritten fails the range check
  // below.
  std::vector<unsigned char> mask(kN, 7);
  EXPECT_EQ(pd.Create_Static_Mask(mask.data(), kW, kH), 1);
  uint32_t ones = 0, rowMin = kH, rowMax = 0, colMin = kW, colMax = 0;
  bool blocks = true;
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const unsigned char v = mask[y * kW + x];
      ASSERT_LE(v, 1);
      if (v == 0) continue;
      ++ones;
      rowMin = std::min(rowMin, y), rowMax = std::max(rowMax, y);
      colMin = std::min(colMin, x), colMax = std::max(colMax, x);
      // Clearing the lowest bit gives the corner of the 2 x 2 block: pixel (15, 389) belongs to
      // the block at (14, 388). All four bytes of that block must be marked too.
      const uint32_t by = y & ~1u, bx = x & ~1u;
      blocks = blocks && mask[by * kW + bx] && mask[by * kW + bx + 1] && mask[(by + 1) * kW + bx] &&
               mask[(by + 1) * kW + bx + 1];
    }
  EXPECT_EQ(ones, 178924u);
  EXPECT_TRUE(blocks);
  EXPECT_EQ(rowMin, 12u);
  EXPECT_EQ(rowMax, 389u);
  EXPECT_EQ(colMin, 14u);
  EXPECT_EQ(colMax, 611u);
}

TEST_F(TellisPDTest, FingerMetrics) {
  // 1,000 marked pixels; the given number saturated, the rest at 100.
  const struct { int saturated; bool ok; } sat[] = {{500, true}, {510, false}};
  for (const auto& c : sat) {
    std::vector<unsigned char> frame(kN, 0), mask(kN, 0);
    for (int i = 0; i < 1000; ++i) {
      mask[1000 + i + 1] = 1;
      frame[1000 + i] = i < c.saturated ? 255 : 100;
    }
    int count = 0, saturated = 0;
    // The bound is inclusive: 500 of 1,000 is 50 per cent and passes against the last argument,
    // while 510 is 51 per cent and fails.
    EXPECT_EQ(pd.Finger_Metrics(frame.data(), mask.data(), kW, kH, count, saturated, 10, 50), c.ok);
    EXPECT_EQ(count, 1000);
    EXPECT_EQ(saturated, c.saturated);
  }
  // On flat frames the lower limit is inclusive as well: 10 passes against the argument 10 and 9
  // does not.
  const struct { unsigned char value; bool ok; } dim[] = {{10, true}, {9, false}};
  for (const auto& c : dim) {
    std::vector<unsigned char> frame(kN, c.value), mask(kN, 1);
    int count = 0, saturated = 0;
    EXPECT_EQ(pd.Finger_Metrics(frame.data(), mask.data(), kW, kH, count, saturated, 10, 50), c.ok);
    EXPECT_EQ(count, static_cast<int>(kN) - 2);  // indices 1 .. n - 2
  }
  // A lone mask byte i + 1 counts frame byte i.
  std::vector<unsigned char> frame(kN, 0), mask(kN, 0);
  mask[5000] = 1;
  frame[4999] = 255;
  int count = 0, saturated = 0;
  // One saturated pixel out of one counted is 100 per cent, far above the 50 allowed.
  EXPECT_FALSE(pd.Finger_Metrics(frame.data(), mask.data(), kW, kH, count, saturated, 10, 50));
  EXPECT_EQ(count, 1);
  EXPECT_EQ(saturated, 1);
  std::vector<unsigned char> empty(kN, 0);
  EXPECT_FALSE(pd.Finger_Metrics(frame.data(), empty.data(), kW, kH, count, saturated, 10, 50));
  EXPECT_EQ(count, 0);
}

// The comparison samples every second row from 104 and every second column from 184.
void MakeSampledMeanExact(std::vector<unsigned char>& f) {
  uint64_t sum = 0;
  for (uint32_t y = 104; y < 104 + 192; y += 2)
    for (uint32_t x = 184; x < 184 + 256; x += 2) sum += f[y * kW + x];
  // The grid has 96 rows of 128 samples, 12,288 in all. A sum of 1,228,805 leaves an excess of 5,
  // so five nonzero samples each drop by one and the mean becomes exactly 100. Zero samples are
  // skipped because lowering them would wrap to 255.
  uint64_t excess = sum % 12288;
  for (uint32_t y = 104; y < 104 + 192 && excess > 0; y += 2)
    for (uint32_t x = 184; x < 184 + 256 && excess > 0; x += 2)
      if (f[y * kW + x] > 0) --f[y * kW + x], --excess;
}

TEST_F(TellisPDTest, MaeCorrelationAndQuality) {
  // With an exact integer mean, 255 minus the frame correlates fully (the means are integers,
  // so an inexact one leaves it a point short).
  auto a = Noise(3, 200);
  MakeSampledMeanExact(a);
  std::vector<unsigned char> inverse(kN), flat(kN, 90), plus50(kN), plus51(kN), other = Noise(4, 200);
  for (uint32_t i = 0; i < kN; ++i) {
    // Correlation comes out as 100 for an opposite frame too, so it cannot reject this one. The
    // mean difference for values 0 to 200 is about 108, well over the 50 that still passes.
    inverse[i] = static_cast<unsigned char>(255 - a[i]);
    plus50[i] = static_cast<unsigned char>(a[i] + 50);
    plus51[i] = static_cast<unsigned char>(a[i] + 51);
  }
  const struct {
    // A reference, so the address comparison below can recognise the unrelated noise frame; a
    // copied vector would have its own address.
    const std::vector<unsigned char>& b;
    int mae;  // -1: not checked
    uint32_t correlation;
    bool quality;
  } cases[] = {{a, 0, 100, true},      {inverse, -1, 100, false}, {flat, -1, 0, false},
               {plus50, 50, 100, true}, {plus51, 51, 100, false},  {other, -1, 0, false}};
  for (const auto& c : cases) {
    uint32_t mae = 0, corr = 0;
    pd.Get_MAE(a.data(), c.b.data(), mae, corr, kW, kH);
    if (c.mae >= 0) {
      EXPECT_EQ(mae, static_cast<uint32_t>(c.mae));
    }
    if (&c.b != &other) {
      EXPECT_EQ(corr, c.correlation);
    } else {
      EXPECT_LT(corr, 5u);
    }
    EXPECT_EQ(pd.Finger_Quality(a.data(), c.b.data(), kW, kH), c.quality);
  }
}

TEST_F(TellisPDTest, OtherFrameSizesGetTheFailureResultsUnread) {
  const uint32_t w = 640, h = 480;
  std::vector<unsigned char> frame(w * h, 100), mask(w * h, 1);
  uint32_t mae = 0, corr = 0;
  pd.Get_MAE(frame.data(), frame.data(), mae, corr, w, h);
  EXPECT_EQ(mae, 2147483647u);
  EXPECT_EQ(corr, 2147483647u);
  EXPECT_FALSE(pd.Finger_Quality(frame.data(), frame.data(), w, h));
  // Starts at -1 so that the zero expected below must have been written by the call.
  int count = -1, saturated = -1;
  EXPECT_FALSE(pd.Finger_Metrics(frame.data(), mask.data(), w, h, count, saturated, 10, 50));
  EXPECT_EQ(count, 0);
  // Small frames are not read either (the sanitiser build would see it).
  std::vector<unsigned char> tiny(16, 1);
  pd.Get_MAE(tiny.data(), tiny.data(), mae, corr, 4, 4);
  EXPECT_EQ(mae, 2147483647u);
}

}  // namespace

}  // namespace READER_UNITY_ID
