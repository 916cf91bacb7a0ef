// What an operation answered 0 for survives a power cut, and a cut in the middle of one leaves
// every group and record whole or absent. The database's file calls go through a disk that
// keeps only what was synced (power_cut_disk.h); after every call of the operation the disk is
// cut, in every combination of the objects changed since their last sync keeping or losing
// their changes, the result is written into a real folder and opened as a root again: the root
// must open, list what it listed before or after, hold every record whole and take writes.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/identification/lib1ToN/IDMgr.h"
#include "engine/identification/lib1ToN/IDRecordChecks.h"
#include "engine/identification/lib1ToN/TarnicIDMgr.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/tests/identification/lib1ton_mgr_support.h"
#include "engine/tests/identification/lib1ton_search_support.h"
#include "engine/tests/identification/power_cut_disk.h"
#include "engine/tests/identification/tarnic_identify_support.h"
#include "testsupport/temp_dir.h"
#include "testsupport/testdata.h"

namespace READER_UNITY_ID {

using idsearchtest::Bytes;

// The system's calls without their syncs: the checks read what a cut left and need no disk.
class NoSync : public IFileOps {
 public:
  NoSync() { SetFileOpsForTest(this); }
  ~NoSync() override { SetFileOpsForTest(nullptr); }
  int Open(const char* p, int f, mode_t m) override { return SystemFileOps().Open(p, f, m); }
  int Close(int fd) override { return SystemFileOps().Close(fd); }
  ssize_t PRead(int fd, void* b, size_t n, off_t at) override { return SystemFileOps().PRead(fd, b, n, at); }
  ssize_t PWrite(int fd, const void* b, size_t n, off_t at) override { return SystemFileOps().PWrite(fd, b, n, at); }
  int FSync(int) override { return 0; }
  int FDataSync(int) override { return 0; }
  int FStat(int fd, struct stat* st) override { return SystemFileOps().FStat(fd, st); }
  int FTruncate(int fd, off_t n) override { return SystemFileOps().FTruncate(fd, n); }
  int Rename(const char* a, const char* b) override { return SystemFileOps().Rename(a, b); }
  int Unlink(const char* p) override { return SystemFileOps().Unlink(p); }
  int Mkdir(const char* p, mode_t m) override { return SystemFileOps().Mkdir(p, m); }
  int Rmdir(const char* p) override { return SystemFileOps().Rmdir(p); }
};

constexpr uint32_t kOwn = 1, kMatcher = 2, kFresh = 9;
constexpr uint32_t kOwnFlags = kIDFlag1ToN, kMatcherFlags = kIDFlagMatcherBackEnd | kIDFlag1ToN;

Bytes OwnInput(uint32_t seed) {
  const Bytes f = idsearchtest::Finger(seed);
  return idmgrtest::Slots({f, f, f});
}

Bytes MatcherInput(uint32_t user) {
  static const std::vector<tarnictest::User> users = tarnictest::MakeUsers(4);
  return idmgrtest::Slots({users[user].probe, users[user].probe, users[user].probe});
}

int32_t EnrolOwn(const char* user, uint32_t finger, uint32_t seed) {
  const Bytes in = OwnInput(seed);
  return IDMgrHelper::EnrollTemplate(kOwn, in.data(), 3, finger, user, true);
}

int32_t EnrolMatcher(const char* user, uint32_t finger, uint32_t which) {
  const Bytes in = MatcherInput(which);
  return TarnicIDMgrHelper::EnrollTemplate(kMatcher, in.data(), 3, finger, user, true);
}

// The root every operation starts from: an own and a matcher group, two users in each, one of
// them with two fingers.
void Populate(const std::string& root) {
  FileServiceWin32 fs;
  idmgrtest::ResetAll();
  ASSERT_EQ(idmgrtest::StartBoth(&fs, root), ID_OK);
  ASSERT_EQ(IDMgrHelper::CreateDB(kOwn, 3, 2, 3, kOwnFlags), ID_OK);
  ASSERT_EQ(TarnicIDMgrHelper::CreateDB(kMatcher, 3, 2, 3, kMatcherFlags), ID_OK);
  ASSERT_EQ(EnrolOwn("alice", 1, 11), ID_OK);
  ASSERT_EQ(EnrolOwn("alice", 2, 12), ID_OK);
  ASSERT_EQ(EnrolOwn("bob", 1, 13), ID_OK);
  ASSERT_EQ(EnrolMatcher("carol", 1, 0), ID_OK);
  ASSERT_EQ(EnrolMatcher("carol", 2, 1), ID_OK);
  ASSERT_EQ(EnrolMatcher("dave", 1, 2), ID_OK);
  idmgrtest::ResetAll();
}

// What a root holds, once set again: its listed groups, every record with a digest of all its
// table slots, and anything that is not whole or that the root's opening left behind.
std::set<std::string> Observe(const std::string& root) {
  NoSync quick;
  FileServiceWin32 fs;
  std::set<std::string> out;
  idmgrtest::ResetAll();
  const int32_t opened = idmgrtest::StartBoth(&fs, root);
  if (opened != ID_OK) {
    out.insert("root answers " + std::to_string(opened));
    idmgrtest::ResetAll();
    return out;
  }
  std::set<std::string> folders;
  for (const auto& entry : IDMgrHelperBase::m_GIDDirHdrRecs) {
    const uint32_t g = entry.first;
    const IDDirectoryHdr& h = entry.second;
    folders.insert("Set" + std::to_string(g));
    std::ostringstream group;
    group << "group " << g << ": " << h.nUsers << "x" << h.nFingersPerUser << "x" << h.nInstancesPerFinger << " flags "
          << h.nFlags;
    out.insert(group.str());
    const bool matcher = (h.nFlags & kIDFlagMatcherBackEnd) != 0;
    IDGroupFiles files;
    const int32_t status = matcher ? TarnicIDMgrHelper::OpenGroupFiles(g, kIDTableTarnic, files)
                                   : IDMgrHelper::OpenGroupFiles(g, kIDTable378 | kIDTable1ToN, files);
    if (status != ID_OK) {
      out.insert("group " + std::to_string(g) + " opens with " + std::to_string(status));
      continue;
    }
    if (files.directory->GetNumDamagedRecords() != 0) out.insert("group " + std::to_string(g) + " has damaged records");
    for (const auto& slot : files.directory->GetActiveRecords()) {
      std::ostringstream record;
      record << "group " << g << " " << slot.second->szUserID << "/" << int(slot.second->nFinger) << ":";
      for (IDTable* t : {static_cast<IDTable*>(files.table378.get()), static_cast<IDTable*>(files.table1ToN.get()),
                         static_cast<IDTable*>(files.tableTarnic.get())}) {
        if (t == nullptr) continue;
        const IDInstanceList* list = t->GetFingerByIndex(slot.first);
        uint32_t crc = IDRecordChecks::kCrcStart;
        if (list == nullptr) {
          record << " unreadable";
          continue;
        }
        for (const auto& instance : *list) crc = IDRecordChecks::CrcAdd(crc, instance.data(), instance.size());
        record << " " << std::hex << crc << std::dec;
      }
      out.insert(record.str());
    }
  }
  // Nothing but the listed groups' folders and the root's own files stays behind.
  if (DIR* dir = ::opendir(root.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != ".." && name != "GroupDir.bin" && name != "IDDB.lock" && folders.count(name) == 0)
        out.insert("left behind: " + name);
    }
    ::closedir(dir);
  }
  // The root takes writes: a new group is made and enrolled into.
  if (IDMgrHelper::CreateDB(kFresh, 2, 2, 3, kOwnFlags) != ID_OK) out.insert("no group can be made");
  const Bytes in = OwnInput(99);
  if (IDMgrHelper::EnrollTemplate(kFresh, in.data(), 3, 1, "eve", true) != ID_OK) out.insert("no user can be enrolled");
  idmgrtest::ResetAll();
  return out;
}

