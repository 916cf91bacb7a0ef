// The synthetic stacks: same seed same bytes, every fingerprint image yields a stack, the
// measures see what the parameters put in, and the picture files open in Python imaging
// with the library's pixels.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "sim/multispectral/multispectral.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

// Checks the stack synthesiser, its measures and its picture writers on real prints. Source loads
// a print, MakeStack turns it into planes and a truth (mask, ridges, centroid), and the measures
// compare planes with that truth. Clean supplies fixed plane parameters where a test has to
// foresee the outcome. The msstack tool and the written pictures are checked from outside, through
// shell commands. A print that fails to load is recorded as a failure, but the caller carries on
// with whatever was loaded.
msim::Gray Source(const std::string& name) {
  msim::Gray g;
  std::string error;
  EXPECT_TRUE(msim::LoadTiff(msim::FpdataPath(name), &g, &error)) << error;
  return g;
}

// Reads the output to its end before pclose, so the child cannot stall on a full pipe. Only
// standard output is captured; callers wanting the error text add 2>&1. *status is the wait status
// from pclose, 0 only for a clean exit, or -1 when popen fails.
std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// Pixels of a grey picture as Debian's Python imaging reads them.
std::vector<int> PillowPixels(const std::string& path, int* width, int* height) {
  // An unset or empty READER_PYTHON falls back to the system's Python.
  const char* py = std::getenv("READER_PYTHON");
  const std::string cmd = std::string(py && *py ? py : "/usr/bin/python3") +
                          " -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                          "print(im.mode, im.size[0], im.size[1], *im.getdata())\" '" + path + "'";
  int status = 0;
  // The script prints mode, width, height and then the pixels, separated by spaces. If it prints
  // nothing, *width and *height keep the caller's values, so callers start them at 0.
  std::istringstream in(RunCommand(cmd, &status));
  EXPECT_EQ(status, 0) << cmd;
  std::string mode;
  in >> mode >> *width >> *height;
  EXPECT_EQ(mode, "L");
  std::vector<int> v;
  int x;
  while (in >> x) v.push_back(x);
  return v;
}

// Only the polarity varies, so a test can foresee the sign of the ridge agreement, or change one
// field and attribute the difference to it.
msim::PlaneParams Clean(int polarity) {
  msim::PlaneParams p;
  p.contrast = 40;
  p.offset = 120;
  p.polarity = polarity;
  p.blur = 0.8;
  p.shotNoise = 0.05;
  p.noise = 1;
  return p;
}

TEST(MultispectralStack, OneSeedGivesOneStack) {
  const msim::Gray src = Source("103_2.tif");
  msim::StackOptions o;
  o.planes = 5;
  o.seed = 99;
  msim::Stack a, b, c;
  std::string error;
  ASSERT_TRUE(msim::MakeStack(src, o, &a, &error)) << error;
  ASSERT_TRUE(msim::MakeStack(src, o, &b, &error));
  EXPECT_EQ(a.pixels, b.pixels);
  EXPECT_EQ(a.truth.mask, b.truth.mask);
  o.seed = 100;
  ASSERT_TRUE(msim::MakeStack(src, o, &c, &error));
  EXPECT_NE(a.pixels, c.pixels);
  EXPECT_EQ(a.truth.ridge, c.truth.ridge);  // the truth belongs to the source alone
  // Plane k does not depend on how many planes follow.
  o.seed = 99;
  o.planes = 2;
  ASSERT_TRUE(msim::MakeStack(src, o, &c, &error));
  // Planes lie one after another in pixels, so the first c.pixels.size() bytes of the 5-plane
  // stack are its planes 0 and 1, the whole of c.
  EXPECT_EQ(std::vector<uint8_t>(a.pixels.begin(), a.pixels.begin() + c.pixels.size()), c.pixels);

  // Two runs of the tool write the same files.
  testsupport::TempDir dir;
  for (const char* sub : {"one", "two"}) {
    int status = 0;
    RunCommand(std::string(MSSTACK_BIN) + " --out " + dir.file(sub) + " --name 104_5.tif --grid quenby --planes 3 --seed 5"
        " --format both 2>&1", &status);
    ASSERT_EQ(status, 0);
  }
  for (const char* f : {"plane_00.png", "plane_02.pgm", "mask.png", "truth.pgm", "params.txt"}) {
    const std::string one = testsupport::readFile(dir.file(std::string("one/") + f));
    // Two empty reads would compare equal below, so emptiness is ruled out first.
    EXPECT_FALSE(one.empty()) << f;
    EXPECT_EQ(one, testsupport::readFile(dir.file(std::string("two/") + f))) << f;
  }
  int status = 0;
  // MakeStack takes at most 22 planes, so 23 is the first count the tool must refuse.
  RunCommand(std::string(MSSTACK_BIN) + " --out " + dir.file("bad") + " --planes 23 2>&1", &status);
  EXPECT_NE(status, 0);
}

