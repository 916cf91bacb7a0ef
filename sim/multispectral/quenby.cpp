/*
 * Maps points between the composite grid and the native frame, and renders a print as two
 * colour-mosaic frames. A capture starts from the truth that MakeStack produces; NativeToGrid
 * finds the grid position under each native pixel and SampleGrid reads the mask and ridge fields
 * there. Those native fields are lit once per lighting state, with one noise stream running
 * through both frames, and binned last on request. Working backwards from native pixels gives each
 * pixel one value, so the warp leaves no holes.
 */
#include "sim/multispectral/quenby.h"

#include <algorithm>
#include <cmath>

namespace msim {

namespace {

// splitmix64 with a Box-Muller normal: the noise depends only on the seed.
class Noise {
 public:
  explicit Noise(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 0x51ED2701ULL) {}
  double Normal() {
    // 1 - Uniform() lies in (0, 1], which keeps the logarithm finite. Each call advances the state
    // twice, so the order of calls fixes the noise.
    const double u1 = 1.0 - Uniform(), u2 = Uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
  }

 private:
  double Uniform() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return ((z ^ (z >> 31)) >> 11) * (1.0 / 9007199254740992.0);
  }
  uint64_t state_;
};

// Bilinear sample of a W x H field; `outside` beyond its pixel centres.
template <class T>
double SampleGrid(const T* f, int W, int H, double r, double c, double outside) {
  // The negated test also sends a NaN position to `outside`.
  if (!(r >= 0 && c >= 0 && r <= H - 1 && c <= W - 1)) return outside;
  // The cell starts at H - 2 at the latest, so r = H - 1 gives fr = 1 instead of reading past the
  // last row.
  const int r0 = std::min(static_cast<int>(r), H - 2 < 0 ? 0 : H - 2);
  const int c0 = std::min(static_cast<int>(c), W - 2 < 0 ? 0 : W - 2);
  const int r1 = std::min(r0 + 1, H - 1), c1 = std::min(c0 + 1, W - 1);
  const double fr = r - r0, fc = c - c0;
  auto at = [&](int rr, int cc) { return static_cast<double>(f[static_cast<size_t>(rr) * W + cc]); };
  return (1 - fr) * ((1 - fc) * at(r0, c0) + fc * at(r0, c1)) + fr * ((1 - fc) * at(r1, c0) + fc * at(r1, c1));
}

uint8_t Clip(double v) { return static_cast<uint8_t>(std::lround(std::min(255.0, std::max(0.0, v)))); }

}  // namespace

// With the default model, 280 x 352 to 528 x 416, grid (176, 40) has u = 0 and v = 100, so s =
// 1.4697 - 0.02 = 1.4497 and the point lands at x = 264, y = 63.03.
void GridToNative(const QuenbyModel& m, double r, double c, int W, int H, int Ws, int Hs, double* x, double* y) {
  const double u = r - H / 2, v = W / 2 - c;
  const double s = m.ks / 1024.0 + m.kr * std::hypot(u, v) / 10000.0;
  *x = Ws / 2 + u * s;
  *y = Hs / 2 - v * s;
}

bool NativeToGrid(const QuenbyModel& m, double x, double y, int W, int H, int Ws, int Hs, double* r, double* c) {
  const double dx = x - Ws / 2, dy = Hs / 2 - y, d = std::hypot(dx, dy);
  const double a = m.ks / 1024.0, b = m.kr / 10000.0;
  // rho (a + b rho) = d, the root nearest the centre.
  double rho;
  if (b == 0) {
    if (a == 0) return false;
    rho = d / a;
  } else {
    const double disc = a * a + 4 * b * d;
    // With b negative the mapped radius peaks at a * a / (4 |b|); a larger d has no grid radius.
    if (disc < 0) return false;
    // At native corner (0, 0) the defaults give d = 336.1, disc = 1.891 and rho about 236.3.
    rho = (-a + std::sqrt(disc)) / (2 * b);
  }
  if (rho < 0 || a + b * rho <= 0) return false;
  // At the centre rho / d would be 0 / 0; 1 / a is its limit.
  const double k = d > 0 ? rho / d : 1 / a;
  *r = dx * k + H / 2;
  *c = W / 2 - dy * k;
  return true;
}

