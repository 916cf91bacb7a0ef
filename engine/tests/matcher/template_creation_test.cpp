// Template creation from images: the creators' checks and codes, the settings that options
// and modes choose, the adaptation, the caller's mask and minutiae, and the records of the
// ANSI_ creators. The seam hands the pipeline exact templates; real fingers run the
// real extractor.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/matcher/FingerProcess.h"
#include "engine/matcher/FingerprintBorders.h"
#include "engine/matcher/GrayImage.h"
#include "engine/matcher/ImageAdaptor.h"
#include "engine/matcher/Minutiae.h"
#include "engine/matcher/TemplateCreation.h"
#include "engine/tests/matcher/matcher_test_support.h"
#include "engine/tests/matcher/morvex_test_support.h"

namespace READER_UNITY_ID {

namespace {

using templatecreation::testing::SetExtractionHook;

// What the seam saw of one extraction.
struct Seen {
  // Counts the hook's runs, so a test can show that a refusal came before any extraction. The
  // other fields describe the latest run only.
  int calls = 0;
  int width = 0, height = 0, left = 0, top = 0;
  std::vector<uint8_t> pixels;
  std::vector<uint8_t> cellMask;
  std::vector<uint16_t> preset;
  uint8_t coresAndDeltas = 0, fftPrefilter = 0, keepNormalizedImage = 0;
  int32_t backgroundOffset = 0, scale256 = 0, mixWeight = 0, gaborOffset = 0, noiseRegionThreshold = 0,
          fftMix = 0, gaborShift1 = 0, gaborShift2 = 0, maxMinutiae = 0;
};

// Installs the seam for one test: it records the extraction and hands back a copy of the
// given spec's template (or lets the extractor run when no spec is given).
class Seam {
 public:
  // The hook keeps its own copy of the spec but points back to this object to fill seen, so the
  // Seam must stay in place for as long as the hook is installed.
  explicit Seam(const templatetest::Spec* spec = nullptr) {
    const bool substitute = spec != nullptr;
    templatetest::Spec s = spec ? *spec : templatetest::Spec{};
    SetExtractionHook([this, substitute, s](const GrayImage& image, const FingerprintBorders& b,
                                            const FingerProcess& p) -> Minutiae* {
      ++seen.calls;
      seen.width = image.getWidth();
      seen.height = image.getHeight();
      seen.left = b.getLeftBorder();
      seen.top = b.getTopBorder();
      seen.pixels.assign(image.getImageArray(), image.getImageArray() + size_t(seen.width) * seen.height);
      // Cells are 4 x 4 pixels, and a partial one at the edge counts: width 436 gives (435 >> 2) +
      // 1 = 109 and height 424 gives 106.
      const int cells = (((seen.width - 1) >> 2) + 1) * (((seen.height - 1) >> 2) + 1);
      // Cleared first, so a run without a mask leaves the vector empty and does not show the
      // previous run's cells; the preset below is treated the same way.
      seen.cellMask.clear();
      if (p.cellMask) seen.cellMask.assign(p.cellMask, p.cellMask + cells);
      seen.preset.clear();
      if (p.presetMinutiae) seen.preset.assign(p.presetMinutiae, p.presetMinutiae + 4 * p.presetMinutiaeCount);
      seen.coresAndDeltas = p.coresAndDeltas;
      seen.fftPrefilter = p.fftPrefilter;
      seen.keepNormalizedImage = p.keepNormalizedImage;
      seen.backgroundOffset = p.backgroundOffset;
      seen.scale256 = p.scale256;
      seen.mixWeight = p.mixWeight;
      seen.gaborOffset = p.gaborOffset;
      seen.noiseRegionThreshold = p.noiseRegionThreshold;
      seen.fftMix = p.fftMix;
      seen.gaborShift1 = p.gaborShift1;
      seen.gaborShift2 = p.gaborShift2;
      seen.maxMinutiae = p.maxMinutiae;
      // Each run makes a new template, because release() gives it away to the pipeline.
      return substitute ? templatetest::makeTemplate(s).release() : nullptr;
    });
  }
  ~Seam() { SetExtractionHook(nullptr); }
  Seen seen;
};

// A linear congruential generator with 32-bit wrap-around, so the same seed gives the same pixels
// in each run. Bits 16 to 23 are taken because the lowest bits of such a generator repeat after a
// few steps.
std::vector<uint8_t> noise(int w, int h, uint32_t seed) {
  std::vector<uint8_t> p(size_t(w) * h);
  for (auto& v : p) {
    seed = seed * 1103515245u + 12345u;
    v = static_cast<uint8_t>(seed >> 16);
  }
  return p;
}

// w and h stay as they were when the file cannot be loaded; the empty result is what a caller has
// to check.
std::vector<uint8_t> fixturePixels(const std::string& name, int* w, int* h) {
  std::unique_ptr<GrayImage> g(GrayImage::loadTiff(matchertest::fpdataPath(name).c_str()));
  if (!g) return {};
  *w = g->getWidth();
  *h = g->getHeight();
  return matchertest::pixelsOf(*g);
}

class Creation : public morvextest::Initialised {
 protected:
  void TearDown() override {
    Morvex_FreeData(&out);
    morvextest::Initialised::TearDown();
  }
  // The Ex2 creator on a w x h image.
  int ex2(int w, int h, int maxSize, int mode, int resolution, uint32_t options) {
    // pixels and image are members because image only points at the pixels, and a test may read
    // both after the call to rebuild the expected result.
    pixels = noise(w, h, 7);
    image = morvex_fingerprint_image{uint32_t(w), uint32_t(h), pixels.data()};
    // Tests call this several times, so the template of the previous call is freed before out is
    // filled again.
    Morvex_FreeData(&out);
    return Morvex_CreateSearchTemplateEx2(&image, &out, maxSize, mode, resolution, nullptr, nullptr, options);
  }
  std::vector<uint8_t> pixels;
  morvex_fingerprint_image image{};
  morvex_data out{0, nullptr};
};

TEST_F(Creation, Ex2ChecksComeFirstAndTheBudgetBoundsTheTemplate) {
  templatetest::Spec spec;
  spec.minutiae = 60;
  spec.ridges = 120;
  Seam seam(&spec);
  // 767 is refused while 768 is accepted further down, and option 8 is refused even with a budget
  // of 0. The call count staying at 0 shows that both refusals come before extraction.
  EXPECT_EQ(ex2(388, 374, 767, 0, 500, 3), 11);
  EXPECT_EQ(ex2(388, 374, 0, 0, 500, 8), 11);
  EXPECT_EQ(seam.seen.calls, 0);
  const std::vector<uint8_t> full = templatetest::saved(*templatetest::makeTemplate(spec));
  // The unreduced template must be larger than 768 bytes, or the later budget of 768 would prove
  // nothing.
  ASSERT_GT(full.size(), 768u);
  ASSERT_LT(full.size(), 8192u);
  for (int budget : {0, -1}) {
    ASSERT_EQ(ex2(388, 374, budget, 0, 500, 3), 0) << budget;
    EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + out.length), full) << budget;
  }
  ASSERT_EQ(ex2(388, 374, 768, 0, 500, 3), 0);
  EXPECT_LE(out.length, 768u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), 3), "QK1");
  EXPECT_EQ(out.data[8], 2);
  EXPECT_EQ(out.data[9], 3);
  Morvex_Terminate();
  EXPECT_EQ(ex2(388, 374, 0, 0, 500, 3), 10);
}

