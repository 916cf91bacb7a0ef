// The matcher adapter: selections and calibrated scores, extraction with its minutiae and
// size rules (exact templates through the creation seam, real fingers through the real
// extractor), the record conversions, bad records, and overlapping operations.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/matcher/FingerProcess.h"
#include "engine/matcher/FingerprintBorders.h"
#include "engine/matcher/GrayImage.h"
#include "engine/matcher/Minutiae.h"
#include "engine/matcher/MorvexVerification.h"
#include "engine/matcher/ScoreTransforms.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/matcher/TemplateCreation.h"
#include "engine/tests/matcher/matcher_test_support.h"
#include "engine/tests/matcher/morvex_test_support.h"

namespace READER_UNITY_ID {

namespace {

using Bytes = std::vector<uint8_t>;
// The direct conversions in this file all use this header. The byte comparisons with the adapter's
// records hold only while it gives the same header bytes as the adapter writes.
constexpr morvex_user_record_header kHeader{0, 0, 0, 197, 197, 0, 0};

// The adapter brackets its own work; helpers that call the interface do the same.
struct Bracket {
  // Tying the terminate call to the scope closes the bracket on early returns as well, such as a
  // failing ASSERT.
  Bracket() { Morvex_Init(morvex_version{2, 0}); }
  ~Bracket() { Morvex_Terminate(); }
};

// A type-4 record (the adapter's form, product type 0x0017) of a generated template.
Bytes adapterRecord(const templatetest::Spec& spec) {
  // Builds the record without TarnicV2_Extract, so the 2,048-byte limit does not apply. An empty
  // result means that the conversion failed.
  Bracket b;
  Bytes tpl = morvextest::templateBytes(spec);
  morvex_data h = morvextest::handle(tpl);
  Bytes out(8192);
  // size goes in as the buffer's capacity and comes back as the record's length, to which out is
  // then cut.
  uint32_t size = uint32_t(out.size());
  if (Morvex_ConvertToPropANSI(&h, kHeader, 0, 0, &size, out.data()) != 0) return {};
  out.resize(size);
  return out;
}

// Passing null for the array asks for the count alone. A record that cannot be read gives -1,
// which no expected count equals.
int minutiaeOf(const Bytes& record) {
  Bracket b;
  int n = -1;
  return ANSI_GetMinutiae(record.data(), uint32_t(record.size()), nullptr, &n) == 0 ? n : -1;
}

// Turns a transform that writes through a pointer into one that returns its value, so it fits
// inside an EXPECT.
uint32_t transform(uint32_t (*f)(uint32_t, uint32_t*), int raw) {
  uint32_t out = 0;
  f(uint32_t(raw), &out);
  return out;
}

// The seam hands every extraction a copy of the given template.
class SeamTemplate {
 public:
  // The hook holds its own copy of spec, so the caller's may change or go away. Each extraction
  // gets a newly built template.
  explicit SeamTemplate(const templatetest::Spec& spec) {
    templatecreation::testing::SetExtractionHook(
        [spec](const GrayImage&, const FingerprintBorders&, const FingerProcess&) {
          // release() hands the template over to the code that called the hook.
          return templatetest::makeTemplate(spec).release();
        });
  }
  // Clearing the hook lets later extractions run the real extractor, also when a test leaves
  // early.
  ~SeamTemplate() { templatecreation::testing::SetExtractionHook(nullptr); }
};

// rc starts at -1, a value apart from the 1 and 0 that the adapter gives. templateSize is kept
// even when the extraction is refused.
struct Extracted {
  int rc = -1;
  Bytes record;
  uint32_t templateSize = 0;
};

// TarnicV2_Extract is given no capacity, so the 2,048 bytes allotted here are a limit the adapter
// has to keep by itself.
Extracted extract(uint32_t w, uint32_t h, const uint8_t* pixels) {
  Extracted e;
  e.record.assign(2048, 0xCD);
  uint32_t size = 0;
  e.rc = TarnicV2_Extract(w, h, pixels, e.record.data(), &size, &e.templateSize);
  // Emptying the record on failure keeps the fill bytes from being taken for a result.
  e.record.resize(e.rc == 1 ? size : 0);
  return e;
}

// The pixels are a flat grey because the hook ignores the image. The seam ends with this function,
// so it covers one extraction only.
Extracted extractSeam(const templatetest::Spec& spec) {
  SeamTemplate seam(spec);
  Bytes pixels(388 * 374, 128);
  return extract(388, 374, pixels.data());
}

struct Fixture {
  int w = 0, h = 0;
  Bytes pixels;
};

// A file that does not load gives zero sizes and no pixels, which callers can test for.
Fixture fixture(const std::string& name) {
  Fixture f;
  std::unique_ptr<GrayImage> g(GrayImage::loadTiff(matchertest::fpdataPath(name).c_str()));
  if (!g) return f;
  f.w = g->getWidth();
  f.h = g->getHeight();
  f.pixels = matchertest::pixelsOf(*g);
  return f;
}

// The score table and the extractor options outlive a single test, so TearDown puts them back.
// Table 0 leaves matching refused, so a test that wants scores must select a table itself.
class TarnicAdapter : public testing::Test {
 protected:
  void TearDown() override {
    TarnicV2_SetScoreTransformTable(0);
    TarnicV2_SetExtractorOptions(3);
  }
  // Both scores are preset to -1, so a 0 seen afterwards was written by the call, also when the
  // match is refused.
  int match(const Bytes& a, const Bytes& b, int* calibrated, int* raw) {
    *calibrated = -1;
    *raw = -1;
    return TarnicV2_Match(a.data(), uint32_t(a.size()), b.data(), uint32_t(b.size()), calibrated, raw);
  }
};

TEST_F(TarnicAdapter, SelectionGatesMatchingAndTheVersion) {
  EXPECT_EQ(TarnicV2_Init(), 1);
  templatetest::Spec spec;
  const Bytes a = adapterRecord(spec);
  ASSERT_FALSE(a.empty());
  int calibrated = 0, raw = 0;
  // Table 5 lies outside 1 to 4. With no usable table selected, the match is refused and both
  // scores are set to 0.
  EXPECT_EQ(TarnicV2_SetScoreTransformTable(5), 0);
  EXPECT_EQ(match(a, a, &calibrated, &raw), 0);
  EXPECT_EQ(calibrated, 0);
  EXPECT_EQ(raw, 0);
  for (int table : {1, 2, 3, 4}) EXPECT_EQ(TarnicV2_SetScoreTransformTable(table), 1);
  // The setter returns 0 here but still takes effect: table 4 was accepted just before, and the
  // next match is refused.
  EXPECT_EQ(TarnicV2_SetScoreTransformTable(0), 0);
  EXPECT_EQ(match(a, a, &calibrated, &raw), 0);
  uint32_t major = 0;
  EXPECT_EQ(TarnicV2_GPV(&major), 1);
  EXPECT_EQ(major, 2u);
  EXPECT_EQ(TarnicV2_Close(), 1);
  EXPECT_EQ(check_init(), 0);
}

// The stored options reach every extraction; 3 (preset B over A, no border) by default.
TEST_F(TarnicAdapter, ExtractorOptionsReachTheBuilder) {
  struct Case {
    uint32_t options;
    int mixWeight, border;
    uint8_t coresAndDeltas;
  };
  Bytes pixels(388 * 374, 128);
  // The case with options 3 must stay first, because it skips the setter and so checks the value
  // in force at the start, the default or the one TearDown put back.
  for (const Case& c : {Case{3, 100, 0, 0}, Case{4, 250, 0, 1}, Case{0, 80, 24, 1}, Case{1, 80, 24, 0}}) {
    if (c.options != 3) TarnicV2_SetExtractorOptions(c.options);
    int mix = -1, left = -1, cores = -1;
    // The lambda captures this pass's locals by reference, so the hook has to be cleared before
    // they go out of scope.
    templatecreation::testing::SetExtractionHook([&](const GrayImage&, const FingerprintBorders& b,
                                                     const FingerProcess& p) {
      mix = p.mixWeight;
      left = b.getLeftBorder();
      cores = p.coresAndDeltas;
      templatetest::Spec spec;
      // A usable template is returned so that the extraction runs to its end and gives 1.
      return templatetest::makeTemplate(spec).release();
    });
    const Extracted e = extract(388, 374, pixels.data());
    templatecreation::testing::SetExtractionHook(nullptr);
    EXPECT_EQ(e.rc, 1);
    EXPECT_EQ(mix, c.mixWeight) << c.options;
    EXPECT_EQ(left, c.border) << c.options;
    EXPECT_EQ(cores, c.coresAndDeltas) << c.options;
  }
}

// Raw 0 on two 5-minutia records: same source, then one record of another product type.
TEST_F(TarnicAdapter, FamiliesBySourceAtRawZero) {
  templatetest::Spec spec;
  spec.minutiae = 5;
  const Bytes a = adapterRecord(spec);
  spec.seed = 99;
  Bytes b = adapterRecord(spec);
  // Bytes 12 and 13 hold the product type, high byte first. The second pass changes b's low byte
  // from 0x17 to 0x18, so the two records then differ in source.
  ASSERT_EQ(a[12], 0x00);
  ASSERT_EQ(a[13], 0x17);
  // Entry table - 1 is the calibrated score for raw 0. A mixed pair changes tables 1 and 2 (318 to
  // 0, 4139 to 2756), while tables 3 and 4 give the same as before.
  const int same[4] = {318, 4139, 2224, 1052};
  const int mixed[4] = {0, 2756, 2224, 1052};
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) b[13] = 0x18;
    for (int table = 1; table <= 4; ++table) {
      ASSERT_EQ(TarnicV2_SetScoreTransformTable(table), 1);
      int calibrated = 0, raw = 0;
      ASSERT_EQ(match(a, b, &calibrated, &raw), 1) << table;
      EXPECT_EQ(raw, 0);
      EXPECT_EQ(calibrated, (pass == 0 ? same : mixed)[table - 1]) << table << " pass " << pass;
    }
  }
}

