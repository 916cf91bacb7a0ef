// The mask filters and geometry routines: region areas at the threshold, holes, foreground
// that is not 1, the flat-run erosion, many regions, the centroid origin, cropping and the
// transposing resample, with the refusals of bad windows and sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "engine/formation/MaskFilters.h"

namespace READER_UNITY_ID {

typedef std::vector<unsigned char> Bytes;

void Fill(Bytes& m, unsigned cols, unsigned r0, unsigned c0, unsigned h, unsigned w, unsigned char v = 1) {
  for (unsigned r = r0; r < r0 + h; ++r)
    for (unsigned c = c0; c < c0 + w; ++c) m[size_t(r) * cols + c] = v;
}

size_t Ones(const Bytes& m) { return size_t(std::count(m.begin(), m.end(), 1)); }

TEST(MaskFilter, RegionsAboveTheAreaThresholdOfEachFactor) {
  // T working pixels are dropped, T + 1 kept: 200, 100 and 50 for factors 1, 2 and 4.
  for (unsigned factor : {1u, 2u, 4u}) {
    const unsigned t = 200 / factor, cols = 256, rows = 128;
    for (unsigned extra : {0u, 1u}) {
      SCOPED_TRACE(std::to_string(factor) + " +" + std::to_string(extra));
      Bytes in(cols * rows, 0), out(cols * rows, 7);
      // A strip t + extra working pixels long, one working row high, away from the border.
      Fill(in, cols, 8 * factor, 4 * factor, factor, (t + extra) * factor);
      unsigned area = 99;
      const unsigned n = QFXFilterMask(in.data(), out.data(), cols, rows, factor, &area);
      EXPECT_EQ(n, area);
      EXPECT_EQ(n, extra ? (t + 1) * factor * factor : 0u);
      EXPECT_EQ(Ones(out), n);
      EXPECT_EQ(size_t(std::count(out.begin(), out.end(), 0)) + n, out.size());  // only 0 and 1
    }
  }
}

TEST(MaskFilter, HolesFilledBorderBackgroundKeptOtherBytesIgnored) {
  const unsigned cols = 60, rows = 60;
  Bytes ring(cols * rows, 0);
  Fill(ring, cols, 10, 10, 30, 30);
  Fill(ring, cols, 15, 15, 20, 20, 0);
  Bytes out(cols * rows);
  unsigned area = 0;
  EXPECT_EQ(QFXFilterMask(ring.data(), out.data(), cols, rows, 1, &area), 900u);  // inside filled
  // A U open to the border keeps its opening.
  Bytes u(cols * rows, 0);
  Fill(u, cols, 0, 10, 40, 30);
  Fill(u, cols, 0, 20, 30, 10, 0);
  EXPECT_EQ(QFXFilterMask(u.data(), out.data(), cols, rows, 1, &area), 900u);
  // 255 is not foreground; a null input is all background; the filter works in place.
  Bytes all255(cols * rows, 255);
  EXPECT_EQ(QFXFilterMask(all255.data(), all255.data(), cols, rows, 1, &area), 0u);
  EXPECT_EQ(Ones(all255), 0u);
  EXPECT_EQ(QFXFilterMask(nullptr, out.data(), cols, rows, 1, &area), 0u);
  EXPECT_EQ(QFXFilterMask(ring.data(), nullptr, cols, rows, 1, &area), 900u);
  EXPECT_EQ(QFXFilterMask(ring.data(), ring.data(), cols, rows, 1, &area), 900u);
  EXPECT_EQ(Ones(ring), 900u);
}

TEST(MaskFilter, RefusesFactorZeroAndAnEmptyWorkingSize) {
  Bytes in(16, 1), out(16, 7);
  unsigned area = 5;
  EXPECT_EQ(QFXFilterMask(in.data(), out.data(), 4, 4, 0, &area), 0u);
  EXPECT_EQ(QFXFilterMask2(in.data(), out.data(), 4, 4, 8, &area), 0u);
  EXPECT_EQ(out, Bytes(16, 7));
}

TEST(MaskFilter, AFingerBehindManySpecksIsKept) {
  // 300 single-pixel specks ahead of a 40 x 40 square in scan order.
  const unsigned cols = 700, rows = 100;
  Bytes in(cols * rows, 0);
  for (unsigned k = 0; k < 300; ++k) in[(k / 300) * 2 * cols + 2 * k] = 1;
  Fill(in, cols, 40, 100, 40, 40);
  unsigned area = 0;
  EXPECT_EQ(QFXFilterMask(in.data(), nullptr, cols, rows, 1, &area), 1600u);
}

TEST(MaskFilter, ErosionOfTheSecondFilter) {
  // A solid 3 x 3 square keeps only its centre, which is too small.
  Bytes in(20 * 20, 0);
  Fill(in, 20, 8, 8, 3, 3);
  unsigned area = 9;
  EXPECT_EQ(QFXFilterMask2(in.data(), nullptr, 20, 20, 1, &area), 0u);
  // All ones: the flat runs wrap across row and column ends, so only the ends go.
  QFXMatrix<unsigned char> src, dst;
  src.Init(7, 5, nullptr);
  dst.Init(7, 5, nullptr);
  src.Flood(1);
  dst.qshift = 3;
  EXPECT_EQ(ErodeMask(&src, &dst), 0);
  EXPECT_EQ(dst.real[0], 0);
  EXPECT_EQ(dst.real[34], 0);
  EXPECT_EQ(std::accumulate(dst.real, dst.real + 35, 0), 33);
  EXPECT_EQ(dst.qshift, 0);
  // A plus survives only at its centre.
  src.SetZero();
  for (unsigned i : {3u * 7 + 3, 2u * 7 + 3, 4u * 7 + 3, 3u * 7 + 2, 3u * 7 + 4}) src.real[i] = 1;
  ErodeMask(&src, &dst);
  EXPECT_EQ(std::accumulate(dst.real, dst.real + 35, 0), 1);
  EXPECT_EQ(dst.real[3 * 7 + 3], 1);
}

TEST(MaskGeometry, CentroidOrigin) {
  Bytes empty(100 * 50, 0);
  unsigned x0 = 0, y0 = 0;
  EXPECT_EQ(QFXFindCentroid(empty.data(), 100, 50, 10, 10, 0, &x0, &y0), 1);
  EXPECT_EQ(x0, 1u);
  EXPECT_EQ(y0, 1u);
  EXPECT_EQ(empty[0], 1);
  Bytes m(200 * 100, 0);
  Fill(m, 200, 40, 8, 21, 5);  // centroid at column 10, row 50
  EXPECT_EQ(QFXFindCentroid(m.data(), 200, 100, 100, 20, 5, &x0, &y0), 1);
  EXPECT_EQ(x0, 1u);  // 10 - 50 is below 1
  EXPECT_EQ(y0, 35u);
}

TEST(MaskGeometry, CropWindowsAndTheirRefusals) {
  Bytes src(10 * 8 * 2);
  std::iota(src.begin(), src.end(), 0);
  Bytes dst(16 * 2, 9);
  EXPECT_EQ(QFXCropImageStack(src.data(), dst.data(), 10, 8, 2, 1, 1, 4, 4), 0);
  EXPECT_EQ(dst, Bytes(32, 0));  // a 4 x 4 crop is all frame
  Bytes big(6 * 5, 9);
  EXPECT_EQ(QFXCropImageStack(src.data(), big.data(), 10, 8, 1, 3, 2, 6, 5), 0);
  EXPECT_EQ(big[2 * 6 + 2], src[4 * 10 + 5]);  // inside the frame: the source
  EXPECT_EQ(big[2 * 6 + 1], 0);
  Bytes untouched(6 * 5, 9);
  for (auto args : {std::vector<unsigned>{5, 2, 6, 5}, {3, 4, 6, 5}, {0, 0, 6, 2}, {0, 0, 1, 5}}) {
    EXPECT_EQ(QFXCropImageStack(src.data(), untouched.data(), 10, 8, 1, args[0], args[1], args[2], args[3]), 1);
  }
  EXPECT_EQ(untouched, Bytes(30, 9));
}

TEST(MaskGeometry, RescaleToFiveHundredPpiTransposes) {
  Bytes src(100 * 100);
  for (unsigned r = 0; r < 100; ++r)
    for (unsigned c = 0; c < 100; ++c) src[r * 100 + c] = static_cast<unsigned char>(r * 3 + c * 7);
  Bytes dst(40 * 30);
  EXPECT_EQ(QFXRescaleBil(src.data(), 100, 100, dst.data(), 40, 30, 5, 9, 500), 0);
  for (int i = 0; i < 40; ++i)
    for (int j = 0; j < 30; ++j) ASSERT_EQ(dst[size_t(i) * 30 + j], src[size_t(9 + j) * 100 + 5 + i]) << i << "," << j;
  Bytes keep(40 * 30, 4);
  EXPECT_EQ(QFXRescaleBil(src.data(), 100, 100, keep.data(), 40, 30, 5, 9, 0), 1);
  EXPECT_EQ(QFXRescaleBil(src.data(), 100, 100, keep.data(), 40, 30, 61, 9, 500), 1);  // window past the source
  EXPECT_EQ(QFXRescaleBil(src.data(), 100, 100, keep.data(), 40, 30, 5, 9, 100000), 1);  // scaled size 0
  EXPECT_EQ(keep, Bytes(40 * 30, 4));
  EXPECT_EQ(QFXRescaleBil(src.data(), 100, 100, keep.data(), 40, 0, 5, 9, 500), 0);
  Bytes half(50 * 50);
  EXPECT_TRUE(QFXRescale(src.data(), 100, 100, half.data(), 50, 50));
  EXPECT_EQ(half[1 * 50 + 1], src[3 * 100 + 3]);
}

}  // namespace READER_UNITY_ID
