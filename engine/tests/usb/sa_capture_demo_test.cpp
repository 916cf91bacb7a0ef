// The SA capture demo as a program: each SA line's board comes from the factory on the
// simulated SA sensor, one capture runs, and the chosen frame lands in a binary PGM that a
// second reader (Python imaging) opens.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

namespace {

// Binary mode keeps pixel bytes that look like line ends unchanged. A file that cannot be opened
// gives an empty string, so a missing file fails the caller's size or text check.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives the exit code, or -1 if the child did not finish in time or did not exit normally. Exit
// codes are never negative, so -1 cannot be mistaken for one.
int RunProgram(const std::vector<std::string>& argv, const std::string& logPath) {
  testsupport::ChildProcess::Options o;
  o.argv = argv;
  o.outPath = logPath;
  testsupport::ChildProcess child(o);
  const auto status = child.waitExit(60000);
  if (!status || !WIFEXITED(*status)) return -1;
  return WEXITSTATUS(*status);
}

int RunDemo(const std::vector<std::string>& args, const std::string& logPath) {
  std::vector<std::string> argv = {QUINTOR_SA_CAPTURE_DEMO};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, logPath);
}

TEST(SACaptureDemo, EachSALineWritesItsChosenFrameAsAViewablePGM) {
  const struct {
    const char* type;
    const char* frame;
    unsigned rows, cols, header, step;
    const char* lastText;
  } cases[] = {{"1028", "5", 416, 528, 40, 5, "ACQ SUCCESS:   Setting Ctrl State to Done."},
               {"1031", "3", 400, 624, 41, 3, "EVENT 20"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    testsupport::TempDir dir;
    const std::string pgm = dir.file("frame.pgm"), log = dir.file("log.txt");
    ASSERT_EQ(RunDemo({"--sensor-type", c.type, "--frame", c.frame, "--out", pgm}, log), 0) << ReadAll(log);
    const std::string out = ReadAll(log);
    EXPECT_NE(out.find("EVENT 17\n"), std::string::npos) << out;
    EXPECT_NE(out.find(c.lastText), std::string::npos) << out;
    const size_t wrote = out.find("WROTE ");
    ASSERT_NE(wrote, std::string::npos) << out;
    unsigned frameNo = 0;
    // The expected pixels depend on the frame number, which only the log tells. The search starts
    // at the WROTE line, so an earlier mention of a frame is not picked up.
    ASSERT_EQ(std::sscanf(out.c_str() + out.find(" frame ", wrote), " frame %u", &frameNo), 1);

    const std::string file = ReadAll(pgm);
    // A binary PGM names the width before the height. For type 1028 the header is 15 bytes, so the
    // file must have 15 + 416 x 528 = 219663 bytes.
    const std::string header = "P5\n" + std::to_string(c.cols) + " " + std::to_string(c.rows) + "\n255\n";
    ASSERT_EQ(file.size(), header.size() + c.rows * c.cols);
    ASSERT_EQ(file.compare(0, header.size(), header), 0);
    // The sim's pattern of the step's frame after the header copy (descrambled on the K70 SA).
    size_t wrong = 0;
    for (size_t i = c.header; i < static_cast<size_t>(c.rows) * c.cols; ++i) {
      const unsigned r = static_cast<unsigned>(i / c.cols), col = static_cast<unsigned>(i % c.cols);
      // The sum wraps at 256. For type 1028 the first byte checked is row 0, column 40: 7 x 40 +
      // 11 x 5 = 335, so it must be the frame number plus 79, modulo 256. Mismatches are counted
      // and reported once, not pixel by pixel.
      const uint8_t expected = static_cast<uint8_t>(frameNo + 3 * r + 7 * col + 11 * c.step);
      wrong += static_cast<uint8_t>(file[header.size() + i]) != expected;
    }
    EXPECT_EQ(wrong, 0u);

    const std::string png = dir.file("frame.png"), sizes = dir.file("size.txt");
    // Python saves the PGM as a PNG, then opens that copy and loads it, which forces the pixels to
    // be decoded. The size and mode it writes come from the copy; mode L is 8-bit greyscale.
    ASSERT_EQ(RunProgram({"/usr/bin/python3", "-c",
                   "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]); im.save(sys.argv[2])\n"
                   "back = Image.open(sys.argv[2]); back.load()\n"
                   "open(sys.argv[3], 'w').write('%d %d %s' % (back.size[0], back.size[1], back.mode))\n",
                   pgm, png, sizes},
                  sizes + ".log"),
              0);
    EXPECT_EQ(ReadAll(sizes), std::to_string(c.cols) + " " + std::to_string(c.rows) + " L");
  }
}

TEST(SACaptureDemo, BadArgumentsAreRefusedWithUsage) {
  testsupport::TempDir dir;
  const std::string pgm = dir.file("frame.pgm");
  // Two kinds of refusal share exit code 2 and differ in their text: arguments that are missing,
  // unknown or out of range get the usage line, while well-formed ones that name a step without an
  // image get their own message.
  const struct {
    std::vector<std::string> args;
    const char* text;
  } cases[] = {
      {{}, "usage: sa_capture_demo"},
      {{"--sensor-type", "1025", "--frame", "5", "--out", pgm}, "usage: sa_capture_demo"},
      {{"--sensor-type", "1029", "--frame", "5", "--out", pgm}, "usage: sa_capture_demo"},
      {{"--sensor-type", "1028", "--frame", "-1", "--out", pgm}, "usage: sa_capture_demo"},
      {{"--sensor-type", "1028", "--out", pgm}, "usage: sa_capture_demo"},
      {{"--sensor-type", "1028", "--frame", "5"}, "usage: sa_capture_demo"},
      {{"--sensor-type", "1028", "--frame", "5", "--out", pgm, "--colour", "red"}, "usage: sa_capture_demo"},
      {{"--sensor-type", "1028", "--frame", "4", "--out", pgm}, "not an image step"},
      {{"--sensor-type", "1031", "--frame", "9", "--out", pgm}, "not an image step"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    // Each case has its own log, so the text of one run cannot satisfy the check of another.
    const std::string log = dir.file("log" + std::to_string(i));
    EXPECT_EQ(RunDemo(cases[i].args, log), 2) << i;
    EXPECT_NE(ReadAll(log).find(cases[i].text), std::string::npos) << i << ReadAll(log);
  }
  // Every case that names an output uses this same path, so one check after the loop shows that
  // none of them created the file.
  std::ifstream none(pgm);
  EXPECT_FALSE(none.good());
}

}  // namespace

}  // namespace READER_UNITY_ID
