/*
 * Exercises an image cropper against output computed independently in each test: reference
 * rescales from QFXImage, small hand-worked arrays and per-pixel formulas. The cropper must be
 * initialised first; its operations then return 0 for success and 1 for refusal. Initialisation
 * fixes the source and output sizes and, optionally, a crop window, which SetCentroid later
 * positions. Images are flat row-major byte buffers, with the planes of a stack laid end to end.
 * The last test chains the two main steps, splitting a mask into five partial masks and rescaling
 * them as a stack.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/formation/CropperImageINT16.h"
#include "engine/imgmath/QFXImage.h"
#include "sim/multispectral/framepairs.h"

namespace READER_UNITY_ID {

namespace {

std::vector<unsigned char> Planes(int w, int h, int n) {
  std::vector<unsigned char> v(static_cast<size_t>(w) * h * n);
  // The row term keeps the planes distinct. A 624 x 400 plane holds 249600 bytes, a multiple of
  // 256, so i * 7 alone would repeat exactly in each plane. The row term adds 400 * 3 = 1200, or
  // 176 modulo 256, from one plane to the next, so reading the wrong plane shows up.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned char>((i * 7 + i / 624 * 3) & 0xff);
  return v;
}

TEST(Cropper, OperationsBeforeInitializeGiveOneAndWriteNothing) {
  CropperImageINT16 c;
  std::vector<unsigned char> in(64 * 64, 1), out(5 * 64 * 64, 0);
  int a = 5, b = 6;
  EXPECT_EQ(c.SetMask(in.data()), 1);
  EXPECT_EQ(c.SetCentroid(3, 4), 1);
  EXPECT_EQ(c.ScaleImage(in.data(), out.data()), 1);
  EXPECT_EQ(c.ScaleMask(in.data(), out.data()), 1);
  EXPECT_EQ(c.ScaleImageStack(in.data(), out.data(), 1), 1);
  EXPECT_EQ(c.MakePartialMasks(in.data(), out.data(), 11), 1);
  EXPECT_EQ(c.GetVersion(&a, &b), 1);
  // A 4 x 4 window at the origin fits easily in 64 x 64, so the refusal here comes from the
  // missing initialisation and not from the bounds check.
  EXPECT_EQ(c.CropRegion(in.data(), out.data(), 64, 64, 0, 0, 4, 4), 1);
  for (unsigned char v : out) ASSERT_EQ(v, 0);
  EXPECT_EQ(c.m_originX, 0u);
}

TEST(Cropper, StackWithoutCroppingIsEachPlaneRescaled) {
  CropperImageINT16 c;
  ASSERT_EQ(c.Initialize(true, 603, 624, 400, 352, 544), 0);
  const auto in = Planes(624, 400, 5);
  std::vector<unsigned char> out(5 * 352 * 544, 0);
  ASSERT_EQ(c.ScaleImageStack(const_cast<unsigned char*>(in.data()), out.data(), 5), 0);
  // The reference takes the output size as 544, 352, the reverse of the order given to Initialize;
  // the result is still read as rows of 352 pixels.
  QFXImage ref(624, 400, 603, 544, 352, false);
  for (int k = 0; k < 5; ++k) {
    std::vector<unsigned char> plane(352 * 544, 0);
    ASSERT_TRUE(ref.BilinearRescaleFlipAndRotate(const_cast<unsigned char*>(in.data()) + k * 624 * 400,
                                                 plane.data(), 0, 0));
    EXPECT_EQ(std::vector<unsigned char>(out.begin() + k * 352 * 544, out.begin() + (k + 1) * 352 * 544), plane)
        << "plane " << k;
  }
  // A count of zero planes is accepted as a success, not rejected as bad input.
  EXPECT_EQ(c.ScaleImageStack(const_cast<unsigned char*>(in.data()), out.data(), 0), 0);
}

TEST(Cropper, CroppedPlanesAndWindowsPastTheCanvas) {
  CropperImageINT16 c;
  ASSERT_EQ(c.Initialize(false, 603, 624, 400, 352, 544, 200, 300), 0);
  const auto in = Planes(624, 400, 2);
  QFXImage ref(624, 400, 603, 544, 352, false);
  std::vector<unsigned char> canvas(352 * 544, 0);
  ref.BilinearRescaleFlipAndRotate(const_cast<unsigned char*>(in.data()) + 624 * 400, canvas.data(), 0, 0);
  struct Case {
    unsigned x, y;
  } cases[] = {{40, 50}, {300, 400}, {4000000000u, 10}};
  for (const Case& w : cases) {
    ASSERT_EQ(c.SetCentroid(w.x, w.y), 0);
    // Filled with 9 so that pixels expected to be 0 must really be written.
    std::vector<unsigned char> out(2 * 200 * 300, 9);
    ASSERT_EQ(c.ScaleImageStack(const_cast<unsigned char*>(in.data()), out.data(), 2), 0);
    const unsigned char* p1 = out.data() + 200 * 300;
    for (unsigned y = 0; y < 300; ++y)
      for (unsigned x = 0; x < 200; ++x) {
        // A cropped plane has a border two pixels wide that is zero even where the canvas has
        // data.
        const bool frame = x < 2 || y < 2 || x >= 198 || y >= 298;
        // Summing in 64 bits keeps the huge x origin positive and unwrapped, so it compares as
        // past the canvas edge.
        const unsigned long long sx = 0ull + w.x + x, sy = 0ull + w.y + y;
        const unsigned char want = (frame || sx >= 352 || sy >= 544) ? 0 : canvas[sy * 352 + sx];
        ASSERT_EQ(p1[y * 200 + x], want) << w.x << "," << w.y << " at " << x << "," << y;
      }
  }
}

TEST(Cropper, OriginMaskVersionAndReinitialisation) {
  CropperImageINT16 c;
  ASSERT_EQ(c.Initialize(true, 603, 624, 400, 352, 544, 200, 300), 0);
  QFXImage* first = c.m_image;
  ASSERT_EQ(c.SetCentroid(17, 23), 0);
  // A null mask is refused even after initialisation, and the origin set just before survives the
  // refusal.
  EXPECT_EQ(c.SetMask(nullptr), 1);
  EXPECT_EQ(c.m_originX, 17u);
  EXPECT_EQ(c.m_originY, 23u);
  int a = 5, b = 6;
  EXPECT_EQ(c.GetVersion(&a, &b), 0);
  // GetVersion reports success yet leaves both outputs as the caller set them.
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 6);
  ASSERT_EQ(c.Initialize(true, 603, 624, 400, 352, 544), 0);
  EXPECT_NE(c.m_image, nullptr);
  EXPECT_FALSE(c.m_crop);
  // Initialising again without a crop size turns cropping off but keeps the old origin; the later
  // call with a 100 x 100 crop resets it to zero.
  EXPECT_EQ(c.m_originX, 17u);
  EXPECT_EQ(c.m_originY, 23u);
  (void)first;
  ASSERT_EQ(c.Initialize(true, 603, 624, 400, 352, 544, 100, 100), 0);
  EXPECT_TRUE(c.m_crop);
  EXPECT_EQ(c.m_originX, 0u);
  EXPECT_EQ(c.m_originY, 0u);
  EXPECT_EQ(c.m_centroidShift, 60u);
}

TEST(Cropper, SingletonLifecycle) {
  IMaskProcINT16::Destroy();
  // The second call checks that destroying is harmless when no instance exists.
  IMaskProcINT16::Destroy();
  IMaskProcINT16* m = IMaskProcINT16::GetInterface();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m, IMaskProcINT16::GetInterface());
  std::vector<unsigned char> mask(64 * 64, 1), out(5 * 64 * 64, 0);
  ASSERT_EQ(m->Initialize(true, 500, 64, 64, 64, 64), 0);
  EXPECT_EQ(m->MakePartialMasks(mask.data(), out.data(), 11), 0);
  IMaskProcINT16::Destroy();
  // The instance fetched after Destroy starts uninitialised, so the call that succeeded above must
  // now return 1 until Initialize is run again.
  m = IMaskProcINT16::GetInterface();
  EXPECT_EQ(static_cast<CropperImageINT16*>(m)->m_image, nullptr);
  EXPECT_EQ(m->MakePartialMasks(mask.data(), out.data(), 11), 1);
  IMaskProcINT16::Destroy();
}

TEST(Cropper, PartialMasksShareTheCentreRowAndColumn) {
  CropperImageINT16 c;
  ASSERT_EQ(c.Initialize(true, 603, 624, 400, 352, 544), 0);
  std::vector<unsigned char> mask(624 * 400, 0);
  for (int y = 50; y <= 350; ++y)
    for (int x = 150; x <= 450; ++x) mask[y * 624 + x] = 1;  // centroid (300, 200)
  // Prefilled with 7, so a pixel the call failed to write would upset the sums below.
  std::vector<unsigned char> out(5 * 624 * 400, 7);
  ASSERT_EQ(c.MakePartialMasks(mask.data(), out.data(), 101), 0);
  const size_t P = 624 * 400;
  int core = 0;
  for (size_t i = 0; i < P; ++i) core += out[i];
  EXPECT_EQ(core, 101 * 101);
  EXPECT_EQ(out[150 * 624 + 250], 1);  // cx - 50, cy - 50
  EXPECT_EQ(out[250 * 624 + 350], 1);  // cx + 50, cy + 50
  EXPECT_EQ(out[251 * 624 + 350], 0);
  for (int x = 0; x < 624; ++x)
    for (int y = 0; y < 400; ++y) {
      const size_t i = y * 624 + x;
      int n = 0;
      for (int k = 0; k < 5; ++k) n += out[k * P + i];
      const bool inCore = x >= 250 && x <= 350 && y >= 150 && y <= 250;
      // Expected number of planes that contain this pixel. The core belongs to plane 0 alone,
      // while outside it the quadrants overlap on the centre lines: (300, 100) is in both upper
      // quadrants and gives 2, but (400, 300) is only in the lower right and gives 1.
      const int want = !mask[i] ? 0 : inCore ? 1 : (x == 300 || y == 200) ? ((x == 300 && y == 200) ? 4 : 2) : 1;
      ASSERT_EQ(n, want) << x << "," << y;
    }
  // Lower right, lower left, upper left, upper right.
  EXPECT_EQ(out[1 * P + 300 * 624 + 400], 1);
  EXPECT_EQ(out[2 * P + 300 * 624 + 200], 1);
  EXPECT_EQ(out[3 * P + 100 * 624 + 200], 1);
  EXPECT_EQ(out[4 * P + 100 * 624 + 400], 1);
}

TEST(Cropper, CropRegionChecksTheSource) {
  CropperImageINT16 c;
  ASSERT_EQ(c.Initialize(true, 500, 8, 8, 8, 8), 0);
  std::vector<unsigned char> src(8 * 6), dst(9, 0);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(c.CropRegion(src.data(), dst.data(), 8, 6, 5, 3, 3, 3), 0);
  // The first value is row 3 * 8 + column 5 = 29, and each later row adds 8. The window ends
  // exactly on the source edge, as 5 + 3 = 8 and 3 + 3 = 6.
  EXPECT_EQ(dst, (std::vector<unsigned char>{29, 30, 31, 37, 38, 39, 45, 46, 47}));
  std::vector<unsigned char> untouched(9, 0);
  EXPECT_EQ(c.CropRegion(src.data(), untouched.data(), 8, 6, 6, 3, 3, 3), 1);
  // Rows 4 to 6 would fit the 8 x 8 size given to Initialize, so the refusal shows that the height
  // passed in this call, 6, is the limit.
  EXPECT_EQ(c.CropRegion(src.data(), untouched.data(), 8, 6, 5, 4, 3, 3), 1);
  EXPECT_EQ(untouched, std::vector<unsigned char>(9, 0));
}

TEST(Cropper, TellisSequenceOnASynthesisedMask) {
  msim::Gray print;
  std::string error;
  ASSERT_TRUE(msim::LoadTiff(msim::FpdataPath("101_1.tif"), &print, &error)) << error;
  msim::FramePairOptions o;
  o.line = msim::SensorLine::Tellis;
  msim::FramePair pair;
  ASSERT_TRUE(msim::MakeFramePair(print, o, &pair, &error)) << error;
  // The buffers and cropper below assume rows of 624 pixels, so a different width must stop the
  // test here.
  ASSERT_EQ(pair.width, 624);
  CropperImageINT16 c;
  ASSERT_EQ(c.Initialize(true, 603, 624, 400, 352, 544), 0);
  std::vector<unsigned char> parts(5 * 624 * 400, 0), scaled(5 * 352 * 544, 0);
  ASSERT_EQ(c.MakePartialMasks(pair.truth.data(), parts.data(), 101), 0);
  ASSERT_EQ(c.ScaleImageStack(parts.data(), scaled.data(), 5), 0);
  for (int k = 0; k < 5; ++k) {
    int set = 0;
    for (size_t i = 0; i < 352u * 544; ++i) set += scaled[k * 352 * 544 + i] != 0;
    EXPECT_GT(set, 1000) << "plane " << k;
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
