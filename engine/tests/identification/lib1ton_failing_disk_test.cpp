// An operation on a failing disk answers what the disk holds. The database's file calls go
// through a disk on which every write from the n-th on fails (EIO), or the n-th is cut short
// and every later one finds the disk full, or every sync from the n-th on fails, or every
// write (or sync) from the n-th on and every read after it fail, or the n-th read or opening
// fails alone; n runs over every call of the operation. What the operation left is then read
// by a fresh process: 0 must mean the operation is there whole, 21 (20 for a creation) that it
// is not there at all, 13 that it stands part done and the group is to be checked; a read
// error never says that a group is not there (16). Once the disk is sound again, the process
// that ran it must answer what a fresh process answers (its helpers' queries, a loaded
// manager's records and search, and a further enrolment), whatever it held before, and the
// operation run again on a sound disk must finish it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/identification/ILib1ToN.h"
#include "engine/identification/lib1ToN/IDMgr.h"
#include "engine/identification/lib1ToN/IDRecordChecks.h"
#include "engine/identification/lib1ToN/TarnicIDMgr.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/tests/identification/failing_disk.h"
#include "engine/tests/identification/lib1ton_disk_states.h"
#include "engine/tests/identification/lib1ton_mgr_support.h"
#include "testsupport/temp_dir.h"
#include "testsupport/testdata.h"

