/*
 * Expands grey pixels to RGB and overlays fingerprint template marks on them. DrawMinutiae parses
 * the record, asks ColorPixel which offsets belong to a disc and sends each pixel through Paint,
 * which does the bounds check. No state is kept between calls, so the buffer is filled first and
 * drawn on second; filling later would wipe the marks.
 */
#include "pellam/src/imagehelper/ImageHelper.h"

#include <cmath>
#include <cstdlib>

#include "engine/identification/records/ANSI378TemplateUtils.h"

namespace {

constexpr double kPi = 3.14159265;
constexpr int kDiscRadius = 3;
constexpr int kStrokeLength = 14;

struct Colour {
  unsigned char r, g, b;
};

// Signed coordinates let a mark hanging over the left or top edge arrive negative and be dropped
// before the unsigned offset is formed. At width 100, pixel (2, 1) starts at byte (100 + 2) * 3 =
// 306.
void Paint(unsigned char* rgb, uint32_t width, uint32_t height, int64_t x, int64_t y, Colour c) {
  if (x < 0 || y < 0 || x >= int64_t(width) || y >= int64_t(height)) return;
  unsigned char* p = rgb + (std::size_t(y) * width + std::size_t(x)) * 3;
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
}

}  // namespace

ImageHelper::~ImageHelper() = default;

void ImageHelper::FillRGBImageBuffer(const unsigned char* grey, unsigned char* rgb, uint32_t width, uint32_t height) {
  if (grey == nullptr || rgb == nullptr) return;
  const std::size_t pixels = std::size_t(width) * height;
  for (std::size_t i = 0; i < pixels; ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = grey[i];
}

bool ImageHelper::ColorPixel(int xOffset, int yOffset) {
  const int dx = std::abs(xOffset), dy = std::abs(yOffset);
  if (dy == 3) return dx <= 1;
  if (dy == 2) return dx <= 2;
  if (dy <= 1) return dx <= 3;
  return false;
}

void ImageHelper::DrawMinutiae(unsigned char* rgb, uint32_t width, uint32_t height, const unsigned char* tmpl,
                               uint32_t templateSize) {
  if (rgb == nullptr || tmpl == nullptr) return;
  const MinutiaeList minutiae(tmpl, templateSize);
  for (const MinutiaeData& m : minutiae) {
    const Colour c = m.type == 1 ? Colour{255, 0, 0} : Colour{0, 255, 0};
    for (int dy = -kDiscRadius; dy <= kDiscRadius; ++dy)
      for (int dx = -kDiscRadius; dx <= kDiscRadius; ++dx)
        if (ColorPixel(dx, dy)) Paint(rgb, width, height, int64_t(m.x) + dx, int64_t(m.y) + dy, c);
    const double a = m.angle * kPi / 180.0;
    for (int n = 1; n <= kStrokeLength; ++n) {
      const int64_t px = static_cast<int64_t>(m.x + n * std::cos(a));
      // Rows grow downwards, so subtracting the sine turns the angle anticlockwise: at 90 degrees
      // from (50, 50), step 14 lands on (50, 36).
      const int64_t py = static_cast<int64_t>(m.y - n * std::sin(a));
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) Paint(rgb, width, height, px + dx, py + dy, c);
    }
  }
}
