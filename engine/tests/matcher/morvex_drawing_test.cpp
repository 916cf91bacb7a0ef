// Pictures of a record's or a template's minutiae as 24-bit BMPs: their sizes, their pixels
// as an independent reader (Python imaging) sees them, and the codes of bad arguments.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/matcher/Minutiae.h"
#include "engine/matcher/Morvex.h"
#include "engine/tests/matcher/matcher_test_support.h"
#include "morvex_test_support.h"
#include "template_test_support.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

namespace {

using morvextest::annexB2;

// A one-view ANSI/INCITS 378 record of 100 x 100 pixels with one minutia of the type code
// (1 ridge ending, 2 bifurcation) at (x, y), angle 0.
std::vector<uint8_t> oneMinutia(int code, int x, int y) {
  std::vector<uint8_t> r = {'F', 'M', 'R', 0, ' ', '2', '0', 0, 0, 38,  // length 38
                            0, 0, 0, 0,                                // CBEFF product
                            0, 0,                                      // equipment
                            0, 100, 0, 100,                            // width, height
                            0, 197, 0, 197,                            // resolutions
                            1, 0,                                      // one view
                            7, 0, 60, 1};                              // position, quality, count
  r.push_back(static_cast<uint8_t>((code << 6) | (x >> 8)));
  r.push_back(static_cast<uint8_t>(x));
  r.push_back(static_cast<uint8_t>(y >> 8));
  r.push_back(static_cast<uint8_t>(y));
  r.push_back(0);   // angle
  r.push_back(60);  // quality
  r.push_back(0);   // no extended data
  r.push_back(0);
  return r;
}

struct Counts {
  std::string mode;
  int width = 0, height = 0, total = 0;
  std::vector<std::vector<int>> colours;  // distinct (r, g, b) with their counts
  int of(int r, int g, int b) const {
    for (const auto& c : colours)
      if (c[0] == r && c[1] == g && c[2] == b) return c[3];
    return 0;
  }
};

// The BMP written to a file and read back by Python imaging.
Counts pillowCounts(const std::vector<uint8_t>& bmp) {
  testsupport::TempDir dir;
  matchertest::writeFile(dir.file("picture.bmp"), bmp);
  std::istringstream in(matchertest::pillow("dump " + matchertest::quoted(dir.file("picture.bmp"))));
  Counts c;
  in >> c.mode >> c.width >> c.height;
  int r, g, b;
  while (in >> r >> g >> b) {
    ++c.total;
    bool found = false;
    for (auto& k : c.colours)
      if (k[0] == r && k[1] == g && k[2] == b) {
        ++k[3];
        found = true;
      }
    if (!found) c.colours.push_back({r, g, b, 1});
  }
  return c;
}

class MorvexDrawing : public morvextest::Initialised {};

TEST_F(MorvexDrawing, RecordPictureSizes) {
  const std::vector<uint8_t> b2 = annexB2();
  uint32_t size = 0;
  // Without pixels: a white picture of the view's 512 x 512.
  EXPECT_EQ(ANSI_DrawMinutiae(b2.data(), 343, 388, 374, nullptr, nullptr, &size), 0);
  EXPECT_EQ(size, 786486u);
  std::vector<uint8_t> grey(388 * 374, 128);
  EXPECT_EQ(ANSI_DrawMinutiae(b2.data(), 343, 388, 374, grey.data(), nullptr, &size), 0);
  EXPECT_EQ(size, 435390u);
  // Rows padded to four bytes: 54 + 12 x 3.
  std::vector<uint8_t> tiny(3 * 3, 0);
  EXPECT_EQ(ANSI_DrawMinutiae(b2.data(), 343, 3, 3, tiny.data(), nullptr, &size), 0);
  EXPECT_EQ(size, 90u);
  // A short output is only sized.
  std::vector<uint8_t> out(435389, 0xAB);
  size = static_cast<uint32_t>(out.size());
  EXPECT_EQ(ANSI_DrawMinutiae(b2.data(), 343, 388, 374, grey.data(), out.data(), &size), 0);
  EXPECT_EQ(size, 435390u);
  EXPECT_EQ(out[0], 0xAB);
}

TEST_F(MorvexDrawing, OneMinutiaAsPythonImagingSeesIt) {
  // Type code 01 is an ending, drawn blue; 10 a bifurcation, drawn red: 46 pixels each on
  // the grey 128 of the caller's picture.
  struct Case {
    int code, r, g, b;
  };
  const Case cases[] = {{1, 0, 0, 255}, {2, 255, 0, 0}};
  const std::vector<uint8_t> grey(100 * 100, 128);
  for (const Case& c : cases) {
    const std::vector<uint8_t> record = oneMinutia(c.code, 50, 50);
    uint32_t size = 0;
    ASSERT_EQ(ANSI_DrawMinutiae(record.data(), 38, 100, 100, grey.data(), nullptr, &size), 0);
    ASSERT_EQ(size, 30054u);
    std::vector<uint8_t> bmp(size);
    ASSERT_EQ(ANSI_DrawMinutiae(record.data(), 38, 100, 100, grey.data(), bmp.data(), &size), 0);
    const Counts counts = pillowCounts(bmp);
    EXPECT_EQ(counts.mode, "RGB");
    EXPECT_EQ(counts.width, 100);
    EXPECT_EQ(counts.height, 100);
    EXPECT_EQ(counts.of(c.r, c.g, c.b), 46) << c.code;
    EXPECT_EQ(counts.of(128, 128, 128), 10000 - 46) << c.code;
    EXPECT_EQ(counts.colours.size(), 2u) << c.code;
  }
}

TEST_F(MorvexDrawing, RecordCodes) {
  const std::vector<uint8_t> b2 = annexB2();
  std::vector<uint8_t> noViews = b2;
  noViews[24] = 0;
  const std::vector<uint8_t> text = {'n', 'o', 't', ' ', 'a', ' ', 'r', 'e', 'c', 'o', 'r', 'd'};
  std::vector<uint8_t> noWidth = oneMinutia(1, 50, 50);
  noWidth[17] = 0;  // a view of zero width, even on the caller's picture
  const std::vector<uint8_t> grey(100 * 100, 128);
  struct Case {
    const uint8_t* record;
    uint32_t length;
    int width, height;
    bool pixels;
    int code;
  };
  const Case cases[] = {
      {nullptr, 343, 100, 100, true, 1121},
      {text.data(), 12, 100, 100, true, 1135},
      {b2.data(), 342, 100, 100, true, 1135},  // the stated length past the bytes
      {noViews.data(), 343, 100, 100, true, 1138},
      {b2.data(), 343, 0, 100, true, 1101},
      {b2.data(), 343, 100, 0, true, 1101},
      {b2.data(), 343, -100, 100, true, 1101},
      {b2.data(), 343, 100, -1, true, 1101},
      {b2.data(), 343, 50000, 50000, true, 1101},  // a BMP past 2^31 - 1 bytes
      {noWidth.data(), 38, 100, 100, true, 1101},
      {b2.data(), 343, 100, 100, true, 0},
  };
  for (const Case& c : cases) {
    uint32_t size = 7;
    EXPECT_EQ(ANSI_DrawMinutiae(c.record, c.length, c.width, c.height,
                                c.pixels ? grey.data() : nullptr, nullptr, &size),
              c.code)
        << c.width << " x " << c.height << " " << c.length;
  }
  EXPECT_EQ(ANSI_DrawMinutiae(b2.data(), 343, 100, 100, grey.data(), nullptr, nullptr), 1121);
  Morvex_Terminate();
  uint32_t size = 0;
  EXPECT_EQ(ANSI_DrawMinutiae(b2.data(), 343, 100, 100, grey.data(), nullptr, &size), 1116);
}

TEST_F(MorvexDrawing, TemplatePictureScaled) {
  Minutiae m(512, 512, 8);
  m.addMinutiae(100, 14, 0, true, 50);
  std::vector<uint8_t> bytes = templatetest::saved(m);
  ASSERT_FALSE(bytes.empty());
  const morvex_data tpl = morvextest::handle(bytes);
  // Without pixels: the template's own size, white.
  uint32_t size = 0;
  ASSERT_EQ(Morvex_DrawMinutiae(&tpl, 256, 256, nullptr, nullptr, &size), 0);
  EXPECT_EQ(size, 786486u);
  // On a 256 x 256 picture the minutia moves to (50, 7): the line runs to (64, 7).
  const std::vector<uint8_t> grey(256 * 256, 128);
  ASSERT_EQ(Morvex_DrawMinutiae(&tpl, 256, 256, grey.data(), nullptr, &size), 0);
  ASSERT_EQ(size, 196662u);
  std::vector<uint8_t> bmp(size);
  ASSERT_EQ(Morvex_DrawMinutiae(&tpl, 256, 256, grey.data(), bmp.data(), &size), 0);
  // Bottom-up rows of 768 bytes, blue first.
  auto pixel = [&](int x, int y) {
    const size_t at = 54 + static_cast<size_t>(255 - y) * 768 + 3 * static_cast<size_t>(x);
    return std::vector<int>{bmp[at + 2], bmp[at + 1], bmp[at]};
  };
  const std::vector<int> blue = {0, 0, 255}, background = {128, 128, 128};
  EXPECT_EQ(pixel(50, 7), blue);
  EXPECT_EQ(pixel(64, 7), blue);
  EXPECT_EQ(pixel(46, 3), blue);
  EXPECT_EQ(pixel(65, 7), background);
  EXPECT_EQ(pixel(100, 14), background);
  int marked = 0;
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) marked += pixel(x, y) == blue;
  EXPECT_EQ(marked, 46);
}

