// The database facade: routing by last choice, by group and to both, the managers it makes
// and deletes, no deletion under either manager, and a whole database driven through it.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/identification/ILib1ToN.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/tests/identification/lib1ton_search_support.h"
#include "engine/tests/identification/tarnic_identify_support.h"
#include "testsupport/files.h"
#include "tools/gen/fingers/SyntheticFingers.h"

namespace READER_UNITY_ID {

namespace {

using idsearchtest::Bytes;

constexpr _K600_SENSOR_TYPE kSensor = _K600_SENSOR_TYPE::Tellis;
// The ids also name the folders under the root, so group 1 lives in Set1. Start gives group 1 the
// flags 9 and group 2 the flags 0x11, and those flags, not the ids, decide which back end owns
// each group.
constexpr uint32_t kOwn = 1, kMatcher = 2;  // the groups the fixture creates
typedef std::vector<std::pair<uint32_t, uint32_t>> Steps;
// Whole lists are compared, so the order and the repeated {3, 60} count. The two lists must stay
// different: several tests tell which back end ran a deletion by nothing else.
const Steps kOwnDeleteSteps{{1, 20}, {2, 40}, {3, 60}, {3, 60}, {4, 80}, {5, 100}};
const Steps kMatcherDeleteSteps{{1, 20}, {2, 40}, {3, 50}, {4, 60}, {5, 80}, {6, 100}};

// The records in 2048-byte input slots.
Bytes Slots(const std::vector<Bytes>& list) {
  // Record i starts at kSlotSize * i and the rest of its slot stays zero: three records give 6144
  // bytes, starting at 0, 2048 and 4096. Each record must fit its slot, as the copy checks no
  // length.
  Bytes out(size_t(ILib1ToN::kSlotSize) * list.size(), 0);
  for (size_t i = 0; i < list.size(); ++i) std::memcpy(&out[ILib1ToN::kSlotSize * i], list[i].data(), list[i].size());
  return out;
}

// The set makes the result independent of the order in which readdir lists the entries. A folder
// that cannot be opened gives an empty set, so a missing folder and an empty one look the same to
// the caller.
std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// Reads four bytes, least significant first, so 01 00 00 00 gives 1 on a host of either byte
// order. Each byte is widened before its shift because a plain byte becomes a signed int, and
// shifting that by 24 could reach the sign bit. There is no bounds check, so callers assert the
// size first.
uint32_t Word(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The managers, the last choice and the helpers' settings are globals that outlive a test, so both
// ends of every test reset them. The helpers keep a pointer to this fixture's file service. The
// reset in TearDown therefore matters: it runs while the members still exist, and they are
// destroyed only afterwards.
class Facade : public ::testing::Test {
 protected:
  void SetUp() override {
    ILib1ToN::ResetForTest();
    // The score table is a process-wide setting of the matcher. A failed assertion here keeps the
    // test body from running, and TearDown puts table 0 back for whatever runs next in the
    // process.
    ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
  }
  void TearDown() override {
    TarnicV2_SetScoreTransformTable(0);
    ILib1ToN::ResetForTest();
  }
  // What the engine core does at start, then an own group and a matcher group.
  void Start(bool groups = true) {
    // The file service goes in first, since without one the facade answers ID_FS. An ASSERT in
    // this helper leaves only the helper: the calling test is marked as failed but goes on
    // running.
    ASSERT_EQ(ILib1ToN::SetFileService(kSensor, &fs), ID_OK);
    ASSERT_EQ(ILib1ToN::SetRootPath(root.path().c_str()), ID_OK);
    ASSERT_EQ(ILib1ToN::SetNotifier(&progress, nullptr), ID_OK);
    if (!groups) return;
    ASSERT_EQ(ILib1ToN::CreateDB(kOwn, 10, 2, 3, 9), ID_OK);
    ASSERT_EQ(ILib1ToN::CreateDB(kMatcher, 10, 2, 3, 0x11), ID_OK);
    // Drops the steps reported by the two creations, so that a test sees only those of its own
    // operations. With groups false the list is left as it is.
    progress.seen.clear();
  }
  // Set(7, "Dir.bin") gives the path of that file in folder Set7, and an empty name gives the
  // folder itself.
  std::string Set(uint32_t group, const std::string& name = "") const {
    return root.path() + "/Set" + std::to_string(group) + (name.empty() ? "" : "/" + name);
  }
  // Has a side effect the tests rely on: for a known group it also makes that group's back end the
  // last choice. Many tests call it for that alone. An unknown group gives null and leaves the
  // choice as it was.
  ILib1ToN* Interface(uint32_t group) { return ILib1ToN::GetInterface(kSensor, &fs, group); }

  testsupport::TempDir root;
  idmgrtest::TestFileService fs;
  idmgrtest::Progress progress;
  const Bytes own = idsearchtest::Finger(4100);  // an own back end's record
  const std::vector<tarnictest::User> users = tarnictest::MakeUsers(2);
};

// ---- routing by last choice

TEST_F(Facade, TheLastChoiceRoutesEveryOperationNamingNoGroup) {
  Start();
  // Each helper's parameters told apart by a word the caller keeps.
  IDMgrHelper::g_IDParameters.nWords[2] = 111;
  // The words are written straight into each helper's statics because the facade's setters pass
  // one value to both helpers, which would leave nothing to tell them apart by.
  TarnicIDMgrHelper::g_IDParameters.nWords[2] = 222;
  IDMgrHelper::g_ConfigParameters.nWords[1] = 111;
  TarnicIDMgrHelper::g_ConfigParameters.nWords[1] = 222;
  IDMgrHelper::g_SecurityParameters.nWords[0] = 111;
  TarnicIDMgrHelper::g_SecurityParameters.nWords[0] = 222;
  // Checks one side completely, and runs three times: before any choice, after the matcher group's
  // interface was asked for, and after the own group's. It changes no choice itself, so each run
  // sees just the choice made before it.
  auto expectSide = [&](bool matcher) {
    const uint32_t word = matcher ? 222 : 111;
    IDParameters p{};
    IDConfigParameters c{};
    IDSecurityParameters s{};
    EXPECT_EQ(ILib1ToN::GetIDParameters(&p), ID_OK);
    EXPECT_EQ(ILib1ToN::GetConfigParameters(&c), ID_OK);
    EXPECT_EQ(ILib1ToN::GetSecurityParameters(&s), ID_OK);
    EXPECT_EQ(p.nWords[2], word);
    EXPECT_EQ(c.nWords[1], word);
    EXPECT_EQ(s.nWords[0], word);
    // An unknown group's deletion: the last choice's six notifications, and 0.
    progress.seen.clear();
    EXPECT_EQ(ILib1ToN::DeleteDB(77), ID_OK);
    EXPECT_EQ(progress.seen, matcher ? kMatcherDeleteSteps : kOwnDeleteSteps);
    // The matcher back end has no multi-finger verification.
    IDMatchCandidate candidate{};
    // The group is kOwn on both sides, yet the answer changes with the last choice. This call is
    // therefore routed by the choice and not by the group's flags, unlike VerifyUser.
    EXPECT_EQ(ILib1ToN::VerifyUser_MultiFinger(kOwn, "nobody", 1, own.data(), uint32_t(own.size()), &candidate),
              matcher ? ID_INTERNAL : ID_USER_NOT_ENROLLED);
  };
  expectSide(false);  // a fresh process: the own back end
  ASSERT_NE(Interface(kMatcher), nullptr);
  EXPECT_TRUE(g_UseTarnicOneToN);
  expectSide(true);
  ASSERT_NE(Interface(kOwn), nullptr);
  expectSide(false);
}

TEST_F(Facade, MetricsFollowTheLastChoiceEvenForTheOtherBackEndsGroup) {
  Start();
  ILib1ToN* mgr = Interface(kOwn);
  ASSERT_NE(mgr, nullptr);
  // Loading the group is what lets the own helper answer from memory; asking for the interface
  // alone loads nothing.
  ASSERT_EQ(mgr->SetGroupID(kOwn), ID_OK);
  // The own helper serves its loaded group from the manager, without a file.
  IDDBMetrics m{};
  m.nGroupID = kOwn;
  // The count of opened files shows where an answer came from: unchanged means the manager's
  // memory, higher means the group's files.
  int opens = fs.opens;
  ASSERT_EQ(ILib1ToN::GetDBMetrics(m), ID_OK);
  EXPECT_EQ(fs.opens, opens);
  EXPECT_EQ(m.nUsers, 10u);
  // After the matcher group's GetInterface the matcher helper serves it, from its files.
  ASSERT_NE(Interface(kMatcher), nullptr);
  // A cleared structure keeps the first answer's values from passing for the second's.
  m = IDDBMetrics{};
  m.nGroupID = kOwn;
  ASSERT_EQ(ILib1ToN::GetDBMetrics(m), ID_OK);
  EXPECT_GT(fs.opens, opens);
  EXPECT_EQ(m.nUsers, 10u);
  EXPECT_EQ(m.nFlags, 9u);

  // The group list: told apart by a matcher helper without its file service.
  IFileService* kept = TarnicIDMgrHelper::m_pFileService;
  // Without its file service the matcher helper can only fail, while the own helper would still
  // answer. The null list and the ID_FS answers below therefore show that the matcher helper was
  // asked.
  TarnicIDMgrHelper::m_pFileService = nullptr;
  int32_t count = 0;
  EXPECT_EQ(ILib1ToN::GetActiveGroupsDBMetrics(), nullptr);
  EXPECT_EQ(ILib1ToN::GetTotalNumberOfGroups(count), ID_FS);
  // A failed count writes -1 over the 0 set above, so the output is changed even on an error.
  EXPECT_EQ(count, -1);
  EXPECT_EQ(ILib1ToN::ReleaseGroupDBMetricRecords(nullptr), ID_FS);
  TarnicIDMgrHelper::m_pFileService = kept;
  ASSERT_NE(Interface(kOwn), nullptr);
  TarnicIDMgrHelper::m_pFileService = nullptr;
  // The list ends with a null entry instead of carrying a length: two groups give two entries and
  // then null. It goes back through ReleaseGroupDBMetricRecords, which frees it for the caller.
  IDDBMetrics** list = ILib1ToN::GetActiveGroupsDBMetrics();
  ASSERT_NE(list, nullptr);
  ASSERT_NE(list[0], nullptr);
  ASSERT_NE(list[1], nullptr);
  EXPECT_EQ(list[2], nullptr);
  EXPECT_EQ(list[1]->nGroupID, kMatcher);
  EXPECT_EQ(ILib1ToN::ReleaseGroupDBMetricRecords(list), ID_OK);
  EXPECT_EQ(ILib1ToN::GetTotalNumberOfGroups(count), ID_OK);
  EXPECT_EQ(count, 2);
  TarnicIDMgrHelper::m_pFileService = kept;
}

// ---- routing by group and by the flags argument

TEST_F(Facade, GroupOperationsFollowEachGroupsFlagsWhateverTheLastChoice) {
  Start();
  const Bytes& probe = users[0].probe;
  const Bytes ownSlots = Slots({own, own, own});
  const Bytes matcherSlots = Slots({users[0].probe, users[0].probe, users[0].probe});
  // Two passes over the same groups, one for each last choice. The first enrols "first" and the
  // second "second", so what the first pass left in the own group is still there in the second.
  for (bool matcherLast : {false, true}) {
    SCOPED_TRACE(matcherLast);
    ASSERT_NE(Interface(matcherLast ? kMatcher : kOwn), nullptr);
    // Destroy deletes the manager but keeps the last choice. Each pass thus runs with the choice
    // set and no manager alive.
    ASSERT_EQ(ILib1ToN::Destroy(), true);
    // Each back end keeps its own table: the other helper would find none in the group.
    const std::string user = matcherLast ? "second" : "first";
    EXPECT_EQ(ILib1ToN::ValidateBeforeEnrollment(kOwn, 3, 1, user.c_str()), ID_OK);
    EXPECT_EQ(ILib1ToN::EnrollTemplate(kOwn, ownSlots.data(), 3, 1, user.c_str(), true), ID_OK);
    EXPECT_EQ(ILib1ToN::EnrollTemplate(kMatcher, matcherSlots.data(), 3, 1, user.c_str(), true), ID_OK);
    for (uint32_t g : {kOwn, kMatcher})
      EXPECT_EQ(ILib1ToN::VerifyUserExists(g, user.c_str(), 1, false), ID_USER_EXISTS) << g;
    uint32_t instances = 0, largest = 0;
    ASSERT_EQ(ILib1ToN::GetNumberOfInstancesPerUserRecord(kOwn, instances, largest), ID_OK);
    // The largest record size tells the back ends apart: 512 bytes for the own one and 2048 for
    // the matcher.
    EXPECT_EQ(largest, 512u);
    ASSERT_EQ(ILib1ToN::GetNumberOfInstancesPerUserRecord(kMatcher, instances, largest), ID_OK);
    EXPECT_EQ(largest, 2048u);
    // Room for three instances at the larger size of 2048 bytes. The 0xEE fill differs from
    // anything expected below, so an untouched buffer cannot pass the comparisons.
    Bytes out(3 * 2048, 0xEE);
    char id[32] = {};
    uint32_t finger = 0;
    ASSERT_EQ(ILib1ToN::GetUserByLogicalIndex(kOwn, 0, id, finger, instances, out.data()), ID_OK);
    EXPECT_STREQ(id, "first");
    EXPECT_EQ(Bytes(out.begin(), out.begin() + own.size()), own);
    EXPECT_EQ(ILib1ToN::GetTemplatesByUser(kMatcher, user.c_str(), 1, instances, out.data()), ID_OK);
    EXPECT_EQ(instances, 3u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), Bytes({'F', 'M', 'R'}));
    EXPECT_EQ(ILib1ToN::DoTemplatesMatch(kOwn, ownSlots.data(), 3), ID_OK);
    EXPECT_EQ(ILib1ToN::DoTemplatesMatch(kMatcher, matcherSlots.data(), 3), ID_OK);
    // Finger 0 goes in and the finger that matched comes back, here 1. The matcher's call below
    // then starts from that 1.
    uint32_t verified = 0;
    int32_t score = 0;
    EXPECT_EQ(ILib1ToN::VerifyUser(kOwn, user.c_str(), verified, own.data(), uint32_t(own.size()), score, true),
              ID_MATCH);
    EXPECT_EQ(verified, 1u);
    EXPECT_EQ(ILib1ToN::VerifyUser(kMatcher, user.c_str(), verified, probe.data(), uint32_t(probe.size()), score, true),
              ID_MATCH);
    EXPECT_EQ(ILib1ToN::DeleteUser(kMatcher, user.c_str()), ID_OK);
    EXPECT_EQ(ILib1ToN::VerifyUserExists(kMatcher, user.c_str(), 1, true), ID_USER_NOT_ENROLLED);
    // "first" stays at logical index 0 of the own group.
    if (matcherLast) {
      EXPECT_EQ(ILib1ToN::DeleteUserFinger(kOwn, "second", 1), ID_OK);
    }
  }
}

TEST_F(Facade, CreationGoesByTheFlagsArgument) {
  Start();
  for (uint32_t last : {kOwn, kMatcher}) {
    ASSERT_NE(Interface(last), nullptr);
    // The first pass makes groups 11 and 21 and the second 12 and 22, so no id is used twice and
    // each kind of group is created under each last choice.
    const uint32_t matcherGroup = 10 + last, ownGroup = 20 + last;
    ASSERT_EQ(ILib1ToN::CreateDB(matcherGroup, 10, 1, 3, 0x11), ID_OK);
    ASSERT_EQ(ILib1ToN::CreateDB(ownGroup, 10, 1, 3, 0x9), ID_OK);
    // The set of files shows which back end made the group, whatever the flags say:
    // TarnicPropRecordTable.bin on the matcher side, 378Table.bin and 1ToNT.bin on the own side.
    EXPECT_EQ(Names(Set(matcherGroup)),
              (std::set<std::string>{"Dir.bin", "TarnicPropRecordTable.bin", "RecordCheck.bin"}))
        << last;
    EXPECT_EQ(Names(Set(ownGroup)), (std::set<std::string>{"Dir.bin", "378Table.bin", "1ToNT.bin", "RecordCheck.bin"}))
        << last;
    uint32_t flags = 0;
    // It holds true after the matcher group's query, so the false expected for the own group must
    // have been written by the second call.
    bool matcher = false;
    EXPECT_EQ(ILib1ToN::GetDBFlags(matcherGroup, flags), ID_OK);
    EXPECT_EQ(flags, 0x11u);
    EXPECT_EQ(ILib1ToN::GetDBFlagForGroup(matcherGroup, matcher), ID_OK);
    EXPECT_TRUE(matcher);
    EXPECT_EQ(ILib1ToN::GetDBFlagForGroup(ownGroup, matcher), ID_OK);
    EXPECT_FALSE(matcher);
  }
}

TEST_F(Facade, GroupRoutedOperationsOnAnUnknownGroup) {
  // The calls are kept as lambdas because the same list runs twice, first without a file service
  // and then on a started database. They capture the locals by reference, so these must outlive
  // the list.
  std::vector<std::function<int32_t()>> calls;
  const Bytes slots = Slots({own});
  uint32_t u = 0, v = 0;
  int32_t s = 0;
  char id[32] = {};
  Bytes out(2048);
  IDMatchCandidate c{};
  calls.push_back([&] { return ILib1ToN::ValidateBeforeEnrollment(9, 1, 1, "a"); });
  calls.push_back([&] { return ILib1ToN::EnrollTemplate(9, slots.data(), 1, 1, "a", true); });
  calls.push_back([&] { return ILib1ToN::DeleteUser(9, "a"); });
  calls.push_back([&] { return ILib1ToN::DeleteUserFinger(9, "a", 1); });
  calls.push_back([&] { return ILib1ToN::VerifyUserExists(9, "a", 1, true); });
  calls.push_back([&] { return ILib1ToN::VerifyUser(9, "a", u, own.data(), uint32_t(own.size()), s, true); });
  calls.push_back([&] { return ILib1ToN::GetUserByLogicalIndex(9, 0, id, u, v, out.data()); });
  calls.push_back([&] { return ILib1ToN::GetTemplatesByUser(9, "a", 1, u, out.data()); });
  calls.push_back([&] { return ILib1ToN::GetNumberOfInstancesPerUserRecord(9, u, v); });
  calls.push_back([&] { return ILib1ToN::DoTemplatesMatch(9, slots.data(), 1); });
  // No file service yet.
  for (size_t k = 0; k < calls.size(); ++k) EXPECT_EQ(calls[k](), ID_FS) << k;
  // Kept out of the list because it is routed by the last choice. The list's second expectation,
  // ID_DB_DOESNT_EXIST, belongs to calls that look up the group first.
  EXPECT_EQ(ILib1ToN::VerifyUser_MultiFinger(9, "a", 1, own.data(), uint32_t(own.size()), &c), ID_FS);
  Start();
  const int opens = fs.opens;
  for (size_t k = 0; k < calls.size(); ++k) EXPECT_EQ(calls[k](), ID_DB_DOESNT_EXIST) << k;
  // An unknown group is refused from the group list held in memory, without opening a file.
  EXPECT_EQ(fs.opens, opens);
}

// ---- managers

TEST_F(Facade, ManagersAreMadeOnDemandAndDestroyedByLastChoice) {
  Start();
  ASSERT_EQ(ILib1ToN::CreateDB(3, 10, 1, 3, 9), ID_OK);
  // An unknown group: no manager, no change of choice.
  EXPECT_EQ(Interface(9), nullptr);
  EXPECT_EQ(g_p12N, nullptr);
  EXPECT_EQ(g_p12NTarnic, nullptr);
  EXPECT_FALSE(g_UseTarnicOneToN);
  // False means that the last choice had no manager to delete.
  EXPECT_FALSE(ILib1ToN::Destroy());

  ILib1ToN* first = Interface(kOwn);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, static_cast<ILib1ToN*>(g_p12N));
  uint32_t loaded = 0;
  // A new manager holds no group until SetGroupID loads one, even though GetInterface was given a
  // group.
  EXPECT_EQ(first->GetCurrentlyLoadedGroupID(loaded), ID_DB_NOT_LOADED);
  // The second group of the same back end: the same manager, given nothing new.
  idmgrtest::TestFileService other;
  // Group 3 shares the own back end, so the existing manager comes back, and the other sensor type
  // and file service are ignored. The check on m_pFileService confirms that the first service
  // stays.
  EXPECT_EQ(ILib1ToN::GetInterface(_K600_SENSOR_TYPE::Quenby, &other, 3), first);
  EXPECT_EQ(IDMgrHelper::m_pFileService, &fs);

