// Enrolments and deletions on the matcher back end survive a kill: from the files, then into
// and out of the loaded group. Writers are ended inside each write in turn and by SIGKILL at
// seeded moments; afterwards every reported enrolment is present, every active record holds
// its user's converted instances, and the group loads and identifies each enrolled user.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/identification/lib1ToN/IDDefaultParams.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/tests/identification/kill_writer.h"
#include "engine/tests/identification/lib1ton_mgr_support.h"
#include "engine/tests/identification/tarnic_identify_support.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

namespace {

using tarnictest::Bytes;

struct KillOp {
  // Enrolment and deletion through the helper (into the manager once it holds the group),
  // the load, and a deletion from the loaded group.
  enum Kind { kEnrol, kDelete, kLoad, kDeleteLoaded } kind;
  uint32_t user;
};

const std::vector<KillOp> kKillScript{
    {KillOp::kEnrol, 0}, {KillOp::kEnrol, 1},        {KillOp::kEnrol, 2}, {KillOp::kDelete, 1},
    {KillOp::kEnrol, 3}, {KillOp::kLoad, 0},         {KillOp::kEnrol, 4}, {KillOp::kEnrol, 5},
    {KillOp::kDeleteLoaded, 4}, {KillOp::kEnrol, 6},
};

// The users of a script, "user<u>" of finger 2 each from its own master; made once, before
// any writer starts.
const std::vector<tarnictest::User>& KillUsers() {
  static const std::vector<tarnictest::User> users = tarnictest::MakeUsers(30);
  return users;
}

// Scores of the R7X family, and any score above 0 identifies: the check asks which user the
// best record belongs to.
void LowThreshold() {
  TarnicV2_SetScoreTransformTable(2);
  IDSecurityParameters s{};
  TarnicIDMgrHelper::GetSecurityParameters(&s);
  s.nWords[7] = 1;
  s.nWords[8] = 0;
  TarnicIDMgrHelper::SetSecurityParameters(&s);
}

int32_t RunKillOp(const KillOp& op, IFileService* fs) {
  if (op.kind == KillOp::kLoad) {
    if (g_p12NTarnic == nullptr) g_p12NTarnic = new TarnicIDMgr(_K600_SENSOR_TYPE::Tellis, fs);
    return g_p12NTarnic->SetGroupID(1);
  }
  const tarnictest::User& u = KillUsers()[op.user];
  if (op.kind == KillOp::kDelete) return TarnicIDMgrHelper::DeleteUser(1, u.id.c_str());
  if (op.kind == KillOp::kDeleteLoaded)
    return g_p12NTarnic != nullptr ? g_p12NTarnic->DeleteUser(u.id.c_str()) : int32_t(ID_NOT_INITIALIZED);
  const Bytes in = idmgrtest::Slots({u.probe, u.probe, u.probe});
  return TarnicIDMgrHelper::EnrollTemplate(1, in.data(), 3, u.finger, u.id.c_str(), true);
}

void StartWriter(IFileService* fs, const std::string& root) {
  idmgrtest::ResetAll();
  idmgrtest::StartBoth(fs, root);
  LowThreshold();
}

void CheckAfterKill(const std::string& root, const std::vector<KillOp>& script, size_t done) {
  SCOPED_TRACE("operations done: " + std::to_string(done));
  const std::vector<tarnictest::User>& users = KillUsers();
  FileServiceWin32 fs;
  idmgrtest::ResetAll();
  ASSERT_EQ(idmgrtest::StartBoth(&fs, root), ID_OK);
  LowThreshold();
  std::set<uint32_t> reported, touched;
  for (size_t k = 0; k < script.size(); ++k) {
    if (script[k].kind != KillOp::kLoad) touched.insert(script[k].user);
    if (k >= done) continue;
    if (script[k].kind == KillOp::kEnrol) reported.insert(script[k].user);
    if (script[k].kind == KillOp::kDelete || script[k].kind == KillOp::kDeleteLoaded) reported.erase(script[k].user);
  }
  // A deletion under way may have freed its user already.
  if (done < script.size() && script[done].kind != KillOp::kEnrol) reported.erase(script[done].user);
  std::vector<uint32_t> active;
  {
    IDGroupFiles f;
    ASSERT_EQ(TarnicIDMgrHelper::OpenGroupFiles(1, kIDTableTarnic, f), ID_OK);
    for (uint32_t u : touched) {
      uint32_t index = 0;
      const std::string& name = users[u].id;
      const bool present = f.directory->GetIndexByUserIDFinID(name.c_str(), users[u].finger, index) &&
                           index < f.directory->GetTotalNumFingers();
      if (reported.count(u)) {
        EXPECT_TRUE(present) << name;
      }
      if (!present) continue;
      active.push_back(u);
      const IDInstanceList* list = f.tableTarnic->GetFingerByIndex(index);
      ASSERT_TRUE(list != nullptr && list->size() == 3u) << name;
      for (const auto& slot : *list) EXPECT_EQ(slot, users[u].slot) << name;
    }
  }
  g_p12NTarnic = new TarnicIDMgr(_K600_SENSOR_TYPE::Tellis, &fs);
  ASSERT_EQ(g_p12NTarnic->SetGroupID(1), ID_OK);
  EXPECT_EQ(g_p12NTarnic->GetGalleryCountForTest(), active.size() * 3);
  for (uint32_t u : active) {
    IDMatchCandidate c{};
    uint32_t count = 0;
    const Bytes& probe = users[u].probe;
    // A generated record too sparse to verify itself above the least match score is named only.
    const unsigned char* stored[1] = {users[u].slot.data()};
    const uint32_t lengths[1] = {uint32_t(users[u].slot.size())};
    int32_t own = 0;
    ASSERT_EQ(TarnicIDMgrHelper::BestStoredScore(probe.data(), uint32_t(probe.size()), stored, lengths, 1, own), ID_OK);
    const bool clears = own > IDDefaultParams::kMatcherLeastMatchScore;
    EXPECT_EQ(g_p12NTarnic->Identify(probe.data(), uint32_t(probe.size()), &c, count),
              clears ? ID_USER_FOUND : ID_USER_NOT_FOUND)
        << u;
    EXPECT_EQ(std::string(c.szUserID), users[u].id);
  }
  idmgrtest::ResetAll();
  TarnicV2_SetScoreTransformTable(0);
}

// A root with an empty matcher group 1 of the given slots.
void FreshGroup(const std::string& path, uint32_t slots) {
  idmgrtest::FreshRoot(
      path, [slots] { return TarnicIDMgrHelper::CreateDB(1, slots, 1, 3, kIDFlagMatcherBackEnd | kIDFlag1ToN); });
}

// Enrolments and deletions from the files, the load, then enrolments and deletions on the
// loaded group. The files part is short, so that the seeded moments (within 20 ms of the
// first answer) land in the loaded part too.
std::vector<KillOp> SeededKillScript(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<KillOp> ops;
  std::vector<uint32_t> live;
  auto add = [&](uint32_t u, KillOp::Kind deletion) {
    ops.push_back({KillOp::kEnrol, u});
    live.push_back(u);
    if (rng() % 3 == 0) {
      const size_t k = rng() % live.size();
      ops.push_back({deletion, live[k]});
      live.erase(live.begin() + std::ptrdiff_t(k));
    }
  };
  for (uint32_t u = 0; u < 6; ++u) add(u, KillOp::kDelete);
  ops.push_back({KillOp::kLoad, 0});
  for (uint32_t u = 6; u < 30; ++u) add(u, KillOp::kDeleteLoaded);
  return ops;
}

TEST(TarnicEnrolKill, EndedInsideAnyWriteEnrolmentsStayWhole) {
  ASSERT_EQ(KillUsers().size(), 30u);
  for (const auto& u : KillUsers()) ASSERT_EQ(u.slot.size(), IDTarnicPropRecordTable::kSlotSize) << u.id;
  auto fresh = [](const std::string& path) { FreshGroup(path, 6); };
  std::vector<int> writesAfter{0};
  {
    testsupport::TempDir replica;
    fresh(replica.path());
    idtest::FaultyFileService fs;
    StartWriter(&fs, replica.path());
    fs.writes = 0;
    for (const KillOp& op : kKillScript) {
      ASSERT_EQ(RunKillOp(op, &fs), ID_OK);
      writesAfter.push_back(fs.writes);
    }
    idmgrtest::ResetAll();
    TarnicV2_SetScoreTransformTable(0);
  }
  ASSERT_GE(writesAfter.back(), 20);
  killtest::KillInsideEachWrite(
      writesAfter, fresh,
      [](const std::string& folder, int n) {
        idtest::FaultyFileService fs;
        StartWriter(&fs, folder);
        fs.writes = 0;
        fs.killAtWrite = n;
        for (const KillOp& op : kKillScript) RunKillOp(op, &fs);
      },
      [](const std::string& folder, size_t done) { CheckAfterKill(folder, kKillScript, done); });
}

// Run by the test below in a child process; does nothing in the suite itself.
TEST(TarnicEnrolKill, WriterChild) {
  const char* folder = std::getenv("ID_TARNIC_KILL_DIR");
  const char* seed = std::getenv("ID_TARNIC_KILL_SEED");
  if (folder == nullptr || seed == nullptr) GTEST_SKIP() << "the writer runs only as the kill test's child";
  KillUsers();
  FileServiceWin32 fs;
  StartWriter(&fs, folder);
  const std::vector<KillOp> ops = SeededKillScript(uint32_t(std::strtoul(seed, nullptr, 10)));
  killtest::ReportEachCall(ops.size(), [&](size_t k) { return RunKillOp(ops[k], &fs) == ID_OK; });
}

TEST(TarnicEnrolKill, KilledAtSeededMomentsEnrolmentsStayWhole) {
  KillUsers();
  for (uint32_t seed : {11u, 22u, 33u, 44u, 55u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    testsupport::TempDir dir;
    FreshGroup(dir.path(), 40);
    const std::string logPath = dir.path() + ".log";
    const size_t last = killtest::KillWriterAtSeededMoment(
        "TarnicEnrolKill.WriterChild",
        {{"ID_TARNIC_KILL_DIR", dir.path()}, {"ID_TARNIC_KILL_SEED", std::to_string(seed)}}, logPath, seed);
    std::remove(logPath.c_str());
    CheckAfterKill(dir.path(), SeededKillScript(seed), last);
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
