/*
 * Checks reading and writing of grey and colour images as BMP and TIFF, in files, memory and open
 * streams. Small builders assemble expected files byte by byte from the formats' layouts, and the
 * same builders produce the defective inputs for the refusal tests. Written files are compared
 * with those bytes, with the real fingerprint images, and with what Pillow and the libtiff tools
 * make of them, so a mistake shared by writer and reader still shows. Loaders return an owned
 * image, or null together with a reason if the caller passed a place for one.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "engine/matcher/ColorImage.h"
#include "engine/matcher/GrayImage.h"
#include "engine/tests/matcher/matcher_test_support.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

using namespace matchertest;
using testsupport::readFileBytes;

namespace {

// Little-endian byte builder for expected headers and defective fixtures.
struct Bytes {
  std::vector<uint8_t> v;
  // Keeps the low 8 bits only, which the wider writers build on: u16(0x1234) appends 0x34, then
  // 0x12. Each method returns the builder so that a header reads as one chain.
  Bytes& u8(uint32_t x) { v.push_back(static_cast<uint8_t>(x)); return *this; }
  Bytes& u16(uint32_t x) { return u8(x).u8(x >> 8); }
  Bytes& u32(uint32_t x) { return u16(x).u16(x >> 16); }
  // Appends the characters without the closing zero.
  Bytes& text(const char* s) { while (*s) u8(static_cast<uint8_t>(*s++)); return *this; }
  Bytes& zeros(size_t n) { v.insert(v.end(), n, 0); return *this; }
  Bytes& raw(const std::vector<uint8_t>& b) { v.insert(v.end(), b.begin(), b.end()); return *this; }
};

// 14 + 40 header bytes of a BMP as the file format lays them out.
Bytes bmpHeaders(uint32_t fileSize, uint32_t dataOffset, int32_t width, int32_t height,
                 uint16_t planes, uint16_t bpp, uint32_t compression, uint32_t imageSize) {
  // Field offsets that later tests patch: data offset 10, header size 14, width 18, height 22,
  // planes 26, bits per pixel 28, compression 30. A negative height is stored as its two's
  // complement, which marks a top-down image. The last 16 bytes are the resolution and colour
  // count fields, left at zero.
  Bytes b;
  b.text("BM").u32(fileSize).u32(0).u32(dataOffset).u32(40).u32(static_cast<uint32_t>(width))
      .u32(static_cast<uint32_t>(height)).u16(planes).u16(bpp).u32(compression).u32(imageSize)
      .zeros(16);
  return b;
}

// Entry i is grey level i, so a pixel's index is also its value. The 256 entries of four bytes
// take 1024 bytes, which puts the pixels at 54 + 1024 = 1078.
Bytes greyPalette() {
  Bytes b;
  for (int i = 0; i < 256; ++i) b.u8(i).u8(i).u8(i).u8(0);
  return b;
}

// Rows of width bytes padded to stride, stored bottom-up.
std::vector<uint8_t> bottomUp(const std::vector<uint8_t>& px, int width, int height, int bpp,
                              uint8_t pad = 0) {
  // Rounds up to a multiple of four: 5 bytes become 8, and a 24-bit row of 15 becomes 16.
  const int rowBytes = width * bpp, stride = (rowBytes + 3) & ~3;
  std::vector<uint8_t> out;
  for (int y = height - 1; y >= 0; --y) {
    out.insert(out.end(), px.begin() + y * rowBytes, px.begin() + (y + 1) * rowBytes);
    out.insert(out.end(), stride - rowBytes, pad);
  }
  return out;
}

// A valid 8-bit grey BMP of the given pixels.
std::vector<uint8_t> greyBmp(int width, int height, const std::vector<uint8_t>& px) {
  const std::vector<uint8_t> rows = bottomUp(px, width, height, 1);
  Bytes b = bmpHeaders(1078 + rows.size(), 1078, width, height, 1, 8, 0, rows.size());
  return b.raw(greyPalette().v).raw(rows).v;
}

// The one-strip TIFF exactly as the writer lays it out.
std::vector<uint8_t> expectedTiff(uint32_t width, uint32_t height, const std::vector<uint8_t>& px) {
  // The directory starts at 8 and takes 2 + 11 * 12 + 4 = 138 bytes, ending at 146. The 366 zeros
  // then bring the pixels to offset 512, the value given in tag 273.
  Bytes b;
  b.text("II").u16(42).u32(8).u16(11);
  // Type 3 is a 16-bit and type 4 a 32-bit value. In little-endian order a short in the four-byte
  // field is its two bytes followed by zeros, so u32 writes both kinds correctly.
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) { b.u16(tag).u16(type).u32(1).u32(value); };
  entry(254, 4, 0);
  entry(256, 4, width);
  entry(257, 4, height);
  entry(258, 3, 8);
  entry(259, 3, 1);
  entry(262, 3, 1);
  entry(273, 4, 512);
  entry(277, 3, 1);
  entry(278, 4, height);
  entry(279, 4, width * height);
  entry(284, 3, 1);
  b.u32(0).zeros(366).raw(px);
  return b.v;
}

// One 12-byte directory entry. When count values of the type do not fit in four bytes, value is
// the file offset of a table instead.
struct TiffTag {
  uint16_t tag, type;
  uint32_t count, value;
};

// A TIFF with the given directory at dirOffset, then the payload from offset 8 on.
std::vector<uint8_t> tiffFile(const std::vector<TiffTag>& tags, uint32_t dirOffset,
                              const std::vector<uint8_t>& payload) {
  Bytes b;
  b.text("II").u16(42).u32(dirOffset).raw(payload);
  if (b.v.size() < dirOffset) b.zeros(dirOffset - b.v.size());
  // A longer payload is cut here so that the directory begins exactly at dirOffset. The 15 card
  // pixels occupy 8 to 22, and one zero byte fills up to 24.
  b.v.resize(dirOffset);
  b.u16(static_cast<uint16_t>(tags.size()));
  for (const TiffTag& t : tags) b.u16(t.tag).u16(t.type).u32(t.count).u32(t.value);
  // A zero offset to the next directory ends the chain.
  b.u32(0);
  return b.v;
}

// Eight entries for one uncompressed 8-bit strip in which 0 is black, in ascending tag order. The
// rows-per-strip entry has to stay last, since a later test changes it through back().
std::vector<TiffTag> baselineTags(uint32_t width, uint32_t height, uint32_t stripOffset) {
  return {{256, 4, 1, width}, {257, 4, 1, height}, {258, 3, 1, 8},  {259, 3, 1, 1},
          {262, 3, 1, 1},     {273, 4, 1, stripOffset}, {277, 3, 1, 1}, {278, 4, 1, height}};
}

// Has to match the text of the Pillow helper's dump command character for character. The int cast
// prints a number where a uint8_t would print as a character.
std::string greyDump(const GrayImage& im) {
  std::ostringstream s;
  s << "L " << im.getWidth() << " " << im.getHeight();
  for (uint8_t p : pixelsOf(im)) s << " " << int(p);
  return s.str();
}

// Takes red, green and blue from bits 16, 8 and 0 and ignores the top byte.
std::string colourDump(const ColorImage& im) {
  std::ostringstream s;
  s << "RGB " << im.getWidth() << " " << im.getHeight();
  const uint32_t* p = im.getImageArray();
  for (int i = 0; i < im.getWidth() * im.getHeight(); ++i)
    s << " " << ((p[i] >> 16) & 255) << " " << ((p[i] >> 8) & 255) << " " << (p[i] & 255);
  return s.str();
}

// Puts a space before each number, so the result can be appended directly to a command line or to
// the size in an expected dump.
std::string values(const std::vector<int>& v) {
  std::string s;
  for (int x : v) s += " " + std::to_string(x);
  return s;
}

// 5 x 3 test card: distinct values, width not a multiple of 4.
const std::vector<uint8_t> kCard = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 128, 200, 254, 255};

// Red depends on x, green on y and blue on both, so swapped channels or axes change the picture.
// All parts stay within a byte: at (4, 2) the word is 200, 200, 255 - 80 = 175.
std::unique_ptr<ColorImage> colourCard() {
  auto im = std::make_unique<ColorImage>(5, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x)
      im->setPixel(x, y, (uint32_t(x * 50) << 16) | (uint32_t(y * 100) << 8) | uint32_t(255 - x * y * 10));
  return im;
}

// ---- Real data ----

TEST(GrayImageFiles, EveryRealTiffLoadsAndSavesByteForByte) {
  testsupport::TempDir dir;
  for (const std::string& name : fpdataNames()) {
    const std::string path = fpdataPath(name);
    const char* reason = nullptr;
    std::unique_ptr<GrayImage> im(GrayImage::loadTiff(path.c_str(), &reason));
    ASSERT_NE(im, nullptr) << name << ": " << (reason ? reason : "");
    EXPECT_EQ(im->getWidth(), 388) << name;
    EXPECT_EQ(im->getHeight(), 374) << name;
    const std::string out = dir.file(name);
    ASSERT_EQ(im->saveAsTiff(out.c_str()), 0);
    // Byte equality needs a source laid out the way the writer does it, so a data file added to
    // the set has to share that layout as well as the 388 x 374 size.
    EXPECT_EQ(readFileBytes(out), readFileBytes(path)) << name;
  }
}

// Loads one image by path, from memory and from a stream. The first, a central and the last pixel,
// plus the sum of all, pin the content; the other two forms are then compared with the first pixel
// by pixel.
TEST(GrayImageFiles, RealTiffPixelsFromEveryForm) {
  const std::string path = fpdataPath("101_1.tif");
  std::unique_ptr<GrayImage> im(GrayImage::loadTiff(path.c_str()));
  ASSERT_NE(im, nullptr);
  const uint8_t* p = im->getImageArray();
  EXPECT_EQ(p[0], 254);
  EXPECT_EQ(p[187 * 388 + 194], 35);
  EXPECT_EQ(p[373 * 388 + 387], 246);
  const std::vector<uint8_t> px = pixelsOf(*im);
  EXPECT_EQ(std::accumulate(px.begin(), px.end(), uint64_t{0}), 32032748u);

  const std::vector<uint8_t> file = readFileBytes(path);
  std::unique_ptr<GrayImage> fromMemory(GrayImage::loadTiffFromMemory(file.data(), file.size()));
  ASSERT_NE(fromMemory, nullptr);
  EXPECT_EQ(pixelsOf(*fromMemory), px);
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::fseek(f, 1000, SEEK_SET);  // read from the start whatever the position
  std::unique_ptr<GrayImage> fromStream(GrayImage::loadTiffFromFILE(f));
  ASSERT_NE(fromStream, nullptr);
  EXPECT_EQ(pixelsOf(*fromStream), px);
}

TEST(GrayImageFiles, RealImageAsBmpOpensInThePythonImagingLibrary) {
  testsupport::TempDir dir;
  std::unique_ptr<GrayImage> im(GrayImage::loadTiff(fpdataPath("101_1.tif").c_str()));
  ASSERT_NE(im, nullptr);
  const std::string out = dir.file("101_1.bmp");
  // 1078 + 388 * 374 = 146190. The width is a multiple of four, so the rows carry no padding.
  EXPECT_EQ(im->saveAsBMP(out.c_str()), 146190);
  EXPECT_EQ(readFileBytes(out).size(), 146190u);
  EXPECT_EQ(pillow("dump " + quoted(out)), greyDump(*im));
  std::unique_ptr<GrayImage> back(GrayImage::loadBMP(out.c_str()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(pixelsOf(*back), pixelsOf(*im));
}

TEST(GrayImageFiles, LibtiffVariantsOfARealTiff) {
  testsupport::TempDir dir;
  const std::string src = fpdataPath("101_1.tif");
  std::unique_ptr<GrayImage> original(GrayImage::loadTiff(src.c_str()));
  ASSERT_NE(original, nullptr);
  int rc = -1;
  // 16-row strips: the offset table lies after the pixels, beyond 64 KiB.
  const std::string strips = dir.file("r16.tif");
  // 374 rows make 23 full strips and one of 6 rows. That many offsets cannot sit inside the
  // directory entry, so the reader has to follow the table.
  run("tiffcp -r 16 " + quoted(src) + " " + quoted(strips), &rc);
  ASSERT_EQ(rc, 0) << "tiffcp (libtiff-tools) missing?";
  const char* reason = nullptr;
  std::unique_ptr<GrayImage> fromStrips(GrayImage::loadTiff(strips.c_str(), &reason));
  ASSERT_NE(fromStrips, nullptr) << reason;
  EXPECT_EQ(pixelsOf(*fromStrips), pixelsOf(*original));

  // Big-endian byte order and LZW compression are valid TIFF, but the reader does not support them
  // and must refuse with a reason.
  for (const char* option : {"-B", "-c lzw"}) {
    const std::string out = dir.file("variant.tif");
    run(std::string("tiffcp ") + option + " " + quoted(src) + " " + quoted(out), &rc);
    ASSERT_EQ(rc, 0);
    // Cleared each time, so that a message left from an earlier call cannot satisfy the check.
    reason = nullptr;
    EXPECT_EQ(GrayImage::loadTiff(out.c_str(), &reason), nullptr) << option;
    EXPECT_NE(reason, nullptr) << option;
  }

  std::unique_ptr<GrayImage> card = grayImage(5, 3, kCard);
  const std::string ours = dir.file("card.tif");
  ASSERT_EQ(card->saveAsTiff(ours.c_str()), 0);
  // The error stream is merged in because the search for warnings below would otherwise miss what
  // the tool prints there.
  const std::string info = run("tiffinfo " + quoted(ours) + " 2>&1", &rc);
  EXPECT_EQ(rc, 0) << info;
  EXPECT_NE(info.find("Image Width: 5 Image Length: 3"), std::string::npos) << info;
  EXPECT_EQ(info.find("Warning"), std::string::npos) << info;
}

// ---- Layout of the written files ----

TEST(GrayImageFiles, SmallImageFilesAreByteExact) {
  testsupport::TempDir dir;
  std::unique_ptr<GrayImage> card = grayImage(5, 3, kCard);
  // 54 + 1024 + 3 rows of 8 bytes = 1102. The colour image has no palette, and its rows of 15
  // bytes are padded to 16, giving 54 + 48 = 102.
  EXPECT_EQ(card->getBMPLength(), 1102);
  EXPECT_EQ(GrayImage::getBMPLength(5, 3), 1102);
  const std::string bmp = dir.file("card.bmp"), tif = dir.file("card.tif"), rgb = dir.file("rgb.bmp");
  ASSERT_EQ(card->saveAsBMP(bmp.c_str()), 1102);
  EXPECT_EQ(readFileBytes(bmp), greyBmp(5, 3, kCard));  // zero padding in files
  ASSERT_EQ(card->saveAsTiff(tif.c_str()), 0);
  // 512 bytes before the pixels plus 15 pixels.
  EXPECT_EQ(readFileBytes(tif).size(), 527u);
  EXPECT_EQ(readFileBytes(tif), expectedTiff(5, 3, kCard));

  std::unique_ptr<ColorImage> colour = colourCard();
  EXPECT_EQ(colour->getBMPLength(), 102);
  EXPECT_EQ(ColorImage::getBMPLength(5, 3), 102);
  ASSERT_EQ(colour->saveAsBMP(rgb.c_str()), 102);
  std::vector<uint8_t> bgr;
  for (int i = 0; i < 15; ++i) {
    const uint32_t p = colour->getImageArray()[i];
    // The file stores blue first, and blue is the low byte of the word, so the bytes go out from
    // the lowest up.
    bgr.insert(bgr.end(), {uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16)});
  }
  EXPECT_EQ(readFileBytes(rgb), bmpHeaders(102, 54, 5, 3, 1, 24, 0, 48).raw(bottomUp(bgr, 5, 3, 3)).v);
}

TEST(GrayImageFiles, MemoryWritersLeavePaddingAsTheBufferHoldsIt) {
  std::unique_ptr<GrayImage> card = grayImage(5, 3, kCard);
  // Filled with a marker value, so any byte the writer skips remains visible. The memory writer
  // does not clear row padding; a caller who needs fixed bytes has to clear the buffer first.
  std::vector<uint8_t> buffer(1102, 0xAA);
  EXPECT_EQ(card->saveAsBMPToMemory(buffer.data()), 1102);
  std::vector<uint8_t> expected = greyBmp(5, 3, kCard);
  for (int row = 0; row < 3; ++row)
    for (int i = 5; i < 8; ++i) expected[1078 + 8 * row + i] = 0xAA;
  EXPECT_EQ(buffer, expected);

  std::unique_ptr<ColorImage> colour = colourCard();
  std::vector<uint8_t> cbuf(102, 0xAA);
  EXPECT_EQ(colour->saveAsBMPToMemory(cbuf.data()), 102);
  EXPECT_EQ(cbuf[54 + 15], 0xAA);  // the one padding byte of the first stored row
}

TEST(GrayImageFiles, WidthAndHeightAreWrittenWhole) {
  testsupport::TempDir dir;
  // 70000 does not fit in 16 bits: a writer that kept just two bytes would store 4464. The
  // multiplier 7 makes neighbouring pixels differ.
  std::vector<uint8_t> px(70000);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7);
  std::unique_ptr<GrayImage> wide = grayImage(70000, 1, px);
  std::vector<uint8_t> bmp(static_cast<size_t>(wide->getBMPLength()));
  wide->saveAsBMPToMemory(bmp.data());
  // Width is at offset 18 and height at 22, low byte first. Three bytes are enough, as 70000 is
  // 0x011170.
  EXPECT_EQ(bmp[18] | bmp[19] << 8 | bmp[20] << 16, 70000);
  std::unique_ptr<GrayImage> back(GrayImage::loadBMPFromMemory(bmp.data(), bmp.size()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->getWidth(), 70000);
  EXPECT_EQ(pixelsOf(*back), px);

  const std::string tif = dir.file("wide.tif");
  ASSERT_EQ(wide->saveAsTiff(tif.c_str()), 0);
  std::unique_ptr<GrayImage> tback(GrayImage::loadTiff(tif.c_str()));
  ASSERT_NE(tback, nullptr);
  EXPECT_EQ(tback->getWidth(), 70000);
  EXPECT_EQ(pixelsOf(*tback), px);

  std::unique_ptr<ColorImage> tall = std::make_unique<ColorImage>(1, 70000);
  // Each row of one pixel is 3 bytes padded to 4, so the buffer is 54 + 280000 bytes.
  std::vector<uint8_t> cbmp(static_cast<size_t>(tall->getBMPLength()));
  tall->saveAsBMPToMemory(cbmp.data());
  EXPECT_EQ(cbmp[22] | cbmp[23] << 8 | cbmp[24] << 16, 70000);
}

TEST(GrayImageFiles, WritersReportFilesThatCannotBeWritten) {
  testsupport::TempDir dir;
  std::unique_ptr<GrayImage> card = grayImage(5, 3, kCard);
  std::unique_ptr<ColorImage> colour = colourCard();
  const std::string missing = dir.file("no/such/dir/x");
  // The first path fails at opening because its folder does not exist. /dev/full opens normally
  // but refuses the data, and for files this small a buffered write may fail only when it is
  // flushed, so the writers must check that step too.
  for (const std::string& path : {missing, std::string("/dev/full")}) {
    EXPECT_EQ(card->saveAsBMP(path.c_str()), -1) << path;
    EXPECT_EQ(card->saveAsTiff(path.c_str()), -1) << path;
    EXPECT_EQ(colour->saveAsBMP(path.c_str()), -1) << path;
  }
}

// ---- The peer library's view ----

TEST(GrayImageFiles, OurSmallFilesOpenInThePythonImagingLibrary) {
  // The expected dumps come from the images in memory, so Pillow's reading is judged without using
  // the loaders or the byte builders.
  testsupport::TempDir dir;
  std::unique_ptr<GrayImage> card = grayImage(5, 3, kCard);
  const std::string bmp = dir.file("card.bmp"), tif = dir.file("card.tif"), rgb = dir.file("rgb.bmp");
  card->saveAsBMP(bmp.c_str());
  card->saveAsTiff(tif.c_str());
  std::unique_ptr<ColorImage> colour = colourCard();
  colour->saveAsBMP(rgb.c_str());
  EXPECT_EQ(pillow("dump " + quoted(bmp)), greyDump(*card));
  EXPECT_EQ(pillow("dump " + quoted(tif)), greyDump(*card));
  EXPECT_EQ(pillow("dump " + quoted(rgb)), colourDump(*colour));
}

TEST(GrayImageFiles, ThePythonImagingLibrarysFilesReadBack) {
  testsupport::TempDir dir;
  std::vector<int> grey(kCard.begin(), kCard.end());
  std::vector<int> rgb, rgba;
  for (int i = 0; i < 15; ++i) {
    // Three different progressions, all within 0 to 255, so that exchanged channels give a
    // different dump. The second list adds a constant alpha of 77, which must not show up in the
    // result.
    rgb.insert(rgb.end(), {i * 17, 255 - i * 3, (i * 41) % 256});
    rgba.insert(rgba.end(), {i * 17, 255 - i * 3, (i * 41) % 256, 77});
  }
  const std::string lbmp = dir.file("l.bmp"), ltif = dir.file("l.tif"), cbmp = dir.file("rgb.bmp"),
                    abmp = dir.file("rgba.bmp");
  pillow("write L.bmp " + quoted(lbmp) + " 5 3" + values(grey));
  pillow("write L.tif " + quoted(ltif) + " 5 3" + values(grey));
  pillow("write RGB.bmp " + quoted(cbmp) + " 5 3" + values(rgb));
  pillow("write RGBA.bmp " + quoted(abmp) + " 5 3" + values(rgba));
  // Offset 28 is the bits-per-pixel field. Without 32 there the alpha checks below would prove
  // nothing.
  EXPECT_EQ(readFileBytes(abmp)[28], 32);  // the library's RGBA BMP really is 32-bit

  const char* reason = nullptr;
  std::unique_ptr<GrayImage> l(GrayImage::loadBMP(lbmp.c_str(), &reason));
  ASSERT_NE(l, nullptr) << reason;
  EXPECT_EQ(pixelsOf(*l), kCard);
  std::unique_ptr<GrayImage> t(GrayImage::loadTiff(ltif.c_str(), &reason));
  ASSERT_NE(t, nullptr) << reason;
  EXPECT_EQ(pixelsOf(*t), kCard);

  const std::string expectedColour = "RGB 5 3" + values(rgb);
  std::unique_ptr<ColorImage> c(ColorImage::loadBMP(cbmp.c_str(), &reason));
  ASSERT_NE(c, nullptr) << reason;
  EXPECT_EQ(colourDump(*c), expectedColour);
  std::unique_ptr<ColorImage> a(ColorImage::loadBMP(abmp.c_str(), &reason));
  ASSERT_NE(a, nullptr) << reason;
  EXPECT_EQ(colourDump(*a), expectedColour);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(a->getImageArray()[i] >> 24, 0u);  // alpha ignored

  // The grey loader takes the green byte of a 24-bit pixel and does no weighting, hence index 3 *
  // i + 1. It refuses 32-bit files, although the colour loader reads them.
  std::unique_ptr<GrayImage> green(GrayImage::loadBMP(cbmp.c_str()));
  ASSERT_NE(green, nullptr);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(green->getImageArray()[i], rgb[3 * i + 1]);
  reason = nullptr;
  EXPECT_EQ(GrayImage::loadBMP(abmp.c_str(), &reason), nullptr);
  EXPECT_NE(reason, nullptr);
}

// ---- Reader rules ----

TEST(GrayImageFiles, TopDownBmpEqualsItsBottomUpTwin) {
  std::vector<uint8_t> rows;  // top-down: stored row k is image row k
  for (int y = 0; y < 3; ++y) {
    rows.insert(rows.end(), kCard.begin() + 5 * y, kCard.begin() + 5 * y + 5);
    // Three bytes pad the five pixels to the stride of 8.
    rows.insert(rows.end(), 3, 0);
  }
  // The height of -3 says that the first stored row is the top one. The loaded image must report 3
  // and match the bottom-up file.
  const std::vector<uint8_t> topDown =
      bmpHeaders(1102, 1078, 5, -3, 1, 8, 0, 24).raw(greyPalette().v).raw(rows).v;
  std::unique_ptr<GrayImage> a(GrayImage::loadBMPFromMemory(topDown.data(), topDown.size()));
  const std::vector<uint8_t> twin = greyBmp(5, 3, kCard);
  std::unique_ptr<GrayImage> b(GrayImage::loadBMPFromMemory(twin.data(), twin.size()));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->getHeight(), 3);
  EXPECT_EQ(pixelsOf(*a), pixelsOf(*b));
  EXPECT_EQ(pixelsOf(*a), kCard);
  std::unique_ptr<ColorImage> c(ColorImage::loadBMPFromMemory(topDown.data(), topDown.size()));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->getImageArray()[1], 0x0A0A0Au);  // 8-bit: index copied to all three colours
}

TEST(GrayImageFiles, PaletteIsReadThroughGreenAndPixelsNeverStartInsideIt) {
  Bytes palette;
  // Entries are stored as blue, green, red and a spare byte. The three colours differ, so the
  // result tells which one is used: index 250 has green 5, the value expected below.
  for (int i = 0; i < 256; ++i) palette.u8(i).u8(255 - i).u8(i / 2).u8(0);
  // Pixel data offset 54 points at the palette; the pixels follow it at 1078.
  const std::vector<uint8_t> indices = {0, 1, 2, 3, 250, 251, 252, 253};
  const std::vector<uint8_t> file =
      bmpHeaders(1078 + 8, 54, 4, 2, 1, 8, 0, 8).raw(palette.v).raw(bottomUp(indices, 4, 2, 1)).v;
  std::unique_ptr<GrayImage> im(GrayImage::loadBMPFromMemory(file.data(), file.size()));
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(pixelsOf(*im), (std::vector<uint8_t>{255, 254, 253, 252, 5, 4, 3, 2}));
}

// Each case changes one thing in a valid file. Fixed-up sizes are avoided on purpose of the check:
// the loader must compare the header's claims with the bytes it was really given.
TEST(GrayImageFiles, BadBmpsAreRefusedWithAReason) {
  const std::vector<uint8_t> good = greyBmp(5, 3, kCard);
  // Returns a patched copy, so the cases do not affect one another.
  auto with = [&](size_t offset, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> f = good;
    std::copy(bytes.begin(), bytes.end(), f.begin() + offset);
    return f;
  };
  // The bytes are copied out as the return value, so they outlive the temporary builder.
  auto le32 = [](uint32_t v) { return Bytes().u32(v).v; };
  auto le16 = [](uint32_t v) { return Bytes().u16(v).v; };
  struct Case {
    const char* defect;
    std::vector<uint8_t> file;
    bool greyRefuses, colourRefuses;
  };
  // Several values sit on a boundary. A header of 39 is one below the required 40, and the lowest
  // 32-bit height has no positive counterpart. Four rows need at least 1078 + 3 * 8 + 5 = 1107
  // bytes and the file has 1102. The 32-bit entry is a well-formed file of 54 + 60 bytes, so the
  // colour loader has to accept it.
  const std::vector<Case> cases = {
      {"not-bm", with(0, {'B', 'N'}), true, true},
      {"header-size-39", with(14, le32(39)), true, true},
      {"header-size-past-end", with(14, le32(0xFFFFFFF0u)), true, true},
      {"width-minus-1", with(18, le32(0xFFFFFFFFu)), true, true},
      {"width-0", with(18, le32(0)), true, true},
      {"height-0", with(22, le32(0)), true, true},
      {"height-int32-min", with(22, le32(0x80000000u)), true, true},
      {"planes-2", with(26, le16(2)), true, true},
      {"compressed", with(30, le32(1)), true, true},
      {"bits-16", with(28, le16(16)), true, true},
      {"bits-32-for-grey", bmpHeaders(114, 54, 5, 3, 1, 32, 0, 60).zeros(60).v, true, false},
      {"pixel-offset-past-end", with(10, le32(0xFFFFFF00u)), true, true},
      {"height-beyond-data", with(22, le32(4)), true, true},
      {"width-beyond-data", with(18, le32(0x7FFFFFFF)), true, true},
      {"top-down-beyond-data", with(22, le32(uint32_t(-1000))), true, true},
  };
  for (const Case& c : cases) {
    const char* reason = nullptr;
    GrayImage* g = GrayImage::loadBMPFromMemory(c.file.data(), c.file.size(), &reason);
    EXPECT_EQ(g == nullptr, c.greyRefuses) << c.defect;
    if (c.greyRefuses) {
      EXPECT_NE(reason, nullptr) << c.defect;
    }
    // Needed for cases that load; deleting null does nothing. The checks above are EXPECTs, so the
    // loop gets here even when one fails.
    delete g;
    reason = nullptr;
    ColorImage* k = ColorImage::loadBMPFromMemory(c.file.data(), c.file.size(), &reason);
    EXPECT_EQ(k == nullptr, c.colourRefuses) << c.defect;
    if (c.colourRefuses) {
      EXPECT_NE(reason, nullptr) << c.defect;
    }
    delete k;
  }
  // Cut short anywhere before the last pixel; only the final row's padding may be missing.
  const size_t lastNeeded = good.size() - 3;
  for (size_t n = 0; n < lastNeeded; ++n) {
    EXPECT_EQ(GrayImage::loadBMPFromMemory(good.data(), n), nullptr) << "cut to " << n;
    EXPECT_EQ(ColorImage::loadBMPFromMemory(good.data(), n), nullptr) << "cut to " << n;
  }
  std::unique_ptr<GrayImage> unpadded(GrayImage::loadBMPFromMemory(good.data(), lastNeeded));
  ASSERT_NE(unpadded, nullptr);
  EXPECT_EQ(pixelsOf(*unpadded), kCard);
  // A null buffer is refused even when a length is given.
  EXPECT_EQ(GrayImage::loadBMPFromMemory(nullptr, 100), nullptr);
}

TEST(GrayImageFiles, BadTiffsAreRefusedWithAReason) {
  const std::vector<uint8_t> px(kCard);
  // Pixels from offset 8, directory at 24 with eight entries, 126 bytes in total. It is loaded
  // first, so that each refusal below comes from the change made and not from the base file.
  const std::vector<uint8_t> good = tiffFile(baselineTags(5, 3, 8), 24, px);
  {
    std::unique_ptr<GrayImage> im(GrayImage::loadTiffFromMemory(good.data(), good.size()));
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(pixelsOf(*im), kCard);
  }
  // Takes the list by value, so the caller's tags stay as they were.
  auto tags = [](std::vector<TiffTag> t, uint16_t tag, uint32_t value) {
    for (TiffTag& e : t)
      if (e.tag == tag) e.value = value;
    return t;
  };
  std::vector<uint8_t> bigEndian = good;
  bigEndian[0] = bigEndian[1] = 'M';
  std::vector<uint8_t> noEntries = good;
  // Bytes 24 and 25 are the entry count at the head of the directory.
  noEntries[24] = noEntries[25] = 0;
  struct Case {
    const char* defect;
    std::vector<uint8_t> file;
  };
  // Most cases replace one tag value. A strip at 120 would end at 135 in a file of 126 bytes. In
  // the last case three rows at one row per strip call for three offsets, but only one is listed.
  const std::vector<Case> cases = {
      {"big-endian", bigEndian},
      {"directory-past-end", [&] {
         std::vector<uint8_t> f = good;
         // Bytes 4 to 7 of the header hold the directory offset, here 0x7FFFFFF0.
         f[4] = 0xF0; f[5] = 0xFF; f[6] = 0xFF; f[7] = 0x7F;
         return f;
       }()},
      {"entry-list-past-end", [&] {
         std::vector<uint8_t> f = good;
         f[24] = 200;  // 200 entries announced, 8 present
         return f;
       }()},
      {"no-entries", noEntries},
      {"width-0", tiffFile(tags(baselineTags(5, 3, 8), 256, 0), 24, px)},
      {"height-0", tiffFile(tags(baselineTags(5, 3, 8), 257, 0), 24, px)},
      {"strip-past-end", tiffFile(baselineTags(5, 3, 120), 24, px)},  // file is 126 bytes
      {"strip-offset-far", tiffFile(baselineTags(5, 3, 0xFFFFFFF0u), 24, px)},
      {"width-beyond-data", tiffFile(tags(baselineTags(5, 3, 8), 256, 0x7FFFFFFF), 24, px)},
      {"bits-16", tiffFile(tags(baselineTags(5, 3, 8), 258, 16), 24, px)},
      {"lzw", tiffFile(tags(baselineTags(5, 3, 8), 259, 5), 24, px)},
      {"white-is-zero", tiffFile(tags(baselineTags(5, 3, 8), 262, 0), 24, px)},
      {"rgb", tiffFile(tags(baselineTags(5, 3, 8), 277, 3), 24, px)},
      {"no-strip-offsets", tiffFile({{256, 4, 1, 5}, {257, 4, 1, 3}}, 24, px)},
      {"rows-per-strip-0", tiffFile(tags(baselineTags(5, 3, 8), 278, 0), 24, px)},
      {"strip-table-past-end",
       tiffFile({{256, 4, 1, 5}, {257, 4, 1, 3}, {273, 4, 3, 0xFFFFFF00u}, {278, 4, 1, 1}}, 24, px)},
      {"strips-not-contiguous",  // three one-row strips, table at 100: 8, 18, 13
       [&] {
         std::vector<uint8_t> f =
             tiffFile({{256, 4, 1, 5}, {257, 4, 1, 3}, {273, 4, 3, 100}, {278, 4, 1, 1}}, 24, px);
         // With four entries the file ends at 78. It is filled up to 100 so that the table lands
         // where tag 273 points.
         f.resize(100);
         // Each strip lies inside the file, but contiguous rows of five bytes would be at 8, 13
         // and 18. The reader takes the pixels as one run, so this order must be refused.
         const std::vector<uint8_t> table = Bytes().u32(8).u32(18).u32(13).v;
         f.insert(f.end(), table.begin(), table.end());
         return f;
       }()},
      {"strip-count-mismatch",
       tiffFile({{256, 4, 1, 5}, {257, 4, 1, 3}, {273, 4, 1, 8}, {278, 4, 1, 1}}, 24, px)},
  };
  for (const Case& c : cases) {
    const char* reason = nullptr;
    GrayImage* im = GrayImage::loadTiffFromMemory(c.file.data(), c.file.size(), &reason);
    EXPECT_EQ(im, nullptr) << c.defect;
    EXPECT_NE(reason, nullptr) << c.defect;
    delete im;
  }
  for (size_t n = 0; n < good.size() - 4; ++n)  // the trailing next-directory word is unread
    EXPECT_EQ(GrayImage::loadTiffFromMemory(good.data(), n), nullptr) << "cut to " << n;
}

TEST(GrayImageFiles, TiffStripLayoutsThatAreOneRun) {
  const std::vector<uint8_t> px(kCard);
  // Two two-row strips: their SHORT offsets sit inline in the value field.
  std::vector<uint8_t> f = tiffFile(
      {{256, 3, 1, 5}, {257, 3, 1, 3}, {273, 3, 2, 8 | (18u << 16)}, {278, 3, 1, 2}}, 24, px);
  // The first strip holds two rows, 10 bytes from offset 8, so the second at 18 follows directly
  // with the one row left. Both offsets fit the entry because two shorts take four bytes.
  std::unique_ptr<GrayImage> inlineShorts(GrayImage::loadTiffFromMemory(f.data(), f.size()));
  ASSERT_NE(inlineShorts, nullptr);
  EXPECT_EQ(pixelsOf(*inlineShorts), kCard);
  // RowsPerStrip above the height is one strip; a directory of 60 entries is read in place.
  std::vector<TiffTag> many = baselineTags(5, 3, 8);
  // The last baseline entry is rows per strip; 1000 is far above the three rows present.
  many.back().value = 1000;
  // 52 extra entries bring the directory to 60. Their numbers lie above the baseline tags, which
  // keeps the order ascending, and the reader has to pass over them.
  for (uint16_t t = 0; t < 52; ++t) many.push_back({uint16_t(40000 + t), 3, 1, t});
  f = tiffFile(many, 24, px);
  std::unique_ptr<GrayImage> manyEntries(GrayImage::loadTiffFromMemory(f.data(), f.size()));
  ASSERT_NE(manyEntries, nullptr);
  EXPECT_EQ(pixelsOf(*manyEntries), kCard);
}

TEST(GrayImageFiles, FileFormsRefuseWhatTheyCannotRead) {
  testsupport::TempDir dir;
  const std::string missing = dir.file("missing.bmp");
  const char* reason = nullptr;
  // Checked with and without a place for the reason, since that argument may be left out.
  EXPECT_EQ(GrayImage::loadBMP(missing.c_str(), &reason), nullptr);
  EXPECT_NE(reason, nullptr);
  EXPECT_EQ(GrayImage::loadTiff(missing.c_str()), nullptr);
  EXPECT_EQ(ColorImage::loadBMP(missing.c_str()), nullptr);
  EXPECT_EQ(GrayImage::loadBMPFromFILE(nullptr), nullptr);
  const std::string empty = dir.file("empty");
  // A file of zero bytes opens normally, so the refusal has to come from its missing content.
  writeFile(empty, {});
  EXPECT_EQ(GrayImage::loadBMPFromFILE(std::fopen(empty.c_str(), "rb")), nullptr);
  EXPECT_EQ(ColorImage::loadBMPFromFILE(std::fopen(empty.c_str(), "rb")), nullptr);
  EXPECT_EQ(GrayImage::loadTiffFromFILE(std::fopen(empty.c_str(), "rb")), nullptr);
  // A path that is a folder opens but cannot be read whole.
  EXPECT_EQ(GrayImage::loadBMP(dir.path().c_str()), nullptr);

  const std::string bmp = dir.file("card.bmp");
  // The same stream calls on a proper file must succeed. The 8-bit grey file goes through the
  // colour loader too.
  writeFile(bmp, greyBmp(5, 3, kCard));
  std::unique_ptr<GrayImage> a(GrayImage::loadBMPFromFILE(std::fopen(bmp.c_str(), "rb")));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(pixelsOf(*a), kCard);
  std::unique_ptr<ColorImage> c(ColorImage::loadBMPFromFILE(std::fopen(bmp.c_str(), "rb")));
  ASSERT_NE(c, nullptr);
}

// Pixel (2, 1) of a 3-wide image is word 1 * 3 + 2 = 5. xorPixel returns the word as it was
// before, and 0x56 ^ 0xFF = 0xA9 leaves the upper colours unchanged.
TEST(ColorImageRecord, StartsBlackAndXorReturnsTheOldWord) {
  ColorImage im(3, 2);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(im.getImageArray()[i], 0u);
  im.setPixel(2, 1, 0x123456);
  EXPECT_EQ(im.getImageArray()[5], 0x123456u);
  EXPECT_EQ(im.xorPixel(2, 1, 0x0000FF), 0x123456u);
  EXPECT_EQ(im.getImageArray()[5], 0x1234A9u);
}

}  // namespace

}  // namespace READER_UNITY_ID
