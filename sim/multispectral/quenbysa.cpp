#include "sim/multispectral/quenbysa.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace msim {
namespace {

// The print moved down the source by dy pixels; the background (white) fills in.
Gray Shifted(const Gray& g, int dy) {
  if (dy == 0) return g;
  Gray out = g;
  for (int y = 0; y < g.height; ++y) {
    const int sy = y - dy;
    for (int x = 0; x < g.width; ++x)
      out.pixels[static_cast<size_t>(y) * g.width + x] =
          sy >= 0 && sy < g.height ? g.pixels[static_cast<size_t>(sy) * g.width + x] : 255;
  }
  return out;
}

bool Render(const Gray& src, const QuenbySAOptions& o, uint64_t seed, bool binned, QuenbyScene scene,
            const QuenbyLighting& a, const QuenbyLighting& b, QuenbyCapture* out, std::string* error) {
  QuenbyOptions q;
  q.seed = seed;
  q.binned = binned;
  q.model = o.model;
  q.scene = scene;
  q.first = a;
  q.second = b;
  q.noise = o.noise;
  return MakeQuenbyCapture(src, q, out, error);
}

}  // namespace

bool MakeQuenbySACapture(const Gray& source, const QuenbySAOptions& o, QuenbySACapture* out, std::string* error) {
  const Gray src = Shifted(source, o.shiftRows);
  const QuenbyScene pdScene = o.scene == QuenbySAScene::Empty ? QuenbyScene::Clean : QuenbyScene::Finger;
  QuenbySACapture c;
  // Two presence rounds of lit and dark frames, each with noise of its own.
  for (int round = 0; round < 2; ++round) {
    QuenbyCapture q;
    if (!Render(src, o, 4 * o.seed + round, true, pdScene, o.presence, o.dark, &q, error)) return false;
    c.pdStack.insert(c.pdStack.end(), q.pixels.begin(), q.pixels.end());
    if (round == 0) c.binnedMask = q.mask;
  }
  QuenbyCapture lit, dark;
  if (!Render(src, o, 4 * o.seed + 2, false, QuenbyScene::Finger, o.first, o.second, &lit, error)) return false;
  if (!Render(src, o, 4 * o.seed + 3, false, QuenbyScene::Finger, o.dark, o.dark, &dark, error)) return false;
  c.full = lit.pixels;
  c.full.insert(c.full.end(), dark.pixels.begin(), dark.pixels.begin() + static_cast<long>(dark.pixels.size() / 2));
  c.mask = lit.mask;
  c.truth = lit.truth;
  *out = std::move(c);
  return true;
}

bool MakeQuenbySACalibration(const std::vector<uint8_t>& m, EEPROM_SA_Cal_Format_Type* cal, std::string* error) {
  const int bw = kQuenbyBinnedWidth, bh = kQuenbyBinnedHeight, qc = bw / 2, qr = bh / 2;
  if (m.size() != static_cast<size_t>(bw) * bh) {
    if (error) *error = "the mask is not 264 x 208";
    return false;
  }
  // The print in quads (the top-left pixel of each 2 x 2).
  int top = qr, bottom = -1, left = qc, right = -1;
  double sr = 0, sc = 0, n = 0;
  for (int q = 0; q < qr; ++q)
    for (int j = 0; j < qc; ++j)
      if (m[static_cast<size_t>(2 * q) * bw + 2 * j]) {
        top = std::min(top, q);
        bottom = std::max(bottom, q);
        left = std::min(left, j);
        right = std::max(right, j);
        sr += q;
        sc += j;
        n += 1;
      }
  if (n == 0) {
    if (error) *error = "no print in the mask";
    return false;
  }
  auto clamp = [](int v, int lo, int hi) { return std::max(lo, std::min(hi, v)); };
  const int cr = clamp(static_cast<int>(std::lround(sr / n)), 25, 80);
  const int cc = clamp(static_cast<int>(std::lround(sc / n)), 9, 124);
  EEPROM_SA_Cal_Format_Type c;
  std::memset(&c, 0, sizeof c);
  c.PD_Byte = 1;
  c.Gain_Codes[0] = 0x10;  // presence steps: twice the base gain
  c.Gain_Codes[1] = 0x10;  // first capture light
  c.Gain_Codes[2] = 0x18;  // second capture light and dark
  c.Exposure[0] = 320;
  c.Exposure[1] = 508;
  c.Exposure[2] = 508;
  uint8_t* b = reinterpret_cast<uint8_t*>(&c);
  b[11] = static_cast<uint8_t>(cr);
  b[19] = static_cast<uint8_t>(cc);
  // Side window to the left of the centre, still on the print.
  b[17] = static_cast<uint8_t>(clamp(std::max(cc - 10, left + 13), 11, 128));
  // Upper and lower reference rows just off the print, where only the platen is lit.
  b[20] = static_cast<uint8_t>(clamp(top - 10, 0, 87));
  b[21] = static_cast<uint8_t>(clamp(bottom + 12, 18, 108));
  // Edge window a few quads inside the print's left side; check windows on the centre column.
  b[22] = static_cast<uint8_t>(clamp(left - 3, 0, 120));
  b[23] = static_cast<uint8_t>(clamp(cc + 5, 7, 134));
  const float rowOrigin = 120.0f;
  std::memcpy(b + 24, &rowOrigin, sizeof rowOrigin);
  const uint8_t colour[6] = {150, 180, 160, 140, 170, 150};
  std::memcpy(c.Color_Cal, colour, sizeof colour);
  *cal = c;
  return true;
}

}  // namespace msim
