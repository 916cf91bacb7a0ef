// The adapter's 1:N search over user records made from real prints: the transforms by
// selection and enrolments, the Tellis re-score, the empty gallery, the timing entries, the
// slot search, bad records and overlap with 1:1 matches.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/imgmath/QFXTimingLog.h"
#include "engine/matcher/GrayImage.h"
#include "engine/matcher/MorvexVerification.h"
#include "engine/matcher/ScoreTransforms.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/tests/matcher/matcher_test_support.h"

namespace READER_UNITY_ID {

namespace {

using Bytes = std::vector<uint8_t>;
constexpr morvex_user_record_header kHeader{0, 0, 0, 197, 197, 0, 0};

// An empty result stands for a failed load as well as a failed extraction. The buffer is cut to
// the size the extractor reports, so the unused part of the 2048 bytes is not passed on as record
// data.
Bytes ansiOf(const std::string& name) {
  std::unique_ptr<GrayImage> g(GrayImage::loadTiff(matchertest::fpdataPath(name).c_str()));
  if (!g) return {};
  const Bytes pixels = matchertest::pixelsOf(*g);
  Bytes out(2048);
  uint32_t size = 0, tpl = 0;
  if (TarnicV2_Extract(uint32_t(g->getWidth()), uint32_t(g->getHeight()), pixels.data(), out.data(), &size, &tpl) != 1)
    return {};
  out.resize(size);
  return out;
}

Bytes userRecordOf(const Bytes& ansi) {
  Bytes out(2440);
  uint32_t size = 0;
  if (TarnicV2_ANSI378ToProp(ansi.data(), uint32_t(ansi.size()), out.data(), uint32_t(out.size()), &size) != 1)
    return {};
  out.resize(size);
  return out;
}

uint32_t transform(uint32_t (*f)(uint32_t, uint32_t*), int raw) {
  uint32_t out = 0;
  f(uint32_t(raw), &out);
  return out;
}

// Probe 101_1 against the first impressions of fingers 102-106 and the second of 101.
class TarnicSearch : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    probeAnsi = new Bytes(ansiOf("101_1.tif"));
    gallery = new std::vector<Bytes>;
    galleryAnsi = new std::vector<Bytes>;
    // The order matters: 101_2, the probe's own finger, sits at index 2, and several tests name
    // that index outright.
    for (const char* name : {"102_1.tif", "103_1.tif", "101_2.tif", "104_1.tif", "105_1.tif", "106_1.tif"}) {
      galleryAnsi->push_back(ansiOf(name));
      gallery->push_back(userRecordOf(galleryAnsi->back()));
    }
    probe = new Bytes(userRecordOf(*probeAnsi));
  }
  static void TearDownTestSuite() {
    delete probe;
    delete probeAnsi;
    delete gallery;
    delete galleryAnsi;
  }
  // A fatal failure here keeps the test body from running, so the tests use the records without
  // checking them again. The pointers lead into the gallery shared by the whole suite, which a
  // test must therefore not change.
  void SetUp() override {
    ASSERT_FALSE(probe->empty());
    for (const Bytes& g : *gallery) ASSERT_FALSE(g.empty());
    for (const Bytes& g : *gallery) {
      pointers.push_back(g.data());
      lengths.push_back(uint32_t(g.size()));
    }
  }
  // The selected table outlives a test, so it is put back to 0; the first test needs that when it
  // expects a search without a selection to give 0.
  void TearDown() override { TarnicV2_SetScoreTransformTable(0); }
  int search(int enrolments, int* index, int* calibrated, int count = -1) {
    *index = -7;
    *calibrated = -7;
    // Both outputs hold -7 by now, a value no test expects, so an output left unwritten shows up.
    // A count of 0 is a real case, the empty gallery, which is why only a negative count stands
    // for all the records.
    return TarnicV2_SearchRecord(5, probe->data(), uint32_t(probe->size()), pointers.data(), lengths.data(),
                                 count < 0 ? int(pointers.size()) : count, enrolments, index, calibrated);
  }
  // What the record search itself reports.
  void rawSearch(int* index, int* raw) {
    // The lock spans the whole stretch from Morvex_Init to Morvex_Terminate, so no other holder of
    // it can end the matcher under this search.
    std::lock_guard<std::mutex> lock(MatcherBracketLock());
    Morvex_Init(morvex_version{2, 0});
    int view = 0;
    Morvex_RECORD_SEARCH_POLICY policy{1, &view, 1, 0, 0};
    // A failed assertion in a void helper only leaves the helper. The callers start index and raw
    // at -1, so a failed search still shows in their own checks.
    ASSERT_EQ(Morvex_SearchRecord(5, probe->data(), uint32_t(probe->size()), pointers.data(), lengths.data(),
                                  nullptr, int(pointers.size()), 60, 0, policy, 1, index, raw, 0, 0, nullptr),
              0);
    Morvex_Terminate();
  }
  static Bytes* probe;
  static Bytes* probeAnsi;
  static std::vector<Bytes>* gallery;
  static std::vector<Bytes>* galleryAnsi;
  std::vector<const unsigned char*> pointers;
  std::vector<uint32_t> lengths;
};
Bytes* TarnicSearch::probe = nullptr;
Bytes* TarnicSearch::probeAnsi = nullptr;
std::vector<Bytes>* TarnicSearch::gallery = nullptr;
std::vector<Bytes>* TarnicSearch::galleryAnsi = nullptr;

