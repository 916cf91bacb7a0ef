// Running-sum box filters: member BoxFilterRS, the older free filter, and the float filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <memory>
#include <random>
#include <vector>

#include "engine/imgmath/ParallelScheduler.h"
#include "engine/imgmath/QFXFixed.h"
#include "engine/imgmath/QFXMathINT16.h"
#include "engine/imgmath/QFXRunningSums.h"
#include "engine/tests/imgmath/container_test_util.h"

namespace READER_UNITY_ID {

namespace {

using imgmath_test::Real;
using M = QFXMatrix<short>;

// Init takes the columns before the rows while elements are read as row * cols + column, so a
// swapped pair goes unnoticed on square planes only. A stored v stands for v / 2^q.
void Flat(M& m, unsigned cols, unsigned rows, short v, int q) {
  m.Init(cols, rows, nullptr);
  for (unsigned i = 0; i < m.count; ++i) m.real[i] = v;
  m.qshift = q;
}

// The filter as written (signed maximum for the second-pass shift), straight from the
// definition: sums over j - (w - h - 1) .. j + h with zeros outside.
std::vector<short> ReferenceBox(const M& m, unsigned w, int& qOut) {
  // An even window reaches one sample further ahead than behind: w 4 gives h 2 and behind 1, so
  // the sum runs from c - 1 to c + 2.
  const int R = static_cast<int>(m.rows), C = static_cast<int>(m.cols);
  const int h = static_cast<int>(w / 2), behind = static_cast<int>(w) - h - 1;
  std::vector<int64_t> first(static_cast<size_t>(R * C));
  // M1 is a signed maximum, so this reference suits planes whose largest-magnitude row sum is
  // positive. For a plane of -100 and w 3 the row sums are -300 and -200, M1 is -200, P is
  // negative and B stays 0, which is not the scale ConstantPlanes expects of the filter.
  int64_t M1 = -32766;
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) {
      int64_t s = 0;
      for (int k = c - behind; k <= c + h; ++k)
        if (k >= 0 && k < C) s += m.real[r * C + k];
      first[static_cast<size_t>(r * C + c)] = s;
      M1 = std::max(M1, s);
    }
  // P bounds a full window sum from above, because w row sums of at most M1 are added. B becomes
  // floor(log2 P), and rr = B - 14 brings P into 2^14 .. 2^15, the top of the 16-bit range. For
  // 100 and w 3: M1 300, P 900, B 9, rr -5.
  const int64_t P = static_cast<int64_t>(w) * M1;
  int B = 0;
  while (P >= 2 && (int64_t{1} << (B + 1)) <= P) ++B;
  const int rr = B - 14;
  int L;
  int32_t F;
  // F / 2^(15 + L) stands for 1 / w^2. For w 3, L is 3 and F 29127, and 29127 / 2^18 is 0.11111.
  QFX::fx::AreaFactor(w, L, F);
  std::vector<short> out(static_cast<size_t>(R * C));
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) {
      int64_t s = 0;
      for (int k = r - behind; k <= r + h; ++k)
        if (k >= 0 && k < R) s += first[static_cast<size_t>(k * C + c)];
      // A right shift adds half a unit first so that it rounds; a left shift is written as a
      // multiplication because s may be negative. Continuing the example, s 900 at rr -5 gives t
      // 28800.
      const int16_t t = static_cast<int16_t>(rr > 0 ? (s + (int64_t{1} << (rr - 1))) >> rr : s * (int64_t{1} << -rr));
      out[static_cast<size_t>(r * C + c)] = static_cast<short>((t * static_cast<int64_t>(F) + 16384) >> 15);
    }
  // The stored number grew by 2^(L - rr) against the mean, so the shift grows by the same amount
  // to keep the value. In the example 25600 at shift 0 + 3 + 5 = 8 is again 100.
  qOut = m.qshift + L - rr;
  return out;
}