TEST_F(TarnicAdapter, ExtractionNeedsEightMinutiae) {
  for (int n : {7, 8}) {
    templatetest::Spec spec;
    spec.minutiae = n;
    spec.ridges = 20;
    const Extracted e = extractSeam(spec);
    EXPECT_EQ(e.rc, n == 8 ? 1 : 0) << n;
    Bytes tpl = morvextest::templateBytes(spec);
    // The template's size is reported for 7 minutiae too, although that extraction is refused.
    EXPECT_EQ(e.templateSize, tpl.size()) << n;
    if (n == 8) {
      EXPECT_EQ(minutiaeOf(e.record), 8);
      // Nothing is cut from so small a record, so it must equal the direct conversion byte for
      // byte.
      EXPECT_EQ(e.record, adapterRecord(spec));
    }
  }
}

// The minutiae cut: ceil((size - 2,048) / 6) minutiae go. Within the 2,400-byte budget a
// 40-minutia record stays near 1,940 bytes, so the 2,060-byte record has fewer minutiae.
TEST_F(TarnicAdapter, ExtractionCutsMinutiaeToFit) {
  // The search tries specs until one gives a record of exactly 2,060 bytes before any cut. Each
  // loop also tests have, so the first hit ends all three.
  templatetest::Spec found;
  bool have = false;
  for (int minutiae = 30; minutiae >= 24 && !have; --minutiae) {
  for (int ridges = 200; ridges <= 256 && !have; ++ridges) {
    for (int cores = 0; cores <= 8 && !have; ++cores) {
      templatetest::Spec s;
      s.minutiae = minutiae;
      s.ridges = ridges;
      s.coresDeltas = cores;
      SeamTemplate seam(s);
      Bytes pixels(388 * 374, 128);
      morvex_fingerprint_image image{388, 374, pixels.data()};
      Bracket b;
      morvex_data tpl{0, nullptr};
      // The template is built under the 2,400-byte budget but converted into a 4,096-byte buffer,
      // which shows the record's length before the adapter would shorten it.
      ASSERT_EQ(Morvex_CreateSearchTemplateEx2(&image, &tpl, 2400, 0, 500, nullptr, nullptr, 3), 0);
      Bytes record(4096);
      uint32_t size = uint32_t(record.size());
      ASSERT_EQ(Morvex_ConvertToPropANSI(&tpl, kHeader, 0, 0, &size, record.data()), 0);
      Morvex_FreeData(&tpl);
      // 2,060 is 12 bytes over the limit, so ceil(12 / 6) = 2 minutiae go and the record ends at
      // exactly 2,048. At least 22 of the 24 to 30 remain, well above the minimum of 8.
      if (size == 2060) {
        found = s;
        have = true;
      }
    }
  }
  }
  ASSERT_TRUE(have);
  const Extracted e = extractSeam(found);
  ASSERT_EQ(e.rc, 1);
  EXPECT_EQ(e.record.size(), 2048u);
  EXPECT_EQ(minutiaeOf(e.record), found.minutiae - 2) << found.minutiae;

  // With the template filled this far, only the bounds are checked: the record fits and keeps at
  // least 8 minutiae.
  templatetest::Spec many;
  many.minutiae = 255;
  many.ridges = 256;
  const Extracted full = extractSeam(many);
  ASSERT_EQ(full.rc, 1);
  EXPECT_LE(full.record.size(), 2048u);
  EXPECT_GE(minutiaeOf(full.record), 8);
}

