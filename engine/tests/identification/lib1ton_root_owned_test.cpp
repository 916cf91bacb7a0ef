// A root is this process's only while it holds it: a group loaded from a root the process
// lets go is unloaded with it and never written again, and a lock whose file was removed or
// replaced under it lets no more writes through. Checked with real processes on one root.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/identification/ILib1ToN.h"
#include "engine/identification/lib1ToN/IDMgr.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/runtime/FileServiceWin32.h"
#include "engine/tests/identification/lib1ton_mgr_support.h"
#include "engine/tests/identification/lib1ton_search_support.h"
#include "engine/tests/identification/tarnic_identify_support.h"
#include "testsupport/child_process.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

namespace fsys = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr _K600_SENSOR_TYPE kSensor = _K600_SENSOR_TYPE::Tellis;
constexpr uint32_t kGroup = 5;

// One group of either back end, and the templates its users enrol with.
struct Side {
  uint32_t flags, instances, finger;
};
const Side kOwnSide{12, 3, 1}, kMatcherSide{0x11, 1, 2};

Side SideOf(const std::string& name) { return name == "matcher" ? kMatcherSide : kOwnSide; }

// The enrolment of user number k: an own finger three times, or a matcher record once.
Bytes Templates(const Side& side, uint32_t k) {
  Bytes record;
  if (side.flags == kOwnSide.flags) {
    record = idsearchtest::Finger(7300 + k);
  } else {
    record = tarnictest::MakeUsers(1, 2, synth::kHeldOutMasters + 6500 + k)[0].probe;
  }
  Bytes out(size_t(ILib1ToN::kSlotSize) * side.instances, 0);
  for (uint32_t i = 0; i < side.instances; ++i)
    std::memcpy(&out[size_t(ILib1ToN::kSlotSize) * i], record.data(), record.size());
  return out;
}

int32_t Enrol(const Side& side, const char* user, uint32_t k) {
  const Bytes t = Templates(side, k);
  return ILib1ToN::EnrollTemplate(kGroup, t.data(), side.instances, side.finger, user, true);
}

int32_t Open(IFileService& fs, const std::string& root) {
  ILib1ToN::ResetForTest();
  EXPECT_EQ(ILib1ToN::SetFileService(kSensor, &fs), ID_OK);
  return ILib1ToN::SetRootPath(root.c_str());
}

// A go file, waited for by a child with a deadline.
bool WaitForFile(const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fsys::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Touch(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
}

// "<what> <answer>" lines of a child, by what.
std::map<std::string, int> Answers(const std::string& output) {
  std::map<std::string, int> answers;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string what;
    int rc = -1;
    if (words >> what >> rc) answers[what] = rc;
  }
  return answers;
}

void Say(const char* what, int32_t rc) {
  std::printf("%s %d\n", what, int(rc));
  std::fflush(stdout);
}

testsupport::ChildProcess::Options ChildOf(const std::string& filter, const std::map<std::string, std::string>& env,
                                            const std::string& out) {
  testsupport::ChildProcess::Options o;
  o.argv = {"/proc/self/exe", "--gtest_filter=" + filter};
  o.env = env;
  o.outPath = out;
  return o;
}

// ---- letting a root go

// Run in a child: root A taken and group 5 loaded, then A let go (another root, or the
// release of the database); once the go file is there, every use of the group that was loaded.
TEST(RootLetGo, Child) {
  const char* root = std::getenv("ID_LETGO_ROOT");
  if (root == nullptr) GTEST_SKIP() << "runs only as the tests' child";
  const std::string how = std::getenv("ID_LETGO_HOW"), other = std::getenv("ID_LETGO_OTHER");
  const Side side = SideOf(std::getenv("ID_LETGO_SIDE"));
  ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
  FileServiceWin32 fs;
  ILib1ToN::ResetForTest();
  ILib1ToN::SetFileService(kSensor, &fs);
  Say("root", ILib1ToN::SetRootPath(root));
  ILib1ToN* mgr = ILib1ToN::GetInterface(kSensor, &fs, kGroup);
  ASSERT_NE(mgr, nullptr);
  Say("load", mgr->SetGroupID(kGroup));
  Say("let-go", how == "release" ? ILib1ToN::ReleaseMemForStaticFuncs() : ILib1ToN::SetRootPath(other.c_str()));
  ASSERT_TRUE(WaitForFile(std::getenv("ID_LETGO_GO")));
  Say("enrol", Enrol(side, "late", 9));
  Say("exists", ILib1ToN::VerifyUserExists(kGroup, "first", side.finger, false));
  uint32_t group = 0, count = 0;
  Say("loaded", mgr->GetCurrentlyLoadedGroupID(group));
  Say("records", mgr->GetTotalNumberOfRecords(count));
  const Bytes probe = Templates(side, 0);
  std::vector<IDMatchCandidate> candidates(64);
  Say("identify", mgr->Identify(probe.data(), ILib1ToN::kSlotSize, candidates.data(), count));
  ILib1ToN::Destroy();
  ILib1ToN::ResetForTest();
  TarnicV2_SetScoreTransformTable(0);
  Say("end", 0);
}