std::vector<uint8_t> WarpToNative(const uint8_t* grid, int W, int H, const QuenbyModel& m, int Ws, int Hs) {
  std::vector<uint8_t> out(static_cast<size_t>(Ws) * Hs, 0);
  for (int y = 0; y < Hs; ++y)
    for (int x = 0; x < Ws; ++x) {
      double r, c;
      if (NativeToGrid(m, x, y, W, H, Ws, Hs, &r, &c))
        out[static_cast<size_t>(y) * Ws + x] = Clip(SampleGrid(grid, W, H, r, c, 0));
    }
  return out;
}

bool MakeQuenbyCapture(const Gray& source, const QuenbyOptions& o, QuenbyCapture* out, std::string* error) {
  StackOptions so;
  so.width = kQuenbyWidth;
  so.height = kQuenbyHeight;
  // Only the stack's truth is used, so the smallest plane count is enough.
  so.planes = 1;
  so.seed = o.seed;
  Stack stack;
  if (!MakeStack(source, so, &stack, error)) return false;
  const Truth& t = stack.truth;
  const int W = t.width, H = t.height, Ws = kQuenbyRawWidth, Hs = kQuenbyRawHeight;
  const size_t n = static_cast<size_t>(Ws) * Hs;

  // The ridge pattern at unit spread over the finger, cut at 2.5.
  double sq = 0, cnt = 0;
  for (size_t i = 0; i < t.ridge.size(); ++i)
    if (t.mask[i]) {
      sq += double(t.ridge[i]) * t.ridge[i];
      cnt += 1;
    }
  // An RMS of 20 turns a ridge value of 60 into 3, cut to 2.5 below. Without a finger the scale is
  // 0, which flattens the ridges and avoids dividing by zero.
  const double scale = cnt > 0 && sq > 0 ? 1 / std::sqrt(sq / cnt) : 0.0;

  // Grid fields under every native pixel.
  std::vector<double> soft(n, 0), ridge(n, 0);
  std::vector<uint8_t> mask(n, 0);
  bool any = false;
  for (int y = 0; y < Hs; ++y)
    for (int x = 0; x < Ws; ++x) {
      double r, c;
      // Pixels the model cannot map keep their zeros and show bare platen.
      if (!NativeToGrid(o.model, x, y, W, H, Ws, Hs, &r, &c)) continue;
      const size_t i = static_cast<size_t>(y) * Ws + x;
      soft[i] = SampleGrid(t.softMask.data(), W, H, r, c, 0);
      ridge[i] = std::max(-2.5, std::min(2.5, SampleGrid(t.ridge.data(), W, H, r, c, 0) * scale));
      mask[i] = soft[i] >= 0.5;
      any = any || mask[i];
    }
  // A print without a finger has no mask to map: it leaves the platen bare.
  const bool finger = std::find(t.mask.begin(), t.mask.end(), 1) != t.mask.end();
  if (finger && !any) {
    if (error) *error = "the model maps the print off the frame";
    return false;
  }

  const bool latent = o.scene == QuenbyScene::Latent, clean = o.scene == QuenbyScene::Clean;
  // A latent's patch, with a 3-pixel soft edge, inside the print; the mask becomes the patch.
  std::vector<double> contact(n, 0);
  if (latent) {
    double cx = Ws / 2.0, cy = Hs / 2.0;
    MaskCentroid(mask.data(), Ws, Hs, &cx, &cy);  // none without a finger, which leaves no film
    const double ax = o.latentPatch[0] / 2, ay = o.latentPatch[1] / 2, edge = 3;
    // The default patch has half-axes 140 and 110, so cx stays in 172 .. 355 and cy in 142 .. 273.
    cx = std::min(std::max(cx, ax + 32), Ws - 33 - ax);
    cy = std::min(std::max(cy, ay + 32), Hs - 33 - ay);
    for (int y = 0; y < Hs; ++y)
      for (int x = 0; x < Ws; ++x) {
        const double e = std::hypot((x - cx) / ax, (y - cy) / ay);
        const size_t i = static_cast<size_t>(y) * Ws + x;
        // The ellipse's edge (e = 1) gives 0.5; one pixel further in along the shorter axis gives
        // 0.83. The factor soft[i] trims the patch where the print ends.
        contact[i] = soft[i] * std::min(1.0, std::max(0.0, 0.5 + (1 - e) * std::min(ax, ay) / edge));
        mask[i] = contact[i] >= 0.5;
      }
  }
  const QuenbyLighting* states[2] = {latent ? &o.latentFirst : &o.first, latent ? &o.latentSecond : &o.second};
  // Both frames draw from this one stream, so the second continues where the first stopped.
  Noise noise(o.seed);
  std::vector<uint8_t> frames(2 * n);
  for (int k = 0; k < 2; ++k) {
    const QuenbyLighting& L = *states[k];
    uint8_t* f = frames.data() + k * n;
    for (int y = 0; y < Hs; ++y)
      for (int x = 0; x < Ws; ++x) {
        const size_t i = static_cast<size_t>(y) * Ws + x;
        const int colour = MosaicColour(y, x);
        double v = L.background[colour];
        if (latent) {
          // An even film, slightly thicker where ridges (dark in the source) touched, lit by
          // grazing light that falls off across the platen.
          const double deposit = o.latentFilm + (1 - o.latentFilm) * std::min(1.0, std::max(0.0, -ridge[i]));
          const double lit = 1 + o.latentSlope[k][0] * (2.0 * x / Ws - 1) + o.latentSlope[k][1] * (2.0 * y / Hs - 1);
          // Gain can fall below zero: the second state's default slopes give about -0.1 at the top
          // right, which is held at 0 so the film never darkens the platen.
          v += contact[i] * deposit * std::max(0.0, lit) * (L.finger[colour] - L.background[colour]);
        } else if (!clean) {
          // Source ridges are negative, so they come out brighter: green in the first state at
          // ridge -1 and full contact is 14 + 126 + 40 = 180.
          v += soft[i] * (L.finger[colour] - L.background[colour] - L.ridge[colour] * ridge[i]);
        }
        f[i] = Clip(v + (o.noise > 0 ? o.noise * noise.Normal() : 0.0));
      }
  }

  // Built locally and moved out at the end, so a failed call leaves *out untouched.
  QuenbyCapture q;
  q.truth = t;
  if (!o.binned) {
    q.width = Ws;
    q.height = Hs;
    q.pixels = std::move(frames);
    q.mask = std::move(mask);
  } else {
    // Each colour's 2 x 2 neighbours (two pixels apart) make one binned pixel of that colour.
    const int bw = kQuenbyBinnedWidth, bh = kQuenbyBinnedHeight;
    const size_t bn = static_cast<size_t>(bw) * bh;
    q.width = bw;
    q.height = bh;
    q.pixels.resize(2 * bn);
    q.mask.resize(bn);
    for (int k = 0; k < 2; ++k)
      for (int y = 0; y < bh; ++y)
        for (int x = 0; x < bw; ++x) {
          // Keeps the parity of y and x, and so the colour: y = 3 starts at row 5 and averages
          // rows 5 and 7.
          const int y0 = 4 * (y >> 1) + (y & 1), x0 = 4 * (x >> 1) + (x & 1);
          int s = 0;
          for (int a = 0; a <= 2; a += 2)
            for (int b = 0; b <= 2; b += 2) s += frames[k * n + static_cast<size_t>(y0 + a) * Ws + x0 + b];
          q.pixels[k * bn + static_cast<size_t>(y) * bw + x] = static_cast<uint8_t>((s + 2) / 4);
        }
    for (int y = 0; y < bh; ++y)
      for (int x = 0; x < bw; ++x) {
        // The mask has no colour, so it takes the adjacent 2 x 2 block; two covered pixels of four
        // are enough.
        int s = 0;
        for (int a = 0; a < 2; ++a)
          for (int b = 0; b < 2; ++b) s += mask[static_cast<size_t>(2 * y + a) * Ws + 2 * x + b];
        q.mask[static_cast<size_t>(y) * bw + x] = s >= 2;
      }
  }
  *out = std::move(q);
  return true;
}

}  // namespace msim