namespace READER_UNITY_ID {

using diskstate::Bytes;
using diskstate::EnrolMatcher;
using diskstate::EnrolOwn;
using diskstate::kMatcher;
using diskstate::kMatcherFlags;
using diskstate::kOwn;
using diskstate::kOwnFlags;
using diskstate::Observe;
using diskstate::Show;
using faildisk::Fault;

namespace fs = std::filesystem;

struct Operation {
  const char* name;
  std::function<int32_t()> run;
  std::function<void(IFileService* fs)> load = nullptr;  // after the root is set, before the disk fails
  const char* fixture = nullptr;  // the root to start from instead of Populate's
  std::function<void(const std::string& root)> prepare = nullptr;  // on Populate's root
};

// A group 5 of the own back end with one user, made, unlisted by its deletion and its folder
// put back under another name: what a deletion or a creation cut short by the disk leaves.
void LeaveFolder(const std::string& root, const std::string& as) {
  diskstate::NoSync quick;
  FileServiceWin32 files;
  idmgrtest::ResetAll();
  ASSERT_EQ(idmgrtest::StartBoth(&files, root), ID_OK);
  ASSERT_EQ(IDMgrHelper::CreateDB(5, 2, 2, 3, kOwnFlags), ID_OK);
  const Bytes in = diskstate::OwnInput(31);
  ASSERT_EQ(IDMgrHelper::EnrollTemplate(5, in.data(), 3, 1, "u0", true), ID_OK);
  fs::copy(root + "/Set5", root + ".kept", fs::copy_options::recursive);
  ASSERT_EQ(IDMgrHelper::DeleteDB(5), ID_OK);
  idmgrtest::ResetAll();
  fs::rename(root + ".kept", root + "/" + as);
}

int32_t DeleteLoadedOwn(const char* user) { return g_p12N->DeleteUser(user); }
int32_t DeleteLoadedMatcher(const char* user) { return g_p12NTarnic->DeleteUser(user); }

const std::vector<Operation>& Operations() {
  using diskstate::LoadMatcher;
  using diskstate::LoadOwn;
  static const std::vector<Operation> ops{
      {"enrolment, own back end", [] { return EnrolOwn("frank", 1, 21); }},
      {"enrolment of a second finger, own back end", [] { return EnrolOwn("bob", 2, 14); }},
      {"enrolment, matcher back end", [] { return EnrolMatcher("grace", 1, 3); }},
      {"deletion of a user of two fingers, own back end", [] { return IDMgrHelper::DeleteUser(kOwn, "alice"); }},
      {"deletion of a user of one finger, own back end", [] { return IDMgrHelper::DeleteUser(kOwn, "bob"); }},
      {"deletion of a finger, own back end", [] { return IDMgrHelper::DeleteUserFinger(kOwn, "alice", 2); }},
      {"deletion of a user of two fingers, matcher back end",
       [] { return TarnicIDMgrHelper::DeleteUser(kMatcher, "carol"); }},
      {"deletion of a user of one finger, matcher back end", [] { return TarnicIDMgrHelper::DeleteUser(kMatcher, "dave"); }},
      {"deletion of a finger, matcher back end", [] { return TarnicIDMgrHelper::DeleteUserFinger(kMatcher, "carol", 1); }},
      {"enrolment into the loaded group, own back end", [] { return EnrolOwn("heidi", 2, 22); }, LoadOwn},
      {"enrolment into the loaded group, matcher back end", [] { return EnrolMatcher("ivan", 1, 3); }, LoadMatcher},
      {"deletion of two fingers from the loaded group, own back end", [] { return DeleteLoadedOwn("alice"); }, LoadOwn},
      {"deletion of one finger from the loaded group, own back end", [] { return DeleteLoadedOwn("bob"); }, LoadOwn},
      {"deletion of two fingers from the loaded group, matcher back end", [] { return DeleteLoadedMatcher("carol"); },
       LoadMatcher},
      {"deletion of one finger from the loaded group, matcher back end", [] { return DeleteLoadedMatcher("dave"); },
       LoadMatcher},
      {"deletion of a finger from the loaded group, matcher back end",
       [] { return g_p12NTarnic->DeleteUserFinger("carol", 2); }, LoadMatcher},
      {"creation of a group, own back end", [] { return IDMgrHelper::CreateDB(5, 2, 2, 3, kOwnFlags); }},
      {"creation of a group, matcher back end", [] { return TarnicIDMgrHelper::CreateDB(6, 2, 2, 3, kMatcherFlags); }},
      {"deletion of a group, own back end", [] { return IDMgrHelper::DeleteDB(kOwn); }},
      {"deletion of a group, matcher back end", [] { return TarnicIDMgrHelper::DeleteDB(kMatcher); }},
      // A group written before records carried check values (generalised, no check file).
      {"enrolment into a group without record checks", [] { return EnrolOwn("frank", 1, 23); }, nullptr,
       "iddb/unchecked"},
      {"deletion from a group without record checks", [] { return IDMgrHelper::DeleteUser(kOwn, "U0"); }, nullptr,
       "iddb/unchecked"},
      // The id of a folder left with users: its deletion takes the folder with them.
      {"deletion of an id whose creation folder holds users", [] { return IDMgrHelper::DeleteDB(5); }, nullptr,
       nullptr, [](const std::string& root) { LeaveFolder(root, "Tmp5"); }},
      {"deletion of an unlisted group folder with users", [] { return TarnicIDMgrHelper::DeleteDB(5); }, nullptr,
       nullptr, [](const std::string& root) { LeaveFolder(root, "Set5"); }},
      {"deletion of a group beside its creation folder with users", [] { return IDMgrHelper::DeleteDB(kOwn); },
       nullptr, nullptr,
       [](const std::string& root) { fs::copy(root + "/Set1", root + "/Tmp1", fs::copy_options::recursive); }},
  };
  return ops;
}

// The groups the operations touch.
constexpr uint32_t kGroups[] = {kOwn, kMatcher, 3, 5, 6};

std::string Digest(const unsigned char* bytes, size_t size) {
  std::ostringstream s;
  s << std::hex << IDRecordChecks::CrcAdd(IDRecordChecks::kCrcStart, bytes, size);
  return s.str();
}

// What the process's helpers answer about the groups: their flags, their records with their
// templates, and whether a user is found.
template <class Helper>
void HelperView(const char* side, std::vector<std::string>& out) {
  int32_t groups = 0;
  const int32_t counted = Helper::GetTotalNumberOfGroups(groups);
  out.push_back(std::string(side) + " groups " + std::to_string(counted) + " " + std::to_string(groups));
  for (uint32_t g : kGroups) {
    const std::string at = std::string(side) + " group " + std::to_string(g);
    uint32_t flags = 0, instances = 0, largest = 0;
    const int32_t flagged = Helper::GetDBFlags(g, flags);
    out.push_back(at + " flags " + std::to_string(flagged) + " " + std::to_string(flagged == ID_OK ? flags : 0));
    const int32_t sized = Helper::GetNumberOfInstancesPerUserRecord(g, instances, largest);
    out.push_back(at + " sizes " + std::to_string(sized));
    if (sized != ID_OK || ((flags & kIDFlagMatcherBackEnd) != 0) != Helper::kMatcherSide) continue;
    std::vector<unsigned char> templates(size_t(instances) * largest + 1);
    for (int16_t i = 0; i < 8; ++i) {
      char user[32] = {};
      int32_t finger = 0;
      uint32_t n = 0;
      const int32_t got = Helper::GetUserByLogicalIndex(g, i, user, finger, n, templates.data());
      std::string record = at + " record " + std::to_string(i) + " " + std::to_string(got);
      if (got == ID_OK) record += " " + std::string(user) + "/" + std::to_string(finger) + " " + Digest(templates.data(), templates.size());
      out.push_back(record);
      if (got != ID_OK) break;
    }
    for (const char* user : {"alice", "bob", "carol", "dave", "frank", "grace", "heidi", "ivan", "U0"})
      out.push_back(at + " has " + user + " " + std::to_string(Helper::VerifyUserExists(g, user, 0, true)));
  }
}

// What a loaded manager holds: its records, its search's answer for every probe, and for the
// matcher back end its gallery.
template <class Mgr>
void ManagerView(Mgr* manager, const std::vector<Bytes>& probes, std::vector<std::string>& out) {
  if (manager == nullptr) return;
  uint32_t count = 0;
  const int32_t counted = manager->GetTotalNumberOfRecords(count);
  out.push_back("manager records " + std::to_string(counted) + " " + std::to_string(count));
  for (int16_t i = 0; i < int16_t(count) + 1; ++i) {
    char user[32] = {};
    uint32_t finger = 0, instances = 0;
    const int32_t got = manager->GetUserHeaderByLogicalIndex(i, user, finger, instances);
    out.push_back("manager record " + std::to_string(i) + " " + std::to_string(got) + " " +
                  (got == ID_OK ? std::string(user) + "/" + std::to_string(finger) : std::string()));
  }
  for (size_t k = 0; k < probes.size(); ++k) {
    IDMatchCandidate c[4] = {};
    uint32_t n = 0;
    const int32_t found = manager->Identify(probes[k].data(), uint32_t(probes[k].size()), c, n);
    std::string s = "manager probe " + std::to_string(k) + " " + std::to_string(found);
    if (found == ID_USER_FOUND) s += " " + std::string(c[0].szUserID) + "/" + std::to_string(c[0].nFinger);
    out.push_back(s);
  }
}

void GalleryView(const TarnicIDMgr* manager, std::vector<std::string>& out) {
  if (manager == nullptr || manager->GetDirectory() == nullptr) return;
  std::multiset<std::string> gallery;
  const uint32_t n = manager->GetDirectory()->GetNumInstancesPerFinger();
  for (uint32_t a = 0; n != 0 && a < manager->GetGalleryCountForTest() / n; ++a) {
    char user[32] = {};
    uint32_t finger = 0;
    const uint32_t p = manager->GetRecordIndexForTest(a);
    if (!manager->GetDirectory()->GetUserIDFinIDByIndex(p, user, finger)) std::snprintf(user, sizeof user, "slot %u", p);
    gallery.insert(std::string(user) + "/" + std::to_string(finger));
  }
  for (const std::string& e : gallery) out.push_back("gallery " + e);
}

// A further enrolment into every group the operations touch, through the facade (and the
// loaded manager, when it holds the group), and what the process then holds of it.
void EnrolmentView(std::vector<std::string>& out) {
  const Bytes own = diskstate::OwnInput(24), matcher = diskstate::MatcherInput(3);
  for (uint32_t g : kGroups) {
    bool onMatcher = false;
    ILib1ToN::GetDBFlagForGroup(g, onMatcher);
    const Bytes& in = onMatcher ? matcher : own;
    const int32_t enrolled = ILib1ToN::EnrollTemplate(g, in.data(), 3, 4, "zed", true);
    const int32_t found = ILib1ToN::VerifyUserExists(g, "zed", 4, false);
    out.push_back("group " + std::to_string(g) + " enrols zed " + std::to_string(enrolled) + " " +
                  std::to_string(found));
  }
  for (ILib1ToN* manager : {static_cast<ILib1ToN*>(g_p12N), static_cast<ILib1ToN*>(g_p12NTarnic)}) {
    if (manager == nullptr) continue;
    uint32_t count = 0;
    const int32_t counted = manager->GetTotalNumberOfRecords(count);
    out.push_back("manager records then " + std::to_string(counted) + " " + std::to_string(count));
  }
  if (g_p12NTarnic != nullptr) out.push_back("matcher gallery " + std::to_string(g_p12NTarnic->GetGalleryCountForTest()));
}

// Everything this process answers about the root.
std::vector<std::string> ProcessView() {
  std::vector<std::string> out;
  HelperView<IDMgrHelper>("own", out);
  HelperView<TarnicIDMgrHelper>("matcher", out);
  std::vector<Bytes> own, matcher;
  for (uint32_t seed : {11u, 12u, 13u, 14u, 21u, 22u}) own.push_back(diskstate::OwnProbe(seed));
  for (uint32_t user : {0u, 1u, 2u, 3u}) matcher.push_back(diskstate::MatcherProbe(user));
  ManagerView(g_p12N, own, out);
  ManagerView(g_p12NTarnic, matcher, out);
  GalleryView(g_p12NTarnic, out);
  EnrolmentView(out);
  return out;
}

std::string Differences(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::string s;
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string x = i < a.size() ? a[i] : "-", y = i < b.size() ? b[i] : "-";
    if (x != y) s += "\n  " + x + "  |  fresh: " + y;
  }
  return s;
}