TEST(MultispectralStack, EveryFingerprintImageYieldsAStack) {
  const std::vector<std::string> names = msim::FpdataNames();
  ASSERT_EQ(names.size(), 80u);
  for (size_t i = 0; i < names.size(); ++i) {
    const msim::Gray src = Source(names[i]);
    msim::StackOptions o;
    // Odd indices use the Tellis size and even ones the Quenby size, so the 80 prints give each
    // grid 40.
    o.width = i % 2 ? msim::kTellisWidth : msim::kQuenbyWidth;
    o.height = i % 2 ? msim::kTellisHeight : msim::kQuenbyHeight;
    o.planes = 2;
    o.seed = i;
    // One entry per plane: a list that is not empty must match o.planes, or MakeStack refuses it.
    // Plane 0 gets polarity 1 and plane 1 gets -1.
    o.params = {Clean(1), Clean(-1)};
    msim::Stack s;
    std::string error;
    ASSERT_TRUE(msim::MakeStack(src, o, &s, &error)) << names[i] << ": " << error;
    const size_t n = static_cast<size_t>(o.width) * o.height;
    ASSERT_EQ(s.pixels.size(), 2 * n);
    size_t area = 0;
    // The sum is a pixel count only while a set mask pixel is 1.
    for (uint8_t m : s.truth.mask) area += m;
    EXPECT_GT(area, n / 10) << names[i];
    EXPECT_GT(s.truth.centroidX, 0);
    EXPECT_LT(s.truth.centroidX, o.width);
    EXPECT_LT(s.truth.centroidY, o.height);
    // The agreement's sign is the plane's polarity.
    EXPECT_GT(msim::RidgeAgreement(s.plane(0), s.truth), 0.5) << names[i];
    EXPECT_LT(msim::RidgeAgreement(s.plane(1), s.truth), -0.5) << names[i];
  }
}

TEST(MultispectralStack, DrawnParametersStayInTheirRanges) {
  for (int k = 0; k < 22; ++k) {
    const msim::PlaneParams p = msim::DrawPlaneParams(3, k);
    EXPECT_GE(p.contrast, 5);
    EXPECT_LE(p.contrast, 60);
    EXPECT_TRUE(p.polarity == 1 || p.polarity == -1);
    EXPECT_GE(p.blur, 0.5);
    EXPECT_LE(p.blur, 2);
    EXPECT_GE(p.shiftX, 0);
    EXPECT_LT(p.shiftX, 1);
    EXPECT_GE(p.shiftY, 0);
    EXPECT_LT(p.shiftY, 1);
  }
  const msim::Gray src = Source("101_1.tif");
  msim::Stack s;
  std::string error;
  msim::StackOptions o;
  // The largest accepted stack, with params left empty; the cases below show where refusal begins.
  o.planes = 22;
  o.width = 64;
  o.height = 48;
  EXPECT_TRUE(msim::MakeStack(src, o, &s, &error)) << error;
  // Each row breaks one rule: width 60, height 0, no planes, 23 planes, and last 2 parameter sets
  // for 3 planes.
  struct Bad {
    int w, h, planes;
    size_t params;
  } bad[] = {{60, 48, 1, 0}, {64, 0, 1, 0}, {64, 48, 0, 0}, {64, 48, 23, 0}, {64, 48, 3, 2}};
  for (const Bad& b : bad) {
    o.width = b.w;
    o.height = b.h;
    o.planes = b.planes;
    o.params.assign(b.params, Clean(1));
    EXPECT_FALSE(msim::MakeStack(src, o, &s, &error)) << b.w << " " << b.planes;
    EXPECT_FALSE(error.empty());
  }
}

