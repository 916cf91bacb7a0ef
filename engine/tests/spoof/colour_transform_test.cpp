// The Bayer colour-plane transform with its class-wide calibration, and the YCg colour
// statistics built on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/spoof/QFXColorTransformINT16.h"
#include "engine/spoof/QFXMakeColorStatsINT16.h"
#include "engine/spoof/QFXMakeYCgColorStatsINT16.h"
#include "engine/tests/spoof/capture_support.h"
#include "sim/multispectral/quenby.h"

namespace READER_UNITY_ID {

using namespace spooftest;
using CT = QFXColorTransformINT16;
using YS = QFXMakeYCgColorStatsINT16;

namespace {

// Loads the class-wide calibration before a test body runs and drops it afterwards. The matrices,
// features and count are static members of CT, so a body that releases or reloads them changes
// what later conversions in the same test see. Some bodies release first, so TearDown may release
// a second time.
struct Calibrated : ::testing::Test {
  // White levels (10 x R, G, B) of two states, gain 1.
  const unsigned char white[6] = {100, 200, 150, 120, 180, 160};
  const float gains[2] = {1.0f, 1.0f};
  // Initialize answers 1 for success and 0 for a refusal, the reverse of the conversion and
  // Process, where 0 is success and other codes are refusals.
  void SetUp() override { ASSERT_EQ(CT::Initialize(white, 6, 2, gains), 1u); }
  void TearDown() override { CT::ReleaseMem(); }
};

// Output buffers of one conversion: a three-plane cube per frame in each quad. The sizes are those
// of the halved image, so a 4 x 4 raw frame needs Planes(2, 2, frames). ycb receives the fixed
// matrix's result, ycr that of the calibrated matrix.
struct Planes {
  QFXQuad<unsigned short> rgb;
  QFXQuad<int> ycb, ycr;
  Planes(unsigned cols, unsigned rows, unsigned frames) {
    rgb.Init(cols, rows, 3, frames, nullptr);
    ycb.Init(cols, rows, 3, frames, nullptr);
    ycr.Init(cols, rows, 3, frames, nullptr);
  }
};

TEST_F(Calibrated, CalibrationFeaturesAndMatrix) {
  EXPECT_EQ(CT::m_nCalFeats, 6u);
  // The white level itself put through the colour matrix, with red first divided by 10 and no
  // offset of 16: (65.481 * 10 + 128.553 * 200 + 24.966 * 150) / 255 = 118.0797. Y and Cg do not
  // depend on the choice of Cb or Cr, hence the equal first two features below.
  EXPECT_NEAR(CT::m_pYCgCbCal[0], 118.079651f, 2e-4f);
  EXPECT_FLOAT_EQ(CT::m_pYCgCrCal[0], CT::m_pYCgCbCal[0]);
  EXPECT_FLOAT_EQ(CT::m_pYCgCrCal[1], CT::m_pYCgCbCal[1]);
  EXPECT_NEAR(CT::m_pYCgCbCal[2], (-37.797 * 10 - 74.203 * 200 + 112 * 150) / 255.0, 1e-3);
  EXPECT_NEAR(CT::m_pYCgCrCal[2], (112 * 10 - 93.786 * 200 - 18.214 * 150) / 255.0, 1e-3);
  // Q20 entries rounded half away from zero: 65.481 / 10, -81.085 / 10, -18.214 / 150.
  const double expected[9] = {6866180.5056, 673987.95264, 174524.98944, -8502378.496, 587202.56,
                              -216111.5136, 11744051.2,   -491708.74368, -127325.0884};
  // Row major, one row per output channel. The columns are divided by the state's R / 10, G and B
  // levels, so the entry for Y from G is 128.553 / 200 * 2^20 = 673987.95, stored as 673988. The
  // tolerance of 1 admits a neighbouring integer.
  for (unsigned k = 0; k < 9; ++k) EXPECT_NEAR(CT::m_pRGB2NYCgCr[k], std::round(expected[k]), 1.0) << k;
  EXPECT_LT(CT::m_pRGB2NYCgCr[3], 0);

  // Refused: nothing changes.
  const unsigned char zero[3] = {100, 0, 150};
  EXPECT_EQ(CT::Initialize(zero, 3, 1, gains), 0u);  // a zero level's column would be infinite
  EXPECT_EQ(CT::Initialize(nullptr, 3, 1, gains), 0u);
  EXPECT_EQ(CT::Initialize(white, 0, 1, gains), 0u);
  EXPECT_EQ(CT::Initialize(white, 6, 0, gains), 0u);
  EXPECT_EQ(CT::Initialize(white, 6, 1, nullptr), 0u);
  EXPECT_EQ(CT::m_nCalFeats, 6u);
  EXPECT_NEAR(CT::m_pYCgCbCal[0], 118.079651f, 2e-4f);
  CT::ReleaseMem();
  EXPECT_EQ(CT::m_pRGB2NYCgCr, nullptr);
  // The count outlives the release, so it does not tell whether a calibration is loaded; the null
  // matrix pointer does.
  EXPECT_EQ(CT::m_nCalFeats, 6u);
}

TEST_F(Calibrated, CellsMaskBitAndRows) {
  // A 4 x 4 frame of the cell (10, 20 / 31, 40) twice per row, two frames.
  const unsigned char cell[4][4] = {{10, 20, 10, 20}, {31, 40, 31, 40}, {10, 20, 10, 20}, {31, 40, 31, 40}};
  std::vector<unsigned char> frames(32);
  for (unsigned f = 0; f < 2; ++f) std::memcpy(frames.data() + 16 * f, cell, 16);
  QFXCube<unsigned char> cube;
  cube.Init(4, 4, 2, frames.data());
  // Bit 0 alone decides: 1, 3 and 0xFF switch their pixel on, while 2 is non-zero and still off.
  std::vector<unsigned char> maskBytes = {1, 3, 2, 0xFF};
  QFXMatrix<unsigned char> mask;
  mask.Init(2, 2, maskBytes.data());
  Planes p(2, 2, 2);
  CT t;
  // The first two arguments are a half-open range of rows of the halved image. Two calls of one
  // row each must together fill the same planes as one call over both rows.
  ASSERT_EQ(t.Bayer2ColorPlanesWithMask_par(0, 1, &cube, &mask, &p.rgb, &p.ycb, &p.ycr), 0u);
  ASSERT_EQ(t.Bayer2ColorPlanesWithMask_par(1, 2, &cube, &mask, &p.rgb, &p.ycb, &p.ycr), 0u);
  const int32_t* m1 = CT::m_pRGB2NYCgCr + 9;  // frame 1 takes state 1's matrix
  for (unsigned f = 0; f < 2; ++f) {
    for (unsigned i = 0; i < 4; ++i) {
      const bool on = (maskBytes[i] & 1) != 0;
      EXPECT_EQ(p.rgb.cubes[f]->planes[0]->real[i], on ? 40 : 0) << f << i;
      // Green is the rounded mean of the cell's two green bytes: (20 + 31 + 1) >> 1 = 26.
      EXPECT_EQ(p.rgb.cubes[f]->planes[1]->real[i], on ? 26 : 0);
      EXPECT_EQ(p.rgb.cubes[f]->planes[2]->real[i], on ? 10 : 0);
      // Q20 fixed point with the sum left unshifted: 269262 * 40 + 528618 * 26 + 102662 * 10 =
      // 25541168, which is about 24.36.
      EXPECT_EQ(p.ycb.cubes[f]->planes[0]->real[i], on ? 25541168 : 0);
      EXPECT_EQ(p.ycb.cubes[f]->planes[1]->real[i], on ? -2633994 : 0);
      EXPECT_EQ(p.ycb.cubes[f]->planes[2]->real[i], on ? -9544752 : 0);
    }
  }
  // Pixel 1 has mask byte 3, so it is on. Its last channel must come from the second group of nine
  // entries, which shows that the matrix advances with the frame.
  EXPECT_EQ(p.ycr.cubes[1]->planes[2]->real[1], m1[6] * 40 + m1[7] * 26 + m1[8] * 10);

  // Refusals write nothing.
  Planes q(2, 2, 2);
  // A marker other than zero, so that a refused call which cleared or filled the planes would be
  // noticed.
  q.rgb.cubes[0]->planes[0]->real[0] = 7;
  std::vector<unsigned char> odd(5 * 4 * 2, 9);
  QFXCube<unsigned char> oddCube;
  // Half of 5 rounds down to 2, which fits the mask and the planes, so the odd width is the sole
  // reason for the refusal.
  oddCube.Init(5, 4, 2, odd.data());
  EXPECT_EQ(t.Bayer2ColorPlanesWithMask_par(0, 2, &oddCube, &mask, &q.rgb, &q.ycb, &q.ycr), 3u);
  EXPECT_EQ(q.rgb.cubes[0]->planes[0]->real[0], 7);
  QFXCube<unsigned char> three;
  std::vector<unsigned char> frames3(48, 50);
  three.Init(4, 4, 3, frames3.data());
  Planes r(2, 2, 3);
  EXPECT_EQ(t.Bayer2ColorPlanesWithMask_par(0, 2, &three, &mask, &r.rgb, &r.ycb, &r.ycr), 3u);  // 3 frames, 2 states
  QFXMatrix<unsigned char> wrong;
  wrong.Init(3, 2, nullptr);
  EXPECT_EQ(t.Bayer2ColorPlanesWithMask_par(0, 2, &cube, &wrong, &p.rgb, &p.ycb, &p.ycr), 3u);
  // The range ends at row 3 but the halved image has two rows.
  EXPECT_EQ(t.Bayer2ColorPlanesWithMask_par(0, 3, &cube, &mask, &p.rgb, &p.ycb, &p.ycr), 3u);
  Planes small(1, 2, 2);
  EXPECT_EQ(t.Bayer2ColorPlanesWithMask_par(0, 2, &cube, &mask, &small.rgb, &small.ycb, &small.ycr), 3u);
  CT::ReleaseMem();
  // The same arguments were accepted above; what changed is that no matrix is loaded.
  EXPECT_EQ(t.Bayer2ColorPlanesWithMask_par(0, 2, &cube, &mask, &p.rgb, &p.ycb, &p.ycr), 3u);
}

// Entries fit 32 bits even for the smallest level, the largest being 112 / 0.1 * 2^20 =
// 1174405120, but their products with a pixel need not. The transform keeps the low 32 bits of the
// sum, and this pins that down.
TEST(ColourTransform, ProductsWrapInThirtyTwoBits) {
  // A white level of 1 puts 128.553 x 2^20 in the G column; 255 x that leaves 32 bits.
  const unsigned char white[3] = {1, 1, 1};
  const float gain = 1.0f;
  ASSERT_EQ(CT::Initialize(white, 3, 1, &gain), 1u);
  std::vector<unsigned char> frame(4, 255);
  QFXCube<unsigned char> cube;
  cube.Init(2, 2, 1, frame.data());
  std::vector<unsigned char> m = {1};
  QFXMatrix<unsigned char> mask;
  mask.Init(1, 1, m.data());
  Planes p(1, 1, 1);
  CT t;
  ASSERT_EQ(t.Bayer2ColorPlanesWithMask_par(0, 1, &cube, &mask, &p.rgb, &p.ycb, &p.ycr), 0u);
  const int32_t* k = CT::m_pRGB2NYCgCr;
  // Summed as unsigned because signed overflow is undefined in C++, while unsigned arithmetic
  // wraps modulo 2^32 and gives the bits to compare.
  const uint32_t y = static_cast<uint32_t>(k[0]) * 255u + static_cast<uint32_t>(k[1]) * 255u + static_cast<uint32_t>(k[2]) * 255u;
  EXPECT_EQ(p.ycr.cubes[0]->planes[0]->real[0], static_cast<int32_t>(y));
  // This test does not use the fixture, so it drops the class-wide calibration itself.
  CT::ReleaseMem();
}

// A Quenby raw capture: two 528 x 416 frames from a real print.
struct QuenbyCapture {
  Frames f = SynthFrames(528, 416, 2, 33, "104_3.tif");
  float cal[2] = {3.0f, 5.0f};
  float cap[2] = {2.0f, 4.0f};
};

// Takes over the fixture's two calibrated states, which the two-frame captures need.
struct YCgStats : Calibrated {};

TEST_F(YCgStats, LayoutScalesAndSizes) {
  QuenbyCapture c;
  YS s;
  ASSERT_EQ(s.Process(c.f.pixels.data(), c.f.mask.data(), c.f.partial.data(), 528, 416, 2, c.cal, c.cap), 0u);
  // For two frames: 18 values over the finger (three per channel), then 60 for the regions (3
  // channels * 5 masks * 2 values per frame), then 12 spreads (3 channels * 2 values per frame).
  // That makes 90.
  EXPECT_EQ(s.GetNumOfFeatures(), 90u);
  EXPECT_EQ(s.GetNumOfMaskSizes(), 6u);
  float *cb = nullptr, *cr = nullptr, *sizes = nullptr;
  ASSERT_EQ(s.GetYCgColorStats(&cb, &cr, &sizes), 0u);
  // Sizes: the halved masks take byte (2y, 2x).
  uint32_t n = 0;
  for (unsigned y = 0; y < 208; ++y) {
    // The sample is the top left byte of each cell, unlike QFXMakeColorStatsINT16, whose half mask
    // takes the bottom right one at (2y + 1, 2x + 1).
    for (unsigned x = 0; x < 264; ++x) n += c.f.mask[(2 * y) * 528 + 2 * x] != 0;
  }
  EXPECT_EQ(sizes[0], static_cast<float>(n));
  float parts = 0;
  for (unsigned j = 1; j < 6; ++j) parts += sizes[j];
  // Exact comparison works because the counts are at most 264 * 208 = 54912, far below 2^24, up to
  // which a float holds integers exactly.
  EXPECT_EQ(parts, sizes[0]);  // the five partial masks split the finger

  // YCgCb means are divided by the capture factor; Y of grey levels up to 255 stays below
  // 219 (the studio-range span without its offset).
  for (unsigned i = 0; i < 2; ++i) {
    // Multiplying by the capture factor undoes the division, which brings Y back to grey-level
    // units. The upper limit is the sum of the Y row: 65.481 + 128.553 + 24.966 = 219.
    const float y = cb[9 * i] * c.cap[i];
    EXPECT_GT(y, 10.0f) << i;
    EXPECT_LT(y, 219.0f) << i;
  }
  // Doubling the calibration factors doubles every scaled YCgCr value, the rest stays.
  QuenbyCapture d;
  d.cal[0] *= 2;
  d.cal[1] *= 2;
  YS t;
  ASSERT_EQ(t.Process(d.f.pixels.data(), d.f.mask.data(), d.f.partial.data(), 528, 416, 2, d.cal, d.cap), 0u);
  float *cb2 = nullptr, *cr2 = nullptr;
  t.GetYCgColorStats(&cb2, &cr2, nullptr);
  for (unsigned k = 0; k < 90; ++k) {
    EXPECT_EQ(cb2[k], cb[k]) << k;
    const bool skew = k < 18 && k % 3 == 2;
    // Skewness is a ratio and so does not change with scale. Doubling a float is exact, which
    // allows equality instead of a tolerance.
    EXPECT_EQ(cr2[k], skew ? cr[k] : 2.0f * cr[k]) << k;
  }
  QFXQuad<unsigned short>* rgb = nullptr;
  QFXMatrix<unsigned char>* half = nullptr;
  s.GetColorTranforms(&rgb, nullptr, nullptr, &half, nullptr);
  ASSERT_NE(rgb, nullptr);
  EXPECT_EQ(half->cols, 264u);
  EXPECT_EQ(s.ycgcbPlanes->cubes[1]->planes[2]->qshift, 20);
}

TEST_F(YCgStats, EmptyMaskSpreadsAndWorkers) {
  QuenbyCapture c;
  // The five partial masks lie one after another at full resolution, so mask 2 starts at 2 * 528 *
  // 416.
  std::fill(c.f.partial.begin() + 2 * 528 * 416, c.f.partial.begin() + 3 * 528 * 416, 0);  // mask 2 empty
  std::vector<float> first;
  for (unsigned workers : {1u, 2u, 4u}) {
    Pool pool(workers);
    YS s;
    ASSERT_EQ(s.Process(c.f.pixels.data(), c.f.mask.data(), c.f.partial.data(), 528, 416, 2, c.cal, c.cap), 0u);
    float *cb = nullptr, *cr = nullptr;
    s.GetYCgColorStats(&cb, &cr, nullptr);
    // The run with one worker sets the reference; the runs with two and four must reproduce it bit
    // for bit.
    std::vector<float> all(cb, cb + 90);
    all.insert(all.end(), cr, cr + 90);
    if (first.empty()) {
      first = all;
      for (unsigned i = 0; i < 2; ++i) {
        for (unsigned ch = 0; ch < 3; ++ch) {
          const float* reg = cb + 18 + 30 * i + 10 * ch;
          EXPECT_TRUE(std::isnan(reg[4]) && std::isnan(reg[5]));
          // hi starts at 0, as in the code under test, so with wholly negative chroma means the
          // spread is the distance from the lowest mean to 0. The empty mask is left out, since
          // its NaN has no place in a minimum or maximum.
          float lo = 1e30f, hi = 0;
          for (unsigned j = 0; j < 5; ++j) {
            if (j == 2) continue;
            lo = std::min(lo, reg[2 * j]);
            hi = std::max(hi, reg[2 * j]);
          }
          EXPECT_EQ(cb[78 + 6 * i + 2 * ch], hi - lo);
        }
      }
    } else {
      // Bytes are compared because the empty mask leaves NaN in the statistics, and NaN never
      // equals itself.
      ASSERT_EQ(std::memcmp(all.data(), first.data(), all.size() * sizeof(float)), 0) << workers;
    }
  }
  // The spreads' edge cases.
  const float quarter[10] = {0.25f, 1, 0.25f, 2, 0.25f, 3, 0.25f, 4, 0.25f, 5};
  float out[2];
  YS::GetMinMaxDiffAcrossRegions(quarter, out, 2, 5);
  EXPECT_EQ(out[0], 0.0f);
  // The first of each pair is the mean. The lowest is -0.3 and the largest stays at 0, giving 0.3
  // and not the 0.25 between -0.3 and -0.05.
  const float negative[10] = {-0.1f, 1, -0.3f, 1, -0.2f, 1, -0.05f, 1, -0.15f, 1};
  YS::GetMinMaxDiffAcrossRegions(negative, out, 2, 5);
  EXPECT_FLOAT_EQ(out[0], 0.3f);
}

TEST_F(YCgStats, RefusedInput) {
  QuenbyCapture c;
  YS s;
  const unsigned char* px = c.f.pixels.data();
  const unsigned char* mk = c.f.mask.data();
  const unsigned char* pm = c.f.partial.data();
  float zero[2] = {1.0f, 0.0f};
  EXPECT_EQ(s.Process(px, mk, pm, 528, 416, 2, zero, c.cap), 3u);
  EXPECT_EQ(s.Process(px, mk, pm, 528, 416, 2, c.cal, zero), 3u);
  EXPECT_EQ(s.Process(px, mk, pm, 528, 416, 2, nullptr, c.cap), 3u);
  EXPECT_EQ(s.Process(px, mk, pm, 528, 416, 0, c.cal, c.cap), 3u);
  // An odd width: the halving does nothing and the conversion refuses the frames.
  EXPECT_EQ(s.Process(px, mk, pm, 527, 416, 2, c.cal, c.cap), 3u);
  ASSERT_NE(s.halfMask, nullptr);
  // 527 / 2 rounds down to 263. The mask exists although Process returned 3, so a refused call
  // still leaves its halved buffers in place.
  EXPECT_EQ(s.halfMask->cols, 263u);
  EXPECT_EQ(QFXMakeColorStatsINT16::kStats, 180u);
  // Three frames but two calibrated states.
  std::vector<unsigned char> three(528 * 416 * 3, 80);
  float f3[3] = {1, 1, 1};
  // f3 has a factor for each of the three frames, so the missing third matrix is what stops the
  // call.
  EXPECT_EQ(s.Process(three.data(), mk, pm, 528, 416, 3, f3, f3), 3u);
  // Null masks stand for empty ones.
  EXPECT_EQ(s.Process(px, nullptr, nullptr, 528, 416, 2, c.cal, c.cap), 0u);
  float* sizes = nullptr;
  s.GetYCgColorStats(nullptr, nullptr, &sizes);
  EXPECT_EQ(sizes[0], 0.0f);
  YS fresh;
  float* cb = nullptr;
  // Asking for statistics before a capture was processed gives 2, distinct from the 3 for refused
  // input.
  EXPECT_EQ(fresh.GetYCgColorStats(&cb, nullptr, nullptr), 2u);
}

// The planes' buffers are reused from the thread's earlier captures: a conversion refused
// after a capture (no calibration loaded) must leave them reading zero, as fresh ones did,
// and the next capture must give what a first one gives.
TEST_F(YCgStats, PlanesOfAnEarlierCaptureNeverShowThrough) {
  QuenbyCapture c;
  const unsigned char* px = c.f.pixels.data();
  const unsigned char* mk = c.f.mask.data();
  const unsigned char* pm = c.f.partial.data();
  std::vector<float> first;
  {
    // The inner scope destroys s before the next object is built, so its buffers can be handed on;
    // without that the later checks would look at other memory.
    YS s;
    ASSERT_EQ(s.Process(px, mk, pm, 528, 416, 2, c.cal, c.cap), 0u);
    float *cb = nullptr, *cr = nullptr;
    s.GetYCgColorStats(&cb, &cr, nullptr);
    first.assign(cb, cb + 90);
    first.insert(first.end(), cr, cr + 90);
  }
  CT::ReleaseMem();
  {
    YS s;
    // Process prepares the planes before the conversion finds no matrix, so they exist and can be
    // read after the refusal.
    ASSERT_EQ(s.Process(px, mk, pm, 528, 416, 2, c.cal, c.cap), 3u);
    ASSERT_NE(s.rgbPlanes, nullptr);
    ASSERT_EQ(s.rgbPlanes->CubeCount(), 2u);
    for (unsigned i = 0; i < s.rgbPlanes->count; ++i) ASSERT_EQ(s.rgbPlanes->real[i], 0) << i;
    for (unsigned i = 0; i < s.ycgcbPlanes->count; ++i) ASSERT_EQ(s.ycgcbPlanes->real[i], 0) << i;
    for (unsigned i = 0; i < s.ycgcrPlanes->count; ++i) ASSERT_EQ(s.ycgcrPlanes->real[i], 0) << i;
  }
  // The fixture's own levels again, since the last result is compared with the first one bit for
  // bit.
  ASSERT_EQ(CT::Initialize(white, 6, 2, gains), 1u);
  // Dirty the kept buffers with another print, then the first print again.
  QuenbyCapture other;
  other.f = SynthFrames(528, 416, 2, 71, "102_5.tif");
  {
    YS s;
    ASSERT_EQ(s.Process(other.f.pixels.data(), other.f.mask.data(), other.f.partial.data(), 528, 416, 2, c.cal, c.cap),
              0u);
  }
  YS s;
  ASSERT_EQ(s.Process(px, mk, pm, 528, 416, 2, c.cal, c.cap), 0u);
  float *cb = nullptr, *cr = nullptr;
  s.GetYCgColorStats(&cb, &cr, nullptr);
  std::vector<float> again(cb, cb + 90);
  again.insert(again.end(), cr, cr + 90);
  EXPECT_EQ(std::memcmp(again.data(), first.data(), again.size() * sizeof(float)), 0);
}


// The per-pixel transform, wrapping 32-bit sums, as the reference for the row kernel.
void ReferencePlanes(const std::vector<unsigned char>& frames, unsigned C, unsigned H, unsigned F,
                     const std::vector<unsigned char>& mask, std::vector<unsigned short>* rgb, std::vector<int>* ycc) {
  const unsigned hc = C / 2, hh = H / 2, n = hc * hh;
  rgb->assign(3 * F * n, 0);
  ycc->assign(6 * F * n, 0);
  auto lin = [](int32_t a, int32_t r, int32_t b, int32_t g, int32_t c, int32_t bl) {
    return static_cast<int>(static_cast<uint32_t>(a) * static_cast<uint32_t>(r) +
                            static_cast<uint32_t>(b) * static_cast<uint32_t>(g) +
                            static_cast<uint32_t>(c) * static_cast<uint32_t>(bl));
  };
  for (unsigned f = 0; f < F; ++f) {
    const int32_t* m = CT::m_pRGB2NYCgCr + 9 * f;
    for (unsigned y = 0; y < hh; ++y)
      for (unsigned x = 0; x < hc; ++x) {
        const size_t o = static_cast<size_t>(y) * hc + x;
        if ((mask[o] & 1u) == 0) continue;
        // Start of the cell's upper raw row; adding C reaches the lower one. Blue is at the upper
        // left, red at the lower right and the greens on the other diagonal.
        const unsigned char* top = frames.data() + static_cast<size_t>(f) * C * H + static_cast<size_t>(2 * y) * C;
        const int32_t B = top[2 * x], G = (top[2 * x + 1] + top[C + 2 * x] + 1) >> 1, R = top[C + 2 * x + 1];
        unsigned short* c = rgb->data() + 3 * f * n + o;
        c[0] = static_cast<unsigned short>(R);
        c[n] = static_cast<unsigned short>(G);
        c[2 * n] = static_cast<unsigned short>(B);
        int* v = ycc->data() + 6 * f * n + o;
        // The fixed matrix in Q20 with division by 255 built in: 65.481 / 255 * 2^20 rounds to
        // 269262.
        v[0] = lin(269262, R, 528618, G, 102662, B);
        v[n] = lin(-333427, R, 460551, G, -127124, B);
        v[2 * n] = lin(-155424, R, -305127, G, 460551, B);
        v[3 * n] = lin(m[0], R, m[1], G, m[2], B);
        v[4 * n] = lin(m[3], R, m[4], G, m[5], B);
        v[5 * n] = lin(m[6], R, m[7], G, m[8], B);
      }
  }
}

// Runs the transform and the reference on the same input and compares plane by plane. A failed
// ASSERT leaves this helper but not the calling test, so what names the input concerned.
void ExpectPlanesAgree(std::vector<unsigned char> frames, unsigned C, unsigned H, unsigned F,
                       std::vector<unsigned char> mask, const std::string& what) {
  const unsigned hc = C / 2, hh = H / 2, n = hc * hh;
  QFXCube<unsigned char> cube;
  cube.Init(C, H, F, frames.data());
  QFXMatrix<unsigned char> m;
  m.Init(hc, hh, mask.data());
  Planes p(hc, hh, F);
  CT t;
  // In two row ranges, as the workers split it.
  ASSERT_EQ(t.Bayer2ColorPlanesWithMask_par(0, static_cast<int>(hh / 3), &cube, &m, &p.rgb, &p.ycb, &p.ycr), 0u);
  ASSERT_EQ(t.Bayer2ColorPlanesWithMask_par(static_cast<int>(hh / 3), static_cast<int>(hh), &cube, &m, &p.rgb,
                                            &p.ycb, &p.ycr),
            0u);
  std::vector<unsigned short> rgb;
  std::vector<int> ycc;
  ReferencePlanes(frames, C, H, F, mask, &rgb, &ycc);
  for (unsigned f = 0; f < F; ++f)
    for (unsigned k = 0; k < 3; ++k) {
      const unsigned short* c = p.rgb.cubes[f]->planes[k]->real;
      ASSERT_TRUE(std::equal(c, c + n, rgb.data() + (3 * f + k) * n)) << what << " frame " << f << " colour " << k;
      const int* a = p.ycb.cubes[f]->planes[k]->real;
      ASSERT_TRUE(std::equal(a, a + n, ycc.data() + (6 * f + k) * n)) << what << " frame " << f << " ycb " << k;
      const int* b = p.ycr.cubes[f]->planes[k]->real;
      ASSERT_TRUE(std::equal(b, b + n, ycc.data() + (6 * f + 3 + k) * n)) << what << " frame " << f << " ycr " << k;
    }
}

TEST(ColourPlanesReference, RealQuenbyFramesAndEdgeSizes) {
  // Ordinary white levels, and levels of 1 whose Q20 entries are the largest.
  const unsigned char white[6] = {150, 180, 160, 140, 170, 150}, dim[6] = {1, 1, 1, 1, 1, 1};
  const float gains[2] = {1.5f, 2.0f};
  // A fixed seed makes the run repeatable, and the generator runs on across both sets of levels,
  // so each set meets different random frames.
  std::mt19937 rng(7);
  for (const unsigned char* levels : {white, dim}) {
    ASSERT_EQ(CT::Initialize(levels, 6, 2, gains), 1u);
    for (const char* name : {"101_1.tif", "108_3.tif"}) {
      msim::Gray print;
      std::string error;
      ASSERT_TRUE(msim::LoadTiff(msim::FpdataPath(name), &print, &error)) << error;
      msim::QuenbyCapture raw;
      ASSERT_TRUE(msim::MakeQuenbyCapture(print, msim::QuenbyOptions{}, &raw, &error)) << error;
      const unsigned C = static_cast<unsigned>(raw.width), H = static_cast<unsigned>(raw.height);
      std::vector<unsigned char> mask((C / 2) * (H / 2));
      for (unsigned y = 0; y < H / 2; ++y)
        for (unsigned x = 0; x < C / 2; ++x) mask[y * (C / 2) + x] = raw.mask[2 * y * C + 2 * x];
      ExpectPlanesAgree(raw.pixels, C, H, 2, mask, name);
    }
    // Halved widths of 11, 4, 1, 15 and 7 pixels, so a row kernel that works in blocks also meets
    // short rows and remainders.
    const unsigned sizes[][2] = {{22, 6}, {8, 2}, {2, 2}, {30, 10}, {14, 4}};
    for (const auto& sz : sizes)
      for (int kind = 0; kind < 3; ++kind) {
        std::vector<unsigned char> frames(2 * sz[0] * sz[1]), mask((sz[0] / 2) * (sz[1] / 2));
        // Kind 0 is full white with the whole mask on, kind 1 random bytes, kind 2 a random mix of
        // 0 and 255. Random mask bytes also test that bits other than bit 0 are ignored.
        for (auto& v : frames) v = kind == 0 ? 255 : kind == 1 ? static_cast<unsigned char>(rng()) : (rng() & 1) * 255;
        for (auto& v : mask) v = kind == 0 ? 0xFF : static_cast<unsigned char>(rng());
        ExpectPlanesAgree(frames, sz[0], sz[1], 2, mask, "kind " + std::to_string(kind) + " size " +
                                                             std::to_string(sz[0]) + " x " + std::to_string(sz[1]));
      }
    CT::ReleaseMem();
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
