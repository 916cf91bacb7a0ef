/*
 * Converts minutia angles between units, writes templates as ANSI or ISO minutia blocks and loads
 * them back, comparing exact bytes with expected hex and with two sample records. A block is a
 * count byte followed by fixed-size entries; the form number picks the entry layout and the last
 * flag picks ANSI or ISO angle units. A caller sizes its buffer with getMinutiaeSize_ANSI_ISO and
 * passes the block's start as an offset, which saving moves to the block's end. One decoded sample
 * view serves three tests, as the subject or as the yardstick for the ISO record.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/matcher/Minutiae.h"
#include "engine/matcher/MinutiaUnits.h"
#include "template_test_support.h"
#include "testsupport/testdata.h"

namespace READER_UNITY_ID {

using templatetest::hex;

namespace {

std::vector<uint8_t> record(const char* name) {
  return templatetest::readFile(testsupport::testdataPath(std::string("vectors/") + name));
}

// Minutia angles have 256 steps a turn and run the opposite way to the block units. Step 176
// becomes 256 - 176 = 80 ISO units; 80 * 180 / 256 = 56.25 rounds to 56 ANSI units, and 80 / 4 =
// 20 compact units.
TEST(AnsiIsoMinutiae, AngleUnits) {
  struct Case {
    int angle, ansi, iso, compact;
  };
  const Case cases[] = {{0, 0, 0, 0}, {255, 1, 1, 0}, {176, 56, 80, 20}, {64, 135, 192, 48},
                        {128, 90, 128, 32}};
  for (const Case& c : cases) {
    const MinutiaAngle a{static_cast<uint8_t>(c.angle)};
    EXPECT_EQ(toAnsiAngle(a).units, c.ansi) << c.angle;
    EXPECT_EQ(toIsoAngle(a).units, c.iso) << c.angle;
    EXPECT_EQ(toIsoCompactAngle(a).units, c.compact) << c.angle;
    EXPECT_EQ(fromIsoAngle(toIsoAngle(a)).steps, c.angle);
  }
  EXPECT_EQ(fromAnsiAngle(AnsiAngle{0}).steps, 0);
  EXPECT_EQ(fromAnsiAngle(AnsiAngle{1}).steps, 255);
  EXPECT_EQ(fromAnsiAngle(AnsiAngle{56}).steps, 176);
  // An ANSI unit spans about 1.42 steps, so the 180 units land on different steps and survive the
  // round trip. The opposite trip cannot be exact, since 256 steps share 180 units.
  for (int b = 0; b < 180; ++b)
    EXPECT_EQ(toAnsiAngle(fromAnsiAngle(AnsiAngle{static_cast<uint8_t>(b)})).units, b) << b;
  EXPECT_EQ(toTurnAngle(MinutiaAngle{64}).steps, 256);
}

TEST(AnsiIsoMinutiae, FormsAndUnits) {
  Minutiae t(512, 512, 2);
  t.addMinutiae(100, 100, 0, true, 60);
  t.addMinutiae(51, 200, 255, false, 70);
  struct Case {
    int form;
    bool ansi;
    const char* bytes;
  };
  // In forms 1, 2 and 4 the top two bits of the first x byte hold the type, so 40 64 is an ending
  // at x = 100. Form 2 scales pixels by 5.08 (100 gives 508 = 0x1FC). Form 3 scales by 0.508 (100
  // gives 51 = 0x33) and puts the type in the angle byte.
  const Case cases[] = {
      {1, true, "02 40 64 00 64 00 3C 80 33 00 C8 01 46"},
      {1, false, "02 40 64 00 64 00 3C 80 33 00 C8 01 46"},
      {2, true, "02 41 FC 01 FC 00 81 03 03 F8 01"},
      {3, false, "02 33 33 40 1A 66 80"},
      {4, false, "02 40 64 00 64 00 80 33 00 C8 01"},
  };
  for (const Case& c : cases) {
    // The 0xEE filler makes a byte that saving left unwritten show up in the hex comparison.
    std::vector<uint8_t> b(static_cast<size_t>(t.getMinutiaeSize_ANSI_ISO(c.form)), 0xEE);
    int pos = 0;
    ASSERT_EQ(t.saveMinutiae_ANSI_ISO(b.data(), c.form, &pos, c.ansi), 0);
    EXPECT_EQ(pos, static_cast<int>(b.size()));
    EXPECT_EQ(hex(b.data(), b.size()), c.bytes) << "form " << c.form;
    Minutiae back(512, 512, 10);
    pos = 0;
    ASSERT_EQ(back.loadMinutiae_ANSI_ISO(b.data(), b.size(), c.form, &pos, c.ansi), 0);
    ASSERT_EQ(back.getCount(), 2);
    EXPECT_EQ(back.getMinutia(0).x(), 100) << c.form;
    EXPECT_EQ(back.getMinutia(1).x(), 51) << c.form;
    EXPECT_TRUE(back.isEnding(0));
    EXPECT_FALSE(back.isEnding(1));
    // Form 1 alone carries a quality byte; after the other forms quality reads as 0.
    EXPECT_EQ(back.getMinutia(0).quality(), c.form == 1 ? 60 : 0);
  }
  int pos = 0;
  uint8_t b[16];
  // An unknown form fails to save, yet its size is still computed with six bytes an entry: 1 + 2 *
  // 6 = 13.
  EXPECT_EQ(t.saveMinutiae_ANSI_ISO(b, 5, &pos, true), -1);
  EXPECT_EQ(t.getMinutiaeSize_ANSI_ISO(5), 13);
}

TEST(AnsiIsoMinutiae, AtMost255AndQualitylessBlocksDropIntoAFullTemplate) {
  templatetest::Spec spec;
  spec.minutiae = 300;
  auto t = templatetest::makeTemplate(spec);
  const int per[5] = {0, 6, 5, 3, 5};
  for (int form = 1; form <= 4; ++form) {
    // The count is one byte, so 300 minutiae are cut to 255; form 1 then takes 1 + 255 * 6 = 1531
    // bytes.
    EXPECT_EQ(t->getMinutiaeSize_ANSI_ISO(form), 1 + 255 * per[form]);
    std::vector<uint8_t> b(static_cast<size_t>(t->getMinutiaeSize_ANSI_ISO(form)));
    int pos = 0;
    ASSERT_EQ(t->saveMinutiae_ANSI_ISO(b.data(), form, &pos, true), 0);
    EXPECT_EQ(b[0], 255);
    Minutiae full(388, 374, 3);
    // This fills the template to its capacity of three, so a slot that still reads x = 1 after
    // loading was not replaced.
    for (int i = 0; i < 3; ++i) full.addMinutiae(1, 1, 0, false, 5);
    pos = 0;
    ASSERT_EQ(full.loadMinutiae_ANSI_ISO(b.data(), b.size(), form, &pos, true), 0);
    // Without qualities every minutia is dropped; form 1's better ones replace slots.
    int unchanged = 0;
    for (int i = 0; i < 3; ++i) unchanged += full.getMinutia(i).x() == 1;
    EXPECT_EQ(unchanged, form == 1 ? 0 : 3) << form;
    EXPECT_EQ(full.getCount(), 3);
  }
}

TEST(AnsiIsoMinutiae, ShortBlocksAreRefused) {
  // The count byte promises two entries, 13 bytes in all, while the lengths tried run from 0 to 6
  // and never hold even one whole entry.
  const uint8_t block[7] = {2, 0x40, 10, 0, 10, 0, 50};
  for (size_t n = 0; n < sizeof block; ++n) {
    std::unique_ptr<uint8_t[]> cut(new uint8_t[n ? n : 1]);
    std::memcpy(cut.get(), block, n);
    Minutiae t(100, 100, 5);
    int pos = 0;
    EXPECT_EQ(t.loadMinutiae_ANSI_ISO(cut.get(), n, 1, &pos, true), -1) << n;
    EXPECT_EQ(t.getCount(), 0);
  }
}

// The first view of the published ANSI/INCITS 378 Annex B.2 record: block at byte 29.
std::unique_ptr<Minutiae> annexB2View() {
  const std::vector<uint8_t> file = record("ansi378-2004-annexB2-example.fmr");
  std::unique_ptr<Minutiae> t(new Minutiae(512, 512, 255));
  int pos = 29;
  // The 200-byte minimum also covers the 163 bytes that AnnexB2FirstView copies from offset 29,
  // which end at 192. Failure gives null, so callers must check before use.
  if (file.size() < 200 || t->loadMinutiae_ANSI_ISO(file.data(), file.size(), 1, &pos, true) != 0)
    t.reset();
  return t;
}

TEST(AnsiIsoMinutiae, AnnexB2FirstView) {
  const std::vector<uint8_t> file = record("ansi378-2004-annexB2-example.fmr");
  auto t = annexB2View();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->getCount(), 27);
  int endings = 0;
  for (int i = 0; i < 27; ++i) endings += t->isEnding(i);
  EXPECT_EQ(endings, 13);
  EXPECT_EQ(t->getMinutia(0).x(), 100);
  EXPECT_EQ(t->getMinutia(0).y(), 14);
  EXPECT_TRUE(t->isEnding(0));
  EXPECT_EQ(t->getMinutia(0).angle(), 176);
  EXPECT_EQ(t->getMinutia(0).quality(), 90);
  std::vector<uint8_t> back(static_cast<size_t>(t->getMinutiaeSize_ANSI_ISO(1)));
  int pos = 0;
  ASSERT_EQ(t->saveMinutiae_ANSI_ISO(back.data(), 1, &pos, true), 0);
  ASSERT_EQ(back.size(), 163u);
  std::vector<uint8_t> expected(file.begin() + 29, file.begin() + 29 + 163);
  // Minutiae 12 and 15 carry type 00 ("other"): read as bifurcations, written as 10.
  for (int i : {12, 15}) {
    // Entry i starts at byte 1 + 6 * i, after the count byte, so entry 12 starts at byte 73.
    // Setting bit 7 turns type 00 into 10.
    EXPECT_EQ(expected[1 + 6 * i] >> 6, 0);
    expected[1 + 6 * i] |= 0x80;
  }
  EXPECT_EQ(back, expected);
}

TEST(AnsiIsoMinutiae, AnnexC2FirstViewInIsoUnits) {
  const std::vector<uint8_t> file = record("iso19794-2-2005-annexC2-example.fmr");
  auto ansi = annexB2View();
  ASSERT_NE(ansi, nullptr);
  Minutiae t(512, 512, 255);
  int pos = 27;
  ASSERT_EQ(t.loadMinutiae_ANSI_ISO(file.data(), file.size(), 1, &pos, false), 0);
  ASSERT_EQ(t.getCount(), 27);
  for (int i = 0; i < 27; ++i) {
    EXPECT_EQ(t.getMinutia(i).x(), ansi->getMinutia(i).x()) << i;
    EXPECT_EQ(t.getMinutia(i).y(), ansi->getMinutia(i).y()) << i;
    EXPECT_EQ(t.isEnding(i), ansi->isEnding(i)) << i;
    EXPECT_EQ(t.getMinutia(i).quality(), ansi->getMinutia(i).quality()) << i;
    // Rounding to the coarser ANSI units can move an angle by one step. The mask turns a
    // difference of -1 into 255.
    const int d = (t.getMinutia(i).angle() - ansi->getMinutia(i).angle()) & 0xFF;
    EXPECT_TRUE(d <= 1 || d == 255) << i;
  }
  std::vector<uint8_t> back(163);
  pos = 0;
  ASSERT_EQ(t.saveMinutiae_ANSI_ISO(back.data(), 1, &pos, false), 0);
  std::vector<uint8_t> expected(file.begin() + 27, file.begin() + 27 + 163);
  for (int i : {12, 15}) expected[1 + 6 * i] |= 0x80;
  EXPECT_EQ(back, expected);
}

TEST(AnsiIsoMinutiae, AnnexB2ViewAsAQK1Template) {
  auto t = annexB2View();
  ASSERT_NE(t, nullptr);
  t->setFingerQuality(90);
  const std::vector<uint8_t> bytes = templatetest::saved(*t);
  ASSERT_EQ(bytes.size(), 526u);
  // The fourth byte, 0x1B, equals the 27 minutiae, and the last two, 0x020E, equal the 526 bytes
  // of the whole template.
  EXPECT_EQ(hex(bytes.data(), 12), "51 4B 31 1B 52 00 A2 00 02 03 02 0E");
  Minutiae* back = Minutiae::loadFromMemory(bytes.data(), bytes.size(), 1 + 2 + 4 + 8 + 16 + 32 + 128, 1);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->getCount(), 27);
  EXPECT_EQ(templatetest::saved(*back), bytes);
  // The test owns the loaded template. The checks since the null test do not end the test on
  // failure, so this line is still reached.
  delete back;
  // Every truncation is refused, read from a heap block of exactly its length.
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::unique_ptr<uint8_t[]> cut(new uint8_t[n ? n : 1]);
    std::memcpy(cut.get(), bytes.data(), n);
    EXPECT_EQ(Minutiae::loadFromMemory(cut.get(), n, 1 + 2 + 4 + 8 + 16 + 32 + 128, 1), nullptr) << n;
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
