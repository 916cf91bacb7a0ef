// The Tellis server's presence, finger-lift and latent handling on synthesised
// presence-detection frames of a real print, on the recording board with the test clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/tests/imageservers/tellis_processing_fixture.h"
#include "sim/multispectral/tellis_presence.h"

namespace READER_UNITY_ID {

using namespace tellistest;

namespace {

using Frame = std::vector<unsigned char>;
constexpr size_t kFrameBytes = 624 * 400;

class PresenceHandlers : public ProcessingTest {
 protected:
  void SetUp() override {
    ProcessingTest::SetUp();
    std::string error;
    ASSERT_TRUE(msim::LoadTiff(msim::FpdataPath("101_1.tif"), &print, &error)) << error;
    TellisImageServerCntThread::HitCnt() = 0;
  }
  Frame Make(msim::PresenceScene scene, int frame = 0, int dx = 0, int dy = 0, int moveX = 0, int moveY = 0) {
    msim::PresenceOptions o;
    o.scene = scene;
    o.frame = frame;
    o.dx = dx;
    o.dy = dy;
    o.moveX = moveX;
    o.moveY = moveY;
    Frame f;
    std::string error;
    EXPECT_TRUE(msim::MakeTellisPresenceFrame(print, o, &f, &error)) << error;
    return f;
  }
  Frame Finger(int frame) { return Make(msim::PresenceScene::Finger, frame); }
  Frame Empty(int frame) { return Make(msim::PresenceScene::EmptyPlaten, frame); }
  void Deliver(const Frame& f) { std::copy(f.begin(), f.end(), Img(6)); }
  // One presence frame through the dispatch; the calls it made.
  std::vector<std::string> PdFrame(const Frame& f, std::string* out = nullptr) {
    Deliver(f);
    rec.Take();
    testing::internal::CaptureStdout();
    server->HandleImageEvent();
    const std::string text = testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = text;
    return rec.Take();
  }
  void StartPD() {
    server->ArmTrigger(1);
    rec.Take();
    states.Take();
  }
  msim::Gray print;
};

TEST_F(PresenceHandlers, AStillCentredPrintStartsTheCaptureOnItsSecondFrame) {
  StartPD();
  Deliver(Finger(0));
  std::copy(Img(6), Img(6) + kFrameBytes, Img(1));  // the earlier frame
  board.camera.script = {{{211, 17, 52}}, {{222, 18, 52}}};
  std::string out;
  EXPECT_EQ(PdFrame(Finger(1), &out), std::vector<std::string>({"Config_DMA(6,0)"}));
  EXPECT_EQ(out.rfind("\n Finger Detected - 1, ", 0), 0u) << out;
  EXPECT_EQ(TellisImageServerCntThread::HitCnt(), 1u);
  EXPECT_EQ(data.GetCMD()->PAD_4, 211);
  EXPECT_EQ(data.GetCMD()->PAD_5, 17);
  EXPECT_EQ(app.GetAppState(), 17u);
  // State 17 is stored without the listeners; they only heard the dispatch's 4.
  EXPECT_EQ(states.Take(), std::vector<uint32_t>({4}));
  EXPECT_EQ(std::equal(Img(1), Img(1) + kFrameBytes, Img(6)), true);

  const std::vector<std::string> calls = PdFrame(Finger(2));
  EXPECT_EQ(server->GetMode(), Mode_Acq_Frame_3);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Config_DMA(3,1)"), calls.end());
  EXPECT_EQ(TellisImageServerCntThread::HitCnt(), 0u);
  EXPECT_EQ(data.GetCMD()->PAD_4, 222);
  EXPECT_EQ(data.GetCMD()->PAD_5, 18);
}

TEST_F(PresenceHandlers, FramesWithoutAFingerReArmWithTheirSkip) {
  StartPD();
  // Found once, then lost: the count goes back and the mode stays.
  Deliver(Finger(0));
  std::copy(Img(6), Img(6) + kFrameBytes, Img(1));
  PdFrame(Finger(1));
  EXPECT_EQ(TellisImageServerCntThread::HitCnt(), 1u);
  app.SetAppState(static_cast<ApplicationState>(99));
  EXPECT_EQ(PdFrame(Empty(2)), std::vector<std::string>({"Config_DMA(6,5)"}));
  EXPECT_EQ(TellisImageServerCntThread::HitCnt(), 0u);
  EXPECT_EQ(server->GetMode(), Mode_PD);
  EXPECT_EQ(app.GetAppState(), 4u) << "the empty platen leaves the dispatch's state";

  // An offset print: its hint, skip 5.
  EXPECT_EQ(PdFrame(Make(msim::PresenceScene::Finger, 3, 70, 20)), std::vector<std::string>({"Config_DMA(6,5)"}));
  EXPECT_EQ(app.GetAppState(), 15u);

  // A moving print: not stable, skip 3.
  Deliver(Make(msim::PresenceScene::Finger, 0, 0, 0, 3, 2));
  std::copy(Img(6), Img(6) + kFrameBytes, Img(1));
  EXPECT_EQ(PdFrame(Make(msim::PresenceScene::Finger, 1, 0, 0, 3, 2)), std::vector<std::string>({"Config_DMA(6,3)"}));
  EXPECT_EQ(app.GetAppState(), 17u);

  // A dim and a saturated platen, lit as a centred finger would light it: placed well, but
  // they fail the metrics, skip 0.
  for (bool dim : {true, false}) {
    Frame f(kFrameBytes, 0);
    int site = 0;
    for (size_t y = 0; y < 400; ++y)
      for (size_t x = 0; x < 624; ++x) {
        unsigned char& v = f[y * 624 + x];
        if (dim)
          v = (y % 2 == 0 && x % 2 == 0) ? (++site % 10 == 0 ? 90 : 30) : 0;
        else
          v = (y % 2 == 1 && x % 2 == 0) ? 20 : 255;  // three sites in four saturated
      }
    EXPECT_EQ(PdFrame(f), std::vector<std::string>({"Config_DMA(6,0)"})) << (dim ? "dim" : "saturated");
    EXPECT_EQ(app.GetAppState(), 17u);
    EXPECT_EQ(TellisImageServerCntThread::HitCnt(), 0u);
  }
}

TEST_F(PresenceHandlers, TheOverrideFindsAFingerOnAnEmptyPlaten) {
  data.GetCMD()->Override_Trigger = 1;
  StartPD();
  PdFrame(Empty(0));
  EXPECT_EQ(server->GetMode(), Mode_PD);
  PdFrame(Empty(1));
  EXPECT_EQ(server->GetMode(), Mode_Acq_Frame_3);
}

TEST_F(PresenceHandlers, FingerLiftReportsPresenceFrameAfterFrame) {
  server->ArmTrigger(4);
  states.Take();
  for (int i = 0; i < 3; ++i) {
    Deliver(Finger(i));
    rec.Take();
    server->HandleImageEvent();
    EXPECT_EQ(states.Take(), std::vector<uint32_t>({12}));
    EXPECT_EQ(rec.Take(), std::vector<std::string>({"Config_DMA(6,0)"}));
  }
  for (int i = 0; i < 2; ++i) {
    Deliver(Empty(i));
    server->HandleImageEvent();
    const std::vector<uint32_t> s = states.Take();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back(), 18u);
    EXPECT_EQ(server->GetMode(), Mode_Finger_Lift);
  }
}

TEST_F(PresenceHandlers, ARepeatedTirFrameIsALatentPrint) {
  data.LatentDetection() = 1;
  const Frame tir = Finger(0);
  ApplicationState position{};
  // The finger mask of the capture, as presence detection left it.
  ASSERT_TRUE(server->GetPD().Create_Dynamic_Mask_Blue(nullptr, tir.data(), Img(5), 624, 400, false, position));
  std::copy(tir.begin(), tir.end(), Img(4));
  EXPECT_EQ(server->HandleProcess(), 0) << "the first capture after start";
  std::copy(tir.begin(), tir.end(), Img(4));
  EXPECT_EQ(server->HandleProcess(), 5);
  data.GetCMD()->Override_Trigger = 1;
  EXPECT_EQ(server->HandleProcess(), 0);
  data.GetCMD()->Override_Trigger = 0;
  data.LatentDetection() = 0;
  EXPECT_EQ(server->HandleProcess(), 0);
  // Through the mode: the restarts of a latent result.
  data.LatentDetection() = 1;
  TellisImageServerCntThread::Num_Attempts() = 0;
  server->ChangeMode(Mode_Processing);
  EXPECT_EQ(server->GetMode(), Mode_PD);
  EXPECT_EQ(TellisImageServerCntThread::Num_Attempts(), 1u);
}

}  // namespace

}  // namespace READER_UNITY_ID
