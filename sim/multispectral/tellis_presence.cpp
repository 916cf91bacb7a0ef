#include "sim/multispectral/tellis_presence.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace msim {

namespace {

constexpr double kPlaten = 40;        // every site on an empty platen
constexpr double kBelowLift = 8;      // odd-row sites under a finger
constexpr double kOddColumnLift = 10; // odd-column sites under a finger
constexpr double kValleyLift = 80;    // even-row, even-column sites: valley ...
constexpr double kRidgeLift = 110;    // ... plus this much on a full ridge
constexpr double kLatentLift = 16;    // a trace's ridges (below the mask's threshold)
constexpr double kSemiX = 230, kSemiY = 150;
constexpr double kPrintScale = 500.0 / 603.0;  // frame pixels to print pixels

// Ridge share 0 (valley, background) .. 1 (full ridge) of the print at (u, v), bilinear.
double Ridge(const Gray& print, double u, double v) {
  if (u < 0 || v < 0 || u > print.width - 1 || v > print.height - 1) return 0;
  const int x0 = std::min(static_cast<int>(u), print.width - 2), y0 = std::min(static_cast<int>(v), print.height - 2);
  const double fx = u - x0, fy = v - y0;
  auto at = [&](int x, int y) { return static_cast<double>(print.pixels[static_cast<size_t>(y) * print.width + x]); };
  const double g = (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
                   fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
  return std::clamp((200.0 - g) / 160.0, 0.0, 1.0);
}

}  // namespace

bool MakeTellisPresenceFrame(const Gray& print, const PresenceOptions& o, std::vector<uint8_t>* out,
                             std::string* error) {
  if (o.scene != PresenceScene::EmptyPlaten && (print.width < 2 || print.height < 2 ||
                                                print.pixels.size() != static_cast<size_t>(print.width) * print.height)) {
    if (error != nullptr) *error = "the print is empty";
    return false;
  }
  const int W = kTellisPresenceWidth, H = kTellisPresenceHeight;
  // A print without a finger leaves neither a touch nor a trace.
  const bool onPlaten = o.scene != PresenceScene::EmptyPlaten && HoldsFinger(print);
  out->assign(static_cast<size_t>(W) * H, 0);
  const double cx = W / 2 + o.dx + static_cast<double>(o.moveX) * o.frame;
  const double cy = H / 2 + o.dy + static_cast<double>(o.moveY) * o.frame;
  std::mt19937_64 rng(o.seed * 0x9E3779B97F4A7C15ULL + static_cast<uint64_t>(o.frame) * 0xD1B54A32D192ED03ULL + 41);
  std::normal_distribution<double> gauss(0.0, o.noise > 0 ? o.noise : 1.0);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      double v = kPlaten;
      const double ex = (x - cx) / kSemiX, ey = (y - cy) / kSemiY;
      const bool touched = onPlaten && ex * ex + ey * ey < 1.0;
      if (touched) {
        const double r = Ridge(print, (x - cx) * kPrintScale + print.width / 2.0,
                               (y - cy) * kPrintScale + print.height / 2.0);
        const bool site = (y % 2) == 0 && (x % 2) == 0;
        if (o.scene == PresenceScene::Latent) {
          if (site) v += kLatentLift * r;
        } else if (site) {
          v += kValleyLift + kRidgeLift * r;
        } else {
          v += (y % 2) != 0 ? kBelowLift : kOddColumnLift;
        }
      }
      if (o.noise > 0) v += gauss(rng);
      (*out)[static_cast<size_t>(y) * W + x] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    }
  return true;
}

}  // namespace msim
