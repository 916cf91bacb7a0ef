// The pre-processing API on synthesised Tellis captures: initialisation, flat field,
// conversions, spoof sums, gray patch and the spoof-metrics records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/formation/QFXColorOperationINT16.h"
#include "engine/formation/QFXPreProcAPI.h"
#include "engine/formation/QFXPreProcPixel.h"
#include "engine/imgmath/QFXHeap.h"
#include "sim/multispectral/tellis.h"

namespace READER_UNITY_ID {

namespace {

// A raw plane is W x H, N pixels; the output is an upright OW x OH, since the conversions turn raw
// columns into output rows.
constexpr unsigned W = 624, H = 400, N = W * H, OW = 352, OH = 544;

// Sets the shared fixed-point shift for one scope and puts the former value back on exit, also
// when an ASSERT leaves the test early. Without it one test's shift would reach the next, and
// PreProc_Init refuses to run while the shift is -1.
class QScaleScope {
 public:
  explicit QScaleScope(short q) : saved_(PreProc_GetQShift()) { PreProc_SetQShift(q); }
  ~QScaleScope() { PreProc_SetQShift(saved_); }

 private:
  short saved_;
};

// One capture of 101_1 and the scale images of its calibration, made once.
struct Capture {
  msim::TellisCapture cap;
  std::vector<uint16_t> scale;
};

// Built on the first call and shared by later tests, so no test may write through the pointers
// from Scale and Raw. ADD_FAILURE records a failure without stopping, so a capture is returned
// even when a step of making it failed.
const Capture& TheCapture() {
  static const std::unique_ptr<Capture> c = [] {
    auto out = std::make_unique<Capture>();
    msim::Gray src;
    std::string error;
    if (!msim::LoadTiff(msim::FpdataPath("101_1.tif"), &src, &error) ||
        !msim::MakeTellisCapture(src, msim::TellisOptions{}, &out->cap, &error))
      ADD_FAILURE() << error;
    out->scale.assign(3 * N, 0);
    std::vector<uint8_t> record = out->cap.calibration.record;
    // The scope restores the shift on the way out, so the first test to ask for the capture keeps
    // the one it came with.
    QScaleScope keep(-1);
    unsigned a, b;
    if (PreProc_CreateScaleImages(W, H, 3, -1, reinterpret_cast<char*>(record.data()) + 80, out->scale.data(), &a,
                                  &b) != 0)
      ADD_FAILURE() << "scale images";
    return out;
  }();
  return *c;
}

// p is 0 to 2: the vector holds three images of N factors end to end, and plane 3 has none of its
// own.
unsigned short* Scale(const Capture& c, unsigned p) {
  return const_cast<unsigned short*>(c.scale.data()) + size_t{p} * N;
}
unsigned char* Raw(const Capture& c, unsigned p) { return const_cast<unsigned char*>(c.cap.plane(static_cast<int>(p))); }

// Puts up to 8 bytes together, lowest first, so the checks do not depend on the alignment of the
// field or the byte order of the host: 0x40, 0x9C gives 0x9C40, 40000.
uint64_t Load(const void* base, size_t at, int bytes) {
  uint64_t v = 0;
  for (int k = 0; k < bytes; ++k) v |= uint64_t{static_cast<const uint8_t*>(base)[at + k]} << (8 * k);
  return v;
}

TEST(PreProcCapture, GlueSequenceOnASynthesisedCapture) {
  const Capture& c = TheCapture();
  QScaleScope q(12);
  // Taken before the instance exists and compared after DestroyQFXPreProc, so a buffer that
  // outlives the instance shows as a difference.
  const long live = QFX::testing::LiveBuffers();
  IQFXPreProcAPI* api = GetQFXPreProc(nullptr);
  unsigned char* mask = const_cast<unsigned char*>(c.cap.mask.data());
  ASSERT_EQ(api->PreProc_Init(W, H, mask, 4, 603, 500, 3), 0);
  unsigned cols = 0, rows = 0;
  api->GetScaledDims(cols, rows);
  // 624 x 500 / 603 is 517.4 and 400 x 500 / 603 is 331.7; the sizes are the next whole numbers
  // up.
  EXPECT_EQ(cols, 518u);
  EXPECT_EQ(rows, 332u);

  // The finger mask at the output geometry, then the glue's record for planes 0..2.
  std::vector<unsigned char> scaledMask(OW * OH, 9);
  EXPECT_EQ(api->PreProc_CBRRF(mask, W, H, scaledMask.data(), OW, OH), 0);
  _K600_SPOOF_METRICS_V2 record;
  std::memset(&record, 0xEE, sizeof record);
  // Three 32-bit values, lowest byte first: 104 + 1 x 256 = 360 is the row. They go to byte 8 of
  // the record, from where ReadGrayPatch takes them as shorts.
  const uint8_t descriptor[12] = {0, 0, 0, 0, 104, 1, 0, 0, 20, 0, 0, 0};  // column 0, row 360, size 20
  std::memcpy(reinterpret_cast<uint8_t*>(&record) + 8, descriptor, 12);
  // One sample of each 2 x 2 cell, its lower right pixel, decides whether the cell is counted; the
  // four region counts must add up to this number.
  unsigned halfSet = 0;
  for (unsigned r = 0; r < H / 2; ++r)
    for (unsigned col = 0; col < W / 2; ++col) halfSet += mask[(2 * r + 1) * W + 2 * col + 1];
  for (unsigned p = 0; p < 4; ++p) {
    std::vector<unsigned char> grey(OW * OH, 77);
    if (p < 3) {
      TellisSpoofRecord::ClearPlane(&record, p);
      unsigned short gp[3];
      TellisSpoofRecord::ReadGrayPatch(&record, gp);
      EXPECT_EQ(gp[1], 360);
      ASSERT_EQ(api->PreProc_CBRFF(Raw(c, p), mask, W, H, Scale(c, p), gp, grey.data(), OW, OH), 0);
      // The instance holds the sums of one plane at a time, so the store has to follow this
      // plane's conversion and come before the next one.
      ASSERT_EQ(TellisSpoofRecord::StorePlane(api, &record, p), 0);
      long sums[16];
      long long squares[16];
      unsigned counts[4];
      unsigned short gray[4];
      ASSERT_EQ(api->PreProc_GetSpoofSums(sums, squares, counts), 0);
      ASSERT_EQ(api->PreProc_GPSums(gray), 0);
      for (int k = 0; k < 16; ++k) {
        // Each plane has 16 sums of 8 bytes, 128 bytes, from 96; the squares follow at 96 + 3 x
        // 128 = 480 and the counts, shared by the planes, at 480 + 3 x 128 = 864.
        EXPECT_EQ(Load(&record, 96 + 128 * p + 8 * k, 8), static_cast<uint64_t>(sums[k]));
        EXPECT_EQ(Load(&record, 480 + 128 * p + 8 * k, 8), static_cast<uint64_t>(squares[k]));
      }
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(Load(&record, 864 + 4 * k, 4), counts[k]);
        EXPECT_EQ(Load(&record, 68 + 8 * p + 2 * k, 2), gray[k]);
        EXPECT_GT(gray[k], 0);
      }
      EXPECT_EQ(counts[0] + counts[1] + counts[2] + counts[3], halfSet);
    } else {
      ASSERT_EQ(api->PreProc_CBRRF(Raw(c, p), W, H, grey.data(), OW, OH), 0);
    }
    // 518 rows x 332 columns at row 13, column 10; its own frame and the margins are 0.
    unsigned lit = 0;
    for (unsigned r = 0; r < OH; ++r)
      for (unsigned col = 0; col < OW; ++col) {
        // The image is centred: (544 - 518) / 2 = 13 and (352 - 332) / 2 = 10. The strict
        // comparisons leave out its outermost line on each side, so 516 x 330 pixels remain. The
        // fill of 77 shows that the zeros outside were written.
        const bool interior = r > 13 && r < 13 + 517 && col > 10 && col < 10 + 331;
        const unsigned char v = grey[r * OW + col];
        if (!interior) {
          ASSERT_EQ(v, 0) << "plane " << p << " at " << r << "," << col;
        }
        lit += interior && v > 0;
      }
    EXPECT_EQ(lit, 516u * 330u) << p;
  }
  // Bytes outside the planes' fields keep what the record held.
  EXPECT_EQ(Load(&record, 0, 4), 0xEEEEEEEEu);
  EXPECT_EQ(Load(&record, 92, 4), 0xEEEEEEEEu);
  DestroyQFXPreProc();
  EXPECT_EQ(g_pPPAPI, nullptr);
  EXPECT_EQ(QFX::testing::LiveBuffers(), live);
}

// Flat white target: the flat field evens the vignetting out.
TEST(PreProcCapture, FlatBackgroundComesOutFlat) {
  const Capture& c = TheCapture();
  msim::Gray src;
  msim::TellisOptions o;
  o.finger = false;
  o.noise = 0;
  msim::TellisCapture flat;
  std::string error;
  ASSERT_TRUE(msim::MakeTellisCapture(src, o, &flat, &error)) << error;
  // The scale images belong to the other capture, so they even out this one only if both were made
  // with the same calibration block.
  ASSERT_EQ(flat.calibration.block, c.cap.calibration.block);
  QScaleScope q(12);
  QFXPreProcAPI api;
  ASSERT_EQ(api.PreProc_Init(W, H, nullptr, 4, 603, 500, 3), 1);  // an empty mask has no regions
  for (unsigned p = 0; p < 4; ++p) {
    std::vector<unsigned char> grey(OW * OH);
    unsigned short gp[3] = {0, 360, 20};
    // The result 1 of the initialisation is no refusal: conversions still run. Plane 3 borrows the
    // scale image of plane 2, the last there is.
    ASSERT_EQ(api.PreProc_CBRFF(const_cast<unsigned char*>(flat.plane(static_cast<int>(p))), nullptr, W, H,
                                Scale(c, p < 3 ? p : 2), gp, grey.data(), OW, OH),
              0);
    // Taken over the interior alone, since one pixel of the zero frame would pull lo down to 0.
    int lo = 255, hi = 0;
    for (unsigned r = 14; r < 13 + 517; ++r)
      for (unsigned col = 11; col < 10 + 331; ++col) {
        lo = std::min<int>(lo, grey[r * OW + col]);
        hi = std::max<int>(hi, grey[r * OW + col]);
      }
    EXPECT_LE(hi - lo, 2) << "plane " << p << ": " << lo << ".." << hi;
    EXPECT_GT(lo, 140);
  }
}

// The flat-field conversion is the flat field followed by the transposed grey conversion.
TEST(PreProcCapture, CBRFFIsFlatFieldThenConversion) {
  const Capture& c = TheCapture();
  QScaleScope q(12);
  QFXPreProcAPI api;
  unsigned char* mask = const_cast<unsigned char*>(c.cap.mask.data());
  ASSERT_EQ(api.PreProc_Init(W, H, mask, 4, 603, 500, 3), 0);
  std::vector<unsigned char> viaApi(OW * OH), ff(N), direct(OW * OH, 5);
  unsigned short gp[3] = {0, 360, 20};
  ASSERT_EQ(api.PreProc_CBRFF(Raw(c, 1), mask, W, H, Scale(c, 1), gp, viaApi.data(), OW, OH), 0);
  ASSERT_EQ(api.PreProc_FF(Raw(c, 1), W, H, Scale(c, 1), ff.data()), 0);
  QFXMatrix<unsigned char> s, d;
  s.Init(W, H, ff.data());
  // d works on the memory of direct, where the fill of 5 would show any margin that the conversion
  // did not write.
  d.Init(OW, OH, direct.data());
  ASSERT_TRUE(QFXColorOperationINT16::ColorBalanceRescaleRotateAndFlip(&s, 332, 518, &d));
  EXPECT_EQ(viaApi, direct);
  // The seven-argument form gives the same image.
  std::vector<unsigned char> seven(OW * OH);
  ASSERT_EQ(api.PreProc_CBRFF(Raw(c, 1), W, H, Scale(c, 1), seven.data(), OW, OH), 0);
  EXPECT_EQ(seven, direct);

  // An output smaller than the image: 1 with the sums filled; PreProc_CBRRF gives -1.
  long sums[16];
  long long squares[16];
  unsigned counts[4];
  std::vector<unsigned char> small(300 * 500, 3);
  // 300 columns cannot hold the 332 of the image. The sums are made all the same, so they can be
  // read although the call returns 1 and small keeps its 3s.
  ASSERT_EQ(api.PreProc_CBRFF(Raw(c, 0), mask, W, H, Scale(c, 0), gp, small.data(), 300, 500), 1);
  ASSERT_EQ(api.PreProc_GetSpoofSums(sums, squares, counts), 0);
  EXPECT_GT(sums[0], 0);
  EXPECT_EQ(api.PreProc_CBRRF(Raw(c, 0), W, H, small.data(), 300, 500), -1);
  for (unsigned char v : small) ASSERT_EQ(v, 3);
  // Null output: the grey image is dropped, the sums stay; null input counts as zeros.
  ASSERT_EQ(api.PreProc_CBRFF(Raw(c, 2), mask, W, H, Scale(c, 2), gp, nullptr, OW, OH), 0);
  long again[16];
  unsigned short gray[4];
  ASSERT_EQ(api.PreProc_GetSpoofSums(again, squares, counts), 0);
  ASSERT_EQ(api.PreProc_GPSums(gray), 0);
  EXPECT_GT(again[0], 0);
  EXPECT_GT(gray[0], 0);
  // The sums without the image, and the four-region sums driven by the quadrant planes,
  // are the same sums.
  long long squaresAgain[16];
  // Run 0 makes the sums without an image, run 1 takes the regions from the quadrant planes.
  // FFSumloop_Quad is given no patch descriptor, so the gray sums read in run 1 are still those of
  // run 0.
  for (auto run : {0, 1}) {
    std::vector<unsigned char> ff(N);
    if (run == 0) {
      ASSERT_EQ(api.PreProc_SpoofMetric_Quad(Raw(c, 2), mask, W, H, Scale(c, 2), gp), 0);
    } else {
      api.FFSumloop_Quad(Raw(c, 2), api.Quadrants()->real, W, H, Scale(c, 2), ff.data());
    }
    long other[16];
    unsigned short otherGray[4];
    ASSERT_EQ(api.PreProc_GetSpoofSums(other, squaresAgain, counts), 0);
    ASSERT_EQ(api.PreProc_GPSums(otherGray), 0);
    EXPECT_EQ(std::vector<long>(other, other + 16), std::vector<long>(again, again + 16)) << run;
    EXPECT_EQ(otherGray[3], gray[3]);
  }
  std::vector<unsigned char> grey(OW * OH, 1);
  ASSERT_EQ(api.PreProc_CBRFF(nullptr, mask, W, H, Scale(c, 2), gp, grey.data(), OW, OH), 0);
  ASSERT_EQ(api.PreProc_GetSpoofSums(again, squares, counts), 0);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(again[k], 0);
  for (unsigned char v : grey) ASSERT_EQ(v, 0);
}

TEST(PreProcInit, RefusalsAndScaledSizes) {
  std::vector<unsigned char> mask(N, 1);
  {
    QScaleScope q(-1);
    QFXPreProcAPI api;
    EXPECT_EQ(api.PreProc_Init(W, H, mask.data(), 4, 603, 500, 3), -2);
    // No scale images: the low 8 bits of each product.
    unsigned char in[2] = {200, 3}, out[2];
    unsigned short g[2] = {300, 4096};
    EXPECT_EQ(api.PreProc_FF(in, 2, 1, g, out), 0);
    // 200 x 300 = 60000 is 0xEA60, so 0x60 = 96 is left; 3 x 4096 = 0x3000 leaves 0.
    EXPECT_EQ(out[0], (200 * 300) & 0xFF);
    EXPECT_EQ(out[1], 0);
  }
  QScaleScope q(12);
  struct Case {
    const char* name;
    unsigned width, height, regions, inRes, outRes;
    int result;
    unsigned cols, rows;
  };
  // An input resolution equal to the output's or four times it is refused, and so are odd sizes,
  // which do not divide into 2 x 2 cells. 1000 x 500 / 501 would be 998 columns, but the size
  // stops at 544.
  const Case cases[] = {
      {"capture", W, H, 1, 603, 500, 0, 518, 332},
      {"inRes = outRes", W, H, 1, 500, 500, -2, 0, 0},
      {"inRes = 4 outRes", W, H, 1, 2000, 500, -2, 0, 0},
      {"sizes stop at 544 and 352", 1000, 600, 1, 501, 500, 0, 544, 352},
      {"2 regions", W, H, 2, 603, 500, -2, 0, 0},
      {"3 regions", W, H, 3, 603, 500, -2, 0, 0},
      {"odd width", W - 1, H, 4, 603, 500, -2, 0, 0},
      {"odd height", W, H - 1, 1, 603, 500, -2, 0, 0},
  };
  for (const Case& c : cases) {
    QFXPreProcAPI api;
    std::vector<unsigned char> m(size_t{c.width} * c.height, 1);
    EXPECT_EQ(api.PreProc_Init(c.width, c.height, m.data(), c.regions, c.inRes, c.outRes, 0), c.result) << c.name;
    unsigned cols = 7, rows = 7;
    api.GetScaledDims(cols, rows);
    EXPECT_EQ(cols, c.result == 0 ? c.cols : 7u) << c.name;
    EXPECT_EQ(rows, c.result == 0 ? c.rows : 7u) << c.name;
  }

  // Rounding and saturation at q = 12, and an empty plane.
  QFXPreProcAPI api;
  unsigned char in[3] = {200, 200, 1}, out[3] = {9, 9, 9};
  // With 12 fraction bits these are 1, 2 and 0.5. 200 x 2 = 400 stops at 255; 1 x 2048 plus the
  // rounding half of 2048 is 4096, and shifted by 12 that is 1.
  unsigned short g[3] = {4096, 8192, 2048};
  EXPECT_EQ(api.PreProc_FF(in, 3, 1, g, out), 0);
  EXPECT_EQ(out[0], 200);
  EXPECT_EQ(out[1], 255);
  EXPECT_EQ(out[2], 1);  // 0.5 rounds up
  unsigned char untouched = 42;
  EXPECT_EQ(api.PreProc_FF(in, 0, 5, g, &untouched), 0);
  EXPECT_EQ(untouched, 42);

  // Nothing that needs the initialised state runs before it.
  long sums[4] = {5, 5, 5, 5};
  long long squares[4];
  unsigned counts[1];
  unsigned short gray[4] = {5, 5, 5, 5};
  std::vector<unsigned char> buf(N, 7);
  EXPECT_EQ(api.PreProc_GetSpoofSums(sums, squares, counts), -2);
  EXPECT_EQ(api.PreProc_GPSums(gray), -2);
  EXPECT_EQ(api.PreProc_OnlyFF(buf.data(), mask.data(), W, H, nullptr, buf.data()), -2);
  EXPECT_EQ(api.PreProc_CBRRF(buf.data(), W, H, buf.data(), OW, OH), -2);
  EXPECT_EQ(sums[0], 5);
  EXPECT_EQ(gray[0], 5);
  EXPECT_EQ(buf[0], 7);
}

// The 16-pixel flat field equals the scalar one at every shift, tails included.
TEST(PreProcInit, SixteenPixelPathEqualsScalar) {
  std::mt19937 rng(7);
  // 37 full blocks of 16 and a tail of 11, so both the block loop and the handling of the rest are
  // reached.
  const uint64_t n = 16 * 37 + 11;
  std::vector<unsigned char> in(n);
  std::vector<unsigned short> scale(n);
  for (auto& v : in) v = static_cast<unsigned char>(rng());
  for (auto& v : scale) v = static_cast<unsigned short>(rng());
  // The largest product, 255 x 65535, is just under 2^24, so after rounding a shift of 24 leaves
  // at most 1 and 41 leaves 0. 41 also exceeds the width of a 32-bit integer, for which C++ leaves
  // a plain shift undefined.
  for (int q : {-1, 0, 1, 4, 12, 16, 17, 24, 41}) {
    std::vector<unsigned char> a(n), b(n);
    QFXPreProcAPI::FFloopScalar(in.data(), scale.data(), a.data(), n, q);
    QFXPreProcAPI::FFloop16(in.data(), scale.data(), b.data(), n, q);
    EXPECT_EQ(a, b) << q;
  }
}

TEST(PreProcInit, RepeatedInitUsesTheNewMaskAndLeaksNothing) {
  QScaleScope q(12);
  const long live = QFX::testing::LiveBuffers();
  std::vector<unsigned char> first(N, 0), second(N, 0);
  for (unsigned r = 40; r < 300; ++r)
    for (unsigned c = 100; c < 300; ++c) first[r * W + c] = 1;
  for (unsigned r = 100; r < 380; ++r)
    for (unsigned c = 300; c < 600; ++c) second[r * W + c] = 1;
  {
    QFXPreProcAPI api, fresh;
    ASSERT_EQ(api.PreProc_Init(W, H, first.data(), 4, 603, 500, 3), 0);
    // Copied, since the next initialisation rebuilds what Labels() points to.
    const std::vector<unsigned char> firstLabels(api.Labels()->real, api.Labels()->real + api.Labels()->count);
    ASSERT_EQ(api.PreProc_Init(W, H, second.data(), 4, 603, 500, 3), 0);
    // The labels must have changed with the mask, and below they must equal those of an instance
    // that saw the second mask alone, so nothing of the first one is left in them.
    EXPECT_NE(0, std::memcmp(api.Labels()->real, firstLabels.data(), firstLabels.size()));
    ASSERT_EQ(fresh.PreProc_Init(W, H, second.data(), 4, 603, 500, 3), 0);
    ASSERT_EQ(api.Labels()->count, fresh.Labels()->count);
    EXPECT_EQ(0, std::memcmp(api.Labels()->real, fresh.Labels()->real, api.Labels()->count));
    // A one-region instance initialised again keeps one set of buffers.
    ASSERT_EQ(api.PreProc_Init(W, H, first.data(), 1, 603, 500, 3), 0);
    ASSERT_EQ(api.PreProc_Init(W, H, first.data(), 1, 603, 500, 3), 0);
    EXPECT_EQ(api.Labels(), nullptr);
    // A failed initialisation leaves nothing usable behind.
    EXPECT_EQ(api.PreProc_Init(W, H, first.data(), 4, 500, 500, 3), -2);
    long sums[16];
    long long squares[16];
    unsigned counts[4];
    EXPECT_EQ(api.PreProc_GetSpoofSums(sums, squares, counts), -2);
  }
  EXPECT_EQ(QFX::testing::LiveBuffers(), live);
  // Every allocation of the initialisation failing in turn: -1, nothing kept.
  for (int k = 0; k < 9; ++k) {
    QFXPreProcAPI api;
    // Each k gets an instance of its own. The failure is switched off again straight after the
    // call, so that neither the checks nor later tests run into it.
    QFX::testing::FailAllocationAfter(k);
    const int rc = api.PreProc_Init(W, H, first.data(), 4, 603, 500, 3);
    QFX::testing::FailAllocationAfter(-1);
    EXPECT_TRUE(rc == -1 || rc == 0 || rc == 1) << k;  // 1: a line of the split could not be allocated
    if (rc == -1) {
      EXPECT_FALSE(api.Ready()) << k;
    }
  }
  EXPECT_EQ(QFX::testing::LiveBuffers(), live);
}

TEST(PreProcSums, UniformPlaneAndOneRegionForm) {
  QScaleScope q(12);
  std::vector<unsigned char> mask(N, 0), raw(N, 100), out(N, 0);
  for (unsigned r = 60; r < 340; ++r)
    for (unsigned c = 150; c < 500; ++c) mask[r * W + c] = 1;
  // 4096 is a factor of 1 at shift 12, so the plane stays at 100: each sum is 100 and each sum of
  // squares 10000 times the region's count.
  std::vector<unsigned short> unit(N, 4096);
  long sums[16];
  long long squares[16];
  unsigned counts[4];
  {
    QFXPreProcAPI api;
    ASSERT_EQ(api.PreProc_Init(W, H, mask.data(), 4, 603, 500, 3), 0);
    ASSERT_EQ(api.PreProc_OnlyFF(raw.data(), nullptr, W, H, unit.data(), out.data()), 0);
    ASSERT_EQ(api.PreProc_GetSpoofSums(sums, squares, counts), 0);
    unsigned total = 0;
    for (int region = 0; region < 4; ++region) {
      EXPECT_GT(counts[region], 0u);
      total += counts[region];
      for (int pos = 0; pos < 4; ++pos) {
        EXPECT_EQ(sums[pos * 4 + region], 100L * counts[region]);
        EXPECT_EQ(squares[pos * 4 + region], 10000LL * counts[region]);
      }
    }
    // One count for each 2 x 2 cell: the mask of 280 x 350 pixels has 140 x 175 = 24500.
    EXPECT_EQ(total, 280u / 2 * 350u / 2);
    // A cell labelled 0 is flat-fielded but not counted.
    std::vector<unsigned char> labels(N / 4, 0);
    // Labels start at 1, so label 2 in the first cell lands in region index 1, the second entry in
    // the group of each pixel position.
    labels[0] = 2;
    std::fill(out.begin(), out.end(), 0);
    api.FFSumloop_Labeled(raw.data(), labels.data(), W, H, unit.data(), out.data());
    ASSERT_EQ(api.PreProc_GetSpoofSums(sums, squares, counts), 0);
    EXPECT_EQ(counts[1], 1u);
    EXPECT_EQ(counts[0] + counts[2] + counts[3], 0u);
    EXPECT_EQ(sums[0 * 4 + 1], 100);
    EXPECT_EQ(sums[3 * 4 + 1], 100);
    for (unsigned char v : out) ASSERT_EQ(v, 100);
  }
  // One region, all-zero mask: no sums and no count, the whole plane flat-fielded.
  QFXPreProcAPI one;
  ASSERT_EQ(one.PreProc_Init(W, H, nullptr, 1, 603, 500, 3), 0);
  // A factor of 2 at shift 12: 50 comes out as 100, and the 70s set further down as 140.
  std::vector<unsigned short> twice(N, 8192);
  std::vector<unsigned char> zero(N, 0), small(N, 50);
  std::fill(out.begin(), out.end(), 0);
  ASSERT_EQ(one.PreProc_OnlyFF(small.data(), zero.data(), W, H, twice.data(), out.data()), 0);
  ASSERT_EQ(one.PreProc_GetSpoofSums(sums, squares, counts), 0);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(sums[k], 0);
  EXPECT_EQ(counts[0], 0u);
  for (unsigned char v : out) ASSERT_EQ(v, 100);
  // With the mask: ee, oe, eo, oo sums of the masked cells.
  for (unsigned r = 0; r < H; r += 2)
    for (unsigned c = 0; c < W; c += 2) small[(r + 1) * W + c] = 70;  // the oe pixels
  ASSERT_EQ(one.PreProc_OnlyFF(small.data(), mask.data(), W, H, twice.data(), out.data()), 0);
  ASSERT_EQ(one.PreProc_GetSpoofSums(sums, squares, counts), 0);
  EXPECT_EQ(counts[0], 140u * 175u);
  EXPECT_EQ(sums[0], 100L * counts[0]);
  // In the one-region form index 1 is oe and 2 is eo. The four-region sums order their groups ee,
  // eo, oe, oo, so an index cannot be carried over from one form to the other.
  EXPECT_EQ(sums[1], 140L * counts[0]);
  EXPECT_EQ(sums[2], 100L * counts[0]);
}

TEST(PreProcSums, GrayPatch) {
  QScaleScope q(12);
  QFXPreProcAPI api;
  ASSERT_EQ(api.PreProc_Init(W, H, nullptr, 1, 603, 500, 3), 0);
  std::vector<unsigned char> plane(N, 100);
  struct Case {
    const char* name;
    unsigned char value;
    unsigned short column, row, size;
    unsigned short expected;
  };
  // The patch is a triangle of size x (size + 1) / 2 cells of 2 x 2 pixels: 20 gives 210, times
  // 100 is 21000; 24 gives 300, times 255 is 76500, which in 16 bits is 76500 - 65536 = 10964.
  // Size 20 from row 360 ends exactly at 400; 21 would need 402 rows, and 13 from column 600 would
  // need 626 columns.
  const Case cases[] = {
      {"size 0", 100, 0, 360, 0, 0},
      {"the Tellis patch: 210 cells", 100, 0, 360, 20, 21000},
      {"300 cells of 255 wrap", 255, 0, 0, 24, 10964},
      {"past the last row", 100, 0, 360, 21, 0},
      {"past the last column", 100, 600, 0, 13, 0},
  };
  for (const Case& c : cases) {
    std::fill(plane.begin(), plane.end(), c.value);
    unsigned short d[3] = {c.column, c.row, c.size}, gray[4] = {1, 1, 1, 1};
    api.GrayPatchSum(plane.data(), W, H, d);
    ASSERT_EQ(api.PreProc_GPSums(gray), 0);
    for (unsigned short g : gray) EXPECT_EQ(g, c.expected) << c.name;
  }
  // Row r of the patch takes cells 0..r only: a pixel beyond the diagonal is not read.
  std::fill(plane.begin(), plane.end(), 0);
  plane[360 * W + 2 * 1] = 9;      // patch row 0, cell 1: outside
  plane[362 * W + 2 * 1 + 1] = 5;  // patch row 1, cell 1, eo: inside
  unsigned short d[3] = {0, 360, 20}, gray[4];
  api.GrayPatchSum(plane.data(), W, H, d);
  ASSERT_EQ(api.PreProc_GPSums(gray), 0);
  // A square patch would show the 9 here.
  EXPECT_EQ(gray[0], 0);
  EXPECT_EQ(gray[2], 5);
}

TEST(PreProcSums, CalcFactPairsEachPositionWithItsOwnAverage) {
  QScaleScope q(12);
  std::vector<unsigned char> mask(N, 0);
  for (unsigned r = 20; r < 300; ++r)
    for (unsigned c = 100; c < 520; ++c) mask[r * W + c] = 1;
  // Three planes whose ee, eo, oe, oo pixels hold 40, 60, 80, 100 (plus 10 per plane).
  std::vector<unsigned char> in(3 * N);
  // Different values in the four positions make a factor built from one position's gray sum and
  // another's average stand out.
  for (unsigned k = 0; k < 3; ++k)
    for (unsigned r = 0; r < H; ++r)
      for (unsigned c = 0; c < W; ++c) in[k * N + r * W + c] = static_cast<unsigned char>(40 + 20 * ((r & 1) * 2 + (c & 1)) + 10 * k);
  std::vector<unsigned short> unit(3 * N, 4096);
  for (unsigned regions : {4u, 1u}) {
    QFXPreProcAPI api;
    ASSERT_EQ(api.PreProc_Init(W, H, mask.data(), regions, 603, 500, 3), 0);
    unsigned factors[12];
    unsigned short descriptor[3] = {7, 7, 7};
    ASSERT_EQ(api.PreProc_CalcFact(in.data(), mask.data(), W, H, unit.data(), factors, descriptor), 0);
    EXPECT_EQ(descriptor[0], 0);
    EXPECT_EQ(descriptor[1], 360);
    EXPECT_EQ(descriptor[2], 20);
    for (unsigned k = 0; k < 3; ++k) {
      // Gray sums ee, oe, eo, oo; twice the mean of that same position.
      const unsigned value[4] = {40 + 10 * k, 80 + 10 * k, 60 + 10 * k, 100 + 10 * k};
      for (unsigned p = 0; p < 4; ++p) {
        const uint32_t gray = static_cast<uint16_t>(210 * value[p]), avg = 2 * value[p];
        // The factor is the gray sum over twice the mean, rounded, with 16 fraction bits. The sum
        // is 210 x value, so the right pairing gives 105 x 65536 = 6881280 throughout; in plane 0
        // the oe sum over the eo average would give 140 x 65536.
        EXPECT_EQ(factors[4 * k + p], (gray * 65536u + avg / 2) / avg) << regions << " plane " << k << " pos " << p;
      }
    }
  }
}

TEST(PreProcRecords, ConvertV2toV1) {
  _K600_SPOOF_METRICS_V2 v2;
  _K600_SPOOF_METRICS v1;
  auto* s = reinterpret_cast<uint8_t*>(&v2);
  for (size_t i = 0; i < sizeof v2; ++i) s[i] = static_cast<uint8_t>(i * 7);
  std::memset(&v1, 0xFF, sizeof v1);
  // Plane 1: eo (block 1) holds 1 and oe (block 2) holds 2 in each region.
  for (int block = 0; block < 4; ++block)
    for (int r = 0; r < 4; ++r) {
      // V2 keeps a sum per region, in block order ee, eo, oe, oo; V1 keeps one sum over the four
      // regions, in the order ee, oe, eo, oo. So the 4 x 2 = 8 of oe comes before the 4 x 1 = 4 of
      // eo.
      const uint64_t v = block == 1 ? 1 : (block == 2 ? 2 : 0);
      for (int k = 0; k < 8; ++k) {
        s[96 + 128 + 8 * (block * 4 + r) + k] = static_cast<uint8_t>(v >> (8 * k));
        s[480 + 128 + 8 * (block * 4 + r) + k] = static_cast<uint8_t>((3 * v) >> (8 * k));
      }
    }
  const uint32_t counts[4] = {10, 20, 30, 40000};
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 4; ++k) s[864 + 4 * r + k] = static_cast<uint8_t>(counts[r] >> (8 * k));
  ASSERT_EQ(PreProc_ConvertV2toV1(&v2, &v1), 0);
  const auto* d = reinterpret_cast<const uint8_t*>(&v1);
  EXPECT_EQ(0, std::memcmp(d, s, 92));
  EXPECT_EQ(Load(d, 96 + 8 * (4 + 0), 8), 0u);
  EXPECT_EQ(Load(d, 96 + 8 * (4 + 1), 8), 8u);   // oe
  EXPECT_EQ(Load(d, 96 + 8 * (4 + 2), 8), 4u);   // eo
  EXPECT_EQ(Load(d, 192 + 8 * (4 + 1), 8), 24u);
  EXPECT_EQ(Load(d, 192 + 8 * (4 + 2), 8), 12u);
  EXPECT_EQ(Load(d, 288, 4), 40060u);
  EXPECT_EQ(Load(d, 92, 4), 0u);
  EXPECT_EQ(Load(d, 292, 4), 0u);
  EXPECT_EQ(PreProc_ConvertV2toV1(nullptr, &v1), -2);
}

