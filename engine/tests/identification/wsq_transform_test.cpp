// Trees, the analysis and synthesis filter banks against the reference, and the quantiser.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/identification/wsq/wsq.h"
#include "engine/tests/identification/wsq_test_support.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

using namespace wsq;
using wsqtest::toDouble;

// m and r receive the shift and scale of the conversion; conv_img_2_uchar needs the same pair to
// get back to pixels.
std::vector<fp> planeOf(const wsqtest::Image& img, fp* m, fp* r) {
  std::vector<fp> plane(img.pixels.size());
  EXPECT_EQ(conv_img_2_flt(plane.data(), m, r, img.pixels.data(), static_cast<int64_t>(img.pixels.size())), 0);
  return plane;
}

// Analysis, DTT written and read back, synthesis and pixels: the largest pixel error.
int roundTripError(const wsqtest::Image& img) {
  fp m, r;
  std::vector<fp> plane = planeOf(img, &m, &r);
  // The trees are globals sized for one image, so they are rebuilt before each decomposition, and
  // the synthesis below must run before anything rebuilds them for another size.
  build_wsq_trees(w_tree, W_TREE_LEN, q_tree, Q_TREE_LEN, img.width, img.height);
  EXPECT_EQ(wsq_decompose(plane.data(), img.width, img.height, w_tree, W_TREE_LEN, hifilt_enc, 7, lofilt_enc, 9), 0);
  uint8_t dtt[64];
  int len = 0;
  EXPECT_EQ(putc_transform_table(lofilt_enc, 9, hifilt_enc, 7, dtt, sizeof dtt, &len), 0);
  DTT_TABLE table{};
  // Skips the two-byte marker. Synthesis then uses the filters as parsed from the table, not
  // lofilt_enc and hifilt_enc, so any precision lost in storing them counts towards the error.
  const uint8_t* p = dtt + 2;
  EXPECT_EQ(getc_transform_table(&table, &p, dtt + len), 0);
  EXPECT_EQ(wsq_reconstruct(plane.data(), img.width, img.height, w_tree, W_TREE_LEN, &table), 0);
  std::vector<uint8_t> out(img.pixels.size());
  conv_img_2_uchar(out.data(), plane.data(), img.width, img.height, m, r);
  return wsqtest::maxDiff(out, img.pixels);
}

// A wide image from a fixture: its columns mirrored out to `width`.
wsqtest::Image widened(const wsqtest::Image& src, int width) {
  wsqtest::Image img{width, src.height, {}};
  img.pixels.resize(static_cast<size_t>(width) * src.height);
  for (int y = 0; y < src.height; ++y)
    for (int x = 0; x < width; ++x) {
      // One period is the row followed by its mirror image: a source 4 wide gives columns 0 1 2 3
      // 3 2 1 0, then repeats. The edge column is doubled, so the joins make no artificial step.
      const int period = 2 * src.width;
      int sx = x % period;
      if (sx >= src.width) sx = period - 1 - sx;
      img.pixels[static_cast<size_t>(y) * width + x] = src.pixels[static_cast<size_t>(y) * src.width + sx];
    }
  return img;
}

TEST(WsqTrees, Width97HalvesWithTheExtraSampleFirst) {
  // Each low-pass half is (n + 1) / 2: 97, 49, 25, 13, 7. Node 2 takes the remaining 48 columns.
  build_wsq_trees(w_tree, W_TREE_LEN, q_tree, Q_TREE_LEN, 97, 120);
  EXPECT_EQ(w_tree[0].dx, 97);
  EXPECT_EQ(w_tree[1].dx, 49);
  EXPECT_EQ(w_tree[14].dx, 25);
  EXPECT_EQ(w_tree[15].dx, 13);
  EXPECT_EQ(w_tree[19].dx, 7);
  EXPECT_EQ(w_tree[2].dx, 48);
  // Node 4's rows put the larger (low-pass) half second.
  EXPECT_EQ(w_tree[6].dx, 12);
  EXPECT_EQ(w_tree[7].dx, 12);
  // Expected flags by node number; the 1 at ir[4] is the reversed row order noted above.
  const int ir[] = {0, 0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0, 1, 0};
  const int ic[] = {0, 0, 0, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 0, 1, 1, 0};
  for (int n = 0; n < W_TREE_LEN; ++n) {
    EXPECT_EQ(w_tree[n].ir, ir[n]) << n;
    EXPECT_EQ(w_tree[n].ic, ic[n]) << n;
  }
  // The 60 subbands tile the image less its bottom-right quarter.
  int64_t area = 0;
  // With 49 columns and 60 rows in node 1, the part left out is 48 x 60, so the sum is 11640 -
  // 2880 = 8760.
  for (int k = 0; k < NUM_SUBBANDS; ++k) area += q_tree[k].lx * q_tree[k].ly;
  EXPECT_EQ(area, 97 * 120 - int64_t(97 - w_tree[1].dx) * (120 - w_tree[1].dy));
}

