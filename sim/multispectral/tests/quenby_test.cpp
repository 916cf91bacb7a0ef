// The Quenby raw form of the synthesiser: the optics model and its inverse, the mosaic
// layout, binning, the scenes, and the msquenby viewer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "sim/multispectral/quenby.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace {

int RunQuiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

msim::Gray Source(const char* name) {
  msim::Gray src;
  std::string error;
  EXPECT_TRUE(msim::LoadTiff(msim::FpdataPath(name), &src, &error)) << error;
  return src;
}

TEST(QuenbyRaw, ModelAndItsInverse) {
  const msim::QuenbyModel m;
  double x, y;
  // The correction's worked point: grid row 100, column 50 of 200 x 300 lies at column
  // 191 + 226/1024 and row 135 + 226/1024 (whole-degree angles there are exact).
  msim::GridToNative(m, 100, 50, 200, 300, 528, 416, &x, &y);
  EXPECT_NEAR(x, 191 + 226 / 1024.0, 2e-3);
  EXPECT_NEAR(y, 135 + 226 / 1024.0, 2e-3);
  msim::GridToNative(m, 176, 140, 280, 352, 528, 416, &x, &y);
  EXPECT_EQ(x, 264);
  EXPECT_EQ(y, 208);
  // The grid's corners stay inside the native frame, and the inverse undoes the model.
  struct Case {
    msim::QuenbyModel m;
    double r, c;
  } cases[] = {{{-2, 1505}, 1, 1}, {{-2, 1505}, 350, 278}, {{-2, 1505}, 37.25, 201.5}, {{0, 1024}, 10, 20},
               {{3, 1400}, 300, 30}};
  for (const Case& k : cases) {
    msim::GridToNative(k.m, k.r, k.c, 280, 352, 528, 416, &x, &y);
    EXPECT_TRUE(x > 0 && x < 527 && y > 0 && y < 415) << k.r << " " << k.c;
    double r, c;
    ASSERT_TRUE(msim::NativeToGrid(k.m, x, y, 280, 352, 528, 416, &r, &c));
    EXPECT_NEAR(r, k.r, 1e-9);
    EXPECT_NEAR(c, k.c, 1e-9);
  }
  double r, c;
  EXPECT_FALSE(msim::NativeToGrid({0, 0}, 10, 10, 280, 352, 528, 416, &r, &c));
  // A radial term this strong folds the frame's corner back: nothing maps there.
  EXPECT_FALSE(msim::NativeToGrid({-200, 1505}, 0, 0, 280, 352, 528, 416, &r, &c));
}

