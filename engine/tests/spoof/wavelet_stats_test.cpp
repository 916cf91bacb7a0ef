// The wavelet statistics and the edge statistic with its filters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/imgmath/QFXHeap.h"
#include "engine/spoof/QFXWaveletFeatureAlgos.h"
#include "engine/tests/spoof/spoof_test_support.h"

namespace READER_UNITY_ID {

using namespace spooftest;
using T = QFXWaveletFeatureAlgosINT16;
using Q = QFXWaveletFeatureAlgosMINT16;

namespace {

// Exercises the two variants of the statistics, T and Q, against values worked by hand, against
// each other and against plain reference loops. Record describes the work, the outputs start as
// this sentinel, and Written then tells how many floats a call laid down. The edge tests climb
// from the filter tables through scale, pixel ratio and convolution to the whole statistic, which
// is rebuilt from those same pieces. Refused allocations are a shared setting, so a test that uses
// them has to switch them off again with -1.
constexpr float kSentinel = -12345.0f;

// The record keeps a pointer into index, so that vector must outlive it and must not be resized.
// The count is in pairs for the phase statistics, two indices each, and in images for the others.
// With these settings each mask block takes 3 floats and each region 2.
WFEParameter Record(uint32_t count, std::vector<uint32_t>& index) {
  WFEParameter r;
  r.nCount = count;
  r.pIndex = index.empty() ? nullptr : index.data();
  r.nMaskStats = 3;
  r.pfnMaskStats = &Get3Moments<short>;
  r.nRegionStats = 2;
  r.pfnRegionStats = &Get2Moments<short>;
  r.bEnabled = true;
  return r;
}

// Number of leading values written (changed from the sentinel); every later one untouched.
size_t Written(const std::vector<float>& out) {
  // Compares bits, so a NaN result counts as written. A gap inside the written range fails the
  // calling test.
  size_t last = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (std::memcmp(&out[i], &kSentinel, sizeof(float)) != 0) last = i + 1;
  }
  for (size_t i = 0; i < last; ++i) EXPECT_NE(std::memcmp(&out[i], &kSentinel, sizeof(float)), 0) << i;
  return last;
}

// One pixel of two images, the same coefficient in all six orientations.
struct OnePixelPair {
  Quad coef{1, 1, 2, true};
  QFXMatrix<unsigned char> mask;
  QFXCube<unsigned char> regions;
  std::vector<uint32_t> pairs{0, 1};
  // Points into pairs, which therefore has to be declared before it.
  WFEParameter rec = Record(1, pairs);
  OnePixelPair(short ra, short ia, short rb, short ib) {
    mask.Init(1, 1, nullptr);
    mask.real[0] = 1;
    regions.Init(1, 1, 1, nullptr);
    regions.planes[0]->real[0] = 1;
    for (unsigned o = 0; o < 6; ++o) {
      coef.q.cubes[0]->planes[o]->real[0] = ra;
      coef.q.cubes[0]->planes[o]->imag[0] = ia;
      coef.q.cubes[1]->planes[o]->real[0] = rb;
      coef.q.cubes[1]->planes[o]->imag[0] = ib;
    }
  }
};

TEST(SpoofPhase, RawQ28Values) {
  struct Case {
    short ra, ia, rb, ib;
    // The cosine and sine of the phase difference, scaled by 2^28. For 3+4i against 5 they are 0.6
    // and 0.8; 0.6 x 2^28 = 161061273.6 becomes 161061280 because a float of that size moves in
    // steps of 16.
    int32_t cosine, sine;
  } cases[] = {
      {5, -7, 5, -7, 1 << 28, 0},
      {5, -7, -5, 7, -(1 << 28), 0},
      {0, 1, 1, 0, 0, 1 << 28},
      {0, 0, 3, 4, 1, 0},  // a zero coefficient: the raw value 1
      {3, 4, 0, 0, 1, 0},
      {3, 4, 5, 0, 161061280, 214748368},
      {1, 1, 1, 0, 189812528, 189812528},
      // Equal coefficients whose products wrap 32 bits: the real part turns negative, kept so.
      {-32768, -32768, -32768, -32768, -(1 << 28), 0},
  };
  for (const Case& c : cases) {
    OnePixelPair p(c.ra, c.ia, c.rb, c.ib);
    for (int arm = 0; arm < 2; ++arm) {
      // One pair takes 6 x 3 mask floats and 2 for its single region, 20 in all, once for the
      // cosine and once for the sine.
      std::vector<float> out(40, kSentinel);
      const uint32_t r = arm ? T::GetPhaseStats_arm(&p.coef.q, &p.mask, &p.regions, &p.rec, out.data())
                             : T::GetPhaseStats(&p.coef.q, &p.mask, &p.regions, &p.rec, out.data());
      ASSERT_EQ(r, 0u);
      EXPECT_EQ(Written(out), 40u);
      // Cosine block of orientation 0 and sine block at Z = 6 x 3 + 2.
      EXPECT_EQ(out[0] * 268435456.0f, static_cast<float>(c.cosine)) << c.ra << "," << c.ia;
      EXPECT_EQ(out[20] * 268435456.0f, static_cast<float>(c.sine)) << c.ra << "," << c.ia;
      EXPECT_EQ(out[15] * 268435456.0f, static_cast<float>(c.cosine));  // orientation 5
    }
  }
}

TEST(SpoofPhase, RegionBlocksAverageAndRestartOnEveryCall) {
  Capture cap(10, 9, 3);
  std::vector<uint32_t> pairs{0, 1, 0, 2, 1, 3};
  WFEParameter rec = Record(3, pairs);
  // For each of the 3 pairs there are 6 orientations x 3 mask floats and 5 regions x 2, doubled
  // for cosine and sine: 168 floats.
  const size_t size = 2 * (3 * 18 + 3 * 10);
  std::vector<float> a(size, kSentinel), arm(size, kSentinel);
  ASSERT_EQ(T::GetPhaseStats(&cap.coef.q, &cap.mask, &cap.regions, &rec, a.data()), 0u);
  EXPECT_EQ(Written(a), size);
  // This call starts from finished results, so an implementation that added to its output instead
  // of replacing it would differ.
  std::vector<float> again = a;
  ASSERT_EQ(T::GetPhaseStats(&cap.coef.q, &cap.mask, &cap.regions, &rec, again.data()), 0u);
  EXPECT_EQ(again, a);
  ASSERT_EQ(T::GetPhaseStats_arm(&cap.coef.q, &cap.mask, &cap.regions, &rec, arm.data()), 0u);
  EXPECT_EQ(arm, a);
  // The per-pair form writes each pair's values at the same places.
  std::vector<float> par(size, kSentinel);
  for (uint32_t k = 0; k < 3; ++k) {
    // Every call gets the start of the whole output, not of its pair's part; the pair index alone
    // selects where the values go.
    ASSERT_EQ(Q::GetPhaseStats_par(k, &cap.coef.q, &cap.mask, &cap.regions, &rec, par.data()), 0u);
  }
  EXPECT_EQ(par, a);
  std::vector<float> whole(size, kSentinel);
  ASSERT_EQ(Q::GetPhaseStats(&cap.coef.q, &cap.mask, &cap.regions, &rec, whole.data()), 0u);
  EXPECT_EQ(whole, a);
}

TEST(SpoofMagFrac, DominantAndOrthogonal) {
  struct Case {
    short f[6];
    // The dominant value is the largest of the six, with the lowest orientation winning a tie. The
    // orthogonal one is the largest among the three directions listed for that orientation, so in
    // the third case 8000 is taken from 300, 200 and 8000.
    short dominant, orthogonal;
  } cases[] = {
      {{1000, 1000, 1000, 1000, 1000, 1000}, 1000, 1000},
      {{9000, 9000, 100, 300, 200, 8000}, 9000, 300},  // tie: orientation 0, orthogonal {2,3,4}
      {{10, 9000, 100, 300, 200, 8000}, 9000, 8000},   // orientation 1: {3,4,5}
      {{10, 20, 30, 40, 50, 60}, 60, 40},              // orientation 5: {1,2,3}
  };
  for (const Case& c : cases) {
    Quad frac(1, 1, 1, false);
    // The scale of 15 bits is why the expected values below are divided by 32768.
    for (unsigned o = 0; o < 6; ++o) FillPlane(frac.q.cubes[0]->planes[o], {c.f[o]}, 15);
    QFXMatrix<unsigned char> mask;
    mask.Init(1, 1, nullptr);
    mask.real[0] = 1;
    QFXCube<unsigned char> regions;
    regions.Init(1, 1, 1, nullptr);
    regions.planes[0]->real[0] = 1;
    std::vector<uint32_t> list{0};
    WFEParameter rec = Record(1, list);
    std::vector<float> A(5, kSentinel), B(5, kSentinel);
    ASSERT_EQ(T::GetMagFracStats(&frac.q, &mask, &regions, &rec, A.data(), B.data()), 0u);
    EXPECT_EQ(A[0], c.dominant / 32768.0f);
    EXPECT_EQ(B[0], c.orthogonal / 32768.0f);
    EXPECT_EQ(A[3], c.dominant / 32768.0f);  // region block
    EXPECT_EQ(B[3], c.orthogonal / 32768.0f);
  }
}

TEST(SpoofStatistics, ZeroDivisorsGiveZeroRatios) {
  Capture cap(6, 5, 9);
  // The image planes act as divisors here. A zero divisor has to give a ratio of 0, so mean and
  // deviation are exactly 0 and not infinite or NaN.
  for (unsigned i = 0; i < 4; ++i) cap.images.planes[i]->SetZero();
  std::vector<uint32_t> list{0, 1, 2, 3};
  WFEParameter rec = Record(4, list);
  // 4 images x 3 mask floats and 4 x 5 regions x 2 come to 52.
  std::vector<float> rel(52, kSentinel), eA(52, kSentinel), eB(52, kSentinel);
  ASSERT_EQ(T::GetRelDirMagStats(&cap.mag.q, &cap.frac.q, &cap.images, &cap.mask, &cap.regions, &rec, rel.data()),
            0u);
  ASSERT_EQ(T::GetRelEngStats(&cap.mag.q, &cap.frac.q, &cap.images, &cap.mask, &cap.regions, &rec, eA.data(),
                              eB.data()),
            0u);
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(rel[3 * i], 0.0f);
    EXPECT_EQ(rel[3 * i + 1], 0.0f);
    EXPECT_EQ(eA[3 * i], 0.0f);
    EXPECT_EQ(eB[3 * i], 0.0f);  // X = 0 as well
  }
}