TEST(RootLetGo, AGroupOfARootLetGoIsUnloadedAndNeverWrittenAgain) {
  const struct {
    const char* side;
    const char* how;
  } cases[] = {{"own", "root"}, {"own", "release"}, {"matcher", "root"}, {"matcher", "release"}};
  ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.side) + " back end, let go by " + c.how);
    const Side side = SideOf(c.side);
    testsupport::TempDir dir;
    const std::string a = dir.file("A"), b = dir.file("B"), go = dir.file("go");
    FileServiceWin32 fs;
    ASSERT_EQ(Open(fs, a), ID_OK);
    ASSERT_EQ(ILib1ToN::CreateDB(kGroup, 4, 1, side.instances, side.flags), ID_OK);
    ASSERT_EQ(Enrol(side, "first", 0), ID_OK);
    ILib1ToN::ResetForTest();

    testsupport::ChildProcess first(ChildOf(
        "RootLetGo.Child",
        {{"ID_LETGO_ROOT", a}, {"ID_LETGO_OTHER", b}, {"ID_LETGO_HOW", c.how}, {"ID_LETGO_SIDE", c.side},
         {"ID_LETGO_GO", go}},
        dir.file("first.log")));
    ASSERT_TRUE(first.waitForLine("let-go", 60000).has_value()) << first.output();
    // A second process (this one) takes A and enrols while the first still runs.
    ASSERT_EQ(Open(fs, a), ID_OK);
    ASSERT_EQ(Enrol(side, "second", 1), ID_OK);
    ILib1ToN::ResetForTest();
    Touch(go);
    const auto status = first.waitExit(120000);
    ASSERT_TRUE(status.has_value()) << first.output();
    EXPECT_EQ(testsupport::ChildProcess::exitCode(*status), 0) << first.output();
    const auto answers = Answers(first.output());
    ASSERT_TRUE(answers.count("end")) << first.output();
    EXPECT_EQ(answers.at("root"), ID_OK);
    EXPECT_EQ(answers.at("load"), ID_OK);
    EXPECT_EQ(answers.at("let-go"), ID_OK);
    // Nothing of A is there any more: no group 5 under the root now held, or no root.
    EXPECT_EQ(answers.at("enrol"), ID_DB_DOESNT_EXIST);
    EXPECT_EQ(answers.at("exists"), ID_DB_DOESNT_EXIST);
    // The manager the caller still holds has nothing loaded.
    EXPECT_EQ(answers.at("loaded"), ID_DB_NOT_LOADED);
    EXPECT_NE(answers.at("records"), ID_OK);
    EXPECT_EQ(answers.at("identify"), ID_DB_NOT_LOADED);

    // A holds both users, whole, and nothing of the first process's late enrolment.
    ASSERT_EQ(Open(fs, a), ID_OK);
    IDDBMetrics m{};
    m.nGroupID = kGroup;
    ASSERT_EQ(ILib1ToN::GetDBMetrics(m), ID_OK);
    EXPECT_EQ(m.nEnrolledRecords, 2u);
    EXPECT_EQ(ILib1ToN::VerifyUserExists(kGroup, "late", side.finger, false), ID_USER_NOT_ENROLLED);
    for (const auto& [user, k] : {std::pair<const char*, uint32_t>{"first", 0}, {"second", 1}}) {
      const Bytes probe = Templates(side, k);
      int32_t score = 0;
      uint32_t finger = side.finger;
      EXPECT_EQ(ILib1ToN::VerifyUser(kGroup, user, finger, probe.data(), ILib1ToN::kSlotSize, score, false), ID_MATCH)
          << user;
    }
    ILib1ToN::ResetForTest();
    if (HasFailure()) break;
  }
  TarnicV2_SetScoreTransformTable(0);
}

