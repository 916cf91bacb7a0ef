/*
 * Checks a radial distortion correction from its fixed-point maps through to corrected planes,
 * masks and five-way partial masks. CDInit turns a grid size and a coefficient pair into m_mapX
 * and m_mapY, CDSourcePosition turns a map entry into a clamped source position in 1/1024 pixel,
 * and CDInit2 adds the lookup table and scaled boxes that CDProcessMask2 works from. The output is
 * transposed against the source and its one-pixel border is left untouched. Expectations rest on
 * worked numbers, on fill values that betray a stray write, and on repeating the work with pools
 * of different sizes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/formation/QFXCDCorrectionAPI.h"
#include "engine/tests/formation/formation_test_support.h"

namespace READER_UNITY_ID {

namespace {

using formationtest::PoolScope;

// Index of grid column c, row r in the maps and the table, which hold interior points only, column
// after column. Both coordinates start at 1; the border has no entry. For a grid 300 high, E(50,
// 100, 300) = 49 * 298 + 99 = 14701.
size_t E(int c, int r, int H) { return static_cast<size_t>(c - 1) * (H - 2) + (r - 1); }

TEST(CDCorrection, PublishedMapValuesAndTableEntry) {
  QFXCDCorrectionAPI cd;
  int k[2] = {-2, 1505};
  ASSERT_EQ(cd.CDInit(200, 300, k), 1);
  // Row 100 is 50 above the centre row 150 and column 50 is 50 left of the centre column 100, so
  // the radius is 70.71. The scale there is 1505 / 1024 - 2 * 70.71 / 10000 = 1.4556, and 50 *
  // 1.4556 * 1024 comes to 74526.
  EXPECT_EQ(cd.m_mapX[E(50, 100, 300)], -74526);
  EXPECT_EQ(cd.m_mapY[E(50, 100, 300)], 74526);
  int X, Y;
  // The X offset is added to the source centre and the Y offset subtracted: 264 * 1024 - 74526 =
  // 195810 = 191 * 1024 + 226, and 208 * 1024 - 74526 = 138466 = 135 * 1024 + 226.
  CDSourcePosition(cd.m_mapX[E(50, 100, 300)], cd.m_mapY[E(50, 100, 300)], 528, 416, &X, &Y);
  EXPECT_EQ(X, 191 * 1024 + 226);
  EXPECT_EQ(Y, 135 * 1024 + 226);
  EXPECT_EQ(cd.m_mapX[E(100, 150, 300)], 0);
  EXPECT_EQ(cd.m_mapY[E(100, 150, 300)], 0);
  std::vector<unsigned char> mask(528 * 416, 1);
  ASSERT_TRUE(cd.CDInit2(mask.data(), 528, 416, 200, 300, nullptr, 142));
  const BarrelLutEntry& t = cd.m_lut[E(50, 100, 300)];
  EXPECT_EQ(t.offset, 71471u);
  EXPECT_EQ(t.fx, 226);
  EXPECT_EQ(t.fy, 226);
  const BarrelLutEntry& centre = cd.m_lut[E(100, 150, 300)];
  EXPECT_EQ(centre.offset, 208u * 528 + 264);
  EXPECT_EQ(centre.fx, 0);
  EXPECT_EQ(centre.fy, 0);
  cd.CDRelease2();
  cd.CDRelease2();
  EXPECT_EQ(cd.m_lut, nullptr);
}

TEST(CDCorrection, IdentityModelTransposesAndKeepsTheBorder) {
  QFXCDCorrectionAPI cd;
  // No radial term and a scale of 1024 / 1024 = 1, so an interior grid point lands on one source
  // pixel with no fraction. Grid row r gives source x = r and grid column c gives source y = c,
  // which is the transposition checked below.
  int k[2] = {0, 1024};
  ASSERT_EQ(cd.CDInit(10, 10, k), 1);
  std::vector<unsigned char> src(100), out(100, 77);
  for (int i = 0; i < 100; ++i) src[i] = static_cast<unsigned char>(i * 2 + 1);
  cd.CDProcessMask(src.data(), 10, 10, out.data(), 10, 10);
  for (int r = 0; r < 10; ++r)
    for (int c = 0; c < 10; ++c) {
      const bool border = r == 0 || c == 0 || r == 9 || c == 9;
      EXPECT_EQ(out[r * 10 + c], border ? 77 : src[c * 10 + r]) << r << "," << c;
    }
}

TEST(CDCorrection, PositionsClampToColumnOneAndTheLastColumn) {
  int X, Y;
  // Both positions come out negative, Y because its offset is subtracted. The lower limit is pixel
  // 1 rather than 0, which leaves room for a sampler that steps one column back.
  CDSourcePosition(-400000, 400000, 528, 416, &X, &Y);
  EXPECT_EQ(X, 1024);
  EXPECT_EQ(Y, 1024);
  CDSourcePosition(400000, -400000, 528, 416, &X, &Y);
  // The upper limit is the last pixel with a zero fraction, so interpolation needs no neighbour
  // beyond the frame.
  EXPECT_EQ(X, 527 * 1024);
  EXPECT_EQ(Y, 415 * 1024);
}

TEST(CDCorrection, ZeroPairPutsEverySampleAtTheSourceCentre) {
  QFXCDCorrectionAPI cd;
  // A zero pair makes the scale 0 at any radius, so the whole map collapses onto source pixel (32,
  // 24). With no fraction, its value passes through unblended.
  int k[2] = {0, 0};
  ASSERT_EQ(cd.CDInit(20, 30, k), 1);
  std::vector<unsigned char> src(64 * 48, 0), out(20 * 30, 0);
  src[24 * 64 + 32] = 200;
  cd.CDProcessMask(src.data(), 64, 48, out.data(), 20, 30);
  for (int r = 1; r < 29; ++r)
    for (int c = 1; c < 19; ++c) EXPECT_EQ(out[r * 20 + c], 200);
}

TEST(CDCorrection, BadInputWritesNothing) {
  // The source is 9 throughout and the output starts at 0, so a single corrected pixel would show
  // in the final scan over a.
  std::vector<unsigned char> src(528 * 416, 9), a(4 * 280 * 352, 0), mask(528 * 416, 1);
  QFXCDCorrectionAPI cd;
  // Before CDInit.
  cd.CDProcess(src.data(), 528, 416, 1, a.data(), a.data() + 2 * 280 * 352, 280, 352);
  cd.CDProcessMask(src.data(), 528, 416, a.data(), 280, 352);
  EXPECT_FALSE(cd.CDInit2(mask.data(), 528, 416, 280, 352, nullptr, 142));
  cd.CDProcessMask2(src.data(), 528, 416, a.data(), 280, 352, {0, 0, 32767, 32767});
  int k[2] = {-2, 1505};
  EXPECT_EQ(cd.CDInit(2, 352, k), 0);
  EXPECT_EQ(cd.CDInit(280, 352, nullptr), 0);
  ASSERT_EQ(cd.CDInit(280, 352, k), 1);
  // Another grid than CDInit's, a source too wide, null buffers.
  cd.CDProcess(src.data(), 528, 416, 1, a.data(), a.data() + 2 * 280 * 352, 200, 352);
  cd.CDProcessMask(src.data(), 528, 416, a.data(), 280, 300);
  cd.CDProcessMask(src.data(), 70000, 1, a.data(), 280, 352);
  cd.CDProcessMask(nullptr, 528, 416, a.data(), 280, 352);
  EXPECT_FALSE(cd.CDInit2(mask.data(), 528, 416, 281, 352, nullptr, 142));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cd.GetScaledMapProcessArea(i).x0, 32767);
  // Table offsets are flat indices built with a row length of 528. The centre's offset, 208 * 528
  // + 264 = 110088, would lie far past the end of a 264 x 208 frame of 54912 bytes, so the source
  // size must match the one given to CDInit2.
  ASSERT_TRUE(cd.CDInit2(mask.data(), 528, 416, 280, 352, nullptr, 142));
  // A table applied to another source size.
  cd.CDProcessMask2(src.data(), 264, 208, a.data(), 280, 352, {0, 0, 32767, 32767});
  cd.CDProcessMask2(src.data(), 528, 416, a.data(), 280, 352, {5, 5, 5, 100});
  cd.CDProcessMask2(src.data(), 528, 416, a.data(), 280, 352, {5, 100, 100, 50});
  for (unsigned char v : a) ASSERT_EQ(v, 0);
  cd.CDRelease2();
}

TEST(CDCorrection, FullWindowCoversTheInteriorOnly) {
  QFXCDCorrectionAPI cd;
  int k[2] = {-2, 1505};
  ASSERT_EQ(cd.CDInit(280, 352, k), 1);
  std::vector<unsigned char> src(528 * 416, 1), out(280 * 352, 0);
  ASSERT_TRUE(cd.CDInit2(src.data(), 528, 416, 280, 352, nullptr, 142));
  cd.CDProcessMask2(src.data(), 528, 416, out.data(), 280, 352, {0, 0, 32767, 32767});
  for (int r = 0; r < 352; ++r)
    for (int c = 0; c < 280; ++c)
      ASSERT_EQ(out[r * 280 + c], (r == 0 || c == 0 || r == 351 || c == 279) ? 0 : 1) << r << "," << c;
  cd.CDRelease2();
}

// Under the sanitizers this also shows no read leaves a 528 x 416 frame, and that an
// out-of-range radial coefficient clamps every position.
TEST(CDCorrection, SamePlanesForEveryPoolSizeAndExtremeCoefficients) {
  std::vector<unsigned char> frames(2 * 528 * 416);
  // Bits 24 to 31 of the product give a scattered but repeatable pattern, and the cast yields the
  // same bytes whether size_t has 32 or 64 bits.
  for (size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<unsigned char>((i * 2654435761u) >> 24);
  std::vector<unsigned char> mask(528 * 416, 0);
  for (int y = 60; y < 380; ++y)
    for (int x = 90; x < 450; ++x) mask[y * 528 + x] = 1;
  for (int kr : {-2, -200}) {
    std::vector<unsigned char> ref;
    for (unsigned cores : {1u, 2u, 4u}) {
      PoolScope pool(cores);
      QFXCDCorrectionAPI cd;
      int k[2] = {kr, 1505};
      ASSERT_EQ(cd.CDInit(280, 352, k), 1);
      std::vector<unsigned char> out(4 * 280 * 352, 0), m(280 * 352, 0), parts(5 * 528 * 416, 0),
          remaps(5 * 280 * 352, 0);
      cd.CDProcess(frames.data(), 528, 416, 2, out.data(), out.data() + 2 * 280 * 352, 280, 352);
      cd.CDProcessMask(mask.data(), 528, 416, m.data(), 280, 352);
      ASSERT_TRUE(cd.CDInit2(mask.data(), 528, 416, 280, 352, nullptr, 142));
      cd.CDMakePartialMask2(mask.data(), 528, 416, parts.data(), 142);
      for (int i = 0; i < 5; ++i)
        cd.CDProcessMask2(parts.data() + i * 528 * 416, 528, 416, remaps.data() + i * 280 * 352, 280, 352,
                          cd.GetScaledMapProcessArea(i));
      std::vector<unsigned char> all(out);
      all.insert(all.end(), m.begin(), m.end());
      all.insert(all.end(), remaps.begin(), remaps.end());
      // Table and map are compared as raw bytes over (280 - 2) * (352 - 2) entries. This has to
      // come before CDRelease2, which sets m_lut to null.
      all.insert(all.end(), reinterpret_cast<unsigned char*>(cd.m_lut),
                 reinterpret_cast<unsigned char*>(cd.m_lut + 278 * 350));
      all.insert(all.end(), reinterpret_cast<unsigned char*>(cd.m_mapX),
                 reinterpret_cast<unsigned char*>(cd.m_mapX + 278 * 350));
      cd.CDRelease2();
      if (ref.empty())
        ref = all;
      else
        EXPECT_EQ(all, ref) << "cores " << cores << " kr " << kr;
    }
  }
}

// Outputs over the input would make later samples read outputs already written, so the
// result would depend on the walk and the split: such calls are refused and write nothing.
// Outputs that only touch the input's ends are still corrected, as from separate buffers.
TEST(CDCorrection, OutputsOverTheInputAreRefused) {
  const int Ws = 528, Hs = 416, W = 280, H = 352;
  const size_t source = static_cast<size_t>(Ws) * Hs, output = static_cast<size_t>(W) * H;
  std::vector<unsigned char> frames(2 * source);
  for (size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<unsigned char>((i * 2654435761u) >> 24);
  std::vector<unsigned char> mask(source, 0);
  for (int y = 60; y < 380; ++y)
    for (int x = 90; x < 450; ++x) mask[y * Ws + x] = static_cast<unsigned char>(x + y);
  for (unsigned cores : {1u, 2u}) {
    PoolScope pool(cores);
    QFXCDCorrectionAPI cd;
    int k[2] = {-2, 1505};
    ASSERT_EQ(cd.CDInit(W, H, k), 1);
    std::vector<unsigned char> apart(4 * output, 0);
    ASSERT_EQ(cd.CDProcess(frames.data(), Ws, Hs, 2, apart.data(), apart.data() + 2 * output, W, H), 0);

    // One buffer: room for two site planes, the frames, room for four; offsets from its start.
    struct Layout {
      const char* name;
      size_t a, b;
      bool refused;
    };
    // With output = 98560 and source = 219648, the input runs from 197120 up to but not including
    // 636416. An output at end - 1 shares one byte with it and an output at end shares none, which
    // pins the overlap test to the exact boundary.
    const size_t in = 2 * output, end = in + 2 * source;
    const Layout layouts[] = {
        {"both over the input", in, in + 2 * output, true},
        {"site A over the second frame", in + source, end, true},
        {"site B over the input's last byte", 0, end - 1, true},
        {"site A ending where the input begins", 0, end, false},
        {"both after the input", end, end + 2 * output, false},
    };
    for (const Layout& l : layouts) {
      SCOPED_TRACE(std::string(l.name) + ", workers " + std::to_string(cores));
      std::vector<unsigned char> buffer(end + 4 * output, 0);
      std::copy(frames.begin(), frames.end(), buffer.begin() + static_cast<long>(in));
      const std::vector<unsigned char> was = buffer;
      unsigned char* a = buffer.data() + l.a;
      unsigned char* b = buffer.data() + l.b;
      const int rc = cd.CDProcess(buffer.data() + in, Ws, Hs, 2, a, b, W, H);
      if (l.refused) {
        EXPECT_EQ(rc, kCDBuffersOverlap);
        EXPECT_TRUE(buffer == was);
      } else {
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(std::equal(frames.begin(), frames.end(), buffer.begin() + static_cast<long>(in)));
        EXPECT_TRUE(std::equal(apart.begin(), apart.begin() + 2 * output, a));
        EXPECT_TRUE(std::equal(apart.begin() + 2 * output, apart.end(), b));
      }
    }

    // The mask, in place and half over itself.
    for (size_t shift : {size_t{0}, source / 2}) {
      // With shift = source / 2 = 109824, the 98560 output bytes end at 208384, still within the
      // 219648 bytes of the mask, so in both cases the output lies wholly over the input.
      std::vector<unsigned char> m(mask);
      m.resize(source + output, 0);
      const std::vector<unsigned char> was = m;
      EXPECT_EQ(cd.CDProcessMask(m.data(), Ws, Hs, m.data() + shift, W, H), kCDBuffersOverlap);
      EXPECT_TRUE(m == was);
      ASSERT_TRUE(cd.CDInit2(mask.data(), Ws, Hs, W, H, nullptr, 142));
      cd.CDProcessMask2(m.data(), Ws, Hs, m.data() + shift, W, H, {0, 0, 32767, 32767});
      EXPECT_TRUE(m == was);
      cd.CDRelease2();
    }
    // Right after the mask: corrected.
    std::vector<unsigned char> m(mask), alone(output, 0);
    m.resize(source + output, 0);
    ASSERT_EQ(cd.CDProcessMask(mask.data(), Ws, Hs, alone.data(), W, H), 0);
    ASSERT_EQ(cd.CDProcessMask(m.data(), Ws, Hs, m.data() + source, W, H), 0);
    EXPECT_TRUE(std::equal(alone.begin(), alone.end(), m.begin() + static_cast<long>(source)));
  }
}

TEST(CDCorrection, SingletonLifecycle) {
  // Drops an instance that an earlier test in the same process may have left, then shows that
  // destroying nothing is allowed.
  DestroyQFXCDCorrectionAPI();
  DestroyQFXCDCorrectionAPI();
  EXPECT_EQ(g_pCDCorrection, nullptr);
  IQFXCDCorrectionAPI* a = GetQFXCDCorrectionAPI();
  EXPECT_EQ(a, GetQFXCDCorrectionAPI());
  EXPECT_NE(dynamic_cast<IQFXCDCorrectionAPI2*>(a), nullptr);
  DestroyQFXCDCorrectionAPI();
  EXPECT_EQ(g_pCDCorrection, nullptr);
}

// --- partial masks ---

std::vector<unsigned char> Box(int W, int H, int x0, int x1, int y0, int y1) {
  std::vector<unsigned char> m(static_cast<size_t>(W) * H, 0);
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) m[y * W + x] = 1;
  return m;
}

// Every set pixel lies in exactly one plane and every plane is the mask inside its region.
void ExpectPartition(const std::vector<unsigned char>& mask, const std::vector<unsigned char>& parts, int W, int H) {
  for (size_t i = 0; i < mask.size(); ++i) {
    int n = 0;
    for (int k = 0; k < 5; ++k) {
      const unsigned char v = parts[k * mask.size() + i];
      ASSERT_TRUE(v == 0 || v == mask[i]);
      n += v != 0;
    }
    ASSERT_EQ(n, mask[i] ? 1 : 0) << "pixel " << i % W << "," << i / W << " of " << W << "x" << H;
  }
}

TEST(PartialMasks, CentroidClampAndCore) {
  QFXCDCorrectionAPI cd;
  rect<short> r[5];
  const auto m = Box(528, 416, 100, 199, 200, 299);
  cd.CDMakePartialMaskRects(m.data(), {528, 416}, 142, r);
  // The centroid of the box is (149.5, 249.5) and the split falls at 150 and 250. The core is 142
  // pixels a side with exclusive ends: 80 to 222 and 180 to 322.
  EXPECT_EQ(r[3].x0 - 1, 150);
  EXPECT_EQ(r[1].y0, 250);
  EXPECT_EQ(r[0].x0, 80);
  EXPECT_EQ(r[0].y0, 180);
  EXPECT_EQ(r[0].x1, 222);
  EXPECT_EQ(r[0].y1, 322);
  for (const auto& mk : {Box(528, 416, 0, 5, 0, 5), std::vector<unsigned char>(528 * 416, 0)}) {
    cd.CDMakePartialMaskRects(mk.data(), {528, 416}, 142, r);
    // The corner box has its centroid at (2.5, 2.5) and the empty mask has none, yet both end on
    // the lower limit, which equals the frame centre less 142: 264 - 142 = 122 and 208 - 142 = 66.
    EXPECT_EQ(r[3].x0 - 1, 122);
    EXPECT_EQ(r[1].y0, 66);
  }
  std::vector<unsigned char> parts(5 * 528 * 416, 7);
  const std::vector<unsigned char> empty(528 * 416, 0);
  cd.CDMakePartialMask2(empty.data(), 528, 416, parts.data(), 142);
  for (unsigned char v : parts) ASSERT_EQ(v, 0);
}

TEST(PartialMasks, PlanesPartitionTheMaskInEveryFrame) {
  struct Case {
    int W, H, x0, x1, y0, y1;
  } cases[] = {
      {528, 416, 100, 199, 200, 299},  // core inside
      {528, 416, 0, 300, 0, 20},       // cy clamps to 66: core clipped at the top
      {528, 416, 100, 400, 395, 415},  // cy clamps to 350: clipped at the bottom
      {264, 208, 10, 250, 5, 200},     // binned frame: the clamp range reaches below 0
      {264, 208, 200, 263, 150, 207},
  };
  for (const Case& c : cases) {
    for (unsigned cores : {1u, 3u}) {
      PoolScope pool(cores);
      QFXCDCorrectionAPI cd;
      const auto m = Box(c.W, c.H, c.x0, c.x1, c.y0, c.y1);
      cd.CDInit2(m.data(), c.W, c.H, 0, 0, nullptr, 142);  // no maps: rectangles only
      // 9 is neither 0 nor the mask's 1, so a byte that the split fails to write breaks the
      // partition check.
      std::vector<unsigned char> parts(5 * m.size(), 9);
      cd.CDMakePartialMask2(m.data(), c.W, c.H, parts.data(), 142);
      ExpectPartition(m, parts, c.W, c.H);
      std::vector<unsigned char> first(5 * m.size(), 9);
      EXPECT_EQ(cd.CDMakePartialMask(const_cast<unsigned char*>(m.data()), c.W, c.H, first.data(), 142), 0);
      EXPECT_EQ(first, parts);
    }
  }
}

// Atomic because quadrant tasks may run on several workers at once. The index is the plane number,
// and the test reads slots 1 to 4.
std::atomic<int> g_planeCalls[5];
void CountPlane(int q) { ++g_planeCalls[q]; }

TEST(PartialMasks, EachQuadrantIsOneTaskAndPoolSizeChangesNothing) {
  const auto m = Box(528, 416, 120, 420, 40, 390);
  std::vector<unsigned char> ref;
  cdtesting::SetQuadrantTaskHook(CountPlane);
  for (unsigned cores = 1; cores <= 4; ++cores) {
    PoolScope pool(cores);
    for (auto& n : g_planeCalls) n = 0;
    QFXCDCorrectionAPI cd;
    cd.CDInit2(m.data(), 528, 416, 0, 0, nullptr, 142);
    std::vector<unsigned char> parts(5 * m.size(), 0);
    cd.CDMakePartialMask2(m.data(), 528, 416, parts.data(), 142);
    for (int q = 1; q <= 4; ++q) EXPECT_EQ(g_planeCalls[q].load(), 1);
    if (ref.empty()) ref = parts;
    EXPECT_EQ(parts, ref);
  }
  // The hook would stay set for later tests. The loop above uses EXPECT, which does not leave the
  // function, so this line is reached even after a mismatch.
  cdtesting::SetQuadrantTaskHook(nullptr);
}

TEST(PartialMasks, UnreachedScaledBoxStaysEmptyAndWritesNothing) {
  QFXCDCorrectionAPI cd;
  int k[2] = {-2, 1505};
  ASSERT_EQ(cd.CDInit(100, 100, k), 1);  // sees only about 150 x 150 around the centre
  const auto m = Box(528, 416, 0, 527, 0, 415);
  // The grid reaches about 50 * 1.47 = 73 pixels either way from the source centre (264, 208),
  // roughly x 191 to 337 and y 135 to 281. All of that lies in the fourth rectangle, so the grid
  // points it sees go to box 3.
  rect<short> in[5] = {{0, 0, 10, 10}, {0, 400, 20, 416}, {0, 0, 20, 400}, {20, 0, 528, 401}, {20, 401, 528, 416}};
  rect<short> out[5];
  cd.CalculateBarrelCorrectionScaledRects({528, 416}, {100, 100}, in, out);
  for (int i : {0, 1, 4}) {
    EXPECT_EQ(out[i].x0, 32767);
    EXPECT_EQ(out[i].y0, 32767);
    // Ends are stored one past the last point. A box that no point reached starts at -32768 and
    // still gets that increment, as in ScaledRects of the reference tests.
    EXPECT_EQ(out[i].x1, -32767);
    EXPECT_EQ(out[i].y1, -32767);
  }
  EXPECT_EQ(out[3].x0, 1);
  EXPECT_EQ(out[3].x1, 99);
  ASSERT_TRUE(cd.CDInit2(m.data(), 528, 416, 100, 100, nullptr, 142));
  std::vector<unsigned char> dst(100 * 100, 0);
  cd.CDProcessMask2(m.data(), 528, 416, dst.data(), 100, 100, out[0]);
  for (unsigned char v : dst) ASSERT_EQ(v, 0);
  cd.CDRelease2();
}

TEST(PartialMasks, CopyErase) {
  const unsigned char src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char d[8];
  std::memset(d, 9, 8);
  CopyErase<0>(d, src, 4, 0, 2);
  CopyErase<1>(d, src, 4, -1, 2);
  for (unsigned char v : d) EXPECT_EQ(v, 9);
  // Two rows of four with the cut at column 1: the <0> form copies what lies before the cut and
  // zeroes the rest, the <1> form does the opposite.
  CopyErase<0>(d, src, 4, 2, 1);
  EXPECT_EQ(std::vector<unsigned char>(d, d + 8), (std::vector<unsigned char>{1, 0, 0, 0, 5, 0, 0, 0}));
  CopyErase<1>(d, src, 4, 2, 1);
  EXPECT_EQ(std::vector<unsigned char>(d, d + 8), (std::vector<unsigned char>{0, 2, 3, 4, 0, 6, 7, 8}));
}

}  // namespace

namespace {

// Dots drawn on the composite grid, placed in the native frame by the continuous form of the
// model (no whole-degree angles), come back within a pixel of where they were drawn.
TEST(CDCorrection, DotGridRoundTrip) {
  const int W = 280, H = 352, Ws = 528, Hs = 416, kr = -2, ks = 1505;
  QFXCDCorrectionAPI cd;
  int k[2] = {kr, ks};
  ASSERT_EQ(cd.CDInit(W, H, k), 1);
  std::vector<unsigned char> src(Ws * Hs, 0), out(W * H, 0);
  struct Dot {
    int r, c;
  };
  std::vector<Dot> dots;
  for (int r = 30; r < H - 20; r += 40)
    for (int c = 30; c < W - 20; c += 40) dots.push_back({r, c});
  for (const Dot& d : dots) {
    const double u = d.r - H / 2, v = W / 2 - d.c, rho = std::sqrt(u * u + v * v);
    // ks counts in 1/1024 and kr in 1/10000 per pixel of radius. For the dot at row 30, column 30:
    // u = -146, v = 110, rho = 182.8 and f = 1.4332, so it is drawn at about (54.8, 50.4) in the
    // source.
    const double f = ks / 1024.0 + kr * rho / 10000.0;
    const double sx = Ws / 2 + u * f, sy = Hs / 2 - v * f;
    for (int y = int(sy) - 6; y <= int(sy) + 6; ++y)
      for (int x = int(sx) - 6; x <= int(sx) + 6; ++x)
        if ((x - sx) * (x - sx) + (y - sy) * (y - sy) <= 9.0) src[y * Ws + x] = 200;
  }
  cd.CDProcessMask(src.data(), Ws, Hs, out.data(), W, H);
  for (const Dot& d : dots) {
    // Centroid weighted by intensity over 17 x 17 points. Dots lie 40 apart and the radius-3 discs
    // shrink to about 2 grid points, so the window holds one dot only.
    double sum = 0, sr = 0, sc = 0;
    for (int r = d.r - 8; r <= d.r + 8; ++r)
      for (int c = d.c - 8; c <= d.c + 8; ++c) {
        sum += out[r * W + c];
        sr += out[r * W + c] * double(r);
        sc += out[r * W + c] * double(c);
      }
    // Must stop here on an empty window, since the next lines divide by sum.
    ASSERT_GT(sum, 0) << d.r << "," << d.c;
    EXPECT_LT(std::abs(sr / sum - d.r), 1.0) << d.r << "," << d.c;
    EXPECT_LT(std::abs(sc / sum - d.c), 1.0) << d.r << "," << d.c;
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
