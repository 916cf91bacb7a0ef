// The presence detector on synthesised presence-detection frames of a real print: a still
// centred finger is found, an empty platen is not, an offset finger gets its move hint, a
// moving finger is not stable, and a latent trace matches the print's frequency template.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/imageservers/TellisPD.h"
#include "sim/multispectral/tellis_presence.h"

namespace READER_UNITY_ID {

namespace {

constexpr uint32_t kW = 624, kH = 400;
using Frame = std::vector<unsigned char>;

class TellisPresenceFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(msim::LoadTiff(msim::FpdataPath("101_1.tif"), &print, &error)) << error;
    pd.PD_Init();
  }
  Frame Make(msim::PresenceOptions o) {
    Frame f;
    std::string error;
    EXPECT_TRUE(msim::MakeTellisPresenceFrame(print, o, &f, &error)) << error;
    return f;
  }
  static msim::PresenceOptions Scene(msim::PresenceScene s, int dx = 0, int dy = 0, int frame = 0) {
    msim::PresenceOptions o;
    o.scene = s;
    o.dx = dx;
    o.dy = dy;
    o.frame = frame;
    return o;
  }
  bool Mask(const Frame& f, ApplicationState& state) {
    mask.assign(kW * kH, 0);
    return pd.Create_Dynamic_Mask_Blue(nullptr, f.data(), mask.data(), kW, kH, false, state);
  }
  msim::Gray print;
  TellisPD pd{nullptr};
  Frame mask;
};

TEST_F(TellisPresenceFrames, StillCentredFingerIsPresent) {
  const Frame previous = Make(Scene(msim::PresenceScene::Finger, 0, 0, 0));
  const Frame current = Make(Scene(msim::PresenceScene::Finger, 0, 0, 1));
  ApplicationState state = static_cast<ApplicationState>(0);
  ASSERT_TRUE(Mask(current, state));
  EXPECT_EQ(state, 17u);
  int count = 0, saturated = 0;
  EXPECT_TRUE(pd.Finger_Metrics(current.data(), mask.data(), kW, kH, count, saturated, 10, 50));
  EXPECT_EQ(saturated, 0);
  EXPECT_GT(pd.Get_Num_Freqs(current.data(), mask.data(), kW, kH), 15);
  EXPECT_TRUE(pd.Finger_Presence_Detect(current.data(), previous.data(), mask.data(), kW, kH));
  // Two frames of the still finger also pass the frame-5 quality check.
  EXPECT_TRUE(pd.Finger_Quality(previous.data(), current.data(), kW, kH));
}

TEST_F(TellisPresenceFrames, EmptyPlatenAndLatentTraceFailTheMask) {
  for (auto scene : {msim::PresenceScene::EmptyPlaten, msim::PresenceScene::Latent}) {
    ApplicationState state = static_cast<ApplicationState>(3);
    const Frame f = Make(Scene(scene));
    EXPECT_FALSE(Mask(f, state));
    EXPECT_EQ(state, 3u);  // nothing marked: no position reported
    EXPECT_FALSE(pd.Finger_Presence_Detect(f.data(), f.data(), Frame(kW * kH, 1).data(), kW, kH));
  }
}

TEST_F(TellisPresenceFrames, OffsetFingerGetsItsMoveHint) {
  // The detector's offset is the frame centre minus the finger's: a finger right and low
  // of the centre is told to move left (offset x negative) or up.
  const struct { int dx, dy; uint32_t hint; } cases[] = {
      {-70, -30, 16}, {70, 20, 15}, {20, -60, 14}, {-20, 60, 13}};
  for (const auto& c : cases) {
    ApplicationState state = static_cast<ApplicationState>(0);
    const Frame f = Make(Scene(msim::PresenceScene::Finger, c.dx, c.dy));
    EXPECT_TRUE(Mask(f, state)) << c.dx << "," << c.dy;
    EXPECT_EQ(state, c.hint) << c.dx << "," << c.dy << " offset " << pd.offsetX << "," << pd.offsetY;
    EXPECT_FALSE(pd.Finger_Presence_Detect(f.data(), f.data(), mask.data(), kW, kH));
  }
}

TEST_F(TellisPresenceFrames, MovingFingerIsNotStable) {
  msim::PresenceOptions o = Scene(msim::PresenceScene::Finger);
  o.moveX = 3;
  o.moveY = 2;
  const Frame previous = Make(o);
  o.frame = 1;
  const Frame current = Make(o);
  ApplicationState state = static_cast<ApplicationState>(0);
  ASSERT_TRUE(Mask(current, state));
  EXPECT_EQ(state, 17u);
  uint32_t mae = 0, correlation = 0;
  pd.Get_MAE(previous.data(), current.data(), mae, correlation, kW, kH);
  EXPECT_GT(mae, 4u);
  EXPECT_FALSE(pd.Finger_Presence_Detect(current.data(), previous.data(), mask.data(), kW, kH));
}

TEST_F(TellisPresenceFrames, LatentTraceMatchesThePrintTemplate) {
  // Templates over the finger's mask: the print's kept, then traces compared with it.
  const Frame finger = Make(Scene(msim::PresenceScene::Finger));
  ApplicationState state = static_cast<ApplicationState>(0);
  ASSERT_TRUE(Mask(finger, state));
  EXPECT_FALSE(pd.Check_For_Latent(finger.data(), mask.data(), kW, kH));  // nothing kept yet
  pd.Update_Latent();
  EXPECT_TRUE(pd.Check_For_Latent(Make(Scene(msim::PresenceScene::Latent)).data(), mask.data(), kW, kH))
      << pd.similarity;
  // Other fingers' traces do not match it.
  for (const char* name : {"103_1.tif", "105_3.tif"}) {
    msim::Gray other;
    std::string error;
    ASSERT_TRUE(msim::LoadTiff(msim::FpdataPath(name), &other, &error)) << error;
    Frame trace;
    ASSERT_TRUE(msim::MakeTellisPresenceFrame(other, Scene(msim::PresenceScene::Latent), &trace, &error));
    EXPECT_FALSE(pd.Check_For_Latent(trace.data(), mask.data(), kW, kH)) << name << " " << pd.similarity;
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
