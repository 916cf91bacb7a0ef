// Raw-frame resampling to 500 ppi, bilinear enlargement of 16-bit planes, byte-mask
// resampling, and the sub-sampling, comparison and summation helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "engine/imgmath/QFXImage.h"
#include "engine/imgmath/QFXMathINT16.h"
#include "engine/tests/imgmath/container_test_util.h"

namespace READER_UNITY_ID {

namespace {

using imgmath_test::Real;
using M = QFXMatrix<short>;
using B = QFXMatrix<unsigned char>;

// DW and DH are the frame size scaled from the sensor's ppi to 500: 1000 * 500 / 1000 = 500
// columns and 800 * 500 / 1000 = 400 rows. In colFactors the fraction comes first and the source
// column second, so entries 0 and 1 belong together.
TEST(QFXImage, GeometryAndFactors) {
  QFXImage img(1000, 800, 1000, 512, 512, false);
  EXPECT_EQ(img.DW, 500u);
  EXPECT_EQ(img.DH, 400u);
  // sx = 999 / 499: scaled column 1 reads source columns 2 and 3 with fraction 0.
  EXPECT_EQ(img.colFactors[0], 0);
  EXPECT_EQ(img.colFactors[1], 2);
  QFXImage odd(1002, 800, 1000, 512, 512, false);
  EXPECT_EQ(odd.DW, 500u);  // 501 rounded down to even
  // With the last argument true the source region is derived from the output size instead of the
  // whole frame: 400 * 750 / 500 = 600 columns and 300 * 750 / 500 = 450 rows, and DW then equals
  // the requested 400.
  QFXImage fixed(1000, 800, 750, 400, 300, true);
  EXPECT_EQ(fixed.SW, 600u);
  EXPECT_EQ(fixed.DW, 400u);
  EXPECT_EQ(fixed.SH, 450u);
}

// The output is prefilled with 9 and the frame holds 77, so each byte tells whether the rescaler
// wrote it. A flat input also shows that the interpolation weights add up to one after rounding.
TEST(QFXImage, FlatFrameStaysFlatWhereWrittenAndBordersAreKept) {
  const unsigned W = 1000, H = 800;
  std::vector<unsigned char> frame(W * H, 77);
  QFXImage img(W, H, 1000, 512, 420, false);
  std::vector<unsigned char> out(512 * 420, 9);
  ASSERT_TRUE(img.BilinearRescale(frame.data(), out.data()));
  // The 500 x 400 result is centred in the 512 x 420 output, which leaves 10 rows above it and 6
  // columns to its left.
  const unsigned r0 = (420 - 400) / 2, c0 = (512 - 500) / 2;
  for (unsigned y = 0; y < 400; ++y)
    for (unsigned x = 0; x < 500; ++x) {
      const unsigned char v = out[(r0 + y) * 512 + c0 + x];
      // The outermost ring of the scaled image (columns 0 and 499, rows 0 and 399) is left as the
      // caller had it. A caller that needs defined borders has to fill the buffer beforehand.
      const bool written = x >= 1 && x <= 498 && y >= 1 && y <= 398;
      ASSERT_EQ(v, written ? 77 : 9) << x << "," << y;
    }
  // Transposed: O1 rows of O2 bytes.
  QFXImage t(W, H, 1000, 512, 420, false);
  std::vector<unsigned char> tout(512 * 420, 0);
  ASSERT_TRUE(t.BilinearRescaleFlipAndRotate(frame.data(), tout.data(), 0, 0));
  // In the transposed layout the scaled column picks the output row and the scaled row picks the
  // byte in it, so the stride is 420 and c0 moves to the row term. Column 7, row 5 is inside the
  // written area, while column 0 is on the untouched ring.
  EXPECT_EQ(tout[(c0 + 7) * 420 + r0 + 5], 77);
  EXPECT_EQ(tout[(c0 + 0) * 420 + r0 + 5], 0);
  // Mosaic to grey: 77 wherever the interpolation reads computed grey columns.
  std::vector<unsigned char> gout(512 * 420, 0);
  ASSERT_TRUE(t.Bayer2GrayBilinearRescaleFlipAndRotate(frame.data(), gout.data()));
  EXPECT_EQ(gout[(c0 + 498) * 420 + r0 + 200], 77);  // reads grey columns 996 and 997
  EXPECT_EQ(gout[(c0 + 250) * 420 + r0 + 100], 77);
  std::vector<unsigned char> grey(W * H, 0);
  ASSERT_TRUE(t.Bayer2Gray(frame.data(), grey.data()));
  EXPECT_EQ(grey[5 * W + 1], 77);
  // Column W - 3 = 997 still gets a grey value and W - 2 = 998 does not. That is just enough for
  // scaled column 498, whose source position is 498 * 999 / 499 = 996.998.
  EXPECT_EQ(grey[5 * W + W - 3], 77);
  EXPECT_EQ(grey[5 * W + W - 2], 0);
  EXPECT_EQ(grey[0 * W + 5], 0);
}

TEST(QFXImage, RefusesWhatDoesNotFit) {
  // Both buffers are sized for the largest case below, 1100 x 800 in and 600 x 600 out, so a call
  // that is accepted stays inside them.
  std::vector<unsigned char> frame(1100 * 800, 1), out(600 * 600, 0);
  QFXImage small(1000, 800, 1000, 400, 400, false);  // 500 x 400 into 400 columns
  EXPECT_FALSE(small.BilinearRescale(frame.data(), out.data()));
  EXPECT_FALSE(small.BilinearRescaleFlipAndRotate(frame.data(), out.data(), 0, 0));
  QFXImage wide(1100, 800, 1000, 600, 600, false);  // mosaic rows above 1024 bytes
  EXPECT_FALSE(wide.Bayer2GrayBilinearRescaleFlipAndRotate(frame.data(), out.data()));
  // The same object is accepted here, so the row limit belongs to the mosaic path and not to the
  // geometry: 1100 columns scale to 550, which fits in 600.
  EXPECT_TRUE(wide.BilinearRescale(frame.data(), out.data()));
  QFXImage shifted(1000, 800, 1000, 600, 600, false);
  // The region already covers the full 1000 x 800 frame, so even an offset of one has no room.
  EXPECT_FALSE(shifted.BilinearRescaleFlipAndRotate(frame.data(), out.data(), 1, 0));  // region leaves the frame
  QFXImage lowRes(100, 100, 200, 600, 600, false);  // 250 x 250 from 100 x 100: no table for it
  EXPECT_FALSE(lowRes.BilinearRescale(frame.data(), out.data()));
}

// Doubling keeps the end samples and mixes neighbours 3:1. Between 0 and 100 that gives (0 + 100 +
// 2) >> 2 = 25 and (0 + 300 + 2) >> 2 = 75. With a single source row there is nothing to mix
// vertically, so both output rows are the same. The shift travels with the data.
TEST(RescaleBiL, ExactDoubling) {
  M src, dst;
  imgmath_test::Fill<short>(src, 2, 1, {0, 100});
  src.qshift = 7;
  dst.Init(4, 2, nullptr);
  ASSERT_TRUE(QFXMathINT16::RescaleBiLX2(&dst, &src));
  EXPECT_EQ(Real(dst), (std::vector<short>{0, 25, 75, 100, 0, 25, 75, 100}));
  EXPECT_EQ(dst.qshift, 7);
  M one, four;
  // A single sample has no neighbour to mix with, so the rule for the ends fills all four outputs,
  // and the negative value must come through without a rounding change.
  imgmath_test::Fill<short>(one, 1, 1, {-9});
  four.Init(2, 2, nullptr);
  ASSERT_TRUE(QFXMathINT16::RescaleBiL(&four, &one));
  EXPECT_EQ(Real(four), (std::vector<short>{-9, -9, -9, -9}));
  M wrong;
  // The doubling form insists on exactly twice each side; 3 x 2 is refused because a 2 x 1 source
  // needs 4 x 2.
  wrong.Init(3, 2, nullptr);
  EXPECT_FALSE(QFXMathINT16::RescaleBiLX2(&wrong, &src));
}

TEST(RescaleBiL, GeneralEnlargement) {
  M src;
  src.Init(5, 4, nullptr);
  for (unsigned i = 0; i < 20; ++i) src.real[i] = static_cast<short>(i * 37 % 101);
  M same;
  same.Init(5, 4, nullptr);
  ASSERT_TRUE(QFXMathINT16::RescaleBiL(&same, &src));
  EXPECT_EQ(Real(same), Real(src));  // steps 16384: the source again
  M smaller;
  // Shrinking either side alone is enough for a refusal, so the width and the height are tried
  // separately. An uninitialised destination is refused as well, since the target size is read
  // from it.
  smaller.Init(4, 4, nullptr);
  EXPECT_FALSE(QFXMathINT16::RescaleBiL(&smaller, &src));
  smaller.Init(5, 3, nullptr);
  EXPECT_FALSE(QFXMathINT16::RescaleBiL(&smaller, &src));
  M empty;
  EXPECT_FALSE(QFXMathINT16::RescaleBiL(&empty, &src));
  // Five times larger: positions before the first sample are held at the source.
  M big;
  big.Init(25, 20, nullptr);
  ASSERT_TRUE(QFXMathINT16::RescaleBiL(&big, &src));
  // Output index 1 has its centre at 1.5 / 5 = 0.3 source pixels, ahead of the first sample's
  // centre at 0.5, so the value is held and not extrapolated.
  EXPECT_EQ(big.real[1 * 25 + 1], src.real[0]);
  EXPECT_EQ(big.real[1 * 25 + 0], src.real[0]);  // border column repeats the source row
  // A flat plane stays flat.
  M flat, flatBig;
  flat.Init(6, 6, nullptr);
  for (unsigned i = 0; i < 36; ++i) flat.real[i] = 1234;
  // The two sides grow by different factors, 1.5 and 1.33, so the fractional weights vary along
  // both axes. Any pair of weights that did not sum to one would show up as a value other than
  // 1234.
  flatBig.Init(9, 8, nullptr);
  ASSERT_TRUE(QFXMathINT16::RescaleBiL(&flatBig, &flat));
  EXPECT_EQ(Real(flatBig), std::vector<short>(72, 1234));
}

// Rescale picks its method from the ratio of the sizes. At four times, source pixel 1 fills rows 0
// to 3 and columns 0 to 3 of d8, so the change to 2 falls at column 4 and the change to 3 at row
// 4.
TEST(Rescale, ByteMasks) {
  B src;
  imgmath_test::Fill<unsigned char>(src, 2, 2, {1, 2, 3, 4});
  B d8, d4;
  d8.Init(8, 8, nullptr);
  d4.Init(4, 4, nullptr);
  ASSERT_TRUE(QFXMathINT16::Rescale(&d8, &src));
  EXPECT_EQ(d8.real[3 * 8 + 3], 1);
  EXPECT_EQ(d8.real[3 * 8 + 4], 2);
  EXPECT_EQ(d8.real[4 * 8 + 0], 3);
  EXPECT_EQ(d8.real[7 * 8 + 7], 4);
  ASSERT_TRUE(QFXMathINT16::Rescale(&d4, &src));
  EXPECT_EQ(Real(d4), (std::vector<unsigned char>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));
  // The fixed-factor form checks the sizes itself: 4 x 4 is only twice the 2 x 2 source.
  EXPECT_FALSE(QFXMathINT16::RescaleX4(&d4, &src));
  B tall, half, more;
  tall.Init(1, 100, nullptr);
  for (unsigned r = 0; r < 100; ++r) tall.real[r] = static_cast<unsigned char>(r);
  half.Init(1, 50, nullptr);
  ASSERT_TRUE(QFXMathINT16::Rescale(&half, &tall));
  // At step 2 the centre of output row r lies at 2r + 1 in source units, so the odd source rows
  // are the ones picked.
  for (unsigned r = 0; r < 50; ++r) ASSERT_EQ(half.real[r], 2 * r + 1);
  more.Init(1, 150, nullptr);
  // The marker shows that the byte form leaves rows it does not reach alone. The step is 2/3 and
  // the last reached row is (99.5 - 1/3) / (2/3) = 148.75, cut to 148.
  more.real[149] = 201;
  ASSERT_TRUE(QFXMathINT16::Rescale(&more, &tall));
  EXPECT_EQ(more.real[149], 201);  // past the centre of the last source row
  EXPECT_EQ(more.real[148], 99);
}

// The resampling rules written out element by element, as references for the row-wise forms.
namespace reference {

// Reference for doubling, done as two passes with rounding after each. The order and the
// intermediate rounding are part of the rule: a single 16-weight sum over four pixels could differ
// in the last bit.
std::vector<short> DoubledBilinear(const std::vector<short>& x, unsigned w, unsigned h) {
  const unsigned W = 2 * w;
  // The nearer sample a has weight 3. Adding 2 before the shift rounds to nearest, with halves
  // going up, also for negative sums. The 32-bit operands are needed because 3 * 32767 does not
  // fit in 16 bits.
  auto mix = [](int32_t a, int32_t b) { return static_cast<short>((3 * a + b + 2) >> 2); };
  // Horizontal pass at every source row: ends kept, then the two mixes of each pair.
  std::vector<int32_t> hor(static_cast<size_t>(W) * h);
  for (unsigned r = 0; r < h; ++r) {
    const short* s = x.data() + static_cast<size_t>(r) * w;
    int32_t* o = hor.data() + static_cast<size_t>(r) * W;
    o[0] = s[0];
    for (unsigned k = 0; k + 1 < w; ++k) {
      o[1 + 2 * k] = (3 * s[k] + s[k + 1] + 2) >> 2;
      o[2 + 2 * k] = (s[k] + 3 * s[k + 1] + 2) >> 2;
    }
    o[W - 1] = s[w - 1];
  }
  std::vector<short> out(static_cast<size_t>(W) * 2 * h);
  // The first and last output rows are copies of the first and last horizontal results. With h = 1
  // both come from the same row, and the loop below does not run.
  for (unsigned k = 0; k < W; ++k) {
    out[k] = static_cast<short>(hor[k]);
    out[static_cast<size_t>(2 * h - 1) * W + k] = static_cast<short>(hor[static_cast<size_t>(h - 1) * W + k]);
  }
  // Step i fills the two output rows between source rows i - 1 and i, namely 2i - 1, which leans
  // to the upper row, and 2i, which leans to the lower one.
  for (unsigned i = 1; i < h; ++i)
    for (unsigned k = 0; k < W; ++k) {
      const int32_t a = hor[static_cast<size_t>(i - 1) * W + k], b = hor[static_cast<size_t>(i) * W + k];
      out[static_cast<size_t>(2 * i - 1) * W + k] = mix(a, b);
      out[static_cast<size_t>(2 * i) * W + k] = mix(b, a);
    }
  return out;
}

template <class T>
std::vector<T> Replicated(const std::vector<T>& x, unsigned w, unsigned h, unsigned k) {
  std::vector<T> out(static_cast<size_t>(w) * h * k * k);
  // Integer division maps k consecutive outputs to one source index; with k = 4, outputs 4 to 7
  // all read index 1.
  for (unsigned y = 0; y < h * k; ++y)
    for (unsigned c = 0; c < w * k; ++c) out[static_cast<size_t>(y) * w * k + c] = x[(y / k) * w + c / k];
  return out;
}

// Nearest neighbour of byte masks: the source index of destination index i in single
// precision with the fused multiply-add of the sampling rule.
std::vector<unsigned char> NearestBytes(const std::vector<unsigned char>& x, unsigned w, unsigned h, unsigned W,
                                        unsigned H, std::vector<unsigned char> out) {
  auto last = [](unsigned n, float s) { return static_cast<long>(std::fma(-s, 0.5f, static_cast<float>(n - 1) + 0.5f) / s); };
  auto index = [](unsigned i, float s, unsigned n) {
    // The fused form rounds once where a separate multiply and add would round twice. Near a whole
    // number that can change the truncated index, so the reference must keep std::fma to agree
    // with the code under test.
    long v = static_cast<long>(std::fma(s, static_cast<float>(i), 0.5f) + ((1.0f - s) * -0.5f));
    return static_cast<unsigned>(std::min<long>(std::max<long>(v, 0), static_cast<long>(n) - 1));
  };
  const float sy = static_cast<float>(h) / static_cast<float>(H), sx = static_cast<float>(w) / static_cast<float>(W);
  const long lastRow = std::min<long>(last(h, sy), static_cast<long>(H) - 1);
  const long lastCol = std::min<long>(last(w, sx), static_cast<long>(W) - 1);
  for (long i = 0; i <= lastRow; ++i)
    for (long j = 0; j <= lastCol; ++j)
      out[static_cast<size_t>(i) * W + j] = x[index(static_cast<unsigned>(i), sy, h) * w + index(static_cast<unsigned>(j), sx, w)];
  return out;
}

// The same for 16-bit planes, whose rule has no fused multiply-add and clears what it does not reach.
std::vector<short> NearestShorts(const std::vector<short>& x, unsigned w, unsigned h, unsigned W, unsigned H) {
  auto last = [](unsigned n, float s) {
    // This is the largest output index whose centre is not past the centre of the last source
    // sample. A negative value is turned into 0 explicitly before the cast.
    const float v = ((static_cast<float>(n - 1) + 0.5f) - 0.5f * s) / s;
    return v < 0.0f ? 0L : static_cast<long>(v);
  };
  auto index = [](unsigned i, float s, unsigned n) {
    // For a tripling, s = 1/3, index 2 gives 0.667 + 0.5 - 0.333 = 0.83 and reads sample 0, while
    // index 3 gives 1.17 and reads sample 1.
    const float v = (s * static_cast<float>(i) + 0.5f) - 0.5f * (1.0f - s);
    long idx = v < 0.0f ? 0 : static_cast<long>(v);
    return static_cast<unsigned>(std::min<long>(idx, static_cast<long>(n) - 1));
  };
  std::vector<short> out(static_cast<size_t>(W) * H, 0);
  const float sy = static_cast<float>(h) / static_cast<float>(H), sx = static_cast<float>(w) / static_cast<float>(W);
  const long lastRow = std::min<long>(last(h, sy), static_cast<long>(H) - 1);
  const long lastCol = std::min<long>(last(w, sx), static_cast<long>(W) - 1);
  for (long i = 0; i <= lastRow; ++i)
    for (long j = 0; j <= lastCol; ++j)
      out[static_cast<size_t>(i) * W + j] = x[index(static_cast<unsigned>(i), sy, h) * w + index(static_cast<unsigned>(j), sx, w)];
  return out;
}

// Random values that reach both ends of the type now and then.
template <class T>
std::vector<T> Values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<T> v(n);
  for (auto& e : v) {
    const uint32_t r = rng();
    e = static_cast<T>(r % 7 == 0 ? std::numeric_limits<T>::max() : r % 7 == 1 ? std::numeric_limits<T>::min() : r >> 8);
  }
  return v;
}

}  // namespace reference

TEST(Rescale, RowFormsEqualTheElementRules) {
  // Sides below, at and past the vector widths.
  const unsigned sizes[][2] = {{1, 1}, {2, 1}, {1, 3}, {7, 5}, {8, 2}, {16, 3}, {17, 9}, {33, 17}, {70, 44}, {176, 136}};
  for (const auto& z : sizes) {
    const unsigned w = z[0], h = z[1];
    SCOPED_TRACE(testing::Message() << w << " x " << h);
    M s16;
    s16.Init(w, h, nullptr);
    const std::vector<short> v16 = reference::Values<short>(static_cast<size_t>(w) * h, w * 31 + h);
    std::copy(v16.begin(), v16.end(), s16.real);
    M d16;
    d16.Init(2 * w, 2 * h, nullptr);
    ASSERT_TRUE(QFXMathINT16::RescaleBiLX2(&d16, &s16));
    EXPECT_EQ(Real(d16), reference::DoubledBilinear(v16, w, h));
    B s8;
    s8.Init(w, h, nullptr);
    const std::vector<unsigned char> v8 = reference::Values<unsigned char>(static_cast<size_t>(w) * h, w * 17 + h);
    std::copy(v8.begin(), v8.end(), s8.real);
    // Whole factors must give pure replication for both element types. Unlike RescaleBiLX2 above,
    // Rescale at factor two does not blend 16-bit planes.
    for (unsigned k : {2u, 4u}) {
      B d8;
      d8.Init(k * w, k * h, nullptr);
      ASSERT_TRUE(QFXMathINT16::Rescale(&d8, &s8));
      EXPECT_EQ(Real(d8), reference::Replicated(v8, w, h, k)) << k;
      M r16;
      r16.Init(k * w, k * h, nullptr);
      ASSERT_TRUE(QFXMathINT16::Rescale(&r16, &s16));
      EXPECT_EQ(Real(r16), reference::Replicated(v16, w, h, k)) << k;
    }
    // Factors that are not whole: smaller, larger, and each side its own way.
    const unsigned targets[][2] = {{w / 2 + 1, h / 2 + 1}, {3 * w, 3 * h}, {w + 3, (h + 1) / 2}, {5 * w / 3 + 1, h}};
    for (const auto& t : targets) {
      const unsigned W = t[0], H = t[1];
      if (W == 2 * w && H == 2 * h) continue;
      SCOPED_TRACE(testing::Message() << "to " << W << " x " << H);
      B n8;
      n8.Init(W, H, nullptr);
      // The fill with 5 is captured in before and handed to the reference, so untouched bytes are
      // compared too and a stray write past the last reached row or column fails the test.
      for (unsigned i = 0; i < n8.count; ++i) n8.real[i] = 5;
      const std::vector<unsigned char> before = Real(n8);
      ASSERT_TRUE(QFXMathINT16::Rescale(&n8, &s8));
      EXPECT_EQ(Real(n8), reference::NearestBytes(v8, w, h, W, H, before));
      M n16;
      n16.Init(W, H, nullptr);
      ASSERT_TRUE(QFXMathINT16::Rescale(&n16, &s16));
      EXPECT_EQ(Real(n16), reference::NearestShorts(v16, w, h, W, H));
    }
  }
}

TEST(Helpers, SubMatrixStepsFourAndTwo) {
  B src;
  src.Init(6, 6, nullptr);
  // Each element holds its own index, so a result can be read back as a position: 7 is row 1,
  // column 1, and 35 is row 5, column 5.
  for (unsigned i = 0; i < 36; ++i) src.real[i] = static_cast<unsigned char>(i);
  B d4;
  ASSERT_TRUE((QFXOperation<unsigned char, 4>::GetSubMatrix(&d4, &src, 1, 1)));
  EXPECT_EQ(d4.cols, 2u);
  EXPECT_EQ(Real(d4), (std::vector<unsigned char>{7, 11, 31, 35}));
  B d2;
  // The column offset comes before the row offset: (1, 0) starts at element 1, not at element 6.
  ASSERT_TRUE((QFXOperation<unsigned char, 2>::GetSubMatrix(&d2, &src, 1, 0)));
  EXPECT_EQ(Real(d2), (std::vector<unsigned char>{1, 3, 5, 13, 15, 17, 25, 27, 29}));
  B col;
  // Starting at the last column still yields one column, so the output width is the remaining
  // width divided by the step, rounded up.
  ASSERT_TRUE((QFXOperation<unsigned char, 2>::GetSubMatrix(&col, &src, 5, 0)));
  EXPECT_EQ(col.cols, 1u);
  B given;
  given.Init(10, 1, nullptr);  // an existing buffer is used as it is
  ASSERT_TRUE((QFXOperation<unsigned char, 4>::GetSubMatrix(&given, &src, 1, 1)));
  EXPECT_EQ(given.cols, 10u);
  // The four samples are stored back to back, without regard to the width of 10, so the last one
  // lands at index 3.
  EXPECT_EQ(given.real[3], 35);
  B out;
  // An offset equal to the side already lies outside and is refused, on either axis.
  EXPECT_FALSE((QFXOperation<unsigned char, 4>::GetSubMatrix(&out, &src, 6, 0)));
  EXPECT_FALSE((QFXOperation<unsigned char, 4>::GetSubMatrix(&out, &src, 0, 6)));
  B cpx;
  cpx.InitComplex(6, 6, nullptr, nullptr);
  cpx.imag[7] = 5;
  // The empty output takes on the source's complex form, and both parts are sampled at the same
  // positions: imag[7] is row 1, column 1, the first sample.
  ASSERT_TRUE((QFXOperation<unsigned char, 4>::GetSubMatrix(&out, &cpx, 1, 1)));
  EXPECT_EQ(out.imag[0], 5);
}

TEST(Helpers, IsEqualAndSumAlongDim) {
  QFXCube<unsigned char> src, dst, other;
  src.Init(3, 1, 1, nullptr);
  src.real[1] = 7;
  dst.Init(3, 1, 1, nullptr);
  // The result is a mask with 1 where the element equals the given value and 0 elsewhere. The two
  // elements not set here are expected to be zero from Init.
  ASSERT_TRUE(QFXMathINT16::IsEqual(&dst, &src, 0));
  EXPECT_EQ(std::vector<unsigned char>(dst.real, dst.real + 3), (std::vector<unsigned char>{1, 0, 1}));
  QFXCube<unsigned char> six, eight;
  six.Init(3, 2, 1, nullptr);
  eight.Init(4, 2, 1, nullptr);
  EXPECT_FALSE(QFXMathINT16::IsEqual(&six, &eight, 0));
  QFXCube<unsigned char> e1, e2;
  // Two empty cubes have matching sizes, so the comparison succeeds with nothing to do, while 3 x
  // 2 against 4 x 2 above is refused.
  EXPECT_TRUE(QFXMathINT16::IsEqual(&e1, &e2, 0));
  QFXQuad<float> q;
  q.Init(1, 1, 1, 3, nullptr);
  q.real[0] = 1.0f;
  q.real[1] = 2.0f;
  q.real[2] = 4.0f;
  QFXCube<float> sum;
  sum.Init(1, 1, 1, nullptr);
  // Dimensions are counted from 1, so 4 names the last size and the three values add up to 1 + 2 +
  // 4 = 7. Summing over dimension 3 is refused.
  ASSERT_TRUE(QFXMath::SumAlongDim(&sum, &q, 4));
  EXPECT_EQ(sum.real[0], 7.0f);
  EXPECT_FALSE(QFXMath::SumAlongDim(&sum, &q, 3));
}

}  // namespace

}  // namespace READER_UNITY_ID