TEST(SpoofStatistics, FourImagesAndFiveRegionsFillTheirRanges) {
  Capture cap(8, 7, 21);
  std::vector<uint32_t> pairs{0, 1, 2, 3}, list{0, 1, 2, 3}, none;
  // The energy record has a null index list, yet 52 floats are expected from it: that statistic
  // takes images 0 to 3 by count alone.
  WFEParameter phase = Record(2, pairs), frac = Record(4, list), energy = Record(4, none), rel = Record(4, list);
  for (int quenby = 0; quenby < 2; ++quenby) {
    std::vector<float> p(200, kSentinel), mf(200, kSentinel), en(200, kSentinel), rd(200, kSentinel),
        re(200, kSentinel);
    if (quenby) {
      ASSERT_EQ(Q::GetPhaseStats(&cap.coef.q, &cap.mask, &cap.regions, &phase, p.data()), 0u);
      // The second output starts right after the 52 floats of the first, so Written sees one
      // unbroken run of 104 and would report a gap or an overlap that left one.
      ASSERT_EQ(Q::GetMagFracStats(&cap.frac.q, &cap.mask, &cap.regions, &frac, mf.data(), mf.data() + 52), 0u);
      ASSERT_EQ(Q::GetEnergyStats(&cap.coef.q, &cap.mask, &cap.regions, &energy, en.data()), 0u);
      ASSERT_EQ(Q::GetRelDirMagStats(&cap.mag.q, &cap.frac.q, &cap.images, &cap.mask, &cap.regions, &rel, rd.data()),
                0u);
      ASSERT_EQ(Q::GetRelEngStats(&cap.mag.q, &cap.frac.q, &cap.images, &cap.mask, &cap.regions, &rel, re.data(),
                                  re.data() + 52),
                0u);
    } else {
      ASSERT_EQ(T::GetPhaseStats(&cap.coef.q, &cap.mask, &cap.regions, &phase, p.data()), 0u);
      ASSERT_EQ(T::GetMagFracStats(&cap.frac.q, &cap.mask, &cap.regions, &frac, mf.data(), mf.data() + 52), 0u);
      ASSERT_EQ(T::GetEnergyStats(&cap.coef.q, &cap.mask, &cap.regions, &energy, en.data()), 0u);
      ASSERT_EQ(T::GetRelDirMagStats(&cap.mag.q, &cap.frac.q, &cap.images, &cap.mask, &cap.regions, &rel, rd.data()),
                0u);
      ASSERT_EQ(T::GetRelEngStats(&cap.mag.q, &cap.frac.q, &cap.images, &cap.mask, &cap.regions, &rel, re.data(),
                                  re.data() + 52),
                0u);
    }
    // Two pairs, each with 18 mask and 10 region floats, for cosine and sine: 112.
    EXPECT_EQ(Written(p), 2u * (2 * 18 + 2 * 10));
    EXPECT_EQ(Written(mf), 104u);
    EXPECT_EQ(Written(en), 52u);
    EXPECT_EQ(Written(rd), 52u);
    EXPECT_EQ(Written(re), 104u);
    for (float v : re) EXPECT_FALSE(std::isnan(v));
  }
}

