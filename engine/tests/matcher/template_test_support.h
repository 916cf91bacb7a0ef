// Templates for the template-model tests, built from a fixed seed: minutiae spread over the
// image, smooth ridges traced at 13-pixel spacing, cores and deltas; and file bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/matcher/Minutiae.h"

namespace templatetest {

struct Spec {
  int width = 388;
  int height = 374;
  int minutiae = 40;
  int ridges = 0;
  int coresDeltas = 0;
  uint32_t seed = 38;
};

std::unique_ptr<Minutiae> makeTemplate(const Spec& spec);
// A ridge of `points` points 13 pixels apart from (x, y) (pixels) along a direction in
// 1024 steps that turns by `turn` a step; points in 1/1024 pixel.
std::vector<IntCouple> tracedRidge(int x, int y, int direction, int turn, int points);
std::vector<uint8_t> saved(Minutiae& t);
std::vector<uint8_t> readFile(const std::string& path);
std::string hex(const uint8_t* p, size_t n);

}  // namespace templatetest
