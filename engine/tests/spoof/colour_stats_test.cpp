// Tellis colour statistics: the Bayer cell, white-balanced normalisation, spreads,
// calibration features, the layout and what the exposures touch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "engine/spoof/QFXMakeColorStatsINT16.h"
#include "engine/tests/spoof/capture_support.h"

namespace READER_UNITY_ID {

using namespace spooftest;
using CS = QFXMakeColorStatsINT16;

namespace {

// A Tellis raw capture: four 624 x 400 frames synthesised from a real print.
struct RawCapture {
  Frames f = SynthFrames(624, 400, 4, 21);
  unsigned char cal[12] = {60, 120, 124, 90, 70, 130, 128, 100, 80, 140, 136, 110};
  int32_t exposures[4] = {1, 1, 1, 1};
  uint32_t Run(CS& cs) {
    return cs.Process(f.pixels.data(), f.mask.data(), f.partial.data(), 624, 400, 4, cal, exposures);
  }
};

std::set<unsigned> YIndices() {
  std::set<unsigned> y;
  for (unsigned c = 0; c < 4; ++c) {
    y.insert(9 * c);
    y.insert(9 * c + 1);
    for (unsigned i = 0; i < 10; ++i) y.insert(36 + 30 * c + i);
    y.insert(156 + 6 * c);
    y.insert(156 + 6 * c + 1);
  }
  return y;
}

bool Same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST(ColourStats, BayerCellAndNormalisation) {
  // One 2 x 2 cell: 10 top left (B), 20 top right, 31 bottom left (G), 40 bottom right (R).
  std::vector<unsigned char> raw = {10, 20, 31, 40};
  QFXMatrix<unsigned char> m;
  m.Init(2, 2, raw.data());
  QFXCube<int> rgb;
  rgb.Init(1, 1, 3, nullptr);
  ASSERT_EQ(CS::Bayer2RGB(&m, &rgb), 0u);
  EXPECT_EQ(rgb.planes[0]->real[0], 40);
  EXPECT_EQ(rgb.planes[1]->real[0], 26);
  EXPECT_EQ(rgb.planes[2]->real[0], 10);

  // Pixels: all 0; equal channels 1, 100, 255; a white-balanced one.
  QFXCube<int> n;
  n.Init(4, 1, 3, nullptr);
  const int values[4][3] = {{0, 0, 0}, {1, 1, 1}, {100, 100, 100}, {255, 255, 255}};
  for (unsigned i = 0; i < 4; ++i) {
    for (unsigned p = 0; p < 3; ++p) n.planes[p]->real[i] = values[i][p];
  }
  const int32_t ones[3] = {1, 1, 1};
  ASSERT_TRUE(CS::RGB2NormalizedRGB(&n, ones));
  for (unsigned p = 0; p < 3; ++p) {
    EXPECT_EQ(n.planes[p]->real[0], 0);
    for (unsigned i = 1; i < 4; ++i) EXPECT_EQ(n.planes[p]->real[i], 21845) << i;
    EXPECT_EQ(n.planes[p]->qshift, 16);
  }
  // Each channel is its share of R/t0 + G/t1 + B/t2: (100/200, 50/100, 25/50) are equal.
  QFXCube<int> w;
  w.Init(1, 1, 3, nullptr);
  w.planes[0]->real[0] = 100;
  w.planes[1]->real[0] = 50;
  w.planes[2]->real[0] = 25;
  const int32_t t[3] = {200, 100, 50};
  ASSERT_TRUE(CS::RGB2NormalizedRGB(&w, t));
  for (unsigned p = 0; p < 3; ++p) EXPECT_EQ(w.planes[p]->real[0], 21845);
}

TEST(ColourStats, NormalisationMatchesTheIntegerDivision) {
  // Channel values of the sensor's range and of the whole int range (products that wrap,
  // negative shares), divisors from 1 up, against the shares as first computed.
  std::mt19937 rng(65536);
  const uint32_t n = 4000;
  auto mul = [](int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); };
  auto add = [](int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); };
  for (int round = 0; round < 6; ++round) {
    const bool wide = round >= 3;
    int32_t t[3];
    for (int32_t& v : t) v = wide ? static_cast<int32_t>(rng()) : 1 + static_cast<int32_t>(rng() % 255);
    QFXCube<int> c;
    c.Init(n, 1, 3, nullptr);
    std::vector<int> want(3 * n);
    for (uint32_t i = 0; i < n; ++i) {
      int32_t v[3];
      for (unsigned p = 0; p < 3; ++p) {
        v[p] = wide ? static_cast<int32_t>(rng()) >> (rng() % 32) : static_cast<int32_t>(rng() % 256);
        if (i == 0) v[p] = 0;
        c.planes[p]->real[i] = v[p];
      }
      const int32_t D = add(mul(mul(t[1], t[2]), v[0]), mul(t[0], add(mul(t[2], v[1]), mul(t[1], v[2]))));
      const int32_t prod[3] = {mul(mul(v[0], t[1]), t[2]), mul(mul(v[1], t[0]), t[2]), mul(mul(v[2], t[0]), t[1])};
      for (unsigned p = 0; p < 3; ++p) {
        want[p * n + i] = D <= 0 ? 0
                                 : static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(
                                       (static_cast<int64_t>(prod[p]) * 65536 + (D >> 1)) / D)));
      }
    }
    ASSERT_TRUE(CS::RGB2NormalizedRGB(&c, t));
    for (unsigned p = 0; p < 3; ++p) {
      for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(c.planes[p]->real[i], want[p * n + i]) << round << " " << p << " " << i;
    }
  }
}