struct Outcome {
  int32_t answer = 0;
  bool reached = false;
  int calls = 0;
  std::vector<std::string> view;  // the process's, after the operation
};

// The operation on the root, from a process that set it and loaded the operation's group on a
// sound disk; the disk fails from call n on (0: never). What the operation left is copied to
// `left` before the process, on a sound disk again, goes on (its view writes to the root).
Outcome RunOn(const Operation& op, const std::string& root, Fault fault, int n, const std::string& left = "") {
  Outcome run;
  FileServiceWin32 files;
  idmgrtest::ResetAll();
  EXPECT_EQ(idmgrtest::StartBoth(&files, root), ID_OK);
  if (op.load) op.load(&files);
  if (n > 0) {
    faildisk::FailingDisk disk(fault, n);
    run.answer = op.run();
    run.reached = disk.Reached();
    run.calls = disk.Counted();
  } else {
    diskstate::NoSync quick;
    run.answer = op.run();
  }
  diskstate::NoSync quick;
  if (!left.empty()) fs::copy(root, left, fs::copy_options::recursive);
  if (n > 0) run.view = ProcessView();
  idmgrtest::ResetAll();
  return run;
}

// What a fresh process answers about the root, with the operation's group loaded.
std::vector<std::string> FreshView(const Operation& op, const std::string& root) {
  diskstate::NoSync quick;
  FileServiceWin32 files;
  idmgrtest::ResetAll();
  EXPECT_EQ(idmgrtest::StartBoth(&files, root), ID_OK);
  if (op.load) op.load(&files);
  std::vector<std::string> view = ProcessView();
  idmgrtest::ResetAll();
  return view;
}

