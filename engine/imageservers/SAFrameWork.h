// Frame arithmetic of the SA line after a board-run sequence: the presence frame doubled
// into the native grid, dark-frame subtraction, and the finger-movement correlation.
#pragma once

#include <cstdint>

namespace saframe {

constexpr uint32_t kPDWidth = 264, kPDHeight = 208;
constexpr uint32_t kWidth = 528, kHeight = 416;
constexpr uint32_t kPixels = kWidth * kHeight;
// Correlation below this means the finger moved between the two frames.
constexpr float kMovementLimit = 0.8f;

// 264 x 208 Bayer frame into 528 x 416, each 2 x 2 quad repeated as a 2 x 2 block of quads.
void UpScalePDFrame(const unsigned char* source, unsigned char* destination);
// destination = max(frame - dark, 0) over count pixels; the scalar reference below.
void SubtractDarkFrame(const unsigned char* frame, const unsigned char* dark, unsigned char* destination,
                       uint32_t count = kPixels);
void SubtractDarkFrameScalar(const unsigned char* frame, const unsigned char* dark, unsigned char* destination,
                             uint32_t count);
// Correlation of the dark-corrected grid samples of a and b (528-wide frames of at least
// 237 rows); not a number when either grid is constant. False input pointers give NaN too:
// callers check for null first.
float MovementCorrelation(const unsigned char* a, const unsigned char* b, const unsigned char* dark);

}  // namespace saframe
