// Raw-frame resampling to 500 ppi, bilinear enlargement of 16-bit planes, byte-mask
// resampling, and the sub-sampling, comparison and summation helpers.
#include <gtest/gtest.h>

#include <vector>

#include "engine/imgmath/QFXImage.h"
#include "engine/imgmath/QFXMathINT16.h"
#include "engine/tests/imgmath/container_test_util.h"

namespace READER_UNITY_ID {

namespace {

using imgmath_test::Real;
using M = QFXMatrix<short>;
using B = QFXMatrix<unsigned char>;

TEST(QFXImage, GeometryAndFactors) {
  QFXImage img(1000, 800, 1000, 512, 512, false);
  EXPECT_EQ(img.DW, 500u);
  EXPECT_EQ(img.DH, 400u);
  // sx = 999 / 499: scaled column 1 reads source columns 2 and 3 with fraction 0.
  EXPECT_EQ(img.colFactors[0], 0);
  EXPECT_EQ(img.colFactors[1], 2);
  QFXImage odd(1002, 800, 1000, 512, 512, false);
  EXPECT_EQ(odd.DW, 500u);  // 501 rounded down to even
  QFXImage fixed(1000, 800, 750, 400, 300, true);
  EXPECT_EQ(fixed.SW, 600u);
  EXPECT_EQ(fixed.DW, 400u);
  EXPECT_EQ(fixed.SH, 450u);
}

TEST(QFXImage, FlatFrameStaysFlatWhereWrittenAndBordersAreKept) {
  const unsigned W = 1000, H = 800;
  std::vector<unsigned char> frame(W * H, 77);
  QFXImage img(W, H, 1000, 512, 420, false);
  std::vector<unsigned char> out(512 * 420, 9);
  ASSERT_TRUE(img.BilinearRescale(frame.data(), out.data()));
  const unsigned r0 = (420 - 400) / 2, c0 = (512 - 500) / 2;
  for (unsigned y = 0; y < 400; ++y)
    for (unsigned x = 0; x < 500; ++x) {
      const unsigned char v = out[(r0 + y) * 512 + c0 + x];
      const bool written = x >= 1 && x <= 498 && y >= 1 && y <= 398;
      ASSERT_EQ(v, written ? 77 : 9) << x << "," << y;
    }
  // Transposed: O1 rows of O2 bytes.
  QFXImage t(W, H, 1000, 512, 420, false);
  std::vector<unsigned char> tout(512 * 420, 0);
  ASSERT_TRUE(t.BilinearRescaleFlipAndRotate(frame.data(), tout.data(), 0, 0));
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
  EXPECT_EQ(grey[5 * W + W - 3], 77);
  EXPECT_EQ(grey[5 * W + W - 2], 0);
  EXPECT_EQ(grey[0 * W + 5], 0);
}

TEST(QFXImage, RefusesWhatDoesNotFit) {
  std::vector<unsigned char> frame(1100 * 800, 1), out(600 * 600, 0);
  QFXImage small(1000, 800, 1000, 400, 400, false);  // 500 x 400 into 400 columns
  EXPECT_FALSE(small.BilinearRescale(frame.data(), out.data()));
  EXPECT_FALSE(small.BilinearRescaleFlipAndRotate(frame.data(), out.data(), 0, 0));
  QFXImage wide(1100, 800, 1000, 600, 600, false);  // mosaic rows above 1024 bytes
  EXPECT_FALSE(wide.Bayer2GrayBilinearRescaleFlipAndRotate(frame.data(), out.data()));
  EXPECT_TRUE(wide.BilinearRescale(frame.data(), out.data()));
  QFXImage shifted(1000, 800, 1000, 600, 600, false);
  EXPECT_FALSE(shifted.BilinearRescaleFlipAndRotate(frame.data(), out.data(), 1, 0));  // region leaves the frame
  QFXImage lowRes(100, 100, 200, 600, 600, false);  // 250 x 250 from 100 x 100: no table for it
  EXPECT_FALSE(lowRes.BilinearRescale(frame.data(), out.data()));
}

TEST(RescaleBiL, ExactDoubling) {
  M src, dst;
  imgmath_test::Fill<short>(src, 2, 1, {0, 100});
  src.qshift = 7;
  dst.Init(4, 2, nullptr);
  ASSERT_TRUE(QFXMathINT16::RescaleBiLX2(&dst, &src));
  EXPECT_EQ(Real(dst), (std::vector<short>{0, 25, 75, 100, 0, 25, 75, 100}));
  EXPECT_EQ(dst.qshift, 7);
  M one, four;
  imgmath_test::Fill<short>(one, 1, 1, {-9});
  four.Init(2, 2, nullptr);
  ASSERT_TRUE(QFXMathINT16::RescaleBiL(&four, &one));
  EXPECT_EQ(Real(four), (std::vector<short>{-9, -9, -9, -9}));
  M wrong;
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
  EXPECT_EQ(big.real[1 * 25 + 1], src.real[0]);
  EXPECT_EQ(big.real[1 * 25 + 0], src.real[0]);  // border column repeats the source row
  // A flat plane stays flat.
  M flat, flatBig;
  flat.Init(6, 6, nullptr);
  for (unsigned i = 0; i < 36; ++i) flat.real[i] = 1234;
  flatBig.Init(9, 8, nullptr);
  ASSERT_TRUE(QFXMathINT16::RescaleBiL(&flatBig, &flat));
  EXPECT_EQ(Real(flatBig), std::vector<short>(72, 1234));
}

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
  EXPECT_FALSE(QFXMathINT16::RescaleX4(&d4, &src));
  B tall, half, more;
  tall.Init(1, 100, nullptr);
  for (unsigned r = 0; r < 100; ++r) tall.real[r] = static_cast<unsigned char>(r);
  half.Init(1, 50, nullptr);
  ASSERT_TRUE(QFXMathINT16::Rescale(&half, &tall));
  for (unsigned r = 0; r < 50; ++r) ASSERT_EQ(half.real[r], 2 * r + 1);
  more.Init(1, 150, nullptr);
  more.real[149] = 201;
  ASSERT_TRUE(QFXMathINT16::Rescale(&more, &tall));
  EXPECT_EQ(more.real[149], 201);  // past the centre of the last source row
  EXPECT_EQ(more.real[148], 99);
}

TEST(Helpers, SubMatrixStepsFourAndTwo) {
  B src;
  src.Init(6, 6, nullptr);
  for (unsigned i = 0; i < 36; ++i) src.real[i] = static_cast<unsigned char>(i);
  B d4;
  ASSERT_TRUE((QFXOperation<unsigned char, 4>::GetSubMatrix(&d4, &src, 1, 1)));
  EXPECT_EQ(d4.cols, 2u);
  EXPECT_EQ(Real(d4), (std::vector<unsigned char>{7, 11, 31, 35}));
  B d2;
  ASSERT_TRUE((QFXOperation<unsigned char, 2>::GetSubMatrix(&d2, &src, 1, 0)));
  EXPECT_EQ(Real(d2), (std::vector<unsigned char>{1, 3, 5, 13, 15, 17, 25, 27, 29}));
  B col;
  ASSERT_TRUE((QFXOperation<unsigned char, 2>::GetSubMatrix(&col, &src, 5, 0)));
  EXPECT_EQ(col.cols, 1u);
  B given;
  given.Init(10, 1, nullptr);  // an existing buffer is used as it is
  ASSERT_TRUE((QFXOperation<unsigned char, 4>::GetSubMatrix(&given, &src, 1, 1)));
  EXPECT_EQ(given.cols, 10u);
  EXPECT_EQ(given.real[3], 35);
  B out;
  EXPECT_FALSE((QFXOperation<unsigned char, 4>::GetSubMatrix(&out, &src, 6, 0)));
  EXPECT_FALSE((QFXOperation<unsigned char, 4>::GetSubMatrix(&out, &src, 0, 6)));
  B cpx;
  cpx.InitComplex(6, 6, nullptr, nullptr);
  cpx.imag[7] = 5;
  ASSERT_TRUE((QFXOperation<unsigned char, 4>::GetSubMatrix(&out, &cpx, 1, 1)));
  EXPECT_EQ(out.imag[0], 5);
}

TEST(Helpers, IsEqualAndSumAlongDim) {
  QFXCube<unsigned char> src, dst, other;
  src.Init(3, 1, 1, nullptr);
  src.real[1] = 7;
  dst.Init(3, 1, 1, nullptr);
  ASSERT_TRUE(QFXMathINT16::IsEqual(&dst, &src, 0));
  EXPECT_EQ(std::vector<unsigned char>(dst.real, dst.real + 3), (std::vector<unsigned char>{1, 0, 1}));
  QFXCube<unsigned char> six, eight;
  six.Init(3, 2, 1, nullptr);
  eight.Init(4, 2, 1, nullptr);
  EXPECT_FALSE(QFXMathINT16::IsEqual(&six, &eight, 0));
  QFXCube<unsigned char> e1, e2;
  EXPECT_TRUE(QFXMathINT16::IsEqual(&e1, &e2, 0));
  QFXQuad<float> q;
  q.Init(1, 1, 1, 3, nullptr);
  q.real[0] = 1.0f;
  q.real[1] = 2.0f;
  q.real[2] = 4.0f;
  QFXCube<float> sum;
  sum.Init(1, 1, 1, nullptr);
  ASSERT_TRUE(QFXMath::SumAlongDim(&sum, &q, 4));
  EXPECT_EQ(sum.real[0], 7.0f);
  EXPECT_FALSE(QFXMath::SumAlongDim(&sum, &q, 3));
}

}  // namespace

}  // namespace READER_UNITY_ID