TEST_F(Creation, OptionsAndModesChooseTheSettings) {
  templatetest::Spec spec;
  Seam seam(&spec);
  ASSERT_EQ(ex2(388, 374, 0, 0, 500, 0), 0);
  EXPECT_EQ(seam.seen.coresAndDeltas, 1);
  EXPECT_EQ(seam.seen.backgroundOffset, 0);
  EXPECT_EQ(seam.seen.scale256, 256);
  EXPECT_EQ(seam.seen.mixWeight, 80);
  // Option 1 clears coresAndDeltas, while option 16 and mode 4 are two separate ways to the same
  // background offset of 400.
  ASSERT_EQ(ex2(388, 374, 0, 0, 500, 1), 0);
  EXPECT_EQ(seam.seen.coresAndDeltas, 0);
  ASSERT_EQ(ex2(388, 374, 0, 0, 500, 16), 0);
  EXPECT_EQ(seam.seen.backgroundOffset, 400);
  ASSERT_EQ(ex2(388, 374, 0, 4, 500, 0), 0);
  EXPECT_EQ(seam.seen.backgroundOffset, 400);
  ASSERT_EQ(ex2(1000, 1000, 0, 6, 1000, 0), 0);
  // The scale follows the resolution: 256 * 1000 / 500 = 512, against 256 for the 500 dpi run
  // above.
  EXPECT_EQ(seam.seen.scale256, 512);
  // Preset A, then B over it.
  struct Preset {
    uint32_t options;
    int mix, gabor, noise, fft, shift1, shift2;
    uint8_t fftPrefilter, keepNormalized;
  };
  // Options 6 sets both bits and expects the same row as 2 alone, so B replaces every value of A
  // listed here.
  for (const Preset& p : {Preset{4, 250, 119, 150, 151, 5, 11, 0, 0}, Preset{2, 100, 136, 30, 170, 7, 6, 1, 1},
                          Preset{6, 100, 136, 30, 170, 7, 6, 1, 1}}) {
    ASSERT_EQ(ex2(388, 374, 0, 0, 500, p.options), 0);
    EXPECT_EQ(seam.seen.mixWeight, p.mix) << p.options;
    EXPECT_EQ(seam.seen.gaborOffset, p.gabor) << p.options;
    EXPECT_EQ(seam.seen.noiseRegionThreshold, p.noise) << p.options;
    EXPECT_EQ(seam.seen.fftMix, p.fft) << p.options;
    EXPECT_EQ(seam.seen.gaborShift1, p.shift1) << p.options;
    EXPECT_EQ(seam.seen.gaborShift2, p.shift2) << p.options;
    EXPECT_EQ(seam.seen.fftPrefilter, p.fftPrefilter) << p.options;
    EXPECT_EQ(seam.seen.keepNormalizedImage, p.keepNormalized) << p.options;
    EXPECT_EQ(seam.seen.left, 0) << "presets take no border";
  }
}

