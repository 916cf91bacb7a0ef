// The Quenby geometry against the synthesiser's raw form: the correction undoes the optics
// the synthesiser warps through, each corrected colour-site plane lies on the print it was
// made from, and the latent check on synthesised finger, latent and clean-platen pairs.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/formation/IsLatent.h"
#include "engine/formation/QFXCDCorrectionAPI.h"
#include "sim/multispectral/quenby.h"

namespace READER_UNITY_ID {

namespace {

// The two correction tests work between these grids: the corrected print is W x H, taller than
// wide, and the raw capture is Ws x Hs, wider than tall.
constexpr int W = 280, H = 352, Ws = 528, Hs = 416;

// A failed load is recorded with EXPECT, because gtest's ASSERT forms need a function returning
// void; the caller still gets src and runs on.
msim::Gray Source(const char* name) {
  msim::Gray src;
  std::string error;
  EXPECT_TRUE(msim::LoadTiff(msim::FpdataPath(name), &src, &error)) << error;
  return src;
}

msim::QuenbyCapture Capture(const char* name, msim::QuenbyScene scene, bool binned = false, uint64_t seed = 3) {
  msim::QuenbyOptions o;
  o.seed = seed;
  o.scene = scene;
  o.binned = binned;
  msim::QuenbyCapture cap;
  std::string error;
  EXPECT_TRUE(msim::MakeQuenbyCapture(Source(name), o, &cap, &error)) << error;
  return cap;
}

TEST(QuenbyGeometry, DotGridWarpedBySynthesiserComesBack) {
  std::vector<unsigned char> grid(W * H, 0);
  struct Dot {
    int r, c;
  };
  std::vector<Dot> dots;
  // Rows run from 16 to 336 and columns from 16 to 240 in steps of 32, giving 88 dots. Stopping
  // short of the edges keeps the windows read below inside the image: 336 + 8 is 344, under 352.
  for (int r = 16; r < H - 12; r += 32)
    for (int c = 16; c < W - 12; c += 32) {
      dots.push_back({r, c});
      for (int y = r - 3; y <= r + 3; ++y)
        for (int x = c - 3; x <= c + 3; ++x)
          if ((y - r) * (y - r) + (x - c) * (x - c) <= 6) grid[y * W + x] = 255;
    }
  const std::vector<unsigned char> native = msim::WarpToNative(grid.data(), W, H, msim::QuenbyModel{}, Ws, Hs);
  QFXCDCorrectionAPI cd;
  int k[2] = {-2, 1505};
  ASSERT_EQ(cd.CDInit(W, H, k), 1);
  std::vector<unsigned char> back(W * H, 0);
  std::vector<unsigned char> src = native;
  cd.CDProcessMask(src.data(), Ws, Hs, back.data(), W, H);
  for (const Dot& d : dots) {
    double sum = 0, sr = 0, sc = 0;
    // Dots are drawn 2 pixels in radius and 32 apart, so a 17 x 17 window leaves room for a
    // displaced dot and does not overlap its neighbour's window.
    for (int r = d.r - 8; r <= d.r + 8; ++r)
      for (int c = d.c - 8; c <= d.c + 8; ++c) {
        sum += back[r * W + c];
        sr += back[r * W + c] * double(r);
        sc += back[r * W + c] * double(c);
      }
    // A dot that vanished would turn the divisions below into 0 / 0, so the test stops here.
    ASSERT_GT(sum, 0) << d.r << "," << d.c;
    // The brightness-weighted mean gives a sub-pixel centre: equal weight on rows 48 and 49 yields
    // 48.5, half a pixel off a dot drawn at 48.
    EXPECT_LT(std::abs(sr / sum - d.r), 1.0) << d.r << "," << d.c;
    EXPECT_LT(std::abs(sc / sum - d.c), 1.0) << d.r << "," << d.c;
  }
}

// The print's ridges displaced by (dx, dy) grid pixels.
msim::Truth Shifted(const msim::Truth& t, double dx, double dy) {
  msim::Truth s = t;
  for (int y = 0; y < t.height; ++y)
    for (int x = 0; x < t.width; ++x) {
      // Each output pixel looks back to its source, so a positive dx moves the ridges right: with
      // dx 0.5, x = 10 blends columns 9 and 10 equally.
      const double fx = x - dx, fy = y - dy;
      // floor, not a plain cast: -0.5 must give -1 with weight 0.5, where truncation would give 0
      // and a negative weight.
      const int x0 = static_cast<int>(std::floor(fx)), y0 = static_cast<int>(std::floor(fy));
      const double ax = fx - x0, ay = fy - y0;
      auto at = [&](int yy, int xx) {
        return yy < 0 || xx < 0 || yy >= t.height || xx >= t.width ? 0.0 : double(t.ridge[yy * t.width + xx]);
      };
      s.ridge[y * t.width + x] = static_cast<float>((1 - ay) * ((1 - ax) * at(y0, x0) + ax * at(y0, x0 + 1)) +
                                                    ay * ((1 - ax) * at(y0 + 1, x0) + ax * at(y0 + 1, x0 + 1)));
    }
  return s;
}

TEST(QuenbyGeometry, EachCorrectedSitePlaneLiesOnItsPrint) {
  const msim::QuenbyCapture cap = Capture("105_1.tif", msim::QuenbyScene::Finger);
  QFXCDCorrectionAPI cd;
  int k[2] = {-2, 1505};
  ASSERT_EQ(cd.CDInit(W, H, k), 1);
  std::vector<unsigned char> raw = cap.pixels, a(2 * W * H, 0), b(2 * W * H, 0);
  ASSERT_EQ(cd.CDProcess(raw.data(), Ws, Hs, 2, a.data(), b.data(), W, H), 0);
  // Each output buffer carries two W x H planes back to back, so the second starts W * H bytes in.
  const unsigned char* planes[4] = {a.data(), a.data() + W * H, b.data(), b.data() + W * H};
  const char* names[4] = {"A0", "A1", "B0", "B1"};
  for (int p = 0; p < 4; ++p) {
    // The starting shift of 9 lies outside the search, so a plane for which no score beats -1 also
    // fails the limits on bx and by.
    double best = -1, bx = 9, by = 9;
    for (double dy = -2; dy <= 2; dy += 0.5)
      for (double dx = -2; dx <= 2; dx += 0.5) {
        // The absolute value lets a strongly negative agreement count as much as a positive one.
        const double agree = std::abs(msim::RidgeAgreement(planes[p], Shifted(cap.truth, dx, dy)));
        if (agree > best) {
          best = agree;
          bx = dx;
          by = dy;
        }
      }
    // A model 1 % off in scale already falls to about 0.85.
    EXPECT_GT(best, 0.95) << names[p];
    // On the half-pixel search grid this admits only -0.5, 0 and 0.5; searching out to 2 lets a
    // larger misplacement show itself and fail.
    EXPECT_LT(std::abs(bx), 1.0) << names[p];
    EXPECT_LT(std::abs(by), 1.0) << names[p];
  }
}

TEST(QuenbyGeometry, LatentCheckOnSynthesisedPairs) {
  struct Case {
    const char* what;
    msim::QuenbyScene scene;
    bool binned;
    unsigned code;
  } cases[] = {
      {"finger", msim::QuenbyScene::Finger, false, 0},
      {"latent", msim::QuenbyScene::Latent, false, 0},
      {"clean platen", msim::QuenbyScene::Clean, false, 0},
      // 52 sub-sampled rows hold no 87-row band.
      {"binned", msim::QuenbyScene::Finger, true, 1},
  };
  for (const Case& c : cases) {
    msim::QuenbyCapture cap = Capture("107_5.tif", c.scene, c.binned);
    const unsigned n = static_cast<unsigned>(cap.width * cap.height);
    // -9 is neither a valid score nor the -1 expected on refusal, so a score left unwritten fails
    // below.
    int s1 = -9, s2 = -9;
    bool l1 = true, l2 = true;
    EXPECT_EQ(IsLatent(cap.pixels.data(), cap.pixels.data() + n, cap.mask.data(), cap.width, cap.height, &s1, &l1),
              c.code)
        << c.what;
    // The same capture is checked a second time: status, score and flag must repeat, so nothing
    // kept from the first call may alter the answer.
    EXPECT_EQ(IsLatent(cap.pixels.data(), cap.pixels.data() + n, cap.mask.data(), cap.width, cap.height, &s2, &l2),
              c.code)
        << c.what;
    EXPECT_EQ(s1, s2) << c.what;
    EXPECT_EQ(l1, l2) << c.what;
    if (c.code == 0) {
      EXPECT_GE(s1, 0) << c.what;
    } else {
      EXPECT_EQ(s1, -1) << c.what;
    }
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
