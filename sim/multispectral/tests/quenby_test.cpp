// The Quenby raw form of the synthesiser: the optics model and its inverse, the mosaic
// layout, binning, the scenes, and the msquenby viewer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/formation/IsLatent.h"
#include "engine/formation/MaskGenerationINT16.h"
#include "sim/multispectral/quenby.h"
#include "sim/multispectral/quenby_presence.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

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

  // Latent: a film in a contact patch inside the print, its mask; clean: the platen alone,
  // keeping the print's mask.
  o.binned = false;
  o.scene = msim::QuenbyScene::Latent;
  ASSERT_TRUE(msim::MakeQuenbyCapture(src, o, &latent, &error)) << error;
  o.scene = msim::QuenbyScene::Clean;
  ASSERT_TRUE(msim::MakeQuenbyCapture(src, o, &clean, &error)) << error;
  EXPECT_EQ(clean.mask, full.mask);
  double patch = 0, cl = 0, inside = 0, lat[2][3] = {}, n[3] = {};
  int x0 = 528, x1 = -1, y0 = 416, y1 = -1;
  for (size_t i = 0; i < full.mask.size(); ++i) {
    const int y = static_cast<int>(i / 528), x = static_cast<int>(i % 528);
    if (latent.mask[i]) {
      EXPECT_TRUE(full.mask[i]) << x << " " << y;
      patch += 1;
      x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
      const int k = msim::MosaicColour(y, x);
      lat[0][k] += latent.plane(0)[i];
      lat[1][k] += latent.plane(1)[i];
      n[k] += 1;
    }
    if (full.mask[i]) {
      cl += clean.plane(0)[i];
      inside += 1;
    }
  }
  EXPECT_NEAR(patch, M_PI * 140 * 110, 600);  // 280 x 220
  EXPECT_EQ(x1 - x0, 279);
  EXPECT_EQ(y1 - y0, 219);
  EXPECT_TRUE(x0 >= 32 && x1 <= 495 && y0 >= 32 && y1 <= 383);
  EXPECT_LT(cl / inside, 20);
  // The film takes the grazing light's colour: blue over red under the first state, the
  // reverse under the second; skin is red under both.
  EXPECT_GT(lat[0][0] / n[0], lat[0][2] / n[2] + 10);
  EXPECT_LT(lat[1][0] / n[0], lat[1][2] / n[2] - 8);
  EXPECT_GT(lat[0][0] / n[0], 50);
}

// What the latent check makes of the scenes when the Quenby glue asks it: the finger mask from
// the first frame and the last presence frame, then the check on both frames. A latent film
// scores 60 or more, a live finger and a clean platen stay well below.
TEST(QuenbyRaw, LatentCheckTellsTheScenesApart) {
  struct Case {
    const char* name;
    uint64_t seed;
  } cases[] = {{"101_1.tif", 3}, {"102_1.tif", 1}, {"104_4.tif", 2}, {"107_5.tif", 4}, {"110_3.tif", 5}};
  for (const Case& c : cases) {
    const msim::Gray src = Source(c.name);
    for (auto pd : {msim::quenby_presence::Scene::Finger, msim::quenby_presence::Scene::Empty}) {
      std::vector<unsigned char> presence;
      msim::quenby_presence::Options po;
      po.scene = pd;
      ASSERT_TRUE(msim::quenby_presence::MakePresenceFrame(std::string("fvc2002_db1_b/") + c.name, po, 0, &presence));
      int scores[3];
      for (msim::QuenbyScene scene : {msim::QuenbyScene::Finger, msim::QuenbyScene::Latent, msim::QuenbyScene::Clean}) {
        std::vector<unsigned char> planes;
        const auto exposure = scene == msim::QuenbyScene::Latent  ? msim::quenby_presence::Exposure::Latent
                              : scene == msim::QuenbyScene::Clean ? msim::quenby_presence::Exposure::Clean
                                                                  : msim::quenby_presence::Exposure::Finger;
        ASSERT_TRUE(msim::quenby_presence::MakeExposureFrames(std::string("fvc2002_db1_b/") + c.name, exposure, c.seed,
                                                              &planes));
        std::vector<unsigned char> mask(528 * 416);
        MakeMaskINT16(planes.data(), presence.data(), mask.data(), 528, 416, 210);
        int score = -9;
        bool isLatent = false;
        ASSERT_EQ(IsLatent(planes.data(), planes.data() + 528 * 416, mask.data(), 528, 416, &score, &isLatent), 0u);
        EXPECT_EQ(isLatent, score >= 60);
        scores[static_cast<int>(scene)] = score;
      }
      const bool finger = pd == msim::quenby_presence::Scene::Finger;
      EXPECT_GE(scores[1], 70) << c.name << " latent, finger presence frame " << finger;
      EXPECT_LT(scores[0], 55) << c.name << " finger, finger presence frame " << finger;
      EXPECT_LT(scores[2], 30) << c.name << " clean, finger presence frame " << finger;
    }
  }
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

// How a print lies on the platen's 280 x 352 frame, as scripts/run tells it.
TEST(QuenbyPresence, PlatenPlacementSaysWhatIsCroppedOrPadded) {
  const struct {
    int width, height;
    const char* says;
  } cases[] = {
      {280, 352, "fills the platen's 280 x 352"},
      {388, 374, "cropped to the platen's 280 x 352, centred"},
      {640, 480, "cropped to the platen's 280 x 352, centred"},
      {200, 300, "padded to the platen's 280 x 352, centred"},
      {280, 300, "padded to the platen's 280 x 352, centred"},
      {300, 200, "cropped across and padded down to the platen's 280 x 352, centred"},
      {256, 364, "padded across and cropped down to the platen's 280 x 352, centred"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(msim::quenby_presence::PlatenPlacement(c.width, c.height), c.says) << c.width << " x " << c.height;
}

// A print is checked as the frame makers read it: the engine's reader, then the size.
TEST(QuenbyPresence, CheckPrintFileGivesTheSizeOrTheReason) {
  int width = 0, height = 0;
  std::string reason;
  EXPECT_TRUE(msim::quenby_presence::CheckPrintFile(msim::FpdataPath("101_1.tif"), &width, &height, &reason)) << reason;
  EXPECT_EQ(width, 388);
  EXPECT_EQ(height, 374);
  testsupport::TempDir dir;
  const std::string text = dir.file("text.tif");
  std::ofstream(text) << "not an image";
  EXPECT_FALSE(msim::quenby_presence::CheckPrintFile(text, &width, &height, &reason));
  EXPECT_EQ(reason, "not a little-endian TIFF file");
}

}  // namespace

}  // namespace READER_UNITY_ID
