// The composite viewer of msstack: on a synthesised stack and on PGM planes, the four kinds
// of picture it writes open in Python imaging with the frame's size, and it prints the run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "sim/multispectral/multispectral.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

namespace {

std::string Shell(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// "L width height" as Debian's Python imaging reads the picture.
std::string PillowInfo(const std::string& path) {
  const char* py = std::getenv("READER_PYTHON");
  int status = 0;
  std::string out = Shell(std::string(py && *py ? py : "/usr/bin/python3") +
                            " -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); im.load(); "
                            "print(im.mode, im.size[0], im.size[1])\" '" + path + "'",
                        &status);
  EXPECT_EQ(status, 0) << path;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(MsstackComposite, WritesThePicturesOfARun) {
  testsupport::TempDir dir;
  int status = 0;
  const std::string text = Shell(std::string(MSSTACK_BIN) + " --mode composite --out " + dir.file("synth") +
                                   " --name 102_3.tif --grid quenby --planes 4 --seed 2 2>&1",
                               &status);
  ASSERT_EQ(status, 0) << text;
  EXPECT_NE(text.find("result 0"), std::string::npos) << text;
  EXPECT_NE(text.find("best plane "), std::string::npos) << text;
  double agreement = 0;
  const size_t at = text.find("ridge agreement ");
  ASSERT_NE(at, std::string::npos) << text;
  std::istringstream(text.substr(at + 16)) >> agreement;
  EXPECT_GT(std::abs(agreement), 0.5);
  for (const char* stem : {"plane_00", "plane_03", "composite", "details_mask", "quality"}) {
    for (const char* ext : {".png", ".pgm"}) {
      EXPECT_EQ(PillowInfo(dir.file(std::string("synth/") + stem + ext)), "L 280 352") << stem << ext;
    }
  }

  // The same planes given as PGM files, with the mask as a picture.
  const std::string s = dir.file("synth/");
  const std::string planes = " --plane " + s + "plane_00.pgm --plane " + s + "plane_01.pgm --plane " + s +
                             "plane_02.pgm --plane " + s + "plane_03.pgm";
  const std::string fromFiles = Shell(std::string(MSSTACK_BIN) + " --mode composite --format png --out " +
                                        dir.file("files") + planes + " --mask " + s + "details_mask.pgm 2>&1",
                                    &status);
  ASSERT_EQ(status, 0) << fromFiles;
  EXPECT_NE(fromFiles.find("result 0"), std::string::npos);
  EXPECT_EQ(testsupport::readFile(dir.file("files/composite.png")), testsupport::readFile(s + "composite.png"));
  EXPECT_EQ(PillowInfo(dir.file("files/quality.png")), "L 280 352");

  // Refusals: a plane that is not a PGM, planes without the composite mode.
  Shell(std::string(MSSTACK_BIN) + " --mode composite --out " + dir.file("bad") + " --plane " +
          dir.file("synth/plane_00.png") + " 2>&1",
      &status);
  EXPECT_NE(status, 0);
  Shell(std::string(MSSTACK_BIN) + " --out " + dir.file("bad") + planes + " 2>&1", &status);
  EXPECT_NE(status, 0);
}

}  // namespace

}  // namespace READER_UNITY_ID