TEST(SpoofStatistics, MissingImagesAndBuffersWriteNothing) {
  Capture cap(5, 5, 4);
  // The capture holds images 0 to 3, so 4 is the first index that must be refused. In badPair and
  // badList it follows a good index, which shows that a bad entry later in the list stops the call
  // before anything is written.
  std::vector<uint32_t> badPair{0, 4}, badImage{5}, badList{0, 4}, list{0, 1, 2, 3};
  WFEParameter phase = Record(1, badPair), frac = Record(1, badImage), rel = Record(2, badList),
               good = Record(4, list);
  std::vector<float> out(300, kSentinel);
  EXPECT_EQ(T::GetPhaseStats(&cap.coef.q, &cap.mask, &cap.regions, &phase, out.data()), 1u);
  EXPECT_EQ(Q::GetPhaseStats_par(0, &cap.coef.q, &cap.mask, &cap.regions, &phase, out.data()), 1u);
  // Here the pair index itself is out of range, as the record holds one pair.
  EXPECT_EQ(Q::GetPhaseStats_par(1, &cap.coef.q, &cap.mask, &cap.regions, &phase, out.data()), 1u);
  EXPECT_EQ(T::GetMagFracStats(&cap.frac.q, &cap.mask, &cap.regions, &frac, out.data(), out.data() + 100), 1u);
  EXPECT_EQ(T::GetRelDirMagStats(&cap.mag.q, &cap.frac.q, &cap.images, &cap.mask, &cap.regions, &rel, out.data()),
            1u);
  // Fewer image planes than images.
  QFXCube<short> three;
  three.Init(5, 5, 3, nullptr);
  EXPECT_EQ(T::GetRelEngStats(&cap.mag.q, &cap.frac.q, &three, &cap.mask, &cap.regions, &good, out.data(),
                              out.data() + 52),
            1u);
  EXPECT_EQ(T::GetEdgeStats(&cap.mag.q, &three, &cap.mask, &good, out.data()), 1u);
  // Refused work buffers.
  for (int after = 0; after < 3; ++after) {
    // Set again before each call, so that all three functions meet the refusal at the same point:
    // the first, second or third allocation.
    QFX::testing::FailAllocationAfter(after);
    EXPECT_EQ(T::GetRelDirMagStats(&cap.mag.q, &cap.frac.q, &cap.images, &cap.mask, &cap.regions, &good, out.data()),
              1u);
    QFX::testing::FailAllocationAfter(after);
    EXPECT_EQ(Q::GetMagFracStats(&cap.frac.q, &cap.mask, &cap.regions, &good, out.data(), out.data() + 52), 1u);
    QFX::testing::FailAllocationAfter(after);
    EXPECT_EQ(T::GetEnergyStats(&cap.coef.q, &cap.mask, &cap.regions, &good, out.data()), 1u);
  }
  QFX::testing::FailAllocationAfter(-1);
  // All refusals above share this buffer, so one check at the end covers them all.
  EXPECT_EQ(Written(out), 0u);
}