// The second pass element by element at 64 bits, each sum cut to 32 bits, as the reference
// for the vector form: the plane's largest magnitude sizes the shift.
template <class In>
std::vector<short> ReferenceSecondPass(const std::vector<In>& in, unsigned rows, unsigned cols, unsigned w, int& shift) {
  // Unlike ReferenceBox, magnitudes count here, so a plane of large negative values scales like
  // its positive mirror. The magnitude is taken at 64 bits because that of INT32_MIN does not fit
  // an int.
  int64_t M1 = -32766;
  for (In v : in) M1 = std::max<int64_t>(M1, std::llabs(static_cast<int64_t>(v)));
  const int64_t P = static_cast<int64_t>(w) * M1;
  int B = 0;
  while (P >= 2 && (int64_t{1} << (B + 1)) <= P) ++B;
  const int rr = B - 14;
  int L;
  int32_t F;
  QFX::fx::AreaFactor(w, L, F);
  // For w 0 this gives h 0 and behind -1, so the loop from c + 1 to c is empty and the sums are 0.
  const int64_t h = w / 2, behind = static_cast<int64_t>(w) - h - 1;
  std::vector<short> out(in.size());
  for (unsigned r = 0; r < rows; ++r)
    for (int64_t c = 0; c < cols; ++c) {
      int64_t s = 0;
      for (int64_t k = c - behind; k <= c + h; ++k)
        if (k >= 0 && k < cols) s += in[r * cols + k];
      // The sum is reduced modulo 2^32, so the function under test may add in 32-bit lanes and
      // wrap. Sums do wrap in the cases of range 2^31, where neighbouring samples can each be near
      // the end of the int range.
      const int64_t s32 = static_cast<int32_t>(static_cast<uint32_t>(s));
      // With M1 2^31 and w 40000, B is 46 and rr 32. Half a unit is then 2^31, so any 32-bit sum
      // plus it lies in 0 .. 2^32 - 1 and shifts down to 0.
      const int64_t cut = rr > 0 ? (s32 + (int64_t{1} << (rr - 1))) >> rr
                                 : static_cast<int64_t>(static_cast<uint64_t>(s32) << -rr);
      const int64_t t = static_cast<int16_t>(static_cast<uint16_t>(cut));
      out[r * cols + c] = static_cast<short>(static_cast<uint16_t>((t * F + 16384) >> 15));
    }
  // The 3 is the input shift that the test hands to NormalisedRunSums; change both together.
  shift = 3 + L - rr;
  return out;
}

// Compares NormalisedRunSums with ReferenceSecondPass on int planes and then on byte planes of the
// same shape. The returned shift is compared as well as the elements, since either alone could
// hide a scaling error.
TEST(BoxFilterRS, SecondPassEqualsTheElementRule) {
  std::mt19937 rng(21);
  // Small sums shift left, full-range ones right, windows past 2^15 round everything to 0;
  // widths below, at and past the vector width.
  struct Case {
    unsigned rows, cols, w;
    int64_t range;
  };
  const Case cases[] = {{3, 1, 1, 100},      {2, 7, 3, 100},          {4, 8, 5, 2000000},  {5, 17, 9, 1LL << 31},
                        {3, 33, 16, 1LL << 31}, {2, 40, 40000, 1LL << 31}, {6, 64, 2, 1LL << 20}, {1, 9, 0, 1000},
                        {4, 24, 20000, 1LL << 31}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols << " w " << c.w);
    std::vector<int> in(static_cast<size_t>(c.rows) * c.cols);
    for (int& v : in) {
      const uint32_t u = rng();
      // Plants INT32_MIN and INT32_MAX in about two of nine samples. The next line overwrites them
      // for ranges up to 2000000, so the extremes remain just in the cases of range 2^31. There 2
      // * range is 2^32 and the other samples cover the whole int range.
      v = u % 9 == 0 ? INT32_MIN : u % 9 == 1 ? INT32_MAX : static_cast<int>(static_cast<int64_t>(u % (2 * c.range)) - c.range);
      if (c.range <= 2000000) v = static_cast<int>(static_cast<int64_t>(u % (2 * c.range)) - c.range);
    }
    int want = 0;
    const std::vector<short> ref = ReferenceSecondPass(in, c.rows, c.cols, c.w, want);
    // The fill of 7 makes an element that was not written show up against the reference.
    std::vector<short> got(in.size(), 7);
    EXPECT_EQ(QFX::detail::NormalisedRunSums(in.data(), c.rows, c.cols, 3, c.w, got.data()), want);
    EXPECT_EQ(got, ref);
    std::vector<uint8_t> bytes(in.size());
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    // want is overwritten here, because byte input has its own largest value and therefore its own
    // shift.
    const std::vector<short> refBytes = ReferenceSecondPass(bytes, c.rows, c.cols, c.w, want);
    std::vector<short> gotBytes(in.size(), 7);
    EXPECT_EQ(QFX::detail::NormalisedRunSums(bytes.data(), c.rows, c.cols, 3, c.w, gotBytes.data()), want);
    EXPECT_EQ(gotBytes, refBytes);
  }
}