TEST_F(Creation, ResolutionsAndModesAdaptTheImage) {
  templatetest::Spec spec;
  Seam seam(&spec);
  // 1000 dpi in mode 0: halved bicubically (step 512), then bordered by 24.
  ASSERT_EQ(ex2(776, 748, 0, 0, 1000, 0), 0);
  // Half of 776 is 388, and 24 on each side makes 436. Half of 748 plus the same border is 422,
  // yet 424 is expected, so the adapted height is not simply size plus border.
  EXPECT_EQ(seam.seen.width, 436);
  EXPECT_EQ(seam.seen.height, 424);
  EXPECT_EQ(seam.seen.left, 24);
  // Rebuilds the expected image from the adaptor's own steps. It captures by reference, so it
  // works on the image of the latest ex2 call. Comparing whole pixel arrays also catches a wrong
  // step that happens to keep the right size.
  auto expected = [&](int step) {
    std::unique_ptr<GrayImage> src(new GrayImage(int(image.width), int(image.height), pixels.data(), false));
    GrayImage* resized = ImageAdaptor::resizeImageBicubic(src.get(), step);
    FingerprintBorders* b = nullptr;
    std::unique_ptr<GrayImage> adapted(ImageAdaptor::adaptImage(resized, 24, 6, b));
    delete b;
    return matchertest::pixelsOf(*adapted);
  };
  EXPECT_EQ(seam.seen.pixels, expected(512));
  // 400 dpi: step 204 (204.8 truncated).
  ASSERT_EQ(ex2(388, 374, 0, 0, 400, 0), 0);
  // The step is 256 * dpi / 500, so 1000 dpi gives 512 and 400 dpi gives 204.8. A step below 256
  // enlarges the image.
  EXPECT_EQ(seam.seen.pixels, expected(204));
  // Mode 6: only the 1,000-dpi adaptation.
  ASSERT_EQ(ex2(1000, 1000, 0, 6, 1000, 0), 0);
  EXPECT_EQ(seam.seen.width, 548);
  EXPECT_EQ(seam.seen.height, 548);
}

TEST_F(Creation, ImagesAdaptationRefusesGive11) {
  // Without a spec the hook substitutes nothing and serves here only to count runs, which must
  // stay at 0.
  Seam seam;
  EXPECT_EQ(ex2(2, 400, 0, 0, 500, 3), 11);
  EXPECT_EQ(ex2(400, 2, 0, 6, 1000, 3), 11);
  EXPECT_EQ(ex2(400, 400, 0, 0, 0, 3), 11);  // a zero resolution resamples to nothing
  morvex_fingerprint_image none{388, 374, nullptr};
  EXPECT_EQ(Morvex_CreateSearchTemplateEx2(&none, &out, 0, 0, 500, nullptr, nullptr, 3), 11);
  EXPECT_EQ(Morvex_CreateSearchTemplateEx2(nullptr, &out, 0, 0, 500, nullptr, nullptr, 3), 11);
  EXPECT_EQ(seam.seen.calls, 0);
  EXPECT_EQ(out.data, nullptr);
}

