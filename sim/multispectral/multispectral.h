// Seeded multispectral capture stacks made from real 500 ppi fingerprint images, for the
// image-formation tests: N planes of one finger under different lighting, each with its
// own contrast, offset, ridge polarity, blur, sub-pixel shift, vignetting and noise, with
// the truth they were made from (the ridge pattern, a finger mask and its centroid) and the
// measures that score a formed image against that truth.
//
// Everything is a function of the source image, the options and the seed: the same
// arguments give the same bytes. Plane k's parameters and noise come from streams of their
// own, so they do not depend on how many planes follow.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace msim {

// The composite grids of the two sensor lines.
constexpr int kTellisWidth = 352, kTellisHeight = 544;
constexpr int kQuenbyWidth = 280, kQuenbyHeight = 352;
constexpr int kMaxPlanes = 22;

struct Gray {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;  // row-major
};

// An 8-bit grey TIFF read in place (the engine's own reader). False with a reason.
bool LoadTiff(const std::string& path, Gray* out, std::string* error);
// The folder of the real prints (the repository's testdata/fvc2002_db1_b): the simulator
// knows no fixed path, its callers give it the folder (the tests and benchmarks through
// multispectral_sim_testdata, the tools from the build) before naming prints.
void SetPrintFolder(const std::string& folder);
// <print folder>/<name>, and the 80 names 101_1.tif .. 110_8.tif.
std::string FpdataPath(const std::string& name);
std::vector<std::string> FpdataNames();

// Whether the print holds a finger: 100 of its pixels vary at the scale of ridges by more than
// 2 grey levels (RidgeSpread). An even print holds none, nor does uneven light (a ramp, a
// vignette, a wave); every form shows it as the bare platen (no mask, no skin, no latent).
// Worked out once per print and kept.
bool HoldsFinger(const Gray& print);
// What is left of the print once its smooth trend is taken out, as the spread (standard
// deviation over 17 x 17) that its 100 most varied pixels reach, 16 pixels or more inside its
// edges, in grey levels: tens for ridges, half a grey level for smooth light, whose
// quantisation is all that is left of it. 0 for a print too small to tell.
double RidgeSpread(const Gray& print);

struct PlaneParams {
  double contrast = 30;    // ridge amplitude in grey levels (5 .. 60)
  double offset = 128;     // mean grey level
  int polarity = 1;        // +1: ridges dark as in the source; -1: ridges bright
  double blur = 1;         // Gaussian sigma in pixels (0.5 .. 2)
  double shiftX = 0;       // sub-pixel shift of the pattern, pixels (0 .. 1)
  double shiftY = 0;
  double vignetting = 0;   // brightness falls by this share at the frame's corners
  double shotNoise = 0.1;  // noise variance per grey level of signal
  double noise = 1;        // constant noise sigma, grey levels
};

// Plane k's parameters as the seed draws them.
PlaneParams DrawPlaneParams(uint64_t seed, int plane);

struct Truth {
  int width = 0, height = 0;
  std::vector<float> ridge;      // source with its local mean removed; 0 off the source
  std::vector<float> softMask;   // ellipse over the print, soft edge, 0 .. 1; 0 without a finger
  std::vector<uint8_t> mask;     // 1 where softMask >= 0.5
  double centroidX = 0, centroidY = 0;  // of mask; 0, 0 when it is empty
};

struct StackOptions {
  int width = kTellisWidth;   // multiple of 8
  int height = kTellisHeight; // multiple of 8
  int planes = 4;             // 1 .. 22
  uint64_t seed = 1;
  // One entry per plane to set the parameters; empty: drawn from the seed.
  std::vector<PlaneParams> params;
};

struct Stack {
  int width = 0, height = 0, planes = 0;
  std::vector<uint8_t> pixels;  // plane after plane, each row-major
  std::vector<PlaneParams> params;
  Truth truth;
  const uint8_t* plane(int k) const { return pixels.data() + static_cast<size_t>(k) * width * height; }
};

// The source centred on the frame (cut where the frame is smaller, background where it is
// larger). False with a reason for sizes or plane counts out of range, params of the wrong
// count, or a finger that misses the frame; a print without a finger gives an empty mask.
bool MakeStack(const Gray& source, const StackOptions& options, Stack* out, std::string* error);

// Normalised cross-correlation of the image with its local mean removed and the truth
// ridge pattern, inside the mask eroded by 16 pixels; its sign gives the polarity (+1 for
// ridges dark). 0 when the eroded mask is empty.
double RidgeAgreement(const uint8_t* image, const Truth& truth);
// Intersection over union of two 0/1 masks of n pixels (1 when both are empty).
double MaskIoU(const uint8_t* a, const uint8_t* b, size_t n);
double CentroidError(double ax, double ay, double bx, double by);
// Centroid of a 0/1 mask; false when it is empty.
bool MaskCentroid(const uint8_t* mask, int width, int height, double* x, double* y);

// 8-bit grey files. False when the file cannot be written.
bool WritePgm(const std::string& path, int width, int height, const uint8_t* pixels);
bool WritePng(const std::string& path, int width, int height, const uint8_t* pixels);
// The truth as pictures: ridge pattern around 128, mask 0 / 255.
std::vector<uint8_t> TruthPicture(const Truth& truth);
std::vector<uint8_t> MaskPicture(const Truth& truth);

}  // namespace msim
