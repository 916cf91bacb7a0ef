// The Quenby SA line's raw form: what the board delivers for one capture of an fpdata print.
// The presence-detection round is four binned 264 x 208 mosaics (presence light, dark,
// presence light, dark; fresh noise in each), the capture three full 528 x 416 mosaics
// (first and second capture light, dark). The calibration block places the placement
// check's rows and windows on the print as the sensor's calibration would.
//
// Everything is a function of the source image, the options and the seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/usb/EEPROMRecords.h"
#include "sim/multispectral/quenby.h"

namespace msim {

enum class QuenbySAScene { Placed, Empty };

struct QuenbySAOptions {
  uint64_t seed = 1;
  QuenbyModel model;
  QuenbySAScene scene = QuenbySAScene::Placed;
  int shiftRows = 0;  // the print moved on the platen by this many source pixels (down the frame)
  QuenbyLighting presence{{14, 14, 14}, {120, 130, 150}, {30, 32, 36}};  // LED state 3
  QuenbyLighting dark{{3, 3, 3}, {3, 3, 3}, {0, 0, 0}};                 // LED state 4, lights off
  QuenbyLighting first{{12, 14, 16}, {90, 140, 180}, {25, 40, 50}};     // LED state 0
  QuenbyLighting second{{10, 12, 12}, {50, 70, 110}, {12, 18, 25}};     // LED state 1
  double noise = 1;
};

struct QuenbySACapture {
  std::vector<uint8_t> pdStack;  // 4 x 264 x 208, plane after plane
  std::vector<uint8_t> full;     // 3 x 528 x 416: LED 0, LED 1, dark
  std::vector<uint8_t> mask;     // the print's native mask, 528 x 416, 0 / 1
  std::vector<uint8_t> binnedMask;  // 264 x 208
  Truth truth;
  const uint8_t* fullPlane(int k) const { return full.data() + static_cast<size_t>(k) * kQuenbyRawWidth * kQuenbyRawHeight; }
};

bool MakeQuenbySACapture(const Gray& source, const QuenbySAOptions& options, QuenbySACapture* out, std::string* error);

// A calibration block for a print resting where the binned mask shows it: gain codes and
// exposures of the capture steps, the placement check's rows and windows in quads, the row
// weighting origin and a colour calibration. False when the mask holds no print.
bool MakeQuenbySACalibration(const std::vector<uint8_t>& binnedMask, EEPROM_SA_Cal_Format_Type* cal,
                             std::string* error);

}  // namespace msim
