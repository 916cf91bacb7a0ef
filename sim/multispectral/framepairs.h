// Raw frame pairs and placement sequences for the finger-mask tests: an fpdata print on the
// platen in the native geometry of a sensor line, under two lighting states (finger lit in
// the first frame, dimmer in the second), with the truth ellipse; and the frames of a finger
// moving onto the platen and then resting, with fresh sensor noise in every frame.
//
// Everything is a function of the source image, the options and the seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/multispectral/multispectral.h"

namespace msim {

enum class SensorLine { Tellis, Quenby, QuenbySA };
// Native frames: 624 x 400 Tellis, 528 x 416 Quenby and Quenby SA.
void NativeSize(SensorLine line, int* width, int* height);

struct Lighting {
  double background = 14;  // platen without finger
  double finger = 150;     // mean over the finger
  double ridge = 40;       // ridge amplitude over the finger
};

struct FramePairOptions {
  SensorLine line = SensorLine::Quenby;
  uint64_t seed = 1;
  Lighting first{14, 160, 45};
  Lighting second{12, 60, 15};
  double noise = 2;     // grey-level sigma of each frame
  double magnify = 1;   // the print enlarged by this factor first (a larger finger)
};

struct FramePair {
  int width = 0, height = 0;
  std::vector<uint8_t> a, b;   // the two frames, row-major
  std::vector<uint8_t> truth;  // the print's ellipse, 0 / 1
};

bool MakeFramePair(const Gray& source, const FramePairOptions& options, FramePair* out, std::string* error);

struct PlacementOptions {
  SensorLine line = SensorLine::Quenby;
  uint64_t seed = 1;
  std::vector<int> moving = {12, 8, 5, 3};  // the finger's offset in pixels, one frame each
  int resting = 4;                          // frames at rest after it
  double noise = 1.5;
  double magnify = 1;
};

// The frames in order: one per moving offset (shifted down and right), then the resting ones.
bool MakePlacementSequence(const Gray& source, const PlacementOptions& options, int* width, int* height,
                           std::vector<std::vector<uint8_t>>* frames, std::string* error);

}  // namespace msim
