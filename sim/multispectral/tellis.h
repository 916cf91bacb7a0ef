// The Tellis sensor's raw form for the pre-processing tests: four 624 x 400 Bayer frames at
// 603 dpi in native orientation (the composite grid's transpose), lit by a vignetting that
// a spline calibration block describes, with a grey reference patch and the native finger
// mask. The block is fitted by least squares to a seeded vignetting model and written in
// the sensor's format (thin-plate spline of 41 centres plus an affine term per plane and
// Bayer position), 1260 bytes, inside a 4176-byte calibration record at byte 80.
//
// Everything is a function of the arguments and the seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/multispectral/multispectral.h"

namespace msim {

constexpr int kTellisRawWidth = 624, kTellisRawHeight = 400, kTellisRawPlanes = 4;
constexpr int kTellisRawDpi = 603;
constexpr int kTellisBlockBytes = 1260, kTellisRecordBytes = 4176, kTellisBlockOffset = 80;
// The grey reference patch: rows 360-399, columns 0-79, never finger.
constexpr int kGrayPatchRow = 360, kGrayPatchCols = 80;

struct TellisCalibration {
  std::vector<uint8_t> block;   // 1260 bytes
  std::vector<uint8_t> record;  // 4176 bytes, the block at byte 80
};

// The fitted block of three sets; the peak of every surface lies between 150 and 220 and
// the surfaces fall to about half toward the frame's corners. Both green sites alike.
TellisCalibration MakeTellisCalibration(uint64_t seed);

// Double-precision value of the block's surface of set (1..n) and Bayer position c (0..3)
// at cell column i and cell row j (before the block's origin is taken off).
double BlockSurface(const uint8_t* block, int set, int colour, double i, double j);

struct TellisOptions {
  uint64_t seed = 1;
  bool finger = true;      // false: a flat white target (reflectance 1), no patch, no mask
  double noise = 1;        // grey-level sigma; 0 for noise-free frames
};

struct TellisCapture {
  int width = kTellisRawWidth, height = kTellisRawHeight, planes = kTellisRawPlanes;
  std::vector<uint8_t> pixels;  // plane after plane, each row-major
  std::vector<uint8_t> mask;    // native finger mask, 0 / 1
  TellisCalibration calibration;
  const uint8_t* plane(int k) const { return pixels.data() + static_cast<size_t>(k) * width * height; }
};

// Planes 0..2 are lit by sets 1..3, plane 3 by set 3. False with a reason.
bool MakeTellisCapture(const Gray& source, const TellisOptions& options, TellisCapture* out, std::string* error);

}  // namespace msim
