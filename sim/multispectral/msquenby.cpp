// msquenby: one synthesised Quenby raw capture as pictures, through the engine's colour and
// distortion correction and its partial masks.
//   msquenby --out DIR [--name 101_1.tif | --source FILE.tif] [--seed S] [--scene finger|latent|clean]
//            [--binned 0|1] [--kr K] [--ks S] [--format png|pgm|both]
// Writes raw_00, raw_01 (the mosaics), mask (native), siteA_0k and siteB_0k (the corrected
// blue and green site planes on the 280 x 352 grid), mask_grid (the corrected mask),
// partial_0k (the five partial masks on the native frame), partial_grid_0k (each remapped
// through its scaled box) and boxes.txt (per partial mask its native rectangle and scaled
// box). A binned frame is not a size the grid's maps take: the corrected planes and the
// remapped masks are left out and the boxes stay empty.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/formation/QFXCDCorrectionAPI.h"
#include "sim/multispectral/quenby.h"

namespace msim {
namespace {

constexpr int kCorePixels = 142;  // the SA pipeline's core square

// Writes the raw pictures, then takes the capture through the correction object in a fixed order:
// CDInit, the whole-frame maps, CDInit2, the partial masks, and release last. Returns 1 when the
// source cannot be read or synthesised, or when a file could not be written; a failed write does
// not stop the remaining ones.
int WriteQuenbyView(const std::string& out, const std::string& source, const QuenbyOptions& o,
                    const std::string& format) {
  Gray src;
  std::string error;
  QuenbyCapture cap;
  if (!LoadTiff(source, &src, &error) || !MakeQuenbyCapture(src, o, &cap, &error)) {
    std::fprintf(stderr, "msquenby: %s\n", error.c_str());
    return 1;
  }
  const int Ws = cap.width, Hs = cap.height, W = kQuenbyWidth, H = kQuenbyHeight;
  const size_t n = static_cast<size_t>(Ws) * Hs, g = static_cast<size_t>(W) * H;
  bool ok = true;
  auto write = [&](const std::string& stem, int w, int h, const uint8_t* px) {
    // Two negative tests let "both" pass each of them. The writer stands before && ok so that it
    // still runs after an earlier failure.
    if (format != "pgm") ok = WritePng(out + "/" + stem + ".png", w, h, px) && ok;
    if (format != "png") ok = WritePgm(out + "/" + stem + ".pgm", w, h, px) && ok;
  };
  // Takes its argument by value, so the caller's mask keeps its values for the correction calls
  // while the copy is stretched to black and white.
  auto picture = [](std::vector<uint8_t> m) {
    for (uint8_t& v : m) v = v ? 255 : 0;
    return m;
  };
  char stem[32];
  for (int k = 0; k < cap.planes; ++k) {
    std::snprintf(stem, sizeof stem, "raw_%02d", k);
    write(stem, Ws, Hs, cap.plane(k));
  }
  write("mask", Ws, Hs, picture(cap.mask).data());

  IQFXCDCorrectionAPI* api = GetQFXCDCorrectionAPI();
  // The cast goes down to the concrete class to reach the second interface of the same object.
  // Nothing is checked at run time, so it holds only while the getter returns a
  // QFXCDCorrectionAPI.
  IQFXCDCorrectionAPI2* api2 = static_cast<IQFXCDCorrectionAPI2*>(static_cast<QFXCDCorrectionAPI*>(api));
  int k[2] = {o.model.kr, o.model.ks};
  api->CDInit(W, H, k);
  const bool full = !o.binned;
  if (full) {
    // a and b each hold two planes back to back: on the 280 x 352 grid g is 98560, so plane 1
    // starts at byte 98560.
    std::vector<uint8_t> a(2 * g, 0), b(2 * g, 0), m(g, 0);
    api->CDProcess(cap.pixels.data(), Ws, Hs, 2, a.data(), b.data(), W, H);
    api->CDProcessMask(cap.mask.data(), Ws, Hs, m.data(), W, H);
    for (int p = 0; p < 2; ++p) {
      std::snprintf(stem, sizeof stem, "siteA_%02d", p);
      write(stem, W, H, a.data() + p * g);
      std::snprintf(stem, sizeof stem, "siteB_%02d", p);
      write(stem, W, H, b.data() + p * g);
    }
    write("mask_grid", W, H, picture(m).data());
  }
  api2->CDInit2(cap.mask.data(), Ws, Hs, W, H, nullptr, kCorePixels);
  std::vector<uint8_t> partial(5 * n, 0), remapped(5 * g, 0);
  api2->CDMakePartialMask2(cap.mask.data(), Ws, Hs, partial.data(), kCorePixels);
  FILE* boxes = std::fopen((out + "/boxes.txt").c_str(), "w");
  if (!boxes) ok = false;
  if (boxes) std::fprintf(boxes, "# mask  native x0 y0 x1 y1  scaled box x0 y0 x1 y1 (rows, then columns)\n");
  for (unsigned i = 0; i < 5; ++i) {
    // In these rectangles x counts rows and y counts columns, as the heading written to boxes.txt
    // says. The scaled box s is also passed to the remap of the same mask below.
    const rect<short> r = api2->GetNonEmptyPartialMaskArea(i), s = api2->GetScaledMapProcessArea(i);
    if (boxes) std::fprintf(boxes, "%u  %d %d %d %d  %d %d %d %d\n", i, r.x0, r.y0, r.x1, r.y1, s.x0, s.y0, s.x1, s.y1);
    std::vector<uint8_t> plane(partial.begin() + i * n, partial.begin() + (i + 1) * n);
    std::snprintf(stem, sizeof stem, "partial_%02u", i);
    write(stem, Ws, Hs, picture(plane).data());
    if (full) {
      api2->CDProcessMask2(partial.data() + i * n, Ws, Hs, remapped.data() + i * g, W, H, s);
      std::vector<uint8_t> gp(remapped.begin() + i * g, remapped.begin() + (i + 1) * g);
      std::snprintf(stem, sizeof stem, "partial_grid_%02u", i);
      write(stem, W, H, picture(gp).data());
    }
  }
  api2->CDRelease2();
  DestroyQFXCDCorrectionAPI();
  // fclose comes first so the file is closed even after a failure, and its result catches buffered
  // text that could not be written out.
  if (boxes) ok = std::fclose(boxes) == 0 && ok;
  if (!ok) {
    std::fprintf(stderr, "msquenby: cannot write into %s\n", out.c_str());
    return 1;
  }
  return 0;
}

bool ParseInt(const char* v, long lo, long hi, long* out) {
  char* end = nullptr;
  const long x = std::strtol(v, &end, 10);
  // end == v catches text without digits and *end catches a tail, as in 12x. On overflow strtol
  // returns the largest or smallest long, which lies outside the ranges passed here. *out is left
  // alone on failure.
  if (!end || *end || end == v || x < lo || x > hi) return false;
  *out = x;
  return true;
}

}  // namespace
}  // namespace msim

