// The raw Tellis form of the synthesiser and the mstellis viewer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "sim/multispectral/tellis.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

namespace {

// The result is the raw status of std::system, so callers compare it with 0 only; both output
// streams are discarded.
int RunQuiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Builds a capture in the process with default options, then runs the viewer binary with seed 1
// and compares what it wrote.
TEST(TellisRaw, CaptureLayoutAndViewer) {
  msim::Gray src;
  std::string error;
  ASSERT_TRUE(msim::LoadTiff(msim::FpdataPath("101_1.tif"), &src, &error)) << error;
  msim::TellisCapture cap;
  ASSERT_TRUE(msim::MakeTellisCapture(src, msim::TellisOptions{}, &cap, &error)) << error;
  // Four planes of 624 by 400 make 998400 pixels.
  ASSERT_EQ(cap.pixels.size(), 4u * 624 * 400);
  ASSERT_EQ(cap.calibration.record.size(), 4176u);
  // The calibration block is embedded in the record from byte 80 on.
  EXPECT_TRUE(std::equal(cap.calibration.block.begin(), cap.calibration.block.end(),
                         cap.calibration.record.begin() + 80));
  // The finger lies in the frame, off the grey patch; the patch is brighter than the
  // background around it.
  size_t finger = 0;
  for (int r = 0; r < 400; ++r)
    for (int c = 0; c < 624; ++c) {
      finger += cap.mask[r * 624 + c];
      if (r >= 352 && c < 96) {
        ASSERT_EQ(cap.mask[r * 624 + c], 0);
      }
    }
  EXPECT_GT(finger, 624u * 400 / 5);
  // Both samples lie in row 380 of the mask-free corner: column 40 on the patch, column 90 beside
  // it.
  EXPECT_GT(cap.plane(0)[380 * 624 + 40], cap.plane(0)[380 * 624 + 90] + 20);

  testsupport::TempDir dir;
  ASSERT_EQ(RunQuiet(std::string(MSTELLIS_BIN) + " --out " + dir.file("v") + " --seed 1 --format pgm"), 0);
  for (const char* f : {"raw_03.pgm", "ff_02.pgm", "grey_03.pgm", "mask.pgm", "regions.pgm", "sums.txt"})
    EXPECT_FALSE(testsupport::readFile(dir.file(std::string("v/") + f)).empty()) << f;
  const std::string record = testsupport::readFile(dir.file("v/calibration.bin"));
  // Holds only while the default options and the viewer's seed 1 lead to the same calibration.
  EXPECT_EQ(record, std::string(cap.calibration.record.begin(), cap.calibration.record.end()));
  // Without --out the viewer must fail.
  EXPECT_NE(RunQuiet(std::string(MSTELLIS_BIN) + " --seed 1"), 0);
}

}  // namespace

}  // namespace READER_UNITY_ID