std::string Show(const std::set<std::string>& items) {
  std::string s;
  for (const std::string& i : items) s += "\n  " + i;
  return s;
}

// Every item is one of the two states', and every item both states hold is there.
::testing::AssertionResult Between(const std::set<std::string>& now, const std::set<std::string>& before,
                                   const std::set<std::string>& after) {
  for (const std::string& i : now)
    if (before.count(i) == 0 && after.count(i) == 0) return ::testing::AssertionFailure() << "never written: " << i;
  for (const std::string& i : before)
    if (after.count(i) != 0 && now.count(i) == 0) return ::testing::AssertionFailure() << "lost: " << i;
  return ::testing::AssertionSuccess();
}

struct Operation {
  const char* name;
  std::function<void(const std::string& root)> arrange;  // before the disk stands in
  std::function<int32_t(const std::string& root)> run;
  const char* fixture = nullptr;  // the root to start from instead of Populate's
  std::function<void(IFileService* fs)> load = nullptr;  // after the root is set, before the disk
};

void LoadOwn(IFileService* fs) {
  g_p12N = new IDMgr(_K600_SENSOR_TYPE::Tellis, fs);
  ASSERT_EQ(g_p12N->SetGroupID(kOwn), ID_OK);
}

void LoadMatcher(IFileService* fs) {
  g_p12NTarnic = new TarnicIDMgr(_K600_SENSOR_TYPE::Tellis, fs);
  ASSERT_EQ(g_p12NTarnic->SetGroupID(kMatcher), ID_OK);
}