// The labelled sums as the cell-by-cell loop made them: the reference for the row form.
struct LabeledResult {
  std::vector<unsigned char> out;
  // 16 entries, at block x 4 + label - 1, with the blocks in the order ee, eo, oe, oo.
  std::vector<long> sums;
  std::vector<long long> squares;
  std::vector<unsigned> counts;
};

// out arrives filled by the caller and has its 2 x 2 cells overwritten. An odd last row or column
// belongs to no cell and keeps the fill, so the comparison also covers bytes that must not be
// written.
LabeledResult ReferenceLabeled(const unsigned char* in, const unsigned char* labels, unsigned width, unsigned height,
                               const unsigned short* scale, int q, std::vector<unsigned char> out) {
  // k runs ee, oe, eo, oo and kBlock sends it to the order of the sums: k = 1, the pixel below ee,
  // goes to block 2.
  constexpr unsigned kRow[4] = {0, 1, 0, 1}, kCol[4] = {0, 0, 1, 1}, kBlock[4] = {0, 2, 1, 3};
  LabeledResult r;
  r.sums.assign(16, 0);
  r.squares.assign(16, 0);
  r.counts.assign(4, 0);
  const unsigned hw = width / 2;
  for (unsigned j = 0; j < height / 2; ++j)
    for (unsigned i = 0; i < hw; ++i) {
      const uint64_t ee = uint64_t{2 * j} * width + 2 * i;
      const unsigned L = labels[uint64_t{j} * hw + i];
      // Cells with any other label are flat-fielded too but reach no sum and no count.
      const bool counted = L >= 1 && L <= 4;
      if (counted) ++r.counts[L - 1];
      for (int k = 0; k < 4; ++k) {
        const uint64_t at = ee + uint64_t{kRow[k]} * width + kCol[k];
        const unsigned char o = preproc::FlatField(in[at], scale[at], q);
        out[at] = o;
        if (counted) {
          r.sums[kBlock[k] * 4 + L - 1] += o;
          r.squares[kBlock[k] * 4 + L - 1] += static_cast<long long>(o) * o;
        }
      }
    }
  r.out = std::move(out);
  return r;
}

