// The Quenby spoof details: the score transform's points, the linear model and the 48
// means of |re| + |im| over the finger on the level-2 and level-3 grids.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/spoof/QFXSpoofVeskINT16.h"
#include "engine/tests/spoof/spoof_test_support.h"

namespace READER_UNITY_ID {

using V = QFXSpoofVeskINT16;

namespace {

// Splits the scoring into two halves. This first test pins the score transform and the linear
// model with fixed numbers; the later ones check the feature means by comparing GetSpoofDetails
// and GetSpoofFeatures with ExpectedScore, which recomputes the means in plain loops and then goes
// through the same model and transform. Bands supplies the sub-band sets and the mask for both
// sides. The phase difference test stands apart and uses neither.
TEST(SpoofVesk, TransformedScorePoints) {
  struct Case {
    float raw;
    int score;
  } cases[] = {{-3.0f, 1},    {0.0f, 1},      {30.25f, 8},       {50.0f, 318},
               {59.6875f, 10874}, {60.0f, 13593}, {1e30f, INT_MAX}, {5.0f, 1}};
  for (const Case& c : cases) EXPECT_EQ(GetTransformedScore(c.raw), c.score) << c.raw;
  int lo = -1, hi = -1;
  // A value below the table still yields the first pair of entries, so lo and hi are usable as an
  // interval.
  V::locate(-1.0f, V::Scores, 98, lo, hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 1);
  V::locate(50.0f, V::Scores, 98, lo, hi);
  EXPECT_EQ(V::Scores[lo], 49.5f);
  EXPECT_EQ(V::Scores[hi], 50.0625f);
  EXPECT_EQ(V::Scores[31], 30.5f);
  EXPECT_EQ(V::TransformedScores[97], 10874.0f);

  // The linear model from 1.163089, clamped at 0: a sum above 50 / 14.179204 scores 1.
  std::vector<float> f(48, 0.0f);
  float raw = -1;
  V::GetSpoofScore(f.data(), raw);
  // With all features 0 only the constant is left: 50 - 14.179204 x 1.163089 is about 33.51.
  EXPECT_FLOAT_EQ(raw, 50.0f - 14.179204f * 1.163089f);
  // 20 x 0.179466 + 1.163089 is about 4.75, and 50 - 14.179204 x 4.75 is negative, hence the
  // clamp.
  f[18] = 20.0f;  // weight 0.179466
  V::GetSpoofScore(f.data(), raw);
  EXPECT_EQ(raw, 0.0f);
  EXPECT_EQ(GetTransformedScore(raw), 1);
}

// Sub-band sets of four images and six orientations: level 2 on a grid of 4 mask pixels,
// level 3 on one of 8, each plane filled with its own value.
struct Bands {
  std::unique_ptr<QFXQuad<short>> set2, set3;
  // Borrowed pointers into set2 and set3, indexed by level minus one. The level-1 entry stays
  // null, and scoring works without it.
  QFXQuad<short>* list[3] = {nullptr, nullptr, nullptr};
  QFXMatrix<unsigned char> mask;
  // The last two arguments exist so that the refusal test can build sets with a cube or a plane
  // too few or too many.
  Bands(unsigned cols3, unsigned rows3, unsigned cubes2 = 4, unsigned planes3 = 6) {
    set2.reset(new QFXQuad<short>());
    set3.reset(new QFXQuad<short>());
    set2->InitComplex(2 * cols3, 2 * rows3, 6, cubes2, nullptr, nullptr);
    set3->InitComplex(cols3, rows3, planes3, 4, nullptr, nullptr);
    Fill(set2.get(), 3);
    Fill(set3.get(), 2);
    list[1] = set2.get();
    list[2] = set3.get();
    mask.Init(8 * cols3, 8 * rows3, nullptr);
    for (unsigned i = 0; i < mask.count; ++i) mask.real[i] = 1;
  }
  static void Fill(QFXQuad<short>* q, int shift) {
    for (unsigned c = 0; c < q->CubeCount(); ++c) {
      for (unsigned o = 0; o < q->cubes[c]->PlaneCount(); ++o) {
        QFXMatrix<short>* p = q->cubes[c]->planes[o];
        for (unsigned i = 0; i < p->count; ++i) {
          // The signs alternate, so a sum taken without absolute values would nearly cancel. The
          // size differs by image and orientation: image 2, orientation 5 holds 10 + 14 + 5 = 29.
          p->real[i] = static_cast<short>((i % 2 ? -1 : 1) * (10 + 7 * c + o));
          p->imag[i] = static_cast<short>(-(5 + o) * (i % 3 ? 1 : 2));
        }
        p->qshift = shift;
      }
    }
  }
};

// The means as the features are defined, straight from the planes.
int ExpectedScore(const Bands& b) {
  std::vector<float> f(48);
  const unsigned steps[2] = {4, 8};
  for (unsigned s = 0; s < 2; ++s) {
    QFXQuad<short>* q = b.list[1 + s];
    for (unsigned c = 0; c < 4; ++c) {
      for (unsigned o = 0; o < 6; ++o) {
        const QFXMatrix<short>* p = q->cubes[c]->planes[o];
        uint64_t sum = 0;
        uint64_t n = 0;
        for (unsigned y = 0; y < p->rows; ++y) {
          for (unsigned x = 0; x < p->cols; ++x) {
            // Only the mask pixel at the corner of each grid cell decides; the rest of the cell is
            // not looked at.
            if (!b.mask.real[(y * steps[s]) * b.mask.cols + x * steps[s]]) continue;
            const unsigned i = y * p->cols + x;
            sum += std::abs(p->real[i]) + std::abs(p->imag[i]);
            ++n;
          }
        }
        // The sum is cut to 32 bits before the division, as the wrap test needs. Level 3, image 2,
        // orientation 5 lands at 24 + 12 + 5 = 41.
        f[24 * s + 6 * c + o] = static_cast<float>(static_cast<uint32_t>(sum)) /
                                static_cast<float>(static_cast<int32_t>(n << p->qshift));
      }
    }
  }
  float raw;
  V::GetSpoofScore(f.data(), raw);
  return GetTransformedScore(raw);
}

TEST(SpoofVesk, FeaturesFromBothLevels) {
  Bands b(10, 12);
  // Finger on part of the frame only: left 40 columns.
  for (unsigned y = 0; y < b.mask.rows; ++y) {
    for (unsigned x = 40; x < b.mask.cols; ++x) b.mask.real[y * b.mask.cols + x] = 0;
  }
  int score = 0;
  ASSERT_EQ(V::GetSpoofDetails(b.list, &b.mask, score), 0u);
  EXPECT_EQ(score, ExpectedScore(b));
  EXPECT_GE(score, 1);
  // Another value in one level-3 plane moves the score.
  QFXMatrix<short>* p = b.set3->cubes[2]->planes[5];
  for (unsigned i = 0; i < p->count; ++i) p->real[i] = 900;
  int moved = 0;
  ASSERT_EQ(V::GetSpoofFeatures(b.list, &b.mask, moved), 0u);
  EXPECT_EQ(moved, ExpectedScore(b));
  EXPECT_NE(moved, score);
}

TEST(SpoofVesk, SumsWrapInThirtyTwoBits) {
  // 65537 level-2 samples of |re| + |im| = 65536 leave 2^32 behind: the sum wraps to 65536.
  Bands b(128, 129);
  for (unsigned c = 0; c < 4; ++c) {
    // Each of these planes has 66048 samples, so the sum is 2^32 + 512 x 65536 and wraps to
    // 33554432. Divided by 66048 x 8 that gives a mean near 63.5 instead of 8192.
    QFXMatrix<short>* p = b.set2->cubes[c]->planes[0];
    for (unsigned i = 0; i < p->count; ++i) p->real[i] = p->imag[i] = -32768;
  }
  b.mask.Init(8 * 128, 8 * 129 + 4, nullptr);  // every grid sample on the finger
  for (unsigned i = 0; i < b.mask.count; ++i) b.mask.real[i] = 1;
  ASSERT_EQ(b.set2->cubes[0]->planes[0]->count, 256u * 258u);
  int score = 0;
  ASSERT_EQ(V::GetSpoofFeatures(b.list, &b.mask, score), 0u);
  EXPECT_EQ(score, ExpectedScore(b));
}

TEST(SpoofVesk, RefusedInputScoresMinusOne) {
  struct Case {
    const char* what;
    int kind;
  } cases[] = {{"no list", 0},   {"level 3 missing", 1}, {"level 2 missing", 2}, {"level 2 of 3 cubes", 3},
               {"level 3 of 5 planes", 4}, {"finger off the level-3 grid", 5}, {"mask too small", 6},
               {"no mask", 7}};
  for (const Case& c : cases) {
    Bands b(6, 5, c.kind == 3 ? 3 : 4, c.kind == 4 ? 5 : 6);
    QFXQuad<short>** list = b.list;
    QFXMatrix<unsigned char>* mask = &b.mask;
    if (c.kind == 0) list = nullptr;
    if (c.kind == 1) b.list[2] = nullptr;
    if (c.kind == 2) b.list[1] = nullptr;
    if (c.kind == 5) {
      for (unsigned y = 0; y < b.mask.rows; ++y) {
        // Clears every row and column divisible by 8, so no level-3 sample is on the finger, while
        // level 2 still has some, such as the one at 4, 4.
        for (unsigned x = 0; x < b.mask.cols; ++x) b.mask.real[y * b.mask.cols + x] = (y % 8 && x % 8) ? 1 : 0;
      }
    }
    QFXMatrix<unsigned char> small;
    if (c.kind == 6) {
      // The grid needs 48 x 40. One column less is refused, although the last level-3 sample, at
      // column 40, would still fit.
      small.Init(47, 40, nullptr);
      mask = &small;
    }
    if (c.kind == 7) mask = nullptr;
    int score = 77;
    EXPECT_EQ(V::GetSpoofDetails(list, mask, score), 3u) << c.what;
    EXPECT_EQ(score, -1) << c.what;
  }
}

TEST(SpoofVesk, PhaseDifferences) {
  QFXCube<short> a, b;
  a.Init(4, 1, 1, nullptr);
  b.Init(4, 1, 1, nullptr);
  // Differences 100, -100, 6000 (wraps to -434) and -6000 (to 434).
  const short av[4] = {0, 100, -3000, 3000};
  const short bv[4] = {100, 0, 3000, -3000};
  for (unsigned i = 0; i < 4; ++i) {
    a.real[i] = av[i];
    b.real[i] = bv[i];
  }
  float out[2] = {0, 0};
  ASSERT_EQ(V::GetPhaseDiffStats(&a, &b, out), 0u);
  // The absolute differences 100, 100, 434 and 434 average 267. Each is 167 away from that, and
  // the deviation divides by n - 1 = 3.
  EXPECT_NEAR(out[0], 267.0f, 1.0f);
  EXPECT_NEAR(out[1], std::sqrt((2 * 167.0 * 167 + 2 * 167.0 * 167) / 3), 2.0f);
}

}  // namespace

}  // namespace READER_UNITY_ID