const std::vector<Operation>& Operations() {
  static const std::vector<Operation> ops{
      {"enrolment, own back end", nullptr, [](const std::string&) { return EnrolOwn("frank", 1, 21); }},
      {"enrolment, matcher back end", nullptr, [](const std::string&) { return EnrolMatcher("grace", 1, 3); }},
      {"deletion of a user of two fingers", nullptr, [](const std::string&) { return IDMgrHelper::DeleteUser(kOwn, "alice"); }},
      {"deletion of a finger, matcher back end", nullptr,
       [](const std::string&) { return TarnicIDMgrHelper::DeleteUserFinger(kMatcher, "carol", 2); }},
      {"creation of a group, own back end", nullptr, [](const std::string&) { return IDMgrHelper::CreateDB(5, 2, 2, 3, kOwnFlags); }},
      {"creation of a group, matcher back end", nullptr,
       [](const std::string&) { return TarnicIDMgrHelper::CreateDB(6, 2, 2, 3, kMatcherFlags); }},
      {"deletion of a group, own back end", nullptr, [](const std::string&) { return IDMgrHelper::DeleteDB(kOwn); }},
      {"deletion of a group, matcher back end", nullptr, [](const std::string&) { return TarnicIDMgrHelper::DeleteDB(kMatcher); }},
      // The opening of a root whose group directory is gone makes it anew from the folders.
      {"group directory made anew", [](const std::string& root) { std::remove((root + "/GroupDir.bin").c_str()); },
       [](const std::string& root) { return IDMgrHelper::SetRootPath(root.c_str()); }},
      // The loaded group writes through its manager.
      {"enrolment into the loaded group, own back end", nullptr,
       [](const std::string&) { return EnrolOwn("heidi", 2, 22); }, nullptr, LoadOwn},
      {"deletion from the loaded group, matcher back end", nullptr,
       [](const std::string&) { return g_p12NTarnic->DeleteUser("carol"); }, nullptr, LoadMatcher},
      // A group written before records carried check values (generalised, no check file).
      {"enrolment into a group without record checks", nullptr,
       [](const std::string&) { return EnrolOwn("frank", 1, 23); }, "iddb/unchecked"},
      {"deletion from a group without record checks", nullptr,
       [](const std::string&) { return IDMgrHelper::DeleteUser(kOwn, "U0"); }, "iddb/unchecked"},
  };
  return ops;
}