TEST_F(Creation, CallerMaskAndMinutiaeReachTheExtractor) {
  templatetest::Spec spec;
  Seam seam(&spec);
  const int w = 388, h = 374;
  pixels = noise(w, h, 3);
  image = morvex_fingerprint_image{uint32_t(w), uint32_t(h), pixels.data()};
  struct Case {
    int x, y;
    int block;  // -1: none
  };
  // With the border of 24, pixel (2, 2) lands on 26, and 26 >> 2 is 6, so block 6 * 109 + 6 = 660
  // is set. Pixel (3, 3) falls in the same block but sets nothing. Both pixels that count lie at
  // offset 2 within their block, since 26, 410 and 394 all leave 2 when divided by 4.
  for (const Case& c : {Case{2, 2, 6 * 109 + 6}, Case{3, 3, -1}, Case{386, 370, ((370 + 24) >> 2) * 109 + ((386 + 24) >> 2)}}) {
    std::vector<uint8_t> mask(size_t(w) * h, 0);
    mask[size_t(c.y) * w + c.x] = 1;
    Morvex_FreeData(&out);
    ASSERT_EQ(Morvex_CreateSearchTemplateEx3(&image, mask.data(), nullptr, 0, &out, 0, 0, 500, nullptr, nullptr, 0), 0);
    ASSERT_EQ(seam.seen.cellMask.size(), 109u * 106u);
    int set = 0;
    for (size_t i = 0; i < seam.seen.cellMask.size(); ++i)
      if (seam.seen.cellMask[i]) {
        ++set;
        EXPECT_EQ(int(i), c.block);
      }
    // The count catches a block that was never set, which the index check inside the loop would
    // let pass.
    EXPECT_EQ(set, c.block < 0 ? 0 : 1) << c.x;
  }
  const morvex_minutiae m[2] = {{80, 0, 100, 14, 1, 0}, {0, 0, 7, 9, 0, 0}};
  Morvex_FreeData(&out);
  ASSERT_EQ(Morvex_CreateSearchTemplateEx3(&image, nullptr, m, 2, &out, 0, 0, 500, nullptr, nullptr, 0), 0);
  // Each minutia becomes four values, taken from its third, fourth, first and fifth fields. The 80
  // turns into 176, which is 256 - 80, and 0 stays 0. The border is not added at this point: 100
  // and 14 arrive unchanged.
  EXPECT_EQ(seam.seen.preset, (std::vector<uint16_t>{100, 14, 176, 1, 7, 9, 0, 0}));
  // Only at 500 dpi.
  Morvex_FreeData(&out);
  ASSERT_EQ(Morvex_CreateSearchTemplateEx3(&image, nullptr, m, 2, &out, 0, 0, 400, nullptr, nullptr, 0), 0);
  EXPECT_TRUE(seam.seen.preset.empty());
}

