/*
 * Gives the matcher tests their fingerprint file names, small images built from pixel lists, and a
 * way to read and write image files with Python's Pillow. A pillow() call has helperPath() put the
 * script on disk at first use, quotes the interpreter and script paths, and lets run() execute the
 * line in a shell and collect its output.
 */
#include "engine/tests/matcher/matcher_test_support.h"

#include "testsupport/temp_dir.h"
#include "testsupport/testdata.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace matchertest {

namespace {

// dump prints mode, width, height and then the samples on one line, keeping at most three channels
// per pixel, so alpha is dropped. write takes a kind such as RGB.bmp, which splits into pixel mode
// and file format, and the samples as plain arguments.
const char kPillowHelper[] = R"PY(
import sys
from PIL import Image
cmd = sys.argv[1]
if cmd == "dump":
    im = Image.open(sys.argv[2])
    im.load()
    data = []
    for p in im.getdata():
        if isinstance(p, tuple):
            data.extend(p[:3])
        else:
            data.append(p)
    print(im.mode, im.size[0], im.size[1], *data)
elif cmd == "write":
    kind, out, w, h = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    values = [int(v) for v in sys.argv[6:]]
    mode = kind.split(".")[0]
    im = Image.new(mode, (w, h))
    n = {"L": 1, "RGB": 3, "RGBA": 4}[mode]
    px = [tuple(values[i:i + n]) if n > 1 else values[i] for i in range(0, len(values), n)]
    im.putdata(px)
    im.save(out, format={"bmp": "BMP", "tif": "TIFF"}[kind.split(".")[1]])
)PY";

// The helper script lives in a folder of its own for the life of the test program.
std::string helperPath() {
  static testsupport::TempDir dir;
  // Runs once, after dir exists. The temporary stream closes at the end of its statement, so the
  // script is complete on disk before the path is handed out.
  static std::string path = [] {
    std::string p = dir.file("matcher_pillow_helper.py");
    std::ofstream(p) << kPillowHelper;
    return p;
  }();
  return path;
}

}  // namespace

std::string fpdataPath(const std::string& name) {
  return testsupport::testdataPath("fvc2002_db1_b/" + name);
}

std::vector<std::string> fpdataNames() {
  std::vector<std::string> names;
  for (int finger = 101; finger <= 110; ++finger)
    for (int impression = 1; impression <= 8; ++impression)
      names.push_back(std::to_string(finger) + "_" + std::to_string(impression) + ".tif");
  return names;
}

std::unique_ptr<GrayImage> grayImage(int width, int height, const std::vector<uint8_t>& pixels) {
  std::vector<uint8_t> copy = pixels;
  return std::make_unique<GrayImage>(width, height, copy.data(), true);
}

std::vector<uint8_t> pixelsOf(const GrayImage& image) {
  const uint8_t* p = image.getImageArray();
  return std::vector<uint8_t>(p, p + static_cast<size_t>(image.getWidth()) * image.getHeight());
}

std::vector<uint8_t> repeatRows(const std::vector<uint8_t>& row, int rows) {
  std::vector<uint8_t> out;
  for (int i = 0; i < rows; ++i) out.insert(out.end(), row.begin(), row.end());
  return out;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  // A single quote cannot be escaped inside single quotes, so it closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  // pclose returns a wait status, not the exit code. A command ended by a signal has no exit code
  // and reports -1, as a failed popen does.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::string pillow(const std::string& arguments, int* status) {
  const char* py = std::getenv("READER_PYTHON");
  const std::string python = py && *py ? py : "/usr/bin/python3";
  int rc = 0;
  // The arguments reach the shell as they are, so callers must pass paths through quoted()
  // themselves.
  std::string out = run(quoted(python) + " " + quoted(helperPath()) + " " + arguments, &rc);
  // A caller that passes status judges failure itself; without it a non-zero exit fails the
  // running test.
  if (status) *status = rc;
  else EXPECT_EQ(rc, 0) << "python imaging helper failed: " << arguments;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace matchertest
