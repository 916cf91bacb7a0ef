// msmask: a synthesised frame pair of a sensor line, the finger mask the line's generator
// makes of it, and the mask drawn over the first frame (background at a third of its grey).
//   msmask --out DIR [--name 101_1.tif] [--line tellis|quenby|sa] [--seed S] [--limit L] [--magnify F]
// Writes frame_a.png, frame_b.png, truth.png, mask.png and overlay.png into DIR and prints
// the generator's result and the mask's IoU with the truth ellipse.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/formation/MaskGenerationINT16.h"
#include "sim/multispectral/framepairs.h"

int main(int argc, char** argv) {
  msim::SetPrintFolder(MSIM_PRINT_FOLDER);
  std::string out, name = "101_1.tif", line = "quenby";
  unsigned long long seed = 1;
  int limit = 210;
  double magnify = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--out") out = argv[i + 1];
    else if (k == "--name") name = argv[i + 1];
    else if (k == "--line") line = argv[i + 1];
    else if (k == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
    else if (k == "--limit") limit = std::atoi(argv[i + 1]);
    else if (k == "--magnify") magnify = std::atof(argv[i + 1]);
    else {
      std::fprintf(stderr, "msmask: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (out.empty() || (line != "tellis" && line != "quenby" && line != "sa")) {
    std::fprintf(stderr, "usage: msmask --out DIR [--name NAME] [--line tellis|quenby|sa] [--seed S] [--limit L] [--magnify F]\n");
    return 2;
  }
  ::mkdir(out.c_str(), 0755);
  msim::Gray source;
  std::string error;
  if (!msim::LoadTiff(msim::FpdataPath(name), &source, &error)) {
    std::fprintf(stderr, "msmask: %s\n", error.c_str());
    return 1;
  }
  msim::FramePairOptions o;
  o.line = line == "tellis" ? msim::SensorLine::Tellis : line == "sa" ? msim::SensorLine::QuenbySA : msim::SensorLine::Quenby;
  o.seed = seed;
  o.magnify = magnify;
  msim::FramePair pair;
  if (!msim::MakeFramePair(source, o, &pair, &error)) {
    std::fprintf(stderr, "msmask: %s\n", error.c_str());
    return 1;
  }
  const size_t n = size_t(pair.width) * pair.height;
  std::vector<uint8_t> mask(n);
  const int result = line == "sa" ? MakeR66MaskINT16(pair.a.data(), pair.b.data(), mask.data(), pair.width, pair.height)
                                  : MakeMaskINT16(pair.a.data(), pair.b.data(), mask.data(), pair.width, pair.height, limit);
  std::vector<uint8_t> maskPic(n), truthPic(n), overlay(n);
  for (size_t i = 0; i < n; ++i) {
    maskPic[i] = mask[i] ? 255 : 0;
    truthPic[i] = pair.truth[i] ? 255 : 0;
    overlay[i] = mask[i] ? pair.a[i] : static_cast<uint8_t>(pair.a[i] / 3);
  }
  bool ok = msim::WritePng(out + "/frame_a.png", pair.width, pair.height, pair.a.data()) &&
            msim::WritePng(out + "/frame_b.png", pair.width, pair.height, pair.b.data()) &&
            msim::WritePng(out + "/truth.png", pair.width, pair.height, truthPic.data()) &&
            msim::WritePng(out + "/mask.png", pair.width, pair.height, maskPic.data()) &&
            msim::WritePng(out + "/overlay.png", pair.width, pair.height, overlay.data());
  std::printf("result %d iou %.4f\n", result, msim::MaskIoU(mask.data(), pair.truth.data(), n));
  return ok ? 0 : 1;
}