TEST_F(Creation, TheOtherCreatorsSizeRules) {
  templatetest::Spec spec;
  Seam seam(&spec);
  pixels = noise(388, 374, 5);
  image = morvex_fingerprint_image{388, 374, pixels.data()};
  EXPECT_EQ(Morvex_CreateTemplate(&image, &out, 0, 500), 2);
  EXPECT_EQ(Morvex_CreateTemplateEx(&image, &out, 150, 0, 500), 11);
  EXPECT_EQ(Morvex_CreateTemplateEx(&image, &out, 0, 0, 500), 2);
  EXPECT_EQ(Morvex_CreateTemplateEx2(&image, &out, 0, 0, 500, nullptr, nullptr, 3), 2);
  EXPECT_EQ(Morvex_CreateLimitedSearchTemplate(&image, &out, 700, 0, 500), 11);
  EXPECT_EQ(Morvex_InternalCreateTemplate(&image, &out, 1, nullptr, 700, 0, 500, nullptr, 0, nullptr), 11);
  // With 0 as the third argument, 199 is refused and 200 below is accepted; with 1, even 700 is
  // refused.
  EXPECT_EQ(Morvex_InternalCreateTemplate(&image, &out, 0, nullptr, 199, 0, 500, nullptr, 0, nullptr), 11);
  EXPECT_EQ(Morvex_InternalCreateTemplate(&image, &out, 1, nullptr, 0, 0, 500, nullptr, 8, nullptr), 11);
  EXPECT_EQ(Morvex_InternalCreateTemplate(&image, &out, 0, nullptr, 200, 0, 500, nullptr, 0, nullptr), 2);
  // The four runs are the calls that return 2; those that return 11 stop before the extractor.
  EXPECT_EQ(seam.seen.calls, 4);
  const std::vector<uint8_t> full = templatetest::saved(*templatetest::makeTemplate(spec));
  ASSERT_EQ(Morvex_CreateSearchTemplate(&image, &out, 0, 500), 0);
  EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + out.length), full);
  Morvex_FreeData(&out);
  ASSERT_EQ(Morvex_CreateSearchTemplateEx(&image, &out, 0, 0, 500), 0);
  EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + out.length), full);
  Morvex_Terminate();
  EXPECT_EQ(Morvex_CreateTemplate(&image, &out, 0, 500), 10);
  EXPECT_EQ(Morvex_CreateSearchTemplate(&image, &out, 0, 500), 10);
  int v = 0;
  EXPECT_EQ(Morvex_GetIAFISClass(&image, 0, 500, &v), 10);
}

// The real extractor on a real finger: the scratch buffer is only stored, so both runs give
// the same bytes; the classification and placement forms report their results.
TEST_F(Creation, RealFingerWithAndWithoutScratch) {
  int w = 0, h = 0;
  pixels = fixturePixels("101_1.tif", &w, &h);
  ASSERT_FALSE(pixels.empty());
  image = morvex_fingerprint_image{uint32_t(w), uint32_t(h), pixels.data()};
  ASSERT_EQ(Morvex_InternalCreateTemplate(&image, &out, 1, nullptr, 0, 0, 500, nullptr, 3, nullptr), 0);
  // Copied out because the next line frees the template, and the second run fills out again.
  const std::vector<uint8_t> plain(out.data, out.data + out.length);
  Morvex_FreeData(&out);
  std::vector<uint8_t> scratch(4 << 20, 0xA5);
  ASSERT_EQ(Morvex_InternalCreateTemplate(&image, &out, 1, nullptr, 0, 0, 500, nullptr, 3, scratch.data()), 0);
  EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + out.length), plain);
  EXPECT_GT(plain[3], 8);  // minutiae
  int patternClass = -1, placement = -1;
  EXPECT_EQ(Morvex_GetIAFISClass(&image, 0, 500, &patternClass), 0);
  EXPECT_GE(patternClass, 0);
  EXPECT_LE(patternClass, 4);
  EXPECT_EQ(Morvex_GetPlacementScore(&image, 0, 500, &placement), 0);
  EXPECT_GE(placement, 0);
  EXPECT_LE(placement, 100);
}