// ---- Edge ----

TEST(SpoofEdge, FiltersAreDerivedAndSumToZero) {
  const auto& f = T::nEdgeFlt;
  EXPECT_EQ(f, Q::nEdgeFlt);
  EXPECT_EQ(f[3], 130319824);           // filter 0, row 0, column 3
  EXPECT_EQ(f[49 + 8], -550984128);     // filter 1, row 1, column 1
  for (unsigned j = 0; j < 49; ++j) {
    const unsigned row = j / 7, col = j % 7;
    // Filter 2 is filter 0 mirrored left to right and negated, and filters 3 to 5 are the
    // negatives of 0 to 2. Changing a tap of filter 0 or 1 therefore means changing its derived
    // copies.
    EXPECT_EQ(f[2 * 49 + j], -f[row * 7 + 6 - col]);
    EXPECT_EQ(f[3 * 49 + j], -f[j]);
    EXPECT_EQ(f[4 * 49 + j], -f[49 + j]);
    EXPECT_EQ(f[5 * 49 + j], -f[2 * 49 + j]);
  }
  for (unsigned o = 0; o < 6; ++o) {
    // Summed in 64 bits because single taps already reach hundreds of millions. A zero sum is what
    // makes a flat image give no response.
    int64_t sum = 0;
    for (unsigned j = 0; j < 49; ++j) sum += f[o * 49 + j];
    EXPECT_EQ(sum, 0) << o;
  }
  // The float table is the integer one divided by 2^32, in line with the shift of 32 below; this
  // tap is about 0.1055.
  EXPECT_EQ(T::fEdgeFlt[4], static_cast<float>(453260800 / 4294967296.0));
  EXPECT_EQ(T::nEdgeFltQShift, 32u);
  // Orientation o is paired with o + 2, o + 3 and o + 4 modulo 6, in ascending order: for 2 that
  // gives 4, 5 and 0, listed as 0, 4, 5.
  EXPECT_EQ(T::nOrthoDirs[0], (std::array<uint32_t, 3>{2, 3, 4}));
  EXPECT_EQ(T::nOrthoDirs[2], (std::array<uint32_t, 3>{0, 4, 5}));
  EXPECT_EQ(Q::nOrthoDirs[5], (std::array<uint32_t, 3>{1, 2, 3}));
}