  ILib1ToN* matcher = Interface(kMatcher);
  ASSERT_NE(matcher, nullptr);
  EXPECT_EQ(matcher, static_cast<ILib1ToN*>(g_p12NTarnic));
  EXPECT_EQ(Interface(9), nullptr);
  EXPECT_TRUE(g_UseTarnicOneToN);
  // Only the last choice's manager goes.
  EXPECT_TRUE(ILib1ToN::Destroy());
  EXPECT_EQ(g_p12NTarnic, nullptr);
  EXPECT_EQ(g_p12N, first);
  // The choice still points to the matcher side, whose manager is gone, so this deletes nothing
  // although the own manager is alive. Choosing the own group again is what makes its manager
  // reachable for Destroy.
  EXPECT_FALSE(ILib1ToN::Destroy());
  EXPECT_EQ(Interface(kOwn), first);
  EXPECT_TRUE(ILib1ToN::Destroy());
  EXPECT_EQ(g_p12N, nullptr);
}

TEST_F(Facade, ToBothStopsAtTheOwnHelpersFailure) {
  Start();
  IDParameters before{};
  ASSERT_EQ(TarnicIDMgrHelper::GetIDParameters(&before), ID_OK);
  // A first word of 5 is refused by the own helper, and 4 is accepted further down. The byte
  // comparison between the two shows that the refused set never reached the matcher helper.
  IDParameters p{{5, 24, 0, 0, 0}};
  EXPECT_EQ(ILib1ToN::SetIDParameters(kSensor, &p), ID_PARAMETER);
  IDParameters after{};
  ASSERT_EQ(TarnicIDMgrHelper::GetIDParameters(&after), ID_OK);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  p.nWords[0] = 4;
  EXPECT_EQ(ILib1ToN::SetIDParameters(kSensor, &p), ID_OK);
  // Both getters are asked directly, since the facade would show only the last choice's copy and
  // could hide a value that reached one helper alone.
  for (auto get : {&IDMgrHelper::GetIDParameters, &TarnicIDMgrHelper::GetIDParameters}) {
    ASSERT_EQ(get(&after), ID_OK);
    EXPECT_EQ(after.nWords[0], 4u);
  }
  EXPECT_EQ(ILib1ToN::SetSecurityParameters(nullptr), ID_PARAMETER);
  EXPECT_EQ(ILib1ToN::SetRootPath(""), ID_PARAMETER);
}

TEST_F(Facade, ReleaseMemForStaticFuncsEmptiesTheCache) {
  Start();
  int32_t count = 0;
  ASSERT_EQ(ILib1ToN::GetTotalNumberOfGroups(count), ID_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(ILib1ToN::ReleaseMemForStaticFuncs(), ID_OK);
  ASSERT_EQ(ILib1ToN::GetTotalNumberOfGroups(count), ID_OK);
  // An emptied cache counts as zero groups with ID_OK and not as an error, and a known group now
  // looks like one that does not exist.
  EXPECT_EQ(count, 0);
  uint32_t flags = 0;
  EXPECT_EQ(ILib1ToN::GetDBFlags(kOwn, flags), ID_DB_DOESNT_EXIST);
  IDDBMetrics** list = ILib1ToN::GetActiveGroupsDBMetrics();
  // With no groups the list is still allocated and holds only its closing null, so it has to be
  // released like any other.
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[0], nullptr);
  EXPECT_EQ(ILib1ToN::ReleaseGroupDBMetricRecords(list), ID_OK);
}

TEST(FacadeChecks, CheckTemplateReadsTheMinutiaeCount) {
  Bytes record(40, 0);
  std::memcpy(record.data(), "FMR", 3);
  // The count is read from offset 29, so a record needs at least 30 bytes. The case of length 29
  // ends at offset 28, just before it, and is refused.
  record[29] = 27;
  Bytes other = record;
  other[2] = 'X';
  struct Case {
    const Bytes* bytes;
    uint32_t length;
    int32_t status, count;
  };
  const Case cases[] = {{&record, 40, ID_OK, 27}, {&other, 40, ID_PARAMETER, -1}, {&record, 29, ID_PARAMETER, -1},
                        {nullptr, 40, ID_PARAMETER, -1}};
  for (const Case& c : cases) {
    // The start value 5 is neither 27 nor -1, so each case proves that the call wrote the count,
    // on failure too.
    int32_t count = 5;
    EXPECT_EQ(ILib1ToN::CheckTemplate(c.bytes != nullptr ? c.bytes->data() : nullptr, c.length, count), c.status);
    EXPECT_EQ(count, c.count);
  }
}

// ---- no deletion while either manager holds the group

TEST_F(Facade, NoDeletionWhileEitherManagerHoldsTheGroup) {
  Start();
  const Bytes slots = Slots({own, own, own});
  ASSERT_EQ(ILib1ToN::EnrollTemplate(kOwn, slots.data(), 3, 1, "held", true), ID_OK);
  ILib1ToN* ownMgr = Interface(kOwn);
  ASSERT_NE(ownMgr, nullptr);
  ASSERT_EQ(ownMgr->SetGroupID(kOwn), ID_OK);
  ILib1ToN* matcherMgr = Interface(kMatcher);
  ASSERT_NE(matcherMgr, nullptr);
  ASSERT_EQ(matcherMgr->SetGroupID(kMatcher), ID_OK);
  // Both managers hold a group here and the matcher is the last choice.
  EXPECT_EQ(ILib1ToN::DeleteDB(kMatcher), ID_GROUP_LOADED);
  ASSERT_TRUE(ILib1ToN::Destroy());  // the matcher manager
  // The last choice is still the matcher, whose manager has just gone. The refusal can therefore
  // only come from the own manager, which shows that both managers are asked whatever the choice.
  EXPECT_EQ(ILib1ToN::DeleteDB(kOwn), ID_GROUP_LOADED);
  EXPECT_EQ(ILib1ToN::DeleteUser(kOwn, "held"), ID_GROUP_LOADED);
  EXPECT_EQ(ILib1ToN::DeleteUserFinger(kOwn, "held", 1), ID_GROUP_LOADED);
  EXPECT_EQ(Names(Set(kOwn)), (std::set<std::string>{"Dir.bin", "378Table.bin", "1ToNT.bin", "RecordCheck.bin"}));
  EXPECT_EQ(ILib1ToN::VerifyUserExists(kOwn, "held", 1, false), ID_USER_EXISTS);

  // Once the own manager is gone too, the own helper deletes its group, whatever the last
  // choice.
  ASSERT_EQ(Interface(kOwn), ownMgr);
  // Destroy reaches only the last choice's manager, so the own group had to be chosen again on the
  // line above before its manager could go.
  ASSERT_TRUE(ILib1ToN::Destroy());
  ASSERT_NE(Interface(kMatcher), nullptr);
  progress.seen.clear();
  EXPECT_EQ(ILib1ToN::DeleteDB(kOwn), ID_OK);
  EXPECT_EQ(progress.seen, kOwnDeleteSteps);
  EXPECT_TRUE(Names(Set(kOwn)).empty());
  uint32_t flags = 0;
  EXPECT_EQ(ILib1ToN::GetDBFlags(kOwn, flags), ID_DB_DOESNT_EXIST);
  // A group that never existed: the last choice's notifications and 0.
  progress.seen.clear();
  EXPECT_EQ(ILib1ToN::DeleteDB(55), ID_OK);
  EXPECT_EQ(progress.seen, kMatcherDeleteSteps);
}

// ---- what the engine core does

TEST_F(Facade, GroupsAndTheirProgress) {
  Start(false);
  ASSERT_EQ(ILib1ToN::CreateDB(7, 10, 2, 3, 0x9), ID_OK);
  // No clearing is needed before this: Start(false) makes no group, so the list holds just the
  // five steps of this creation.
  EXPECT_EQ(progress.seen, (Steps{{1, 15}, {2, 30}, {3, 60}, {4, 80}, {5, 100}}));
  EXPECT_EQ(ILib1ToN::CreateDB(7, 10, 2, 3, 0x9), ID_DB_EXISTS);
  // A free space of 1000 bytes is too little for the group, so the creation is refused. Resetting
  // the value ends the pretence before the deletion.
  fs.freeSpace = 1000;
  EXPECT_EQ(ILib1ToN::CreateDB(8, 10, 2, 3, 0x9), ID_NOT_ENOUGH_SPACE);
  fs.freeSpace.reset();
  progress.seen.clear();
  EXPECT_EQ(ILib1ToN::DeleteDB(7), ID_OK);
  EXPECT_EQ(progress.seen, kOwnDeleteSteps);
  EXPECT_EQ(Interface(7), nullptr);
  uint32_t flags = 0;
  EXPECT_EQ(ILib1ToN::GetDBFlags(7, flags), ID_DB_DOESNT_EXIST);
}

TEST_F(Facade, EnrolVerifyAndIdentify) {
  Start(false);
  ASSERT_EQ(ILib1ToN::CreateDB(1, 10, 4, 2, 0x9), ID_OK);
  const Bytes other = idsearchtest::Finger(4200);
  const Bytes slots = Slots({own, own});
  EXPECT_EQ(ILib1ToN::ValidateBeforeEnrollment(1, 2, 3, "alice"), ID_OK);
  // A template the host stores (flush false) is found at once.
  EXPECT_EQ(ILib1ToN::EnrollTemplate(1, slots.data(), 2, 3, "alice", false), ID_OK);
  EXPECT_EQ(ILib1ToN::VerifyUserExists(1, "alice", 3, false), ID_USER_EXISTS);
  // The same user and finger are refused once enrolled, although the template was stored with
  // flush false.
  EXPECT_EQ(ILib1ToN::ValidateBeforeEnrollment(1, 2, 3, "alice"), ID_USER_EXISTS);
  EXPECT_EQ(ILib1ToN::VerifyUserExists(1, "bob", 3, true), ID_USER_NOT_ENROLLED);
  uint32_t finger = 0;
  int32_t score = 0;
  EXPECT_EQ(ILib1ToN::VerifyUser(1, "alice", finger, own.data(), uint32_t(own.size()), score, true), ID_MATCH);
  EXPECT_EQ(finger, 3u);
  EXPECT_GT(score, 0);
  EXPECT_EQ(ILib1ToN::VerifyUser(1, "alice", finger, other.data(), uint32_t(other.size()), score, true), ID_NO_MATCH);
  EXPECT_EQ(ILib1ToN::DoTemplatesMatch(1, slots.data(), 2), ID_OK);
  const Bytes mixed = Slots({own, other});
  EXPECT_EQ(ILib1ToN::DoTemplatesMatch(1, mixed.data(), 2), ID_ENROLLMENTS_DO_NOT_MATCH);

  ILib1ToN* mgr = Interface(1);
  ASSERT_NE(mgr, nullptr);
  IDSecurityParameters s{};
  ASSERT_EQ(ILib1ToN::GetSecurityParameters(&s), ID_OK);
  // The candidate array is sized from word 7 of the security parameters, 2 by default, so it
  // follows the number of candidates a search asks for.
  std::vector<IDMatchCandidate> candidates(s.nWords[7]);
  uint32_t count = uint32_t(candidates.size());
  // A search needs a loaded group: the manager exists, but SetGroupID comes only on the next line.
  EXPECT_EQ(mgr->Identify(own.data(), uint32_t(own.size()), candidates.data(), count), ID_DB_NOT_LOADED);
  ASSERT_EQ(mgr->SetGroupID(1), ID_OK);
  EXPECT_EQ(mgr->Identify(own.data(), uint32_t(own.size()), candidates.data(), count), ID_USER_FOUND);
  EXPECT_STREQ(candidates[0].szUserID, "alice");
  EXPECT_EQ(mgr->Identify(other.data(), uint32_t(other.size()), candidates.data(), count), ID_USER_NOT_FOUND);
  EXPECT_EQ(ILib1ToN::DeleteUserFinger(1, "alice", 3), ID_GROUP_LOADED);
  EXPECT_TRUE(ILib1ToN::Destroy());
  EXPECT_FALSE(ILib1ToN::Destroy());
  EXPECT_EQ(ILib1ToN::DeleteUserFinger(1, "alice", 3), ID_OK);
  // Finger 3 was the only one alice had, so deleting it removed the user as well and there is
  // nobody left to delete.
  EXPECT_EQ(ILib1ToN::DeleteUser(1, "alice"), ID_USER_NOT_ENROLLED);
}

TEST_F(Facade, MatchCandidatesGoToTheMatcherBackEnd) {
  Start(false);
  const std::vector<tarnictest::User> three = tarnictest::MakeUsers(3);
  const Bytes& probe = three[2].probe;
  progress.seen.clear();
  const unsigned char* list[3] = {three[0].probe.data(), three[1].probe.data(), probe.data()};
  const uint32_t lengths[3] = {uint32_t(three[0].probe.size()), uint32_t(three[1].probe.size()),
                               uint32_t(probe.size())};
  IDMatchCandidate best{};
  EXPECT_EQ(ILib1ToN::GetMatchCandidate(probe.data(), uint32_t(probe.size()), list, lengths, 3, &best), ID_MATCH);
  // The id is the candidate's position in the list, counted from 0 and written as text: the probe
  // is the third entry, hence "2".
  EXPECT_STREQ(best.szUserID, "2");
  EXPECT_EQ(progress.seen, (Steps{{1, 20}, {2, 60}, {3, 80}}));
  // With a count of 1 only the first user's record is compared, so the matching third entry is not
  // seen. A count of 0 is a parameter error and not a failed match.
  EXPECT_EQ(ILib1ToN::GetMatchCandidate(probe.data(), uint32_t(probe.size()), list, lengths, 1, &best), ID_NO_MATCH);
  EXPECT_EQ(ILib1ToN::GetMatchCandidate(probe.data(), uint32_t(probe.size()), list, lengths, 0, &best), ID_PARAMETER);
  int32_t same = 0, cross = 0;
  ASSERT_EQ(ILib1ToN::GetMatchScore(probe.data(), lengths[2], probe.data(), lengths[2], same), ID_OK);
  ASSERT_EQ(ILib1ToN::GetMatchScore(probe.data(), lengths[2], list[0], lengths[0], cross), ID_OK);
  EXPECT_GT(same, cross);
}

// The parameters start from the database's defaults, so that a search asks for candidates.
TEST_F(Facade, ParametersStartFromTheDefaults) {
  IDSecurityParameters security{};
  EXPECT_EQ(ILib1ToN::GetSecurityParameters(&security), ID_FS);
  // The first round changes word 7 to 1 and then resets. The second round finds 2 there again,
  // which shows that the change did not survive the reset.
  for (int round = 0; round < 2; ++round) {
    Start(false);
    ASSERT_EQ(ILib1ToN::GetSecurityParameters(&security), ID_OK);
    EXPECT_EQ(security.nWords[7], 2u);
    EXPECT_EQ(security.nWords[8], 32500u);
    IDConfigParameters config{};
    ASSERT_EQ(ILib1ToN::GetConfigParameters(&config), ID_OK);
    EXPECT_EQ(config.nWords[0], 1000u);
    security.nWords[7] = 1;
    ASSERT_EQ(ILib1ToN::SetSecurityParameters(&security), ID_OK);
    // A fresh process has the defaults again.
    ILib1ToN::ResetForTest();
  }
}

// ---- a whole database through the facade and the manager it returns

TEST_F(Facade, WholeDatabase) {
  // The steps of Start are written out here so that GroupDir.bin can be read right after the root
  // is set: it already exists, with 8 bytes and a zero second word, before any group does.
  ASSERT_EQ(ILib1ToN::SetFileService(kSensor, &fs), ID_OK);
  ASSERT_EQ(ILib1ToN::SetRootPath(root.path().c_str()), ID_OK);
  Bytes groups = testsupport::readFileBytes(root.file("GroupDir.bin"));
  ASSERT_EQ(groups.size(), 8u);
  EXPECT_EQ(Word(groups, 0), 1u);
  EXPECT_EQ(Word(groups, 4), 0u);
  ASSERT_EQ(ILib1ToN::SetNotifier(&progress, nullptr), ID_OK);
  IDConfigParameters config{{1000, 0, 0, 0}};
  ASSERT_EQ(ILib1ToN::SetConfigParameters(&config), ID_OK);
  IDParameters parameters{{0, 24, 0, 0, 0}};
  ASSERT_EQ(ILib1ToN::SetIDParameters(kSensor, &parameters), ID_OK);

  constexpr uint32_t kUsers = 50;
  ASSERT_EQ(ILib1ToN::CreateDB(7, 100, 2, 3, 9), ID_OK);
  std::vector<Bytes> impressions;
  for (uint32_t u = 0; u < kUsers; ++u) {
    // Each user gets a master and an impression seed of its own, so the 50 fingers differ while
    // every run produces the same ones.
    const synth::Finger f = synth::impression(synth::master(synth::kHeldOutMasters + 8100 + u), 81000 + u, nullptr);
    impressions.push_back(synth::ansiRecord(f));
    // A record over 512 bytes would not fit the own back end's largest size, so this stops at the
    // generator's output instead of at a puzzling enrolment error.
    ASSERT_LE(impressions.back().size(), 512u) << u;
    const Bytes in = Slots({impressions.back(), impressions.back(), impressions.back()});
    ASSERT_EQ(ILib1ToN::EnrollTemplate(7, in.data(), 3, 1, ("user" + std::to_string(u)).c_str(), true), ID_OK) << u;
  }

  ILib1ToN* mgr = Interface(7);
  ASSERT_NE(mgr, nullptr);
  ASSERT_EQ(mgr->SetGroupID(7), ID_OK);
  IDSecurityParameters s{};
  ASSERT_EQ(ILib1ToN::GetSecurityParameters(&s), ID_OK);
  std::vector<IDMatchCandidate> candidates(s.nWords[7]);
  for (uint32_t u = 0; u < kUsers; ++u) {
    uint32_t count = uint32_t(candidates.size());
    const Bytes& probe = impressions[u];
    // Some probes may score too low to count as found, so the expected status depends on the
    // probe. The right user must head the candidates in either case, even with ID_USER_NOT_FOUND.
    const bool clears = idmgrtest::ClearsCalibratedFloor(probe);
    ASSERT_EQ(mgr->Identify(probe.data(), uint32_t(probe.size()), candidates.data(), count),
              clears ? ID_USER_FOUND : ID_USER_NOT_FOUND)
        << u;
    EXPECT_EQ(std::string(candidates[0].szUserID), "user" + std::to_string(u));
  }
  // The manager still holds group 7, and the deletion below would be refused with ID_GROUP_LOADED
  // if it stayed.
  ASSERT_TRUE(ILib1ToN::Destroy());

  EXPECT_EQ(ILib1ToN::DeleteUser(7, "user3"), ID_OK);
  EXPECT_EQ(ILib1ToN::VerifyUserExists(7, "user3", 1, true), ID_USER_NOT_ENROLLED);
  EXPECT_EQ(testsupport::readFileBytes(Set(7, "Dir.bin")).size(), 6828u);
  // 307200 is 100 * 2 * 3 * 512: the three sizes given to CreateDB times the largest record size.
  // The file has its full size with only 49 users left, so it depends on the group's capacity and
  // not on how many are enrolled.
  EXPECT_EQ(testsupport::readFileBytes(Set(7, "378Table.bin")).size(), 307200u);
  EXPECT_EQ(testsupport::readFileBytes(Set(7, "1ToNT.bin")).size(), 401600u);

  ASSERT_EQ(ILib1ToN::DeleteDB(7), ID_OK);
  EXPECT_EQ(Names(root.path()), (std::set<std::string>{"GroupDir.bin", "IDDB.lock"}));
  groups = testsupport::readFileBytes(root.file("GroupDir.bin"));
  // The second word is back to 0, but the file is 36 bytes longer than the 8 it began with:
  // deleting the group did not shrink it.
  ASSERT_EQ(groups.size(), 44u);
  EXPECT_EQ(Word(groups, 4), 0u);
}

}  // namespace

}  // namespace READER_UNITY_ID