class PowerCut : public ::testing::TestWithParam<size_t> {
 protected:
  // The matcher back end takes the adapter's records of the R7X family.
  void SetUp() override { ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1); }
  void TearDown() override {
    idmgrtest::ResetAll();
    TarnicV2_SetScoreTransformTable(0);
  }
};

TEST_P(PowerCut, AfterEveryCallWhatWasAnsweredStaysAndTheRestIsWholeOrAbsent) {
  const Operation& op = Operations()[GetParam()];
  SCOPED_TRACE(op.name);
  testsupport::TempDir base;
  const std::string root = base.file("db");
  if (op.fixture != nullptr) {
    std::filesystem::copy(testsupport::testdataPath(op.fixture), root, std::filesystem::copy_options::recursive);
  } else {
    Populate(root);
  }
  if (op.arrange) op.arrange(root);
  const std::string start = base.file("start");
  ASSERT_EQ(::mkdir(start.c_str(), 0700), 0);
  size_t moments = 0;
  std::unique_ptr<powercut::Disk> disk;
  {
    FileServiceWin32 fs;
    idmgrtest::ResetAll();
    // The opening is not the operation, except where the opening is what is tested.
    if (op.arrange == nullptr) {
      ASSERT_EQ(idmgrtest::StartBoth(&fs, root), ID_OK);
    } else {
      IDMgrHelper::SetFileService(_K600_SENSOR_TYPE::Tellis, &fs);
      TarnicIDMgrHelper::SetFileService(_K600_SENSOR_TYPE::Tellis, &fs);
      ASSERT_EQ(IDMgrHelper::SetRootFolder(root.c_str()), ID_OK);
    }
    if (op.load) op.load(&fs);
    if (HasFatalFailure()) return;
    disk.reset(new powercut::Disk(base.path()));
    ASSERT_EQ(op.run(root), ID_OK);
    SetFileOpsForTest(nullptr);
    idmgrtest::ResetAll();
    ASSERT_EQ(disk->Fault(), "");
    moments = disk->Moments();
  }
  disk->Cut(0, 0, start);
  const std::set<std::string> before = Observe(base.file("start/db"));
  const std::set<std::string> after = Observe(root);
  // Opening the root mends its start as the operation does.
  if (op.arrange == nullptr) {
    ASSERT_NE(before, after);
  }
  ASSERT_GE(moments, 3u);
  size_t cuts = 0;
  for (size_t m = 0; m < moments; ++m) {
    for (size_t s = 0; s < disk->States(m); ++s, ++cuts) {
      const std::string folder = base.file("cut" + std::to_string(cuts));
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      disk->Cut(m, s, folder);
      const std::set<std::string> now = Observe(folder + "/db");
      const std::string where = "cut after call " + std::to_string(m) + " (" + disk->CallOf(m) + "), state " +
                                std::to_string(s) + ":" + Show(now);
      // After the answer, all of it is there whatever the cut kept.
      if (m + 1 == moments)
        EXPECT_EQ(now, after) << where << "\nanswered:" << Show(after);
      else
        EXPECT_TRUE(Between(now, before, after)) << where << "\nbefore:" << Show(before) << "\nafter:" << Show(after);
      if (HasFailure()) return;
    }
  }
  std::printf("%s: %zu calls, %zu cuts\n", op.name, moments - 1, cuts);
}

INSTANTIATE_TEST_SUITE_P(Operations, PowerCut, ::testing::Range(size_t(0), Operations().size()));

class FailedSync : public PowerCut {};

