// The forward transform: flat planes, the stack layout, start levels, refused calls,
// sub-band orientation on gratings and worker independence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/formation/KALQBDecompose.h"
#include "engine/formation/KALQBMemory.h"
#include "engine/tests/formation/formation_test_support.h"

namespace READER_UNITY_ID {

using namespace formationtest;

// Flat input makes each stage predictable: the low pass is 8 * v after the top level and 16 * v
// after the next one, and the sub-bands must be exactly 0, with no rounding residue. The two level
// functions run first on their own and then through the whole transform, so a failure shows which
// stage moved.
TEST(Decompose, FlatPlanes) {
  const int w = 64, h = 48;
  const size_t wh = w * h;
  struct Case {
    int v;
    // Three of the values equal 32 * v (255 gives 8160, 128 gives 4096, 0 gives 0), but 1 gives 33
    // and not 32. The table therefore pins exact results, and replacing it by a gain formula would
    // break the row for 1.
    short yl;
  } cases[] = {{255, 8160}, {1, 33}, {128, 4096}, {0, 0}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> plane(wh, static_cast<uint8_t>(c.v));
    std::vector<short> lo1(wh), lo2(wh / 4), work(wh);
    ASSERT_EQ(KALQBTopLevelFilter(plane.data(), w, h, 12, lo1.data(), work.data()), 0);
    EXPECT_EQ(lo1, std::vector<short>(wh, static_cast<short>(8 * c.v)));
    // Six sub-bands of wh / 16 = 192 values make 1152. The fill of 9 means the zeros expected
    // below have to be written by the filter.
    std::vector<short> re(6 * wh / 16, 9), im(re.size(), 9);
    ASSERT_EQ(KALQBNLevelFilter(lo1.data(), w, h, 12, lo2.data(), re.data(), im.data(), work.data()), 0);
    EXPECT_EQ(lo2, std::vector<short>(wh / 4, static_cast<short>(16 * c.v)));
    EXPECT_EQ(re, std::vector<short>(re.size(), 0));
    EXPECT_EQ(im, std::vector<short>(im.size(), 0));
    for (int startLevel : {2, 3}) {
      Coefficients k = Decompose(plane, w, h, 1, startLevel);
      ASSERT_EQ(k.rc, 0);
      EXPECT_EQ(k.yl, std::vector<short>(wh / 16, c.yl)) << "v " << c.v;
      EXPECT_EQ(k.re, std::vector<short>(k.re.size(), 0));
      EXPECT_EQ(k.im, std::vector<short>(k.im.size(), 0));
    }
  }
}

// Uses random planes, so that a swapped plane, level or sub-band shows up as a mismatch. The
// four-plane result is compared with a start at level 3 and then with each plane transformed
// alone.
TEST(Decompose, StackLayoutFollowsLevelThenPlaneThenSubBand) {
  const int w = 64, h = 64, planes = 4;
  const size_t wh = w * h;
  const std::vector<uint8_t> stack = RandomPlanes(w, h, planes, 42);
  Coefficients both = Decompose(stack, w, h, planes, 2);
  Coefficients top = Decompose(stack, w, h, planes, 3);
  ASSERT_EQ(both.rc, 0);
  ASSERT_EQ(top.rc, 0);
  // A 64 x 64 plane has 16 x 16 = 256 values per sub-band at level 2 and 8 x 8 = 64 at level 3.
  // Four planes of six sub-bands give 4 * 6 * 256 = 6144 and 4 * 6 * 64 = 1536.
  const size_t level2Block = 6144, level3Block = 1536;
  ASSERT_EQ(both.re.size(), level2Block + level3Block);
  ASSERT_EQ(top.re.size(), level3Block);
  // startLevel 3 puts the level-3 block at the buffers' start.
  EXPECT_EQ(top.re, std::vector<short>(both.re.begin() + level2Block, both.re.end()));
  EXPECT_EQ(top.im, std::vector<short>(both.im.begin() + level2Block, both.im.end()));
  EXPECT_EQ(top.yl, both.yl);
  for (int p = 0; p < planes; ++p) {
    const std::vector<uint8_t> plane(stack.begin() + p * wh, stack.begin() + (p + 1) * wh);
    const Coefficients one = Decompose(plane, w, h, 1, 2);
    // The single-plane layout: its level-2 set, then its level-3 set.
    for (int b = 0; b < 6; ++b) {
      for (size_t i = 0; i < 256; ++i) {
        // One plane's level-2 set is 6 * 256 = 1536 values, so plane 2, sub-band 5 starts at 2 *
        // 1536 + 5 * 256 = 4352.
        ASSERT_EQ(both.re[p * 1536 + b * 256 + i], one.re[b * 256 + i]);
        ASSERT_EQ(both.im[p * 1536 + b * 256 + i], one.im[b * 256 + i]);
      }
      for (size_t i = 0; i < 64; ++i) {
        // In the stack the level-3 block follows the level-2 sets of all planes, with 6 * 64 = 384
        // values per plane. In a single-plane result it follows just that plane's own 1536 values.
        ASSERT_EQ(both.re[level2Block + p * 384 + b * 64 + i], one.re[1536 + b * 64 + i]);
        ASSERT_EQ(both.im[level2Block + p * 384 + b * 64 + i], one.im[1536 + b * 64 + i]);
      }
    }
    EXPECT_EQ(std::vector<short>(both.yl.begin() + p * 256, both.yl.begin() + (p + 1) * 256), one.yl);
  }
  // Plane 2's sub-band 5 at level 3 starts at value 1088 of the level-3 block.
  const std::vector<uint8_t> plane2(stack.begin() + 2 * wh, stack.begin() + 3 * wh);
  const Coefficients p2 = Decompose(plane2, w, h, 1, 3);
  // The start is 2 * 384 + 5 * 64 = 1088, and the sub-band ends 64 values later at 1152.
  EXPECT_EQ(std::vector<short>(top.re.begin() + 1088, top.re.begin() + 1152),
            std::vector<short>(p2.re.begin() + 5 * 64, p2.re.begin() + 6 * 64));
}

TEST(Decompose, OnePlaneStackEqualsThePlaneTransform) {
  const int w = 96, h = 56;
  const size_t wh = w * h;
  const std::vector<uint8_t> plane = RandomPlanes(w, h, 1, 3);
  // Start level 1 is accepted here, and BandValues sizes it like level 2: 96 x 56 gives 5376 * 30
  // / 64 = 2520 values for both.
  for (int startLevel : {1, 2, 3}) {
    const Coefficients stack = Decompose(plane, w, h, 1, startLevel);
    ASSERT_EQ(stack.rc, 0);
    std::vector<short> yl(wh / 16), re(BandValues(w, h, 1, startLevel)), im(re.size()), scratch(2 * wh + wh / 4);
    ASSERT_EQ(KALQBDecomposePlane(plane.data(), w, h, 3, startLevel, 12, 12, yl.data(), re.data(), im.data(),
                                  scratch.data()),
              0);
    EXPECT_EQ(stack.yl, yl);
    EXPECT_EQ(stack.re, re);
    EXPECT_EQ(stack.im, im);
  }
  // Without YL the sub-bands are the same.
  std::vector<short> re(BandValues(w, h, 1, 2)), im(re.size()), scratch(wh * 9 / 4);
  // The low-pass output may be null and the call still returns 0, unlike the sub-band buffers,
  // which the refusal test requires to be present.
  ASSERT_EQ(KALQBDecompose(plane.data(), w, h, 1, 3, 2, 12, 12, nullptr, re.data(), im.data(), scratch.data()), 0);
  EXPECT_EQ(re, Decompose(plane, w, h, 1, 2).re);
}

// The four buffers hold different fill values and are copied before the calls, so a refused call
// that writes even one differing value fails the comparisons at the end. The checks must therefore
// come before any output is produced.
TEST(Decompose, RefusedCallsWriteNothing) {
  const int w = 64, h = 64;
  const size_t wh = w * h;
  // Larger than the 64 x 64 planes used in most rows, so that the 100 x 64 row also describes an
  // image that really exists in memory.
  const std::vector<uint8_t> stack = RandomPlanes(128, 64, 2, 1);
  std::vector<short> yl(2 * wh / 8, 11), re(2 * 2 * wh, 22), im(re.size(), 33), scratch(4 * wh * 2, 44);
  const auto yl0 = yl, re0 = re, im0 = im, scratch0 = scratch;
  // The rows depart from a call that would pass: 64 x 64, one plane, three levels, start level 2,
  // both shifts 12. A side of 40 is a multiple of 8, as are the accepted 48 and 56, and is refused
  // all the same, so divisibility is not the only size rule.
  struct Case {
    const char* what;
    int w, h, planes, levels, start, top, high;
    const uint8_t* image;
    short *re, *im, *scratch;
  } cases[] = {
      {"100 x 64", 100, 64, 1, 3, 2, 12, 12, stack.data(), re.data(), im.data(), scratch.data()},
      {"40 x 48", 40, 48, 1, 3, 2, 12, 12, stack.data(), re.data(), im.data(), scratch.data()},
      {"64 x 40", 64, 40, 1, 3, 2, 12, 12, stack.data(), re.data(), im.data(), scratch.data()},
      {"60 x 64", 60, 64, 1, 3, 2, 12, 12, stack.data(), re.data(), im.data(), scratch.data()},
      {"levelCount 0", w, h, 1, 0, 2, 12, 12, stack.data(), re.data(), im.data(), scratch.data()},
      {"levelCount 2", w, h, 1, 2, 2, 12, 12, stack.data(), re.data(), im.data(), scratch.data()},
      {"levelCount 4", w, h, 1, 4, 2, 12, 12, stack.data(), re.data(), im.data(), scratch.data()},
      {"startLevel 0", w, h, 1, 3, 0, 12, 12, stack.data(), re.data(), im.data(), scratch.data()},
      {"startLevel 4", w, h, 1, 3, 4, 12, 12, stack.data(), re.data(), im.data(), scratch.data()},
      {"no planes", w, h, 0, 3, 2, 12, 12, stack.data(), re.data(), im.data(), scratch.data()},
      {"shift 32", w, h, 1, 3, 2, 32, 12, stack.data(), re.data(), im.data(), scratch.data()},
      {"shift -1", w, h, 1, 3, 2, 12, -1, stack.data(), re.data(), im.data(), scratch.data()},
      {"null image", w, h, 1, 3, 2, 12, 12, nullptr, re.data(), im.data(), scratch.data()},
      {"null real", w, h, 1, 3, 2, 12, 12, stack.data(), nullptr, im.data(), scratch.data()},
      {"null imaginary", w, h, 1, 3, 2, 12, 12, stack.data(), re.data(), nullptr, scratch.data()},
      {"null scratch", w, h, 1, 3, 2, 12, 12, stack.data(), re.data(), im.data(), nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KALQBDecompose(c.image, c.w, c.h, c.planes, c.levels, c.start, c.top, c.high, yl.data(), c.re, c.im,
                             c.scratch),
              -1)
        << c.what;
    // The single-plane function has no plane count, so the row without planes cannot be expressed
    // for it.
    if (c.planes == 1) {
      EXPECT_EQ(KALQBDecomposePlane(c.image, c.w, c.h, c.levels, c.start, c.top, c.high, yl.data(), c.re, c.im,
                                    c.scratch),
                -1)
          << c.what;
    }
  }
  // A worker block the heap refuses.
  {
    PoolScope pool(4);
    // With 0 the next allocation fails, and -1 switches the hook off again. The reset matters
    // because the setting would otherwise carry over into later allocations.
    kalqb::FailAllocationForTest(0);
    EXPECT_EQ(KALQBDecompose(stack.data(), w, h, 2, 3, 2, 12, 12, yl.data(), re.data(), im.data(), scratch.data()), -1);
    kalqb::FailAllocationForTest(-1);
  }
  EXPECT_EQ(yl, yl0);
  EXPECT_EQ(re, re0);
  EXPECT_EQ(im, im0);
  EXPECT_EQ(scratch, scratch0);
  // The level functions refuse lines that are not multiples of 4.
  std::vector<short> out(wh);
  EXPECT_EQ(KALQBTopLevelFilter(stack.data(), 62, 64, 12, out.data(), scratch.data()), -1);
  EXPECT_EQ(KALQBNLevelFilter(out.data(), 64, 30, 12, out.data(), nullptr, nullptr, scratch.data()), -1);
  // A width of 20 does divide by 4, so that rule alone does not account for this refusal.
  EXPECT_EQ(KALQBNLevelFilter(out.data(), 20, 64, 12, out.data(), nullptr, nullptr, scratch.data()), -1);
  EXPECT_EQ(scratch, scratch0);
}

// Start level 1 is refused here although the transform itself accepts it. The sub-band sizes for
// two planes of 64 x 48 are 6144 * 6 / 64 = 576 values from level 3 and 6144 * 30 / 64 = 2880 from
// level 2.
TEST(Decompose, DallocSizesAndScaleValues) {
  struct Case {
    int start;
    int rc;
    size_t bands;
  } cases[] = {{3, 0, 2 * 64 * 48 * 6 / 64}, {2, 0, 2 * 64 * 48 * 30 / 64}, {1, -1, 0}, {4, -1, 0}};
  for (const Case& c : cases) {
    short *yl = nullptr, *re = nullptr, *im = nullptr;
    ASSERT_EQ(KALQBDalloc(64, 48, 2, &yl, &re, &im, 3, c.start), c.rc) << c.start;
    if (c.rc != 0) {
      EXPECT_EQ(yl, nullptr);
      continue;
    }
    // Every value of every buffer is usable (the sanitizer build checks the sizes).
    std::fill(yl, yl + 2 * 64 * 48 / 16, 1);
    std::fill(re, re + c.bands, 2);
    std::fill(im, im + c.bands, 3);
    // On success the caller owns the three buffers and releases each one with free.
    free(yl);
    free(re);
    free(im);
  }
  // Lets each of the three allocations fail in turn. Whichever one it is, the call returns -1 and
  // yl stays null, so a caller never sees a low-pass pointer from a failed call.
  for (int fail = 0; fail < 3; ++fail) {
    short *yl = nullptr, *re = nullptr, *im = nullptr;
    kalqb::FailAllocationForTest(fail);
    EXPECT_EQ(KALQBDalloc(64, 48, 2, &yl, &re, &im, 3, 2), -1) << fail;
    kalqb::FailAllocationForTest(-1);
    EXPECT_EQ(yl, nullptr);
  }
  // Non-null pointers and non-zero counts go in, so the nulls and zeros checked below must come
  // from the call.
  short x = 0;
  short *a = &x, *b = &x, *c = &x;
  unsigned na = 1, nb = 2, nc = 3;
  KALQBGetLastYScaleValues(&a, &b, &c, &na, &nb, &nc);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(na + nb + nc, 0u);
}

// Each sub-band must win around its own direction: 0 for 0 and 15 degrees, 1 for 30 to 60, 2 for
// 75 and 90, and so on up to 5 at 165. The sizes include planes that are not square, which would
// expose swapped width and height.
TEST(Decompose, GratingEnergyPicksTheSubBandOfItsOrientation) {
  // Sub-band with the most level-3 energy for a grating of period 8 at angle theta.
  const struct {
    double theta;
    int band;
  } cases[] = {{0, 0},   {15, 0},  {30, 1},  {45, 1},  {60, 1},  {75, 2},
               {90, 2},  {105, 3}, {120, 4}, {135, 4}, {150, 4}, {165, 5}};
  const int sizes[][2] = {{128, 128}, {280, 352}, {352, 544}};
  for (const auto& s : sizes) {
    const int w = s[0], h = s[1], bw = w / 8, bh = h / 8;
    for (const auto& c : cases) {
      for (double phase : {0.0, 1.3}) {
        const Coefficients k = Decompose(Grating(w, h, c.theta, 8.0, phase), w, h, 1, 3);
        ASSERT_EQ(k.rc, 0);
        double energy[6] = {0, 0, 0, 0, 0, 0};
        for (int b = 0; b < 6; ++b)
          for (int y = 2; y < bh - 2; ++y)
            for (int x = 2; x < bw - 2; ++x) {
              // Sub-bands lie one after another, each row by row. For 128 x 128, bw and bh are 16,
              // so sub-band 2 at x 2, y 3 is value 512 + 48 + 2 = 562. The loops skip two
              // coefficients at every edge to keep border effects out of the sums.
              const size_t at = b * bw * bh + y * bw + x;
              // The squares of both parts are added because either part alone depends on the phase
              // of the grating. The cast comes before the product: two squares of -32768 add up to
              // 2^31, one more than a 32-bit int holds.
              energy[b] += double(k.re[at]) * k.re[at] + double(k.im[at]) * k.im[at];
            }
        int best = 0;
        for (int b = 1; b < 6; ++b)
          if (energy[b] > energy[best]) best = b;
        EXPECT_EQ(best, c.band) << w << " x " << h << " theta " << c.theta << " phase " << phase;
      }
    }
  }
}

TEST(Decompose, SameCoefficientsWithOneTwoAndFourWorkers) {
  const int w = 88, h = 64;
  // Three planes do not divide evenly between two or four workers, and one plane leaves nothing to
  // share out by plane.
  for (int planes : {1, 3, 4}) {
    const std::vector<uint8_t> stack = RandomPlanes(w, h, planes, 100 + planes);
    for (int startLevel : {2, 3}) {
      Coefficients ref;
      for (unsigned cores : {1u, 2u, 4u}) {
        PoolScope pool(cores);
        Coefficients k = Decompose(stack, w, h, planes, startLevel);
        ASSERT_EQ(k.rc, 0);
        // The single-core run supplies the reference, so 1 has to stay first in the list of core
        // counts.
        if (cores == 1) {
          ref = k;
          continue;
        }
        EXPECT_EQ(k.yl, ref.yl) << planes << " planes, " << cores << " cores";
        EXPECT_EQ(k.re, ref.re) << planes << " planes, " << cores << " cores";
        EXPECT_EQ(k.im, ref.im) << planes << " planes, " << cores << " cores";
      }
    }
  }
}

}  // namespace READER_UNITY_ID