class FailingDisk : public ::testing::TestWithParam<std::tuple<size_t, Fault>> {
 protected:
  // The matcher back end takes the adapter's records of the R7X family.
  void SetUp() override { ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1); }
  void TearDown() override {
    idmgrtest::ResetAll();
    TarnicV2_SetScoreTransformTable(0);
  }
};

TEST_P(FailingDisk, TheAnswerIsWhatTheDiskHoldsAndTheProcessSeesIt) {
  const Operation& op = Operations()[std::get<0>(GetParam())];
  const Fault fault = std::get<1>(GetParam());
  SCOPED_TRACE(std::string(op.name) + ", " + faildisk::NameOf(fault));
  testsupport::TempDir base;
  const std::string start = base.file("start");
  if (op.fixture != nullptr) {
    fs::copy(testsupport::testdataPath(op.fixture), start, fs::copy_options::recursive);
  } else {
    diskstate::Populate(start);
    if (!HasFatalFailure() && op.prepare) op.prepare(start);
  }
  if (HasFatalFailure()) return;
  // Observing writes to the root it observes: each state is observed on a copy of its own.
  fs::copy(start, base.file("before"), fs::copy_options::recursive);
  const std::set<std::string> before = Observe(base.file("before"));
  fs::copy(start, base.file("after"), fs::copy_options::recursive);
  ASSERT_EQ(RunOn(op, base.file("after"), fault, 0).answer, ID_OK);
  const std::set<std::string> after = Observe(base.file("after"));
  ASSERT_NE(before, after);
  std::map<int32_t, int> answers;
  const bool readsFail = fault == Fault::kAllFail || fault == Fault::kSyncsAndReadsFail;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("failing from call " + std::to_string(n));
    const std::string root = base.file("run" + std::to_string(n)), left = root + ".left";
    fs::copy(start, root, fs::copy_options::recursive);
    const Outcome run = RunOn(op, root, fault, n, left);
    if (HasFatalFailure()) return;
    if (!run.reached) {
      // No call left to fail: the operation as it is done. Every operation writes and syncs;
      // some read or open nothing (a loaded group's), or only remove (a full disk's removals
      // go through).
      ASSERT_EQ(run.answer, ID_OK);
      ASSERT_EQ(Observe(left), after);
      if (fault == Fault::kWritesFail || fault == Fault::kSyncsFail) {
        ASSERT_GT(n, 1);
      }
      break;
    }
    ++answers[run.answer];
    // Once the disk is sound again, the process answers what a fresh one reads.
    const std::string again = root + ".again", fresh = root + ".fresh";
    fs::copy(left, again, fs::copy_options::recursive);
    fs::copy(left, fresh, fs::copy_options::recursive);
    const std::vector<std::string> freshView = FreshView(op, fresh);
    EXPECT_EQ(run.view, freshView) << "answered " << run.answer << ":" << Differences(run.view, freshView);
    // The answer is what the disk holds; where nothing could be read back, 13 may stand for
    // either state.
    const bool unread = readsFail && run.answer == ID_FILE;
    const std::set<std::string> now = Observe(left);
    const std::string shown = Show(now) + "\nbefore:" + Show(before) + "\nafter:" + Show(after);
    switch (run.answer) {
      case ID_OK: EXPECT_EQ(now, after) << "answered 0:" << shown; break;
      case ID_INTERNAL:
      case ID_CREATE_FAIL: EXPECT_EQ(now, before) << "answered " << run.answer << ":" << shown; break;
      case ID_FILE: {
        // Part done, as read back; or, where nothing could be read back, either way.
        std::string why;
        if (!unread) {
          EXPECT_NE(now, before) << "answered 13:" << shown;
          EXPECT_NE(now, after) << "answered 13:" << shown;
        }
        EXPECT_TRUE(diskstate::Between(now, before, after, why)) << "answered 13: " << why << shown;
        break;
      }
      default: ADD_FAILURE() << "answered " << run.answer << ":" << shown;
    }
    // Run again on a sound disk, the operation is finished, and nothing is lost for good
    // (one already done, that nothing could tell, is refused as done).
    if (run.answer != ID_OK) {
      const Outcome retry = RunOn(op, again, fault, 0);
      if (now != after) {
        EXPECT_EQ(retry.answer, ID_OK) << "run again after " << run.answer;
      }
      EXPECT_EQ(Observe(again), after) << "run again after " << run.answer;
    }
    if (HasFailure()) return;
  }
  std::string tally;
  for (const auto& [answer, times] : answers) tally += " " + std::to_string(times) + " x " + std::to_string(answer);
  std::printf("%s, %s:%s\n", op.name, faildisk::NameOf(fault), tally.c_str());
}

