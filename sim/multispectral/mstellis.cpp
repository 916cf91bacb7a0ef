// mstellis: one synthesised Tellis capture as pictures, through the engine's pre-processing.
//   mstellis --out DIR [--name 101_1.tif | --source FILE.tif] [--seed S] [--format png|pgm|both]
// Writes raw_0k (the Bayer frames), ff_0k (flat-fielded), grey_0k (the 500 ppi
// grey images on the 352 x 544 grid), mask (native finger mask), regions (the four mask
// regions at half size, grey levels 60 to 240), calibration.bin (the 4176-byte record) and
// sums.txt (each plane's region counts, sums and gray-patch sums).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/formation/QFXPreProcAPI.h"
#include "sim/multispectral/tellis.h"

namespace msim {
namespace {

// Synthesises one capture from a print and runs the engine's pre-processing over its planes,
// writing a picture of each stage. The calibration record first yields three scale images, and the
// pre-processor is initialised with the finger mask before it sees a plane. Planes 0 to 2 are
// flat-fielded with their own scale image and also give region sums; later planes are only turned
// into grey images. Region labels are read from the pre-processor before it is destroyed. main
// only parses the options and makes the folder; bad options end with status 2, failures in here
// with 1.
int WriteTellisView(const std::string& out, const std::string& source, uint64_t seed, const std::string& format) {
  Gray src;
  std::string error;
  TellisCapture cap;
  TellisOptions o;
  o.seed = seed;
  if (!LoadTiff(source, &src, &error) || !MakeTellisCapture(src, o, &cap, &error)) {
    std::fprintf(stderr, "msstack: %s\n", error.c_str());
    return 1;
  }
  const unsigned W = cap.width, H = cap.height, n = W * H, OW = kTellisWidth, OH = kTellisHeight;
  bool ok = true;
  auto write = [&](const std::string& stem, int w, int h, const uint8_t* px) {
    // The write stands left of && so that one failed picture does not stop the later ones from
    // being written.
    if (format != "pgm") ok = WritePng(out + "/" + stem + ".png", w, h, px) && ok;
    if (format != "png") ok = WritePgm(out + "/" + stem + ".pgm", w, h, px) && ok;
  };
  // Three images of n values lie end to end, so plane p finds its own at p * n.
  std::vector<uint16_t> scale(3 * size_t{n});
  // A writable copy for the engine call; the same copy is saved as calibration.bin at the end.
  std::vector<uint8_t> record = cap.calibration.record;
  unsigned a = 0, b = 0;
  if (PreProc_CreateScaleImages(W, H, 3, -1, reinterpret_cast<char*>(record.data()) + kTellisBlockOffset,
                                scale.data(), &a, &b) != 0) {
    std::fprintf(stderr, "msstack: the calibration block was refused\n");
    return 1;
  }
  IQFXPreProcAPI* api = GetQFXPreProc(nullptr);
  std::vector<uint8_t> mask = cap.mask;
  const int init = api->PreProc_Init(W, H, mask.data(), 4, kTellisRawDpi, 500, 3);
  FILE* sums = std::fopen((out + "/sums.txt").c_str(), "w");
  if (!sums) ok = false;
  // The init result is recorded here and does not stop the run.
  if (sums) std::fprintf(sums, "# init %d; plane, region counts, per position (ee eo oe oo) the region sums, gray sums\n", init);
  for (int p = 0; p < cap.planes; ++p) {
    char stem[32];
    std::snprintf(stem, sizeof stem, "raw_%02d", p);
    write(stem, W, H, cap.plane(p));
    std::vector<uint8_t> grey(size_t{OW} * OH), ff(n);
    uint8_t* raw = const_cast<uint8_t*>(cap.plane(p));
    // Only the first three planes have a scale image; for p = 3 the offset p * n would already be
    // the end of the buffer.
    if (p < 3) {
      unsigned short patch[3] = {0, kGrayPatchRow, 20};
      api->PreProc_CBRFF(raw, mask.data(), W, H, scale.data() + static_cast<size_t>(p) * n, patch, grey.data(), OW, OH);
      api->PreProc_FF(raw, W, H, scale.data() + static_cast<size_t>(p) * n, ff.data());
      std::snprintf(stem, sizeof stem, "ff_%02d", p);
      write(stem, W, H, ff.data());
      long s[16];
      long long q[16];
      unsigned c[4];
      unsigned short g[4];
      // Read inside the loop so that the line belongs to the plane just processed. It is written
      // only when both calls return 0, so a plane can be absent from sums.txt.
      if (sums && api->PreProc_GetSpoofSums(s, q, c) == 0 && api->PreProc_GPSums(g) == 0) {
        std::fprintf(sums, "%d  %u %u %u %u ", p, c[0], c[1], c[2], c[3]);
        for (long v : s) std::fprintf(sums, " %ld", v);
        std::fprintf(sums, "  %u %u %u %u\n", g[0], g[1], g[2], g[3]);
      }
    } else {
      // No scale image is passed here, so these planes get neither an ff picture nor a line of
      // sums.
      api->PreProc_CBRRF(raw, W, H, grey.data(), OW, OH);
    }
    std::snprintf(stem, sizeof stem, "grey_%02d", p);
    write(stem, OW, OH, grey.data());
  }
  if (sums) ok = std::fclose(sums) == 0 && ok;
  std::vector<uint8_t> maskPicture(n);
  for (unsigned i = 0; i < n; ++i) maskPicture[i] = cap.mask[i] ? 255 : 0;
  write("mask", W, H, maskPicture.data());
  const QFXPreProcAPI* impl = static_cast<QFXPreProcAPI*>(api);
  // Without labels the regions picture is left out, and that does not count as a failure.
  if (const QFXMatrix<unsigned char>* labels = impl->Labels()) {
    std::vector<uint8_t> regions(labels->real, labels->real + labels->count);
    // Spreads the small label numbers over visible greys: 1 becomes 60 and 4 becomes 240, while 0
    // stays black. A label above 4 would no longer fit in a byte. The scaling works on a copy, not
    // on the engine's labels.
    for (uint8_t& v : regions) v = static_cast<uint8_t>(v * 60);
    write("regions", static_cast<int>(labels->cols), static_cast<int>(labels->rows), regions.data());
  }
  // Only after the labels have been copied, since they are reached through this object.
  DestroyQFXPreProc();
  FILE* f = std::fopen((out + "/calibration.bin").c_str(), "wb");
  // A file that did not open and a short write both clear ok; the f test must come first, as
  // fwrite needs an open file.
  ok = f && std::fwrite(record.data(), 1, record.size(), f) == record.size() && ok;
  if (f) ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    std::fprintf(stderr, "msstack: cannot write into %s\n", out.c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace msim

int main(int argc, char** argv) {
  // Has to precede FpdataPath, which reads this folder for the default source.
  msim::SetPrintFolder(MSIM_PRINT_FOLDER);
  std::string out, source = msim::FpdataPath("101_1.tif"), format = "png";
  uint64_t seed = 1;
  auto usage = [](const char* why) {
    std::fprintf(stderr, "mstellis: %s\nusage: mstellis --out DIR [--name NAME | --source FILE] [--seed S] "
                         "[--format png|pgm|both]\n", why);
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage(("missing value after " + a).c_str());
    const char* v = argv[++i];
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
      // strtoull accepts a minus sign and wraps the value, so "-1" would become the largest 64-bit
      // seed; hence the separate test for it. The other tests refuse empty text and trailing
      // characters.
      if (!end || *end || end == v || *v == '-') return usage("--seed is a non-negative integer");
      seed = s;
    } else if (a == "--format") {
      format = v;
      if (format != "png" && format != "pgm" && format != "both") return usage("--format is png, pgm or both");
    } else {
      return usage(("unknown option " + a).c_str());
    }
  }
  if (out.empty()) return usage("--out is required");
  // An existing folder is fine, so the result is not looked at; a folder that could not be made
  // shows up as failed writes.
  mkdir(out.c_str(), 0755);
  return msim::WriteTellisView(out, source, seed, format);
}
