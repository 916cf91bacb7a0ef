// Generation 9 post-processing on small images built by hand: the stretch, the floor and
// slope of the mapping, the marks, the percentile, the erosion and the free-function form.
#include <gtest/gtest.h>

#include <vector>

#include "engine/formation/CompositeRecords.h"
#include "engine/formation/QFXB9INT16.h"

namespace READER_UNITY_ID {

namespace {

constexpr unsigned kW = 64, kH = 48, kN = kW * kH;

// A details record with an output of the given values and a mask of ones.
struct Image {
  Details_V1INT16 d;
  Config_V1INT16 config{static_cast<int>(kW), static_cast<int>(kH), 1, 3, nullptr};
  explicit Image(short value = 0) {
    d.output = new QFXMatrix<short>;
    d.output->Init(kW, kH, nullptr);
    for (unsigned i = 0; i < kN; ++i) d.output->real[i] = value;
    d.mask = new QFXMatrix<unsigned char>;
    d.mask->Init(kW, kH, nullptr);
    for (unsigned i = 0; i < kN; ++i) d.mask->real[i] = 1;
  }
  short at(unsigned i) const { return d.output->real[i]; }
};

int FloorGrey(int64_t f) { return static_cast<int>((f * 255 + 8192) >> 14); }

// A residue of 0 everywhere stretches to 16383 at span 96; the low limit is then 16383 and
// every masked pixel takes the floor grey, whatever floor the mean magnitude sets.
TEST(B9PostProcess, FlatImageTakesTheFloorGrey) {
  struct Case {
    uint32_t mean, divisor;
    int64_t f;
  } cases[] = {{0, 30, 16384}, {300000, 30, 6384}, {30u * 16384u, 30, 0}, {40u * 16384u, 30, 0}, {5, 0, 16384}, {29, 30, 16384}};
  for (const Case& c : cases) {
    Image img(37);
    img.d.mask->real[100] = 0;
    QFXB9INT16 b9;
    b9.mask = img.config.mask;
    b9.meanMagnitude = c.mean;
    b9.floorDivisor = c.divisor;
    ASSERT_EQ(b9.PostProcess(&img.d, &img.config), 0u);
    EXPECT_EQ(img.d.output->qshift, 0);
    for (unsigned i = 0; i < kN; ++i) ASSERT_EQ(img.at(i), i == 100 ? 254 : FloorGrey(c.f)) << c.mean << " " << i;
  }
}

// One pixel 4096 below a zero background: span 4096 is a power of two, so the undarkened
// pixels stretch to exactly 1.0 and give 255; the dark one lies at the low limit (0, since
// fewer than 1 % are below 1.0) and gives the floor; a pixel outside the mask is 254.
TEST(B9PostProcess, OneAndTheLowLimit) {
  Image img(0);
  img.d.output->real[20 * kW + 30] = -4096;
  img.d.mask->real[20 * kW + 31] = 0;
  QFXB9INT16 b9;
  b9.mask = img.config.mask;
  b9.meanMagnitude = 300000;
  ASSERT_EQ(b9.PostProcess(&img.d, &img.config), 0u);
  for (unsigned i = 0; i < kN; ++i) {
    const int expect = i == 20 * kW + 30 ? FloorGrey(6384) : i == 20 * kW + 31 ? 254 : 255;
    ASSERT_EQ(img.at(i), expect) << i;
  }
}

TEST(B9PostProcess, StretchLimit) {
  QFXB9INT16 b9;
  QFXMatrix<short> img;
  img.Init(kW, kH, nullptr);
  QFXMatrix<unsigned char> mask;
  mask.Init(kW, kH, nullptr);
  for (unsigned i = 0; i < kN; ++i) img.real[i] = 16383;
  // No masked pixel: threshold 0, no bin qualifies, the limit stays.
  int low = 7;
  EXPECT_TRUE(b9.StretchLim(&img, low, 14, &mask));
  EXPECT_EQ(low, 7);
  for (unsigned i = 0; i < kN; ++i) mask.real[i] = 1;
  EXPECT_TRUE(b9.StretchLim(&img, low, 14, &mask));
  EXPECT_EQ(low, 16383);
  // The 1 % point of a ramp 0 .. kN - 1 (scaled into Q14 by the histogram shift).
  for (unsigned i = 0; i < kN; ++i) img.real[i] = static_cast<short>(i * 4);
  low = 0;
  EXPECT_TRUE(b9.StretchLim(&img, low, 12, &mask));  // bins are value >> 2
  EXPECT_EQ(low, static_cast<int>((328 * kN + 16384) >> 15));
  // Values beyond the histogram count in its end bins.
  img.real[0] = -500;
  img.real[1] = 32000;
  EXPECT_TRUE(b9.StretchLim(&img, low, 12, &mask));
  QFXMatrix<unsigned char> small;
  small.Init(8, 8, nullptr);
  EXPECT_FALSE(b9.StretchLim(&img, low, 14, &small));

  QFXVector<short> v;
  v.Init(100, 1, nullptr);
  low = 0;
  EXPECT_TRUE(b9.StretchLim(&v, low, 14));  // all in bin 0: the first two bins exceed 1 %
  EXPECT_EQ(low, 1);
  EXPECT_FALSE(b9.StretchLim(&v, low, 13));  // gainShift above the given Q
}

TEST(B9PostProcess, Erosion) {
  QFXB9INT16 b9;
  QFXMatrix<unsigned char> m, out;
  m.Init(20, 12, nullptr);
  out.Init(20, 12, nullptr);
  for (unsigned i = 0; i < m.count; ++i) m.real[i] = 1;
  ASSERT_TRUE(b9.Erode(&out, &m, 5));
  for (unsigned r = 0; r < 12; ++r)
    for (unsigned c = 0; c < 20; ++c) {
      const bool band = r < 2 || c < 2 || r >= 10 || c >= 18;
      ASSERT_EQ(out.real[r * 20 + c], band ? 0 : 1) << r << " " << c;
    }
  ASSERT_TRUE(b9.Erode(&out, &m, 0));
  for (unsigned i = 0; i < out.count; ++i) ASSERT_EQ(out.real[i], 255);
  // In place on 16-bit samples; values above 255 count as 255; an even window stays inside.
  QFXMatrix<short> s;
  s.Init(20, 12, nullptr);
  for (unsigned i = 0; i < s.count; ++i) s.real[i] = 1000;
  s.real[6 * 20 + 10] = 3;
  ASSERT_TRUE(b9.Erode(&s, &s, 3));
  EXPECT_EQ(s.real[6 * 20 + 10], 3);
  EXPECT_EQ(s.real[5 * 20 + 9], 3);
  EXPECT_EQ(s.real[3 * 20 + 10], 255);
  EXPECT_EQ(s.real[0], 0);
  ASSERT_TRUE(b9.Erode(&s, &s, 4));
  QFXMatrix<short> other;
  other.Init(4, 4, nullptr);
  EXPECT_FALSE(b9.Erode(&other, &s, 3));
}

TEST(B9PostProcess, ByteConversion) {
  QFXB9INT16 b9;
  QFXMatrix<short> in;
  in.Init(5, 1, nullptr);
  const short v[] = {-3, 0, 1, 2, 300};
  for (int i = 0; i < 5; ++i) in.real[i] = v[i];
  unsigned char out[5] = {9, 9, 9, 9, 9};
  EXPECT_EQ(b9.Im2uint8(out, &in, 255.0f), 1u);
  const unsigned char expect[] = {0, 0, 255, 255, 255};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], expect[i]) << i;
  EXPECT_EQ(b9.Im2uint8(out, &in, 0.5f), 1u);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 0);  // min(0.5, 0.5) truncated
}

// The free function: the older box filter returns on an all-zero image and the mapping goes
// on; a percentile mask of another size takes the low limit 0, so the flat image ramps to
// 255 instead of sitting at the floor.
TEST(B9PostProcess, FreeFunction) {
  for (bool sameSize : {true, false}) {
    Image img(0);
    QFXMatrix<unsigned char> pm;
    pm.Init(sameSize ? kW : 8, sameSize ? kH : 8, nullptr);
    for (unsigned i = 0; i < pm.count; ++i) pm.real[i] = 1;
    img.d.mask->real[5] = 0;
    ASSERT_EQ(QFXB9INT16__PostProcess(&img.d, &img.config, 3, 21, 14, &pm, 300000, 30), 0u);
    for (unsigned i = 0; i < kN; ++i) ASSERT_EQ(img.at(i), i == 5 ? 254 : (sameSize ? FloorGrey(6384) : 255)) << i;
  }
  Details_V1INT16 empty;
  EXPECT_EQ(QFXB9INT16__PostProcess(&empty, nullptr, 3, 21, 14, nullptr, 0, 30), 4u);
}

}  // namespace

}  // namespace READER_UNITY_ID
