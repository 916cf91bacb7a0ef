// Helpers of the WSQ codec's tests: the fingerprint fixtures, codec calls with owned
// results, stream surgery and the independent Python reference.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/identification/wsq/wsq_fp.h"

namespace wsqtest {

struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// testdata/fvc2002_db1_b: the 80 names and one image.
std::vector<std::string> fixtureNames();
std::string fixturePath(const std::string& name);
Image loadFixture(const std::string& name);

struct Encoded {
  int rc = 0;
  std::vector<uint8_t> bytes;
  bool returned = false;  // a buffer came back
};
Encoded encode(const Image& img, float rate = 0.75f, const char* comment = nullptr, int ppi = 500);

struct Decoded {
  int rc = 0;
  int width = 0, height = 0, depth = 0, ppi = 0, lossy = 0;
  std::vector<uint8_t> pixels;
  bool returned = false;
};
Decoded decode(const std::vector<uint8_t>& stream);

// Offsets of every marker segment (0xFFA0..0xFFA8 outside coded data), in stream order.
struct Segment {
  uint16_t marker;
  size_t at;      // the marker's first byte
  size_t end;     // past the segment body (and past the coded data of a block)
};
std::vector<Segment> segments(const std::vector<uint8_t>& s);
std::vector<uint8_t> withSegment(const std::vector<uint8_t>& s, size_t at, const std::vector<uint8_t>& seg);
std::vector<uint8_t> without(const std::vector<uint8_t>& s, size_t at, size_t end);
std::vector<uint8_t> segmentBytes(uint16_t marker, const std::vector<uint8_t>& body);

double toDouble(wsq::fp v);
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
int maxDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// The reference script with arguments: its standard output; *status its exit code.
std::string reference(const std::string& arguments, int* status);
std::vector<uint8_t> readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace wsqtest
