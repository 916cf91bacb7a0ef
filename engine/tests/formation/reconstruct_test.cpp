// The inverse transform: flat and empty inputs, both start levels, near-perfect
// reconstruction against the double-precision 5/3 low-pass pair, and worker independence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/formation/KALQBDecompose.h"
#include "engine/formation/KALQBReconstruct.h"
#include "engine/tests/formation/formation_test_support.h"
#include "sim/multispectral/multispectral.h"

namespace READER_UNITY_ID {

using namespace formationtest;

// Mirrors an index about the line's ends with the edge sample repeated: -1 gives 0, -2 gives 1, n
// gives n - 1. The loop folds again when a short line is overshot by more than its length: with n
// = 2, -4 becomes 3, then 0. n must be positive, or the loop never ends.
int Ext(int i, int n) {
  while (i < 0 || i >= n) i = i < 0 ? -1 - i : 2 * n - 1 - i;
  return i;
}

// Separable filter of a row-major image along rows, then columns, same extension.
std::vector<double> Separable(const std::vector<double>& in, int w, int h, const std::vector<double>& k) {
  // The kernel is centred on the output sample, so its length must be odd: five taps give half = 2
  // and read x - 2 to x + 2. Taps are applied unreversed, which makes no difference for the
  // symmetric kernels used here.
  const int half = static_cast<int>(k.size()) / 2;
  std::vector<double> rows(in.size()), out(in.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double s = 0;
      for (int j = 0; j < static_cast<int>(k.size()); ++j) s += k[j] * in[y * w + Ext(x + j - half, w)];
      rows[y * w + x] = s;
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double s = 0;
      // The second pass reads the finished row results, not the input, so the order of the two
      // loops matters.
      for (int j = 0; j < static_cast<int>(k.size()); ++j) s += k[j] * rows[Ext(y + j - half, h) * w + x];
      out[y * w + x] = s;
    }
  return out;
}

struct Error {
  double max = 0, rms = 0;
};

// recon(YL)/8 + recon(sub-bands)/32 against the 5/3 analysis then synthesis low-pass.
Error ReconstructionError(const std::vector<uint8_t>& plane, int w, int h) {
  Coefficients c = Decompose(plane, w, h, 1, 2);
  EXPECT_EQ(c.rc, 0);
  // The two halves are rebuilt in separate calls because they come back at different scales, 8 and
  // 32 per grey level, and can only be added after each is divided by its own.
  const std::vector<short> low = Reconstruct(c.yl, {}, {}, 2, w, h);
  const std::vector<short> high = Reconstruct({}, c.re, c.im, 2, w, h);
  std::vector<double> ref(plane.begin(), plane.end());
  // Both kernels sum to 1, so a flat plane passes through the reference unchanged.
  ref = Separable(ref, w, h, {-1 / 8.0, 2 / 8.0, 6 / 8.0, 2 / 8.0, -1 / 8.0});
  ref = Separable(ref, w, h, {0.25, 0.5, 0.25});
  Error e;
  for (size_t i = 0; i < ref.size(); ++i) {
    const double d = low[i] / 8.0 + high[i] / 32.0 - ref[i];
    e.max = std::max(e.max, std::fabs(d));
    // Until the square root below, rms holds the running sum of squares.
    e.rms += d * d;
  }
  e.rms = std::sqrt(e.rms / ref.size());
  return e;
}

TEST(Reconstruct, FlatLowPassAndEmptyInputs) {
  const int w = 64, h = 48;
  const size_t wh = w * h;
  struct Case {
    short yl;
    // The low-pass comes back at a quarter of its value, rounded: 8160 / 4 is 2040, and 33 / 4 is
    // 8.25, stored as 8.
    short expected;
  } cases[] = {{8160, 2040}, {33, 8}, {0, 0}};
  for (int startLevel : {2, 3}) {
    for (const Case& k : cases) {
      // The low-pass is w/4 x h/4 for either start level, 192 values here; only the number of
      // sub-band values depends on startLevel.
      std::vector<short> yl(wh / 16, k.yl);
      std::vector<short> re(BandValues(w, h, 1, startLevel), 0), im(re.size(), 0);
      int rc = -9;
      const std::vector<short> out = Reconstruct(yl, re, im, startLevel, w, h, &rc);
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(out, std::vector<short>(wh, k.expected)) << "YL " << k.yl << " start " << startLevel;
    }
    // Zero sub-bands without a low-pass, and no inputs at all.
    std::vector<short> re(BandValues(w, h, 1, startLevel), 0), im(re.size(), 0);
    EXPECT_EQ(Reconstruct({}, re, im, startLevel, w, h), std::vector<short>(wh, 0));
    EXPECT_EQ(Reconstruct({}, {}, {}, startLevel, w, h), std::vector<short>(wh, 0));
  }
}

// A constant plane has no detail, and mirrored edges keep it constant past the borders, so the
// sub-bands must rebuild to exact zeros at the edges too.
TEST(Reconstruct, SubBandsOfAFlatPlaneGiveZero) {
  for (int v : {1, 128, 255}) {
    const int w = 64, h = 56;
    Coefficients c = Decompose(std::vector<uint8_t>(w * h, static_cast<uint8_t>(v)), w, h, 1, 2);
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(Reconstruct({}, c.re, c.im, 2, w, h), std::vector<short>(w * h, 0));
  }
}

TEST(Reconstruct, BothStartLevelsFillTheWholeOutput) {
  const int w = 80, h = 64;
  const std::vector<uint8_t> plane = RandomPlanes(w, h, 1, 9);
  for (int startLevel : {2, 3}) {
    Coefficients c = Decompose(plane, w, h, 1, startLevel);
    ASSERT_EQ(c.rc, 0);
    const size_t wh = static_cast<size_t>(w) * h;
    std::vector<short> scratch(wh * 13 / 4 + 70);
    // Two sentinels: a value written by the inverse cannot equal both.
    std::vector<short> a(wh, 0x7A7A), b(wh, -0x5B5B);
    ASSERT_EQ(KALQBReconstruct(c.yl.data(), c.re.data(), c.im.data(), startLevel, 3, w, h, a.data(), scratch.data()), 0);
    // Scratch is not cleared between the runs, so equal results also show that the output does not
    // depend on what an earlier call left there.
    ASSERT_EQ(KALQBReconstruct(c.yl.data(), c.re.data(), c.im.data(), startLevel, 3, w, h, b.data(), scratch.data()), 0);
    EXPECT_EQ(a, b) << "start " << startLevel;
  }
}

// Each case spoils one argument of an otherwise acceptable call. The inverse must return -1 with
// output and scratch untouched, so arguments have to be checked before any work begins.
TEST(Reconstruct, RefusesBeforeWriting) {
  const int w = 64, h = 64;
  const size_t wh = w * h;
  std::vector<short> yl(wh / 16, 100), re(BandValues(w, h, 1, 2), 1), im(re.size(), 1);
  std::vector<short> out(wh, 77), scratch(wh * 13 / 4 + 70, 5);
  struct Case {
    const char* what;
    int startLevel, levelCount, w, h;
    short* out;
    short* scratch;
    // Only im varies while re is passed each time, so a null here tests that the two sub-band
    // buffers must come as a pair.
    const short* im;
  } cases[] = {
      {"levelCount 0", 3, 0, w, h, out.data(), scratch.data(), im.data()},
      {"levelCount -1", 3, -1, w, h, out.data(), scratch.data(), im.data()},
      {"levelCount 4", 3, 4, w, h, out.data(), scratch.data(), im.data()},
      {"startLevel 1", 1, 3, w, h, out.data(), scratch.data(), im.data()},
      {"startLevel 4", 4, 3, w, h, out.data(), scratch.data(), im.data()},
      {"null output", 2, 3, w, h, nullptr, scratch.data(), im.data()},
      {"null scratch", 2, 3, w, h, out.data(), nullptr, im.data()},
      {"one sub-band buffer", 2, 3, w, h, out.data(), scratch.data(), nullptr},
      {"width 60", 2, 3, 60, h, out.data(), scratch.data(), im.data()},
      {"height 40", 2, 3, w, 40, out.data(), scratch.data(), im.data()},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(KALQBReconstruct(yl.data(), re.data(), k.im, k.startLevel, k.levelCount, k.w, k.h, k.out, k.scratch), -1)
        << k.what;
    // Comparing the whole buffer catches even a single value written before the refusal.
    EXPECT_EQ(out, std::vector<short>(wh, 77)) << k.what;
    EXPECT_EQ(scratch, std::vector<short>(wh * 13 / 4 + 70, 5)) << k.what;
  }
}

TEST(Reconstruct, MatchesTheFiveThreePairOnRandomPlanes) {
  const int sizes[][2] = {{64, 64}, {280, 352}, {352, 544}};
  for (const auto& s : sizes) {
    const Error e = ReconstructionError(RandomPlanes(s[0], s[1], 1, 1234), s[0], s[1]);
    // The two limits catch different faults: one bad pixel breaks the maximum, while an error of
    // 0.3 on every pixel would pass 0.5 yet fail the rms limit of 0.15.
    EXPECT_LE(e.max, 0.5) << s[0] << " x " << s[1];
    EXPECT_LE(e.rms, 0.15) << s[0] << " x " << s[1];
  }
}

TEST(Reconstruct, MatchesTheFiveThreePairOnFingerprintCrops) {
  const int w = 280, h = 352;
  for (const char* name : {"101_1.tif", "104_3.tif", "107_5.tif", "110_8.tif"}) {
    msim::Gray img;
    std::string error;
    ASSERT_TRUE(msim::LoadTiff(msim::FpdataPath(name), &img, &error)) << error;
    // These stop the test before a smaller image could make the crop offsets negative and the copy
    // read outside the pixels.
    ASSERT_GE(img.width, w);
    ASSERT_GE(img.height, h);
    // Centres the crop: an image 388 wide would start at column 54.
    const int x0 = (img.width - w) / 2, y0 = (img.height - h) / 2;
    std::vector<uint8_t> crop(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) crop[y * w + x] = img.pixels[(y0 + y) * img.width + x0 + x];
    const Error e = ReconstructionError(crop, w, h);
    EXPECT_LE(e.max, 0.5) << name;
    EXPECT_LE(e.rms, 0.15) << name;
  }
}

TEST(Reconstruct, SameResultWithOneTwoAndFourWorkers) {
  const int w = 96, h = 80;
  Coefficients c = Decompose(RandomPlanes(w, h, 1, 5), w, h, 1, 2);
  ASSERT_EQ(c.rc, 0);
  // First index is the pool size, second the start level: slot 0 holds the full run from level 2,
  // slot 1 the run from level 3 without a low-pass.
  std::vector<short> results[3][2];
  const unsigned pools[3] = {1, 2, 4};
  for (int k = 0; k < 3; ++k) {
    // The pool is scoped to one pass of the loop, so both reconstructions below run under it
    // before the next size is set up.
    PoolScope pool(pools[k]);
    results[k][0] = Reconstruct(c.yl, c.re, c.im, 2, w, h);
    // Level 2's six bands of w/4 x h/4 come first in the buffer, 6 * 480 = 2880 values. A start at
    // level 3 expects its own bands at the front, so they are skipped in re and im alike.
    results[k][1] = Reconstruct({}, std::vector<short>(c.re.begin() + 6 * (w * h / 16), c.re.end()),
                                std::vector<short>(c.im.begin() + 6 * (w * h / 16), c.im.end()), 3, w, h);
  }
  for (int k = 1; k < 3; ++k) {
    // Exact equality with the single-worker run is required, so splitting the work may not change
    // even the rounding of a value.
    EXPECT_EQ(results[k][0], results[0][0]) << pools[k] << " workers";
    EXPECT_EQ(results[k][1], results[0][1]) << pools[k] << " workers";
  }
}

}  // namespace READER_UNITY_ID
