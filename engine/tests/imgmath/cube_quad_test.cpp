// QFXCube<T> and QFXQuad<T>: plane stacks over one buffer, operations plane by plane.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/imgmath/QFXCube.h"
#include "engine/imgmath/QFXHeap.h"
#include "engine/tests/imgmath/container_test_util.h"
#include "engine/imgmath/QFXQuad.h"

namespace READER_UNITY_ID {

namespace {

using imgmath_test::Elements;
using imgmath_test::FailAllocationScope;

// An empty fixture, so the typed test below runs once for each element type in CubeTypes. Typed
// instances are registered under names such as CubeLayout/0, which is why the plain TEST cases
// further down can use the same suite name without a clash.
template <class T>
class CubeLayout : public ::testing::Test {};
using CubeTypes = ::testing::Types<unsigned char, short, unsigned short, int, unsigned int, float>;
TYPED_TEST_SUITE(CubeLayout, CubeTypes);

TYPED_TEST(CubeLayout, InitLaysPlanesOverOneZeroedBuffer) {
  // The live-buffer count is compared with this starting value and not with zero, so buffers held
  // elsewhere do not upset the test.
  const long before = QFX::testing::LiveBuffers();
  {
    QFXCube<TypeParam> cube;
    EXPECT_EQ(cube.PlaneCount(), 0u);
    // 8 x 4 gives 32 elements a plane and 3 planes give 96 in all, so plane p has to start at
    // element 32 * p.
    cube.Init(8, 4, 3, nullptr);
    EXPECT_EQ(cube.count, 96u);
    EXPECT_EQ(cube.cols, 8u);
    EXPECT_EQ(cube.rows, 4u);
    EXPECT_TRUE(cube.owns);
    EXPECT_EQ(cube.PlaneCount(), 3u);
    // The slot after the last plane is null, so the plane array can be walked without knowing its
    // length.
    EXPECT_EQ(cube.planes[3], nullptr);
    for (unsigned p = 0; p < 3; ++p) {
      const QFXMatrix<TypeParam>* plane = cube.planes[p];
      EXPECT_EQ(plane->real, cube.real + 32 * p);
      EXPECT_EQ(plane->rows, 4u);
      EXPECT_EQ(plane->cols, 8u);
      EXPECT_EQ(plane->count, 32u);
      EXPECT_EQ(plane->qshift, 0);
      // Planes are views into the cube's buffer. If a plane also claimed ownership, the same
      // memory would be released twice.
      EXPECT_FALSE(plane->owns);
      EXPECT_EQ(plane->imag, nullptr);
    }
    for (unsigned i = 0; i < 96; ++i) EXPECT_EQ(cube.real[i], TypeParam(0));
    // Three planes add one counted buffer, which confirms that they share storage and do not
    // allocate their own.
    EXPECT_EQ(QFX::testing::LiveBuffers(), before + 1);
  }
  EXPECT_EQ(QFX::testing::LiveBuffers(), before);
}

TEST(CubeLayout, LargeByteStack) {
  QFXCube<unsigned char> cube;
  cube.Init(640, 480, 3, nullptr);
  ASSERT_EQ(cube.PlaneCount(), 3u);
  // 640 * 480 = 307200 does not fit in 16 bits, so a plane offset worked out in a narrow type
  // would show up here.
  EXPECT_EQ(cube.planes[1]->real - cube.planes[0]->real, 307200);
  EXPECT_EQ(cube.planes[1]->rows, 480u);
  EXPECT_EQ(cube.planes[1]->cols, 640u);
}

TEST(CubeLayout, CallerBufferIsAViewAndSurvives) {
  std::vector<short> buffer(24, 3);
  {
    QFXCube<short> cube;
    cube.Init(4, 2, 3, buffer.data());
    EXPECT_FALSE(cube.owns);
    // Each plane takes 4 * 2 = 8 elements, so plane 2 begins 16 elements into the caller's buffer.
    EXPECT_EQ(cube.planes[2]->real, buffer.data() + 16);
    EXPECT_EQ(cube.planes[2]->real[0], 3);
  }
  // Read after the cube's destructor has run: a cube that does not own its buffer must leave it
  // allocated and unchanged.
  EXPECT_EQ(buffer[23], 3);
}

TEST(CubeLayout, ZeroPlanes) {
  QFXCube<int> cube;
  // With no planes, Init also drops the shape it was given, so cols reads 0 and not 8. InitComplex
  // below differs: it records cols and rows even though it ends up with no planes and no buffer.
  cube.Init(8, 4, 0, nullptr);
  EXPECT_EQ(cube.count, 0u);
  EXPECT_EQ(cube.cols, 0u);
  EXPECT_EQ(cube.real, nullptr);
  EXPECT_FALSE(cube.owns);
  cube.InitComplex(8, 4, 0, nullptr, nullptr);
  EXPECT_EQ(cube.cols, 8u);
  EXPECT_EQ(cube.rows, 4u);
  EXPECT_EQ(cube.count, 0u);
  EXPECT_EQ(cube.PlaneCount(), 0u);
  EXPECT_EQ(cube.real, nullptr);
}

TEST(CubeLayout, ComplexPlanes) {
  QFXCube<short> cube;
  cube.Init(2, 2, 3, nullptr, nullptr);  // the two-buffer Init is InitComplex
  ASSERT_EQ(cube.PlaneCount(), 3u);
  EXPECT_TRUE(cube.owns);
  // Imaginary parts use the same layout as real ones: 2 * 2 = 4 elements a plane puts plane 2 at
  // offset 8.
  EXPECT_EQ(cube.planes[2]->imag, cube.imag + 8);
  short re[8] = {}, im[8] = {};
  QFXCube<short> view;
  // A caller's real buffer with a null imaginary pointer produces real-only planes. The null does
  // not ask for an allocation here, unlike the call above where both pointers are null.
  view.InitComplex(2, 2, 2, re, nullptr);
  EXPECT_EQ(view.planes[1]->imag, nullptr);
  view.InitComplex(2, 2, 2, re, im);
  EXPECT_EQ(view.planes[1]->imag, im + 4);
  EXPECT_FALSE(view.owns);
}

TEST(CubeLayout, MoreThanOneHundredPlanesLeaveTheCubeEmpty) {
  QFXCube<unsigned char> cube;
  // 100 planes is the largest count accepted; the next call goes one past it.
  cube.Init(2, 2, 100, nullptr);
  EXPECT_EQ(cube.PlaneCount(), 100u);
  const long before = QFX::testing::LiveBuffers();
  // The refused call still releases what the cube held before, so the live count falls by one and
  // the cube ends up empty rather than keeping its old 100 planes.
  cube.Init(2, 2, 101, nullptr);
  EXPECT_EQ(cube.PlaneCount(), 0u);
  EXPECT_EQ(cube.real, nullptr);
  EXPECT_EQ(cube.count, 0u);
  EXPECT_FALSE(cube.owns);
  EXPECT_EQ(QFX::testing::LiveBuffers(), before - 1);
  cube.InitComplex(2, 2, 101, nullptr, nullptr);
  EXPECT_EQ(cube.PlaneCount(), 0u);
}

TEST(CubeLayout, SecondInitLeaksNothing) {
  const long before = QFX::testing::LiveBuffers();
  {
    QFXCube<float> cube;
    // Starts from a complex cube so that the real Init after it has an imaginary part to let go
    // of. Afterwards imag must be null and just one buffer may remain.
    cube.InitComplex(4, 4, 3, nullptr, nullptr);
    cube.Init(2, 2, 5, nullptr);
    EXPECT_EQ(cube.PlaneCount(), 5u);
    EXPECT_EQ(cube.imag, nullptr);
    EXPECT_EQ(QFX::testing::LiveBuffers(), before + 1);
    // Going from 5 planes to 2 checks that slots filled by the larger layout are cleared, which
    // keeps the null terminator in the right place.
    cube.Init(3, 3, 2, nullptr);
    EXPECT_EQ(cube.PlaneCount(), 2u);
    EXPECT_EQ(cube.planes[2], nullptr);  // no stale slot past the new count
  }
  EXPECT_EQ(QFX::testing::LiveBuffers(), before);  // ASan's leak check covers the planes
}

TEST(CubeLayout, FailedAllocationLeavesNoPlanes) {
  QFXCube<short> cube;
  {
    // Zero successes makes the very next allocation fail. The inner block ends the scope before
    // the checks, so the hook is already reset when they run.
    FailAllocationScope fail(0);
    cube.Init(4, 4, 2, nullptr);
  }
  EXPECT_EQ(cube.PlaneCount(), 0u);
  EXPECT_FALSE(cube.owns);
  EXPECT_EQ(cube.real, nullptr);
  const long before = QFX::testing::LiveBuffers();
  {
    // One allocation succeeds and the one after it fails. The cube was empty when the count was
    // taken, so an equal count afterwards means the successful allocation was given back.
    FailAllocationScope fail(1);
    cube.InitComplex(4, 4, 2, nullptr, nullptr);
  }
  EXPECT_EQ(cube.PlaneCount(), 0u);
  EXPECT_EQ(QFX::testing::LiveBuffers(), before);
}

// Gives the cube a fresh zeroed layout and numbers its elements first, first + 1 and so on
// straight through the buffer. The numbering carries on across planes: 2 x 2 planes starting at 1
// hold 1 to 4 and then 5 to 8. Anything the cube held before is replaced.
template <class T>
void FillPlanes(QFXCube<T>& cube, unsigned cols, unsigned rows, unsigned planes, T first) {
  cube.Init(cols, rows, planes, nullptr);
  for (unsigned i = 0; i < cube.count; ++i) cube.real[i] = static_cast<T>(first + static_cast<T>(i));
}

TEST(CubeOperations, ScalarMultByWrapsAndReportsPlanes) {
  QFXCube<unsigned char> cube;
  cube.Init(2, 1, 2, nullptr);
  for (unsigned i = 0; i < 4; ++i) cube.real[i] = 200;
  EXPECT_TRUE(cube.MultBy(static_cast<unsigned char>(2)));
  // 200 * 2 = 400 keeps its low eight bits, 400 - 256 = 144; the product wraps and does not
  // saturate at 255.
  EXPECT_EQ(Elements(cube.real, 4), (std::vector<unsigned char>(4, 144)));
  QFXCube<unsigned char> empty;
  // Without planes there is nothing to multiply, and the call reports that by returning false.
  EXPECT_FALSE(empty.MultBy(static_cast<unsigned char>(2)));

  QFXCube<int> c3;
  FillPlanes<int>(c3, 2, 1, 2, 1);
  EXPECT_TRUE(c3.MultBy(3));
  EXPECT_EQ(Elements(c3.real, 4), (std::vector<int>{3, 6, 9, 12}));
}

TEST(CubeOperations, AddToWrapsPerType) {
  QFXCube<int> a, b;
  a.Init(1, 1, 2, nullptr);
  b.Init(1, 1, 2, nullptr);
  a.real[0] = 2147483647;
  b.real[0] = 1;
  b.real[1] = 5;
  EXPECT_TRUE(a.AddTo(&b));
  // 2147483647 + 1 wraps to the lowest int. It is written as a subtraction because 2147483648 is
  // not an int literal, so negating it would not give an int expression.
  EXPECT_EQ(a.real[0], -2147483647 - 1);
  EXPECT_EQ(a.real[1], 5);

  QFXCube<unsigned short> u, v;
  u.Init(1, 1, 1, nullptr);
  v.Init(1, 1, 1, nullptr);
  u.real[0] = 65535;
  v.real[0] = 1;
  EXPECT_TRUE(u.AddTo(&v));
  // 65535 + 1 = 65536, whose low 16 bits are 0.
  EXPECT_EQ(u.real[0], 0);
}

TEST(CubeOperations, DivisionRules) {
  QFXCube<int> c, d;
  FillPlanes<int>(c, 2, 1, 2, 4);  // 4 5 6 7
  // Integer division by zero is defined here as a result of 0, and the call still returns true.
  EXPECT_TRUE(c.DivideBy(0));
  EXPECT_EQ(Elements(c.real, 4), (std::vector<int>{0, 0, 0, 0}));
  FillPlanes<int>(c, 2, 1, 2, 4);
  FillPlanes<int>(d, 2, 1, 2, 0);  // 0 1 2 3
  EXPECT_TRUE(c.DivideBy(&d));
  // Element by element: 4 / 0 gives 0 by the zero rule, then 5 / 1 = 5, 6 / 2 = 3 and 7 / 3 = 2.
  EXPECT_EQ(Elements(c.real, 4), (std::vector<int>{0, 5, 3, 2}));

  QFXCube<float> f;
  f.Init(2, 1, 1, nullptr);
  f.real[0] = 1.0f;
  // Float cubes follow IEEE arithmetic and not the integer zero rule: 1 / 0 is infinite, and the
  // second element, still 0 from Init, gives 0 / 0, which is not a number.
  EXPECT_TRUE(f.DivideBy(0.0f));
  EXPECT_TRUE(std::isinf(f.real[0]));
  EXPECT_TRUE(std::isnan(f.real[1]));
}

TEST(CubeOperations, TwoCubeCallsRefuseBeforeWriting) {
  QFXCube<short> a, fewer, mismatched, b;
  FillPlanes<short>(a, 2, 2, 2, 1);
  FillPlanes<short>(fewer, 2, 2, 1, 50);
  FillPlanes<short>(b, 2, 2, 2, 10);
  // Second plane of a different count: nothing at all may be copied or added.
  mismatched.InitComplex(2, 2, 1, nullptr, nullptr);
  // Plane 0 of this cube matches a's plane 0 and only plane 1 differs. Code that checked each
  // plane just before writing it would already have changed plane 0 by the time it refused.
  QFXCube<short> uneven;
  std::vector<short> unevenBuffer = {9, 9, 9, 9, 9, 9, 9, 9};
  uneven.Init(2, 2, 2, unevenBuffer.data());
  uneven.planes[1]->Resize(1, 2);  // plane 1 now holds 2 elements
  const std::vector<short> original = Elements(a.real, a.count);

  EXPECT_FALSE(a.CopyTo(&fewer));
  EXPECT_FALSE(a.CopyFrom(&fewer));
  EXPECT_FALSE(a.AddTo(&fewer));
  EXPECT_FALSE(a.DivideBy(&fewer));
  EXPECT_FALSE(a.MultBy(&fewer));
  EXPECT_FALSE(a.CopyTo(&uneven));
  // All eight values are still 9, so the matching first plane was not written either.
  EXPECT_EQ(unevenBuffer, std::vector<short>(8, 9));
  EXPECT_FALSE(a.CopyFrom(&uneven));
  EXPECT_FALSE(a.AddTo(&uneven));
  EXPECT_FALSE(a.DivideBy(&uneven));
  // Compared once after the whole series of refusals, so a change made by any of them would be
  // seen.
  EXPECT_EQ(Elements(a.real, a.count), original);
  EXPECT_EQ(Elements(fewer.real, fewer.count), (std::vector<short>{50, 51, 52, 53}));

  // Only plane 0 gets a shift. After the copy b must show 6 and 0, so the shift travels with each
  // plane and is not one value for the cube.
  a.planes[0]->qshift = 6;
  EXPECT_TRUE(a.CopyTo(&b));
  EXPECT_EQ(Elements(b.real, b.count), original);
  EXPECT_EQ(b.planes[0]->qshift, 6);
  EXPECT_EQ(b.planes[1]->qshift, 0);
}

TEST(CubeOperations, CopyFromAndComplexCopies) {
  QFXCube<int> a, b, realOnly;
  // a has planes of 2 x 1 and b of 1 x 2. Both hold two elements, and the copy depends on that
  // count alone.
  a.InitComplex(2, 1, 2, nullptr, nullptr);
  b.InitComplex(1, 2, 2, nullptr, nullptr);
  realOnly.Init(2, 1, 2, nullptr);
  for (unsigned i = 0; i < 4; ++i) {
    b.real[i] = static_cast<int>(i);
    b.imag[i] = -static_cast<int>(i);
  }
  b.planes[1]->qshift = 2;
  EXPECT_TRUE(a.CopyFrom(&b));  // equal counts; each plane keeps its shape
  EXPECT_EQ(Elements(a.imag, 4), (std::vector<int>{0, -1, -2, -3}));
  EXPECT_EQ(a.planes[1]->qshift, 2);
  EXPECT_EQ(a.planes[1]->cols, 2u);
  EXPECT_FALSE(a.CopyTo(&realOnly));  // no imaginary planes to receive
  // The real parts of a are 0 to 3 by now, so zeros here show that the call refused before copying
  // the real half as well.
  EXPECT_EQ(Elements(realOnly.real, 4), (std::vector<int>(4, 0)));
}

TEST(CubeOperations, PlaneMultByLeavesUnequalShapes) {
  QFXCube<int> a, b;
  FillPlanes<int>(a, 2, 2, 2, 1);
  FillPlanes<int>(b, 2, 2, 2, 1);
  // Keeps four elements but changes the shape from 2 x 2 to 4 x 1. Unlike a copy, the plane
  // product needs equal shapes and not merely equal counts.
  b.planes[1]->Reshape(4, 1);
  EXPECT_TRUE(a.MultBy(&b));
  // Plane 0 is squared to 1, 4, 9, 16, while plane 1 keeps 5 to 8. The call still returns true, so
  // true does not mean that every plane was multiplied.
  EXPECT_EQ(Elements(a.real, 8), (std::vector<int>{1, 4, 9, 16, 5, 6, 7, 8}));
}

TEST(CubeOperations, NormalisationsPlaneByPlane) {
  QFXCube<int> c, out;
  c.InitComplex(4, 1, 1, nullptr, nullptr);
  const int re[4] = {3, 5, -5, 1}, im[4] = {4, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    c.real[i] = re[i];
    c.imag[i] = im[i];
  }
  out.InitComplex(4, 1, 1, nullptr, nullptr);
  // The form with a destination runs first because the in-place form below overwrites its own
  // input. Both must give the same real parts.
  EXPECT_TRUE(c.NormComplex(&out));
  // 5 + 0i becomes 1 and -5 + 0i becomes -1, while 3 + 4i, whose real part over its magnitude is
  // 0.6, is stored as 0. The last element, 1 + 0i, also ends as 0 and not 1.
  EXPECT_EQ(Elements(out.real, 4), (std::vector<int>{0, 1, -1, 0}));
  EXPECT_TRUE(c.NormComplex());
  EXPECT_EQ(Elements(c.real, 4), (std::vector<int>{0, 1, -1, 0}));

  QFXCube<float> f;
  f.InitComplex(1, 1, 1, nullptr, nullptr);
  f.real[0] = 3.0f;
  f.imag[0] = 4.0f;
  EXPECT_TRUE(f.NormComplexINT16());
  // The magnitude of 3 + 4i is 5, so the parts become 0.6 and 0.8. The comparison is exact, so a
  // less precise float path would fail it.
  EXPECT_EQ(f.real[0], 0.6f);
  EXPECT_EQ(f.imag[0], 0.8f);

  QFXCube<unsigned char> b, bo;
  b.InitComplex(2, 1, 1, nullptr, nullptr);
  bo.InitComplex(2, 1, 1, nullptr, nullptr);
  b.real[0] = 3;
  b.imag[0] = 4;
  b.real[1] = 16;
  EXPECT_TRUE(b.NormComplexINT16(&bo));
  // Bytes behave differently from the other types: 3 + 4i goes to 0, yet 16 + 0i stays 16 and does
  // not become 1.
  EXPECT_EQ(Elements(bo.real, 2), (std::vector<unsigned char>{0, 16}));
  EXPECT_EQ(Elements(bo.imag, 2), (std::vector<unsigned char>{0, 0}));

  QFXCube<unsigned short> u, uo;
  u.InitComplex(1, 1, 1, nullptr, nullptr);
  uo.InitComplex(1, 1, 1, nullptr, nullptr);
  u.real[0] = 300;
  u.imag[0] = 400;
  EXPECT_TRUE(u.NormComplexINT16(&uo));
  // 300 + 400i has magnitude 500, giving 0.6 and 0.8, and both are stored as 1. NormComplex on
  // ints above stored 0 for the same 0.6, so the two methods are not interchangeable.
  EXPECT_EQ(uo.real[0], 1);
  EXPECT_EQ(uo.imag[0], 1);

  // Real-only planes are skipped; a destination plane too small refuses the whole call.
  QFXCube<int> realOnly, small;
  realOnly.Init(4, 1, 1, nullptr);
  realOnly.real[0] = 9;
  EXPECT_TRUE(realOnly.NormComplex());
  EXPECT_TRUE(realOnly.NormComplex(&out));
  EXPECT_EQ(realOnly.real[0], 9);
  // Two elements where c's plane has four. The marker 42 would be lost if either call wrote before
  // comparing sizes.
  small.InitComplex(2, 1, 1, nullptr, nullptr);
  small.real[0] = 42;
  c.real[0] = 3;
  EXPECT_FALSE(c.NormComplex(&small));
  EXPECT_FALSE(c.NormComplexINT16(&small));
  EXPECT_EQ(small.real[0], 42);
  // A destination with no planes cannot pair with c's single plane, so the call refuses.
  QFXCube<int> none;
  EXPECT_FALSE(c.NormComplex(&none));
}

TEST(CubeOperations, NotProvidedOperationsChangeNothing) {
  QFXCube<short> a, b;
  FillPlanes<short>(a, 2, 1, 1, 3);
  // b holds 0 and 1, so an AND that did run would turn a's 3 and 4 into zeros and be noticed.
  FillPlanes<short>(b, 2, 1, 1, 0);
  QFXMatrix<short> sum;
  sum.Init(1, 1, nullptr);
  EXPECT_FALSE(a.ANDwith(&b));
  EXPECT_FALSE(a.Sum(1, &sum));
  EXPECT_EQ(Elements(a.real, 2), (std::vector<short>{3, 4}));
  EXPECT_EQ(sum.real[0], 0);
}

TEST(CubeOperations, SetZeroClearsEveryPlane) {
  QFXCube<int> c;
  c.InitComplex(2, 1, 2, nullptr, nullptr);
  // Both parts are filled, so clearing the real part alone would not pass.
  for (unsigned i = 0; i < 4; ++i) c.real[i] = c.imag[i] = 5;
  c.SetQshift(7);
  c.SetZero();
  EXPECT_EQ(Elements(c.real, 4), (std::vector<int>(4, 0)));
  EXPECT_EQ(Elements(c.imag, 4), (std::vector<int>(4, 0)));
  // SetZero resets the shift as well as the data: 7 goes back to 0.
  EXPECT_EQ(c.planes[1]->qshift, 0);
}

TEST(CubeOperations, ReshapeAndQshift) {
  QFXCube<short> c;
  c.Init(8, 4, 3, nullptr);
  // 4 * 8 = 32 matches the element count of each plane, so the reshape is accepted. 5 * 5 = 25
  // below does not match, and the planes keep the 4 x 8 shape.
  EXPECT_TRUE(c.Reshape(4, 8));
  for (unsigned p = 0; p < 3; ++p) {
    EXPECT_EQ(c.planes[p]->cols, 4u);
    EXPECT_EQ(c.planes[p]->rows, 8u);
  }
  EXPECT_EQ(c.cols, 8u);  // the cube keeps its Init shape
  EXPECT_EQ(c.rows, 4u);
  EXPECT_FALSE(c.Reshape(5, 5));
  EXPECT_EQ(c.planes[0]->cols, 4u);
  EXPECT_TRUE(c.SetQshift(14));
  // The planes are all zero and share one shift, so the sum needs neither alignment nor halving
  // and the shift stays 14.
  EXPECT_TRUE(c.planes[0]->AddTo(c.planes[1]));
  EXPECT_EQ(c.planes[0]->qshift, 14);
  EXPECT_EQ(c.planes[2]->qshift, 14);

  QFXCube<short> empty;
  // An empty cube accepts a shape only if it has no elements: 0 * 7 passes and 1 * 7 does not.
  EXPECT_TRUE(empty.Reshape(0, 7));
  EXPECT_FALSE(empty.Reshape(1, 7));
  EXPECT_TRUE(empty.SetQshift(7));
}

// The quad's counterpart of the typed cube suite, with a shorter type list: unsigned char and
// unsigned int are not run here.
template <class T>
class QuadLayout : public ::testing::Test {};
using QuadTypes = ::testing::Types<short, unsigned short, int, float>;
TYPED_TEST_SUITE(QuadLayout, QuadTypes);

TYPED_TEST(QuadLayout, InitLaysCubesOverOneBuffer) {
  const long before = QFX::testing::LiveBuffers();
  {
    QFXQuad<TypeParam> q;
    // Nonzero starting values prove that GetDims writes all four outputs even when the quad is
    // empty.
    unsigned c = 9, r = 9, p = 9, k = 9;
    q.GetDims(c, r, p, k);
    EXPECT_EQ(c + r + p + k, 0u);
    q.Init(8, 4, 3, 2, nullptr);
    EXPECT_EQ(q.count, 192u);
    EXPECT_TRUE(q.owns);
    ASSERT_EQ(q.CubeCount(), 2u);
    // One cube covers 8 * 4 * 3 = 96 elements, so cube 1 starts at 96. Its plane 2 lies another 2
    // * 32 = 64 further on.
    EXPECT_EQ(q.cubes[1]->real, q.real + 96);
    EXPECT_FALSE(q.cubes[1]->owns);
    EXPECT_EQ(q.cubes[1]->planes[2]->real, q.real + 96 + 64);
    q.GetDims(c, r, p, k);
    EXPECT_EQ(c, 8u);
    EXPECT_EQ(r, 4u);
    EXPECT_EQ(p, 3u);
    EXPECT_EQ(k, 2u);
    // One call on the quad has to reach the planes of both cubes, as the nested loop checks.
    EXPECT_TRUE(q.SetQshift(5));
    for (unsigned cube = 0; cube < 2; ++cube)
      for (unsigned plane = 0; plane < 3; ++plane) EXPECT_EQ(q.cubes[cube]->planes[plane]->qshift, 5);
    EXPECT_EQ(QFX::testing::LiveBuffers(), before + 1);
  }
  EXPECT_EQ(QFX::testing::LiveBuffers(), before);
}

TEST(QuadLayout, WideIntQuad) {
  QFXQuad<int> q;
  q.Init(312, 200, 3, 4, nullptr);
  ASSERT_EQ(q.CubeCount(), 4u);
  // 312 * 200 * 3 = 187200 elements a cube, again an offset too large for 16 bits.
  EXPECT_EQ(q.cubes[1]->real - q.cubes[0]->real, 187200);
  EXPECT_EQ(q.count, 12u * 312u * 200u);
  for (unsigned k = 0; k < 4; ++k) EXPECT_EQ(q.cubes[k]->PlaneCount(), 3u);
}

TEST(QuadLayout, ZeroCubesAndZeroPlanes) {
  QFXQuad<short> q;
  q.Init(8, 4, 3, 0, nullptr);
  EXPECT_EQ(q.count, 0u);
  EXPECT_EQ(q.real, nullptr);
  q.InitComplex(8, 4, 3, 0, nullptr, nullptr);
  EXPECT_EQ(q.cols, 8u);
  EXPECT_EQ(q.count, 0u);
  EXPECT_EQ(q.CubeCount(), 0u);
  // Zero planes is not the same as zero cubes: the two cubes exist, each of them empty.
  q.Init(8, 4, 0, 2, nullptr);
  EXPECT_EQ(q.CubeCount(), 2u);
  EXPECT_EQ(q.cubes[0]->PlaneCount(), 0u);
  EXPECT_EQ(q.cubes[1]->PlaneCount(), 0u);
  // The empty cubes pass on their own rule, so only a shape with zero elements is accepted.
  EXPECT_FALSE(q.Reshape(2, 2));
  EXPECT_TRUE(q.Reshape(0, 2));
  unsigned c, r, p, k;
  q.GetDims(c, r, p, k);
  EXPECT_EQ(k, 2u);
  EXPECT_EQ(p, 0u);
  EXPECT_EQ(c, 0u);
}

TEST(QuadLayout, ComplexQuad) {
  QFXQuad<short> q;
  q.InitComplex(2, 2, 3, 2, nullptr, nullptr);
  ASSERT_EQ(q.CubeCount(), 2u);
  EXPECT_TRUE(q.owns);
  // 2 * 2 * 3 = 12 elements a cube, so the imaginary part of cube 1 starts at 12.
  EXPECT_EQ(q.cubes[1]->planes[0]->imag, q.imag + 12);
  short re[8] = {3, 0, 0, 0, 0, 0, 0, 0};
  QFXQuad<short> view;
  view.InitComplex(2, 1, 2, 2, re, nullptr);  // real-only planes: NormComplex changes nothing
  // Cube 1 starts after 2 * 1 * 2 = 4 elements and its plane 1 two further on, at 6.
  EXPECT_EQ(view.cubes[1]->planes[1]->real, re + 6);
  EXPECT_TRUE(view.NormComplex());
  EXPECT_EQ(re[0], 3);
}

TEST(QuadLayout, LimitsAndReInit) {
  const long before = QFX::testing::LiveBuffers();
  {
    QFXQuad<float> q;
    q.Init(2, 2, 2, 101, nullptr);
    EXPECT_EQ(q.CubeCount(), 0u);
    // The count of cubes is fine here, but 101 planes exceed a cube's limit, and the quad ends
    // with no cubes rather than a partly built one.
    q.Init(2, 2, 101, 1, nullptr);
    EXPECT_EQ(q.CubeCount(), 0u);
    // Three complex cubes followed by two real ones: the old buffers must be released and slot 2
    // must become null again.
    q.InitComplex(2, 2, 2, 3, nullptr, nullptr);
    q.Init(2, 2, 2, 2, nullptr);
    EXPECT_EQ(q.CubeCount(), 2u);
    EXPECT_EQ(q.cubes[2], nullptr);
    EXPECT_EQ(QFX::testing::LiveBuffers(), before + 1);
  }
  EXPECT_EQ(QFX::testing::LiveBuffers(), before);
}

TEST(QuadOperations, NotProvidedOperationsChangeNothing) {
  QFXQuad<int> a, b;
  a.Init(2, 1, 1, 2, nullptr);
  b.Init(2, 1, 1, 2, nullptr);
  // With 6 and 2 a sum, an AND, a quotient or a product would each differ from 6, so an operation
  // that did write would be caught.
  for (unsigned i = 0; i < 4; ++i) {
    a.real[i] = 6;
    b.real[i] = 2;
  }
  QFXCube<int> sum;
  sum.Init(2, 1, 1, nullptr);
  EXPECT_FALSE(a.AddTo(&b));
  EXPECT_FALSE(a.ANDwith(&b));
  EXPECT_FALSE(a.DivideBy(2));
  EXPECT_FALSE(a.DivideBy(&b));
  EXPECT_FALSE(a.MultBy(3));
  EXPECT_FALSE(a.Sum(1, &sum));
  EXPECT_EQ(Elements(a.real, 4), (std::vector<int>(4, 6)));
  // The product of two quads is the one operation in this test that does run: 6 * 2 = 12.
  EXPECT_TRUE(a.MultBy(&b));
  EXPECT_EQ(Elements(a.real, 4), (std::vector<int>(4, 12)));
}

TEST(QuadOperations, CopyToChecksEveryPairFirst) {
  QFXQuad<unsigned short> a, b, fewer, fewerPlanes;
  a.Init(2, 1, 2, 2, nullptr);
  for (unsigned i = 0; i < 8; ++i) a.real[i] = static_cast<unsigned short>(i + 1);
  a.SetQshift(3);
  // b's planes are 1 x 2 against 2 x 1 in a. The copy succeeds later because only the element
  // counts of paired planes have to agree.
  b.Init(1, 2, 2, 2, nullptr);
  fewer.Init(2, 1, 2, 1, nullptr);
  // Has as many cubes as a but one plane in each, so the mismatch can be found only by looking
  // inside the cubes.
  fewerPlanes.Init(2, 1, 1, 2, nullptr);
  EXPECT_FALSE(a.CopyTo(&fewer));
  EXPECT_FALSE(a.CopyTo(&fewerPlanes));
  EXPECT_FALSE(a.MultBy(&fewer));
  EXPECT_FALSE(a.MultBy(&fewerPlanes));
  EXPECT_EQ(Elements(fewer.real, 4), (std::vector<unsigned short>(4, 0)));
  EXPECT_EQ(Elements(fewerPlanes.real, 4), (std::vector<unsigned short>(4, 0)));
  EXPECT_TRUE(a.CopyTo(&b));
  EXPECT_EQ(Elements(b.real, 8), Elements(a.real, 8));
  EXPECT_EQ(b.cubes[1]->planes[1]->qshift, 3);
  QFXQuad<unsigned short> empty, target;
  // Two empty quads have no pairs to compare, so the copy succeeds.
  EXPECT_TRUE(empty.CopyTo(&target));
}

TEST(QuadOperations, SetZeroNormAndReshape) {
  QFXQuad<int> q;
  q.InitComplex(2, 1, 1, 2, nullptr, nullptr);
  // Elements 0 and 2 are the first of cube 0 and of cube 1, so both cubes have to be normalised: 5
  // becomes 1 and -7 becomes -1.
  q.real[0] = 5;
  q.real[2] = -7;
  EXPECT_TRUE(q.NormComplexINT16());
  EXPECT_EQ(q.real[0], 1);
  EXPECT_EQ(q.real[2], -1);
  q.real[1] = 3;
  // Places a value in the imaginary part of the second cube, which SetZero must reach too.
  q.imag[3] = 3;
  q.SetQshift(9);
  q.SetZero();
  EXPECT_EQ(Elements(q.real, 4), (std::vector<int>(4, 0)));
  EXPECT_EQ(Elements(q.imag, 4), (std::vector<int>(4, 0)));
  EXPECT_EQ(q.cubes[1]->planes[0]->qshift, 0);
  EXPECT_TRUE(q.Reshape(1, 2));
  EXPECT_EQ(q.cubes[1]->planes[0]->rows, 2u);
  EXPECT_FALSE(q.Reshape(3, 1));
  QFXQuad<int> empty;
  // With nothing to act on, the shift and normalisation calls succeed, while a reshape still has
  // to describe zero elements.
  EXPECT_TRUE(empty.Reshape(0, 0));
  EXPECT_FALSE(empty.Reshape(1, 1));
  EXPECT_TRUE(empty.SetQshift(1));
  EXPECT_TRUE(empty.NormComplex());
}

}  // namespace

}  // namespace READER_UNITY_ID
