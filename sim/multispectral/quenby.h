// The Quenby lines' raw form: a print on the 280 x 352 composite grid seen through the
// sensor's barrel-distorted optics as two colour-mosaic frames of 528 x 416 (or 264 x 208
// binned), one per lighting state, with the native finger mask; and the same frames of a
// latent print left on the platen (no finger), or of a clean platen.
//
// The optics are the inverse of the correction's model: grid (row r, column c) of W x H
// lies at native column Ws/2 + u s(rho) and row Hs/2 - v s(rho), u = r - H/2,
// v = W/2 - c, rho = |(u, v)|, s(rho) = ks / 1024 + kr rho / 10000; a grid row runs along
// a native column (the composite grid is the native frame's transpose).
//
// Mosaic: blue on even row and column (site A), green where row + column is odd (site B),
// red on odd row and column. The binned frame bins each colour's 2 x 2 neighbours of the
// full frame, keeping that pattern.
//
// Everything is a function of the source image, the options and the seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/multispectral/multispectral.h"

namespace msim {

constexpr int kQuenbyRawWidth = 528, kQuenbyRawHeight = 416;
constexpr int kQuenbyBinnedWidth = 264, kQuenbyBinnedHeight = 208;

struct QuenbyModel {
  int kr = -2;    // radial term, 1/10000 per pixel of radius
  int ks = 1505;  // linear scale, Q10 native pixels per grid pixel
};

// Native position (column x, row y) of grid (row r, column c); the correction's formula in
// double precision.
void GridToNative(const QuenbyModel& m, double r, double c, int W, int H, int Ws, int Hs, double* x, double* y);
// Its inverse; false where no grid position maps to (x, y).
bool NativeToGrid(const QuenbyModel& m, double x, double y, int W, int H, int Ws, int Hs, double* r, double* c);

// A W x H byte plane seen in a Ws x Hs native frame: each native pixel takes the bilinear
// sample at its grid position, 0 off the grid.
std::vector<uint8_t> WarpToNative(const uint8_t* grid, int W, int H, const QuenbyModel& m, int Ws, int Hs);

// Colour of mosaic pixel (row, column): 0 blue (site A), 1 green (site B), 2 red.
inline int MosaicColour(int row, int col) { return (row + col) & 1 ? 1 : (row & 1 ? 2 : 0); }

enum class QuenbyScene { Finger, Latent, Clean };

// Grey levels per colour (blue, green, red) of one lighting state.
struct QuenbyLighting {
  double background[3];  // platen without finger
  double finger[3];      // mean over the finger; for a latent, the film's level
  double ridge[3];       // ridge amplitude over the finger (not used for a latent)
};

struct QuenbyOptions {
  uint64_t seed = 1;
  bool binned = false;
  QuenbyModel model;
  QuenbyScene scene = QuenbyScene::Finger;
  // Skin reflects red most; the second state is dimmer.
  QuenbyLighting first{{12, 14, 16}, {90, 140, 180}, {25, 40, 50}};
  QuenbyLighting second{{10, 12, 12}, {50, 70, 110}, {12, 18, 25}};
  // A latent is a colourless film of skin oil on the glass, left by the pressed part of the
  // fingertip: an elliptical patch (latentPatch, native pixels across and down) about the
  // print's centre, kept 32 pixels inside the frame. It scatters the light that grazes the
  // platen, so its colour is that light's, not skin's: blue-green under the first state
  // (bluer and greener than the platen's dim reddish glow), amber under the second. The film
  // is nearly even (latentFilm of its thickness between ridges), and the grazing light falls
  // off across the platen away from each state's LEDs (latentSlope: gain change from the
  // centre to the right and to the bottom edge). `finger` is the film's level at gain 1.
  QuenbyLighting latentFirst{{12, 14, 16}, {70, 66, 50}, {0, 0, 0}};
  QuenbyLighting latentSecond{{10, 12, 12}, {20, 22, 40}, {0, 0, 0}};
  double latentFilm = 0.95;
  double latentPatch[2] = {280, 220};
  double latentSlope[2][2] = {{0.2, 0.6}, {-0.5, 0.6}};
  double noise = 1;  // grey-level sigma of each full-size frame
};

struct QuenbyCapture {
  int width = 0, height = 0, planes = 2;
  std::vector<uint8_t> pixels;  // the two mosaics, each row-major
  std::vector<uint8_t> mask;    // native 0 / 1 mask of what lies on the platen: the print's
                                // ellipse (also for a clean platen), a latent's patch; empty
                                // for a print without a finger, which shows the bare platen
  Truth truth;                  // the print on the 280 x 352 grid
  const uint8_t* plane(int k) const { return pixels.data() + static_cast<size_t>(k) * width * height; }
};

// False with a reason when the print misses the grid or the model maps nothing.
bool MakeQuenbyCapture(const Gray& source, const QuenbyOptions& options, QuenbyCapture* out, std::string* error);

}  // namespace msim
