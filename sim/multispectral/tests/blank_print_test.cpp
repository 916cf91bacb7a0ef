// A print without a finger (an even grey, or the uneven light of a bare platen another
// sensor saw): every form of the synthesiser shows it as its own empty platen, byte for
// byte, with no mask; every real print of the set still holds a finger, faint and cut small.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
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

// A print of the set's size whose pixel (x, y) is f(x, y), cut to 0 .. 255 and truncated as
// the prints are (int() of the value).
msim::Gray Made(const std::function<double(int, int)>& f) {
  msim::Gray g = Even(0);
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x)
      g.pixels[static_cast<size_t>(y) * g.width + x] =
          static_cast<uint8_t>(std::clamp(static_cast<int>(std::floor(f(x, y))), 0, 255));
  return g;
}

// A ramp from 0 to 255 across the width, as `x * 255 // (W - 1)`.
msim::Gray Ramp() {
  return Made([](int x, int) { return x * 255 / 387; });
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

// The print at 1/16 of its contrast about its mean, then its middle cut to 15 % of its area.
msim::Gray Faint(const msim::Gray& g) {
  double mean = 0;
  for (const uint8_t p : g.pixels) mean += p;
  mean /= static_cast<double>(g.pixels.size());
  msim::Gray f = g;
  for (uint8_t& p : f.pixels) p = static_cast<uint8_t>(std::lround(mean + (p - mean) / 16));
  return f;
}
msim::Gray Cut(const msim::Gray& g) {
  const double side = std::sqrt(0.15);
  msim::Gray c;
  c.width = static_cast<int>(std::lround(g.width * side));
  c.height = static_cast<int>(std::lround(g.height * side));
  const int x0 = (g.width - c.width) / 2, y0 = (g.height - c.height) / 2;
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x) c.pixels.push_back(g.pixels[static_cast<size_t>(y0 + y) * g.width + x0 + x]);
  return c;
}

// A bare platen is never lit evenly: ramps, a vignette and waves of light of 32 pixels and
// more hold no finger, with room to spare under the floor of 2 grey levels (their
// quantisation alone is left, 0.3); ridges, 5 to 15 pixels apart, pass it well even faint.
TEST(BlankPrint, SmoothLightHoldsNoFingerAndEveryRealPrintDoes) {
  const double cx = 387 / 2.0, cy = 373 / 2.0, rmax = std::hypot(cx, cy);
  const struct {
    const char* name;
    std::function<double(int, int)> level;
  } light[] = {
      {"even 0", [](int, int) { return 0; }},
      {"even 128", [](int, int) { return 128; }},
      {"even 255", [](int, int) { return 255; }},
      {"ramp 0-255 across", [](int x, int) { return x * 255 / 387; }},
      {"ramp 255-0 across", [](int x, int) { return 255 - x * 255 / 387; }},
      {"ramp 0-255 down", [](int, int y) { return y * 255 / 373; }},
      {"ramp 0-255 diagonal", [](int x, int y) { return (x + y) * 255 / 760; }},
      {"ramp 0-128 across", [](int x, int) { return x * 128 / 387; }},
      {"vignette", [&](int x, int y) { return 200 - 150 * std::pow(std::hypot(x - cx, y - cy) / rmax, 2); }},
      {"wave 64 across", [](int x, int) { return 128 + 40 * std::sin(2 * M_PI * x / 64); }},
      {"wave 32 across", [](int x, int) { return 128 + 40 * std::sin(2 * M_PI * x / 32); }},
      {"wave 32 down", [](int, int y) { return 128 + 40 * std::sin(2 * M_PI * y / 32); }},
      {"wave 32 diagonal", [](int x, int y) { return 128 + 40 * std::sin(2 * M_PI * (x + y) / std::sqrt(2.0) / 32); }},
      {"wave 48 down", [](int, int y) { return 128 + 40 * std::sin(2 * M_PI * y / 48); }},
      {"wave 128 diagonal", [](int x, int y) { return 128 + 40 * std::sin(2 * M_PI * (x - y) / std::sqrt(2.0) / 128); }},
  };
  for (const auto& l : light) {
    const msim::Gray print = Made(l.level);
    EXPECT_FALSE(msim::HoldsFinger(print)) << l.name;
    EXPECT_LT(msim::RidgeSpread(print), 1.0) << l.name;
  }
  for (const std::string& name : msim::FpdataNames()) {
    const msim::Gray real = Real(name), faintCut = Cut(Faint(real));
    EXPECT_TRUE(msim::HoldsFinger(real)) << name;
    EXPECT_GT(msim::RidgeSpread(faintCut), 2.5) << name << " faint and cut to 15 %";
    EXPECT_TRUE(msim::HoldsFinger(faintCut)) << name << " faint and cut to 15 %";
  }
}