TEST(SpoofEdge, ConstantImageRespondsOnlyNearTheBorder) {
  for (unsigned o = 0; o < 6; ++o) {
    std::vector<int32_t> img(12 * 11, 3000000);
    std::vector<unsigned char> map(img.size(), 0);
    ASSERT_TRUE(T::Conv2D7X7(img.data(), 12, 11, T::nEdgeFlt.data() + 49 * o, 32, map.data(), 0));
    bool borderResponse = false;
    for (unsigned y = 0; y < 12; ++y) {
      for (unsigned x = 0; x < 11; ++x) {
        // The filter reaches three pixels each way, so only rows 3 to 8 and columns 3 to 7 of the
        // 12 x 11 image stay clear of the zero padding. Closer to the edge the taps see a step
        // from 3000000 down to 0.
        const bool interior = y >= 3 && y < 9 && x >= 3 && x < 8;
        if (interior) {
          EXPECT_EQ(img[y * 11 + x], 0) << o << " " << y << " " << x;
        }
        if (!interior && img[y * 11 + x] != 0) borderResponse = true;
      }
    }
    EXPECT_TRUE(borderResponse) << o;
  }
}

TEST(SpoofEdge, TellisKeepsTwentyNineBits) {
  // Only the centre tap, 2^30 at qshift 30: the filter passes the value itself.
  std::vector<int32_t> filter(49, 0);
  filter[24] = 1 << 30;
  struct Case {
    int32_t value;
    int32_t tellis, quenby;
  } cases[] = {{1 << 29, 0, 1 << 29}, {(1 << 29) + 5, 5, (1 << 29) + 5}, {12345, 12345, 12345}};
  for (const Case& c : cases) {
    int32_t a = c.value, b = c.value;
    ASSERT_TRUE(T::Conv2D7X7(&a, 1, 1, filter.data(), 30));
    ASSERT_TRUE(Q::Conv2D7X7(&b, 1, 1, filter.data(), 30));
    EXPECT_EQ(a, c.tellis);
    EXPECT_EQ(b, c.quenby);
  }
  // Rounding half away from zero, and the shift map's extra bits.
  int32_t half = 3, neg = -3;
  std::vector<int32_t> halfTap(49, 0);
  halfTap[24] = 1 << 29;  // 0.5 at qshift 30
  // 3 x 0.5 = 1.5 rounds to 2 and -1.5 to -2. The Q variant is used because T keeps only the low
  // 29 bits, which would turn -3 into a large positive number.
  ASSERT_TRUE(Q::Conv2D7X7(&half, 1, 1, halfTap.data(), 30));
  ASSERT_TRUE(Q::Conv2D7X7(&neg, 1, 1, halfTap.data(), 30));
  EXPECT_EQ(half, 2);
  EXPECT_EQ(neg, -2);
  int32_t shifted = 3;
  const unsigned char four = 4;
  ASSERT_TRUE(Q::Conv2D7X7(&shifted, 1, 1, filter.data(), 30, &four, 4));
  EXPECT_EQ(shifted, 3);  // << 4 then >> (30 + 4)
  // The filter works in place, so when its buffer is refused it must return false with the pixel
  // still 77.
  QFX::testing::FailAllocationAfter(0);
  int32_t kept = 77;
  EXPECT_FALSE(T::Conv2D7X7(&kept, 1, 1, filter.data(), 30));
  QFX::testing::FailAllocationAfter(-1);
  EXPECT_EQ(kept, 77);
}

