// Frame pairs and placement sequences: repeatable from the seed, in the native geometry of
// each line, the finger lit in the first frame; and the mask viewer's pictures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sim/multispectral/framepairs.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

// Runs the frame-pair and placement makers on one real print and holds the results against a
// second run, each line's frame size and the truth mask. The mask viewer is then started as a
// separate process and judged only by its exit status, its files and its log.
TEST(FramePairs, NativeGeometryLightingAndRepeatability) {
  msim::Gray src;
  std::string error;
  ASSERT_TRUE(msim::LoadTiff(msim::FpdataPath("101_1.tif"), &src, &error)) << error;
  for (auto line : {msim::SensorLine::Tellis, msim::SensorLine::Quenby, msim::SensorLine::QuenbySA}) {
    msim::FramePairOptions o;
    o.line = line;
    msim::FramePair p, again;
    ASSERT_TRUE(msim::MakeFramePair(src, o, &p, &error)) << error;
    ASSERT_TRUE(msim::MakeFramePair(src, o, &again, &error));
    EXPECT_EQ(p.width, line == msim::SensorLine::Tellis ? 624 : 528);
    EXPECT_EQ(p.height, line == msim::SensorLine::Tellis ? 400 : 416);
    EXPECT_EQ(p.a, again.a);
    EXPECT_EQ(p.b, again.b);
    // Sums are split by the truth mask, n counting finger pixels and m platen pixels. Only n is
    // asserted, yet with m at 0 the quotient outA / m would be NaN and its comparison would fail
    // too.
    double inA = 0, inB = 0, outA = 0, n = 0, m = 0;
    for (size_t i = 0; i < p.a.size(); ++i) {
      if (p.truth[i]) {
        inA += p.a[i];
        inB += p.b[i];
        ++n;
      } else {
        outA += p.a[i];
        ++m;
      }
    }
    ASSERT_GT(n, 0);
    EXPECT_GT(inA / n, inB / n + 50);  // the first lighting shows the finger brighter
    EXPECT_LT(outA / m, 30);
  }
  msim::PlacementOptions po;
  int w, h;
  std::vector<std::vector<uint8_t>> frames;
  ASSERT_TRUE(msim::MakePlacementSequence(src, po, &w, &h, &frames, &error));
  EXPECT_EQ(frames.size(), po.moving.size() + size_t(po.resting));
  // The moving frames come first, so this index is the first resting frame; po.resting must be at
  // least 2 for the next one to exist.
  EXPECT_NE(frames[po.moving.size()], frames[po.moving.size() + 1]);  // fresh noise at rest
}

TEST(FramePairs, MaskViewerWritesItsPictures) {
  testsupport::TempDir dir;
  const std::string out = dir.file("m");
  const std::string cmd = std::string(MSMASK_BIN) + " --out " + out + " --line quenby > " + dir.file("log") + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (const char* f : {"frame_a.png", "frame_b.png", "truth.png", "mask.png", "overlay.png"})
    EXPECT_FALSE(testsupport::readFile(out + "/" + f).empty()) << f;
  EXPECT_NE(testsupport::readFile(dir.file("log")).find("result "), std::string::npos);
  // Without --out the viewer has nowhere to write and must end with a non-zero status.
  EXPECT_NE(std::system((std::string(MSMASK_BIN) + " --line quenby >/dev/null 2>&1").c_str()), 0);
}

}  // namespace READER_UNITY_ID