TEST(WsqTrees, DebugLevelPrintsTheTrees) {
  // The level is a global, so it goes back to 0 once the output is captured. Node 19 lies four
  // halvings down: 388, 194, 97, 49, 25 across and 374, 187, 94, 47, 24 down.
  debug = 2;
  testing::internal::CaptureStderr();
  build_wsq_trees(w_tree, W_TREE_LEN, q_tree, Q_TREE_LEN, 388, 374);
  const std::string err = testing::internal::GetCapturedStderr();
  debug = 0;
  EXPECT_NE(err.find("t19 -> x = 0  y = 0 : dx = 25  dy = 24 : ir = 0  ic = 0"), std::string::npos) << err;
  EXPECT_NE(err.find("t59 -> x = "), std::string::npos);
}

TEST(WsqFilterBank, LineHalvesAndInversion) {
  // A constant line: low-pass outputs sqrt(2) times the level, high-pass outputs zero.
  for (int len : {11, 12}) {
    for (int inv : {0, 1}) {
      std::vector<fp> line(len, fp{0x40000000, 0}), out(len);
      ASSERT_EQ(get_lets(out.data(), line.data(), 1, len, len, 1, hifilt_enc, 7, lofilt_enc, 9, inv), 0);
      // Length 11 splits into 6 low-pass and 5 high-pass samples. With inv set the high-pass half
      // comes first, so the low-pass samples start at index 5 instead of 0.
      const int nlo = (len + 1) / 2, nhi = len / 2;
      for (int k = 0; k < len; ++k) {
        const bool low = inv ? k >= nhi : k < nlo;
        EXPECT_NEAR(toDouble(out[k]), low ? std::sqrt(2.0) : 0.0, 1e-6) << len << " " << inv << " " << k;
      }
    }
  }
}

TEST(WsqFilterBank, AllocatedPositionTableGivesTheSameLine) {
  std::vector<fp> line(300), a(300), b(300);
  // Exponent 30 makes the mantissa a plain integer, here a scattered value from -127 to 127.
  for (int i = 0; i < 300; ++i) line[i] = fp_normalize(fp{(i * 7919) % 255 - 127, 30});
  ASSERT_EQ(get_lets(a.data(), line.data(), 1, 300, 300, 1, hifilt_enc, 7, lofilt_enc, 9, 0), 0);
  // 300 samples would not need the allocated table, so the switch forces it and lets both paths
  // run on the same line.
  wsq_set_force_allocated_positions(true);
  ASSERT_EQ(get_lets(b.data(), line.data(), 1, 300, 300, 1, hifilt_enc, 7, lofilt_enc, 9, 0), 0);
  wsq_set_fail_position_allocation(true);
  // The comparison with a comes after this call, so it also shows that a failed allocation leaves
  // the output as it was.
  EXPECT_EQ(get_lets(b.data(), line.data(), 1, 300, 300, 1, hifilt_enc, 7, lofilt_enc, 9, 0), -94);
  wsq_set_fail_position_allocation(false);
  wsq_set_force_allocated_positions(false);
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(fp)), 0);
}

TEST(WsqFilterBank, DecompositionMatchesTheReferenceOnEveryFixture) {
  testsupport::TempDir dir;
  int status = 0;
  wsqtest::reference("decompose-dir '" + std::string(READER_TESTDATA_DIR) + "/fvc2002_db1_b' '" + dir.path() + "'",
                     &status);
  ASSERT_EQ(status, 0);
  for (const std::string& name : wsqtest::fixtureNames()) {
    const wsqtest::Image img = wsqtest::loadFixture(name);
    fp m, r;
    std::vector<fp> plane = planeOf(img, &m, &r);
    build_wsq_trees(w_tree, W_TREE_LEN, q_tree, Q_TREE_LEN, img.width, img.height);
    ASSERT_EQ(wsq_decompose(plane.data(), img.width, img.height, w_tree, W_TREE_LEN, hifilt_enc, 7, lofilt_enc, 9), 0);
    // The script writes one file per print, with the four characters of ".tif" replaced: 101_1.tif
    // becomes 101_1.f64.
    const std::vector<uint8_t> raw = wsqtest::readBytes(dir.file(name.substr(0, name.size() - 4) + ".f64"));
    // One 8-byte double per coefficient. The size has to match before the copy below, which takes
    // the doubles in native byte order.
    ASSERT_EQ(raw.size(), plane.size() * 8) << name;
    std::vector<double> ref(plane.size());
    std::memcpy(ref.data(), raw.data(), raw.size());
    double largest = 0, worst = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
      largest = std::max(largest, std::fabs(ref[i]));
      worst = std::max(worst, std::fabs(ref[i] - toDouble(plane[i])));
    }
    // The tolerance is relative to the print's largest coefficient: if that is 2000, no
    // coefficient may be off by more than 0.02.
    EXPECT_LE(worst, 1e-5 * largest) << name;
  }
}