TEST(SpoofEdge, ScalesAndPixelShifts) {
  Quad mag(2, 1, 2, false);
  for (unsigned i = 0; i < 2; ++i)
    for (unsigned o = 0; o < 6; ++o) FillPlane(mag.q.cubes[i]->planes[o], {0, 0}, 6 + static_cast<int>(o));
  mag.q.cubes[1]->planes[3]->real[1] = 300;
  spoofwavelet::EdgeScale s;
  T::GetEdgeScale(&mag.q, 6, s);
  // 300 needs 9 bits, which makes shiftA 6 + 25 - 9 - 11 = 11.
  EXPECT_EQ(s.maxVal, 300);
  EXPECT_EQ(s.bits, 9);
  EXPECT_EQ(s.k, 4);
  EXPECT_EQ(s.minQ, 6);
  EXPECT_EQ(s.maxQ, 11);
  EXPECT_EQ(s.shiftA, 6 + 25 - 9 - 11);
  // Negative samples do not count towards the maximum, so it falls back to 0 and the bit count
  // drops out of shiftA.
  mag.q.cubes[1]->planes[3]->real[1] = -5;
  T::GetEdgeScale(&mag.q, 6, s);
  EXPECT_EQ(s.maxVal, 0);
  EXPECT_EQ(s.k, 0);
  EXPECT_EQ(s.shiftA, 6 + 25 - 11);
  int32_t ratio = 0;
  unsigned char shift = 9;
  ASSERT_TRUE(spoofwavelet::EdgeRatioPixel(15, 10, 3, 4, ratio, shift));
  EXPECT_EQ(shift, 0);
  // 15 is below 2^4, so the full shift of 7 is applied at once: (1920 + 5) / 10 = 192, with
  // nothing left for the map.
  EXPECT_EQ(ratio, (15 * 128 + 5) / 10);  // shifted by sL + k = 7
  ASSERT_TRUE(spoofwavelet::EdgeRatioPixel(16, 10, 3, 4, ratio, shift));
  EXPECT_EQ(shift, 4);
  // 16 is too large for that, so it is shifted by 3 only, giving 13, and the map keeps the other 4
  // bits for the filter to apply. 13 << 4 = 208 stands for the exact 204.8, the price of rounding
  // early.
  EXPECT_EQ(ratio, (16 * 8 + 5) / 10);
  ASSERT_TRUE(spoofwavelet::EdgeRatioPixel(16, 0, 3, 4, ratio, shift));
  EXPECT_EQ(ratio, 0);
  // 60 + 4 = 64 is beyond the largest usable shift of 63; the next case is refused for its
  // negative shift.
  EXPECT_FALSE(spoofwavelet::EdgeRatioPixel(15, 10, 60, 4, ratio, shift));
  EXPECT_FALSE(spoofwavelet::EdgeRatioPixel(16, 10, -1, 4, ratio, shift));
}

TEST(SpoofEdge, StatisticOverACapture) {
  Capture cap(9, 8, 5);
  std::vector<uint32_t> none;
  WFEParameter rec4 = Record(0, none), other = Record(3, none);
  for (int quenby = 0; quenby < 2; ++quenby) {
    float out[3], again[3];
    auto edge = quenby ? &Q::GetEdgeStats : &T::GetEdgeStats;
    ASSERT_EQ(edge(&cap.mag.q, &cap.images, &cap.mask, &rec4, out), 0u);
    // The record is not read.
    ASSERT_EQ(edge(&cap.mag.q, &cap.images, &cap.mask, &other, again), 0u);
    EXPECT_EQ(std::memcmp(out, again, sizeof out), 0);
    // The same sum by hand: ratios, filters, moments, then 1000 / 24 on mean and deviation.
    spoofwavelet::EdgeScale s;
    T::GetEdgeScale(&cap.mag.q, 6, s);
    // The capture is 9 columns by 8 rows, which is why the filter calls below pass 8 before 9.
    const unsigned n = 72;
    std::vector<int32_t> acc(n, 0), ratio(n);
    std::vector<unsigned char> shifts(n);
    for (unsigned i = 0; i < 4; ++i) {
      for (unsigned o = 0; o < 6; ++o) {
        QFXMatrix<short>* num = cap.mag.q.cubes[i]->planes[o];
        // Adds the gap between this plane's scale and the largest one, so ratios from all
        // orientations share one scale and can be summed.
        const int sL = cap.images.planes[i]->qshift + s.shiftA + (s.maxQ - num->qshift);
        for (unsigned p = 0; p < n; ++p)
          ASSERT_TRUE(spoofwavelet::EdgeRatioPixel(num->real[p], cap.images.planes[i]->real[p], sL, s.k, ratio[p],
                                                   shifts[p]));
        if (quenby) {
          ASSERT_TRUE(Q::Conv2D7X7(ratio.data(), 8, 9, Q::nEdgeFlt.data() + 49 * o, 32, shifts.data(), s.k));
        } else {
          ASSERT_TRUE(T::Conv2D7X7(ratio.data(), 8, 9, T::nEdgeFlt.data() + 49 * o, 32, shifts.data(), s.k));
        }
        // Added as unsigned values, since the sum may pass 32 bits and has to wrap instead of
        // being undefined.
        for (unsigned p = 0; p < n; ++p)
          acc[p] = static_cast<int32_t>(static_cast<uint32_t>(acc[p]) + static_cast<uint32_t>(ratio[p]));
      }
    }
    const int q = s.maxQ + s.shiftA;
    float m[3];
    // Q takes the extended-range moments in every case, T only from a scale of 20 bits upwards.
    // The choice must match the statistic, as the results are compared exactly.
    if (quenby || q >= 20) {
      Get3MomentsExtendedRange<int>(acc.data(), cap.mask.real, n, m, q);
    } else {
      Get3MomentsFullPrecision<int>(acc.data(), cap.mask.real, n, m, q);
    }
    // 24 is 4 images x 6 orientations. The third moment is compared without this factor.
    EXPECT_EQ(1000.0f / 24.0f, 41.6666679f);
    EXPECT_EQ(out[0], m[0] * 41.6666679f);
    EXPECT_EQ(out[1], m[1] * 41.6666679f);
    EXPECT_EQ(out[2], m[2]);
  }
}

