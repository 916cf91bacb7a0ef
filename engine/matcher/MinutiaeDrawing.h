// Marks of minutiae, cores and deltas on a colour image for display: a square frame around
// each point and short lines in its direction. Pixels are 32-bit 0x00RRGGBB words, row-major
// with the width as stride; nothing is drawn outside the image.
#pragma once

#include <cstdint>

#include "engine/matcher/ColorImage.h"
#include "engine/matcher/FingerprintBorders.h"

class Minutiae;

class MinutiaeDrawing {
 public:
  // The frame of the pixels (x + dx, y + dy) with |dx|, |dy| <= radius and
  // max(|dx|, |dy|) > radius - thickness, then `thickness` parallel lines of `length` pixels
  // along 4 x angle (angle in 256 steps a turn), successive lines one pixel apart across
  // the line's main direction. No lines when length or thickness is below 1.
  static void drawMinutia(uint32_t* pixels, int x, int y, int angle, int unused, int width,
                          int height, uint32_t colour, int radius, int length, int thickness);
  // The fixed form: radius 4, thickness 1, one line of 15 pixels.
  static void drawMinutia(uint32_t* pixels, int x, int y, int angle, int unused, int width,
                          int height, uint32_t colour);

  // Every minutia of the template (0xFF an ending, 0xFF0000 a bifurcation) at its position
  // mapped back through the borders (none: borders of the template's size) and scaled by
  // scale / 256.
  static void drawTemplateMinutiae(const Minutiae& m, ColorImage& image,
                                   const FingerprintBorders* borders, int scale);
  // Every core (65335) and delta (65535) of the template, mapped and scaled likewise.
  static void drawTemplateCoresAndDeltas(const Minutiae& m, ColorImage& image,
                                         const FingerprintBorders* borders, int scale);
};
