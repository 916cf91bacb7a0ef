// Captures for the colour and pipeline tests: raw Bayer frames and plane stacks made by the
// multispectral synthesiser from a real fingerprint image, five partial masks cut around
// the finger's centroid, and a formation double that fills the composite records as the
// composites lay them out (chosen coefficients, magnitudes and low-pass planes).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/imgmath/ParallelScheduler.h"
#include "engine/spoof/SpoofFormationSeam.h"
#include "engine/tests/scoped_pool.h"

namespace spooftest {

using pooltest::Pool;

struct Frames {
  int width = 0, height = 0, planes = 0;
  std::vector<unsigned char> pixels;   // planes x width x height
  std::vector<unsigned char> mask;     // width x height, 0 / 1
  std::vector<unsigned char> partial;  // five planes of width x height
};

// `planes` frames of width x height synthesised from fingerprint `name` with `seed`.
Frames SynthFrames(int width, int height, int planes, uint64_t seed, const std::string& name = "101_1.tif");
// Plane 0 the p x p square around the mask's centroid, planes 1..4 the quadrants without
// it, all inside the mask.
std::vector<unsigned char> CutPartialMasks(const std::vector<unsigned char>& mask, int width, int height, int p);
// Nearest-neighbour resampling of byte planes.
std::vector<unsigned char> Resample(const unsigned char* in, int w, int h, int W, int H, int planes);

class FakeFormation : public spoofseam::Formation {
 public:
  // Composite output and its placement.
  unsigned compositeCode = 0;
  unsigned outCols = 0, outRows = 0;
  int xOffset = 0, yOffset = 0;
  std::vector<short> outValues;  // empty: a ramp
  // Sub-band geometry: level-3 grid, images, low-pass size (0: twice the grid).
  unsigned gridCols = 0, gridRows = 0, images = 4;
  unsigned lowCols = 0, lowRows = 0;
  bool dropLevel3 = false;
  uint64_t seed = 5;
  // Sizes the mask doubles work on.
  int rawWidth = 0, rawHeight = 0, procWidth = 0, procHeight = 0;
  unsigned qualityCode = 0;
  int maskCode = 0;
  bool correction = true, cdInitResult = true;

  // What the pipeline handed over.
  int b9Calls = 0, b11Calls = 0, qualityCalls = 0, maskCalls = 0, correctionCalls = 0;
  uint32_t seenPlanes = 0;
  int32_t seenDropped = 0, seenRequest = 0;
  uint8_t seenSpoof = 0, seenQuality = 0, seenGenerate = 1;
  std::vector<unsigned char> seenStack;

  unsigned RunB9(unsigned char* stack, Config_V1INT16* config, Details_V1INT16* details) override;
  unsigned RunB11(unsigned char* stack, Config_V1INT16* config, Details_V1INT16* details) override;
  unsigned QualityMap(unsigned char* out, Details_V1INT16* details) override;
  int MakePartialMasks(unsigned char* mask, unsigned char* out, int p) override;
  int ScaleImageStack(unsigned char* in, unsigned char* out, int planes) override;
  bool HasCorrection2() override;
  bool CDInit2(const unsigned char* mask, int Ws, int Hs, int W, int H, const int* rects, int p) override;
  void CDMakePartialMask2(const unsigned char* mask, int W, int H, unsigned char* out, int p) override;
  spoofseam::Area GetScaledMapProcessArea(unsigned i) override;
  void CDProcessMask2(const unsigned char* src, int Ws, int Hs, unsigned char* dst, int W, int H,
                      const spoofseam::Area& area) override;
  void CDRelease2() override;

 private:
  unsigned Fill(unsigned char* stack, Config_V1INT16* config, Details_V1INT16* details);
};

// Installs a formation for the scope.
class FormationScope {
 public:
  explicit FormationScope(spoofseam::Formation* f) { spoofseam::testing::Install(f); }
  ~FormationScope() { spoofseam::testing::Install(nullptr); }
};

}  // namespace spooftest
