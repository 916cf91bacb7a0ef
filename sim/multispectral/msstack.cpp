// msstack: writes one synthetic multispectral stack as pictures a person can look at.
//   msstack --out DIR [--name 101_1.tif | --source FILE.tif] [--grid tellis|quenby | --size WxH]
//           [--planes N] [--seed S] [--format png|pgm|both]
// Writes plane_00 .. plane_NN, mask, truth and params.txt (one line per plane) into DIR.
//
// Composite viewer: --mode composite runs composite generation 9 on the synthesised stack,
// or on the 8-bit PGM planes given by repeated --plane FILE (with an optional --mask FILE,
// non-zero = finger; all finger without one), and writes the planes, composite,
// details_mask and quality (each block of the quality map drawn 8 x 8) as PGM and PNG
// (--format narrows that). It prints the result code, the best plane and, for a
// synthesised stack, the composite's ridge agreement.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/formation/CompositeRecords.h"
#include "engine/formation/QFXB11INT16.h"
#include "engine/formation/QFXB9INT16.h"
#include "engine/formation/QFXQualityMap.h"
#include "engine/spoof/B9INT16Imp.h"
#include "sim/multispectral/multispectral.h"

namespace {

// Turns command-line options into a stack of equal-sized grey planes and writes pictures of it.
// The stack is either synthesised from a print or read from PGM files; in composite mode both
// kinds become one contiguous pixel buffer plus a mask of one byte per pixel. CompositeMode hands
// these to RunComposite, which runs the engine generation held in g_generation and returns buffers
// of the planes' size, so one writer serves all the pictures. The exit status is 2 for refused
// options or plane files, 1 when synthesis, the engine or a write fails, and 0 otherwise.
int Usage(const char* why) {
  std::fprintf(stderr, "msstack: %s\nusage: msstack --out DIR [--name NAME | --source FILE] "
                       "[--grid tellis|quenby | --size WxH] [--planes N] [--seed S] [--format png|pgm|both]\n"
                       "       [--mode stack|composite] [--generation 9|10|11] [--plane FILE.pgm ... [--mask FILE.pgm]]\n",
               why);
  return 2;
}

// Accepts a whole decimal number within lo..hi, both ends included, and leaves *v untouched on
// failure. "12x" fails because parsing stops at the x, and an empty string because nothing was
// consumed. strtoll saturates on overflow, so a number too long for the type is refused only while
// hi stays below the type's maximum, as it does for each caller here.
bool ParseInt(const char* s, long long lo, long long hi, long long* v) {
  char* end = nullptr;
  const long long x = std::strtoll(s, &end, 10);
  if (!end || *end || end == s || x < lo || x > hi) return false;
  *v = x;
  return true;
}

// A binary 8-bit PGM (P5, maxval 255); false with a reason.
bool ReadPgm(const std::string& path, msim::Gray* out, std::string* error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    *error = "cannot open " + path;
    return false;
  }
  std::string magic;
  long dims[3] = {0, 0, 0};
  f >> magic;
  for (long& d : dims) {
    // Comment lines may stand before each of the three header numbers. None are skipped after the
    // last one, since the bytes there are already pixels.
    while (f >> std::ws && f.peek() == '#') {
      std::string comment;
      std::getline(f, comment);
    }
    // Stopping early leaves the remaining dims at zero, which the check below refuses.
    if (!(f >> d)) break;
  }
  // The limit of 8192 per side keeps the pixel buffer at 64 MiB or less, whatever the header
  // claims.
  if (magic != "P5" || dims[0] <= 0 || dims[1] <= 0 || dims[0] > 8192 || dims[1] > 8192 || dims[2] != 255) {
    *error = path + " is not an 8-bit binary PGM";
    return false;
  }
  // Exactly one whitespace byte separates the maxval from the pixels. Skipping whitespace with
  // std::ws instead would also swallow leading pixels whose values happen to be 9 to 13 or 32.
  f.get();
  out->width = static_cast<int>(dims[0]);
  out->height = static_cast<int>(dims[1]);
  out->pixels.resize(static_cast<size_t>(out->width) * out->height);
  if (!f.read(reinterpret_cast<char*>(out->pixels.data()), static_cast<std::streamsize>(out->pixels.size()))) {
    *error = path + " is cut short";
    return false;
  }
  return true;
}

// What a run gives back. The three buffers hold w * h bytes each, and stay black where the engine
// delivered nothing. bestPlane is set by generation 9 alone and is 0 for the others.
struct Composite {
  unsigned rc = 0;
  unsigned bestPlane = 0;
  std::vector<uint8_t> image, mask, quality;
};

// The generation --generation names: 9, 10 (through the B9 interface) or 11.
int g_generation = 9;