int main(int argc, char** argv) {
  msim::SetPrintFolder(MSIM_PRINT_FOLDER);
  std::string out, source = msim::FpdataPath("101_1.tif"), format = "png";
  msim::QuenbyOptions o;
  auto usage = [](const char* why) {
    std::fprintf(stderr,
                 "msquenby: %s\nusage: msquenby --out DIR [--name NAME | --source FILE] [--seed S] "
                 "[--scene finger|latent|clean] [--binned 0|1] [--kr K] [--ks S] [--format png|pgm|both]\n",
                 why);
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage(("missing value after " + a).c_str());
    // Options come in pairs: the value is consumed here, so the loop's own ++i lands on the next
    // option.
    const char* v = argv[++i];
    long x = 0;
    if (a == "--out") {
      out = v;
    } else if (a == "--name") {
      if (std::strchr(v, '/')) return usage("--name takes a file name of the fingerprint folder");
      source = msim::FpdataPath(v);
    } else if (a == "--source") {
      source = v;
    } else if (a == "--seed") {
      char* end = nullptr;
      const unsigned long long s = std::strtoull(v, &end, 10);
      // strtoull accepts a minus sign and wraps, turning -1 into the largest value, so text that
      // begins with one is turned down.
      if (!end || *end || end == v || *v == '-') return usage("--seed is a non-negative integer");
      o.seed = s;
    } else if (a == "--scene") {
      const std::string s = v;
      if (s == "finger") {
        o.scene = msim::QuenbyScene::Finger;
      } else if (s == "latent") {
        o.scene = msim::QuenbyScene::Latent;
      } else if (s == "clean") {
        o.scene = msim::QuenbyScene::Clean;
      } else {
        return usage("--scene is finger, latent or clean");
      }
    } else if (a == "--binned") {
      if (!msim::ParseInt(v, 0, 1, &x)) return usage("--binned is 0 or 1");
      o.binned = x == 1;
    } else if (a == "--kr") {
      if (!msim::ParseInt(v, -1000, 1000, &x)) return usage("--kr is an integer from -1000 to 1000");
      o.model.kr = static_cast<int>(x);
    } else if (a == "--ks") {
      if (!msim::ParseInt(v, 1, 100000, &x)) return usage("--ks is an integer from 1 to 100000");
      o.model.ks = static_cast<int>(x);
    } else if (a == "--format") {
      format = v;
      // Checked here because WriteQuenbyView only tests for "not pgm" and "not png", and would
      // treat an unknown word as both.
      if (format != "png" && format != "pgm" && format != "both") return usage("--format is png, pgm or both");
    } else {
      return usage(("unknown option " + a).c_str());
    }
  }
  if (out.empty()) return usage("--out is required");
  // The result is not looked at, since the folder may already exist; one that cannot be made shows
  // up when the pictures fail to write.
  mkdir(out.c_str(), 0755);
  return msim::WriteQuenbyView(out, source, o, format);
}