// Runs the API's labelled sums into out (which may be in) and reads them back.
LabeledResult ApiLabeled(QFXPreProcAPI& api, const unsigned char* in, const unsigned char* labels, unsigned width,
                         unsigned height, const unsigned short* scale, unsigned char* out, size_t n) {
  LabeledResult r;
  r.sums.assign(16, -1);
  r.squares.assign(16, -1);
  r.counts.assign(4, 0);
  // api must have been initialised with four regions, or there are no 16 sums to read back; the
  // size given here may differ from the one it was initialised with.
  api.FFSumloop_Labeled(in, labels, width, height, scale, out);
  EXPECT_EQ(api.PreProc_GetSpoofSums(r.sums.data(), r.squares.data(), r.counts.data()), 0);
  r.out.assign(out, out + n);
  return r;
}

void ExpectSame(const LabeledResult& a, const LabeledResult& b, const std::string& what) {
  EXPECT_EQ(a.sums, b.sums) << what;
  EXPECT_EQ(a.squares, b.squares) << what;
  EXPECT_EQ(a.counts, b.counts) << what;
  ASSERT_EQ(a.out.size(), b.out.size()) << what;
  for (size_t i = 0; i < a.out.size(); ++i) ASSERT_EQ(a.out[i], b.out[i]) << what << " at " << i;
}

