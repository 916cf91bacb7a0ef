#include "sim/multispectral/quenby_presence.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <random>

#include "sim/multispectral/quenby.h"

namespace msim {
namespace quenby_presence {

namespace {

constexpr int kW = msim::kQuenbyRawWidth, kH = msim::kQuenbyRawHeight;

// Exposure lighting whose blue and green means over the statistics window lie inside 98 .. 216.
msim::QuenbyOptions ExposureOptions(Exposure scene, uint64_t seed) {
  msim::QuenbyOptions o;
  o.seed = seed;
  o.first = {{12, 14, 16}, {150, 160, 200}, {25, 35, 40}};
  o.second = {{10, 12, 12}, {125, 130, 170}, {20, 28, 30}};
  o.scene = scene == Exposure::Latent ? msim::QuenbyScene::Latent
            : scene == Exposure::Clean ? msim::QuenbyScene::Clean
                                       : msim::QuenbyScene::Finger;
  return o;
}

std::mutex g_Lock;

// The print as every frame maker reads it.
bool LoadPrint(const std::string& path, msim::Gray* source, std::string* error) {
  if (!msim::LoadTiff(path, source, error)) return false;
  if (source->width > kMaxPrintSide || source->height > kMaxPrintSide) {
    if (error)
      *error = std::to_string(source->width) + " x " + std::to_string(source->height) +
               " is larger than the simulated sensor takes (" + std::to_string(kMaxPrintSide) + " x " +
               std::to_string(kMaxPrintSide) + ")";
    return false;
  }
  return true;
}

// Made on first use and never destroyed: the finger feeder makes prints from a thread it
// starts while its library loads, before this file's statics would be built, and until exit.
std::map<std::string, msim::QuenbyCapture>& Prints() {
  static auto* prints = new std::map<std::string, msim::QuenbyCapture>;
  return *prints;
}

// The print under the first lighting, made once per file.
const msim::QuenbyCapture* Print(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_Lock);
  auto& prints = Prints();
  auto it = prints.find(path);
  if (it != prints.end()) return &it->second;
  msim::Gray source;
  std::string error;
  if (!LoadPrint(path, &source, &error)) return nullptr;
  msim::QuenbyCapture capture;
  msim::QuenbyOptions o = ExposureOptions(Exposure::Finger, 1);
  o.noise = 0;
  if (!msim::MakeQuenbyCapture(source, o, &capture, &error)) return nullptr;
  return &prints.emplace(path, std::move(capture)).first->second;
}

std::string PathOf(const std::string& name) { return msim::FpdataPath(name.substr(name.find('/') + 1)); }

}  // namespace

bool MakePresenceFrame(const std::string& name, const Options& options, int index, std::vector<unsigned char>* frame) {
  return MakePresenceFrameFromFile(PathOf(name), options, index, frame);
}

bool MakeExposureFrames(const std::string& name, Exposure scene, uint64_t seed, std::vector<unsigned char>* planes) {
  return MakeExposureFramesFromFile(PathOf(name), scene, seed, planes);
}

bool MakePresenceFrameFromFile(const std::string& path, const Options& options, int index,
                               std::vector<unsigned char>* frame) {
  const msim::QuenbyCapture* print = options.scene == Scene::Finger ? Print(path) : nullptr;
  if (options.scene == Scene::Finger && print == nullptr) return false;
  std::mt19937_64 gen(options.seed * 7919 + static_cast<uint64_t>(index));
  std::normal_distribution<double> noise(0, 1.5);
  frame->assign(static_cast<size_t>(kW) * kH, 0);
  const int c0 = options.centreColumn;
  for (int r = 0; r < kH; ++r) {
    for (int c = 0; c < kW; ++c) {
      // The lit strip, with an 8-pixel fall-off on each side.
      const int outside = std::max(std::max(c0 - 64 - c, c - (c0 + 63)), 0);
      const double lit = std::max(0.0, 1.0 - outside / 8.0);
      double skin = 0;  // the print's first-lighting value at this pixel, same mosaic colour
      const int sr = r - options.shiftRows, sc = c - options.shiftColumns;
      if (print != nullptr && sr >= 0 && sr < kH && sc >= 0 && sc < kW) {
        const size_t i = static_cast<size_t>(sr) * kW + sc;
        // The mosaic colour follows the sensor, so keep the source pixel's parity.
        if (msim::MosaicColour(sr, sc) == msim::MosaicColour(r, c) && print->mask[i]) skin = print->plane(0)[i];
      }
      double v;
      switch (msim::MosaicColour(r, c)) {
        case 0: v = 18 + lit * skin * 1.05; break;           // blue: bright under the strip
        case 2: v = 14 + 0.12 * skin; break;                 // red: dim everywhere
        default: v = 16 + lit * skin * 0.5; break;           // green
      }
      v += noise(gen);
      (*frame)[static_cast<size_t>(r) * kW + c] = static_cast<unsigned char>(std::min(255.0, std::max(0.0, v + 0.5)));
    }
  }
  return true;
}

bool MakeExposureFramesFromFile(const std::string& path, Exposure scene, uint64_t seed,
                                std::vector<unsigned char>* planes) {
  msim::Gray source;
  std::string error;
  if (!LoadPrint(path, &source, &error)) return false;
  msim::QuenbyCapture capture;
  if (!msim::MakeQuenbyCapture(source, ExposureOptions(scene, seed), &capture, &error)) return false;
  *planes = capture.pixels;
  return true;
}

bool CheckPrintFile(const std::string& path, int* width, int* height, std::string* reason) {
  msim::Gray source;
  std::string error;
  msim::QuenbyCapture capture;
  if (!LoadPrint(path, &source, &error) ||
      !msim::MakeQuenbyCapture(source, ExposureOptions(Exposure::Finger, 1), &capture, &error)) {
    // The reader's reasons begin with the path.
    if (error.compare(0, path.size() + 2, path + ": ") == 0) error.erase(0, path.size() + 2);
    if (reason) *reason = error;
    return false;
  }
  if (width) *width = source.width;
  if (height) *height = source.height;
  return true;
}

std::string PlatenPlacement(int width, int height) {
  const int W = msim::kQuenbyWidth, H = msim::kQuenbyHeight;
  const std::string frame = "the platen's " + std::to_string(W) + " x " + std::to_string(H);
  const auto how = [](int side, int room) { return side > room ? "cropped" : side < room ? "padded" : ""; };
  const std::string across = how(width, W), down = how(height, H);
  if (across.empty() && down.empty()) return "fills " + frame;
  if (across == down || down.empty()) return across + " to " + frame + ", centred";
  if (across.empty()) return down + " to " + frame + ", centred";
  return across + " across and " + down + " down to " + frame + ", centred";
}

}  // namespace quenby_presence
}  // namespace msim