TEST_F(TarnicSearch, FindsTheFingerAndTransformsByEnrolments) {
  int expectedIndex = -1, raw = -1;
  rawSearch(&expectedIndex, &raw);
  EXPECT_EQ(expectedIndex, 2);  // 101_2
  EXPECT_GT(raw, 0);
  int index = 0, calibrated = 0;
  EXPECT_EQ(search(1, &index, &calibrated), 0);  // no selection
  struct Case {
    int enrolments;
    uint32_t (*f)(uint32_t, uint32_t*);
  };
  for (int table : {1, 2}) {
    ASSERT_EQ(TarnicV2_SetScoreTransformTable(table), 1);
    // Seven enrolments expect the same transform as three, and tables 1 and 2 expect the same
    // values as each other; only the enrolment count changes the expected score.
    for (const Case& c : {Case{1, TarnicRQXXScoreTransform_1ToN_1Enrolls}, Case{2, TarnicRQXXScoreTransform_1ToN_2Enrolls},
                          Case{3, TarnicRQXXScoreTransform_1ToN_3Enrolls}, Case{7, TarnicRQXXScoreTransform_1ToN_3Enrolls}}) {
      ASSERT_EQ(search(c.enrolments, &index, &calibrated), 1) << c.enrolments;
      EXPECT_EQ(index, 2);
      EXPECT_EQ(uint32_t(calibrated), transform(c.f, raw)) << table << " " << c.enrolments;
    }
  }
}

TEST_F(TarnicSearch, TellisSelectionsRescoreTheCandidate) {
  int expectedIndex = -1, raw = -1;
  rawSearch(&expectedIndex, &raw);
  ASSERT_GE(expectedIndex, 0);
  // The candidate's 1:1 score on the records made from the views, as the adapter makes them.
  int second = 0;
  {
    // The block ends both the lock and the Init and Terminate pair before search() is called, so
    // the adapter starts from a matcher this test has already closed.
    std::lock_guard<std::mutex> lock(MatcherBracketLock());
    Morvex_Init(morvex_version{2, 0});
    // Goes from user record to loaded view to ANSI record. The loaded view has to be freed here
    // once it is converted, and size goes in as the room available and comes back as the length
    // used.
    auto viewRecord = [](const Bytes& user) {
      morvex_data v{0, nullptr};
      Bytes out(2048, 0);
      uint32_t size = 2048;
      EXPECT_EQ(Morvex_LoadFingerView(user.data(), uint32_t(user.size()), 0, &v, nullptr), 0);
      EXPECT_EQ(Morvex_ConvertToPropANSI(&v, kHeader, 0, 0, &size, out.data()), 0);
      Morvex_FreeData(&v);
      out.resize(size);
      return out;
    };
    const Bytes p = viewRecord(*probe), c = viewRecord((*gallery)[size_t(expectedIndex)]);
    ASSERT_EQ(ANSI_VerifyMatch(p.data(), uint32_t(p.size()), c.data(), uint32_t(c.size()), 180, &second), 0);
    Morvex_Terminate();
  }
  // With a search score of 300 and a 1:1 score of 420, both tables are expected to transform 420;
  // with the two scores swapped, the result is the same.
  const int larger = std::max(raw, second);
  InitLog();
  for (int table : {3, 4}) {
    ASSERT_EQ(TarnicV2_SetScoreTransformTable(table), 1);
    int index = 0, calibrated = 0;
    ASSERT_EQ(search(1, &index, &calibrated), 1);
    EXPECT_EQ(index, expectedIndex);
    EXPECT_EQ(uint32_t(calibrated), transform(table == 3 ? TarnicTellisFullScoreTransform
                                                         : TarnicTellisCroppedScoreTransform,
                                              larger))
        << table;
  }
  const std::string report = QFX::testing::TimingReport(true);
  for (const char* site : {"XPlat/TarnicOptV2/src/MorvexV2:438", "XPlat/TarnicOptV2/src/MorvexV2:527",
                           "XPlat/TarnicOptV2/src/MorvexV2:540"})
    EXPECT_NE(report.find(site), std::string::npos) << site << "\n" << report;
  for (const char* step : {"Morvex_SearchRecord", "TemporaryFix", "ScoreTransform"})
    EXPECT_NE(report.find(step), std::string::npos) << step;
}