// The filter as first written, tap by tap over a zero-padded copy: the reference for the
// grouped form.
template <bool Quenby>
std::vector<int32_t> DirectConv7x7(const std::vector<int32_t>& image, uint32_t rows, uint32_t cols,
                                   const int32_t* filter, uint32_t qshift, const unsigned char* map, uint32_t k) {
  // The total shift has to lie between 1 and 63, because the rounding term is 1 << (s - 1) and the
  // sum has 64 bits. The padded width allows three columns on either side.
  const uint64_t s = uint64_t{qshift} + k, pc = uint64_t{cols} + 6;
  std::vector<int32_t> pad((rows + 6) * pc, 0);
  std::vector<unsigned char> pmap(pad.size(), 0);
  for (uint64_t y = 0; y < rows; ++y) {
    for (uint64_t x = 0; x < cols; ++x) {
      pad[(y + 3) * pc + x + 3] = image[y * cols + x];
      if (map != nullptr) pmap[(y + 3) * pc + x + 3] = map[y * cols + x];
    }
  }
  const uint64_t r = uint64_t{1} << (s - 1);
  std::vector<int32_t> out(image.size());
  for (uint64_t y = 0; y < rows; ++y) {
    for (uint64_t x = 0; x < cols; ++x) {
      uint64_t sum = 0;
      for (unsigned j = 0; j < 49; ++j) {
        // The copy is offset by three rows and columns, so tap 24, the centre, falls on the output
        // pixel itself.
        const uint64_t at = (y + j / 7) * pc + x + j % 7;
        // A map entry of 64 or more makes the pixel count as 0, since a shift that wide is
        // undefined in C++.
        uint64_t w = pmap[at] >= 64 ? 0 : static_cast<uint64_t>(int64_t{pad[at]}) << pmap[at];
        // Cut after the shift, so bits that the map moves past 29 are lost in the T variant.
        if (!Quenby) w &= (uint64_t{1} << 29) - 1;
        sum += w * static_cast<uint64_t>(int64_t{filter[j]});
      }
      // Rounds half away from zero by rounding the magnitude and restoring the sign. With s = 30 a
      // sum of -3 x 2^29 gives (2^29 + 3 x 2^29) >> 30 = 2, so -2.
      const int64_t v = static_cast<int64_t>(sum) > 0 ? static_cast<int64_t>(sum + r) >> s
                                                      : -(static_cast<int64_t>(r - sum) >> s);
      out[y * cols + x] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
    }
  }
  return out;
}