// A read or an opening that fails alone never says that a group or a user is not there: each
// call answers as on a sound disk or 21 (the disk failed, nothing changed), for every read or
// opening it makes.
TEST(FailingDiskReads, AReadErrorIsNoMissingGroup) {
  ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
  testsupport::TempDir base;
  diskstate::Populate(base.file("root"));
  if (HasFatalFailure()) return;
  const Bytes ownProbe = diskstate::OwnProbe(11), matcherProbe = diskstate::MatcherProbe(0);
  const struct {
    const char* name;
    std::function<int32_t()> call;
  } calls[] = {
      {"VerifyUserExists", [] { return ILib1ToN::VerifyUserExists(kOwn, "alice", 0, true); }},
      {"GetUserByLogicalIndex",
       [] {
         Bytes out(3 * 2048);
         char user[32] = {};
         uint32_t finger = 0, instances = 0;
         return ILib1ToN::GetUserByLogicalIndex(kOwn, 1, user, finger, instances, out.data());
       }},
      {"GetTemplatesByUser",
       [] {
         Bytes out(3 * 2048);
         uint32_t instances = 0;
         return ILib1ToN::GetTemplatesByUser(kMatcher, "carol", 2, instances, out.data());
       }},
      {"GetDBMetrics",
       [] {
         IDDBMetrics m{};
         m.nGroupID = kMatcher;
         return ILib1ToN::GetDBMetrics(m);
       }},
      {"ValidateBeforeEnrollment", [] { return ILib1ToN::ValidateBeforeEnrollment(kOwn, 3, 1, "frank"); }},
      {"VerifyUser, own back end",
       [&ownProbe] {
         uint32_t finger = 1;
         int32_t score = 0;
         return ILib1ToN::VerifyUser(kOwn, "alice", finger, ownProbe.data(), uint32_t(ownProbe.size()), score, false);
       }},
      {"VerifyUser, matcher back end",
       [&matcherProbe] {
         uint32_t finger = 1;
         int32_t score = 0;
         return ILib1ToN::VerifyUser(kMatcher, "carol", finger, matcherProbe.data(), uint32_t(matcherProbe.size()),
                                     score, false);
       }},
      {"SetGroupID, own back end",
       [] {
         IDMgr manager(_K600_SENSOR_TYPE::Tellis, IDMgrHelper::m_pFileService);
         return manager.SetGroupID(kOwn);
       }},
      {"SetGroupID, matcher back end",
       [] {
         TarnicIDMgr manager(_K600_SENSOR_TYPE::Tellis, TarnicIDMgrHelper::m_pFileService);
         return manager.SetGroupID(kMatcher);
       }},
  };
  FileServiceWin32 files;
  for (const auto& c : calls) {
    for (Fault fault : {Fault::kReadFails, Fault::kOpenFails}) {
      SCOPED_TRACE(std::string(c.name) + ", " + faildisk::NameOf(fault));
      idmgrtest::ResetAll();
      ASSERT_EQ(idmgrtest::StartBoth(&files, base.file("root")), ID_OK);
      const int32_t sound = c.call();
      ASSERT_NE(sound, ID_DB_DOESNT_EXIST);
      int n = 1;
      for (;; ++n) {
        int32_t answer = 0;
        bool reached = false;
        {
          faildisk::FailingDisk disk(fault, n);
          answer = c.call();
          reached = disk.Reached();
        }
        if (!reached) break;
        EXPECT_TRUE(answer == sound || answer == ID_INTERNAL) << "failing at " << n << ": " << answer;
        // Nothing is held from the failure: on a sound disk again the call answers as before.
        EXPECT_EQ(c.call(), sound) << "failing at " << n;
      }
      EXPECT_GT(n, 1);
    }
  }
  idmgrtest::ResetAll();
  TarnicV2_SetScoreTransformTable(0);
}

INSTANTIATE_TEST_SUITE_P(Operations, FailingDisk,
                         ::testing::Combine(::testing::Range(size_t(0), Operations().size()),
                                            ::testing::Values(Fault::kWritesFail, Fault::kWritesShort,
                                                              Fault::kSyncsFail, Fault::kAllFail,
                                                              Fault::kSyncsAndReadsFail, Fault::kReadFails,
                                                              Fault::kOpenFails)));

}  // namespace READER_UNITY_ID