TEST(RootLetGo, TheSameRootSetAgainStartsWithNothingLoaded) {
  testsupport::TempDir dir;
  idmgrtest::TestFileService fs;
  ASSERT_EQ(Open(fs, dir.path()), ID_OK);
  for (const Side& side : {kOwnSide, kMatcherSide}) {
    const uint32_t group = side.flags == kOwnSide.flags ? 5 : 6;
    ASSERT_EQ(ILib1ToN::CreateDB(group, 4, 1, side.instances, side.flags), ID_OK);
    ILib1ToN* mgr = ILib1ToN::GetInterface(kSensor, &fs, group);
    ASSERT_NE(mgr, nullptr);
    ASSERT_EQ(mgr->SetGroupID(group), ID_OK);
    // As a second start-up of the engine does.
    ASSERT_EQ(ILib1ToN::SetRootPath(dir.path().c_str()), ID_OK);
    uint32_t loaded = 0;
    EXPECT_EQ(mgr->GetCurrentlyLoadedGroupID(loaded), ID_DB_NOT_LOADED);
    EXPECT_FALSE(IDMgrHelperBase::IsGroupLoaded(group));
    ILib1ToN::Destroy();
  }
  ILib1ToN::ResetForTest();
}

// ---- the lock file removed or replaced while held

// Run in a child: the root taken; once the go file is there, an enrolment, a group made and
// one deleted, and the root taken again; then held until the end file is there.
TEST(RootLockLost, Child) {
  const char* root = std::getenv("ID_LOCK_ROOT");
  if (root == nullptr) GTEST_SKIP() << "runs only as the tests' child";
  const std::string name = std::getenv("ID_LOCK_NAME");
  const uint32_t made = uint32_t(std::strtoul(std::getenv("ID_LOCK_MAKE"), nullptr, 10));
  FileServiceWin32 fs;
  ILib1ToN::ResetForTest();
  ILib1ToN::SetFileService(kSensor, &fs);
  Say("root", ILib1ToN::SetRootPath(root));
  ASSERT_TRUE(WaitForFile(std::getenv("ID_LOCK_GO")));
  Say("enrol", Enrol(kOwnSide, name.c_str(), name == "one" ? 2 : 3));
  Say("create", ILib1ToN::CreateDB(made, 4, 1, 1, 12));
  Say("delete", ILib1ToN::DeleteDB(7));
  Say("again", ILib1ToN::SetRootPath(root));
  Say("written", 0);
  ASSERT_TRUE(WaitForFile(std::getenv("ID_LOCK_END")));
  ILib1ToN::ResetForTest();
}