// The system's calls, but sync number `failAt` (fsync and fdatasync counted together, from 1)
// fails with EIO after its bytes were written, as a disk that reports a lost write does.
class FailingSync : public NoSync {
 public:
  explicit FailingSync(int failAt) : failAt_(failAt) {}
  int FSync(int fd) override { return Sync(fd, false); }
  int FDataSync(int fd) override { return Sync(fd, true); }
  int syncs = 0;

 private:
  int Sync(int fd, bool data) {
    if (++syncs == failAt_) {
      errno = EIO;
      return -1;
    }
    return data ? SystemFileOps().FDataSync(fd) : SystemFileOps().FSync(fd);
  }
  int failAt_;
};

// A deletion whose sync fails answers what is on disk: 21 with the user whole, where the
// freeing can be taken back, or 0 with the user gone, once it is done; never one answer over
// the other state.
TEST_P(FailedSync, TheDeletionsAnswerIsWhatIsOnDisk) {
  struct Deletion {
    const char* name;
    std::function<int32_t()> run;
    const char* fixture;
  };
  const Deletion deletions[] = {
      {"own back end, a user of two fingers", [] { return IDMgrHelper::DeleteUser(kOwn, "alice"); }, nullptr},
      {"matcher back end, a user of two fingers", [] { return TarnicIDMgrHelper::DeleteUser(kMatcher, "carol"); }, nullptr},
      {"own back end, one finger", [] { return IDMgrHelper::DeleteUserFinger(kOwn, "alice", 2); }, nullptr},
      {"a group without record checks", [] { return IDMgrHelper::DeleteUser(kOwn, "U0"); }, "iddb/unchecked"},
  };
  const Deletion& d = deletions[GetParam()];
  SCOPED_TRACE(d.name);
  testsupport::TempDir base;
  const std::string start = base.file("start");
  if (d.fixture != nullptr) {
    std::filesystem::copy(testsupport::testdataPath(d.fixture), start, std::filesystem::copy_options::recursive);
  } else {
    Populate(start);
  }
  if (HasFatalFailure()) return;
  // Observing writes to the root it observes: each state is observed on a copy of its own.
  std::filesystem::copy(start, base.file("before"), std::filesystem::copy_options::recursive);
  const std::set<std::string> before = Observe(base.file("before"));
  std::set<std::string> after;
  std::vector<std::set<std::string>> doneStates;
  int done = 0, undone = 0;
  for (int failAt = 1;; ++failAt) {
    SCOPED_TRACE("sync " + std::to_string(failAt) + " fails");
    const std::string root = base.file("run" + std::to_string(failAt));
    std::filesystem::copy(start, root, std::filesystem::copy_options::recursive);
    int32_t answer = 0;
    bool failed = false;
    {
      FileServiceWin32 fs;
      idmgrtest::ResetAll();
      ASSERT_EQ(idmgrtest::StartBoth(&fs, root), ID_OK);
      FailingSync disk(failAt);
      answer = d.run();
      failed = disk.syncs >= failAt;
      idmgrtest::ResetAll();
    }
    const std::set<std::string> now = Observe(root);
    if (!failed) {
      // No sync left to fail: the deletion as it is done.
      ASSERT_EQ(answer, ID_OK);
      ASSERT_NE(now, before);
      after = now;
      break;
    }
    if (answer == ID_INTERNAL) {
      EXPECT_EQ(now, before) << "answered 21:" << Show(now);
      ++undone;
    } else {
      EXPECT_EQ(answer, ID_OK);
      doneStates.push_back(now);
      ++done;
    }
  }
  for (const auto& now : doneStates) EXPECT_EQ(now, after) << "answered 0:" << Show(now);
  EXPECT_GT(undone, 0);
  EXPECT_GT(done, 0);
  std::printf("%s: %d syncs, %d undone (21), %d done (0)\n", d.name, done + undone, undone, done);
}

INSTANTIATE_TEST_SUITE_P(Deletions, FailedSync, ::testing::Range(size_t(0), size_t(4)));

}  // namespace READER_UNITY_ID
