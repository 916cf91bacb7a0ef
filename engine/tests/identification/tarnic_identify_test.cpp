// Identification on the matcher back end and its two conversions, over groups of adapter
// records filled in a temporary root.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/identification/lib1ToN/IDDefaultParams.h"
#include "engine/imgmath/QFXTimingLog.h"
#include "engine/matcher/Morvex.h"
#include "engine/tests/identification/lib1ton_mgr_support.h"
#include "engine/tests/identification/records_test_support.h"
#include "engine/tests/identification/tarnic_identify_support.h"

namespace READER_UNITY_ID {

namespace {

using namespace tarnictest;

constexpr uint32_t kUsers = 200;

// Adapter records are made once for the whole binary.
const std::vector<User>& Users() {
  static const std::vector<User> users = MakeUsers(kUsers);
  return users;
}

bool IsEmpty(const IDMatchCandidate& c) { return std::string(c.szUserID) == "-1" && c.nFinger == -1 && c.nScore == -1; }

class TarnicIdentify : public idmgrtest::MgrFixture {
 protected:
  void SetUp() override {
    MgrFixture::SetUp();
    // The sensor lines select a score family at start.
    ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
  }
  void TearDown() override {
    TarnicIDMgrHelper::SetNotifier(nullptr, nullptr);
    TarnicV2_SetScoreTransformTable(0);
    MgrFixture::TearDown();
  }
  TarnicIDMgr& Mgr() {
    if (g_p12NTarnic == nullptr) g_p12NTarnic = new TarnicIDMgr(_K600_SENSOR_TYPE::Tellis, &fs);
    return *g_p12NTarnic;
  }
  // Group 7 of the users, three instances a finger, loaded.
  void Load(const std::vector<User>& users, uint32_t flags = 0x11) {
    ASSERT_EQ(TarnicIDMgrHelper::CreateDB(7, kUsers, 1, 3, flags), ID_OK);
    FillGroup(7, users);
    ASSERT_EQ(Mgr().SetGroupID(7), ID_OK);
  }
  void SetWords(uint32_t word7, uint32_t word8) {
    IDSecurityParameters s{};
    ASSERT_EQ(Mgr().GetSecurityParameters(&s), ID_OK);
    s.nWords[7] = word7;
    s.nWords[8] = word8;
    ASSERT_EQ(Mgr().SetSecurityParameters(&s), ID_OK);
  }
  struct Result {
    int32_t status;
    uint32_t count;
    IDMatchCandidate c[2];
  };
  Result Identify(const unsigned char* probe, uint32_t length) {
    Result r{};
    r.count = 99;
    std::memset(r.c, 0x5A, sizeof r.c);
    r.status = Mgr().Identify(probe, length, r.c, r.count);
    return r;
  }
  Result Identify(const Bytes& probe) { return Identify(probe.data(), uint32_t(probe.size())); }
  // The 1:1 score of the user's probe against its own stored record, as verification reads it.
  static int32_t OwnScore(const User& u) {
    const unsigned char* stored[1] = {u.slot.data()};
    const uint32_t lengths[1] = {uint32_t(u.slot.size())};
    int32_t score = -1;
    EXPECT_EQ(TarnicIDMgrHelper::BestStoredScore(u.probe.data(), uint32_t(u.probe.size()), stored, lengths, 1, score),
              ID_OK);
    return score;
  }
};

TEST_F(TarnicIdentify, EveryUsersRecordNamesItsOwnUserAndFinger) {
  const std::vector<User>& users = Users();
  for (const User& u : users) ASSERT_FALSE(u.probe.empty()) << u.id;
  Load(users);
  SetWords(2, 0);
  uint32_t found = 0;
  for (const User& u : users) {
    const Result r = Identify(u.probe);
    ASSERT_TRUE(r.status == ID_USER_FOUND || r.status == ID_USER_NOT_FOUND) << u.id << " " << r.status;
    // A record too sparse to verify itself above the least match score is named, not found.
    if (r.status == ID_USER_NOT_FOUND) {
      EXPECT_LE(OwnScore(u), IDDefaultParams::kMatcherLeastMatchScore) << u.id;
    }
    found += r.status == ID_USER_FOUND;
    ASSERT_EQ(r.count, 1u);
    EXPECT_EQ(std::string(r.c[0].szUserID), u.id);
    EXPECT_EQ(r.c[0].nFinger, int32_t(u.finger));
    EXPECT_GT(r.c[0].nScore, 0);
    // Only the first of the word-7 candidates is filled.
    EXPECT_TRUE(IsEmpty(r.c[1])) << u.id;
  }
  EXPECT_GT(found, users.size() / 2);
}

// Found takes both: the search's score above word 8, and the candidate's own instances
// verifying the probe above word 8 (never below the least match score).
TEST_F(TarnicIdentify, DecisionIsTheSearchScoreAndTheCandidatesOwnScoreAboveWord8) {
  Load(Users());
  // The user whose record verifies itself best.
  uint32_t best = 0;
  for (uint32_t u = 1; u < kUsers; ++u)
    if (OwnScore(Users()[u]) > OwnScore(Users()[best])) best = u;
  const Bytes& probe = Users()[best].probe;
  const int32_t own = OwnScore(Users()[best]);
  ASSERT_GT(own, IDDefaultParams::kMatcherLeastMatchScore + 1);
  SetWords(1, 0);
  const int32_t searched = Identify(probe).c[0].nScore;
  const int32_t bar = std::min(searched, own);
  ASSERT_GT(bar, IDDefaultParams::kMatcherLeastMatchScore + 1);
  SetWords(1, uint32_t(bar - 1));
  EXPECT_EQ(Identify(probe).status, ID_USER_FOUND);
  SetWords(1, uint32_t(bar));
  const Result at = Identify(probe);
  EXPECT_EQ(at.status, ID_USER_NOT_FOUND);
  EXPECT_EQ(at.count, 1u);
  EXPECT_EQ(std::string(at.c[0].szUserID), Users()[best].id);
  EXPECT_EQ(at.c[0].nScore, searched);
  // A word 8 past 2^31 is the highest bar, not a negative one.
  SetWords(1, 0x80000000u);
  EXPECT_EQ(Identify(probe).status, ID_USER_NOT_FOUND);
}

// Word 8 lowered to nothing does not lower the bar under the least match score: a record
// whose own instances score below it is named but not found.
TEST_F(TarnicIdentify, Word8NeverLowersTheBarUnderTheLeastMatchScore) {
  Load(Users());
  uint32_t weak = kUsers;
  for (uint32_t u = 0; u < kUsers && weak == kUsers; ++u)
    if (OwnScore(Users()[u]) <= IDDefaultParams::kMatcherLeastMatchScore) weak = u;
  ASSERT_LT(weak, kUsers) << "no generated record verifies itself below the least match score";
  SetWords(1, 0);
  const Result r = Identify(Users()[weak].probe);
  EXPECT_EQ(r.status, ID_USER_NOT_FOUND);
  EXPECT_EQ(std::string(r.c[0].szUserID), Users()[weak].id);
}

TEST_F(TarnicIdentify, StrangerScoringNothingIsNotIdentified) {
  // Users 0-19 enrolled; strangers 100-199. A stranger that scores nothing against any record
  // gets no candidate and 6, never the search failure 21.
  Load({Users().begin(), Users().begin() + 20});
  SetWords(1, 0);
  uint32_t scoredNothing = 0;
  for (uint32_t u = 100; u < kUsers; ++u) {
    const Result r = Identify(Users()[u].probe);
    ASSERT_TRUE(r.status == ID_USER_FOUND || r.status == ID_USER_NOT_FOUND) << u << " " << r.status;
    if (r.count == 0) {
      EXPECT_EQ(r.status, ID_USER_NOT_FOUND);
      EXPECT_TRUE(IsEmpty(r.c[0]));
      ++scoredNothing;
    }
  }
  EXPECT_GT(scoredNothing, 0u);
}

TEST_F(TarnicIdentify, ProgressAndTimingOfAnIdentification) {
  Load(Users());
  idmgrtest::Progress progress;
  TarnicIDMgrHelper::SetNotifier(&progress, nullptr);
  const Bytes& probe = Users()[3].probe;
  const std::vector<std::pair<uint32_t, uint32_t>> steps = {{1, 2}, {2, 10}, {3, 40}, {4, 50}, {5, 90}};
  const char* const sites[] = {"CheckTemplate", "ANSI378ToProp", "NumTemplates", "TarnicV2_SearchRecord",
                               "GetUserIDFinID"};
  const char* const lines[] = {"835", "860", "885", "893", "914"};
  for (const bool identified : {true, false}) {
    SCOPED_TRACE(identified);
    SetWords(2, identified ? 0 : 100000);
    progress.seen.clear();
    InitLog();
    ASSERT_EQ(Identify(probe).status, identified ? ID_USER_FOUND : ID_USER_NOT_FOUND);
    std::vector<std::pair<uint32_t, uint32_t>> expected = steps;
    if (identified) expected.emplace_back(6, 100);
    EXPECT_EQ(progress.seen, expected);
    const std::string report = QFX::testing::TimingReport(true);
    const unsigned logged = identified ? 5 : 4;
    // The record search logs sites of its own.
    EXPECT_GE(QFX::testing::TimingLogSites(), logged);
    for (unsigned k = 0; k < 5; ++k) {
      const bool present = report.find(sites[k]) != std::string::npos;
      EXPECT_EQ(present, k < logged) << sites[k];
      if (k < logged) {
        EXPECT_NE(report.find(lines[k]), std::string::npos) << lines[k];
      }
    }
    EXPECT_NE(report.find("lib1ToN/src/TarnicIDMgr"), std::string::npos);
  }
}

TEST_F(TarnicIdentify, RefusalsLeaveEveryCandidateEmpty) {
  // No group loaded.
  Result r = Identify(Users()[0].probe);
  EXPECT_EQ(r.status, ID_DB_NOT_LOADED);
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(IsEmpty(r.c[0]) && IsEmpty(r.c[1]));

  Load(Users());
  idmgrtest::Progress progress;
  TarnicIDMgrHelper::SetNotifier(&progress, nullptr);
  Bytes notFmr = Users()[0].probe;
  notFmr[2] = 'X';
  const Bytes noMinutiae = recordstest::AnsiRecord({recordstest::ViewSpec{}});
  ASSERT_EQ(noMinutiae[29], 0);
  struct Case {
    const char* name;
    const unsigned char* probe;
    uint32_t length;
    int32_t status;
  };
  const Bytes annex = recordstest::AnsiExample();
  const Bytes& good = Users()[0].probe;
  const Case cases[] = {
      {"no probe", nullptr, 0, ID_PARAMETER},
      {"not FMR", notFmr.data(), uint32_t(notFmr.size()), ID_PARAMETER},
      {"shorter than its header", good.data(), 20, ID_PARAMETER},
      // No minutiae is answered before any conversion, which would refuse it.
      {"no minutiae", noMinutiae.data(), uint32_t(noMinutiae.size()), ID_USER_NOT_FOUND},
  };
  for (const Case& k : cases) {
    r = Identify(k.probe, k.length);
    EXPECT_EQ(r.status, k.status) << k.name;
    EXPECT_EQ(r.count, 0u) << k.name;
    EXPECT_TRUE(IsEmpty(r.c[0]) && IsEmpty(r.c[1])) << k.name;
  }
  EXPECT_TRUE(progress.seen.empty());

  // A record without the matcher's vendor block fails its conversion.
  r = Identify(annex);
  EXPECT_EQ(r.status, ID_PARAMETER);
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(IsEmpty(r.c[0]));
  EXPECT_EQ(progress.seen, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 2}, {2, 10}}));

  // No score family selected: the probe cannot be scored, refused as verification refuses it.
  ASSERT_EQ(TarnicV2_SetScoreTransformTable(0), 0);
  r = Identify(good);
  EXPECT_EQ(r.status, ID_PARAMETER);
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(IsEmpty(r.c[0]));
  int32_t finger = int32_t(Users()[0].finger), score = 0;
  EXPECT_EQ(Mgr().VerifyUser(Users()[0].id.c_str(), finger, good.data(), uint32_t(good.size()), score, false),
            ID_PARAMETER);
}