// Few minutiae and long ridges: the cut would leave fewer than 8, so the ridge room shrinks
// instead and every minutia stays.
TEST_F(TarnicAdapter, ExtractionShrinksRidgesWhenTheCutWouldLeaveTooFew) {
  templatetest::Spec spec;
  spec.minutiae = 20;
  spec.ridges = 256;
  spec.coresDeltas = 16;
  // This record is made without the size limits and serves as the reference for the minutiae
  // compared at the end.
  const Bytes unbounded = adapterRecord(spec);
  Bracket b;
  {
    // The inner block ends the seam before extractSeam sets up its own, while the bracket stays
    // open around both.
    SeamTemplate seam(spec);
    Bytes pixels(388 * 374, 128);
    morvex_fingerprint_image image{388, 374, pixels.data()};
    morvex_data t{0, nullptr};
    ASSERT_EQ(Morvex_CreateSearchTemplateEx2(&image, &t, 2400, 0, 500, nullptr, nullptr, 3), 0);
    Bytes record(4096);
    uint32_t size = uint32_t(record.size());
    ASSERT_EQ(Morvex_ConvertToPropANSI(&t, kHeader, 0, 0, &size, record.data()), 0);
    Morvex_FreeData(&t);
    // This check must come before the next one, whose unsigned subtraction would wrap for a size
    // below 2,048.
    ASSERT_GT(size, 2048u);
    // Adding 5 before dividing by 6 rounds up. Fewer than 8 of 20 remain once 13 have to go, which
    // takes at least 73 bytes too many, a record of 2,121 bytes or more.
    ASSERT_LT(20 - int((size - 2048 + 5) / 6), 8) << "the plain cut would leave too few";
  }
  const Extracted e = extractSeam(spec);
  ASSERT_EQ(e.rc, 1);
  EXPECT_LE(e.record.size(), 2048u);
  EXPECT_EQ(minutiaeOf(e.record), 20);
  // The minutiae are the template's, unchanged.
  morvex_minutiae got[255], want[255];
  int n1 = 0, n2 = 0;
  Morvex_Init(morvex_version{2, 0});
  ASSERT_EQ(ANSI_GetMinutiae(e.record.data(), uint32_t(e.record.size()), got, &n1), 0);
  ASSERT_EQ(ANSI_GetMinutiae(unbounded.data(), uint32_t(unbounded.size()), want, &n2), 0);
  ASSERT_EQ(n1, n2);
  // Comparing index by index also shows that the order of the minutiae is kept.
  for (int i = 0; i < n1; ++i) {
    EXPECT_EQ(got[i].x, want[i].x) << i;
    EXPECT_EQ(got[i].y, want[i].y) << i;
    EXPECT_EQ(got[i].angle, want[i].angle) << i;
    EXPECT_EQ(got[i].type, want[i].type) << i;
    EXPECT_EQ(got[i].quality, want[i].quality) << i;
  }
}