TEST_F(MorvexDrawing, TemplateCodesAndInvalidSizes) {
  Minutiae m(512, 512, 8);
  m.addMinutiae(100, 14, 0, true, 50);
  std::vector<uint8_t> bytes = templatetest::saved(m);
  const morvex_data tpl = morvextest::handle(bytes);
  std::vector<uint8_t> other = bytes;
  other[0] = 'X';
  const morvex_data otherMagic = morvextest::handle(other);
  const morvex_data noData{static_cast<uint32_t>(bytes.size()), nullptr};
  const std::vector<uint8_t> grey(100 * 100, 128);
  uint32_t size = 0;
  EXPECT_EQ(Morvex_DrawMinutiae(nullptr, 100, 100, grey.data(), nullptr, &size), 15);
  EXPECT_EQ(Morvex_DrawMinutiae(&noData, 100, 100, grey.data(), nullptr, &size), 3841);
  EXPECT_EQ(Morvex_DrawMinutiae(&otherMagic, 100, 100, grey.data(), nullptr, &size), 15);
  // Bytes cut short of the template's own length, or of its header.
  for (uint32_t length : {static_cast<uint32_t>(bytes.size() - 1), 11u, 3u}) {
    const morvex_data cut{length, bytes.data()};
    EXPECT_EQ(Morvex_DrawMinutiae(&cut, 100, 100, grey.data(), nullptr, &size), 15) << length;
  }
  // Invalid sizes: 0, nothing drawn or written.
  struct Case {
    int width, height;
  };
  const Case cases[] = {{0, 100}, {100, 0}, {-1, 100}, {100, -7}, {50000, 50000}};
  std::vector<uint8_t> out(1000, 0xAB);
  for (const Case& c : cases) {
    size = static_cast<uint32_t>(out.size());
    EXPECT_EQ(Morvex_DrawMinutiae(&tpl, c.width, c.height, grey.data(), out.data(), &size), 0)
        << c.width << " x " << c.height;
    EXPECT_EQ(size, 0u);
  }
  EXPECT_EQ(out, std::vector<uint8_t>(1000, 0xAB));
  // No initialisation test.
  Morvex_Terminate();
  EXPECT_EQ(Morvex_DrawMinutiae(&tpl, 100, 100, grey.data(), nullptr, &size), 0);
  EXPECT_EQ(size, 30054u);
}

}  // namespace

}  // namespace READER_UNITY_ID