TEST(ColourStats, NormalisationOfExactQuotients) {
  // With unit factors D = R + G + B and the red share (65536 R + D / 2) / D; for odd D
  // the red value that makes the quotient a whole number is a residue mod D.
  auto inverse = [](int64_t a, int64_t m) {  // a^-1 mod m, gcd 1
    int64_t g = m, x = 0, y = 1, b = a % m;
    while (b != 0) {
      const int64_t q = g / b, r = g - q * b, z = x - q * y;
      g = b, b = r, x = y, y = z;
    }
    return ((x % m) + m) % m;
  };
  const int32_t ones[3] = {1, 1, 1};
  std::vector<int64_t> Ds;
  for (int64_t D = 3; D < 2000000000; D = D * 3 + 2) Ds.push_back(D | 1);
  QFXCube<int> c;
  c.Init(static_cast<unsigned>(Ds.size()), 1, 3, nullptr);
  std::vector<int64_t> quotient(Ds.size());
  for (size_t i = 0; i < Ds.size(); ++i) {
    const int64_t D = Ds[i];
    const int64_t R = ((D - (D >> 1) % D) % D) * inverse(65536 % D, D) % D;
    ASSERT_EQ((65536 * R + (D >> 1)) % D, 0) << D;
    c.planes[0]->real[i] = static_cast<int>(R);
    c.planes[1]->real[i] = static_cast<int>((D - R) / 2);
    c.planes[2]->real[i] = static_cast<int>(D - R - (D - R) / 2);
    quotient[i] = (65536 * R + (D >> 1)) / D;
  }
  ASSERT_TRUE(CS::RGB2NormalizedRGB(&c, ones));
  for (size_t i = 0; i < Ds.size(); ++i) EXPECT_EQ(c.planes[0]->real[i], static_cast<int>(quotient[i])) << Ds[i];
}

TEST(ColourStats, SpreadsAcrossRegions) {
  struct Case {
    std::vector<float> v;
    float spread;
  } cases[] = {
      {{0.2f, 0.4f, 0.3f, 0.5f, 0.1f}, 0.4f},
      {{-0.1f, -0.4f, -0.2f, -0.3f, -0.15f}, 0.4f},  // the largest stays at its start, 0
      {{0.2f, NAN, 0.5f, 0.3f, 0.4f}, 0.3f},          // an empty region is skipped
  };
  for (const Case& c : cases) {
    float out = 0;
    CS::GetMinMaxDiffAcrossRegions(c.v.data(), &out, 1, 5);
    EXPECT_FLOAT_EQ(out, c.spread);
  }
  // Stride 2: means and deviations apart.
  const float pairs[10] = {0.2f, 1, 0.4f, 3, 0.3f, 2, 0.5f, 5, 0.1f, 4};
  float out[2];
  CS::GetMinMaxDiffAcrossRegions(pairs, out, 2, 5);
  EXPECT_FLOAT_EQ(out[0], 0.4f);
  EXPECT_FLOAT_EQ(out[1], 4.0f);
}