TEST_F(TarnicIdentify, GroupWithoutRecordsOrSearchTable) {
  // Loaded with no enrolled records: no index to map a position through.
  ASSERT_EQ(TarnicIDMgrHelper::CreateDB(8, 5, 1, 3, 0x11), ID_OK);
  ASSERT_EQ(Mgr().SetGroupID(8), ID_OK);
  ASSERT_EQ(Mgr().GetGalleryCountForTest(), 0u);
  Result r = Identify(Users()[0].probe);
  EXPECT_EQ(r.status, ID_INTERNAL);
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(IsEmpty(r.c[0]) && IsEmpty(r.c[1]));
  // Verification-only.
  ASSERT_EQ(TarnicIDMgrHelper::CreateDB(9, 5, 1, 3, 0x15), ID_OK);
  FillGroup(9, {Users()[0]});
  ASSERT_EQ(Mgr().SetGroupID(9), ID_OK);
  r = Identify(Users()[0].probe);
  EXPECT_EQ(r.status, ID_NO_SEARCH);
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(IsEmpty(r.c[0]));
}

TEST_F(TarnicIdentify, IdentifyInternalDoesNothing) {
  Load(Users());
  IDMatchCandidate mark{};
  IDMatchCandidate *a = &mark, *b = &mark, *c = &mark;
  uint32_t x = 7, y = 8, z = 9;
  const Bytes& probe = Users()[0].probe;
  EXPECT_EQ(Mgr().IdentifyInternal(probe.data(), uint32_t(probe.size()), &a, &b, &c, x, y, z), ID_OK);
  EXPECT_TRUE(a == &mark && b == &mark && c == &mark);
  EXPECT_EQ(x, 7u);
  EXPECT_EQ(y, 8u);
  EXPECT_EQ(z, 9u);
}

