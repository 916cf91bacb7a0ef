// Plane sums, masks, extrema and statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "engine/imgmath/ParallelScheduler.h"
#include "engine/imgmath/QFXMathINT16.h"
#include "engine/tests/imgmath/container_test_util.h"

namespace READER_UNITY_ID {

namespace {

using imgmath_test::Real;
using M = QFXMatrix<short>;
using Q = QFXMathINT16;

// Gives each plane one constant value, which keeps sums easy to check by hand. Each call runs Init
// on the cube again, and tests that refill a cube expect the plane shifts to be back at 0.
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
  // 30000 + 30000 = 60000 does not fit 16 bits, so it is halved to 30000 and the shift drops to
  // -1. The 4 has to be brought to that shift too and counts as 2, hence 30002.
  ASSERT_TRUE(Q::SumSlowDim(&out, &c));
  EXPECT_EQ(out.real[0], 30002);  // halved once, then 4 added
  EXPECT_EQ(out.qshift, -1);
  QFXCube<short> empty;
  EXPECT_FALSE(Q::SumSlowDim(&out, &empty));
}

TEST(SumSlowDim, QuadFormEqualsSumAlongDim4ForAnyPool) {
  // Holds values and shifts from the run with a pool of 1. The run with a pool of 4 must reproduce
  // them exactly.
  std::vector<short> ref;
  for (unsigned pool : {1u, 4u}) {
    // The scheduler is global state. It is replaced for each pool size and released after the
    // loop, so that later tests do not inherit it.
    parallel::s = std::make_unique<parallel::scheduler>(pool);
    QFXQuad<short> q;
    q.Init(19, 7, 5, 3, nullptr);
    std::mt19937 rng(2);
    // Values end up between -20000 and 19999, since 39999 becomes -25537 as a short, -45537 after
    // the subtraction and 19999 once stored. Three cubes can then add up to nearly 60000 in size,
    // which forces the rescaling.
    for (unsigned i = 0; i < q.count; ++i) q.real[i] = static_cast<short>(rng() % 40000) - 20000;
    // Shifts of 0, 1 and 2 differ between cubes for the same plane, so the terms must be aligned
    // before they are added.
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
      // The shifts are compared along with the values, since equal mantissas at different shifts
      // would be different sums.
      got.push_back(static_cast<short>(a.planes[p]->qshift));
    }
    if (ref.empty()) ref = got;
    EXPECT_EQ(got, ref);
    QFXCube<short> sums;
    sums.Init(19, 7, 3, nullptr);
    // SumAlongDim3 adds the planes within each cube, so its plane 1 has to equal the matrix form
    // applied to cube 1 alone.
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
  // Any non-zero mask value keeps the element: the 7 works like the 1. Both the real and the
  // imaginary plane are masked.
  imgmath_test::Fill<unsigned char>(mask, 3, 1, {1, 0, 7});
  imgmath_test::Fill<unsigned char>(wrong, 2, 1, {1, 1});
  ASSERT_TRUE(Q::MaskWith(&m, &mask));
  EXPECT_EQ(Real(m), (std::vector<short>{1, 0, 3}));
  EXPECT_EQ(imgmath_test::Elements(m.imag, 3), (std::vector<short>{1, 0, 3}));
  EXPECT_FALSE(Q::MaskWith(&m, &wrong));
}

template <class T>
void ExpectMaskedLikeTheElementLoop(std::mt19937& rng, unsigned n) {
  QFXMatrix<T> m;
  QFXMatrix<unsigned char> mask;
  m.Init(n, 1, nullptr);
  mask.Init(n, 1, nullptr);
  std::vector<T> want(n);
  for (unsigned i = 0; i < n; ++i) {
    m.real[i] = static_cast<T>(rng());
    // About a third of the mask is forced to zero and the rest are random bytes, so high values
    // such as 200 also have to count as set.
    mask.real[i] = rng() % 3 == 0 ? 0 : static_cast<unsigned char>(rng());
    want[i] = mask.real[i] == 0 ? T{0} : m.real[i];
  }
  ASSERT_TRUE(Q::MaskWith(&m, &mask));
  EXPECT_EQ(std::vector<T>(m.real, m.real + n), want) << n;
}

TEST(MaskWith, EveryLengthAndBothWidths) {
  std::mt19937 rng(31);
  // The lengths include none at all, one, both neighbours of 16, and longer ones that leave a
  // remainder, where a block-wise loop could miss the tail.
  for (unsigned n : {0u, 1u, 15u, 16u, 17u, 33u, 100u, 1001u}) {
    ExpectMaskedLikeTheElementLoop<short>(rng, n);
    ExpectMaskedLikeTheElementLoop<int>(rng, n);
  }
}

TEST(FindMaxAlongDim, TiesKeepTheLowerPlane) {
  QFXCube<short> c;
  c.Init(3, 1, 3, nullptr);
  // Element 0 sees 5, 5, 3 and keeps plane 0; element 1 sees 1, 9, 9 and element 2 sees 2, 4, 4,
  // and both keep plane 1. A comparison with >= would pick the later plane.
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
  // The result takes the shift of plane 0. The shifts of the other planes play no part in this
  // expectation.
  EXPECT_EQ(out.qshift, 6);
  EXPECT_FALSE(Q::FindMaxAlongDim(&out, &c, &index, 2));
  QFXCube<int> ci;
  ci.Init(3, 1, 2, nullptr);
  // The form that returns only the index. Elements 0 and 1 are zero in both planes and tie to
  // plane 0, and only element 2 is larger in plane 1.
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
  // Plane c of the output describes cube c: (max - min) / mean, scaled by 4096. Cube 0 has (300 -
  // 100) / 200 = 1, giving 4096, and cube 1 has no spread.
  ASSERT_TRUE(Q::MinMaxMean(&out, &q, 3));
  EXPECT_EQ(Real(*out.planes[0]), (std::vector<short>{4096, 4096}));
  EXPECT_EQ(Real(*out.planes[1]), (std::vector<short>{0, 0}));
  EXPECT_EQ(out.planes[1]->qshift, 12);
  // Plane 1 holds 300 at shift 2: aligned to 75 onto plane 0's shift 0.
  q.cubes[0]->planes[1]->qshift = 2;
  // 1200 at shift 2 is again 300 at shift 0, so element 0 must give the same 4096 as before.
  // Without the alignment the mean and the spread would both change.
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
    // One plane has another shift than the rest, so the extrema need alignment in each cube.
    for (unsigned c = 0; c < 5; ++c) q.cubes[c]->planes[3]->qshift = 1;
    QFXMatrix<unsigned char> mask;
    mask.Init(16, 9, nullptr);
    // Leaves out pixels 0, 3, 6 and so on; pixel 1 lies inside the mask and is used for the order
    // check below.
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
  // With nothing selected the count is reported as 1, not 0, and the result is 0.
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(result, 0);
  mask.real[1] = mask.real[2] = 1;
  ASSERT_TRUE(Q::MinMaxMeanMask(&result, &count, &c, &mask));
  EXPECT_EQ(count, 2u);
  // The spread is 200 and the mean 400 / 2. The reciprocal 2 / 400 is first cut to an integer at
  // 24 fractional bits, 83886; times 200 it is 16777200, and the shift by 12 leaves 4095, just
  // short of 4096 for 1.0.
  EXPECT_EQ(result, static_cast<short>((((2u << 24) / 400) * 200ull) >> 12));
}

TEST(MeanStd, MantissaShiftPairs) {
  QFXMatrix<int> S;
  QFXMatrix<unsigned long> Qm;
  imgmath_test::Fill<int>(S, 2, 1, {10, 0});
  imgmath_test::Fill<unsigned long>(Qm, 2, 1, {30, 0});
  short mm[2], ms[2], sm[2], ss[2];
  ASSERT_TRUE(Q::MeanStd(&S, &Qm, 4, mm, ms, sm, ss));
  // The mean is 10 / 4 = 2.5, stored as 20480 / 2^13. The mantissas and shifts come back in
  // separate arrays.
  EXPECT_EQ(mm[0], 20480);
  EXPECT_EQ(ms[0], 13);
  // var = (30 + 2 - (100 + 2) / 4) / 3 = 2: root 362 at shift 8
  EXPECT_EQ(sm[0], 362);
  EXPECT_EQ(ss[0], 8);
  EXPECT_EQ(mm[1], 0);
  EXPECT_EQ(sm[1], 0);
  // One sample is refused: the variance divides by the count less one, which would be zero.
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
  // The smallest shift is 12, so the planes at 14 are divided by 4 with halves rounded up: 1002 /
  // 4 = 250.5 gives 251, -6 / 4 = -1.5 gives -1, and 7 / 4 = 1.75 gives 2. The plane already at 12
  // stays as it is.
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
  // Element 0 stays black and element 1 is white. Both are grey, so their chroma must sit exactly
  // at the middle value 128.
  for (unsigned p = 0; p < 3; ++p) in.planes[p]->real[1] = 255;
  ASSERT_TRUE(Q::RGB2YCbCr(&out, &in));
  EXPECT_EQ(out.planes[0]->real[0], 16 << 20);
  EXPECT_EQ(out.planes[1]->real[0], 128 << 20);
  EXPECT_EQ(out.planes[2]->real[0], 128 << 20);
  // This is 66 above 235 << 20, a small excess in the fraction that vanishes with the shift in the
  // next check. The exact number pins down the coefficients.
  EXPECT_EQ(out.planes[0]->real[1], 246415426);
  EXPECT_EQ(out.planes[0]->real[1] >> 20, 235);
  EXPECT_EQ(out.planes[1]->real[1], 128 << 20);
  EXPECT_EQ(out.planes[2]->real[1], 128 << 20);
  EXPECT_EQ(out.planes[2]->qshift, 20);
  QFXCube<int> two;
  two.Init(2, 1, 2, nullptr);
  EXPECT_FALSE(Q::RGB2YCbCr(&out, &two));
}

TEST(FindMaxAlongDim, IntAndIndexOnlyShortForms) {
  QFXCube<int> ci;
  ci.Init(3, 1, 3, nullptr);
  const int v[3][3] = {{5, 1, 2}, {5, 9, 4}, {3, 9, 70000}};
  for (unsigned p = 0; p < 3; ++p)
    for (unsigned i = 0; i < 3; ++i) ci.planes[p]->real[i] = v[p][i];
  ci.planes[0]->qshift = 9;
  QFXMatrix<int> out;
  out.Init(3, 1, nullptr);
  QFXMatrix<unsigned char> index;
  index.Init(3, 1, nullptr);
  ASSERT_TRUE(Q::FindMaxAlongDim(&out, &ci, &index, 3));
  EXPECT_EQ(Real(out), (std::vector<int>{5, 9, 70000}));  // wider than 16 bits, kept whole
  EXPECT_EQ(Real(index), (std::vector<unsigned char>{0, 1, 2}));
  EXPECT_EQ(out.qshift, 9);
  EXPECT_FALSE(Q::FindMaxAlongDim(&out, &ci, &index, 4));

  QFXCube<short> c;
  c.Init(3, 1, 3, nullptr);
  const short w[3][3] = {{5, 1, 2}, {5, 9, 4}, {3, 9, 4}};
  for (unsigned p = 0; p < 3; ++p)
    for (unsigned i = 0; i < 3; ++i) c.planes[p]->real[i] = w[p][i];
  // 7 is not a valid plane number here, so an element that the call fails to write would show up.
  std::fill(index.real, index.real + 3, static_cast<unsigned char>(7));
  ASSERT_TRUE(Q::FindMaxAlongDim(&c, &index, 3));
  EXPECT_EQ(Real(index), (std::vector<unsigned char>{0, 1, 1}));
  QFXMatrix<unsigned char> small;
  small.Init(2, 1, nullptr);
  EXPECT_FALSE(Q::FindMaxAlongDim(&c, &small, 3));
  EXPECT_FALSE(Q::FindMaxAlongDim(&out, &ci, &small, 3));
  EXPECT_FALSE(Q::FindMaxAlongDim(&c, &index, 2));
}

TEST(Sum, RenormalisesIntoSixteenBits) {
  struct Case {
    // A case holds the input, the expected mantissa and the expected shift; the value is r / 2^rs.
    std::vector<short> v;
    short r;
    int rs;
  };
  // q 5 throughout: 90000 is halved once to 45000, then rounded to 22500 (2812.5 both ways);
  // -131073 is halved twice by arithmetic shift (-32769), then rounded to -16384.
  const Case cases[] = {
      {{1, 2, 3}, 6, 5},
      {{30000, 30000, 30000}, 22500, 3},
      {{-30000, -30000, -5}, -30002, 4},
      {{32767, 32767, 32767, 32767}, 32767, 3},
      {{-32768, -32768, -32768, -32768, -1}, -16384, 2},
  };
  // Each halving lowers the shift by one. Four times 32767 is 131068, halved to 65534 and then to
  // 32767, so the shift goes from 5 to 3. For -60005 a single rounded halving is enough: -30002.5
  // goes up to -30002 at shift 4.
  for (const Case& k : cases) {
    M m;
    m.Init(static_cast<unsigned>(k.v.size()), 1, nullptr);
    std::copy(k.v.begin(), k.v.end(), m.real);
    m.qshift = 5;
    short r = 0;
    int rs = 0;
    ASSERT_TRUE(Q::Sum(&r, &rs, &m));
    EXPECT_EQ(r, k.r) << k.v[0];
    EXPECT_EQ(rs, k.rs) << k.v[0];
  }
}

TEST(SumFastDim, SumsInsideTheMaskOnly) {
  M m;
  imgmath_test::Fill<short>(m, 3, 1, {100, 5000, 7});
  m.qshift = 2;
  QFXMatrix<unsigned char> mask;
  // The 0 drops the 5000, and 255 counts as set without weighting the 7, so the sum is 100 + 7.
  imgmath_test::Fill<unsigned char>(mask, 3, 1, {1, 0, 255});
  short r = 0;
  int rs = 0;
  ASSERT_TRUE(Q::SumFastDim(&r, &rs, &m, &mask));
  EXPECT_EQ(r, 107);
  EXPECT_EQ(rs, 2);
  QFXMatrix<unsigned char> wrong;
  wrong.Init(2, 1, nullptr);
  EXPECT_FALSE(Q::SumFastDim(&r, &rs, &m, &wrong));
  M complex;
  complex.InitComplex(3, 1, nullptr, nullptr);
  EXPECT_FALSE(Q::SumFastDim(&r, &rs, &complex, &mask));
}

TEST(SumAlongDim2, ColumnSumsPerPlaneWrapInSixteenBits) {
  QFXCube<short> c;
  c.Init(2, 2, 2, nullptr);
  const short v[2][4] = {{1, 2, 3, 4}, {30000, 0, 30000, 1}};
  for (unsigned p = 0; p < 2; ++p)
    for (unsigned i = 0; i < 4; ++i) c.planes[p]->real[i] = v[p][i];
  M out;
  imgmath_test::Fill<short>(out, 2, 2, {9, 9, 9, 9});  // cleared before the sums
  ASSERT_TRUE(Q::SumAlongDim2(&out, &c));
  // Row p of the output holds the column sums of plane p. There is no rescaling in this form:
  // 30000 + 30000 = 60000 is stored as 60000 - 65536 = -5536.
  EXPECT_EQ(Real(out), (std::vector<short>{4, 6, -5536, 1}));  // 60000 wraps
  M wrong;
  // Three rows do not match the two planes of the cube.
  wrong.Init(2, 3, nullptr);
  EXPECT_FALSE(Q::SumAlongDim2(&wrong, &c));
}

TEST(SumSlowDim, VectorOfColumnSums) {
  M in;
  imgmath_test::Fill<short>(in, 3, 2, {32767, -1, 5, 32767, -1, 6});
  in.qshift = 4;
  QFXVector<int> out;
  out.Init(3, nullptr);
  ASSERT_TRUE(Q::SumSlowDim(&out, &in));
  // The sums are held in int, so 32767 + 32767 = 65534 stays whole and the shift of 4 needs no
  // correction.
  EXPECT_EQ(Real<int>(out), (std::vector<int>{65534, -2, 11}));
  EXPECT_EQ(out.qshift, 4);
  QFXVector<int> shortVec;
  shortVec.Init(2, nullptr);
  EXPECT_FALSE(Q::SumSlowDim(&shortVec, &in));
}

TEST(Power, RoundedProductsAtTheInputShift) {
  M in;
  imgmath_test::Fill<short>(in, 3, 1, {384, -384, 256});  // 1.5, -1.5, 1.0 at q 8
  in.qshift = 8;
  M out;
  out.Init(3, 1, nullptr);
  // Each multiplication is followed by adding half a unit and shifting back. For the negative
  // input the product is -221184; adding 128 gives the -221056 below, and the shift rounds it down
  // to -864.
  ASSERT_TRUE(Q::Power(&out, &in, 3));
  // 384^2 -> 576 (2.25); 576 * 384 -> 864 (3.375); -221056 / 256 = -863.5 rounds to -864.
  EXPECT_EQ(Real(out), (std::vector<short>{864, -864, 256}));
  EXPECT_EQ(out.qshift, 8);
  // Exponent 1 involves no multiplication, so the input must come back without any rounding.
  ASSERT_TRUE(Q::Power(&out, &in, 1));
  EXPECT_EQ(Real(out), Real(in));

  M q0;
  imgmath_test::Fill<short>(q0, 2, 1, {3, 256});
  M o0;
  o0.Init(2, 1, nullptr);
  ASSERT_TRUE(Q::Power(&o0, &q0, 3));
  EXPECT_EQ(Real(o0), (std::vector<short>{27, 0}));  // 256^2 = 65536 keeps its low 16 bits
  M q1;
  imgmath_test::Fill<short>(q1, 1, 1, {3});  // 1.5 at q 1: 9 / 2 = 4.5 rounds up to 5
  q1.qshift = 1;
  M o1;
  o1.Init(1, 1, nullptr);
  ASSERT_TRUE(Q::Power(&o1, &q1, 2));
  EXPECT_EQ(o1.real[0], 5);

  // Exponent 0 is refused rather than answered with ones.
  EXPECT_FALSE(Q::Power(&out, &in, 0));
  EXPECT_FALSE(Q::Power(&o0, &in, 2));  // sizes differ
}

TEST(GetInvMean, ReciprocalOfTheCubeMean) {
  QFXCube<short> c;
  FillCube(c, {64, 64}, 2, 2);  // sums 256 + 256 = 512; mean 64
  short m = 0;
  int e = 0;
  ASSERT_TRUE(Q::GetInvMean(&m, &e, &c));
  EXPECT_EQ(m, 16384);
  EXPECT_EQ(e, 20);  // 16384 / 2^20 = 1 / 64

  // The shift has to enter the reciprocal: 100 at shift 2 is 25, and its inverse is 0.04. The
  // mantissa is a short, so the result is compared within a relative error of 0.001.
  FillCube(c, {100, 100, 100}, 2, 1);  // 25.0 at q 2 in every element
  for (unsigned p = 0; p < 3; ++p) c.planes[p]->qshift = 2;
  ASSERT_TRUE(Q::GetInvMean(&m, &e, &c));
  EXPECT_NEAR(m / static_cast<double>(1LL << e), 0.04, 0.04 * 1e-3);

  // 5 and -5 cancel, and a mean of zero has no reciprocal.
  FillCube(c, {5, -5}, 1, 1);
  EXPECT_FALSE(Q::GetInvMean(&m, &e, &c));  // zero mean
  QFXCube<short> empty;
  EXPECT_FALSE(Q::GetInvMean(&m, &e, &empty));
}

}  // namespace

}  // namespace READER_UNITY_ID