// F is 2^(15 + L) / w^2 rounded down, with L the floor of log2(w^2). For w 5: L 4 and 2^19 / 25 =
// 20971. Powers of two give exactly 32768, which needs more than 16 signed bits, and w 0 gives 0
// instead of a division by zero.
TEST(BoxFilterRS, AreaFactors) {
  const std::vector<std::pair<unsigned, int32_t>> cases = {{3, 29127}, {5, 20971}, {7, 21399}, {9, 25890},
                                                            {11, 17331}, {2, 32768}, {4, 32768}, {1, 32768}, {0, 0}};
  for (auto [w, f] : cases) {
    int L;
    int32_t F;
    QFX::fx::AreaFactor(w, L, F);
    EXPECT_EQ(F, f) << w;
  }
}

TEST(BoxFilterRS, ConstantPlanes) {
  struct Case {
    short v;
    int q;
    unsigned w;
    short inside;
    int qOut;
  };
  // For 40 at shift 2 and w 5, P is 1000, rr -5, t 32000, and (32000 * 20971 + 16384) >> 15 is
  // 20479, one below 20480 because F is rounded down. The shift is 2 + 4 + 5 = 11. The -100 case
  // mirrors the first one, which shows that the scale follows the magnitude.
  for (const Case& c : std::vector<Case>{{100, 0, 3, 25600, 8}, {40, 2, 5, 20479, 11}, {-100, 0, 3, -25600, 8}}) {
    M m;
    Flat(m, 12, 10, c.v, c.q);
    ASSERT_TRUE(QFXMathINT16::BoxFilterRS(&m, c.w));
    EXPECT_EQ(m.real[5 * 12 + 6], c.inside) << c.v;
    EXPECT_EQ(m.qshift, c.qOut) << c.v;
    // The window is cut at the border while the divisor stays w^2.
    EXPECT_LT(std::abs(m.real[0]), std::abs(c.inside));
  }
}

TEST(BoxFilterRS, MixedSignsWithPositiveLargestMagnitudeKeepTheWrittenValues) {
  std::mt19937 rng(7);
  for (unsigned w : {3u, 4u, 5u, 7u}) {
    M m;
    m.Init(20, 16, nullptr);
    for (unsigned i = 0; i < m.count; ++i) m.real[i] = static_cast<short>(static_cast<int>(rng() % 900) - 300);
    m.real[8 * 20 + 9] = 2000;  // the largest-magnitude sum is positive
    int q;
    // The reference has to be computed first, since the filter overwrites m and its shift.
    const std::vector<short> expect = ReferenceBox(m, w, q);
    ASSERT_TRUE(QFXMathINT16::BoxFilterRS(&m, w));
    EXPECT_EQ(Real(m), expect) << w;
    EXPECT_EQ(m.qshift, q);
  }
}

// Zero-padded uniform mean (the definition of scipy.ndimage.uniform_filter with
// mode='constant', origin shifted one sample ahead for even windows), in double.
TEST(BoxFilterRS, MatchesTheWindowMeanWithinTwoUnits) {
  std::mt19937 rng(11);
  for (unsigned w : {3u, 4u, 6u, 9u, 15u}) {
    M m;
    m.Init(37, 29, nullptr);
    for (unsigned i = 0; i < m.count; ++i) m.real[i] = static_cast<short>(rng() % 4000);
    m.qshift = 3;
    const M in(m);
    ASSERT_TRUE(QFXMathINT16::BoxFilterRS(&m, w));
    const int h = static_cast<int>(w / 2), behind = static_cast<int>(w) - h - 1;
    for (int r = 0; r < 29; ++r)
      for (int c = 0; c < 37; ++c) {
        double s = 0;
        for (int y = r - behind; y <= r + h; ++y)
          for (int x = c - behind; x <= c + h; ++x)
            if (y >= 0 && y < 29 && x >= 0 && x < 37) s += in.real[y * 37 + x];
        // Dividing by 8 undoes the input shift of 3, and the ldexp below undoes the shift of the
        // result, so both sides are compared as real values. The tolerance is two steps of the
        // output's last bit.
        const double mean = s / (w * w) / 8.0;
        const double got = std::ldexp(m.real[r * 37 + c], -m.qshift);
        ASSERT_NEAR(got, mean, 2.0 * std::ldexp(1.0, -m.qshift)) << w << " " << r << "," << c;
      }
  }
}