// Generation 10 as the Quenby glue runs it, with the quality map it can make.
Composite RunB9Interface(int w, int h, int planes, std::vector<uint8_t> pixels, const uint8_t* mask) {
  Composite c;
  const size_t n = static_cast<size_t>(w) * h;
  const int bw = w / 8, bh = h / 8;
  // The interface gets its own copy of the mask, so the caller's stays as it was; the mask picture
  // below is drawn from the caller's.
  std::vector<uint8_t> ownMask(mask, mask + n), map(static_cast<size_t>(bw) * bh);
  c.image.assign(n, 0);
  c.quality.assign(n, 0);
  ProcStruct p;
  p.width = w;
  p.height = h;
  p.planeCount = planes;
  p.levelCount = 3;
  // ProcStruct holds bare pointers into the local vectors, so these must not be resized or
  // destroyed before IB9Process returns.
  p.stack = pixels.data();
  p.image = c.image.data();
  p.mask = ownMask.data();
  p.wantQualityMap = 1;
  p.qualityMap = map.data();
  SpoofOut out;
  IB9INT16* b9 = IB9INT16::GetInterface();
  b9->IB9SetProcess(ProcessType_B9);
  c.rc = b9->IB9Process(&p, &out);
  IB9INT16::Destroy();
  c.mask.assign(n, 0);
  // Any non-zero mask byte becomes 255, so that a mask of 0 and 1 is visible as a picture.
  for (size_t i = 0; i < n; ++i) c.mask[i] = mask[i] ? 255 : 0;
  if (c.rc == 0) {
    // Each map cell is spread over its 8 x 8 pixels: x = 17, y = 9 reads column 2 of row 1. Where
    // a side is no multiple of 8 the rest stays black; a width of 100 gives 12 cells, covering
    // columns 0 to 95.
    for (int y = 0; y < bh * 8; ++y)
      for (int x = 0; x < bw * 8; ++x) c.quality[static_cast<size_t>(y) * w + x] = map[(y / 8) * bw + x / 8];
  }
  return c;
}

// Pixels come by value because the engine takes a writable pointer; the caller's planes are
// written out as pictures afterwards and must still be the input.
Composite RunComposite(int w, int h, int planes, std::vector<uint8_t> pixels, const uint8_t* mask) {
  if (g_generation == 10) return RunB9Interface(w, h, planes, std::move(pixels), mask);
  Composite c;
  Config_V1INT16 config(w, h, planes, 3, mask);
  Details_V1INT16 d;
  if (g_generation == 11) {
    QFXB11INT16 b11;
    c.rc = b11.Process(pixels.data(), &config, &d);
  } else {
    QFXB9INT16 b9;
    c.rc = b9.Process(pixels.data(), &config, &d);
    c.bestPlane = b9.bestPlane;
  }
  const size_t n = static_cast<size_t>(w) * h;
  c.image.assign(n, 0);
  c.mask.assign(n, 0);
  c.quality.assign(n, 0);
  // Output and mask are copied only when present and of the expected size, independently of the
  // result code, so a failed run cannot lead to a read past their end.
  if (d.output && d.output->count == n) {
    for (size_t i = 0; i < n; ++i) c.image[i] = static_cast<uint8_t>(d.output->real[i]);
  }
  if (d.mask && d.mask->count == n) {
    for (size_t i = 0; i < n; ++i) c.mask[i] = d.mask->real[i] ? 255 : 0;
  }
  if (c.rc == 0) {
    const int bw = w / 8, bh = h / 8;
    std::vector<unsigned char> map(static_cast<size_t>(bw) * bh);
    QFXQualityMap q;
    // The quality map is worked out from the details record, so this must come before the record
    // is released. A non-zero return leaves the quality picture black without changing the result
    // code.
    if (q.GetQualityMap(map.data(), &d) == 0) {
      for (int y = 0; y < bh * 8; ++y)
        for (int x = 0; x < bw * 8; ++x) c.quality[static_cast<size_t>(y) * w + x] = map[(y / 8) * bw + x / 8];
    }
  }
  // Released last: the image, mask and quality have all been copied out of d by now.
  d.DestroyYHYL();
  return c;
}

