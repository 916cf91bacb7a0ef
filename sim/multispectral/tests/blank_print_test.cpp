// A print without a finger (an even grey, the bare platen another sensor saw): every form
// of the synthesiser shows it as its own empty platen, byte for byte, with no mask; every
// real print of the set still holds a finger.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/matcher/GrayImage.h"
#include "sim/multispectral/multispectral.h"
#include "sim/multispectral/quenby.h"
#include "sim/multispectral/quenby_presence.h"
#include "sim/multispectral/quenbysa.h"
#include "sim/multispectral/tellis.h"
#include "sim/multispectral/tellis_presence.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

namespace {

// The size of the set's prints.
msim::Gray Even(uint8_t level) {
  msim::Gray g;
  g.width = 388;
  g.height = 374;
  g.pixels.assign(static_cast<size_t>(g.width) * g.height, level);
  return g;
}

msim::Gray Real(const std::string& name) {
  msim::Gray g;
  std::string error;
  EXPECT_TRUE(msim::LoadTiff(msim::FpdataPath(name), &g, &error)) << error;
  return g;
}

bool Empty(const std::vector<uint8_t>& mask) {
  return std::all_of(mask.begin(), mask.end(), [](uint8_t m) { return m == 0; });
}

TEST(BlankPrint, EvenPrintsHoldNoFingerAndEveryRealPrintDoes) {
  for (const uint8_t level : {0, 128, 255}) EXPECT_FALSE(msim::HoldsFinger(Even(level))) << int(level);
  for (const std::string& name : msim::FpdataNames()) EXPECT_TRUE(msim::HoldsFinger(Real(name))) << name;
}

TEST(BlankPrint, StackAndTellisCaptureHaveNoMask) {
  std::string error;
  msim::StackOptions so;
  so.planes = 2;
  msim::Stack stack;
  ASSERT_TRUE(msim::MakeStack(Even(128), so, &stack, &error)) << error;
  EXPECT_TRUE(Empty(stack.truth.mask));
  EXPECT_TRUE(std::all_of(stack.truth.softMask.begin(), stack.truth.softMask.end(), [](float s) { return s == 0; }));
  msim::TellisCapture tellis;
  ASSERT_TRUE(msim::MakeTellisCapture(Even(128), msim::TellisOptions(), &tellis, &error)) << error;
  EXPECT_TRUE(Empty(tellis.mask));
}

// The same seed gives the same noise, so the blank print's frames are the empty platen's.
TEST(BlankPrint, QuenbyFramesAreTheCleanPlatens) {
  const msim::Gray real = Real("101_1.tif");
  std::string error;
  for (const bool binned : {false, true}) {
    SCOPED_TRACE(binned ? "binned" : "full");
    msim::QuenbyOptions o;
    o.seed = 5;
    o.binned = binned;
    o.scene = msim::QuenbyScene::Clean;
    msim::QuenbyCapture clean;
    ASSERT_TRUE(msim::MakeQuenbyCapture(real, o, &clean, &error)) << error;
    for (const msim::QuenbyScene scene : {msim::QuenbyScene::Finger, msim::QuenbyScene::Latent}) {
      o.scene = scene;
      msim::QuenbyCapture blank;
      ASSERT_TRUE(msim::MakeQuenbyCapture(Even(128), o, &blank, &error)) << error;
      EXPECT_TRUE(Empty(blank.mask));
      EXPECT_EQ(blank.pixels, clean.pixels) << (scene == msim::QuenbyScene::Latent ? "latent" : "finger");
    }
  }
  msim::QuenbySAOptions sa;
  sa.seed = 2;
  msim::QuenbySACapture placed;
  ASSERT_TRUE(msim::MakeQuenbySACapture(Even(128), sa, &placed, &error)) << error;
  sa.scene = msim::QuenbySAScene::Empty;
  msim::QuenbySACapture empty;
  ASSERT_TRUE(msim::MakeQuenbySACapture(real, sa, &empty, &error)) << error;
  EXPECT_EQ(placed.pdStack, empty.pdStack);
  EXPECT_TRUE(Empty(placed.binnedMask));
  EEPROM_SA_Cal_Format_Type cal;
  EXPECT_FALSE(msim::MakeQuenbySACalibration(placed.binnedMask, &cal, &error));  // nothing to place
}

TEST(BlankPrint, PresenceFramesAreTheEmptyPlatens) {
  testsupport::TempDir dir;
  const std::string path = dir.file("grey.tif");
  GrayImage grey(388, 374);
  std::memset(grey.getImageArray(), 128, 388 * 374);
  ASSERT_EQ(grey.saveAsTiff(path.c_str()), 0);
  const std::string real = msim::FpdataPath("101_1.tif");

  namespace qp = msim::quenby_presence;
  qp::Options o;
  std::vector<unsigned char> blank, empty;
  ASSERT_TRUE(qp::MakePresenceFrameFromFile(path, o, 3, &blank));
  o.scene = qp::Scene::Empty;
  ASSERT_TRUE(qp::MakePresenceFrameFromFile(real, o, 3, &empty));
  EXPECT_EQ(blank, empty);
  std::vector<unsigned char> exposures, clean;
  ASSERT_TRUE(qp::MakeExposureFramesFromFile(path, qp::Exposure::Finger, 3, &exposures));
  ASSERT_TRUE(qp::MakeExposureFramesFromFile(real, qp::Exposure::Clean, 3, &clean));
  EXPECT_EQ(exposures, clean);

  std::string error;
  msim::PresenceOptions t;
  t.scene = msim::PresenceScene::EmptyPlaten;
  t.frame = 2;
  std::vector<uint8_t> platen;
  ASSERT_TRUE(msim::MakeTellisPresenceFrame(Even(128), t, &platen, &error)) << error;
  for (const msim::PresenceScene scene : {msim::PresenceScene::Finger, msim::PresenceScene::Latent}) {
    t.scene = scene;
    std::vector<uint8_t> frame;
    ASSERT_TRUE(msim::MakeTellisPresenceFrame(Even(128), t, &frame, &error)) << error;
    EXPECT_EQ(frame, platen) << (scene == msim::PresenceScene::Latent ? "latent" : "finger");
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
