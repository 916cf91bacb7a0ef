// The extractor's driver through the second Gabor pass on gratings and the 80 adapted
// fixture images.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/matcher/Fingerprint.h"
#include "engine/tests/matcher/extractor_test_support.h"
#include "engine/tests/matcher/matcher_test_support.h"

namespace READER_UNITY_ID {

namespace {

// Byte copies of the working state after the second Gabor pass, so that whole runs can be compared
// with ==.
struct Snapshot {
  std::vector<uint8_t> image, work, periods, orientations, cells;
  bool operator==(const Snapshot& o) const {
    return image == o.image && work == o.work && periods == o.periods &&
           orientations == o.orientations && cells == o.cells;
  }
};

// Call this after analyzeToSecondGabor and before analyzeFingerprint: the work image is null once
// the full analysis has ended, and it is dereferenced here.
Snapshot snapshot(const Fingerprint& f) {
  auto bytes = [](const uint8_t* p, int n) { return std::vector<uint8_t>(p, p + n); };
  return Snapshot{bytes(f.image->getImageArray(), f.pixelCount),
                  bytes(f.workImage->getImageArray(), f.pixelCount),
                  bytes(f.periodMap, f.blockCount), bytes(f.orientationMap, f.blockCount),
                  bytes(f.cellMap, f.cellCount)};
}

// Returns null when the fixture can't be adapted. Otherwise the Fingerprint has default settings
// but no analysis has run, so each test picks its own entry point.
std::unique_ptr<Fingerprint> fixtureFingerprint(const std::string& name) {
  FingerprintBorders* borders = nullptr;
  GrayImage* img = extractortest::adaptedFixture(name, borders);
  if (!img) return nullptr;
  auto f = std::make_unique<Fingerprint>(img, borders);
  f->setFingerProcess(new FingerProcess());
  return f;
}

TEST(ExtractorDriverTest, EveryFixtureRunsToTheSecondGaborPass) {
  for (const std::string& name : matchertest::fpdataNames()) {
    auto f = fixtureFingerprint(name);
    ASSERT_NE(f, nullptr) << name;
    // One size holds for all the fixtures here, so an image adapted differently stops the test
    // before any analysis.
    ASSERT_EQ(f->width, 436) << name;
    ASSERT_EQ(f->height, 424) << name;
    f->analyzeToSecondGabor();
    const int q = f->getMinutiae()->getFingerQuality();
    EXPECT_GE(q, 1) << name;
    EXPECT_LE(q, 100) << name;
    int foreground = 0;
    // Cells with value 1 count as foreground, and more than a tenth of the map must have it.
    for (int i = 0; i < f->cellCount; ++i) foreground += f->cellMap[i] == 1;
    EXPECT_GT(foreground, f->cellCount / 10) << name;
    // Continues on an object that already went through the second Gabor pass; the full analysis
    // must still reach status 2 and release the work image.
    f->analyzeFingerprint();
    EXPECT_EQ(f->getStatus(), 2);
    EXPECT_EQ(f->workImage, nullptr);
  }
}

// Here a and c run without a buffer and b with one, so a against b tests the buffer and a against
// c tests repeatability.
TEST(ExtractorDriverTest, SameBytesWithAndWithoutTempBufferAndOnTwoRuns) {
  std::vector<uint8_t> temp(1 << 20, 0x5A);
  auto a = fixtureFingerprint("103_2.tif");
  auto b = fixtureFingerprint("103_2.tif");
  auto c = fixtureFingerprint("103_2.tif");
  ASSERT_TRUE(a && b && c);
  b->setTempDataBuffer(temp.data());
  a->analyzeToSecondGabor();
  b->analyzeToSecondGabor();
  c->analyzeToSecondGabor();
  EXPECT_TRUE(snapshot(*a) == snapshot(*b));
  EXPECT_TRUE(snapshot(*a) == snapshot(*c));
  EXPECT_EQ(a->getMinutiae()->getFingerQuality(), b->getMinutiae()->getFingerQuality());
  for (uint8_t v : temp) ASSERT_EQ(v, 0x5A);  // stored, never used
}

TEST(ExtractorDriverTest, AnalyzeFingerprintRunsTheQualityAnalysisFirst) {
  std::vector<uint8_t> first, second;
  // Pass 0 goes straight to analyzeFingerprint and pass 1 calls analyzeQuality itself. Equal
  // filtered images show that the first way includes the same quality step. Status goes from 0
  // through 1 after quality to 2 at the end.
  for (int explicitQuality : {0, 1}) {
    auto f = fixtureFingerprint("105_4.tif");
    ASSERT_TRUE(f);
    // The export covers the image without its borders, so the caller's buffer must be sized from
    // the borders as they are before the analysis starts.
    const int w = f->width - f->borders->getLeftBorder() - f->borders->getRightBorder();
    const int h = f->height - f->borders->getTopBorder() - f->borders->getBottomBorder();
    std::vector<uint8_t>& out = explicitQuality ? second : first;
    out.assign(w * h, 0);
    f->getFingerProcess()->outFilteredImage = out.data();
    EXPECT_EQ(f->getStatus(), 0);
    if (explicitQuality) {
      EXPECT_EQ(f->analyzeQuality(), 0);
      EXPECT_EQ(f->getStatus(), 1);
    }
    f->analyzeFingerprint();
    EXPECT_EQ(f->getStatus(), 2);
  }
  EXPECT_EQ(first, second);
  int set = 0;
  for (uint8_t v : first) {
    ASSERT_TRUE(v == 0 || v == 255);
    set += v == 255;
  }
  // Two all-zero images would also be equal, so some pixels must be set.
  EXPECT_GT(set, 0);
}

TEST(ExtractorDriverTest, ShiftKeepsTheFirstCellMapEntries) {
  auto f = fixtureFingerprint("107_5.tif");
  ASSERT_TRUE(f);
  f->analyzeQuality();
  // Copied because the later shift changes the map in place.
  const std::vector<uint8_t> before(f->cellMap, f->cellMap + f->cellCount);
  const int top = f->borders->getTopBorder(), left = f->borders->getLeftBorder();
  EXPECT_EQ(top, 24 - 6);
  f->analyzeToSecondGabor();
  // Both borders grow by 6 pixels: the top one from 18 to 24, the left one from whatever the
  // adaptation gave.
  EXPECT_EQ(f->borders->getTopBorder(), 24);
  EXPECT_EQ(f->borders->getLeftBorder(), left + 6);
  // The map moves one cell down and one to the right, so old entry i ends up at i + cellsX + 1.
  // With cellsX = 10, entry 0 goes to 11, while entries 0 to 10 have no source and keep their old
  // values. The last cellsX + 1 old entries drop out.
  for (int i = 0; i <= f->cellsX; ++i) ASSERT_EQ(f->cellMap[i], before[i]) << i;
  for (int i = 0; i < f->cellCount - f->cellsX - 1; ++i) {
    ASSERT_EQ(f->cellMap[i + f->cellsX + 1], before[i]) << i;
  }
}

TEST(ExtractorDriverTest, ExportsFillExactlyTheCallersImage) {
  auto f = fixtureFingerprint("109_3.tif");
  ASSERT_TRUE(f);
  const int w = f->width - f->borders->getLeftBorder() - f->borders->getRightBorder();
  const int h = f->height - f->borders->getTopBorder() - f->borders->getBottomBorder();
  EXPECT_EQ(w, 388);
  EXPECT_EQ(h, 374);
  // The 64 extra bytes hold a pattern that shows any write past the image; the block maps below
  // get 8 such bytes each.
  std::vector<uint8_t> binary(w * h + 64, 0x77);
  int bx = 0, by = 0;
  // The block counts must come from this call and be passed on in the settings, so that the
  // exporter and the two map buffers agree on the size.
  FingerProcess::getBlockDimensions(w, h, &bx, &by);
  std::vector<uint8_t> fg(bx * by + 8, 0x77), orient(bx * by + 8, 0x77);
  FingerProcess* s = f->getFingerProcess();
  s->outBinaryImage = binary.data();
  s->outBlocksX = bx;
  s->outBlocksY = by;
  s->outForegroundMap = fg.data();
  s->outOrientationMap = orient.data();
  f->analyzeFingerprint();
  int ones = 0;
  for (int i = 0; i < w * h; ++i) {
    ASSERT_TRUE(binary[i] == 0 || binary[i] == 255) << i;
    ones += binary[i] == 255;
  }
  // Loose limits that rule out a nearly blank or nearly full binary image: of 145112 pixels, more
  // than 7255 and fewer than 108834 must be 255.
  EXPECT_GT(ones, w * h / 20);
  EXPECT_LT(ones, w * h * 3 / 4);
  for (int i = w * h; i < w * h + 64; ++i) ASSERT_EQ(binary[i], 0x77);
  int fgBlocks = 0;
  for (int i = 0; i < bx * by; ++i) {
    ASSERT_TRUE(fg[i] == 0 || fg[i] == 255);
    fgBlocks += fg[i] == 255;
  }
  EXPECT_GT(fgBlocks, 0);
  // For the orientation map only the bytes behind it are checked, not its contents.
  for (int i = bx * by; i < bx * by + 8; ++i) {
    ASSERT_EQ(fg[i], 0x77);
    ASSERT_EQ(orient[i], 0x77);
  }
}

// Without a border the default background decision's pixel range reaches the right edge
// after the shift; it stays inside the row (the sanitizer build checks the reads).
TEST(ExtractorDriverTest, NoBorderSettingsRunOnAGrating) {
  // Covers each of the two option bits alone, both together and neither.
  for (int flags : {0x4, 0x2, 0x6, 0}) {
    GrayImage* img = extractortest::grating(160, 148, 35, 8, 1.0);
    auto f = std::make_unique<Fingerprint>(img, new FingerprintBorders(160, 148));
    FingerProcess* s = new FingerProcess();
    s->applyOptionFlags(flags);
    f->setFingerProcess(s);
    f->analyzeToSecondGabor();
    EXPECT_GE(f->getMinutiae()->getFingerQuality(), 1) << flags;
    // Nothing is asserted after this call; it is here so that the remaining stages also run
    // without borders.
    f->analyzeFingerprint();
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
