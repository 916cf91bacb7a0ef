// Finger masks and the placement metric on synthesised raw frames of real prints: the mask
// against the print's truth ellipse on each sensor line, and a finger coming to rest.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/formation/MaskGenerationINT16.h"
#include "sim/multispectral/framepairs.h"

namespace READER_UNITY_ID {

msim::Gray Print(const std::string& name) {
  msim::Gray g;
  std::string error;
  EXPECT_TRUE(msim::LoadTiff(msim::FpdataPath(name), &g, &error)) << error;
  return g;
}

msim::FramePair Pair(const msim::Gray& print, msim::FramePairOptions o) {
  msim::FramePair p;
  std::string error;
  EXPECT_TRUE(msim::MakeFramePair(print, o, &p, &error)) << error;
  return p;
}

TEST(FingerMaskSynth, TellisAndQuenbyMasksCoverThePrint) {
  const struct {
    msim::SensorLine line;
    const char* print;
    msim::Lighting first, second;
  } cases[] = {
      {msim::SensorLine::Quenby, "101_1.tif", {14, 160, 45}, {12, 60, 15}},
      {msim::SensorLine::Quenby, "104_2.tif", {20, 130, 30}, {18, 70, 20}},
      {msim::SensorLine::Quenby, "108_5.tif", {8, 200, 60}, {10, 40, 10}},
      {msim::SensorLine::Tellis, "105_3.tif", {14, 160, 45}, {12, 60, 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.print);
    msim::FramePairOptions o;
    o.line = c.line;
    o.first = c.first;
    o.second = c.second;
    const msim::FramePair p = Pair(Print(c.print), o);
    std::vector<uint8_t> mask(p.a.size());
    // 210 is the limit the Quenby server passes.
    const int n = MakeMaskINT16(const_cast<uint8_t*>(p.a.data()), const_cast<uint8_t*>(p.b.data()), mask.data(),
                                p.width, p.height, 210);
    EXPECT_GT(n, 1250);
    EXPECT_GE(msim::MaskIoU(mask.data(), p.truth.data(), mask.size()), 0.9);
  }
}

TEST(FingerMaskSynth, QuenbySAMaskFromAStackOfTwoPlanes) {
  // The SA glue passes plane 0 of its stack and the stack + width x height.
  msim::FramePairOptions o;
  o.line = msim::SensorLine::QuenbySA;
  o.magnify = 1.5;  // an SA platen takes more of the finger than these prints hold
  const msim::FramePair p = Pair(Print("101_1.tif"), o);
  std::vector<uint8_t> stack(p.a);
  stack.insert(stack.end(), p.b.begin(), p.b.end());
  std::vector<uint8_t> mask(p.a.size()), fixed(p.a.size());
  EXPECT_EQ(MakeR66MaskINT16(stack.data(), stack.data() + p.a.size(), mask.data(), p.width, p.height), 0);
  EXPECT_GE(msim::MaskIoU(mask.data(), p.truth.data(), mask.size()), 0.85);
  // A print too small for the SA acceptance gets the static mask.
  o.magnify = 1;
  const msim::FramePair small = Pair(Print("101_1.tif"), o);
  EXPECT_EQ(MakeR66MaskINT16(small.a.data(), small.b.data(), mask.data(), small.width, small.height), 0);
  MakeR66StaticMaskINT16(fixed.data(), small.width, small.height);
  EXPECT_EQ(mask, fixed);
}

TEST(PlacementSynth, AFingerComingToRest) {
  msim::PlacementOptions o;
  o.moving = {12, 8, 3};
  o.resting = 4;
  int w = 0, h = 0;
  std::vector<std::vector<uint8_t>> f;
  std::string error;
  ASSERT_TRUE(msim::MakePlacementSequence(Print("103_4.tif"), o, &w, &h, &f, &error)) << error;
  ASSERT_EQ(f.size(), 7u);
  auto metric = [&](size_t i, size_t j) {
    int m = -1;
    EXPECT_EQ(GetMMetricINT16(f[i].data(), f[j].data(), unsigned(w), unsigned(h), &m), 1);
    return m;
  };
  // Three metrics between resting frames, in the order the presence handler forms them.
  const int r1 = metric(3, 4), r2 = metric(4, 5), r3 = metric(5, 6);
  EXPECT_EQ(CheckFingerStable(r1, r2, r3), 1) << r1 << " " << r2 << " " << r3;
  // The frame moved by 3 pixels against a resting one is far from the resting metrics.
  const int moved = metric(2, 3);
  EXPECT_GT(std::abs(moved - r1), 50);
  EXPECT_GT(std::abs(moved - r3), 50);
  EXPECT_EQ(CheckFingerStable(moved, r1, r2), 0);
}

}  // namespace READER_UNITY_ID