TEST(QuenbyRaw, MosaicBinningAndScenes) {
  const msim::Gray src = Source("103_2.tif");
  std::string error;
  msim::QuenbyOptions o;
  o.seed = 4;
  msim::QuenbyCapture full, again, binned, latent, clean;
  ASSERT_TRUE(msim::MakeQuenbyCapture(src, o, &full, &error)) << error;
  ASSERT_TRUE(msim::MakeQuenbyCapture(src, o, &again, &error)) << error;
  EXPECT_EQ(full.pixels, again.pixels);
  ASSERT_EQ(full.width, 528);
  ASSERT_EQ(full.height, 416);
  ASSERT_EQ(full.pixels.size(), 2u * 528 * 416);
  ASSERT_EQ(full.truth.width, 280);

  // Per colour the mean over the finger follows the lighting: red > green > blue, the
  // second state dimmer; the platen outside is dark in every colour.
  double sum[2][3] = {}, cnt[3] = {}, off = 0, offCnt = 0;
  for (int y = 0; y < 416; ++y)
    for (int x = 0; x < 528; ++x) {
      const size_t i = static_cast<size_t>(y) * 528 + x;
      const int colour = msim::MosaicColour(y, x);
      if (full.mask[i]) {
        sum[0][colour] += full.plane(0)[i];
        sum[1][colour] += full.plane(1)[i];
        cnt[colour] += 1;
      } else {
        off += full.plane(0)[i];
        offCnt += 1;
      }
    }
  ASSERT_GT(cnt[0], 5000);
  for (int k = 0; k < 2; ++k) {
    EXPECT_GT(sum[k][2] / cnt[2], sum[k][1] / cnt[1] + 10) << k;
    EXPECT_GT(sum[k][1] / cnt[1], sum[k][0] / cnt[0] + 10) << k;
  }
  EXPECT_GT(sum[0][0] / cnt[0], sum[1][0] / cnt[0] + 20);
  EXPECT_LT(off / offCnt, 30);
  EXPECT_EQ(msim::MosaicColour(0, 0), 0);
  EXPECT_EQ(msim::MosaicColour(3, 2), 1);
  EXPECT_EQ(msim::MosaicColour(1, 3), 2);

  // Binned: each colour's four neighbours two pixels apart, the pattern kept.
  o.binned = true;
  ASSERT_TRUE(msim::MakeQuenbyCapture(src, o, &binned, &error)) << error;
  ASSERT_EQ(binned.width, 264);
  ASSERT_EQ(binned.height, 208);
  for (int k = 0; k < 2; ++k)
    for (auto [y, x] : {std::pair{0, 0}, {101, 64}, {100, 131}, {207, 263}, {57, 3}}) {
      const int y0 = 4 * (y / 2) + y % 2, x0 = 4 * (x / 2) + x % 2;
      const uint8_t* f = full.plane(k);
      const int s = f[y0 * 528 + x0] + f[y0 * 528 + x0 + 2] + f[(y0 + 2) * 528 + x0] + f[(y0 + 2) * 528 + x0 + 2];
      EXPECT_EQ(binned.plane(k)[y * 264 + x], (s + 2) / 4) << y << " " << x;
    }

  // Latent: a faint grey residue on the ridges; clean: the platen alone; both keep the mask.
  o.binned = false;
  o.scene = msim::QuenbyScene::Latent;
  ASSERT_TRUE(msim::MakeQuenbyCapture(src, o, &latent, &error)) << error;
  o.scene = msim::QuenbyScene::Clean;
  ASSERT_TRUE(msim::MakeQuenbyCapture(src, o, &clean, &error)) << error;
  EXPECT_EQ(latent.mask, full.mask);
  EXPECT_EQ(clean.mask, full.mask);
  double lat[3] = {}, cl = 0, inside = 0;
  for (size_t i = 0; i < full.mask.size(); ++i)
    if (full.mask[i]) {
      lat[msim::MosaicColour(static_cast<int>(i / 528), static_cast<int>(i % 528))] += latent.plane(0)[i];
      cl += clean.plane(0)[i];
      inside += 1;
    }
  EXPECT_LT(cl / inside, 20);
  EXPECT_GT(lat[0] / cnt[0], cl / inside + 5);
  EXPECT_LT(lat[2] / cnt[2] - lat[0] / cnt[0], 6);  // nearly grey
}

TEST(QuenbyRaw, Viewer) {
  testsupport::TempDir dir;
  ASSERT_EQ(RunQuiet(std::string(MSQUENBY_BIN) + " --out " + dir.file("v") + " --seed 2 --format pgm"), 0);
  for (const char* f : {"raw_01.pgm", "mask.pgm", "siteA_01.pgm", "siteB_00.pgm", "mask_grid.pgm", "partial_04.pgm",
                        "partial_grid_00.pgm"})
    EXPECT_FALSE(testsupport::readFile(dir.file(std::string("v/") + f)).empty()) << f;
  // Five lines of boxes; the core's box is not the empty one.
  const std::string boxes = testsupport::readFile(dir.file("v/boxes.txt"));
  int lines = 0;
  for (char ch : boxes) lines += ch == '\n';
  EXPECT_EQ(lines, 6);
  EXPECT_EQ(boxes.find("32767 32767 -32767 -32767"), std::string::npos) << boxes;
  ASSERT_EQ(RunQuiet(std::string(MSQUENBY_BIN) + " --out " + dir.file("b") + " --binned 1 --scene latent --format pgm"),
            0);
  EXPECT_FALSE(testsupport::readFile(dir.file("b/partial_00.pgm")).empty());
  EXPECT_TRUE(testsupport::readFile(dir.file("b/siteA_00.pgm")).empty());
  EXPECT_NE(RunQuiet(std::string(MSQUENBY_BIN) + " --out " + dir.file("c") + " --scene wet"), 0);
  EXPECT_NE(RunQuiet(std::string(MSQUENBY_BIN) + " --seed 1"), 0);
}

}  // namespace