TEST(ColourStats, CalibrationFeatures) {
  CS cs;
  const unsigned char cal[12] = {255, 255, 255, 255, 0, 0, 0, 0, 51, 102, 0, 204};
  cs.MakeColorCalFeatures(cal);
  for (unsigned k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(cs.rgbCalFeatures[k], 1.0f);
  EXPECT_NEAR(cs.yccCalFeatures[0], 0.92156863f, 2e-7f);
  EXPECT_NEAR(cs.yccCalFeatures[1], 0.5019608f, 2e-7f);
  EXPECT_NEAR(cs.yccCalFeatures[2], 0.5019608f, 2e-7f);
  // Black: the studio-range offsets 16 / 255 and 128 / 255.
  EXPECT_NEAR(cs.yccCalFeatures[3], 16.0f / 255, 1e-7f);
  EXPECT_NEAR(cs.yccCalFeatures[4], 128.0f / 255, 1e-7f);
  // State 2: r from byte 11, g from bytes 9 and 10, b from byte 8.
  EXPECT_FLOAT_EQ(cs.rgbCalFeatures[6], 0.8f);
  EXPECT_FLOAT_EQ(cs.rgbCalFeatures[7], 0.2f);
  EXPECT_FLOAT_EQ(cs.rgbCalFeatures[8], 0.2f);
}

TEST(ColourStats, CaptureLayoutAndExposures) {
  RawCapture c;
  CS base;
  ASSERT_EQ(c.Run(base), 0u);
  EXPECT_EQ(base.width, 312u);
  EXPECT_EQ(base.height, 200u);
  EXPECT_EQ(base.GetFeatureSize(), 180u);
  float *rgb = nullptr, *ycc = nullptr;
  ASSERT_EQ(base.GetColorStats(&rgb, &ycc), 0u);
  // The half mask samples every second pixel from (1, 1).
  for (unsigned y = 0; y < 200; y += 37) {
    for (unsigned x = 0; x < 312; x += 41) {
      EXPECT_EQ(base.halfMask->real[y * 312 + x], c.f.mask[(2 * y + 1) * 624 + 2 * x + 1]);
    }
  }
  // Normalised shares of one pixel add up to 1: so do their means over the finger.
  for (unsigned s = 0; s < 4; ++s) EXPECT_NEAR(rgb[9 * s] + rgb[9 * s + 3] + rgb[9 * s + 6], 1.0f, 1e-4f) << s;
  // Y inside the finger lies between the studio-range black and white.
  for (unsigned s = 0; s < 4; ++s) {
    EXPECT_GT(ycc[9 * s], 16.0f);
    EXPECT_LT(ycc[9 * s], 235.0f);
  }

  // State 3 is normalised with (1, 1, 1) whatever the calibration says; states 0..2 move.
  RawCapture other;
  for (unsigned k = 0; k < 12; ++k) other.cal[k] = static_cast<unsigned char>(k + 1);
  CS recal;
  ASSERT_EQ(other.Run(recal), 0u);
  float* rgb2 = nullptr;
  recal.GetColorStats(&rgb2, nullptr);
  for (unsigned i = 0; i < 180; ++i) {
    const bool state3 = (i >= 27 && i < 36) || (i >= 126 && i < 156) || i >= 174;
    if (state3) {
      EXPECT_TRUE(Same(rgb[i], rgb2[i])) << i;
    }
  }
  EXPECT_NE(rgb[0], rgb2[0]);

  // New exposures divide exactly the Y entries of YCbCr.
  RawCapture exposed;
  const int32_t e[4] = {2, 4, 5, 8};
  std::copy(e, e + 4, exposed.exposures);
  CS scaled;
  ASSERT_EQ(exposed.Run(scaled), 0u);
  float *rgb3 = nullptr, *ycc3 = nullptr;
  scaled.GetColorStats(&rgb3, &ycc3);
  const std::set<unsigned> y = YIndices();
  for (unsigned i = 0; i < 180; ++i) {
    EXPECT_TRUE(Same(rgb[i], rgb3[i])) << i;
    if (y.count(i)) {
      unsigned state = i < 36 ? i / 9 : (i < 156 ? (i - 36) / 30 : (i - 156) / 6);
      EXPECT_TRUE(Same(ycc3[i], ycc[i] / static_cast<float>(e[state]))) << i;
    } else {
      EXPECT_TRUE(Same(ycc3[i], ycc[i])) << i;
    }
  }
}

TEST(ColourStats, EmptyRegionAndTheUncalledPass) {
  RawCapture c;
  // Region 3 empty.
  std::fill(c.f.partial.begin() + 3 * 624 * 400, c.f.partial.begin() + 4 * 624 * 400, 0);
  CS cs;
  ASSERT_EQ(c.Run(cs), 0u);
  float *rgb = nullptr, *ycc = nullptr;
  cs.GetColorStats(&rgb, &ycc);
  for (unsigned s = 0; s < 4; ++s) {
    for (unsigned p = 0; p < 3; ++p) {
      const float* reg = ycc + 36 + 30 * s + 10 * p;
      EXPECT_TRUE(std::isnan(reg[6]) && std::isnan(reg[7]));
      float lo = 1e30f, hi = 0;
      for (unsigned r = 0; r < 5; ++r) {
        if (r == 3) continue;
        lo = std::min(lo, reg[2 * r]);
        hi = std::max(hi, reg[2 * r]);
      }
      EXPECT_FLOAT_EQ(ycc[156 + 6 * s + 2 * p], hi - lo);
    }
  }
  // The one-pass form agrees up to its precision and gives (0, 0) for the empty region,
  // which then takes part in its spreads.
  CS arm;
  ASSERT_EQ(arm.Process_arm(c.f.pixels.data(), c.f.mask.data(), c.f.partial.data(), c.cal, c.exposures), 0u);
  float *rgbA = nullptr, *yccA = nullptr;
  arm.GetColorStats(&rgbA, &yccA);
  for (unsigned i = 0; i < 156; ++i) {
    if (std::isnan(ycc[i])) {
      EXPECT_EQ(yccA[i], 0.0f) << i;
      continue;
    }
    // Skewness from pre-shifted integer sums is the least precise of them.
    const float tol = (i < 36 && i % 3 == 2) ? 2e-2f : 1e-3f;
    EXPECT_NEAR(yccA[i], ycc[i], tol * std::max(1.0f, std::fabs(ycc[i]))) << i;
    EXPECT_NEAR(rgbA[i], rgb[i], tol * std::max(1.0f, std::fabs(rgb[i]))) << i;
  }
}

TEST(ColourStats, RefusedInput) {
  RawCapture c;
  CS cs;
  int32_t zero[4] = {1, 0, 1, 1};
  const unsigned char* px = c.f.pixels.data();
  const unsigned char* mk = c.f.mask.data();
  const unsigned char* pm = c.f.partial.data();
  EXPECT_EQ(cs.Process(px, mk, pm, 624, 400, 4, c.cal, zero), 3u);
  EXPECT_EQ(cs.Process(px, mk, pm, 624, 400, 4, c.cal, nullptr), 3u);
  EXPECT_EQ(cs.Process(px, mk, pm, 623, 400, 4, c.cal, c.exposures), 3u);
  EXPECT_EQ(cs.Process(px, mk, pm, 624, 399, 4, c.cal, c.exposures), 3u);
  EXPECT_EQ(cs.Process(nullptr, mk, pm, 624, 400, 4, c.cal, c.exposures), 3u);
  EXPECT_EQ(cs.Process(px, mk, pm, 624, 400, 4, nullptr, c.exposures), 3u);
  float* rgb = nullptr;
  EXPECT_EQ(cs.GetColorStats(&rgb, nullptr), 2u);
  EXPECT_EQ(cs.Process_arm(px, mk, pm, c.cal, zero), 3u);
}

TEST(ColourStats, FloatConversion) {
  QFXCube<int> in;
  in.Init(2, 1, 3, nullptr);
  const int rgb[2][3] = {{0, 0, 0}, {255, 255, 255}};
  for (unsigned i = 0; i < 2; ++i) {
    for (unsigned p = 0; p < 3; ++p) in.planes[p]->real[i] = rgb[i][p];
  }
  QFXCube<float> out;
  out.Init(2, 1, 3, nullptr);
  ASSERT_TRUE(RGB2YCbCr(&in, &out));
  EXPECT_NEAR(out.planes[0]->real[0], 16.0f, 1e-5f);
  EXPECT_NEAR(out.planes[1]->real[0], 128.0f, 1e-5f);
  EXPECT_NEAR(out.planes[0]->real[1], 235.0f, 1e-3f);
  EXPECT_NEAR(out.planes[1]->real[1], 128.0f, 1e-3f);
  EXPECT_NEAR(out.planes[2]->real[1], 128.0f, 1e-3f);
}

}  // namespace

}  // namespace READER_UNITY_ID
