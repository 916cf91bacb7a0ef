// Direct-sum, fixed 7-wide, byte and Gaussian smoothing members.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "engine/imgmath/QFXMathINT16.h"
#include "engine/tests/imgmath/container_test_util.h"

namespace READER_UNITY_ID {

namespace {

using imgmath_test::Elements;
using imgmath_test::Real;
using Q = QFXMathINT16;

// Over a window centred on its sample the mean of a ramp is the sample itself, so expected values
// can be read off directly: 21 is row 2, column 1.
template <class T>
void Ramp(QFXMatrix<T>& m, unsigned cols, unsigned rows) {  // element (r, c) = 10 r + c
  m.Init(cols, rows, nullptr);
  for (unsigned r = 0; r < rows; ++r)
    for (unsigned c = 0; c < cols; ++c) m.real[r * cols + c] = static_cast<T>(10 * r + c);
}

// A mask of ones has mean 1, and 16384 at shift 14 is exactly that. The sums are scaled up by 2^11
// before the division, so the fraction at the border survives although the input is bytes.
TEST(BoxFilterRSBytes, MaskMeanAtShift14) {
  QFXMatrix<unsigned char> mask;
  mask.Init(5, 5, nullptr);
  mask.Flood(1);
  QFXMatrix<short> out;
  out.Init(5, 5, nullptr);
  ASSERT_TRUE(Q::BoxFilterRS(&out, &mask, 3));
  // Interior byte sums 3 then 9: M 3, P 9, B 3, r -11, t 18432, (18432 * 29127 + 16384) >> 15.
  EXPECT_EQ(out.real[2 * 5 + 2], 16384);
  EXPECT_EQ(out.qshift, 14);                 // 0 + L 3 - r
  // The corner sum 4 becomes t 8192, and (8192 * 29127 + 16384) >> 15 is 7282, or 4 / 9 at shift
  // 14.
  EXPECT_EQ(out.real[0], 7282);              // corner: 4 of the 9 samples
  QFXMatrix<short> wrong;
  wrong.Init(4, 5, nullptr);
  EXPECT_FALSE(Q::BoxFilterRS(&wrong, &mask, 3));
}

TEST(BoxFilterDirect, InteriorMeansAndUntouchedBorder) {
  QFXMatrix<int> in;
  Ramp(in, 5, 4);
  in.qshift = 3;
  QFXMatrix<int> out;
  out.Init(5, 4, nullptr);
  // The fill of -1 tells border elements that are left alone from ones written as 0.
  out.Flood(-1);
  ASSERT_TRUE(Q::BoxFilterReal(&out, &in, 3));
  // A 3 x 3 mean of a ramp is its centre: S 9 v, (9 v * 29127 + 2^17) >> 18 = v.
  EXPECT_EQ(Real(out), (std::vector<int>{-1, -1, -1, -1, -1, -1, 11, 12, 13, -1, -1, 21, 22, 23, -1,
                                         -1, -1, -1, -1, -1}));
  EXPECT_EQ(out.qshift, 3);
  // w 2 reaches one sample ahead: window (r .. r + 1, c .. c + 1), mean 10 r + c + 5.5 -> + 6;
  // no border at the front, one row and column at the back.
  QFXMatrix<short> s;
  Ramp(s, 3, 3);
  QFXMatrix<short> so;
  so.Init(3, 3, nullptr);
  so.Flood(-1);
  // The window sum at (0, 0) is 0 + 1 + 10 + 11 = 22, and the mean 5.5 rounds up to 6.
  ASSERT_TRUE(Q::BoxFilterReal(&so, &s, 2));
  EXPECT_EQ(Real(so), (std::vector<short>{6, 7, -1, 16, 17, -1, -1, -1, -1}));
  EXPECT_FALSE(Q::BoxFilterReal(&out, &out, 3));  // in place would read its own output
  EXPECT_FALSE(Q::BoxFilterReal(&out, &in, 5));   // wider than the 4 rows
  EXPECT_FALSE(Q::BoxFilterReal(&out, &in, 0));
  QFXMatrix<int> other;
  // 4 x 5 has as many elements as 5 x 4, so the refusal below shows that the shape is compared and
  // not just the count.
  other.Init(4, 5, nullptr);
  EXPECT_FALSE(Q::BoxFilterReal(&other, &in, 3));
}

TEST(BoxFilterDirect, ComplexDispatchAndCubes) {
  QFXMatrix<int> in;
  in.InitComplex(3, 3, nullptr, nullptr);
  for (unsigned i = 0; i < 9; ++i) {
    in.real[i] = static_cast<int>(10 * (i / 3) + i % 3);
    // The negated copy shows how the parts round: half a unit is added and the shift floors, for
    // negative sums too.
    in.imag[i] = -in.real[i];
  }
  QFXMatrix<int> out;
  out.InitComplex(3, 3, nullptr, nullptr);
  ASSERT_TRUE(Q::BoxFilter(&out, &in, 3));  // complex input: both parts
  EXPECT_EQ(out.real[4], 11);
  EXPECT_EQ(out.imag[4], -11);  // (-99 * 29127 + 2^17) >> 18 = -10.5, floored
  QFXMatrix<int> realOut;
  realOut.Init(3, 3, nullptr);
  EXPECT_FALSE(Q::BoxFilter(&realOut, &in, 3));  // nowhere to put the imaginary means

  QFXCube<int> ci;
  ci.Init(3, 3, 2, nullptr);
  // Different constants per plane would expose a plane that was skipped, swapped or mixed into its
  // neighbour.
  for (unsigned p = 0; p < 2; ++p) ci.planes[p]->Flood(static_cast<int>(100 * (p + 1)));
  QFXCube<int> co;
  co.Init(3, 3, 2, nullptr);
  ASSERT_TRUE(Q::BoxFilter(&co, &ci, 3));
  EXPECT_EQ(co.planes[0]->real[4], 100);
  EXPECT_EQ(co.planes[1]->real[4], 200);
  EXPECT_EQ(co.planes[1]->real[0], 0);  // border untouched
  QFXQuad<int> qi;
  qi.Init(3, 3, 1, 2, nullptr);
  // Cube 0 stays zero, so a 50 in cube 1 of the output can come only from cube 1 of the input.
  qi.cubes[1]->planes[0]->Flood(50);
  QFXQuad<int> qo;
  qo.Init(3, 3, 1, 2, nullptr);
  ASSERT_TRUE(Q::BoxFilter(&qo, &qi, 3));
  EXPECT_EQ(qo.cubes[1]->planes[0]->real[4], 50);
  QFXCube<int> one;
  // One plane against the two of ci: the plane counts have to agree as well.
  one.Init(3, 3, 1, nullptr);
  EXPECT_FALSE(Q::BoxFilter(&one, &ci, 3));
}

// BoxFilterNorm averages both parts over the window and stores the direction of the mean at shift
// 14, whatever its length. For (3, 4) the exact parts are 0.6 and 0.8 of 16384, about 9830 and
// 13107; the expected 9828 and 13104 are the values of the integer phasor, slightly short of them.
TEST(BoxFilterNorm, InteriorMeanBecomesUnitPhasor) {
  QFXMatrix<short> in;
  in.InitComplex(3, 3, nullptr, nullptr);
  for (unsigned i = 0; i < 9; ++i) {
    in.real[i] = 3;
    in.imag[i] = 4;
  }
  QFXMatrix<short> out;
  out.InitComplex(3, 3, nullptr, nullptr);
  // Marks a border element; it must still be 77 afterwards.
  out.real[0] = 77;
  ASSERT_TRUE(Q::BoxFilterNorm(&out, &in, 3));
  // Means 27 / 9 and 36 / 9 floor to 3 and 4; the phasor of (3, 4) at shift 0.
  EXPECT_EQ(out.real[4], 9828);
  EXPECT_EQ(out.imag[4], 13104);
  EXPECT_EQ(out.qshift, 14);
  EXPECT_EQ(out.real[0], 77);
  QFXCube<short> ci;
  ci.InitComplex(3, 3, 1, nullptr, nullptr);
  ci.planes[0]->real[4] = 9;
  QFXCube<short> co;
  co.InitComplex(3, 3, 1, nullptr, nullptr);
  ASSERT_TRUE(Q::BoxFilterNorm(&co, &ci, 3));
  EXPECT_EQ(co.planes[0]->real[4], 16384);  // mean 1 on the real axis
  QFXMatrix<short> realOnly;
  realOnly.Init(3, 3, nullptr);
  EXPECT_FALSE(Q::BoxFilterNorm(&out, &realOnly, 3));
}

TEST(BoxCarConv, ShortLineMeans) {
  const short in[4] = {3, 3, 3, 3};
  short out[8] = {};
  // The arguments after the buffers are line length, output stride and window. 10922 is 32768 / 3
  // rounded down: (6 * 10922 + 16384) >> 15 = 2 and (9 * 10922 + 16384) >> 15 = 3. The zeros in
  // between are slots the stride skips.
  ASSERT_TRUE(Q::BoxCarConvTpose(out, in, 4, 2, 3));  // k = 10922; sums 6, 9, 9, 6
  EXPECT_EQ((std::vector<short>(out, out + 8)), (std::vector<short>{2, 0, 3, 0, 3, 0, 2, 0}));
  EXPECT_FALSE(Q::BoxCarConvTpose(out, in, 4, 1, 5));
  EXPECT_FALSE(Q::BoxCarConvTpose(out, in, 4, 1, 0));
  const short two[2] = {5, -7};
  short id[2] = {};
  // 32768 does not fit a short. Cut to 32767 or wrapped to -32768 it would no longer be the plain
  // factor one.
  ASSERT_TRUE(Q::BoxCarConvTpose(id, two, 2, 1, 1));  // factor 32768 kept whole: identity
  EXPECT_EQ(id[0], 5);
  EXPECT_EQ(id[1], -7);

  short line[7];
  for (short& v : line) v = 700;
  short o7[7] = {};
  // This form is handed its factor: 4681 is 32768 / 7 rounded down.
  ASSERT_TRUE(Q::BoxCarConvTpose(o7, line, 7, 1, 7, 4681));
  EXPECT_EQ(o7[3], 700);  // (4900 * 4681 + 16384) >> 15
  EXPECT_FALSE(Q::BoxCarConvTpose(o7, line, 7, 1, 3, 10922));  // the k form takes only w 7

  short rows[14];
  // Two lines of 7, the second all zero, so a running sum carried over from the first line would
  // show up in o[10].
  for (unsigned i = 0; i < 14; ++i) rows[i] = i < 7 ? 700 : 0;
  short o[14] = {};
  ASSERT_TRUE(Q::BoxCarConv7nY(o, rows, 7, 2));
  // (S * 9362 + 32768) >> 16 for S = 2800, 3500, 4200, 4900.
  EXPECT_EQ((std::vector<short>(o, o + 7)), (std::vector<short>{400, 500, 600, 700, 600, 500, 400}));
  EXPECT_EQ(o[10], 0);
  short t[14] = {};
  // The transposed form puts sample j of line i at t[j * 2 + i], with 2 being the number of lines.
  ASSERT_TRUE(Q::BoxCarConvT7nY(t, rows, 7, 2));
  for (unsigned j = 0; j < 7; ++j) {
    EXPECT_EQ(t[j * 2], o[j]);
    EXPECT_EQ(t[j * 2 + 1], 0);
  }
}

// Rows are filtered first and rounded, then columns of those results. An edge row holds (18 *
// 10922 + 16384) >> 15 = 6, and the corner column 6 + 6 = 12 gives 4. The shift stays 5, because
// the factor divides within the 16-bit values and nothing is rescaled as in BoxFilterRS.
TEST(BoxFilterShort, SeparableInPlaceBothParts) {
  QFXMatrix<short> m;
  m.InitComplex(3, 3, nullptr, nullptr);
  for (unsigned i = 0; i < 9; ++i) {
    m.real[i] = 9;
    m.imag[i] = -9;
  }
  m.qshift = 5;
  ASSERT_TRUE(Q::BoxFilter(&m, 3));
  // Rows [6, 9, 6], then columns: 12 -> 4, 18 -> 6, 27 -> 9 (k 10922).
  EXPECT_EQ(Real(m), (std::vector<short>{4, 6, 4, 6, 9, 6, 4, 6, 4}));
  EXPECT_EQ(imgmath_test::Elements(m.imag, 9), (std::vector<short>{-4, -6, -4, -6, -9, -6, -4, -6, -4}));
  EXPECT_EQ(m.qshift, 5);

  QFXMatrix<short> s;
  s.Init(7, 7, nullptr);
  s.Flood(700);
  ASSERT_TRUE(Q::BoxFilter(&s, 7));  // the fixed 7-wide passes
  EXPECT_EQ(s.real[3 * 7 + 3], 700);
  EXPECT_EQ(s.real[0], 229);  // rows give 400 at the edge; (1600 * 9362 + 32768) >> 16
  EXPECT_FALSE(Q::BoxFilter(&s, 8));
  EXPECT_FALSE(Q::BoxFilter(&s, 0));
}

TEST(BinaryBoxFilter, ByteMeans) {
  QFXMatrix<unsigned char> m;
  m.Init(3, 3, nullptr);
  m.Flood(255);
  // A row end sums two samples, 510 / 3 = 170, and the middle three, 765 / 3 = 255. Missing
  // neighbours count as 0 while the divisor stays 3, and the second pass reads the bytes of the
  // first.
  ASSERT_TRUE(Q::BinaryBoxFilter(&m, 3));
  // Rows [170, 255, 170]; columns of 170: 340 -> 113, 510 -> 170.
  EXPECT_EQ(Real(m), (std::vector<unsigned char>{113, 170, 113, 170, 255, 170, 113, 170, 113}));
  EXPECT_FALSE(Q::BinaryBoxFilter(&m, 4));
  unsigned char out[3];
  EXPECT_FALSE(Q::BinaryBoxCarConvTpose(out, m.real, 3, 1, 4));
  EXPECT_FALSE(Q::BinaryBoxCarConvTpose(out, m.real, 3, 1, 0));
}

TEST(Bayer2Gray, OneTwoOneWeightsTruncatedPerPass) {
  QFXMatrix<unsigned char> in;
  in.Init(3, 3, nullptr);
  in.real[4] = 16;
  QFXMatrix<unsigned char> out;
  out.Init(3, 3, nullptr);
  // The source comes first here, whereas the two-matrix box filters above take the destination
  // first. 16 spreads to 4, 8, 4 along its row, and the columns then give 1, 2, 1 beside it and 2,
  // 4, 2 through it.
  ASSERT_TRUE(Q::Bayer2Gray(&in, &out));
  EXPECT_EQ(Real(out), (std::vector<unsigned char>{1, 2, 1, 2, 4, 2, 1, 2, 1}));
  in.Flood(200);
  ASSERT_TRUE(Q::Bayer2Gray(&in, &out));
  // Edges (2 x0 + x1) >> 2 = 150; a corner (2 * 150 + 150) >> 2 = 112.
  EXPECT_EQ(Real(out), (std::vector<unsigned char>{112, 150, 112, 150, 200, 150, 112, 150, 112}));
  // Init clears the elements again, so the 3 stands alone. With rounding the rows would give 2 and
  // the columns 1, so the 0 pins the truncation.
  in.Init(3, 3, nullptr);
  in.real[4] = 3;  // 6 >> 2 = 1 after the rows, 2 >> 2 = 0 after the columns
  ASSERT_TRUE(Q::Bayer2Gray(&in, &out));
  EXPECT_EQ(out.real[4], 0);
  QFXMatrix<unsigned char> line;
  line.Init(3, 1, nullptr);
  EXPECT_FALSE(Q::Bayer2Gray(&line, &line));
  QFXMatrix<unsigned char> other;
  other.Init(2, 3, nullptr);
  EXPECT_FALSE(Q::Bayer2Gray(&in, &other));
}

TEST(Convolve2D, KernelOrientationAndGaussian3) {
  QFXMatrix<short> m;
  m.Init(3, 3, nullptr);
  m.real[4] = 10000;
  QFXVector<short> k;
  k.Init(3, nullptr);
  // Taps are applied in reverse, so the last one weighs the sample before the output. 16384 is one
  // half at 15 fraction bits: 10000 becomes 5000 after the rows and 2500 after the columns, ending
  // at row 2, column 2.
  k.real[2] = 16384;  // out[i] = x[i - 1] / 2: moves one sample ahead in each direction
  ASSERT_TRUE(Q::Convolve2D(&m, &k));
  EXPECT_EQ(Real(m), (std::vector<short>{0, 0, 0, 0, 0, 0, 0, 0, 2500}));

  m.SetZero();
  m.real[4] = 10000;
  // The order of the passes can be seen in the result. Left of the centre 2741 * 14806 gives 1239,
  // above it 4518 * 8981 gives 1238; columns first would swap the two.
  ASSERT_TRUE(Q::GaussianSmooth(&m, 3));
  // Rows: 10000 * 8981 -> 2741, 10000 * 14806 -> 4518; columns of those.
  EXPECT_EQ(Real(m), (std::vector<short>{751, 1238, 751, 1239, 2041, 1239, 751, 1238, 751}));
  QFXVector<short> five;
  five.Init(5, nullptr);
  // The refusal depends on the number of taps and not on the plane being smaller than the kernel:
  // SeparablePassesEqualTheReference expects 7 taps to be accepted even on a 1 x 1 plane.
  EXPECT_FALSE(Q::Convolve2D(&m, &five));
  EXPECT_FALSE(Q::GaussianSmooth(&m, 5));
}

TEST(Gaus7, LinesRowsAndPlane) {
  short imp[7] = {0, 0, 0, 1000, 0, 0, 0};
  short out[7] = {};
  ASSERT_TRUE(Q::Conv1DGaus7(out, imp, 7));
  // (1000 k[i] + 32768) >> 16 over the kernel {4598, 8590, 12498, 14164, ...}.
  EXPECT_EQ((std::vector<short>(out, out + 7)), (std::vector<short>{70, 131, 191, 216, 191, 131, 70}));
  short flat[14];
  for (short& v : flat) v = 1000;
  short rows[14] = {};
  // Two lines of 7 in one call. rows[7] opens the second line and must see zeros before it;
  // reading on into the first line would give 1000 instead of 608.
  ASSERT_TRUE(Q::Conv1DGaus7nY(rows, flat, 7, 2));
  EXPECT_EQ(rows[3], 1000);  // the kernel sums to 65536
  EXPECT_EQ(rows[7], 608);   // taps 3..6 inside: 39850 * 1000
  short t[14] = {};
  short t2[14] = {};
  short strided[14] = {};
  // Three transposed forms of the same pass. The first two take 7 samples by 2 lines and must
  // agree fully; the last filters a single line and takes 2 as its output stride, so just its even
  // slots are compared.
  ASSERT_TRUE(Q::Conv1DGausT7nY(t, flat, 7, 2));
  ASSERT_TRUE(Q::Conv1DTposeGaus7nY(t2, flat, 7, 2));
  ASSERT_TRUE(Q::Conv1DTposeGaus7(strided, flat, 7, 2));
  for (unsigned j = 0; j < 7; ++j) {
    EXPECT_EQ(t[j * 2], rows[j]);
    EXPECT_EQ(t[j * 2 + 1], rows[7 + j]);
    EXPECT_EQ(strided[j * 2], rows[j]);
  }
  EXPECT_EQ((std::vector<short>(t, t + 14)), (std::vector<short>(t2, t2 + 14)));

  QFXMatrix<short> a;
  a.Init(7, 7, nullptr);
  a.Flood(1000);
  // Copied before a is filtered in place, so that both routes to the 7-tap Gaussian start from the
  // same plane.
  QFXMatrix<short> b(a);
  ASSERT_TRUE(Q::Convolve2DGaus7(&a));
  EXPECT_EQ(a.real[3 * 7 + 3], 1000);
  EXPECT_EQ(a.real[3 * 7], 608);
  // The row pass leaves 608 in the first column, and the column pass applies the same four inside
  // taps, sum 39850, to it, giving 370.
  EXPECT_EQ(a.real[0], (608 * 39850 + 32768) >> 16);
  ASSERT_TRUE(Q::GaussianSmooth(&b, 7));
  EXPECT_EQ(Real(a), Real(b));
}

// Reference of the window means: every window summed directly, divided as the filter divides.
template <class T>
std::vector<T> SlowMeans(const QFXMatrix<T>& in, unsigned w, T untouched) {
  // Filters a plane the slow way for windows that lie wholly inside it; other positions keep the
  // value passed as untouched. For w 2 ahead is 1 and behind 0, so the front has no border and the
  // back has one row and one column.
  const unsigned R = in.rows, C = in.cols, ahead = w / 2, behind = w - ahead - 1;
  const uint64_t a = uint64_t{w} * w;
  int L = 0;
  while ((uint64_t{2} << L) <= a) ++L;
  // F is 1 / w^2 at L + 15 fraction bits, rounded down: for w 3, L is 3 and F 2^18 / 9 = 29127.
  // Using an exact division instead would differ from the filter in the last place for large sums.
  const int64_t F = a < 2 ? 32768 : static_cast<int64_t>((uint64_t{1} << (L + 15)) / a);
  std::vector<T> out(in.count, untouched);
  // The bound is written as r + ahead < R because these are unsigned, and R - ahead would wrap for
  // a window larger than the plane.
  for (unsigned r = behind; r + ahead < R; ++r)
    for (unsigned c = behind; c + ahead < C; ++c) {
      int64_t s = 0;
      for (unsigned i = r - behind; i <= r + ahead; ++i)
        for (unsigned j = c - behind; j <= c + ahead; ++j) s += in.real[i * C + j];
      // The largest case, 17 x 17 int samples, sums to about 2^39, and F is at most 2^15, so the
      // product stays within 64 bits.
      out[r * C + c] = static_cast<T>((s * F + (int64_t{1} << (L + 14))) >> (L + 15));
    }
  return out;
}

// Sweeps planes from 1 x 1 to 71 x 40 with windows up to 17 that fit both sides. A failed
// assertion leaves this helper but not the test calling it, so the run for the other element type
// still takes place.
template <class T>
void CheckMeansAgainstReference(int64_t lo, int64_t hi, unsigned seed) {
  std::mt19937 rng(seed);
  for (auto [cols, rows] : std::vector<std::pair<unsigned, unsigned>>{
           {1, 1}, {1, 9}, {9, 1}, {2, 2}, {3, 7}, {17, 5}, {33, 31}, {64, 9}, {71, 40}}) {
    for (unsigned w = 1; w <= std::min(cols, rows) && w <= 17; ++w) {
      QFXMatrix<T> in, out;
      in.Init(cols, rows, nullptr);
      out.Init(cols, rows, nullptr);
      const bool extreme = w % 3 == 0;  // every sample at one end of the range
      // hi - lo + 1 is computed at 64 bits; for the full int range it is 2^32, which a 32-bit type
      // could not hold.
      for (unsigned i = 0; i < in.count; ++i)
        in.real[i] = static_cast<T>(extreme ? (rng() % 2 ? lo : hi) : lo + static_cast<int64_t>(rng() % (hi - lo + 1)));
      // The same -7 is passed to SlowMeans, so the comparison covers the untouched border together
      // with the means.
      out.Flood(static_cast<T>(-7));
      ASSERT_TRUE(Q::BoxFilterReal(&out, &in, w));
      ASSERT_EQ(Real(out), SlowMeans(in, w, static_cast<T>(-7))) << cols << "x" << rows << " w " << w;
    }
  }
}

TEST(BoxFilterDirect, RunningSumsEqualTheDirectWindowSums) {
  CheckMeansAgainstReference<short>(-32768, 32767, 31);
  // With full-range ints a window of four samples can already leave 32 bits, so the running sums
  // need a wider type.
  CheckMeansAgainstReference<int>(INT32_MIN, INT32_MAX, 32);
}

// Reference of the separable kernels: each row through the taps inside it, then each column
// of that, every pass rounded to 16 bits.
std::vector<short> SlowSeparable(const QFXMatrix<short>& m, const std::vector<int64_t>& k, int q) {
  const int R = static_cast<int>(m.rows), C = static_cast<int>(m.cols), c = static_cast<int>(k.size() / 2);
  // Filters one position of a line through the accessor at, so rows and columns share the code.
  // Taps outside the line are dropped without rescaling the rest, and k[c - j] reverses the
  // kernel: for 3 taps k[2] meets the sample before i.
  auto line = [&](auto at, int n, int i) {
    int64_t s = 0;
    for (int j = -c; j <= c; ++j)
      if (i + j >= 0 && i + j < n) s += at(i + j) * k[c - j];
    // The cast keeps the low 16 bits, so results beyond the short range wrap and do not saturate.
    // The mixed-sign kernel below can get there, and the filter has to wrap in the same way.
    return static_cast<short>((s + (int64_t{1} << (q - 1))) >> q);
  };
  std::vector<short> h(m.count), v(m.count);
  for (int r = 0; r < R; ++r)
    for (int x = 0; x < C; ++x) h[r * C + x] = line([&](int i) { return int64_t{m.real[r * C + i]}; }, C, x);
  // The columns read the finished and rounded h, not m. Keeping extra bits between the passes
  // would change the last place.
  for (int x = 0; x < C; ++x)
    for (int r = 0; r < R; ++r) v[r * C + x] = line([&](int i) { return int64_t{h[i * C + x]}; }, R, r);
  return v;
}

TEST(Convolve2D, SeparablePassesEqualTheReference) {
  std::mt19937 rng(33);
  const std::vector<int64_t> gaus7{4598, 8590, 12498, 14164, 12498, 8590, 4598}, gaus3{8981, 14806, 8981};
  for (auto [cols, rows] : std::vector<std::pair<unsigned, unsigned>>{
           {1, 1}, {1, 8}, {8, 1}, {2, 3}, {6, 6}, {7, 7}, {8, 5}, {13, 29}, {64, 3}, {71, 40}}) {
    // Kinds 0 to 2 run the 7-tap Gaussian on random samples, on a real part of extremes, and on an
    // imaginary part held at -32768. Kinds 3 and 4 go through Convolve2D with taps supplied here.
    for (int kind = 0; kind < 5; ++kind) {
      QFXMatrix<short> m;
      m.InitComplex(cols, rows, nullptr, nullptr);
      for (unsigned i = 0; i < m.count; ++i) {
        const uint32_t v = rng();
        m.real[i] = static_cast<short>(kind == 1 ? (v % 2 ? -32768 : 32767) : static_cast<int>(v % 65536) - 32768);
        m.imag[i] = static_cast<short>(kind == 2 ? -32768 : static_cast<int>(rng() % 65536) - 32768);
      }
      // SlowSeparable reads the real part of a matrix, so part carries first the real and then the
      // imaginary samples. Both references must be ready before the call under test overwrites m.
      QFXMatrix<short> part;
      part.Init(cols, rows, nullptr);
      std::vector<short> wantReal, wantImag;
      std::copy(m.real, m.real + m.count, part.real);
      std::vector<int64_t> k;
      if (kind <= 2) {
        k = gaus7;
        wantReal = SlowSeparable(part, k, 16);
        std::copy(m.imag, m.imag + m.count, part.real);
        wantImag = SlowSeparable(part, k, 16);
        ASSERT_TRUE(Q::GaussianSmooth(&m, 7));
      } else {
        // kind 3: the 3-tap Gaussian; kind 4: taps of both signs whose sums leave 32 bits.
        k = kind == 3 ? gaus3 : std::vector<int64_t>{32767, -32768, 32767, -32768, 32767, -32768, 32767};
        // Taps handed in as shorts have 15 fraction bits, and the 3-tap kernel sums to 32768. The
        // 7-tap Gaussian above sums to 65536 and is therefore compared at 16.
        const int q = 15;
        wantReal = SlowSeparable(part, k, q);
        std::copy(m.imag, m.imag + m.count, part.real);
        wantImag = SlowSeparable(part, k, q);
        QFXVector<short> taps;
        taps.Init(static_cast<unsigned>(k.size()), nullptr);
        for (size_t t = 0; t < k.size(); ++t) taps.real[t] = static_cast<short>(k[t]);
        ASSERT_TRUE(Q::Convolve2D(&m, &taps));
      }
      EXPECT_EQ(Elements(m.real, m.count), wantReal) << cols << "x" << rows << " kind " << kind;
      EXPECT_EQ(Elements(m.imag, m.count), wantImag) << cols << "x" << rows << " kind " << kind;
    }
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
