/*
 * Turns one fingerprint image into synthetic grey frames whose true finger outline is known. Both
 * public builders first call PrintTruth, which enlarges the source and has MakeStack build a
 * single plane just to obtain the ridge pattern and masks, and then call Render once per frame.
 * One random generator, seeded from the options, is handed through the Render calls of a build, so
 * the order of those calls fixes the noise in each frame.
 */
#include "sim/multispectral/framepairs.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace msim {

void NativeSize(SensorLine line, int* width, int* height) {
  *width = line == SensorLine::Tellis ? 624 : 528;
  *height = line == SensorLine::Tellis ? 400 : 416;
}

namespace {

// The source enlarged by `factor`, bilinear.
Gray Magnify(const Gray& s, double factor) {
  if (factor == 1) return s;
  Gray g;
  g.width = std::max(1, int(std::lround(s.width * factor)));
  g.height = std::max(1, int(std::lround(s.height * factor)));
  g.pixels.resize(size_t(g.width) * g.height);
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x) {
      // Sample positions past the last source pixel are held at it. With width 100 and factor 1.5
      // the result is 150 wide, and x = 149 maps to 99.33, held at 99, where x0 and x1 coincide.
      const double fx = std::min(x / factor, s.width - 1.0), fy = std::min(y / factor, s.height - 1.0);
      const int x0 = int(fx), y0 = int(fy), x1 = std::min(x0 + 1, s.width - 1), y1 = std::min(y0 + 1, s.height - 1);
      const double ax = fx - x0, ay = fy - y0;
      auto at = [&](int xx, int yy) { return double(s.pixels[size_t(yy) * s.width + xx]); };
      const double v = (1 - ay) * ((1 - ax) * at(x0, y0) + ax * at(x1, y0)) + ay * ((1 - ax) * at(x0, y1) + ax * at(x1, y1));
      g.pixels[size_t(y) * g.width + x] = static_cast<uint8_t>(std::lround(v));
    }
  return g;
}

// The print's truth on the native frame (one plane of a stack, which centres the source).
bool PrintTruth(const Gray& original, SensorLine line, uint64_t seed, double magnify, Truth* truth,
                std::string* error) {
  const Gray source = Magnify(original, magnify);
  StackOptions so;
  NativeSize(line, &so.width, &so.height);
  so.planes = 1;
  so.seed = seed;
  Stack stack;
  if (!MakeStack(source, so, &stack, error)) return false;
  *truth = std::move(stack.truth);
  return true;
}

uint8_t Clip(double v) { return static_cast<uint8_t>(std::lround(std::min(255.0, std::max(0.0, v)))); }

// One frame of the print under a lighting, shifted by (dx, dy) pixels, with noise.
std::vector<uint8_t> Render(const Truth& t, const Lighting& light, int dx, int dy, double noise, std::mt19937_64& rng) {
  // The distribution needs a positive sigma, so zero noise gets 1 here and the loop then draws
  // nothing.
  std::normal_distribution<double> gauss(0.0, noise > 0 ? noise : 1.0);
  const int w = t.width, h = t.height;
  // Ridge pattern scaled to unit spread.
  double sq = 0, n = 0;
  for (size_t i = 0; i < t.ridge.size(); ++i)
    if (t.mask[i]) {
      sq += double(t.ridge[i]) * t.ridge[i];
      n += 1;
    }
  // Brings the root mean square over the mask to 1, so light.ridge is in grey levels whatever the
  // print's contrast. An empty mask or a flat ridge gives 0 and no pattern.
  const double scale = n > 0 && sq > 0 ? 1.0 / std::sqrt(sq / n) : 0.0;
  std::vector<uint8_t> f(size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int sx = x - dx, sy = y - dy;
      double soft = 0, ridge = 0;
      if (sx >= 0 && sy >= 0 && sx < w && sy < h) {
        const size_t i = size_t(sy) * w + sx;
        soft = t.softMask[i];
        ridge = std::max(-2.5, std::min(2.5, t.ridge[i] * scale));
      }
      // A soft of 0 leaves the background and 1 gives the full finger. With lighting {14, 160, 45}
      // and ridge 1, soft 1 gives 115 and soft 0.5 gives 64.5.
      const double v = light.background + soft * (light.finger - light.background - light.ridge * ridge);
      f[size_t(y) * w + x] = Clip(v + (noise > 0 ? gauss(rng) : 0.0));
    }
  return f;
}

}  // namespace

bool MakeFramePair(const Gray& source, const FramePairOptions& o, FramePair* out, std::string* error) {
  Truth t;
  if (!PrintTruth(source, o.line, o.seed, o.magnify, &t, error)) return false;
  std::mt19937_64 rng(o.seed * 0x9E3779B97F4A7C15ull + 17);
  out->width = t.width;
  out->height = t.height;
  out->a = Render(t, o.first, 0, 0, o.noise, rng);
  out->b = Render(t, o.second, 0, 0, o.noise, rng);
  out->truth = t.mask;
  return true;
}

bool MakePlacementSequence(const Gray& source, const PlacementOptions& o, int* width, int* height,
                           std::vector<std::vector<uint8_t>>* frames, std::string* error) {
  Truth t;
  if (!PrintTruth(source, o.line, o.seed, o.magnify, &t, error)) return false;
  // A different addend from MakeFramePair's gives the two builders different generator seeds: seed
  // 0 becomes 17 there and 29 here.
  std::mt19937_64 rng(o.seed * 0x9E3779B97F4A7C15ull + 29);
  const Lighting light;
  *width = t.width;
  *height = t.height;
  frames->clear();
  for (int offset : o.moving) frames->push_back(Render(t, light, offset, offset, o.noise, rng));
  for (int k = 0; k < o.resting; ++k) frames->push_back(Render(t, light, 0, 0, o.noise, rng));
  return true;
}

}  // namespace msim
