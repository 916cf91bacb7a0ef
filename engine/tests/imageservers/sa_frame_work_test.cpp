// The SA frame arithmetic: upscaling keeps the Bayer pattern, dark subtraction clamps at 0 on
// every alignment of the vector path, and the movement correlation over its 900 samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/imageservers/SAFrameWork.h"

namespace READER_UNITY_ID {

namespace {

using namespace saframe;

TEST(SAFrameWork, UpScaleRepeatsEachQuadAsABlockOfQuads) {
  std::vector<unsigned char> src(kPDWidth * kPDHeight), dst(kPixels, 0);
  std::mt19937 rng(7);
  for (auto& v : src) v = static_cast<unsigned char>(rng());
  UpScalePDFrame(src.data(), dst.data());
  auto S = [&](uint32_t r, uint32_t c) { return src[r * kPDWidth + c]; };
  auto D = [&](uint32_t r, uint32_t c) { return dst[r * kWidth + c]; };
  for (auto rc : {std::pair<int, int>{0, 0}, {0, 2}, {2, 0}, {2, 2}}) EXPECT_EQ(D(rc.first, rc.second), S(0, 0));
  for (auto rc : {std::pair<int, int>{1, 1}, {1, 3}, {3, 1}, {3, 3}}) EXPECT_EQ(D(rc.first, rc.second), S(1, 1));
  for (auto rc : {std::pair<int, int>{0, 4}, {0, 6}, {2, 4}, {2, 6}}) EXPECT_EQ(D(rc.first, rc.second), S(0, 2));
  // Everywhere: destination (4i + 2a + r, 4j + 2b + c) = source (2i + r, 2j + c).
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x)
      ASSERT_EQ(D(y, x), S(2 * (y / 4) + (y & 1), 2 * (x / 4) + (x & 1))) << y << "," << x;
}

TEST(SAFrameWork, DarkSubtractionClampsAndTheVectorPathEqualsTheScalarOne) {
  unsigned char f[2] = {50, 200}, d[2] = {60, 50}, o[2] = {9, 9};
  SubtractDarkFrame(f, d, o, 2);
  EXPECT_EQ(o[0], 0);
  EXPECT_EQ(o[1], 150);
  std::mt19937 rng(3);
  const uint32_t n = 1000;
  std::vector<unsigned char> frame(n + 32), dark(n + 32), a(n + 32), b(n + 32);
  for (auto& v : frame) v = static_cast<unsigned char>(rng());
  for (auto& v : dark) v = static_cast<unsigned char>(rng());
  for (uint32_t off = 0; off < 16; ++off) {
    for (uint32_t len : {0u, 1u, 15u, 16u, 17u, 31u, n}) {
      std::fill(a.begin(), a.end(), 0xAA);
      std::fill(b.begin(), b.end(), 0xAA);
      SubtractDarkFrame(frame.data() + off, dark.data() + (off ^ 5), a.data() + off, len);
      SubtractDarkFrameScalar(frame.data() + off, dark.data() + (off ^ 5), b.data() + off, len);
      ASSERT_EQ(a, b) << "offset " << off << " length " << len;
    }
  }
}

// Frames whose grid samples follow given values; the fourth pixel of each quad is free.
struct Grid {
  std::vector<unsigned char> f = std::vector<unsigned char>(kPixels, 0);
  void Set(uint32_t k, unsigned char v) {
    const uint32_t p = (178 + 2 * (k / 30)) * kWidth + 234 + 2 * (k % 30);
    f[p] = f[p + 1] = f[p + kWidth] = v;
  }
};

TEST(SAFrameWork, MovementCorrelation) {
  Grid a, b, dark;
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> x(900), e(900);
  for (int k = 0; k < 900; ++k) {
    x[k] = noise(rng);
    e[k] = noise(rng);
  }
  for (int k = 0; k < 900; ++k) a.Set(k, static_cast<unsigned char>(120 + 20 * x[k]));
  EXPECT_FLOAT_EQ(MovementCorrelation(a.f.data(), a.f.data(), dark.f.data()), 1.0f);
  // A constant grid has no correlation: not a number, which the check lets pass.
  Grid flat;
  for (int k = 0; k < 900; ++k) flat.Set(k, 90);
  EXPECT_TRUE(std::isnan(MovementCorrelation(a.f.data(), flat.f.data(), dark.f.data())));
  // b = 0.79 x + sqrt(1 - 0.79^2) e, then the reference formula on the quantised values.
  for (int k = 0; k < 900; ++k)
    b.Set(k, static_cast<unsigned char>(120 + 20 * (0.79 * x[k] + std::sqrt(1 - 0.79 * 0.79) * e[k])));
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  for (int k = 0; k < 900; ++k) {
    const uint32_t p = (178 + 2 * (k / 30)) * kWidth + 234 + 2 * (k % 30);
    const double u = 3.0 * a.f[p], v = 3.0 * b.f[p];
    sa += u, sb += v, saa += u * u, sbb += v * v, sab += u * v;
  }
  const double ref = (900 * sab - sa * sb) / std::sqrt((900 * saa - sa * sa) * (900 * sbb - sb * sb));
  const float r = MovementCorrelation(a.f.data(), b.f.data(), dark.f.data());
  EXPECT_NEAR(r, ref, 1e-5);
  EXPECT_LT(r, kMovementLimit);
  EXPECT_GT(r, 0.7f);
  // The fourth pixel of a quad is not sampled.
  Grid c = b;
  c.f[178 * kWidth + 234 + 529] = 255;
  EXPECT_EQ(MovementCorrelation(a.f.data(), c.f.data(), dark.f.data()), r);
  // A dark frame enters every sample; subtracting a constant changes nothing.
  for (auto& v : dark.f) v = 10;
  Grid a10 = a, b10 = b;
  for (auto& v : a10.f) v = static_cast<unsigned char>(v + 10);
  for (auto& v : b10.f) v = static_cast<unsigned char>(v + 10);
  EXPECT_EQ(MovementCorrelation(a10.f.data(), b10.f.data(), dark.f.data()), r);
}

}  // namespace

}  // namespace READER_UNITY_ID