TEST_F(TarnicSearch, AnEmptyGalleryAnswersIndexZeroAndTheTransformOfZero) {
  // Indexed by table number, so entry 0 is only filler. Tables 3 and 4 turn a raw 0 into 2224 and
  // 1052, so a calibrated score above zero does not by itself mean a hit.
  const int expected[5] = {0, 0, 0, 2224, 1052};
  int index = 0, calibrated = 0;
  EXPECT_EQ(search(1, &index, &calibrated, 0), 0);
  for (int table = 1; table <= 4; ++table) {
    ASSERT_EQ(TarnicV2_SetScoreTransformTable(table), 1);
    ASSERT_EQ(search(1, &index, &calibrated, 0), 1) << table;
    // A return of 1 with index 0 is also what a hit on the first record would look like; the
    // caller has to know that the gallery was empty.
    EXPECT_EQ(index, 0);
    EXPECT_EQ(calibrated, expected[table]) << table;
  }
  // The slot form with no gallery converts the probe only.
  ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
  int slotIndex = 5, slotScore = 5;
  EXPECT_EQ(TarnicV2_Search(5, probeAnsi->data(), uint32_t(probeAnsi->size()), nullptr, 0, 1, &slotIndex, &slotScore), 1);
  EXPECT_EQ(slotIndex, 0);
  EXPECT_EQ(slotScore, 0);
}

TEST_F(TarnicSearch, TheSlotFormSearchesAnsiRecords) {
  ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
  // The slot form is given no lengths: record i starts at byte 2048 * i, so record 2 starts at
  // 4096, and zeros fill the rest of each slot.
  Bytes slots(2048 * galleryAnsi->size(), 0);
  for (size_t i = 0; i < galleryAnsi->size(); ++i)
    std::copy((*galleryAnsi)[i].begin(), (*galleryAnsi)[i].end(), slots.begin() + long(2048 * i));
  int index = -7, calibrated = -7, direct = 0, directIndex = 0;
  ASSERT_EQ(TarnicV2_Search(5, probeAnsi->data(), uint32_t(probeAnsi->size()), slots.data(), int(galleryAnsi->size()),
                            1, &index, &calibrated),
            1);
  ASSERT_EQ(search(1, &directIndex, &direct), 1);
  EXPECT_EQ(index, directIndex);
  EXPECT_EQ(calibrated, direct);
  // A slot that is no record fails the whole search.
  slots[2048] = 'X';
  // Byte 2048 opens slot 1, not the matching slot 2, so one bad slot is enough to lose the answer
  // even when the right finger is intact.
  EXPECT_EQ(TarnicV2_Search(5, probeAnsi->data(), uint32_t(probeAnsi->size()), slots.data(), int(galleryAnsi->size()),
                            1, &index, &calibrated),
            0);
}

TEST_F(TarnicSearch, BadRecordsGiveZero) {
  ASSERT_EQ(TarnicV2_SetScoreTransformTable(3), 1);
  int index = 0, calibrated = 0;
  // Lengths 0 to 63 are tried one by one, then 64, 77, 90 and so on below the full size. Only the
  // stated length shrinks; the buffer behind it stays whole.
  for (size_t n = 0; n < probe->size(); n += (n < 64 ? 1 : 13)) {
    EXPECT_EQ(TarnicV2_SearchRecord(5, probe->data(), uint32_t(n), pointers.data(), lengths.data(),
                                    int(pointers.size()), 1, &index, &calibrated),
              0)
        << n;
  }
  EXPECT_EQ(TarnicV2_SearchRecord(5, nullptr, 0, pointers.data(), lengths.data(), int(pointers.size()), 1, &index,
                                  &calibrated),
            0);
  // Truncated gallery records are passed over; the right finger is still found.
  std::vector<uint32_t> cut = lengths;
  for (size_t i = 0; i < cut.size(); ++i)
    if (i != 2) cut[i] /= 2;
  ASSERT_EQ(TarnicV2_SearchRecord(5, probe->data(), uint32_t(probe->size()), pointers.data(), cut.data(),
                                  int(pointers.size()), 1, &index, &calibrated),
            1);
  // Records passed over still count in the numbering, so the answer stays 2 and does not move up
  // to 0.
  EXPECT_EQ(index, 2);
}

TEST_F(TarnicSearch, OverlapsWithMatchesNeverFindTheMatcherUninitialised) {
  ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
  // The threads only count failures, and the check waits for both joins. The table is chosen
  // before either thread starts, so neither sees it change.
  std::atomic<int> failures{0};
  const Bytes& a = *probeAnsi;
  std::thread matches([&] {
    for (int i = 0; i < 200; ++i) {
      int calibrated = 0, raw = 0;
      if (TarnicV2_Match(a.data(), uint32_t(a.size()), a.data(), uint32_t(a.size()), &calibrated, &raw) != 1) ++failures;
    }
  });
  std::thread searches([&] {
    for (int i = 0; i < 40; ++i) {
      int index = 0, calibrated = 0;
      if (TarnicV2_SearchRecord(5, probe->data(), uint32_t(probe->size()), pointers.data(), lengths.data(),
                                int(pointers.size()), 1, &index, &calibrated) != 1)
        ++failures;
    }
  });
  matches.join();
  searches.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace

}  // namespace READER_UNITY_ID
