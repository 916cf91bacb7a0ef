// The capture demo as a program: each line's board support starts on the simulated sensor,
// one Acquire's frame lands in a binary PGM that a second reader (Python imaging) opens.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/multispectral/multispectral.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/testdata.h"

namespace READER_UNITY_ID {

namespace {

// The file is read in binary, so a PGM comes back byte for byte. A file that cannot be opened
// gives an empty string, which the callers see as a failed size or text check.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the demo; its exit code, or -1 when it did not end in time.
int RunDemo(const std::vector<std::string>& args, const std::string& logPath) {
  testsupport::ChildProcess::Options o;
  o.argv = {QUINTOR_CAPTURE_DEMO};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // The demo prints its usage text to stderr, and BadArgumentsAreRefusedWithUsage looks for it in
  // this file, so the file has to receive both output streams.
  o.outPath = logPath;
  testsupport::ChildProcess child(o);
  const auto status = child.waitExit(60000);
  // A child killed by a signal has no exit code. It also becomes -1, a value neither test accepts.
  if (!status || !WIFEXITED(*status)) return -1;
  return WEXITSTATUS(*status);
}

// Python imaging reads the PGM, saves the PNG, reads that back and writes "width height mode".
int RunDemoPython(const std::string& pgm, const std::string& png, const std::string& sizes) {
  testsupport::ChildProcess::Options o;
  // With -c, Python puts "-c" in sys.argv[0], so pgm, png and sizes arrive as argv[1] to argv[3].
  o.argv = {"/usr/bin/python3", "-c",
            "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]); im.save(sys.argv[2])\n"
            "back = Image.open(sys.argv[2]); back.load()\n"
            "open(sys.argv[3], 'w').write('%d %d %s' % (back.size[0], back.size[1], back.mode))\n",
            pgm, png, sizes};
  o.outPath = sizes + ".log";
  testsupport::ChildProcess child(o);
  const auto status = child.waitExit(30000);
  if (!status || !WIFEXITED(*status)) return -1;
  return WEXITSTATUS(*status);
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(CaptureDemo, EachLineWritesItsFrameAsAViewablePGM) {
  const std::string finger = testsupport::testdataPath("fvc2002_db1_b/101_1.tif");
  msim::Gray image;
  std::string error;
  ASSERT_TRUE(msim::LoadTiff(finger, &image, &error)) << error;
  // Rows and columns must equal those the demo picks for the type, since the header, file size and
  // expected pixels are all derived from them.
  const struct {
    const char* type;
    unsigned rows, cols;
    const char* end;
  } cases[] = {{"1025", 400, 624, "K70BSP::Initialize <END>"}, {"1024", 416, 528, "R70BSP::Initialize <END>"}};
  for (const auto& c : cases) {
    // A new directory for each line keeps the second run from passing on the first run's frame.
    testsupport::TempDir dir;
    const std::string pgm = dir.file("frame.pgm"), log = dir.file("log.txt");
    ASSERT_EQ(RunDemo({"--sensor-type", c.type, "--skip", "3", "--out", pgm, "--image", finger}, log), 0)
        << ReadAll(log);
    const std::string out = ReadAll(log);
    EXPECT_EQ(Count(out, c.end), 1) << out;
    // This count is the --skip value passed above; change the two together.
    EXPECT_EQ(Count(out, "HandleNewImageAvailable: Skipped Frame"), 3) << out;
    EXPECT_EQ(Count(out, "HandleNewImageAvailable: Image Accepted"), 1) << out;

    const std::string file = ReadAll(pgm);
    const std::string header = "P5\n" + std::to_string(c.cols) + " " + std::to_string(c.rows) + "\n255\n";
    // For type 1025 the header takes 15 bytes and the pixels 400 x 624 = 249600, so the file has
    // 249615. The check is fatal because the memcmp below reads that many bytes.
    ASSERT_EQ(file.size(), header.size() + c.rows * c.cols) << c.type;
    ASSERT_EQ(file.compare(0, header.size(), header), 0) << c.type;
    // The sim sent the finger centred on white; the first 18 bytes carry the frame stamp.
    std::vector<uint8_t> expected(c.rows * c.cols, 255);
    const int w = image.width, h = image.height;
    // Must round as the demo's PlacedImage does. An image larger than the field gets a negative
    // offset: a width of 700 on 624 columns gives x0 = -38, so its columns 38 to 661 remain.
    const int x0 = (static_cast<int>(c.cols) - w) / 2, y0 = (static_cast<int>(c.rows) - h) / 2;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int tx = x + x0, ty = y + y0;
        if (tx >= 0 && ty >= 0 && tx < static_cast<int>(c.cols) && ty < static_cast<int>(c.rows))
          expected[static_cast<size_t>(ty) * c.cols + tx] = image.pixels[y * w + x];
      }
    EXPECT_EQ(std::memcmp(file.data() + header.size() + 18, expected.data() + 18, expected.size() - 18), 0) << c.type;

    // A PNG copy to look at, made by another reader of the PGM.
    const std::string png = dir.file("frame.png"), sizes = dir.file("size.txt");
    ASSERT_EQ(RunDemoPython(pgm, png, sizes), 0);
    // "L" is the imaging library's mode for 8-bit grey, so this also shows that the copy was not
    // turned into colour.
    EXPECT_EQ(ReadAll(sizes), std::to_string(c.cols) + " " + std::to_string(c.rows) + " L") << c.type;
  }
}

TEST(CaptureDemo, BadArgumentsAreRefusedWithUsage) {
  testsupport::TempDir dir;
  const std::string pgm = dir.file("frame.pgm");
  // In order: no options, a type out of range, a negative skip, a skip that is no number, --skip
  // missing, --out missing, --out without its value, and an unknown option after a complete set.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--sensor-type", "1028", "--skip", "3", "--out", pgm},
      {"--sensor-type", "1025", "--skip", "-1", "--out", pgm},
      {"--sensor-type", "1025", "--skip", "x", "--out", pgm},
      {"--sensor-type", "1025", "--out", pgm},
      {"--sensor-type", "1025", "--skip", "3"},
      {"--sensor-type", "1025", "--skip", "3", "--out"},
      {"--sensor-type", "1025", "--skip", "3", "--out", pgm, "--colour", "red"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string log = dir.file("log" + std::to_string(i));
    // Code 2 comes from the demo's Usage; a capture that starts and fails returns 1, so the two
    // cannot be confused.
    EXPECT_EQ(RunDemo(cases[i], log), 2) << i;
    EXPECT_NE(ReadAll(log).find("usage: capture_demo"), std::string::npos) << i;
  }
  // Opening for reading does not create the file, so a failed open shows that none of the refused
  // runs wrote a frame.
  std::ifstream none(pgm);
  EXPECT_FALSE(none.good());
}

}  // namespace

}  // namespace READER_UNITY_ID
