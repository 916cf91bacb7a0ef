/*
 * Tests the latent-print decision from its parts up to the whole call. The score is checked on a
 * hand-set feature array, the medians, step kernels and bands on small arrays whose answers can be
 * worked out by hand, and last IsLatent on constant frames and on a synthesised pair. Outputs are
 * mostly preset to values that a successful call must replace or a refused one must leave, so that
 * a write and its absence can be told apart.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/formation/IsLatent.h"
#include "sim/multispectral/framepairs.h"

namespace READER_UNITY_ID {

namespace {

TEST(Latent, ScoreFromFeatures) {
  float f[8] = {};
  int score = -5;
  bool latent = true;
  EXPECT_EQ(GetLatentScore(f, score, latent), 0u);
  EXPECT_EQ(score, 3);
  EXPECT_FALSE(latent);
  // Walk f0 down until the score passes 59 and 60: 59 is not latent, 60 is.
  bool saw59 = false, saw60 = false;
  // The step of 0.01 has to be smaller than the range of f0 that maps to one score; a coarser walk
  // could jump over 59 or 60 and fail the check after the loop.
  for (float v = -100.0f; v > -200.0f; v -= 0.01f) {
    f[0] = v;
    GetLatentScore(f, score, latent);
    if (score == 59) {
      saw59 = true;
      EXPECT_FALSE(latent);
    }
    if (score == 60) {
      saw60 = true;
      EXPECT_TRUE(latent);
    }
  }
  EXPECT_TRUE(saw59 && saw60);
  f[0] = 1e6f;  // a negative u scores 0
  GetLatentScore(f, score, latent);
  EXPECT_EQ(score, 0);
}

TEST(Latent, MedianAndStepKernel) {
  unsigned none[1] = {7}, four[4] = {4, 1, 3, 2}, three[3] = {9, 1, 5}, m = 99, mx = 0;
  EXPECT_FALSE(GetMedian(none, 0, m));
  EXPECT_EQ(m, 99u);
  ASSERT_TRUE(GetMedian(four, 4, m));
  // Sorted, the values are 1, 2, 3, 4: an even count gives the upper of the two middle ones, not
  // their mean of 2.5.
  EXPECT_EQ(m, 3u);
  ASSERT_TRUE(GetMaxMedian(three, 3, mx, m));
  EXPECT_EQ(m, 5u);
  EXPECT_EQ(mx, 9u);

  short x[8] = {3, 5, 7, 11, 13, 17, 19, 23};
  QFXMatrix<short> src, dst;
  src.Init(8, 1, x);
  dst.Init(8, 1, nullptr);
  ASSERT_TRUE(loc_filtera1D(&src, &dst));
  // The first kernel adds x[i - 2] to x[i] and subtracts x[i + 1] to x[i + 3], and positions
  // outside the row add nothing: at 3 that is 23 - 49 = -26.
  EXPECT_EQ(dst.real[0], 3 - 5 - 7 - 11);
  EXPECT_EQ(dst.real[3], 5 + 7 + 11 - 13 - 17 - 19);
  EXPECT_EQ(dst.real[7], 17 + 19 + 23);
  ASSERT_TRUE(loc_filterb1D(&src, &dst));
  // The second kernel is minus the sum of x[i - 3] to x[i + 3], cut off at the ends: four terms at
  // 0, seven at 4.
  EXPECT_EQ(dst.real[0], -(3 + 5 + 7 + 11));
  EXPECT_EQ(dst.real[4], -(5 + 7 + 11 + 13 + 17 + 19 + 23));
  QFXMatrix<short> other;
  other.Init(7, 1, nullptr);
  EXPECT_FALSE(loc_filtera1D(&src, &other));
}

TEST(Latent, BandsOfA400Square) {
  std::vector<unsigned char> img(100 * 100);
  for (int r = 0; r < 100; ++r)
    for (int c = 0; c < 100; ++c) img[r * 100 + c] = static_cast<unsigned char>(r * 2 + c % 2);
  QFXMatrix<unsigned char> src, h, v;
  src.Init(100, 100, img.data());
  h.Init(100, 81, nullptr);
  v.Init(81, 100, nullptr);
  ASSERT_EQ(GetROIs(&src, &h, &v, 40), 0u);
  // A band of 2 x 40 + 1 = 81 lines starts at 100 / 2 - 1 - 40 = 9; with 43 it has 87 and starts
  // at 6.
  EXPECT_EQ(h.real[0], img[9 * 100]);
  EXPECT_EQ(v.real[0], img[9]);
  QFXMatrix<unsigned char> h2, v2;
  h2.Init(100, 87, nullptr);
  v2.Init(87, 100, nullptr);
  ASSERT_EQ(GetROIs(&src, &h2, &v2, 43), 0u);
  EXPECT_EQ(h2.real[0], img[6 * 100]);
  EXPECT_EQ(v2.real[0], img[6]);
  QFXMatrix<unsigned char> small, hs, vs;
  small.Init(81, 81, img.data());
  hs.Init(81, 81, nullptr);
  vs.Init(81, 81, nullptr);
  EXPECT_EQ(GetROIs(&small, &hs, &vs, 40), 3u);  // would start one row before the image
}

std::vector<unsigned char> Flat(unsigned w, unsigned h, unsigned char v) { return std::vector<unsigned char>(w * h, v); }

TEST(Latent, SizesAndPointers) {
  // A refused size sets the score to -1 and leaves the flag; the null pointers below leave both.
  struct Case {
    unsigned w, h, rc;
    int score;
  } cases[] = {{344, 400, 1, -1}, {402, 400, 3, -1}, {400, 398, 3, -1}, {400, 400, 0, 3}};
  for (const Case& c : cases) {
    auto a = Flat(c.w, c.h, 90), b = Flat(c.w, c.h, 40), m = Flat(c.w, c.h, 1);
    int score = 77;
    bool latent = true;
    EXPECT_EQ(IsLatent(a.data(), b.data(), m.data(), c.w, c.h, &score, &latent), c.rc) << c.w << "x" << c.h;
    EXPECT_EQ(score, c.score) << c.w << "x" << c.h;
    EXPECT_EQ(latent, c.rc != 0) << "flag untouched on failure";  // constant frames score 3
  }
  auto a = Flat(400, 400, 90);
  int score = 77;
  bool latent = true;
  EXPECT_EQ(IsLatent(nullptr, a.data(), a.data(), 400, 400, &score, &latent), 1u);
  EXPECT_EQ(IsLatent(a.data(), a.data(), nullptr, 400, 400, &score, &latent), 1u);
  EXPECT_EQ(score, 77);
  EXPECT_TRUE(latent);
}

TEST(Latent, ConstantChromaticitiesGiveZeroFeatures) {
  std::vector<short> g(100 * 87, 300);
  QFXMatrix<short> band;
  band.Init(100, 87, nullptr);
  std::copy(g.begin(), g.end(), band.real);
  ASSERT_EQ(StepFilter(&band, false), 0u);
  // Init takes columns first, so the band of 100 columns by 87 rows comes back transposed.
  EXPECT_EQ(band.rows, 100u);
  EXPECT_EQ(band.cols, 87u);
  QFXMatrix<unsigned char> mask;
  mask.Init(81, 100, nullptr);
  for (unsigned i = 0; i < mask.count; ++i) mask.real[i] = 1;
  float f = 5;
  ASSERT_EQ(GetFeatures(&band, &mask, f), 0u);
  EXPECT_EQ(f, 0.0f);
  QFXMatrix<unsigned char> wrong;
  wrong.Init(80, 100, nullptr);
  EXPECT_EQ(GetFeatures(&band, &wrong, f), 1u);
}

TEST(Latent, SynthesisedQuenbyPairScoresTheSameTwice) {
  msim::Gray print;
  std::string error;
  ASSERT_TRUE(msim::LoadTiff(msim::FpdataPath("102_3.tif"), &print, &error)) << error;
  msim::FramePairOptions o;
  o.line = msim::SensorLine::Quenby;
  msim::FramePair p;
  ASSERT_TRUE(msim::MakeFramePair(print, o, &p, &error)) << error;
  int s1 = -9, s2 = -9;
  bool l1 = false, l2 = false;
  ASSERT_EQ(IsLatent(p.a.data(), p.b.data(), p.truth.data(), p.width, p.height, &s1, &l1), 0u);
  ASSERT_EQ(IsLatent(p.a.data(), p.b.data(), p.truth.data(), p.width, p.height, &s2, &l2), 0u);
  EXPECT_GE(s1, 0);
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(l1, l2);
}

}  // namespace

}  // namespace READER_UNITY_ID
