/*
 * Wraps the codec's C-style calls and its marker layout in value types for the tests. encode and
 * decode copy a returned buffer into a vector and free it, keeping the return code apart from the
 * output. segments turns a stream into byte offsets, which withSegment and without use to splice
 * pieces, such as those from segmentBytes, in or out. Both return a new stream, so offsets found
 * before an edit no longer fit what lies behind it.
 */
#include "engine/tests/identification/wsq_test_support.h"

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "engine/identification/wsq/wsq_api.h"
#include "engine/matcher/GrayImage.h"
#include "testsupport/files.h"
#include "testsupport/testdata.h"

namespace wsqtest {

std::vector<std::string> fixtureNames() {
  std::vector<std::string> names;
  for (int finger = 101; finger <= 110; ++finger)
    for (int i = 1; i <= 8; ++i) names.push_back(std::to_string(finger) + "_" + std::to_string(i) + ".tif");
  return names;
}

std::string fixturePath(const std::string& name) { return testsupport::testdataPath("fvc2002_db1_b/" + name); }

Image loadFixture(const std::string& name) {
  std::unique_ptr<GrayImage> g(GrayImage::loadTiff(fixturePath(name).c_str()));
  Image img;
  // A fixture that does not load gives a 0 x 0 image without pixels.
  if (!g) return img;
  img.width = g->getWidth();
  img.height = g->getHeight();
  img.pixels.assign(g->getImageArray(), g->getImageArray() + static_cast<size_t>(img.width) * img.height);
  return img;
}

Encoded encode(const Image& img, float rate, const char* comment, int ppi) {
  Encoded e;
  unsigned char* out = nullptr;
  int len = -1;
  e.rc = wsq_encode_mem(&out, &len, img.pixels.data(), img.width, img.height, 8, ppi, comment, rate);
  // The buffer, not rc, decides whether bytes are copied, so a test can tell a failure that
  // returned nothing from one that did.
  if (out) {
    e.returned = true;
    e.bytes.assign(out, out + len);
    std::free(out);
  }
  return e;
}

Decoded decode(const std::vector<uint8_t>& stream) {
  Decoded d;
  unsigned char* out = nullptr;
  d.rc = wsq_decode_mem(&out, &d.width, &d.height, &d.depth, &d.ppi, &d.lossy, stream.data(),
                        static_cast<int>(stream.size()));
  if (out) {
    d.returned = true;
    d.pixels.assign(out, out + static_cast<size_t>(d.width) * d.height);
    std::free(out);
  }
  return d;
}

std::vector<Segment> segments(const std::vector<uint8_t>& s) {
  std::vector<Segment> out;
  size_t i = 0;
  while (i + 1 < s.size()) {
    const uint16_t m = static_cast<uint16_t>((s[i] << 8) | s[i + 1]);
    // These two markers stand alone, with no length field to read.
    if (m == 0xFFA0 || m == 0xFFA1) {
      out.push_back({m, i, i + 2});
      i += 2;
      continue;
    }
    if (i + 3 >= s.size()) break;
    // The big-endian length counts its own two bytes but not the marker: a length of 5 at offset
    // 10 ends the segment at 17.
    size_t end = i + 2 + ((s[i + 2] << 8) | s[i + 3]);
    // Coded data follows this header. There FF 00 is a stuffed data byte and is stepped over as a
    // pair, while FF with any other successor is the next marker: 12 FF 00 34 FF A1 stops at FF
    // A1.
    if (m == 0xFFA3) {
      while (end + 1 < s.size() && !(s[end] == 0xFF && s[end + 1] != 0x00)) end += s[end] == 0xFF ? 2 : 1;
    }
    out.push_back({m, i, end});
    i = end;
  }
  return out;
}

std::vector<uint8_t> withSegment(const std::vector<uint8_t>& s, size_t at, const std::vector<uint8_t>& seg) {
  std::vector<uint8_t> out(s.begin(), s.begin() + static_cast<long>(at));
  out.insert(out.end(), seg.begin(), seg.end());
  out.insert(out.end(), s.begin() + static_cast<long>(at), s.end());
  return out;
}

std::vector<uint8_t> without(const std::vector<uint8_t>& s, size_t at, size_t end) {
  std::vector<uint8_t> out(s.begin(), s.begin() + static_cast<long>(at));
  out.insert(out.end(), s.begin() + static_cast<long>(end), s.end());
  return out;
}

std::vector<uint8_t> segmentBytes(uint16_t marker, const std::vector<uint8_t>& body) {
  // Marker and length go out high byte first, and a 3-byte body is written with length 00 05. The
  // length has 16 bits, so a body can hold at most 65533 bytes.
  std::vector<uint8_t> out{static_cast<uint8_t>(marker >> 8), static_cast<uint8_t>(marker),
                           static_cast<uint8_t>((body.size() + 2) >> 8), static_cast<uint8_t>(body.size() + 2)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A mantissa of 0x40000000 stands for 1.0 before scaling, so {0x40000000, 3} is 8.
double toDouble(wsq::fp v) { return std::ldexp(static_cast<double>(v.mant), v.exp - 30); }

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double mse = 0;
  for (size_t i = 0; i < a.size(); ++i) mse += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  mse /= static_cast<double>(a.size());
  // A mean squared error of 1 gives about 48.13 dB; equal buffers give infinity.
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

int maxDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Larger than any pixel difference, so a size mismatch fails every upper bound a test sets.
  if (a.size() != b.size()) return 1 << 30;
  int m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
  return m;
}

std::string reference(const std::string& arguments, int* status) {
  const char* py = std::getenv("READER_PYTHON");
  const char* src = std::getenv("READER_SOURCE_DIR");
  const std::string python = py && *py ? py : "/usr/bin/python3";
  const std::string script = std::string(src && *src ? src : READER_TESTDATA_DIR "/..") +
                             "/engine/tests/identification/wsq_reference.py";
  std::string out;
  // The arguments reach the shell as written, so callers quote their own paths.
  FILE* p = popen(("'" + python + "' '" + script + "' " + arguments).c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose returns a wait status. A script that did not exit normally gives -1, the same as a
  // failed popen.
  const int rc = pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::vector<uint8_t> readBytes(const std::string& path) { return testsupport::readFileBytes(path); }

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

}  // namespace wsqtest