// With synth set, the planes and mask come from it and the file arguments are not used. Without
// it, planeFiles must not be empty, which main ensures.
int CompositeMode(const std::string& out, const std::string& format, const msim::Stack* synth,
                  const std::vector<std::string>& planeFiles, const std::string& maskFile) {
  int w = 0, h = 0, planes = 0;
  std::vector<uint8_t> pixels, mask;
  std::string error;
  if (synth) {
    w = synth->width;
    h = synth->height;
    planes = synth->planes;
    pixels = synth->pixels;
    mask = synth->truth.mask;
  } else {
    for (const std::string& file : planeFiles) {
      msim::Gray g;
      if (!ReadPgm(file, &g, &error)) return Usage(error.c_str());
      // The first file fixes the size for the rest. Planes are appended whole, so plane k starts
      // at k * w * h.
      if (planes == 0) {
        w = g.width;
        h = g.height;
      } else if (g.width != w || g.height != h) {
        return Usage("every --plane must have one size");
      }
      pixels.insert(pixels.end(), g.pixels.begin(), g.pixels.end());
      ++planes;
    }
    mask.assign(static_cast<size_t>(w) * h, 1);
    if (!maskFile.empty()) {
      msim::Gray g;
      if (!ReadPgm(maskFile, &g, &error)) return Usage(error.c_str());
      if (g.width != w || g.height != h) return Usage("--mask must have the planes' size");
      for (size_t i = 0; i < mask.size(); ++i) mask[i] = g.pixels[i] ? 1 : 0;
    }
  }
  const Composite c = RunComposite(w, h, planes, pixels, mask.data());
  bool ok = true;
  auto write = [&](const std::string& stem, const uint8_t* px) {
    // The write stands left of && so that it runs even after an earlier failure; the other way
    // round, one failed picture would suppress all later ones.
    if (format != "pgm") ok = msim::WritePng(out + "/" + stem + ".png", w, h, px) && ok;
    if (format != "png") ok = msim::WritePgm(out + "/" + stem + ".pgm", w, h, px) && ok;
  };
  for (int k = 0; k < planes; ++k) {
    char stem[32];
    std::snprintf(stem, sizeof stem, "plane_%02d", k);
    write(stem, pixels.data() + static_cast<size_t>(k) * w * h);
  }
  write("composite", c.image.data());
  write("details_mask", c.mask.data());
  write("quality", c.quality.data());
  std::printf("result %u\nbest plane %u\n", c.rc, c.bestPlane);
  // Only a synthesised stack has a truth to compare with. An entirely black composite has no
  // variance and scores 0.000.
  if (synth) std::printf("ridge agreement %.3f\n", msim::RidgeAgreement(c.image.data(), synth->truth));
  if (!ok) {
    std::fprintf(stderr, "msstack: cannot write into %s\n", out.c_str());
    return 1;
  }
  return c.rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come first: FpdataPath on the next line builds the default source from this folder.
  msim::SetPrintFolder(MSIM_PRINT_FOLDER);
  std::string out, source = msim::FpdataPath("101_1.tif"), format, mode = "stack", maskFile;
  std::vector<std::string> planeFiles;
  msim::StackOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Every option takes a value, so the arguments are read in pairs, and a last word on its own
    // is refused before its name is looked at.
    if (i + 1 >= argc) return Usage(("missing value after " + a).c_str());
    const char* v = argv[++i];
    long long n = 0;
    if (a == "--out") {
      out = v;
    } else if (a == "--name") {
      // The name is joined to the print folder; a file elsewhere goes through --source. Both set
      // the same variable, so the later one wins.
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
      // Only the form is checked here; MakeStack refuses sides that are not multiples of 8 from 8
      // to 4096.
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
    } else if (a == "--mode") {
      mode = v;
      if (mode != "stack" && mode != "composite") return Usage("--mode is stack or composite");
    } else if (a == "--generation") {
      if (!ParseInt(v, 9, 11, &n)) return Usage("--generation is 9, 10 or 11");
      g_generation = static_cast<int>(n);
    } else if (a == "--plane") {
      planeFiles.push_back(v);
    } else if (a == "--mask") {
      maskFile = v;
    } else {
      return Usage(("unknown option " + a).c_str());
    }
  }
  if (out.empty()) return Usage("--out is required");
  if (mode == "stack" && (!planeFiles.empty() || !maskFile.empty())) return Usage("--plane and --mask need --mode composite");
  if (planeFiles.size() > 11) return Usage("at most 11 planes");
  // The default depends on the mode, and --mode may follow other options, so it is chosen only
  // after the loop.
  if (format.empty()) format = mode == "composite" ? "both" : "png";
  // The result is ignored because the folder may already exist. If it could not be made, the
  // writes below fail and report it.
  mkdir(out.c_str(), 0755);
  // Given planes need no print, so this returns before a source is loaded.
  if (mode == "composite" && !planeFiles.empty()) return CompositeMode(out, format, nullptr, planeFiles, maskFile);

  msim::Gray src;
  std::string error;
  msim::Stack s;
  if (!msim::LoadTiff(source, &src, &error) || !msim::MakeStack(src, o, &s, &error)) {
    std::fprintf(stderr, "msstack: %s\n", error.c_str());
    return 1;
  }
  if (mode == "composite") return CompositeMode(out, format, &s, planeFiles, maskFile);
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
      // The agreement is measured on the finished plane, after blur, shift and noise. It is a
      // signed correlation, so a plane of polarity -1, whose ridges are inverted, normally scores
      // below zero.
      std::fprintf(f, "%d %.3f %.3f %d %.3f %.3f %.3f %.3f %.3f %.3f %.3f\n", k, p.contrast, p.offset, p.polarity,
                   p.blur, p.shiftX, p.shiftY, p.vignetting, p.shotNoise, p.noise,
                   msim::RidgeAgreement(s.plane(k), s.truth));
    }
    // Closing flushes buffered text, so a full disk may show only here.
    ok = std::fclose(f) == 0 && ok;
  }
  if (!ok) {
    std::fprintf(stderr, "msstack: cannot write into %s\n", out.c_str());
    return 1;
  }
  return 0;
}
