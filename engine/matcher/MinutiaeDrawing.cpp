/*
 * Paints template points into a 32-bit pixel array. The two template methods map each point back
 * through the borders, scale it and pick a colour, then hand it to drawMinutia, which draws the
 * frame and the direction lines. Pixels are set through plot, which clips them one by one, so a
 * mark may hang over the image edge. No state is kept between calls, and later marks overwrite
 * earlier ones.
 */
#include "engine/matcher/MinutiaeDrawing.h"

#include <algorithm>
#include <cstdlib>

#include "engine/matcher/Minutiae.h"
#include "engine/matcher/NumericalConstants.h"

namespace {

// Coordinates come in 64 bits so that a far-off position plus its offset can't wrap round into the
// image before the bounds test.
void plot(uint32_t* pixels, int64_t x, int64_t y, int width, int height, uint32_t colour) {
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  pixels[x + y * static_cast<int64_t>(width)] = colour;
}

// k * c / 1024 to the nearest integer, halves away from zero (the drawing rule leaves the
// halves open; this keeps lines symmetric for opposite directions).
int64_t roundQ10(int64_t v) { return v >= 0 ? (v + 512) >> 10 : -((-v + 512) >> 10); }

// (s * v + 128) >> 8: a position or size at scale s / 256.
int scaled(int v, int s) { return static_cast<int>((int64_t{s} * v + 128) >> 8); }

}  // namespace

void MinutiaeDrawing::drawMinutia(uint32_t* pixels, int x, int y, int angle, int /*unused*/,
                                  int width, int height, uint32_t colour, int radius,
                                  int length, int thickness) {
  if (!pixels || width <= 0 || height <= 0) return;
  for (int dy = -radius; dy <= radius; ++dy) {
    for (int dx = -radius; dx <= radius; ++dx) {
      // Distance counted in square rings: radius 4 and thickness 1 leave only ring 4, the outline
      // of a 9 x 9 square.
      const int ring = std::max(std::abs(dx), std::abs(dy));
      if (ring > radius - thickness) plot(pixels, int64_t{x} + dx, int64_t{y} + dy, width, height, colour);
    }
  }
  if (length < 1 || thickness < 1) return;
  int c, s;
  lookupCosSin(toTurnAngle(MinutiaAngle{static_cast<uint8_t>(angle)}).steps, c, s);  // a template direction
  // A mostly vertical line gets its neighbours beside it in x, a flatter one below it in y;
  // shifted along its own direction, a line would largely cover the one before.
  const bool steep = std::abs(s) > std::abs(c);
  for (int j = 0; j < thickness; ++j) {
    const int64_t x0 = int64_t{x} + (steep ? j : 0);
    const int64_t y0 = int64_t{y} + (steep ? 0 : j);
    for (int k = 0; k < length; ++k)
      plot(pixels, x0 + roundQ10(int64_t{k} * c), y0 + roundQ10(int64_t{k} * s), width, height,
           colour);
  }
}

void MinutiaeDrawing::drawMinutia(uint32_t* pixels, int x, int y, int angle, int unused,
                                  int width, int height, uint32_t colour) {
  drawMinutia(pixels, x, y, angle, unused, width, height, colour, 4, 15, 1);
}

void MinutiaeDrawing::drawTemplateMinutiae(const Minutiae& m, ColorImage& image,
                                           const FingerprintBorders* borders, int scale) {
  const FingerprintBorders own(m.getWidth(), m.getHeight());
  const FingerprintBorders& b = borders ? *borders : own;
  // At scale 128 this is (384 + 128) >> 8 = 2, and the 15-pixel line shrinks to 8.
  const int half = scaled(3, scale);
  const int length = scaled(15, scale);
  for (int i = 0; i < m.getCount(); ++i) {
    const MinutiaePoint& p = m.getMinutia(i);
    int x, y;
    b.translatePosition_back(p.x(), p.y(), x, y);
    const uint32_t colour = m.isEnding(i) ? 0xFFu : 0xFF0000u;
    // Full size uses the fixed thin mark with radius 4; other scales use the scaled sizes with
    // thickness 2, so the frame at 256 is not the scaled one.
    if (scale == 256)
      drawMinutia(image.getImageArray(), x, y, p.angle(), 0, image.getWidth(), image.getHeight(),
                  colour);
    else
      drawMinutia(image.getImageArray(), scaled(x, scale), scaled(y, scale), p.angle(), 0,
                  image.getWidth(), image.getHeight(), colour, half, length, 2);
  }
}

void MinutiaeDrawing::drawTemplateCoresAndDeltas(const Minutiae& m, ColorImage& image,
                                                 const FingerprintBorders* borders, int scale) {
  const FingerprintBorders own(m.getWidth(), m.getHeight());
  const FingerprintBorders& b = borders ? *borders : own;
  const int half = scaled(3, scale);
  // Lines only once they round to at least one pixel.
  const int length = int64_t{20} * scale + 128 >= 256 ? scaled(20, scale) : 0;
  const CoreDelta* items = m.getCoresDeltas();
  for (int i = 0; i < m.getCoreDeltaCount(); ++i) {
    int x, y;
    b.translatePosition_back(items[i].x, items[i].y, x, y);
    // 65335 beside 65535 is the established core colour, kept as it is.
    const uint32_t colour = items[i].kind == 1 ? 65335u : 65535u;
    // No separate case for scale 256 is needed, since scaled then returns its input: (256 * v +
    // 128) >> 8 = v. The frame there has radius 3 and thickness 3, which fills a 7 x 7 square
    // except for its centre.
    drawMinutia(image.getImageArray(), scaled(x, scale), scaled(y, scale), items[i].angle, 0,
                image.getWidth(), image.getHeight(), colour, half, length, 3);
  }
}