TEST(WsqFilterBank, SynthesisInvertsAnalysisOnEveryFixture) {
  // One grey level is allowed for rounding in the fixed-precision arithmetic and the return to 8
  // bits.
  for (const std::string& name : wsqtest::fixtureNames()) EXPECT_LE(roundTripError(wsqtest::loadFixture(name)), 1) << name;
  // Lines above 512 samples take the allocated position table.
  EXPECT_LE(roundTripError(widened(wsqtest::loadFixture("101_1.tif"), 700)), 1);
}

TEST(WsqConversion, ConstantImageAndClamps) {
  std::vector<uint8_t> px(100 * 100, 77);
  std::vector<fp> plane(px.size());
  fp m, r;
  ASSERT_EQ(conv_img_2_flt(plane.data(), &m, &r, px.data(), static_cast<int64_t>(px.size())), 0);
  EXPECT_EQ(toDouble(m), 77.0);
  EXPECT_EQ(r.mant, 0);
  for (const fp& v : plane) EXPECT_EQ(v.mant, 0);
  // px holds only 10000 pixels, so the count has to be refused before any pixel is read.
  EXPECT_EQ(conv_img_2_flt(plane.data(), &m, &r, px.data(), MAX_PIXELS + 1), -62);
  // The first two are about plus and minus 2^61, far outside any integer pixel type, and must
  // saturate rather than wrap.
  const fp big[] = {{0x7FFFFFFF, 60}, {-0x7FFFFFFF, 60}, {0x40000000, 9}};
  uint8_t out[3];
  conv_img_2_uchar(out, big, 3, 1, fp{0x40000000, 7}, FP_ONE);
  EXPECT_EQ(out[0], 255);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 255);  // 256 + 128
}

TEST(WsqQuantiser, LowBandSumPicksTheVarianceRegions) {
  // A value v is stored as v * 65536 with exponent 14. The sum here is just under 20000 and
  // selects the whole area; four times 5000 reaches 20000 exactly and does not.
  const fp just_below[4] = {fp_normalize(fp{static_cast<int32_t>(19999.99 * 65536), 14}), {0, 0}, {0, 0}, {0, 0}};
  const fp exactly[4] = {fp{5000 << 16, 14}, fp{5000 << 16, 14}, fp{5000 << 16, 14}, fp{5000 << 16, 14}};
  EXPECT_TRUE(variance_whole_area(just_below));
  EXPECT_FALSE(variance_whole_area(exactly));
  const fp zero[4] = {};
  EXPECT_TRUE(variance_whole_area(zero));
  // On a plane: small low bands give whole-area variances, large ones central regions.
  const int w = 388, h = 374;
  build_wsq_trees(w_tree, W_TREE_LEN, q_tree, Q_TREE_LEN, w, h);
  for (int big : {0, 1}) {
    std::vector<fp> plane(static_cast<size_t>(w) * h);
    // Integers from -3 to 3 in nearly equal numbers, whose variance is (9 + 4 + 1) * 2 / 7 = 4,
    // the value expected below.
    for (size_t i = 0; i < plane.size(); ++i) plane[i] = fp_normalize(fp{static_cast<int32_t>((i * 2654435761u) % 7) - 3, 30});
    // Only the four low bands get the checkerboard of about plus and minus 4.3e11, which lifts
    // their variance sum far over 20000. Subband 10 holds the same data in both passes, so a
    // different result can only come from the region chosen.
    if (big)
      for (int k = 0; k < 4; ++k)
        for (int y = 0; y < q_tree[k].ly; ++y)
          for (int x = 0; x < q_tree[k].lx; ++x)
            plane[static_cast<size_t>(q_tree[k].y + y) * w + q_tree[k].x + x] = fp{((x + y) & 1) ? 0x64000000 : -0x64000000, 38};
    variance(&quant_vals, q_tree, Q_TREE_LEN, plane.data(), w, h);
    const Q_TREE& s = q_tree[10];
    const fp whole = variance_region(plane.data(), w, s.x, s.y, s.lx, s.ly);
    // The central region leaves out an eighth of the width on each side and 9/32 of the height
    // above and below: a 64 x 64 band is measured over 48 x 28 from (8, 18).
    const fp central = variance_region(plane.data(), w, s.x + s.lx / 8, s.y + 9 * s.ly / 32, 3 * s.lx / 4, 7 * s.ly / 16);
    const fp got = quant_vals.band_var[10];
    EXPECT_EQ(got.mant, big ? central.mant : whole.mant) << big;
    EXPECT_EQ(got.exp, big ? central.exp : whole.exp) << big;
    EXPECT_NEAR(toDouble(whole), 4.0, 0.2);
  }
}

