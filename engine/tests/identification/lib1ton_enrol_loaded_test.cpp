// Enrolment into the own back end's loaded group: identified at once by the next search and
// after a reload, the member serving the slot enrols it, a member failure drops the slot again
// and frees it. Enrolments from the files and into the loaded group survive a kill inside any
// write and SIGKILL at seeded moments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/matcher/TarnicV2.h"
#include "engine/tests/identification/lib1ton_search_support.h"
#include "engine/tests/identification/kill_writer.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

namespace {

using namespace idsearchtest;

using idmgrtest::Slots;

// A member that records what it is asked to enrol and drop, answering a chosen code.
class RecordingMember : public ChosenMember {
 public:
  explicit RecordingMember(uint32_t code = 0) : ChosenMember({}, {}), code_(code) {}
  uint32_t Enroll378(const unsigned char*, uint64_t, uint32_t, uint32_t, uint32_t userId, unsigned char* out,
                     uint64_t capacity, uint16_t* size) override {
    enrolled.push_back(userId);
    if (code_ == 0 && capacity >= 4) {
      std::memcpy(out, "L1N", 4);
      *size = 4;
    }
    return code_;
  }
  uint32_t DeactivateUser(uint32_t userId) override {
    dropped.push_back(userId);
    return 0;
  }
  std::vector<uint32_t> enrolled, dropped;
  uint32_t code_;
};

class EnrolLoaded : public idmgrtest::MgrFixture {
 protected:
  IDMgr& Own() {
    if (g_p12N == nullptr) g_p12N = new IDMgr(_K600_SENSOR_TYPE::Tellis, &fs);
    return *g_p12N;
  }
  int32_t Enrol(const char* user, const Bytes& finger, bool flush = true, uint32_t group = 1) {
    const Bytes in = Slots({finger, finger, finger});
    return IDMgrHelper::EnrollTemplate(group, in.data(), 3, 1, user, flush);
  }
  // The slot of the user's finger in the loaded directory, or the slot count.
  uint32_t IndexOf(const char* user, uint32_t finger = 1) {
    uint32_t index = 0;
    const IDDirectory* d = Own().GetDirectory();
    return d->GetIndexByUserIDFinID(user, finger, index) ? index : d->GetTotalNumFingers();
  }
  Bytes Stored378(uint32_t p) {
    IDGroupFiles f;
    EXPECT_EQ(IDMgrHelper::OpenGroupFiles(1, kIDTable378, f), ID_OK);
    const IDInstanceList* list = f.table378->GetFingerByIndex(p);
    return list != nullptr && !list->empty() ? (*list)[0] : Bytes{};
  }
};

TEST_F(EnrolLoaded, IdentifiedAtOnceByTheNextSearch) {
  // Generalised and per-instance groups of three instances, two users stored before the load.
  const uint32_t flagsOf[] = {kIDFlag1ToN | kIDFlagGeneralize, kIDFlag1ToN};
  for (uint32_t g = 1; g <= 2; ++g) {
    const uint32_t flags = flagsOf[g - 1];
    ASSERT_EQ(IDMgrHelper::CreateDB(g, 6, 1, 3, flags), ID_OK);
    Fill(g, Users(2, 3));
    ASSERT_EQ(Own().SetGroupID(g), ID_OK);
    const Bytes probe = Finger(1005);
    IDMatchCandidate c[4];
    uint32_t count = 0;
    ASSERT_EQ(Own().Identify(probe.data(), uint32_t(probe.size()), c, count), ID_USER_NOT_FOUND) << flags;
    // Stored with flush false: found at once.
    ASSERT_EQ(Enrol("N", probe, false, g), ID_OK) << flags;
    EXPECT_EQ(IndexOf("N"), 2u);
    ASSERT_EQ(Own().Identify(probe.data(), uint32_t(probe.size()), c, count), ID_USER_FOUND) << flags;
    EXPECT_EQ(std::string(c[0].szUserID), "N");
    EXPECT_EQ(c[0].nFinger, 1);
    // The users enrolled before the load are still found beside it.
    const Bytes old = Finger(1001);
    ASSERT_EQ(Own().Identify(old.data(), uint32_t(old.size()), c, count), ID_USER_FOUND) << flags;
    EXPECT_EQ(std::string(c[0].szUserID), "U1");
    EXPECT_EQ(Enrol("N", probe, true, g), ID_USER_EXISTS);
    const Bytes other = Finger(1004);
    ASSERT_EQ(Enrol("R", other, true, g), ID_OK);
    // After a reload by a fresh manager, from the files.
    delete g_p12N;
    g_p12N = nullptr;
    ASSERT_EQ(Own().SetGroupID(g), ID_OK);
    for (const auto& [user, finger] : {std::pair<const char*, const Bytes*>{"N", &probe}, {"R", &other}}) {
      ASSERT_EQ(Own().Identify(finger->data(), uint32_t(finger->size()), c, count), ID_USER_FOUND) << flags;
      EXPECT_EQ(std::string(c[0].szUserID), user);
    }
  }
}

TEST_F(EnrolLoaded, TheServingMemberEnrolsAndAFailureDropsTheSlot) {
  // Four slots of one generalised template, two a member: slot 2 is member 1's.
  ASSERT_EQ(IDMgrHelper::CreateDB(1, 4, 1, 3, kIDFlag1ToN | kIDFlagGeneralize), ID_OK);
  Fill(1, Users(2, 3));
  ASSERT_EQ(Own().SetGroupID(1), ID_OK);
  RecordingMember* m0 = new RecordingMember();
  RecordingMember* m1 = new RecordingMember(9);
  Own().AttachMembersForTest(new IOpalOneToN*[2]{m0, m1}, 2, 4, 2);
  const Bytes probe = Finger(1005);

  EXPECT_EQ(Enrol("N", probe), IDMgrHelper::MarshalL1NErr(9));
  EXPECT_TRUE(m0->enrolled.empty());
  EXPECT_EQ(m1->enrolled, std::vector<uint32_t>{2});
  EXPECT_EQ(m1->dropped, std::vector<uint32_t>{2});
  EXPECT_EQ(IndexOf("N"), 4u);
  EXPECT_EQ(Stored378(2), Bytes(512, 0));
  EXPECT_EQ(IDMgrHelper::ValidateBeforeEnrollment(1, 3, 1, "N"), ID_OK);

  // The retry claims the same slot, with the cut record and the member's 1:N template stored.
  m1->code_ = 0;
  ASSERT_EQ(Enrol("N", probe), ID_OK);
  EXPECT_EQ(IndexOf("N"), 2u);
  EXPECT_EQ(m1->enrolled, (std::vector<uint32_t>{2, 2}));
  EXPECT_EQ(m1->dropped.size(), 1u);
  const Bytes stored = Stored378(2);
  ASSERT_EQ(stored.size(), 512u);
  EXPECT_EQ(std::memcmp(stored.data(), "FMR\0", 4), 0);
  IDGroupFiles f;
  ASSERT_EQ(IDMgrHelper::OpenGroupFiles(1, kIDTable1ToN, f), ID_OK);
  const IDInstanceList* l1n = f.table1ToN->GetFingerByIndex(2);
  ASSERT_TRUE(l1n != nullptr && l1n->size() == 1u);
  EXPECT_EQ(std::memcmp((*l1n)[0].data(), "L1N", 4), 0);
  // Slot 3 is member 1's too; the group is then full.
  ASSERT_EQ(Enrol("M", Finger(1006)), ID_OK);
  EXPECT_EQ(m1->enrolled.back(), 3u);
  EXPECT_EQ(Enrol("O", Finger(1007)), ID_DB_FULL);
  // A member deletion drops the slot from the member serving it.
  EXPECT_EQ(Own().DeleteUser("M"), ID_OK);
  EXPECT_EQ(m1->dropped, (std::vector<uint32_t>{2, 3}));
  EXPECT_TRUE(m0->dropped.empty());
}

TEST_F(EnrolLoaded, MemberDeletionsDropTheSlotsAndWipeThem) {
  ASSERT_EQ(IDMgrHelper::CreateDB(1, 4, 2, 3, kIDFlag1ToN | kIDFlagGeneralize), ID_OK);
  Fill(1, Users(1, 3));
  ASSERT_EQ(Own().SetGroupID(1), ID_OK);
  const Bytes probe = Finger(1005), second = Finger(1006);
  ASSERT_EQ(Enrol("N", probe), ID_OK);
  const Bytes in = Slots({second, second, second});
  ASSERT_EQ(IDMgrHelper::EnrollTemplate(1, in.data(), 3, 2, "N", true), ID_OK);
  const uint32_t p = IndexOf("N");
  IDMatchCandidate c[4];
  uint32_t count = 0;
  ASSERT_EQ(Own().Identify(second.data(), uint32_t(second.size()), c, count), ID_USER_FOUND);
  EXPECT_EQ(Own().DeleteUserFinger("N", 3), ID_USER_NOT_ENROLLED);
  EXPECT_EQ(Own().DeleteUserFinger("N", 1), ID_OK);
  EXPECT_EQ(IndexOf("N"), 8u);
  EXPECT_EQ(Stored378(p), Bytes(512, 0));
  EXPECT_EQ(Own().Identify(probe.data(), uint32_t(probe.size()), c, count), ID_USER_NOT_FOUND);
  EXPECT_EQ(Own().DeleteUser("N"), ID_OK);
  EXPECT_EQ(Own().Identify(second.data(), uint32_t(second.size()), c, count), ID_USER_NOT_FOUND);
  EXPECT_EQ(Own().DeleteUser("N"), ID_USER_NOT_ENROLLED);
  // The freed slot is claimed again and its finger found.
  ASSERT_EQ(Enrol("M", probe), ID_OK);
  EXPECT_EQ(IndexOf("M"), p);
  ASSERT_EQ(Own().Identify(probe.data(), uint32_t(probe.size()), c, count), ID_USER_FOUND);
  EXPECT_EQ(std::string(c[0].szUserID), "M");
}

TEST_F(EnrolLoaded, RefusalsWriteNothingAndNeedAMember) {
  ASSERT_EQ(IDMgrHelper::CreateDB(1, 4, 1, 3, kIDFlag1ToN | kIDFlagGeneralize), ID_OK);
  Fill(1, Users(1, 3));
  ASSERT_EQ(Own().SetGroupID(1), ID_OK);
  const Bytes probe = Finger(1005);
  Bytes overLong = probe;
  overLong[8] = 0x09;  // stated beyond its 2048-byte slot
  const Bytes in = Slots({probe, overLong, probe});
  EXPECT_EQ(IDMgrHelper::EnrollTemplate(1, in.data(), 3, 1, "N", true), ID_PARAMETER);
  const Bytes two = Slots({probe, probe});
  EXPECT_EQ(IDMgrHelper::EnrollTemplate(1, two.data(), 2, 1, "N", true), ID_PARAMETER);
  EXPECT_EQ(IndexOf("N"), 4u);
  EXPECT_EQ(Stored378(1), Bytes(512, 0));
  // A manager whose members cannot serve the slot: 14, nothing claimed.
  Own().AttachMembersForTest(new IOpalOneToN*[1]{new RecordingMember()}, 1, 4, 1);
  EXPECT_EQ(Enrol("N", probe), ID_NOT_INITIALIZED);
  EXPECT_EQ(IndexOf("N"), 4u);
}

}  // namespace