TEST(MultispectralStack, MeasuresFollowTheParameters) {
  const msim::Gray src = Source("106_4.tif");
  msim::StackOptions o;
  o.width = msim::kQuenbyWidth;
  o.height = msim::kQuenbyHeight;
  o.planes = 3;
  // Each differs from plane 0 in one field, blur 2 against 0.8 or noise 40 against 1, so a lower
  // agreement can only come from that field.
  msim::PlaneParams blurred = Clean(1), noisy = Clean(1);
  blurred.blur = 2;
  noisy.noise = 40;
  o.params = {Clean(1), blurred, noisy};
  msim::Stack s;
  std::string error;
  ASSERT_TRUE(msim::MakeStack(src, o, &s, &error)) << error;
  const double clean = msim::RidgeAgreement(s.plane(0), s.truth);
  EXPECT_GT(clean, msim::RidgeAgreement(s.plane(1), s.truth));
  EXPECT_GT(clean, msim::RidgeAgreement(s.plane(2), s.truth));
  // Heavy noise weakens the agreement but must not turn its sign, which still tells the polarity.
  EXPECT_GT(msim::RidgeAgreement(s.plane(2), s.truth), 0);

  const size_t n = s.truth.mask.size();
  EXPECT_DOUBLE_EQ(msim::MaskIoU(s.truth.mask.data(), s.truth.mask.data(), n), 1.0);
  // A 40 x 40 square and the same square 10 rows lower: overlap 30 / 50, centroid 10 away.
  const int w = 100, h = 100;
  std::vector<uint8_t> square(w * h, 0), moved(w * h, 0);
  for (int y = 30; y < 70; ++y)
    for (int x = 20; x < 60; ++x) {
      // Rows 30 to 69 move to 40 to 79, still inside the 100 rows, so both squares keep all 1600
      // pixels. They share 1200 and together cover 2000.
      square[y * w + x] = 1;
      moved[(y + 10) * w + x] = 1;
    }
  EXPECT_DOUBLE_EQ(msim::MaskIoU(square.data(), moved.data(), w * h), 0.6);
  double ax = 0, ay = 0, bx = 0, by = 0;
  ASSERT_TRUE(msim::MaskCentroid(square.data(), w, h, &ax, &ay));
  ASSERT_TRUE(msim::MaskCentroid(moved.data(), w, h, &bx, &by));
  // Centroids are means of pixel indices, with no half-pixel added: columns 20 to 59 give 39.5 and
  // rows 30 to 69 give 49.5.
  EXPECT_DOUBLE_EQ(ax, 39.5);
  EXPECT_DOUBLE_EQ(ay, 49.5);
  EXPECT_DOUBLE_EQ(msim::CentroidError(ax, ay, bx, by), 10.0);
  std::vector<uint8_t> none(w * h, 0);
  // An empty mask has no centroid, so the call reports false and its result must be checked before
  // the coordinates are used.
  EXPECT_FALSE(msim::MaskCentroid(none.data(), w, h, &ax, &ay));
  // Two empty masks would be 0 / 0; they count as full agreement. One empty mask against 1600
  // pixels is 0 / 1600.
  EXPECT_DOUBLE_EQ(msim::MaskIoU(none.data(), none.data(), w * h), 1.0);
  EXPECT_DOUBLE_EQ(msim::MaskIoU(none.data(), moved.data(), w * h), 0.0);
  // The truth centroid is the centroid of the truth mask.
  ASSERT_TRUE(msim::MaskCentroid(s.truth.mask.data(), s.width, s.height, &ax, &ay));
  EXPECT_DOUBLE_EQ(ax, s.truth.centroidX);
  EXPECT_DOUBLE_EQ(ay, s.truth.centroidY);
}

TEST(MultispectralStack, PicturesOpenWithTheLibrarysPixels) {
  const msim::Gray src = Source("108_7.tif");
  msim::StackOptions o;
  o.width = 96;
  o.height = 72;
  o.planes = 1;
  msim::Stack s;
  std::string error;
  ASSERT_TRUE(msim::MakeStack(src, o, &s, &error)) << error;
  testsupport::TempDir dir;
  const std::vector<uint8_t> mask = msim::MaskPicture(s.truth);
  ASSERT_TRUE(msim::WritePng(dir.file("p.png"), s.width, s.height, s.plane(0)));
  ASSERT_TRUE(msim::WritePgm(dir.file("p.pgm"), s.width, s.height, s.plane(0)));
  ASSERT_TRUE(msim::WritePng(dir.file("m.png"), s.width, s.height, mask.data()));
  // plane() gives a bare pointer, so the length comes from width * height. The bytes are widened
  // to int to compare with what PillowPixels returns.
  const std::vector<int> want(s.plane(0), s.plane(0) + s.width * s.height);
  for (const char* f : {"p.png", "p.pgm"}) {
    int w = 0, h = 0;
    EXPECT_EQ(PillowPixels(dir.file(f), &w, &h), want) << f;
    EXPECT_EQ(w, 96);
    EXPECT_EQ(h, 72);
  }
  int w = 0, h = 0;
  EXPECT_EQ(PillowPixels(dir.file("m.png"), &w, &h), std::vector<int>(mask.begin(), mask.end()));
  // The writers do not create a missing directory; they return false.
  EXPECT_FALSE(msim::WritePng(dir.file("missing/p.png"), s.width, s.height, s.plane(0)));
  EXPECT_FALSE(msim::WritePgm(dir.file("missing/p.pgm"), s.width, s.height, s.plane(0)));
}

}  // namespace READER_UNITY_ID
