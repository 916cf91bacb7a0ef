// BMP images of the flat interface in files and memory, the image quality estimate at 500
// and 1000 dpi with its colour map, and the crop checks, on a real fingerprint.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/matcher/GrayImage.h"
#include "engine/matcher/Morvex.h"
#include "engine/matcher/QualityEstimation.h"
#include "engine/tests/matcher/matcher_test_support.h"
#include "morvex_test_support.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

namespace {

using morvextest::Initialised;

// 101_1.tif: 388 x 374, 500 dpi.
struct Finger {
  // Zero sizes and no pixels mean the TIFF did not load, so each test checks the finger before
  // using it.
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// The image is read once, on the first call, and every test shares the same object. A test that
// needs writable pixels makes its own copy.
const Finger& finger() {
  static const Finger f = [] {
    Finger out;
    // The pointer owns the loaded image until the lambda ends, by which time the pixels have been
    // copied out. A null result leaves the finger empty.
    std::unique_ptr<GrayImage> g(GrayImage::loadTiff(matchertest::fpdataPath("101_1.tif").c_str()));
    if (g) {
      out.width = g->getWidth();
      out.height = g->getHeight();
      out.pixels = matchertest::pixelsOf(*g);
    }
    return out;
  }();
  return f;
}

// Every pixel doubled in both directions: the same finger at 1000 dpi.
std::vector<uint8_t> doubled(const Finger& f) {
  std::vector<uint8_t> out(static_cast<size_t>(4 * f.width * f.height));
  // Integer division sends each 2 x 2 block of the output to one source pixel: output (5, 3) reads
  // source (2, 1). The result is 776 x 748.
  for (int y = 0; y < 2 * f.height; ++y)
    for (int x = 0; x < 2 * f.width; ++x)
      out[static_cast<size_t>(y * 2 * f.width + x)] = f.pixels[static_cast<size_t>((y / 2) * f.width + x / 2)];
  return out;
}

// The result borrows the finger's pixels, so it must not outlive the finger or be passed to
// Morvex_FreeFingerprintImage. The cast is there because the struct holds a non-const pointer.
morvex_fingerprint_image imageOf(const Finger& f) {
  return morvex_fingerprint_image{static_cast<uint32_t>(f.width), static_cast<uint32_t>(f.height),
                                  const_cast<uint8_t*>(f.pixels.data())};
}

TEST(MorvexImages, BmpFilesAndMemory) {
  const Finger& f = finger();
  // The byte counts below are literals worked out for 388 x 374, so the test stops here if the
  // finger has another size.
  ASSERT_EQ(f.width, 388);
  ASSERT_EQ(f.height, 374);
  testsupport::TempDir dir;
  morvex_fingerprint_image in = imageOf(f);

  morvex_data bmp{0, nullptr};
  ASSERT_EQ(Morvex_SaveBMPtoMemory(&in, &bmp), 0);
  // 1078 is 14 + 40 bytes of headers and a palette of 256 x 4 bytes. A row of 388 bytes is already
  // a multiple of four, so no padding is added.
  EXPECT_EQ(bmp.length, 146190u);  // 1078 + 388 x 374
  morvex_fingerprint_image fromMemory{0, 0, nullptr};
  ASSERT_EQ(Morvex_LoadBMPfromMemory(&bmp, &fromMemory), 0);
  EXPECT_EQ(fromMemory.width, 388u);
  EXPECT_EQ(std::vector<uint8_t>(fromMemory.pixels, fromMemory.pixels + 388 * 374), f.pixels);
  Morvex_FreeFingerprintImage(&fromMemory);
  EXPECT_EQ(fromMemory.pixels, nullptr);

  const std::string path = dir.file("finger.bmp");
  ASSERT_EQ(Morvex_SaveBMP(path.c_str(), &in), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 146190);
  morvex_fingerprint_image back{0, 0, nullptr};
  ASSERT_EQ(Morvex_LoadBMP(path.c_str(), &back), 0);
  EXPECT_EQ(back.width, 388u);
  EXPECT_EQ(back.height, 374u);
  EXPECT_EQ(std::vector<uint8_t>(back.pixels, back.pixels + 388 * 374), f.pixels);
  Morvex_FreeFingerprintImage(&back);

  // Files that are not images, or not files: the file code, or 15 for bytes that do not read.
  const std::vector<uint8_t> saved(bmp.data, bmp.data + bmp.length);
  matchertest::writeFile(dir.file("text.bmp"), {'h', 'e', 'l', 'l', 'o'});
  // 2000 bytes hold the headers and the palette but only 922 bytes of pixels.
  matchertest::writeFile(dir.file("cut.bmp"), std::vector<uint8_t>(saved.begin(), saved.begin() + 2000));
  // 30 bytes end inside the second header, which runs to byte 54.
  matchertest::writeFile(dir.file("header.bmp"), std::vector<uint8_t>(saved.begin(), saved.begin() + 30));
  // A plain open of a FIFO for reading waits for a writer, and there is none here. The case
  // therefore also needs the loader to return instead of hanging.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // The link leads to a BMP that loads by its own path, so the file code comes from the link and
  // not from the content.
  ASSERT_EQ(symlink(path.c_str(), dir.file("link.bmp").c_str()), 0);
  struct Case {
    std::string path;
    int code;
  };
  const Case cases[] = {{dir.file("missing.bmp"), 3842}, {dir.path(), 3842},
                        {dir.file("fifo"), 3842},        {dir.file("link.bmp"), 3842},
                        {"/dev/zero", 3842},             {dir.file("text.bmp"), 15},
                        {dir.file("cut.bmp"), 15},       {dir.file("header.bmp"), 15}};
  for (const Case& c : cases) {
    morvex_fingerprint_image out{0, 0, nullptr};
    EXPECT_EQ(Morvex_LoadBMP(c.path.c_str(), &out), c.code) << c.path;
    EXPECT_EQ(out.pixels, nullptr) << c.path;
  }
  // This handle borrows the first 1000 bytes of the saved BMP, which end inside the palette. It
  // has to be used before the data is freed below.
  morvex_data cut{1000, bmp.data};
  morvex_fingerprint_image out{0, 0, nullptr};
  EXPECT_EQ(Morvex_LoadBMPfromMemory(&cut, &out), 15);
  Morvex_FreeData(&bmp);

  // A save into a folder that is not there, or onto a folder, creates nothing.
  EXPECT_EQ(Morvex_SaveBMP(dir.file("no/such.bmp").c_str(), &in), 3842);
  EXPECT_EQ(Morvex_SaveBMP(dir.path().c_str(), &in), 3842);
  // An image without pixels or size is not written.
  morvex_fingerprint_image empty{0, 374, const_cast<uint8_t*>(f.pixels.data())};
  EXPECT_EQ(Morvex_SaveBMPtoMemory(&empty, &bmp), 15);
  EXPECT_EQ(Morvex_SaveBMP(path.c_str(), nullptr), 15);
}

// The quality and crop calls give 1116 after Morvex_Terminate, so their tests use the initialised
// fixture, while the BMP test above runs as a plain TEST.
class MorvexQuality : public Initialised {};

TEST_F(MorvexQuality, CodesOfTheChecks) {
  std::vector<uint8_t> grey(1801 * 1801, 200);
  int q = -1;
  struct Case {
    int width, height, resolution;
    // False passes a null pointer for that argument.
    bool pixels, quality;
    int code;
  };
  // The accepted case stays last, because the check of q after the loop reads the value it wrote.
  const Case cases[] = {
      {89, 100, 500, true, true, 1146},   {100, 89, 500, true, true, 1146},
      {100, 1801, 500, true, true, 1147}, {1801, 100, 500, true, true, 1147},
      {100, 100, 500, false, true, 1121}, {100, 100, 500, true, false, 1121},
      {-5, 100, 500, true, true, 1146},   {100, 100, 0, true, true, 1133},
      {100, 100, -1000, true, true, 1133},
      // 1000 pixels at 250 dpi would be 2000 at 500 dpi.
      {1000, 100, 250, true, true, 1147}, {100, 100, 500, true, true, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Morvex_GetImageQuality(c.width, c.height, c.resolution, c.pixels ? grey.data() : nullptr,
                                     c.quality ? &q : nullptr),
              c.code)
        << c.width << " x " << c.height << " at " << c.resolution;
  EXPECT_EQ(q, 0);  // a uniform image has no ridges
  // The same arguments gave 0 in the loop, so 1116 can only come from the terminated state. Checks
  // that need the library must stay above this line.
  Morvex_Terminate();
  EXPECT_EQ(Morvex_GetImageQuality(100, 100, 500, grey.data(), &q), 1116);
  uint32_t size = 0;
  EXPECT_EQ(getImageQualityInfo(100, 100, 500, grey.data(), nullptr, &size, &q), 1116);
}

TEST_F(MorvexQuality, EstimateAt500And1000Dpi) {
  const Finger& f = finger();
  ASSERT_FALSE(f.pixels.empty());
  // The direct estimate gets its own copy, since changed pixels in the shared finger would upset
  // the other tests.
  std::vector<uint8_t> copy = f.pixels;
  GrayImage image(f.width, f.height, copy.data(), false);
  // The expected value comes from calling the estimator directly, so the test holds the flat call
  // to that result and not to a fixed number.
  const int expected = getFingerprintQuality(&image);
  int q = -1;
  std::vector<uint8_t> callers = f.pixels;
  ASSERT_EQ(Morvex_GetImageQuality(f.width, f.height, 500, callers.data(), &q), 0);
  EXPECT_EQ(q, expected);
  EXPECT_GT(q, 0);
  EXPECT_LE(q, 100);
  // The estimate erodes a copy, never the caller's pixels.
  EXPECT_EQ(callers, f.pixels);
  // Halving the doubled image gives back the original pixels, so the same estimate.
  const std::vector<uint8_t> big = doubled(f);
  int q1000 = -1;
  ASSERT_EQ(Morvex_GetImageQuality(2 * f.width, 2 * f.height, 1000, big.data(), &q1000), 0);
  EXPECT_EQ(q1000, expected);
}

TEST_F(MorvexQuality, InfoSizesMapAndRawQuality) {
  const Finger& f = finger();
  ASSERT_FALSE(f.pixels.empty());
  std::vector<uint8_t> copy = f.pixels;
  GrayImage image(f.width, f.height, copy.data(), false);
  int area = -1;
  // Without an output buffer this call only supplies the quality figure that the flat calls must
  // match.
  getFingerprintQualityInfo(&image, nullptr, 0, &area);
  const std::vector<uint8_t> big = doubled(f);

  // Null output: the 24-bit BMP size of the 500-dpi image; the quality only when asked.
  struct Case {
    int width, height, resolution;
    const uint8_t* pixels;
  };
  // Both cases expect one size, as the 776 x 748 input is halved first: 54 + 374 rows of 388 x 3
  // bytes is 435390.
  const Case cases[] = {{f.width, f.height, 500, f.pixels.data()},
                        {2 * f.width, 2 * f.height, 1000, big.data()}};
  for (const Case& c : cases) {
    uint32_t size = 0;
    int q = -1;
    EXPECT_EQ(getImageQualityInfo(c.width, c.height, c.resolution, c.pixels, nullptr, &size, nullptr), 0);
    EXPECT_EQ(size, 435390u) << c.resolution;
    EXPECT_EQ(getImageQualityInfo(c.width, c.height, c.resolution, c.pixels, nullptr, &size, &q), 0);
    EXPECT_EQ(q, area) << c.resolution;
  }
  // A short output gets nothing written but the size; a large one the colour map.
  std::vector<uint8_t> bmp(435390, 0xAB);
  // One byte too few. The call still returns 0, so a caller has to compare the returned size with
  // its buffer to know whether a map was written.
  uint32_t size = 435389;
  int q = -1;
  EXPECT_EQ(getImageQualityInfo(f.width, f.height, 500, f.pixels.data(), bmp.data(), &size, &q), 0);
  EXPECT_EQ(size, 435390u);
  EXPECT_EQ(bmp[0], 0xAB);
  // The size is both input and output: it must state the buffer's room before each call.
  size = static_cast<uint32_t>(bmp.size());
  // Resetting q makes sure that the value compared below comes from this call.
  q = -1;
  ASSERT_EQ(getImageQualityInfo(f.width, f.height, 500, f.pixels.data(), bmp.data(), &size, &q), 0);
  EXPECT_EQ(size, 435390u);
  EXPECT_EQ(q, area);
  EXPECT_EQ(bmp[0], 'B');
  EXPECT_EQ(bmp[1], 'M');
  EXPECT_EQ(bmp[28], 24);  // bits per pixel
  EXPECT_EQ(getImageQualityInfo(f.width, f.height, 500, nullptr, bmp.data(), &size, &q), 1121);
  EXPECT_EQ(getImageQualityInfo(f.width, f.height, 500, f.pixels.data(), bmp.data(), nullptr, &q), 1121);
}

TEST_F(MorvexQuality, CropChecksOnly) {
  std::vector<uint8_t> grey(100 * 100, 7);
  // 11, 12 and the null pointer are markers: the call returns 0 yet must leave all three as they
  // were, so 0 here does not mean that there is an image to read.
  morvex_fingerprint_image out{11, 12, nullptr};
  EXPECT_EQ(Morvex_CropImage(100, 100, grey.data(), &out), 0);
  EXPECT_EQ(out.width, 11u);
  EXPECT_EQ(out.height, 12u);
  EXPECT_EQ(out.pixels, nullptr);
  EXPECT_EQ(Morvex_CropImage(100, 100, nullptr, &out), 1121);
  EXPECT_EQ(Morvex_CropImage(100, 100, grey.data(), nullptr), 1121);
  Morvex_Terminate();
  EXPECT_EQ(Morvex_CropImage(100, 100, grey.data(), &out), 1116);
}

}  // namespace

}  // namespace READER_UNITY_ID