template <bool Quenby>
void ExpectConvMatchesDirect(std::mt19937& rng, uint32_t rows, uint32_t cols, const int32_t* filter,
                             uint32_t qshift, uint32_t k, bool withMap) {
  std::vector<int32_t> img(static_cast<size_t>(rows) * cols);
  std::vector<unsigned char> map(img.size());
  for (size_t i = 0; i < img.size(); ++i) {
    switch (rng() % 6) {
      case 0: img[i] = INT32_MIN; break;
      case 1: img[i] = INT32_MAX; break;
      // The random right shift of 0 to 30 bits spreads the values over all magnitudes and both
      // signs.
      default: img[i] = static_cast<int32_t>(rng()) >> (rng() % 31);
    }
    const unsigned m = rng() % 8;
    // One entry in eight is 64 or more, one is anything below 64, three are 0 and three are k, the
    // two values EdgeRatioPixel gives in the tests above.
    map[i] = static_cast<unsigned char>(m == 0 ? 64 + rng() % 192 : m == 1 ? rng() % 64 : m < 5 ? 0 : k);
  }
  const unsigned char* mp = withMap ? map.data() : nullptr;
  // Computed first, because the call below overwrites img.
  const std::vector<int32_t> want = DirectConv7x7<Quenby>(img, rows, cols, filter, qshift, mp, k);
  ASSERT_TRUE(spoofwavelet::Algos<Quenby>::Conv2D7X7(img.data(), rows, cols, filter, qshift, mp, k));
  for (size_t i = 0; i < img.size(); ++i) {
    ASSERT_EQ(img[i], want[i]) << Quenby << " " << rows << "x" << cols << " at " << i;
  }
}

TEST(SpoofEdge, FilterMatchesTheDirectSumOnEdgeCases) {
  // The fixed seed makes a failing size and position come back on every run.
  std::mt19937 rng(20261217);
  struct Size {
    uint32_t rows, cols;
  } sizes[] = {{1, 1}, {1, 8}, {7, 1}, {5, 3}, {9, 13}, {16, 17}, {31, 2}};
  // Several sizes are smaller than the 7 x 7 filter, so its taps hang over both opposite edges at
  // once.
  std::vector<int32_t> wild(49);
  for (int round = 0; round < 4; ++round) {
    // Repeated magnitudes of both signs, the extremes and zeros, as the edge filters have.
    const int32_t pool[] = {0, 0, 1, -1, INT32_MIN, INT32_MAX, -INT32_MAX, 453260800, -453260800,
                            static_cast<int32_t>(rng())};
    for (int32_t& f : wild) f = pool[rng() % 10];
    for (const Size& z : sizes) {
      for (uint32_t o = 0; o < 6; ++o) {
        ExpectConvMatchesDirect<false>(rng, z.rows, z.cols, T::nEdgeFlt.data() + 49 * o, 32, 5, true);
        ExpectConvMatchesDirect<true>(rng, z.rows, z.cols, Q::nEdgeFlt.data() + 49 * o, 32, 5, true);
      }
      ExpectConvMatchesDirect<false>(rng, z.rows, z.cols, wild.data(), 1 + rng() % 40, rng() % 23, true);
      ExpectConvMatchesDirect<true>(rng, z.rows, z.cols, wild.data(), 1 + rng() % 40, rng() % 23, true);
      // 63 and 1 are the two ends of the allowed total shift; the random calls above reach 62 at
      // most. A null map means no extra shift.
      ExpectConvMatchesDirect<true>(rng, z.rows, z.cols, wild.data(), 63, 0, false);
      ExpectConvMatchesDirect<false>(rng, z.rows, z.cols, wild.data(), 1, 0, false);
    }
  }
}

TEST(SpoofEdge, RefusalsWriteNothing) {
  Capture cap(6, 6, 8);
  std::vector<uint32_t> none;
  WFEParameter rec = Record(0, none);
  float out[3] = {kSentinel, kSentinel, kSentinel};
  for (int after = 0; after < 5; ++after) {  // accumulator, ratio, shift map, padding buffers
    QFX::testing::FailAllocationAfter(after);
    EXPECT_EQ(T::GetEdgeStats(&cap.mag.q, &cap.images, &cap.mask, &rec, out), 1u) << after;
  }
  QFX::testing::FailAllocationAfter(-1);
  // A divisor scale that would shift by more than 63.
  for (unsigned i = 0; i < 4; ++i) cap.images.planes[i]->qshift = 60;
  EXPECT_EQ(Q::GetEdgeStats(&cap.mag.q, &cap.images, &cap.mask, &rec, out), 1u);
  for (float v : out) EXPECT_EQ(v, kSentinel);
  // No image at all: moments over nothing.
  QFXQuad<short> empty;
  // An empty set counts as success, so a caller has to expect NaN here despite the zero return
  // code.
  ASSERT_EQ(T::GetEdgeStats(&empty, &cap.images, &cap.mask, &rec, out), 0u);
  for (float v : out) EXPECT_TRUE(std::isnan(v));
}

}  // namespace

}  // namespace READER_UNITY_ID