// Real prints: every capture gives 1 or 0; the same image gives the same bytes, and the
// builder called directly gives the adapter's template.
TEST_F(TarnicAdapter, RealCapturesExtractRepeatablyAsTheBuilderDoes) {
  int ok = 0;
  for (const std::string& name : matchertest::fpdataNames()) {
    const Fixture f = fixture(name);
    ASSERT_FALSE(f.pixels.empty()) << name;
    const Extracted e = extract(uint32_t(f.w), uint32_t(f.h), f.pixels.data());
    // A refused capture is allowed here; the count of successes is checked after the loop.
    ASSERT_TRUE(e.rc == 0 || e.rc == 1) << name;
    if (e.rc == 1) {
      ++ok;
      EXPECT_LE(e.record.size(), 2048u) << name;
      EXPECT_GE(minutiaeOf(e.record), 8) << name;
    }
  }
  EXPECT_GE(ok, 76);
  const Fixture f = fixture("103_4.tif");
  const Extracted a = extract(uint32_t(f.w), uint32_t(f.h), f.pixels.data());
  const Extracted b = extract(uint32_t(f.w), uint32_t(f.h), f.pixels.data());
  ASSERT_EQ(a.rc, 1);
  EXPECT_EQ(a.record, b.record);
  Bracket br;
  morvex_fingerprint_image image{uint32_t(f.w), uint32_t(f.h), const_cast<uint8_t*>(f.pixels.data())};
  morvex_data tpl{0, nullptr};
  // These are the adapter's own builder arguments. Changing them on one side only would break the
  // comparisons of size and bytes below.
  ASSERT_EQ(Morvex_CreateSearchTemplateEx2(&image, &tpl, 2400, 0, 500, nullptr, nullptr, 3), 0);
  EXPECT_EQ(tpl.length, a.templateSize);
  Bytes record(4096);
  uint32_t size = uint32_t(record.size());
  ASSERT_EQ(Morvex_ConvertToPropANSI(&tpl, kHeader, 0, 0, &size, record.data()), 0);
  Morvex_FreeData(&tpl);
  record.resize(size);
  // A record within the limit needs no shortening, so the direct conversion has to match the
  // adapter's record exactly.
  ASSERT_LE(size, 2048u);
  EXPECT_EQ(record, a.record);
  // Unextractable captures.
  EXPECT_EQ(extract(2, 2, f.pixels.data()).rc, 0);
  EXPECT_EQ(extract(388, 374, nullptr).rc, 0);
}