TEST(WsqQuantiser, VarianceThresholdAndRemovedSubbands) {
  const int w = 388, h = 374;
  build_wsq_trees(w_tree, W_TREE_LEN, q_tree, Q_TREE_LEN, w, h);
  std::vector<fp> plane(static_cast<size_t>(w) * h, fp{0, 0});
  QUANT_VALS qv{};
  qv.rate = 192;
  for (int k = 0; k < NUM_SUBBANDS; ++k) qv.band_var[k] = fp{0x40000000, 12};  // 4096
  // One mantissa step below the 1.01 of subband 21. The pair pins the threshold as inclusive: 20
  // loses its bin width, 21 keeps it.
  qv.band_var[20] = fp{0x40A3D709, 0};
  qv.band_var[21] = fp{0x40A3D70A, 0};  // 1.01
  qv.band_var[22] = fp{0x41000000, 0};  // 1.016: far below its share, removed by the 5 sigma test
  int16_t* sip = nullptr;
  int n = 0;
  ASSERT_EQ(quantize(&sip, &n, &qv, q_tree, Q_TREE_LEN, plane.data(), w, h), 0);
  std::free(sip);
  EXPECT_EQ(qv.bin_width[20].mant, 0);
  EXPECT_EQ(qv.zero_bin_width[20].mant, 0);
  EXPECT_NE(qv.bin_width[21].mant, 0);
  // Subband 22 still has a bin width, so its coefficients are part of n in the count below.
  EXPECT_NE(qv.bin_width[22].mant, 0);
  EXPECT_NEAR(toDouble(qv.zero_bin_width[22]) / toDouble(qv.bin_width[22]), 1.2, 1e-6);
  int64_t coded = 0;
  for (int k = 0; k < NUM_SUBBANDS; ++k)
    if (qv.bin_width[k].mant) coded += q_tree[k].lx * q_tree[k].ly;
  // Coefficients are counted by subband area even though the plane is all zero; only subbands with
  // a zero bin width drop out.
  EXPECT_EQ(n, coded);
  int s1, s2, s3;
  // The three coded blocks must share out exactly the coefficients that quantize produced.
  quant_block_sizes(&s1, &s2, &s3, &qv, w_tree, W_TREE_LEN, q_tree, Q_TREE_LEN);
  EXPECT_EQ(s1 + s2 + s3, n);
  // Nothing to code.
  for (int k = 0; k < NUM_SUBBANDS; ++k) qv.band_var[k] = fp{0x40000000, -3};
  testing::internal::CaptureStderr();
  // Every variance is now 0.125, below 1.01, so no subband is left and the call reports -1.
  EXPECT_EQ(quantize(&sip, &n, &qv, q_tree, Q_TREE_LEN, plane.data(), w, h), -1);
  testing::internal::GetCapturedStderr();
}

TEST(WsqQuantiser, ZeroBinEdge) {
  const fp q{0x40000000, 3};                // Q = 8
  const fp recip{0x40000000, -3};           // 1/8
  const fp z = fp_mul_round(q, FP_1_2);     // 9.6
  fp half = z;
  // Lowering the exponent by one halves the value exactly, giving 4.8, the edge of the zero bin.
  // The edge itself quantises to 0 and the next mantissa up to 1. Beyond it the result is the
  // whole part of (x - 4.8) / 8, plus 1: 32 gives 3.4, so 4. Negative values mirror this.
  half.exp = fp_e16(half.exp - 1);
  const fp above{half.mant + 1, half.exp};
  const struct {
    fp x;
    int want;
  } cases[] = {{half, 0}, {fp{-half.mant, half.exp}, 0}, {above, 1}, {fp{-above.mant, above.exp}, -1},
               {fp{0x40000000, 5}, 4}, {fp{0, 0}, 0}};
  for (const auto& c : cases) {
    // A start value that no case expects, so a call that fails to store its result shows up, even
    // where 0 is wanted.
    int v = 99;
    quantize_coefficient_value(c.x, recip, z, &v);
    EXPECT_EQ(v, c.want) << toDouble(c.x);
  }
  // Beyond 16 bits the value is clamped.
  int v = 0;
  // 2^30 / 8 is about 2^27, far above the 16-bit maximum.
  quantize_coefficient_value(fp{0x40000000, 30}, recip, z, &v);
  EXPECT_EQ(v, 32767);
}

}  // namespace READER_UNITY_ID
