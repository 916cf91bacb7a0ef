// msstack: writes one synthetic multispectral stack as pictures a person can look at.
//   msstack --out DIR [--name 101_1.tif | --source FILE.tif] [--grid tellis|quenby | --size WxH]
//           [--planes N] [--seed S] [--format png|pgm|both]
// Writes plane_00 .. plane_NN, mask, truth and params.txt (one line per plane) into DIR.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/multispectral/multispectral.h"

namespace {

int Usage(const char* why) {
  std::fprintf(stderr, "msstack: %s\nusage: msstack --out DIR [--name NAME | --source FILE] "
                       "[--grid tellis|quenby | --size WxH] [--planes N] [--seed S] [--format png|pgm|both]\n",
               why);
  return 2;
}

bool ParseInt(const char* s, long long lo, long long hi, long long* v) {
  char* end = nullptr;
  const long long x = std::strtoll(s, &end, 10);
  if (!end || *end || end == s || x < lo || x > hi) return false;
  *v = x;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, source = msim::FpdataPath("101_1.tif"), format = "png";
  msim::StackOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return Usage(("missing value after " + a).c_str());
    const char* v = argv[++i];
    long long n = 0;
    if (a == "--out") {
      out = v;
    } else if (a == "--name") {
      if (std::strchr(v, '/')) return Usage("--name takes a file name of the fingerprint folder");
      source = msim::FpdataPath(v);
    } else if (a == "--source") {
      source = v;
    } else if (a == "--grid") {
      if (!std::strcmp(v, "tellis")) {
        o.width = msim::kTellisWidth;
        o.height = msim::kTellisHeight;
      } else if (!std::strcmp(v, "quenby")) {
        o.width = msim::kQuenbyWidth;
        o.height = msim::kQuenbyHeight;
      } else {
        return Usage("--grid is tellis or quenby");
      }
    } else if (a == "--size") {
      int w = 0, h = 0;
      char x = 0;
      if (std::sscanf(v, "%d%c%d", &w, &x, &h) != 3 || x != 'x') return Usage("--size is WxH");
      o.width = w;
      o.height = h;
    } else if (a == "--planes") {
      if (!ParseInt(v, 1, msim::kMaxPlanes, &n)) return Usage("--planes is 1 to 22");
      o.planes = static_cast<int>(n);
    } else if (a == "--seed") {
      if (!ParseInt(v, 0, (1LL << 62), &n)) return Usage("--seed is a non-negative integer");
      o.seed = static_cast<uint64_t>(n);
    } else if (a == "--format") {
      format = v;
      if (format != "png" && format != "pgm" && format != "both") return Usage("--format is png, pgm or both");
    } else {
      return Usage(("unknown option " + a).c_str());
    }
  }
  if (out.empty()) return Usage("--out is required");
  mkdir(out.c_str(), 0755);

  msim::Gray src;
  std::string error;
  msim::Stack s;
  if (!msim::LoadTiff(source, &src, &error) || !msim::MakeStack(src, o, &s, &error)) {
    std::fprintf(stderr, "msstack: %s\n", error.c_str());
    return 1;
  }
  bool ok = true;
  auto write = [&](const std::string& stem, const uint8_t* pixels) {
    if (format != "pgm") ok = msim::WritePng(out + "/" + stem + ".png", s.width, s.height, pixels) && ok;
    if (format != "png") ok = msim::WritePgm(out + "/" + stem + ".pgm", s.width, s.height, pixels) && ok;
  };
  for (int k = 0; k < s.planes; ++k) {
    char stem[32];
    std::snprintf(stem, sizeof stem, "plane_%02d", k);
    write(stem, s.plane(k));
  }
  write("mask", msim::MaskPicture(s.truth).data());
  write("truth", msim::TruthPicture(s.truth).data());
  FILE* f = std::fopen((out + "/params.txt").c_str(), "w");
  if (!f) ok = false;
  if (f) {
    std::fprintf(f, "# %dx%d seed %llu, centroid %.2f %.2f\n", s.width, s.height,
                 static_cast<unsigned long long>(o.seed), s.truth.centroidX, s.truth.centroidY);
    std::fprintf(f, "# plane contrast offset polarity blur shiftX shiftY vignetting shotNoise noise agreement\n");
    for (int k = 0; k < s.planes; ++k) {
      const msim::PlaneParams& p = s.params[k];
      std::fprintf(f, "%d %.3f %.3f %d %.3f %.3f %.3f %.3f %.3f %.3f %.3f\n", k, p.contrast, p.offset, p.polarity,
                   p.blur, p.shiftX, p.shiftY, p.vignetting, p.shotNoise, p.noise,
                   msim::RidgeAgreement(s.plane(k), s.truth));
    }
    ok = std::fclose(f) == 0 && ok;
  }
  if (!ok) {
    std::fprintf(stderr, "msstack: cannot write into %s\n", out.c_str());
    return 1;
  }
  return 0;
}