namespace {

// A kill script: enrolments and a deletion from the files, then enrolments into the loaded
// group. "U<k>" always enrols three copies of Finger(1000 + k).
struct KillOp {
  enum Kind { kEnrol, kDelete, kLoad } kind;
  uint32_t user;
};
const std::vector<KillOp> kKillScript{{KillOp::kEnrol, 0}, {KillOp::kEnrol, 1}, {KillOp::kEnrol, 2},
                                      {KillOp::kDelete, 1}, {KillOp::kEnrol, 3}, {KillOp::kLoad, 0},
                                      {KillOp::kEnrol, 4},  {KillOp::kEnrol, 5}};

std::string UserName(uint32_t k) { return "U" + std::to_string(k); }

int32_t RunKillOp(const KillOp& op, IFileService* fs) {
  if (op.kind == KillOp::kLoad) {
    if (g_p12N == nullptr) g_p12N = new IDMgr(_K600_SENSOR_TYPE::Tellis, fs);
    return g_p12N->SetGroupID(1);
  }
  const std::string user = UserName(op.user);
  if (op.kind == KillOp::kDelete) return IDMgrHelper::DeleteUser(1, user.c_str());
  const Bytes in = Slots(std::vector<Bytes>(3, Finger(1000 + op.user)));
  return IDMgrHelper::EnrollTemplate(1, in.data(), 3, 1, user.c_str(), true);
}

Bytes Cut(uint32_t user) {
  const Bytes f = Finger(1000 + user);
  Bytes out(512, 0);
  uint32_t size = 0;
  EXPECT_TRUE(IDMgr::Truncate378(512, f.data(), uint32_t(f.size()), out.data(), size));
  return out;
}

// After a kill with `done` operations reported: every reported enrolment is present, every
// active record holds its user's cut instances, and the group loads and identifies each user.
void CheckEnrolmentsAfterKill(const std::string& root, const std::vector<KillOp>& script, size_t done) {
  SCOPED_TRACE("operations done: " + std::to_string(done));
  FileServiceWin32 fs;
  idmgrtest::ResetAll();
  ASSERT_EQ(idmgrtest::StartBoth(&fs, root), ID_OK);
  std::set<uint32_t> reported;
  uint32_t users = 0;
  for (size_t k = 0; k < script.size(); ++k) {
    users = std::max(users, script[k].user + 1);
    if (k >= done) continue;
    if (script[k].kind == KillOp::kEnrol) reported.insert(script[k].user);
    if (script[k].kind == KillOp::kDelete) reported.erase(script[k].user);
  }
  // A deletion under way may have freed its user already.
  if (done < script.size() && script[done].kind == KillOp::kDelete) reported.erase(script[done].user);
  std::vector<uint32_t> active;
  {
    IDGroupFiles f;
    ASSERT_EQ(IDMgrHelper::OpenGroupFiles(1, kIDTable378, f), ID_OK);
    for (uint32_t u = 0; u < users; ++u) {
      uint32_t index = 0;
      const std::string name = UserName(u);
      const bool present =
          f.directory->GetIndexByUserIDFinID(name.c_str(), 1, index) && index < f.directory->GetTotalNumFingers();
      if (reported.count(u)) {
        EXPECT_TRUE(present) << name;
      }
      if (!present) continue;
      active.push_back(u);
      const IDInstanceList* list = f.table378->GetFingerByIndex(index);
      ASSERT_TRUE(list != nullptr && list->size() == 3u) << name;
      for (const auto& slot : *list) EXPECT_EQ(slot, Cut(u)) << name;
    }
  }
  g_p12N = new IDMgr(_K600_SENSOR_TYPE::Tellis, &fs);
  ASSERT_EQ(g_p12N->SetGroupID(1), ID_OK);
  // The sensor lines select a score family at start: the decision's calibrated score needs one.
  ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
  for (uint32_t u : active) {
    const Bytes probe = Finger(1000 + u);
    IDMatchCandidate c[4];
    uint32_t count = 0;
    EXPECT_EQ(g_p12N->Identify(probe.data(), uint32_t(probe.size()), c, count),
              idmgrtest::ClearsCalibratedFloor(probe) ? ID_USER_FOUND : ID_USER_NOT_FOUND)
        << u;
    EXPECT_EQ(std::string(c[0].szUserID), UserName(u));
  }
  TarnicV2_SetScoreTransformTable(0);
  idmgrtest::ResetAll();
}

// A root with an empty generalised group 1 of the given slots.
void FreshGroup(const std::string& path, uint32_t users) {
  idmgrtest::FreshRoot(path,
                       [users] { return IDMgrHelper::CreateDB(1, users, 1, 3, kIDFlag1ToN | kIDFlagGeneralize); });
}

// Enrolments and deletions from the files, then enrolments into the loaded group.
std::vector<KillOp> SeededKillScript(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<KillOp> ops;
  std::vector<uint32_t> live;
  for (uint32_t u = 0; u < 20; ++u) {
    ops.push_back({KillOp::kEnrol, u});
    live.push_back(u);
    if (rng() % 3 == 0) {
      const size_t k = rng() % live.size();
      ops.push_back({KillOp::kDelete, live[k]});
      live.erase(live.begin() + std::ptrdiff_t(k));
    }
  }
  ops.push_back({KillOp::kLoad, 0});
  for (uint32_t u = 20; u < 30; ++u) ops.push_back({KillOp::kEnrol, u});
  return ops;
}

TEST(EnrolKill, EndedInsideAnyWriteEnrolmentsStayWhole) {
  auto fresh = [](const std::string& path) { FreshGroup(path, 6); };
  std::vector<int> writesAfter{0};
  {
    testsupport::TempDir replica;
    fresh(replica.path());
    idtest::FaultyFileService fs;
    ASSERT_EQ(idmgrtest::StartBoth(&fs, replica.path()), 0);
    fs.writes = 0;
    for (const KillOp& op : kKillScript) {
      ASSERT_EQ(RunKillOp(op, &fs), ID_OK);
      writesAfter.push_back(fs.writes);
    }
    idmgrtest::ResetAll();
  }
  ASSERT_GE(writesAfter.back(), 10);
  killtest::KillInsideEachWrite(
      writesAfter, fresh,
      [](const std::string& folder, int n) {
        idtest::FaultyFileService fs;
        idmgrtest::StartBoth(&fs, folder);
        fs.writes = 0;
        fs.killAtWrite = n;
        for (const KillOp& op : kKillScript) RunKillOp(op, &fs);
      },
      [](const std::string& folder, size_t done) { CheckEnrolmentsAfterKill(folder, kKillScript, done); });
}

// Run by the test below in a child process; does nothing in the suite itself.
TEST(EnrolKill, WriterChild) {
  const char* folder = std::getenv("ID_ENROL_KILL_DIR");
  const char* seed = std::getenv("ID_ENROL_KILL_SEED");
  if (folder == nullptr || seed == nullptr) GTEST_SKIP() << "the writer runs only as the kill test's child";
  FileServiceWin32 fs;
  idmgrtest::ResetAll();
  ASSERT_EQ(idmgrtest::StartBoth(&fs, folder), 0);
  const std::vector<KillOp> ops = SeededKillScript(uint32_t(std::strtoul(seed, nullptr, 10)));
  killtest::ReportEachCall(ops.size(), [&](size_t k) { return RunKillOp(ops[k], &fs) == ID_OK; });
}

TEST(EnrolKill, KilledAtSeededMomentsEnrolmentsStayWhole) {
  for (uint32_t seed : {11u, 22u, 33u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    testsupport::TempDir dir;
    FreshGroup(dir.path(), 40);
    const std::string logPath = dir.path() + ".log";
    const size_t last = killtest::KillWriterAtSeededMoment(
        "EnrolKill.WriterChild", {{"ID_ENROL_KILL_DIR", dir.path()}, {"ID_ENROL_KILL_SEED", std::to_string(seed)}},
        logPath, seed);
    std::remove(logPath.c_str());
    CheckEnrolmentsAfterKill(dir.path(), SeededKillScript(seed), last);
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