// Runs of one label (0 to 6, 5 and 6 in no region) of random length.
std::vector<unsigned char> RandomLabels(size_t n, std::mt19937& rng) {
  std::vector<unsigned char> labels(n);
  for (size_t i = 0; i < n;) {
    const unsigned char L = static_cast<unsigned char>(rng() % 7);
    // Runs are 1 to 40 cells and take no notice of row ends, so a label can carry over into the
    // next row; the last run is cut at n.
    size_t run = 1 + rng() % 40;
    for (; run > 0 && i < n; --run) labels[i++] = L;
  }
  return labels;
}

// -1 stands for no shift, with the low 8 bits of the product kept. The rest bracket 16 and 24 and
// go on past 32, the widths at which lane arithmetic can change its behaviour.
const int kShifts[] = {-1, 0, 1, 7, 12, 15, 16, 17, 23, 24, 31, 40, 41};

// The row form over the real capture (its planes, scale images and finger-quadrant labels)
// at every shift, and over random planes of odd and even sizes with full-range scales
// (saturation), random label runs and in-place output.
TEST(PreProcSums, LabeledSumsMatchTheCellLoop) {
  const Capture& c = TheCapture();
  QFXPreProcAPI api;
  {
    // The shift of 12 is needed for the initialisation alone. The loops below set their own, so
    // the sums must use the shift in force at the call.
    QScaleScope ready(12);
    ASSERT_EQ(api.PreProc_Init(W, H, const_cast<unsigned char*>(c.cap.mask.data()), 4, 603, 500, 3), 0);
  }
  ASSERT_NE(api.Labels(), nullptr);
  const unsigned char* labels = api.Labels()->real;
  for (int q : kShifts) {
    QScaleScope keep(static_cast<short>(q));
    for (unsigned p = 0; p < 3; ++p) {
      std::vector<unsigned char> out(N, 0xaa);
      const LabeledResult want = ReferenceLabeled(Raw(c, p), labels, W, H, Scale(c, p), q, out);
      ExpectSame(ApiLabeled(api, Raw(c, p), labels, W, H, Scale(c, p), out.data(), N), want,
                 "plane " + std::to_string(p) + " q " + std::to_string(q));
    }
  }
  std::mt19937 rng(7);
  // 1 x 1 has no whole cell, 3 x 5 has two cells and a spare column and row, and 17, 33 and 250
  // columns give rows of 8, 16 and 125 cells.
  const unsigned sizes[][2] = {{1, 1}, {2, 2}, {3, 5}, {17, 3}, {33, 4}, {64, 2}, {250, 9}, {W, H}};
  for (const auto& size : sizes) {
    const unsigned w = size[0], h = size[1];
    const size_t n = size_t{w} * h;
    std::vector<unsigned char> in(n);
    std::vector<unsigned short> scale(n);
    for (auto& v : in) v = static_cast<unsigned char>(rng());
    // About a quarter of the factors are 65533 to 65535, the top of the range, to bring on
    // saturation.
    for (auto& v : scale) v = static_cast<unsigned short>(rng() % 4 == 0 ? 65535 - rng() % 3 : rng());
    // At least one label, so that data() points at an element even when the plane has no whole
    // cell.
    const std::vector<unsigned char> lab = RandomLabels(std::max<size_t>(1, size_t{w / 2} * (h / 2)), rng);
    for (int q : kShifts) {
      QScaleScope keep(static_cast<short>(q));
      const std::string what = std::to_string(w) + "x" + std::to_string(h) + " q " + std::to_string(q);
      std::vector<unsigned char> out(n, 0x55);
      const LabeledResult want = ReferenceLabeled(in.data(), lab.data(), w, h, scale.data(), q, out);
      ExpectSame(ApiLabeled(api, in.data(), lab.data(), w, h, scale.data(), out.data(), n), want, what);
      // In place the call overwrites its input, so the reference reads the untouched in and also
      // starts from it as output: pixels outside the cells must keep their input values.
      std::vector<unsigned char> same = in;
      ExpectSame(ApiLabeled(api, same.data(), lab.data(), w, h, scale.data(), same.data(), n),
                 ReferenceLabeled(in.data(), lab.data(), w, h, scale.data(), q, in), what + " in place");
    }
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