TEST(BoxFilterRS, CubeAndQuadForms) {
  QFXCube<short> empty;
  EXPECT_TRUE(QFXMathINT16::BoxFilterRS(&empty, 3));
  // The generator is seeded anew inside the lambda, so every call fills the quad with the same
  // samples and the runs can be compared exactly.
  auto makeQuad = [](QFXQuad<short>& q) {
    q.Init(24, 18, 3, 4, nullptr);
    std::mt19937 rng(3);
    for (unsigned i = 0; i < q.count; ++i) q.real[i] = static_cast<short>(rng() % 3000);
  };
  std::vector<short> results[2];
  unsigned pools[2] = {1, 4};
  for (int k = 0; k < 2; ++k) {
    // The scheduler is global state. It is replaced for pools of 1 and 4 and cleared after the
    // loop, so that the later cube call and other tests do not run on the last pool.
    parallel::s = std::make_unique<parallel::scheduler>(pools[k]);
    QFXQuad<short> q;
    makeQuad(q);
    ASSERT_TRUE(QFXMathINT16::BoxFilterRS(&q, 5));
    results[k].assign(q.real, q.real + q.count);
    // Planes carry their own shifts, so these are appended behind the q.count elements; equal
    // elements at different shifts would be different values.
    for (unsigned c = 0; c < 4; ++c)
      for (unsigned p = 0; p < 3; ++p) results[k].push_back(static_cast<short>(q.cubes[c]->planes[p]->qshift));
  }
  parallel::s.reset();
  EXPECT_EQ(results[0], results[1]);
  // Each cube equals the cube form on the calling thread.
  QFXQuad<short> q;
  makeQuad(q);
  QFXMathINT16::BoxFilterRS(q.cubes[2], 5);
  EXPECT_EQ(std::vector<short>(q.cubes[2]->real, q.cubes[2]->real + 24 * 18 * 3),
            std::vector<short>(results[0].begin() + 2 * 24 * 18 * 3, results[0].begin() + 3 * 24 * 18 * 3));
}

// 20000 at shift 1 is the input 10000 again. The expected border values are those of a cut window
// with a fixed divisor: an edge holds 6 of 9 samples, 20000 * 6 / 9 = 13333, and a corner 4 of 9,
// giving 8889.
TEST(FreeBoxFilterRS, OwnScaleAndUnattenuatedBorders) {
  M m;
  Flat(m, 8, 8, 10000, 0);
  QFXMathINT16__BoxFilterRS(&m, 3);
  EXPECT_EQ(m.qshift, 1);
  EXPECT_EQ(m.real[3 * 8 + 3], 20000);
  EXPECT_EQ(m.real[0 * 8 + 3], 13333);
  EXPECT_EQ(m.real[3 * 8 + 0], 13333);
  EXPECT_EQ(m.real[0], 8889);
  EXPECT_EQ(m.real[63], 8889);
}

// The starting shift of 5 makes a rescale visible even where the elements would look unchanged, as
// on the zero plane.
TEST(FreeBoxFilterRS, NoScaleLeavesTheMatrixAsItWas) {
  struct Case {
    unsigned cols, rows;
    short v;
    unsigned w;
  };
  // all zero; w x largest sum 9; fewer than four rows; window below 2
  for (const Case& c : std::vector<Case>{{8, 8, 0, 3}, {8, 8, 1, 3}, {8, 3, 10000, 3}, {8, 8, 10000, 1}}) {
    M m;
    Flat(m, c.cols, c.rows, c.v, 5);
    const std::vector<short> before = Real(m);
    QFXMathINT16__BoxFilterRS(&m, c.w);
    EXPECT_EQ(Real(m), before);
    EXPECT_EQ(m.qshift, 5);
  }
}

