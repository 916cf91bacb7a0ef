// The Tellis presence-detection form: where the finger raises which sites, the scenes, and
// the same bytes for the same arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/multispectral/tellis_presence.h"

namespace READER_UNITY_ID {

namespace {

constexpr int kW = msim::kTellisPresenceWidth, kH = msim::kTellisPresenceHeight;

class TellisPresenceForm : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(msim::LoadTiff(msim::FpdataPath("101_1.tif"), &print, &error)) << error;
  }
  std::vector<uint8_t> Make(msim::PresenceOptions o) {
    std::vector<uint8_t> f;
    std::string error;
    EXPECT_TRUE(msim::MakeTellisPresenceFrame(print, o, &f, &error)) << error;
    EXPECT_EQ(f.size(), static_cast<size_t>(kW) * kH);
    return f;
  }
  static int At(const std::vector<uint8_t>& f, int x, int y) { return f[static_cast<size_t>(y) * kW + x]; }
  msim::Gray print;
};

TEST_F(TellisPresenceForm, FingerRaisesTheEvenSitesInsideItsTouch) {
  msim::PresenceOptions o;
  o.noise = 0;
  o.dx = 40;
  o.dy = -20;
  const auto f = Make(o);
  // Inside the touch (centre 352, 180): even sites 80 .. 190 above the platen, the site
  // below and the odd-column neighbour 8 and 10 above it.
  for (int y = 100; y < 260; y += 2)
    for (int x = 200; x < 500; x += 2) {
      ASSERT_GE(At(f, x, y), 120) << x << "," << y;
      ASSERT_LE(At(f, x, y), 230) << x << "," << y;
      ASSERT_EQ(At(f, x, y + 1), 48);
      ASSERT_EQ(At(f, x + 1, y), 50);
    }
  // Outside it the platen alone.
  EXPECT_EQ(At(f, 20, 20), 40);
  EXPECT_EQ(At(f, 100, 180), 40);  // 252 left of the centre
  EXPECT_EQ(At(f, 352, 340), 40);  // 160 below it
}

TEST_F(TellisPresenceForm, ScenesAndDeterminism) {
  msim::PresenceOptions o;
  o.noise = 0;
  o.scene = msim::PresenceScene::EmptyPlaten;
  for (uint8_t v : Make(o)) ASSERT_EQ(v, 40);
  o.scene = msim::PresenceScene::Latent;
  const auto latent = Make(o);
  int raised = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const int v = At(latent, x, y);
      ASSERT_GE(v, 40);
      ASSERT_LE(v, 56);
      if (v > 40) {
        ASSERT_TRUE(x % 2 == 0 && y % 2 == 0) << x << "," << y;
        ++raised;
      }
    }
  EXPECT_GT(raised, 5000);
  // Noise and movement: the same arguments give the same bytes, the next frame others.
  msim::PresenceOptions moving;
  moving.moveX = 4;
  EXPECT_EQ(Make(moving), Make(moving));
  msim::PresenceOptions next = moving;
  next.frame = 1;
  EXPECT_NE(Make(moving), Make(next));
  // An empty print is refused for a finger; the empty platen needs none.
  std::vector<uint8_t> f;
  std::string error;
  EXPECT_FALSE(msim::MakeTellisPresenceFrame(msim::Gray{}, msim::PresenceOptions{}, &f, &error));
  EXPECT_FALSE(error.empty());
  msim::PresenceOptions empty;
  empty.scene = msim::PresenceScene::EmptyPlaten;
  EXPECT_TRUE(msim::MakeTellisPresenceFrame(msim::Gray{}, empty, &f, &error));
}

}  // namespace

}  // namespace READER_UNITY_ID