// The answer is kept per print, by what the print holds: the same print changed in place is
// a new print.
TEST(BlankPrint, TheAnswerFollowsWhatThePrintHolds) {
  msim::Gray print = Real("101_1.tif");
  const msim::Gray real = print;
  EXPECT_TRUE(msim::HoldsFinger(print));
  print.pixels = Ramp().pixels;
  EXPECT_FALSE(msim::HoldsFinger(print));
  print.pixels = real.pixels;
  EXPECT_TRUE(msim::HoldsFinger(print));
  print.pixels[print.pixels.size() / 2] ^= 1;  // one grey level at one pixel: still a finger
  EXPECT_TRUE(msim::HoldsFinger(print));
}

TEST(BlankPrint, StackAndTellisCaptureHaveNoMask) {
  for (const msim::Gray& blank : {Even(128), Ramp()}) {
    std::string error;
    msim::StackOptions so;
    so.planes = 2;
    msim::Stack stack;
    ASSERT_TRUE(msim::MakeStack(blank, so, &stack, &error)) << error;
    EXPECT_TRUE(Empty(stack.truth.mask));
    EXPECT_TRUE(std::all_of(stack.truth.softMask.begin(), stack.truth.softMask.end(), [](float s) { return s == 0; }));
    msim::TellisCapture tellis;
    ASSERT_TRUE(msim::MakeTellisCapture(blank, msim::TellisOptions(), &tellis, &error)) << error;
    EXPECT_TRUE(Empty(tellis.mask));
  }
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

// The frames the run's sensor shows of a file (the Quenby presence and exposure frames) and
// the Tellis presence frames: an even grey and a ramp of light show the empty platen.
TEST(BlankPrint, PresenceFramesAreTheEmptyPlatens) {
  testsupport::TempDir dir;
  const std::string real = msim::FpdataPath("101_1.tif");
  namespace qp = msim::quenby_presence;
  qp::Options o;
  o.scene = qp::Scene::Empty;
  std::vector<unsigned char> empty, clean;
  ASSERT_TRUE(qp::MakePresenceFrameFromFile(real, o, 3, &empty));
  ASSERT_TRUE(qp::MakeExposureFramesFromFile(real, qp::Exposure::Clean, 3, &clean));
  msim::PresenceOptions t;
  t.scene = msim::PresenceScene::EmptyPlaten;
  t.frame = 2;
  std::vector<uint8_t> platen;
  std::string error;
  ASSERT_TRUE(msim::MakeTellisPresenceFrame(Even(128), t, &platen, &error)) << error;

  const struct {
    const char* name;
    msim::Gray print;
  } blanks[] = {{"grey", Even(128)}, {"ramp", Ramp()}};
  for (const auto& b : blanks) {
    SCOPED_TRACE(b.name);
    const std::string path = dir.file(std::string(b.name) + ".tif");
    GrayImage file(b.print.width, b.print.height);
    std::memcpy(file.getImageArray(), b.print.pixels.data(), b.print.pixels.size());
    ASSERT_EQ(file.saveAsTiff(path.c_str()), 0);
    std::vector<unsigned char> presence, exposures;
    ASSERT_TRUE(qp::MakePresenceFrameFromFile(path, qp::Options(), 3, &presence));
    EXPECT_EQ(presence, empty);
    ASSERT_TRUE(qp::MakeExposureFramesFromFile(path, qp::Exposure::Finger, 3, &exposures));
    EXPECT_EQ(exposures, clean);
    for (const msim::PresenceScene scene : {msim::PresenceScene::Finger, msim::PresenceScene::Latent}) {
      t.scene = scene;
      std::vector<uint8_t> frame;
      ASSERT_TRUE(msim::MakeTellisPresenceFrame(b.print, t, &frame, &error)) << error;
      EXPECT_EQ(frame, platen) << (scene == msim::PresenceScene::Latent ? "latent" : "finger");
    }
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