TEST(FloatBoxFilter, TransposingLinePass) {
  const float in[4] = {3, 3, 3, 3};
  float out[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  // The arguments after the buffers are line length 4, output stride 2 and window 3. Results land
  // in out[0], [2], [4] and [6], and the -1 fill proves that the slots between are left alone. At
  // the ends two samples are divided by 3, giving 2.
  ASSERT_TRUE(QFXMath::BoxCarConvTpose(out, in, 4, 2, 3));
  EXPECT_FLOAT_EQ(out[0], 2.0f);
  EXPECT_FLOAT_EQ(out[2], 3.0f);
  EXPECT_FLOAT_EQ(out[4], 3.0f);
  EXPECT_FLOAT_EQ(out[6], 2.0f);
  EXPECT_EQ(out[1], -1.0f);
  EXPECT_FALSE(QFXMath::BoxCarConvTpose(out, in, 4, 1, 5));
  EXPECT_FALSE(QFXMath::BoxCarConvTpose(out, in, 4, 1, 0));
  float four[5] = {-1, -1, -1, -1, -1};
  // The even window reaches further back here, the opposite of the integer filter. A window of -1
  // .. 2 would give 9 / 4 = 2.25 instead of 1.5.
  ASSERT_TRUE(QFXMath::BoxCarConvTpose(four, in, 4, 1, 4));
  EXPECT_EQ(four[4], -1.0f);  // exactly four outputs
  EXPECT_FLOAT_EQ(four[0], 1.5f);  // window of output 0: inputs -2 .. 1
}

TEST(FloatBoxFilter, SeparableMeanAndRefusals) {
  QFXMatrix<float> m;
  m.InitComplex(6, 5, nullptr, nullptr);
  for (unsigned i = 0; i < m.count; ++i) {
    m.real[i] = 9.0f;
    m.imag[i] = -4.5f;
  }
  ASSERT_TRUE(QFXMath::BoxFilter(&m, 3));
  EXPECT_FLOAT_EQ(m.real[2 * 6 + 2], 9.0f);
  EXPECT_FLOAT_EQ(m.imag[2 * 6 + 2], -4.5f);
  EXPECT_FLOAT_EQ(m.real[0], 4.0f);
  // Taken after the successful call, to show that a refusal writes nothing. Window 6 still fits
  // the 6 columns, so the row count has to be checked before the first pass stores its result.
  const std::vector<float> before(m.real, m.real + m.count);
  EXPECT_FALSE(QFXMath::BoxFilter(&m, 0));
  EXPECT_FALSE(QFXMath::BoxFilter(&m, 6));  // taller than the 5 rows
  EXPECT_EQ(std::vector<float>(m.real, m.real + m.count), before);
}

}  // namespace

namespace {

TEST(BoxFilterRS, FailedAllocationGivesFalseAndKeepsThePlane) {
  for (int successes : {0, 1, 2}) {
    M m;
    Flat(m, 6, 6, 100, 4);
    const std::vector<short> before = Real(m);
    {
      // The scope closes before the comparisons below, which build vectors of their own. Both the
      // elements and the shift must survive a failure at each of the three settings, so the filter
      // may not write to m before its allocations have succeeded.
      imgmath_test::FailAllocationScope fail(successes);
      EXPECT_FALSE(QFXMathINT16::BoxFilterRS(&m, 3)) << successes;
    }
    EXPECT_EQ(Real(m), before);
    EXPECT_EQ(m.qshift, 4);
  }
  M a, b;
  Flat(a, 4, 1, 300, 0);
  Flat(b, 4, 1, 300, 0);
  {
    imgmath_test::FailAllocationScope fail(0);
    EXPECT_FALSE(QFXMathINT16::MultByShort(&a, &b));
  }
  {
    imgmath_test::FailAllocationScope fail(0);
    short x = 1, y = 2;
    int qx = 0;
    EXPECT_FALSE(QFXMathINT16::AddToShort(&x, &qx, &y, 0, 1));
  }
  EXPECT_EQ(a.real[0], 300);
}

}  // namespace

namespace {

// Window means from scipy.ndimage.uniform_filter (fixtures/make_box_fixtures.py).
TEST(BoxFilterRS, MatchesUniformFilterWithinTwoUnits) {
  const char* src = std::getenv("READER_SOURCE_DIR");
  std::ifstream in(std::string(src ? src : ".") + "/engine/tests/imgmath/fixtures/box_fixtures.txt");
  std::string line, tag;
  // The first line holds a tag, rows, columns, the shift and then rows * cols integers. Each
  // further line holds a tag, a window and one mean per element. Rows come first in the text but
  // second in Init.
  ASSERT_TRUE(std::getline(in, line));
  std::istringstream head(line);
  unsigned rows = 0, cols = 0;
  int q = 0;
  head >> tag >> rows >> cols >> q;
  ASSERT_EQ(tag, "input");
  M plane;
  plane.Init(cols, rows, nullptr);
  for (unsigned i = 0; i < plane.count; ++i) {
    int v = 0;
    ASSERT_TRUE(head >> v);
    plane.real[i] = static_cast<short>(v);
  }
  plane.qshift = q;
  int windows = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    unsigned w = 0;
    ls >> tag >> w;
    // The filter works in place, so each window starts from a fresh copy of the input plane.
    M m(plane);
    ASSERT_TRUE(QFXMathINT16::BoxFilterRS(&m, w));
    const double unit = std::ldexp(1.0, -m.qshift);
    for (unsigned i = 0; i < m.count; ++i) {
      double want = 0;
      ASSERT_TRUE(ls >> want);
      ASSERT_NEAR(std::ldexp(m.real[i], -m.qshift), want, 2 * unit + 1e-6) << "w " << w << " at " << i;
    }
    ++windows;
  }
  // Without this count a fixture cut off after the input line would pass with nothing compared.
  EXPECT_EQ(windows, 5);
}

}  // namespace

}  // namespace READER_UNITY_ID