// On the real prints, the calibrated score is the family's transform of ANSI_VerifyMatch's
// raw score, and fingers are told apart: every genuine pair of fingers 101-105 (impressions
// 1-4) scores above the impostor pairs' 95th percentile on most pairs.
TEST_F(TarnicAdapter, RealPrintsScoreByFamilyAndTellFingersApart) {
  // Captures that fail are skipped in both vectors, so finger[i] stays the finger of records[i].
  // Of the 5 x 4 = 20 captures at least 18 must succeed.
  std::vector<Bytes> records;
  std::vector<int> finger;
  for (int f = 101; f <= 105; ++f) {
    for (int i = 1; i <= 4; ++i) {
      const Fixture fx = fixture(std::to_string(f) + "_" + std::to_string(i) + ".tif");
      const Extracted e = extract(uint32_t(fx.w), uint32_t(fx.h), fx.pixels.data());
      if (e.rc != 1) continue;
      records.push_back(e.record);
      finger.push_back(f);
    }
  }
  ASSERT_GE(records.size(), 18u);
  // Table t uses entry t - 1. These are the transforms for two records of the same source, which
  // holds here because the adapter made them all.
  uint32_t (*const same[4])(uint32_t, uint32_t*) = {TarnicR6XScoreTransform, TarnicR7XScoreTransform,
                                                    TarnicTellisFullScoreTransform, TarnicTellisCroppedScoreTransform};
  std::vector<int> genuine, impostor;
  for (size_t i = 0; i < records.size(); ++i) {
    for (size_t j = i + 1; j < records.size(); ++j) {
      int expectedRaw = 0;
      {
        // The bracket closes before match runs, since the adapter opens its own.
        Bracket b;
        ASSERT_EQ(ANSI_VerifyMatch(records[i].data(), uint32_t(records[i].size()), records[j].data(),
                                   uint32_t(records[j].size()), 180, &expectedRaw),
                  0);
      }
      for (int table = 1; table <= 4; ++table) {
        // Table 2 runs on each pair. Records 2 and 5 add up to 7, so they run all four tables; 2
        // and 6 run table 2 alone.
        if (table != 2 && (i + j) % 7 != 0) continue;  // every family on a sample of pairs
        ASSERT_EQ(TarnicV2_SetScoreTransformTable(table), 1);
        int calibrated = 0, raw = 0;
        ASSERT_EQ(match(records[i], records[j], &calibrated, &raw), 1);
        EXPECT_EQ(raw, expectedRaw);
        EXPECT_EQ(uint32_t(calibrated), transform(same[table - 1], raw)) << table;
      }
      (finger[i] == finger[j] ? genuine : impostor).push_back(expectedRaw);
    }
  }
  std::sort(impostor.begin(), impostor.end());
  // With all 20 records there are 190 pairs, 30 genuine and 160 impostor. The index is then 160 *
  // 95 / 100 = 152, which leaves seven impostor scores ranked after it.
  const int threshold = impostor[impostor.size() * 95 / 100];
  int above = 0;
  for (int g : genuine) above += g > threshold;
  // Scaling both sides keeps the 80 percent test in whole numbers: of 30 genuine pairs, at least
  // 24 must score above the threshold.
  EXPECT_GE(above * 10, int(genuine.size()) * 8) << "genuine pairs above the impostor 95th percentile";
}

