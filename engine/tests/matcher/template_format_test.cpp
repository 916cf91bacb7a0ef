/*
 * Checks the bytes a Minutiae object writes as a template and how the static readers and loaders
 * take them back. Most tests build an object, turn it into bytes with saved, then compare, patch
 * or cut those bytes before reading them again. A version 2.3 template of kind 1 runs in a fixed
 * order: 12-byte header, minutiae, feature vectors, packed types, histogram, ridge block. The
 * object caches its encoded ridge block, so the form asked for first decides what later saves
 * contain. Pointers returned by the loaders belong to the test, which deletes them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "engine/matcher/Minutiae.h"
#include "engine/matcher/RidgeSequenceClasses.h"
#include "engine/matcher/TemplateContainers.h"
#include "template_test_support.h"

namespace READER_UNITY_ID {

using templatetest::hex;
using templatetest::makeTemplate;
using templatetest::saved;
using templatetest::Spec;

namespace {

// Encodes just the ridge block by starting saveRidgeInfo at position 0 and trimming the buffer to
// where it stopped. The call leaves the encoded block cached in t, so the form passed here also
// affects later saves of the same object. The block must fit in 4096 bytes.
std::vector<uint8_t> ridgeBlockOf(Minutiae& t, int form) {
  std::vector<uint8_t> out(4096);
  int pos = 0;
  EXPECT_EQ(t.saveRidgeInfo(out.data(), &pos, form), 0);
  out.resize(static_cast<size_t>(pos));
  return out;
}

// With no minutiae the vectors and types take no room, so the size is 12 header bytes, 22
// histogram bytes and 2 zero bytes where the ridge block would be.
TEST(TemplateFormat, EmptyTemplateIsThirtySixBytes) {
  Minutiae t(388, 374, 10);
  t.setFingerQuality(0x5A);
  const std::vector<uint8_t> b = saved(t);
  ASSERT_EQ(b.size(), 36u);
  // Byte 3 is the count. Quality 5A is split over the high nibbles of bytes 4 and 6, whose low
  // nibbles carry the top bits of width 0x184 and height 0x176. Bytes 8 and 9 hold version 2.3,
  // and the last two hold the length, 0x0024 = 36, high byte first.
  EXPECT_EQ(hex(b.data(), 12), "51 4B 31 00 51 84 A1 76 02 03 00 24");
  for (int i = 12; i < 36; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(Minutiae::readTemplateLength(b.data(), b.size(), 1), 36);
  EXPECT_EQ(Minutiae::getTemplateQuality(b.data(), b.size(), 1), 90);
}

TEST(TemplateFormat, EmptyRidgeListEncodesHeaderAndCoreSection) {
  Minutiae t(388, 374, 10);
  t.createRidgeList();
  const std::vector<uint8_t> block = ridgeBlockOf(t, 2);
  // The first seven bytes are the block header: bytes 3 and 4 give the block length, 0x0012 = 18,
  // and bytes 5 and 6 the total ridge length, here 0. The core section follows with its own
  // length, 0x0B = 11, and 7 + 11 = 18.
  EXPECT_EQ(hex(block.data(), block.size()), "20 00 01 00 12 00 00 52 42 00 0B 43 01 00 00 0B 45 52");
  // A budget that leaves the block 10 bytes: the reduced block is its header alone.
  std::vector<uint8_t> b(64, 0xEE);
  // Header and histogram use 34 bytes, so the full 18-byte block would need a total of 52. The
  // writer falls back to the 7-byte block header and the template ends at 34 + 7 = 41. The cached
  // block in the object keeps its 18 bytes.
  ASSERT_EQ(t.saveToMemory(b.data(), 1, 45), 0);
  ASSERT_EQ(Minutiae::readTemplateLength(b.data(), b.size(), 1), 41);
  EXPECT_EQ(hex(b.data() + 34, 7), "20 00 01 00 07 00 00");
  EXPECT_EQ(t.getRidgeBlockLength(), 18);
  // Room for less than the reduced header fails.
  EXPECT_EQ(t.saveToMemory(b.data(), 1, 40), -1);
}

TEST(TemplateFormat, CountAndSizeLimits) {
  Spec spec;
  spec.minutiae = 300;
  auto t = makeTemplate(spec);
  ASSERT_EQ(t->getCount(), 300);
  std::vector<uint8_t> b = saved(*t);
  // The object keeps 300 minutiae, but the count field is one byte, so 255 are written: 12 + 255 *
  // (6 + 12) + 32 type bytes + 22 + 2 = 4658.
  EXPECT_EQ(b.size(), 4658u);
  EXPECT_EQ(b[3], 255);
  Minutiae wide(3500, 200, 1);
  b = saved(wide);
  // Width is held to 3000 = 0xBB8. Its top four bits sit in the low nibble of byte 4, which is
  // masked because the high nibble belongs to the quality.
  EXPECT_EQ(b[4] & 0x0F, 0x0B);
  EXPECT_EQ(b[5], 0xB8);
  EXPECT_EQ(wide.getWidth(), 3000);
}

TEST(TemplateFormat, BudgetCutsMinutiaeAndLeavesTheObject) {
  Spec spec;
  spec.ridges = 30;
  auto t = makeTemplate(spec);
  std::vector<uint8_t> b(600);
  ASSERT_EQ(t->saveToMemory(b.data(), 1, 500), 0);
  // Sixteen minutiae take 12 + 16 * 18 + 2 + 22 = 324 bytes, which leaves at most 176 of the 500
  // for ridges. Both parts are cut to fit, so the reloaded object still has some ridges, while the
  // source object keeps its 40 minutiae.
  EXPECT_EQ(b[3], 0x10);
  const int length = Minutiae::readTemplateLength(b.data(), b.size(), 1);
  EXPECT_LE(length, 500);
  EXPECT_EQ(t->getCount(), 40);
  Minutiae* back = Minutiae::loadFromMemory(b.data(), static_cast<size_t>(length), 15, 1);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->getCount(), 16);
  EXPECT_GT(back->getRidgeCount(), 0);
  delete back;
  EXPECT_EQ(t->saveToMemory(b.data(), 1, 23), -1);
  // The whole template is unchanged by the budget writer.
  EXPECT_EQ(saved(*t), saved(*makeTemplate(spec)));

  Minutiae empty(388, 374, 1);
  std::vector<uint8_t> e(40, 0);
  // An empty template cannot shrink below its 36 bytes, so the limit is exact: a budget of 35
  // fails and 36 succeeds.
  EXPECT_EQ(empty.saveToMemory(e.data(), 1, 35), -1);
  ASSERT_EQ(empty.saveToMemory(e.data(), 1, 36), 0);
  EXPECT_EQ(Minutiae::readTemplateLength(e.data(), e.size(), 1), 36);
}

TEST(TemplateFormat, CachedFormTwoStaysAndKindZeroIsRefused) {
  Spec spec;
  spec.ridges = 5;
  auto t = makeTemplate(spec);
  const std::vector<uint8_t> two = ridgeBlockOf(*t, 2);
  ASSERT_GE(two.size(), 7u);
  EXPECT_GE((two[0] << 8) | two[1], 0x2000);
  // The block was already encoded in form 2, and a request for form 1 returns that cached block
  // instead of encoding again. Code that needs form 1 has to ask for it before anything else
  // encodes the ridges.
  EXPECT_EQ(ridgeBlockOf(*t, 1), two);
  std::vector<uint8_t> b(8192);
  EXPECT_EQ(t->saveToMemory(b.data(), 0), -1);
  EXPECT_EQ(t->saveToMemory(b.data(), 0, 8192), -1);
  const std::vector<uint8_t> bytes = saved(*t);
  EXPECT_EQ(Minutiae::loadFromMemory(bytes.data(), bytes.size(), 7, 0), nullptr);
  // A fresh template asked for form 1 first keeps form 1 until its ridges change.
  auto other = makeTemplate(spec);
  const std::vector<uint8_t> one = ridgeBlockOf(*other, 1);
  // The first 16-bit word tells the forms apart. Form 1 stores the plain ridge count there, 5 in
  // this case, while form 2 starts at 0x2000 or above.
  EXPECT_LT((one[0] << 8) | one[1], 0x2000);
  EXPECT_EQ((one[0] << 8) | one[1], 5);
  EXPECT_EQ(ridgeBlockOf(*other, 2), one);
}

// Indexes follow the version: n = 10, the same bytes read as 2.3, 2.1 and 2.0.
TEST(TemplateFormat, IndexReadersFollowTheVersion) {
  Spec spec;
  spec.minutiae = 10;
  auto t = makeTemplate(spec);
  std::vector<uint8_t> b = saved(*t);
  struct Case {
    int major, minor, types, hist, ridges;
  };
  // Minutiae take 10 * 6 bytes from 12, so vectors start at 72 throughout. They use 12 bytes per
  // minutia in 2.3 (72 + 120 = 192), 6 in 2.1 (132), and 3 in 2.0 and 1.0 (102). Types add 2 bytes
  // for 10 minutiae from 2.0 on, and the histogram adds 22 in 2.3. A section the version lacks has
  // the index of the one after it.
  const Case cases[] = {{2, 3, 192, 194, 216}, {2, 1, 132, 134, 134}, {2, 0, 102, 104, 104},
                        {1, 0, 102, 102, 102}, {3, 0, 192, 194, 216}};
  for (const Case& c : cases) {
    b[8] = static_cast<uint8_t>(c.major);
    b[9] = static_cast<uint8_t>(c.minor);
    EXPECT_EQ(Minutiae::getMinutiaePointsIndex(b.data(), b.size(), 1), 12);
    EXPECT_EQ(Minutiae::getFeatureVectorsIndex(b.data(), b.size(), 1), 72);
    EXPECT_EQ(Minutiae::getMinutiaeTypesIndex(b.data(), b.size(), 1), c.types) << c.major << "." << c.minor;
    EXPECT_EQ(Minutiae::getHistValuesIndex(b.data(), b.size(), 1), c.hist) << c.major << "." << c.minor;
    EXPECT_EQ(Minutiae::getRidgeStructureIndex(b.data(), b.size(), 1), c.ridges) << c.major << "." << c.minor;
  }
  EXPECT_EQ(Minutiae::getHistValuesSize(), 22);
  // Eleven bytes are one short of the header, so no index can be worked out.
  EXPECT_EQ(Minutiae::getMinutiaeTypesIndex(b.data(), 11, 1), -1);
  // The loop leaves version 3.0 in the bytes, which puts the ridge block at 216, beyond the 100
  // bytes given.
  EXPECT_EQ(Minutiae::getRidgeStructureIndex(b.data(), 100, 1), -1);
}

TEST(TemplateFormat, VersionSettingsAndQueries) {
  struct Case {
    int major, minor;
    bool types;
    int form;
    bool hist, shortVectors;
  };
  // Features come in one version at a time: types with 2.0, ridge form 2 with 2.1, the histogram
  // with 2.2 and full-length vectors with 2.3. Writers of older versions take their flags from
  // this query.
  const Case cases[] = {{1, 0, false, 1, false, true}, {2, 0, true, 1, false, true},
                        {2, 1, true, 2, false, true},  {2, 2, true, 2, true, true},
                        {2, 3, true, 2, true, false}};
  for (const Case& c : cases) {
    bool types = false, hist = false, shortVectors = false;
    int form = 0;
    Minutiae::getTemplateSettings(c.major, c.minor, &types, &form, &hist, &shortVectors);
    EXPECT_EQ(types, c.types) << c.major << "." << c.minor;
    EXPECT_EQ(form, c.form) << c.major << "." << c.minor;
    EXPECT_EQ(hist, c.hist) << c.major << "." << c.minor;
    EXPECT_EQ(shortVectors, c.shortVectors) << c.major << "." << c.minor;
  }
  Minutiae t(388, 374, 1);
  const std::vector<uint8_t> b = saved(t);
  int major = 0, minor = 0;
  ASSERT_EQ(Minutiae::readTemplateVersion(b.data(), b.size(), 1, &major, &minor), 0);
  EXPECT_EQ(major * 10 + minor, 23);
  EXPECT_EQ(Minutiae::readSearchTemplate_containsMinutiaeType(b.data(), b.size()), 1);
  EXPECT_EQ(Minutiae::readSearchTemplate_containsHistValues(b.data(), b.size()), 1);
  EXPECT_TRUE(Minutiae::isCorrespondingTemplateType(b.data(), b.size(), 1));
  EXPECT_FALSE(Minutiae::isCorrespondingTemplateType(b.data(), b.size(), 2));
  EXPECT_EQ(Minutiae::getHeaderLength(0), 8);
  // Kind 0: recognised and queried only.
  uint8_t k0[24] = {'M', 7, 0, 2, 0x30, 0x21, 0x84, 0x76, 0, 0, 0, 0};  // byte 3: count 2
  EXPECT_TRUE(Minutiae::isCorrespondingTemplateType(k0, sizeof k0, 0));
  int w = 0, h = 0, q = 0;
  ASSERT_EQ(Minutiae::readDimensionsAndQuality(k0, sizeof k0, 0, &w, &h, &q), 0);
  // Byte 5 is 0x21: its low nibble is the top of the width and its high nibble the top of the
  // height, giving 0x184 and 0x276 together with bytes 6 and 7.
  EXPECT_EQ(w, 0x184);
  EXPECT_EQ(h, 0x276);
  EXPECT_EQ(q, 0x30);
  EXPECT_EQ(Minutiae::readTemplateLength(k0, sizeof k0, 0), 2);
  ASSERT_EQ(Minutiae::readTemplateVersion(k0, sizeof k0, 0, &major, &minor), 0);
  EXPECT_EQ(major, 7);
  // Kind 0 has an 8-byte header and 6 bytes per minutia, so a count of 2 puts the next section at
  // 8 + 2 * 6 = 20.
  EXPECT_EQ(Minutiae::getRidgeStructureIndex(k0, sizeof k0, 0), 20);
  uint8_t m[4];
  // The x value 0x9AB does not fit its field and loses its top bit, and the call returns the value
  // really stored, 0x1AB. The low bytes of x and y come first, then a byte sharing their high
  // bits, then 77 = 4D.
  EXPECT_EQ(Minutiae::encodeProprietaryMinutiae(m, 0x9AB, 0x345, 77, true), 0x1AB);
  EXPECT_EQ(hex(m, 4), "AB 45 59 4D");
}

TEST(TemplateFormat, QualityFromTheHeaderOrTheRidgeLength) {
  Minutiae t(388, 374, 1);
  t.createRidgeList();
  std::vector<uint8_t> b = saved(t);
  // This is the 34 bytes before the block plus the 18-byte block of an empty ridge list. The loop
  // below relies on that offset of 34 when it patches the total ridge length.
  ASSERT_EQ(b.size(), 52u);
  struct Case {
    int totalRidgeLength, quality;
  };
  const Case cases[] = {{3900, 29}, {0, 0}, {65535, 100}};
  for (const Case& c : cases) {
    // No finger quality was set, so the quality read back follows these two bytes. A total of 3900
    // is written as 0F 3C, high byte first, and gives 29; the largest 16-bit total gives 100.
    b[34 + 5] = static_cast<uint8_t>(c.totalRidgeLength >> 8);
    b[34 + 6] = static_cast<uint8_t>(c.totalRidgeLength);
    EXPECT_EQ(Minutiae::readTotalRidgeLength(b.data(), b.size(), 1), c.totalRidgeLength);
    EXPECT_EQ(Minutiae::getTemplateQuality(b.data(), b.size(), 1), c.quality) << c.totalRidgeLength;
  }
  EXPECT_EQ(Minutiae::getTemplateQuality(b.data(), 11, 1), -1);
}

TEST(TemplateFormat, RoundTripKeepsMinutiaeTypesHistogramAndRidgeBlock) {
  Spec spec;
  spec.ridges = 25;
  spec.coresDeltas = 3;
  auto t = makeTemplate(spec);
  uint8_t values[21];
  for (int i = 0; i < 21; ++i) values[i] = static_cast<uint8_t>(3 * i + 1);
  // The setter takes 21 values. The stored histogram is 22 bytes because a version byte comes
  // first, which is why the comparison further down spans 22.
  t->setHistValuesWithoutVersion(values);
  t->setFingerQuality(77);
  const std::vector<uint8_t> bytes = saved(*t);
  const int ridgeAt = Minutiae::getRidgeStructureIndex(bytes.data(), bytes.size(), 1);
  ASSERT_GT(ridgeAt, 0);
  // The ridge block is the last section, so it runs from its index to the end of the template.
  const std::vector<uint8_t> block(bytes.begin() + ridgeAt, bytes.end());
  EXPECT_EQ(block.size(), static_cast<size_t>(t->getRidgeBlockLength()));

  // Flag 8 keeps the ridge block as bytes without decoding it. That is enough to save the template
  // again byte for byte.
  Minutiae* back = Minutiae::loadFromMemory(bytes.data(), bytes.size(), 8, 1);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->getCount(), t->getCount());
  for (int i = 0; i < t->getCount(); ++i) {
    EXPECT_EQ(std::memcmp(back->getMinutia(i).raw, t->getMinutia(i).raw, 6), 0) << i;
    EXPECT_EQ(back->isEnding(i), t->isEnding(i)) << i;
  }
  ASSERT_NE(back->getHistValues(), nullptr);
  EXPECT_EQ(std::memcmp(back->getHistValues(), t->getHistValues(), 22), 0);
  EXPECT_EQ(back->getFingerQuality(), 77);
  ASSERT_EQ(back->getRidgeBlockLength(), static_cast<int>(block.size()));
  EXPECT_EQ(std::memcmp(back->getRidgeBlock(), block.data(), block.size()), 0);
  EXPECT_EQ(back->getCoreDeltaCount(), 0);  // cores come back only with decoded ridges
  EXPECT_EQ(saved(*back), bytes);
  delete back;

  // Adding flag 2 decodes the block, which brings back ridges as well as cores and deltas.
  back = Minutiae::loadFromMemory(bytes.data(), bytes.size(), 8 + 2, 1);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->getCoreDeltaCount(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(back->getCoresDeltas()[i].x, t->getCoresDeltas()[i].x);
    EXPECT_EQ(back->getCoresDeltas()[i].y, t->getCoresDeltas()[i].y);
    EXPECT_EQ(back->getCoresDeltas()[i].kind, t->getCoresDeltas()[i].kind);
    EXPECT_EQ(back->getCoresDeltas()[i].angle, t->getCoresDeltas()[i].angle);
  }
  EXPECT_GT(back->getRidgeCount(), 0);
  EXPECT_EQ(back->getRidge(0)->getSpacing(), 10);
  delete back;
}

// Encodes one straight ridge in several directions and checks that decoding does not bend it. The
// decoded points need not equal the traced ones; what counts is how far they stray from the line.
TEST(TemplateFormat, StraightRidgeDecodesOntoItsLine) {
  struct Case {
    int x, y, direction;
  };
  const Case cases[] = {{40, 100, 0}, {300, 60, 512}, {50, 40, 128}, {200, 300, 700}};
  for (const Case& c : cases) {
    Minutiae t(388, 374, 1);
    const std::vector<IntCouple> pts = templatetest::tracedRidge(c.x, c.y, c.direction, 0, 12);
    t.addRidge(static_cast<int>(pts.size()), pts.data());
    const std::vector<uint8_t> bytes = saved(t);
    Minutiae* back = Minutiae::loadFromMemory(bytes.data(), bytes.size(), 2, 1);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->getRidgeCount(), 1) << c.direction;
    const Ridge* r = back->getRidge(0);
    EXPECT_GE(r->getPointCount(), 14);
    // Distance of every decoded point from the line through the first and last traced point.
    const double x0 = pts.front().x, y0 = pts.front().y;
    const double dx = pts.back().x - x0, dy = pts.back().y - y0;
    const double len = std::sqrt(dx * dx + dy * dy);
    for (int k = 0; k < r->getPointCount(); ++k) {
      const double px = r->getPoints()[k].x - x0, py = r->getPoints()[k].y - y0;
      // The cross product divided by the line's length is the perpendicular distance. Coordinates
      // are in 1/1024 pixel, so the limit of 1024 allows one pixel.
      EXPECT_LE(std::fabs(dx * py - dy * px) / len, 1024.0) << c.direction << " point " << k;
    }
    delete back;
  }
}

TEST(TemplateFormat, SequenceClassRowsGivenByTheFormat) {
  struct Row {
    int k;
    int32_t e[3];
  };
  std::vector<Row> rows = {{0, {101328, -124879, -119767}},
                           {1, {-62058, -114102, -127408}},
                           {91, {1738, 1033, -1888}},
                           {191, {52317, 85047, 106127}}};
  // Rows 2 to 11 are identical and differ from row 1 by just 1, 3 and 3. The class lookup at the
  // end must still return 1 for its three changes, not one of these neighbours.
  for (int k = 2; k <= 11; ++k) rows.push_back(Row{k, {-62057, -114099, -127405}});
  for (const Row& r : rows)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(kRidgeSequenceClasses[r.k][j], r.e[j]) << r.k;
  EXPECT_EQ(kRidgeSequenceClassesVersion, 1);
  const int changes[3] = {-61, -112, -125};
  EXPECT_EQ(Minutiae::getSequenceClass(changes, 3), 1);
}

// Runs the generator into a temporary file and compares it byte for byte with the committed
// source, so the table and the generator's output have to change together. Without the two
// environment variables the test is skipped, not failed.
TEST(TemplateFormat, GeneratorReproducesTheCommittedTable) {
  const char* python = std::getenv("READER_PYTHON");
  const char* source = std::getenv("READER_SOURCE_DIR");
  if (!python || !*python || !source) GTEST_SKIP() << "no python or source folder given";
  const std::string out = ::testing::TempDir() + "ridge_classes.cpp";
  const std::string cmd = std::string(python) + " " + source +
                          "/tools/gen/quintor_gen.py ridge-classes --seed 38 -o " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(templatetest::readFile(out),
            templatetest::readFile(std::string(source) + "/engine/matcher/RidgeSequenceClasses.cpp"));
  std::remove(out.c_str());
}

TEST(TemplateFormat, FormOneBlockLoadsAndCachesFormTwo) {
  Spec spec;
  spec.ridges = 6;
  auto t = makeTemplate(spec);
  // This call has to come before saved: it makes form 1 the cached block, and the saved template
  // then carries it. Loading with flags 8 + 2 converts the block, so the loaded object caches form
  // 2.
  const std::vector<uint8_t> one = ridgeBlockOf(*t, 1);
  // The template's bytes with its form-1 block.
  std::vector<uint8_t> bytes = saved(*t);
  EXPECT_EQ(bytes.size(), static_cast<size_t>(t->getTemplateLength(1, true, true, false, 2)));
  Minutiae* back = Minutiae::loadFromMemory(bytes.data(), bytes.size(), 8 + 2, 1);
  ASSERT_NE(back, nullptr);
  EXPECT_GE((back->getRidgeBlock()[0] << 8) | back->getRidgeBlock()[1], 0x2000);
  EXPECT_EQ(back->getRidgeCount(), 6);
  EXPECT_EQ(Minutiae::getTemplateQuality(bytes.data(), bytes.size(), 1) >= 0, true);
  delete back;
  int total = 0;
  // Walks the form-1 records after the 2-byte count. A record starts with a count byte n and takes
  // n + 4 bytes; it adds its second byte plus 13 * (n - 2) to the total. With n = 5 that is the
  // second byte plus 39, and the next record starts 9 bytes on.
  for (size_t at = 2; at < one.size(); at += one[at] + 4) total += one[at + 1] + 13 * (one[at] - 2);
  EXPECT_EQ(Minutiae::readTotalRidgeLength(bytes.data(), bytes.size(), 1), total);
}

// The pieces a finger view is written from: a 2.1 minutiae block with short vectors and
// no histogram, then the ridge block padded to an even length.
TEST(TemplateFormat, FingerViewPiecesAndPadding) {
  Spec spec;
  spec.minutiae = 9;
  spec.ridges = 3;
  auto t = makeTemplate(spec);
  bool types = false, hist = false, shortVectors = false;
  int form = 0;
  Minutiae::getTemplateSettings(2, 1, &types, &form, &hist, &shortVectors);
  // Nine minutiae of 6 bytes and nine short vectors of 6 bytes make 108, and the nine type bits
  // round up to 2 more bytes. The vectors therefore start at offset 54.
  EXPECT_EQ(t->getMinutiaeInfoLength(1, types, hist, shortVectors), 9 * 12 + 2);
  std::vector<uint8_t> b(4096, 0xEE);
  int pos = 0;
  ASSERT_EQ(t->saveMinutiaeInfo(b.data(), 1, &pos, types, hist, shortVectors), 0);
  EXPECT_EQ(pos, 9 * 12 + 2);
  EXPECT_EQ(std::memcmp(b.data() + 54, t->getFeatureVectors(), 54), 0);
  EXPECT_EQ(t->saveMinutiaeInfo(b.data(), 0, &pos, types, hist, shortVectors), -1);
  const int blockAt = pos;
  ASSERT_EQ(t->saveRidgeInfo(b.data(), &pos, form), 0);
  const int length = pos - blockAt;
  // Padding expects the position at the start of the block, not at its end, so it is moved back
  // first. This block has an odd length: one zero byte is appended, the position ends after it,
  // and the length stored in the block grows by one.
  pos = blockAt;
  ASSERT_EQ(Minutiae::addPaddingToRidgeInfo(b.data(), &pos, length, 1), 0);
  EXPECT_EQ(pos, blockAt + length + 1);
  EXPECT_EQ(b[blockAt + length], 0);
  EXPECT_EQ(Minutiae::readRidgeInfoLength(b.data() + blockAt, static_cast<size_t>(length + 1)), length + 1);
  std::vector<uint8_t> head(12);
  pos = 0;
  ASSERT_EQ(t->saveHeader(head.data(), 1, &pos), 0);
  EXPECT_EQ(pos, 12);
  // The header alone already carries the length of the whole template, so it can be read from 12
  // bytes before the rest is available.
  EXPECT_EQ(Minutiae::readTemplateLength(head.data(), 12, 1), t->getTemplateLength(1, true, true, false, 2));
}

// Every damaged template is refused without reading past the bytes given.
TEST(TemplateFormat, DamagedTemplatesGiveNull) {
  Spec spec;
  spec.ridges = 10;
  spec.coresDeltas = 2;
  auto t = makeTemplate(spec);
  const std::vector<uint8_t> good = saved(*t);
  const int ridgeAt = Minutiae::getRidgeStructureIndex(good.data(), good.size(), 1);
  // Tries every shorter prefix, including the empty one, against both the loader and the borrowing
  // view. The flags ask for decoding and derived data too, so those steps must not run on
  // incomplete input.
  for (size_t n = 0; n < good.size(); ++n) {
    // A heap copy of exactly n bytes, so any overread is caught by the sanitizers.
    std::unique_ptr<uint8_t[]> cut(new uint8_t[n ? n : 1]);
    std::memcpy(cut.get(), good.data(), n);
    EXPECT_EQ(Minutiae::loadFromMemory(cut.get(), n, 8 + 2 + 4 + 128, 1), nullptr) << n;
    Minutiae view(0, 0, 0);
    EXPECT_EQ(view.setPropertiesFromTemplate(cut.get(), n), -1) << n;
  }
  struct Damage {
    const char* what;
    size_t at;
    int value;
  };
  const size_t blockLength = good.size() - static_cast<size_t>(ridgeAt);
  // Each entry changes one byte of a good template. Offset 4 in the ridge block is the low byte of
  // its length, 7 is where the first record starts, and 22 before the block is the histogram's
  // version. The core section takes 7 * 2 + 11 = 25 bytes for two entries, with its low length
  // byte at offset 3.
  const Damage cases[] = {
      {"header length beyond the bytes", 11, static_cast<int>(good.size() + 1) & 0xFF},
      {"ridge block length beyond the template", static_cast<size_t>(ridgeAt) + 4,
       static_cast<int>(blockLength + 1)},
      {"first record running past its block", static_cast<size_t>(ridgeAt) + 7, 255},
      {"section running past its block", good.size() - (7 * 3 + 4) + 3, 200},
      {"histogram version 2", static_cast<size_t>(ridgeAt) - 22, 2},
  };
  for (const Damage& d : cases) {
    std::vector<uint8_t> bad = good;
    bad[d.at] = static_cast<uint8_t>(d.value);
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bad.size()]);
    std::memcpy(copy.get(), bad.data(), bad.size());
    EXPECT_EQ(Minutiae::loadFromMemory(copy.get(), bad.size(), 8 + 2, 1), nullptr) << d.what;
  }
}

// A view borrows the caller's bytes; destroying it without detaching frees nothing of them.
TEST(TemplateFormat, ViewsBorrowWithoutFreeing) {
  Spec spec;
  spec.ridges = 4;
  auto t = makeTemplate(spec);
  const std::vector<uint8_t> bytes = saved(*t);
  {
    Minutiae* view = new Minutiae(1, 1, 8);
    ASSERT_EQ(view->setPropertiesFromTemplate(bytes.data(), bytes.size()), 0);
    EXPECT_EQ(view->getCount(), 40);
    EXPECT_EQ(view->getWidth(), 388);
    // The pointers land inside the caller's buffer: minutiae right after the 12-byte header,
    // vectors after another 40 * 6 = 240 bytes. The buffer must outlive the view.
    EXPECT_EQ(static_cast<const void*>(view->getMinutiaePoints()), bytes.data() + 12);
    EXPECT_EQ(view->getFeatureVectors(), bytes.data() + 12 + 240);
    view->addMinutiae(1, 1, 1, true, 200);  // never written into the caller's bytes
    EXPECT_EQ(view->precalculateInfo(1 + 4 + 32), 0);
    delete view;  // undetached
  }
  // A search finger view: count at byte 5, minutiae, vectors, types, histogram, ridges.
  std::vector<uint8_t> fv(6, 0);
  fv[5] = bytes[3];
  fv.insert(fv.end(), bytes.begin() + 12, bytes.end());
  Minutiae* q = Minutiae::quickLoadFromFingerView(fv.data(), fv.size(), 388, 374, true, true);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->getCount(), 40);
  EXPECT_EQ(q->getRidgeBlockLength(), t->getRidgeBlockLength());
  for (int i = 0; i < 40; ++i) EXPECT_EQ(q->isEnding(i), t->isEnding(i));
  // Clearing drops the borrowed pointers and the count, after which the same object can be
  // attached to a finger view again without a new allocation.
  q->clearAssociations();
  EXPECT_EQ(q->getCount(), 0);
  EXPECT_EQ(q->associateSearchFingerViewPositions(fv.data(), fv.size(), true, true), 0);
  delete q;
  // Forty minutiae need 6 + 240 bytes before the vectors even start, so 100 bytes are refused.
  EXPECT_EQ(Minutiae::quickLoadFromFingerView(fv.data(), 100, 388, 374, true, true), nullptr);
  // Had the view written through its borrowed pointers, these bytes would no longer match a fresh
  // save.
  EXPECT_EQ(saved(*t), bytes);
}

TEST(TemplateFormat, FileIsPrivateAndALinkAtItsPathIsReplaced) {
  Spec spec;
  spec.ridges = 3;
  auto t = makeTemplate(spec);
  // mkdtemp replaces the XXXXXX in place, so the name has to be a writable array and not a pointer
  // to a literal.
  char folder[] = "/tmp/qk1-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/finger.qk1";
  const std::string victim = std::string(folder) + "/victim";
  { FILE* f = std::fopen(victim.c_str(), "wb"); std::fputs("keep", f); std::fclose(f); }
  // The link stands where the template will be saved. Writing through it would overwrite the
  // victim file, so the test later checks that the victim still reads "keep".
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  ASSERT_EQ(t->save(path.c_str(), 1), 0);
  struct stat st;
  // lstat looks at the path itself. Plain stat would follow a surviving link and report its target
  // as a regular file, hiding the failure.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(templatetest::readFile(victim), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(templatetest::readFile(path), saved(*t));
  Minutiae* back = Minutiae::load(path.c_str(), 1);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->getCount(), 40);
  delete back;
  EXPECT_EQ(Minutiae::load(folder, 1), nullptr);  // not a regular file
  EXPECT_EQ(t->save((std::string(folder) + "/missing/x.qk1").c_str(), 1), -1);
  std::remove(path.c_str());
  std::remove(victim.c_str());
  rmdir(folder);
}

}  // namespace

}  // namespace READER_UNITY_ID
