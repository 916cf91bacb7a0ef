// Frames and direction lines of single minutiae, and whole templates with their cores and
// deltas, counted pixel by pixel in small images.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/matcher/ColorImage.h"
#include "engine/matcher/FingerprintBorders.h"
#include "engine/matcher/Minutiae.h"
#include "engine/matcher/MinutiaeDrawing.h"

namespace READER_UNITY_ID {

namespace {

constexpr uint32_t kMark = 0x123456;

int count(const ColorImage& image, uint32_t colour) {
  int n = 0;
  for (int i = 0; i < image.getWidth() * image.getHeight(); ++i)
    n += image.getImageArray()[i] == colour;
  return n;
}

uint32_t at(const ColorImage& image, int x, int y) {
  return image.getImageArray()[x + y * image.getWidth()];
}

TEST(MinutiaeDrawing, FixedFormRingAndLine) {
  // The 32 pixels of the 9 x 9 ring and the 15 of the line, which share (x + 4, y); the line
  // ends 14 pixels along the direction (cos and sin of 4 x angle, rounded). On the diagonal
  // 15 steps of 0.707 fall on 11 pixels, one of them the ring's (54, 54).
  struct Case {
    int angle, endX, endY, pixels;
  };
  const Case cases[] = {{0, 64, 50, 46},
                        {64, 50, 64, 46},
                        {128, 36, 50, 46},
                        {192, 50, 36, 46},
                        {32, 60, 60, 42}};
  for (const Case& c : cases) {
    ColorImage image(100, 100);
    MinutiaeDrawing::drawMinutia(image.getImageArray(), 50, 50, c.angle, 0, 100, 100, kMark);
    EXPECT_EQ(count(image, kMark), c.pixels) << c.angle;
    EXPECT_EQ(at(image, 50, 50), kMark) << c.angle;
    EXPECT_EQ(at(image, c.endX, c.endY), kMark) << c.angle;
    EXPECT_EQ(at(image, 46, 46), kMark) << c.angle;  // a ring corner
    EXPECT_EQ(at(image, 47, 47), 0u) << c.angle;     // inside the ring, off the line
  }
  // Angle 64 runs straight down: every pixel from (50, 50) to (50, 64), none beyond.
  ColorImage down(100, 100);
  MinutiaeDrawing::drawMinutia(down.getImageArray(), 50, 50, 64, 0, 100, 100, kMark);
  for (int y = 50; y <= 64; ++y) EXPECT_EQ(at(down, 50, y), kMark) << y;
  EXPECT_EQ(at(down, 50, 65), 0u);
}

TEST(MinutiaeDrawing, ClippedAtTheImageEdge) {
  // At the corner only the quarter ring (9 pixels) and the 15-pixel line are inside.
  ColorImage image(20, 20);
  MinutiaeDrawing::drawMinutia(image.getImageArray(), 0, 0, 0, 0, 20, 20, kMark);
  EXPECT_EQ(count(image, kMark), 23);
  // Wholly outside, or a line running off the right edge: nothing written past the pixels.
  ColorImage small(10, 10);
  MinutiaeDrawing::drawMinutia(small.getImageArray(), -100, 5, 0, 0, 10, 10, kMark);
  EXPECT_EQ(count(small, kMark), 0);
  MinutiaeDrawing::drawMinutia(small.getImageArray(), 9, 9, 0, 0, 10, 10, kMark);
  EXPECT_EQ(count(small, kMark), 10);  // the quarter ring of 9 and (9, 9)
}

TEST(MinutiaeDrawing, GeneralFormThicknessAndLines) {
  struct Case {
    int radius, length, thickness, angle, pixels;
  };
  const Case cases[] = {
      {4, 15, 0, 0, 0},    // no frame, no line
      {4, 0, 5, 0, 81},    // thickness r + 1 fills the square
      {4, 0, 1, 0, 32},    // a ring without lines
      {0, 10, 2, 0, 20},   // two lines of 10, a row apart
      {0, 10, 2, 64, 20},  // steep: a column apart
      {2, 0, 3, 0, 25},
  };
  for (const Case& c : cases) {
    ColorImage image(100, 100);
    MinutiaeDrawing::drawMinutia(image.getImageArray(), 50, 50, c.angle, 0, 100, 100, kMark,
                                 c.radius, c.length, c.thickness);
    EXPECT_EQ(count(image, kMark), c.pixels) << c.radius << " " << c.length << " " << c.thickness;
  }
  ColorImage flat(100, 100), steep(100, 100);
  MinutiaeDrawing::drawMinutia(flat.getImageArray(), 50, 50, 0, 0, 100, 100, kMark, 0, 10, 2);
  MinutiaeDrawing::drawMinutia(steep.getImageArray(), 50, 50, 64, 0, 100, 100, kMark, 0, 10, 2);
  EXPECT_EQ(at(flat, 59, 51), kMark);   // the second line one row down
  EXPECT_EQ(at(steep, 51, 59), kMark);  // one column right
}

TEST(MinutiaeDrawing, TemplateMinutiaeScaledAndMapped) {
  Minutiae m(100, 100, 8);
  m.addMinutiae(30, 40, 0, true, 50);
  // Scale 2: at (60, 80), half-size 6, thickness 2: 88 frame pixels and two 30-pixel lines
  // of which 4 pixels lie in the frame.
  ColorImage twice(200, 200);
  MinutiaeDrawing::drawTemplateMinutiae(m, twice, nullptr, 512);
  EXPECT_EQ(count(twice, 0xFFu), 88 + 60 - 4);
  EXPECT_EQ(at(twice, 54, 74), 0xFFu);
  EXPECT_EQ(at(twice, 89, 80), 0xFFu);
  EXPECT_EQ(at(twice, 89, 81), 0xFFu);
  EXPECT_EQ(at(twice, 90, 80), 0u);

  // Scale 1: the fixed form, a bifurcation in red, shifted by the borders' left and top.
  Minutiae b(100, 100, 8);
  b.addMinutiae(30, 40, 0, false, 50);
  FingerprintBorders borders(100, 100);
  borders.setBorders(10, 0, 5, 0);
  ColorImage same(100, 100);
  MinutiaeDrawing::drawTemplateMinutiae(b, same, &borders, 256);
  EXPECT_EQ(count(same, 0xFF0000u), 46);
  EXPECT_EQ(at(same, 35 + 14, 50), 0xFF0000u);
  EXPECT_EQ(at(same, 31, 46), 0xFF0000u);
}

TEST(MinutiaeDrawing, CoresAndDeltas) {
  // Scale 1: a 7 x 7 frame of thickness 3 (48 pixels, the centre left) and three 20-pixel
  // lines, 11 of whose pixels lie in the frame.
  Minutiae m(100, 100, 8);
  m.addCoreDelta(50, 50, 1, 0);
  ColorImage image(100, 100);
  MinutiaeDrawing::drawTemplateCoresAndDeltas(m, image, nullptr, 256);
  EXPECT_EQ(count(image, 65335u), 48 + 60 - 11);
  EXPECT_EQ(at(image, 69, 52), 65335u);
  EXPECT_EQ(at(image, 70, 50), 0u);

  // Lines only once 20 x s + 128 reaches 256: none at s = 6, of one pixel at s = 7.
  struct Case {
    int scale, kind;
    uint32_t colour;
    int pixels;
  };
  const Case cases[] = {{6, 1, 65335u, 1}, {7, 1, 65335u, 3}, {7, 2, 65535u, 3}};
  for (const Case& c : cases) {
    Minutiae t(300, 300, 8);
    t.addCoreDelta(256, 256, static_cast<uint8_t>(c.kind), 0);
    ColorImage small(20, 20);
    MinutiaeDrawing::drawTemplateCoresAndDeltas(t, small, nullptr, c.scale);
    EXPECT_EQ(count(small, c.colour), c.pixels) << c.scale << " " << c.kind;
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