TEST_F(Creation, AnsiCreatorsCodesAndRecord) {
  const std::vector<uint8_t> p = noise(400, 400, 9);
  uint8_t record[4096];
  uint32_t size = sizeof record;
  EXPECT_EQ(ANSI_CreateTemplate(89, 400, p.data(), record, &size), 1146);
  EXPECT_EQ(ANSI_CreateTemplate(400, 89, p.data(), record, &size), 1146);
  EXPECT_EQ(ANSI_CreateTemplate(1801, 400, p.data(), record, &size), 1147);
  EXPECT_EQ(ANSI_CreateTemplate(400, 400, nullptr, record, &size), 1121);
  EXPECT_EQ(ANSI_CreateTemplateEx(), 1123);
  // A template whose first minutia is an ending (type code 01) and second a bifurcation.
  templatetest::Spec spec;
  spec.minutiae = 12;
  Seam seam(&spec);
  // Made from the same spec the hook uses, so it shows what the record's minutiae have to agree
  // with.
  std::unique_ptr<Minutiae> t = templatetest::makeTemplate(spec);
  ASSERT_EQ(ANSI_CreateTemplate(400, 400, p.data(), record, &size), 0);
  EXPECT_EQ(seam.seen.mixWeight, 250);  // preset A
  EXPECT_EQ(seam.seen.maxMinutiae, 255);
  ASSERT_GE(size, 30u + 6 * 12);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record), 4), std::string("FMR\0", 4));
  EXPECT_EQ(record[24], 1);  // one view
  EXPECT_EQ(record[29], 12);
  for (int i = 0; i < 12; ++i) {
    const uint8_t* m = record + 30 + 6 * i;
    // The top two bits of the first byte hold the type and the remaining 14 bits the x value: an
    // ending at x = 300 (0x012C) is stored as 0x41, 0x2C.
    EXPECT_EQ(m[0] >> 6, t->isEnding(i) ? 1 : 2) << i;
    EXPECT_EQ(((m[0] & 0x3F) << 8) | m[1], t->getMinutia(i).x()) << i;
  }
  int views = 0;
  ASSERT_EQ(ANSI_GetTemplateParameter(record, size, MORVEX_PARAM_FINGER_VIEW_COUNT, &views), 0);
  EXPECT_EQ(views, 1);
  // Too little room: the size is stored, nothing written.
  std::vector<uint8_t> small(size - 1, 0xEE);
  // The size argument works both ways: the room goes in and the length needed comes out, so a
  // caller can try again with enough. The 0xEE fill would show any stray write.
  uint32_t room = uint32_t(small.size());
  EXPECT_EQ(ANSI_CreateTemplate(400, 400, p.data(), small.data(), &room), 1120);
  EXPECT_EQ(room, size);
  EXPECT_EQ(small, std::vector<uint8_t>(size - 1, 0xEE));
  uint32_t size2 = sizeof record;
  EXPECT_EQ(ANSI_CreateTemplate2(800, 800, noise(800, 800, 1).data(), 1000, record, &size2), 0);
  EXPECT_EQ(seam.seen.width, 400);  // halved; preset A takes no border
  Morvex_Terminate();
  EXPECT_EQ(ANSI_CreateTemplate(400, 400, p.data(), record, &size), 1116);
}

// Debug images and the drawing hold a fingerprint: 0600 files, replacing a link at the path.
TEST_F(Creation, DebugAndDrawingFilesArePrivate) {
  templatetest::Spec spec;
  Seam seam(&spec);
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char dir[] = "/tmp/i46-creation-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string skeleton = std::string(dir) + "/skeleton.bmp", binary = std::string(dir) + "/binary.bmp",
                    drawing = std::string(dir) + "/drawing.bmp", target = std::string(dir) + "/target";
  // The link points at a file that does not exist. Writing through it would create target, which
  // the access check below must not find.
  ASSERT_EQ(symlink(target.c_str(), drawing.c_str()), 0);
  const std::vector<uint8_t> p = noise(400, 300, 2);
  uint8_t record[4096];
  uint32_t size = sizeof record;
  ASSERT_EQ(createTemplate_internal(2, 400, 300, 0, 500, p.data(), nullptr, record, &size, skeleton.c_str(),
                                    binary.c_str(), drawing.c_str()),
            0);
  for (const std::string& f : {skeleton, binary, drawing}) {
    struct stat st {};
    // lstat looks at the path itself, where stat would follow a link left in place and describe
    // its target.
    ASSERT_EQ(lstat(f.c_str(), &st), 0) << f;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  EXPECT_NE(access(target.c_str(), F_OK), 0);
  EXPECT_EQ(templatetest::readFile(skeleton).size(), size_t(GrayImage::getBMPLength(400, 300)));
  const std::vector<uint8_t> bmp = templatetest::readFile(drawing);
  // A BMP begins with a 14-byte file header and a 40-byte info header, so anything beyond 54 bytes
  // is pixel data.
  ASSERT_GT(bmp.size(), 54u);
  EXPECT_EQ(bmp[0], 'B');
  EXPECT_EQ(bmp[28], 24);  // bits per pixel
  // The directory none is never made, so the drawing cannot be created and the call reports 1117.
  const std::string missing = std::string(dir) + "/none/drawing.bmp";
  EXPECT_EQ(createTemplate_internal(2, 400, 300, 0, 500, p.data(), nullptr, record, &size, nullptr, nullptr,
                                    missing.c_str()),
            1117);
  std::system(("rm -rf " + std::string(dir)).c_str());
}

}  // namespace

}  // namespace READER_UNITY_ID
