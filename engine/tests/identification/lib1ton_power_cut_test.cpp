// What an operation answered 0 for survives a power cut, and a cut in the middle of one leaves
// every group and record whole or absent. The database's file calls go through a disk that
// keeps only what was synced (power_cut_disk.h); after every call of the operation the disk is
// cut, in every combination of the objects changed since their last sync keeping or losing
// their changes, the result is written into a real folder and opened as a root again: the root
// must open, list what it listed before or after, hold every record whole and take writes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/identification/lib1ToN/IDMgr.h"
#include "engine/identification/lib1ToN/TarnicIDMgr.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/tests/identification/lib1ton_disk_states.h"
#include "engine/tests/identification/lib1ton_mgr_support.h"
#include "engine/tests/identification/power_cut_disk.h"
#include "testsupport/temp_dir.h"
#include "testsupport/testdata.h"

namespace READER_UNITY_ID {

using diskstate::EnrolMatcher;
using diskstate::EnrolOwn;
using diskstate::kMatcher;
using diskstate::kMatcherFlags;
using diskstate::kOwn;
using diskstate::kOwnFlags;
using diskstate::LoadMatcher;
using diskstate::LoadOwn;
using diskstate::NoSync;
using diskstate::Observe;
using diskstate::Populate;
using diskstate::Show;

::testing::AssertionResult Between(const std::set<std::string>& now, const std::set<std::string>& before,
                                   const std::set<std::string>& after) {
  std::string why;
  if (diskstate::Between(now, before, after, why)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << why;
}

struct Operation {
  const char* name;
  std::function<void(const std::string& root)> arrange;  // before the disk stands in
  std::function<int32_t(const std::string& root)> run;
  const char* fixture = nullptr;  // the root to start from instead of Populate's
  std::function<void(IFileService* fs)> load = nullptr;  // after the root is set, before the disk
};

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