TEST_F(TarnicAdapter, ConversionsToUserRecordsAndIso) {
  uint8_t out[2440];
  uint32_t size = 0;
  EXPECT_EQ(TarnicV2_ANSI378ToProp(nullptr, 100, out, sizeof out, &size), 0);
  const Bytes junk(64, 0x5A);
  EXPECT_EQ(TarnicV2_ANSI378ToProp(junk.data(), uint32_t(junk.size()), out, sizeof out, &size), 0);
  const Bytes b2 = morvextest::annexB2();
  ASSERT_FALSE(b2.empty());
  EXPECT_EQ(TarnicV2_ANSI378ToProp(b2.data(), uint32_t(b2.size()), out, sizeof out, &size), 0);
  templatetest::Spec spec;
  spec.ridges = 30;
  const Bytes a = adapterRecord(spec);
  ASSERT_EQ(TarnicV2_ANSI378ToProp(a.data(), uint32_t(a.size()), out, sizeof out, &size), 1);
  {
    Bracket b;
    int views = 0, blocks = 0;
    ASSERT_EQ(Morvex_GetUserRecordInfo(out, size, nullptr, nullptr, &views, &blocks, nullptr), 0);
    EXPECT_EQ(views, 1);
    ASSERT_EQ(blocks, 1);
    uint8_t block[64];
    uint32_t blockSize = sizeof block;
    ASSERT_EQ(Morvex_LoadDataBlock(out, size, 0, block, &blockSize), 0);
    // The block is 22 bytes long. The six bytes compared below start at offset 12, and four more
    // follow them.
    ASSERT_EQ(blockSize, 12u + 6 + 4);
    EXPECT_EQ(block[3], 1);  // the version block
    EXPECT_EQ(Bytes(block + 12, block + 18), (Bytes{2, 0, 0, 0, 0, 0}));
  }
  // One byte short: nothing written.
  Bytes small(size - 1, 0xEE);
  uint32_t smallSize = 0;
  EXPECT_EQ(TarnicV2_ANSI378ToProp(a.data(), uint32_t(a.size()), small.data(), uint32_t(small.size()), &smallSize),
            0);
  // An untouched fill shows that the capacity is checked before the first byte goes out.
  EXPECT_EQ(small, Bytes(size - 1, 0xEE));
  EXPECT_EQ(smallSize, 0u);

  // The two ISO conversions allocate their output, and the caller releases it with std::free.
  unsigned char* iso = nullptr;
  uint32_t isoSize = 0;
  ASSERT_EQ(Tarnic2_ANSI378ToISO(a.data(), uint32_t(a.size()), &iso, &isoSize), 1);
  ASSERT_NE(iso, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(iso), 3), "FMR");
  unsigned char* back = nullptr;
  uint32_t backSize = 0;
  ASSERT_EQ(Tarnic2_ISOToANSI378(iso, isoSize, &back, &backSize), 1);
  EXPECT_EQ(minutiaeOf(Bytes(back, back + backSize)), minutiaeOf(a));
  {
    Bracket b;
    morvex_minutiae m1[255], m2[255];
    int n1 = 0, n2 = 0;
    ASSERT_EQ(ANSI_GetMinutiae(a.data(), uint32_t(a.size()), m1, &n1), 0);
    ASSERT_EQ(ANSI_GetMinutiae(back, backSize, m2, &n2), 0);
    ASSERT_EQ(n1, n2);
    // The round trip is held to position and type only; angle and quality are not compared.
    for (int i = 0; i < n1; ++i) {
      EXPECT_EQ(m1[i].x, m2[i].x);
      EXPECT_EQ(m1[i].y, m2[i].y);
      EXPECT_EQ(m1[i].type, m2[i].type);
    }
  }
  std::free(iso);
  std::free(back);
  // The pointer starts out as a non-null dummy, so the null seen after the refused call was
  // written by it.
  unsigned char* none = reinterpret_cast<unsigned char*>(1);
  EXPECT_EQ(Tarnic2_ANSI378ToISO(nullptr, 100, &none, &isoSize), 0);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(Tarnic2_ANSI378ToISO(a.data(), 0, &none, &isoSize), 0);
  EXPECT_EQ(Tarnic2_ISOToANSI378(nullptr, 100, &none, &isoSize), 0);
  EXPECT_EQ(Tarnic2_ISOToANSI378(a.data(), 0, &none, &isoSize), 0);
}

