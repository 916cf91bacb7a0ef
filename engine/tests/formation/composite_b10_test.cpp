// Generation 10: the gain curve, the generated tables, the gains, the second process form
// and the mask over many planes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/formation/B10Tables.h"
#include "engine/formation/CompositeRecords.h"
#include "engine/formation/QFXB10INT16.h"
#include "engine/tests/formation/formation_test_support.h"
#include "sim/multispectral/multispectral.h"

namespace READER_UNITY_ID {

using formationtest::SynthStack;

namespace {

// Steps to the adjacent float, so that a case can sit one representable value away from a
// breakpoint. The targets 0 and 2 only set the direction.
float Below(float v) { return std::nextafter(v, 0.0f); }
float Above(float v) { return std::nextafter(v, 2.0f); }

TEST(CompositeB10, GainCurve) {
  const struct {
    float r;
    short gain;
  } cases[] = {{0.2f, 0},           {0.3f, 2621},        {0.45f, 16383},
               {Below(0.45f), 16384}, {0.6f, 24575},     {0.75f, 32767},
               {Above(0.75f), 32767}, {1.0f, 16447},     {std::numeric_limits<float>::infinity(), 16447},
               {std::numeric_limits<float>::quiet_NaN(), 32767}, {0.0f, 0}, {-1.0f, 0}};
  for (const auto& c : cases) EXPECT_EQ(QFXB10INT16::Gain(c.r), c.gain) << c.r;
}

TEST(CompositeB10, GeneratedTables) {
  EXPECT_EQ(g_Values1[0], 0.0f);
  EXPECT_EQ(g_Values1[75], 1.0f);
  EXPECT_EQ(g_Values1[1], 0.000178f);
  EXPECT_EQ(g_Values2[0], 2.0f);
  EXPECT_EQ(g_Values2[3], 1.99115f);
  EXPECT_EQ(g_Values2[75], 1.003866f);
  // The tolerance is needed because the entries are rounded decimals: (1 / 75)^2 is 0.00017778 but
  // is stored as 0.000178. Entry 3 of the second table is held to its literal above instead.
  for (int i = 1; i < 76; ++i) {
    EXPECT_NEAR(g_Values1[i], std::pow(i / 75.0, 2.0), 1e-6) << i;
    if (i != 3) {
      EXPECT_NEAR(g_Values2[i], 1 + std::exp(-(i * i) / (2 * 22.5 * 22.5)), 1e-6) << i;
    }
  }
  // Doubles are compared exactly, so storing these tables as float would fail here.
  const double head[] = {3.881964, 4.187532, 3.849031, 3.465029};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Mahal::M[0][i], head[i]);
  EXPECT_EQ(Mahal::M[8][47], 1.454608);
  const double B[] = {65.392799, -4.523493, -0.315381, 4.651076, 9.769477, 2.120755, 3.83089, 0.202401, 1.733357};
  const double S[] = {32.127499, 6.595358, 3.296205, 1.53728, 1.060869, 0.714627, 0.683528, 0.583229, 0.531704};
  for (int j = 0; j < 9; ++j) {
    EXPECT_EQ(Mahal::B[j], B[j]);
    EXPECT_EQ(Mahal::S[j], S[j]);
  }
}

// The gain stage on a hand-made share cube: M = 0 and an empty mask.
struct GainStage {
  QFXB10INT16 b;
  // The processor gets a plain pointer to this member. Members are destroyed in reverse order, so
  // it is gone before the processor's destructor runs, which must not reach through targetBands.
  QFXQuad<short> bands;
  GainStage(short value, unsigned char maskByte) {
    b.width = b.height = 64;
    b.planeCount = 1;
    bands.InitComplex(8, 8, 6, 1, nullptr, nullptr);
    b.targetBands = &bands;
    // Box size 0 keeps neighbouring shares apart; the test expects different gains at pixels 0 and
    // 1.
    b.orientationBoxSize = 0;
    b.orientationShare = new QFXCube<short>;
    b.orientationShare->Init(8, 8, 6, nullptr);
    for (unsigned o = 0; o < 6; ++o) {
      // Even pixels get 0 and odd ones the value, so a zero maximum produces both 0 / 0 and value
      // / 0 in one plane.
      for (unsigned i = 0; i < 64; ++i) b.orientationShare->planes[o]->real[i] = i % 2 ? value : 0;
      b.orientationShare->planes[o]->qshift = 15;
    }
    b.targetMask = new QFXMatrix<unsigned char>;
    b.targetMask->Init(8, 8, nullptr);
    std::memset(b.targetMask->real, 0, 64);
    b.softMask = new QFXMatrix<short>;
    b.softMask->Init(8, 8, nullptr);
    for (unsigned i = 0; i < 64; ++i) b.softMask->real[i] = maskByte;
  }
};

TEST(CompositeB10, GainsWithAZeroMaskedMaximum) {
  {
    // Soft mask 1 everywhere but the target mask empty: M = 0.
    GainStage g(1000, 1);
    ASSERT_EQ(g.b.GetWaveletFilterFactors(nullptr), 0u);
    const QFXMatrix<short>* w = g.b.orientationWeights->planes[2];
    EXPECT_EQ(w->qshift, 14);
    // 0 / 0 is NaN, which the gain curve maps to its peak.
    EXPECT_EQ(w->real[0], 32767);
    // 1000 / 0 is infinity, which lands on the flat far end of the curve.
    EXPECT_EQ(w->real[1], 16447);
  }
  {
    // Same shares, but a zero soft mask must force the weight to 0 even where the curve would give
    // its peak.
    GainStage g(1000, 0);
    ASSERT_EQ(g.b.GetWaveletFilterFactors(nullptr), 0u);
    for (unsigned o = 0; o < 6; ++o)
      for (unsigned i = 0; i < 64; ++i) ASSERT_EQ(g.b.orientationWeights->planes[o]->real[i], 0);
  }
}

TEST(CompositeB10, Process2IgnoresLevelEntriesAndRefusesWideWindows) {
  const msim::Stack s = SynthStack("104_5.tif", msim::kQuenbyWidth, msim::kQuenbyHeight, 4, 31);
  auto run = [&](int* params, std::vector<short>* out) {
    Config_V1INT16 config(s.width, s.height, 4, 3, s.truth.mask.data());
    Details_V1INT16 details;
    // The stages take a writable pointer, so each run works on its own copy and both start from
    // identical pixels.
    std::vector<uint8_t> pixels = s.pixels;
    QFXB10INT16 b10;
    const unsigned r = params ? b10.Process2(pixels.data(), &config, &details, params)
                              : b10.Process(pixels.data(), &config, &details);
    if (out && details.output) out->assign(details.output->real, details.output->real + details.output->count);
    details.DestroyYHYL();
    return r;
  };
  std::vector<short> plain, odd;
  ASSERT_EQ(run(nullptr, &plain), 0u);
  // Entries 0 and 1 hold levels that differ from the usual 3 and 2, yet the output must equal that
  // of Process. The curve entries are in thousandths: 200, 450 and 750 are the breakpoints 0.2,
  // 0.45 and 0.75 of the gain curve test.
  int params[14] = {9, 7, 0, 5, 10, 3, 21, 5, 5, 200, 450, 750, 2000, 75};
  ASSERT_EQ(run(params, &odd), 0u);
  EXPECT_EQ(plain, odd);
  QFXB10INT16 b;
  b.ParseParameter(params);
  // Written as the product because 75 * 0.001f may differ from 0.075f in the last bit.
  EXPECT_EQ(b.curveTail, 75 * 0.001f);
  EXPECT_EQ(b.curveMid, 450 * 0.001f);
  // Entry 6 is 400 where the accepted run had 21; below, entry 8 is 50 instead of 5. Either one
  // alone must give code 4.
  int wide[14] = {3, 2, 0, 5, 10, 3, 400, 5, 5, 0, 0, 0, 0, 0};
  EXPECT_EQ(run(wide, nullptr), 4u);
  int wideBox[14] = {3, 2, 0, 5, 10, 3, 21, 5, 50, 0, 0, 0, 0, 0};
  EXPECT_EQ(run(wideBox, nullptr), 4u);
}

TEST(CompositeB10, GenerateMaskAndManyPlanes) {
  for (int planes : {8}) {
    const msim::Stack s = SynthStack("105_4.tif", msim::kQuenbyWidth, msim::kQuenbyHeight, planes, 41);
    Config_V1INT16 config(s.width, s.height, planes, 3, s.truth.mask.data());
    Details_V1INT16 details;
    std::vector<uint8_t> pixels = s.pixels;
    QFXB10INT16 b10;
    // Stop after the plane weights to look at them.
    ASSERT_EQ(b10.Init(&config, &details), 0u);
    QFXCube<unsigned char> cube;
    cube.Init(s.width, s.height, planes, pixels.data());
    ASSERT_EQ(b10.PerformDecomposition(&cube), 0u);
    // CreateTargetLev receives just the details, so the mask has to be there before it is called.
    ASSERT_TRUE(config.mask->CopyTo(details.mask));
    ASSERT_EQ(b10.CreateTargetLev(&details), 0u);
    unsigned best = 0;
    ASSERT_EQ(b10.FindBestPlane(best), 0u);
    ASSERT_EQ(b10.GeneratePhaseCorrectionMap(), 0u);
    ASSERT_EQ(b10.GetWaveletFilterFactors(&details), 0u);
    ASSERT_EQ(b10.GetPlaneWeights(&details), 0u);
    for (int p = 0; p < planes; ++p) {
      const QFXMatrix<short>* w = b10.planeWeights->planes[p];
      // One positive weight somewhere is enough: with eight planes, none may drop out of the blend
      // altogether.
      EXPECT_TRUE(std::any_of(w->real, w->real + w->count, [](short v) { return v > 0; })) << p;
    }
    details.DestroyYHYL();
  }
  const msim::Stack s = SynthStack("106_6.tif", msim::kQuenbyWidth, msim::kQuenbyHeight, 4, 42);
  Config_V1INT16 config(s.width, s.height, 4, 3, s.truth.mask.data());
  config.generateMask = 1;
  Details_V1INT16 details;
  std::vector<uint8_t> pixels = s.pixels;
  QFXB10INT16 b10;
  ASSERT_EQ(b10.Process(pixels.data(), &config, &details), 0u);
  for (unsigned i = 0; i < details.output->count; ++i) ASSERT_EQ(details.output->real[i], 254) << i;
  details.DestroyYHYL();
}

}  // namespace

}  // namespace READER_UNITY_ID