// The image servers' adapter calls share the matcher's initialised state.
TEST_F(TarnicIdentify, AdapterCallsOnAnotherThreadNeverFindTheMatcherEnded) {
  Load(Users());
  SetWords(1, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, matches{0};
  const Bytes& a = Users()[1].probe;
  const Bytes& b = Users()[2].probe;
  std::thread other([&] {
    while (!stop.load()) {
      int calibrated = 0, raw = 0;
      if (TarnicV2_Match(a.data(), uint32_t(a.size()), b.data(), uint32_t(b.size()), &calibrated, &raw) != 1)
        ++failures;
      ++matches;
    }
  });
  for (uint32_t u = 0; u < 20; ++u) {
    // A generated record too sparse to verify itself above the least match score is not found.
    const bool clears = OwnScore(Users()[u]) > IDDefaultParams::kMatcherLeastMatchScore;
    EXPECT_EQ(Identify(Users()[u].probe).status, clears ? ID_USER_FOUND : ID_USER_NOT_FOUND) << u;
    unsigned char ansi[TarnicIDMgrHelper::kANSISlot];
    EXPECT_EQ(TarnicIDMgrHelper::PropRecordToANSI378(Users()[u].slot.data(), uint32_t(Users()[u].slot.size()), ansi),
              ID_OK);
  }
  stop = true;
  other.join();
  EXPECT_GT(matches.load(), 0);
  EXPECT_EQ(failures.load(), 0);
}

// --- conversions ---

struct Minutia {
  uint32_t type, x, y, angle;
  bool operator==(const Minutia& o) const { return type == o.type && x == o.x && y == o.y && angle == o.angle; }
};

// The first view's minutiae of a short-form ANSI-378 record, field by field.
std::vector<Minutia> MinutiaeOf(const uint8_t* r, size_t size) {
  std::vector<Minutia> out;
  if (size < 30) return out;
  const uint32_t n = r[29];
  for (uint32_t k = 0; k < n && 30 + 6 * (k + 1) <= size; ++k) {
    const uint8_t* m = r + 30 + 6 * k;
    out.push_back({uint32_t(m[0] >> 6), uint32_t((m[0] & 0x3F) << 8 | m[1]), uint32_t((m[2] & 0x3F) << 8 | m[3]), m[4]});
  }
  return out;
}

class TarnicConversions : public ::testing::Test {};

TEST_F(TarnicConversions, ANSI378ToPropRefusals) {
  unsigned char* record = reinterpret_cast<unsigned char*>(1);
  uint32_t size = 5;
  EXPECT_EQ(TarnicIDMgr::ANSI378ToProp(nullptr, 100, record, size), ID_MEM);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(size, 0u);
  Bytes bad = Users()[0].probe;
  bad[3] = 1;
  EXPECT_EQ(TarnicIDMgr::ANSI378ToProp(bad.data(), uint32_t(bad.size()), record, size), ID_PARAMETER);
  // The published record carries no vendor block with ridges.
  const Bytes annex = recordstest::AnsiExample();
  EXPECT_EQ(TarnicIDMgr::ANSI378ToProp(annex.data(), uint32_t(annex.size()), record, size), ID_PARAMETER);
  // Read only within the stated length.
  const Bytes& good = Users()[0].probe;
  EXPECT_EQ(TarnicIDMgr::ANSI378ToProp(good.data(), 3, record, size), ID_PARAMETER);
  EXPECT_EQ(TarnicIDMgr::ANSI378ToProp(good.data(), uint32_t(good.size()) - 40, record, size), ID_PARAMETER);
  EXPECT_EQ(record, nullptr);
}

TEST_F(TarnicConversions, AdapterRecordToUserRecordAndBack) {
  for (const uint32_t u : {0u, 5u, 9u}) {
    SCOPED_TRACE(u);
    const Bytes& ansi = Users()[u].probe;
    unsigned char* record = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(TarnicIDMgr::ANSI378ToProp(ansi.data(), uint32_t(ansi.size()), record, size), ID_OK);
    const Bytes ours(record, record + size);
    std::free(record);
    ASSERT_EQ(Morvex_Init(morvex_version{1, 0}), 0);
    morvex_user_record_header h{};
    uint32_t version[2] = {9, 9};
    int views = 0, blocks = 0, length = 0;
    ASSERT_EQ(Morvex_GetUserRecordInfo(ours.data(), uint32_t(ours.size()), &h, version, &views, &blocks, &length), 0);
    EXPECT_EQ(views, 1);
    EXPECT_EQ(uint32_t(length), size);
    EXPECT_EQ(h.xResolution, 197);
    EXPECT_EQ(h.yResolution, 197);

    // The adapter's own conversion differs only in its version block.
    Bytes theirs(2440, 0);
    uint32_t theirSize = 0;
    ASSERT_EQ(TarnicV2_ANSI378ToProp(ansi.data(), uint32_t(ansi.size()), theirs.data(), 2440, &theirSize), 1);
    theirs.resize(theirSize);
    ASSERT_EQ(theirs.size(), ours.size());
    std::vector<size_t> differ;
    for (size_t k = 0; k < ours.size(); ++k)
      if (ours[k] != theirs[k]) differ.push_back(k);
    ASSERT_FALSE(differ.empty());
    ASSERT_LE(differ.back() - differ.front(), 5u);
    const size_t at = differ.front() - (ours[differ.front()] == 1 ? 0 : 1);
    ASSERT_LE(at + 6, ours.size());
    EXPECT_EQ(Bytes(ours.begin() + long(at), ours.begin() + long(at) + 6), (Bytes{1, 0, 0, 0, 0, 0}));

    // Back to ANSI-378: the same minutiae, and the matcher left initialised.
    unsigned char back[TarnicIDMgrHelper::kANSISlot];
    uint32_t backSize = 0;
    ASSERT_EQ(Morvex_Terminate(), 0);
    ASSERT_EQ(TarnicIDMgrHelper::PropRecordToANSI378(ours.data(), uint32_t(ours.size()), back, &backSize), ID_OK);
    int listed = -1;
    EXPECT_EQ(ANSI_GetMinutiae(back, backSize, nullptr, &listed), 0);
    ASSERT_LE(backSize, 2048u);
    EXPECT_EQ(std::memcmp(back, "FMR\0", 4), 0);
    const std::vector<Minutia> before = MinutiaeOf(ansi.data(), ansi.size()), after = MinutiaeOf(back, backSize);
    ASSERT_GE(before.size(), 8u);
    EXPECT_EQ(after, before);
    EXPECT_EQ(listed, int(after.size()));
    // Angles in 2-degree units.
    for (const Minutia& m : after) EXPECT_LT(m.angle, 180u);
  }
}

TEST_F(TarnicConversions, PropRecordToANSI378Refusals) {
  unsigned char ansi[TarnicIDMgrHelper::kANSISlot];
  const Bytes& slot = Users()[0].slot;
  EXPECT_EQ(TarnicIDMgrHelper::PropRecordToANSI378(nullptr, 2440, ansi), ID_NOT_INITIALIZED);
  EXPECT_EQ(TarnicIDMgrHelper::PropRecordToANSI378(slot.data(), uint32_t(slot.size()), nullptr), ID_NOT_INITIALIZED);
  const Bytes zeros(2440, 0);
  EXPECT_EQ(TarnicIDMgrHelper::PropRecordToANSI378(zeros.data(), uint32_t(zeros.size()), ansi), ID_PARAMETER);
  // The view is read within the record's length.
  EXPECT_EQ(TarnicIDMgrHelper::PropRecordToANSI378(slot.data(), 40, ansi), ID_PARAMETER);

  // A view too large for the 2,048-byte slot is refused with nothing written.
  synth::Finger big = synth::master(synth::kHeldOutMasters + 777, 150);
  const Bytes tpl = synth::proprietaryTemplate(big);
  ASSERT_FALSE(tpl.empty());
  ASSERT_EQ(Morvex_Init(morvex_version{1, 0}), 0);
  morvex_data data{uint32_t(tpl.size()), const_cast<uint8_t*>(tpl.data())};
  const uint8_t info[2] = {0, 0};
  const morvex_user_record_header h{0, 0, 0, 197, 197, 0, 0};
  uint32_t needed = 0;
  Morvex_MakeUserRecord(&data, 1, info, h, 1, 0, nullptr, 0, nullptr, &needed);
  ASSERT_GT(needed, 0u);
  Bytes record(needed);
  ASSERT_EQ(Morvex_MakeUserRecord(&data, 1, info, h, 1, 0, nullptr, 0, record.data(), &needed), 0);
  uint32_t full = 8192;
  Bytes wide(full);
  morvex_data view{0, nullptr};
  ASSERT_EQ(Morvex_LoadFingerView(record.data(), uint32_t(record.size()), 0, &view, nullptr), 0);
  ASSERT_EQ(Morvex_ConvertToPropANSI(&view, h, 0, 0, &full, wide.data()), 0);
  Morvex_FreeData(&view);
  ASSERT_GT(full, TarnicIDMgrHelper::kANSISlot);
  std::memset(ansi, 0xA5, sizeof ansi);
  EXPECT_EQ(TarnicIDMgrHelper::PropRecordToANSI378(record.data(), uint32_t(record.size()), ansi), ID_PARAMETER);
  for (unsigned char c : ansi) ASSERT_EQ(c, 0xA5);
}

}  // namespace

}  // namespace READER_UNITY_ID