// Records from outside: every truncation, and a stated length past the bytes given.
TEST_F(TarnicAdapter, BadRecordsGiveZero) {
  templatetest::Spec spec;
  spec.ridges = 40;
  const Bytes a = adapterRecord(spec);
  ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
  uint8_t out[2440];
  // Lengths 0 to 64 are tried one by one, then every seventh (71, 78 and so on). The loop stops
  // short of the full length, so each cut really lacks bytes.
  for (size_t n = 0; n < a.size(); n += (n < 64 ? 1 : 7)) {
    const Bytes cut(a.begin(), a.begin() + long(n));
    int calibrated = 0, raw = 0;
    EXPECT_EQ(match(cut, a, &calibrated, &raw), 0) << n;
    // The cut record is tried on both sides, so each argument has to be checked by itself.
    EXPECT_EQ(match(a, cut, &calibrated, &raw), 0) << n;
    EXPECT_EQ(calibrated, 0);
    uint32_t size = 0;
    EXPECT_EQ(TarnicV2_ANSI378ToProp(cut.data(), uint32_t(cut.size()), out, sizeof out, &size), 0) << n;
    unsigned char* iso = nullptr;
    uint32_t isoSize = 0;
    EXPECT_EQ(Tarnic2_ANSI378ToISO(cut.data(), uint32_t(cut.size()), &iso, &isoSize), 0) << n;
    EXPECT_EQ(Tarnic2_ISOToANSI378(cut.data(), uint32_t(cut.size()), &iso, &isoSize), 0) << n;
  }
  Bytes longer = a;
  // Only this byte differs from a good record, so a refusal can come from the stated length alone.
  longer[8] = 0xFF;  // stated length past the record
  int calibrated = 0, raw = 0;
  EXPECT_EQ(match(longer, a, &calibrated, &raw), 0);
  uint32_t size = 0;
  EXPECT_EQ(TarnicV2_ANSI378ToProp(longer.data(), uint32_t(longer.size()), out, sizeof out, &size), 0);
}

// Overlapping operations on two threads never find the matcher uninitialised.
TEST_F(TarnicAdapter, OverlappingOperationsKeepTheMatcherInitialised) {
  templatetest::Spec spec;
  spec.ridges = 30;
  const Bytes a = adapterRecord(spec);
  ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
  // Both threads add to this counter. They count instead of using EXPECT, and the result is judged
  // once on the main thread.
  std::atomic<int> failures{0};
  // A good record is matched against itself, so each call must give 1. A terminate by the other
  // thread in the middle of a match would show up as a failure.
  std::thread matcher([&] {
    for (int i = 0; i < 300; ++i) {
      int calibrated = 0, raw = 0;
      if (TarnicV2_Match(a.data(), uint32_t(a.size()), a.data(), uint32_t(a.size()), &calibrated, &raw) != 1)
        ++failures;
    }
  });
  // This thread has its own output buffer and size, so the record, which is only read, and the
  // counter are all the test shares between the two.
  std::thread converter([&] {
    uint8_t out[2440];
    for (int i = 0; i < 300; ++i) {
      uint32_t size = 0;
      if (TarnicV2_ANSI378ToProp(a.data(), uint32_t(a.size()), out, sizeof out, &size) != 1) ++failures;
    }
  });
  // Both joins must come before the counter is read and before the locals captured by reference go
  // out of scope.
  matcher.join();
  converter.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace

}  // namespace READER_UNITY_ID