TEST(RootLockLost, ALockFileRemovedOrReplacedWhileHeldLetsNoMoreWritesThrough) {
  for (const char* how : {"removed", "replaced"}) {
    SCOPED_TRACE(std::string("lock file ") + how);
    testsupport::TempDir dir;
    const std::string root = dir.file("root"), lock = root + "/IDDB.lock";
    FileServiceWin32 fs;
    ASSERT_EQ(Open(fs, root), ID_OK);
    ASSERT_EQ(ILib1ToN::CreateDB(kGroup, 4, 1, 3, 12), ID_OK);
    ASSERT_EQ(ILib1ToN::CreateDB(7, 4, 1, 3, 12), ID_OK);
    ASSERT_EQ(Enrol(kOwnSide, "first", 0), ID_OK);
    ILib1ToN::ResetForTest();
    auto child = [&](const std::string& name, const std::string& make) {
      return ChildOf("RootLockLost.Child",
                     {{"ID_LOCK_ROOT", root}, {"ID_LOCK_NAME", name}, {"ID_LOCK_MAKE", make},
                      {"ID_LOCK_GO", dir.file("go-" + name)}, {"ID_LOCK_END", dir.file("end")}},
                     dir.file(name + ".log"));
    };
    testsupport::ChildProcess one(child("one", "8"));
    ASSERT_TRUE(one.waitForLine("root", 60000).has_value()) << one.output();
    ASSERT_EQ(Answers(one.output()).at("root"), ID_OK);
    if (std::string(how) == "removed") {
      fsys::remove(lock);
    } else {
      Touch(root + "/other.lock");
      fsys::rename(root + "/other.lock", lock);
    }
    // A second process gets a lock of the file now at the lock's name, and writes.
    testsupport::ChildProcess two(child("two", "9"));
    ASSERT_TRUE(two.waitForLine("root", 60000).has_value()) << two.output();
    ASSERT_EQ(Answers(two.output()).at("root"), ID_OK);
    Touch(dir.file("go-two"));
    ASSERT_TRUE(two.waitForLine("written", 60000).has_value()) << two.output();
    // The first one's lock is no longer the root's: none of its writes goes through, and it
    // cannot take the root back while the second holds it.
    Touch(dir.file("go-one"));
    ASSERT_TRUE(one.waitForLine("written", 60000).has_value()) << one.output();
    Touch(dir.file("end"));
    for (testsupport::ChildProcess* p : {&one, &two}) {
      const auto status = p->waitExit(60000);
      ASSERT_TRUE(status.has_value()) << p->output();
      EXPECT_EQ(testsupport::ChildProcess::exitCode(*status), 0) << p->output();
    }
    const auto answersOne = Answers(one.output()), answersTwo = Answers(two.output());
    for (const char* what : {"enrol", "create", "delete", "again"}) EXPECT_EQ(answersTwo.at(what), ID_OK) << what;
    for (const char* what : {"enrol", "create", "delete"}) EXPECT_EQ(answersOne.at(what), ID_FILE) << what;
    EXPECT_EQ(answersOne.at("again"), ID_GROUP_LOADED);

    ASSERT_EQ(Open(fs, root), ID_OK);
    for (const auto& [user, rc] : {std::pair<const char*, int32_t>{"first", ID_USER_EXISTS},
                                   {"two", ID_USER_EXISTS},
                                   {"one", ID_USER_NOT_ENROLLED}})
      EXPECT_EQ(ILib1ToN::VerifyUserExists(kGroup, user, 1, false), rc) << user;
    uint32_t flags = 0;
    EXPECT_EQ(ILib1ToN::GetDBFlags(9, flags), ID_OK);
    EXPECT_EQ(ILib1ToN::GetDBFlags(8, flags), ID_DB_DOESNT_EXIST);
    EXPECT_FALSE(fsys::exists(root + "/Set8"));
    EXPECT_EQ(ILib1ToN::GetDBFlags(7, flags), ID_DB_DOESNT_EXIST);
    ILib1ToN::ResetForTest();
    if (HasFailure()) break;
  }
}

// The same for a group a manager holds loaded, whose files it keeps open.
TEST(RootLockLost, AGroupHeldLoadedIsNotWrittenEither) {
  testsupport::TempDir dir;
  FileServiceWin32 fs;
  ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
  for (const Side& side : {kOwnSide, kMatcherSide}) {
    SCOPED_TRACE(side.flags == kOwnSide.flags ? "own" : "matcher");
    const std::string root = dir.file(side.flags == kOwnSide.flags ? "own" : "matcher");
    ASSERT_EQ(Open(fs, root), ID_OK);
    ASSERT_EQ(ILib1ToN::CreateDB(kGroup, 4, 1, side.instances, side.flags), ID_OK);
    ASSERT_EQ(Enrol(side, "first", 0), ID_OK);
    ILib1ToN* mgr = ILib1ToN::GetInterface(kSensor, &fs, kGroup);
    ASSERT_NE(mgr, nullptr);
    ASSERT_EQ(mgr->SetGroupID(kGroup), ID_OK);
    const std::string set = root + "/Set" + std::to_string(kGroup);
    std::map<std::string, Bytes> before;
    for (const auto& e : fsys::directory_iterator(set)) before[e.path().string()] = testsupport::readFileBytes(e.path());
    fsys::remove(root + "/IDDB.lock");
    EXPECT_EQ(Enrol(side, "late", 1), ID_FILE);
    EXPECT_EQ(ILib1ToN::DeleteUser(kGroup, "first"), ID_FILE);
    EXPECT_EQ(mgr->Flush(), ID_OK);
    for (const auto& [path, bytes] : before) EXPECT_EQ(testsupport::readFileBytes(path), bytes) << path;
    // Taken again, the root is read anew and written as before.
    ASSERT_EQ(ILib1ToN::SetRootPath(root.c_str()), ID_OK);
    EXPECT_EQ(Enrol(side, "late", 1), ID_OK);
    ILib1ToN::Destroy();
    ILib1ToN::ResetForTest();
  }
  TarnicV2_SetScoreTransformTable(0);
}

}  // namespace

}  // namespace READER_UNITY_ID
