// Plane sums, masks, extrema and statistics.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "engine/imgmath/ParallelScheduler.h"
#include "engine/imgmath/QFXMathINT16.h"
#include "engine/tests/imgmath/container_test_util.h"

namespace {

using imgmath_test::Real;
using M = QFXMatrix<short>;
using Q = QFXMathINT16;

void FillCube(QFXCube<short>& c, std::initializer_list<short> perPlane, unsigned cols, unsigned rows) {
  c.Init(cols, rows, static_cast<unsigned>(perPlane.size()), nullptr);
  unsigned p = 0;
  for (short v : perPlane) {
    for (unsigned i = 0; i < cols * rows; ++i) c.planes[p]->real[i] = v;
    ++p;
  }
}

TEST(SumSlowDim, MatrixFromCube) {
  QFXCube<short> c;
  FillCube(c, {100}, 2, 2);
  c.planes[0]->qshift = 3;
  M out;
  out.Init(2, 2, nullptr);
  ASSERT_TRUE(Q::SumSlowDim(&out, &c));
  EXPECT_EQ(Real(out), (std::vector<short>{100, 100, 100, 100}));
  EXPECT_EQ(out.qshift, 3);
  FillCube(c, {30000, 30000, 4}, 2, 2);
  ASSERT_TRUE(Q::SumSlowDim(&out, &c));
  EXPECT_EQ(out.real[0], 30002);  // halved once, then 4 added
  EXPECT_EQ(out.qshift, -1);
  QFXCube<short> empty;
  EXPECT_FALSE(Q::SumSlowDim(&out, &empty));
}

TEST(SumSlowDim, QuadFormEqualsSumAlongDim4ForAnyPool) {
  std::vector<short> ref;
  for (unsigned pool : {1u, 4u}) {
    parallel::s = std::make_unique<parallel::scheduler>(pool);
    QFXQuad<short> q;
    q.Init(19, 7, 5, 3, nullptr);
    std::mt19937 rng(2);
    for (unsigned i = 0; i < q.count; ++i) q.real[i] = static_cast<short>(rng() % 40000) - 20000;
    for (unsigned c = 0; c < 3; ++c)
      for (unsigned p = 0; p < 5; ++p) q.cubes[c]->planes[p]->qshift = static_cast<int>((c + p) % 3);
    QFXCube<short> a, b;
    a.Init(19, 7, 5, nullptr);
    b.Init(19, 7, 5, nullptr);
    ASSERT_TRUE(Q::SumSlowDim(&a, &q));
    ASSERT_TRUE(Q::SumAlongDim4(&b, &q));
    EXPECT_EQ(std::vector<short>(a.real, a.real + a.count), std::vector<short>(b.real, b.real + b.count));
    std::vector<short> got(a.real, a.real + a.count);
    for (unsigned p = 0; p < 5; ++p) {
      EXPECT_EQ(a.planes[p]->qshift, b.planes[p]->qshift);
      got.push_back(static_cast<short>(a.planes[p]->qshift));
    }
    if (ref.empty()) ref = got;
    EXPECT_EQ(got, ref);
    QFXCube<short> sums;
    sums.Init(19, 7, 3, nullptr);
    ASSERT_TRUE(Q::SumAlongDim3(&sums, &q));
    M one;
    one.Init(19, 7, nullptr);
    ASSERT_TRUE(Q::SumSlowDim(&one, q.cubes[1]));
    EXPECT_EQ(Real(*sums.planes[1]), Real(one));
  }
  parallel::s.reset();
  QFXQuad<short> none;
  QFXCube<short> out;
  EXPECT_FALSE(Q::SumSlowDim(&out, &none));
}

TEST(MaskWith, ZeroesOutsideTheMask) {
  M m;
  m.InitComplex(3, 1, nullptr, nullptr);
  for (unsigned i = 0; i < 3; ++i) m.real[i] = m.imag[i] = static_cast<short>(i + 1);
  QFXMatrix<unsigned char> mask, wrong;
  imgmath_test::Fill<unsigned char>(mask, 3, 1, {1, 0, 7});
  imgmath_test::Fill<unsigned char>(wrong, 2, 1, {1, 1});
  ASSERT_TRUE(Q::MaskWith(&m, &mask));
  EXPECT_EQ(Real(m), (std::vector<short>{1, 0, 3}));
  EXPECT_EQ(imgmath_test::Elements(m.imag, 3), (std::vector<short>{1, 0, 3}));
  EXPECT_FALSE(Q::MaskWith(&m, &wrong));
}

TEST(FindMaxAlongDim, TiesKeepTheLowerPlane) {
  QFXCube<short> c;
  c.Init(3, 1, 3, nullptr);
  const short v[3][3] = {{5, 1, 2}, {5, 9, 4}, {3, 9, 4}};
  for (unsigned p = 0; p < 3; ++p)
    for (unsigned i = 0; i < 3; ++i) c.planes[p]->real[i] = v[p][i];
  c.planes[0]->qshift = 6;
  M out;
  out.Init(3, 1, nullptr);
  QFXMatrix<unsigned char> index;
  index.Init(3, 1, nullptr);
  ASSERT_TRUE(Q::FindMaxAlongDim(&out, &c, &index, 3));
  EXPECT_EQ(Real(out), (std::vector<short>{5, 9, 4}));
  EXPECT_EQ(Real(index), (std::vector<unsigned char>{0, 1, 1}));
  EXPECT_EQ(out.qshift, 6);
  EXPECT_FALSE(Q::FindMaxAlongDim(&out, &c, &index, 2));
  QFXCube<int> ci;
  ci.Init(3, 1, 2, nullptr);
  ci.planes[1]->real[2] = 1;
  ASSERT_TRUE(Q::FindMaxAlongDim(&ci, &index, 3));
  EXPECT_EQ(Real(index), (std::vector<unsigned char>{0, 0, 1}));
}

TEST(MinMaxMean, RelativeSpreadInQ12) {
  QFXQuad<short> q;
  q.Init(2, 1, 2, 2, nullptr);
  for (unsigned i = 0; i < 2; ++i) {
    q.cubes[0]->planes[0]->real[i] = 100;
    q.cubes[0]->planes[1]->real[i] = 300;
    q.cubes[1]->planes[0]->real[i] = 100;
    q.cubes[1]->planes[1]->real[i] = 100;
  }
  QFXCube<short> out;
  out.Init(2, 1, 2, nullptr);
  ASSERT_TRUE(Q::MinMaxMean(&out, &q, 3));
  EXPECT_EQ(Real(*out.planes[0]), (std::vector<short>{4096, 4096}));
  EXPECT_EQ(Real(*out.planes[1]), (std::vector<short>{0, 0}));
  EXPECT_EQ(out.planes[1]->qshift, 12);
  // Plane 1 holds 300 at shift 2: aligned to 75 onto plane 0's shift 0.
  q.cubes[0]->planes[1]->qshift = 2;
  q.cubes[0]->planes[1]->real[0] = 1200;
  ASSERT_TRUE(Q::MinMaxMean(&out, &q, 3));
  EXPECT_EQ(out.planes[0]->real[0], 4096);
  QFXQuad<short> seven;
  seven.Init(2, 1, 2, 7, nullptr);
  EXPECT_FALSE(Q::MinMaxMean(&out, &seven, 3));
  EXPECT_FALSE(Q::MinMaxMean(&out, &q, 2));
}

TEST(MinMaxMask, MaskedExtremaAndPoolIndependence) {
  std::vector<short> ref;
  for (unsigned pool : {1u, 4u}) {
    parallel::s = std::make_unique<parallel::scheduler>(pool);
    QFXQuad<short> q;
    q.Init(16, 9, 4, 5, nullptr);
    std::mt19937 rng(4);
    for (unsigned i = 0; i < q.count; ++i) q.real[i] = static_cast<short>(rng() % 2000) - 1000;
    for (unsigned c = 0; c < 5; ++c) q.cubes[c]->planes[3]->qshift = 1;
    QFXMatrix<unsigned char> mask;
    mask.Init(16, 9, nullptr);
    for (unsigned i = 0; i < mask.count; ++i) mask.real[i] = (i % 3) != 0;
    QFXCube<short> mn, mx;
    mn.Init(16, 9, 5, nullptr);
    mx.Init(16, 9, 5, nullptr);
    ASSERT_TRUE(Q::MinMaxMask(&mn, &mx, &q, &mask));
    std::vector<short> got(mn.real, mn.real + mn.count);
    got.insert(got.end(), mx.real, mx.real + mx.count);
    EXPECT_EQ(mn.planes[0]->real[0], 0);  // unmasked pixels stay 0
    EXPECT_LE(mn.planes[2]->real[1], mx.planes[2]->real[1]);
    if (ref.empty()) ref = got;
    EXPECT_EQ(got, ref);
  }
  parallel::s.reset();
}

TEST(MinMaxMeanMask, EmptyMaskReportsOnePixel) {
  QFXCube<short> c;
  FillCube(c, {100, 300}, 2, 2);
  QFXMatrix<unsigned char> mask;
  mask.Init(2, 2, nullptr);
  short result = -1;
  unsigned count = 0;
  ASSERT_TRUE(Q::MinMaxMeanMask(&result, &count, &c, &mask));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(result, 0);
  mask.real[1] = mask.real[2] = 1;
  ASSERT_TRUE(Q::MinMaxMeanMask(&result, &count, &c, &mask));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(result, static_cast<short>((((2u << 24) / 400) * 200ull) >> 12));
}

TEST(MeanStd, MantissaShiftPairs) {
  QFXMatrix<int> S;
  QFXMatrix<unsigned long> Qm;
  imgmath_test::Fill<int>(S, 2, 1, {10, 0});
  imgmath_test::Fill<unsigned long>(Qm, 2, 1, {30, 0});
  short mm[2], ms[2], sm[2], ss[2];
  ASSERT_TRUE(Q::MeanStd(&S, &Qm, 4, mm, ms, sm, ss));
  EXPECT_EQ(mm[0], 20480);
  EXPECT_EQ(ms[0], 13);
  // var = (30 + 2 - (100 + 2) / 4) / 3 = 2: root 362 at shift 8
  EXPECT_EQ(sm[0], 362);
  EXPECT_EQ(ss[0], 8);
  EXPECT_EQ(mm[1], 0);
  EXPECT_EQ(sm[1], 0);
  EXPECT_FALSE(Q::MeanStd(&S, &Qm, 1, mm, ms, sm, ss));
  M a, b, c, d;
  for (M* m : {&a, &b, &c, &d}) m->Init(2, 1, nullptr);
  ASSERT_TRUE(Q::MeanStd(&S, &Qm, 4, &a, &b, &c, &d));
  EXPECT_EQ(a.real[0], 20480);
}

TEST(NormData, BringsCubesToTheirSmallestShift) {
  QFXCube<short> c1, c2;
  c1.InitComplex(2, 1, 1, nullptr, nullptr);
  c2.InitComplex(2, 1, 2, nullptr, nullptr);
  c1.planes[0]->qshift = 12;
  c2.planes[0]->qshift = 14;
  c2.planes[1]->qshift = 14;
  c1.planes[0]->real[0] = 1000;
  c2.planes[0]->real[0] = 1002;
  c2.planes[0]->imag[1] = -6;
  c2.planes[1]->real[1] = 7;
  QFXCube<short>* cubes[2] = {&c1, &c2};
  ASSERT_TRUE(Q::NormData(cubes, 2, 1));
  EXPECT_EQ(c1.planes[0]->real[0], 1000);
  EXPECT_EQ(c2.planes[0]->real[0], 251);
  EXPECT_EQ(c2.planes[0]->imag[1], -1);
  EXPECT_EQ(c2.planes[1]->real[1], 2);
  for (auto* c : cubes)
    for (unsigned p = 0; p < c->PlaneCount(); ++p) EXPECT_EQ(c->planes[p]->qshift, 12);
}

TEST(RGB2YCbCr, StudioRangeInQ20) {
  QFXCube<int> in, out;
  in.Init(2, 1, 3, nullptr);
  out.Init(2, 1, 3, nullptr);
  for (unsigned p = 0; p < 3; ++p) in.planes[p]->real[1] = 255;
  ASSERT_TRUE(Q::RGB2YCbCr(&out, &in));
  EXPECT_EQ(out.planes[0]->real[0], 16 << 20);
  EXPECT_EQ(out.planes[1]->real[0], 128 << 20);
  EXPECT_EQ(out.planes[2]->real[0], 128 << 20);
  EXPECT_EQ(out.planes[0]->real[1], 246415426);
  EXPECT_EQ(out.planes[0]->real[1] >> 20, 235);
  EXPECT_EQ(out.planes[1]->real[1], 128 << 20);
  EXPECT_EQ(out.planes[2]->real[1], 128 << 20);
  EXPECT_EQ(out.planes[2]->qshift, 20);
  QFXCube<int> two;
  two.Init(2, 1, 2, nullptr);
  EXPECT_FALSE(Q::RGB2YCbCr(&out, &two));
}

}  // namespace
