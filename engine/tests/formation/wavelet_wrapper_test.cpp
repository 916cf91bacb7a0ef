// The wavelet stack wrapper: the Q labels it writes, the composite cubes it allocates, the
// rebuild through it, its refusals and the one-plane-at-a-time decomposition.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/formation/KALQBDecompose.h"
#include "engine/formation/KALQBMemory.h"
#include "engine/formation/KALQBReconstruct.h"
#include "engine/formation/QFXWaveletINT16.h"
#include "engine/tests/formation/formation_test_support.h"

namespace READER_UNITY_ID {

using namespace formationtest;

// A composite's containers over its own buffers, as the composites lay them out.
struct Containers {
  int w, h, planes, startLevel;
  std::vector<short> yl, re, im;
  // Level l sits in slot l - 1, and slots below startLevel stay null, which lets the destructor
  // delete all three without a check.
  QFXQuad<short>* quads[3] = {nullptr, nullptr, nullptr};
  QFXCube<short>* cube = nullptr;

  Containers(int w_, int h_, int planes_, int startLevel_) : w(w_), h(h_), planes(planes_), startLevel(startLevel_) {
    const size_t wh = static_cast<size_t>(w) * h;
    // The low-pass plane is a quarter of the image each way, hence the 16: 3 planes of 64x48 give
    // 3 * 16 * 12 = 576 values.
    yl.assign(planes * wh / 16, 0);
    re.assign(BandValues(w, h, planes, startLevel), 0);
    im.assign(re.size(), 0);
    cube = new QFXCube<short>;
    cube->Init(w / 4, h / 4, planes, yl.data());
    // The levels lie back to back in re and im, the start level first. For one 64x64 plane from
    // level 2, level 2 takes 6 * 16 * 16 = 1536 values and level 3 begins at 1536 and takes 384,
    // 1920 in all.
    size_t offset = 0;
    for (int l = startLevel; l <= 3; ++l) {
      quads[l - 1] = new QFXQuad<short>;
      quads[l - 1]->InitComplex(w >> l, h >> l, 6, planes, re.data() + offset, im.data() + offset);
      offset += static_cast<size_t>(planes) * 6 * (w >> l) * (h >> l);
    }
  }
  // Deletes the containers only; the values belong to the vectors, which must therefore outlive
  // every wrapper that Record handed them to.
  ~Containers() {
    delete cube;
    for (auto* q : quads) delete q;
  }
  void Record(QFXWaveletINT16& wt) {
    // The start level has to be in place before Init, which reads it to judge the layout. A failed
    // assertion here leaves Record but not the calling test.
    wt.startLevel = startLevel;
    ASSERT_TRUE(wt.Init(w, h, planes, 3, 6, quads, &cube, yl.data(), re.data(), im.data()));
  }
};

// Flattens the labels cube by cube, so a level of 3 stacked planes yields 3 * 6 = 18 entries.
std::vector<int> Qshifts(QFXQuad<short>* q) {
  std::vector<int> v;
  for (unsigned c = 0; c < q->CubeCount(); ++c)
    for (unsigned p = 0; p < q->cubes[c]->PlaneCount(); ++p) v.push_back(q->cubes[c]->planes[p]->qshift);
  return v;
}

TEST(WaveletWrapper, DecomLabelsTheContainers) {
  const int w = 64, h = 48, planes = 3;
  const std::vector<uint8_t> stack = RandomPlanes(w, h, planes, 8);
  // Expected Q for levels 1 to 3: a level below the start level keeps 0, and a computed one gets
  // 5.
  struct Case {
    int startLevel;
    int q[3];
  } cases[] = {{2, {0, 5, 5}}, {3, {0, 0, 5}}};
  for (const Case& c : cases) {
    Containers k(w, h, planes, c.startLevel);
    auto wt = std::unique_ptr<QFXWaveletINT16>(new QFXWaveletINT16);
    ASSERT_TRUE(wt);
    k.Record(*wt);
    ASSERT_TRUE(wt->KALQBDecom(stack.data()));
    EXPECT_EQ(std::vector<int>(wt->yhQShift, wt->yhQShift + 3), std::vector<int>(c.q, c.q + 3));
    EXPECT_EQ(wt->ylQShift, 3);
    for (int l = c.startLevel; l <= 3; ++l)
      EXPECT_EQ(Qshifts(k.quads[l - 1]), std::vector<int>(planes * 6, 5)) << "level " << l;
    for (int p = 0; p < planes; ++p) EXPECT_EQ(k.cube->planes[p]->qshift, 3);
    // The wrapper must add labels and nothing else, so its values have to equal those of the plain
    // decomposition of the same stack, bit for bit.
    const Coefficients direct = Decompose(stack, w, h, planes, c.startLevel);
    EXPECT_EQ(k.yl, direct.yl);
    EXPECT_EQ(k.re, direct.re);
    EXPECT_EQ(k.im, direct.im);
  }
  // Refused: a stack the transform refuses, and a scratch the heap refuses.
  Containers k(w, h, planes, 2);
  QFXWaveletINT16 wt;
  k.Record(wt);
  EXPECT_FALSE(wt.KALQBDecom(nullptr));
  // The argument is how many allocations still succeed before one fails, so 0 hits the very next
  // one. It is set back to -1 straight after, or later allocations would be affected.
  kalqb::FailAllocationForTest(0);
  EXPECT_FALSE(wt.KALQBDecom(stack.data()));
  kalqb::FailAllocationForTest(-1);
  // The bands were zeroed at construction, so zeros here show that neither refused call wrote to
  // them.
  EXPECT_EQ(k.re, std::vector<short>(k.re.size(), 0));
}

TEST(WaveletWrapper, SelfAllocatingInit) {
  const int w = 64, h = 64, planes = 2;
  const std::vector<uint8_t> stack = RandomPlanes(w, h, planes, 4);
  for (int startLevel : {2, 3}) {
    QFXQuad<short>* quads[3] = {nullptr, nullptr, nullptr};
    QFXCube<short>* cube = nullptr;
    {
      QFXWaveletINT16 wt;
      // This form of Init gets no buffers and no orientation count: it allocates the former and
      // settles on 6 for the latter, again from a start level set beforehand.
      wt.startLevel = startLevel;
      ASSERT_TRUE(wt.Init(w, h, planes, 3, quads, &cube));
      EXPECT_EQ(wt.orientationCount, 6);
      ASSERT_NE(cube, nullptr);
      EXPECT_EQ(cube->PlaneCount(), 2u);
      EXPECT_EQ(cube->real, wt.ylData);
      EXPECT_EQ(quads[0], nullptr);
      EXPECT_EQ(quads[1] != nullptr, startLevel == 2);
      ASSERT_NE(quads[2], nullptr);
      EXPECT_EQ(quads[2]->cols, 8u);
      EXPECT_EQ(quads[2]->CubeCount(), 2u);
      if (startLevel == 2) {
        EXPECT_EQ(quads[1]->cols, 16u);
        EXPECT_EQ(quads[1]->real, wt.yhReal);
        // Level 3 follows level 2 in the same buffer: 2 planes * 6 orientations * 16 * 16 values =
        // 3072 shorts in.
        EXPECT_EQ(quads[2]->real, wt.yhReal + planes * 6 * 256);
      } else {
        EXPECT_EQ(quads[2]->real, wt.yhReal);
      }
      ASSERT_TRUE(wt.KALQBDecom(stack.data()));
      const Coefficients direct = Decompose(stack, w, h, planes, startLevel);
      EXPECT_EQ(std::vector<short>(wt.yhImag, wt.yhImag + direct.im.size()), direct.im);
      EXPECT_EQ(std::vector<short>(wt.ylData, wt.ylData + direct.yl.size()), direct.yl);
      // Ownership is split: the caller deletes the containers, while their values stay with the
      // wrapper. They go first, while the buffers they point into still exist.
      delete cube;
      for (auto* q : quads) delete q;
    }  // the wrapper releases the buffers it allocated
  }
  QFXQuad<short>* quads[3] = {nullptr, nullptr, nullptr};
  QFXCube<short>* cube = nullptr;
  QFXWaveletINT16 wt;
  wt.startLevel = 1;
  EXPECT_FALSE(wt.Init(w, h, planes, 3, quads, &cube));
  wt.startLevel = 2;
  // 100 cannot be halved evenly three times (100, 50, 25), so the third level would have no whole
  // width.
  EXPECT_FALSE(wt.Init(100, 64, planes, 3, quads, &cube));
  EXPECT_FALSE(wt.Init(w, h, planes, 3, nullptr, &cube));
  // Fails the first, second and third allocation in turn. None of these attempts may leave a
  // container in the caller's arrays, which is checked after the loop.
  for (int fail = 0; fail < 3; ++fail) {
    kalqb::FailAllocationForTest(fail);
    EXPECT_FALSE(wt.Init(w, h, planes, 3, quads, &cube)) << fail;
    kalqb::FailAllocationForTest(-1);
  }
  EXPECT_EQ(cube, nullptr);
  EXPECT_EQ(quads[2], nullptr);
}

TEST(WaveletWrapper, AllocateHigh) {
  // Values are 6 orientations times the level areas: 256x256 from level 3 gives 6 * 32 * 32 =
  // 6144. A start level of 7 is replaced by 2, whereas 1 is accepted here although Init refuses
  // it.
  struct Case {
    uint32_t startLevel;
    int w, h;
    size_t values;
    uint32_t after;
  } cases[] = {{3, 256, 256, 6144, 3}, {2, 64, 64, 1920, 2}, {7, 64, 64, 1920, 2}, {1, 64, 64, 6 * (1024 + 256 + 64), 1}};
  for (const Case& c : cases) {
    Containers k(c.w, c.h, 1, 2);
    QFXWaveletINT16 wt;
    k.Record(wt);
    // Set only after Record, because Init would turn down some of these levels.
    wt.startLevel = c.startLevel;
    // Slot 0 starts as a non-null dummy, so the null check below proves that slots under the start
    // level are cleared and not just left alone.
    QFXCube<short>* cubes[3] = {reinterpret_cast<QFXCube<short>*>(&wt), nullptr, nullptr};
    ASSERT_TRUE(wt.AllocateHigh(cubes));
    EXPECT_EQ(wt.startLevel, c.after);
    for (uint32_t l = 1; l < c.after; ++l) EXPECT_EQ(cubes[l - 1], nullptr) << l;
    ASSERT_NE(cubes[c.after - 1], nullptr);
    EXPECT_EQ(cubes[c.after - 1]->real, wt.highReal);
    EXPECT_EQ(cubes[c.after - 1]->imag, wt.highImag);
    // The level 3 cube must end exactly where the buffer does, which rules out gaps and overlaps
    // between the levels.
    EXPECT_EQ(cubes[2]->real + cubes[2]->count, wt.highReal + c.values);
    for (uint32_t l = c.after; l <= 3; ++l) {
      EXPECT_EQ(cubes[l - 1]->PlaneCount(), 6u);
      EXPECT_EQ(cubes[l - 1]->cols, static_cast<unsigned>(c.w >> l));
    }
    EXPECT_EQ(std::vector<short>(wt.highReal, wt.highReal + c.values), std::vector<short>(c.values, 0));
    for (auto* cube : cubes) delete cube;
    EXPECT_TRUE(wt.DestroyMemory());
    EXPECT_EQ(wt.highReal, nullptr);
    // A second call with nothing left to free still succeeds.
    EXPECT_TRUE(wt.DestroyMemory());
  }
  Containers k(64, 64, 1, 2);
  QFXWaveletINT16 wt;
  k.Record(wt);
  QFXCube<short>* cubes[3] = {nullptr, nullptr, nullptr};
  EXPECT_FALSE(wt.AllocateHigh(nullptr));
  kalqb::FailAllocationForTest(1);  // the second buffer
  EXPECT_FALSE(wt.AllocateHigh(cubes));
  kalqb::FailAllocationForTest(-1);
  EXPECT_NE(wt.highReal, nullptr);  // kept for DestroyMemory
  EXPECT_TRUE(wt.DestroyMemory());
}

TEST(WaveletWrapper, ReconRebuildsFromTheStartLevelCube) {
  const int w = 64, h = 64;
  const size_t wh = w * h;
  const std::vector<uint8_t> plane = RandomPlanes(w, h, 1, 6);
  for (int startLevel : {2, 3}) {
    Containers k(w, h, 1, startLevel);
    QFXWaveletINT16 wt;
    k.Record(wt);
    ASSERT_TRUE(wt.KALQBDecom(plane.data()));
    QFXCube<short>* cubes[3] = {nullptr, nullptr, nullptr};
    ASSERT_TRUE(wt.AllocateHigh(cubes));
    // The composite's sub-bands: one plane's, copied into the cubes.
    std::copy(k.re.begin(), k.re.end(), wt.highReal);
    std::copy(k.im.begin(), k.im.end(), wt.highImag);
    // 9 differs from the 5 the decomposition writes, so finding it on the output shows that the Q
    // is taken from the start level's cube.
    cubes[startLevel - 1]->SetQshift(9);
    // A matrix without values stands for no low-pass part, matching the empty list given to
    // Reconstruct below.
    QFXMatrix<short> none, out;
    out.Init(w, h, nullptr);
    ASSERT_TRUE(wt.KALQBRecon(cubes, &none, &out));
    EXPECT_EQ(out.qshift, 9);
    const std::vector<short> direct = Reconstruct({}, k.re, k.im, startLevel, w, h);
    EXPECT_EQ(std::vector<short>(out.real, out.real + wh), direct);
    // With a low-pass matrix, its values take part.
    QFXMatrix<short> low;
    low.Init(w / 4, h / 4, k.yl.data());
    ASSERT_TRUE(wt.KALQBRecon(cubes, &low, &out));
    EXPECT_EQ(std::vector<short>(out.real, out.real + wh), Reconstruct(k.yl, k.re, k.im, startLevel, w, h));

    // Refused, output untouched: one row short, no buffer, a short low-pass, no scratch.
    QFXMatrix<short> shortOut;
    shortOut.Init(w, h - 1, nullptr);
    shortOut.Flood(7);
    shortOut.qshift = 2;
    EXPECT_FALSE(wt.KALQBRecon(cubes, &none, &shortOut));
    EXPECT_EQ(std::vector<short>(shortOut.real, shortOut.real + shortOut.count), std::vector<short>(shortOut.count, 7));
    EXPECT_EQ(shortOut.qshift, 2);
    QFXMatrix<short> empty;
    EXPECT_FALSE(wt.KALQBRecon(cubes, &none, &empty));
    QFXMatrix<short> smallLow;
    smallLow.Init(4, 4, nullptr);
    // Refills values and Q with marks, so that a write by any of the next three refusals shows up
    // in the checks after them.
    out.Flood(7);
    out.qshift = 2;
    EXPECT_FALSE(wt.KALQBRecon(cubes, &smallLow, &out));
    kalqb::FailAllocationForTest(0);
    EXPECT_FALSE(wt.KALQBRecon(cubes, &none, &out));
    kalqb::FailAllocationForTest(-1);
    QFXCube<short>* missing[3] = {nullptr, nullptr, nullptr};
    EXPECT_FALSE(wt.KALQBRecon(missing, &none, &out));
    EXPECT_EQ(std::vector<short>(out.real, out.real + wh), std::vector<short>(wh, 7));
    EXPECT_EQ(out.qshift, 2);
    for (auto* c : cubes) delete c;
    wt.DestroyMemory();
  }
}

TEST(WaveletWrapper, DecomPlaneFillsTheStackLayout) {
  const int w = 64, h = 56, planes = 4;
  const size_t wh = w * h;
  const std::vector<uint8_t> stack = RandomPlanes(w, h, planes, 12);
  for (int startLevel : {2, 3}) {
    Containers whole(w, h, planes, startLevel), byPlane(w, h, planes, startLevel);
    QFXWaveletINT16 a, b;
    whole.Record(a);
    byPlane.Record(b);
    ASSERT_TRUE(a.KALQBDecom(stack.data()));
    // Each call gets the start of one plane, and the index tells it where in the stack's buffers
    // the results go.
    for (int p = 0; p < planes; ++p) ASSERT_TRUE(b.KALQBDecomPlane(stack.data() + p * wh, p));
    EXPECT_EQ(byPlane.yl, whole.yl);
    EXPECT_EQ(byPlane.re, whole.re);
    EXPECT_EQ(byPlane.im, whole.im);
    EXPECT_EQ(std::vector<int>(b.yhQShift, b.yhQShift + 3), std::vector<int>(a.yhQShift, a.yhQShift + 3));
    EXPECT_EQ(Qshifts(byPlane.quads[2]), std::vector<int>(planes * 6, 5));
    const auto before = byPlane.re;
    // Index 4 is one past the last plane; like -1 and a null plane it must be refused without
    // touching the bands.
    EXPECT_FALSE(b.KALQBDecomPlane(stack.data(), planes));
    EXPECT_FALSE(b.KALQBDecomPlane(stack.data(), -1));
    EXPECT_FALSE(b.KALQBDecomPlane(nullptr, 0));
    EXPECT_EQ(byPlane.re, before);
  }
}

TEST(WaveletWrapper, SmallMembersAndThePlanePlaceholder) {
  QFXWaveletINT16 wt;
  EXPECT_EQ(wt.highReal, nullptr);
  EXPECT_EQ(wt.yhQuads, nullptr);
  EXPECT_EQ(wt.ylCube, nullptr);
  EXPECT_TRUE(wt.KALQBBench(nullptr));
  Containers k(64, 64, 1, 2);
  k.Record(wt);
  EXPECT_TRUE(wt.SetYQ(nullptr, nullptr));
  // Only the level 3 entry is changed, yet the check below reads level 2's labels.
  wt.yhQShift[2] = 7;
  wt.ylQShift = 4;
  EXPECT_TRUE(wt.SetYQ(k.quads, k.cube));
  EXPECT_EQ(Qshifts(k.quads[1]), std::vector<int>(6, 7));  // every stored level takes the level-3 Q
  EXPECT_EQ(k.cube->planes[0]->qshift, 4);
  // Pointers and counts start non-zero so that the call is seen to clear them.
  short x = 0;
  short *a = &x, *b = &x, *c = &x;
  unsigned na = 5, nb = 5, nc = 5;
  wt.GetLastYScaleValues(&a, &b, &c, &na, &nb, &nc);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(na + nb + nc, 0u);

  std::unique_ptr<QFXWaveletPlane> plane(new QFXWaveletPlane);
  // 3 means refused and 0 accepted; neither a width of 100 nor a height of 60 is a multiple of 8.
  EXPECT_EQ(plane->Init(100, 64, 1, 2, 3), 3);
  EXPECT_EQ(plane->Init(64, 60, 1, 2, 3), 3);
  EXPECT_EQ(plane->Init(64, 64, 1, 2, 3), 0);
  EXPECT_EQ(plane->values[2], 3);
  EXPECT_EQ(plane->Decompose() + plane->TopLevelFilter() + plane->NLevelFilter() + plane->DestroyMemory(), 0);
}

}  // namespace READER_UNITY_ID
